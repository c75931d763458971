// The saved world: the whole registry of WOPRs in one file, read back at
// start-up so that a war survives a restart.
//
// Every number is little-endian, in the record encoding of the protocol.
// A WOPR's cities are not written out: they are runs of indices into the
// loaded cities table, whose size and digest the header names, so a file is
// only read back against the same table.
//
//   offset  bytes  field
//        0      8  magic "TOLMWRLD"
//        8      4  format version (3; versions 1 and 2 are read too)
//       12      8  length of the whole file in bytes, this header and the
//                  checksum included (64-bit signed)
//       20      4  cities in the loaded table
//       24      4  digest of the loaded table: CRC-32 of its records in
//                  their record encoding, in table order
//       28      4  WOPRs
//       32      8  the save's number: the journal that follows this world
//                  carries it (absent in version 1, where it is 0)
//       40         the WOPRs in registry order, each:
//                    Name, Position, Charge, First_Stamp, Second_Stamp,
//                    Destroyed_Woprs, Captured_Missiles, Destroyed_Missiles,
//                    Side (93 bytes, as in the record encoding);
//                    its cities: a count of runs, then per run the first
//                    index (4 bytes, from 0) and a length (32-bit signed:
//                    n > 0 for first, first+1, ..; n < 0 for first,
//                    first-1, .. , |n| indices);
//                    Missiles and Extra_Missiles, as missile lists;
//                    Level (4), Active (1)
//                  from version 3, the accounts' shares (World_Budget): a
//                  count (4), then per account holding something: its
//                  Name (32), the address it counts against (1 + n, n at
//                  most 64), what it took from the newcomers' reserve:
//                  WOPRs (4), missiles (4). Read from an older file, every
//                  account counts against the first address it adds from
//                  after the restart, and holds nothing of the reserve.
//   length-4     4  CRC-32 of every byte before it
//
// A file that is truncated, corrupt, of another version, or saved against
// another cities table is refused whole: Load throws and changes nothing. So
// is one holding what the game could never have made: a position the blast
// test cannot take, a charge out of range, a list past its bound, a city
// twice in one list, a world past the budget. The header and the length are
// checked against the file before its body is read, and the body is read as
// a stream: nothing is sized by what the file says.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/city_list.hpp"
#include "database/wopr_manager.hpp"
#include "database/world_budget.hpp"
#include "encoding/byte_stream.hpp"

namespace Kalvern::Tolmane {

inline constexpr std::uint32_t World_File_Version = 3;

// The loaded cities table as a saved world refers to it.
class City_Table {
 public:
  explicit City_Table(std::shared_ptr<const Nation_Manager::Block> cities);

  const std::shared_ptr<const Nation_Manager::Block>& Cities() const { return cities_; }
  std::uint32_t Size() const { return static_cast<std::uint32_t>(cities_->size()); }
  std::uint32_t Digest() const { return digest_; }
  // The table index of a city of a WOPR's list; Range_Error when the city is
  // none of the table's records nor equal to one of them.
  std::uint32_t Index_Of(const Nation_Type& city) const;

 private:
  std::shared_ptr<const Nation_Manager::Block> cities_;
  std::uint32_t digest_;
};

// A world read back: its WOPRs, the number of the save that wrote it and
// the accounts' shares.
struct Saved_World {
  Database::Wopr_Manager Woprs;
  std::uint64_t Save_Number = 0;
  Database::Share_Table Shares;
};

// No budget: a decoder that takes any world the format allows.
inline constexpr std::uint64_t Any_Budget = ~std::uint64_t{0};

// The bytes of a saved world. Not thread safe; a copy of the registry in,
// a registry out.
std::vector<std::uint8_t> Encode_World(const Database::Wopr_Manager& woprs, const City_Table& table,
                                       std::uint64_t save_number = 0,
                                       const Database::Share_Table& shares = {});
// Throws File_Error whose message is the fault alone ("truncated: ...",
// "corrupt: ...", "format version ...", "... not in the loaded table ...").
// `budget` bounds the world it takes, as the world's budget counts it.
Saved_World Decode_Saved_World(std::span<const std::uint8_t> bytes, const City_Table& table,
                               std::uint64_t budget = Any_Budget);
inline Database::Wopr_Manager Decode_World(std::span<const std::uint8_t> bytes,
                                           const City_Table& table) {
  return Decode_Saved_World(bytes, table).Woprs;
}

// A city list as the saved world and the journal write it: a count of runs,
// then per run its first index and its signed length. Reading refuses an
// index outside the table and a city met twice.
void Write_Cities(Byte_Sink& sink, const Nation_Manager& nations, const City_Table& table);
Nation_Manager Read_Cities(Byte_Source& source, const City_Table& table);
// A WOPR read back is one the game could have made: Range_Error otherwise.
void Check_Restored(const Wopr_Type& wopr);

// Hands on the bytes of another source, at most `limit` of them, keeping
// their CRC-32: what a reader may still take, and whether they were whole.
class Checked_Source final : public Byte_Source {
 public:
  // `checksum` false: the caller has checked these bytes already, and
  // Crc_So_Far stays 0.
  Checked_Source(Byte_Source& source, std::uint64_t limit, bool checksum = true)
      : source_(source), left_(limit), checksum_(checksum) {}
  std::size_t Get(std::uint8_t* data, std::size_t length) override;
  std::uint64_t Remaining() const { return left_; }
  std::uint32_t Crc_So_Far() const { return crc_; }

 private:
  Byte_Source& source_;
  std::uint64_t left_;
  bool checksum_;
  std::uint32_t crc_ = 0;
};

// One WOPR as the saved world and the journal hold it: its fixed fields,
// its cities as runs, its two missile lists, Level and Active.
void Write_Saved_Wopr(Byte_Sink& sink, const Wopr_Type& wopr, const City_Table& table);
// Reads one back, every count checked against the bytes `in` has left
// before anything is allocated for it, and the WOPR checked as
// Check_Restored does. File_Error or Range_Error for a fault.
Wopr_Type Read_Saved_Wopr(Checked_Source& in, const City_Table& table);
// CRC-32 of `bytes` following `crc`.
std::uint32_t Crc32(std::uint32_t crc, std::span<const std::uint8_t> bytes);

// The world file at one path.
class World_File {
 public:
  World_File(std::string path, std::shared_ptr<const City_Table> table,
             std::uint64_t budget = Any_Budget);

  const std::string& Path() const { return path_; }
  const std::string& Temporary_Path() const { return temporary_path_; }
  const City_Table& Table() const { return *table_; }

  // The saved world, or nothing when there is no file at the path. Throws
  // File_Error "PATH: fault" for a file that cannot be read back whole, and
  // for a symbolic link, FIFO or folder at the path.
  std::optional<Saved_World> Load() const;

  // Writes the world to a temporary file beside the path, syncs it, renames
  // it over the path and syncs the folder: a crash at any moment leaves the
  // old file or the new one, whole. Returns the bytes written. Throws
  // File_Error naming the path and the cause.
  std::size_t Save(const Database::Wopr_Manager& woprs, std::uint64_t save_number = 0,
                   const Database::Share_Table& shares = {}) const;
  // The two halves of Save: the synced temporary file (which a child process
  // may write), then its rename over the path. With a `buffer` of the
  // caller's (Write_Buffer_Size bytes) the writing allocates nothing unless
  // it fails, which is what a child forked from a threaded process needs.
  std::size_t Write_Temporary(const Database::Wopr_Manager& woprs, std::uint64_t save_number,
                              int fd, const Database::Share_Table& shares = {}) const;
  static constexpr std::size_t Write_Buffer_Size = std::size_t{1} << 20;
  std::size_t Write_Temporary(const Database::Wopr_Manager& woprs, std::uint64_t save_number,
                              int fd, std::span<std::uint8_t> buffer,
                              const Database::Share_Table& shares = {}) const;
  void Install_Temporary() const;

 private:
  std::string path_;
  std::string temporary_path_;
  std::shared_ptr<const City_Table> table_;
  std::uint64_t budget_;
};

}  // namespace Kalvern::Tolmane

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
//        8      4  format version (1)
//       12      8  length of the whole file in bytes, this header and the
//                  checksum included (64-bit signed)
//       20      4  cities in the loaded table
//       24      4  digest of the loaded table: CRC-32 of its records in
//                  their record encoding, in table order
//       28      4  WOPRs
//       32         the WOPRs in registry order, each:
//                    Name, Position, Charge, First_Stamp, Second_Stamp,
//                    Destroyed_Woprs, Captured_Missiles, Destroyed_Missiles,
//                    Side (93 bytes, as in the record encoding);
//                    its cities: a count of runs, then per run the first
//                    index (4 bytes, from 0) and a length (32-bit signed:
//                    n > 0 for first, first+1, ..; n < 0 for first,
//                    first-1, .. , |n| indices);
//                    Missiles and Extra_Missiles, as missile lists;
//                    Level (4), Active (1)
//   length-4     4  CRC-32 of every byte before it
//
// A file that is truncated, corrupt, of another version, or saved against
// another cities table is refused whole: Load throws and changes nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "city_list.hpp"
#include "wopr_manager.hpp"

namespace Kalvern::Tolmane {

inline constexpr std::uint32_t World_File_Version = 1;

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

// The bytes of a saved world. Not thread safe; a copy of the registry in,
// a registry out.
std::vector<std::uint8_t> Encode_World(const Database::Wopr_Manager& woprs,
                                       const City_Table& table);
// Throws File_Error whose message is the fault alone ("truncated: ...",
// "corrupt: ...", "format version ...", "... not in the loaded table ...").
Database::Wopr_Manager Decode_World(std::span<const std::uint8_t> bytes, const City_Table& table);

// The world file at one path.
class World_File {
 public:
  World_File(std::string path, std::shared_ptr<const City_Table> table);

  const std::string& Path() const { return path_; }

  // The saved world, or nothing when there is no file at the path. Throws
  // File_Error "PATH: fault" for a file that cannot be read back whole.
  std::optional<Database::Wopr_Manager> Load() const;

  // Writes the world to a temporary file beside the path, syncs it, renames
  // it over the path and syncs the folder: a crash at any moment leaves the
  // old file or the new one, whole. Returns the bytes written. Throws
  // File_Error naming the path and the cause.
  std::size_t Save(const Database::Wopr_Manager& woprs) const;

 private:
  std::string path_;
  std::shared_ptr<const City_Table> table_;
};

}  // namespace Kalvern::Tolmane

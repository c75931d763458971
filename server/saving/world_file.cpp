/*
 * Encodes and decodes the saved world. Its layout is a header, then a body, then a CRC-32 over the
 * header and body. The header holds the magic, version, length, cities table size and digest, the
 * WOPR count and, past version 1, the save number. The body holds the WOPRs, followed from version
 * 3 by the account shares. Writing first passes the body through a Checked_Sink that counts and
 * checksums it, then builds the header from that length and the checksum from both CRCs. Reading
 * checks the header against the file size and the loaded City_Table, then streams the body through
 * a bounded Checked_Source. World_File ties this to a path: it writes a temporary file and renames
 * it into place.
 */
#include "server/saving/world_file.hpp"

#include <unistd.h>
#include <zlib.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <limits>

#include "core/errors.hpp"
#include "core/impact.hpp"
#include "database/world_budget.hpp"
#include "encoding/encoding.hpp"
#include "server/saving/kept_file.hpp"

namespace Kalvern::Tolmane {
namespace {

constexpr char Magic[8] = {'T', 'O', 'L', 'M', 'W', 'R', 'L', 'D'};
// A version-1 header ends before the save number, which takes bytes 32 to 39 of a newer header.
constexpr std::size_t Old_Header_Size = 32;  // version 1
constexpr std::size_t Header_Size = 40;
constexpr std::size_t Checksum_Size = 4;
// The least a WOPR takes: its fixed fields, no runs, two empty lists.
constexpr std::size_t Least_Wopr_Size = 93 + 4 + 4 + 4 + 4 + 1;
constexpr std::size_t Missile_Size = 57;
// The least one account's share takes: its name, an empty key, its claim.
constexpr std::size_t Least_Share_Size = 32 + 1 + 4 + 4;

std::uint32_t Crc(std::uint32_t crc, std::span<const std::uint8_t> bytes) {
  // zlib takes lengths as uInt: feed large spans in pieces.
  while (!bytes.empty()) {
    // 1 << 30 fits a 32-bit uInt; a 3 GiB span goes in as three pieces, each continuing the
    // running CRC.
    const std::size_t piece = std::min<std::size_t>(bytes.size(), 1U << 30);
    crc = static_cast<std::uint32_t>(::crc32(crc, bytes.data(), static_cast<uInt>(piece)));
    bytes = bytes.subspan(piece);
  }
  return crc;
}

// The CRC of every city's encoding in table order; Read_Header compares it with the stored digest
// to refuse a file saved against another table.
std::uint32_t Table_Digest(const Nation_Manager::Block& cities) {
  Memory_Sink sink;
  for (const Nation_Type& city : cities) Write(sink, city);
  return Crc(0, sink.Bytes());
}

// The fallback match in Index_Of for a city that is not one of the table's own records: name,
// position and population must all agree.
bool Same_Record(const Nation_Type& left, const Nation_Type& right) {
  return left.Name == right.Name && left.Position == right.Position &&
         left.Population == right.Population;
}

template <class Value>
Value Decode(std::span<const std::uint8_t> bytes) {
  Span_Source source(bytes);
  return Input<Value>(source);
}

// Keeps the CRC-32 and the count of the bytes it passes on.
class Checked_Sink final : public Byte_Sink {
 public:
  explicit Checked_Sink(Byte_Sink& sink) : sink_(sink) {}
  void Put(const std::uint8_t* data, std::size_t length) override {
    // Starting from 0, zlib's crc32 gives the CRC-32 of every byte passed so far, which
    // crc32_combine later joins to the header's CRC.
    crc_ = Crc(crc_, {data, length});
    count_ += length;
    sink_.Put(data, length);
  }
  void Flush() override { sink_.Flush(); }
  std::uint64_t Count() const { return count_; }
  std::uint32_t Crc_So_Far() const { return crc_; }

 private:
  Byte_Sink& sink_;
  std::uint64_t count_ = 0;
  std::uint32_t crc_ = 0;
};

// Writes to a file from where its descriptor stands, through the caller's
// buffer: nothing allocated unless a write fails.
class Descriptor_Sink final : public Byte_Sink {
 public:
  Descriptor_Sink(int fd, const std::string& path, std::span<std::uint8_t> buffer)
      : fd_(fd), path_(path), buffer_(buffer) {}
  void Put(const std::uint8_t* data, std::size_t length) override {
    while (length != 0) {
      // A full buffer is written out before more is copied, so a large Put becomes buffer-sized
      // writes without any allocation.
      if (used_ == buffer_.size()) Flush();
      const std::size_t piece = std::min(length, buffer_.size() - used_);
      std::memcpy(buffer_.data() + used_, data, piece);
      used_ += piece;
      data += piece;
      length -= piece;
    }
  }
  void Flush() override {
    const std::size_t used = used_;
    // used_ is zero before the write, so after a write that throws the buffer counts as empty.
    used_ = 0;
    Write_All(fd_, buffer_.first(used), path_);
  }

 private:
  int fd_;
  // Held by reference: the path string must outlive the sink.
  const std::string& path_;
  std::span<std::uint8_t> buffer_;
  std::size_t used_ = 0;
};

// A few bytes built in place (a header, a checksum).
template <std::size_t Capacity>
class Fixed_Sink final : public Byte_Sink {
 public:
  void Put(const std::uint8_t* data, std::size_t length) override {
    // Written as a subtraction so that length plus used_ cannot overflow; a record longer than
    // Capacity throws Range_Error.
    if (length > Capacity - used_) throw Range_Error("a fixed record overflows");
    std::memcpy(bytes_.data() + used_, data, length);
    used_ += length;
  }
  std::span<const std::uint8_t> Bytes() const { return {bytes_.data(), used_}; }

 private:
  std::array<std::uint8_t, Capacity> bytes_{};
  std::size_t used_ = 0;
};

struct Header {
  std::uint32_t Version = World_File_Version;
  std::int64_t Length = 0;
  std::uint32_t Table_Size = 0;
  std::uint32_t Digest = 0;
  std::uint32_t Woprs = 0;
  std::uint64_t Save_Number = 0;
  // Version 1 has the 32-byte header without the save number; every later version has 40 bytes.
  std::size_t Size() const { return Version == 1 ? Old_Header_Size : Header_Size; }
};

void Put_Header(Byte_Sink& sink, const Header& header) {
  sink.Put(reinterpret_cast<const std::uint8_t*>(Magic), sizeof Magic);
  Write(sink, header.Version);
  Write(sink, header.Length);
  Write(sink, header.Table_Size);
  Write(sink, header.Digest);
  Write(sink, header.Woprs);
  // The save number is stored as a signed 64-bit field and is read back the same way in
  // Read_Header.
  Write(sink, static_cast<std::int64_t>(header.Save_Number));
}

std::vector<std::uint8_t> Header_Bytes(const Header& header) {
  Memory_Sink sink;
  Put_Header(sink, header);
  return sink.Bytes();
}

// The header of a file of `size` bytes, checked against its size and the
// table; `bytes` holds its first bytes (all of the header when the file has
// them).
Header Read_Header(std::span<const std::uint8_t> bytes, std::uint64_t size,
                   const City_Table& table) {
  const std::string image = std::to_string(size);
  // Twelve bytes cover the magic and the version, the least needed to learn the header's size.
  if (bytes.size() < 12) throw File_Error("truncated: " + image + " bytes, not even a header");
  if (std::memcmp(bytes.data(), Magic, sizeof Magic) != 0) {
    throw File_Error("not a saved world (no TOLMWRLD at its start)");
  }
  Header header;
  header.Version = Decode<std::uint32_t>(bytes.subspan(8, 4));
  if (header.Version < 1 || header.Version > World_File_Version) {
    throw File_Error("format version " + std::to_string(header.Version) +
                     ", this server reads versions 1 to " + std::to_string(World_File_Version));
  }
  // Both the bytes read and the file size are checked, the size leaving room for the 4-byte
  // checksum: a version-1 file needs 36 bytes, so one of 35 bytes is refused.
  if (bytes.size() < header.Size() || size < header.Size() + Checksum_Size) {
    throw File_Error("truncated: " + image + " bytes, not even a header");
  }
  header.Length = Decode<std::int64_t>(bytes.subspan(12, 8));
  // The length must equal the file size: a stored length of 120 on a 100-byte file reads as
  // truncated, and one of 80 reads as corrupt.
  if (header.Length < 0 || static_cast<std::uint64_t>(header.Length) > size) {
    throw File_Error("truncated: " + image + " of " + std::to_string(header.Length) + " bytes");
  }
  if (static_cast<std::uint64_t>(header.Length) < size) {
    throw File_Error("corrupt: " + image + " bytes where its header says " +
                     std::to_string(header.Length));
  }
  header.Table_Size = Decode<std::uint32_t>(bytes.subspan(20, 4));
  header.Digest = Decode<std::uint32_t>(bytes.subspan(24, 4));
  header.Woprs = Decode<std::uint32_t>(bytes.subspan(28, 4));
  if (header.Version != 1)
    header.Save_Number = static_cast<std::uint64_t>(Decode<std::int64_t>(bytes.subspan(32, 8)));
  // The WOPRs' cities are stored as indices into the table, so they mean nothing against a table
  // of another size or digest.
  if (header.Table_Size != table.Size() || header.Digest != table.Digest()) {
    throw File_Error("saved with another cities table (" + std::to_string(header.Table_Size) +
                     " cities): its cities are not in the loaded table of " +
                     std::to_string(table.Size()) + " cities");
  }
  return header;
}

// The accounts' shares after the WOPRs (version 3 on): what the registry
// cannot show. A claim on the reserve the game could never have made (more
// than one WOPR, more than Newcomer_Missiles) is refused.
Database::Share_Table Read_Shares(Checked_Source& in) {
  const auto count = Input<std::uint32_t>(in);
  // Example: a count of 1000 needs at least 41,000 bytes left; this is checked before reserve, so
  // a forged count cannot reserve memory the file could not fill.
  if (static_cast<std::uint64_t>(count) * Least_Share_Size > in.Remaining()) {
    throw File_Error("corrupt: more shares than bytes");
  }
  Database::Share_Table shares;
  shares.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    Database::Account_Share share;
    Read(in, share.Name);
    const auto length = Input<std::uint8_t>(in);
    // Checked before the resize, so a key never grows past Max_Share_Key.
    if (length > Database::Max_Share_Key) throw File_Error("corrupt: a share's key too long");
    share.Key.resize(length);
    Get_Exact(in, reinterpret_cast<std::uint8_t*>(share.Key.data()), length);
    share.Reserved.Woprs = Input<std::uint32_t>(in);
    share.Reserved.Missiles = Input<std::uint32_t>(in);
    if (share.Reserved.Woprs > 1 || share.Reserved.Missiles > Database::Newcomer_Missiles) {
      throw File_Error("corrupt: a claim on the newcomers' reserve past its bound");
    }
    shares.push_back(std::move(share));
  }
  return shares;
}

void Write_Shares(Byte_Sink& sink, const Database::Share_Table& shares) {
  Write(sink, static_cast<std::uint32_t>(shares.size()));
  for (const Database::Account_Share& share : shares) {
    Write(sink, share.Name);
    // The key and both claims are clamped to the bounds Read_Shares enforces on reading.
    const std::size_t length = std::min(share.Key.size(), Database::Max_Share_Key);
    Write(sink, static_cast<std::uint8_t>(length));
    sink.Put(reinterpret_cast<const std::uint8_t*>(share.Key.data()), length);
    Write(sink, static_cast<std::uint32_t>(std::min<std::uint64_t>(share.Reserved.Woprs, 1)));
    Write(sink, static_cast<std::uint32_t>(
                    std::min<std::uint64_t>(share.Reserved.Missiles, Database::Newcomer_Missiles)));
  }
}

// The WOPRs of a file, read as a stream from `source` (the bytes after the
// header), then its shares and its checksum. Every count is checked against
// the bytes left before anything is allocated for it, and the world against
// the budget as it grows.
Database::Wopr_Manager Read_Body(Byte_Source& source, const Header& header,
                                 std::span<const std::uint8_t> header_bytes,
                                 const City_Table& table, std::uint64_t budget,
                                 Database::Share_Table& shares) {
  // Example: a 1000-byte file with a 40-byte header has a body of 1000 - 40 - 4 = 956 bytes;
  // Checked_Source stops reads at that bound, so the checksum is never consumed as body.
  const std::uint64_t body =
      static_cast<std::uint64_t>(header.Length) - header.Size() - Checksum_Size;
  Checked_Source in(source, body);
  if (static_cast<std::uint64_t>(header.Woprs) * Least_Wopr_Size > in.Remaining()) {
    throw File_Error("corrupt: more WOPRs than bytes");
  }
  Database::Wopr_Manager woprs;
  Database::World_Usage usage;
  try {
    for (std::uint32_t i = 0; i < header.Woprs; ++i) {
      Wopr_Type wopr = Read_Saved_Wopr(in, table);
      const Database::World_Usage cost = Database::Usage_Of(wopr);
      usage.Woprs += cost.Woprs;
      usage.Missiles += cost.Missiles;
      // The budget is checked after each WOPR, so a file far over it fails as soon as its running
      // usage passes the budget, not after loading all of it.
      if (usage.Bytes() > budget) {
        throw File_Error("holds more world than the budget of " + std::to_string(budget) +
                         " bytes");
      }
      // Reserved once, on the first WOPR, with a count already bounded by the remaining bytes.
      if (woprs.empty()) woprs.Reserve(header.Woprs);
      woprs.Append(std::move(wopr));
    }
    if (header.Version >= 3) shares = Read_Shares(in);
  } catch (const File_Error&) {
    throw;
  } catch (const End_Of_Data_Error& failure) {
    throw File_Error(std::string("corrupt: more WOPRs than bytes (") + failure.what() + ")");
  } catch (const Kalvern_Error& failure) {
    throw File_Error(std::string("corrupt: ") + failure.what());
  }
  // Every body byte must belong to a WOPR or a share: leftover bytes mean the header's length and
  // the contents disagree.
  if (in.Remaining() != 0) throw File_Error("corrupt: bytes after the last WOPR");
  std::uint8_t stored[Checksum_Size];
  try {
    // Read from `source`, not `in`, because `in` stops at the end of the body.
    Get_Exact(source, stored, Checksum_Size);
  } catch (const End_Of_Data_Error&) {
    throw File_Error("truncated: no checksum");
  }
  // crc32_combine joins the header's CRC and the body's CRC, given the body's length, into the CRC
  // of both together without reading the header again.
  const std::uint32_t crc = static_cast<std::uint32_t>(::crc32_combine(
      Crc(0, header_bytes.first(header.Size())), in.Crc_So_Far(), static_cast<z_off_t>(body)));
  if (Decode<std::uint32_t>(stored) != crc) throw File_Error("corrupt: checksum mismatch");
  return woprs;
}

// The body of a saved world (everything after its header) into `sink`.
void Write_Body(Byte_Sink& sink, const Database::Wopr_Manager& woprs, const City_Table& table,
                const Database::Share_Table& shares) {
  // The order, WOPRs then shares, must match Read_Body; shares are always written, as version 3
  // onward expects.
  for (std::size_t i = 0; i < woprs.size(); ++i) Write_Saved_Wopr(sink, woprs[i], table);
  Write_Shares(sink, shares);
}

Header Header_For(const Database::Wopr_Manager& woprs, const City_Table& table,
                  std::uint64_t save_number, std::uint64_t body) {
  Header header;
  // Example: a 1000-byte body gives a length of 40 + 1000 + 4 = 1044, the size of the whole file.
  header.Length = static_cast<std::int64_t>(Header_Size + body + Checksum_Size);
  header.Table_Size = table.Size();
  header.Digest = table.Digest();
  header.Woprs = static_cast<std::uint32_t>(woprs.size());
  header.Save_Number = save_number;
  return header;
}

void Put_Checksum(Byte_Sink& sink, std::span<const std::uint8_t> header, std::uint32_t body_crc,
                  std::uint64_t body) {
  // The checksum covers the final header bytes, so it can only be computed once the header has
  // been built from the body's length.
  Write(sink, static_cast<std::uint32_t>(
                  ::crc32_combine(Crc(0, header), body_crc, static_cast<z_off_t>(body))));
}

std::vector<std::uint8_t> Checksum_Bytes(std::span<const std::uint8_t> header,
                                         std::uint32_t body_crc, std::uint64_t body) {
  Memory_Sink sink;
  Put_Checksum(sink, header, body_crc, body);
  return sink.Bytes();
}

}  // namespace

std::uint32_t Crc32(std::uint32_t crc, std::span<const std::uint8_t> bytes) {
  return Crc(crc, bytes);
}

std::size_t Checked_Source::Get(std::uint8_t* data, std::size_t length) {
  // Reads never pass the bytes left in the body; the CRC, when kept, covers only the bytes
  // actually got.
  const std::size_t got =
      source_.Get(data, static_cast<std::size_t>(std::min<std::uint64_t>(length, left_)));
  if (checksum_) crc_ = Crc(crc_, {data, got});
  left_ -= got;
  return got;
}

void Write_Saved_Wopr(Byte_Sink& sink, const Wopr_Type& wopr, const City_Table& table) {
  // This order (head, cities, missiles, extra missiles, tail) is the one Read_Saved_Wopr reads
  // back.
  Write_Head(sink, wopr);
  Write_Cities(sink, wopr.Nations, table);
  Write(sink, wopr.Missiles);
  Write(sink, wopr.Extra_Missiles);
  Write_Tail(sink, wopr);
}

Wopr_Type Read_Saved_Wopr(Checked_Source& in, const City_Table& table) {
  Wopr_Type wopr;
  Read_Head(in, wopr);
  wopr.Nations = Read_Cities(in, table);
  for (Weapon_Manager* list : {&wopr.Missiles, &wopr.Extra_Missiles}) {
    const auto count = Input<std::uint32_t>(in);
    // Each list is bounded twice before it reserves: by Max_Missile_Count, and by the bytes left
    // at Missile_Size bytes per missile.
    if (count > Max_Missile_Count) throw File_Error("corrupt: a missile list too long");
    if (static_cast<std::uint64_t>(count) * Missile_Size > in.Remaining()) {
      throw File_Error("corrupt: more missiles than bytes");
    }
    list->Reserve(count);
    for (std::uint32_t m = 0; m < count; ++m) list->Append(Input<Missile_Type>(in));
  }
  Read_Tail(in, wopr);
  // A record that decodes but breaks the game's checks is refused while loading.
  Check_Restored(wopr);
  return wopr;
}

City_Table::City_Table(std::shared_ptr<const Nation_Manager::Block> cities)
    : cities_(std::move(cities)), digest_(Table_Digest(*cities_)) {
  // The header stores the table size in 32 bits, and Index_Of returns 32-bit indices.
  if (cities_->size() > std::numeric_limits<std::uint32_t>::max()) {
    throw Range_Error("cities table too large for a saved world");
  }
}

std::uint32_t City_Table::Index_Of(const Nation_Type& city) const {
  // The cities of a WOPR share the table's records: the address tells.
  const Nation_Type* const begin = cities_->data();
  const Nation_Type* const end = begin + cities_->size();
  // std::less gives a total order even for a pointer outside the array, where the built-in
  // comparison is unspecified; a city at begin + 5 yields 5.
  const std::less<const Nation_Type*> before;
  if (!before(&city, begin) && before(&city, end)) {
    return static_cast<std::uint32_t>(&city - begin);
  }
  // A city that is not one of the table's records is found by a linear search; the first matching
  // record wins.
  for (std::size_t i = 0; i < cities_->size(); ++i) {
    if (Same_Record((*cities_)[i], city)) return static_cast<std::uint32_t>(i);
  }
  throw Range_Error("a WOPR holds a city that is not in the loaded table");
}

namespace {

// The runs of a list's cities, closed one by one as the indices come: a run
// goes up from its first index (length n > 0) or down (n < 0); a run of one
// followed by the index below it turns into a run down. Allocates nothing.
class Run_Builder {
 public:
  template <class Emit>
  void Add(std::uint32_t index, Emit& emit) {
    if (open_) {
      // end is the next index the run would take. Example: indices 4, 5, 6 grow (4, 1) into (4,
      // 3). Indices 7, 6, 5 open (7, 1), turn it into (7, -2), then meet end 7 - 2 = 5 and make
      // (7, -3).
      const std::int64_t end = static_cast<std::int64_t>(first_) + length_;
      if (length_ > 0 && index == end) {
        ++length_;
        return;
      }
      if (length_ < 0 && static_cast<std::int64_t>(index) == end) {
        --length_;
        return;
      }
      if (length_ == 1 && index + 1 == first_) {
        length_ = -2;
        return;
      }
      // Any other index closes the open run and starts a run of one from itself.
      emit(first_, length_);
    }
    open_ = true;
    first_ = index;
    length_ = 1;
  }
  template <class Emit>
  void Finish(Emit& emit) {
    if (open_) emit(first_, length_);
    open_ = false;
  }

 private:
  bool open_ = false;
  std::uint32_t first_ = 0;
  std::int32_t length_ = 0;
};

}  // namespace

// The cities of a list as runs of consecutive indices, up or down: counted
// in a first pass, written in a second, so that nothing is allocated.
void Write_Cities(Byte_Sink& sink, const Nation_Manager& nations, const City_Table& table) {
  std::uint32_t runs = 0;
  // Runs are counted first because their number precedes them in the file; Index_Of is called for
  // each city in both passes.
  auto count = [&](std::uint32_t, std::int32_t) { ++runs; };
  Run_Builder counting;
  nations.For_Each([&](const Nation_Type& city) { counting.Add(table.Index_Of(city), count); });
  counting.Finish(count);
  Write(sink, runs);
  auto put = [&](std::uint32_t first, std::int32_t length) {
    // Each run takes 8 bytes: its first index and its signed length.
    Write(sink, first);
    Write(sink, length);
  };
  Run_Builder writing;
  nations.For_Each([&](const Nation_Type& city) { writing.Add(table.Index_Of(city), put); });
  writing.Finish(put);
}

// Each city at most once, so a list never holds more than the table and its
// runs never expand past it, whatever the file says.
Nation_Manager Read_Cities(Byte_Source& source, const City_Table& table) {
  const auto run_count = Input<std::uint32_t>(source);
  // Each run holds at least one city and no city may repeat, so there can be no more runs than
  // cities.
  if (run_count > table.Size()) {
    throw File_Error("corrupt: more runs of cities than the table holds");
  }
  std::vector<std::uint32_t> indices;
  std::vector<bool> seen;
  for (std::uint32_t r = 0; r < run_count; ++r) {
    const auto first = Input<std::uint32_t>(source);
    const auto length = Input<std::int32_t>(source);
    const std::int64_t count = length < 0 ? -static_cast<std::int64_t>(length) : length;
    const std::int64_t step = length < 0 ? -1 : 1;
    // Computed in 64 bits, so a length of INT32_MIN still negates. Example: first 3 with length -5
    // gives step -1, count 5 and last -1, refused as city -1; first 2 with length 3 gives cities
    // 2, 3, 4.
    const std::int64_t last = static_cast<std::int64_t>(first) + step * (count - 1);
    if (count == 0) throw File_Error("corrupt: an empty run of cities");
    if (std::max<std::int64_t>(first, last) >= table.Size() || last < 0) {
      const std::int64_t outside = last < 0 ? last : std::max<std::int64_t>(first, last);
      throw File_Error("names city " + std::to_string(outside) + ", not in the loaded table of " +
                       std::to_string(table.Size()) + " cities");
    }
    // Sized on the first run only, so a list with no runs allocates nothing here.
    if (seen.empty()) seen.resize(table.Size());
    for (std::int64_t i = 0; i < count; ++i) {
      const auto index = static_cast<std::uint32_t>(first + step * i);
      if (seen[index]) {
        throw File_Error("corrupt: city " + std::to_string(index) + " twice in one list");
      }
      seen[index] = true;
      indices.push_back(index);
    }
  }
  return Nation_Manager::Share(table.Cities(), indices);
}

void Check_Restored(const Wopr_Type& wopr) {
  // The checks a WOPR_CREATE and a MISSILE_CREATE pass, and the charge the
  // game keeps: what a launch relies on.
  Wopr_Type probe;
  // Passing the saved charge through Set_Charge on a scratch WOPR applies the setter's rules to it
  // without touching `wopr`.
  Set_Charge(probe, wopr.Charge);
  if (!Blast_Testable(wopr.Position)) {
    throw Range_Error("a WOPR at a position the blast test cannot take");
  }
  for (std::size_t i = 0; i < wopr.Missiles.size(); ++i) {
    const Missile_Type& missile = wopr.Missiles[i];
    if (!Blast_Testable(missile.Position) || !Blast_Testable(missile.Target)) {
      throw Range_Error("a missile at a position the blast test cannot take");
    }
  }
}

std::vector<std::uint8_t> Encode_World(const Database::Wopr_Manager& woprs, const City_Table& table,
                                       std::uint64_t save_number,
                                       const Database::Share_Table& shares) {
  // The body goes to memory first: its length and CRC must be known before the header and checksum
  // can be built.
  Memory_Sink body;
  Checked_Sink checked(body);
  Write_Body(checked, woprs, table, shares);
  std::vector<std::uint8_t> bytes =
      Header_Bytes(Header_For(woprs, table, save_number, checked.Count()));
  const std::vector<std::uint8_t> checksum =
      Checksum_Bytes(bytes, checked.Crc_So_Far(), checked.Count());
  bytes.insert(bytes.end(), body.Bytes().begin(), body.Bytes().end());
  bytes.insert(bytes.end(), checksum.begin(), checksum.end());
  return bytes;
}

Saved_World Decode_Saved_World(std::span<const std::uint8_t> bytes, const City_Table& table,
                               std::uint64_t budget) {
  // At most 40 bytes are passed for the header; a version-1 body then starts at byte 32.
  const Header header =
      Read_Header(bytes.first(std::min(bytes.size(), Header_Size)), bytes.size(), table);
  Span_Source source(bytes.subspan(header.Size()));
  Saved_World world;
  world.Woprs = Read_Body(source, header, bytes, table, budget, world.Shares);
  world.Save_Number = header.Save_Number;
  return world;
}

World_File::World_File(std::string path, std::shared_ptr<const City_Table> table,
                       std::uint64_t budget)
    : path_(std::move(path)),
      temporary_path_(path_ + ".tmp"),
      table_(std::move(table)),
      budget_(budget) {}

std::optional<Saved_World> World_File::Load() const {
  const Descriptor file = Open_Existing(path_);
  // Nothing is returned only when Open_Existing finds no file at the path.
  if (!file.Open()) return std::nullopt;
  try {
    const std::uint64_t size = File_Size(file.Get(), path_);
    Descriptor_Source source(file.Get(), path_);
    std::uint8_t first[Header_Size];
    // Up to 40 bytes are read before the version is known; for a version-1 file the last 8 of them
    // belong to the body.
    const std::size_t got = source.Get(first, Header_Size);
    const std::span<const std::uint8_t> header_bytes(first, got);
    const Header header = Read_Header(header_bytes, size, *table_);
    // A version-1 header is shorter: what was read past it is the body's.
    struct Rest final : Byte_Source {
      std::span<const std::uint8_t> ahead;
      Byte_Source* then = nullptr;
      std::size_t Get(std::uint8_t* data, std::size_t length) override {
        std::size_t done = std::min(length, ahead.size());
        std::memcpy(data, ahead.data(), done);
        ahead = ahead.subspan(done);
        // The leftover header bytes come first, then reading resumes from the file where those 40
        // bytes ended.
        if (done < length) done += then->Get(data + done, length - done);
        return done;
      }
    } rest;
    rest.ahead = header_bytes.subspan(header.Size());
    rest.then = &source;
    Saved_World world;
    world.Woprs = Read_Body(rest, header, header_bytes, *table_, budget_, world.Shares);
    world.Save_Number = header.Save_Number;
    return world;
  } catch (const File_Error& fault) {
    const std::string text = fault.what();
    // Messages from Read_Header and Read_Body carry no path; one that already starts with the path
    // is rethrown unchanged.
    if (text.rfind(path_, 0) == 0) throw;
    throw File_Error(path_ + ": " + text);
  }
}

std::size_t World_File::Write_Temporary(const Database::Wopr_Manager& woprs,
                                        std::uint64_t save_number, int fd,
                                        const Database::Share_Table& shares) const {
  // Allocates its own buffer, for callers that are not a forked child.
  std::vector<std::uint8_t> buffer(Write_Buffer_Size);
  return Write_Temporary(woprs, save_number, fd, buffer, shares);
}

std::size_t World_File::Write_Temporary(const Database::Wopr_Manager& woprs,
                                        std::uint64_t save_number, int fd,
                                        std::span<std::uint8_t> buffer,
                                        const Database::Share_Table& shares) const {
  const std::string& temporary = Temporary_Path();
  // The header goes last, once the body's length is known.
  const std::array<std::uint8_t, Header_Size> zeros{};
  // Zeros hold the header's place, so a file cut short before the real header is written fails the
  // magic check.
  Write_All_At(fd, zeros, 0, temporary);
  // Descriptor_Sink writes from where the descriptor stands, so the offset is set to just past the
  // header.
  if (::lseek(fd, static_cast<off_t>(Header_Size), SEEK_SET) < 0) {
    throw File_Error(temporary + ": cannot seek: " + std::strerror(errno));
  }
  Descriptor_Sink file(fd, temporary, buffer);
  Checked_Sink checked(file);
  Write_Body(checked, woprs, *table_, shares);
  Fixed_Sink<Header_Size> header;
  Put_Header(header, Header_For(woprs, *table_, save_number, checked.Count()));
  Fixed_Sink<Checksum_Size> checksum;
  Put_Checksum(checksum, header.Bytes(), checked.Crc_So_Far(), checked.Count());
  // The checksum follows the body through the same buffer; Flush writes what remains before the
  // header goes in at offset 0.
  file.Put(checksum.Bytes().data(), checksum.Bytes().size());
  file.Flush();
  Write_All_At(fd, header.Bytes(), 0, temporary);
  // fdatasync comes after the header is written, so the synced file is whole before
  // Install_Temporary renames it.
  Sync(fd, temporary);
  // This equals the header's Length.
  return Header_Size + checked.Count() + Checksum_Size;
}

void World_File::Install_Temporary() const {
  Rename(Temporary_Path(), path_);
  // The rename itself lasts only once the folder is synced.
  Sync_Folder_Of(path_);
}

std::size_t World_File::Save(const Database::Wopr_Manager& woprs, std::uint64_t save_number,
                             const Database::Share_Table& shares) const {
  Descriptor file = Create_Fresh(Temporary_Path());
  const std::size_t bytes = Write_Temporary(woprs, save_number, file.Get(), shares);
  // Close can report a write-back error; the file is renamed only when it reports none.
  if (!file.Close()) {
    throw File_Error(Temporary_Path() + ": cannot close: " + std::strerror(errno));
  }
  Install_Temporary();
  return bytes;
}

}  // namespace Kalvern::Tolmane

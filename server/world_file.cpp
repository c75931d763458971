/*
 * Saves the whole world as one file and reads it back. Encode_World writes a 32-byte header
 * (magic, version, total length, the city table's size and digest, the WOPR count), then each WOPR
 * with its cities as runs of table indices, then a CRC-32 of all before it. Decode_World checks
 * each part before trusting any count and rebuilds WOPRs that share the loaded table's records.
 * World_File reads the file whole, and saves through a synced temporary file renamed over the old
 * one.
 */
#include "world_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>

#include "encoding.hpp"
#include "errors.hpp"

namespace Kalvern::Tolmane {
namespace {

constexpr char Magic[8] = {'T', 'O', 'L', 'M', 'W', 'R', 'L', 'D'};
constexpr std::size_t Header_Size = 32;
constexpr std::size_t Checksum_Size = 4;
// The least a WOPR takes: its fixed fields, no runs, two empty lists.
constexpr std::size_t Least_Wopr_Size = 93 + 4 + 4 + 4 + 4 + 1;
constexpr std::size_t Run_Size = 8;
constexpr std::size_t Missile_Size = 57;

std::uint32_t Crc(std::uint32_t crc, std::span<const std::uint8_t> bytes) {
  // zlib takes lengths as uInt: feed large spans in pieces.
  while (!bytes.empty()) {
    // Each piece is at most 2^30 bytes and each call continues the running value, so the result is
    // one CRC of the whole span.
    const std::size_t piece = std::min<std::size_t>(bytes.size(), 1U << 30);
    crc = static_cast<std::uint32_t>(::crc32(crc, bytes.data(), static_cast<uInt>(piece)));
    bytes = bytes.subspan(piece);
  }
  return crc;
}

// The CRC of the cities as encoded, in table order, so a table with a city changed, added or moved
// gives a different digest except in rare collisions.
std::uint32_t Table_Digest(const Nation_Manager::Block& cities) {
  Memory_Sink sink;
  for (const Nation_Type& city : cities) Write(sink, city);
  return Crc(0, sink.Bytes());
}

// Matches a city by value, for Index_Of when a WOPR's city is not one of the table's own records.
bool Same_Record(const Nation_Type& left, const Nation_Type& right) {
  return left.Name == right.Name && left.Position == right.Position &&
         left.Population == right.Population;
}

// The cities of a list as runs of consecutive indices, up or down.
void Write_Cities(Byte_Sink& sink, const Nation_Manager& nations, const City_Table& table) {
  // A run starts at First and covers |Length| indices, going up when Length is positive and down
  // when negative.
  struct Run {
    std::uint32_t First;
    std::int32_t Length;
  };
  std::vector<Run> runs;
  nations.For_Each([&](const Nation_Type& city) {
    const std::uint32_t index = table.Index_Of(city);
    if (!runs.empty()) {
      Run& last = runs.back();
      // end is the index that would extend the run: one past the last going up, or one below the
      // last going down.
      const std::int64_t end = static_cast<std::int64_t>(last.First) + last.Length;
      if (last.Length > 0 && index == end) {
        ++last.Length;
        return;
      }
      if (last.Length < 0 && static_cast<std::int64_t>(index) == end) {
        --last.Length;
        return;
      }
      // A lone index followed by the one below turns the run downward. Example: indices 5, 6, 7,
      // 3, 2, 1 give runs {5, 3} and {3, -3}.
      if (last.Length == 1 && index + 1 == last.First) {
        last.Length = -2;
        return;
      }
    }
    runs.push_back({index, 1});
  });
  // The run count goes first so the reader can check it against the bytes left before reading any
  // run.
  Write(sink, static_cast<std::uint32_t>(runs.size()));
  for (const Run& run : runs) {
    Write(sink, run.First);
    Write(sink, run.Length);
  }
}

template <class Value>
Value Decode(std::span<const std::uint8_t> bytes) {
  Span_Source source(bytes);
  return Input<Value>(source);
}

// Reads the WOPRs of a file, checking every count against the bytes left
// before anything is allocated for it.
class Reader {
 public:
  Reader(std::span<const std::uint8_t> bytes, const City_Table& table)
      : source_(bytes), table_(table) {}

  std::size_t Remaining() const { return source_.Remaining(); }
  Byte_Source& Source() { return source_; }

  // Undoes Write_Cities: each run is checked, then expanded back to indices, and the list shares
  // the table's records.
  Nation_Manager Cities() {
    const auto run_count = Input<std::uint32_t>(source_);
    // A corrupt count fails here at once, rather than after reading whatever bytes there are.
    Need(static_cast<std::uint64_t>(run_count) * Run_Size, "city runs");
    std::vector<std::uint32_t> indices;
    for (std::uint32_t r = 0; r < run_count; ++r) {
      const auto first = Input<std::uint32_t>(source_);
      const auto length = Input<std::int32_t>(source_);
      // Negating in 64 bits keeps the most negative int32 length representable. Example: first 3,
      // length -3 gives step -1 and last 1, so indices 3, 2, 1.
      const std::int64_t count = length < 0 ? -static_cast<std::int64_t>(length) : length;
      const std::int64_t step = length < 0 ? -1 : 1;
      const std::int64_t last = static_cast<std::int64_t>(first) + step * (count - 1);
      if (count == 0) throw File_Error("corrupt: an empty run of cities");
      // Both ends are checked: a downward run may reach below 0, an upward one past the last city.
      if (std::max<std::int64_t>(first, last) >= table_.Size() || last < 0) {
        const std::int64_t outside = last < 0 ? last : std::max<std::int64_t>(first, last);
        throw File_Error("names city " + std::to_string(outside) + ", not in the loaded table of " +
                         std::to_string(table_.Size()) + " cities");
      }
      // The total across all runs is capped, so many small runs cannot pass Max_City_Count either.
      if (indices.size() + static_cast<std::uint64_t>(count) > Max_City_Count) {
        throw File_Error("corrupt: a WOPR of more than " + std::to_string(Max_City_Count) +
                         " cities");
      }
      for (std::int64_t i = 0; i < count; ++i) {
        indices.push_back(static_cast<std::uint32_t>(first + step * i));
      }
    }
    return Nation_Manager::Share(table_.Cities(), indices);
  }

  // The count is checked against Max_Missile_Count and against the bytes left before Reserve, so a
  // corrupt count fails before anything is allocated for it.
  void Missiles(Weapon_Manager& missiles) {
    const auto count = Input<std::uint32_t>(source_);
    if (count > Max_Missile_Count) throw File_Error("corrupt: a missile list too long");
    Need(static_cast<std::uint64_t>(count) * Missile_Size, "missiles");
    missiles.Clear();
    missiles.Reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) missiles.Append(Input<Missile_Type>(source_));
  }

 private:
  void Need(std::uint64_t bytes, const char* what) const {
    if (bytes > Remaining()) throw File_Error(std::string("corrupt: more ") + what + " than bytes");
  }

  Span_Source source_;
  const City_Table& table_;
};

std::string Reason() {
  return std::strerror(errno);
}

// write may take fewer bytes than given; the loop writes the rest and retries a call that a signal
// interrupted.
void Write_All(int fd, std::span<const std::uint8_t> bytes, const std::string& path) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      throw File_Error(path + ": cannot write: " + Reason());
    }
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
}

// Closes a descriptor at the end of a scope.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int Get() const { return fd_; }
  // Closes now, reporting a failure (a write-back error can surface here).
  bool Close() {
    // fd_ is cleared before close, so the destructor does not close the number again whether or
    // not close succeeded.
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

}  // namespace

// The digest is computed once here; indices and the header's table size are stored as uint32, so a
// larger table is refused.
City_Table::City_Table(std::shared_ptr<const Nation_Manager::Block> cities)
    : cities_(std::move(cities)), digest_(Table_Digest(*cities_)) {
  if (cities_->size() > std::numeric_limits<std::uint32_t>::max()) {
    throw Range_Error("cities table too large for a saved world");
  }
}

std::uint32_t City_Table::Index_Of(const Nation_Type& city) const {
  // The cities of a WOPR share the table's records: the address tells.
  const Nation_Type* const begin = cities_->data();
  const Nation_Type* const end = begin + cities_->size();
  // std::less orders all pointers, so testing whether an address lies inside the table's array is
  // defined even when it does not.
  const std::less<const Nation_Type*> before;
  if (!before(&city, begin) && before(&city, end)) {
    return static_cast<std::uint32_t>(&city - begin);
  }
  // Otherwise the first record equal by value wins; a city with no match throws.
  for (std::size_t i = 0; i < cities_->size(); ++i) {
    if (Same_Record((*cities_)[i], city)) return static_cast<std::uint32_t>(i);
  }
  throw Range_Error("a WOPR holds a city that is not in the loaded table");
}

std::vector<std::uint8_t> Encode_World(const Database::Wopr_Manager& woprs,
                                       const City_Table& table) {
  Memory_Sink sink;
  sink.Put(reinterpret_cast<const std::uint8_t*>(Magic), sizeof Magic);
  Write(sink, World_File_Version);
  Write(sink, std::int64_t{0});  // the length, set below
  Write(sink, table.Size());
  Write(sink, table.Digest());
  Write(sink, static_cast<std::uint32_t>(woprs.size()));
  for (std::size_t i = 0; i < woprs.size(); ++i) {
    const Wopr_Type& wopr = woprs[i];
    Write_Head(sink, wopr);
    Write_Cities(sink, wopr.Nations, table);
    Write(sink, wopr.Missiles);
    Write(sink, wopr.Extra_Missiles);
    Write_Tail(sink, wopr);
  }
  std::vector<std::uint8_t> bytes = sink.Bytes();
  Memory_Sink length;
  Write(length, static_cast<std::int64_t>(bytes.size() + Checksum_Size));
  // Offset 12 follows the 8 magic bytes and the 4-byte version; the length counts the checksum
  // still to come and is patched in before the CRC is taken, so the CRC covers it.
  std::copy(length.Bytes().begin(), length.Bytes().end(), bytes.begin() + 12);
  Memory_Sink checksum;
  Write(checksum, Crc(0, bytes));
  bytes.insert(bytes.end(), checksum.Bytes().begin(), checksum.Bytes().end());
  return bytes;
}

Database::Wopr_Manager Decode_World(std::span<const std::uint8_t> bytes, const City_Table& table) {
  const std::string size = std::to_string(bytes.size());
  // Twelve bytes are enough to read magic and version, so a file of another format is named as
  // such even when shorter than this header.
  if (bytes.size() < 12) throw File_Error("truncated: " + size + " bytes, not even a header");
  if (std::memcmp(bytes.data(), Magic, sizeof Magic) != 0) {
    throw File_Error("not a saved world (no TOLMWRLD at its start)");
  }
  const auto version = Decode<std::uint32_t>(bytes.subspan(8, 4));
  if (version != World_File_Version) {
    throw File_Error("format version " + std::to_string(version) + ", this server reads version " +
                     std::to_string(World_File_Version));
  }
  if (bytes.size() < Header_Size + Checksum_Size) {
    throw File_Error("truncated: " + size + " bytes, not even a header");
  }
  const auto length = Decode<std::int64_t>(bytes.subspan(12, 8));
  // A length past the bytes read means the file was cut short; one below them means extra bytes
  // follow.
  if (length < 0 || static_cast<std::uint64_t>(length) > bytes.size()) {
    throw File_Error("truncated: " + size + " of " + std::to_string(length) + " bytes");
  }
  if (static_cast<std::uint64_t>(length) < bytes.size()) {
    throw File_Error("corrupt: " + size + " bytes where its header says " + std::to_string(length));
  }
  const std::span<const std::uint8_t> checked = bytes.first(bytes.size() - Checksum_Size);
  // The checksum is verified before any field after the length is trusted.
  if (Decode<std::uint32_t>(bytes.last(Checksum_Size)) != Crc(0, checked)) {
    throw File_Error("corrupt: checksum mismatch");
  }
  const auto table_size = Decode<std::uint32_t>(bytes.subspan(20, 4));
  const auto digest = Decode<std::uint32_t>(bytes.subspan(24, 4));
  // Cities are stored as indices, so they mean something only against the same table; size and
  // digest must both match.
  if (table_size != table.Size() || digest != table.Digest()) {
    throw File_Error("saved with another cities table (" + std::to_string(table_size) +
                     " cities): its cities are not in the loaded table of " +
                     std::to_string(table.Size()) + " cities");
  }
  const auto count = Decode<std::uint32_t>(bytes.subspan(28, 4));
  Reader reader(checked.subspan(Header_Size), table);
  Byte_Source& source = reader.Source();
  // Each WOPR takes at least Least_Wopr_Size bytes, so the count is checked against what remains
  // before Reserve.
  if (static_cast<std::uint64_t>(count) * Least_Wopr_Size > reader.Remaining()) {
    throw File_Error("corrupt: more WOPRs than bytes");
  }
  Database::Wopr_Manager woprs;
  woprs.Reserve(count);
  try {
    for (std::uint32_t i = 0; i < count; ++i) {
      Wopr_Type wopr;
      Read_Head(source, wopr);
      // A charge the game could never have given is a fault of the file.
      Set_Charge(wopr, wopr.Charge);
      wopr.Nations = reader.Cities();
      reader.Missiles(wopr.Missiles);
      reader.Missiles(wopr.Extra_Missiles);
      Read_Tail(source, wopr);
      woprs.Append(std::move(wopr));
    }
  } catch (const File_Error&) {
    // A File_Error from the reader keeps its message; any other Kalvern_Error from decoding is
    // reported as a corrupt file.
    throw;
  } catch (const Kalvern_Error& failure) {
    throw File_Error(std::string("corrupt: ") + failure.what());
  }
  // Every byte before the checksum must belong to a WOPR.
  if (reader.Remaining() != 0) throw File_Error("corrupt: bytes after the last WOPR");
  return woprs;
}

World_File::World_File(std::string path, std::shared_ptr<const City_Table> table)
    : path_(std::move(path)), table_(std::move(table)) {}

std::optional<Database::Wopr_Manager> World_File::Load() const {
  const Descriptor file(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.Get() < 0) {
    // A missing file answers nothing: no world has been saved there yet.
    if (errno == ENOENT) return std::nullopt;
    throw File_Error(path_ + ": cannot open: " + Reason());
  }
  struct stat status {};
  if (::fstat(file.Get(), &status) != 0) throw File_Error(path_ + ": cannot read: " + Reason());
  if (!S_ISREG(status.st_mode)) throw File_Error(path_ + ": not a regular file");
  // Sized by the file itself, never by a count written in it.
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(status.st_size));
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t read = ::read(file.Get(), bytes.data() + got, bytes.size() - got);
    if (read < 0 && errno == EINTR) continue;
    if (read < 0) throw File_Error(path_ + ": cannot read: " + Reason());
    // A file that shrank while being read ends early; the vector is cut to what arrived, and the
    // length check in Decode_World then refuses it.
    if (read == 0) break;
    got += static_cast<std::size_t>(read);
  }
  bytes.resize(got);
  try {
    return Decode_World(bytes, *table_);
  } catch (const File_Error& fault) {
    throw File_Error(path_ + ": " + fault.what());
  }
}

std::size_t World_File::Save(const Database::Wopr_Manager& woprs) const {
  const std::vector<std::uint8_t> bytes = Encode_World(woprs, *table_);
  // The old file stays whole until the rename replaces it, so a save that fails part-way leaves
  // the previous world loadable.
  const std::string temporary = path_ + ".tmp";
  Descriptor file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (file.Get() < 0) throw File_Error(temporary + ": cannot create: " + Reason());
  Write_All(file.Get(), bytes, temporary);
  // Synced before the rename, so the renamed file's data is already on disk.
  if (::fsync(file.Get()) != 0) throw File_Error(temporary + ": cannot sync: " + Reason());
  if (!file.Close()) throw File_Error(temporary + ": cannot close: " + Reason());
  if (::rename(temporary.c_str(), path_.c_str()) != 0) {
    throw File_Error(path_ + ": cannot rename " + temporary + " over it: " + Reason());
  }
  // The rename itself lasts only once the folder is synced.
  const std::filesystem::path parent = std::filesystem::path(path_).parent_path();
  // A path without a folder lies in the current one.
  const std::string folder = parent.empty() ? std::string(".") : parent.string();
  const Descriptor directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory.Get() < 0 || ::fsync(directory.Get()) != 0) {
    throw File_Error(folder + ": cannot sync the folder of " + path_ + ": " + Reason());
  }
  return bytes.size();
}

}  // namespace Kalvern::Tolmane

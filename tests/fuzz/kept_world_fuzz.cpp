// Feeds arbitrary bytes to the readers of the saved world and of its
// journal. Byte 0 picks the reader; bit 1 of it makes the target mend what
// a fuzzer cannot guess (the header, the lengths and the checksums), so that
// the bytes reach the WOPRs and the records behind them. Any outcome other
// than a world, a replay, or a File_Error is a fault; a world that decodes
// must encode back to the same bytes, and a replayed world must keep what a
// restored world must (positions the blast test takes, a charge in range).
#include <zlib.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/kalvern.hpp"
#include "core/line_output.hpp"
#include "database/kalvern-database.hpp"
#include "encoding/encoding.hpp"
#include "server/saving/journal.hpp"
#include "server/saving/world_file.hpp"

namespace {

using namespace Kalvern;
using namespace Kalvern::Tolmane;

const City_Table& Table() {
  static const City_Table* table = [] {
    auto cities = std::make_shared<Nation_Manager::Block>();
    for (int i = 0; i < 12; ++i) {
      Nation_Type city;
      city.Name = To_Text<200>("City " + std::to_string(i));
      city.Position = To_Gps(static_cast<float>(i * 3), static_cast<float>(i * 2));
      city.Population = 300'000 + i;
      cities->push_back(city);
    }
    return new City_Table(cities);
  }();
  return *table;
}

void Put_U32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value) {
  std::memcpy(bytes.data() + at, &value, 4);
}

std::uint32_t Crc(const std::uint8_t* data, std::size_t size) {
  return static_cast<std::uint32_t>(::crc32(0, data, static_cast<uInt>(size)));
}

// A saved world: the header of an empty world, its count of WOPRs taken from
// the body's first byte, its length and checksum made right.
std::vector<std::uint8_t> Mended_World(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> bytes = Encode_World(Database::Wopr_Manager{}, Table(), 0);
  bytes.resize(40);
  if (size > 0) {
    Put_U32(bytes, 28, data[0] % 4);
    bytes.insert(bytes.end(), data + 1, data + size);
  }
  const std::int64_t length = static_cast<std::int64_t>(bytes.size() + 4);
  std::memcpy(bytes.data() + 12, &length, 8);
  const std::uint32_t crc = Crc(bytes.data(), bytes.size());
  bytes.resize(bytes.size() + 4);
  Put_U32(bytes, bytes.size() - 4, crc);
  return bytes;
}

// A journal: the header of journal 0, then the input cut into records at
// lengths read from it, each with its checksum made right.
std::vector<std::uint8_t> Mended_Journal(const std::uint8_t* data, std::size_t size) {
  Memory_Sink header;
  const char magic[8] = {'T', 'O', 'L', 'M', 'J', 'R', 'N', 'L'};
  header.Put(reinterpret_cast<const std::uint8_t*>(magic), 8);
  Write(header, std::uint32_t{1});
  Write(header, std::int64_t{0});
  Write(header, Table().Size());
  Write(header, Table().Digest());
  Write(header, std::uint32_t{0});
  std::vector<std::uint8_t> bytes = header.Bytes();
  bytes.resize(bytes.size() + 4);
  Put_U32(bytes, 32, Crc(bytes.data(), 32));
  std::size_t at = 0;
  while (at < size) {
    const std::size_t length = std::min<std::size_t>(data[at] + 1, size - at - 1);
    ++at;
    const std::size_t head = bytes.size();
    bytes.resize(head + 8);
    Put_U32(bytes, head, static_cast<std::uint32_t>(length));
    Put_U32(bytes, head + 4, Crc(data + at, length));
    bytes.insert(bytes.end(), data + at, data + at + length);
    at += length;
  }
  return bytes;
}

void Check(const Database::Wopr_Manager& woprs) {
  for (std::size_t i = 0; i < woprs.size(); ++i) {
    const Wopr_Type& wopr = woprs[i];
    if (!(wopr.Charge >= 0.0) || std::isinf(wopr.Charge)) __builtin_trap();
    if (!Blast_Testable(wopr.Position)) __builtin_trap();
    if (wopr.Nations.size() > Table().Size()) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const bool journal = (data[0] & 1) != 0;
  const bool mend = (data[0] & 2) != 0;
  const std::vector<std::uint8_t> bytes =
      journal ? (mend ? Mended_Journal(data + 1, size - 1)
                      : std::vector<std::uint8_t>(data + 1, data + size))
              : (mend ? Mended_World(data + 1, size - 1)
                      : std::vector<std::uint8_t>(data + 1, data + size));
  if (!journal) {
    Saved_World world;
    try {
      world = Decode_Saved_World(bytes, Table());
    } catch (const File_Error&) {
      return 0;  // refused input: the failure is the answer
    }
    Check(world.Woprs);
    // A file of this version reads back to the same bytes (older ones are
    // written anew as this version).
    std::uint32_t version = 0;
    std::memcpy(&version, bytes.data() + 8, 4);
    if (version == World_File_Version &&
        Encode_World(world.Woprs, Table(), world.Save_Number, world.Shares) != bytes) {
      __builtin_trap();
    }
    return 0;
  }
  // A world to replay onto: one WOPR for a name the records may use.
  Database::Sgbd_Type sgbd;
  Wopr_Type wopr;
  wopr.Nations = Nation_Manager::Share(Table().Cities());
  sgbd.Add_Wopr(Blanks<32>(), wopr);
  const Line_Capture quiet(Line_Capture::Scope::This_Thread, true);
  Memory_Source source(bytes);
  try {
    Replay_Journal(source, bytes.size(), 0, 0, Table(), sgbd);
  } catch (const File_Error&) {
    return 0;
  }
  Check(sgbd.Snapshot());
  return 0;
}

// The saved world's format: every field and the registry order come back
// exactly, city lists in any order share the loaded table again, and each
// fault of a file is refused whole with its own message.
#include "server/saving/world_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <random>

#include "database/world_budget.hpp"
#include "encoding/encoding.hpp"
#include "server/saving/kept_file.hpp"
#include "tests/database/world_builders.hpp"
#include "tests/server/server_test_support.hpp"

namespace Kalvern::Tolmane {
namespace {

using Database::Wopr_Manager;
using namespace Database::Testing;
using Testing::Read_File;
using Testing::Temp_Dir;
using Testing::Write_File;

Table Fifty_Cities() {
  std::vector<Gps_Coordonates_Type> positions;
  for (int i = 0; i < 50; ++i) positions.push_back(At(-170.0F + 7.0F * i, -80.0F + 3.0F * i));
  return Make_Table(positions);
}

// A registry with every kind of city list a game makes (whole, filtered,
// reversed, empty) and one it never makes (any order), and fields holding
// what the wire may carry.
Wopr_Manager Varied_World(const Table& table) {
  Wopr_Manager woprs;
  Nation_Manager all = Nation_Manager::Share(table);
  Nation_Manager reversed = all;
  reversed.Reverse();
  Nation_Manager filtered = all;
  filtered.Keep_If([](const Nation_Type& city) { return city.Population % 3 != 0; });
  filtered.Reverse();
  filtered.Keep_If([](const Nation_Type& city) { return city.Population % 7 != 0; });

  Wopr_Type a = Wopr("alice", At(2.35F, 48.85F), all,
                     {Missile(50.0, At(1, 1), At(2, 2)), Missile(0.5, At(-3, 4), At(5, -6))});
  a.Destroyed_Woprs = 3;
  a.Captured_Missiles = 7;
  a.Destroyed_Missiles = -2;
  a.First_Stamp = -5'000'000'000'000'000'000;
  a.Second_Stamp = 42;
  woprs.Append(a);
  Wopr_Type b = Wopr("bob", At(-0.1F, 0.0F), reversed, {}, 1700.25);
  b.Side = 7;
  b.Level = 0xFFFFFFFF;
  b.Active = 2;
  Missile_Type odd = Missile(-0.0, At(0, 0), At(179, -89));
  odd.Active = 9;
  b.Extra_Missiles.Append(odd);
  woprs.Append(b);
  woprs.Append(Wopr("carol", At(100, 10), filtered, {odd}, 0.0));
  woprs.Append(Wopr("dave", At(0.5F, 0.5F), Nation_Manager{}));
  woprs.Append(Wopr("erin", At(9, 9), Cities(table, {5, 3, 9, 0, 49, 48, 47, 12})));
  // Two WOPRs of one owner keep their order.
  woprs.Append(Wopr("alice", At(3, 3), Cities(table, {49})));
  return woprs;
}

TEST(World_File, Every_Field_And_The_Registry_Order_Come_Back_Exactly) {
  const Table table = Fifty_Cities();
  const City_Table cities(table);
  for (const Wopr_Manager& world : {Wopr_Manager{}, Varied_World(table)}) {
    const std::vector<std::uint8_t> bytes = Encode_World(world, cities);
    const Wopr_Manager back = Decode_World(bytes, cities);
    EXPECT_EQ(Difference(world, back), "");
    // Encoding what came back gives the same bytes.
    EXPECT_EQ(Encode_World(back, cities), bytes);
  }
}

// Cities as runs: many random lists (each city at most once) against the
// literal list of indices.
TEST(World_File, Random_City_Lists_Come_Back_In_Their_Order) {
  const Table table = Fifty_Cities();
  const City_Table cities(table);
  std::mt19937 random(12);
  Wopr_Manager world;
  for (int w = 0; w < 300; ++w) {
    std::vector<std::size_t> indices;
    const int length = static_cast<int>(random() % 60);
    std::size_t at = random() % 50;
    for (int i = 0; i < length; ++i) {
      // Mostly steps of one up or down, so that runs form, and jumps.
      const int kind = static_cast<int>(random() % 4);
      at = kind == 0 ? random() % 50 : kind == 1 ? (at + 49) % 50 : (at + 1) % 50;
      // A game's list never holds a city twice.
      if (std::find(indices.begin(), indices.end(), at) == indices.end()) indices.push_back(at);
    }
    // Appended rather than "w" + ...: g++ 12 at -O3 warns falsely of an overlap.
    std::string name = "w";
    name += std::to_string(w);
    world.Append(Wopr(name, At(1, 1), Cities(table, indices)));
  }
  EXPECT_EQ(Difference(world, Decode_World(Encode_World(world, cities), cities)), "");
}

TEST(World_File, A_City_Outside_The_Table_Is_Saved_By_Its_Equal_Or_Refused) {
  const Table table = Fifty_Cities();
  const City_Table cities(table);
  Nation_Manager copied;
  copied.Append((*table)[4]);  // an equal record of its own
  Wopr_Manager world;
  world.Append(Wopr("copy", At(1, 1), copied));
  const Wopr_Manager back = Decode_World(Encode_World(world, cities), cities);
  ASSERT_EQ(back[0].Nations.size(), 1U);
  EXPECT_EQ(&back[0].Nations[0], &(*table)[4]);

  Nation_Type stranger = (*table)[4];
  stranger.Population = 123;
  Nation_Manager foreign;
  foreign.Append(stranger);
  world.Append(Wopr("foreign", At(1, 1), foreign));
  EXPECT_THROW(Encode_World(world, cities), Range_Error);
}

std::uint32_t Read_U32(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  std::uint32_t value = 0;
  std::memcpy(&value, bytes.data() + at, 4);
  return value;
}

void Put_U32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value) {
  std::memcpy(bytes.data() + at, &value, 4);
}

// After an edit in the body: the checksum made right again, so that the
// fault behind it shows.
void Reseal(std::vector<std::uint8_t>& bytes) {
  const auto crc =
      static_cast<std::uint32_t>(::crc32(0, bytes.data(), static_cast<uInt>(bytes.size() - 4)));
  Put_U32(bytes, bytes.size() - 4, crc);
}

void Put_F32(std::vector<std::uint8_t>& bytes, std::size_t at, float value) {
  std::memcpy(bytes.data() + at, &value, 4);
}

TEST(World_File, Each_Fault_Is_Refused_With_Its_Message) {
  const Table table = Fifty_Cities();
  const City_Table cities(table);
  Wopr_Manager world;
  world.Append(
      Wopr("alice", At(1, 1), Cities(table, {3, 4, 5, 1}), {Missile(1.0, At(2, 2), At(3, 3))}));
  const std::vector<std::uint8_t> good = Encode_World(world, cities);
  // The first WOPR's fields: after the 40 bytes of the header.
  constexpr std::size_t Wopr_At = 40;
  constexpr std::size_t Latitude = Wopr_At + 32 + 12;
  constexpr std::size_t Charge = Wopr_At + 32 + 24;
  // Its runs (3 up from 3, then 1 alone), after its 93 fixed bytes and the
  // count of runs; then its missile list.
  constexpr std::size_t Run_Count = Wopr_At + 93;
  constexpr std::size_t First_Run = Run_Count + 4;
  constexpr std::size_t Missile_At = First_Run + 2 * 8 + 4;
  constexpr std::size_t Missile_Latitude = Missile_At + 1 + 8 + 12;

  std::vector<Nation_Type> other_cities(table->begin(), table->end());
  other_cities[10].Population += 1;
  const City_Table other(std::make_shared<const Nation_Manager::Block>(other_cities));

  auto resealed = [](std::function<void(std::vector<std::uint8_t>&)> edit) {
    return [edit](std::vector<std::uint8_t>& b) {
      edit(b);
      Reseal(b);
    };
  };
  const struct {
    const char* name;
    std::function<void(std::vector<std::uint8_t>&)> edit;
    const City_Table& table;
    std::string fault;
  } cases[] = {
      {"empty", [](auto& b) { b.clear(); }, cities, "truncated: 0 bytes, not even a header"},
      {"cut in its header", [](auto& b) { b.resize(20); }, cities, "truncated: 20 bytes"},
      {"cut in a WOPR", [](auto& b) { b.resize(b.size() - 10); }, cities,
       "truncated: " + std::to_string(good.size() - 10) + " of " + std::to_string(good.size())},
      {"a byte more", [](auto& b) { b.push_back(0); }, cities, "corrupt: "},
      {"a flipped bit", [](auto& b) { b[Wopr_At + 3] ^= 0x10; }, cities,
       "corrupt: checksum mismatch"},
      {"a flipped checksum", [](auto& b) { b.back() ^= 1; }, cities, "corrupt: checksum mismatch"},
      {"another version", [](auto& b) { Put_U32(b, 8, 4); }, cities,
       "format version 4, this server reads versions 1 to 3"},
      {"not a world", [](auto& b) { b[0] = 'X'; }, cities, "not a saved world"},
      {"another table", [](auto&) {}, other, "saved with another cities table (50 cities)"},
      {"a city beyond the table", resealed([](auto& b) { Put_U32(b, First_Run, 48); }), cities,
       "names city 50, not in the loaded table of 50 cities"},
      {"a city twice", resealed([](auto& b) { Put_U32(b, First_Run + 8, 4); }), cities,
       "corrupt: city 4 twice in one list"},
      {"more runs than cities", resealed([](auto& b) { Put_U32(b, Run_Count, 51); }), cities,
       "corrupt: more runs of cities than the table holds"},
      {"a negative charge", resealed([](auto& b) { b[Charge + 7] |= 0x80; }), cities, "corrupt: "},
      {"a WOPR at latitude NaN",
       resealed([](auto& b) { Put_F32(b, Latitude, std::numeric_limits<float>::quiet_NaN()); }),
       cities, "corrupt: a WOPR at a position the blast test cannot take"},
      {"a missile beyond the pole", resealed([](auto& b) { Put_F32(b, Missile_Latitude, 91.0F); }),
       cities, "corrupt: a missile at a position the blast test cannot take"},
      {"too many WOPRs", resealed([](auto& b) { Put_U32(b, 28, 1000); }), cities,
       "corrupt: more WOPRs than bytes"},
  };
  ASSERT_EQ(Read_U32(good, First_Run), 3U);
  ASSERT_EQ(Read_U32(good, First_Run + 8), 1U);
  for (const auto& one : cases) {
    SCOPED_TRACE(one.name);
    std::vector<std::uint8_t> bytes = good;
    one.edit(bytes);
    try {
      Decode_World(bytes, one.table);
      ADD_FAILURE() << "accepted";
    } catch (const File_Error& fault) {
      EXPECT_EQ(std::string(fault.what()).rfind(one.fault, 0), 0U) << fault.what();
    }
  }
  // A world larger than the budget it is read against.
  try {
    Decode_Saved_World(good, cities, Database::Wopr_Bytes);
    ADD_FAILURE() << "accepted";
  } catch (const File_Error& fault) {
    EXPECT_EQ(std::string(fault.what()), "holds more world than the budget of " +
                                             std::to_string(Database::Wopr_Bytes) + " bytes");
  }
  EXPECT_EQ(
      Decode_Saved_World(good, cities, Database::Wopr_Bytes + Database::Missile_Bytes).Woprs.size(),
      1U);
}

// A file of the first version (no save number) is still read.
TEST(World_File, A_File_Of_The_First_Version_Is_Read) {
  const Table table = Fifty_Cities();
  const City_Table cities(table);
  const Wopr_Manager world = Varied_World(table);
  std::vector<std::uint8_t> bytes = Encode_World(world, cities, 77);
  EXPECT_EQ(Decode_Saved_World(bytes, cities).Save_Number, 77U);
  // No shares (a count of 0 before the checksum), no save number.
  bytes.erase(bytes.end() - 8, bytes.end() - 4);
  bytes.erase(bytes.begin() + 32, bytes.begin() + 40);
  Put_U32(bytes, 8, 1);
  Put_U32(bytes, 12, static_cast<std::uint32_t>(bytes.size()));
  Reseal(bytes);
  const Saved_World back = Decode_Saved_World(bytes, cities);
  EXPECT_EQ(back.Save_Number, 0U);
  EXPECT_EQ(Difference(world, back.Woprs), "");
}

// The accounts' shares come back as they were saved; a file of the second
// version has none; a claim the game could never have made is refused.
TEST(World_File, Shares_Come_Back_And_Older_Files_Have_None) {
  const Table table = Fifty_Cities();
  const City_Table cities(table);
  const Wopr_Manager world = Varied_World(table);
  const Database::Share_Table shares = {
      {To_Text<32>("alice"), "192.0.2.1", {1, 1000}},
      {To_Text<32>("bob"), "2001:db8:1:2::/64", {0, 3}},
      {To_Text<32>("carol"), "", {}},
  };
  std::vector<std::uint8_t> bytes = Encode_World(world, cities, 9, shares);
  const Saved_World back = Decode_Saved_World(bytes, cities);
  EXPECT_EQ(back.Shares, shares);
  EXPECT_EQ(Difference(world, back.Woprs), "");

  // Version 2: the same without the shares.
  std::vector<std::uint8_t> older = Encode_World(world, cities, 9);
  older.erase(older.end() - 8, older.end() - 4);
  Put_U32(older, 8, 2);
  Put_U32(older, 12, static_cast<std::uint32_t>(older.size()));
  Reseal(older);
  const Saved_World from_older = Decode_Saved_World(older, cities);
  EXPECT_TRUE(from_older.Shares.empty());
  EXPECT_EQ(from_older.Save_Number, 9U);
  EXPECT_EQ(Difference(world, from_older.Woprs), "");

  // Faults in the shares: the claims sit in the last 8 bytes before the
  // checksum, the key's length before its bytes.
  const std::size_t carol_claim = bytes.size() - 4 - 8;
  const std::size_t carol_key = carol_claim - 1;
  const struct {
    const char* name;
    std::size_t at;
    std::uint32_t value;
    std::string fault;
  } cases[] = {
      {"two WOPRs from the reserve", carol_claim, 2, "corrupt: a claim on the newcomers' reserve"},
      {"1,001 missiles from the reserve", carol_claim + 4, 1001,
       "corrupt: a claim on the newcomers' reserve"},
      {"a key past its bound", carol_key, 65, "corrupt: a share's key too long"},
      // The count before alice's 50 bytes, bob's 58 and carol's 41.
      {"more shares than bytes", bytes.size() - 4 - 41 - 58 - 50 - 4, 1'000'000,
       "corrupt: more shares than bytes"},
  };
  for (const auto& one : cases) {
    SCOPED_TRACE(one.name);
    std::vector<std::uint8_t> bad = bytes;
    if (one.at == carol_key) {
      bad[one.at] = static_cast<std::uint8_t>(one.value);
    } else {
      Put_U32(bad, one.at, one.value);
    }
    Reseal(bad);
    try {
      Decode_Saved_World(bad, cities);
      ADD_FAILURE() << "accepted";
    } catch (const File_Error& fault) {
      EXPECT_EQ(std::string(fault.what()).rfind(one.fault, 0), 0U) << fault.what();
    }
  }
}

TEST(World_File, Saves_Whole_Files_And_Loads_Them_Back) {
  Temp_Dir folder;
  const Table table = Fifty_Cities();
  const auto cities = std::make_shared<const City_Table>(table);
  const World_File file(folder.File("world.bin"), cities);
  EXPECT_FALSE(file.Load().has_value());

  const Wopr_Manager world = Varied_World(table);
  const std::size_t bytes = file.Save(world);
  EXPECT_EQ(std::filesystem::file_size(file.Path()), bytes);
  EXPECT_FALSE(std::filesystem::exists(file.Path() + ".tmp"));
  // A leftover of a save that was cut short changes nothing.
  Write_File(file.Path() + ".tmp", "half a save");
  const std::optional<Saved_World> back = file.Load();
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(Difference(world, back->Woprs), "");
  // A second save replaces the first.
  EXPECT_LT(file.Save(Wopr_Manager{}), bytes);
  EXPECT_EQ(file.Load()->Woprs.size(), 0U);

  Write_File(file.Path(), "garbage");
  try {
    file.Load();
    ADD_FAILURE() << "accepted";
  } catch (const File_Error& fault) {
    EXPECT_EQ(std::string(fault.what()), file.Path() + ": truncated: 7 bytes, not even a header");
  }
  EXPECT_EQ(Read_File(file.Path()), "garbage");
}

// What stands at the world's path must be a regular file: a FIFO would
// block the start-up, a link or a folder is not the world.
TEST(World_File, Refuses_A_Link_A_Fifo_Or_A_Folder_At_Its_Path) {
  Temp_Dir folder;
  const auto cities = std::make_shared<const City_Table>(Fifty_Cities());
  const World_File file(folder.File("world.bin"), cities);
  file.Save(Wopr_Manager{});
  const std::string other = folder.File("other.bin");
  std::filesystem::rename(file.Path(), other);
  const struct {
    const char* name;
    std::function<void()> make;
    std::string fault;
  } cases[] = {
      {"a link", [&] { std::filesystem::create_symlink(other, file.Path()); },
       " is a symbolic link: refused"},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(file.Path().c_str(), 0600), 0); },
       " is not a regular file: refused"},
      {"a folder", [&] { std::filesystem::create_directory(file.Path()); },
       " is not a regular file: refused"},
  };
  for (const auto& one : cases) {
    SCOPED_TRACE(one.name);
    one.make();
    try {
      file.Load();
      ADD_FAILURE() << "accepted";
    } catch (const File_Error& fault) {
      EXPECT_EQ(std::string(fault.what()), file.Path() + one.fault);
    }
    std::filesystem::remove(file.Path());
  }
}

// A link planted at the temporary file's path is replaced, never followed;
// a world in a missing folder is refused before anything is written.
TEST(World_File, Never_Writes_Through_A_Planted_Link_Nor_Into_A_Missing_Folder) {
  Temp_Dir folder;
  const auto cities = std::make_shared<const City_Table>(Fifty_Cities());
  const World_File file(folder.File("world.bin"), cities);
  const std::string victim = folder.File("victim");
  Write_File(victim, "precious");
  std::filesystem::create_symlink(victim, file.Temporary_Path());
  file.Save(Wopr_Manager{});
  EXPECT_EQ(Read_File(victim), "precious");
  EXPECT_TRUE(file.Load().has_value());
  EXPECT_FALSE(std::filesystem::exists(file.Temporary_Path()));

  EXPECT_NO_THROW(Check_Writable_Folder(file.Path()));
  EXPECT_THROW(Check_Writable_Folder(folder.File("missing/world.bin")), File_Error);
  EXPECT_THROW(Check_Writable_Folder(victim + "/world.bin"), File_Error);
}

}  // namespace
}  // namespace Kalvern::Tolmane

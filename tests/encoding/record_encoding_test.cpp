/*
 * Tests the binary record encoding. Fixed records (positions, cities, missiles and users) lie
 * field by field with no padding, and a WOPR is its fixed fields with three count-prefixed lists
 * placed among them. Encode writes through Output into a Memory_Sink, and Memory_Source feeds the
 * bytes back, optionally in pieces of a given size, so reads are checked as a connection would
 * deliver them. List counts with the top bit set read as empty lists, and counts above 1,000,000
 * fail with Range_Error. Batched list reading and writing are compared with record-by-record
 * oracles, and the Skip functions are checked to consume exactly what Read would.
 */
#include "encoding/record_encoding.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "core/errors.hpp"

namespace Kalvern {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Encodes with Output into a fresh Memory_Sink and returns only those bytes, so each test measures
// one value's encoding alone.
template <class Value>
Bytes Encode(const Value& value) {
  Memory_Sink sink;
  Output(sink, value);
  return sink.Bytes();
}

// Reads a Number from the encoded bytes at a byte offset through memcpy, because offsets such as
// 93 are unaligned. It does no bounds check, so callers assert the size first.
template <class Number>
Number At_Offset(const Bytes& bytes, std::size_t offset) {
  Number value;
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

// The six floats are base, base+1 … base+5, so Expect_Position_At can check each 4-byte component
// by its index.
Gps_Coordonates_Type Position(float base) {
  return {{base, base + 1, base + 2}, {base + 3, base + 4, base + 5}};
}

// A city with a known name, position (base 10) and population; encoded it takes 200 + 24 + 8 = 232
// bytes.
Nation_Type City(std::int64_t population) {
  Nation_Type city;
  city.Name = To_Text<200>("Kalvern");
  city.Position = Position(10.0F);
  city.Population = population;
  return city;
}

// A missile at position base 20 aimed at base 30; encoded it takes Active 1 + Charge 8 + two
// 24-byte positions = 57 bytes.
Missile_Type Missile(double charge) {
  Missile_Type missile;
  missile.Charge = charge;
  missile.Position = Position(20.0F);
  missile.Target = Position(30.0F);
  return missile;
}

// Checks the six floats encoded from offset on, 4 bytes apart, against base plus the component
// index.
void Expect_Position_At(const Bytes& bytes, std::size_t offset, float base) {
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(At_Offset<float>(bytes, offset + 4 * static_cast<std::size_t>(i)),
              base + static_cast<float>(i))
        << "offset " << offset << " component " << i;
  }
}

TEST(Record_Encoding, SmallRecordsLieFieldByFieldWithoutPadding) {
  const Bytes position = Encode(Position(1.0F));
  ASSERT_EQ(position.size(), 24U);
  Expect_Position_At(position, 0, 1.0F);

  const Bytes city = Encode(City(123456789));
  // The name fills bytes 0..199, the position 200..223 and the population 224..231.
  ASSERT_EQ(city.size(), 232U);
  EXPECT_EQ(std::string(city.begin(), city.begin() + 200), View(To_Text<200>("Kalvern")));
  Expect_Position_At(city, 200, 10.0F);
  EXPECT_EQ(At_Offset<std::int64_t>(city, 224), 123456789);

  Missile_Type missile = Missile(1.0);
  missile.Active = 0;
  const Bytes missile_bytes = Encode(missile);
  // Active is byte 0, the charge bytes 1..8, the position 9..32 and the target 33..56, with no
  // padding after the one-byte Active.
  ASSERT_EQ(missile_bytes.size(), 57U);
  EXPECT_EQ(missile_bytes[0], 0);
  EXPECT_EQ(Bytes(missile_bytes.begin() + 1, missile_bytes.begin() + 9),
            (Bytes{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF0, 0x3F}));
  Expect_Position_At(missile_bytes, 9, 20.0F);
  Expect_Position_At(missile_bytes, 33, 30.0F);

  // A user is its two fixed texts of 32 and 40 bytes back to back; both expected halves come from
  // To_Text, so the fill is whatever To_Text gives.
  User_Type user;
  Initialize(user, To_Text<32>("alice"));
  Set_Pass(user, To_Text<40>("pw"));
  const Bytes user_bytes = Encode(user);
  ASSERT_EQ(user_bytes.size(), 72U);
  EXPECT_EQ(std::string(user_bytes.begin(), user_bytes.end()),
            std::string(View(To_Text<32>("alice"))) + std::string(View(To_Text<40>("pw"))));
}

TEST(Record_Encoding, WoprLayoutFollowsItsListLengths) {
  Wopr_Type wopr;
  // With every list empty, only the fixed fields and three 4-byte counts remain:
  // 32+24+8+8+8+4+4+4+1+4+4+4+4+1 = 110. One city adds 232.
  EXPECT_EQ(Encode(wopr).size(), 110U);
  wopr.Nations.Append(City(1));
  EXPECT_EQ(Encode(wopr).size(), 342U);

  wopr.Name = To_Text<32>("bob");
  wopr.Position = Position(40.0F);
  wopr.Charge = 900.0;
  wopr.First_Stamp = -11;
  wopr.Second_Stamp = -12;
  wopr.Destroyed_Woprs = 3;
  wopr.Captured_Missiles = 4;
  wopr.Destroyed_Missiles = -5;
  wopr.Side = 0;
  wopr.Nations.Append(City(2));
  wopr.Missiles.Append(Missile(1.0));
  wopr.Extra_Missiles.Append(Missile(2.0));
  wopr.Extra_Missiles.Append(Missile(3.0));
  wopr.Level = 0xA1B2C3D4;
  wopr.Active = 0;
  // Here there are n cities, m missiles and k extra missiles, so the size is 110 + 232*2 + 57*3 =
  // 745.
  const std::size_t n = 2, m = 1, k = 2;
  const Bytes bytes = Encode(wopr);
  ASSERT_EQ(bytes.size(), 110 + 232 * n + 57 * (m + k));
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 32), View(To_Text<32>("bob")));
  Expect_Position_At(bytes, 32, 40.0F);
  EXPECT_EQ(At_Offset<double>(bytes, 56), 900.0);
  EXPECT_EQ(At_Offset<std::int64_t>(bytes, 64), -11);
  EXPECT_EQ(At_Offset<std::int64_t>(bytes, 72), -12);
  EXPECT_EQ(At_Offset<std::int32_t>(bytes, 80), 3);
  EXPECT_EQ(At_Offset<std::int32_t>(bytes, 84), 4);
  EXPECT_EQ(At_Offset<std::int32_t>(bytes, 88), -5);
  // Side is the single byte at 92, right before the city count at 93..96, so the cities start at
  // 97.
  EXPECT_EQ(bytes[92], 0);
  EXPECT_EQ(At_Offset<std::uint32_t>(bytes, 93), n);
  // The population sits 224 bytes into each 232-byte city.
  EXPECT_EQ(At_Offset<std::int64_t>(bytes, 97 + 224), 1);
  EXPECT_EQ(At_Offset<std::int64_t>(bytes, 97 + 232 + 224), 2);
  // The missile count follows the last city, and each missile's charge sits 1 byte into it, after
  // Active.
  EXPECT_EQ(At_Offset<std::uint32_t>(bytes, 97 + 232 * n), m);
  EXPECT_EQ(At_Offset<double>(bytes, 101 + 232 * n + 1), 1.0);
  EXPECT_EQ(At_Offset<std::uint32_t>(bytes, 101 + 232 * n + 57 * m), k);
  EXPECT_EQ(At_Offset<double>(bytes, 105 + 232 * n + 57 * m + 1), 2.0);
  EXPECT_EQ(At_Offset<double>(bytes, 105 + 232 * n + 57 * (m + 1) + 1), 3.0);
  // Level follows the extra missiles' count and records, and Active is the very last byte.
  EXPECT_EQ(At_Offset<std::uint32_t>(bytes, 105 + 232 * n + 57 * (m + k)), 0xA1B2C3D4U);
  EXPECT_EQ(bytes[109 + 232 * n + 57 * (m + k)], 0);
}

TEST(Record_Encoding, ListsCarryTheirCountAndLogicalOrder) {
  Weapon_Manager missiles;
  missiles.Append(Missile(1.0));
  missiles.Append(Missile(2.0));
  const Bytes bytes = Encode(missiles);
  // The size is 4 count bytes plus two 57-byte missiles, and the count is little-endian.
  ASSERT_EQ(bytes.size(), 118U);
  EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 4), (Bytes{2, 0, 0, 0}));

  Nation_Manager cities;
  for (int i = 1; i <= 3; ++i) cities.Append(City(i));
  // Once reversed, the list writes its logical order 3, 2, 1, and reading it back gives a list
  // equal to the reversed one.
  cities.Reverse();
  Memory_Source source(Encode(cities));
  Nation_Manager decoded;
  decoded.Append(City(99));  // a list read is emptied first
  Read(source, decoded);
  ASSERT_EQ(decoded.size(), 3U);
  EXPECT_EQ(decoded[0].Population, 3);
  EXPECT_EQ(decoded[2].Population, 1);
  EXPECT_EQ(decoded, cities);
}

// Nothing is checked on reading: odd Booleans, sides, NaNs and positions
// out of range come back out byte for byte.
TEST(Record_Encoding, AWoprOfOddValuesGoesBackOutUnchanged) {
  Wopr_Type wopr;
  wopr.Name = To_Text<32>("\x01\xFFodd name");
  wopr.Position = {{999.0F, -61.0F, std::numeric_limits<float>::quiet_NaN()},
                   {-0.0F, std::numeric_limits<float>::infinity(), 1e-40F}};
  wopr.Charge = -1.0;
  wopr.Side = 200;
  wopr.Active = 7;
  wopr.Level = 0xFFFFFFFF;
  Missile_Type odd = Missile(std::numeric_limits<double>::quiet_NaN());
  odd.Active = 0x80;
  wopr.Missiles.Append(odd);
  Nation_Type city = City(-1);
  // A NUL inside the name comes back as an ordinary byte.
  city.Name[199] = '\0';
  wopr.Nations.Append(city);
  wopr.Nations.Append(City(std::numeric_limits<std::int64_t>::min()));
  wopr.Extra_Missiles.Append(Missile(5.0));

  const Bytes bytes = Encode(wopr);
  // Piece 0 delivers the bytes whole, as in the batched test below, while 1 and 7 deliver them a
  // few bytes at a time. Each delivery must decode and then re-encode to the same bytes.
  for (const std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{7}}) {
    Memory_Source source(bytes, piece);
    const Wopr_Type decoded = Input<Wopr_Type>(source);
    EXPECT_EQ(source.Remaining(), 0U);
    EXPECT_EQ(decoded.Side, 200);
    EXPECT_EQ(decoded.Active, 7);
    EXPECT_EQ(decoded.Missiles[0].Active, 0x80);
    // Comparing the re-encoded bytes rather than the fields still checks the NaNs, which never
    // compare equal.
    EXPECT_EQ(Encode(decoded), bytes);
  }
}

// A count of 0x80000000 or more empties the list and reads no element after it. With 0xFFFFFFFF
// the three trailing bytes likewise stay in the source.
TEST(Record_Encoding, CountsWithTheTopBitSetReadAsEmptyLists) {
  Memory_Sink sink;
  Write(sink, std::uint32_t{0x80000000});
  Write(sink, Missile(1.0));
  Memory_Source source(sink.Bytes());
  Weapon_Manager missiles;
  missiles.Append(Missile(9.0));
  Read(source, missiles);
  EXPECT_TRUE(missiles.empty());
  EXPECT_EQ(source.Remaining(), 57U);  // the element is left in the source

  Memory_Source city_source(Bytes{0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3});
  Nation_Manager cities;
  cities.Append(City(1));
  Read(city_source, cities);
  EXPECT_TRUE(cities.empty());
  EXPECT_EQ(city_source.Remaining(), 3U);
}

TEST(Record_Encoding, CountsAboveTheLimitFailBeforeAnyElement) {
  // 1,000,001 is one over the limit, and 0x7FFFFFFF is the largest count without the top bit. Both
  // fail after only the 4 count bytes, leaving the 232 bytes that follow unread.
  for (const std::uint32_t count : {std::uint32_t{1'000'001}, std::uint32_t{0x7FFFFFFF}}) {
    Memory_Sink sink;
    Write(sink, count);
    Write(sink, City(1));
    {
      Memory_Source source(sink.Bytes());
      Weapon_Manager missiles;
      EXPECT_THROW(Read(source, missiles), Range_Error);
      EXPECT_EQ(source.Remaining(), 232U);
    }
    {
      Memory_Source source(sink.Bytes());
      Nation_Manager cities;
      EXPECT_THROW(Read(source, cities), Range_Error);
      EXPECT_EQ(source.Remaining(), 232U);
    }
  }
}

// A count that promises more than arrives costs only what arrived.
TEST(Record_Encoding, AListCutShortFailsWithEndOfData) {
  Memory_Sink sink;
  Write(sink, std::uint32_t{1'000'000});
  Write(sink, Missile(1.0));
  Write(sink, Missile(2.0));
  Memory_Source source(sink.Bytes());
  Weapon_Manager missiles;
  // 1,000,000 is at the limit, so it passes the range check; the failure comes only when the two
  // missiles run out.
  EXPECT_THROW(Read(source, missiles), End_Of_Data_Error);

  Memory_Sink city_sink;
  Write(city_sink, std::uint32_t{1'000'000});
  Write(city_sink, City(1));
  Memory_Source city_source(city_sink.Bytes());
  Nation_Manager cities;
  EXPECT_THROW(Read(city_source, cities), End_Of_Data_Error);
}

// Whether `read` ran into the end of its data.
template <class Read_Call>
bool Ends_Early(Read_Call read) {
  try {
    read();
    return false;
  } catch (const End_Of_Data_Error&) {
    return true;
  }
}

// Lists are read a batch of records at a time; reading each record field by
// field is the oracle. Random bytes (any float, NaN included, any name byte),
// lists around a batch's length, delivered whole or in short pieces, and
// cut at any byte: the same records, the same bytes left, the same failure.
TEST(Record_Encoding, ListsReadInBatchesAsRecordByRecord) {
  std::mt19937 random(21);
  // The oracle does one Read per record, appended in order; `one` only supplies the record type to
  // declare.
  const auto read_one_by_one = [](Byte_Source& source, std::uint32_t count, auto& list, auto one) {
    for (std::uint32_t i = 0; i < count; ++i) {
      decltype(one) record;
      Read(source, record);
      list.Append(record);
    }
  };
  for (const std::uint32_t count : {0U, 1U, 31U, 32U, 33U, 100U}) {
    for (int round = 0; round < 12; ++round) {
      // The missile bytes carry no count because Read_Elements is given the count directly; the
      // city bytes get theirs from Write below.
      Bytes missile_bytes(count * Encoded_Missile_Size);
      Bytes city_bytes(count * Encoded_Nation_Size);
      for (auto& byte : missile_bytes) byte = static_cast<std::uint8_t>(random());
      for (auto& byte : city_bytes) byte = static_cast<std::uint8_t>(random());
      // Whole, cut inside a record, or cut at a record's end; extra bytes after.
      const std::size_t cut_missiles =
          round % 3 == 0 ? missile_bytes.size() + 5 : random() % (missile_bytes.size() + 1);
      const std::size_t cut_cities =
          round % 3 == 0 ? city_bytes.size() + 5 : (random() % (count + 1)) * Encoded_Nation_Size;
      missile_bytes.resize(cut_missiles, 0xAB);
      city_bytes.resize(cut_cities, 0xAB);
      // Even rounds deliver the bytes whole, odd ones in pieces of 1 to 300 bytes.
      const std::size_t piece = round % 2 == 0 ? 0 : 1 + random() % 300;

      Memory_Source batched(missile_bytes, piece);
      Memory_Source literal(missile_bytes, piece);
      Weapon_Manager got;
      Weapon_Manager expected;
      // Both sides must fail or both succeed. After that, the records read before any failure and
      // the bytes left must match too.
      ASSERT_EQ(Ends_Early([&] { Read_Elements(batched, got, count); }),
                Ends_Early([&] { read_one_by_one(literal, count, expected, Missile_Type{}); }))
          << count << " " << round;
      ASSERT_EQ(got.size(), expected.size());
      for (std::size_t i = 0; i < got.size(); ++i) {
        // memcmp counts NaNs built from random bytes as equal when their bits are.
        ASSERT_EQ(std::memcmp(&got[i].Position, &expected[i].Position, sizeof got[i].Position), 0);
        ASSERT_EQ(std::memcmp(&got[i].Target, &expected[i].Target, sizeof got[i].Target), 0);
        ASSERT_EQ(std::memcmp(&got[i].Charge, &expected[i].Charge, sizeof got[i].Charge), 0);
        ASSERT_EQ(got[i].Active, expected[i].Active);
      }
      EXPECT_EQ(batched.Remaining(), literal.Remaining());

      Memory_Sink city_sink;
      Write(city_sink, count);
      city_sink.Put(city_bytes.data(), city_bytes.size());
      Memory_Source city_batched(city_sink.Bytes(), piece);
      Memory_Source city_literal(city_sink.Bytes(), piece);
      Nation_Manager cities;
      Nation_Manager expected_cities;
      // The literal side reads the count itself and then the records, which the batched Read does
      // in one call.
      ASSERT_EQ(Ends_Early([&] { Read(city_batched, cities); }), Ends_Early([&] {
                  std::uint32_t listed = 0;
                  Read(city_literal, listed);
                  read_one_by_one(city_literal, listed, expected_cities, Nation_Type{});
                }))
          << count << " " << round;
      ASSERT_EQ(cities.size(), expected_cities.size());
      for (std::size_t i = 0; i < cities.size(); ++i) {
        ASSERT_EQ(cities[i].Name, expected_cities[i].Name);
        ASSERT_EQ(std::memcmp(&cities[i].Position, &expected_cities[i].Position,
                              sizeof cities[i].Position),
                  0);
        ASSERT_EQ(cities[i].Population, expected_cities[i].Population);
      }
      EXPECT_EQ(city_batched.Remaining(), city_literal.Remaining());
    }
  }
}

// Lists are written a batch of records at a time; writing each record field
// by field is the oracle: the same bytes for any values (NaN, any name byte),
// lists around a batch's length, cities in either order.
TEST(Record_Encoding, ListsWrittenInBatchesAsRecordByRecord) {
  std::mt19937 random(8);
  // Random 32-bit patterns reinterpreted as floats, so NaNs, infinities and denormals all occur.
  const auto random_position = [&] {
    Gps_Coordonates_Type position;
    float values[6];
    for (float& value : values) {
      const std::uint32_t bits = random();
      std::memcpy(&value, &bits, sizeof value);
    }
    position = {{values[0], values[1], values[2]}, {values[3], values[4], values[5]}};
    return position;
  };
  for (const std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{31}, std::size_t{32},
                                  std::size_t{33}, std::size_t{65}, std::size_t{300}}) {
    Weapon_Manager missiles;
    Memory_Sink expected;
    Write(expected, static_cast<std::uint32_t>(count));
    for (std::size_t i = 0; i < count; ++i) {
      Missile_Type missile;
      missile.Active = static_cast<std::uint8_t>(random());
      // Two 32-bit draws make a 64-bit pattern, so the charge can be any double, NaN included.
      const std::uint64_t bits = (std::uint64_t{random()} << 32) | random();
      std::memcpy(&missile.Charge, &bits, sizeof bits);
      missile.Position = random_position();
      missile.Target = random_position();
      missiles.Append(missile);
      Write(expected, missile);
    }
    // The list's encoding must equal its count followed by each missile written on its own.
    EXPECT_EQ(Encode(missiles), expected.Bytes()) << count;

    // The cities fill one block that is shared into a list. It is written forward, then reversed
    // on the second pass, and the oracle writes in For_Each order, so the encoding must follow the
    // logical order.
    auto block = std::make_shared<Nation_Manager::Block>();
    for (std::size_t i = 0; i < count; ++i) {
      Nation_Type city;
      for (char& c : city.Name) c = static_cast<char>(random());
      city.Position = random_position();
      city.Population = static_cast<std::int64_t>((std::uint64_t{random()} << 32) | random());
      block->push_back(city);
    }
    Nation_Manager cities = Nation_Manager::Share(block);
    for (const bool reversed : {false, true}) {
      if (reversed) cities.Reverse();
      Memory_Sink expected_cities;
      Write(expected_cities, static_cast<std::uint32_t>(count));
      cities.For_Each([&](const Nation_Type& city) { Write(expected_cities, city); });
      EXPECT_EQ(Encode(cities), expected_cities.Bytes()) << count << " " << reversed;
    }
  }
}

TEST(Record_Encoding, ACutWoprKeepsTheFieldsReadBeforeTheEnd) {
  Wopr_Type sent;
  sent.Name = To_Text<32>("carol");
  sent.Charge = 42.0;
  sent.Destroyed_Woprs = 6;
  Bytes bytes = Encode(sent);
  // Captured_Missiles spans 84..87, so 86 bytes hold Name through Destroyed_Woprs plus half of it.
  // The half-read field and every field after it keep their prior values, 77 and 9.
  bytes.resize(86);  // ends inside Captured_Missiles
  Memory_Source source(bytes);
  Wopr_Type received;
  received.Captured_Missiles = 77;
  received.Level = 9;
  EXPECT_THROW(Read(source, received), End_Of_Data_Error);
  EXPECT_EQ(received.Name, sent.Name);
  EXPECT_EQ(received.Charge, 42.0);
  EXPECT_EQ(received.Destroyed_Woprs, 6);
  EXPECT_EQ(received.Captured_Missiles, 77);
  EXPECT_EQ(received.Level, 9U);
}

// Skipping reads exactly what Read would, and fails where Read fails, keeping
// nothing: after each skip the next byte in the source is the one that
// followed the value.
TEST(Record_Encoding, SkippingReadsWhatReadWouldAndKeepsNothing) {
  Wopr_Type full;
  full.Nations.Append(City(1));
  full.Nations.Append(City(2));
  full.Missiles.Append(Missile(1.0));
  full.Extra_Missiles.Append(Missile(2.0));
  full.Extra_Missiles.Append(Missile(3.0));
  Bytes top_bit = Encode(Wopr_Type{});
  // Byte 96 is the high byte of the little-endian city count at 93..96, so the count becomes
  // 0x80000000.
  top_bit[93 + 3] = 0x80;  // the city count reads as an empty list
  const Bytes sentinel = {0xAB};
  const struct {
    const char* label;
    Bytes bytes;
    void (*skip)(Byte_Source&);
  } cases[] = {
      {"a default WOPR", Encode(Wopr_Type{}), Skip_Wopr},
      {"a WOPR with cities and missiles in both lists", Encode(full), Skip_Wopr},
      {"a WOPR whose city count has its top bit set", top_bit, Skip_Wopr},
      {"a city list", Encode(full.Nations), Skip_Nations},
      {"a missile list", Encode(full.Extra_Missiles), Skip_Missiles},
  };
  for (const auto& one : cases) {
    SCOPED_TRACE(one.label);
    Bytes bytes = one.bytes;
    bytes.insert(bytes.end(), sentinel.begin(), sentinel.end());
    Memory_Source source(bytes, 7);  // in short pieces, as a connection delivers
    // After the skip, the sentinel must be the only byte left.
    one.skip(source);
    std::uint8_t next = 0;
    Read(source, next);
    EXPECT_EQ(next, 0xAB);
    EXPECT_EQ(source.Remaining(), 0U);

    // Dropping just the value's last byte must make every skip fail with End_Of_Data_Error.
    Bytes cut = one.bytes;
    cut.pop_back();
    Memory_Source short_source(cut);
    EXPECT_THROW(one.skip(short_source), End_Of_Data_Error);
  }
  // A count one over the limit fails the skip with Range_Error, as it fails Read.
  Memory_Sink too_long;
  Write(too_long, std::uint32_t{1'000'001});
  Memory_Source source(too_long.Bytes());
  EXPECT_THROW(Skip_Missiles(source), Range_Error);
}

}  // namespace
}  // namespace Kalvern

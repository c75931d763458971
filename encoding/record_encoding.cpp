/*
 * Encodes game records and their lists as fixed byte layouts, and decodes them back. Single
 * records go field by field through the scalar Read and Write; lists of nations and missiles go
 * through Write_Records and Read_Records, which copy whole batches of 32 records with one Put or
 * Get and place each field at a fixed offset. A WOPR is its head, a city list, two missile lists
 * and its tail, in that order on both sides, and the Skip functions consume the same bytes without
 * keeping them.
 */
#include "encoding/record_encoding.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "core/errors.hpp"

namespace Kalvern {
// A count with its top bit set means an empty list.
std::uint32_t Read_List_Count(Byte_Source& source, std::uint32_t limit, const char* what) {
  std::uint32_t count = 0;
  Read(source, count);
  // Seen as signed, any count with the top bit set is negative: 0x80000005 reads as 0 and no
  // element bytes are consumed.
  if (static_cast<std::int32_t>(count) < 0) return 0;
  // The limit is checked before any element is read, so a huge count costs no memory.
  if (count > limit) throw Range_Error(std::string(what) + " list too long");
  return count;
}

namespace {

// Records a list reads or writes with one call to its source or sink.
constexpr std::size_t Batch = 32;

// A record's fields from its bytes, laid out as Write puts them.
template <class Value>
Value Field_At(const std::uint8_t* bytes) {
  Value value;
  // memcpy rather than a cast, so the bytes need no alignment for Value.
  std::memcpy(&value, bytes, sizeof value);
  return value;
}

// Six floats of 4 bytes each, longitude then latitude, 24 bytes in all.
Gps_Coordonates_Type Position_At(const std::uint8_t* bytes) {
  Gps_Coordonates_Type position;
  position.Long.Degrees = Field_At<float>(bytes);
  position.Long.Minutes = Field_At<float>(bytes + 4);
  position.Long.Seconds = Field_At<float>(bytes + 8);
  position.Lat.Degrees = Field_At<float>(bytes + 12);
  position.Lat.Minutes = Field_At<float>(bytes + 16);
  position.Lat.Seconds = Field_At<float>(bytes + 20);
  return position;
}

// Name takes bytes 0 to 199, the position 200 to 223, the population 224 to 231: 232 bytes,
// matching Encoded_Nation_Size.
Nation_Type Nation_At(const std::uint8_t* bytes) {
  Nation_Type nation;
  std::memcpy(nation.Name.data(), bytes, nation.Name.size());
  nation.Position = Position_At(bytes + 200);
  nation.Population = Field_At<std::int64_t>(bytes + 224);
  return nation;
}

// Active is the single byte 0, Charge bytes 1 to 8, Position 9 to 32, Target 33 to 56: 57 bytes,
// matching Encoded_Missile_Size.
Missile_Type Missile_At(const std::uint8_t* bytes) {
  Missile_Type missile;
  missile.Active = bytes[0];
  missile.Charge = Field_At<double>(bytes + 1);
  missile.Position = Position_At(bytes + 9);
  missile.Target = Position_At(bytes + 33);
  return missile;
}

// Returns the byte after the field, so the Put helpers chain one into the next.
template <class Value>
std::uint8_t* Put_Field(std::uint8_t* bytes, const Value& value) {
  std::memcpy(bytes, &value, sizeof value);
  return bytes + sizeof value;
}

std::uint8_t* Put_Position(std::uint8_t* bytes, const Gps_Coordonates_Type& position) {
  const float values[6] = {position.Long.Degrees, position.Long.Minutes, position.Long.Seconds,
                           position.Lat.Degrees,  position.Lat.Minutes,  position.Lat.Seconds};
  std::memcpy(bytes, values, sizeof values);
  return bytes + sizeof values;
}

void Put_Nation(std::uint8_t* bytes, const Nation_Type& nation) {
  std::memcpy(bytes, nation.Name.data(), nation.Name.size());
  // The position starts right after the 200 name bytes and the population right after the
  // position's 24, the same offsets Nation_At reads.
  Put_Field(Put_Position(bytes + nation.Name.size(), nation.Position), nation.Population);
}

void Put_Missile(std::uint8_t* bytes, const Missile_Type& missile) {
  bytes = Put_Field(bytes, missile.Active);
  bytes = Put_Field(bytes, missile.Charge);
  // Active then Charge then both positions, the order Missile_At reads them in.
  Put_Position(Put_Position(bytes, missile.Position), missile.Target);
}

// Encodes records a batch at a time into one Put each, rather than a Put per
// field: `each(put)` calls put(record) for every record, in order.
template <std::size_t Size, class Record, class Encode, class Each>
void Write_Records(Byte_Sink& sink, Encode encode, Each each) {
  // One batch on the stack: 32 × 232 = 7424 bytes for nations, 32 × 57 = 1824 for missiles.
  std::uint8_t bytes[Batch * Size];
  std::size_t held = 0;
  each([&](const Record& record) {
    encode(bytes + held * Size, record);
    if (++held == Batch) {
      sink.Put(bytes, sizeof bytes);
      held = 0;
    }
  });
  // The partial last batch: 70 records go out as Puts of 32, 32 and 6 records.
  if (held != 0) sink.Put(bytes, held * Size);
}

// These tie the encoded sizes to the field sizes the Put and At helpers assume; a record field
// that changes size stops the build instead of shifting offsets.
static_assert(sizeof(Nation_Type{}.Name) == 200 && Encoded_Nation_Size == 200 + 24 + 8);
static_assert(Encoded_Missile_Size == 1 + 8 + 24 + 24);
static_assert(sizeof(Missile_Type{}.Active) == 1 && sizeof(Missile_Type{}.Charge) == 8 &&
              sizeof(Nation_Type{}.Population) == 8);

// `count` records of `Size` bytes, taken from the source a batch at a time
// (one call per batch rather than one per field) and handed to `add` as
// they complete. When the data ends inside a batch, the whole records
// before the end are handed on, as field-by-field reading would, before
// End_Of_Data_Error.
template <std::size_t Size, class Decode, class Add>
void Read_Records(Byte_Source& source, std::uint32_t count, Decode decode, Add add) {
  std::uint8_t bytes[Batch * Size];
  while (count > 0) {
    // A batch is 32 records, or fewer at the end: 40 missiles ask first for 1824 bytes, then for 8
    // × 57 = 456.
    const std::size_t want = std::min<std::size_t>(count, Batch) * Size;
    std::size_t got = 0;
    while (got < want) {
      const std::size_t more = source.Get(bytes + got, want - got);
      // A Get of 0 is taken as the end of the data.
      if (more == 0) break;
      got += more;
    }
    // If the data ends 100 bytes into a 456-byte batch, whole is 1: that one missile is added,
    // then End_Of_Data_Error is thrown.
    const std::size_t whole = got / Size;
    for (std::size_t i = 0; i < whole; ++i) add(decode(bytes + i * Size));
    if (got < want) throw End_Of_Data_Error("end of data");
    // Reached only after a full batch, where whole is the batch's record count.
    count -= static_cast<std::uint32_t>(whole);
  }
}

}  // namespace

void Skip(Byte_Source& source, std::uint64_t length) {
  // Drops at most 4096 bytes per Get_Exact, so a long skip needs no buffer of its own length; a
  // short source fails as Get_Exact does.
  std::uint8_t dropped[4096];
  while (length > 0) {
    const std::size_t piece =
        static_cast<std::size_t>(std::min<std::uint64_t>(length, sizeof dropped));
    Get_Exact(source, dropped, piece);
    length -= piece;
  }
}

void Write(Byte_Sink& sink, const Gps_Coordonates_Type& position) {
  std::uint8_t bytes[24];
  // All 24 bytes go in one Put, in the layout Position_At reads.
  sink.Put(bytes, static_cast<std::size_t>(Put_Position(bytes, position) - bytes));
}

// Field by field, in the order Put_Position writes, so both ways agree on the bytes.
void Read(Byte_Source& source, Gps_Coordonates_Type& position) {
  Read(source, position.Long.Degrees);
  Read(source, position.Long.Minutes);
  Read(source, position.Long.Seconds);
  Read(source, position.Lat.Degrees);
  Read(source, position.Lat.Minutes);
  Read(source, position.Lat.Seconds);
}

void Write(Byte_Sink& sink, const Nation_Type& nation) {
  Write(sink, nation.Name);
  Write(sink, nation.Position);
  Write(sink, nation.Population);
}

void Read(Byte_Source& source, Nation_Type& nation) {
  Read(source, nation.Name);
  Read(source, nation.Position);
  Read(source, nation.Population);
}

void Write(Byte_Sink& sink, const Missile_Type& missile) {
  Write(sink, missile.Active);
  Write(sink, missile.Charge);
  Write(sink, missile.Position);
  Write(sink, missile.Target);
}

void Read(Byte_Source& source, Missile_Type& missile) {
  Read(source, missile.Active);
  Read(source, missile.Charge);
  Read(source, missile.Position);
  Read(source, missile.Target);
}

void Write(Byte_Sink& sink, const User_Type& user) {
  Write(sink, user.Name);
  Write(sink, user.Pass);
}

void Read(Byte_Source& source, User_Type& user) {
  Read(source, user.Name);
  Read(source, user.Pass);
}

void Write(Byte_Sink& sink, const Nation_Manager& nations) {
  // The count comes first, then every record in For_Each order.
  Write(sink, static_cast<std::uint32_t>(nations.size()));
  Write_Records<Encoded_Nation_Size, Nation_Type>(sink, Put_Nation,
                                                  [&](auto put) { nations.For_Each(put); });
}

void Read(Byte_Source& source, Nation_Manager& nations) {
  // Cleared first; if decoding then fails, the nations appended before the failure stay.
  nations.Clear();
  const std::uint32_t count = Read_List_Count(source, Max_City_Count, "city");
  // Grows as the elements arrive: the count alone reserves nothing.
  Read_Records<Encoded_Nation_Size>(source, count, Nation_At,
                                    [&](const Nation_Type& nation) { nations.Append(nation); });
}

void Write(Byte_Sink& sink, const Weapon_Manager& missiles) {
  Write(sink, static_cast<std::uint32_t>(missiles.size()));
  Write_Records<Encoded_Missile_Size, Missile_Type>(sink, Put_Missile, [&](auto put) {
    for (const Missile_Type& missile : missiles) put(missile);
  });
}

void Read(Byte_Source& source, Weapon_Manager& missiles) {
  missiles.Clear();
  // Clears, then reads the count, then the missiles; the count limit is checked before any missile
  // is read.
  Read_Elements(source, missiles, Read_List_Count(source, Max_Missile_Count, "missile"));
}

void Read_Elements(Byte_Source& source, Weapon_Manager& missiles, std::uint32_t count) {
  Read_Records<Encoded_Missile_Size>(
      source, count, Missile_At, [&](const Missile_Type& missile) { missiles.Append(missile); });
}

void Skip_Nations(Byte_Source& source) {
  // At most 1,000,000 × 232 bytes, which the 64-bit length holds.
  Skip(source, Read_List_Count(source, Max_City_Count, "city") * Encoded_Nation_Size);
}

void Skip_Missiles(Byte_Source& source) {
  Skip(source, Read_List_Count(source, Max_Missile_Count, "missile") * Encoded_Missile_Size);
}

// The order here is the wire layout, and Read and Skip_Wopr must keep to it.
void Write(Byte_Sink& sink, const Wopr_Type& wopr) {
  Write_Head(sink, wopr);
  Write(sink, wopr.Nations);
  Write(sink, wopr.Missiles);
  Write(sink, wopr.Extra_Missiles);
  Write_Tail(sink, wopr);
}

void Read(Byte_Source& source, Wopr_Type& wopr) {
  Read_Head(source, wopr);
  Read(source, wopr.Nations);
  Read(source, wopr.Missiles);
  Read(source, wopr.Extra_Missiles);
  Read_Tail(source, wopr);
}

void Skip_Wopr(Byte_Source& source) {
  // A scratch record takes the head and tail, so those bytes are read and checked as a full Read
  // would check them, then thrown away.
  Wopr_Type head;
  Read_Head(source, head);
  Skip_Nations(source);
  // Two missile lists, for Missiles and Extra_Missiles.
  Skip_Missiles(source);
  Skip_Missiles(source);
  Read_Tail(source, head);
}

void Write_Head(Byte_Sink& sink, const Wopr_Type& wopr) {
  Write(sink, wopr.Name);
  Write(sink, wopr.Position);
  Write(sink, wopr.Charge);
  Write(sink, wopr.First_Stamp);
  Write(sink, wopr.Second_Stamp);
  Write(sink, wopr.Destroyed_Woprs);
  Write(sink, wopr.Captured_Missiles);
  Write(sink, wopr.Destroyed_Missiles);
  Write(sink, wopr.Side);
}

void Read_Head(Byte_Source& source, Wopr_Type& wopr) {
  Read(source, wopr.Name);
  Read(source, wopr.Position);
  Read(source, wopr.Charge);
  Read(source, wopr.First_Stamp);
  Read(source, wopr.Second_Stamp);
  Read(source, wopr.Destroyed_Woprs);
  Read(source, wopr.Captured_Missiles);
  Read(source, wopr.Destroyed_Missiles);
  Read(source, wopr.Side);
}

void Write_Tail(Byte_Sink& sink, const Wopr_Type& wopr) {
  Write(sink, wopr.Level);
  Write(sink, wopr.Active);
}

void Read_Tail(Byte_Source& source, Wopr_Type& wopr) {
  Read(source, wopr.Level);
  Read(source, wopr.Active);
}

}  // namespace Kalvern

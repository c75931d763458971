// Records and lists on a byte stream: a record is its fields in declared
// order, a list its 32-bit element count and then its elements. No field is
// checked on reading: what came is stored as it came.
#pragma once

#include <cstdint>

#include "core/records.hpp"
#include "encoding/byte_stream.hpp"
#include "encoding/scalar_encoding.hpp"

namespace Kalvern {

// The most elements a reader accepts in a list; a larger count throws
// Range_Error before any element is read. A count with its top bit set reads
// as an empty list and leaves the element bytes in the source.
inline constexpr std::uint32_t Max_Missile_Count = 1'000'000;
inline constexpr std::uint32_t Max_City_Count = 1'000'000;

void Write(Byte_Sink& sink, const Gps_Coordonates_Type& position);
void Read(Byte_Source& source, Gps_Coordonates_Type& position);
void Write(Byte_Sink& sink, const Nation_Type& nation);
void Read(Byte_Source& source, Nation_Type& nation);
void Write(Byte_Sink& sink, const Missile_Type& missile);
void Read(Byte_Source& source, Missile_Type& missile);
void Write(Byte_Sink& sink, const User_Type& user);
void Read(Byte_Source& source, User_Type& user);
void Write(Byte_Sink& sink, const Nation_Manager& nations);
void Read(Byte_Source& source, Nation_Manager& nations);
void Write(Byte_Sink& sink, const Weapon_Manager& missiles);
void Read(Byte_Source& source, Weapon_Manager& missiles);
void Write(Byte_Sink& sink, const Wopr_Type& wopr);
void Read(Byte_Source& source, Wopr_Type& wopr);

// Reading piece by piece, for requests whose lists are partly unwanted: what
// is dropped is read as it arrives and costs no memory. Each piece fails as
// the whole Read would.

// Encoded sizes of the records that lists hold.
inline constexpr std::uint64_t Encoded_Nation_Size = 232;
inline constexpr std::uint64_t Encoded_Missile_Size = 57;

// A list's count: Range_Error above `limit` (`what` names the list in the
// message); a count with its top bit set reads as 0.
std::uint32_t Read_List_Count(Byte_Source& source, std::uint32_t limit, const char* what);
// Appends `count` missiles as they are read.
void Read_Elements(Byte_Source& source, Weapon_Manager& missiles, std::uint32_t count);
// Reads `length` bytes and drops them.
void Skip(Byte_Source& source, std::uint64_t length);
// Read a whole list, or a whole WOPR, and drop it.
void Skip_Nations(Byte_Source& source);
void Skip_Missiles(Byte_Source& source);
void Skip_Wopr(Byte_Source& source);
// The fields of a WOPR before its city list (Name .. Side, 93 bytes), and
// those after its missile lists (Level, Active).
void Write_Head(Byte_Sink& sink, const Wopr_Type& wopr);
void Read_Head(Byte_Source& source, Wopr_Type& wopr);
void Write_Tail(Byte_Sink& sink, const Wopr_Type& wopr);
void Read_Tail(Byte_Source& source, Wopr_Type& wopr);

}  // namespace Kalvern

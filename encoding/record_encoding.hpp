// Records and lists on a byte stream: a record is its fields in declared
// order, a list its 32-bit element count and then its elements. No field is
// checked on reading: what came is stored as it came.
#pragma once

#include <cstdint>

#include "byte_stream.hpp"
#include "records.hpp"
#include "scalar_encoding.hpp"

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

}  // namespace Kalvern

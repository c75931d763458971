// Positions in degrees, minutes and seconds, 32-bit floats throughout. The
// longitude always comes first: in the record, on the wire and in To_Gps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Kalvern {

enum class Side_Type : std::uint8_t { EST = 0, OUEST = 1 };

// Degrees carries the sign (east positive); Minutes and Seconds built by
// To_Gps are never negative. Ranges: Degrees -180 .. 180, the others -60 .. 60.
struct Longitude_Coordonate_Type {
  float Degrees = 0.0F;
  float Minutes = 0.0F;
  float Seconds = 0.0F;
};

// Degrees carries the sign (north positive). Ranges: Degrees -90 .. 90.
struct Latitude_Coordonate_Type {
  float Degrees = 0.0F;
  float Minutes = 0.0F;
  float Seconds = 0.0F;
};

struct Gps_Coordonates_Type {
  Longitude_Coordonate_Type Long;
  Latitude_Coordonate_Type Lat;
};

// Numeric comparison of every component: 0.0 equals -0.0, a NaN equals nothing.
bool operator==(const Longitude_Coordonate_Type& left, const Longitude_Coordonate_Type& right);
bool operator==(const Latitude_Coordonate_Type& left, const Latitude_Coordonate_Type& right);
bool operator==(const Gps_Coordonates_Type& left, const Gps_Coordonates_Type& right);

// Decimal degrees to a position. Only the whole degrees are range checked, so
// a longitude magnitude below 181 and a latitude magnitude below 91 pass.
// Throws Range_Error (also for NaN and infinities).
Gps_Coordonates_Type To_Gps(float longitude, float latitude);

// A half of a position back to signed decimal degrees. A negative-zero Degrees
// loses the sign (the spelled-out rule). Throws Range_Error beyond 180 (90) or for NaN.
float Longitude(const Longitude_Coordonate_Type& coordonate);
float Latitude(const Latitude_Coordonate_Type& coordonate);

// EST or OUEST from the first non-zero longitude component (NaN counts as
// zero). Throws Range_Error on the prime meridian.
Side_Type Side_Of(const Gps_Coordonates_Type& position);

// The line Print writes, without its line feed, e.g.
// `Long   2.0°21.0' 7.6", Lat  48.0°51.0'23.8"`.
std::string Image(const Gps_Coordonates_Type& position);

// Writes Image(position) at `out`, at most Image_Max_Bytes, and answers where
// it ends: a launch writes millions straight into its block of lines. Bytes
// past the end it answers, within Image_Max_Bytes, may be overwritten.
inline constexpr std::size_t Image_Max_Bytes = 320;
char* Write_Image(char* out, const Gps_Coordonates_Type& position);

// Writes Image(position) as one line on standard output.
void Print(const Gps_Coordonates_Type& position);

}  // namespace Kalvern

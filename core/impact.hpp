// The blast test: is a point inside the blast of a given centre and radius?
// The distance measure P is computed in 32-bit floats with four-decimal
// rounding; sine, cosine and arc cosine are computed in double and rounded to
// float so that every machine gives the same verdict.
#pragma once

#include <cmath>
#include <string>

#include "core/positions.hpp"

namespace Kalvern {

// True when P(Center, Point) - Radius <= 0 (a NaN radius answers true).
// On a range error of a position: prints both positions and the working
// values (four lines), then rethrows.
bool Is_In(const Gps_Coordonates_Type& Center, const Gps_Coordonates_Type& Point, float Radius);

// A position's converted, rounded angles and their sines and cosines, computed
// once so that repeated tests against it cost one cosine and one arc cosine.
struct Blast_Point {
  float Lat = 0.0F;  // R4 of the latitude in decimal degrees
  float Lon = 0.0F;  // R4 of the longitude in decimal degrees
  float Sin_Lat = 0.0F;
  float Cos_Lat = 0.0F;
};

// False where Is_In would fail on the position (degrees out of range, NaN).
bool Blast_Testable(const Gps_Coordonates_Type& position);

// Throws Range_Error (printing nothing) where Is_In would fail on the position.
Blast_Point Prepare_Point(const Gps_Coordonates_Type& position);

// Same verdict as Is_In on the positions the two points were prepared from.
bool Is_In_Prepared(const Blast_Point& center, const Blast_Point& point, float radius);

// P itself, for prepared points (0.0 .. 188.49556).
float Blast_Distance(const Blast_Point& center, const Blast_Point& point);

// The 32-bit rounding to four decimals (halves away from zero). Inline: the
// fast blast tests run it for every point.
inline float R4(float value) {
  return std::round(value * 10000.0F) / 10000.0F;
}

// The image of a working value in a failure line: " 1.00010E+00".
std::string Float_Image(float value);

}  // namespace Kalvern

#include "positions.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "errors.hpp"
#include "line_output.hpp"

namespace Kalvern {
namespace {

// NaN fails every range check: `!(low <= v && v <= high)` holds for it.
void Check_Range(float value, float limit, const char* what) {
  if (!(value >= -limit && value <= limit)) {
    throw Range_Error(std::string(what) + " out of range");
  }
}

struct Sexagesimal {
  float Degrees;
  float Minutes;
  float Seconds;
};

Sexagesimal Split(float value, float degrees_limit) {
  double magnitude = value;
  if (value < 0.0F) magnitude = -magnitude;
  double degrees = 0.0;
  const double fraction = std::modf(magnitude, &degrees);
  const double minutes_full = fraction * 60.0;
  double minutes = 0.0;
  const double minutes_fraction = std::modf(minutes_full, &minutes);
  const double seconds = minutes_fraction * 60.0;
  if (value < 0.0F) degrees = -degrees;
  const Sexagesimal result{static_cast<float>(degrees), static_cast<float>(minutes),
                           static_cast<float>(seconds)};
  Check_Range(result.Degrees, degrees_limit, "degrees");
  Check_Range(result.Minutes, 60.0F, "minutes");
  Check_Range(result.Seconds, 60.0F, "seconds");
  return result;
}

float To_Decimal(float degrees, float minutes, float seconds, float limit) {
  float sum = std::fabs(degrees) + std::fabs(minutes) / 60.0F;
  sum = sum + std::fabs(seconds) / 3600.0F;
  const float result = degrees < 0.0F ? -sum : sum;
  Check_Range(result, limit, "decimal degrees");
  return result;
}

// Fixed notation, one decimal, at least `width` characters before the point:
// the digits of printf's "%.1f", at a fraction of its cost (a launch prints
// one position per destroyed missile). A float has 24 significant bits, so
// |value| × 10 is exact in double and rounding it to whole tenths is exact
// too, ties to even as printf rounds an exact tie; std::to_chars with a
// precision (defined to give printf's digits) for the largest values, and
// printf itself for NaN and infinities. At most Component_Max_Bytes.
constexpr int Component_Max_Bytes = 48;  // 39 digits of the largest float, sign, point

char* Write_Component(char* out, float value, int width) {
  char digits[Component_Max_Bytes];
  char* end = digits;
  int before = 0;  // characters before the point
  if (std::fabs(value) < 1e8F) {
    // Adding and taking away 2^52 rounds a double below 2^52 to a whole
    // number as the rounding mode does, to nearest, ties to even: what
    // std::nearbyint does, without its call and its saving of the flags.
    constexpr double Whole = 0x1p52;
    const auto whole = static_cast<std::uint32_t>(
        (static_cast<double>(std::fabs(value)) * 10.0 + Whole) - Whole);
    if (std::signbit(value)) *end++ = '-';  // "-0.0" as printf has it
    end = std::to_chars(end, digits + sizeof digits, whole / 10).ptr;
    before = static_cast<int>(end - digits);
    *end++ = '.';
    *end++ = static_cast<char>('0' + whole % 10);
  } else {
    if (std::isfinite(value)) {
      end = std::to_chars(digits, digits + sizeof digits, static_cast<double>(value),
                          std::chars_format::fixed, 1)
                .ptr;
    } else {
      const int written = std::snprintf(digits, sizeof digits, "%.1f", static_cast<double>(value));
      end = digits + std::clamp(written, 0, Component_Max_Bytes - 1);
    }
    const char* point = std::find(digits, end, '.');
    before = static_cast<int>(point - digits);
  }
  for (; before < width; ++before) *out++ = ' ';
  const auto length = static_cast<std::size_t>(end - digits);
  std::memcpy(out, digits, length);
  return out + length;
}

char* Write_Text(char* out, std::string_view text) {
  std::memcpy(out, text.data(), text.size());
  return out + text.size();
}

template <class Half>
char* Write_Half(char* out, const Half& half) {
  out = Write_Component(out, half.Degrees, 3);
  out = Write_Text(out, "\xC2\xB0");
  out = Write_Component(out, half.Minutes, 2);
  *out++ = '\'';
  out = Write_Component(out, half.Seconds, 2);
  *out++ = '"';
  return out;
}

static_assert(Image_Max_Bytes >= 5 + 6 + 2 * (3 * Component_Max_Bytes + 4));

}  // namespace

bool operator==(const Longitude_Coordonate_Type& left, const Longitude_Coordonate_Type& right) {
  return left.Degrees == right.Degrees && left.Minutes == right.Minutes &&
         left.Seconds == right.Seconds;
}

bool operator==(const Latitude_Coordonate_Type& left, const Latitude_Coordonate_Type& right) {
  return left.Degrees == right.Degrees && left.Minutes == right.Minutes &&
         left.Seconds == right.Seconds;
}

bool operator==(const Gps_Coordonates_Type& left, const Gps_Coordonates_Type& right) {
  return left.Long == right.Long && left.Lat == right.Lat;
}

Gps_Coordonates_Type To_Gps(float longitude, float latitude) {
  const Sexagesimal lon = Split(longitude, 180.0F);
  const Sexagesimal lat = Split(latitude, 90.0F);
  return Gps_Coordonates_Type{{lon.Degrees, lon.Minutes, lon.Seconds},
                              {lat.Degrees, lat.Minutes, lat.Seconds}};
}

float Longitude(const Longitude_Coordonate_Type& coordonate) {
  return To_Decimal(coordonate.Degrees, coordonate.Minutes, coordonate.Seconds, 180.0F);
}

float Latitude(const Latitude_Coordonate_Type& coordonate) {
  return To_Decimal(coordonate.Degrees, coordonate.Minutes, coordonate.Seconds, 90.0F);
}

Side_Type Side_Of(const Gps_Coordonates_Type& position) {
  for (const float component :
       {position.Long.Degrees, position.Long.Minutes, position.Long.Seconds}) {
    if (component > 0.0F) return Side_Type::EST;
    if (component < 0.0F) return Side_Type::OUEST;
  }
  throw Range_Error("position on the prime meridian has no side");
}

char* Write_Image(char* out, const Gps_Coordonates_Type& position) {
  out = Write_Text(out, "Long ");
  out = Write_Half(out, position.Long);
  out = Write_Text(out, ", Lat ");
  return Write_Half(out, position.Lat);
}

std::string Image(const Gps_Coordonates_Type& position) {
  char line[Image_Max_Bytes];
  return {line, Write_Image(line, position)};
}

void Print(const Gps_Coordonates_Type& position) {
  Put_Line(Image(position));
}

}  // namespace Kalvern

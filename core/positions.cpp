#include "core/positions.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "core/errors.hpp"
#include "core/line_output.hpp"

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

// Adding and taking away 2^52 rounds a double below 2^52 to a whole number as
// the rounding mode does, to nearest, ties to even: what std::nearbyint does,
// without its call and its saving of the flags.
std::uint32_t Whole_Tenths(double tenths) {
  constexpr double Whole = 0x1p52;
  return static_cast<std::uint32_t>((tenths + Whole) - Whole);
}

[[gnu::noinline]] char* Write_Component_General(char* out, float value, int width) {
  char digits[Component_Max_Bytes];
  char* end = digits;
  int before = 0;  // characters before the point
  if (std::fabs(value) < 1e8F) {
    const std::uint32_t whole = Whole_Tenths(static_cast<double>(std::fabs(value)) * 10.0);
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

// The whole parts below 1000 as the four characters before the point,
// right-aligned on spaces ("   7", "  42", " 180"), in memory order of a
// little-endian word.
constexpr int Short_Whole_Parts = 1000;
constexpr auto Short_Whole_Words = [] {
  std::array<std::uint32_t, Short_Whole_Parts> words{};
  for (std::uint32_t whole = 0; whole < Short_Whole_Parts; ++whole) {
    std::uint32_t word = 0x20202020U;  // four spaces
    std::uint32_t rest = whole;
    int shift = 24;
    do {
      word = (word & ~(0xFFU << shift)) | ((0x30U + rest % 10) << shift);
      rest /= 10;
      shift -= 8;
    } while (rest != 0);
    words[whole] = word;
  }
  return words;
}();

// A field and the text that follows it (`Suffix`, at most two bytes). Every
// value whose whole tenths stay below 10,000 (all of a position's degrees,
// minutes and seconds) is laid out in one word: the four characters before
// the point, point, tenth, suffix; shifting away the spaces beyond `Width`
// leaves the field, stored at once. The store is of eight bytes whatever the
// field's length: within Image_Max_Bytes, as the next field overwrites the rest.
template <int Width, char... Suffix>
char* Write_Component(char* out, float value) {
  static_assert(sizeof...(Suffix) <= 2 && Width >= 2 && Width <= 4);
  const double tenths = static_cast<double>(std::fabs(value)) * 10.0;
  if (std::endian::native == std::endian::little && tenths < 9999.5) {  // false for NaN
    const std::uint32_t whole = Whole_Tenths(tenths);
    const std::uint32_t units = whole / 10;
    const std::uint32_t digits = 1U + (units >= 10U ? 1U : 0U) + (units >= 100U ? 1U : 0U);
    const std::uint32_t sign = std::signbit(value) ? 1U : 0U;  // "-0.0" as printf has it
    std::uint64_t word = Short_Whole_Words[units];
    word ^= static_cast<std::uint64_t>(sign * (' ' ^ '-')) << (8 * (3 - digits));
    word |= std::uint64_t{'.'} << 32 | std::uint64_t{'0' + whole % 10} << 40;
    int at = 48;
    ((word |= std::uint64_t{static_cast<unsigned char>(Suffix)} << at, at += 8), ...);
    const std::uint32_t before = std::max<std::uint32_t>(Width, digits + sign);
    word >>= 8 * (4 - before);
    std::memcpy(out, &word, sizeof word);
    return out + before + 2 + sizeof...(Suffix);
  }
  out = Write_Component_General(out, value, Width);
  ((*out++ = Suffix), ...);
  return out;
}

char* Write_Text(char* out, std::string_view text) {
  std::memcpy(out, text.data(), text.size());
  return out + text.size();
}

template <class Half>
char* Write_Half(char* out, const Half& half) {
  out = Write_Component<3, '\xC2', '\xB0'>(out, half.Degrees);
  out = Write_Component<2, '\''>(out, half.Minutes);
  return Write_Component<2, '"'>(out, half.Seconds);
}

// The general path's longest image, and the fast path's eight-byte stores
// (its fields are at most 8 bytes long, suffix included).
static_assert(Image_Max_Bytes >= 5 + 6 + 2 * (3 * Component_Max_Bytes + 4));
static_assert(Image_Max_Bytes >= 5 + 6 + 2 * 3 * 8 + 8);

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

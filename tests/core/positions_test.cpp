/*
 * Tests conversion between decimal degrees and degree-minute-second positions, and how such
 * positions are compared, sided and printed. To_Gps splits a longitude and latitude into whole
 * degrees, minutes and non-negative seconds, and throws Range_Error on non-finite input or whole
 * degrees beyond 180 or 90. Longitude and Latitude convert back and check their own range. Side_Of
 * decides east or west from the first non-zero longitude component, and equality compares each
 * component as a float. Image builds the line that Print writes, and printf's "%.1f" serves as the
 * oracle for it.
 */
#include "core/positions.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "core/line_output.hpp"

namespace Kalvern {
namespace {

// Non-finite values test rejection in conversions and the text printed for them.
constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float Inf = std::numeric_limits<float>::infinity();

TEST(To_Gps, SplitsIntoWholeDegreesMinutesAndPositiveSeconds) {
  // The float -74.0060 leaves 0.006 degree, which is 0.36 minute: 0 minutes and about 21.59
  // seconds; 40.7128 leaves 0.7128 × 60 = 42.768 minutes, so 42 minutes and 0.768 × 60 ≈ 46.08
  // seconds.
  const Gps_Coordonates_Type p = To_Gps(-74.0060F, 40.7128F);
  EXPECT_EQ(p.Long.Degrees, -74.0F);
  EXPECT_EQ(p.Long.Minutes, 0.0F);
  EXPECT_FLOAT_EQ(p.Long.Seconds, 21.588135F);
  EXPECT_EQ(p.Lat.Degrees, 40.0F);
  EXPECT_EQ(p.Lat.Minutes, 42.0F);
  EXPECT_FLOAT_EQ(p.Lat.Seconds, 46.07666F);
  // Back to decimal degrees: the 32-bit value of the input.
  EXPECT_EQ(Longitude(p.Long), -74.0060F);
  EXPECT_EQ(Latitude(p.Lat), 40.7128F);
}

TEST(To_Gps, BelowOneDegreeWestKeepsTheSignOnlyInANegativeZero) {
  // The whole degrees of -0.5 truncate to -0, and the remaining 0.5 degree becomes 30 positive
  // minutes.
  const Gps_Coordonates_Type p = To_Gps(-0.5F, 0.25F);
  EXPECT_EQ(p.Long.Degrees, 0.0F);
  EXPECT_TRUE(std::signbit(p.Long.Degrees));
  EXPECT_EQ(p.Long.Minutes, 30.0F);
  EXPECT_EQ(p.Long.Seconds, 0.0F);
  // The negative zero does not count as negative when converting back...
  EXPECT_EQ(Longitude(p.Long), 0.5F);
  // ...nor when telling the side: the positive minutes decide.
  EXPECT_EQ(Side_Of(p), Side_Type::EST);
}

TEST(To_Gps, ChecksOnlyTheWholeDegrees) {
  struct Case {
    float longitude;
    float latitude;
    bool accepted;
  };
  // Only whole degrees are checked, so 180.5 and -180.99 pass while 181 fails; NaN and infinities
  // are refused.
  const Case cases[] = {
      {180.5F, 0.0F, true}, {-180.99F, 0.0F, true}, {181.0F, 0.0F, false}, {-181.0F, 0.0F, false},
      {0.0F, 90.9F, true},  {0.0F, -90.9F, true},   {0.0F, 91.0F, false},  {0.0F, -91.0F, false},
      {NaN, 0.0F, false},   {0.0F, NaN, false},     {Inf, 0.0F, false},    {0.0F, -Inf, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.longitude << ", " << c.latitude);
    if (c.accepted) {
      EXPECT_NO_THROW(To_Gps(c.longitude, c.latitude));
    } else {
      EXPECT_THROW(To_Gps(c.longitude, c.latitude), Range_Error);
    }
  }
  // An accepted 180.5 keeps its 30 minutes rather than being clamped to 180.
  const Gps_Coordonates_Type p = To_Gps(180.5F, 0.0F);
  EXPECT_EQ(p.Long.Degrees, 180.0F);
  EXPECT_EQ(p.Long.Minutes, 30.0F);
}

TEST(To_Gps, RoundTripsThroughDecimalDegreesWithinRounding) {
  std::mt19937 random(7);
  std::uniform_real_distribution<float> lon(-180.0F, 180.0F);
  std::uniform_real_distribution<float> lat(-90.0F, 90.0F);
  for (int i = 0; i < 20000; ++i) {
    const float x = lon(random);
    const float y = lat(random);
    const Gps_Coordonates_Type p = To_Gps(x, y);
    // Minutes of longitude and seconds of latitude come out non-negative even for western and
    // southern inputs.
    EXPECT_GE(p.Long.Minutes, 0.0F);
    EXPECT_GE(p.Lat.Seconds, 0.0F);
    // Between -1 and 0 the sign sits in a negative zero, which converting back loses.
    auto expected = [](float v) { return v > -1.0F && v < 0.0F ? -v : v; };
    // A tolerance of 1e-4 degree is 0.36 second of arc.
    EXPECT_NEAR(Longitude(p.Long), expected(x), 1e-4F);
    EXPECT_NEAR(Latitude(p.Lat), expected(y), 1e-4F);
  }
}

TEST(Longitude_Latitude, FailBeyondTheirRange) {
  // 180°30' is 180.5, past the range, and so is -180° plus half a second; exactly -180 and -90 are
  // accepted.
  EXPECT_THROW(Longitude(Longitude_Coordonate_Type{180.0F, 30.0F, 0.0F}), Range_Error);
  EXPECT_THROW(Longitude(Longitude_Coordonate_Type{-180.0F, 0.0F, 0.5F}), Range_Error);
  EXPECT_EQ(Longitude(Longitude_Coordonate_Type{-180.0F, 0.0F, 0.0F}), -180.0F);
  EXPECT_THROW(Latitude(Latitude_Coordonate_Type{90.0F, 0.0F, 1.0F}), Range_Error);
  EXPECT_EQ(Latitude(Latitude_Coordonate_Type{-90.0F, 0.0F, 0.0F}), -90.0F);
  EXPECT_THROW(Latitude(Latitude_Coordonate_Type{NaN, 0.0F, 0.0F}), Range_Error);
  EXPECT_THROW(Latitude(Latitude_Coordonate_Type{0.0F, Inf, 0.0F}), Range_Error);
  // The signs of minutes and seconds never matter.
  const float south = Latitude(Latitude_Coordonate_Type{-10.0F, 30.0F, 36.0F});
  EXPECT_FLOAT_EQ(south, -10.51F);
  EXPECT_EQ(Latitude(Latitude_Coordonate_Type{-10.0F, -30.0F, -36.0F}), south);
}

TEST(Side_Of, TheFirstNonZeroLongitudeComponentDecides) {
  struct Case {
    Longitude_Coordonate_Type longitude;
    Side_Type side;
  };
  // NaN components are passed over like zeros: {NaN, -1, 5} is west from its minutes, and {0, NaN,
  // 0.1} is east from its seconds; -0 degrees also counts as zero.
  const Case cases[] = {
      {{2.0F, 0.0F, 0.0F}, Side_Type::EST},    {{-2.0F, 10.0F, 0.0F}, Side_Type::OUEST},
      {{0.0F, 0.0F, -1.5F}, Side_Type::OUEST}, {{-0.0F, 30.0F, 0.0F}, Side_Type::EST},
      {{NaN, -1.0F, 5.0F}, Side_Type::OUEST},  {{0.0F, NaN, 0.1F}, Side_Type::EST},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Side_Of(Gps_Coordonates_Type{c.longitude, {45.0F, 0.0F, 0.0F}}), c.side);
  }
  // A longitude with no component other than zero or NaN lies on the meridian and has no side, so
  // Side_Of throws.
  for (const Longitude_Coordonate_Type meridian : {Longitude_Coordonate_Type{0.0F, 0.0F, 0.0F},
                                                   Longitude_Coordonate_Type{-0.0F, -0.0F, NaN}}) {
    EXPECT_THROW(Side_Of(Gps_Coordonates_Type{meridian, {45.0F, 0.0F, 0.0F}}), Range_Error);
  }
}

TEST(Position_Equality, IsNumericOverEveryComponent) {
  const Gps_Coordonates_Type a{{1.0F, 0.0F, 2.0F}, {3.0F, 4.0F, 0.0F}};
  Gps_Coordonates_Type b = a;
  // Negative zeros equal positive ones, and a NaN makes a position unequal to itself, which shows
  // plain float comparison per field.
  b.Long.Minutes = -0.0F;
  b.Lat.Seconds = -0.0F;
  EXPECT_EQ(a, b);
  b.Lat.Minutes = 4.5F;
  EXPECT_NE(a, b);
  Gps_Coordonates_Type c = a;
  c.Long.Seconds = NaN;
  EXPECT_NE(c, c);
}

TEST(Print, WritesOneLineInFixedWidthFields) {
  struct Case {
    Gps_Coordonates_Type position;
    const char* line;
  };
  // Degrees are padded to three characters before the point and minutes and seconds to two.
  // Rounding shows in 59.96 printing as 60.0, and 1234.5 overflows its field without being cut.
  const Case cases[] = {
      {To_Gps(2.3521F, 48.8566F),
       "Long   2.0\xC2\xB0"
       "21.0' 7.6\", Lat  48.0\xC2\xB0"
       "51.0'23.8\""},
      {{{-74.0F, 5.0F, 24.1F}, {-122.0F, 0.0F, 59.96F}},
       "Long -74.0\xC2\xB0 5.0'24.1\", Lat -122.0\xC2\xB0 0.0'60.0\""},
      {{{-0.0F, 30.0F, 0.0F}, {0.0F, -0.04F, 1234.5F}},
       "Long  -0.0\xC2\xB0"
       "30.0' 0.0\", Lat   0.0\xC2\xB0-0.0'1234.5\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Image(c.position), c.line);
    // Line_Capture collects what Print writes, so the output must be exactly one line equal to
    // Image.
    Line_Capture capture;
    Print(c.position);
    EXPECT_EQ(capture.Lines(), std::vector<std::string>{c.line});
  }
}

// Image formats each field as printf's "%.1f" does; printf itself is the
// oracle, on random values, exact ties of the rounding, and the odd ones.
TEST(Print, FieldsAreThoseOfPrintf) {
  // Pads with spaces on the left until width characters stand before the point; for example, with
  // width 3, "2.0" becomes "  2.0", and "-74.0" stays as it is.
  auto printf_field = [](float value, std::size_t width) {
    char digits[64];
    // Widening float to double is exact, so printf sees the same value Image formats.
    std::snprintf(digits, sizeof digits, "%.1f", static_cast<double>(value));
    std::string text = digits;
    const std::size_t point = text.find('.');
    // "inf" and "nan" have no point, so their whole text counts as the part before it.
    const std::size_t before = point == std::string::npos ? text.size() : point;
    return (before < width ? std::string(width - before, ' ') : std::string()) + text;
  };
  auto printf_image = [&](const Gps_Coordonates_Type& p) {
    auto half = [&](float d, float m, float s) {
      // The degree sign is written as its UTF-8 bytes.
      return printf_field(d, 3) + "\xC2\xB0" + printf_field(m, 2) + "'" + printf_field(s, 2) + "\"";
    };
    return "Long " + half(p.Long.Degrees, p.Long.Minutes, p.Long.Seconds) + ", Lat " +
           half(p.Lat.Degrees, p.Lat.Minutes, p.Lat.Seconds);
  };
  std::mt19937 random(11);
  std::uniform_real_distribution<float> any(-200.0F, 200.0F);
  std::uniform_int_distribution<int> tie(-4000, 4000);
  // Decimal ties that are not exact in binary, huge and denormal values, negative zero, non-finite
  // values, and values whose rounding gains a digit before the point.
  const float odd[] = {0.05F, 0.15F, 0.25F, -0.25F, 0.35F, 0.45F, 2.5F, 1e30F, -1e-30F, -0.0F, Inf,
                       -Inf, NaN, std::numeric_limits<float>::denorm_min(), 1e9F, -1e9F,
                       999'999'936.0F, 1e8F, -99'999'992.0F, 9'999'999.5F, -0.04F, -0.05F, 0.95F,
                       // Around the short fields' limit (10,000 whole tenths) and where
                       // rounding or a sign adds a character before the point.
                       999.95F, -999.95F, std::nextafter(999.95F, 0.0F),
                       -std::nextafter(999.95F, 0.0F), 999.94F, 1000.04F, 99.95F, -99.96F, 9.96F,
                       -9.96F, -0.96F, 59.96F, -59.95F};
  for (int i = 0; i < 200'000; ++i) {
    auto value = [&]() -> float {
      switch (i % 4) {
        case 0:
          return any(random);
        case 1:
          // Quarters are exact in binary, so x.25 and x.75 lie exactly halfway between two tenths.
          return static_cast<float>(tie(random)) / 4.0F;  // x.25 and x.75: exact ties
        case 2:
          // Whole numbers up to 4000, or up to 4e8 when scaled by 1e5.
          return static_cast<float>(tie(random)) * (random() % 2 == 0 ? 1.0F : 1e5F);  // whole
        default:
          return odd[static_cast<std::size_t>(random() % std::size(odd))];
      }
    };
    const Gps_Coordonates_Type p{{value(), value(), value()}, {value(), value(), value()}};
    // ASSERT stops at the first mismatch instead of reporting up to 200,000 failures.
    ASSERT_EQ(Image(p), printf_image(p));
  }
}

}  // namespace
}  // namespace Kalvern

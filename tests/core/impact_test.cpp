#include "core/impact.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/errors.hpp"
#include "core/line_output.hpp"
#include "core/records.hpp"

namespace Kalvern {
namespace {

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
// The blast radius of a missile of charge 1.0.
const float Unit_Radius = static_cast<float>(1.0 * Charge_Factor);
// 60 x arccos(0.9999) in 32 bits: the smallest P above 0.0.
const float Smallest_P = static_cast<float>(std::acos(static_cast<double>(0.9999F))) * 60.0F;

Gps_Coordonates_Type At(float longitude, float latitude) {
  return To_Gps(longitude, latitude);
}

// Is_In with its failure lines kept out of the test's output. nullopt when
// it fails; `failure` then names the exception.
std::optional<bool> Quiet_Is_In(const Gps_Coordonates_Type& center,
                                const Gps_Coordonates_Type& point, float radius,
                                std::string* failure = nullptr) {
  Line_Capture capture;
  try {
    return Is_In(center, point, radius);
  } catch (const Argument_Error&) {
    if (failure) *failure = "argument";
  } catch (const Range_Error&) {
    if (failure) *failure = "range";
  }
  return std::nullopt;
}

TEST(Is_In, IdenticalPositionsAreInsideForAnyRadiusFromZero) {
  for (const Gps_Coordonates_Type& p :
       {At(0.0F, 0.0F), At(2.3521F, 48.8566F), At(-74.0060F, 40.7128F), At(151.2093F, -33.8688F)}) {
    EXPECT_TRUE(Is_In(p, p, 0.0F));
    EXPECT_TRUE(Is_In(p, p, Unit_Radius));
    EXPECT_FALSE(Is_In(p, p, -Unit_Radius));
  }
}

// The two products are rounded apart, so their sum can pass 1.0 for identical
// positions; the test takes that as coincident points (P = 0.0) and neither
// fails nor prints, so a missile aimed at a city's exact position hits it.
TEST(Is_In, ARoundedSumPastOneCountsAsCoincidentPoints) {
  // At latitude 24.37 the two products round to 0.5227 and 0.4774.
  const Gps_Coordonates_Type p = At(10.0F, 24.37F);
  Line_Capture capture;
  EXPECT_TRUE(Is_In(p, p, 0.0F));
  EXPECT_FALSE(Is_In(p, p, -Unit_Radius));
  EXPECT_EQ(Blast_Distance(Prepare_Point(p), Prepare_Point(p)), 0.0F);
  EXPECT_TRUE(capture.Lines().empty());
}

TEST(Is_In, APositionOutOfRangeFailsWithTheValuesReachedSoFar) {
  const Gps_Coordonates_Type good = At(10.0F, 45.0F);
  Gps_Coordonates_Type bad_latitude = good;
  bad_latitude.Lat.Degrees = 95.0F;
  Gps_Coordonates_Type bad_longitude = good;
  bad_longitude.Long.Seconds = NaN;
  for (const auto& [center, point] : {std::pair{bad_latitude, good}, std::pair{good, bad_latitude},
                                      std::pair{good, bad_longitude}}) {
    Line_Capture capture;
    EXPECT_THROW(Is_In(center, point, 1.0F), Range_Error);
    const std::vector<std::string> expected = {
        Image(center),
        Image(point),
        "cos_produit 0.00000E+00",
        "sin_produit 0.00000E+00",
        "sum_produit 0.00000E+00",
        "P =  0.00000E+00",
    };
    EXPECT_EQ(capture.Lines(), expected);
  }
}

TEST(Is_In, SmallRadiiReachOnlyASumOfExactlyOne) {
  const Gps_Coordonates_Type center = At(0.0F, 0.0F);
  const Gps_Coordonates_Type sum_one = At(0.0F, 0.005F);      // cos rounds to 1.0
  const Gps_Coordonates_Type sum_0_9999 = At(0.0F, 0.0141F);  // cos rounds to 0.9999
  EXPECT_TRUE(Is_In(center, sum_one, Unit_Radius));
  EXPECT_FALSE(Is_In(center, sum_0_9999, Unit_Radius));
  EXPECT_FALSE(Is_In(center, sum_0_9999, std::nextafter(Smallest_P, 0.0F)));
  EXPECT_TRUE(Is_In(center, sum_0_9999, Smallest_P));
  EXPECT_EQ(Blast_Distance(Prepare_Point(center), Prepare_Point(sum_0_9999)), Smallest_P);
  EXPECT_FLOAT_EQ(Smallest_P, 0.8486056F);
}

TEST(Is_In, APointAtExactlyTheRadiusIsInside) {
  const Gps_Coordonates_Type center = At(2.3521F, 48.8566F);
  const Gps_Coordonates_Type point = At(4.8357F, 45.7640F);
  const float p = Blast_Distance(Prepare_Point(center), Prepare_Point(point));
  ASSERT_GT(p, 0.0F);
  EXPECT_TRUE(Is_In(center, point, p));
  EXPECT_FALSE(Is_In(center, point, std::nextafter(p, 0.0F)));
  EXPECT_TRUE(Is_In(center, point, 188.49556F));
}

// Random positions in range, half of them near or equal to the centre so that
// small distances and the rounded-sum failure both come up.
struct Pair_Generator {
  std::mt19937 random{20260101};
  std::uniform_real_distribution<float> lon{-180.0F, 180.0F};
  std::uniform_real_distribution<float> lat{-90.0F, 90.0F};
  std::uniform_real_distribution<float> nudge{-0.02F, 0.02F};

  int calls = 0;

  std::pair<Gps_Coordonates_Type, Gps_Coordonates_Type> Next() {
    // A known rounded sum past 1.0 now and then.
    if (++calls % 997 == 0) return {At(10.0F, 24.37F), At(10.0F, 24.37F)};
    const float x = lon(random);
    const float y = lat(random);
    switch (random() % 4) {
      case 0:
        return {At(x, y), At(x, y)};
      case 1:
        return {At(x, y), At(std::clamp(x + nudge(random), -180.0F, 180.0F),
                             std::clamp(y + nudge(random), -90.0F, 90.0F))};
      default:
        return {At(x, y), At(lon(random), lat(random))};
    }
  }
};

TEST(Is_In, IsSymmetricAndHonoursNegativeAndNaNRadii) {
  Pair_Generator pairs;
  for (int i = 0; i < 20000; ++i) {
    const auto [a, b] = pairs.Next();
    const float radius = std::uniform_real_distribution<float>(0.0F, 60.0F)(pairs.random);
    const std::optional<bool> forward = Quiet_Is_In(a, b, radius);
    ASSERT_TRUE(forward.has_value()) << "positions in range never fail";
    ASSERT_EQ(forward, Quiet_Is_In(b, a, radius));
    ASSERT_FALSE(Is_In(a, b, -radius - 1e-6F));
    ASSERT_TRUE(Is_In(a, b, NaN));
  }
}

// The prepared fast path must give Is_In's verdict, and fail where it fails
// (positions out of range).
TEST(Is_In_Prepared, AgreesWithIsInOnRandomPositions) {
  Pair_Generator pairs;
  std::uniform_int_distribution<int> spoil(0, 49);
  int failures = 0;
  for (int i = 0; i < 50000; ++i) {
    auto [center, point] = pairs.Next();
    if (spoil(pairs.random) == 0) point.Lat.Degrees = 90.0F;  // latitude past 90 (or exactly 90)
    if (spoil(pairs.random) == 0)
      center.Long.Degrees = -180.0F;  // longitude past -180 (or exactly)
    float radius = std::uniform_real_distribution<float>(-1.0F, 200.0F)(pairs.random);
    std::string literal_failure;
    std::optional<bool> literal;
    std::string fast_failure;
    std::optional<bool> fast;
    try {
      const Blast_Point c = Prepare_Point(center);
      const Blast_Point p = Prepare_Point(point);
      if (i % 3 == 0) radius = Blast_Distance(c, p);  // exactly at the radius
      fast = Is_In_Prepared(c, p, radius);
    } catch (const Argument_Error&) {
      fast_failure = "argument";
    } catch (const Range_Error&) {
      fast_failure = "range";
    }
    literal = Quiet_Is_In(center, point, radius, &literal_failure);
    ASSERT_EQ(fast, literal) << Image(center) << " / " << Image(point) << " r " << radius;
    ASSERT_EQ(fast_failure, literal_failure);
    if (!literal) ++failures;
  }
  EXPECT_GT(failures, 0);
}

TEST(Impact_Helpers, RoundingAndImages) {
  struct Case {
    float value;
    float rounded;
  };
  const Case cases[] = {
      {0.12344F, 0.1234F}, {0.12346F, 0.1235F}, {-0.12346F, -0.1235F}, {1.0F, 1.0F}, {0.0F, 0.0F},
  };
  for (const Case& c : cases) EXPECT_EQ(R4(c.value), c.rounded) << c.value;
  // Halves go away from zero: 0.00005 scales to exactly 0.5 in 32 bits.
  EXPECT_EQ(R4(0.5F / 10000.0F) * 10000.0F, 1.0F);
  EXPECT_EQ(Float_Image(1.0001F), " 1.00010E+00");
  EXPECT_EQ(Float_Image(0.0F), " 0.00000E+00");
  EXPECT_EQ(Float_Image(-0.5227F), "-5.22700E-01");
  EXPECT_EQ(Float_Image(188.49556F), " 1.88496E+02");
}

}  // namespace
}  // namespace Kalvern

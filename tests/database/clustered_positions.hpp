// Random positions for the launch index's tests: clusters of every
// tightness around a few centres (so that leaves split down to the deepest
// level), positions seen before, and some anywhere; blasts mostly centred
// on the clusters, of every size, a few with a radius the blast test
// cannot take.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include "database/launch/blast_threshold.hpp"
#include "database/launch/position_groups.hpp"
#include "tests/database/world_builders.hpp"

namespace Kalvern::Database::Testing {

class Clustered_Positions {
 public:
  explicit Clustered_Positions(std::uint32_t seed) : random_(seed) {
    for (int i = Between(1, 4); i > 0; --i) {
      centres_.push_back({Real(-179.0, 179.0), Real(-89.0, 89.0)});
    }
  }
  int Between(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }
  double Real(double low, double high) {
    return std::uniform_real_distribution<double>(low, high)(random_);
  }
  bool Chance(double p) { return std::bernoulli_distribution(p)(random_); }

  Gps_Coordonates_Type Position() {
    if (!seen_.empty() && Chance(0.15)) return seen_[Between(0, int(seen_.size()) - 1)];
    Gps_Coordonates_Type position;
    if (Chance(0.1)) {
      position = At(static_cast<float>(Real(-180.0, 180.0)), static_cast<float>(Real(-90.0, 90.0)));
    } else {
      const auto [lon, lat] = centres_[Between(0, int(centres_.size()) - 1)];
      const double spread = std::pow(10.0, Real(-6.0, 0.0));
      position = At(static_cast<float>(std::clamp(lon + Real(-spread, spread), -180.0, 180.0)),
                    static_cast<float>(std::clamp(lat + Real(-spread, spread), -90.0, 90.0)));
    }
    seen_.push_back(position);
    return position;
  }
  Blast_Threshold Blast() {
    const auto [lon, lat] = centres_[Between(0, int(centres_.size()) - 1)];
    const Gps_Coordonates_Type centre =
        Chance(0.7) ? At(static_cast<float>(lon), static_cast<float>(lat)) : Position();
    const float radius = Chance(0.05) ? std::numeric_limits<float>::quiet_NaN()
                                      : static_cast<float>(std::pow(10.0, Real(-3.0, 2.3)));
    return Blast_Threshold(Prepare_Point(centre), radius);
  }

 private:
  std::mt19937 random_;
  std::vector<std::pair<double, double>> centres_;
  std::vector<Gps_Coordonates_Type> seen_;
};

}  // namespace Kalvern::Database::Testing

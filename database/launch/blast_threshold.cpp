#include "database/launch/blast_threshold.hpp"

#include <vector>

namespace Kalvern::Database {
namespace {

// P for each Sum_Produit k / 10000 (k from -10000 to 10000), computed as the
// blast test does, so that a launch's thresholds cost no arc cosine.
const std::vector<float>& P_Of_Sum() {
  static const std::vector<float> table = [] {
    std::vector<float> p(20'001);
    for (int k = -10'000; k <= 10'000; ++k) {
      const float sum = static_cast<float>(k) / 10000.0F;
      p[static_cast<std::size_t>(k + 10'000)] =
          static_cast<float>(std::acos(static_cast<double>(sum))) * 60.0F;
    }
    return p;
  }();
  return table;
}
// Worked out as the program starts rather than by its first launch.
[[maybe_unused]] const std::vector<float>& Ready = P_Of_Sum();

// Whether a Sum_Produit of k / 10000 lies inside the radius.
bool Inside(int k, float radius) {
  return !(P_Of_Sum()[static_cast<std::size_t>(k + 10'000)] - radius > 0.0F);
}

}  // namespace

std::array<double, 3> Sphere_Point(const Blast_Point& point) {
  const double lat = static_cast<double>(point.Lat);
  const double lon = static_cast<double>(point.Lon);
  return {std::cos(lat) * std::cos(lon), std::cos(lat) * std::sin(lon), std::sin(lat)};
}

Blast_Threshold::Blast_Threshold(const Blast_Point& center, float radius)
    : center_(center), center_vector_(Sphere_Point(center)) {
  // Sums beyond 1.0 or below -1.0 count as 1.0 and -1.0 in the blast test.
  if (!Inside(10'000, radius)) {
    threshold_ = std::numeric_limits<float>::infinity();
    return;
  }
  if (Inside(-10'000, radius)) {
    threshold_ = -std::numeric_limits<float>::infinity();
    return;
  }
  // The answer lies in (outside, inside], and Inside grows with k.
  int outside = -10'000;
  int inside = 10'000;
  while (inside - outside > 1) {
    const int middle = outside + (inside - outside) / 2;
    (Inside(middle, radius) ? inside : outside) = middle;
  }
  threshold_ = static_cast<float>(inside) / 10000.0F;
}

}  // namespace Kalvern::Database

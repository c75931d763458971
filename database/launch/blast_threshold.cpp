#include "blast_threshold.hpp"

namespace Kalvern::Database {
namespace {

// P for a Sum_Produit of k / 10000, computed as the blast test does.
bool Inside(int k, float radius) {
  const float sum = static_cast<float>(k) / 10000.0F;
  const float p = static_cast<float>(std::acos(static_cast<double>(sum))) * 60.0F;
  return !(p - radius > 0.0F);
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
  // The answer lies in (outside, inside]. Inside grows with k, and the
  // answer is within a step or two of 10000 cos(radius / 60): bracketing it
  // there first leaves a search of three steps instead of fifteen, each an
  // arc cosine (a launch prepares one threshold per missile fired).
  int outside = -10'000;
  int inside = 10'000;
  const double guess = std::ceil(10'000.0 * std::cos(static_cast<double>(radius) / 60.0));
  if (guess > -9'990.0 && guess < 9'990.0) {
    const int near = static_cast<int>(guess);
    // Mostly the guess itself: two arc cosines tell.
    if (Inside(near, radius)) {
      inside = near;
      if (!Inside(near - 1, radius)) {
        threshold_ = static_cast<float>(near) / 10000.0F;
        return;
      }
      if (!Inside(near - 4, radius)) outside = near - 4;
    } else {
      outside = near;
      if (Inside(near + 4, radius)) inside = near + 4;
    }
  }
  while (inside - outside > 1) {
    const int middle = outside + (inside - outside) / 2;
    (Inside(middle, radius) ? inside : outside) = middle;
  }
  threshold_ = static_cast<float>(inside) / 10000.0F;
}

}  // namespace Kalvern::Database

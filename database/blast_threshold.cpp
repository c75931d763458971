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

Blast_Threshold::Blast_Threshold(const Blast_Point& center, float radius) : center_(center) {
  // Sums beyond 1.0 or below -1.0 count as 1.0 and -1.0 in the blast test.
  if (!Inside(10'000, radius)) {
    threshold_ = std::numeric_limits<float>::infinity();
  } else if (Inside(-10'000, radius)) {
    threshold_ = -std::numeric_limits<float>::infinity();
  } else {
    int outside = -10'000;  // the answer lies in (outside, inside]
    int inside = 10'000;
    while (inside - outside > 1) {
      const int middle = outside + (inside - outside) / 2;
      (Inside(middle, radius) ? inside : outside) = middle;
    }
    threshold_ = static_cast<float>(inside) / 10000.0F;
  }
}

}  // namespace Kalvern::Database

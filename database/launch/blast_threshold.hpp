// The blast test as a threshold. P falls as Sum_Produit grows, and Sum_Produit
// only takes the values k / 10000 (k whole), so a radius reaches exactly the
// points whose Sum_Produit is at least some value: one comparison per point
// instead of an arc cosine. Same verdicts as Is_In on valid positions.
#pragma once

#include <array>
#include <cmath>
#include <limits>

#include "core/kalvern.hpp"

namespace Kalvern::Database {

// The unit vector of a prepared position, in double (see blast_index.hpp).
std::array<double, 3> Sphere_Point(const Blast_Point& point);

class Blast_Threshold {
 public:
  // The centre's prepared position (Prepare_Point) and the radius.
  Blast_Threshold(const Blast_Point& center, float radius);

  // Is_In(center, point, radius) for a point prepared by Prepare_Point.
  bool Reaches(const Blast_Point& point) const {
    const float cos_cos = center_.Cos_Lat * point.Cos_Lat;
    const float sin_sin = center_.Sin_Lat * point.Sin_Lat;
    // Cheap rejection: whatever the longitudes, Sum_Produit stays below
    // |cos_cos| + sin_sin + 1.5e-4 (three roundings), so most points of a
    // small blast are decided without a cosine.
    if (std::fabs(cos_cos) + sin_sin + 1.0e-3F < threshold_) return false;
    const float dlon = point.Lon - center_.Lon;
    const float cos_produit = R4(cos_cos * static_cast<float>(std::cos(static_cast<double>(dlon))));
    const float sin_produit = R4(sin_sin);
    return R4(cos_produit + sin_produit) >= threshold_;
  }

  const Blast_Point& Center() const { return center_; }
  // Sphere_Point(Center()), worked out once for the indexes a blast asks.
  const std::array<double, 3>& Center_Vector() const { return center_vector_; }
  // The least Sum_Produit inside the blast (see threshold_).
  float Least_Sum() const { return threshold_; }

 private:
  Blast_Point center_;
  std::array<double, 3> center_vector_;
  // The least Sum_Produit inside the blast: -infinity when every point is
  // inside (a NaN radius), +infinity when none is (a negative radius).
  float threshold_ = std::numeric_limits<float>::infinity();
};

}  // namespace Kalvern::Database

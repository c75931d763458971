// The positions a launch can reach, as points on the unit sphere, so that a
// blast looks only at the points near its centre instead of at every point of
// the world. Not thread safe: one launch owns it.
//
// The blast test takes the rounded latitude L and longitude λ, in degrees, as
// radians, so a prepared position stands for the unit vector
// u = (cos L·cos λ, cos L·sin λ, sin L), and the test's Sum_Produit is the dot
// product of two such vectors up to the test's roundings. A blast whose
// Sum_Produit must reach s therefore reaches only points whose vector lies in
// the cap u·c ≥ s − Sum_Margin around its centre c; the index finds the points
// of that cap, and each gets the exact verdict of the blast test.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "database/launch/blast_threshold.hpp"

namespace Kalvern::Database {

// How far Sum_Produit can lie from the dot product of the two positions'
// Sphere_Points, with room to spare. The error, at most:
//   three R4 roundings (cos_produit, sin_produit, their sum), 5e-5 each,
//     plus the float product by 10000 and quotient inside each R4 (1.1e-7,
//     1.1e-7 and 2.2e-7 for the sum, which reaches 2)            1.505e-4
//   DLon, a float difference of two longitudes below 256 in size: the
//     result stays below 512, so it is within half a float step there,
//     2^-16 = 1.53e-5, of the exact difference; the cosine moves no more     1.53e-5
//   the float sines and cosines of the latitudes and of DLon (2^-24 each,
//     relative) and the float products cos·cos·cos and sin·sin (2^-24 each,
//     relative), all on values of size 1 at most                 6.0e-7
// in all 1.664e-4 (the sum of the two R4 of the products cannot exceed 2 in
// size, nor the products 1). 2.5e-4 covers it with half as much again; a
// wider margin only adds candidates, whose exact verdicts stay exact.
inline constexpr double Sum_Margin = 2.5e-4;

// The least dot product u·c of a point that a blast of this least
// Sum_Produit (Blast_Threshold::Least_Sum) can reach.
inline double Least_Dot(float least_sum) {
  return static_cast<double>(least_sum) - Sum_Margin;
}

// The greatest squared chord distance |u - c|^2 of a point that a blast of
// this least Sum_Produit surely reaches: its dot product passes the least by
// the margin, so its Sum_Produit cannot fall short. The 1e-5 covers the float
// vectors' rounding (see Blast_Index::Candidates). Negative when no point is
// that sure; +infinity for a blast reaching the whole sphere.
inline double Sure_Chord(float least_sum) {
  const double sure_dot = static_cast<double>(least_sum) + Sum_Margin;
  if (sure_dot > 1.0) return -1.0;
  return 2.0 - 2.0 * sure_dot - 1e-5;
}

class Blast_Index {
 public:
  // When the tree is built: for a few blasts, going through every point
  // standing costs less than building it.
  enum class Search { For_Blasts, Always };

  // Indexes the points. The index numbers them anew, so that points near one
  // another on the sphere get near numbers (the candidates of a blast then
  // lie together in memory, here and in the caller's lists once renumbered
  // alike): Order()[k] is the place in `points` of the point numbered k.
  // `blasts` is how many blasts will come, unless `search` is Always (an
  // index kept from one launch to the next).
  Blast_Index(const std::vector<Blast_Point>& points, std::size_t blasts,
              Search search = Search::For_Blasts);
  ~Blast_Index();
  Blast_Index(const Blast_Index&) = delete;
  Blast_Index& operator=(const Blast_Index&) = delete;

  const std::vector<std::uint32_t>& Order() const { return order_; }
  // Frees Order() once the caller has renumbered its lists.
  void Forget_Order() { order_ = std::vector<std::uint32_t>(); }

  // Puts a point taken out back: the next blast may reach it again.
  void Stand_Again(std::uint32_t place);

  std::size_t size() const { return points_.size(); }
  const Blast_Point& Point(std::uint32_t place) const { return points_[place]; }
  bool Standing(std::uint32_t place) const { return standing_[place] != 0; }

  // Calls reached(k) once for every point k still in the index that the
  // blast reaches (Blast_Threshold::Reaches, the exact verdict), in no
  // particular order, and takes those points out of the index.
  template <class Reached>
  void Blast(const Blast_Threshold& blast, Reached reached) {
    Candidates(blast);
    for (const std::uint32_t candidate : found_) {
      const std::uint32_t place = candidate & ~Sure;
      if (!standing_[place]) {
        ++wasted_;
      } else if ((candidate & Sure) != 0 || blast.Reaches(points_[place])) {
        standing_[place] = 0;
        --standing_count_;
        reached(place);
      }
    }
    Tidy();
  }

 private:
  struct Tree;

  // Marks a candidate well inside the blast, reached without its test.
  static constexpr std::uint32_t Sure = std::uint32_t{1} << 31;
  // Fills found_ with the ids of the cap's points (possibly more), each
  // with Sure when Sure_Chord says so.
  void Candidates(const Blast_Threshold& blast);
  // Builds the tree again over the points left once blasts keep meeting
  // points already taken out.
  void Tidy();
  void Build();

  // The unit vectors in float, half the memory of double; the search's
  // slack covers their rounding.
  using Stored_Vector = std::array<float, 3>;

  // By number.
  std::vector<Blast_Point> points_;
  std::vector<Stored_Vector> vectors_;  // empty when the tree is never built
  std::vector<std::uint32_t> order_;
  std::vector<char> standing_;
  std::vector<std::uint32_t> found_;  // places of the last blast's candidates, and Sure
  std::unique_ptr<Tree> tree_;
  bool searched_ = false;   // whether the tree is built, or every point a candidate
  std::size_t wasted_ = 0;  // taken-out points met since the tree was built
  bool stale_ = false;      // a point stands again that the tree lacks
  std::size_t standing_count_ = 0;
};

}  // namespace Kalvern::Database

// The blast search of missile_tree.hpp, a template over what is told of each
// point reached; included by that header only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "database/launch/missile_tree.hpp"

namespace Kalvern::Database {

template <class Fetch, class Reached>
void Missile_Tree::Blast(const Blast_Threshold& blast, Stay_Marks* staying, Fetch fetch,
                         Reached reached) {
  const float least_sum = blast.Least_Sum();
  if (roots_.empty() || least_sum > 1.0F) return;
  Query query;
  const double least_dot = Least_Dot(least_sum);
  // |u - c|^2 = 2 - 2 u.c for unit vectors; the slack covers the vectors'
  // rounding to float, as in Blast_Index. A NaN radius (least_sum of
  // -infinity) reaches the whole sphere.
  query.radius =
      least_dot > -1.0 ? 2.0 - 2.0 * least_dot + 1e-5 : std::numeric_limits<double>::infinity();
  query.sure = Sure_Chord(least_sum);
  query.center = blast.Center_Vector();
  for (const std::uint32_t root : roots_) {
    if (nodes_[root].count != 0 && Meets({-1.0, -1.0, -1.0}, 2.0, query)) {
      Visit(root, {-1.0, -1.0, -1.0}, 2.0, query, blast, staying, fetch, reached);
    }
  }
  Drop_Empty_Parts();
}

template <class Fetch, class Reached>
std::uint32_t Missile_Tree::Visit(std::uint32_t id, std::array<double, 3> low, double size,
                                  const Query& query, const Blast_Threshold& blast,
                                  Stay_Marks* staying, Fetch& fetch, Reached& reached) {
  std::uint32_t taken = 0;
  if (nodes_[id].children == None) {
    taken = Visit_Leaf(id, query, blast, staying, fetch, reached);
  } else {
    const double half = size / 2.0;
    const std::uint32_t first = nodes_[id].children;
    // Each child's distance to the centre, as Meets has it, from the six
    // halves of the axes: the lower or upper half along each.
    std::array<std::array<double, 2>, 3> part;
    for (int axis = 0; axis < 3; ++axis) {
      for (int upper = 0; upper < 2; ++upper) {
        part[axis][upper] =
            Axis_Out(low[axis] + (upper != 0 ? half : 0.0), half, query.center[axis]);
      }
    }
    for (unsigned child = 0; child < 8; ++child) {
      const double distance =
          part[0][child & 1U] + part[1][(child >> 1) & 1U] + part[2][(child >> 2) & 1U];
      // The box first: a child's record is fetched only when its box meets
      // the ball.
      if (distance <= query.radius && nodes_[first + child].count != 0) {
        const std::array<double, 3> corner = {low[0] + ((child & 1U) != 0 ? half : 0.0),
                                              low[1] + ((child & 2U) != 0 ? half : 0.0),
                                              low[2] + ((child & 4U) != 0 ? half : 0.0)};
        taken += Visit(first + child, corner, half, query, blast, staying, fetch, reached);
      }
    }
  }
  nodes_[id].count -= taken;
  if (taken != 0 && nodes_[id].children != None && nodes_[id].count <= Fold_At) Fold(id);
  return taken;
}

template <class Fetch, class Reached>
std::uint32_t Missile_Tree::Visit_Leaf(std::uint32_t id, const Query& query,
                                       const Blast_Threshold& blast, Stay_Marks* staying,
                                       Fetch& fetch, Reached& reached) {
  Node& leaf = nodes_[id];
  if (staying != nullptr && leaf.marked_round != staying->round_) {
    leaf.marked_round = staying->round_;
    leaf.marked = 0;
  }
  if (staying != nullptr && leaf.marked == leaf.entries.size()) return 0;
  // The verdicts first, from the leaf alone; then the records of the points
  // reached, fetched together rather than one miss after another. A slice
  // at a time from the end: an entry removed takes the last one's place,
  // always one already decided.
  constexpr std::size_t Slice = 64;
  std::array<std::uint32_t, Slice> hits;
  std::vector<Leaf_Entry>& entries = leaf.entries;
  std::uint32_t taken = 0;
  for (std::size_t end = entries.size(); end > 0;) {
    const std::size_t begin = end > Slice ? end - Slice : 0;
    std::size_t count = 0;
    for (std::size_t i = begin; i < end; ++i) {
      const Leaf_Entry& entry = entries[i];
      double d = 0.0;
      for (int axis = 0; axis < 3; ++axis) {
        const double delta = static_cast<double>(entry.vector[axis]) - query.center[axis];
        d += delta * delta;
      }
      // Most points a blast reaches lie well inside it: their verdict needs
      // no cosine.
      if (d <= query.radius && !Marked(staying, entry.point) &&
          (d <= query.sure || blast.Reaches(entry.At()))) {
        hits[count++] = static_cast<std::uint32_t>(i);
        fetch(entry.head);
        __builtin_prefetch(&points_[entry.point], 1);
      }
    }
    while (count > 0) {
      const std::uint32_t i = hits[--count];
      const std::uint32_t point = entries[i].point;
      if (reached(point, entries[i].head)) {
        Remove_Entry(id, i);
        points_[point].node = None;
        ++taken;
      } else if (staying != nullptr) {
        staying->Mark(point);  // found staying now
        ++leaf.marked;
      }
    }
    end = begin;
  }
  return taken;
}

}  // namespace Kalvern::Database

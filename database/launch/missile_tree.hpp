// Points on the unit sphere in an octree, asked what a blast reaches and
// taking out what it answers for. The missile index (missile_index.hpp)
// keeps its missiles' positions here; the tree knows nothing of missiles:
// each point carries one number of its owner's (`head`), told with the
// point when a blast reaches it. Not thread safe: its owner guards it.
//
// A prepared position stands for a point on the unit sphere (see
// blast_index.hpp). The points live in an octree over the cube [-1, 1]^3:
// a leaf holds at most Leaf_Capacity points unless it lies at the deepest
// level, splits when it passes that, and a subtree left with few points
// folds back into one leaf, so the tree's size follows what stands. Points
// and nodes are records numbered for good and kept in pages (paged_pool.hpp):
// a tree built apart with the same numbers joins another by handing over its
// pages and its root, whatever its size (Adopt); it then stands beside the
// main tree as a tree of its own, a part, which blasts search too, until
// Fold_In has moved its points into the main tree a slice at a time. A part
// emptied goes.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "core/kalvern.hpp"
#include "database/launch/blast_index.hpp"
#include "database/launch/blast_threshold.hpp"
#include "database/launch/paged_pool.hpp"

namespace Kalvern::Database {

class Missile_Tree {
 public:
  static constexpr std::uint32_t None = std::numeric_limits<std::uint32_t>::max();
  // Points per leaf before it splits, and per subtree before it folds.
  static constexpr std::size_t Leaf_Capacity = 64;
  static constexpr std::size_t Fold_At = 24;
  // Levels below the root: a deepest cell is 2^-20 across, near what float
  // vectors tell apart.
  static constexpr int Depth = 21;
  // Points are numbered below it: an owner may keep a flag beside one.
  static constexpr std::uint32_t Point_Limit = std::uint32_t{1} << 31;

  // Page numbers shared by a tree and the trees built apart to join it.
  struct Numbers {
    Number_Source point_pages;
    Number_Source node_pages;
  };

  // Allocates nothing.
  explicit Missile_Tree(Numbers& numbers);
  ~Missile_Tree() = default;
  Missile_Tree(const Missile_Tree&) = delete;
  Missile_Tree& operator=(const Missile_Tree&) = delete;

  // A position ready for the tree: worked out without it, so apart from
  // whatever lock guards it.
  struct Prepared {
    std::uint64_t code;  // along the tree (Morton order of its cells)
    std::array<float, 3> vector;
    Blast_Point at;
  };
  static Prepared Prepare(const Blast_Point& at);

  // A new point at `at`, its head None, standing nowhere yet.
  std::uint32_t New_Point(const Blast_Point& at);
  // A point standing at `at`: one standing at the same position in its leaf
  // (same prepared position), or a new one.
  std::uint32_t Insert(const Blast_Point& at);
  // Puts the new points `points` in, points[g] at prepared[g]; `prepared`
  // runs in increasing code (the tree's order).
  void Put_Sorted(const std::vector<Prepared>& prepared, const std::vector<std::uint32_t>& points);
  // A point taken out (by a blast) stands again; nothing for one standing.
  void Stand_Again(std::uint32_t point);
  // Takes the point out if it stands, and frees its record.
  void Free_Point(std::uint32_t point) noexcept;

  std::uint32_t Head(std::uint32_t point) const { return points_[point].head; }
  // In the point's record and in its leaf's entry.
  void Set_Head(std::uint32_t point, std::uint32_t head) noexcept {
    Point& record = points_[point];
    record.head = head;
    if (record.node != None) nodes_[record.node].entries[record.slot].head = head;
  }
  bool Standing(std::uint32_t point) const { return points_[point].node != None; }

  // Another tree built with the same numbers joins this one, with its pages
  // and records, as parts; it is left empty. On a failure (storage) nothing
  // moved.
  void Adopt(Missile_Tree& other);
  // Moves up to `points` points of the parts into the main tree, the
  // smallest part first, keeping their numbers.
  void Fold_In(std::size_t points);
  // Trees searched by a blast: the main one and the parts not yet folded in.
  std::size_t Roots() const { return roots_.size(); }

  // The points found staying during one launch (a search's `reached`
  // answered false for them), so that later searches pass them by, and a
  // leaf where all of them stay is not searched at all.
  class Stay_Marks {
   public:
    bool Marked(std::uint32_t point) const {
      return ((words_[point >> 6] >> (point & 63U)) & 1U) != 0;
    }

   private:
    friend class Missile_Tree;
    Stay_Marks(std::size_t points, std::uint32_t round)
        : words_((points + 63) / 64), round_(round) {}
    void Mark(std::uint32_t point) { words_[point >> 6] |= std::uint64_t{1} << (point & 63U); }
    std::vector<std::uint64_t> words_;  // by point
    std::uint32_t round_;               // the leaves' counts of this launch bear it
  };
  // Marks for one launch, none set; the leaves' counts of earlier launches
  // no longer hold. The marks hold for the points there are now.
  Stay_Marks Begin_Staying() {
    if (++stay_round_ == 0) ++stay_round_;  // 0: no launch's
    return {points_.Bound(), stay_round_};
  }

  // Calls reached(point, head) for every standing point the blast reaches
  // (by Blast_Threshold::Reaches, its exact verdict), in no particular
  // order, and takes the point out when it answers true. fetch(head) comes
  // first, a little ahead, for what the head leads to to be fetched beside
  // the point's record. With `staying`, a point reached answers false for
  // is marked and passed by thereafter; the answer must then stay false for
  // it in that launch.
  template <class Fetch, class Reached>
  void Blast(const Blast_Threshold& blast, Stay_Marks* staying, Fetch fetch, Reached reached);

  struct Counts {
    std::size_t points = 0;  // standing
    std::size_t nodes = 0;   // leaves included
    std::size_t roots = 0;   // the main tree and the parts not folded in
  };
  Counts Count() const;
  // Whether every leaf entry agrees with its point's record (its leaf, its
  // slot, its head and position) and every node's count with what stands
  // below it: for tests.
  bool Consistent() const;
  // Frees every record and page.
  void Clear() noexcept;

 private:
  struct Point {
    Blast_Point at;
    std::uint32_t head;  // the owner's; the next free point when free
    std::uint32_t node;  // its leaf, None when taken out (or free)
    std::uint32_t slot;  // in its leaf's entries
  };
  struct Leaf_Entry {
    std::array<float, 3> vector;
    std::uint32_t point;
    // The point's head, as in its record: a point reached leads straight to
    // what its owner keeps there, one cache miss fewer per point.
    std::uint32_t head;
    // What the blast test reads of the point's position, beside its vector:
    // a blast gives the points it searches their verdicts without going to
    // each point's record. Its latitude, which the test does not read, stays
    // in the record, so that an entry fills half a cache line.
    float lon;
    float sin_lat;
    float cos_lat;
    Blast_Point At() const { return {0.0F, lon, sin_lat, cos_lat}; }
  };
  // Children come in groups of eight, numbered together; a leaf has none.
  struct Node {
    std::uint32_t parent = None;    // the next free group when free
    std::uint32_t children = None;  // first of the group
    std::uint32_t count = 0;        // points standing below
    // Of a leaf, how many of its entries are marked staying, in the launch
    // whose round it bears.
    std::uint32_t marked = 0;
    std::uint32_t marked_round = 0;
    std::vector<Leaf_Entry> entries;
  };
  struct Query {
    std::array<double, 3> center;
    double radius;  // squared chord distance
    double sure;    // within it, the blast reaches without its test (Sure_Chord)
  };

  static std::array<std::uint32_t, 3> Cell_Of(const std::array<float, 3>& vector);
  static std::uint64_t Code_Of(const std::array<std::uint32_t, 3>& cell);
  // Which child of a node at `depth` holds `cell`.
  static unsigned Child_Of(const std::array<std::uint32_t, 3>& cell, int depth) {
    const int shift = Depth - 1 - depth;
    return ((cell[0] >> shift) & 1U) | (((cell[1] >> shift) & 1U) << 1) |
           (((cell[2] >> shift) & 1U) << 2);
  }
  static std::array<float, 3> Vector_Of(const Blast_Point& at);

  // The leaf entry of a point at `vector`.
  Leaf_Entry Entry_For(std::uint32_t point, const std::array<float, 3>& vector) const {
    const Point& record = points_[point];
    return {vector, point, record.head, record.at.Lon, record.at.Sin_Lat, record.at.Cos_Lat};
  }
  void Ensure_Root();
  // Frees a part's tree emptied (not the main one).
  void Drop_Part(std::uint32_t root) noexcept;
  void Drop_Empty_Parts() noexcept;
  // Puts a point in the leaf of `vector`, splitting it when it passes its
  // capacity.
  void Put(std::uint32_t point, const std::array<float, 3>& vector);
  // The main tree's leaf of `cell`, and its depth.
  std::pair<std::uint32_t, int> Leaf_Of(const std::array<std::uint32_t, 3>& cell);
  // Puts prepared[first, last), all under `node`, into the tree.
  void Put_Sorted(std::uint32_t node, int depth, const std::vector<Prepared>& prepared,
                  std::size_t first, std::size_t last, const std::vector<std::uint32_t>& points);
  // Takes a standing point out of its leaf.
  void Take_Out(std::uint32_t point) noexcept;
  void Split(std::uint32_t node, int depth);
  // Gathers a small subtree back into one leaf; leaves it as it was when
  // storage runs out.
  void Fold(std::uint32_t node) noexcept;
  // After points left a subtree: folds the highest of `node`'s ancestors
  // that holds few enough.
  void Fold_Above(std::uint32_t node) noexcept;
  std::uint32_t New_Group(std::uint32_t parent);
  void Free_Subtree(std::uint32_t node) noexcept;
  void Gather(std::uint32_t node, std::vector<Leaf_Entry>& into) const;
  void Place(std::uint32_t node, const Leaf_Entry& entry);
  // Removes entry i of a leaf; the last takes its place.
  void Remove_Entry(std::uint32_t node, std::size_t i) noexcept {
    std::vector<Leaf_Entry>& entries = nodes_[node].entries;
    if (i + 1 != entries.size()) {
      entries[i] = entries.back();
      points_[entries[i].point].slot = static_cast<std::uint32_t>(i);
    }
    entries.pop_back();
  }

  // Whether the box of corner `low` and side `size` meets the query's ball.
  static bool Meets(const std::array<double, 3>& low, double size, const Query& query) {
    double distance = 0.0;
    for (int axis = 0; axis < 3; ++axis) distance += Axis_Out(low[axis], size, query.center[axis]);
    return distance <= query.radius;
  }
  // The square of how far `c` lies outside [low, low + size].
  static double Axis_Out(double low, double size, double c) {
    // At most one of them is positive: no branch to mispredict.
    const double out = std::max(0.0, low - c) + std::max(0.0, c - (low + size));
    return out * out;
  }
  static bool Marked(const Stay_Marks* staying, std::uint32_t point) {
    return staying != nullptr && staying->Marked(point);
  }
  // Visits a node whose box meets the query's ball, and those of its
  // children that do. Answers how many points it took out.
  template <class Fetch, class Reached>
  std::uint32_t Visit(std::uint32_t id, std::array<double, 3> low, double size, const Query& query,
                      const Blast_Threshold& blast, Stay_Marks* staying, Fetch& fetch,
                      Reached& reached);
  template <class Fetch, class Reached>
  std::uint32_t Visit_Leaf(std::uint32_t id, const Query& query, const Blast_Threshold& blast,
                           Stay_Marks* staying, Fetch& fetch, Reached& reached);

  Paged_Pool<Point> points_;
  std::uint32_t free_point_ = None;
  Paged_Pool<Node> nodes_;
  std::uint32_t free_group_ = None;
  std::size_t groups_ = 0;  // in use, roots' groups included
  // The main tree's root first (once anything was put in), then the parts'.
  // A root heads a group of its own, the other seven unused.
  std::vector<std::uint32_t> roots_;
  std::uint32_t stay_round_ = 0;
};

}  // namespace Kalvern::Database

#include "database/launch/missile_tree-inl.hpp"

// The missiles standing in the registry, by position, kept from one operation
// to the next: a launch asks it for what each blast reaches instead of going
// through every missile of the world. Every change costs the index what
// changed, at once: a missile armed goes in at the depth of the tree, a list
// changed otherwise is indexed anew, missiles gone leave; nothing is ever
// merged or rebuilt whole. Not thread safe: the database lock guards it.
//
// A prepared position stands for a point on the unit sphere (see
// blast_index.hpp). The points live in an octree over the cube [-1, 1]^3:
// a leaf holds at most Leaf_Capacity points unless it lies at the deepest
// level, splits when it passes that, and a subtree left with few points
// folds back into one leaf, so the tree's size follows what stands. Missiles
// at equal prepared positions share one point, so one verdict per blast: a
// missile armed joins a point standing in its leaf, and the missiles of one
// list indexed together are grouped first. The records of missiles gone are
// freed as they go.
//
// Indexing a long list is mostly work on the list alone (preparing positions,
// ordering them along the tree): Prepare does it apart, before the database
// lock is taken. A list of Part_From missiles or more is built there into a
// tree of its own (a part), its records numbered as the index numbers them
// and kept in pages (paged_pool.hpp), so that under the lock the part joins
// the index by handing over its pages and its root: what it costs there
// grows with its pages, not its missiles. Blasts search every root; each
// request that changes the index then moves a bounded slice of a part's
// points into the main tree (Fold_In_Parts), and an emptied part goes.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/kalvern.hpp"
#include "database/launch/blast_index.hpp"
#include "database/launch/blast_threshold.hpp"
#include "database/launch/paged_pool.hpp"
#include "database/wopr_manager.hpp"

namespace Kalvern::Database {

class Missile_Index {
 public:
  static constexpr std::uint32_t None = std::numeric_limits<std::uint32_t>::max();
  // Points per leaf before it splits, and per subtree before it folds.
  static constexpr std::size_t Leaf_Capacity = 64;
  static constexpr std::size_t Fold_At = 24;
  // Levels below the root: a deepest cell is 2^-20 across, near what float
  // vectors tell apart.
  static constexpr int Depth = 21;

  // Lists this long are prepared as a part of their own.
  static constexpr std::size_t Part_From = 64;

  // `part_from`: another threshold for parts (tests use small ones).
  explicit Missile_Index(std::size_t part_from = Part_From);
  ~Missile_Index();
  Missile_Index(const Missile_Index&) = delete;
  Missile_Index& operator=(const Missile_Index&) = delete;

  // A list's missiles prepared for the index without it, so that indexing
  // a long list costs the index only the putting in.
  class Batch {
   public:
    Batch();
    ~Batch();
    Batch(Batch&&) noexcept;
    Batch& operator=(Batch&&) noexcept;
    std::size_t size() const { return part_ != nullptr ? part_size_ : group_of_.size(); }

   private:
    friend class Missile_Index;
    // A long list, indexed in a tree of its own as entry `part_entry_`.
    std::unique_ptr<Missile_Index> part_;
    std::uint32_t part_entry_ = None;
    std::size_t part_size_ = 0;
    struct Group {
      std::uint64_t code;  // along the tree (Morton order of its cells)
      std::array<float, 3> vector;
      Blast_Point point;
    };
    std::vector<Group> groups_;            // in the tree's order
    std::vector<std::uint32_t> group_of_;  // per missile; None when not testable
  };
  // Prepares `missiles` for Update. Reads nothing that changes, so it runs
  // before the database lock is taken, beside any operation on the index.
  // The batch must not outlive the index. Throws only for want of storage
  // (or of numbers).
  Batch Prepare(const Weapon_Manager& missiles) const;

  // Brings the WOPR's missiles up to date. On a failure (storage) the index
  // is left empty, to be built again by the next Sync, and the failure goes on.
  void Update(const Wopr_Type& wopr);
  // The same for a WOPR the index does not know, with its whole list
  // prepared as `batch` by this index's Prepare.
  void Update(const Wopr_Type& wopr, Batch batch);
  // Moves up to `points` points of the parts into the main tree, the
  // smallest part first. On a failure (storage) the index is left empty.
  void Fold_In_Parts(std::size_t points);
  // Trees searched by a blast: the main one and the parts not yet folded in.
  std::size_t Roots() const { return roots_.size(); }
  // Updates every WOPR of the registry and forgets those no longer in it.
  void Sync(const Wopr_Manager& woprs);
  // Forgets the WOPR, before it goes away.
  void Forget(const Wopr_Type& wopr) noexcept;
  // Forgets the WOPR as Forget does but keeps its missiles for Hand_Over;
  // answers its entry, None when it was not indexed.
  std::uint32_t Detach(const Wopr_Type& wopr) noexcept;

  // Where a missile stands in the index.
  struct Point_Handle {
    std::uint32_t point;
  };
  // A missile whose position a blast took out of the index after its WOPR
  // had been destroyed: `place` in that WOPR's list, and its point.
  struct Displaced {
    std::uint32_t place;
    Point_Handle point;
    friend bool operator<(const Displaced& left, const Displaced& right) {
      return left.place < right.place;
    }
  };
  // Missiles of a detached entry that another WOPR took over: `taken` are
  // their places in the detached WOPR's list, in increasing order;
  // `displaced` (in increasing order of place too) those of its missiles
  // whose points blasts took out: the points of those taken stand again.
  struct Block {
    std::uint32_t entry;
    std::vector<std::uint32_t> taken;
    std::vector<Displaced> displaced;
  };
  // The WOPR's list is now the missiles of each block in turn, then missiles
  // from no block. The blocks' missiles stay where they are in the index and
  // become the WOPR's (a launcher capturing a million missiles does not index
  // them again); the blocks' other missiles leave; the others are indexed.
  // On a failure the index is left empty.
  void Hand_Over(const Wopr_Type& wopr, const std::vector<Block>& blocks);
  // Forgets everything.
  void Clear() noexcept;

  // How many of the WOPR's missiles Update would index.
  std::size_t Behind(const Wopr_Type& wopr) const;
  // The entry of a WOPR indexed as it stands, None when it is not.
  std::uint32_t Entry_Of(const Wopr_Type& wopr) const;
  // How many entries there are: entries are numbered below it.
  std::size_t Entries() const { return entries_.size(); }
  // False when some missile of the entry's WOPR stands where the blast test
  // fails; those missiles are not indexed.
  bool Testable(std::uint32_t entry) const { return entries_[entry].testable; }

  // Calls reached(entry, index, point) for every missile indexed that the
  // blast reaches, `index` being its place in its WOPR's list, and takes the
  // positions reached out of the index: the launch that reached them leaves
  // nothing standing there (it destroys the missiles, its own were fired),
  // except the missiles its launcher captured, which Hand_Over puts back.
  template <class Reached>
  void Blast(const Blast_Threshold& blast, Reached reached) {
    Blast(
        blast, [](std::uint32_t) { return false; }, reached);
  }
  // The same, except for positions where only missiles of entries for which
  // stays(entry) is true stand (missiles the launcher captured earlier in the
  // launch): those are left standing, untold, instead of being taken out now
  // and put back by Hand_Over. stays must answer alike throughout a blast.
  template <class Stays, class Reached>
  void Blast(const Blast_Threshold& blast, Stays stays, Reached reached) {
    Blast(blast, stays, reached, nullptr);
  }
  // The points found staying during one launch, so that later blasts pass
  // them by (neither their verdicts nor their missiles), and a leaf where
  // all of them stay is not searched at all. stays must keep answering true
  // for an entry once it did.
  class Stay_Marks {
   public:
    bool Marked(std::uint32_t point) const {
      return ((words_[point >> 6] >> (point & 63U)) & 1U) != 0;
    }

   private:
    friend class Missile_Index;
    Stay_Marks(std::size_t points, std::uint32_t round)
        : words_((points + 63) / 64), round_(round) {}
    void Mark(std::uint32_t point) { words_[point >> 6] |= std::uint64_t{1} << (point & 63U); }
    std::vector<std::uint64_t> words_;  // by point
    std::uint32_t round_;               // the leaves' counts of this launch bear it
  };
  // Marks for the blasts of one launch, none set; the leaves' counts of
  // earlier launches no longer hold.
  Stay_Marks Begin_Staying() {
    if (++stay_round_ == 0) ++stay_round_;  // 0: no launch's
    return {points_.Bound(), stay_round_};
  }
  template <class Stays, class Reached>
  void Blast(const Blast_Threshold& blast, Stays stays, Reached reached, Stay_Marks* staying) {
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
    // Whether the point, whose first occupant is `head`, is taken out.
    auto on_point = [&](std::uint32_t point, std::uint32_t head) {
      std::uint32_t o = head;
      while (o != None && stays(occupants_[o].entry)) o = occupants_[o].next;
      if (o == None) {
        if (staying != nullptr) staying->Mark(point);
        return false;
      }
      for (o = head; o != None; o = occupants_[o].next) {
        const Occupant& who = occupants_[o];
        if (entries_[who.entry].wopr == nullptr) continue;
        reached(who.entry, who.place, Point_Handle{point});
      }
      return true;
    };
    for (const std::uint32_t root : roots_) {
      if (nodes_[root].count != 0 && Meets({-1.0, -1.0, -1.0}, 2.0, query)) {
        Visit(root, 0, {-1.0, -1.0, -1.0}, 2.0, query, blast, staying, on_point);
      }
    }
    Drop_Empty_Parts();
  }

  // The WOPR's list lost the missiles at the places `lost` (increasing, as
  // they were) and holds the others, in their order. Costs the missiles from
  // the first lost on.
  void Compacted(const Wopr_Type& wopr, const std::vector<std::uint32_t>& lost) noexcept;

  struct Counts {
    std::size_t points = 0;     // standing in the tree
    std::size_t occupants = 0;  // missiles indexed
    std::size_t nodes = 0;      // of the tree, leaves included
    std::size_t roots = 0;      // the main tree and the parts not folded in
  };
  Counts Count() const;
  // Whether every leaf entry agrees with its point's record (its leaf, its
  // slot, its first occupant and position): for tests.
  bool Consistent() const;

 private:
  // A missile indexed: its entry, its place in the entry's list, and the
  // other missiles at its point, in a list whose first names the point in
  // `prev` (with Head set).
  static constexpr std::uint32_t Head = std::uint32_t{1} << 31;
  struct Occupant {
    std::uint32_t entry;  // None when free
    std::uint32_t place;
    std::uint32_t next;  // the next free occupant when free
    std::uint32_t prev;
  };
  struct Point {
    Blast_Point at;
    std::uint32_t head;  // first occupant; the next free point when free
    std::uint32_t node;  // its leaf, None when taken out (or free)
    std::uint32_t slot;  // in its leaf's entries
  };
  struct Leaf_Entry {
    std::array<float, 3> vector;
    std::uint32_t point;
    // The point's first occupant, as in its record: a point reached leads
    // straight to its missiles, one cache miss fewer per point.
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
  // A WOPR's list as indexed: the occupant of each missile by its place in
  // the list, None for a missile not indexed (see testable).
  struct Entry {
    const Wopr_Type* wopr = nullptr;  // null once forgotten or detached
    std::uint64_t version = 0;        // of the list indexed
    std::vector<std::uint32_t> occupant;
    bool testable = true;
    bool detached = false;
    bool held = false;       // its number is ours (live, a part's, or free)
    std::uint64_t seen = 0;  // the last Sync that saw it
    std::uint32_t next_free = None;
    std::uint32_t next_detached = None;
  };
  struct Query {
    std::array<double, 3> center;
    double radius;  // squared chord distance
    double sure;    // within it, the blast reaches without its test (Sure_Chord)
  };

  // Whether the entry saw this list as it is now or shorter.
  static bool Saw(const Entry& entry, const Weapon_Manager& missiles) {
    return entry.version == missiles.Version() && entry.occupant.size() <= missiles.size();
  }
  static std::array<std::uint32_t, 3> Cell_Of(const std::array<float, 3>& vector);
  static std::uint64_t Code_Of(const std::array<std::uint32_t, 3>& cell);
  // Which child of a node at `depth` holds `cell`.
  static unsigned Child_Of(const std::array<std::uint32_t, 3>& cell, int depth) {
    const int shift = Depth - 1 - depth;
    return ((cell[0] >> shift) & 1U) | (((cell[1] >> shift) & 1U) << 1) |
           (((cell[2] >> shift) & 1U) << 2);
  }

  // Shared by an index and the parts it prepares.
  struct Numbers {
    Number_Source entries;
    Number_Source point_pages;
    Number_Source occupant_pages;
    Number_Source node_pages;
  };
  Missile_Index(Numbers& numbers, std::size_t part_from);

  // A list's missiles grouped by position, in the tree's order, from `first` on.
  static Batch Prepare_Groups(const Weapon_Manager& missiles, std::size_t first);
  void Update_Unguarded(const Wopr_Type& wopr);
  // An entry for the WOPR (none: a part's, mapped when it joins).
  std::uint32_t New_Entry(const Wopr_Type* wopr);
  // The part's tree and records join the index as the WOPR's.
  void Adopt(const Wopr_Type& wopr, Missile_Index& part, std::uint32_t entry);
  void Ensure_Root();
  // Frees a part's tree emptied (not the main one).
  void Drop_Part(std::uint32_t root) noexcept;
  void Drop_Empty_Parts() noexcept;
  // Indexes the entry's list from its known missiles on.
  void Index_From(std::uint32_t entry, const Weapon_Manager& missiles);
  void Index_Batch(std::uint32_t entry, const Batch& batch);
  // Frees the entry and whatever it held.
  void Kill(std::uint32_t entry) noexcept;

  std::uint32_t New_Point(const Blast_Point& at);
  std::uint32_t New_Occupant(std::uint32_t entry, std::uint32_t place, std::uint32_t point);
  // The point's first occupant, in its record and in its leaf's entry.
  void Set_Head(std::uint32_t point, std::uint32_t head) noexcept {
    points_[point].head = head;
    if (points_[point].node != None)
      nodes_[points_[point].node].entries[points_[point].slot].head = head;
  }
  // The leaf entry of a point at `vector`.
  Leaf_Entry Entry_For(std::uint32_t point, const std::array<float, 3>& vector) const {
    const Point& record = points_[point];
    return {vector, point, record.head, record.at.Lon, record.at.Sin_Lat, record.at.Cos_Lat};
  }
  // Frees the occupant, and its point when no other missile stands there.
  void Free_Occupant(std::uint32_t occupant) noexcept;

  // A point standing in the tree at `at`: one standing at the same position
  // in its leaf, or a new one.
  std::uint32_t Insert(const std::array<float, 3>& vector, const Blast_Point& at);
  // Puts a point in the leaf of `vector`, splitting it when it passes its
  // capacity.
  void Put(std::uint32_t point, const std::array<float, 3>& vector);
  // The leaf of `cell`, and its depth.
  std::pair<std::uint32_t, int> Leaf_Of(const std::array<std::uint32_t, 3>& cell);
  // Puts the batch's groups [first, last), all under `node`, into the tree;
  // points[g - first] is the point of group g.
  void Insert_Sorted(std::uint32_t node, int depth, const Batch& batch, std::size_t first,
                     std::size_t last, const std::vector<std::uint32_t>& points);
  // Takes a standing point out of its leaf.
  void Take_Out(std::uint32_t point) noexcept;
  // A point taken out stands again.
  void Stand_Again(std::uint32_t point);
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

  // Visits a node whose box meets the query's ball, and those of its
  // children that do; a point standing there that the blast reaches is
  // handed to `reached`, and taken out when it answers true. Answers how
  // many points it took out.
  template <class Reached>
  std::uint32_t Visit(std::uint32_t id, int depth, std::array<double, 3> low, double size,
                      const Query& query, const Blast_Threshold& blast, Stay_Marks* staying,
                      Reached& reached) {
    std::uint32_t taken = 0;
    if (nodes_[id].children == None) {
      Node& leaf = nodes_[id];
      if (staying != nullptr && leaf.marked_round != staying->round_) {
        leaf.marked_round = staying->round_;
        leaf.marked = 0;
      }
      if (staying != nullptr && leaf.marked == leaf.entries.size()) return 0;
      // The verdicts first, from the leaf alone; then the records of the
      // points reached, fetched together rather than one miss after another.
      // A slice at a time from the end: an entry removed takes the last one's
      // place, always one already decided.
      constexpr std::size_t Slice = 64;
      std::array<std::uint32_t, Slice> hits;
      std::vector<Leaf_Entry>& entries = leaf.entries;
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
          // Most points a blast reaches lie well inside it: their verdict
          // needs no cosine.
          if (d <= query.radius && !Marked(staying, entry.point) &&
              (d <= query.sure || blast.Reaches(entry.At()))) {
            hits[count++] = static_cast<std::uint32_t>(i);
            if (entry.head != None) __builtin_prefetch(&occupants_[entry.head]);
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
          } else if (Marked(staying, point)) {
            ++leaf.marked;  // found staying now
          }
        }
        end = begin;
      }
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
          taken += Visit(first + child, depth + 1, corner, half, query, blast, staying, reached);
        }
      }
    }
    nodes_[id].count -= taken;
    if (taken != 0 && nodes_[id].children != None && nodes_[id].count <= Fold_At) Fold(id);
    return taken;
  }
  static bool Marked(const Stay_Marks* staying, std::uint32_t point) {
    return staying != nullptr && staying->Marked(point);
  }
  // Removes entry i of a leaf; the last takes its place.
  void Remove_Entry(std::uint32_t node, std::size_t i) noexcept {
    std::vector<Leaf_Entry>& entries = nodes_[node].entries;
    if (i + 1 != entries.size()) {
      entries[i] = entries.back();
      points_[entries[i].point].slot = static_cast<std::uint32_t>(i);
    }
    entries.pop_back();
  }

  // Frees the entries detached and not handed over.
  void Kill_Detached() noexcept;

  std::size_t part_from_;
  Numbers own_numbers_;  // an index's; a part uses its index's
  Numbers* numbers_;
  // By number; numbers not ours stand free. Numbers freed stay ours (in
  // the list from free_entry_), so that freeing never allocates.
  std::vector<Entry> entries_;
  std::uint32_t free_entry_ = None;
  std::uint32_t detached_ = None;  // chained through next_detached
  std::unordered_map<const Wopr_Type*, std::uint32_t> by_wopr_;
  Paged_Pool<Point> points_;
  std::uint32_t free_point_ = None;
  Paged_Pool<Occupant> occupants_;
  std::uint32_t free_occupant_ = None;
  std::size_t occupant_count_ = 0;
  Paged_Pool<Node> nodes_;
  std::uint32_t free_group_ = None;
  std::size_t groups_ = 0;  // in use, roots' groups included
  // The main tree's root first (once anything was indexed), then the parts'.
  // A root heads a group of its own, the other seven unused.
  std::vector<std::uint32_t> roots_;
  std::uint64_t sync_ = 0;
  std::uint32_t stay_round_ = 0;
};

}  // namespace Kalvern::Database

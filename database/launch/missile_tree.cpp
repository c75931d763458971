/*
 * Keeps the octree's records: a position becomes a float vector, a cell at the deepest level and a
 * code along the tree. Points go into leaves, and a leaf past Leaf_Capacity splits, while a
 * subtree left with Fold_At points or fewer folds back into one leaf. Trees built apart join as
 * parts (Adopt) and hand their points to the main tree (Fold_In). Free points and free groups form
 * lists threaded through the records' own head and parent fields. Place, Remove_Entry, Put and
 * Take_Out keep two things in step, each node's count with what stands below it and each point's
 * node and slot with its leaf entry, and Consistent checks both.
 */
#include "database/launch/missile_tree.hpp"

#include <bit>
#include <cmath>
#include <new>

#include "database/launch/position_groups.hpp"

namespace Kalvern::Database {

// Only the page sources are shared; no page, root or record exists until something is put in.
Missile_Tree::Missile_Tree(Numbers& numbers)
    : points_(numbers.point_pages), nodes_(numbers.node_pages) {}

std::array<float, 3> Missile_Tree::Vector_Of(const Blast_Point& at) {
  // Leaves store and compare this float rounding, so two points at the same position get
  // bit-identical vectors and the same cell.
  const std::array<double, 3> exact = Sphere_Point(at);
  return {static_cast<float>(exact[0]), static_cast<float>(exact[1]), static_cast<float>(exact[2])};
}

// The cell of the deepest level holding a vector, per axis. The nodes' boxes
// are these cells' unions, computed the same way (a vector lands in the box
// it lies in, give or take a rounding far below the search's slack).
std::array<std::uint32_t, 3> Missile_Tree::Cell_Of(const std::array<float, 3>& vector) {
  // 2^21 = 2097152 cells per axis, each 2/2097152 = 2^-20 wide.
  constexpr double Cells = static_cast<double>(std::uint32_t{1} << Depth);
  std::array<std::uint32_t, 3> cell{};
  for (int axis = 0; axis < 3; ++axis) {
    // For example, x = 0.0 gives floor(1.0 * 1048576) = 1048576, and x = -1.0 gives cell 0. The
    // clamp puts x = 1.0, which gives 2097152, into the last cell, 2097151.
    const double at = std::floor((static_cast<double>(vector[axis]) + 1.0) * (Cells / 2.0));
    cell[axis] = static_cast<std::uint32_t>(std::clamp(at, 0.0, Cells - 1.0));
  }
  return cell;
}

// The children taken from the root down, three bits a level, the first
// level highest: sorting by it orders the cells as a walk through the tree.
std::uint64_t Missile_Tree::Code_Of(const std::array<std::uint32_t, 3>& cell) {
  std::uint64_t code = 0;
  // There are 21 levels of three bits, so 63 bits in all. The highest three are Child_Of at depth
  // 0, which takes bit 20 of each axis.
  for (int depth = 0; depth < Depth; ++depth) code = code << 3 | Child_Of(cell, depth);
  return code;
}

Missile_Tree::Prepared Missile_Tree::Prepare(const Blast_Point& at) {
  const std::array<float, 3> vector = Vector_Of(at);
  return {Code_Of(Cell_Of(vector)), vector, at};
}

void Missile_Tree::Clear() noexcept {
  // Swapped with an empty one so that its storage goes too.
  std::vector<std::uint32_t>().swap(roots_);
  points_.Release();
  nodes_.Release();
  free_point_ = None;
  free_group_ = None;
  groups_ = 0;
}

std::uint32_t Missile_Tree::New_Point(const Blast_Point& at) {
  // A freed record is reused first, popped from the list linked through head; only an empty list
  // takes a fresh record from the pool.
  std::uint32_t id = free_point_;
  if (id == None) {
    id = points_.Fresh(1, Point_Limit);
  } else {
    free_point_ = points_[id].head;
  }
  // The node is None, so the point stands nowhere until Put or Put_Sorted places it.
  points_[id] = {at, None, None, 0};
  return id;
}

void Missile_Tree::Free_Point(std::uint32_t point) noexcept {
  // It must leave its leaf first, because head is overwritten next as the free-list link.
  if (points_[point].node != None) Take_Out(point);
  points_[point].head = free_point_;
  free_point_ = point;
}

void Missile_Tree::Ensure_Root() {
  if (!roots_.empty()) return;
  roots_.reserve(2);
  // A root takes a whole group of eight for itself; the other seven stay unused until the group is
  // freed.
  const std::uint32_t root = New_Group(None);
  roots_.push_back(root);
}

void Missile_Tree::Adopt(Missile_Tree& other) {
  // What may fail (storage) comes first: until the moves below, the other
  // tree still owns everything and gives it back when it goes.
  roots_.reserve(roots_.size() + other.roots_.size() + 1);
  // Done before the other's roots are appended, so that roots_[0] is still this tree's main root
  // even when this tree was empty.
  Ensure_Root();
  points_.Adopt(other.points_);
  nodes_.Adopt(other.nodes_);
  groups_ += other.groups_;
  // Records the other freed while it was built (few) are ours to hand out.
  const auto splice = [](auto& pool, std::uint32_t& into, std::uint32_t from, auto next) {
    while (from != None) {
      const std::uint32_t after = next(pool[from]);
      next(pool[from]) = into;
      into = from;
      from = after;
    }
  };
  splice(points_, free_point_, other.free_point_,
         [](Point& p) -> std::uint32_t& { return p.head; });
  splice(nodes_, free_group_, other.free_group_,
         [](Node& n) -> std::uint32_t& { return n.parent; });
  for (const std::uint32_t root : other.roots_) roots_.push_back(root);
  // The other keeps no roots or free lists, so nothing it still refers to is given back twice.
  other.roots_.clear();
  other.free_point_ = other.free_group_ = None;
  other.groups_ = 0;
  // An adopted part holding no points goes at once.
  Drop_Empty_Parts();
}

void Missile_Tree::Drop_Part(std::uint32_t root) noexcept {
  // The root is the first of its own group, so pushing it on the free list returns that whole
  // group. New_Group resets all eight nodes before reuse.
  Free_Subtree(root);
  nodes_[root].entries = std::vector<Leaf_Entry>();
  nodes_[root].count = 0;
  nodes_[root].parent = free_group_;
  free_group_ = root;
  --groups_;
  roots_.erase(std::find(roots_.begin(), roots_.end(), root));
}

void Missile_Tree::Drop_Empty_Parts() noexcept {
  // This runs from the back and stops before index 0, so the main root is never dropped. Erasing
  // roots_[r - 1] only shifts roots already checked.
  for (std::size_t r = roots_.size(); r > 1; --r) {
    if (nodes_[roots_[r - 1]].count == 0) Drop_Part(roots_[r - 1]);
  }
}

// Takes points out of the smallest part's leaves (so that blasts soon have
// fewer trees to search) and puts them in the main tree, keeping their
// numbers: what their owner keeps of them does not change.
void Missile_Tree::Fold_In(std::size_t points) {
  while (points > 0 && roots_.size() > 1) {
    // This picks the part with the fewest standing points, so the part nearest to emptying goes
    // first.
    std::uint32_t root = roots_[1];
    for (std::size_t r = 2; r < roots_.size(); ++r) {
      if (nodes_[roots_[r]].count < nodes_[root].count) root = roots_[r];
    }
    if (nodes_[root].count == 0) {
      Drop_Part(root);
      continue;
    }
    std::uint32_t leaf = root;
    // The part's root count is nonzero here, so every inner node on the way has a child with
    // points, and the scan for it ends inside the group.
    while (nodes_[leaf].children != None) {
      std::uint32_t child = nodes_[leaf].children;
      while (nodes_[child].count == 0) ++child;
      leaf = child;
    }
    while (points > 0 && !nodes_[leaf].entries.empty()) {
      // The entry is copied, because Remove_Entry overwrites its slot with the last entry.
      const Leaf_Entry entry = nodes_[leaf].entries.back();
      Remove_Entry(leaf, nodes_[leaf].entries.size() - 1);
      points_[entry.point].node = None;
      // Only the part's path is decremented. Put then counts the point on the main tree's path,
      // because Leaf_Of always starts at roots_[0].
      for (std::uint32_t node = leaf; node != None; node = nodes_[node].parent) {
        --nodes_[node].count;
      }
      Put(entry.point, entry.vector);
      --points;
    }
    if (nodes_[root].count == 0) {
      Drop_Part(root);
    } else {
      // The leaf may now be emptied, or its ancestors small enough to fold. The next round chooses
      // the smallest part again.
      Fold_Above(leaf);
    }
  }
}

std::pair<std::uint32_t, int> Missile_Tree::Leaf_Of(const std::array<std::uint32_t, 3>& cell) {
  Ensure_Root();
  std::uint32_t id = roots_[0];
  int depth = 0;
  while (nodes_[id].children != None) id = nodes_[id].children + Child_Of(cell, depth++);
  return {id, depth};
}

std::uint32_t Missile_Tree::Insert(const Blast_Point& at) {
  const std::array<float, 3> vector = Vector_Of(at);
  const auto [leaf, depth] = Leaf_Of(Cell_Of(vector));
  const std::vector<Leaf_Entry>& entries = nodes_[leaf].entries;
  // A leaf past its capacity (at the deepest level) is not searched.
  if (entries.size() <= 2 * Leaf_Capacity) {
    // Two positions match only when their float vectors are equal and their Point_Key values
    // agree.
    const std::uint64_t key = Point_Key(at);
    for (const Leaf_Entry& entry : entries) {
      if (entry.vector == vector && Point_Key(points_[entry.point].at) == key) return entry.point;
    }
  }
  const std::uint32_t point = New_Point(at);
  Put(point, vector);
  return point;
}

void Missile_Tree::Put(std::uint32_t point, const std::array<float, 3>& vector) {
  const auto [leaf, depth] = Leaf_Of(Cell_Of(vector));
  Place(leaf, Entry_For(point, vector));
  for (std::uint32_t node = leaf; node != None; node = nodes_[node].parent) ++nodes_[node].count;
  // A leaf at depth 5 that receives its 65th entry splits. At depth 21 it only grows, which is why
  // Insert stops searching such a leaf past 128 entries.
  if (nodes_[leaf].entries.size() > Leaf_Capacity && depth < Depth) Split(leaf, depth);
}

void Missile_Tree::Place(std::uint32_t node, const Leaf_Entry& entry) {
  std::vector<Leaf_Entry>& entries = nodes_[node].entries;
  entries.push_back(entry);
  points_[entry.point].node = node;
  // The slot is the entry's index, which Remove_Entry updates whenever the last entry moves.
  points_[entry.point].slot = static_cast<std::uint32_t>(entries.size() - 1);
}

void Missile_Tree::Put_Sorted(const std::vector<Prepared>& prepared,
                              const std::vector<std::uint32_t>& points) {
  Ensure_Root();
  Put_Sorted(roots_[0], 0, prepared, 0, prepared.size(), points);
}

void Missile_Tree::Put_Sorted(std::uint32_t node, int depth, const std::vector<Prepared>& prepared,
                              std::size_t first, std::size_t last,
                              const std::vector<std::uint32_t>& points) {
  if (first == last) return;
  // The count covers the whole range before it is handed down. Split below keeps the counts of
  // entries already there.
  nodes_[node].count += static_cast<std::uint32_t>(last - first);
  if (nodes_[node].children == None) {
    // A leaf takes the whole range when it sits at the deepest level or the range fits. Otherwise
    // it splits and the range is divided among its children.
    if (depth == Depth || nodes_[node].entries.size() + (last - first) <= Leaf_Capacity) {
      nodes_[node].entries.reserve(nodes_[node].entries.size() + (last - first));
      for (std::size_t g = first; g < last; ++g) {
        Place(node, Entry_For(points[g], prepared[g].vector));
      }
      return;
    }
    Split(node, depth);
  }
  // The positions run in the tree's order: each child's stand together.
  const int shift = 3 * (Depth - 1 - depth);
  std::size_t from = first;
  for (unsigned child = 0; child < 8 && from < last; ++child) {
    std::size_t to = from;
    while (to < last && ((prepared[to].code >> shift) & 7U) == child) ++to;
    Put_Sorted(nodes_[node].children + child, depth + 1, prepared, from, to, points);
    from = to;
  }
}

std::uint32_t Missile_Tree::New_Group(std::uint32_t parent) {
  std::uint32_t first = free_group_;
  if (first == None) {
    // Eight consecutive numbers are taken, with the limit keeping first + 8, used by the loops
    // over a group, from reaching None.
    first = nodes_.Fresh(8, None - 8);
  } else {
    free_group_ = nodes_[first].parent;
  }
  ++groups_;
  for (std::uint32_t child = first; child < first + 8; ++child) {
    nodes_[child].parent = parent;
    nodes_[child].children = None;
    nodes_[child].count = 0;
    // A marked_round of 0 matches no launch, since rounds skip 0, so Visit_Leaf resets marked
    // before it is read.
    nodes_[child].marked_round = 0;
  }
  return first;
}

void Missile_Tree::Split(std::uint32_t node, int depth) {
  const std::uint32_t first = New_Group(node);
  std::vector<Leaf_Entry> entries = std::move(nodes_[node].entries);
  nodes_[node].entries = std::vector<Leaf_Entry>();
  nodes_[node].children = first;
  for (const Leaf_Entry& entry : entries) {
    const std::uint32_t child = first + Child_Of(Cell_Of(entry.vector), depth);
    Place(child, entry);
    // The node's own count already includes these entries; only the children's counts are new.
    ++nodes_[child].count;
  }
  for (std::uint32_t child = first; child < first + 8; ++child) {
    // When all the entries fall into one child, that child splits in turn, down to the deepest
    // level.
    if (nodes_[child].entries.size() > Leaf_Capacity && depth + 1 < Depth) Split(child, depth + 1);
  }
}

void Missile_Tree::Free_Subtree(std::uint32_t node) noexcept {
  const std::uint32_t first = nodes_[node].children;
  if (first == None) return;
  for (std::uint32_t child = first; child < first + 8; ++child) {
    Free_Subtree(child);
    nodes_[child].entries = std::vector<Leaf_Entry>();
    nodes_[child].count = 0;
  }
  nodes_[first].parent = free_group_;
  free_group_ = first;
  // The node becomes a leaf with no entries; the caller fills in its entries or its count.
  --groups_;
  nodes_[node].children = None;
}

void Missile_Tree::Gather(std::uint32_t node, std::vector<Leaf_Entry>& into) const {
  const Node& at = nodes_[node];
  if (at.children == None) {
    into.insert(into.end(), at.entries.begin(), at.entries.end());
    return;
  }
  for (std::uint32_t child = at.children; child < at.children + 8; ++child) Gather(child, into);
}

void Missile_Tree::Fold(std::uint32_t node) noexcept {
  try {
    std::vector<Leaf_Entry> gathered;
    // Only reserve can throw, and it runs before Free_Subtree, so storage running out leaves the
    // subtree whole. The move afterwards allocates nothing.
    gathered.reserve(nodes_[node].count);
    Gather(node, gathered);
    Free_Subtree(node);
    for (std::size_t i = 0; i < gathered.size(); ++i) {
      points_[gathered[i].point].node = node;
      points_[gathered[i].point].slot = static_cast<std::uint32_t>(i);
    }
    nodes_[node].entries = std::move(gathered);
    nodes_[node].marked_round = 0;  // its marks are counted no more: searched as any
  } catch (const std::bad_alloc&) {
    // Left unfolded: it only costs the blasts that pass there a few nodes more.
  }
}

void Missile_Tree::Fold_Above(std::uint32_t node) noexcept {
  std::uint32_t highest = None;
  for (std::uint32_t at = nodes_[node].parent; at != None; at = nodes_[at].parent) {
    // The search starts from the parent and keeps the highest fitting ancestor. For example, with
    // counts 12, 20, 30 upward, the one holding 20 folds.
    if (nodes_[at].count <= Fold_At) highest = at;
  }
  if (highest != None) Fold(highest);
}

void Missile_Tree::Take_Out(std::uint32_t point) noexcept {
  const std::uint32_t leaf = points_[point].node;
  Remove_Entry(leaf, points_[point].slot);
  points_[point].node = None;
  std::uint32_t root = leaf;
  for (std::uint32_t node = leaf; node != None; node = nodes_[node].parent) {
    --nodes_[node].count;
    root = node;
  }
  // Only an emptied part goes; the main tree keeps its root even when empty.
  if (root != roots_[0] && nodes_[root].count == 0) {
    Drop_Part(root);
    return;
  }
  Fold_Above(leaf);
}

void Missile_Tree::Stand_Again(std::uint32_t point) {
  if (points_[point].node != None) return;
  // The vector is worked out again from the record. The point keeps its number and its head.
  Put(point, Vector_Of(points_[point].at));
}

Missile_Tree::Counts Missile_Tree::Count() const {
  Counts counts;
  for (const std::uint32_t root : roots_) counts.points += nodes_[root].count;
  // A root's group holds only the root.
  counts.nodes = 8 * groups_ - 7 * roots_.size();
  counts.roots = roots_.size();
  return counts;
}

bool Missile_Tree::Consistent() const {
  std::vector<std::uint32_t> stack(roots_.begin(), roots_.end());
  while (!stack.empty()) {
    const std::uint32_t id = stack.back();
    stack.pop_back();
    const Node& node = nodes_[id];
    if (node.children != None) {
      std::uint32_t below = 0;
      for (std::uint32_t child = node.children; child < node.children + 8; ++child) {
        if (nodes_[child].parent != id) return false;
        stack.push_back(child);
        below += nodes_[child].count;
      }
      if (below != node.count || !node.entries.empty()) return false;
      continue;
    }
    if (node.entries.size() != node.count) return false;
    for (std::size_t slot = 0; slot < node.entries.size(); ++slot) {
      const Leaf_Entry& entry = node.entries[slot];
      const Point& point = points_[entry.point];
      // The positions are compared bit for bit, so a NaN compares equal to itself and 0 differs
      // from -0.
      if (point.node != id || point.slot != slot || point.head != entry.head ||
          std::bit_cast<std::uint32_t>(point.at.Lon) != std::bit_cast<std::uint32_t>(entry.lon) ||
          std::bit_cast<std::uint32_t>(point.at.Sin_Lat) !=
              std::bit_cast<std::uint32_t>(entry.sin_lat) ||
          std::bit_cast<std::uint32_t>(point.at.Cos_Lat) !=
              std::bit_cast<std::uint32_t>(entry.cos_lat)) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace Kalvern::Database

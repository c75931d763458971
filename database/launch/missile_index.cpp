#include "database/launch/missile_index.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <new>
#include <numeric>
#include <utility>

#include "database/launch/position_groups.hpp"

namespace Kalvern::Database {
namespace {

// Records fetched this many ahead of their turn where a walk through a list
// meets its missiles' records all over the pools.
constexpr std::size_t Ahead = 12;

// Asks for the record of the occupant Ahead places past `place` in `list`.
template <class Pool>
void Fetch_Ahead(const Pool& records, const std::vector<std::uint32_t>& list, std::size_t place) {
  if (place + Ahead < list.size() && list[place + Ahead] != Missile_Index::None) {
    __builtin_prefetch(&records[list[place + Ahead]], 1);
  }
}

// Lists this long are prepared as a batch and put in together rather than
// missile by missile.
constexpr std::size_t Batch_From = 64;

std::array<float, 3> Vector_Of(const Blast_Point& point) {
  const std::array<double, 3> exact = Sphere_Point(point);
  return {static_cast<float>(exact[0]), static_cast<float>(exact[1]), static_cast<float>(exact[2])};
}

}  // namespace

// Allocates nothing: a launch makes one for itself before it can fail safely.
Missile_Index::Missile_Index(std::size_t part_from)
    : part_from_(part_from),
      numbers_(&own_numbers_),
      points_(numbers_->point_pages),
      occupants_(numbers_->occupant_pages),
      nodes_(numbers_->node_pages) {}

Missile_Index::Missile_Index(Numbers& numbers, std::size_t part_from)
    : part_from_(part_from),
      numbers_(&numbers),
      points_(numbers_->point_pages),
      occupants_(numbers_->occupant_pages),
      nodes_(numbers_->node_pages) {}

// Gives back the numbers it holds, for a part never joined too.
Missile_Index::~Missile_Index() {
  Clear();
}

Missile_Index::Batch::Batch() = default;
Missile_Index::Batch::~Batch() = default;
Missile_Index::Batch::Batch(Batch&&) noexcept = default;
Missile_Index::Batch& Missile_Index::Batch::operator=(Batch&&) noexcept = default;

// The cell of the deepest level holding a vector, per axis. The nodes' boxes
// are these cells' unions, computed the same way (a vector lands in the box
// it lies in, give or take a rounding far below the search's slack).
std::array<std::uint32_t, 3> Missile_Index::Cell_Of(const std::array<float, 3>& vector) {
  constexpr double Cells = static_cast<double>(std::uint32_t{1} << Depth);
  std::array<std::uint32_t, 3> cell{};
  for (int axis = 0; axis < 3; ++axis) {
    const double at = std::floor((static_cast<double>(vector[axis]) + 1.0) * (Cells / 2.0));
    cell[axis] = static_cast<std::uint32_t>(std::clamp(at, 0.0, Cells - 1.0));
  }
  return cell;
}

// The children taken from the root down, three bits a level, the first
// level highest: sorting by it orders the cells as a walk through the tree.
std::uint64_t Missile_Index::Code_Of(const std::array<std::uint32_t, 3>& cell) {
  std::uint64_t code = 0;
  for (int depth = 0; depth < Depth; ++depth) code = code << 3 | Child_Of(cell, depth);
  return code;
}

// Only numbers_ and part_from_ are read here, and they never change: this
// runs beside whatever the index does under the lock.
Missile_Index::Batch Missile_Index::Prepare(const Weapon_Manager& missiles) const {
  if (missiles.size() < part_from_) return Prepare_Groups(missiles, 0);
  Batch batch;
  batch.part_.reset(new Missile_Index(*numbers_, part_from_));
  Missile_Index& part = *batch.part_;
  batch.part_entry_ = part.New_Entry(nullptr);
  batch.part_size_ = missiles.size();
  part.Index_Batch(batch.part_entry_, Prepare_Groups(missiles, 0));
  return batch;
}

Missile_Index::Batch Missile_Index::Prepare_Groups(const Weapon_Manager& missiles,
                                                   std::size_t first) {
  Batch batch;
  const std::size_t count = first < missiles.size() ? missiles.size() - first : 0;
  batch.group_of_.assign(count, None);
  struct Prepared {
    std::uint64_t code;
    std::uint64_t key;
    std::uint32_t missile;
  };
  std::vector<Prepared> prepared;
  std::vector<Batch::Group> groups;
  prepared.reserve(count);
  groups.reserve(count);
  for (std::size_t j = 0; j < count; ++j) {
    try {
      const Blast_Point point = Prepare_Point(missiles[first + j].Position);
      const std::array<float, 3> vector = Vector_Of(point);
      const std::uint64_t code = Code_Of(Cell_Of(vector));
      prepared.push_back({code, Point_Key(point), static_cast<std::uint32_t>(j)});
      groups.push_back({code, vector, point});
    } catch (const Range_Error&) {
      // Not testable: launches that could meet it take the literal path.
    }
  }
  // Equal positions have equal codes: sorted by both they stand together.
  std::vector<std::uint32_t> order(prepared.size());
  std::iota(order.begin(), order.end(), 0U);
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    return prepared[a].code != prepared[b].code ? prepared[a].code < prepared[b].code
                                                : prepared[a].key < prepared[b].key;
  });
  batch.groups_.reserve(order.size());
  for (std::size_t k = 0; k < order.size(); ++k) {
    const Prepared& one = prepared[order[k]];
    if (k == 0 || one.key != prepared[order[k - 1]].key) batch.groups_.push_back(groups[order[k]]);
    batch.group_of_[one.missile] = static_cast<std::uint32_t>(batch.groups_.size() - 1);
  }
  return batch;
}

void Missile_Index::Clear() noexcept {
  for (std::size_t id = 0; id < entries_.size(); ++id) {
    if (entries_[id].held) numbers_->entries.Give_Back(static_cast<std::uint32_t>(id));
  }
  free_entry_ = None;
  // Swapped with empty ones so that their storage goes too.
  std::vector<Entry>().swap(entries_);
  std::unordered_map<const Wopr_Type*, std::uint32_t>().swap(by_wopr_);
  std::vector<std::uint32_t>().swap(roots_);
  points_.Release();
  occupants_.Release();
  nodes_.Release();
  detached_ = None;
  free_point_ = None;
  free_occupant_ = None;
  free_group_ = None;
  occupant_count_ = 0;
  groups_ = 0;
}

void Missile_Index::Update(const Wopr_Type& wopr) {
  try {
    Update_Unguarded(wopr);
  } catch (...) {
    Clear();
    throw;
  }
}

void Missile_Index::Update(const Wopr_Type& wopr, Batch batch) {
  try {
    if (by_wopr_.contains(&wopr) || batch.size() != wopr.Missiles.size() ||
        (batch.part_ != nullptr && batch.part_->numbers_ != numbers_)) {
      Update_Unguarded(wopr);
      return;
    }
    if (batch.part_ != nullptr) {
      Adopt(wopr, *batch.part_, batch.part_entry_);
      return;
    }
    Index_Batch(New_Entry(&wopr), batch);
  } catch (...) {
    Clear();
    throw;
  }
}

void Missile_Index::Adopt(const Wopr_Type& wopr, Missile_Index& part, std::uint32_t entry) {
  // What may fail (storage) comes first: until the moves below, the part
  // still owns everything and gives it back when it goes.
  if (entries_.size() <= entry) entries_.resize(std::size_t{entry} + 1);
  roots_.reserve(roots_.size() + 2);
  Ensure_Root();
  points_.Adopt(part.points_);
  occupants_.Adopt(part.occupants_);
  nodes_.Adopt(part.nodes_);
  by_wopr_.emplace(&wopr, entry);
  Entry& joined = entries_[entry];
  joined = std::move(part.entries_[entry]);
  part.entries_[entry] = Entry{};
  joined.wopr = &wopr;
  joined.version = wopr.Missiles.Version();
  joined.seen = sync_;
  occupant_count_ += part.occupant_count_;
  groups_ += part.groups_;
  // Records the part freed while it was built (few) are ours to hand out.
  const auto splice = [](auto& pool, std::uint32_t& into, std::uint32_t from, auto next) {
    while (from != None) {
      const std::uint32_t after = next(pool[from]);
      next(pool[from]) = into;
      into = from;
      from = after;
    }
  };
  splice(points_, free_point_, part.free_point_, [](Point& p) -> std::uint32_t& { return p.head; });
  splice(occupants_, free_occupant_, part.free_occupant_,
         [](Occupant& o) -> std::uint32_t& { return o.next; });
  splice(nodes_, free_group_, part.free_group_, [](Node& n) -> std::uint32_t& { return n.parent; });
  for (const std::uint32_t root : part.roots_) roots_.push_back(root);
  part.roots_.clear();
  part.free_point_ = part.free_occupant_ = part.free_group_ = None;
  part.occupant_count_ = 0;
  part.groups_ = 0;
  Drop_Empty_Parts();
}

void Missile_Index::Ensure_Root() {
  if (!roots_.empty()) return;
  roots_.reserve(2);
  const std::uint32_t root = New_Group(None);
  roots_.push_back(root);
}

void Missile_Index::Drop_Part(std::uint32_t root) noexcept {
  Free_Subtree(root);
  nodes_[root].entries = std::vector<Leaf_Entry>();
  nodes_[root].count = 0;
  nodes_[root].parent = free_group_;
  free_group_ = root;
  --groups_;
  roots_.erase(std::find(roots_.begin(), roots_.end(), root));
}

void Missile_Index::Drop_Empty_Parts() noexcept {
  for (std::size_t r = roots_.size(); r > 1; --r) {
    if (nodes_[roots_[r - 1]].count == 0) Drop_Part(roots_[r - 1]);
  }
}

// Takes points out of the smallest part's leaves (so that blasts soon have
// fewer trees to search) and puts them in the main tree, keeping their
// numbers: their missiles' records do not change.
void Missile_Index::Fold_In_Parts(std::size_t points) {
  try {
    while (points > 0 && roots_.size() > 1) {
      std::uint32_t root = roots_[1];
      for (std::size_t r = 2; r < roots_.size(); ++r) {
        if (nodes_[roots_[r]].count < nodes_[root].count) root = roots_[r];
      }
      if (nodes_[root].count == 0) {
        Drop_Part(root);
        continue;
      }
      std::uint32_t leaf = root;
      while (nodes_[leaf].children != None) {
        std::uint32_t child = nodes_[leaf].children;
        while (nodes_[child].count == 0) ++child;
        leaf = child;
      }
      while (points > 0 && !nodes_[leaf].entries.empty()) {
        const Leaf_Entry entry = nodes_[leaf].entries.back();
        Remove_Entry(leaf, nodes_[leaf].entries.size() - 1);
        points_[entry.point].node = None;
        for (std::uint32_t node = leaf; node != None; node = nodes_[node].parent) {
          --nodes_[node].count;
        }
        Put(entry.point, entry.vector);
        --points;
      }
      Fold_Above(leaf);
    }
  } catch (...) {
    Clear();
    throw;
  }
}

void Missile_Index::Sync(const Wopr_Manager& woprs) {
  try {
    ++sync_;
    Kill_Detached();
    for (std::size_t i = 0; i < woprs.size(); ++i) Update_Unguarded(woprs[i]);
    for (auto at = by_wopr_.begin(); at != by_wopr_.end();) {
      if (entries_[at->second].seen == sync_) {
        ++at;
      } else {
        Kill(at->second);
        at = by_wopr_.erase(at);
      }
    }
  } catch (...) {
    Clear();
    throw;
  }
}

void Missile_Index::Update_Unguarded(const Wopr_Type& wopr) {
  const Weapon_Manager& missiles = wopr.Missiles;
  const auto found = by_wopr_.find(&wopr);
  if (found != by_wopr_.end()) {
    const std::uint32_t id = found->second;
    entries_[id].seen = sync_;
    // The missiles seen are still there, others may follow.
    if (Saw(entries_[id], missiles)) {
      if (entries_[id].occupant.size() < missiles.size()) Index_From(id, missiles);
      return;
    }
    by_wopr_.erase(found);
    Kill(id);
  }
  Index_From(New_Entry(&wopr), missiles);
}

std::uint32_t Missile_Index::New_Entry(const Wopr_Type* wopr) {
  std::uint32_t id = free_entry_;
  if (id == None) {
    id = numbers_->entries.Take(None);
    try {
      if (entries_.size() <= id) entries_.resize(std::size_t{id} + 1);
    } catch (...) {
      numbers_->entries.Give_Back(id);
      throw;
    }
    entries_[id].held = true;
    entries_[id].next_free = None;
    free_entry_ = id;
  }
  if (wopr != nullptr) by_wopr_.emplace(wopr, id);
  free_entry_ = entries_[id].next_free;
  Entry& entry = entries_[id];
  entry = Entry{};
  entry.held = true;
  entry.wopr = wopr;
  if (wopr != nullptr) entry.version = wopr->Missiles.Version();
  entry.seen = sync_;
  return id;
}

void Missile_Index::Index_From(std::uint32_t id, const Weapon_Manager& missiles) {
  const std::size_t first = entries_[id].occupant.size();
  if (missiles.size() - first >= Batch_From) {
    Index_Batch(id, Prepare_Groups(missiles, first));
    return;
  }
  for (std::size_t j = first; j < missiles.size(); ++j) {
    std::uint32_t occupant = None;
    try {
      const Blast_Point at = Prepare_Point(missiles[j].Position);
      const std::uint32_t point = Insert(Vector_Of(at), at);
      occupant = New_Occupant(id, static_cast<std::uint32_t>(j), point);
    } catch (const Range_Error&) {
      entries_[id].testable = false;
    }
    entries_[id].occupant.push_back(occupant);
  }
}

void Missile_Index::Index_Batch(std::uint32_t id, const Batch& batch) {
  const std::size_t base = entries_[id].occupant.size();
  entries_[id].occupant.reserve(base + batch.size());
  std::vector<std::uint32_t> points(batch.groups_.size());
  for (std::size_t g = 0; g < points.size(); ++g) points[g] = New_Point(batch.groups_[g].point);
  // The missiles first, so that the points enter their leaves with them.
  for (std::size_t j = 0; j < batch.size(); ++j) {
    const std::uint32_t group = batch.group_of_[j];
    std::uint32_t occupant = None;
    if (group == None) {
      entries_[id].testable = false;
    } else {
      occupant = New_Occupant(id, static_cast<std::uint32_t>(base + j), points[group]);
    }
    entries_[id].occupant.push_back(occupant);
  }
  Ensure_Root();
  Insert_Sorted(roots_[0], 0, batch, 0, batch.groups_.size(), points);
}

void Missile_Index::Kill(std::uint32_t id) noexcept {
  Entry& entry = entries_[id];
  for (const std::uint32_t occupant : entry.occupant) {
    if (occupant != None) Free_Occupant(occupant);
  }
  entry.occupant = std::vector<std::uint32_t>();  // frees the storage, as "= {}" would not
  entry.wopr = nullptr;
  entry.detached = false;
  entry.next_free = free_entry_;
  free_entry_ = id;
}

void Missile_Index::Kill_Detached() noexcept {
  for (std::uint32_t id = detached_; id != None;) {
    const std::uint32_t next = entries_[id].next_detached;
    entries_[id].next_detached = None;
    if (entries_[id].detached) Kill(id);
    id = next;
  }
  detached_ = None;
}

void Missile_Index::Forget(const Wopr_Type& wopr) noexcept {
  const auto found = by_wopr_.find(&wopr);
  if (found == by_wopr_.end()) return;
  const std::uint32_t id = found->second;
  by_wopr_.erase(found);
  Kill(id);
}

std::uint32_t Missile_Index::Detach(const Wopr_Type& wopr) noexcept {
  const auto found = by_wopr_.find(&wopr);
  if (found == by_wopr_.end()) return None;
  const std::uint32_t id = found->second;
  by_wopr_.erase(found);
  Entry& entry = entries_[id];
  entry.wopr = nullptr;
  entry.detached = true;
  entry.next_detached = detached_;
  detached_ = id;
  return id;
}

void Missile_Index::Hand_Over(const Wopr_Type& wopr, const std::vector<Block>& blocks) {
  try {
    Forget(wopr);
    std::size_t total = 0;
    for (const Block& block : blocks) {
      if (block.entry >= entries_.size() || !entries_[block.entry].detached) {
        throw Range_Error("missile index: hand-over of no detached entry");
      }
      total += block.taken.size();
    }
    if (total > wopr.Missiles.size()) throw Range_Error("missile index: hand-over past the list");
    const std::uint32_t id = New_Entry(&wopr);
    entries_[id].occupant.reserve(total);
    for (const Block& block : blocks) {
      // Places, taken and displaced all run in increasing order: one walk
      // pairs them.
      std::size_t next = 0;
      std::size_t displaced = 0;
      std::vector<std::uint32_t> from = std::move(entries_[block.entry].occupant);
      entries_[block.entry].occupant = std::vector<std::uint32_t>();
      for (std::uint32_t place = 0; place < from.size(); ++place) {
        Fetch_Ahead(occupants_, from, place);
        const std::uint32_t occupant = from[place];
        if (next < block.taken.size() && block.taken[next] == place) {
          ++next;
          std::vector<std::uint32_t>& to = entries_[id].occupant;
          if (occupant == None) {
            entries_[id].testable = false;
          } else {
            occupants_[occupant].entry = id;
            occupants_[occupant].place = static_cast<std::uint32_t>(to.size());
          }
          to.push_back(occupant);
          for (; displaced < block.displaced.size() && block.displaced[displaced].place < place;
               ++displaced) {
          }
          if (displaced < block.displaced.size() && block.displaced[displaced].place == place) {
            Stand_Again(block.displaced[displaced].point.point);
          }
        } else if (occupant != None) {
          Free_Occupant(occupant);  // gone with its WOPR
        }
      }
      if (next != block.taken.size()) {
        throw Range_Error("missile index: hand-over of missiles it does not hold");
      }
      Kill(block.entry);
    }
    Kill_Detached();
    Index_From(id, wopr.Missiles);
  } catch (...) {
    Clear();
    throw;
  }
}

std::size_t Missile_Index::Behind(const Wopr_Type& wopr) const {
  const auto found = by_wopr_.find(&wopr);
  if (found == by_wopr_.end()) return wopr.Missiles.size();
  const Entry& entry = entries_[found->second];
  if (!Saw(entry, wopr.Missiles)) return wopr.Missiles.size();
  return wopr.Missiles.size() - entry.occupant.size();
}

std::uint32_t Missile_Index::Entry_Of(const Wopr_Type& wopr) const {
  const auto found = by_wopr_.find(&wopr);
  if (found == by_wopr_.end()) return None;
  const Entry& entry = entries_[found->second];
  if (!Saw(entry, wopr.Missiles) || entry.occupant.size() != wopr.Missiles.size()) return None;
  return found->second;
}

void Missile_Index::Compacted(const Wopr_Type& wopr,
                              const std::vector<std::uint32_t>& lost) noexcept {
  const auto found = by_wopr_.find(&wopr);
  if (found == by_wopr_.end()) return;
  Entry& entry = entries_[found->second];
  if (!lost.empty() && lost[0] < entry.occupant.size()) {
    std::size_t next = 0;  // in lost
    std::uint32_t kept = lost[0];
    const std::size_t size = entry.occupant.size();
    for (std::size_t place = lost[0]; place < size; ++place) {
      // Each missile's record lies anywhere: they are fetched a few ahead.
      Fetch_Ahead(occupants_, entry.occupant, place);
      const std::uint32_t occupant = entry.occupant[place];
      if (next < lost.size() && lost[next] == place) {
        ++next;
        if (occupant != None) Free_Occupant(occupant);
        continue;
      }
      if (occupant != None) occupants_[occupant].place = kept;
      entry.occupant[kept++] = occupant;
    }
    entry.occupant.resize(kept);
  }
  entry.version = wopr.Missiles.Version();
}

std::uint32_t Missile_Index::New_Point(const Blast_Point& at) {
  std::uint32_t id = free_point_;
  if (id == None) {
    id = points_.Fresh(1, Head);
  } else {
    free_point_ = points_[id].head;
  }
  points_[id] = {at, None, None, 0};
  return id;
}

std::uint32_t Missile_Index::New_Occupant(std::uint32_t entry, std::uint32_t place,
                                          std::uint32_t point) {
  std::uint32_t id = free_occupant_;
  if (id == None) {
    id = occupants_.Fresh(1, None);
  } else {
    free_occupant_ = occupants_[id].next;
  }
  const std::uint32_t head = points_[point].head;
  occupants_[id] = {entry, place, head, Head | point};
  if (head != None) occupants_[head].prev = id;
  Set_Head(point, id);
  ++occupant_count_;
  return id;
}

void Missile_Index::Free_Occupant(std::uint32_t id) noexcept {
  Occupant& occupant = occupants_[id];
  std::uint32_t point = None;
  if ((occupant.prev & Head) != 0) {
    point = occupant.prev & ~Head;
    Set_Head(point, occupant.next);
  } else {
    occupants_[occupant.prev].next = occupant.next;
  }
  if (occupant.next != None) occupants_[occupant.next].prev = occupant.prev;
  occupant.entry = None;
  occupant.next = free_occupant_;
  free_occupant_ = id;
  --occupant_count_;
  if (point != None && points_[point].head == None) {
    if (points_[point].node != None) Take_Out(point);
    points_[point].head = free_point_;
    free_point_ = point;
  }
}

std::pair<std::uint32_t, int> Missile_Index::Leaf_Of(const std::array<std::uint32_t, 3>& cell) {
  Ensure_Root();
  std::uint32_t id = roots_[0];
  int depth = 0;
  while (nodes_[id].children != None) id = nodes_[id].children + Child_Of(cell, depth++);
  return {id, depth};
}

std::uint32_t Missile_Index::Insert(const std::array<float, 3>& vector, const Blast_Point& at) {
  const auto [leaf, depth] = Leaf_Of(Cell_Of(vector));
  const std::vector<Leaf_Entry>& entries = nodes_[leaf].entries;
  // A leaf past its capacity (at the deepest level) is not searched.
  if (entries.size() <= 2 * Leaf_Capacity) {
    const std::uint64_t key = Point_Key(at);
    for (const Leaf_Entry& entry : entries) {
      if (entry.vector == vector && Point_Key(points_[entry.point].at) == key) return entry.point;
    }
  }
  const std::uint32_t point = New_Point(at);
  Put(point, vector);
  return point;
}

void Missile_Index::Put(std::uint32_t point, const std::array<float, 3>& vector) {
  const auto [leaf, depth] = Leaf_Of(Cell_Of(vector));
  Place(leaf, Entry_For(point, vector));
  for (std::uint32_t node = leaf; node != None; node = nodes_[node].parent) ++nodes_[node].count;
  if (nodes_[leaf].entries.size() > Leaf_Capacity && depth < Depth) Split(leaf, depth);
}

void Missile_Index::Place(std::uint32_t node, const Leaf_Entry& entry) {
  std::vector<Leaf_Entry>& entries = nodes_[node].entries;
  entries.push_back(entry);
  points_[entry.point].node = node;
  points_[entry.point].slot = static_cast<std::uint32_t>(entries.size() - 1);
}

void Missile_Index::Insert_Sorted(std::uint32_t node, int depth, const Batch& batch,
                                  std::size_t first, std::size_t last,
                                  const std::vector<std::uint32_t>& points) {
  if (first == last) return;
  nodes_[node].count += static_cast<std::uint32_t>(last - first);
  if (nodes_[node].children == None) {
    if (depth == Depth || nodes_[node].entries.size() + (last - first) <= Leaf_Capacity) {
      nodes_[node].entries.reserve(nodes_[node].entries.size() + (last - first));
      for (std::size_t g = first; g < last; ++g) {
        Place(node, Entry_For(points[g], batch.groups_[g].vector));
      }
      return;
    }
    Split(node, depth);
  }
  // The groups run in the tree's order: each child's stand together.
  const int shift = 3 * (Depth - 1 - depth);
  std::size_t from = first;
  for (unsigned child = 0; child < 8 && from < last; ++child) {
    std::size_t to = from;
    while (to < last && ((batch.groups_[to].code >> shift) & 7U) == child) ++to;
    Insert_Sorted(nodes_[node].children + child, depth + 1, batch, from, to, points);
    from = to;
  }
}

std::uint32_t Missile_Index::New_Group(std::uint32_t parent) {
  std::uint32_t first = free_group_;
  if (first == None) {
    first = nodes_.Fresh(8, None - 8);
  } else {
    free_group_ = nodes_[first].parent;
  }
  ++groups_;
  for (std::uint32_t child = first; child < first + 8; ++child) {
    nodes_[child].parent = parent;
    nodes_[child].children = None;
    nodes_[child].count = 0;
    nodes_[child].marked_round = 0;
  }
  return first;
}

void Missile_Index::Split(std::uint32_t node, int depth) {
  const std::uint32_t first = New_Group(node);
  std::vector<Leaf_Entry> entries = std::move(nodes_[node].entries);
  nodes_[node].entries = std::vector<Leaf_Entry>();
  nodes_[node].children = first;
  for (const Leaf_Entry& entry : entries) {
    const std::uint32_t child = first + Child_Of(Cell_Of(entry.vector), depth);
    Place(child, entry);
    ++nodes_[child].count;
  }
  for (std::uint32_t child = first; child < first + 8; ++child) {
    if (nodes_[child].entries.size() > Leaf_Capacity && depth + 1 < Depth) Split(child, depth + 1);
  }
}

void Missile_Index::Free_Subtree(std::uint32_t node) noexcept {
  const std::uint32_t first = nodes_[node].children;
  if (first == None) return;
  for (std::uint32_t child = first; child < first + 8; ++child) {
    Free_Subtree(child);
    nodes_[child].entries = std::vector<Leaf_Entry>();
    nodes_[child].count = 0;
  }
  nodes_[first].parent = free_group_;
  free_group_ = first;
  --groups_;
  nodes_[node].children = None;
}

void Missile_Index::Gather(std::uint32_t node, std::vector<Leaf_Entry>& into) const {
  const Node& at = nodes_[node];
  if (at.children == None) {
    into.insert(into.end(), at.entries.begin(), at.entries.end());
    return;
  }
  for (std::uint32_t child = at.children; child < at.children + 8; ++child) Gather(child, into);
}

void Missile_Index::Fold(std::uint32_t node) noexcept {
  try {
    std::vector<Leaf_Entry> gathered;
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

void Missile_Index::Fold_Above(std::uint32_t node) noexcept {
  std::uint32_t highest = None;
  for (std::uint32_t at = nodes_[node].parent; at != None; at = nodes_[at].parent) {
    if (nodes_[at].count <= Fold_At) highest = at;
  }
  if (highest != None) Fold(highest);
}

void Missile_Index::Take_Out(std::uint32_t point) noexcept {
  const std::uint32_t leaf = points_[point].node;
  Remove_Entry(leaf, points_[point].slot);
  points_[point].node = None;
  std::uint32_t root = leaf;
  for (std::uint32_t node = leaf; node != None; node = nodes_[node].parent) {
    --nodes_[node].count;
    root = node;
  }
  if (root != roots_[0] && nodes_[root].count == 0) {
    Drop_Part(root);
    return;
  }
  Fold_Above(leaf);
}

void Missile_Index::Stand_Again(std::uint32_t point) {
  if (points_[point].node != None) return;
  Put(point, Vector_Of(points_[point].at));
}

Missile_Index::Counts Missile_Index::Count() const {
  Counts counts;
  for (const std::uint32_t root : roots_) counts.points += nodes_[root].count;
  counts.occupants = occupant_count_;
  // A root's group holds only the root.
  counts.nodes = 8 * groups_ - 7 * roots_.size();
  counts.roots = roots_.size();
  return counts;
}

bool Missile_Index::Consistent() const {
  std::vector<std::uint32_t> stack(roots_.begin(), roots_.end());
  while (!stack.empty()) {
    const std::uint32_t id = stack.back();
    stack.pop_back();
    const Node& node = nodes_[id];
    if (node.children != None) {
      for (std::uint32_t child = node.children; child < node.children + 8; ++child) {
        stack.push_back(child);
      }
      continue;
    }
    for (std::size_t slot = 0; slot < node.entries.size(); ++slot) {
      const Leaf_Entry& entry = node.entries[slot];
      const Point& point = points_[entry.point];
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

/*
 * Maintains the spatial index of the registry's missiles. It keeps one entry per WOPR list, an
 * occupant record per missile chained at its tree point, and free lists for entry numbers and
 * occupant records. Prepare groups a list's positions outside the lock, and Update, Sync and
 * Hand_Over then apply changes under it. Any exception thrown while the index is being changed
 * clears the whole index and is rethrown, so a later Sync rebuilds it from nothing. A sync counter
 * marks entries that are still alive, and detached entries wait on a chain until Hand_Over claims
 * them or Kill_Detached frees them.
 */
#include "database/launch/missile_index.hpp"

#include <algorithm>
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
  // The prefetch is only a hint and skips past the list's end and unindexed places (None). Its
  // second argument asks for the line ready for writing, because callers rewrite these records.
  if (place + Ahead < list.size() && list[place + Ahead] != Missile_Index::None) {
    __builtin_prefetch(&records[list[place + Ahead]], 1);
  }
}

// Lists this long are prepared as a batch and put in together rather than
// missile by missile.
constexpr std::size_t Batch_From = 64;

}  // namespace

Missile_Index::Missile_Index(std::size_t part_from)
    : part_from_(part_from),
      numbers_(&own_numbers_),
      occupants_(numbers_->occupant_pages),
      tree_(numbers_->tree) {}

Missile_Index::Missile_Index(Numbers& numbers, std::size_t part_from)
    : part_from_(part_from),
      numbers_(&numbers),
      occupants_(numbers_->occupant_pages),
      tree_(numbers_->tree) {}

// Gives back the numbers it holds, for a part never joined too.
Missile_Index::~Missile_Index() {
  Clear();
}

Missile_Index::Batch::Batch() = default;
Missile_Index::Batch::~Batch() = default;
Missile_Index::Batch::Batch(Batch&&) noexcept = default;
Missile_Index::Batch& Missile_Index::Batch::operator=(Batch&&) noexcept = default;

// Only numbers_ and part_from_ are read here, and they never change: this
// runs beside whatever the index does under the lock.
Missile_Index::Batch Missile_Index::Prepare(const Weapon_Manager& missiles) const {
  // Lists shorter than the part threshold are returned as groups only, and Update puts them into
  // the main tree directly.
  if (missiles.size() < part_from_) return Prepare_Groups(missiles, 0);
  Batch batch;
  // The part shares this index's number sources, so its entry, page and tree numbers do not
  // collide with ours when Adopt hands them over.
  batch.part_.reset(new Missile_Index(*numbers_, part_from_));
  Missile_Index& part = *batch.part_;
  // A null WOPR keeps the part's entry out of by_wopr_; Adopt attaches the real WOPR when the part
  // joins.
  batch.part_entry_ = part.New_Entry(nullptr);
  batch.part_size_ = missiles.size();
  part.Index_Batch(batch.part_entry_, Prepare_Groups(missiles, 0));
  return batch;
}

Missile_Index::Batch Missile_Index::Prepare_Groups(const Weapon_Manager& missiles,
                                                   std::size_t first) {
  Batch batch;
  // Covers the missiles from `first` on, and is zero when `first` is at or past the end.
  const std::size_t count = first < missiles.size() ? missiles.size() - first : 0;
  batch.group_of_.assign(count, None);
  struct Prepared {
    std::uint64_t code;
    std::uint64_t key;
    std::uint32_t missile;
  };
  std::vector<Prepared> prepared;
  std::vector<Missile_Tree::Prepared> groups;
  prepared.reserve(count);
  groups.reserve(count);
  for (std::size_t j = 0; j < count; ++j) {
    try {
      const Blast_Point point = Prepare_Point(missiles[first + j].Position);
      groups.push_back(Missile_Tree::Prepare(point));
      // Positions that throw Range_Error get no Prepared record, so their group_of_ slot stays
      // None and Index_Batch marks the entry untestable.
      prepared.push_back({groups.back().code, Point_Key(point), static_cast<std::uint32_t>(j)});
    } catch (const Range_Error&) {
      // Not testable: launches that could meet it take the literal path.
    }
  }
  // Equal positions have equal codes: sorted by both they stand together.
  std::vector<std::uint32_t> order(prepared.size());
  // The index array is sorted instead of the records themselves, so that `prepared` and `groups`
  // keep matching positions.
  std::iota(order.begin(), order.end(), 0U);
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    return prepared[a].code != prepared[b].code ? prepared[a].code < prepared[b].code
                                                : prepared[a].key < prepared[b].key;
  });
  batch.groups_.reserve(order.size());
  for (std::size_t k = 0; k < order.size(); ++k) {
    const Prepared& one = prepared[order[k]];
    // A new group starts whenever the key changes. For example, sorted keys A, A, B give groups 0,
    // 0, 1, and each missile's group_of_ points at its group whatever its place in the list.
    if (k == 0 || one.key != prepared[order[k - 1]].key) batch.groups_.push_back(groups[order[k]]);
    batch.group_of_[one.missile] = static_cast<std::uint32_t>(batch.groups_.size() - 1);
  }
  return batch;
}

void Missile_Index::Clear() noexcept {
  for (std::size_t id = 0; id < entries_.size(); ++id) {
    // Only numbers this index holds go back to the source. An entry adopted from a part was left
    // with held false in the part, so the part's destructor never gives that number back.
    if (entries_[id].held) numbers_->entries.Give_Back(static_cast<std::uint32_t>(id));
  }
  free_entry_ = None;
  // Swapped with empty ones so that their storage goes too.
  std::vector<Entry>().swap(entries_);
  std::unordered_map<const Wopr_Type*, std::uint32_t>().swap(by_wopr_);
  occupants_.Release();
  tree_.Clear();
  detached_ = None;
  free_occupant_ = None;
  occupant_count_ = 0;
}

void Missile_Index::Update(const Wopr_Type& wopr) {
  try {
    Update_Unguarded(wopr);
  } catch (...) {
    // Emptying the index keeps it coherent after a partial change; the exception is then passed on
    // unchanged.
    Clear();
    throw;
  }
}

void Missile_Index::Update(const Wopr_Type& wopr, Batch batch) {
  try {
    // Falls back to plain indexing when the WOPR is already known, when the batch was prepared for
    // a list of another length, or when the part draws numbers from another source.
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
  tree_.Adopt(part.tree_);
  occupants_.Adopt(part.occupants_);
  by_wopr_.emplace(&wopr, entry);
  Entry& joined = entries_[entry];
  joined = std::move(part.entries_[entry]);
  // The part's slot is reset so that its held is false, and its destructor leaves the number, now
  // ours, alone.
  part.entries_[entry] = Entry{};
  joined.wopr = &wopr;
  joined.version = wopr.Missiles.Version();
  // Stamping the current sync keeps the next Sync from killing an entry it has not yet visited.
  joined.seen = sync_;
  occupant_count_ += part.occupant_count_;
  // Records the part freed while it was built (few) are ours to hand out.
  for (std::uint32_t from = part.free_occupant_; from != None;) {
    const std::uint32_t after = occupants_[from].next;
    occupants_[from].next = free_occupant_;
    free_occupant_ = from;
    from = after;
  }
  part.free_occupant_ = None;
  part.occupant_count_ = 0;
}

// The points keep their numbers as they move: their missiles' records do
// not change.
void Missile_Index::Fold_In_Parts(std::size_t points) {
  try {
    tree_.Fold_In(points);
  } catch (...) {
    Clear();
    throw;
  }
}

void Missile_Index::Sync(const Wopr_Manager& woprs) {
  try {
    // Each Sync gets a fresh stamp. Entries whose WOPR is not updated keep the older stamp and are
    // killed below: for example, with sync_ going from 4 to 5, an entry still stamped 4 is
    // dropped.
    ++sync_;
    // Entries still detached from an earlier launch were never handed over, so they are freed
    // first.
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
  // With no free entry, a fresh number is taken and pushed onto the free list, so both paths then
  // pop it below.
  if (id == None) {
    id = numbers_->entries.Take(None);
    try {
      if (entries_.size() <= id) entries_.resize(std::size_t{id} + 1);
    } catch (...) {
      // The number goes back if entries_ cannot grow, so the source loses nothing.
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
  // Resetting the whole record drops any occupant list, flags and chain links left by a reused
  // entry; held is set again right after.
  entry = Entry{};
  entry.held = true;
  entry.wopr = wopr;
  if (wopr != nullptr) entry.version = wopr->Missiles.Version();
  entry.seen = sync_;
  return id;
}

void Missile_Index::Index_From(std::uint32_t id, const Weapon_Manager& missiles) {
  const std::size_t first = entries_[id].occupant.size();
  // Starts after the places already indexed. For example, with 10 indexed and 80 missiles, 70
  // remain, which is at least 64, so they go in as one sorted batch.
  if (missiles.size() - first >= Batch_From) {
    Index_Batch(id, Prepare_Groups(missiles, first));
    return;
  }
  for (std::size_t j = first; j < missiles.size(); ++j) {
    std::uint32_t occupant = None;
    try {
      const std::uint32_t point = tree_.Insert(Prepare_Point(missiles[j].Position));
      occupant = New_Occupant(id, static_cast<std::uint32_t>(j), point);
    } catch (const Range_Error&) {
      entries_[id].testable = false;
    }
    entries_[id].occupant.push_back(occupant);
  }
}

void Missile_Index::Index_Batch(std::uint32_t id, const Batch& batch) {
  // The batch's places count from the entry's current length, so a batch made from `first` on
  // lands after the missiles already indexed.
  const std::size_t base = entries_[id].occupant.size();
  entries_[id].occupant.reserve(base + batch.size());
  std::vector<std::uint32_t> points(batch.groups_.size());
  // Points are created before any occupant, because New_Occupant chains each record at its point's
  // head.
  for (std::size_t g = 0; g < points.size(); ++g) points[g] = tree_.New_Point(batch.groups_[g].at);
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
  tree_.Put_Sorted(batch.groups_, points);
}

void Missile_Index::Kill(std::uint32_t id) noexcept {
  Entry& entry = entries_[id];
  for (const std::uint32_t occupant : entry.occupant) {
    // Freeing the last occupant at a point frees the point too, through Free_Occupant.
    if (occupant != None) Free_Occupant(occupant);
  }
  entry.occupant = std::vector<std::uint32_t>();  // frees the storage, as "= {}" would not
  entry.wopr = nullptr;
  entry.detached = false;
  entry.next_free = free_entry_;
  // The entry keeps its number (held stays true) and only moves to the free list, so killing never
  // allocates.
  free_entry_ = id;
}

void Missile_Index::Kill_Detached() noexcept {
  for (std::uint32_t id = detached_; id != None;) {
    const std::uint32_t next = entries_[id].next_detached;
    entries_[id].next_detached = None;
    // Entries killed since they were detached, as Hand_Over does with each block, have detached
    // false and are skipped here; only the chain links are cleared.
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

// The occupants and their points stay in the tree; only the WOPR link is dropped, so Hand_Over can
// give the records to another list.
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
      // Every block is checked before anything changes, so a bad block throws while the index is
      // still whole.
      if (block.entry >= entries_.size() || !entries_[block.entry].detached) {
        throw Range_Error("missile index: hand-over of no detached entry");
      }
      total += block.taken.size();
    }
    // The handed-over missiles must fit in the new list, since they become its leading places.
    if (total > wopr.Missiles.size()) throw Range_Error("missile index: hand-over past the list");
    const std::uint32_t id = New_Entry(&wopr);
    entries_[id].occupant.reserve(total);
    for (const Block& block : blocks) {
      // Places, taken and displaced all run in increasing order: one walk
      // pairs them.
      std::size_t next = 0;
      std::size_t displaced = 0;
      std::vector<std::uint32_t> from = std::move(entries_[block.entry].occupant);
      // Leaves the block's entry with no occupants, so that Kill below does not free records that
      // moved to the new entry.
      entries_[block.entry].occupant = std::vector<std::uint32_t>();
      for (std::uint32_t place = 0; place < from.size(); ++place) {
        Fetch_Ahead(occupants_, from, place);
        const std::uint32_t occupant = from[place];
        // For example, with taken {1, 3} and four places, places 1 and 3 become new places 0 and
        // 1, while places 0 and 2 are freed.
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
          // Skips displaced records for places before this one, which belong to missiles that were
          // not taken.
          for (; displaced < block.displaced.size() && block.displaced[displaced].place < place;
               ++displaced) {
          }
          if (displaced < block.displaced.size() && block.displaced[displaced].place == place) {
            tree_.Stand_Again(block.displaced[displaced].point.point);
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
    // Missiles past the handed-over ones are indexed normally; if the blocks covered the whole
    // list, nothing is left to do.
    Index_From(id, wopr.Missiles);
  } catch (...) {
    Clear();
    throw;
  }
}

std::size_t Missile_Index::Behind(const Wopr_Type& wopr) const {
  const auto found = by_wopr_.find(&wopr);
  // An unknown or outdated entry means the whole list would be indexed again.
  if (found == by_wopr_.end()) return wopr.Missiles.size();
  const Entry& entry = entries_[found->second];
  if (!Saw(entry, wopr.Missiles)) return wopr.Missiles.size();
  return wopr.Missiles.size() - entry.occupant.size();
}

std::uint32_t Missile_Index::Entry_Of(const Wopr_Type& wopr) const {
  const auto found = by_wopr_.find(&wopr);
  if (found == by_wopr_.end()) return None;
  const Entry& entry = entries_[found->second];
  // Answers an entry only when it was made for this version and covers every missile of the list.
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
    // For example, with 5 occupants and lost {1, 3}: place 0 is untouched, place 2 moves to 1,
    // place 4 moves to 2, and the list shrinks to 3. Places before lost[0] keep their numbers and
    // are never visited.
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
  // The version is taken from the list even when nothing was lost, so the entry matches the list
  // as it now stands.
  entry.version = wopr.Missiles.Version();
}

std::uint32_t Missile_Index::New_Occupant(std::uint32_t entry, std::uint32_t place,
                                          std::uint32_t point) {
  std::uint32_t id = free_occupant_;
  if (id == None) {
    id = occupants_.Fresh(1, None);
  } else {
    free_occupant_ = occupants_[id].next;
  }
  const std::uint32_t head = tree_.Head(point);
  // The new record goes to the front of the point's chain, and its prev carries Head together with
  // the point number, marking it as the chain's first.
  occupants_[id] = {entry, place, head, Head | point};
  if (head != None) occupants_[head].prev = id;
  tree_.Set_Head(point, id);
  ++occupant_count_;
  return id;
}

void Missile_Index::Free_Occupant(std::uint32_t id) noexcept {
  Occupant& occupant = occupants_[id];
  std::uint32_t point = None;
  // The chain's first record names its point, not a record, so the point's head in the tree moves
  // on to the next record.
  if ((occupant.prev & Head) != 0) {
    point = occupant.prev & ~Head;
    tree_.Set_Head(point, occupant.next);
  } else {
    occupants_[occupant.prev].next = occupant.next;
  }
  if (occupant.next != None) occupants_[occupant.next].prev = occupant.prev;
  occupant.entry = None;
  occupant.next = free_occupant_;
  free_occupant_ = id;
  --occupant_count_;
  // A point left with no missiles is freed, so the tree holds only positions that still have
  // missiles.
  if (point != None && tree_.Head(point) == None) tree_.Free_Point(point);
}

Missile_Index::Counts Missile_Index::Count() const {
  const Missile_Tree::Counts tree = tree_.Count();
  Counts counts;
  counts.points = tree.points;
  counts.occupants = occupant_count_;
  counts.nodes = tree.nodes;
  counts.roots = tree.roots;
  return counts;
}

bool Missile_Index::Consistent() const {
  if (!tree_.Consistent()) return false;
  for (std::size_t id = 0; id < entries_.size(); ++id) {
    const std::vector<std::uint32_t>& list = entries_[id].occupant;
    for (std::size_t place = 0; place < list.size(); ++place) {
      if (list[place] == None) continue;
      const Occupant& who = occupants_[list[place]];
      // Checks that every record points back at the entry and place that list it.
      if (who.entry != id || who.place != place) return false;
    }
  }
  return true;
}

}  // namespace Kalvern::Database

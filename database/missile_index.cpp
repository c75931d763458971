/*
 * Indexes the other WOPRs' missile positions between launches: one entry per WOPR maps slots to
 * places in its missile list, and the slots are filed by prepared position in segments. Sync and
 * Update take in only missiles appended since the last look, and they kill entries whose list no
 * longer matches or whose WOPR is gone; killed entries keep their ids until Tidy renumbers and
 * rebuilds. Hand_Over moves captured missiles to the launcher's entry and forwards the old slots.
 * Update, Sync and Hand_Over clear the whole index when they fail rather than leave it
 * half-changed.
 */
#include "missile_index.hpp"

#include <utility>

namespace Kalvern::Database {

// tolerated is the slack Tidy allows before rebuilding.
Missile_Index::Missile_Index(std::size_t tolerated) : tolerated_(tolerated) {}
Missile_Index::~Missile_Index() = default;

// The guarded operations call this on failure; with by_wopr_ empty, the next Sync or Update
// indexes each WOPR from scratch.
void Missile_Index::Clear() noexcept {
  // Swapped with empty ones so that their storage goes too.
  std::vector<Entry>().swap(entries_);
  std::unordered_map<const Wopr_Type*, std::uint32_t>().swap(by_wopr_);
  std::vector<std::unique_ptr<Segment>>().swap(segments_);
  occupants_ = 0;
  standing_ = 0;
  dead_entries_ = 0;
}

void Missile_Index::Update(const Wopr_Type& wopr) {
  try {
    Update_Unguarded(wopr);
    Tidy();
  } catch (...) {
    Clear();
    throw;
  }
}

// Entries not stamped with this pass's sync_ belong to WOPRs gone from the registry and are
// killed.
void Missile_Index::Sync(const Wopr_Manager& woprs) {
  try {
    ++sync_;
    for (std::size_t i = 0; i < woprs.size(); ++i) Update_Unguarded(woprs[i]);
    for (auto at = by_wopr_.begin(); at != by_wopr_.end();) {
      Entry& entry = entries_[at->second];
      if (entry.seen == sync_) {
        ++at;
      } else {
        Kill(entry);
        at = by_wopr_.erase(at);
      }
    }
    Tidy();
  } catch (...) {
    Clear();
    throw;
  }
}

// A list that still matches is indexed from entry.known on, so growth costs only the new missiles;
// a mismatch kills the entry and reindexes the whole list under a fresh id.
void Missile_Index::Update_Unguarded(const Wopr_Type& wopr) {
  const Weapon_Manager& missiles = wopr.Missiles;
  const auto found = by_wopr_.find(&wopr);
  if (found != by_wopr_.end()) {
    Entry& entry = entries_[found->second];
    entry.seen = sync_;
    // The missiles seen are still there, others may follow.
    if (Saw(entry, missiles)) {
      if (entry.known < missiles.size()) Index_From(found->second, missiles);
      return;
    }
    Kill(entry);
    by_wopr_.erase(found);
  }
  Index_From(New_Entry(wopr), missiles);
}

std::uint32_t Missile_Index::New_Entry(const Wopr_Type& wopr) {
  // None marks absent ids and slots, so real ids stay below it.
  if (entries_.size() >= None) throw Range_Error("missile index full");
  const auto id = static_cast<std::uint32_t>(entries_.size());
  entries_.emplace_back();
  Entry& entry = entries_.back();
  entry.wopr = &wopr;
  entry.version = wopr.Missiles.Version();
  entry.seen = sync_;
  by_wopr_.emplace(&wopr, id);
  return id;
}

// Each new missile takes the next slot, with now[slot] holding its place in the list. A missile
// whose position cannot be prepared keeps a None slot and makes the entry untestable. Only
// prepared missiles count as standing.
void Missile_Index::Index_From(std::uint32_t id, const Weapon_Manager& missiles) {
  Entry& entry = entries_[id];
  Position_Groups<Slot> groups;
  groups.Reserve(missiles.size() - entry.known);
  for (std::size_t j = entry.known; j < missiles.size(); ++j) {
    const auto slot = static_cast<std::uint32_t>(entry.now.size());
    try {
      groups.Add(Prepare_Point(missiles[j].Position), {id, slot});
      entry.now.push_back(static_cast<std::uint32_t>(j));
    } catch (const Range_Error&) {
      // Launches that could meet it take the literal path, which fails there.
      entry.testable = false;
      entry.now.push_back(None);
    }
  }
  entry.known = missiles.size();
  entry.standing += groups.Added();
  standing_ += groups.Added();
  Add_Segment(groups);
}

// The id stays, so slots filed in segments still name it; Merge skips them once wopr is null.
void Missile_Index::Kill(Entry& entry) noexcept {
  standing_ -= entry.standing;
  entry.standing = 0;
  entry.wopr = nullptr;
  entry.now = std::vector<std::uint32_t>();  // frees the storage, as "= {}" would not
  ++dead_entries_;
}

void Missile_Index::Forget(const Wopr_Type& wopr) noexcept {
  const auto found = by_wopr_.find(&wopr);
  if (found == by_wopr_.end()) return;
  Kill(entries_[found->second]);
  by_wopr_.erase(found);
}

// Unlike Kill, this keeps now, so Hand_Over can read the captured missiles' slots.
std::uint32_t Missile_Index::Detach(const Wopr_Type& wopr) noexcept {
  const auto found = by_wopr_.find(&wopr);
  if (found == by_wopr_.end()) return None;
  const std::uint32_t id = found->second;
  Entry& entry = entries_[id];
  standing_ -= entry.standing;
  entry.wopr = nullptr;
  ++dead_entries_;
  by_wopr_.erase(found);
  return id;
}

// Each block's n taken missiles must be the next n at the front of wopr's list, starting at
// offset; the rest of the list is indexed afresh. A check that throws after entries have changed
// still clears the index.
void Missile_Index::Hand_Over(const Wopr_Type& wopr, const std::vector<Block>& blocks) {
  try {
    Forget(wopr);
    const std::uint32_t id = New_Entry(wopr);
    std::size_t slots = 0;
    for (const Block& block : blocks) {
      if (block.entry >= id) throw Range_Error("missile index: hand-over of no entry");
      slots += entries_[block.entry].now.size();
    }
    entries_[id].now.reserve(slots);
    std::size_t offset = 0;
    for (const Block& block : blocks) {
      Entry& from = entries_[block.entry];
      Entry& to = entries_[id];
      // Both run in increasing order: one walk pairs them. A missile taken
      // must have a slot (a launch only captures from WOPRs it could test).
      std::size_t next = 0;
      std::size_t displaced = 0;
      // Each old slot appends exactly one new slot, so old slot s becomes base+s; for example,
      // base 5 turns slot 2 into 7.
      const auto base = static_cast<std::uint32_t>(to.now.size());
      for (const std::uint32_t place : from.now) {
        if (place != None && next < block.taken.size() && block.taken[next] == place) {
          const auto now = static_cast<std::uint32_t>(offset + next++);
          // Relies on displaced rising by place; a captured missile whose point a blast took out
          // stands again.
          for (; displaced < block.displaced.size() && block.displaced[displaced].place < place;
               ++displaced) {
          }
          if (displaced < block.displaced.size() && block.displaced[displaced].place == place) {
            const Point_Handle at = block.displaced[displaced].point;
            segments_[at.segment]->index.Stand_Again(at.place);
          }
          to.now.push_back(now);
          ++to.standing;
        } else {
          to.now.push_back(None);
        }
      }
      if (next != block.taken.size() || from.forward != None || from.wopr != nullptr) {
        throw Range_Error("missile index: hand-over of missiles it does not hold");
      }
      from.forward = id;
      from.base = base;
      from.now = std::vector<std::uint32_t>();
      from.standing = 0;
      offset += block.taken.size();
    }
    Entry& entry = entries_[id];
    entry.known = offset;
    standing_ += entry.standing;
    if (offset > wopr.Missiles.size()) throw Range_Error("missile index: hand-over past the list");
    Index_From(id, wopr.Missiles);
    Tidy();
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
  return wopr.Missiles.size() - entry.known;
}

// Answers None unless the entry matches the list and holds every missile, so a launch tests only
// an index that is in step.
std::uint32_t Missile_Index::Entry_Of(const Wopr_Type& wopr) const {
  const auto found = by_wopr_.find(&wopr);
  if (found == by_wopr_.end()) return None;
  const Entry& entry = entries_[found->second];
  if (!Saw(entry, wopr.Missiles) || entry.known != wopr.Missiles.size()) return None;
  return found->second;
}

// lost is by place in the list before it shrank, and kept counts the survivors before the current
// place. For example, lost {0,1,0} with now {0,1,2} becomes now {0,None,1}.
void Missile_Index::Compacted(const Wopr_Type& wopr, const std::vector<char>& lost) noexcept {
  const auto found = by_wopr_.find(&wopr);
  if (found == by_wopr_.end()) return;
  Entry& entry = entries_[found->second];
  // The places still held grow with the slots, so one walk along the list
  // renumbers them.
  std::size_t place = 0;
  std::size_t kept = 0;
  for (std::uint32_t& index : entry.now) {
    if (index == None) continue;
    for (; place < index; ++place) kept += lost[place] == 0 ? 1 : 0;
    if (lost[place] != 0) {
      index = None;
      --entry.standing;
      --standing_;
    } else {
      index = static_cast<std::uint32_t>(kept++);
    }
    ++place;
  }
  // The slots of lost missiles stay, as None.
  entry.version = wopr.Missiles.Version();
  entry.known = wopr.Missiles.size();
}

// Merging while the segment before holds at most twice the last keeps the segments few: 100 and 40
// stay; adding 50 merges 40 and 50 into 90, then 100 ≤ 180 merges again.
void Missile_Index::Add_Segment(Position_Groups<Slot>& groups) {
  if (groups.Added() == 0) return;
  const std::size_t added = groups.Added();
  segments_.push_back(
      std::make_unique<Segment>(std::move(groups), 0, Blast_Index::Search::Always));
  occupants_ += added;
  while (segments_.size() >= 2 && segments_[segments_.size() - 2]->groups.Occupants() <=
                                      2 * segments_.back()->groups.Occupants()) {
    Merge(segments_.size() - 2);
  }
}

// The new segment is built before any old one goes, so a storage failure leaves segments_
// unchanged; occupants_ loses all the old occupants and gains only the survivors.
void Missile_Index::Merge(std::size_t first, const std::vector<std::uint32_t>* renumber) {
  Position_Groups<Slot> groups;
  std::size_t dropped = 0;
  for (std::size_t s = first; s < segments_.size(); ++s) {
    const Segment& segment = *segments_[s];
    dropped += segment.groups.Occupants();
    for (std::uint32_t place = 0; place < segment.index.size(); ++place) {
      // Nothing indexed stands at a position taken out (see Blast).
      if (!segment.index.Standing(place)) continue;
      for (const Slot& slot : segment.groups.At(place)) {
        const Slot at = Resolve(slot);
        const Entry& entry = entries_[at.entry];
        if (entry.wopr == nullptr || entry.now[at.slot] == None) continue;
        groups.Add(segment.index.Point(place),
                   {renumber != nullptr ? (*renumber)[at.entry] : at.entry, at.slot});
      }
    }
  }
  std::unique_ptr<Segment> merged;
  const std::size_t added = groups.Added();
  if (added != 0) {
    merged = std::make_unique<Segment>(std::move(groups), 0, Blast_Index::Search::Always);
  }
  segments_.resize(first);
  occupants_ -= dropped;
  if (merged) {
    segments_.push_back(std::move(merged));
    occupants_ += added;
  }
}

// For example, with tolerated 0 and 100 standing of 250 occupants, 150 are gone, which exceeds
// 100, so everything is rebuilt.
void Missile_Index::Tidy() {
  const std::size_t gone = occupants_ - standing_;
  if (gone <= standing_ + tolerated_ && dead_entries_ <= 2 * by_wopr_.size() + tolerated_ / 64) {
    return;
  }
  // The entries still known are numbered anew, the forgotten ones dropped.
  std::vector<std::uint32_t> renumber(entries_.size(), None);
  std::uint32_t next = 0;
  // Detached and forwarded entries map to None; Merge resolves each slot before renumbering it, so
  // forwarded slots reach the live entry.
  for (const auto& [wopr, id] : by_wopr_) renumber[id] = next++;
  Merge(0, &renumber);
  std::vector<Entry> kept(next);
  for (std::size_t old = 0; old < entries_.size(); ++old) {
    if (renumber[old] != None) kept[renumber[old]] = std::move(entries_[old]);
  }
  entries_ = std::move(kept);
  for (auto& [wopr, id] : by_wopr_) id = renumber[id];
  dead_entries_ = 0;
}

Missile_Index::Counts Missile_Index::Count() const {
  Counts counts;
  for (const auto& segment : segments_) counts.points += segment->index.size();
  counts.occupants = occupants_;
  counts.standing = standing_;
  counts.segments = segments_.size();
  return counts;
}

}  // namespace Kalvern::Database

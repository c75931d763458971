#include "database/launch/city_index.hpp"

#include <algorithm>
#include <new>
#include <optional>

#include "database/launch/position_groups.hpp"

namespace Kalvern::Database {
namespace {

// Room for one more element, growing geometrically, so that the push_back
// after it cannot fail.
template <class Vector>
void Room_For_One(Vector& items) {
  if (items.size() == items.capacity()) items.reserve(2 * items.capacity() + 16);
}

}  // namespace

City_Index::City_Index() = default;
City_Index::~City_Index() = default;

// Everything that needs storage comes first; a failure leaves nothing of
// the record behind.
std::uint32_t City_Index::Add_Record(const Nation_Type* record) {
  const auto id = static_cast<std::uint32_t>(records_.size());
  std::uint32_t point = None;
  std::uint64_t key = 0;
  bool new_point = false;
  std::vector<std::uint32_t> first;  // the records of a new point
  try {
    const Blast_Point prepared = Prepare_Point(record->Position);
    key = Point_Key(prepared);
    const auto found = point_of_key_.find(key);
    if (found != point_of_key_.end()) {
      point = found->second;
      Room_For_One(records_at_[point]);
    } else {
      point = static_cast<std::uint32_t>(points_.size());
      new_point = true;
      Room_For_One(points_);
      Room_For_One(records_at_);
      first.reserve(1);
      first.push_back(id);
      points_.push_back(prepared);  // within its room: cannot fail
    }
  } catch (const Range_Error&) {
    point = None;  // the blast test refuses it: only a literal launch may meet it
  }
  try {
    Room_For_One(records_);
    id_of_.emplace(record, id);
    if (new_point) {
      try {
        point_of_key_.emplace(key, point);
      } catch (...) {
        id_of_.erase(record);
        throw;
      }
    }
  } catch (...) {
    if (new_point) points_.pop_back();
    throw;
  }
  records_.push_back({point});
  if (new_point) {
    records_at_.push_back(std::move(first));
    stale_ = true;
  } else if (point != None) {
    records_at_[point].push_back(id);
  }
  return id;
}

std::span<const std::uint32_t> City_Index::Ids_Of(const Nation_Manager& list) {
  const std::span<const Nation_Type* const> storage = list.Storage();
  if (std::equal(storage.begin(), storage.end(), last_records_.begin(), last_records_.end())) {
    return last_ids_;
  }
  // The blocks first: no record known here may be freed and its address
  // taken by another.
  for (const auto& block : list.Owners()) {
    if (std::find(owners_.begin(), owners_.end(), block) == owners_.end()) {
      owners_.push_back(block);
    }
  }
  std::vector<std::uint32_t> ids;
  ids.reserve(storage.size());
  for (const Nation_Type* record : storage) {
    const auto found = id_of_.find(record);
    ids.push_back(found != id_of_.end() ? found->second : Add_Record(record));
  }
  std::vector<const Nation_Type*> records(storage.begin(), storage.end());
  last_ids_.swap(ids);
  last_records_.swap(records);
  return last_ids_;
}

// Lists are mostly the table as entered, untouched since: comparing
// addresses costs less than looking each record up.
std::span<const std::uint32_t> City_Index::Known_Ids(const Nation_Manager& list) const noexcept {
  const std::span<const Nation_Type* const> storage = list.Storage();
  if (!storage.empty() &&
      std::equal(storage.begin(), storage.end(), last_records_.begin(), last_records_.end())) {
    return last_ids_;
  }
  return {};
}

void City_Index::Enter(Nation_Manager& list) {
  if (Holds(list)) return;
  const std::span<const std::uint32_t> ids = Ids_Of(list);
  notes_.Make_Room(1);
  for (const std::uint32_t id : ids) {
    Record& record = records_[id];
    ++record.holders;
    if (record.point == None) ++untestable_;
  }
  entries_ += ids.size();
  // A version of its own: copies of it entered elsewhere are counted apart.
  list.Renew();
  notes_.Put(list.Version(), blasts_);
  // Cities reached before may stand in the new list.
  if (index_ && !stale_) {
    for (const std::uint32_t place : fallen_) index_->Stand_Again(place);
  }
  fallen_.clear();
}

void City_Index::Bring_Up_To_Date(Nation_Manager& list, Copies copies) noexcept {
  const std::uint64_t version = list.Version();
  std::uint64_t* const note = notes_.Find(version);
  if (note == nullptr) return;
  const std::uint64_t since = *note;
  if (since == blasts_) return;
  std::size_t removed = 0;
  if (last_reach_ > since) {
    const std::span<const std::uint32_t> ids = Known_Ids(list);
    std::size_t i = 0;
    removed = list.Keep_If([&](const Nation_Type& city) {
      if (!ids.empty()) return records_[ids[i++]].reached <= since;
      const auto found = id_of_.find(&city);
      return found == id_of_.end() || records_[found->second].reached <= since;
    });
  }
  const bool reversed = (blasts_ - since) % 2 == 1;
  if (removed == 0 && !reversed) {
    *note = blasts_;  // unchanged: every copy is exact now too
    return;
  }
  if (reversed) list.Reverse();
  list.Renew();
  if (copies == Copies::Kept) {
    try {
      notes_.Make_Room(1);
    } catch (const std::bad_alloc&) {
      // Copies lose their note rather than this list.
    }
    if (notes_.Put(list.Version(), blasts_)) return;
  }
  notes_.Move(version, list.Version(), blasts_);
}

void City_Index::Leave(std::span<const Nation_Manager* const> lists) noexcept {
  // The notes of the lists that left go; the lists' blast counts first.
  const auto since_of = [&](const Nation_Manager& list) {
    const std::uint64_t* const note = notes_.Find(list.Version());
    return note != nullptr ? std::optional<std::uint64_t>(*note) : std::nullopt;
  };
  for (std::size_t i = 0; i < lists.size();) {
    const std::size_t first = i;
    const Nation_Manager& list = *lists[i++];
    const std::optional<std::uint64_t> since = since_of(list);
    if (!since) continue;
    const std::span<const std::uint32_t> ids = Known_Ids(list);
    if (!ids.empty()) {
      while (i < lists.size() && since_of(*lists[i]) == since &&
             Known_Ids(*lists[i]).data() == ids.data()) {
        ++i;
      }
      Leave_Ids(ids, *since, static_cast<std::uint32_t>(i - first));
    } else {
      for (const Nation_Type* const record : list.Storage()) {
        const auto found = id_of_.find(record);
        if (found != id_of_.end()) Leave_Ids({&found->second, 1}, *since, 1);
      }
    }
    for (std::size_t j = first; j < i; ++j) notes_.Erase(lists[j]->Version());
  }
}

void City_Index::Leave_Ids(std::span<const std::uint32_t> ids, std::uint64_t since,
                           std::uint32_t times) noexcept {
  for (const std::uint32_t id : ids) {
    Record& record = records_[id];
    // A city reached since was taken from every list holding it then.
    if (record.reached > since) continue;
    const std::uint32_t gone = std::min(times, record.holders);
    record.holders -= gone;
    entries_ -= gone;
    if (record.point == None) untestable_ -= gone;
  }
}

void City_Index::Forget_Lists() noexcept {
  notes_.Clear();
  for (Record& record : records_) record.holders = 0;
  entries_ = 0;
  untestable_ = 0;
}

void City_Index::Build() {
  auto index = std::make_unique<Blast_Index>(points_, 0, Blast_Index::Search::Always);
  std::vector<std::uint32_t> point_at = index->Order();
  index->Forget_Order();
  index_ = std::move(index);
  point_at_.swap(point_at);
  fallen_.clear();
  stale_ = false;
}

void City_Index::Search_New_Points() noexcept {
  if (!stale_ && index_) return;
  try {
    Build();
  } catch (const std::bad_alloc&) {
  } catch (const Range_Error&) {
  }
}

void City_Index::Begin() {
  hits_.clear();
  if (stale_ || !index_) Build();
}

void City_Index::Blast(const Blast_Threshold& blast, std::uint32_t ordinal) {
  index_->Blast(blast, [&](std::uint32_t place) { hits_.push_back({place, ordinal}); });
}

void City_Index::Reserve() {
  const std::size_t needed = fallen_.size() + hits_.size();
  if (needed > fallen_.capacity()) fallen_.reserve(std::max(needed, 2 * fallen_.capacity()));
}

void City_Index::Commit(std::size_t blasts) noexcept {
  for (const Hit& hit : hits_) {
    const std::uint64_t blast = blasts_ + hit.ordinal + 1;
    for (const std::uint32_t id : records_at_[point_at_[hit.place]]) {
      Record& record = records_[id];
      entries_ -= record.holders;
      record.holders = 0;
      record.reached = blast;
    }
    last_reach_ = std::max(last_reach_, blast);
    fallen_.push_back(hit.place);
  }
  hits_.clear();
  blasts_ += blasts;
}

void City_Index::Abandon() noexcept {
  hits_.clear();
  stale_ = true;  // points taken out by the blasts stand again
}

}  // namespace Kalvern::Database

// Prepared positions grouped by what the blast test sees of them, each group
// with whatever stands there: equal positions share one verdict per blast.
// Not thread safe.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <span>
#include <vector>

#include "core/kalvern.hpp"
#include "database/launch/blast_index.hpp"

namespace Kalvern::Database {

// The verdicts depend on the rounded angles alone (the sine and cosine derive
// from the latitude).
inline std::uint64_t Point_Key(const Blast_Point& point) {
  return std::uint64_t{std::bit_cast<std::uint32_t>(point.Lat)} << 32 |
         std::bit_cast<std::uint32_t>(point.Lon);
}

template <class Occupant>
class Position_Groups {
 public:
  void Reserve(std::size_t count) { entries_.reserve(count); }
  void Add(const Blast_Point& point, Occupant who) {
    entries_.push_back({Point_Key(point), point, who});
  }
  std::size_t Added() const { return entries_.size(); }

  // Groups the entries added, each group's occupants in no particular order;
  // then Points and At answer.
  void Group() {
    std::sort(entries_.begin(), entries_.end(),
              [](const Entry& left, const Entry& right) { return left.key < right.key; });
    occupants_.reserve(entries_.size());
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      if (i == 0 || entries_[i].key != entries_[i - 1].key) {
        points_.push_back(entries_[i].point);
        starts_.push_back(static_cast<std::uint32_t>(occupants_.size()));
      }
      occupants_.push_back(entries_[i].who);
    }
    starts_.push_back(static_cast<std::uint32_t>(occupants_.size()));
    entries_ = std::vector<Entry>();  // frees the storage, as "= {}" would not
  }

  const std::vector<Blast_Point>& Points() const { return points_; }

  // Numbers the groups anew: the group numbered k becomes the one that was
  // numbered order[k]. The points are dropped: the caller's index holds them.
  void Renumber(const std::vector<std::uint32_t>& order) {
    std::vector<std::uint32_t> starts;
    std::vector<Occupant> occupants;
    starts.reserve(starts_.size());
    occupants.reserve(occupants_.size());
    for (const std::uint32_t old : order) {
      starts.push_back(static_cast<std::uint32_t>(occupants.size()));
      const std::span<const Occupant> at = At(old);
      occupants.insert(occupants.end(), at.begin(), at.end());
    }
    starts.push_back(static_cast<std::uint32_t>(occupants.size()));
    starts_.swap(starts);
    occupants_.swap(occupants);
    points_ = std::vector<Blast_Point>();
  }

  std::span<const Occupant> At(std::uint32_t group) const {
    return {occupants_.data() + starts_[group], occupants_.data() + starts_[group + 1]};
  }
  std::size_t Occupants() const { return occupants_.size(); }

 private:
  struct Entry {
    std::uint64_t key;
    Blast_Point point;
    Occupant who;
  };
  std::vector<Entry> entries_;
  std::vector<Blast_Point> points_;
  std::vector<std::uint32_t> starts_;  // each group's first occupant, and the end
  std::vector<Occupant> occupants_;
};

// Positions grouped and their Blast_Index, numbered alike: the group at a
// place of the index holds what stands at that point.
template <class Occupant>
struct Indexed_Groups {
  // Groups `added` and indexes the groups (`blasts` and `search` as for
  // Blast_Index).
  Indexed_Groups(Position_Groups<Occupant> added, std::size_t blasts, Blast_Index::Search search)
      : groups(Grouped(std::move(added))), index(groups.Points(), blasts, search) {
    groups.Renumber(index.Order());
    index.Forget_Order();
  }

  Position_Groups<Occupant> groups;
  Blast_Index index;

 private:
  static Position_Groups<Occupant> Grouped(Position_Groups<Occupant> added) {
    added.Group();
    return added;
  }
};

}  // namespace Kalvern::Database

#include "database/armory.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <limits>
#include <vector>

#include "database/sorting_vector.hpp"

namespace Kalvern::Database {

Arm_Outcome Arm(Wopr_Manager& woprs, const Name_Text& name, const Missile_Type& missile,
                bool room) {
  const auto found = woprs.Find(name);
  if (!found) return Arm_Outcome::No_Wopr;
  Wopr_Type& wopr = woprs[*found];
  const double left = wopr.Charge - missile.Charge;
  const bool paid = left > 0.0;
  if (paid) {
    if (!room) return Arm_Outcome::No_Room;
    // Both checks come before any change, so a failed arming loses nothing:
    // the WOPR stays where it was, with its charge and without the missile.
    if (wopr.Missiles.size() >= Weapon_Manager::Max_Length) {
      throw Range_Error("missile list full");
    }
    if (!(left <= std::numeric_limits<double>::max())) throw Range_Error("charge out of range");
    wopr.Missiles.Append(missile);
    Set_Charge(wopr, left);
  }
  woprs.Move_To_End(*found);
  return paid ? Arm_Outcome::Armed : Arm_Outcome::Not_Paid;
}

namespace {

// Where each gathered missile comes from: the WOPRs that contribute, with the
// index of their first missile in the gathered list.
struct Contribution {
  std::size_t first;
  const Weapon_Manager* missiles;
};

// The contribution that holds a gathered index, found through a table of
// buckets of 2^shift indexes, each naming the part where it starts: most
// buckets lie within one part, and a search never spans more than the parts
// of one bucket.
class Part_Finder {
 public:
  Part_Finder(const std::vector<Contribution>& parts, std::size_t total) : parts_(parts) {
    // About four buckets a part, so that few buckets hold a part's start.
    const std::size_t wanted = std::bit_ceil(parts.size()) * 4;
    const int width = std::bit_width(total - 1);
    const int wanted_width = std::bit_width(wanted) - 1;
    shift_ = width > wanted_width ? width - wanted_width : 0;
    const std::size_t buckets = ((total - 1) >> shift_) + 1;
    starts_.resize(buckets + 1);
    std::size_t part = 0;
    for (std::size_t bucket = 0; bucket < buckets; ++bucket) {
      const std::size_t index = bucket << shift_;
      while (part + 1 < parts.size() && parts[part + 1].first <= index) ++part;
      starts_[bucket] = part;
    }
    starts_[buckets] = parts.size() - 1;
  }

  const Contribution& Holding(std::size_t index) const {
    const std::size_t bucket = index >> shift_;
    std::size_t low = starts_[bucket];
    std::size_t high = starts_[bucket + 1];  // its part holds the bucket's end
    while (low < high) {
      const std::size_t middle = (low + high + 1) / 2;
      if (parts_[middle].first <= index) {
        low = middle;
      } else {
        high = middle - 1;
      }
    }
    return parts_[low];
  }

 private:
  const std::vector<Contribution>& parts_;
  int shift_ = 0;
  std::vector<std::size_t> starts_;
};

// Picks are located a block at a time, and their memory asked for before any
// is copied: the reads of a block overlap instead of waiting one by one.
constexpr std::size_t Block = 64;

}  // namespace

// Only the first 40,000 of the rearrangement are answered, and the
// rearrangement depends on the total alone, so the gathered list is never
// built: a total beyond the largest missile list is answered like any other
// instead of failing the asker's session because of what others hold. The
// picks lie all over the world's memory; locating them is cheap, reading
// them is not, hence the blocks.
void Gather_Enemies(const Wopr_Manager& woprs, const Name_Text& name, Weapon_Manager& enemies) {
  enemies.Clear();
  std::vector<Contribution> parts;
  std::size_t total = 0;
  for (std::size_t i = 0; i < woprs.size(); ++i) {
    const Wopr_Type& wopr = woprs[i];
    if (wopr.Name == name || wopr.Missiles.empty()) continue;
    parts.push_back({total, &wopr.Missiles});
    total += wopr.Missiles.size();
  }
  const std::size_t count = std::min(total, Max_Enemies);
  if (count == 0) return;
  enemies.Reserve(count);
  const Part_Finder finder(parts, total);
  Sorting_Vector::Sources sources(total, 0);
  std::array<const Missile_Type*, Block> picked{};
  for (std::size_t done = 0; done < count; done += Block) {
    const std::size_t size = std::min(Block, count - done);
    for (std::size_t k = 0; k < size; ++k) {
      const std::size_t source = sources.Next();
      const Contribution& part = finder.Holding(source);
      const Missile_Type* const missile = &(*part.missiles)[source - part.first];
      // A missile may straddle two cache lines.
      __builtin_prefetch(missile);
      __builtin_prefetch(reinterpret_cast<const char*>(missile) + sizeof(Missile_Type) - 1);
      picked[k] = missile;
    }
    for (std::size_t k = 0; k < size; ++k) enemies.Append(*picked[k]);
  }
}

void Gather_Enemies_Literal(const Wopr_Manager& woprs, const Name_Text& name,
                            Weapon_Manager& enemies) {
  enemies.Clear();
  Weapon_Manager gathered;
  const std::size_t last = woprs.size();
  for (std::size_t i = 0; i < last; ++i) {
    if (!(woprs[i].Name == name)) gathered.Append(woprs[i].Missiles);
  }
  Sorting_Vector::Sort(gathered);
  if (!gathered.empty()) {
    const std::size_t n = std::min(gathered.size(), Max_Enemies);
    for (std::size_t i = 0; i < n; ++i) enemies.Append(gathered[i]);
  }
}

}  // namespace Kalvern::Database

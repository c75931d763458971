// The launch computed per distinct verdict.
//
// Cities never change and every list is filtered by position alone, so each
// blast needs one verdict per distinct city record, and a city once inside a
// blast is gone from every list that was alive then; the lists themselves are
// filtered once at the end (each blast reversed them, so they are reversed
// once more when the number of blasts is odd), after every allocation. Missiles and WOPRs are
// tested in the literal order and what the blasts do is recorded first: the lines and counts follow
// only once everything that needs storage has been taken. Positions are prepared once. Nothing can
// fail inside the blasts because every position is checked first; when one is out of range the
// literal path runs instead.
#include <algorithm>
#include <cstring>
#include <limits>
#include <span>
#include <unordered_map>
#include <vector>

#include "blast_threshold.hpp"
#include "launch_steps.hpp"

namespace Kalvern::Database::Launch_Steps {
namespace {

// The distinct city records of every list, prepared, with their verdicts.
class City_Verdicts {
 public:
  // The index of the id sequence of `list` (its records in storage order).
  // Throws Range_Error for a position out of range.
  std::size_t Add_List(const Nation_Manager& list) {
    const std::span<const Nation_Type* const> storage = list.Storage();
    // Lists are mostly copies of one table filtered alike: compare with the
    // sequences seen last before hashing every record.
    for (std::size_t back = 0; back < std::min<std::size_t>(recent_.size(), 4); ++back) {
      const Seen& seen = recent_[recent_.size() - 1 - back];
      if (seen.records.size() == storage.size() &&
          std::equal(storage.begin(), storage.end(), seen.records.begin())) {
        return seen.sequence;
      }
    }
    std::vector<std::uint32_t> ids;
    ids.reserve(storage.size());
    for (const Nation_Type* record : storage) {
      const auto [where, added] = id_of_.try_emplace(record, points_.size());
      if (added) points_.push_back(Prepare_Point(record->Position));
      ids.push_back(where->second);
    }
    sequences_.push_back(std::move(ids));
    recent_.push_back({storage, sequences_.size() - 1});
    return sequences_.size() - 1;
  }

  void Start() {
    hit_.assign(points_.size(), 0);
    standing_.resize(points_.size());
    for (std::size_t id = 0; id < points_.size(); ++id) {
      standing_[id] = static_cast<std::uint32_t>(id);
    }
  }

  // Marks the cities inside the blast that no earlier blast reached.
  void Blast(const Blast_Threshold& blast) {
    std::size_t kept = 0;
    for (const std::uint32_t id : standing_) {
      if (blast.Reaches(points_[id])) {
        hit_[id] = 1;
      } else {
        standing_[kept++] = id;
      }
    }
    standing_.resize(kept);
  }

  // Removes from `list` every city reached by a blast; `sequence` is what
  // Add_List answered for it.
  void Filter(Nation_Manager& list, std::size_t sequence) const {
    const std::vector<std::uint32_t>& ids = sequences_[sequence];
    if (std::none_of(ids.begin(), ids.end(), [&](std::uint32_t id) { return hit_[id] != 0; })) {
      return;
    }
    std::size_t i = 0;
    list.Keep_If([&](const Nation_Type&) { return hit_[ids[i++]] == 0; });
  }

 private:
  struct Seen {
    std::span<const Nation_Type* const> records;
    std::size_t sequence;
  };

  std::unordered_map<const Nation_Type*, std::uint32_t> id_of_;
  std::vector<Blast_Point> points_;
  std::vector<std::vector<std::uint32_t>> sequences_;
  std::vector<Seen> recent_;
  std::vector<char> hit_;
  std::vector<std::uint32_t> standing_;  // ids no blast has reached yet
};

// Another WOPR while the blasts fall on it.
struct Target {
  struct Missile_Point {
    Blast_Point point;
    std::uint32_t index;  // in the WOPR's Missiles
  };

  Wopr_Type* wopr;
  Blast_Point position;
  std::vector<Missile_Point> standing;  // its missiles not destroyed yet, in order
  std::size_t cities;                   // its sequence in City_Verdicts
  bool lost_missiles = false;
  bool destroyed = false;
};

}  // namespace

bool Fire_Fast(Wopr_Manager& woprs, Launcher& launcher) {
  Wopr_Type& W = launcher.W;
  const std::size_t n = W.Missiles.size();
  City_Verdicts cities;
  std::vector<Blast_Threshold> blasts;
  std::vector<Target> targets;
  std::size_t own_cities = 0;
  std::size_t enemy_missiles = 0;
  try {
    blasts.reserve(n);
    for (const Missile_Type& missile : W.Missiles) {
      blasts.emplace_back(Prepare_Point(missile.Target), Radius_Of(missile));
    }
    own_cities = cities.Add_List(W.Nations);
    targets.reserve(woprs.size());
    for (std::size_t i = 0; i < woprs.size(); ++i) {
      Wopr_Type& other = woprs[i];
      Target target{&other, Prepare_Point(other.Position), {}, cities.Add_List(other.Nations)};
      target.standing.reserve(other.Missiles.size());
      for (std::size_t j = 0; j < other.Missiles.size(); ++j) {
        target.standing.push_back(
            {Prepare_Point(other.Missiles[j].Position), static_cast<std::uint32_t>(j)});
      }
      enemy_missiles += other.Missiles.size();
      targets.push_back(std::move(target));
    }
  } catch (const Range_Error&) {
    return false;  // a position out of range: some blast test may fail
  }
  // Counts that could pass their largest value fail in the literal order.
  constexpr std::int64_t Top = std::numeric_limits<std::int32_t>::max();
  if (W.Destroyed_Missiles + static_cast<std::int64_t>(enemy_missiles) > Top ||
      W.Destroyed_Woprs + static_cast<std::int64_t>(woprs.size()) > Top) {
    return false;
  }

  cities.Start();
  // What the blasts do, in the literal order: a destroyed missile, or null for
  // a destroyed WOPR. Nothing is printed or counted before the end is known.
  std::vector<const Missile_Type*> events;
  std::vector<std::size_t> destroyed;  // targets, in the order they were destroyed
  std::size_t captured = launcher.Captured.size();
  for (const Blast_Threshold& blast : blasts) {
    cities.Blast(blast);
    for (std::size_t t = 0; t < targets.size(); ++t) {
      Target& target = targets[t];
      if (target.destroyed) continue;
      std::size_t kept = 0;
      for (const Target::Missile_Point& missile : target.standing) {
        if (blast.Reaches(missile.point)) {
          events.push_back(&target.wopr->Missiles[missile.index]);
          target.lost_missiles = true;
        } else {
          target.standing[kept++] = missile;
        }
      }
      target.standing.resize(kept);
      if (blast.Reaches(target.position)) {
        target.standing.resize(Capturable(captured, target.standing.size()));
        captured += target.standing.size();
        events.push_back(nullptr);
        destroyed.push_back(t);
        target.destroyed = true;
      }
    }
  }

  // Whatever needs storage comes first, so that running out of it leaves the
  // registry as it was and loses no missile; the changes after the lines
  // cannot fail. A destroyed WOPR's missiles stand as its last blast left them.
  Weapon_Manager taken;  // the last destroyed first, before earlier captures
  taken.Reserve(captured);
  for (auto t = destroyed.rbegin(); t != destroyed.rend(); ++t) {
    const Target& target = targets[*t];
    for (const Target::Missile_Point& missile : target.standing) {
      taken.Append(target.wopr->Missiles[missile.index]);
    }
  }
  taken.Append(launcher.Captured);
  std::vector<Weapon_Manager> survivors(targets.size());
  for (std::size_t t = 0; t < targets.size(); ++t) {
    const Target& target = targets[t];
    if (target.destroyed || !target.lost_missiles) continue;
    survivors[t].Reserve(target.standing.size());
    for (const Target::Missile_Point& missile : target.standing) {
      survivors[t].Append(target.wopr->Missiles[missile.index]);
    }
  }
  Make_Room_For_Captures(launcher, taken.size());

  for (const Missile_Type* event : events) {
    if (event != nullptr) {
      Missile_Destroyed(W, *event);
    } else {
      Wopr_Destroyed(W);
      Wopr_Destroyed_Done();
    }
  }

  // Every list was rebuilt in reverse by each blast it went through.
  const bool reverse = n % 2 == 1;
  cities.Filter(W.Nations, own_cities);
  if (reverse) W.Nations.Reverse();
  for (std::size_t t = 0; t < targets.size(); ++t) {
    Target& target = targets[t];
    if (target.destroyed) continue;
    Wopr_Type& other = *target.wopr;
    cities.Filter(other.Nations, target.cities);
    if (reverse) other.Nations.Reverse();
    if (target.lost_missiles) other.Missiles.Swap(survivors[t]);
  }
  woprs.Keep_If([&](std::size_t i, const Wopr_Type&) { return !targets[i].destroyed; });
  launcher.Captured.Swap(taken);
  launcher.Committed = launcher.Captured.size();
  return true;
}

}  // namespace Kalvern::Database::Launch_Steps

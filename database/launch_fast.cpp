// The launch computed per distinct position, at the cost of what the blasts
// reach.
//
// The other WOPRs' missiles are in the Missile_Index, kept from one launch to
// the next; the distinct city records and the WOPRs themselves, far fewer,
// are prepared for each launch. Positions that prepare alike share one point
// and so one verdict per blast. A blast asks the indexes for the points near
// its centre and gives each the exact verdict of the blast test; a point
// reached leaves the index, since whatever stood there is gone from then on
// (missiles the launcher captured there come back when they are handed over
// to it). A blast equal to an earlier one (centre and least Sum_Produit)
// therefore reaches nothing new and is skipped.
//
// Cities never change and every list is filtered by position alone, so a city
// once reached is gone from every list that was alive then; the lists are
// filtered once at the end (each blast reversed them, so they are reversed once
// more when the number of blasts is odd). The missiles and WOPRs one blast
// reaches are put in the literal order: registry order, each WOPR's missiles in
// list order before the WOPR itself. Lines and counts follow only once
// everything that needs storage has been taken, and go out in blocks. Nothing
// can fail inside the blasts because every position is checked first; when
// one is out of range the literal path runs instead.
#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "blast_index.hpp"
#include "missile_index.hpp"
#include "position_groups.hpp"
#include "blast_threshold.hpp"
#include "launch_steps.hpp"

namespace Kalvern::Database::Launch_Steps {
namespace {

// The distinct city records of every list, prepared, and which were reached.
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

  const std::vector<Blast_Point>& Points() const { return points_; }

  void Hit(std::uint32_t id) {
    if (hit_.empty()) hit_.assign(points_.size(), 0);
    hit_[id] = 1;
  }

  // Removes from `list` every city a blast reached; `sequence` is what
  // Add_List answered for it.
  void Filter(Nation_Manager& list, std::size_t sequence) const {
    if (hit_.empty()) return;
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
};

// What stands at a position: a city (target City, index its city id), a
// missile of another WOPR (its target and its index in that WOPR's list) or
// the WOPR itself (index Itself).
struct Occupant {
  static constexpr std::uint32_t City = std::numeric_limits<std::uint32_t>::max();
  static constexpr std::uint32_t Itself = std::numeric_limits<std::uint32_t>::max();
  std::uint32_t target;
  std::uint32_t index;
};

// An occupant as one number, in the literal order of one blast: registry
// order, a WOPR's missiles in order, then the WOPR. A blast's reached are
// sorted by it.
std::uint64_t Key_Of(const Occupant& who) {
  return std::uint64_t{who.target} << 32 | who.index;
}
Occupant Occupant_Of(std::uint64_t key) {
  return {static_cast<std::uint32_t>(key >> 32), static_cast<std::uint32_t>(key)};
}

using Positions = Position_Groups<Occupant>;

// A blast's centre and least Sum_Produit: equal ones reach the same points.
struct Blast_Key {
  std::uint64_t center;
  std::uint32_t least_sum;
  friend bool operator==(const Blast_Key&, const Blast_Key&) = default;
};
struct Blast_Key_Hash {
  std::size_t operator()(const Blast_Key& key) const {
    return std::hash<std::uint64_t>()(key.center * 0x9E3779B97F4A7C15ULL ^ key.least_sum);
  }
};
Blast_Key Key_Of(const Blast_Threshold& blast) {
  return {Point_Key(blast.Center()), std::bit_cast<std::uint32_t>(blast.Least_Sum())};
}

// Another WOPR while the blasts fall on it.
struct Target {
  Wopr_Type* wopr;
  std::size_t cities;       // its sequence in City_Verdicts
  std::size_t lost = 0;     // missiles destroyed
  std::vector<char> gone;   // by place in its list, once one is destroyed
  bool destroyed = false;
  std::vector<std::uint32_t> captured;  // its missiles taken when destroyed
  // Its missiles at positions a blast reached after it was destroyed.
  std::vector<Missile_Index::Displaced> displaced;

  bool Lost(std::size_t place) const { return !gone.empty() && gone[place] != 0; }
};

// The blasts, from the first checks to the changed registry. Any failure once
// the blasts have begun leaves the index out of step with the registry.
bool Fire(Wopr_Manager& woprs, Launcher& launcher, Missile_Index& index) {
  Wopr_Type& W = launcher.W;
  const std::size_t n = W.Missiles.size();
  index.Sync(woprs);
  City_Verdicts cities;
  std::vector<Blast_Threshold> blasts;
  std::vector<Target> targets;
  std::vector<std::uint32_t> target_of(index.Entries(), Missile_Index::None);
  Positions positions;  // the cities and the WOPRs themselves
  std::size_t own_cities = 0;
  std::size_t enemy_missiles = 0;
  try {
    blasts.reserve(n);
    for (const Missile_Type& missile : W.Missiles) {
      blasts.emplace_back(Prepare_Point(missile.Target), Radius_Of(missile));
    }
    own_cities = cities.Add_List(W.Nations);
    targets.reserve(woprs.size());
    positions.Reserve(woprs.size());
    for (std::size_t i = 0; i < woprs.size(); ++i) {
      Wopr_Type& other = woprs[i];
      const std::uint32_t entry = index.Entry_Of(other);
      if (entry == Missile_Index::None || !index.Testable(entry)) return false;
      const auto t = static_cast<std::uint32_t>(i);
      target_of[entry] = t;
      targets.push_back({&other, cities.Add_List(other.Nations), 0, {}, false, {}, {}});
      positions.Add(Prepare_Point(other.Position), {t, Occupant::Itself});
      enemy_missiles += other.Missiles.size();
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
  for (std::size_t c = 0; c < cities.Points().size(); ++c) {
    positions.Add(cities.Points()[c], {Occupant::City, static_cast<std::uint32_t>(c)});
  }
  Indexed_Groups<Occupant> places(std::move(positions), blasts.size(),
                                  Blast_Index::Search::For_Blasts);

  // What the blasts do, in the literal order: a destroyed missile, or null for
  // a destroyed WOPR. Nothing is printed or counted before the end is known.
  std::vector<const Missile_Type*> events;
  std::vector<std::size_t> destroyed;  // targets, in the order they were destroyed
  std::size_t captured = launcher.Captured.size();
  std::unordered_set<Blast_Key, Blast_Key_Hash> earlier;
  std::vector<std::uint64_t> reached;  // Key_Of each occupant reached
  for (const Blast_Threshold& blast : blasts) {
    if (!earlier.insert(Key_Of(blast)).second) continue;  // reaches nothing new
    reached.clear();
    places.index.Blast(blast, [&](std::uint32_t point) {
      for (const Occupant& who : places.groups.At(point)) {
        if (who.target == Occupant::City) {
          cities.Hit(who.index);
        } else if (!targets[who.target].destroyed) {
          reached.push_back(Key_Of(who));
        }
      }
    });
    index.Blast(blast, [&](std::uint32_t entry, std::uint32_t place,
                           Missile_Index::Point_Handle point) {
      const std::uint32_t t = target_of[entry];
      if (t == Missile_Index::None) return;
      if (targets[t].destroyed) {
        targets[t].displaced.push_back({place, point});  // captured, or gone with its WOPR
      } else {
        reached.push_back(Key_Of(Occupant{t, place}));
      }
    });
    std::sort(reached.begin(), reached.end());
    for (const std::uint64_t key : reached) {
      const Occupant who = Occupant_Of(key);
      Target& target = targets[who.target];
      if (target.destroyed) continue;  // earlier in this blast
      const Weapon_Manager& missiles = target.wopr->Missiles;
      if (who.index != Occupant::Itself) {
        if (target.gone.empty()) target.gone.assign(missiles.size(), 0);
        target.gone[who.index] = 1;
        ++target.lost;
        events.push_back(&missiles[who.index]);
        continue;
      }
      // Its missiles still standing are captured, the first ones that fit.
      const std::size_t taken = Capturable(captured, missiles.size() - target.lost);
      target.captured.reserve(taken);
      for (std::size_t j = 0; target.captured.size() < taken; ++j) {
        if (!target.Lost(j)) target.captured.push_back(static_cast<std::uint32_t>(j));
      }
      captured += taken;
      events.push_back(nullptr);
      destroyed.push_back(who.target);
      target.destroyed = true;
    }
  }

  // Whatever needs storage comes first, so that running out of it leaves the
  // registry as it was and loses no missile; the changes after the lines
  // cannot fail (the survivors' lists shrink in place).
  Weapon_Manager taken;  // the last destroyed first, before earlier captures
  taken.Reserve(captured);
  for (auto t = destroyed.rbegin(); t != destroyed.rend(); ++t) {
    const Target& target = targets[*t];
    for (const std::uint32_t j : target.captured) taken.Append(target.wopr->Missiles[j]);
  }
  taken.Append(launcher.Captured);
  Make_Room_For_Captures(launcher, taken.size());
  launcher.Handed.clear();
  launcher.Handed.reserve(destroyed.size());

  {
    Line_Batch lines;
    // The destroyed missiles lie all over the registry's lists: their
    // positions are fetched a few lines ahead of their turn.
    constexpr std::size_t Ahead = 16;
    for (std::size_t e = 0; e < events.size(); ++e) {
      if (e + Ahead < events.size()) __builtin_prefetch(events[e + Ahead]);
      const Missile_Type* event = events[e];
      if (event != nullptr) {
        Missile_Destroyed(W, *event, lines);
      } else {
        Wopr_Destroyed(W, lines);
        Wopr_Destroyed_Done(lines);
      }
    }
    lines.Flush();
  }

  // Every list was rebuilt in reverse by each blast it went through.
  const bool reverse = n % 2 == 1;
  cities.Filter(W.Nations, own_cities);
  if (reverse) W.Nations.Reverse();
  // The captured missiles stay in the index, handed over to the launcher.
  for (auto t = destroyed.rbegin(); t != destroyed.rend(); ++t) {
    Target& target = targets[*t];
    std::sort(target.displaced.begin(), target.displaced.end());
    launcher.Handed.push_back(
        {index.Detach(*target.wopr), std::move(target.captured), std::move(target.displaced)});
  }
  for (std::size_t t = 0; t < targets.size(); ++t) {
    Target& target = targets[t];
    if (target.destroyed) continue;
    Wopr_Type& other = *target.wopr;
    cities.Filter(other.Nations, target.cities);
    if (reverse) other.Nations.Reverse();
    if (target.lost != 0) {
      std::size_t place = 0;  // in place: nothing to allocate, nothing to fail
      other.Missiles.Keep_If([&](const Missile_Type&) { return !target.Lost(place++); });
      index.Compacted(other, target.gone);
    }
  }
  woprs.Keep_If([&](std::size_t i, const Wopr_Type&) { return !targets[i].destroyed; });
  launcher.Captured.Swap(taken);
  launcher.Committed = launcher.Captured.size();
  return true;
}

}  // namespace

bool Fire_Fast(Wopr_Manager& woprs, Launcher& launcher, Missile_Index& index) {
  try {
    return Fire(woprs, launcher, index);
  } catch (...) {
    index.Clear();
    throw;
  }
}

}  // namespace Kalvern::Database::Launch_Steps

// The launch computed per distinct position, at the cost of what the blasts
// reach.
//
// The other WOPRs' missiles are in the Missile_Index and the cities of every
// list in the City_Index, both kept from one launch to the next; the WOPRs
// themselves, far fewer, are prepared for each launch. Positions that prepare
// alike share one point and so one verdict per blast. A blast asks the
// indexes for the points near its centre and gives each the exact verdict of
// the blast test; a point reached leaves the index, since whatever stood
// there is gone from then on (missiles the launcher captured there come back
// when they are handed over to it). A blast equal to an earlier one (centre
// and least Sum_Produit) therefore reaches nothing new and is skipped.
//
// The lists of cities are not touched: the City_Index notes which cities the
// blasts reached, and a list is brought up to date when it is read. The
// missiles and WOPRs one blast reaches are put in the literal order: registry
// order, each WOPR's missiles in list order before the WOPR itself. Lines and
// counts follow only once everything that needs storage has been taken, and
// go out in blocks. Nothing can fail inside the blasts because every position
// is checked first; when one is out of range the literal path runs instead.
#include <algorithm>
#include <bit>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "database/launch/blast_index.hpp"
#include "database/launch/blast_threshold.hpp"
#include "database/launch/city_index.hpp"
#include "database/launch/launch_steps.hpp"
#include "database/launch/missile_index.hpp"
#include "database/launch/position_groups.hpp"

namespace Kalvern::Database::Launch_Steps {
namespace {

// What stands at a position: a missile of another WOPR (its target and its
// index in that WOPR's list) or the WOPR itself (index Itself).
struct Occupant {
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

// Up to this many blasts test every WOPR standing: grouping and indexing the
// WOPRs' positions costs more than that (as for Blast_Index's tree).
constexpr std::size_t Few_Blasts = 48;

// A blast's centre and least Sum_Produit: equal ones reach the same points.
struct Blast_Key {
  std::uint64_t center;
  std::uint32_t least_sum;
  friend auto operator<=>(const Blast_Key&, const Blast_Key&) = default;
};
Blast_Key Key_Of(const Blast_Threshold& blast) {
  return {Point_Key(blast.Center()), std::bit_cast<std::uint32_t>(blast.Least_Sum())};
}

// Per blast, whether an earlier one has its key: one sort of the launch's
// blasts rather than a set grown blast by blast.
std::vector<char> Repeated(const std::vector<Blast_Threshold>& blasts) {
  std::vector<std::pair<Blast_Key, std::uint32_t>> keys;
  keys.reserve(blasts.size());
  for (std::size_t b = 0; b < blasts.size(); ++b) {
    keys.emplace_back(Key_Of(blasts[b]), static_cast<std::uint32_t>(b));
  }
  std::sort(keys.begin(), keys.end());
  std::vector<char> repeated(blasts.size(), 0);
  for (std::size_t k = 1; k < keys.size(); ++k) {
    if (keys[k].first == keys[k - 1].first) repeated[keys[k].second] = 1;
  }
  return repeated;
}

// Another WOPR while the blasts fall on it.
struct Target {
  Wopr_Type* wopr;
  std::uint32_t entry;  // in the missile index
  // The places in its list of its missiles destroyed, as they were; in
  // increasing order once it is destroyed or its list shrinks. What a
  // launch costs a list it hits follows what was hit, not the list's length.
  std::vector<std::uint32_t> gone;
  bool destroyed = false;
  std::vector<std::uint32_t> captured;  // its missiles taken when destroyed
  // Its missiles at positions a blast reached after it was destroyed.
  std::vector<Missile_Index::Displaced> displaced;
};

// The blasts, from the first checks to the changed registry. Any failure once
// the blasts have begun leaves the index out of step with the registry.
bool Fire(Wopr_Manager& woprs, Launcher& launcher, Missile_Index& index, City_Index& cities) {
  Wopr_Type& W = launcher.W;
  const std::size_t n = W.Missiles.size();
  index.Sync(woprs);
  std::vector<Blast_Threshold> blasts;
  std::vector<Target> targets;
  std::vector<std::uint32_t> target_of(index.Entries(), Missile_Index::None);
  // By entry, whether its WOPR was destroyed: what the index asks most, kept
  // in a few cache lines.
  std::vector<char> entry_destroyed(index.Entries(), 0);
  const bool few = n <= Few_Blasts;
  Positions positions;          // the WOPRs themselves, for many blasts
  std::vector<Blast_Point> at;  // each target's position, for a few
  std::size_t enemy_missiles = 0;
  try {
    blasts.reserve(n);
    for (const Missile_Type& missile : W.Missiles) {
      blasts.emplace_back(Prepare_Point(missile.Target), Radius_Of(missile));
    }
    cities.Enter(W.Nations);
    targets.reserve(woprs.size());
    if (few) {
      at.reserve(woprs.size());
    } else {
      positions.Reserve(woprs.size());
    }
    for (std::size_t i = 0; i < woprs.size(); ++i) {
      Wopr_Type& other = woprs[i];
      const std::uint32_t entry = index.Entry_Of(other);
      if (entry == Missile_Index::None || !index.Testable(entry)) return false;
      const auto t = static_cast<std::uint32_t>(i);
      target_of[entry] = t;
      cities.Enter(other.Nations);
      targets.push_back({&other, entry, {}, false, {}, {}});
      if (few) {
        at.push_back(Prepare_Point(other.Position));
      } else {
        positions.Add(Prepare_Point(other.Position), {t, Occupant::Itself});
      }
      enemy_missiles += other.Missiles.size();
    }
    if (!cities.Testable()) return false;
    cities.Begin();
  } catch (const Range_Error&) {
    return false;  // a position out of range: some blast test may fail
  }
  // Counts that could pass their largest value fail in the literal order.
  constexpr std::int64_t Top = std::numeric_limits<std::int32_t>::max();
  if (W.Destroyed_Missiles + static_cast<std::int64_t>(enemy_missiles) > Top ||
      W.Destroyed_Woprs + static_cast<std::int64_t>(woprs.size()) > Top) {
    return false;
  }
  std::optional<Indexed_Groups<Occupant>> places;
  if (!few) places.emplace(std::move(positions), blasts.size(), Blast_Index::Search::For_Blasts);

  // What the blasts do, in the literal order: a destroyed missile, or null for
  // a destroyed WOPR. Nothing is printed or counted before the end is known.
  std::vector<const Missile_Type*> events;
  // At most one per missile and WOPR: room taken at once, its pages present,
  // where growing would copy and fault them in again.
  Reserve_To_Fill(events, enemy_missiles + woprs.size());
  std::vector<std::size_t> destroyed;  // targets, in the order they were destroyed
  std::size_t captured = launcher.Captured.size();
  const std::vector<char> repeated = Repeated(blasts);
  // Points where only missiles of WOPRs already destroyed stand stay so for
  // the rest of the launch: found once, later blasts pass them by.
  Missile_Index::Stay_Marks staying = index.Begin_Staying();
  std::vector<std::uint64_t> reached;         // Key_Of each occupant reached
  std::vector<std::uint64_t> standing_marks;  // a bit per place of a WOPR destroyed
  for (std::size_t b = 0; b < blasts.size(); ++b) {
    const Blast_Threshold& blast = blasts[b];
    if (repeated[b] != 0) continue;  // reaches nothing new
    reached.clear();
    cities.Blast(blast, static_cast<std::uint32_t>(b));
    if (places) {
      places->index.Blast(blast, [&](std::uint32_t point) {
        for (const Occupant& who : places->groups.At(point)) {
          if (!targets[who.target].destroyed) reached.push_back(Key_Of(who));
        }
      });
    } else {
      // A WOPR reached is destroyed in this blast: those standing are the
      // ones not destroyed, as the index would leave them.
      for (std::size_t t = 0; t < at.size(); ++t) {
        if (!targets[t].destroyed && blast.Reaches(at[t])) {
          reached.push_back(Key_Of(Occupant{static_cast<std::uint32_t>(t), Occupant::Itself}));
        }
      }
    }
    // Where only missiles of WOPRs destroyed earlier stand, the launcher
    // captured them (or they went with their WOPR, and leave when it is
    // handed over): the position stays in the index as it is.
    const auto stays = [&](std::uint32_t entry) { return entry_destroyed[entry] != 0; };
    index.Blast(
        blast, stays,
        [&](std::uint32_t entry, std::uint32_t place, Missile_Index::Point_Handle point) {
          const std::uint32_t t = target_of[entry];
          if (t == Missile_Index::None) return;
          if (targets[t].destroyed) {
            targets[t].displaced.push_back({place, point});  // captured, or gone with its WOPR
          } else {
            reached.push_back(Key_Of(Occupant{t, place}));
          }
        },
        &staying);
    std::sort(reached.begin(), reached.end());
    for (const std::uint64_t key : reached) {
      const Occupant who = Occupant_Of(key);
      Target& target = targets[who.target];
      if (target.destroyed) continue;  // earlier in this blast
      const Weapon_Manager& missiles = target.wopr->Missiles;
      if (who.index != Occupant::Itself) {
        // Room for many at the first: most WOPRs a launch hits lose many.
        if (target.gone.empty()) target.gone.reserve(std::min<std::size_t>(missiles.size(), 1024));
        target.gone.push_back(who.index);  // reached once: its point is taken out
        events.push_back(&missiles[who.index]);
        continue;
      }
      // Its missiles still standing are captured, the first ones that fit.
      const std::size_t taken = Capturable(captured, missiles.size() - target.gone.size());
      target.captured.reserve(taken);
      Standing_Places(target.gone, missiles.size(), taken, standing_marks, target.captured);
      captured += taken;
      events.push_back(nullptr);
      destroyed.push_back(who.target);
      target.destroyed = true;
      entry_destroyed[target.entry] = 1;
    }
  }

  // Whatever needs storage comes first, so that running out of it leaves the
  // registry as it was and loses no missile; the changes after the lines
  // cannot fail (the survivors' lists shrink in place).
  Weapon_Manager taken;  // the last destroyed first, before earlier captures
  taken.Reserve_To_Fill(captured);
  for (auto t = destroyed.rbegin(); t != destroyed.rend(); ++t) {
    const Target& target = targets[*t];
    taken.Append_Picked(target.wopr->Missiles, target.captured);
  }
  taken.Append(launcher.Captured);
  // No room for the captures in the launcher's list: until the last step
  // below none is committed, and after it nothing can fail before the list
  // becomes the launcher's.
  launcher.Handed.clear();
  launcher.Handed.reserve(destroyed.size());
  std::vector<const Nation_Manager*> leaving;
  leaving.reserve(destroyed.size());
  cities.Reserve();
  // Marks for the survivors' losses, each place lost once (its point taken out).
  std::size_t longest = 0;
  for (const Target& target : targets) {
    if (!target.destroyed && target.gone.size() >= Marked_From) {
      longest = std::max(longest, target.wopr->Missiles.size());
    }
  }
  std::vector<std::uint64_t> marks((longest + 63) / 64);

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

  // The lists stay as they are: the city index tells what they hold now.
  cities.Commit(n);
  // The captured missiles stay in the index, handed over to the launcher.
  for (auto t = destroyed.rbegin(); t != destroyed.rend(); ++t) {
    Target& target = targets[*t];
    leaving.push_back(&target.wopr->Nations);
    std::sort(target.displaced.begin(), target.displaced.end());
    launcher.Handed.push_back(
        {index.Detach(*target.wopr), std::move(target.captured), std::move(target.displaced)});
  }
  cities.Leave(leaving);
  for (std::size_t t = 0; t < targets.size(); ++t) {
    Target& target = targets[t];
    if (target.destroyed) continue;
    Wopr_Type& other = *target.wopr;
    if (!target.gone.empty()) {
      // In place: nothing to allocate, nothing to fail.
      In_Order(target.gone, marks);
      other.Missiles.Erase_At(target.gone);
      index.Compacted(other, target.gone);
    }
  }
  woprs.Keep_If([&](std::size_t i, const Wopr_Type&) { return !targets[i].destroyed; });
  launcher.Captured.Swap(taken);
  launcher.Committed = launcher.Captured.size();
  return true;
}

}  // namespace

namespace {

// Sets each place's bit in `marks`; answers the greatest place (0 for none).
std::uint32_t Mark_Places(const std::vector<std::uint32_t>& places,
                          std::vector<std::uint64_t>& marks) noexcept {
  std::uint32_t last = 0;
  for (const std::uint32_t place : places) {
    marks[place >> 6] |= std::uint64_t{1} << (place & 63U);
    last = std::max(last, place);
  }
  return last;
}

}  // namespace

// A walk through the marks' words costs less than sorting so many places.
void In_Order(std::vector<std::uint32_t>& places, std::vector<std::uint64_t>& marks) noexcept {
  if (places.size() < Marked_From) {
    std::sort(places.begin(), places.end());
    return;
  }
  const std::uint32_t last = Mark_Places(places, marks);
  std::size_t k = 0;
  for (std::uint32_t word = 0; word <= last >> 6; ++word) {
    for (std::uint64_t bits = marks[word]; bits != 0; bits &= bits - 1) {
      places[k++] = word << 6 | static_cast<std::uint32_t>(std::countr_zero(bits));
    }
    marks[word] = 0;
  }
}

// The lost places marked, then the standing ones read off the words' clear
// bits: no sort, and a word of 64 places at a time.
void Standing_Places(const std::vector<std::uint32_t>& lost, std::size_t size, std::size_t count,
                     std::vector<std::uint64_t>& marks, std::vector<std::uint32_t>& standing) {
  const std::size_t words = (size + 63) / 64;
  if (marks.size() < words) marks.resize(words);
  Mark_Places(lost, marks);
  for (std::size_t word = 0; word < words && count > 0; ++word) {
    std::uint64_t free = ~marks[word];
    // Places past the end are not there to stand.
    if (word + 1 == words && size % 64 != 0) free &= (std::uint64_t{1} << (size % 64)) - 1;
    for (; free != 0 && count > 0; free &= free - 1, --count) {
      standing.push_back(static_cast<std::uint32_t>(word << 6) +
                         static_cast<std::uint32_t>(std::countr_zero(free)));
    }
  }
  for (const std::uint32_t place : lost) marks[place >> 6] = 0;
}

bool Fire_Fast(Wopr_Manager& woprs, Launcher& launcher, Missile_Index& index, City_Index& cities) {
  try {
    return Fire(woprs, launcher, index, cities);
  } catch (...) {
    index.Clear();
    cities.Abandon();
    throw;
  }
}

}  // namespace Kalvern::Database::Launch_Steps

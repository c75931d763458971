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
#include <variant>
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

// Two ways of one step: finding the WOPRs a blast reaches among those still
// standing (standing(target)), each reported as reach(target). Both take
// every WOPR's position (Add, in registry order) before the first blast.

// Up to Few_Blasts blasts, each tests every WOPR standing: grouping and
// indexing the WOPRs' positions costs more than that (as for Blast_Index's
// tree).
class Each_Wopr {
 public:
  static constexpr std::size_t Few_Blasts = 48;

  void Reserve(std::size_t woprs) { at_.reserve(woprs); }
  void Add(const Blast_Point& position) { at_.push_back(position); }
  void Ready(std::size_t /*blasts*/) {}
  template <class Standing, class Reach>
  void Blast(const Blast_Threshold& blast, Standing standing, Reach reach) {
    for (std::size_t t = 0; t < at_.size(); ++t) {
      const auto target = static_cast<std::uint32_t>(t);
      if (standing(target) && blast.Reaches(at_[t])) reach(target);
    }
  }

 private:
  std::vector<Blast_Point> at_;  // by target
};

// More blasts search the WOPRs' positions, grouped alike, in a Blast_Index,
// where a position reached leaves: a WOPR reached is destroyed.
class Indexed_Woprs {
 public:
  void Reserve(std::size_t woprs) { positions_.Reserve(woprs); }
  void Add(const Blast_Point& position) {
    positions_.Add(position, static_cast<std::uint32_t>(positions_.Added()));
  }
  void Ready(std::size_t blasts) {
    places_.emplace(std::move(positions_), blasts, Blast_Index::Search::For_Blasts);
  }
  template <class Standing, class Reach>
  void Blast(const Blast_Threshold& blast, Standing standing, Reach reach) {
    places_->index.Blast(blast, [&](std::uint32_t point) {
      for (const std::uint32_t target : places_->groups.At(point)) {
        if (standing(target)) reach(target);
      }
    });
  }

 private:
  Position_Groups<std::uint32_t> positions_;  // until Ready
  std::optional<Indexed_Groups<std::uint32_t>> places_;
};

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

// One fast launch: its state from phase to phase, and one method per phase.
// Prepare checks everything a blast will test and enters the lists; Blast
// finds what each blast reaches, in the literal order, changing the indexes
// but nothing the registry shows; Reserve takes all the storage the rest
// needs; Print writes the lines and adds the launcher's counts; Commit
// changes the registry and the indexes and cannot fail. Any failure before
// Commit leaves the registry as it was and the indexes out of step with it
// (Fire_Fast drops them).
class Fast_Launch {
 public:
  Fast_Launch(Wopr_Manager& woprs, Launcher& launcher, Missile_Index& index,
              City_Index& cities) noexcept
      : woprs_(woprs), launcher_(launcher), index_(index), cities_(cities) {}

  // False, having changed nothing in the registry, when some position a
  // blast would test is out of range or a count could overflow.
  bool Prepare();
  void Blast();
  void Reserve();
  void Print();
  void Commit() noexcept;

 private:
  // Fills reached_ with Key_Of each occupant `blast` reaches, unsorted.
  void Reach(const Blast_Threshold& blast);
  // Puts what one blast reached (reached_) into events_, in the literal order.
  void Resolve(std::vector<std::uint64_t>& standing_marks);

  Wopr_Manager& woprs_;
  Launcher& launcher_;
  Missile_Index& index_;
  City_Index& cities_;

  // Prepare.
  std::vector<Blast_Threshold> blasts_;   // one per fired missile, in order
  std::vector<Target> targets_;           // by registry place
  std::vector<std::uint32_t> target_of_;  // by missile index entry
  // By entry, whether its WOPR was destroyed: what the index asks most, kept
  // in a few cache lines.
  std::vector<char> entry_destroyed_;
  std::variant<Each_Wopr, Indexed_Woprs> finder_;
  std::size_t enemy_missiles_ = 0;
  // Blast.
  // What the blasts do, in the literal order: a destroyed missile, or null
  // for a destroyed WOPR. Nothing is printed or counted before the end is
  // known.
  std::vector<const Missile_Type*> events_;
  std::vector<std::size_t> destroyed_;  // targets, in the order they were destroyed
  std::size_t captured_ = 0;            // by the launcher in all, earlier launches' included
  std::vector<std::uint64_t> reached_;  // by the blast under way
  // Reserve.
  Weapon_Manager taken_;                        // the last destroyed first, before earlier captures
  std::vector<const Nation_Manager*> leaving_;  // the destroyed's lists of cities
  std::vector<std::uint64_t> marks_;            // a bit per place of the longest survivor hit
};

bool Fast_Launch::Prepare() {
  index_.Sync(woprs_);
  target_of_.assign(index_.Entries(), Missile_Index::None);
  entry_destroyed_.assign(index_.Entries(), 0);
  const Wopr_Type& W = launcher_.W;
  if (W.Missiles.size() > Each_Wopr::Few_Blasts) finder_.emplace<Indexed_Woprs>();
  try {
    blasts_.reserve(W.Missiles.size());
    for (const Missile_Type& missile : W.Missiles) {
      blasts_.emplace_back(Prepare_Point(missile.Target), Radius_Of(missile));
    }
    cities_.Enter(launcher_.W.Nations);
    targets_.reserve(woprs_.size());
    std::visit([&](auto& finder) { finder.Reserve(woprs_.size()); }, finder_);
    for (std::size_t i = 0; i < woprs_.size(); ++i) {
      Wopr_Type& other = woprs_[i];
      const std::uint32_t entry = index_.Entry_Of(other);
      if (entry == Missile_Index::None || !index_.Testable(entry)) return false;
      target_of_[entry] = static_cast<std::uint32_t>(i);
      cities_.Enter(other.Nations);
      targets_.push_back({&other, entry, {}, false, {}, {}});
      const Blast_Point position = Prepare_Point(other.Position);
      std::visit([&](auto& finder) { finder.Add(position); }, finder_);
      enemy_missiles_ += other.Missiles.size();
    }
    if (!cities_.Testable()) return false;
    cities_.Begin();
  } catch (const Range_Error&) {
    return false;  // a position out of range: some blast test may fail
  }
  // Counts that could pass their largest value fail in the literal order.
  constexpr std::int64_t Top = std::numeric_limits<std::int32_t>::max();
  if (W.Destroyed_Missiles + static_cast<std::int64_t>(enemy_missiles_) > Top ||
      W.Destroyed_Woprs + static_cast<std::int64_t>(woprs_.size()) > Top) {
    return false;
  }
  std::visit([&](auto& finder) { finder.Ready(blasts_.size()); }, finder_);
  return true;
}

void Fast_Launch::Blast() {
  // At most one per missile and WOPR: room taken at once, its pages present,
  // where growing would copy and fault them in again.
  Reserve_To_Fill(events_, enemy_missiles_ + woprs_.size());
  captured_ = launcher_.Captured.size();
  const std::vector<char> repeated = Repeated(blasts_);
  // Points where only missiles of WOPRs already destroyed stand stay so for
  // the rest of the launch: found once, later blasts pass them by.
  Missile_Index::Stay_Marks staying = index_.Begin_Staying();
  std::vector<std::uint64_t> standing_marks;  // a bit per place of a WOPR destroyed
  for (std::size_t b = 0; b < blasts_.size(); ++b) {
    if (repeated[b] != 0) continue;  // reaches nothing new
    const Blast_Threshold& blast = blasts_[b];
    cities_.Blast(blast, static_cast<std::uint32_t>(b));
    reached_.clear();
    std::visit(
        [&](auto& finder) {
          finder.Blast(
              blast, [&](std::uint32_t t) { return !targets_[t].destroyed; },
              [&](std::uint32_t t) {
                reached_.push_back(Key_Of(Occupant{t, Occupant::Itself}));
              });
        },
        finder_);
    // Where only missiles of WOPRs destroyed earlier stand, the launcher
    // captured them (or they went with their WOPR, and leave when it is
    // handed over): the position stays in the index as it is.
    const auto stays = [&](std::uint32_t entry) { return entry_destroyed_[entry] != 0; };
    index_.Blast(
        blast, stays,
        [&](std::uint32_t entry, std::uint32_t place, Missile_Index::Point_Handle point) {
          const std::uint32_t t = target_of_[entry];
          if (t == Missile_Index::None) return;
          if (targets_[t].destroyed) {
            targets_[t].displaced.push_back({place, point});  // captured, or gone with its WOPR
          } else {
            reached_.push_back(Key_Of(Occupant{t, place}));
          }
        },
        &staying);
    Resolve(standing_marks);
  }
}

void Fast_Launch::Resolve(std::vector<std::uint64_t>& standing_marks) {
  std::sort(reached_.begin(), reached_.end());
  for (const std::uint64_t key : reached_) {
    const Occupant who = Occupant_Of(key);
    Target& target = targets_[who.target];
    if (target.destroyed) continue;  // earlier in this blast
    const Weapon_Manager& missiles = target.wopr->Missiles;
    if (who.index != Occupant::Itself) {
      // Room for many at the first: most WOPRs a launch hits lose many.
      if (target.gone.empty()) target.gone.reserve(std::min<std::size_t>(missiles.size(), 1024));
      target.gone.push_back(who.index);  // reached once: its point is taken out
      events_.push_back(&missiles[who.index]);
      continue;
    }
    // Its missiles still standing are captured, the first ones that fit.
    const std::size_t taken = Capturable(captured_, missiles.size() - target.gone.size());
    target.captured.reserve(taken);
    Standing_Places(target.gone, missiles.size(), taken, standing_marks, target.captured);
    captured_ += taken;
    events_.push_back(nullptr);
    destroyed_.push_back(who.target);
    target.destroyed = true;
    entry_destroyed_[target.entry] = 1;
  }
}

// Whatever needs storage comes here, so that running out of it leaves the
// registry as it was and loses no missile.
void Fast_Launch::Reserve() {
  taken_.Reserve_To_Fill(captured_);
  for (auto t = destroyed_.rbegin(); t != destroyed_.rend(); ++t) {
    const Target& target = targets_[*t];
    taken_.Append_Picked(target.wopr->Missiles, target.captured);
  }
  taken_.Append(launcher_.Captured);
  // No room for the captures in the launcher's list: until Commit none is
  // committed, and after it nothing can fail before the list becomes the
  // launcher's. The blocks handed over and the lists leaving are filled in
  // place by Commit.
  launcher_.Handed.clear();
  launcher_.Handed.resize(destroyed_.size());
  leaving_.resize(destroyed_.size());
  for (const std::size_t t : destroyed_) {
    std::sort(targets_[t].displaced.begin(), targets_[t].displaced.end());
  }
  cities_.Reserve();
  // Marks for the survivors' losses, each place lost once (its point taken out).
  std::size_t longest = 0;
  for (const Target& target : targets_) {
    if (!target.destroyed && target.gone.size() >= Marked_From) {
      longest = std::max(longest, target.wopr->Missiles.size());
    }
  }
  marks_.resize((longest + 63) / 64);
}

// The counts it adds were checked against their largest value by Prepare.
void Fast_Launch::Print() {
  Wopr_Type& W = launcher_.W;
  Line_Batch lines;
  // The destroyed missiles lie all over the registry's lists: their
  // positions are fetched a few lines ahead of their turn.
  constexpr std::size_t Ahead = 16;
  for (std::size_t e = 0; e < events_.size(); ++e) {
    if (e + Ahead < events_.size()) __builtin_prefetch(events_[e + Ahead]);
    const Missile_Type* event = events_[e];
    if (event != nullptr) {
      Missile_Destroyed(W, *event, lines);
    } else {
      Wopr_Destroyed(W, lines);
      Wopr_Destroyed_Done(lines);
    }
  }
  lines.Flush();
}

// Everything here is noexcept and takes no storage: the survivors' lists
// shrink in place, the lists of cities stay as they are (the city index tells
// what they hold now) and the captured missiles stay in the missile index,
// handed over to the launcher.
void Fast_Launch::Commit() noexcept {
  cities_.Commit(blasts_.size());
  for (std::size_t k = 0; k < destroyed_.size(); ++k) {
    Target& target = targets_[destroyed_[destroyed_.size() - 1 - k]];
    leaving_[k] = &target.wopr->Nations;
    Missile_Index::Block& block = launcher_.Handed[k];
    block.entry = index_.Detach(*target.wopr);
    block.taken.swap(target.captured);
    block.displaced.swap(target.displaced);
  }
  cities_.Leave(leaving_);
  for (Target& target : targets_) {
    if (target.destroyed || target.gone.empty()) continue;
    In_Order(target.gone, marks_);
    target.wopr->Missiles.Erase_At(target.gone);
    index_.Compacted(*target.wopr, target.gone);
  }
  woprs_.Keep_If([&](std::size_t i, const Wopr_Type&) noexcept { return !targets_[i].destroyed; });
  launcher_.Captured.Swap(taken_);
  launcher_.Committed = launcher_.Captured.size();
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
  Fast_Launch launch(woprs, launcher, index, cities);
  try {
    if (!launch.Prepare()) return false;
    launch.Blast();
    launch.Reserve();
    launch.Print();
  } catch (...) {
    index.Clear();
    cities.Abandon();
    throw;
  }
  launch.Commit();
  return true;
}

}  // namespace Kalvern::Database::Launch_Steps

// Pieces shared by the literal and the fast launch: the launcher's state while
// its missiles fly, the progress lines and the counters. Internal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/kalvern.hpp"
#include "database/launch/city_index.hpp"
#include "database/launch/missile_index.hpp"
#include "database/wopr_manager.hpp"

namespace Kalvern::Database::Launch_Steps {

// The launcher, out of the registry while its missiles fly. It keeps its own
// allocation, and the registry keeps room for it, so that putting it back
// after a failure needs no storage (which may be what ran out).
struct Launcher {
  explicit Launcher(std::unique_ptr<Wopr_Type> node) noexcept : Node(std::move(node)), W(*Node) {}

  std::unique_ptr<Wopr_Type> Node;  // empty once W is back in the registry
  Wopr_Type& W;
  // Missiles taken from destroyed WOPRs, the last destroyed first.
  Weapon_Manager Captured;
  // How many missiles at the end of Captured come from completed blasts; the
  // rest come from a registry pass that has not been committed yet.
  std::size_t Committed = 0;
  // Where the fast launch took Captured from, in its order, for the index.
  std::vector<Missile_Index::Block> Handed;
};

// Makes room in W's Missiles for its own missiles and `captured` more, so
// that a launcher put back after a failure receives what it captured without
// allocating. Call before the captures are committed.
void Make_Room_For_Captures(Launcher& launcher, std::size_t captured);

// The blast radius of a fired missile.
inline float Radius_Of(const Missile_Type& missile) {
  return Blast_Radius(missile.Charge);
}

// counter += amount, or Range_Error when the result passes 2,147,483,647.
void Add_Count(std::int32_t& counter, std::size_t amount);

// Destroys another player's missile: its lines and the launcher's count.
void Missile_Destroyed(Wopr_Type& W, const Missile_Type& missile);
// The first line of a destroyed WOPR and the launcher's count.
void Wopr_Destroyed(Wopr_Type& W);
// The line after a destroyed WOPR's missiles were captured.
void Wopr_Destroyed_Done();
// The same, their lines collected in a batch.
void Missile_Destroyed(Wopr_Type& W, const Missile_Type& missile, Line_Batch& lines);
void Wopr_Destroyed(Wopr_Type& W, Line_Batch& lines);
void Wopr_Destroyed_Done(Line_Batch& lines);

// How many of `offered` missiles a captured list of `held` missiles can still
// take. A launch never fails because of what it captures: the missiles beyond
// what one list holds are destroyed with their WOPR (not captured, no line, no
// count), the first ones of the WOPR's list being kept, as if the rest had
// never been armed. Otherwise one player could park WOPRs full of missiles at
// another's target and make that WOPR unable to launch for good.
inline std::size_t Capturable(std::size_t held, std::size_t offered) {
  const std::size_t limit = Weapon_Manager::Max_Length;
  const std::size_t room = held < limit ? limit - held : 0;
  return offered < room ? offered : room;
}

// Lists losing this many missiles or more in a fast launch put their places
// in order by marking them, a bit per place, rather than by sorting them.
inline constexpr std::size_t Marked_From = 64;
// Puts `places`, distinct and each below 64 * marks.size(), in increasing
// order, as std::sort would; `marks` must come all clear and is left so.
void In_Order(std::vector<std::uint32_t>& places, std::vector<std::uint64_t>& marks) noexcept;
// Appends to `standing` the first `count` places below `size` that are not
// in `lost` (distinct places, in any order), in increasing order; `standing`
// must have room for them. `marks` grows to a bit per place when needed, and
// is left all clear.
void Standing_Places(const std::vector<std::uint32_t>& lost, std::size_t size, std::size_t count,
                     std::vector<std::uint64_t>& marks, std::vector<std::uint32_t>& standing);

// Fires the launcher's missiles one by one as written: one blast test for
// every city, missile and WOPR, with the nested failure lines.
void Fire_Literal(Wopr_Manager& woprs, Launcher& launcher);

// Fires them as Fire_Literal would, computing each distinct verdict once and
// finding the missiles a blast reaches through `index`, which it brings up to
// date first, and the cities through `cities`, which enters every list it
// does not hold. The lists of cities are left for `cities` to bring up to
// date. Returns false, having changed nothing in the registry, when some
// position it would test is out of range or a count could overflow: the
// literal path must then run so that the failure comes at the same test with
// the same lines. On a failure the index is left empty.
bool Fire_Fast(Wopr_Manager& woprs, Launcher& launcher, Missile_Index& index, City_Index& cities);

}  // namespace Kalvern::Database::Launch_Steps

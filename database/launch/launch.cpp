#include "database/launch/launch.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "database/launch/launch_steps.hpp"

namespace Kalvern::Database {

namespace Launch_Steps {

void Add_Count(std::int32_t& counter, std::size_t amount) {
  const std::int64_t sum = static_cast<std::int64_t>(counter) + static_cast<std::int64_t>(amount);
  if (amount > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()) ||
      sum > std::numeric_limits<std::int32_t>::max()) {
    throw Range_Error("count out of range");
  }
  counter = static_cast<std::int32_t>(sum);
}

void Make_Room_For_Captures(Launcher& launcher, std::size_t captured) {
  Weapon_Manager& missiles = launcher.W.Missiles;
  missiles.Reserve(missiles.size() +
                   std::min(captured, Weapon_Manager::Max_Length - missiles.size()));
}

namespace {

// A destroyed missile's first two lines, whole, before its position's.
constexpr std::string_view Missile_Lines = "Others missile destroyed\nMissile position : \n";
constexpr std::string_view Total_Missile_Label = "Total Missile  : ";

const std::string Wopr_Destroyed_Line = std::string(64, ' ') + "Others Wopr destroyed";
constexpr std::string_view Wopr_Destroyed_Done_Line = "Others Wopr destroyed done.";

}  // namespace

// Built in the batch, without a string per line: a launch may print millions.
void Missile_Destroyed(Wopr_Type& W, const Missile_Type& missile, Line_Batch& lines) {
  lines.Put_Written(Missile_Lines.size() + Image_Max_Bytes + 1, [&](char* out) {
    std::memcpy(out, Missile_Lines.data(), Missile_Lines.size());
    out = Write_Image(out + Missile_Lines.size(), missile.Position);
    *out++ = '\n';
    return out;
  });
  Add_Count(W.Destroyed_Missiles, 1);
  lines.Put_Written(Total_Missile_Label.size() + Decimal_Max_Bytes + 1, [&](char* out) {
    std::memcpy(out, Total_Missile_Label.data(), Total_Missile_Label.size());
    out = Write_Decimal(out + Total_Missile_Label.size(), W.Destroyed_Missiles);
    *out++ = '\n';
    return out;
  });
}

// The lines of a count that fails go out too, as the batch is destroyed.
void Missile_Destroyed(Wopr_Type& W, const Missile_Type& missile) {
  Line_Batch lines;
  Missile_Destroyed(W, missile, lines);
  lines.Flush();
}

void Wopr_Destroyed(Wopr_Type& W) {
  Put_Line(Wopr_Destroyed_Line);
  Add_Count(W.Destroyed_Woprs, 1);
}

void Wopr_Destroyed(Wopr_Type& W, Line_Batch& lines) {
  lines.Put(Wopr_Destroyed_Line);
  Add_Count(W.Destroyed_Woprs, 1);
}

void Wopr_Destroyed_Done() {
  Put_Line(Wopr_Destroyed_Done_Line);
}

void Wopr_Destroyed_Done(Line_Batch& lines) {
  lines.Put(Wopr_Destroyed_Done_Line);
}

}  // namespace Launch_Steps

namespace {

using Launch_Steps::Launcher;

// Puts a launcher whose launch failed back at the end of the registry. Its own
// missiles were not consumed; the missiles it captured in completed blasts
// would exist nowhere else, so it keeps them too, after its own. Allocates
// nothing: room for the captures and for the launcher itself was made before
// they were needed, so exhausted storage loses neither.
void Put_Back(Wopr_Manager& woprs, Launcher& launcher) {
  if (!launcher.Node) return;  // already back
  Wopr_Type& W = launcher.W;
  const std::size_t committed = std::min(launcher.Committed, launcher.Captured.size());
  const std::size_t room = Weapon_Manager::Max_Length - W.Missiles.size();
  const std::size_t given = std::min(committed, room);
  const auto& captured = launcher.Captured.Items();
  for (std::size_t i = captured.size() - committed; i < captured.size() - committed + given; ++i) {
    W.Missiles.Append(captured[i]);
  }
  try {
    Launch_Steps::Add_Count(W.Captured_Missiles, given);
  } catch (const Range_Error&) {
    // The count stays as it was rather than failing the put-back.
  }
  woprs.Append(std::move(launcher.Node));
}

// The index lets go of every list of the registry, and of the launcher's,
// each made exact first.
void Release(City_Index& cities, Wopr_Manager& woprs, Wopr_Type* launcher) noexcept {
  cities.Release([&](const auto& visit) {
    for (std::size_t i = 0; i < woprs.size(); ++i) visit(woprs[i].Nations);
    if (launcher != nullptr) visit(launcher->Nations);
  });
}

}  // namespace

void Launch(Wopr_Manager& woprs, const Name_Text& name, Launch_Method method, Missile_Index* index,
            City_Index* cities) {
  const auto found = woprs.Find(name);
  if (found) {
    // Indexes of its own come before the launcher leaves the registry: a
    // failure there leaves the world as it was.
    std::optional<Missile_Index> own;
    if (index == nullptr && method == Launch_Method::Fast) index = &own.emplace();
    std::optional<City_Index> own_cities;
    if (cities == nullptr) cities = &own_cities.emplace();
    Launcher launcher(woprs.Take(*found));
    Wopr_Type& W = launcher.W;
    bool literal = method == Launch_Method::Literal;
    try {
      if (!W.Missiles.empty()) {
        if (!literal && !Launch_Steps::Fire_Fast(woprs, launcher, *index, *cities)) literal = true;
        if (literal) {
          // It filters the lists itself: they must be exact before, and are
          // no longer what the city index noted after.
          Release(*cities, woprs, &W);
          Launch_Steps::Fire_Literal(woprs, launcher);
        }
        W.Missiles.Clear();
        W.Missiles.Swap(launcher.Captured);
        launcher.Committed = 0;
        Launch_Steps::Add_Count(W.Captured_Missiles, W.Missiles.size());
      }
      Set_Charge(W, W.Charge + Initial_Charge);
      woprs.Append(std::move(launcher.Node));
    } catch (...) {
      try {
        Put_Line(std::string(35, ' ') + "exception in database : launch all failled.");
      } catch (...) {
        // Storage ran out even for the line; the launcher must still go back.
      }
      Put_Back(woprs, launcher);
      if (own_cities) Release(*cities, woprs, launcher.Node ? &W : nullptr);
      throw;
    }
    if (own_cities) Release(*cities, woprs, nullptr);
    // The launcher's list is new: what it captured becomes its own in the
    // index. A literal launch may have changed any list.
    if (index != nullptr && !own) {
      try {
        if (literal) {
          index->Sync(woprs);
        } else {
          index->Hand_Over(W, launcher.Handed);
        }
      } catch (const std::bad_alloc&) {
        // The launch is done; the index, left empty, is built at the next one.
      }
    }
  }
  Put_Line("End Launch all");
}

}  // namespace Kalvern::Database

// tolmane-limits: what one client can make the server hold, and how long one
// launch holds the world's lock, measured on the world database directly with
// the bundled cities. Prints one line per figure; the figures behind
// docs/limits.md. Run from the repository root (or give the cities file).
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/kalvern.hpp"
#include "database/kalvern-database.hpp"
#include "encoding/encoding.hpp"
#include "server/population_loader.hpp"
#include "tools/load/string_format.hpp"

namespace {

using namespace Kalvern;
using Clock = std::chrono::steady_clock;
using Load::Format;

// Wall time of one run of work on the steady clock, in seconds.
double Seconds_Of(const std::function<void()>& work) {
  const auto start = Clock::now();
  work();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Name(0) is the launcher in Build; names 1 to Woprs are the other WOPRs, and Name(Count - 1) is
// the last one Memory_Figures registers.
Name_Text Name(int i) {
  return To_Text<32>(Format("player-%06d", i));
}

// Series entries fill these fields in order: Woprs, Missiles_Each, Launcher_Missiles, Charge, Aim.
// Launch_Figures then overwrites Launcher_Missiles for each of its two runs.
struct World_Shape {
  int Woprs = 250;                // besides the launcher
  std::size_t Missiles_Each = 0;  // armed by every other WOPR, far from any blast
  std::size_t Launcher_Missiles = 1;
  double Charge = 0.0;  // of each fired missile
  enum class Aim_Kind { Sea, Cities, Near_Parked };
  Aim_Kind Aim = Aim_Kind::Sea;
};
using Aim = World_Shape::Aim_Kind;

// A world of WOPRs that each hold every city, spread over the globe, and a
// launcher whose missiles all aim as the shape says.
void Build(Database::Sgbd_Type& sgbd, const Nation_Manager& cities, const World_Shape& shape,
           std::mt19937& random) {
  std::uniform_real_distribution<float> longitude(-179.0F, 179.0F);
  std::uniform_real_distribution<float> latitude(-80.0F, 80.0F);
  // Draws any index of the loaded cities, so at least one city must be loaded.
  std::uniform_int_distribution<std::size_t> city(0, cities.size() - 1);
  std::uniform_real_distribution<float> sea_longitude(-150.0F, -100.0F);
  std::uniform_real_distribution<float> sea_latitude(-60.0F, -20.0F);
  // Parked at distinct longitudes on one latitude, 0.04 degree south of the
  // latitude Near_Parked aims at: with the degrees taken as radians as the
  // blast test takes them, no test of a parked missile is decided before the
  // longitudes' cosine, and none is inside a charge-60 blast.
  const std::size_t parked_count = shape.Missiles_Each * static_cast<std::size_t>(shape.Woprs);
  std::size_t parked_index = 0;
  // Spaces i evenly from -180 up to just below 180: count 4 gives -180, -90, 0 and 90. The max
  // with 1 keeps a count of 0 from dividing by zero.
  const auto spread = [](std::size_t i, std::size_t count) {
    return -180.0F +
           360.0F * static_cast<float>(i) / static_cast<float>(std::max<std::size_t>(count, 1));
  };
  for (int i = 1; i <= shape.Woprs; ++i) {
    Wopr_Type wopr;
    wopr.Position = To_Gps(longitude(random), latitude(random));
    wopr.Charge = Initial_Charge;
    wopr.Nations = cities;
    for (std::size_t m = 0; m < shape.Missiles_Each; ++m) {
      Missile_Type parked;
      // parked_index keeps counting across WOPRs, so every parked missile in the world gets a
      // longitude of its own.
      parked.Position = To_Gps(spread(parked_index++, parked_count), -50.04F);
      wopr.Missiles.Append(parked);
    }
    sgbd.Add_Wopr(Name(i), wopr);
  }
  Wopr_Type launcher;
  launcher.Charge = Initial_Charge;
  launcher.Nations = cities;
  for (std::size_t m = 0; m < shape.Launcher_Missiles; ++m) {
    Missile_Type missile;
    missile.Charge = shape.Charge;
    // Every launcher missile starts at the same point; only its target depends on the aim.
    missile.Position = To_Gps(0.5F, 0.5F);
    switch (shape.Aim) {
      case Aim::Sea:
        missile.Target = To_Gps(sea_longitude(random), sea_latitude(random));
        break;
      case Aim::Cities:
        missile.Target = cities[city(random)].Position;
        break;
      case Aim::Near_Parked:
        // Distinct longitudes next to the parked missiles' latitude.
        missile.Target = To_Gps(spread(m, shape.Launcher_Missiles), -50.0F);
        break;
    }
    launcher.Missiles.Append(missile);
  }
  sgbd.Add_Wopr(Name(0), launcher);
}

// Seconds one launch holds the lock.
double Launch_Seconds(const Nation_Manager& cities, const World_Shape& shape,
                      Database::Launch_Method method) {
  // A fresh generator with a fixed seed for each call, so the small and the large run of a series
  // build their worlds from the same draws.
  std::mt19937 random(7);
  Database::Sgbd_Type sgbd;
  sgbd.Set_Launch_Method(method);
  Build(sgbd, cities, shape, random);
  // Held only while the launch runs, so that the lines it writes are captured and do not mix with
  // the figures.
  const Line_Capture quiet;
  // Only Launch_All is timed; building the world above is not.
  return Seconds_Of([&] { sgbd.Launch_All(Name(0)); });
}

void Launch_Figures(const Nation_Manager& cities) {
  Put_Line("-- one launch against 250 other WOPRs holding every city (lock held throughout):");
  // small and large are the launcher's missile counts for the two runs. The literal method gets
  // far fewer, down to 1 and 3 near the parked missiles.
  const struct {
    const char* label;
    World_Shape shape;
    Database::Launch_Method method;
    std::size_t small;
    std::size_t large;
  } series[] = {
      {"fast, charge 0 at open sea",
       {250, 0, 0, 0.0, Aim::Sea},
       Database::Launch_Method::Fast,
       10'000,
       100'000},
      {"literal, charge 0 at open sea",
       {250, 0, 0, 0.0, Aim::Sea},
       Database::Launch_Method::Literal,
       2,
       10},
      {"fast, charge 60 near 1,000,000 enemy missiles",
       {250, 4'000, 0, 60.0, Aim::Near_Parked},
       Database::Launch_Method::Fast,
       10'000,
       100'000},
      {"literal, charge 60 near 1,000,000 enemy missiles",
       {250, 4'000, 0, 60.0, Aim::Near_Parked},
       Database::Launch_Method::Literal,
       1,
       3},
  };
  for (const auto& s : series) {
    World_Shape shape = s.shape;
    shape.Launcher_Missiles = s.small;
    const double small = Launch_Seconds(cities, shape, s.method);
    shape.Launcher_Missiles = s.large;
    const double large = Launch_Seconds(cities, shape, s.method);
    // What one more missile costs, and what the launch costs before any.
    const double each = (large - small) / static_cast<double>(s.large - s.small);
    // Clamped at 0 because timing noise can put the line's intercept below zero.
    const double fixed = std::max(0.0, small - each * static_cast<double>(s.small));
    Put_Line(
        Format("   %-50s %zu missiles %.3f s, %zu missiles %.3f s: %.3g s per missile; "
               "1,000,000 missiles ~%.0f s",
               s.label, s.small, small, s.large, large, each, fixed + each * 1e6));
  }
}

// Bytes the allocator has handed out and not taken back.
std::int64_t Heap_Bytes() {
  // In glibc, uordblks counts bytes in use in the allocator's arenas and hblkhd counts bytes in
  // blocks mapped on their own, so both kinds of allocation are summed.
  const struct mallinfo2 info = ::mallinfo2();
  return static_cast<std::int64_t>(info.uordblks + info.hblkhd);
}

// What the world would hold without its budget.
constexpr std::uint64_t Unbounded = std::uint64_t{1} << 50;

std::string Size_Image(std::int64_t bytes) {
  // Below 10 MB the size prints in KB: 5,242,880 bytes prints as 5120.0 KB, and 20,971,520 bytes
  // as 20.0 MB.
  if (bytes < 10 * 1024 * 1024) return Format("%.1f KB", static_cast<double>(bytes) / 1024.0);
  return Format("%.1f MB", static_cast<double>(bytes) / (1024.0 * 1024.0));
}

void Memory_Figures(const Nation_Manager& cities) {
  Put_Line(Format("-- memory held by the world (%zu cities loaded):", cities.size()));
  {
    constexpr int Count = 20'000;
    Database::Sgbd_Type sgbd;
    Wopr_Type wopr;
    wopr.Nations = cities;
    // Taken after the template WOPR already holds the cities, so only what the world keeps for its
    // copies is counted; the integer division below gives the share of one WOPR.
    const std::int64_t before = Heap_Bytes();
    const double seconds = Seconds_Of([&] {
      for (int i = 0; i < Count; ++i) sgbd.Add_Wopr(Name(i), wopr);
    });
    const std::int64_t held = Heap_Bytes() - before;
    Put_Line(
        Format("   a WOPR with every city: %s (%d WOPRs: %s, registered in %.3f s); "
               "its WOPR_CREATE request is 111 bytes",
               Size_Image(held / Count).c_str(), Count, Size_Image(held).c_str(), seconds));
    bool found = false;
    Wopr_Type got;
    double lookup = 0.0;
    {
      const Line_Capture quiet;
      // No WOPR is registered under this name; the printed line count, Count plus 1, is what this
      // lookup is reported to write.
      lookup = Seconds_Of([&] { sgbd.Get_Wopr(To_Text<32>("nobody"), got, found); });
    }
    Put_Line(
        Format("   Get_Wopr of a name without WOPR among %d WOPRs: %.4f s under the lock "
               "(%d lines, captured in memory)",
               Count, lookup, Count + 1));
    Missile_Type missile;
    missile.Charge = 1.0;
    const double arm = Seconds_Of([&] {
      // Arms 100 missiles on the last WOPR registered, and the printed figure is the mean of one
      // call.
      for (int i = 0; i < 100; ++i) sgbd.Add_Missile(Name(Count - 1), missile);
    });
    Put_Line(Format("   Add_Missile among %d WOPRs: %.6f s", Count, arm / 100));
  }
  {
    constexpr std::size_t Count = 1'000'000;
    Missile_Type missile;
    missile.Charge = 0.0;
    Database::Sgbd_Type sgbd(Unbounded);
    Wopr_Type wopr;
    wopr.Charge = Initial_Charge;
    wopr.Nations = cities;
    sgbd.Add_Wopr(Name(1), wopr);
    // Taken after the one WOPR is registered, so the difference is what the 1,000,000 Add_Missile
    // calls alone leave in the heap.
    const std::int64_t before = Heap_Bytes();
    const double seconds = Seconds_Of([&] {
      for (std::size_t i = 0; i < Count; ++i) sgbd.Add_Missile(Name(1), missile);
    });
    Put_Line(
        Format("   1,000,000 missiles of charge 0 armed one by one: %s (%.2f s of "
               "Add_Missile); 58 MB of requests",
               Size_Image(Heap_Bytes() - before).c_str(), seconds));
    bool found = false;
    Wopr_Type got;
    double fetch = 0.0;
    {
      const Line_Capture quiet;
      fetch = Seconds_Of([&] { sgbd.Get_Wopr(Name(1), got, found); });
    }
    Put_Line(Format("   Get_Wopr copying that WOPR: %.4f s under the lock", fetch));
    Wopr_Type other;
    sgbd.Add_Wopr(Name(2), other);
    Weapon_Manager enemies;
    // The second WOPR, with no missiles of its own, gathers the first WOPR's missiles as enemies.
    // The printed answer size is 5 plus 57 bytes per missile: 1,000,000 missiles give 57,000,005
    // bytes.
    const double gather = Seconds_Of([&] { sgbd.Get_Enemy(Name(2), enemies); });
    Put_Line(
        Format("   Get_Enemy over those missiles: %.4f s, an answer of %zu missiles (%zu "
               "bytes)",
               gather, enemies.size(), 5 + enemies.size() * 57));
  }
  {
    constexpr std::size_t Count = 1'000'000;
    Missile_Type missile;
    missile.Charge = 0.0;
    // Taken before the local WOPR's two lists are filled, so working measures that copy.
    // Subtracting working from the later total leaves what Add_Wopr added to the world; the
    // printed request size is 110 plus 2 times 57 bytes per missile, 114,000,110 bytes.
    const std::int64_t before = Heap_Bytes();
    Wopr_Type wopr;
    for (std::size_t i = 0; i < Count; ++i) wopr.Missiles.Append(missile);
    for (std::size_t i = 0; i < Count; ++i) wopr.Extra_Missiles.Append(missile);
    const std::int64_t working = Heap_Bytes() - before;
    Database::Sgbd_Type sgbd(Unbounded);
    sgbd.Add_Wopr(Name(1), wopr);
    Put_Line(
        Format("   a WOPR_CREATE carrying 1,000,000 missiles in each of its lists (%zu "
               "bytes): %s in the world, %s more in the session's working copy",
               110 + 2 * Count * 57, Size_Image(Heap_Bytes() - before - working).c_str(),
               Size_Image(working).c_str()));
  }
  {
    // The launch index's worst case: every missile at a position of its own.
    constexpr std::size_t Count = 1'000'000;
    // A fixed seed, and positions drawn uniformly over every longitude and latitude, so that no
    // two missiles are likely to share a position.
    std::mt19937 random(3);
    std::uniform_real_distribution<float> longitude(-180.0F, 180.0F);
    std::uniform_real_distribution<float> latitude(-90.0F, 90.0F);
    Wopr_Type wopr;
    for (std::size_t i = 0; i < Count; ++i) {
      Missile_Type missile;
      missile.Charge = 0.0;
      missile.Position = To_Gps(longitude(random), latitude(random));
      wopr.Missiles.Append(missile);
    }
    Database::Sgbd_Type sgbd(Unbounded);
    // Taken after the local WOPR is built, so only the world's list and launch index are counted,
    // and only Add_Wopr is timed.
    const std::int64_t before = Heap_Bytes();
    const double seconds = Seconds_Of([&] { sgbd.Add_Wopr(Name(1), wopr); });
    Put_Line(
        Format("   a WOPR_CREATE of 1,000,000 missiles at distinct positions: %s in the "
               "world (the list and the launch index), %.2f s under the lock",
               Size_Image(Heap_Bytes() - before).c_str(), seconds));
  }
  {
    // The largest list of cities a reader accepts: held while the request is read.
    constexpr std::uint32_t Count = 1'000'000;
    Memory_Sink request;
    // The request is written as a count followed by that many copies of the first city, so at
    // least one city must be loaded.
    Write(request, Count);
    const Nation_Type city = cities[0];
    for (std::uint32_t i = 0; i < Count; ++i) Write(request, city);
    Memory_Source source(request.Bytes());
    // Taken after the request's bytes exist, so only what Read allocates while decoding is
    // counted.
    const std::int64_t before = Heap_Bytes();
    Nation_Manager read;
    Read(source, read);
    Put_Line(Format("   a request list of 1,000,000 cities (%zu bytes): %s while it is read",
                    request.Bytes().size(), Size_Image(Heap_Bytes() - before).c_str()));
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The default path is relative to the working directory, which is why the program runs from the
  // repository root.
  const std::string file = argc > 1 ? argv[1] : "data/worldcitiespop.txt";
  Nation_Manager cities;
  {
    // Captures the lines the city loader writes, for as long as the block lasts.
    const Line_Capture quiet;
    cities = Nation_Manager::Share(Tolmane::Initialize_Populations(file).Cities);
  }
  // Memory figures print first, then the launch figures.
  Memory_Figures(cities);
  Launch_Figures(cities);
  return 0;
}

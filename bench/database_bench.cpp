// The world database under a full world: the launch (fast against literal),
// arming and enemy lookup (against copying baselines), each pair measured in
// the same run; the ratios are printed at the end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <random>
#include <string>

#include "bench/bench_worlds.hpp"
#include "database/kalvern-database.hpp"
#include "database/launch/blast_threshold.hpp"

namespace Kalvern::Database {
namespace {

using namespace Worlds;

// Other WOPRs holding just over one missile list's worth in all (250 of
// 4,001 missiles, standing anywhere), and a launcher of 20 missiles aimed next
// to cities, with charges of 1 to 400.
constexpr int Crowded_Missiles = 4001;
constexpr int Crowded_Fired = 20;

Wopr_Manager Crowded_World() {
  Maker maker(77);
  const auto table = City_Table(maker);
  Wopr_Manager woprs = Players_World(maker, table, Crowded_Missiles);
  Wopr_Type launcher;
  launcher.Name = Launcher;
  launcher.Position = maker.Anywhere();
  launcher.Nations = Nation_Manager::Share(table);
  for (int m = 0; m < Crowded_Fired; ++m) {
    Missile_Type missile;
    missile.Position = maker.Anywhere();
    missile.Charge = maker.Real(1.0, 400.0);
    missile.Target = maker.Near(*table, 0.05);
    launcher.Missiles.Append(missile);
  }
  woprs.Append(std::move(launcher));
  return woprs;
}

// Standard output goes to /dev/null while a launch runs, so that its lines
// cost their real writes without filling the terminal.
class Quiet_Output {
 public:
  Quiet_Output() {
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
  }
  ~Quiet_Output() {
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }
  Quiet_Output(const Quiet_Output&) = delete;
  Quiet_Output& operator=(const Quiet_Output&) = delete;

 private:
  int saved_;
};

// The blast tests a literal launch makes for one fired missile in `woprs`,
// the launcher standing last.
double Tests_Per_Blast(const Wopr_Manager& woprs) {
  double tests = static_cast<double>(woprs[woprs.size() - 1].Nations.size());
  for (std::size_t i = 0; i + 1 < woprs.size(); ++i) {
    tests += static_cast<double>(woprs[i].Nations.size() + woprs[i].Missiles.size() + 1);
  }
  return tests;
}

// At least the blast tests the literal launch of `world` makes: its missiles
// are fired in `chunks` fast launches, and each chunk's blasts are counted at
// the size the world has after the chunk (it only shrinks).
double Literal_Tests(const Wopr_Manager& world, std::size_t chunks) {
  Wopr_Manager woprs = world;
  const Weapon_Manager fired = woprs[woprs.size() - 1].Missiles;
  double tests = 0.0;
  for (std::size_t c = 0; c < chunks; ++c) {
    Wopr_Type& launcher = woprs[woprs.size() - 1];
    launcher.Missiles.Clear();
    const std::size_t first = c * fired.size() / chunks;
    const std::size_t last = (c + 1) * fired.size() / chunks;
    for (std::size_t m = first; m < last; ++m) launcher.Missiles.Append(fired[m]);
    {
      const Quiet_Output quiet;
      Launch(woprs, Launcher, Launch_Method::Fast);
    }
    tests += static_cast<double>(last - first) * Tests_Per_Blast(woprs);
  }
  return tests;
}

// A launch as the server runs it: the fast one with the launch index and the
// city index kept with the registry, built as the WOPRs were registered
// (outside the timing: BM_Index_* time the former), the launcher's list
// brought up to date after it, the literal one without.
void Launch_Bench(benchmark::State& state, Launch_Method method, const Wopr_Manager& world) {
  std::size_t cities_left = 0;
  std::size_t woprs_left = 0;
  std::size_t missiles_left = 0;
  std::size_t nodes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto woprs = std::make_unique<Wopr_Manager>(world);
    auto index = std::make_unique<Missile_Index>();
    auto cities = std::make_unique<City_Index>();
    const bool fast = method == Launch_Method::Fast;
    if (fast) {
      index->Sync(*woprs);
      for (std::size_t i = 0; i < woprs->size(); ++i) cities->Enter((*woprs)[i].Nations);
    }
    nodes = index->Count().nodes;
    {
      const Quiet_Output quiet;
      state.ResumeTiming();
      Launch(*woprs, Launcher, method, fast ? index.get() : nullptr, fast ? cities.get() : nullptr);
      if (!woprs->empty()) cities->Bring_Up_To_Date((*woprs)[woprs->size() - 1].Nations);
      state.PauseTiming();
    }
    cities_left = woprs->empty() ? 0 : (*woprs)[woprs->size() - 1].Nations.size();
    woprs_left = woprs->size();
    missiles_left = 0;
    for (std::size_t i = 0; i + 1 < woprs->size(); ++i)
      missiles_left += (*woprs)[i].Missiles.size();
    woprs.reset();
    index.reset();
    cities.reset();
    state.ResumeTiming();
  }
  state.counters["cities_left"] = static_cast<double>(cities_left);
  state.counters["woprs_left"] = static_cast<double>(woprs_left);
  state.counters["missiles_left"] = static_cast<double>(missiles_left);
  state.counters["index_nodes"] = static_cast<double>(nodes);
}

// What the index costs the registration of a world's missiles: all of them
// indexed at once, as a restored world is.
void Index_Bench(benchmark::State& state, const Wopr_Manager& world) {
  for (auto _ : state) {
    Missile_Index index;
    index.Sync(world);
    benchmark::DoNotOptimize(index.Count().points);
  }
}

void Launch_Bench(benchmark::State& state, Launch_Method method, bool hit_nothing) {
  Launch_Bench(state, method, Launch_World(hit_nothing));
}

void BM_Launch_Fast(benchmark::State& state) {
  Launch_Bench(state, Launch_Method::Fast, false);
}
void BM_Launch_Literal(benchmark::State& state) {
  Launch_Bench(state, Launch_Method::Literal, false);
}
void BM_Launch_Hitting_Nothing_Fast(benchmark::State& state) {
  Launch_Bench(state, Launch_Method::Fast, true);
}
void BM_Launch_Hitting_Nothing_Literal(benchmark::State& state) {
  Launch_Bench(state, Launch_Method::Literal, true);
}
BENCHMARK(BM_Launch_Fast)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Launch_Literal)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Launch_Hitting_Nothing_Fast)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Launch_Hitting_Nothing_Literal)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_Launch_Crowded_Fast(benchmark::State& state) {
  Launch_Bench(state, Launch_Method::Fast, Crowded_World());
}
void BM_Launch_Crowded_Literal(benchmark::State& state) {
  Launch_Bench(state, Launch_Method::Literal, Crowded_World());
}
BENCHMARK(BM_Launch_Crowded_Fast)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Launch_Crowded_Literal)->Unit(benchmark::kMillisecond)->Iterations(1);

// Worlds of a million missiles, where a literal launch of 100,000 missiles
// cannot finish: the literal path runs a sample of `Sample` fired missiles,
// which gives its cost per blast test.
constexpr int Million_Woprs = 250;
constexpr int Million_Each = 4000;
constexpr int Sample = 2;
// TOLMANE_BENCH_FIRED fires fewer, to time a slower launch per fired missile.
const int Million_Fired = [] {
  const char* fired = std::getenv("TOLMANE_BENCH_FIRED");
  return fired != nullptr ? std::max(Sample + 1, std::atoi(fired)) : 100'000;
}();

// Million_Woprs WOPRs holding every city and Million_Each missiles each, the
// k-th of all standing at parked(k).
Wopr_Manager Million_World(Maker& maker, const std::shared_ptr<const Nation_Manager::Block>& table,
                           const std::function<Gps_Coordonates_Type(int)>& parked) {
  Wopr_Manager woprs;
  for (int i = 0; i < Million_Woprs; ++i) {
    Wopr_Type wopr;
    wopr.Name = Player(i);
    wopr.Position = maker.Anywhere();
    wopr.Nations = Nation_Manager::Share(table);
    for (int m = 0; m < Million_Each; ++m) {
      Missile_Type missile;
      missile.Position = parked(i * Million_Each + m);
      wopr.Missiles.Append(missile);
    }
    woprs.Append(std::move(wopr));
  }
  return woprs;
}

// Other WOPRs holding 1,000,000 missiles at distinct positions spread over
// the globe, and a launcher firing missiles of charges 0 to 50 at distinct
// targets.
Wopr_Manager Spread_World(int fired) {
  Maker maker(31);
  const auto table = City_Table(maker);
  Wopr_Manager woprs = Million_World(maker, table, [&](int) {
    return To_Gps(static_cast<float>(maker.Real(-180.0, 180.0)),
                  static_cast<float>(maker.Real(-90.0, 90.0)));
  });
  Add_Launcher(woprs, table, fired, [&](int) {
    Missile_Type missile;
    missile.Charge = maker.Real(0.0, 50.0);
    missile.Target = To_Gps(static_cast<float>(maker.Real(-180.0, 180.0)),
                            static_cast<float>(maker.Real(-90.0, 90.0)));
    return missile;
  });
  return woprs;
}

// The attack of docs/limits.md, every test on the costliest path and none
// inside: other WOPRs holding 1,000,000 missiles at distinct longitudes on a
// latitude 0.04 degree south of the targets' (the degrees taken as radians,
// the cosine of the latitudes' difference is above 0.999, so no test is
// decided before the longitudes' cosine, and the cosines of both latitudes
// have one sign, so Sum_Produit stays below 0.9993), and charge-60 missiles
// (Sum_Produit of 0.9999 or more inside) fired at distinct longitudes.
Wopr_Manager Attack_World(int fired) {
  Maker maker(41);
  const auto table = City_Table(maker);
  Wopr_Manager woprs = Million_World(maker, table, [](int k) {
    return To_Gps(-180.0F + 360.0F * static_cast<float>(k) / (Million_Woprs * Million_Each),
                  -50.04F);
  });
  Add_Launcher(woprs, table, fired, [&](int m) {
    Missile_Type missile;
    missile.Charge = 60.0;
    missile.Target = To_Gps(-180.0F + 360.0F * static_cast<float>(m) / Million_Fired, -50.0F);
    return missile;
  });
  return woprs;
}

const Wopr_Manager& Cached(int which) {
  static std::map<int, Wopr_Manager> worlds;
  auto found = worlds.find(which);
  if (found == worlds.end()) {
    Wopr_Manager world;
    switch (which) {
      case 0:
        world = Spread_World(Million_Fired);
        break;
      case 1:
        world = Spread_World(Sample);
        break;
      case 2:
        world = Attack_World(Million_Fired);
        break;
      case 3:
        world = Attack_World(Sample);
        break;
      default:
        world = Reach_World();
        break;
    }
    found = worlds.emplace(which, std::move(world)).first;
  }
  return found->second;
}

// The fast launch, with the blast tests its literal launch would make; and
// the literal launch of a sample of its missiles, with the tests it made.
void Million_Fast(benchmark::State& state, int world) {
  Launch_Bench(state, Launch_Method::Fast, Cached(world));
  state.counters["literal_tests"] = Literal_Tests(Cached(world), 10);
}
void Million_Sample(benchmark::State& state, int world) {
  Launch_Bench(state, Launch_Method::Literal, Cached(world));
  state.counters["literal_tests"] = Sample * Tests_Per_Blast(Cached(world));
}
void BM_Launch_Spread_Fast(benchmark::State& state) {
  Million_Fast(state, 0);
}
void BM_Launch_Spread_Literal_Sample(benchmark::State& state) {
  Million_Sample(state, 1);
}
void BM_Launch_Attack_Fast(benchmark::State& state) {
  Million_Fast(state, 2);
}
void BM_Launch_Attack_Literal_Sample(benchmark::State& state) {
  Million_Sample(state, 3);
}
void BM_Launch_Reach_Fast(benchmark::State& state) {
  Launch_Bench(state, Launch_Method::Fast, Cached(4));
}
void BM_Launch_Reach_Literal(benchmark::State& state) {
  Launch_Bench(state, Launch_Method::Literal, Cached(4));
}
BENCHMARK(BM_Launch_Spread_Fast)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_Launch_Spread_Literal_Sample)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Launch_Attack_Fast)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_Launch_Attack_Literal_Sample)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Launch_Reach_Fast)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Launch_Reach_Literal)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_Index_Existing(benchmark::State& state) {
  Index_Bench(state, Launch_World(false));
}
void BM_Index_Spread(benchmark::State& state) {
  Index_Bench(state, Cached(0));
}
void BM_Index_Reach(benchmark::State& state) {
  Index_Bench(state, Cached(4));
}
BENCHMARK(BM_Index_Existing)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Index_Spread)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_Index_Reach)->Unit(benchmark::kMillisecond)->Iterations(3);

// One literal blast test, the unit the launch costs are compared with.
void BM_Is_In(benchmark::State& state) {
  Maker maker(7);
  std::vector<Gps_Coordonates_Type> points(1024);
  for (auto& point : points) point = maker.Anywhere();
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(Is_In(points[i & 1023], points[(i * 7 + 3) & 1023], 1.0F));
    ++i;
  }
}
BENCHMARK(BM_Is_In);

// Arming and enemy lookup on 250 WOPRs of 4,000 missiles.
Wopr_Manager Armed_World() {
  Maker maker(99);
  const auto table = City_Table(maker);
  return Players_World(maker, table, 4000);
}

void BM_Add_Missile(benchmark::State& state) {
  Wopr_Manager woprs = Armed_World();
  Missile_Type missile;
  missile.Charge = 0.0;
  int i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(Arm(woprs, Player(i++ % Players), missile));
}
BENCHMARK(BM_Add_Missile);

// Arming by the letter: a copy of the WOPR is taken out and appended back.
void BM_Add_Missile_Copying(benchmark::State& state) {
  Wopr_Manager woprs = Armed_World();
  Missile_Type missile;
  missile.Charge = 0.0;
  int i = 0;
  for (auto _ : state) {
    const auto found = woprs.Find(Player(i++ % Players));
    Wopr_Type W = woprs[*found];
    woprs.Take(*found);
    W.Missiles.Append(missile);
    woprs.Append(std::move(W));
  }
}
BENCHMARK(BM_Add_Missile_Copying);

void BM_Get_Enemy(benchmark::State& state) {
  const Wopr_Manager woprs = Armed_World();
  int i = 0;
  for (auto _ : state) {
    Weapon_Manager enemies;
    Gather_Enemies(woprs, Player(i++ % Players), enemies);
    benchmark::DoNotOptimize(enemies.size());
  }
}
BENCHMARK(BM_Get_Enemy)->Unit(benchmark::kMillisecond);

void BM_Get_Enemy_Literal(benchmark::State& state) {
  const Wopr_Manager woprs = Armed_World();
  int i = 0;
  for (auto _ : state) {
    Weapon_Manager enemies;
    Gather_Enemies_Literal(woprs, Player(i++ % Players), enemies);
    benchmark::DoNotOptimize(enemies.size());
  }
}
BENCHMARK(BM_Get_Enemy_Literal)->Unit(benchmark::kMillisecond);

// The world as the hostile run leaves it: the 250 players beside 48 parked
// WOPRs of 100,000 missiles, some 370 MB of missiles to pick 40,000 from.
// Timed as the lock holds it: the answer's storage is made beforehand.
void BM_Get_Enemy_Crowd(benchmark::State& state) {
  Maker maker(98);
  const auto table = City_Table(maker);
  Wopr_Manager woprs = Players_World(maker, table, 4000);
  for (int i = 0; i < 48; ++i) {
    Wopr_Type parked;
    parked.Name = Player(Players + i);
    Set_Charge(parked, Initial_Charge);
    parked.Missiles.Reserve(100'000);
    for (int m = 0; m < 100'000; ++m) {
      parked.Missiles.Append(maker.Any_Missile());
    }
    woprs.Append(std::move(parked));
  }
  int i = 0;
  for (auto _ : state) {
    // As Get_Enemy does before the lock.
    state.PauseTiming();
    Weapon_Manager enemies;
    enemies.Clear_With_Room(Max_Enemies);
    state.ResumeTiming();
    Gather_Enemies(woprs, Player(i++ % Players), enemies);
    benchmark::DoNotOptimize(enemies.size());
  }
}
BENCHMARK(BM_Get_Enemy_Crowd)->Unit(benchmark::kMillisecond);

// The load program's rounds without the wire: 250 players each arm 3
// missiles (charges of 30, 60 or 120, aimed anywhere) and launch them, then
// fetch their WOPR, all through the database with its kept indexes; a player
// whose WOPR was destroyed creates a new one with every city. One iteration is
// one round of every player; the world carries on from one round to the next.
void BM_Load_Rounds(benchmark::State& state) {
  Maker maker(251);
  const auto table = City_Table(maker);
  Sgbd_Type sgbd;
  const auto create = [&](int player) {
    Wopr_Type wopr;
    wopr.Position = maker.Anywhere();
    Set_Charge(wopr, Initial_Charge);
    wopr.Nations = Nation_Manager::Share(table);
    sgbd.Add_Wopr(Player(player), wopr);
  };
  for (int player = 0; player < Players; ++player) create(player);
  const double charges[] = {30.0, 60.0, 120.0};
  const Quiet_Output quiet;
  for (auto _ : state) {
    for (int player = 0; player < Players; ++player) {
      for (int m = 0; m < 3; ++m) {
        Missile_Type missile;
        missile.Charge = charges[maker.Index(3)];
        missile.Target = maker.Anywhere();
        if (!sgbd.Add_Missile(Player(player), missile)) {
          create(player);
          sgbd.Add_Missile(Player(player), missile);
        }
      }
      sgbd.Launch_All(Player(player));
      Wopr_Type wopr;
      bool found = false;
      sgbd.Get_Wopr(Player(player), wopr, found);
      benchmark::DoNotOptimize(wopr);
    }
  }
}
BENCHMARK(BM_Load_Rounds)->Unit(benchmark::kMillisecond)->Iterations(10);

// Keeps the CPU time of every run (other work on the machine disturbs it
// less than wall time) to print the ratios of each pair.
class Ratio_Reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      times_[run.benchmark_name()] = run.GetAdjustedCPUTime() *
                                     benchmark::GetTimeUnitMultiplier(benchmark::kNanosecond) /
                                     benchmark::GetTimeUnitMultiplier(run.time_unit);
      const auto tests = run.counters.find("literal_tests");
      if (tests != run.counters.end()) tests_[run.benchmark_name()] = tests->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void Print_Ratios() const {
    const std::pair<const char*, const char*> pairs[] = {
        {"BM_Launch_Literal/iterations:1", "BM_Launch_Fast/iterations:5"},
        {"BM_Launch_Hitting_Nothing_Literal/iterations:1",
         "BM_Launch_Hitting_Nothing_Fast/iterations:5"},
        {"BM_Launch_Crowded_Literal/iterations:1", "BM_Launch_Crowded_Fast/iterations:5"},
        {"BM_Launch_Reach_Literal/iterations:1", "BM_Launch_Reach_Fast/iterations:3"},
        {"BM_Add_Missile_Copying", "BM_Add_Missile"},
        {"BM_Get_Enemy_Literal", "BM_Get_Enemy"},
    };
    for (const auto& [baseline, measured] : pairs) {
      const auto b = times_.find(baseline);
      const auto m = times_.find(measured);
      if (b != times_.end() && m != times_.end() && m->second > 0.0) {
        std::printf("%s / %s = %.1f\n", baseline, measured, b->second / m->second);
      }
    }
    // The literal launches of 100,000 missiles into a million cannot finish:
    // their cost per blast test, measured on a sample, times their tests.
    for (const char* world : {"Spread", "Attack"}) {
      const std::string fast = std::string("BM_Launch_") + world + "_Fast/iterations:2";
      const std::string sample = std::string("BM_Launch_") + world + "_Literal_Sample/iterations:1";
      if (!times_.contains(fast) || !times_.contains(sample) || !tests_.contains(fast) ||
          !tests_.contains(sample)) {
        continue;
      }
      const double per_test = times_.at(sample) / tests_.at(sample);
      const double literal = per_test * tests_.at(fast);
      std::printf(
          "%s: literal estimated (its %.1f ns per blast test measured on %d fired missiles, "
          "times at least %.3g tests) %.0f s; fast %.3f s; literal / fast = %.0f\n",
          world, per_test, Sample, tests_.at(fast), literal / 1e9, times_.at(fast) / 1e9,
          literal / times_.at(fast));
    }
    // Per fired missile, the launch into just over 1,000,000 other missiles.
    for (const char* name :
         {"BM_Launch_Crowded_Fast/iterations:5", "BM_Launch_Crowded_Literal/iterations:1"}) {
      const auto crowded = times_.find(name);
      if (crowded != times_.end()) {
        std::printf("%s: %.2f ms per fired missile\n", name, crowded->second / Crowded_Fired / 1e6);
      }
    }
    // Per fired missile, the launch that hits nothing, in blast tests.
    const auto nothing = times_.find("BM_Launch_Hitting_Nothing_Fast/iterations:5");
    const auto test = times_.find("BM_Is_In");
    if (nothing != times_.end() && test != times_.end()) {
      std::printf(
          "launch hitting nothing: %.2f literal blast tests per fired missile and per "
          "enemy missile or WOPR\n",
          nothing->second / Quiet_Missiles / test->second / (Players * 100 + Players));
    }
  }

 private:
  std::map<std::string, double> times_;
  std::map<std::string, double> tests_;
};

}  // namespace
}  // namespace Kalvern::Database

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Kalvern::Database::Ratio_Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.Print_Ratios();
  benchmark::Shutdown();
  return 0;
}

// The saved world against its baseline, the registry copy that a save took
// under the database lock: encoding, a whole save (write, fsync, rename), a
// load of a large world and the replay of its journal, measured in the same
// run; the ratios are printed at the end. Then how long a save holds the
// lock, copying the registry against forking the child that writes it, and
// the memory each takes beyond the world: the copy's growth of the peak
// resident set, the child's private memory halfway through its write.
//
//   build/bench/world_file_bench [--benchmark_filter=...]
//   TOLMANE_BENCH_MISSILES_EACH=33600 ...   (8.4 million missiles, the budget)
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>

#include "database/kalvern-database.hpp"
#include "server/saving/journal.hpp"
#include "server/saving/kept_file.hpp"
#include "server/saving/save_child.hpp"
#include "server/saving/world_file.hpp"
#include "server/saving/world_recovery.hpp"
#include "tools/load/process_stats.hpp"

namespace Kalvern::Tolmane {
namespace {

constexpr int Cities = 1000;
constexpr int Players = 250;
// 4,000 unless TOLMANE_BENCH_MISSILES_EACH says otherwise.
int Missiles_Each() {
  const char* each = std::getenv("TOLMANE_BENCH_MISSILES_EACH");
  return each != nullptr ? std::atoi(each) : 4000;
}

struct Large_World {
  std::shared_ptr<const Nation_Manager::Block> table;
  Database::Sgbd_Type sgbd;
};

// 250 WOPRs holding the 1,000 cities less a few blasts' worth (the lists
// reversed, as launches leave them) and 4,000 missiles each: a million
// missiles in all (or Missiles_Each()).
Large_World& World() {
  static Large_World* world = [] {
    auto* made = new Large_World;
    std::mt19937 random(5);
    auto table = std::make_shared<Nation_Manager::Block>();
    for (int i = 0; i < Cities; ++i) {
      Nation_Type city;
      city.Name = To_Text<200>("city " + std::to_string(i));
      city.Position = To_Gps(static_cast<float>(random() % 360) - 180.0F,
                             static_cast<float>(random() % 140) - 60.0F);
      city.Population = 300'000 + i;
      table->push_back(city);
    }
    made->table = table;
    for (int p = 0; p < Players; ++p) {
      Wopr_Type wopr;
      wopr.Nations = Nation_Manager::Share(table);
      wopr.Nations.Keep_If([&](const Nation_Type&) { return random() % 50 != 0; });
      wopr.Nations.Reverse();
      for (int m = 0, each = Missiles_Each(); m < each; ++m) {
        Missile_Type missile;
        missile.Charge = 0.01;
        missile.Position = To_Gps(static_cast<float>(random() % 360) - 180.0F, 10.0F);
        missile.Target = To_Gps(static_cast<float>(random() % 360) - 180.0F, 20.0F);
        wopr.Missiles.Append(missile);
      }
      made->sgbd.Add_Wopr(To_Text<32>("player " + std::to_string(p)), wopr);
    }
    return made;
  }();
  return *world;
}

std::map<std::string, double>& Seconds() {
  static std::map<std::string, double> seconds;
  return seconds;
}

template <class Body>
void Timed(benchmark::State& state, const std::string& name, Body body) {
  World();
  double total = 0.0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    body();
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  Seconds()[name] = total / static_cast<double>(state.iterations());
}

void BM_Registry_Copy(benchmark::State& state) {
  Timed(state, "copy", [] { benchmark::DoNotOptimize(World().sgbd.Snapshot()); });
}
BENCHMARK(BM_Registry_Copy)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_Encode_World(benchmark::State& state) {
  const Database::Wopr_Manager copy = World().sgbd.Snapshot();
  const City_Table table(World().table);
  std::size_t bytes = 0;
  Timed(state, "encode", [&] { bytes = Encode_World(copy, table).size(); });
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Encode_World)->Unit(benchmark::kMillisecond)->Iterations(5);

std::string Bench_Path() {
  return (std::filesystem::temp_directory_path() / "tolmane-world-bench.bin").string();
}

// What the saver does: the copy under the lock, then the save outside it.
void BM_Save_World(benchmark::State& state) {
  const World_File file(Bench_Path(), std::make_shared<const City_Table>(World().table));
  Timed(state, "save", [&] { file.Save(World().sgbd.Snapshot()); });
}
BENCHMARK(BM_Save_World)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_Load_World(benchmark::State& state) {
  const World_File file(Bench_Path(), std::make_shared<const City_Table>(World().table));
  file.Save(World().sgbd.Snapshot());
  Timed(state, "load", [&] { benchmark::DoNotOptimize(file.Load()); });
  std::filesystem::remove(Bench_Path());
}
BENCHMARK(BM_Load_World)->Unit(benchmark::kMillisecond)->Iterations(5);

double Held_Seconds(const Database::Sgbd_Type& sgbd) {
  return sgbd.Metrics()
      .Lock_Held[static_cast<std::size_t>(Database::Database_Operation::Snapshot)]
      .Read()
      .Sum_Seconds;
}

// The save as it was: the registry copied under the lock, written outside it.
void BM_Save_Lock_Copy(benchmark::State& state) {
  Database::Sgbd_Type& sgbd = World().sgbd;
  const World_File file(Bench_Path(), std::make_shared<const City_Table>(World().table));
  const double held = Held_Seconds(sgbd);
  const std::uint64_t peak = Load::Proc_Figure_Kb("/proc/self/status", "VmHWM");
  for (auto _ : state) file.Save(sgbd.Snapshot());
  Seconds()["hold copy"] = (Held_Seconds(sgbd) - held) / static_cast<double>(state.iterations());
  state.counters["lock_ms"] = Seconds()["hold copy"] * 1e3;
  state.counters["peak_growth_MB"] =
      static_cast<double>(Load::Proc_Figure_Kb("/proc/self/status", "VmHWM") - peak) / 1024.0;
}
BENCHMARK(BM_Save_Lock_Copy)->Unit(benchmark::kMillisecond)->Iterations(3);

// The save as it is: a child forked under the lock writes the world.
void BM_Save_Lock_Fork(benchmark::State& state) {
  Database::Sgbd_Type& sgbd = World().sgbd;
  const World_File file(Bench_Path(), std::make_shared<const City_Table>(World().table));
  const double held = Held_Seconds(sgbd);
  std::uint64_t private_kb = 0;
  for (auto _ : state) {
    Save_Child child(file);
    sgbd.Hold([&](const Database::Wopr_Manager& woprs, const Database::World_Budget&,
                  std::uint64_t) { child.Fork(woprs, 1); });
    const std::string rollup = "/proc/" + std::to_string(child.Pid()) + "/smaps_rollup";
    // Halfway through a write that takes some hundreds of milliseconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    private_kb = std::max(private_kb, Load::Proc_Figure_Kb(rollup, "Private_Dirty") +
                                          Load::Proc_Figure_Kb(rollup, "Private_Clean"));
    child.Wait();
  }
  Seconds()["hold fork"] = (Held_Seconds(sgbd) - held) / static_cast<double>(state.iterations());
  state.counters["lock_ms"] = Seconds()["hold fork"] * 1e3;
  state.counters["child_private_MB"] = static_cast<double>(private_kb) / 1024.0;
  state.counters["world_rss_MB"] =
      static_cast<double>(Load::Proc_Figure_Kb("/proc/self/status", "VmRSS")) / 1024.0;
  std::filesystem::remove(Bench_Path());
}
BENCHMARK(BM_Save_Lock_Fork)->Unit(benchmark::kMillisecond)->Iterations(3);

double Thread_Cpu_Seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The journal of the same world: 250 WOPRs registered and a million
// missiles armed one request each, replayed at start-up (the replay alone is
// timed, not the save that folds it in afterwards).
void BM_Journal_Replay(benchmark::State& state) {
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / "tolmane-journal-bench";
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  const auto table = std::make_shared<const City_Table>(World().table);
  const World_File file((folder / "world.bin").string(), table);
  Journal_Metrics metrics;
  {
    Database::Sgbd_Type live;
    Journal journal(file.Path(), table, Fsync_Mode::No, metrics);
    Recover_World(file, live, journal);
    live.Set_Journal(&journal);
    const Database::Wopr_Manager world = World().sgbd.Snapshot();
    for (std::size_t w = 0; w < world.size(); ++w) {
      Wopr_Type bare = world[w];
      bare.Missiles.Clear();
      bare.Charge = 1e9;  // every missile paid for, so each is one record
      live.Add_Wopr(world[w].Name, bare);
      journal.Commit();
    }
    for (std::size_t w = 0; w < world.size(); ++w) {
      for (std::size_t m = 0; m < world[w].Missiles.size(); ++m) {
        live.Add_Missile(world[w].Name, world[w].Missiles[m]);
        if (m % 1000 == 0) journal.Commit();
      }
    }
    journal.Commit();
    live.Set_Journal(nullptr);
  }
  const std::string journal_path = Journal_Path(file.Path(), 0);
  double records = 0.0;
  double seconds = 0.0;
  double cpu_seconds = 0.0;
  for (auto _ : state) {
    Database::Sgbd_Type restored;
    const Descriptor fd = Open_Existing(journal_path);
    Descriptor_Source source(fd.Get(), journal_path);
    const std::uint64_t size = File_Size(fd.Get(), journal_path);
    const auto start = std::chrono::steady_clock::now();
    const double cpu_start = Thread_Cpu_Seconds();
    const Replay_Outcome outcome = Replay_Journal(source, size, 0, 0, *table, restored);
    cpu_seconds += Thread_Cpu_Seconds() - cpu_start;
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    records = static_cast<double>(outcome.Records);
  }
  state.counters["records"] = records;
  state.counters["records_per_second"] =
      records * static_cast<double>(state.iterations()) / seconds;
  // On a loaded machine the wall time says more of the others than of the
  // replay: the thread's own processor time too.
  state.counters["records_per_cpu_second"] =
      records * static_cast<double>(state.iterations()) / cpu_seconds;
  Seconds()["replay"] = seconds / static_cast<double>(state.iterations());
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_Journal_Replay)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace Kalvern::Tolmane

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const auto& seconds = Kalvern::Tolmane::Seconds();
  const auto hold_copy = seconds.find("hold copy");
  const auto hold_fork = seconds.find("hold fork");
  if (hold_copy != seconds.end() && hold_fork != seconds.end()) {
    std::printf("save's lock hold, fork / copy: %.4f\n", hold_fork->second / hold_copy->second);
  }
  const auto copy = seconds.find("copy");
  if (copy == seconds.end()) return 0;
  for (const char* name : {"encode", "save", "load", "replay"}) {
    const auto found = seconds.find(name);
    if (found == seconds.end()) continue;
    std::printf("%s / registry copy: %.1f\n", name, found->second / copy->second);
  }
  return 0;
}

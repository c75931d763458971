// The saved world against its baseline, the registry copy that a save takes
// under the database lock: encoding, a whole save (write, fsync, rename) and
// a load of a large world, measured in the same run; the ratios are printed
// at the end.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <string>

#include "kalvern-database.hpp"
#include "world_file.hpp"

namespace Kalvern::Tolmane {
namespace {

constexpr int Cities = 1000;
constexpr int Players = 250;
constexpr int Missiles_Each = 4000;

struct Large_World {
  std::shared_ptr<const Nation_Manager::Block> table;
  Database::Sgbd_Type sgbd;
};

// 250 WOPRs holding the 1,000 cities less a few blasts' worth (the lists
// reversed, as launches leave them) and 4,000 missiles each: a million
// missiles in all.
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
      for (int m = 0; m < Missiles_Each; ++m) {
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

}  // namespace
}  // namespace Kalvern::Tolmane

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const auto& seconds = Kalvern::Tolmane::Seconds();
  const auto copy = seconds.find("copy");
  if (copy == seconds.end()) return 0;
  for (const char* name : {"encode", "save", "load"}) {
    const auto found = seconds.find(name);
    if (found == seconds.end()) continue;
    std::printf("%s / registry copy: %.1f\n", name, found->second / copy->second);
  }
  return 0;
}

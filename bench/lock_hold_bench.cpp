// How long arming and registering hold the database lock in a world of a
// million armed missiles, read from the lock's histograms as the metrics
// endpoint shows them: 1,000,000 MISSILE_CREATE one missile at a time over
// 250 WOPRs, then WOPR_CREATE of 1,000 missiles, then one WOPR_CREATE of
// 1,000,000 missiles (with the whole call's time beside its hold: the rest
// ran before the lock), then MISSILE_CREATE while the index folds the lists
// registered whole into its main tree (with a launch of 3 missiles before and
// after).
// Missiles stand anywhere on the globe. A percentile is read as the least
// bucket bound that holds it; a phase of one request gives its exact hold
// (the histogram's sum).
//
//   build/bench/lock_hold_bench [missiles armed one by one, default 1000000]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "database/kalvern-database.hpp"

namespace Kalvern::Database {
namespace {

using Reading = Duration_Histogram::Reading;

class Phase {
 public:
  Phase(const Sgbd_Type& sgbd, Database_Operation operation)
      : histogram_(sgbd.Metrics().Lock_Held[static_cast<std::size_t>(operation)]),
        before_(histogram_.Read()) {}

  // What the histogram gained since the phase began.
  void Report(const char* what) const {
    const Reading after = histogram_.Read();
    const std::uint64_t count = after.Count() - before_.Count();
    const double sum = after.Sum_Seconds - before_.Sum_Seconds;
    std::printf("%-44s %9llu requests, mean %9.4f ms", what, static_cast<unsigned long long>(count),
                count == 0 ? 0.0 : sum / count * 1e3);
    if (count == 1) {
      std::printf(", held %.2f ms\n", sum * 1e3);
      return;
    }
    for (const double quantile : {0.5, 0.99, 0.999}) {
      std::printf(", p%g %s", quantile * 100.0, Bound(after, quantile, count).c_str());
    }
    std::printf("\n");
  }

 private:
  // The least bucket bound at or below which `quantile` of the phase's
  // observations fall.
  std::string Bound(const Reading& after, double quantile, std::uint64_t count) const {
    const auto& bounds = Duration_Histogram::Bounds;
    for (std::size_t b = 0; b < bounds.size(); ++b) {
      const std::uint64_t within = after.Cumulative[b] - before_.Cumulative[b];
      if (static_cast<double>(within) >= quantile * static_cast<double>(count)) {
        return "<= " + std::to_string(bounds[b] * 1e3).substr(0, 6) + " ms";
      }
    }
    return "> " + std::to_string(bounds.back() * 1e3) + " ms";
  }

  const Duration_Histogram& histogram_;
  Reading before_;
};

Gps_Coordonates_Type Anywhere(std::mt19937& random) {
  return To_Gps(std::uniform_real_distribution<float>(-180.0F, 180.0F)(random),
                std::uniform_real_distribution<float>(-90.0F, 90.0F)(random));
}

Missile_Type Parked(std::mt19937& random) {
  Missile_Type missile;
  missile.Charge = 0.0;  // costs nothing: the WOPR's charge never runs out
  missile.Position = Anywhere(random);
  missile.Target = Anywhere(random);
  return missile;
}

double Resident_Bytes() {
  long pages = 0;
  long resident = 0;
  if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(statm);
  }
  return static_cast<double>(resident) * 4096.0;
}

Name_Text Player(int i) {
  return To_Text<32>("player " + std::to_string(i));
}

// A new WOPR of 3 missiles launches them.
void Launch_Three(Sgbd_Type& sgbd, std::mt19937& random, const char* name, const char* what) {
  const Phase phase(sgbd, Database_Operation::Launch_All);
  Wopr_Type launcher;
  launcher.Position = Anywhere(random);
  launcher.Charge = Initial_Charge;
  for (int m = 0; m < 3; ++m) {
    Missile_Type missile = Parked(random);
    missile.Charge = 10.0;
    launcher.Missiles.Append(missile);
  }
  sgbd.Add_Wopr(To_Text<32>(name), launcher);
  std::fflush(stdout);
  {
    // Its lines are not what is measured.
    Line_Capture quiet;
    sgbd.Launch_All(To_Text<32>(name));
  }
  phase.Report(what);
}

int Run(long armed) {
  std::mt19937 random(2026);
  Sgbd_Type sgbd(std::uint64_t{64} << 30);  // the budget is not what is measured
  constexpr int Players = 250;
  for (int i = 0; i < Players; ++i) {
    Wopr_Type wopr;
    wopr.Position = Anywhere(random);
    wopr.Charge = Initial_Charge;
    sgbd.Add_Wopr(Player(i), wopr);
  }
  {
    const Phase phase(sgbd, Database_Operation::Add_Missile);
    for (long m = 0; m < armed; ++m) {
      sgbd.Add_Missile(Player(static_cast<int>(m % Players)), Parked(random));
    }
    phase.Report("MISSILE_CREATE, one at a time");
  }
  {
    const Phase phase(sgbd, Database_Operation::Add_Wopr);
    for (int i = 0; i < 200; ++i) {
      Wopr_Type wopr;
      wopr.Position = Anywhere(random);
      wopr.Charge = Initial_Charge;
      for (int m = 0; m < 1000; ++m) wopr.Missiles.Append(Parked(random));
      sgbd.Add_Wopr(To_Text<32>("thousand " + std::to_string(i)), wopr);
    }
    phase.Report("WOPR_CREATE of 1,000 missiles");
  }
  {
    Wopr_Type wopr;
    wopr.Position = Anywhere(random);
    wopr.Charge = Initial_Charge;
    for (int m = 0; m < 1'000'000; ++m) wopr.Missiles.Append(Parked(random));
    const Phase phase(sgbd, Database_Operation::Add_Wopr);
    const auto called = std::chrono::steady_clock::now();
    sgbd.Add_Wopr(To_Text<32>("million"), wopr);
    const std::chrono::duration<double, std::milli> call =
        std::chrono::steady_clock::now() - called;
    phase.Report("WOPR_CREATE of 1,000,000 missiles");
    std::printf("  the whole Add_Wopr call: %.2f ms; index trees searched by a blast: %zu\n",
                call.count(), sgbd.Index_Counts().roots);
  }
  Launch_Three(sgbd, random, "early launcher", "LAUNCH_ALL of 3 missiles, lists not folded in");
  {
    const Phase phase(sgbd, Database_Operation::Add_Missile);
    for (int m = 0; m < 100'000; ++m) sgbd.Add_Missile(Player(m % Players), Parked(random));
    phase.Report("MISSILE_CREATE while lists fold in");
    std::printf("  index trees searched by a blast after it: %zu\n", sgbd.Index_Counts().roots);
  }
  Launch_Three(sgbd, random, "launcher", "LAUNCH_ALL of 3 missiles");
  std::printf("resident memory with %ld + 1,200,000 missiles armed: %.0f MB\n", armed,
              Resident_Bytes() / 1e6);
  return 0;
}

}  // namespace
}  // namespace Kalvern::Database

int main(int argc, char** argv) {
  const long armed = argc > 1 ? std::atol(argv[1]) : 1'000'000;
  return Kalvern::Database::Run(armed);
}

// The hostile mode of tolmane-load: the players play rounds (arm, fetch
// enemies, launch, fetch their WOPR) with a short pause between rounds, first
// with no attacker, then while one attacker runs each attack of attacks.hpp
// in turn, one phase each. During every phase a newcomer connects each second
// from an address of its own and logs in. Reported per phase: the players'
// wrong answers and ended sessions, their round trips, how long newcomers
// waited for their session, and the server's memory.
//
// Targets, checked for the verdict: no wrong answer, no ended session, every
// newcomer in session with a WOPR and an armed missile within 2 s, the
// players' p99 at most 3 times the p99 with no attacker, and the server's
// peak memory below the world's budget plus 512 MB.
#include <latch>
#include <memory>
#include <thread>
#include <vector>

#include "server/settings_env.hpp"
#include "tools/load/hostile/attacks.hpp"
#include "tools/load/run_support.hpp"

namespace Kalvern::Load {
namespace {

// What one phase measured.
struct Phase {
  explicit Phase(std::string name, int players)
      : Name(std::move(name)), Logs(static_cast<std::size_t>(players)) {}
  std::string Name;
  Run_Report Report;
  std::vector<Latency_Log> Logs;  // one per player
  Latency_Log Newcomers;
  // Newcomers' WOPRs destroyed by a blast before they armed a missile.
  std::atomic<std::size_t> Newcomer_Woprs_Lost{0};
  std::optional<Process_Stats> Server;
  std::string Summary;
};

constexpr auto Newcomer_Bound = std::chrono::seconds(2);
// Honest players' p99 under attack, at most this many times the p99 with no attacker.
constexpr double P99_Factor = 3.0;
constexpr std::int64_t Memory_Margin_Kb = 512 * 1024;

constexpr int Newcomer_Attempts = 5;

// Joins the game (creating a WOPR) and arms one missile; false when its WOPR
// was destroyed by a blast before the missile was armed. Only the newcomer
// creates WOPRs of its name and a destroyed WOPR never comes back, so a
// refusal while the WOPR still stands (fetched again after it) is a wrong
// answer: the missile was refused for another reason than a blast.
bool Arm_Newcomer(Player& newcomer) {
  newcomer.Join_Game();
  const std::optional<Wopr_Type> wopr = newcomer.Client().Get_Wopr();
  if (!wopr) return false;
  Missile_Type missile;
  missile.Charge = 1.0;
  missile.Position = wopr->Position;
  missile.Target = wopr->Position;
  if (newcomer.Client().Create_Missile(missile)) return true;
  if (newcomer.Client().Get_Wopr()) {
    throw Wrong_Answer(newcomer.Name() + ": its missile was refused while its WOPR stood");
  }
  return false;
}

// The newcomers of a phase, one a second until `end`, each from its own
// address: each connects, logs in, creates its WOPR and arms a missile; the
// time from its connection to the missile armed is what is reported.
void Newcomers(const Load_Settings& settings, const Game_Rules& rules, Phase& phase, int number,
               Clock::time_point end) {
  for (int k = 0; Clock::now() + std::chrono::seconds(1) < end; ++k) {
    const auto next = Clock::now() + std::chrono::seconds(1);
    Latency_Log own;
    Player newcomer(Format("%s-new-%d-%d", settings.Name_Prefix.c_str(), number, k), rules, own,
                    settings.Seed * 31U + static_cast<std::uint32_t>(k));
    Client_Options options = settings.Client;
    if (options.Host.starts_with("127.") || options.Host == "localhost") {
      options.Source_Address = Format("127.0.150.%d", 2 + k % 250);
    }
    Guarded(phase.Report, newcomer.Name(), [&] {
      const auto start = Clock::now();
      newcomer.Connect(options);
      newcomer.Finish_Login();
      for (int attempt = 1;; ++attempt) {
        if (Arm_Newcomer(newcomer)) break;
        // Its WOPR stands in the play area, where the players' blasts fall:
        // destroyed, it joins again with a new one.
        ++phase.Newcomer_Woprs_Lost;
        if (attempt == Newcomer_Attempts) {
          throw Wrong_Answer(newcomer.Name() + ": " + std::to_string(attempt) +
                             " WOPRs destroyed before it could arm one");
        }
      }
      phase.Newcomers.Add(Request_Kind::Session_Start, Clock::now() - start);
    });
    newcomer.Leave();
    std::this_thread::sleep_until(next);
  }
}

int Print_Report(const Load_Settings& settings, const std::vector<std::unique_ptr<Phase>>& phases,
                 const Phase& between, std::uint64_t budget) {
  Put_Line(Format("hostile: %d players, phases of %lld s, on %s:%u", settings.Clients,
                  static_cast<long long>(settings.Phase.count()), settings.Client.Host.c_str(),
                  settings.Client.Port));
  Put_Line(Format("%-28s %6s %6s %9s %9s %9s %7s %7s %24s %s", "phase", "wrong", "ended",
                  "requests", "p50 ms", "p99 ms", "p99 x", "x left", "newcomer armed: max (n)",
                  "server RSS / peak"));
  bool good = true;
  std::int64_t peak_kb = 0;
  // Every phase's p99 against the phase with no attacker.
  double baseline_p99 = 0.0;
  if (!phases.empty()) {
    Latency_Log all;
    for (const Latency_Log& log : phases.front()->Logs) all.Merge(log);
    baseline_p99 = all.Of_Requests().P99_Ms;
  }
  // And against the last phase, with no attacker in the world the attacks
  // left: what the world alone costs the players.
  double left_p99 = 0.0;
  if (phases.size() > 1) {
    Latency_Log all;
    for (const Latency_Log& log : phases.back()->Logs) all.Merge(log);
    left_p99 = all.Of_Requests().P99_Ms;
  }
  for (const auto& phase : phases) {
    Latency_Log all;
    for (const Latency_Log& log : phase->Logs) all.Merge(log);
    const Percentiles trips = all.Of_Requests();
    const Percentiles waits = phase->Newcomers.Of(Request_Kind::Session_Start);
    Put_Line(Format(
        "%-28s %6zu %6zu %9zu %9.2f %9.2f %7.2f %7.2f %16.3f s (%zu) %s", phase->Name.c_str(),
        phase->Report.Wrong_Count(), phase->Report.Failed_Count(), trips.Count, trips.P50_Ms,
        trips.P99_Ms, baseline_p99 > 0.0 ? trips.P99_Ms / baseline_p99 : 0.0,
        left_p99 > 0.0 ? trips.P99_Ms / left_p99 : 0.0, waits.Max_Ms / 1000.0, waits.Count,
        phase->Server
            ? (Megabytes(phase->Server->Rss_Kb) + " / " + Megabytes(phase->Server->Peak_Kb)).c_str()
            : "(unknown)"));
    // A phase in which the players got no answer at all failed them too.
    good = good && phase->Report.Wrong_Count() == 0 && phase->Report.Failed_Count() == 0 &&
           trips.Count > 0 && waits.Count > 0 &&
           waits.Max_Ms <= std::chrono::duration<double, std::milli>(Newcomer_Bound).count() &&
           trips.P99_Ms <= P99_Factor * baseline_p99;
    if (phase->Server) peak_kb = std::max(peak_kb, phase->Server->Peak_Kb);
  }
  for (const auto& phase : phases) {
    if (!phase->Summary.empty()) Put_Line(phase->Name + ": " + phase->Summary);
    if (phase->Newcomer_Woprs_Lost > 0) {
      Put_Line(Format("%s: %zu newcomers' WOPRs destroyed by a blast before their missile",
                      phase->Name.c_str(), phase->Newcomer_Woprs_Lost.load()));
    }
    for (const std::string& example : phase->Report.Examples()) Put_Line("  " + example);
  }
  // While attacks start and stop, players play on: what goes wrong then counts too.
  Put_Line(Format("between phases: %zu wrong answers, %zu ended sessions",
                  between.Report.Wrong_Count(), between.Report.Failed_Count()));
  for (const std::string& example : between.Report.Examples()) Put_Line("  " + example);
  good = good && between.Report.Wrong_Count() == 0 && between.Report.Failed_Count() == 0;
  const auto bound_kb = static_cast<std::int64_t>(budget / 1024) + Memory_Margin_Kb;
  if (settings.Server_Pid != 0) {
    Put_Line(Format("server peak RSS: %s (bound: the world's budget %s + 512 MB = %s)",
                    Megabytes(peak_kb).c_str(),
                    Megabytes(static_cast<std::int64_t>(budget / 1024)).c_str(),
                    Megabytes(bound_kb).c_str()));
    good = good && peak_kb < bound_kb;
  } else {
    Put_Line("server peak RSS: (unknown: give --server-pid)");
  }
  Put_Line(good ? "verdict: PASS" : "verdict: FAIL");
  return good ? 0 : 1;
}

}  // namespace

int Run_Hostile(const Load_Settings& settings) {
  Game_Rules rules = Load_Rules(settings);
  rules.Foreign_Enemies = true;  // the attackers' missiles are among the enemies
  const int count = settings.Clients;
  // The budget the server runs with: the same variable, read the same way.
  Tolmane::Tolmane_Settings server_settings;
  Tolmane::Read_Environment(Tolmane::Environment(), server_settings);

  Attack_Settings attack;
  attack.Client = settings.Client;
  // Each attack comes from an address of its own (attacks.cpp).
  attack.Client.Source_Address.clear();
  attack.Area = rules.Area;
  attack.Crowd_Parked = settings.Crowd_Parked;
  attack.Crowd_Fired = settings.Crowd_Fired;
  attack.Full_World_Woprs = settings.Full_World_Woprs;
  attack.Metrics_Port = settings.Metrics_Port;
  std::vector<std::unique_ptr<Attack>> attacks = Make_Attacks(attack);
  std::vector<std::unique_ptr<Phase>> phases;
  phases.push_back(std::make_unique<Phase>("no attacker", count));
  for (std::size_t i = 0; i < attacks.size(); ++i) {
    phases.push_back(std::make_unique<Phase>(attacks[i]->Name(), count));
  }
  // Between phases (attacks starting and stopping) nothing is kept.
  Phase between("between phases", count);
  std::atomic<int> current{-1};
  std::atomic<bool> done{false};
  std::counting_semaphore<> gate(settings.Ramp_Window);
  std::latch ramped(count);
  std::atomic<int> entered{0};

  Put_Error_Line(Format("tolmane-load: hostile: %d players connecting", count));
  std::vector<std::thread> threads;
  for (int i = 0; i < count; ++i) {
    threads.emplace_back([&, i] {
      const auto index = static_cast<std::size_t>(i);
      Player player(Format("%s-%03d", settings.Name_Prefix.c_str(), i + 1), rules,
                    between.Logs[index], settings.Seed * 7919U + static_cast<std::uint32_t>(i));
      bool in = Enter(player, Options_Of(settings, i), gate, between.Report, entered);
      ramped.count_down();
      while (!done) {
        const int now = current.load();
        Phase& phase = now < 0 ? between : *phases[static_cast<std::size_t>(now)];
        player.Set_Log(phase.Logs[index]);
        if (!in) {
          in = Enter(player, Options_Of(settings, i), gate, phase.Report, entered);
        } else {
          in = Guarded(phase.Report, player.Name(), [&] { player.Play_Round(settings.Missiles); });
        }
        if (!in) player.Leave();
        std::this_thread::sleep_for(settings.Think);
      }
      player.Leave();
    });
  }
  ramped.wait();
  Put_Error_Line(Format("tolmane-load: %d players in session", entered.load()));

  for (std::size_t p = 0; p < phases.size(); ++p) {
    Phase& phase = *phases[p];
    Attack* attacker = p == 0 ? nullptr : attacks[p - 1].get();
    Put_Error_Line("tolmane-load: phase: " + phase.Name);
    try {
      if (attacker != nullptr) attacker->Start();
    } catch (const std::exception& failure) {
      phase.Summary = std::string("could not start: ") + failure.what();
    }
    current = static_cast<int>(p);
    Newcomers(settings, rules, phase, static_cast<int>(p), Clock::now() + settings.Phase);
    current = -1;
    phase.Server = Server_Stats(settings);
    if (attacker != nullptr) {
      attacker->Stop();
      if (phase.Summary.empty()) phase.Summary = attacker->Summary();
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  done = true;
  for (std::thread& thread : threads) thread.join();
  return Print_Report(settings, phases, between, server_settings.World_Budget);
}

}  // namespace Kalvern::Load

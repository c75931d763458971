#include "tools/load/load_run.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <thread>
#include <vector>

#include "tools/load/echo/echo_baseline.hpp"
#include "tools/load/run_support.hpp"

namespace Kalvern::Load {
namespace {

// The server's number of client slots.
constexpr int Slot_Count = 250;

// A number that only grows; threads wait for it to reach a value.
class Stage {
 public:
  void Advance_To(int value) {
    {
      const std::lock_guard guard(lock_);
      value_ = value;
    }
    changed_.notify_all();
  }
  void Wait_For(int value) {
    std::unique_lock guard(lock_);
    changed_.wait(guard, [&] { return value_ >= value; });
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  int value_ = 0;
};

// Names of a fixed pool, each held by one player at a time.
class Name_Pool {
 public:
  Name_Pool(const std::string& prefix, int count) {
    for (int i = 1; i <= count; ++i) free_.push_back(Format("%s-%03d", prefix.c_str(), i));
  }
  std::string Take() {
    const std::lock_guard guard(lock_);
    std::string name = free_.front();
    free_.pop_front();
    return name;
  }
  void Give(std::string name) {
    const std::lock_guard guard(lock_);
    free_.push_back(std::move(name));
  }

 private:
  std::mutex lock_;
  std::deque<std::string> free_;
};

// Waits for the ramp, telling on standard error how far it got every 30 s
// should it ever take that long.
void Wait_For_Ramp(std::latch& ramped, const std::atomic<int>& entered) {
  auto next = Clock::now() + std::chrono::seconds(30);
  while (!ramped.try_wait()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (Clock::now() >= next) {
      Put_Error_Line(Format("tolmane-load: %d players in session", entered.load()));
      next += std::chrono::seconds(30);
    }
  }
}

void Print_Latencies(const Latency_Log& log) {
  Put_Line("round trips, all requests: " + Image(log.Of_Requests()));
  for (std::size_t kind = 0; kind < Request_Kinds; ++kind) {
    const auto which = static_cast<Request_Kind>(kind);
    Put_Line(Format("  %-15s ", Name_Of(which)) + Image(log.Of(which)));
  }
}

// The echo baseline's figures and the run's as multiples of them.
bool Print_Echo(const Load_Settings& settings, const Latency_Log& all, double requests_per_second,
                const std::vector<Played>& played) {
  Put_Error_Line("tolmane-load: the same players play the same requests against the echo server");
  Echo_Figures echo;
  Play_Echo_Baseline(settings, played, echo);
  const double echo_rate =
      echo.Play_Seconds > 0 ? static_cast<double>(echo.Round_Requests) / echo.Play_Seconds : 0.0;
  Put_Line(
      Format("echo baseline: the same %zu players, the same requests, each answered with as "
             "many bytes by a server that does no work",
             played.size()));
  Put_Line(
      Format("echo play: %zu requests in %.2f s with every player in session: %.0f "
             "requests/s",
             echo.Round_Requests, echo.Play_Seconds, echo_rate));
  Put_Line("echo round trips, all requests: " + Image(echo.Log.Of_Requests()));
  for (std::size_t kind = 0; kind < Request_Kinds; ++kind) {
    const auto which = static_cast<Request_Kind>(kind);
    Put_Line(Format("  %-15s ", Name_Of(which)) + Image(echo.Log.Of(which)));
  }
  const auto ratio = [](double measured, double baseline) {
    return baseline > 0 ? measured / baseline : 0.0;
  };
  const auto target = [](const char* what, double value, const char* bound, double limit,
                         bool met) {
    Put_Line(Format("against the echo, %s: %.3g (target %s %g: %s)", what, value, bound, limit,
                    met ? "met" : "not met"));
  };
  const double rate = ratio(requests_per_second, echo_rate);
  target("requests/s", rate, "at least", 0.2, rate >= 0.2);
  const double p99 = ratio(all.Of_Requests().P99_Ms, echo.Log.Of_Requests().P99_Ms);
  target("p99 round trip", p99, "at most", 10, p99 <= 10);
  const double get =
      ratio(all.Of(Request_Kind::Wopr_Get).P50_Ms, echo.Log.Of(Request_Kind::Wopr_Get).P50_Ms);
  target("WOPR_GET p50", get, "at most", 3, get <= 3);
  Put_Line(Format("echo failed players: %zu", echo.Report.Failed_Count()));
  for (const std::string& example : echo.Report.Examples()) Put_Line("  " + example);
  return echo.Report.Failed_Count() == 0;
}

int Print_Verdict(const Run_Report& report, bool bounds_held) {
  Put_Line(Format("wrong answers: %zu", report.Wrong_Count()));
  Put_Line(Format("failed players: %zu", report.Failed_Count()));
  for (const std::string& example : report.Examples()) Put_Line("  " + example);
  const bool good = report.Wrong_Count() == 0 && report.Failed_Count() == 0 && bounds_held;
  Put_Line(good ? "verdict: PASS" : "verdict: FAIL");
  return good ? 0 : 1;
}

}  // namespace

int Run_Load(const Load_Settings& settings) {
  const Game_Rules rules = Load_Rules(settings);
  const auto started = Clock::now();
  const auto deadline = started + settings.Time_Limit;
  const int count = settings.Clients;
  Run_Report report;
  std::vector<Latency_Log> logs(static_cast<std::size_t>(count) + 1);
  std::counting_semaphore<> gate(settings.Ramp_Window);
  std::latch ramped(count);
  std::latch played(count);
  Stage stage;
  std::promise<Clock::time_point> first_left;
  std::atomic<int> entered{0};
  std::atomic<std::size_t> round_requests{0};
  const bool echo = settings.Echo_Port != 0;
  std::vector<Played> recorded(echo ? static_cast<std::size_t>(count) : 0);
  const std::optional<Process_Stats> before = Server_Stats(settings);
  Put_Error_Line(Format("tolmane-load: %d players connecting, at most %d waiting at a time", count,
                        settings.Ramp_Window));

  std::vector<std::thread> threads;
  for (int i = 0; i < count; ++i) {
    threads.emplace_back([&, i] {
      Player player(Format("%s-%03d", settings.Name_Prefix.c_str(), i + 1), rules,
                    logs[static_cast<std::size_t>(i)], settings.Seed * 7919U + i);
      Played* mine = echo ? &recorded[static_cast<std::size_t>(i)] : nullptr;
      if (mine) player.Record_Into(&mine->Exchanges);
      bool in = Enter(player, Options_Of(settings, i), gate, report, entered);
      ramped.arrive_and_wait();
      const std::size_t before_rounds = player.Requests();
      if (mine) mine->Rounds_Begin = mine->Exchanges.size();
      for (int round = 0; in && round < settings.Rounds && Clock::now() < deadline; ++round) {
        in = Guarded(report, player.Name(), [&] { player.Play_Round(settings.Missiles); });
      }
      if (mine) mine->Rounds_End = mine->Exchanges.size();
      player.Record_Into(nullptr);
      round_requests += player.Requests() - before_rounds;
      played.count_down();
      stage.Wait_For(i == 0 ? 1 : 2);
      player.Leave();
      if (i == 0) first_left.set_value(Clock::now());
    });
  }

  Wait_For_Ramp(ramped, entered);
  const auto all_in = Clock::now();
  // The server's threads all live through the play: their CPU time moves far
  // less than the wall time when other work shares the machine.
  const auto server_cpu = [&]() -> std::optional<std::int64_t> {
    if (settings.Server_Pid == 0) return std::nullopt;
    try {
      return Cpu_Nanoseconds(settings.Server_Pid);
    } catch (const File_Error&) {
      return std::nullopt;
    }
  };
  const std::optional<std::int64_t> cpu_in = server_cpu();
  const std::optional<Process_Stats> full = Server_Stats(settings);
  Put_Error_Line(Format("tolmane-load: all players in session after %.1f s; playing",
                        Seconds(all_in - started)));
  played.wait();
  const auto all_played = Clock::now();
  const std::optional<std::int64_t> cpu_played = server_cpu();

  // One player too many: it waits in the backlog until a slot is reclaimed.
  Put_Error_Line("tolmane-load: one more player connects while every slot is in session");
  Latency_Log& extra_log = logs.back();
  Player extra(Format("%s-%03d", settings.Name_Prefix.c_str(), count + 1), rules, extra_log,
               settings.Seed * 7919U + count);
  bool extra_ok =
      Guarded(report, extra.Name(), [&] { extra.Connect(Options_Of(settings, count)); });
  // With fewer players than slots it is served at once; with a full house,
  // not before a player leaves.
  const bool full_house = count == Slot_Count;
  const bool served_early =
      full_house && extra_ok && extra.Client().Answer_Waiting(std::chrono::seconds(2));
  stage.Advance_To(1);
  const auto left_at = first_left.get_future().get();
  extra_ok = extra_ok && Guarded(report, extra.Name(), [&] {
               extra.Finish_Login();
               const auto served_at = Clock::now();
               extra.Join_Game();
               extra.Play_Round(settings.Missiles);
               Put_Line(Format("player %d: served %.3f s after a player left", count + 1,
                               Seconds(served_at - left_at)));
             });
  extra.Leave();
  stage.Advance_To(2);
  for (std::thread& thread : threads) thread.join();
  const std::optional<Process_Stats> after = Server_Stats(settings);

  Latency_Log all;
  for (const Latency_Log& log : logs) all.Merge(log);
  const double play_seconds = Seconds(all_played - all_in);
  const double requests_per_second =
      play_seconds > 0 ? static_cast<double>(round_requests.load()) / play_seconds : 0.0;
  Put_Line(Format("load: %d players, %d rounds of %d missiles each, on %s:%u", count,
                  settings.Rounds, settings.Missiles, settings.Client.Host.c_str(),
                  settings.Client.Port));
  Put_Line(
      Format("ramp: all %d players in session after %.1f s", count, Seconds(all_in - started)));
  Put_Line(Format("play: %zu requests in %.1f s with every player in session: %.0f requests/s",
                  round_requests.load(), play_seconds, requests_per_second));
  if (cpu_in && cpu_played && round_requests.load() > 0) {
    const double cpu = static_cast<double>(*cpu_played - *cpu_in) / 1e9;
    Put_Line(Format("server CPU in play: %.2f s, %.1f us per request", cpu,
                    cpu * 1e6 / static_cast<double>(round_requests.load())));
  }
  Put_Line(Format("requests in the whole run: %zu", all.Requests()));
  Print_Latencies(all);
  if (full_house) {
    Put_Line(Format("player %d: %s while every slot was in session", count + 1,
                    served_early ? "SERVED (wrong)" : "not served"));
  }
  Put_Line("server before: " + Stats_Image(before));
  Put_Line("server with every player in session: " + Stats_Image(full));
  Put_Line("server after: " + Stats_Image(after));
  if (after) Put_Line("server peak RSS: " + Megabytes(after->Peak_Kb));
  const bool echo_ok = !echo || Print_Echo(settings, all, requests_per_second, recorded);
  return Print_Verdict(report, !served_early && extra_ok && echo_ok);
}

int Run_Soak(const Load_Settings& settings) {
  const Game_Rules rules = Load_Rules(settings);
  const auto started = Clock::now();
  const int count = settings.Clients;
  Run_Report report;
  std::vector<Latency_Log> logs(static_cast<std::size_t>(count));
  std::counting_semaphore<> gate(settings.Ramp_Window);
  std::latch ramped(count);
  std::latch filled(count);
  Stage stage;
  Name_Pool pool(settings.Name_Prefix, count + count / 2);
  std::atomic<std::size_t> sessions{0};
  std::atomic<int> entered{0};
  std::atomic<std::size_t> rounds{0};
  std::atomic<Clock::rep> soak_start{0};
  std::atomic<bool> soak_begun{false};
  Put_Error_Line(Format("tolmane-load: soak: %d players connecting", count));

  std::vector<std::thread> threads;
  for (int i = 0; i < count; ++i) {
    threads.emplace_back([&, i] {
      std::mt19937 random(settings.Seed * 104729U + i);
      std::uniform_int_distribution<int> stay(1, settings.Stay_Rounds);
      // Not std::optional: g++ 12 at -O3 warns falsely (maybe-uninitialized)
      // about the reset of an optional Player.
      std::unique_ptr<Player> player;
      const auto join = [&] {
        player = std::make_unique<Player>(pool.Take(), rules, logs[static_cast<std::size_t>(i)],
                                          random());
        const bool in = Enter(*player, Options_Of(settings, i), gate, report, entered);
        if (in) ++sessions;
        return in;
      };
      const auto leave = [&] {
        player->Leave();
        pool.Give(player->Name());
        player.reset();
      };
      bool in = join();
      ramped.arrive_and_wait();
      soak_begun.wait(false);
      const auto end = Clock::time_point(Clock::duration(soak_start.load())) + settings.Soak;
      while (Clock::now() < end) {
        if (!in) {
          leave();
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
          in = join();
          continue;
        }
        const int planned = stay(random);
        for (int round = 0; in && round < planned && Clock::now() < end; ++round) {
          in = Guarded(report, player->Name(), [&] { player->Play_Round(settings.Missiles); });
          if (in) ++rounds;
          std::this_thread::sleep_for(settings.Think);
        }
        if (Clock::now() >= end) break;
        leave();
        in = join();
      }
      // A full house at the end: every slot must have been reclaimed.
      for (int attempt = 0; !in && attempt < 3; ++attempt) {
        leave();
        in = join();
      }
      filled.count_down();
      stage.Wait_For(1);
      leave();
    });
  }

  Wait_For_Ramp(ramped, entered);
  const auto begin = Clock::now();
  const std::optional<Process_Stats> start = Server_Stats(settings);
  Put_Error_Line(Format("tolmane-load: all players in session after %.1f s; soak of %lld s",
                        Seconds(begin - started), static_cast<long long>(settings.Soak.count())));
  soak_start = begin.time_since_epoch().count();
  soak_begun = true;
  soak_begun.notify_all();

  std::optional<Process_Stats> first_minute;
  for (auto next = begin + std::chrono::seconds(30); next < begin + settings.Soak;
       next += std::chrono::seconds(30)) {
    std::this_thread::sleep_until(next);
    const std::optional<Process_Stats> now = Server_Stats(settings);
    if (!first_minute && next - begin >= std::chrono::seconds(60)) first_minute = now;
    Put_Error_Line(Format("tolmane-load: %.0f s: %zu sessions, %zu rounds, %zu wrong, %zu failed; ",
                          Seconds(next - begin), sessions.load(), rounds.load(),
                          report.Wrong_Count(), report.Failed_Count()) +
                   Stats_Image(now));
  }
  filled.wait();
  const auto end = Clock::now();
  const std::optional<Process_Stats> last = Server_Stats(settings);
  stage.Advance_To(1);
  for (std::thread& thread : threads) thread.join();

  Latency_Log all;
  for (const Latency_Log& log : logs) all.Merge(log);
  Put_Line(Format("soak: %d players for %.0f s on %s:%u", count, Seconds(end - begin),
                  settings.Client.Host.c_str(), settings.Client.Port));
  Put_Line(Format("sessions served: %zu (slots: 250), rounds played: %zu, requests: %zu",
                  sessions.load(), rounds.load(), all.Requests()));
  Print_Latencies(all);
  bool bounds = true;
  const bool full_house = count == Slot_Count;
  const char* when = full_house ? "with every slot in session" : "with every player in session";
  Put_Line(std::string("server ") + when + ", at the start: " + Stats_Image(start));
  Put_Line("server after the first minute: " + (settings.Soak < std::chrono::seconds(60)
                                                    ? std::string("(the soak was shorter)")
                                                    : Stats_Image(first_minute)));
  Put_Line(std::string("server ") + when + ", at the end: " + Stats_Image(last));
  if (start && first_minute && last) {
    const double growth =
        static_cast<double>(last->Rss_Kb) / static_cast<double>(first_minute->Rss_Kb);
    Put_Line(Format("RSS at the end / after the first minute: %.3f (bound 1.3)", growth));
    bounds = growth <= 1.3;
  }
  if (start && last) {
    Put_Line(
        Format("threads: %d at the start, %d at the end; descriptors: %d at the start, %d at "
               "the end",
               start->Threads, last->Threads, start->Descriptors, last->Descriptors));
    // A slot whose session has ended keeps its socket until a connection
    // needs the slot: the counts compare only when every slot is in session.
    if (full_house) {
      bounds = bounds && last->Threads <= start->Threads && last->Descriptors <= start->Descriptors;
      if (report.Failed_Count() == 0) {
        Put_Line(
            Format("slots: all 250 in session again at the end, after %zu sessions: every "
                   "slot was reclaimed",
                   sessions.load()));
      }
    } else {
      Put_Line("(fewer players than slots: ended sessions may still hold their slot's socket)");
    }
  }
  return Print_Verdict(report, bounds);
}

}  // namespace Kalvern::Load

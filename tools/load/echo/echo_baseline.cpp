#include "tools/load/echo/echo_baseline.hpp"

#include <latch>
#include <memory>
#include <semaphore>
#include <thread>

#include "tools/load/echo/echo_server.hpp"
#include "tools/load/run_support.hpp"

namespace Kalvern::Load {

void Play_Echo_Baseline(const Load_Settings& settings, const std::vector<Played>& played,
                        Echo_Figures& figures) {
  const auto count = static_cast<std::ptrdiff_t>(played.size());
  std::vector<Latency_Log> logs(played.size());
  std::counting_semaphore<> gate(settings.Ramp_Window);
  std::latch ramped(count);
  std::latch played_all(count);
  std::atomic<std::size_t> round_requests{0};
  Load_Settings echo = settings;
  echo.Client.Port = settings.Echo_Port;

  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < played.size(); ++i) {
    threads.emplace_back([&, i] {
      const Played& mine = played[i];
      Latency_Log& log = logs[i];
      const std::string name = Format("echo player %zu", i + 1);
      std::unique_ptr<Wire_Client> client;
      const auto play = [&](std::size_t k) {
        const auto start = Clock::now();
        if (!client) client = std::make_unique<Wire_Client>(Options_Of(echo, static_cast<int>(i)));
        Play_Echo(*client, mine.Exchanges[k]);
        log.Add(mine.Exchanges[k].Kind, Clock::now() - start);
      };
      // The way in: the login within the ramp's window, then the rest.
      gate.acquire();
      bool in = mine.Exchanges.empty() || Guarded(figures.Report, name, [&] { play(0); });
      gate.release();
      in = in && Guarded(figures.Report, name, [&] {
             for (std::size_t k = 1; k < mine.Rounds_Begin; ++k) play(k);
           });
      ramped.arrive_and_wait();
      in = in && Guarded(figures.Report, name, [&] {
             for (std::size_t k = mine.Rounds_Begin; k < mine.Rounds_End; ++k) play(k);
           });
      if (in) round_requests += mine.Rounds_End - mine.Rounds_Begin;
      played_all.count_down();
    });
  }
  ramped.wait();
  const auto all_in = Clock::now();
  played_all.wait();
  figures.Play_Seconds = Seconds(Clock::now() - all_in);
  for (std::thread& thread : threads) thread.join();
  for (const Latency_Log& log : logs) figures.Log.Merge(log);
  figures.Round_Requests = round_requests.load();
}

}  // namespace Kalvern::Load

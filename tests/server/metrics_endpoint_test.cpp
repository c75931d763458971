// The metrics endpoint of a real server in process: a scripted game played
// over loopback by the checked wire client, with a real HTTP scrape after
// each step read by the strict format reader.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <thread>

#include "server/kalvern-tolmane.hpp"
#include "tests/encoding/slow_heads.hpp"
#include "tests/server/prometheus_text.hpp"
#include "tests/server/server_test_support.hpp"
#include "tests/server/small_world.hpp"
#include "tools/load/wire_client.hpp"

namespace Kalvern::Tolmane {
namespace {

using namespace std::chrono_literals;
using Testing::Prometheus_Text;
using Testing::Temp_Dir;

using Testing::Missile;
using Testing::Paris;

constexpr int City_Count = 3;  // the small one is not loaded
const Gps_Coordonates_Type Tokyo = To_Gps(139.69171F, 35.6895F);

Wopr_Type Wopr_At(const Gps_Coordonates_Type& position) {
  Wopr_Type wopr;
  wopr.Position = position;
  return wopr;
}

class Metrics_Game : public ::testing::Test {
 protected:
  Metrics_Game() {
    Tolmane_Settings settings = Testing::Small_World_Settings(dir_);
    settings.Metrics = Metrics_Address{"127.0.0.1", 0};
    settings.Max_Per_Address = 2;
    // Each address may hold one WOPR and two missiles; nothing is kept for
    // newcomers.
    settings.Address_Share = Database::Wopr_Bytes + 2 * Database::Missile_Bytes;
    settings.Newcomer_Reserve = 0;
    settings.World_Budget = 8 * *settings.Address_Share;
    const Line_Capture quiet;  // the loader's lines
    server_ = std::make_unique<Tolmane_Server>(settings);
    runner_ = std::thread([this] { server_->Run(); });
  }
  ~Metrics_Game() override { Stop(); }

  void Stop() {
    if (!server_) return;
    server_->Stop();
    runner_.join();
    server_.reset();
  }

  // From `address` (a loopback address); empty: the system's choice.
  std::unique_ptr<Load::Wire_Client> Connect(const std::string& address = {}) {
    Load::Client_Options options;
    options.Source_Address = address;
    options.Port = server_->Port();
    options.Timeout = 30s;
    return std::make_unique<Load::Wire_Client>(options);
  }

  httplib::Result Http_Get(const std::string& path) {
    httplib::Client client("127.0.0.1", server_->Endpoint()->Port());
    client.set_read_timeout(20s);
    return client.Get(path);
  }

  Prometheus_Text Scrape() {
    const httplib::Result answer = Http_Get("/metrics");
    if (!answer || answer->status != 200) throw std::runtime_error("the scrape failed");
    EXPECT_EQ(answer->get_header_value("Content-Type"), std::string(Exposition_Content_Type));
    return Prometheus_Text(answer->body);
  }

  // The series given have these values; the world gauges agree with the
  // registry itself.
  void Expect(const std::map<std::string, double>& expected) {
    const Prometheus_Text metrics = Scrape();
    for (const auto& [series, value] : expected) EXPECT_EQ(metrics.Value(series), value) << series;
    const Database::Wopr_Manager world = server_->Sgbd().Snapshot();
    double missiles = 0;
    double cities = 0;
    for (std::size_t i = 0; i < world.size(); ++i) {
      missiles += static_cast<double>(world[i].Missiles.size());
      cities += static_cast<double>(world[i].Nations.size());
    }
    EXPECT_EQ(metrics.Value("tolmane_woprs"), static_cast<double>(world.size()));
    EXPECT_EQ(metrics.Value("tolmane_armed_missiles"), missiles);
    EXPECT_EQ(metrics.Value("tolmane_cities_standing"), cities);
  }

  // Waits (20 seconds at most) until a scrape shows `series` at `value`.
  bool Wait_For(const std::string& series, double value) {
    return Testing::Wait_Until([&] { return Scrape().Value(series) == value; });
  }

  Temp_Dir dir_;
  std::unique_ptr<Tolmane_Server> server_;
  std::thread runner_;
};

std::string Held(const char* operation) {
  return std::string("tolmane_database_lock_held_seconds_count{operation=\"") + operation + "\"}";
}
std::string Refused(const char* reason) {
  return std::string("tolmane_requests_refused_total{reason=\"") + reason + "\"}";
}

std::string Ended(const char* reason) {
  return std::string("tolmane_sessions_ended_total{reason=\"") + reason + "\"}";
}
std::string Duration_Count(const char* command) {
  return std::string("tolmane_request_duration_seconds_count{command=\"") + command + "\"}";
}

std::string Requests(const char* command) {
  return std::string("tolmane_requests_total{command=\"") + command + "\"}";
}

TEST_F(Metrics_Game, Counters_And_Gauges_Move_As_A_Game_Plays) {
  Expect({{"tolmane_woprs", 0},
          {"tolmane_launches_total", 0},
          {Held("add_wopr"), 0},
          {"tolmane_sessions", 0},
          {"tolmane_read_bytes_total", 0}});

  // A wrong password is refused, and that session ends.
  auto alice = Connect("127.0.0.11");
  auto bob = Connect("127.0.0.12");
  ASSERT_TRUE(alice->Login("alice", "a"));
  ASSERT_TRUE(bob->Login("bob", "b"));
  auto mallory = Connect("127.0.0.11");
  EXPECT_FALSE(mallory->Login("alice", "not a"));
  EXPECT_TRUE(Wait_For("tolmane_sessions", 2));
  Expect({{"tolmane_connections_accepted_total", 3},
          {"tolmane_slots_in_use", 3},
          {"tolmane_logins_total{result=\"accepted\"}", 2},
          {"tolmane_logins_total{result=\"refused\"}", 1},
          {Requests("login"), 3}});
  // Three in session, carol in mallory's slot, reclaimed for her; a third
  // from alice's and carol's address passes the cap.
  auto carol = Connect("127.0.0.11");
  ASSERT_TRUE(carol->Login("carol", "c"));
  auto crowd = Connect("127.0.0.11");
  EXPECT_TRUE(Wait_For("tolmane_connections_refused_total{reason=\"address_cap\"}", 1));
  EXPECT_TRUE(Wait_For("tolmane_sessions", 3));
  Expect({{"tolmane_connections_accepted_total", 4},
          {"tolmane_slots_in_use", 3},
          {"tolmane_logins_total{result=\"accepted\"}", 3},
          {Requests("login"), 4}});

  // A request's bytes in, its answer's bytes out, to the byte.
  alice->Create_Wopr(Wopr_At(Paris));
  Prometheus_Text before = Scrape();
  bob->Create_Wopr(Wopr_At(Tokyo));
  Expect({{"tolmane_woprs", 2},
          {"tolmane_cities_standing", 2 * City_Count},
          {"tolmane_armed_missiles", 0},
          {Held("add_wopr"), 2},
          {Requests("wopr_create"), 2},
          {"tolmane_read_bytes_total",
           before.Value("tolmane_read_bytes_total") + 1 + Load::Encoded(Wopr_At(Tokyo)).size()},
          {"tolmane_written_bytes_total", before.Value("tolmane_written_bytes_total") + 1}});

  Missile_Type out_of_range = Missile(1.0, Paris);
  out_of_range.Target.Lat.Degrees = 95.0F;
  EXPECT_TRUE(alice->Create_Missile(Missile(600.0, Tokyo)));
  EXPECT_TRUE(alice->Create_Missile(Missile(1000.0, Tokyo)));  // beyond its charge: not armed
  EXPECT_FALSE(alice->Create_Missile(out_of_range));
  EXPECT_TRUE(bob->Create_Missile(Missile(10.0, Paris)));
  EXPECT_FALSE(carol->Create_Missile(Missile(10.0, Paris)));  // no WOPR
  EXPECT_EQ(bob->Get_Enemies().size(), 1u);
  Expect({{"tolmane_armed_missiles", 2},
          {Held("add_missile"), 4},
          {Held("get_enemy"), 1},
          {Requests("missile_create"), 5},
          {Requests("enemy_get"), 1},
          {Refused("out_of_range"), 1},
          {Refused("no_wopr"), 1},
          {Refused("budget"), 0}});

  // Alice's blast takes Tokyo from her list and bob's WOPR, whose missile
  // she captures.
  alice->Launch_All();
  before = Scrape();
  const std::optional<Wopr_Type> after = alice->Get_Wopr();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->Destroyed_Woprs, 1);
  Expect({{"tolmane_launches_total", 1},
          {"tolmane_launched_missiles_total", 1},
          {"tolmane_woprs", 1},
          {"tolmane_armed_missiles", 1},
          {"tolmane_cities_standing", City_Count - 1},
          {Held("launch_all"), 1},
          {Held("get_wopr"), 1},
          {Requests("launch_all"), 1},
          {Requests("wopr_get"), 1},
          {"tolmane_written_bytes_total",
           before.Value("tolmane_written_bytes_total") + 1 + Load::Encoded(*after).size()}});
  // A launch without a WOPR launches nothing; fetching none is refused.
  carol->Launch_All();
  EXPECT_EQ(carol->Get_Wopr(), std::nullopt);
  EXPECT_EQ(bob->Get_Wopr(), std::nullopt);
  Expect({{"tolmane_launches_total", 1},
          {Held("launch_all"), 2},
          {Held("get_wopr"), 3},
          {Refused("no_wopr"), 3}});
  // Alice holds the missile she captured: room for one more, not two.
  EXPECT_TRUE(alice->Create_Missile(Missile(1.0, Paris)));
  EXPECT_FALSE(alice->Create_Missile(Missile(1.0, Paris)));
  Expect({{"tolmane_armed_missiles", 2}, {Refused("budget"), 1}});

  // Players leave: their sessions end; their slots stay in use until
  // reclaimed.
  alice.reset();
  bob.reset();
  EXPECT_TRUE(Wait_For("tolmane_sessions", 1));
  Expect({{"tolmane_slots_in_use", 3},
          {Ended("closed"), 2},
          {Ended("refused"), 1},
          {Duration_Count("login"), 4},
          {Duration_Count("wopr_create"), 2},
          {Duration_Count("missile_create"), 7},
          {Duration_Count("launch_all"), 2},
          {Duration_Count("wopr_get"), 3},
          {Duration_Count("enemy_get"), 1}});
  // A launch's request lasts at least as long as it held the lock.
  const Prometheus_Text last = Scrape();
  EXPECT_GE(last.Value("tolmane_request_duration_seconds_sum{command=\"launch_all\"}"),
            last.Value("tolmane_database_lock_held_seconds_sum{operation=\"launch_all\"}"));
}

// Why sessions end, each reason once; the stop ends the last one.
TEST_F(Metrics_Game, Sessions_Ended_Are_Counted_By_Reason) {
  auto quiet = Connect();
  quiet->Send_Raw(std::vector<std::uint8_t>{2});  // WOPR_GET, no LOGIN first
  EXPECT_TRUE(Wait_For(Ended("refused"), 1));
  auto bad = Connect();
  ASSERT_TRUE(bad->Login("bad", "b"));
  bad->Send_Raw(std::vector<std::uint8_t>{7});
  EXPECT_TRUE(Wait_For(Ended("bad_request"), 1));
  // A name whose text starts below index 1: the client's bytes again.
  auto garbled = Connect();
  garbled->Send_Raw(std::vector<std::uint8_t>{0, 0, 0, 0, 0, 5, 0, 0, 0});
  EXPECT_TRUE(Wait_For(Ended("bad_request"), 2));
  auto gone = Connect();
  ASSERT_TRUE(gone->Login("gone", "g"));
  gone.reset();
  EXPECT_TRUE(Wait_For(Ended("closed"), 1));
  auto last = Connect();
  ASSERT_TRUE(last->Login("last", "l"));
  EXPECT_TRUE(Wait_For("tolmane_sessions", 1));
  server_->Stop();
  runner_.join();
  EXPECT_TRUE(server_->Finish());
  Expect({{Ended("refused"), 1},
          {Ended("bad_request"), 2},
          {Ended("closed"), 1},
          {Ended("stopped"), 1},
          {Ended("timed_out"), 0},
          {Ended("error"), 0}});
  server_.reset();
}

TEST_F(Metrics_Game, A_Request_That_Stalls_Ends_Its_Session_As_Timed_Out) {
  Stop();
  Tolmane_Settings settings = Testing::Small_World_Settings(dir_);
  settings.Metrics = Metrics_Address{"127.0.0.1", 0};
  settings.Request_Timeout = 1s;
  const Line_Capture quiet;
  server_ = std::make_unique<Tolmane_Server>(settings);
  runner_ = std::thread([this] { server_->Run(); });
  auto slow = Connect();
  ASSERT_TRUE(slow->Login("slow", "s"));
  slow->Send_Raw(std::vector<std::uint8_t>{3, 1});  // a missile's first byte, then nothing
  EXPECT_TRUE(Wait_For(Ended("timed_out"), 1));
}

// What every exporter shows: the build, the process's own figures; and the
// whole exposition as Prometheus's own linter reads it.
TEST_F(Metrics_Game, Build_And_Process_Figures_Pass_Promtool) {
  auto alice = Connect();
  ASSERT_TRUE(alice->Login("alice", "a"));
  alice->Create_Wopr(Wopr_At(Paris));
  const httplib::Result answer = Http_Get("/metrics");
  ASSERT_TRUE(answer);
  const Prometheus_Text metrics(answer->body);
  const std::string build = "tolmane_build_info{compiler=\"";
  const auto info = metrics.Values().lower_bound(build);
  ASSERT_NE(info, metrics.Values().end());
  ASSERT_EQ(info->first.rfind(build, 0), 0U) << info->first;
  EXPECT_EQ(info->second, 1);
  EXPECT_NE(info->first.find(",version=\"" TOLMANE_VERSION "\"}"), std::string::npos)
      << info->first;
  EXPECT_EQ(metrics.Types().at("process_cpu_seconds_total"), "counter");
  EXPECT_GT(metrics.Value("process_resident_memory_bytes"), 1 << 20);
  EXPECT_GE(metrics.Value("process_virtual_memory_bytes"),
            metrics.Value("process_resident_memory_bytes"));
  EXPECT_GT(metrics.Value("process_open_fds"), 3);
  EXPECT_GE(metrics.Value("process_max_fds"), metrics.Value("process_open_fds"));
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_LE(metrics.Value("process_start_time_seconds"), now + 1);
  EXPECT_GT(metrics.Value("process_start_time_seconds"), now - 3600);

  Temp_Dir folder;
  Testing::Write_File(folder.File("metrics.txt"), answer->body);
  const std::string command = "promtool check metrics < " + folder.File("metrics.txt") + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string said;
  char buffer[512];
  while (const std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe))
    said.append(buffer, got);
  const int status = ::pclose(pipe);
  ASSERT_NE(WEXITSTATUS(status), 127)
      << "promtool is missing: tools/install-deps --test installs it";
  EXPECT_EQ(status, 0) << said;
  EXPECT_EQ(said, "");
}

TEST_F(Metrics_Game, Health_Answers_Other_Paths_Do_Not_And_The_Endpoint_Stops_With_The_Server) {
  const struct {
    const char* path;
    int status;
    const char* body;  // nullptr: not checked
  } cases[] = {
      {"/healthz", 200, "ok\n"},
      {"/metrics", 200, nullptr},
      {"/", 404, nullptr},
      {"/metrics/x", 404, nullptr},
  };
  for (const auto& one : cases) {
    SCOPED_TRACE(one.path);
    const httplib::Result answer = Http_Get(one.path);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, one.status);
    if (one.body != nullptr) {
      EXPECT_EQ(answer->body, one.body);
    }
  }
  const std::uint16_t port = server_->Endpoint()->Port();
  // A scraper holding its connection open does not hold the stop up.
  httplib::Client keeping("127.0.0.1", port);
  keeping.set_keep_alive(true);
  ASSERT_TRUE(keeping.Get("/healthz"));
  Stop();
  httplib::Client late("127.0.0.1", port);
  late.set_connection_timeout(2s);
  EXPECT_FALSE(late.Get("/healthz"));
}

// /readyz says 503 and why while the world cannot be saved, and ready again
// once a save succeeds; /healthz stays ok throughout; the failures count.
TEST(Metrics_Endpoint, Readiness_Follows_The_Saves_Of_The_World) {
  Temp_Dir dir;
  Tolmane_Settings settings = Testing::Small_World_Settings(dir);
  settings.Metrics = Metrics_Address{"127.0.0.1", 0};
  std::filesystem::create_directory(dir.File("kept"));
  settings.World_Filename = dir.File("kept/world.bin");
  settings.Save_Interval = 100ms;
  const Line_Capture quiet;
  Tolmane_Server server(settings);
  std::thread runner([&] { server.Run(); });
  httplib::Client http("127.0.0.1", server.Endpoint()->Port());
  http.set_read_timeout(20s);
  auto ready = [&](int status, const std::string& start) {
    return Testing::Wait_Until([&] {
      const httplib::Result answer = http.Get("/readyz");
      return answer && answer->status == status && answer->body.rfind(start, 0) == 0;
    });
  };
  EXPECT_TRUE(ready(200, "ready\n"));

  Load::Client_Options options;
  options.Port = server.Port();
  options.Timeout = 30s;
  Load::Wire_Client alice(options);
  ASSERT_TRUE(alice.Login("alice", "a"));
  // The folder gone: the next save cannot even start its journal.
  std::filesystem::rename(dir.File("kept"), dir.File("away"));
  alice.Create_Wopr(Wopr_At(Paris));
  EXPECT_TRUE(ready(503, "not ready: the last save failed: "));
  const httplib::Result health = http.Get("/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  const httplib::Result metrics = http.Get("/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_GE(Prometheus_Text(metrics->body).Value("tolmane_save_failures_total{kind=\"world\"}"),
            1.0);
  std::filesystem::rename(dir.File("away"), dir.File("kept"));
  EXPECT_TRUE(ready(200, "ready\n"));
  EXPECT_TRUE(std::filesystem::exists(dir.File("kept/world.bin")));
  server.Stop();
  runner.join();
  EXPECT_TRUE(server.Finish());
}

TEST(Metrics_Endpoint, An_Address_It_Cannot_Bind_Fails_With_Its_Name) {
  const Metrics_Endpoint first(Metrics_Address{"127.0.0.1", 0}, [] { return std::string(); });
  try {
    const Metrics_Endpoint second(Metrics_Address{"127.0.0.1", first.Port()},
                                  [] { return std::string(); });
    ADD_FAILURE() << "bound twice";
  } catch (const Socket_Error& failure) {
    EXPECT_EQ(std::string(failure.what()),
              "cannot bind the metrics address 127.0.0.1:" + std::to_string(first.Port()));
  }
}

// A head that keeps coming a byte at a time is ended at its deadline (the
// idle time-out, restarted by each byte, would wait for hours).
TEST(Metrics_Endpoint, A_Head_That_Keeps_Coming_Is_Ended_At_Its_Deadline) {
  const Metrics_Endpoint endpoint(
      Metrics_Address{"127.0.0.1", 0}, [] { return std::string(); }, {}, 1s);
  EXPECT_TRUE(Kalvern::Testing::Dribble_Until_Ended(endpoint.Port()));
}

}  // namespace
}  // namespace Kalvern::Tolmane

// The service manager's side of the notify protocol played by the test: a
// datagram socket that receives what the notifier sends, alone and from a
// real server in process whose loop keeps the watchdog and the status.
#include "server/service_notify.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <thread>

#include "encoding/encoding.hpp"
#include "server/kalvern-tolmane.hpp"
#include "tests/server/notify_listener.hpp"
#include "tests/server/server_test_support.hpp"
#include "tests/server/small_world.hpp"

namespace Kalvern::Tolmane {
namespace {

using namespace std::chrono_literals;
using Testing::Manager_Socket;
using Testing::Temp_Dir;
using Testing::Test_Client;

TEST(Service_Notifier, Reads_Its_Socket_And_Watchdog_From_The_Environment) {
  const std::string pid = std::to_string(::getpid());
  struct Case {
    std::map<std::string, std::string> variables;
    bool active;
    std::optional<std::chrono::microseconds> watchdog;
  };
  const Case cases[] = {
      {{}, false, std::nullopt},
      {{{"WATCHDOG_USEC", "30000000"}}, false, std::nullopt},
      {{{"NOTIFY_SOCKET", "/run/systemd/notify"}}, true, std::nullopt},
      {{{"NOTIFY_SOCKET", "@abstract"}, {"WATCHDOG_USEC", "30000000"}}, true, 30s},
      {{{"NOTIFY_SOCKET", "/run/n"}, {"WATCHDOG_USEC", "500"}, {"WATCHDOG_PID", pid}}, true, 500us},
      // The watchdog of another process (a parent that passed its variables on).
      {{{"NOTIFY_SOCKET", "/run/n"}, {"WATCHDOG_USEC", "500"}, {"WATCHDOG_PID", "1"}},
       true,
       std::nullopt},
      {{{"NOTIFY_SOCKET", "/run/n"}, {"WATCHDOG_USEC", "soon"}}, true, std::nullopt},
      {{{"NOTIFY_SOCKET", "/run/n"}, {"WATCHDOG_USEC", "0"}}, true, std::nullopt},
      // Neither a path nor an abstract name, or too long for a socket address.
      {{{"NOTIFY_SOCKET", "run/n"}, {"WATCHDOG_USEC", "500"}}, false, std::nullopt},
      {{{"NOTIFY_SOCKET", "/" + std::string(200, 'x')}}, false, std::nullopt},
  };
  for (const Case& test : cases) {
    const Service_Notifier notifier = Service_Notifier::From(Environment(test.variables));
    const std::string name = test.variables.contains("NOTIFY_SOCKET")
                                 ? test.variables.at("NOTIFY_SOCKET").substr(0, 20)
                                 : "(none)";
    EXPECT_EQ(notifier.Active(), test.active) << name;
    EXPECT_EQ(notifier.Watchdog(), test.watchdog) << name;
  }
}

TEST(Service_Notifier, Sends_Ready_Status_Changes_Watchdog_And_Stopping) {
  const Temp_Dir folder;
  for (const std::string& name :
       {folder.File("notify"), "@tolmane-test-" + std::to_string(::getpid())}) {
    SCOPED_TRACE(name);
    const Manager_Socket manager(name);
    Service_Notifier notifier(name, 2ms);
    notifier.Ready(Service_Status(0, 0));
    EXPECT_EQ(manager.Receive(), "READY=1\nSTATUS=0 sessions, 0 WOPRs");
    notifier.Status(Service_Status(0, 0));  // unchanged: not sent
    notifier.Status(Service_Status(2, 1));
    EXPECT_EQ(manager.Receive(), "STATUS=2 sessions, 1 WOPRs");
    std::this_thread::sleep_for(2ms);
    notifier.Keep_Alive();
    EXPECT_EQ(manager.Receive(), "WATCHDOG=1");
    notifier.Stopping("stopping");
    EXPECT_EQ(manager.Receive(), "STOPPING=1\nSTATUS=stopping");
    EXPECT_EQ(manager.Receive(50ms), "");
  }
}

TEST(Service_Notifier, Pings_Only_Once_Half_The_Watchdog_Interval_Has_Passed) {
  const Temp_Dir folder;
  const Manager_Socket manager(folder.File("notify"));
  Service_Notifier notifier(manager.Name(), 1h);
  notifier.Ready("ready");
  EXPECT_EQ(manager.Receive(), "READY=1\nSTATUS=ready");
  notifier.Keep_Alive();
  EXPECT_EQ(manager.Receive(50ms), "");
}

TEST(Service_Notifier, Without_A_Socket_Or_Its_Listener_Does_Nothing) {
  Service_Notifier silent;
  silent.Ready("ready");
  silent.Keep_Alive();
  const Temp_Dir folder;
  // Nobody listens there: every message is dropped, nothing fails.
  Service_Notifier unheard(folder.File("gone"), 1ms);
  unheard.Ready("ready");
  std::this_thread::sleep_for(1ms);
  unheard.Keep_Alive();
  unheard.Stopping("stopping");
  EXPECT_FALSE(silent.Active());
  EXPECT_TRUE(unheard.Active());
}

std::vector<std::uint8_t> Encoded(auto... values) {
  Memory_Sink sink;
  (Write(sink, values), ...);
  return sink.Bytes();
}

// The server loop keeps the watchdog while it turns, even idle, and sends
// the status line as sessions and WOPRs come.
TEST(Service_Notifier, The_Server_Loop_Keeps_The_Watchdog_And_Tells_Sessions_And_WOPRs) {
  const Temp_Dir folder;
  const Manager_Socket manager(folder.File("notify"));
  Service_Notifier notifier(manager.Name(), 200ms);
  Tolmane_Settings settings = Testing::Small_World_Settings(folder);
  settings.Notifier = &notifier;
  const Line_Capture quiet(Line_Capture::Scope::All_Threads);
  Tolmane_Server server(settings);
  notifier.Ready(server.Status_Line());
  EXPECT_EQ(manager.Receive(), "READY=1\nSTATUS=0 sessions, 0 WOPRs");
  std::thread loop([&] { server.Run(); });
  // Idle: at least one ping per 100 ms (the wake interval is 50 ms).
  for (int i = 0; i < 5; ++i) EXPECT_EQ(manager.Receive(2s), "WATCHDOG=1");
  {
    Test_Client client(server.Port());
    client.Send_Login("alice", "pw");
    EXPECT_EQ(client.Receive_Byte(), 1);
    EXPECT_TRUE(manager.Receive_Until("STATUS=1 sessions, 0 WOPRs"));
    Wopr_Type wopr;
    wopr.Position = Testing::Paris;
    client.Send_Bytes(Encoded(static_cast<std::uint8_t>(Command_Type::WOPR_CREATE), wopr));
    EXPECT_EQ(client.Receive_Byte(), 1);
    EXPECT_TRUE(manager.Receive_Until("STATUS=1 sessions, 1 WOPRs"));
  }
  EXPECT_TRUE(manager.Receive_Until("STATUS=0 sessions, 1 WOPRs"));
  server.Stop();
  loop.join();
}

}  // namespace
}  // namespace Kalvern::Tolmane

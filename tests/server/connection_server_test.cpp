#include "server/admission/connection_server.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <set>

#include "core/kalvern.hpp"
#include "server/metrics/metrics_registry.hpp"
#include "tests/server/server_test_support.hpp"

namespace Kalvern::Tolmane {
namespace {

using namespace std::chrono_literals;
using Testing::Test_Client;
using Testing::Wait_Until;

// Logs in at once (unless told to stay before its login) and sends its slot
// number, then waits for a 'q' or the end of the connection; an 'r' is a
// game request (answered 'r'). Never closes its socket.
class Fake_Session final : public Session_Base {
 public:
  Fake_Session(const Session_Start& start, std::atomic<int>& ended, bool logs_in = true)
      : slot_(start.Slot),
        socket_(start.Socket),
        activity_(start.Activity),
        ended_(ended),
        logs_in_(logs_in) {}
  void Run() override {
    if (logs_in_) activity_.Logged_In();
    const auto byte = static_cast<std::uint8_t>(slot_);
    ::send(socket_, &byte, 1, MSG_NOSIGNAL);
    for (;;) {
      std::uint8_t command = 0;
      if (::recv(socket_, &command, 1, 0) <= 0 || command == 'q') break;
      if (command == 'r') {
        activity_.Requested();
        ::send(socket_, &command, 1, MSG_NOSIGNAL);
      }
    }
    ++ended_;
  }

 private:
  int slot_;
  int socket_;
  Session_Activity& activity_;
  std::atomic<int>& ended_;
  bool logs_in_;
};

// A free port, no cap per address (every client comes from 127.0.0.1), and
// a short pause after a failed cycle.
Server_Settings Settings() {
  return Server_Settings{.Port = 0, .Max_Per_Address = 0, .Error_Pause = 1ms};
}

// No cap per address, sessions idle for `idle` may be ended, a quick wake.
Server_Settings Full_Settings(std::chrono::seconds idle) {
  return Server_Settings{.Port = 0,
                         .Max_Per_Address = 0,
                         .Idle_Evict = idle,
                         .Wake_Interval = 20ms,
                         .Error_Pause = 1ms};
}

class Slot_Server : public ::testing::Test {
 protected:
  void Start(Server_Settings settings = Settings()) {
    if (settings.Metrics == nullptr) settings.Metrics = &metrics_;
    settings.Heartbeat = [this] { ++cycles_; };
    server_ = std::make_unique<Kalvern_Server>(settings, [this](const Session_Start& start) {
      return std::make_unique<Fake_Session>(start, ended_,
                                            !before_login_.contains(start.Address.Image()));
    });
    runner_ = std::thread([this] { server_->Run(); });
  }
  ~Slot_Server() override {
    if (server_) {
      server_->Stop();
      runner_.join();
      server_.reset();
    }
  }

  std::unique_ptr<Test_Client> Connect(const char* from = nullptr) {
    return std::make_unique<Test_Client>(server_->Port(), from);
  }
  // Every slot taken: slot N by a client from address(N), seated in turn;
  // the first element stays empty.
  std::vector<std::unique_ptr<Test_Client>> Fill_Slots(
      const std::function<std::string(int)>& address) {
    std::vector<std::unique_ptr<Test_Client>> clients(Kalvern_Server::Slot_Count + 1);
    for (int slot = 1; slot <= Kalvern_Server::Slot_Count; ++slot) {
      clients[slot] = Connect(address(slot).c_str());
      EXPECT_EQ(clients[slot]->Receive_Byte(), slot);
    }
    return clients;
  }

  // Sessions the server has seen running: those whose end it has not yet seen.
  bool Server_Sees_Sessions(int count) {
    return Wait_Until([&] { return metrics_.Sessions.Value() == count; });
  }
  // Waits for `count` more cycles of the server's loop: whatever was ready
  // when it is called has been dealt with.
  bool Cycles_Pass(int count) {
    const int until = cycles_.load() + count;
    return Wait_Until([&] { return cycles_.load() >= until; });
  }

  // Sessions from these addresses stay before their login.
  std::set<std::string> before_login_;
  Server_Metrics metrics_;
  std::atomic<int> cycles_{0};
  std::atomic<int> ended_{0};
  std::unique_ptr<Kalvern_Server> server_;
  std::thread runner_;
};

TEST_F(Slot_Server, Reports_The_Bound_Port_And_Refuses_A_Port_In_Use) {
  Start();
  EXPECT_NE(server_->Port(), 0);
  try {
    Kalvern_Server second(Server_Settings{.Port = server_->Port()},
                          [](const Session_Start&) { return std::unique_ptr<Session_Base>(); });
    FAIL() << "a second server bound the same port";
  } catch (const Socket_Error& failure) {
    const std::string text = failure.what();
    EXPECT_NE(text.find("port " + std::to_string(server_->Port())), std::string::npos) << text;
    EXPECT_NE(text.find("in use"), std::string::npos) << text;
  }
}

// 250 sessions fill the slots in order; a 251st connection waits until a
// session ends, then takes the lowest finished slot, whose old socket is
// closed only at that moment.
TEST_F(Slot_Server, Fills_250_Slots_And_Reclaims_The_Lowest_Finished_One_When_Needed) {
  Start();
  std::vector<std::unique_ptr<Test_Client>> clients(Kalvern_Server::Slot_Count + 1);
  for (int slot = 1; slot <= Kalvern_Server::Slot_Count; ++slot) {
    clients[slot] = Connect();
    ASSERT_EQ(clients[slot]->Receive_Byte(), slot);
  }

  auto waiting = Connect();  // the 251st: in the backlog, no session yet
  clients[5]->Send_Bytes({'q'});
  EXPECT_EQ(waiting->Receive_Byte(), 5);
  EXPECT_TRUE(clients[5]->Closed_By_Peer());
  ASSERT_TRUE(Wait_Until([&] { return ended_.load() == 1; }));

  // Two sessions end while no connection needs a slot: nothing is reclaimed.
  clients[3]->Send_Bytes({'q'});
  ASSERT_TRUE(Wait_Until([&] { return ended_.load() == 2; }));
  clients[9]->Send_Bytes({'q'});
  ASSERT_TRUE(Wait_Until([&] { return ended_.load() == 3; }));
  // A fake session counts itself ended before its thread is done: the
  // server must have seen both ended before the next connection arrives.
  ASSERT_TRUE(Server_Sees_Sessions(Kalvern_Server::Slot_Count - 2));

  auto third = Connect();
  EXPECT_EQ(third->Receive_Byte(), 3);
  EXPECT_TRUE(clients[3]->Closed_By_Peer());
  auto fourth = Connect();
  EXPECT_EQ(fourth->Receive_Byte(), 9);
  EXPECT_TRUE(clients[9]->Closed_By_Peer());
}

TEST_F(Slot_Server, A_Freed_Slot_Is_Reused_Before_Higher_Free_Ones) {
  Start();
  auto first = Connect();
  ASSERT_EQ(first->Receive_Byte(), 1);
  auto second = Connect();
  ASSERT_EQ(second->Receive_Byte(), 2);
  first->Close();  // its session ends at the end of the data
  ASSERT_TRUE(Wait_Until([&] { return ended_.load() == 1; }));
  ASSERT_TRUE(Server_Sees_Sessions(1));
  auto third = Connect();
  EXPECT_EQ(third->Receive_Byte(), 1);
  auto fourth = Connect();
  EXPECT_EQ(fourth->Receive_Byte(), 3);
}

// A session whose initialisation fails makes the hand-over fail: one error
// line, and the waiting connection is handed over again in a later cycle.
TEST_F(Slot_Server, A_Session_That_Cannot_Start_Fails_The_Hand_Over_Which_Is_Tried_Again) {
  std::atomic<int> refusals{2};
  server_ = std::make_unique<Kalvern_Server>(
      Settings(), [&](const Session_Start& start) -> std::unique_ptr<Session_Base> {
        if (refusals.fetch_sub(1) > 0) throw Socket_Error("no session now");
        return std::make_unique<Fake_Session>(start, ended_);
      });
  Line_Capture capture(Line_Capture::Scope::All_Threads);
  runner_ = std::thread([this] { server_->Run(); });
  auto client = Connect();
  EXPECT_EQ(client->Receive_Byte(), 1);
  EXPECT_EQ(capture.Lines(),
            (std::vector<std::string>{"Error Kalvern server...", "Error Kalvern server..."}));
  auto second = Connect();
  EXPECT_EQ(second->Receive_Byte(), 2);
}

// Beyond the cap, a connection from the same address is closed at once and
// takes no slot; other addresses are served; a session that ends makes room.
TEST_F(Slot_Server, A_Connection_Beyond_The_Cap_Per_Address_Is_Closed_Without_A_Slot) {
  Line_Capture capture(Line_Capture::Scope::All_Threads);
  Start(Server_Settings{.Port = 0, .Max_Per_Address = 2, .Error_Pause = 1ms});
  auto first = Connect("127.0.0.1");
  ASSERT_EQ(first->Receive_Byte(), 1);
  auto second = Connect("127.0.0.1");
  ASSERT_EQ(second->Receive_Byte(), 2);
  auto third = Connect("127.0.0.1");
  EXPECT_TRUE(third->Closed_By_Peer());
  EXPECT_EQ(capture.Lines(), (std::vector<std::string>{"Connection from 127.0.0.1 refused: 2 "
                                                       "sessions from that address already "
                                                       "(TOLMANE_MAX_PER_ADDRESS)"}));
  auto other = Connect("127.0.0.2");
  EXPECT_EQ(other->Receive_Byte(), 3);
  first->Send_Bytes({'q'});
  ASSERT_TRUE(Wait_Until([&] { return ended_.load() == 1; }));
  // The server closes an ended session's connection once its thread has
  // ended: from then on it no longer counts for its address.
  ASSERT_TRUE(first->Closed_By_Peer());
  auto again = Connect("127.0.0.1");
  EXPECT_EQ(again->Receive_Byte(), 1);
  EXPECT_EQ(capture.Lines().size(), 1U);
}

// An IPv6 client of a server listening on "::": its first byte, the slot.
std::uint8_t Slot_Over_Ipv6(std::uint16_t port) {
  const int socket = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval limit{20, 0};
  ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  address.sin6_port = htons(port);
  std::uint8_t slot = 0;
  const bool served =
      ::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
      ::recv(socket, &slot, 1, 0) == 1;
  ::close(socket);
  return served ? slot : 0;
}

// "::" takes IPv4 and IPv6 connections; an IPv4 client counts against its
// own address, written as IPv4, whichever family the server listens on.
TEST_F(Slot_Server, Listening_On_Any_Ipv6_Address_Serves_Ipv4_Too) {
  Line_Capture capture(Line_Capture::Scope::All_Threads);
  Start(Server_Settings{.Host = "::", .Port = 0, .Max_Per_Address = 1, .Error_Pause = 1ms});
  EXPECT_EQ(server_->Address(), "[::]:" + std::to_string(server_->Port()));
  auto first = Connect("127.0.0.1");
  ASSERT_EQ(first->Receive_Byte(), 1);
  auto second = Connect("127.0.0.1");
  EXPECT_TRUE(second->Closed_By_Peer());
  EXPECT_EQ(capture.Lines(), (std::vector<std::string>{"Connection from 127.0.0.1 refused: 1 "
                                                       "sessions from that address already "
                                                       "(TOLMANE_MAX_PER_ADDRESS)"}));
  EXPECT_EQ(Slot_Over_Ipv6(server_->Port()), 2);
}

TEST(Listening_Address, One_That_Is_No_Address_Is_Refused_With_Its_Name) {
  for (const char* host : {"localhost", "256.0.0.1", "[::1]", ""}) {
    SCOPED_TRACE(host);
    try {
      Kalvern_Server server(Server_Settings{.Host = host, .Port = 0},
                            [](const Session_Start&) { return std::unique_ptr<Session_Base>(); });
      ADD_FAILURE() << "listening on " << server.Address();
    } catch (const Socket_Error& failure) {
      EXPECT_EQ(std::string(failure.what()), "cannot listen on port 0 on " + std::string(host) +
                                                 ": not an IPv4 or IPv6 address");
    }
  }
}

// Refusals from one address are summed: the first is told at once, the
// next ones in one line with their count once the interval has passed, and
// what is left untold when the server stops.
TEST_F(Slot_Server, Refusals_Of_One_Address_Are_Told_In_One_Line_Per_Interval) {
  Line_Capture capture(Line_Capture::Scope::All_Threads);
  Start(Server_Settings{
      .Port = 0, .Max_Per_Address = 1, .Refusal_Line_Interval = 1s, .Error_Pause = 1ms});
  auto held = Connect("127.0.0.1");
  ASSERT_EQ(held->Receive_Byte(), 1);
  auto other = Connect("127.0.0.2");
  ASSERT_EQ(other->Receive_Byte(), 2);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 50; ++i) {
    EXPECT_TRUE(Connect("127.0.0.1")->Closed_By_Peer());
    if (i < 3) {
      EXPECT_TRUE(Connect("127.0.0.2")->Closed_By_Peer());
    }
  }
  const std::string reason =
      " refused: 1 sessions from that address already "
      "(TOLMANE_MAX_PER_ADDRESS)";
  // Per address: refusals told, and lines.
  std::map<std::string, std::pair<int, int>> told;
  const auto count = [&] {
    told.clear();
    for (const std::string& line : capture.Lines()) {
      EXPECT_TRUE(line.ends_with(reason)) << line;
      const std::string head = line.substr(0, line.size() - reason.size());
      const std::size_t from = head.find("from ");
      const int refusals =
          head.starts_with("Connection from ") ? 1 : std::stoi(head.substr(0, head.find(' ')));
      auto& [sum, lines] = told[head.substr(from + 5)];
      sum += refusals;
      ++lines;
    }
    return told["127.0.0.1"].first == 50 && told["127.0.0.2"].first == 3;
  };
  // One line at once, then one per interval at most.
  EXPECT_TRUE(Wait_Until(count)) << capture.Lines().size();
  const auto intervals =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
          .count() +
      1;
  EXPECT_LE(told["127.0.0.1"].second, 1 + intervals);
  EXPECT_LE(told["127.0.0.2"].second, 1 + intervals);
  EXPECT_TRUE(capture.Lines()[0].starts_with("Connection from 127.0.0.1"));

  // Untold at the stop: told then.
  EXPECT_TRUE(Connect("127.0.0.2")->Closed_By_Peer());
  EXPECT_TRUE(Connect("127.0.0.2")->Closed_By_Peer());
  server_->Stop();
  runner_.join();
  server_.reset();
  count();
  EXPECT_EQ(told["127.0.0.1"].first, 50);
  EXPECT_EQ(told["127.0.0.2"].first, 5);
}

// Every slot taken from 8 addresses, 127.0.0.8 holding 40 sessions that
// stay before their login, the others 30 each; no idle eviction. A newcomer
// from a ninth address ends the longest quiet session of 127.0.0.8 though
// none is idle, and so does the next one from the ninth; one that has just
// played is not the longest quiet.
TEST_F(Slot_Server, A_Newcomer_Ends_The_Longest_Quiet_Session_Of_The_Address_Holding_Most_Slots) {
  Line_Capture capture(Line_Capture::Scope::All_Threads);
  before_login_ = {"127.0.0.8"};
  Start(Server_Settings{.Port = 0, .Max_Per_Address = 0, .Idle_Evict = 0s, .Error_Pause = 1ms});
  const auto clients = Fill_Slots(
      [](int slot) { return "127.0.0." + std::to_string(slot <= 40 ? 8 : 1 + (slot - 41) / 30); });
  clients[1]->Send_Bytes({'r'});
  ASSERT_EQ(clients[1]->Receive_Byte(), 'r');
  auto newcomer = Connect("127.0.0.9");
  EXPECT_EQ(newcomer->Receive_Byte(), 2);
  EXPECT_TRUE(clients[2]->Closed_By_Peer());
  auto second = Connect("127.0.0.9");
  EXPECT_EQ(second->Receive_Byte(), 3);
  EXPECT_TRUE(clients[3]->Closed_By_Peer());
  EXPECT_EQ(ended_.load(), 2);
  clients[1]->Send_Bytes({'r'});
  EXPECT_EQ(clients[1]->Receive_Byte(), 'r');
  EXPECT_EQ(capture.Lines(),
            (std::vector<std::string>{
                "Session from 127.0.0.8 ended for a newcomer from 127.0.0.9: every slot was "
                "taken, 40 by 127.0.0.8 and 0 by 127.0.0.9",
                "Session from 127.0.0.8 ended for a newcomer from 127.0.0.9: every slot was "
                "taken, 39 by 127.0.0.8 and 1 by 127.0.0.9"}));
}

// With no address two above the newcomer's and no session idle long
// enough, the newcomer waits until a session ends by itself, while a
// newcomer the rules do serve is seated past it.
TEST_F(Slot_Server, A_Newcomer_Waits_When_No_Address_Stands_Two_Above_Its_Own_And_None_Is_Idle) {
  struct Case {
    const char* Name;
    int Addresses;         // the slots spread evenly over 127.0.0.1 .. this
    const char* Newcomer;  // waits
    const char* Served;    // seated past it; none when null
  };
  for (const Case& test : {
           Case{"every slot from the newcomer's own address", 1, "127.0.0.1", "127.0.0.251"},
           Case{"every address holds one slot", 250, "127.0.0.251", nullptr},
           Case{"one above the newcomer's address", 125, "127.0.0.1", nullptr},
       }) {
    SCOPED_TRACE(test.Name);
    ended_ = 0;
    const std::uint64_t accepted = metrics_.Connections_Accepted.Value();
    Start(Full_Settings(60s));
    const auto clients = Fill_Slots(
        [&](int slot) { return "127.0.0." + std::to_string(1 + (slot - 1) % test.Addresses); });
    auto newcomer = Connect(test.Newcomer);
    std::unique_ptr<Test_Client> served;
    if (test.Served != nullptr) {
      served = Connect(test.Served);
      EXPECT_EQ(served->Receive_Byte(), 1);
      EXPECT_TRUE(clients[1]->Closed_By_Peer());
    }
    ASSERT_TRUE(Cycles_Pass(3));
    const int evicted = test.Served != nullptr ? 1 : 0;
    EXPECT_EQ(ended_.load(), evicted);
    EXPECT_EQ(metrics_.Connections_Accepted.Value() - accepted,
              static_cast<std::uint64_t>(Kalvern_Server::Slot_Count + evicted));
    clients[7]->Send_Bytes({'q'});
    EXPECT_EQ(newcomer->Receive_Byte(), 7);
    server_->Stop();
    runner_.join();
    server_.reset();
  }
}

// A lone session quiet past the idle time beside 8 addresses whose
// sessions keep playing: a newcomer from one of those addresses does not
// end it (it waits), and a newcomer from a fresh address ends a session of
// the address holding the most instead.
TEST_F(Slot_Server, A_Lone_Quiet_Session_Is_Not_Ended_For_A_Newcomer_While_Others_Hold_More) {
  Line_Capture capture(Line_Capture::Scope::All_Threads);
  Start(Full_Settings(2s));
  // Slot 1: the lone player; then 127.0.0.1 .. 8, the first holding 32.
  const auto address = [](int slot) {
    return slot == 1 ? std::string("127.0.0.100") : "127.0.0." + std::to_string(1 + (slot - 2) % 8);
  };
  const auto clients = Fill_Slots(address);
  std::this_thread::sleep_for(2100ms);  // the lone one is idle now
  for (int slot = 2; slot <= Kalvern_Server::Slot_Count; ++slot) {
    clients[slot]->Send_Bytes({'r'});
    ASSERT_EQ(clients[slot]->Receive_Byte(), 'r') << slot;
  }
  auto holder = Connect("127.0.0.1");
  ASSERT_TRUE(Cycles_Pass(3));
  EXPECT_EQ(ended_.load(), 0);
  auto fresh = Connect("127.0.0.50");
  const int seated = fresh->Receive_Byte();
  EXPECT_NE(seated, 1);
  EXPECT_EQ(address(seated), "127.0.0.1");
  EXPECT_EQ(ended_.load(), 1);
  clients[1]->Send_Bytes({'r'});
  EXPECT_EQ(clients[1]->Receive_Byte(), 'r');
  ASSERT_FALSE(capture.Lines().empty());
  EXPECT_EQ(capture.Lines()[0],
            "Session from 127.0.0.1 ended for a newcomer from 127.0.0.50: every slot was taken, "
            "32 by 127.0.0.1 and 0 by 127.0.0.50");
}

// Every slot taken from one address and its 16 waiting places too: one
// more from it is closed at once; one from another address takes the place
// of the newest waiting one, and is seated.
TEST_F(Slot_Server, A_Full_Waiting_Room_Keeps_A_Place_For_An_Address_Holding_Less) {
  Line_Capture capture(Line_Capture::Scope::All_Threads);
  Start(Full_Settings(60s));
  const auto clients = Fill_Slots([](int) { return std::string("127.0.0.1"); });
  std::vector<std::unique_ptr<Test_Client>> waiting;
  for (int place = 0; place < Kalvern_Server::Waiting_Places; ++place) {
    waiting.push_back(Connect("127.0.0.1"));
    ASSERT_TRUE(Cycles_Pass(2));  // in the order they came
  }
  EXPECT_TRUE(Connect("127.0.0.1")->Closed_By_Peer());
  auto other = Connect("127.0.0.2");
  EXPECT_EQ(other->Receive_Byte(), 1);
  EXPECT_TRUE(waiting.back()->Closed_By_Peer());
  EXPECT_EQ(capture.Lines()[0],
            "Connection from 127.0.0.1 refused: every slot and all 16 waiting places taken");
  // The earliest waiting one is seated first.
  clients[9]->Send_Bytes({'q'});
  EXPECT_EQ(waiting.front()->Receive_Byte(), 9);
}

// A connection whose hand-over keeps failing waits in its slot; once its
// client closes it, the slot is given back instead of being held for ever.
TEST_F(Slot_Server, A_Waiting_Connection_Closed_By_Its_Client_Gives_Its_Slot_Back) {
  std::atomic<bool> refuse{true};
  server_ = std::make_unique<Kalvern_Server>(
      Settings(), [&](const Session_Start& start) -> std::unique_ptr<Session_Base> {
        if (refuse.load()) throw Socket_Error("no session now");
        return std::make_unique<Fake_Session>(start, ended_);
      });
  Line_Capture capture(Line_Capture::Scope::All_Threads);
  runner_ = std::thread([this] { server_->Run(); });
  auto gone = Connect();
  ASSERT_TRUE(Wait_Until([&] { return !capture.Lines().empty(); }));  // accepted, waiting
  gone->Close();
  // Once the slot is given back, no hand-over fails any more.
  std::size_t before = 0;
  ASSERT_TRUE(Wait_Until([&] {
    before = capture.Lines().size();
    std::this_thread::sleep_for(100ms);
    return capture.Lines().size() == before;
  }));
  refuse = false;
  auto next = Connect();
  EXPECT_EQ(next->Receive_Byte(), 1);
  EXPECT_EQ(ended_.load(), 0);  // no session was ever started for the closed one
}

// An accept that fails (no descriptor left) leaves the connection in the
// backlog and says why in one line; the loop goes on and accepts the
// connection once descriptors are available again.
TEST_F(Slot_Server, Survives_A_Failing_Accept) {
// g++ names AddressSanitizer by a macro, clang by a feature.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KALVERN_ADDRESS_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(KALVERN_ADDRESS_SANITIZER)
  // The sanitizer runtimes open descriptors of their own (to probe memory)
  // and report false errors when none is left.
  GTEST_SKIP() << "descriptor exhaustion is not testable under the sanitizers";
#endif
  Start();
  Line_Capture capture(Line_Capture::Scope::All_Threads);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // Use up every descriptor under a lowered limit but one, for the client.
  rlimit tight = saved;
  tight.rlim_cur = 512;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  std::vector<int> fillers;
  for (int fd; (fd = ::dup(STDIN_FILENO)) >= 0;) fillers.push_back(fd);
  ::close(fillers.back());
  fillers.pop_back();
  auto release = [&] {
    for (const int fd : fillers) ::close(fd);
    fillers.clear();
    ::setrlimit(RLIMIT_NOFILE, &saved);
  };
  std::unique_ptr<Test_Client> client;
  try {
    client = Connect();
  } catch (...) {
    release();
    throw;
  }
  const bool failed = Wait_Until([&] { return !capture.Lines().empty(); });
  release();
  EXPECT_TRUE(failed);
  EXPECT_EQ(client->Receive_Byte(), 1);
  EXPECT_EQ(
      capture.Lines(),
      (std::vector<std::string>{"Connections wait in the backlog: no descriptor left (EMFILE)"}));
}

}  // namespace
}  // namespace Kalvern::Tolmane

// Admission against the real server on loopback: a burst of connections, the
// cap of sessions per address, the login's grace and stalled requests. Each
// attack may cost the attacker its own sessions, never an honest player's.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "tests/robustness/live_server.hpp"

namespace Kalvern::Robustness {
namespace {

using namespace std::chrono_literals;
using Load::Encoded;
using Load::Wire_Client;

Bytes Missile_Create() {
  Missile_Type missile;
  missile.Charge = 0.0;  // costs nothing: always armed on a WOPR
  return Code(Command_Type::MISSILE_CREATE) + Encoded(missile);
}

// True when the server ends the connection (within the client's time-out)
// before sending any byte.
bool Ended_Without_Answer(Wire_Client& client) {
  std::uint8_t byte = 0;
  return client.In().Get(&byte, 1) == 0;
}

// Sends `bytes` one at a time, `gap` apart.
void Dribble(Wire_Client& client, const Bytes& bytes, std::chrono::milliseconds gap) {
  for (const std::uint8_t byte : bytes) {
    client.Send_Raw(Bytes{byte});
    std::this_thread::sleep_for(gap);
  }
}

Tolmane::Tolmane_Settings No_Cap() {
  Tolmane::Tolmane_Settings settings;
  settings.Max_Per_Address = 0;
  return settings;
}

// Connects without waiting and without sending a byte: a flood's connection.
int Silent_Connection(std::uint16_t port) {
  const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  ::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  return socket;
}

// A connection every 2 ms, none sending a byte, more than the slots: every
// slot fills with a session waiting for its login. Once the attacker closes
// them all, every slot comes back and a newcomer is logged in at once.
TEST(Admission, BurstOfSilentConnectionsHoldsNoSlotOnceClosed) {
  Live_Server server(No_Cap());
  Good_Player steady(server, "steady");
  ASSERT_NO_THROW(steady.Join());
  std::vector<int> flood;
  for (int i = 0; i < 300; ++i) {
    flood.push_back(Silent_Connection(server.Client().Port));
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_TRUE(Wait_Until([&] { return server.Sessions() == 250; })) << server.Sessions();
  for (const int socket : flood) ::close(socket);
  EXPECT_TRUE(Wait_Until([&] { return server.Sessions() == 1; })) << server.Sessions();
  Good_Player newcomer(server, "newcomer");
  ASSERT_NO_THROW(newcomer.Join());
  ASSERT_NO_THROW(newcomer.Play());
  ASSERT_NO_THROW(steady.Play());
}

// 40 silent connections from one address: 32 get a session, the other 8 are
// closed at once; players from other addresses are served all along.
TEST(Admission, ConnectionsBeyondTheCapPerAddressAreClosedAtOnce) {
  Live_Server server;  // the default cap: 32
  Good_Player steady(server, "steady");
  ASSERT_NO_THROW(steady.Join());
  Load::Client_Options from_one = server.Client();
  from_one.Source_Address = "127.0.0.9";
  std::vector<std::unique_ptr<Wire_Client>> flood;
  for (int i = 0; i < 40; ++i) flood.push_back(std::make_unique<Wire_Client>(from_one));
  EXPECT_TRUE(Wait_Until([&] { return server.Sessions() == 1 + 32; })) << server.Sessions();
  const auto ended = [&] {
    int count = 0;
    for (auto& client : flood) {
      pollfd entry{client->Socket(), POLLIN, 0};
      count += ::poll(&entry, 1, 0);
    }
    return count;
  };
  EXPECT_TRUE(Wait_Until([&] { return ended() == 8; })) << ended();
  for (auto& client : flood) {
    pollfd entry{client->Socket(), POLLIN, 0};
    if (::poll(&entry, 1, 0) == 1) {
      EXPECT_TRUE(Ended_Without_Answer(*client));
    }
  }
  Good_Player newcomer(server, "newcomer");
  ASSERT_NO_THROW(newcomer.Join());
  ASSERT_NO_THROW(newcomer.Play());
  ASSERT_NO_THROW(steady.Play());
  flood.clear();
  EXPECT_TRUE(Wait_Until([&] { return server.Sessions() == 2; })) << server.Sessions();
}

// 8 addresses hold every slot but one and keep every session busy (a
// MISSILE_CREATE without a WOPR, answered false, about once a second); an
// honest player alone on its own address stays quiet past the idle time. A
// newcomer from one of the 8 waits and ends nothing; a newcomer from a fresh
// address is seated, a session of the address holding the most being ended
// for it; the honest player's session goes on.
TEST(Admission, BusySlotHoldersYieldToANewcomerAndALoneQuietPlayerStays) {
  Tolmane::Tolmane_Settings settings;
  settings.Idle_Evict = 2s;
  settings.Registrations_Per_Hour = 0;  // 32 names from each address
  Live_Server server(settings);
  Good_Player honest(server, "honest", "127.0.0.100");
  ASSERT_NO_THROW(honest.Join());
  const auto holder_address = [](int index) { return "127.0.0." + std::to_string(11 + index % 8); };
  std::vector<std::unique_ptr<Wire_Client>> holders;
  for (int index = 0; index < Tolmane::Kalvern_Server::Slot_Count - 1; ++index) {
    holders.push_back(std::make_unique<Wire_Client>(server.Client_From(holder_address(index))));
    ASSERT_TRUE(holders.back()->Login("holder-" + std::to_string(index), "x"));
  }
  ASSERT_TRUE(Wait_Until([&] { return server.Sessions() == 250; })) << server.Sessions();

  // Every holder's session requests something at least every second; one
  // that has been ended is let go.
  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0};
  std::vector<bool> ended(holders.size(), false);
  std::thread busy([&] {
    while (!stop.load()) {
      for (std::size_t index = 0; index < holders.size(); ++index) {
        if (ended[index]) continue;
        try {
          holders[index]->Create_Missile(Missile_Type{});  // no WOPR: false
        } catch (const std::exception&) {
          ended[index] = true;
        }
      }
      ++rounds;
      std::this_thread::sleep_for(200ms);
    }
  });
  // The honest player's session is idle past the idle time (a round of the
  // holders starts and ends after it).
  std::this_thread::sleep_for(settings.Idle_Evict);
  const int round = rounds.load();
  ASSERT_TRUE(Wait_Until([&] { return rounds.load() >= round + 2; }));

  Wire_Client from_holder(server.Client_From("127.0.0.11"));  // 32 already there
  from_holder.Send_Login("holder-newcomer", "x");
  Wire_Client fresh(server.Client_From("127.0.0.50"));
  EXPECT_TRUE(fresh.Login("fresh", "x"));
  fresh.Create_Wopr(Wopr_Type{});
  Missile_Type missile;
  missile.Charge = 10.0;
  EXPECT_TRUE(fresh.Create_Missile(missile));

  // The honest player plays on in the same session.
  const std::optional<Wopr_Type> wopr = honest.Client().Get_Wopr();
  EXPECT_TRUE(wopr.has_value());
  ASSERT_NO_THROW(honest.Play());
  EXPECT_FALSE(from_holder.Answer_Waiting(0ms));  // still waiting for a slot
  // Two more rounds: the holder whose session was ended has found it out.
  const int later = rounds.load();
  EXPECT_TRUE(Wait_Until([&] { return rounds.load() >= later + 2; }));
  stop = true;
  busy.join();
  EXPECT_EQ(std::count(ended.begin(), ended.end(), true), 1);
  EXPECT_EQ(server.Sessions(), 250);
}

// The whole LOGIN must arrive within the grace (500 ms here) from the
// session's start; a client that keeps to it, even one byte at a time, is served.
TEST(Admission, LoginNotInWithinTheGraceEndsTheSession) {
  Tolmane::Tolmane_Settings settings;
  settings.Login_Grace = 500ms;
  Live_Server server(settings);
  const Bytes login = Login("late");
  const struct {
    const char* label;
    Bytes sent;
  } late[] = {
      {"nothing", {}},
      {"the code alone", Code(Command_Type::LOGIN)},
      {"half the name", Bytes(login.begin(), login.begin() + 20)},
      {"all but the password's last byte", Bytes(login.begin(), login.end() - 1)},
  };
  std::vector<std::unique_ptr<Wire_Client>> clients;
  for (const auto& one : late) {
    clients.push_back(std::make_unique<Wire_Client>(server.Client()));
    clients.back()->Send_Raw(one.sent);
  }
  for (std::size_t i = 0; i < clients.size(); ++i) {
    SCOPED_TRACE(late[i].label);
    EXPECT_TRUE(Ended_Without_Answer(*clients[i]));
  }
  {
    SCOPED_TRACE("one byte every 15 ms, beyond the grace");
    Wire_Client client(server.Client());
    EXPECT_THROW(Dribble(client, login, 15ms), Socket_Error);
  }
  {
    SCOPED_TRACE("one byte every millisecond, within the grace");
    Wire_Client client(server.Client());
    Dribble(client, login, 1ms);
    std::uint8_t answer = 0;
    Read(client.In(), answer);
    EXPECT_EQ(answer, 1);
    std::this_thread::sleep_for(600ms);  // logged in: no limit between requests
    EXPECT_TRUE(client.Create_Missile(Missile_Type{}) == false);  // no WOPR yet: false
  }
  EXPECT_TRUE(Wait_Until([&] { return server.Sessions() == 0; })) << server.Sessions();
}

// Once its code has arrived, a request must arrive whole within the request
// time-out (500 ms here); between requests a session waits for ever.
TEST(Admission, RequestStalledPastTheTimeOutEndsOnlyItsSession) {
  Tolmane::Tolmane_Settings settings;
  settings.Request_Timeout = 500ms;
  Live_Server server(settings);
  Good_Player steady(server, "steady");
  ASSERT_NO_THROW(steady.Join());
  std::this_thread::sleep_for(600ms);  // a player thinking longer than the time-out
  ASSERT_NO_THROW(steady.Play());

  const Bytes create = Code(Command_Type::WOPR_CREATE) + Encoded(Wopr_Type{});
  const Bytes get = Code(Command_Type::WOPR_GET) + Encoded(Wopr_Type{});
  const Bytes missile = Missile_Create();
  const struct {
    const char* label;
    Bytes stalled;
  } cases[] = {
      {"WOPR_CREATE cut in its WOPR", Bytes(create.begin(), create.begin() + 50)},
      {"WOPR_GET cut in its WOPR", Bytes(get.begin(), get.begin() + 100)},
      {"MISSILE_CREATE cut in its missile", Bytes(missile.begin(), missile.begin() + 10)},
  };
  for (const auto& one : cases) {
    SCOPED_TRACE(one.label);
    Wire_Client stalled(server.Client());
    stalled.Send_Raw(Login("stalled"));
    std::uint8_t answer = 0;
    Read(stalled.In(), answer);
    ASSERT_EQ(answer, 1);
    stalled.Send_Raw(one.stalled);
    EXPECT_TRUE(Ended_Without_Answer(stalled));
    ASSERT_NO_THROW(steady.Play());
  }
  {
    SCOPED_TRACE("a missile one byte every millisecond, within the time-out");
    Wire_Client slow(server.Client());
    ASSERT_TRUE(slow.Login("slow", "secret"));
    slow.Create_Wopr(Wopr_Type{});
    Dribble(slow, missile, 1ms);
    std::uint8_t answer = 0;
    Read(slow.In(), answer);
    EXPECT_EQ(answer, 1);
  }
  EXPECT_TRUE(Wait_Until([&] { return server.Sessions() == 1; })) << server.Sessions();
  ASSERT_NO_THROW(steady.Play());
}

}  // namespace
}  // namespace Kalvern::Robustness

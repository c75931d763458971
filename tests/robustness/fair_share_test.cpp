// Many sessions from a few addresses against the real server on loopback:
// idle sessions holding every slot, request floods from one address, and the
// metrics endpoint flooded. None of them may deny an honest player a slot,
// an answer or the server's memory.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/encoding/slow_heads.hpp"
#include "tests/robustness/live_server.hpp"

namespace Kalvern::Robustness {
namespace {

using namespace std::chrono_literals;
using Load::Encoded;
using Load::Wire_Client;

double Seconds_Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// 8 addresses × 32 logged-in sessions that then send nothing take every
// slot; a player who plays all along keeps its session, and a newcomer from
// a ninth address is seated (an idle session is ended for it) and plays.
TEST(Fair_Share, IdleSessionsFromEightAddressesYieldTheirSlotsToANewcomer) {
  Tolmane::Tolmane_Settings settings;
  settings.Idle_Evict = 3s;
  settings.Registrations_Per_Hour = 0;  // 32 names from each address
  Live_Server server(settings);
  Good_Player steady(server, "steady");
  ASSERT_NO_THROW(steady.Join());
  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0};
  std::string failure;
  std::thread playing([&] {
    try {
      while (!stop.load()) {
        steady.Play();
        ++rounds;
        std::this_thread::sleep_for(200ms);
      }
    } catch (const std::exception& error) {
      failure = error.what();
    }
  });
  // Each login waits for its session: the last ones are seated only by
  // ending idle ones of the others.
  std::vector<std::unique_ptr<Wire_Client>> idle;
  std::vector<std::thread> logins;
  std::mutex lock;
  for (int address = 1; address <= 8; ++address) {
    logins.emplace_back([&, address] {
      for (int i = 0; i < 32; ++i) {
        auto client = std::make_unique<Wire_Client>(
            server.Client_From("127.0.0." + std::to_string(10 + address)));
        client->Send_Login("idle-" + std::to_string(address) + "-" + std::to_string(i), "x");
        const std::lock_guard guard(lock);
        idle.push_back(std::move(client));
      }
    });
  }
  for (std::thread& thread : logins) thread.join();
  EXPECT_TRUE(Wait_Until([&] { return server.Sessions() == 250; })) << server.Sessions();
  std::this_thread::sleep_for(3500ms);  // every idle one now may be ended

  {
    Load::Client_Options options = server.Client_From("127.0.0.30");
    Wire_Client client(options);
    ASSERT_TRUE(client.Login("newcomer-wire", "x"));
    client.Create_Wopr(Wopr_Type{});
    Missile_Type missile;
    missile.Charge = 10.0;
    EXPECT_TRUE(client.Create_Missile(missile));
    const std::optional<Wopr_Type> wopr = client.Get_Wopr();
    ASSERT_TRUE(wopr);
    EXPECT_EQ(wopr->Missiles.size(), 1U);
  }
  const int before = rounds.load();
  EXPECT_TRUE(Wait_Until([&] { return rounds.load() >= before + 3 || !failure.empty(); }));
  stop = true;
  playing.join();
  EXPECT_EQ(failure, "");
  // Ended ones were the idle attackers': their connections are closed.
  int ended = 0;
  for (auto& client : idle) {
    pollfd entry{client->Socket(), POLLIN, 0};
    ended += ::poll(&entry, 1, 0);
  }
  EXPECT_GE(ended, 1);
  EXPECT_LE(server.Sessions(), 250);
}

// One address's sessions together are read no faster than its rate, an
// ENEMY_GET counting ten; every request is answered, none refused, no
// session ended; another address is served meanwhile.
TEST(Fair_Share, RequestsOfOneAddressArePacedNotRefused) {
  Tolmane::Tolmane_Settings settings;
  settings.Requests_Per_Second = 1000;
  Live_Server server(settings);
  Wire_Client first(server.Client_From("127.0.0.40"));
  ASSERT_TRUE(first.Login("paced-1", "x"));
  Wire_Client second(server.Client_From("127.0.0.40"));
  ASSERT_TRUE(second.Login("paced-2", "x"));
  first.Create_Wopr(Wopr_Type{});

  // 1,000 one-byte LOGOUTs and 100 ENEMY_GETs from the two sessions: 2,000
  // units, so at least 1.9 s past the burst of 50 units (and the logins').
  const auto start = std::chrono::steady_clock::now();
  std::thread flood([&] {
    second.Send_Raw(Bytes(1000, static_cast<std::uint8_t>(Command_Type::LOGOUT)));
    EXPECT_FALSE(second.Create_Missile(Missile_Type{}));  // no WOPR: false, once all are read
  });
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(first.Get_Enemies().size(), 0U) << i;
  }
  flood.join();
  EXPECT_GE(Seconds_Since(start), 1.9);

  Good_Player other(server, "other");
  ASSERT_NO_THROW(other.Join());
  ASSERT_NO_THROW(other.Play());
  EXPECT_TRUE(first.Create_Missile(Missile_Type{}));
  EXPECT_EQ(server.Sessions(), 3);
}

// True once the peer has closed the connection (within `wait`).
bool Closed_Within(int socket, std::chrono::milliseconds wait) {
  pollfd entry{socket, POLLIN, 0};
  if (::poll(&entry, 1, static_cast<int>(wait.count())) != 1) return false;
  char byte = 0;
  return ::recv(socket, &byte, 1, MSG_DONTWAIT) <= 0;
}

// What a request of `head` answers: its status line, or "" when the
// connection was closed without one.
std::string Status_Line(std::uint16_t port, const std::string& head) {
  const int socket = Testing::Connect_Loopback(port);
  ::send(socket, head.data(), head.size(), MSG_NOSIGNAL);
  std::string answer;
  char buffer[4096];
  while (answer.find("\r\n") == std::string::npos) {
    pollfd entry{socket, POLLIN, 0};
    if (::poll(&entry, 1, 30'000) != 1) break;
    const ssize_t got = ::recv(socket, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(socket);
  return answer.substr(0, answer.find("\r\n"));
}

std::string Get(const std::string& path, std::size_t padding = 0) {
  return "GET " + path + " HTTP/1.1\r\nHost: x\r\nX-Padding: " + std::string(padding, 'p') +
         "\r\n\r\n";
}

// The endpoint holds 16 connections at most (the others are closed as soon
// as accepted), closes the idle ones, refuses a head over 8 KiB and stops
// reading a flood of header lines; the game goes on all along.
TEST(Fair_Share, MetricsEndpointHoldsSixteenConnectionsAndASmallHead) {
  Tolmane::Tolmane_Settings settings;
  settings.Metrics = Tolmane::Metrics_Address{"127.0.0.1", 0};
  Live_Server server(settings);
  const std::uint16_t port = server.Server().Endpoint()->Port();
  Good_Player steady(server, "steady");
  ASSERT_NO_THROW(steady.Join());

  std::vector<int> idle;
  for (int i = 0; i < 40; ++i) idle.push_back(Testing::Connect_Loopback(port));
  // Well within the idle time of the ones held.
  const auto closed_now = [&] {
    int closed = 0;
    for (const int socket : idle) closed += Closed_Within(socket, 0ms) ? 1 : 0;
    return closed;
  };
  EXPECT_TRUE(
      Wait_Until([&] { return closed_now() >= 40 - Tolmane::Metrics_Endpoint::Max_Connections; }));
  EXPECT_EQ(closed_now(), 40 - Tolmane::Metrics_Endpoint::Max_Connections);
  ASSERT_NO_THROW(steady.Play());
  // The idle ones held are closed after their idle time.
  int closed_later = 0;
  for (const int socket : idle) closed_later += Closed_Within(socket, 30'000ms) ? 1 : 0;
  EXPECT_EQ(closed_later, 40);
  for (const int socket : idle) ::close(socket);
  // The endpoint counts a connection gone a moment after its client sees it closed.
  EXPECT_TRUE(Wait_Until([&] { return Status_Line(port, Get("/healthz")) == "HTTP/1.1 200 OK"; }));

  EXPECT_EQ(Status_Line(port, Get("/healthz", 7 * 1024)), "HTTP/1.1 200 OK");
  const std::string too_long = Status_Line(port, Get("/healthz", 9 * 1024));
  EXPECT_TRUE(too_long.empty() || too_long.starts_with("HTTP/1.1 4")) << too_long;

  // Header lines without end: the endpoint stops reading and closes; the
  // sender meets the closed connection long before 64 MB.
  const int flood = Testing::Connect_Loopback(port);
  const std::string head = "GET /metrics HTTP/1.1\r\n";
  ::send(flood, head.data(), head.size(), MSG_NOSIGNAL);
  const std::string line = "X-Flood: " + std::string(1000, 'f') + "\r\n";
  std::size_t sent = 0;
  const std::int64_t rss_before = Rss_Kb();
  while (sent < 64 * 1024 * 1024) {
    pollfd entry{flood, POLLOUT, 0};
    if (::poll(&entry, 1, 30'000) != 1) break;
    const ssize_t wrote = ::send(flood, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (wrote < 0 && errno != EAGAIN) break;
    if (wrote > 0) sent += static_cast<std::size_t>(wrote);
  }
  ::close(flood);
  EXPECT_LT(sent, 64U * 1024 * 1024);
  EXPECT_TRUE(Wait_Until([&] { return Status_Line(port, Get("/healthz")) == "HTTP/1.1 200 OK"; }));
  if (!Sanitized()) {
    EXPECT_LT(Rss_Kb() - rss_before, 64 * 1024);
  }
  ASSERT_NO_THROW(steady.Play());
}

// 100 connections sending their heads a byte a second, connecting again as
// soon as they are ended: each newcomer ends the head awaited longest and
// each head ends at its deadline, so every /healthz probe is answered.
TEST(Fair_Share, MetricsEndpointAnswersEveryProbeWhileAHundredHeadsDribble) {
  Tolmane::Tolmane_Settings settings;
  settings.Metrics = Tolmane::Metrics_Address{"127.0.0.1", 0};
  settings.Http_Head_Time = 1s;
  Live_Server server(settings);
  const std::uint16_t port = server.Server().Endpoint()->Port();
  Testing::Slow_Heads attackers(port, 100);
  int probes = 0;
  int answered = 0;
  // Past the head time, so that the held heads meet their deadline too.
  for (int second = 0; second < 4; ++second) {
    for (int i = 0; i < 5; ++i) {
      ++probes;
      answered += Testing::Probe(port, "/healthz", "x") == 200 ? 1 : 0;
      std::this_thread::sleep_for(200ms);
    }
    attackers.Tick();
  }
  EXPECT_EQ(answered, probes);
  EXPECT_GT(attackers.Ended(), 100 - Tolmane::Metrics_Endpoint::Max_Connections);
}

}  // namespace
}  // namespace Kalvern::Robustness

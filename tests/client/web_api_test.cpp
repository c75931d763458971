// The web page's HTTP API against the real game server in process: the
// token and address checks, a game played through the JSON endpoints, and
// the game's refusals as the page receives them.
#include "client/page_server/web_api.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <set>
#include <thread>
#include <vector>

#include "client/client_error.hpp"
#include "client/connection.hpp"
#include "client/game_actions.hpp"
#include "client/game_view.hpp"
#include "client/page_server/bounded_http_server.hpp"
#include "client/page_server/web_server.hpp"
#include "client/position_parser.hpp"
#include "tests/client/game_server.hpp"
#include "tests/encoding/slow_heads.hpp"

namespace Kalvern::Client {
namespace {

using nlohmann::json;

constexpr const char* Token = "00112233445566778899aabbccddeeff";

struct Answer {
  int Status = 0;
  json Body;
  httplib::Headers Headers;
  std::string Text;
};

// The page's server for alice's session, on a free port.
class Web : public ::testing::Test {
 protected:
  Web() : api_(Login("alice", "pw")), server_(api_, {"127.0.0.1", 0}, Token) {
    api_.Connect();
    server_.Bind();
    loop_ = std::thread([this] { server_.Run(); });
  }
  ~Web() override {
    server_.Stop();
    loop_.join();
    api_.Logout();
  }

  Session_Login Login(const std::string& user, const std::string& password) {
    Session_Login login;
    login.Port = game_.Port();
    login.User = user;
    login.Password = password;
    login.Timeout = std::chrono::seconds(20);
    return login;
  }

  std::string Host() const { return "127.0.0.1:" + std::to_string(server_.Port()); }

  Answer Send(const std::string& method, const std::string& path, const std::string& body = "",
              httplib::Headers headers = {}) {
    httplib::Client client("127.0.0.1", server_.Port());
    client.set_read_timeout(std::chrono::seconds(30));
    const httplib::Result result = method == "GET"
                                       ? client.Get(path, headers)
                                       : client.Post(path, headers, body, "application/json");
    Answer answer;
    if (!result) {
      ADD_FAILURE() << method << " " << path << ": no answer";
      return answer;
    }
    answer.Status = result->status;
    answer.Headers = result->headers;
    answer.Text = result->body;
    answer.Body = json::parse(result->body, nullptr, false);
    return answer;
  }
  // With the token in its header, as the page sends it.
  Answer Call(const std::string& method, const std::string& api, const json& body = json()) {
    return Send(method, api, body.is_null() ? "" : body.dump(), {{Token_Header, Token}});
  }

  // `request` as bytes on a new connection; what came back until the close.
  std::string Raw(const std::string& request) const {
    const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(server_.Port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (::connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::send(sock, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size())) {
      char buffer[4096];
      for (ssize_t got; (got = ::recv(sock, buffer, sizeof buffer, 0)) > 0;) {
        answer.append(buffer, static_cast<std::size_t>(got));
      }
    }
    ::close(sock);
    return answer;
  }

  // A GET of /api/state whose head, padded with header lines, is `size` bytes.
  std::string Head_Of(std::size_t size, const std::string& extra = "") const {
    std::string head = "GET /api/state HTTP/1.1\r\nHost: " + Host() + "\r\n" + Token_Header + ": " +
                       Token + "\r\nConnection: close\r\n" + extra;
    if (head.size() + 2 + 9 <= size) {
      head += "X-Pad: " + std::string(size - head.size() - 2 - 9, 'p') + "\r\n";
    }
    return head + "\r\n";
  }

  Testing::Game_Server game_;
  Web_Api api_;
  Web_Server server_;
  std::thread loop_;
};

// The names of the cities the blast test puts inside a blast, straight from
// the core's test over the WOPR's own list.
std::multiset<std::string> Blast_Names(const Nation_Manager& cities, const std::string& target,
                                       double charge) {
  const Gps_Coordonates_Type center = Locate(target, &cities).Position;
  std::multiset<std::string> names;
  cities.For_Each([&](const Nation_Type& city) {
    if (Is_In(center, city.Position, Blast_Radius(charge))) names.insert(City_Name(city));
  });
  return names;
}

std::multiset<std::string> Names_In(const json& cities) {
  std::multiset<std::string> names;
  for (const json& city : cities) names.insert(city.at("name").get<std::string>());
  return names;
}

TEST(Web_Address, ListenAddressesAndTokens) {
  const struct {
    const char* Text;
    const char* Host;
    std::uint16_t Port;
  } good[] = {
      {"127.0.0.1:5873", "127.0.0.1", 5873},
      {"[::1]:0", "::1", 0},
      {"localhost:80", "localhost", 80},
      {"192.168.1.20:65535", "192.168.1.20", 65535},
  };
  for (const auto& address : good) {
    const Listen_Address parsed = Parse_Listen_Address(address.Text);
    EXPECT_EQ(parsed.Host, address.Host) << address.Text;
    EXPECT_EQ(parsed.Port, address.Port) << address.Text;
  }
  for (const char* text : {"5873", ":5873", "127.0.0.1:", "127.0.0.1:65536", "127.0.0.1:12x",
                           "::1:5873", "0.0.0.0:5873", "[::]:5873", "127.0.0.1:-1"}) {
    EXPECT_THROW(Parse_Listen_Address(text), Client_Error) << text;
  }
  const std::string token = New_Token();
  EXPECT_EQ(token.size(), 32U);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
  EXPECT_NE(New_Token(), token);
}

TEST_F(Web, OnlyTheTokenAtTheListeningAddressGetsIn) {
  const std::string origin = "http://" + Host();
  const std::string cookie = "tolmane_" + std::to_string(server_.Port()) + "=" + Token;
  const httplib::Headers token = {{Token_Header, Token}};
  const struct {
    std::string Method, Path;
    httplib::Headers Headers;
    int Status;
  } cases[] = {
      // The page's own files hold nothing of the player's; the game needs the token.
      {"GET", "/", {}, 200},
      {"GET", "/?token=" + std::string(Token), {}, 200},
      {"GET", "/vendor/d3-geo/dist/d3-geo.mjs", {}, 200},
      {"GET", "/api/state", {}, 403},
      {"GET", "/api/state", {{Token_Header, "00112233445566778899aabbccddeefe"}}, 403},
      {"GET", "/api/state", {{Token_Header, ""}}, 403},
      {"GET", "/api/state", token, 200},
      // Neither the address nor a cookie carries it any more.
      {"GET", "/api/state?token=" + std::string(Token), {}, 403},
      {"GET", "/api/state", {{"Cookie", cookie}}, 403},
      {"POST", "/api/launch", {{Token_Header, std::string(Token) + "x"}}, 403},
      // Another host name for the same address (DNS rebinding), another page.
      {"GET", "/api/state", {{Token_Header, Token}, {"Host", "evil.example"}}, 403},
      {"GET", "/", {{"Host", "localhost:" + std::to_string(server_.Port())}}, 403},
      {"POST", "/api/launch", {{Token_Header, Token}, {"Origin", "http://evil.example"}}, 403},
      {"POST", "/api/launch", {{Token_Header, Token}, {"Origin", "null"}}, 403},
      {"GET", "/api/state", {{Token_Header, Token}, {"Origin", origin}}, 200},
      {"GET", "/no-such-file.js", {}, 404},
  };
  for (const auto& request : cases) {
    const Answer answer = Send(request.Method, request.Path, "", request.Headers);
    EXPECT_EQ(answer.Status, request.Status) << request.Method << " " << request.Path;
    EXPECT_EQ(answer.Headers.count("Set-Cookie"), 0U) << request.Method << " " << request.Path;
  }
  const Answer page = Send("GET", "/");
  EXPECT_NE(page.Text.find("<title>Tolmane</title>"), std::string::npos);
  EXPECT_EQ(Send("GET", "/app.js").Headers.find("Content-Type")->second,
            "text/javascript; charset=utf-8");
}

TEST_F(Web, ASecondClientOnThePortIsRefused) {
  Web_Server second(api_, {"127.0.0.1", server_.Port()}, Token);
  try {
    second.Bind();
    ADD_FAILURE() << "a second server took port " << server_.Port();
  } catch (const Client_Error& error) {
    EXPECT_EQ(error.Kind(), Failure_Kind::Usage);
    EXPECT_NE(std::string(error.what()).find("in use"), std::string::npos) << error.what();
  }
  EXPECT_EQ(Call("GET", "/api/state").Status, 200);
}

TEST_F(Web, RequestsAreBoundedBeforeAnyCheck) {
  const auto status_of = [](const std::string& answer) {
    return answer.size() >= 12 ? answer.substr(9, 3) : answer;
  };
  EXPECT_EQ(status_of(Raw(Head_Of(Max_Request_Head))), "200");
  // A head the connection's memory cannot hold is refused, not read on.
  EXPECT_EQ(status_of(Raw(Head_Of(Max_Connection_Memory))), "431");
  // Without the token, and without an end: refused all the same.
  std::string flood = "GET / HTTP/1.1\r\n";
  while (flood.size() < 64 * 1024) flood += "X-Flood: " + std::string(90, 'f') + "\r\n";
  const std::string refused = Raw(flood);
  EXPECT_EQ(status_of(refused), "431") << refused.substr(0, 100);
  // A body announced past the bound is refused before it is sent.
  EXPECT_EQ(status_of(Raw("POST /api/preview HTTP/1.1\r\nHost: " + Host() + "\r\n" + Token_Header +
                          ": " + Token + "\r\nContent-Length: " +
                          std::to_string(Max_Request_Body + 1) + "\r\nConnection: close\r\n\r\n")),
            "413");
  EXPECT_EQ(Call("GET", "/api/state").Status, 200);
}

// Past the bound each newcomer ends the connection whose head has been
// awaited longest: the first ones, which have sent nothing.
TEST_F(Web, ConnectionsPastTheBoundEndTheOldestHeadsAndTheOthersAreServed) {
  std::vector<int> held;
  for (int i = 0; i < Max_Connections + 4; ++i) {
    const int sock = Kalvern::Testing::Connect_Loopback(server_.Port());
    ASSERT_GE(sock, 0);
    held.push_back(sock);
  }
  // The first four are closed by the server: a read sees the end.
  int closed = 0;
  for (const int sock : held) {
    timeval wait{2, 0};
    ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  }
  for (std::size_t i = 0; i < 4; ++i) {
    char byte = 0;
    if (::recv(held[i], &byte, 1, 0) == 0) ++closed;
  }
  EXPECT_EQ(closed, 4);
  // A request on a newer one is served.
  const std::string answer = Kalvern::Testing::Exchange(held.back(), Head_Of(0));
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer.substr(0, 100);
  for (const int sock : held) ::close(sock);
  EXPECT_EQ(Call("GET", "/api/state").Status, 200);
}

// 100 connections sending their heads a byte a second, connecting again as
// soon as they are ended, beside the player: every request of the page is
// answered, past the head time too.
TEST_F(Web, ThePageAnswersWhileAHundredHeadsDribble) {
  Kalvern::Testing::Slow_Heads attackers(server_.Port(), 100);
  int probes = 0;
  int answered = 0;
  for (int second = 0; second < 4; ++second) {
    for (int i = 0; i < 5; ++i) {
      ++probes;
      answered += Kalvern::Testing::Probe(server_.Port(), "/", Host()) == 200 ? 1 : 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    attackers.Tick();
  }
  EXPECT_EQ(answered, probes);
  EXPECT_GT(attackers.Ended(), 100 - Max_Connections);
  EXPECT_EQ(Call("GET", "/api/state").Status, 200);
}

// A head that keeps coming a byte at a time is ended at its deadline, though
// its bytes come well within the idle time; a connection kept alive gets the
// head time afresh after each answer.
TEST_F(Web, AHeadHasItsTimeFromTheConnectionOrTheLastAnswer) {
  Web_Server quick(api_, {"127.0.0.1", 0}, Token, std::chrono::seconds(2));
  quick.Bind();
  std::thread serving([&] { quick.Run(); });
  EXPECT_TRUE(Kalvern::Testing::Dribble_Until_Ended(quick.Port()));
  // Four requests a second apart on one connection, twice the head time in all.
  const int kept = Kalvern::Testing::Connect_Loopback(quick.Port());
  EXPECT_GE(kept, 0);
  const std::string get = "GET / HTTP/1.1\r\nHost: " + quick.Authority() + "\r\n\r\n";
  for (int request = 0; request < 4 && kept >= 0; ++request) {
    SCOPED_TRACE(request);
    ASSERT_EQ(::send(kept, get.data(), get.size(), MSG_NOSIGNAL), static_cast<ssize_t>(get.size()));
    EXPECT_EQ(Kalvern::Testing::Read_Answer(kept), 200);
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  if (kept >= 0) ::close(kept);
  quick.Stop();
  serving.join();
}

TEST_F(Web, AnswersAreGzippedOrPlainNeverBrotli) {
  const struct {
    const char* Accepted;
    const char* Encoding;
  } cases[] = {
      {"gzip, deflate, br", "gzip"},
      {"br", ""},
      {"br;q=1.0, gzip;q=0.5", "gzip"},
      {"", ""},
  };
  for (const auto& accepted : cases) {
    const std::string extra =
        *accepted.Accepted ? std::string("Accept-Encoding: ") + accepted.Accepted + "\r\n" : "";
    const std::string answer = Raw(Head_Of(0, extra));
    ASSERT_EQ(answer.substr(9, 3), "200") << accepted.Accepted;
    const std::string head = answer.substr(0, answer.find("\r\n\r\n"));
    const std::size_t found = head.find("Content-Encoding: ");
    const std::string encoding =
        found == std::string::npos ? ""
                                   : head.substr(found + 18, head.find("\r\n", found) - found - 18);
    EXPECT_EQ(encoding, accepted.Encoding) << accepted.Accepted;
  }
}

TEST_F(Web, AGameThroughTheEndpoints) {
  Answer state = Call("GET", "/api/state");
  ASSERT_EQ(state.Status, 200) << state.Text;
  EXPECT_EQ(state.Body["user"], "alice");
  EXPECT_TRUE(state.Body["wopr"].is_null());

  Answer created = Call("POST", "/api/create", {{"position", "2.3488,48.85341"}});
  ASSERT_EQ(created.Status, 200) << created.Text;
  const json& wopr = created.Body["state"]["wopr"];
  EXPECT_EQ(wopr["charge"], 900.0);
  EXPECT_EQ(wopr["cities"], 10);
  const Answer map = Call("GET", "/api/city-map");
  EXPECT_EQ(map.Body["cities"].size(), 10U);
  EXPECT_EQ(map.Body["version"], wopr["cities_version"]);
  EXPECT_NEAR(wopr["position"]["longitude"].get<double>(), 2.3488, 1e-4);

  // Bob stands on Lilongwe and arms a missile at Tokyo, standing at Sydney:
  // alice sees it as an enemy.
  Connection bob("127.0.0.1", game_.Port(), std::chrono::seconds(20));
  ASSERT_TRUE(bob.Login("bob", "pw-b"));
  const Wopr_Type bob_wopr = Create_Wopr(bob, "bob", "33.78725,-13.96692");
  const Gps_Coordonates_Type sydney = Locate("151.20732,-33.86785", nullptr).Position;
  Arm_Missile(bob, bob_wopr, Locate("139.69171,35.6895", nullptr).Position, 60.0, sydney);
  Answer enemies = Call("GET", "/api/enemies");
  ASSERT_EQ(enemies.Status, 200) << enemies.Text;
  EXPECT_EQ(enemies.Body["total"], 1);
  ASSERT_EQ(enemies.Body["enemies"].size(), 1U);
  EXPECT_NEAR(enemies.Body["enemies"][0]["target"]["longitude"].get<double>(), 139.69171, 1e-4);
  EXPECT_EQ(enemies.Body["enemies"][0]["charge"], 60.0);
  EXPECT_EQ(enemies.Body["enemies"][0]["hits_wopr"], false);
  EXPECT_EQ(enemies.Body["threatening"], 1);
  EXPECT_GE(enemies.Body["enemies"][0]["threat"]["count"].get<int>(), 1);

  // The preview lists exactly the cities the core's blast test puts in the
  // blast, whatever the target's form and the charge.
  Connection alice("127.0.0.1", game_.Port(), std::chrono::seconds(20));
  ASSERT_TRUE(alice.Login("alice", "pw"));
  const Wopr_Type before = Need_Wopr(alice);
  for (const char* target : {"Paris", "2.3488,48.85341", "dhaka", "139.7,35.7", "Versailles",
                             "2\xC2\xB0"
                             "20'55.7\"E 48\xC2\xB0"
                             "51'12.3\"N"}) {
    for (const double charge : {1.0, 60.0, 100.0, 300.0, 899.0}) {
      const Answer preview = Call("POST", "/api/preview", {{"target", target}, {"charge", charge}});
      ASSERT_EQ(preview.Status, 200) << preview.Text;
      const std::multiset<std::string> expected = Blast_Names(before.Nations, target, charge);
      EXPECT_EQ(Names_In(preview.Body["cities"]), expected) << target << " " << charge;
      EXPECT_EQ(preview.Body["count"], expected.size()) << target << " " << charge;
      EXPECT_EQ(preview.Body["charge_left"], 900.0 - charge);
    }
  }
  const Answer by_name = Call("POST", "/api/preview", {{"target", "paris"}});
  EXPECT_EQ(by_name.Body["city"], "Paris");
  EXPECT_EQ(by_name.Body["charge"], 60.0);  // the default charge

  const Answer suggestions = Call("GET", "/api/cities?prefix=s");
  ASSERT_EQ(suggestions.Status, 200);
  EXPECT_EQ(suggestions.Body["cities"], json::parse(R"([{"name":"São Paulo","population":10021295},
                            {"name":"Sydney","population":4627345},
                            {"name":"Saint-Denis","population":297127}])"));

  // Arm at Lilongwe, where Bob's WOPR stands, then launch.
  const Answer armed = Call("POST", "/api/arm", {{"target", "Lilongwe"}, {"charge", 100}});
  ASSERT_EQ(armed.Status, 200) << armed.Text;
  EXPECT_EQ(armed.Body["armed"]["charge_left"], 800.0);
  EXPECT_EQ(armed.Body["state"]["wopr"]["missiles"].size(), 1U);
  const std::multiset<std::string> reached = Blast_Names(before.Nations, "Lilongwe", 100.0);
  ASSERT_FALSE(reached.empty());
  EXPECT_EQ(Names_In(armed.Body["armed"]["cities"]), reached);

  const Answer launched = Call("POST", "/api/launch");
  ASSERT_EQ(launched.Status, 200) << launched.Text;
  const json& outcome = launched.Body["launch"];
  const Gps_Coordonates_Type center = Locate("Lilongwe", &before.Nations).Position;
  const bool bob_hit = Is_In(center, bob_wopr.Position, Blast_Radius(100.0));
  const bool missile_hit = Is_In(center, sydney, Blast_Radius(100.0));
  ASSERT_TRUE(bob_hit);
  ASSERT_FALSE(missile_hit);
  EXPECT_EQ(outcome["fired"], 1);
  EXPECT_EQ(outcome["wopr_survived"], true);
  EXPECT_EQ(Names_In(outcome["cities_lost"]["cities"]), reached);
  EXPECT_EQ(outcome["woprs_destroyed"], 1);
  EXPECT_EQ(outcome["missiles_destroyed"], 0);
  EXPECT_EQ(outcome["missiles_captured"], 1);
  EXPECT_EQ(outcome["armed_after"], 1);
  EXPECT_EQ(outcome["charge_before"], 800.0);
  EXPECT_EQ(outcome["charge_after"], 1700.0);
  // The cities the blast reached are gone from the map's list.
  const json& after = launched.Body["state"]["wopr"];
  EXPECT_EQ(after["cities"], 10 - reached.size());
  EXPECT_NE(after["cities_version"], wopr["cities_version"]);
  EXPECT_EQ(launched.Body["state"]["last_launch"], outcome);
  EXPECT_EQ(Call("GET", "/api/state").Body["last_launch"], outcome);  // kept for a reload
  for (const std::string& name : Names_In(Call("GET", "/api/city-map").Body["cities"])) {
    EXPECT_EQ(reached.count(name), 0U) << name;
  }
  alice.Logout();
  bob.Logout();
}

TEST_F(Web, RefusalsArriveAsKindsAndWords) {
  const struct {
    std::string Method, Path, Body;
    int Status;
    std::string Kind, Words;
  } cases[] = {
      {"GET", "/api/cities?prefix=pa", "", 409, "no_wopr", "you have no WOPR"},
      {"POST", "/api/preview", R"({"target":"Paris"})", 409, "no_wopr", "you have no WOPR"},
      {"POST", "/api/arm", R"({"target":"Paris"})", 409, "no_wopr", "you have no WOPR"},
      {"POST", "/api/launch", "", 409, "no_wopr", "you have no WOPR"},
      {"POST", "/api/create", R"({"position":"200,10"})", 400, "position", "beyond 180 degrees"},
      {"POST", "/api/create", R"({"position":"Paris"})", 400, "position", "need a WOPR"},
      {"POST", "/api/create", "not json", 400, "usage", "not a JSON object"},
      {"POST", "/api/create", R"({"position":"2.35,48.85"})", 200, "", ""},
      {"POST", "/api/create", R"({"position":"2.35,48.85"})", 409, "game", "already have a WOPR"},
      {"POST", "/api/preview", R"({"target":"Atlantis"})", 400, "position", "nor a surviving city"},
      {"POST", "/api/preview", R"({"target":"Pari"})", 400, "position", "did you mean Paris"},
      {"POST", "/api/preview", R"({})", 400, "usage", "no target given"},
      {"POST", "/api/preview", R"({"target":5})", 400, "usage", "target must be text"},
      {"POST", "/api/arm", R"({"target":"Paris","charge":900})", 409, "game", "not enough charge"},
      {"POST", "/api/arm", R"({"target":"Paris","charge":-5})", 400, "usage", "above 0"},
      {"POST", "/api/arm", R"({"target":"Paris","charge":"lots"})", 400, "usage", "a number"},
  };
  for (const auto& request : cases) {
    const Answer answer = Send(request.Method, request.Path, request.Body, {{Token_Header, Token}});
    EXPECT_EQ(answer.Status, request.Status)
        << request.Path << " " << request.Body << ": " << answer.Text;
    if (request.Status == 200) continue;
    EXPECT_EQ(answer.Body["error"]["kind"], request.Kind) << request.Path << " " << request.Body;
    const std::string message = answer.Body["error"]["message"].get<std::string>();
    EXPECT_NE(message.find(request.Words), std::string::npos) << answer.Text;
    // No terminal command nor developer's hint in the page's words.
    EXPECT_EQ(message.find('`'), std::string::npos) << message;
    EXPECT_EQ(message.find("(see"), std::string::npos) << message;
  }

  // The game server goes away: the page is told, and so is a reconnection.
  game_.Shut_Down();
  for (const char* path : {"/api/state", "/api/enemies", "/api/state"}) {
    const Answer lost = Call("GET", path);
    EXPECT_EQ(lost.Status, 503) << path;
    EXPECT_EQ(lost.Body["error"]["kind"], "connection") << lost.Text;
  }
  const Answer again = Call("POST", "/api/reconnect");
  EXPECT_EQ(again.Status, 503);
  EXPECT_EQ(again.Body["error"]["kind"], "connection") << again.Text;
}

// What other players' blasts took is told, kept and named; threats come
// sorted by the people they threaten; unchanged answers are 304s.
TEST_F(Web, WhatOthersDidIsToldThreatsFirstAndUnchangedAnswersAre304) {
  ASSERT_EQ(Call("POST", "/api/create", {{"position", "-30,40"}}).Status, 200);
  Connection bob("127.0.0.1", game_.Port(), std::chrono::seconds(20));
  ASSERT_TRUE(bob.Login("bob", "pw-b"));
  Wopr_Type bob_wopr = Create_Wopr(bob, "bob", "33.78725,-13.96692");
  for (const char* target : {"Sydney", "Dhaka", "-150,-40"}) {
    bob_wopr = Arm_Missile(bob, bob_wopr, Locate(target, &bob_wopr.Nations).Position, 60.0,
                           bob_wopr.Position);
  }
  const Answer enemies = Call("GET", "/api/enemies");
  ASSERT_EQ(enemies.Status, 200) << enemies.Text;
  std::vector<std::int64_t> people;
  std::size_t threatening = 0;
  for (const json& missile : enemies.Body["enemies"]) {
    if (missile["threat"].is_null()) continue;
    ++threatening;
    people.push_back(missile["threat"]["population"].get<std::int64_t>());
  }
  std::size_t expected = 0;
  for (const Missile_Type& missile : bob_wopr.Missiles) {
    if (!Reach_Of(bob_wopr.Nations, missile.Target, missile.Charge).Cities.empty()) ++expected;
  }
  EXPECT_EQ(threatening, expected);
  EXPECT_EQ(enemies.Body["threatening"], expected);
  EXPECT_TRUE(std::is_sorted(people.rbegin(), people.rend())) << enemies.Text;

  // The same answer again is a 304 without a body.
  const auto etag = enemies.Headers.find("ETag");
  ASSERT_NE(etag, enemies.Headers.end());
  const Answer same =
      Send("GET", "/api/enemies", "", {{Token_Header, Token}, {"If-None-Match", etag->second}});
  EXPECT_EQ(same.Status, 304);
  EXPECT_TRUE(same.Text.empty());
  const Answer state = Call("GET", "/api/state");
  const Answer state_again =
      Send("GET", "/api/state", "",
           {{Token_Header, Token}, {"If-None-Match", state.Headers.find("ETag")->second}});
  EXPECT_EQ(state_again.Status, 304);

  // Bob's blasts take Sydney, Dhaka (and whatever else the blast test puts
  // in them) from alice: her next look says so.
  std::set<std::string> reached;
  std::int64_t population = 0;
  bob_wopr.Nations.For_Each([&](const Nation_Type& city) {
    bool hit = false;
    for (const Missile_Type& missile : bob_wopr.Missiles) {
      hit = hit || Is_In(missile.Target, city.Position, Blast_Radius(missile.Charge));
    }
    if (hit && reached.insert(City_Name(city)).second) population += city.Population;
  });
  Launch_Missiles(bob);
  const Answer attacked = Call("GET", "/api/state");
  ASSERT_EQ(attacked.Status, 200) << attacked.Text;
  ASSERT_EQ(attacked.Body["events"].size(), 1U) << attacked.Text;
  const json& event = attacked.Body["events"][0];
  EXPECT_EQ(event["kind"], "attack");
  const std::multiset<std::string> told = Names_In(event["cities_lost"]["cities"]);
  EXPECT_EQ(std::set<std::string>(told.begin(), told.end()), reached);
  EXPECT_EQ(told.count("Dhaka") + told.count("Sydney"), 2U);
  EXPECT_EQ(event["cities_lost"]["population"], population);
  EXPECT_EQ(event["missiles_lost"], 0);
  EXPECT_EQ(Call("GET", "/api/state").Body["events"], attacked.Body["events"]);  // kept

  // Then her WOPR: destroyed, said so; a new one stands on a city she knew.
  bob_wopr = Need_Wopr(bob);
  Arm_Missile(bob, bob_wopr, Locate("-30,40", nullptr).Position, 60.0, bob_wopr.Position);
  Launch_Missiles(bob);
  const Answer gone = Call("GET", "/api/state");
  EXPECT_TRUE(gone.Body["wopr"].is_null());
  ASSERT_EQ(gone.Body["events"].size(), 2U) << gone.Text;
  EXPECT_EQ(gone.Body["events"][1]["kind"], "wopr_destroyed");
  EXPECT_GT(gone.Body["events"][1]["id"], gone.Body["events"][0]["id"]);
  const Answer again = Call("POST", "/api/create", {{"position", "lyon"}});
  ASSERT_EQ(again.Status, 200) << again.Text;
  EXPECT_NEAR(again.Body["created"]["longitude"].get<double>(), 4.83566, 1e-4);
  bob.Logout();
}

// Round trips saved: an action's answer gives the ETag of the state it
// carries (the page's next look is a 304), and a launch fetches the WOPR
// only before (to tell what others did apart) and after.
TEST_F(Web, ActionsNameTheirStatesETagAndALaunchFetchesTheWoprTwice) {
  const auto state_is_unchanged = [&](const Answer& action) {
    const auto tag = action.Headers.find(State_Tag_Header);
    if (tag == action.Headers.end()) return false;
    return Send("GET", "/api/state", "", {{Token_Header, Token}, {"If-None-Match", tag->second}})
               .Status == 304;
  };
  const Answer created = Call("POST", "/api/create", {{"position", "-30,40"}});
  ASSERT_EQ(created.Status, 200) << created.Text;
  EXPECT_TRUE(state_is_unchanged(created));
  const Answer armed = Call("POST", "/api/arm", {{"target", "-150,-40"}, {"charge", 60}});
  ASSERT_EQ(armed.Status, 200) << armed.Text;
  EXPECT_TRUE(state_is_unchanged(armed));

  const double fetched = game_.Requests("wopr_get");
  const double launched = game_.Requests("launch_all");
  const Answer launch = Call("POST", "/api/launch");
  ASSERT_EQ(launch.Status, 200) << launch.Text;
  EXPECT_EQ(launch.Body["launch"]["fired"], 1);
  EXPECT_EQ(game_.Requests("wopr_get") - fetched, 2);
  EXPECT_EQ(game_.Requests("launch_all") - launched, 1);
  EXPECT_TRUE(state_is_unchanged(launch));

  // A refusal names no state.
  const Answer refused = Call("POST", "/api/arm", {{"target", "Atlantis"}});
  EXPECT_EQ(refused.Status, 400);
  EXPECT_EQ(refused.Headers.count(State_Tag_Header), 0U);
}

// The game server ends the session (here by a restart on the same port, as
// it ends an idle one): the next action logs in again by itself and says so.
TEST_F(Web, TheNextActionLogsInAgainAfterTheServerEndedTheSession) {
  ASSERT_EQ(Call("GET", "/api/state").Status, 200);
  const std::uint16_t port = game_.Port();
  game_.Shut_Down();
  Testing::Game_Server again("", port);
  const Answer state = Call("GET", "/api/state");
  ASSERT_EQ(state.Status, 200) << state.Text;
  EXPECT_EQ(state.Body["notice"],
            "The game server had ended this session; the page logged in again.");
  const Answer next = Call("GET", "/api/state");
  EXPECT_EQ(next.Status, 200);
  EXPECT_FALSE(next.Body.contains("notice")) << next.Text;
}

// The real program: one line on standard output, the page served, and a
// clean end on Ctrl-C.
TEST(Web_Program, PrintsOneLineServesTheSessionAndEndsOnCtrlC) {
  Testing::Game_Server game;
  int output[2];
  ASSERT_EQ(::pipe(output), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(output[1], STDOUT_FILENO);
    ::close(output[0]);
    ::setenv("TOLMANE_PASSWORD", "pw", 1);
    const std::string port = std::to_string(game.Port());
    ::execl(TOLMANE_CLIENT_PATH, "tolmane-client", "--port", port.c_str(), "--user", "carol", "web",
            "--listen", "127.0.0.1:0", nullptr);
    ::_exit(127);
  }
  ::close(output[1]);
  FILE* lines = ::fdopen(output[0], "r");
  char first[256] = {};
  ASSERT_NE(std::fgets(first, sizeof first, lines), nullptr);
  const std::string line = first;
  const std::string prefix = "Open http://127.0.0.1:";
  ASSERT_TRUE(line.starts_with(prefix)) << line;
  const std::size_t query = line.find("/?token=");
  ASSERT_NE(query, std::string::npos) << line;
  const int port = std::stoi(line.substr(prefix.size(), query - prefix.size()));
  const std::string token = line.substr(query + 8, line.size() - query - 9);
  EXPECT_EQ(token.size(), 32U) << line;

  httplib::Client client("127.0.0.1", port);
  // Checked without stopping the test: the child is ended below whatever happens.
  const httplib::Result state = client.Get("/api/state", {{Token_Header, token}});
  EXPECT_TRUE(state && state->status == 200);
  if (state && state->status == 200) {
    EXPECT_EQ(json::parse(state->body)["user"], "carol");
  }
  const httplib::Result refused = client.Get("/api/state");
  EXPECT_TRUE(refused && refused->status == 403);

  ::kill(child, SIGINT);
  char more[256];
  EXPECT_EQ(std::fgets(more, sizeof more, lines), nullptr) << more;  // that one line only
  ::fclose(lines);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace Kalvern::Client

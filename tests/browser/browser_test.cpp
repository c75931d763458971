// The web page in a real browser: headless Chromium, driven by play.mjs
// (playwright-core), plays two players at once against the real game server,
// each on the page of its own client (its own Web_Api and Web_Server), all in
// this process, on the bundled world's cities, in a sky of 600 missiles of a
// third player. play.mjs asks this test what the core's blast test says.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "client/connection.hpp"
#include "client/game_actions.hpp"
#include "client/game_view.hpp"
#include "client/page_server/web_api.hpp"
#include "client/page_server/web_server.hpp"
#include "client/position_parser.hpp"
#include "core/line_output.hpp"
#include "tests/client/game_server.hpp"

namespace Kalvern::Client {
namespace {

using nlohmann::json;

constexpr std::size_t Sky_Missiles = 600;

// Whether the blast of `charge` at `center` reaches any point within 0.3
// degrees of `place`: a click lands only about there.
bool Reaches_Around(const Gps_Coordonates_Type& center, double charge, double longitude,
                    double latitude) {
  for (int i = -3; i <= 3; ++i) {
    for (int j = -3; j <= 3; ++j) {
      const std::string at =
          std::to_string(longitude + i * 0.1) + "," + std::to_string(latitude + j * 0.1);
      if (In_Blast(center, Locate(at, nullptr).Position, charge).value_or(true)) return true;
    }
  }
  return false;
}

// Runs node on play.mjs with pipes both ways; answers its blast questions
// from `cities`; returns its exit status and what it printed besides.
int Play(const json& setup, const Nation_Manager& cities, std::string& printed) {
  int to_child[2];
  int from_child[2];
  if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) return -1;
  const std::string argument = setup.dump();
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(to_child[0], STDIN_FILENO);
    ::dup2(from_child[1], STDOUT_FILENO);
    ::close(to_child[1]);
    ::close(from_child[0]);
    if (::chdir(TOLMANE_BROWSER_TEST_DIR) != 0) ::_exit(126);
    ::execlp("node", "node", "play.mjs", argument.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(to_child[0]);
  ::close(from_child[1]);
  FILE* output = ::fdopen(from_child[0], "r");
  char* line = nullptr;
  std::size_t capacity = 0;
  while (::getline(&line, &capacity, output) > 0) {
    const json question = json::parse(line, nullptr, false);
    if (!question.is_object() || !question.contains("reach")) {
      printed += line;
      continue;
    }
    const json& reach = question["reach"];
    const Gps_Coordonates_Type center =
        Locate(reach["target"].get<std::string>(), &cities).Position;
    const float radius = Blast_Radius(reach["charge"].get<double>());
    json names = json::array();
    cities.For_Each([&](const Nation_Type& city) {
      if (Is_In(center, city.Position, radius)) names.push_back(City_Name(city));
    });
    const std::string answer = json{{"cities", names}}.dump() + "\n";
    if (::write(to_child[1], answer.data(), answer.size()) < 0) break;
  }
  std::free(line);
  ::fclose(output);
  ::close(to_child[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// One player's client: its game session and its page's server.
struct Page_Client {
  Page_Client(std::uint16_t game_port, const std::string& user)
      : Api(Login(game_port, user)), Server(Api, {"127.0.0.1", 0}, New_Token()) {
    Api.Connect();
    Server.Bind();
    Loop = std::thread([this] { Server.Run(); });
  }
  ~Page_Client() {
    Server.Stop();
    Loop.join();
    Api.Logout();
  }
  static Session_Login Login(std::uint16_t port, const std::string& user) {
    Session_Login login;
    login.Port = port;
    login.User = user;
    login.Password = "pw-" + user;
    login.Timeout = std::chrono::seconds(30);
    return login;
  }
  Web_Api Api;
  Web_Server Server;
  std::thread Loop;
};

int Failed(std::string& printed, const char* why) {
  printed += std::string("setup failed: ") + why + "\n";
  return -1;
}

// The game, from the sky's filling to play.mjs's end; returns play.mjs's
// exit status and what it printed.
int Run_Game(std::string& printed) {
  Testing::Game_Server game(TOLMANE_SOURCE_DIR "/data/worldcitiespop.txt");

  // Carol fills the sky: missiles at the most populous cities (they threaten
  // everyone's) and the rest over the southern ocean, where the blast test
  // may still reach a city: the page's threats are counted by the test.
  // Alice's first blast (charge 120 on Paris) must spare Bob, who stands
  // where he clicks, and Carol; her second (charge 60 on Bob) must spare Carol.
  Connection carol("127.0.0.1", game.Port(), std::chrono::seconds(30));
  if (!carol.Login("carol", "pw-c")) return Failed(printed, "carol's login refused");
  const Gps_Coordonates_Type paris = Locate("2.3488,48.85341", nullptr).Position;
  const double places[][2] = {{100, -20}, {-150, -40}, {60, -45}, {-120, 10}, {20, -50}, {170, 20}};
  std::vector<std::array<double, 2>> clear;
  for (const auto& place : places) {
    if (!Reaches_Around(paris, 120.0, place[0], place[1])) clear.push_back({place[0], place[1]});
  }
  if (clear.size() < 2) return Failed(printed, "no places spared by the blasts");
  const std::array<double, 2> bob_place = clear[0];
  std::optional<std::array<double, 2>> carol_place;
  for (std::size_t i = 1; i < clear.size() && !carol_place; ++i) {
    const Gps_Coordonates_Type bob_at =
        Locate(std::to_string(bob_place[0]) + "," + std::to_string(bob_place[1]), nullptr).Position;
    if (!Reaches_Around(bob_at, 60.0, clear[i][0], clear[i][1])) carol_place = clear[i];
  }
  if (!carol_place) return Failed(printed, "no place for carol");
  const Wopr_Type carol_wopr = Create_Wopr(
      carol, "carol", std::to_string((*carol_place)[0]) + "," + std::to_string((*carol_place)[1]));
  std::vector<const Nation_Type*> largest;
  carol_wopr.Nations.For_Each([&](const Nation_Type& city) { largest.push_back(&city); });
  std::sort(largest.begin(), largest.end(), [](const Nation_Type* a, const Nation_Type* b) {
    return a->Population > b->Population;
  });
  Weapon_Manager sky;
  for (std::size_t i = 0; i < Sky_Missiles; ++i) {
    Missile_Type missile;
    missile.Charge = 1.0;
    missile.Position = carol_wopr.Position;
    missile.Target = i < 80 ? largest[i + 20]->Position
                            : Locate(std::to_string(-175.0 + static_cast<double>(i % 70) * 5.0) +
                                         "," + std::to_string(-62.0 - static_cast<double>(i / 70)),
                                     nullptr)
                                  .Position;
    if (!carol.Create_Missile(missile)) return Failed(printed, "carol cannot arm");
    sky.Append(missile);
  }
  if (Need_Wopr(carol).Missiles.size() != Sky_Missiles)
    return Failed(printed, "the sky is not full");
  std::size_t threatening = 0;
  for (const Missile_Type& missile : sky) {
    if (!Reach_Of(carol_wopr.Nations, missile.Target, missile.Charge).Cities.empty()) ++threatening;
  }

  Page_Client alice(game.Port(), "alice");
  Page_Client bob(game.Port(), "bob");

  const char* chosen = std::getenv("TOLMANE_SCREENSHOT");
  const std::string screenshot =
      chosen != nullptr ? chosen : std::string(TOLMANE_BUILD_DIR) + "/web-page.png";
  const json setup = {
      {"alice", alice.Server.Url()},
      {"bob", bob.Server.Url()},
      {"screenshot", screenshot},
      {"pictures", std::string(TOLMANE_BUILD_DIR) + "/web-page"},
      {"axe", std::string(TOLMANE_BROWSER_TEST_DIR) + "/vendor/axe-core/axe.min.js"},
      {"sky", Sky_Missiles},
      {"bob_position", {bob_place[0], bob_place[1]}},
      {"threatening", threatening}};
  const int status = Play(setup, carol_wopr.Nations, printed);
  carol.Logout();
  return status;
}

TEST(Browser, TwoPlayersPlayOnTheirPagesUnderASkyOf600Missiles) {
  std::string printed;
  const int status = Run_Game(printed);
  // The figures of the run (click to paint, idle CPU), once the game server's
  // lines are no longer captured.
  for (std::size_t start = 0; start < printed.size();) {
    const std::size_t end = printed.find('\n', start);
    Put_Line(printed.substr(start, end - start));
    start = end == std::string::npos ? printed.size() : end + 1;
  }
  std::ofstream(std::string(TOLMANE_BUILD_DIR) + "/web-page-figures.txt") << printed;
  EXPECT_EQ(status, 0) << printed;
  EXPECT_NE(printed.find("browser game: PASS"), std::string::npos) << printed;
}

}  // namespace
}  // namespace Kalvern::Client

// The web page in a real browser: headless Chromium, driven by play.mjs
// (playwright-core), plays a short game against the real game server and
// the page's server, both in this process, on the bundled world's cities.
// play.mjs asks this test what the core's blast test says about its aim.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <thread>

#include "connection.hpp"
#include "game_actions.hpp"
#include "game_server.hpp"
#include "game_view.hpp"
#include "position_parser.hpp"
#include "web_api.hpp"
#include "web_server.hpp"

namespace Kalvern::Client {
namespace {

using nlohmann::json;

// Runs node on play.mjs with pipes both ways; answers its blast questions
// from `cities`; returns its exit status and what it printed besides.
int Play(const std::string& url, const std::string& screenshot, const Nation_Manager& cities,
         std::string& printed) {
  int to_child[2];
  int from_child[2];
  if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(to_child[0], STDIN_FILENO);
    ::dup2(from_child[1], STDOUT_FILENO);
    ::close(to_child[1]);
    ::close(from_child[0]);
    if (::chdir(TOLMANE_BROWSER_TEST_DIR) != 0) ::_exit(126);
    ::execlp("node", "node", "play.mjs", url.c_str(), screenshot.c_str(), nullptr);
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

TEST(Browser, PlaysAShortGameOnTheWebPage) {
  Testing::Game_Server game(TOLMANE_SOURCE_DIR "/data/worldcitiespop.txt");

  // Bob, already at war: his missiles show on alice's map as enemies.
  Connection bob("127.0.0.1", game.Port(), std::chrono::seconds(20));
  ASSERT_TRUE(bob.Login("bob", "pw-b"));
  Wopr_Type bob_wopr = Create_Wopr(bob, "bob", "139.69171,35.6895");
  for (const char* target : {"-74.00597,40.71427", "-46.63611,-23.5475", "77.2,28.6"}) {
    bob_wopr = Arm_Missile(bob, bob_wopr, Locate(target, nullptr).Position, 60.0,
                           bob_wopr.Position);
  }

  Session_Login login;
  login.Port = game.Port();
  login.User = "alice";
  login.Password = "pw-a";
  login.Timeout = std::chrono::seconds(20);
  Web_Api api(login);
  api.Connect();
  Web_Server server(api, {"127.0.0.1", 0}, New_Token());
  server.Bind();
  std::thread loop([&] { server.Run(); });

  // Alice's cities, for the blast questions: a copy of the list every WOPR gets.
  Connection alice("127.0.0.1", game.Port(), std::chrono::seconds(20));
  ASSERT_TRUE(alice.Login("observer", "pw-o"));
  const Wopr_Type observer = Create_Wopr(alice, "observer", "-150,-40");

  const char* chosen = std::getenv("TOLMANE_SCREENSHOT");
  const std::string screenshot =
      chosen != nullptr ? chosen : std::string(TOLMANE_BUILD_DIR) + "/web-page.png";
  std::string printed;
  const int status = Play(server.Url(), screenshot, observer.Nations, printed);
  server.Stop();
  loop.join();
  api.Logout();
  alice.Logout();
  bob.Logout();
  EXPECT_EQ(status, 0) << printed;
  EXPECT_NE(printed.find("browser game: PASS"), std::string::npos) << printed;
}

}  // namespace
}  // namespace Kalvern::Client

// A scripted game between two players, each on its own connection to the
// real server running in this process on a free port.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "client/client_error.hpp"
#include "client/command_line.hpp"
#include "client/terminal/commands.hpp"
#include "client/text_format.hpp"
#include "server/kalvern-tolmane.hpp"
#include "tests/client/xml_check.hpp"

namespace Kalvern::Client {
namespace {

using Lines = std::vector<std::string>;

// A fresh folder per test, created by mkdtemp under the system temp directory and removed with its
// contents on destruction, so users and cities files never carry over between tests.
class Temp_Dir {
 public:
  Temp_Dir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "tolmane-client-XXXXXX").string();
    // mkdtemp rewrites the trailing XXXXXX in place, hence the mutable string; on failure
    // construction throws and no destructor runs.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~Temp_Dir() {
    // The error_code overload keeps the destructor from throwing if removal fails.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  // Only builds the path; the file is not created.
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Six cities far apart, in the cities file's own format (header line included).
constexpr const char* Cities =
    "Country,City,AccentCity,Region,Population,Latitude,Longitude\n"
    "fr,paris,Paris,11,2138551,48.85341,2.3488\n"
    "fr,lyon,Lyon,84,500715,45.76404,4.83566\n"
    "us,new york city,New York,NY,8175133,40.71427,-74.00597\n"
    "jp,tokyo,Tokyo,40,8336599,35.6895,139.69171\n"
    "au,sydney,Sydney,02,4627345,-33.86785,151.20732\n"
    "br,sao paulo,S\xE3o Paulo,27,10021295,-23.5475,-46.63611\n";

// One player: a connection logged in, and the commands it types.
class Player {
 public:
  // Members are initialized in declaration order: the connection opens, then Login runs, then the
  // session binds to the connection. The login result is kept rather than asserted, so a refused
  // login can be tested.
  Player(std::uint16_t port, const std::string& name, const std::string& password)
      : connection_("127.0.0.1", port, std::chrono::seconds(20)),
        accepted_(connection_.Login(name, password)),
        session_(connection_, name) {}

  bool Accepted() const { return accepted_; }

  // What the command prints.
  Lines Type(const std::string& line) {
    // The capture lives only for this call, so it returns just this command's lines.
    const Line_Capture capture;
    Run_Command(session_, Words(line));
    return capture.Lines();
  }

  // The kind of failure the command ends with, and its message.
  std::pair<Failure_Kind, std::string> Fails(const std::string& line) {
    const Line_Capture capture;
    // Only Client_Error is caught; any other exception escapes into the test.
    try {
      Run_Command(session_, Words(line));
    } catch (const Client_Error& error) {
      return {error.Kind(), error.what()};
    }
    // A command that succeeds marks the test failed; the returned Game kind and empty message are
    // then meaningless.
    ADD_FAILURE() << "`" << line << "` did not fail";
    return {Failure_Kind::Game, ""};
  }

 private:
  Connection connection_;
  bool accepted_;
  Player_Session session_;
};

// Each test gets its own server on a port the system picks (Port 0), with its files in its own
// Temp_Dir. Run blocks on a separate thread until Stop.
class Game : public ::testing::Test {
 protected:
  Game() {
    std::ofstream(dir_.File("cities.txt"), std::ios::binary) << Cities;
    Tolmane::Tolmane_Settings settings;
    settings.Port = 0;
    settings.Users_Filename = dir_.File("users.bin");
    settings.Cities_Filename = dir_.File("cities.txt");
    server_ = std::make_unique<Tolmane::Tolmane_Server>(settings);
    loop_ = std::thread([this] { server_->Run(); });
  }
  // Stop must come before join, or join would wait on Run forever. A still-joinable std::thread at
  // destruction would end the program. Members then go in reverse order, so the server is gone
  // before dir_ is removed.
  ~Game() override {
    server_->Stop();
    loop_.join();
  }

  // Asked of the server, since 0 in the settings only means any free port.
  std::uint16_t Port() const { return server_->Port(); }

  // Runs the whole program as a script would, password from the environment.
  int Run_Program(const std::string& user, const std::string& password,
                  const std::vector<std::string>& command) {
    ::setenv("TOLMANE_PASSWORD", password.c_str(), 1);
    std::vector<std::string> arguments{"--port", std::to_string(Port()), "--user", user};
    arguments.insert(arguments.end(), command.begin(), command.end());
    // An empty input stream, so anything the client reads from it ends at once.
    std::istringstream no_input;
    const int status = Run_Client(arguments, no_input);
    ::unsetenv("TOLMANE_PASSWORD");
    return status;
  }

  // The server's own lines stay out of the test's output.
  const Line_Capture server_lines_{Line_Capture::Scope::All_Threads};
  Temp_Dir dir_;
  std::unique_ptr<Tolmane::Tolmane_Server> server_;
  std::thread loop_;
};

// True if any line contains the text; false for no lines.
bool Has(const Lines& lines, const std::string& text) {
  for (const std::string& line : lines) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

// A table row with each run of blanks made one blank.
std::string Squeeze(const std::string& line) {
  std::string squeezed;
  for (char c : line) {
    // A blank is kept only if the last kept character is not one, so "  1   4" becomes " 1 4"; a
    // leading run leaves one blank, as the expected row below shows.
    if (c != ' ' || squeezed.empty() || squeezed.back() != ' ') squeezed.push_back(c);
  }
  return squeezed;
}

std::string Show(const Lines& lines) {
  std::string shown;
  for (const std::string& line : lines) shown += line + "\n";
  return shown;
}

TEST_F(Game, TwoPlayersCreateArmLookAndLaunch) {
  Player alice(Port(), "alice", "secret-a");
  Player bob(Port(), "bob", "secret-b");
  ASSERT_TRUE(alice.Accepted());
  ASSERT_TRUE(bob.Accepted());

  EXPECT_EQ(alice.Fails("status").first, Failure_Kind::No_Wopr);

  // 6 cities is the whole Cities table, and 33,799,638 is the sum of its six populations.
  Lines lines = alice.Type("create 2.3488 48.85341");
  EXPECT_EQ(lines, Lines{"WOPR created at 2\xC2\xB0"
                         "20'55.7\"E 48\xC2\xB0"
                         "51'12.3\"N: charge "
                         "900, 6 cities (33,799,638 people)."});
  // Bob stands on Lyon; a second WOPR is refused by the client.
  lines = bob.Type("create 4.83566,45.76404");
  // Only the line count is checked, not its wording.
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_EQ(bob.Fails("create 1,1").first, Failure_Kind::Game);

  // Bob arms one missile standing at his WOPR and one standing at Sydney.
  lines = bob.Type("arm Paris 100");
  EXPECT_TRUE(Has(lines,
                  "A blast of charge 100 at Paris (2\xC2\xB0"
                  "20'55.7\"E 48\xC2\xB0"
                  "51'12.3\"N) would reach 1 city (2,138,551 people): Paris."))
      << Show(lines);
  // 800 = 900 - 100.
  EXPECT_TRUE(Has(lines, "Armed missile 1 at Paris with charge 100; charge left 800."))
      << Show(lines);
  // No charge given; the next line shows 60 taken, and 800 - 60 = 740.
  lines = bob.Type("arm tokyo --at Sydney");
  EXPECT_TRUE(Has(lines, "Armed missile 2 at Tokyo with charge 60; charge left 740."))
      << Show(lines);

  lines = alice.Type("enemies");
  // Two lines before the two missile rows, which are lines[2] and lines[3].
  EXPECT_EQ(lines.size(), 4U) << Show(lines);
  EXPECT_TRUE(Has(lines, "2 enemy missiles:")) << Show(lines);
  EXPECT_TRUE(Has(lines, "Hits your WOPR")) << Show(lines);
  // The missile aimed at Paris would hit Alice's WOPR standing there.
  EXPECT_EQ(Squeeze(lines[2]),
            " 1 4\xC2\xB0"
            "50'8.4\"E 45\xC2\xB0"
            "45'50.6\"N 2\xC2\xB0"
            "20'55.7\"E 48\xC2\xB0"
            "51'12.3\"N 100 1 YES")
      << Show(lines);
  EXPECT_TRUE(Squeeze(lines[3]).ends_with(" 60 1 no")) << Show(lines);

  // Refusals that never reach the server.
  EXPECT_EQ(alice.Fails("arm Atlantis").first, Failure_Kind::Position);
  EXPECT_EQ(alice.Fails("arm 200,10").first, Failure_Kind::Position);
  // A charge as large as all of Alice's 900 is refused as a game rule, while a negative one is a
  // usage error.
  EXPECT_EQ(alice.Fails("arm Lyon 900").first, Failure_Kind::Game);
  EXPECT_EQ(alice.Fails("arm Lyon -5").first, Failure_Kind::Usage);
  EXPECT_EQ(alice.Fails("launch now").first, Failure_Kind::Usage);
  EXPECT_EQ(alice.Fails("fire").first, Failure_Kind::Usage);

  lines = alice.Type("arm Lyon 60");
  // 840 = 900 - 60.
  EXPECT_EQ(lines, (Lines{"A blast of charge 60 at Lyon (4\xC2\xB0"
                          "50'8.4\"E 45\xC2\xB0"
                          "45'50.6\"N) would reach 1 city (500,715 people): Lyon.",
                          "Armed missile 1 at Lyon with charge 60; charge left 840."}));

  // The blast takes Lyon, Bob's WOPR and the missile standing with it; the
  // missile standing at Sydney is captured.
  lines = alice.Type("launch");
  // The charge goes from 840 to 1740 after the launch.
  EXPECT_EQ(lines,
            (Lines{"Launched 1 missile.", "  Cities lost         1 city (500,715 people): Lyon",
                   "  WOPRs destroyed     1", "  Missiles destroyed  1",
                   "  Missiles captured   1 (your WOPR is now armed with 1 missile)",
                   "  Charge              840 -> 1740"}))
      << Show(lines);

  lines = alice.Type("status");
  EXPECT_EQ(lines.front(),
            "WOPR of alice at 2\xC2\xB0"
            "20'55.7\"E 48\xC2\xB0"
            "51'12.3\"N");
  EXPECT_TRUE(Has(lines, "  Charge              1740")) << Show(lines);
  // 33,298,923 = 33,799,638 - 500,715, the population of Lyon, which was lost.
  EXPECT_TRUE(Has(lines, "  Cities left         5 (33,298,923 people)")) << Show(lines);
  EXPECT_TRUE(Has(lines, "  Armed missiles      1")) << Show(lines);
  // The captured missile, still aimed at Tokyo with charge 60.
  EXPECT_TRUE(Has(lines,
                  "1  139\xC2\xB0"
                  "41'30.2\"E 35\xC2\xB0"
                  "41'22.2\"N  60      1"))
      << Show(lines);

  lines = alice.Type("status --json");
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_TRUE(lines[0].starts_with("{\"name\":\"alice\",")) << lines[0];
  // The one line must parse as a single JSON document; charge is compared as a number, not as
  // text.
  const nlohmann::json status = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(status["charge"], 1740.0);
  EXPECT_EQ(status["cities"], 5);
  EXPECT_EQ(status["population"], 33298923);
  EXPECT_EQ(status["woprs_destroyed"], 1);
  EXPECT_EQ(status["missiles_destroyed"], 1);
  EXPECT_EQ(status["missiles_captured"], 1);
  ASSERT_EQ(status["missiles"].size(), 1U);
  EXPECT_EQ(status["missiles"][0]["target"]["text"],
            "139\xC2\xB0"
            "41'30.2\"E 35\xC2\xB0"
            "41'22.2\"N");

  // Bob's WOPR is gone; he still sees the missile Alice captured from him.
  const auto [kind, message] = bob.Fails("status");
  EXPECT_EQ(kind, Failure_Kind::No_Wopr);
  EXPECT_NE(message.find("you have no WOPR"), std::string::npos);
  lines = bob.Type("enemies");
  EXPECT_EQ(lines[0], "1 enemy missile:") << Show(lines);
  EXPECT_FALSE(Has(lines, "Hits your WOPR"));

  // Inside dir_, so the map is removed with the folder.
  const std::string map = dir_.File("alice.svg");
  lines = alice.Type("map " + map);
  EXPECT_EQ(lines,
            Lines{"Map written to " + map + ": 5 cities, 1 armed missile, 0 enemy missiles."});
  std::ifstream file(map, std::ios::binary);
  const std::string svg((std::istreambuf_iterator<char>(file)), {});
  std::size_t dots = 0;
  // A bool adds 0 or 1; only circles whose class starts with "city" count, and they must match the
  // 5 cities left.
  for (const Testing::Xml_Element& element : Testing::Check_Xml(svg)) {
    const auto found = element.Attributes.find("class");
    dots += element.Name == "circle" && found != element.Attributes.end() &&
            found->second.starts_with("city");
  }
  EXPECT_EQ(dots, 5U);
  // The city name that the cities file holds with a non-ASCII byte must appear in the SVG as this
  // byte sequence.
  EXPECT_NE(svg.find("S\xC3\xA3o Paulo"), std::string::npos);
}

TEST_F(Game, TheProgramTellsEachFailureByItsExitStatus) {
  // Each failure kind has its own status: 5 no WOPR, 6 bad position, 4 refused login, 2 usage.
  EXPECT_EQ(Run_Program("carol", "pw", {"status"}), 5);          // no WOPR yet
  EXPECT_EQ(Run_Program("carol", "pw", {"create", "2.35"}), 6);  // half a position
  // Carol's WOPR is created here and persists for the later steps in this test.
  EXPECT_EQ(Run_Program("carol", "pw", {"create", "2.35,48.85"}), 0);
  EXPECT_EQ(Run_Program("carol", "pw", {"status", "--json"}), 0);
  EXPECT_EQ(Run_Program("carol", "wrong", {"status"}), 4);  // the name is taken
  // A command or option missing its argument gives 2, before or without any game request.
  EXPECT_EQ(Run_Program("carol", "pw", {"arm"}), 2);
  EXPECT_EQ(Run_Program("carol", "pw", {"--port"}), 2);

  // The refused login leaves the server serving everybody else.
  Player dave(Port(), "dave", "pw");
  EXPECT_TRUE(dave.Accepted());
  Player impostor(Port(), "dave", "not-pw");
  EXPECT_FALSE(impostor.Accepted());

  // The shell keeps one connection for a whole script of commands.
  ::setenv("TOLMANE_PASSWORD", "pw", 1);
  // The blank line and the nonsense line do not stop the script; the final status follows quit and
  // must never run.
  std::istringstream script("status\n\nnonsense\narm Paris 50\nquit\nstatus\n");
  const Line_Capture capture;
  const int status = Run_Client({"--port", std::to_string(Port()), "--user", "carol"}, script);
  ::unsetenv("TOLMANE_PASSWORD");
  EXPECT_EQ(status, 0);
  const Lines lines = capture.Lines();
  EXPECT_TRUE(Has(lines, "Logged in as carol")) << Show(lines);
  // 850 is the charge left after 50 is taken.
  EXPECT_TRUE(Has(lines, "Armed missile 1 at Paris with charge 50; charge left 850."))
      << Show(lines);
  std::size_t status_reports = 0;
  // Only the first status prints this heading, so the count must be 1.
  for (const std::string& line : lines) status_reports += line.starts_with("WOPR of carol");
  EXPECT_EQ(status_reports, 1U);  // nothing runs after quit
}

// Every slot taken: the server ends the longest idle session for a newcomer.
// The player's next command logs in again by itself, says so once, and runs.
TEST(Crowded_Server, A_Session_Ended_While_Idle_Logs_In_Again_At_The_Next_Command) {
  // A server of its own, because the settings differ from the fixture's.
  const Line_Capture server_lines{Line_Capture::Scope::All_Threads};
  Temp_Dir dir;
  std::ofstream(dir.File("cities.txt"), std::ios::binary) << Cities;
  Tolmane::Tolmane_Settings settings;
  settings.Port = 0;
  settings.Users_Filename = dir.File("users.bin");
  settings.Cities_Filename = dir.File("cities.txt");
  // Both limits are set to 0 here so the loop below can log in a full set of names from 127.0.0.1.
  settings.Max_Per_Address = 0;
  settings.Registrations_Per_Hour = 0;  // 250 names from one address
  // The sleep below, 1100 ms, passes this 1 s limit, so every session is idle past it.
  settings.Idle_Evict = std::chrono::seconds(1);
  Tolmane::Tolmane_Server server(settings);
  std::thread loop([&] { server.Run(); });

  Connection erin("127.0.0.1", server.Port(), std::chrono::seconds(20));
  ASSERT_TRUE(erin.Login("erin", "pw"));
  int told = 0;
  // Counts automatic re-logins; it is registered before any command runs.
  erin.On_Logged_In_Again([&] { ++told; });
  Player_Session session(erin, "erin");
  std::vector<std::unique_ptr<Connection>> idle;
  // Starting at 1: erin plus Slot_Count - 1 others fill every slot.
  for (int i = 1; i < Tolmane::Kalvern_Server::Slot_Count; ++i) {
    idle.push_back(
        std::make_unique<Connection>("127.0.0.1", server.Port(), std::chrono::seconds(20)));
    ASSERT_TRUE(idle.back()->Login("idle-" + std::to_string(i), "pw"));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  Connection newcomer("127.0.0.1", server.Port(), std::chrono::seconds(20));
  // The newcomer gets in by ending the longest idle session, erin's, which logged in first and
  // never acted.
  EXPECT_TRUE(newcomer.Login("newcomer", "pw"));
  // Ending erin's session alone triggers no re-login; only her next command does.
  EXPECT_EQ(told, 0);
  {
    const Line_Capture capture;
    EXPECT_NO_THROW(Run_Command(session, Words("create 2.35,48.85")));
    EXPECT_TRUE(Has(capture.Lines(), "WOPR")) << Show(capture.Lines());
  }
  // Exactly one re-login for the command that found the session gone.
  EXPECT_EQ(told, 1);
  EXPECT_NO_THROW(Run_Command(session, Words("status")));
  // Later commands reuse the new session and announce nothing.
  EXPECT_EQ(told, 1);
  // Erin's create went to her own session, not to the newcomer now in her old slot.
  EXPECT_TRUE(newcomer.Get_Wopr() == std::nullopt);
  // Stop before join, for the same reason as in the fixture, and before the locals are destroyed.
  server.Stop();
  loop.join();
}

}  // namespace
}  // namespace Kalvern::Client

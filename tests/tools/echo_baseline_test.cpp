// The load program's echo baseline: the echo server answers exactly the bytes
// asked for, and a small real run of `tolmane-load --in-process
// --echo-baseline` reports the echo's figures and the three ratios.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "tools/load/echo/echo_server.hpp"

namespace Kalvern::Load {
namespace {

TEST(Echo_Server, Answers_As_Many_Bytes_As_Asked) {
  const Echo_Server echo;
  Client_Options options;
  options.Port = echo.Port();
  options.Timeout = std::chrono::milliseconds(30'000);
  Wire_Client client(options);
  // Nothing either way, one byte, a WOPR_GET's answer, more than a buffer
  // each way, and back to small: each answer read whole, and nothing more.
  const Exchange exchanges[] = {
      {Request_Kind::Launch_All, 0, 0},       {Request_Kind::Launch_All, 1, 1},
      {Request_Kind::Wopr_Get, 112, 367'598}, {Request_Kind::Wopr_Create, 200'000, 150'001},
      {Request_Kind::Missile_Create, 58, 1},
  };
  for (const Exchange& exchange : exchanges) {
    const std::uint64_t sent = client.Sent_Bytes();
    const std::uint64_t read = client.Read_Bytes();
    Play_Echo(client, exchange);
    EXPECT_EQ(client.Sent_Bytes() - sent, exchange.Sent + 8U);
    EXPECT_EQ(client.Read_Bytes() - read, exchange.Answered);
    EXPECT_FALSE(client.Answer_Waiting(std::chrono::milliseconds(20)));
  }
}

struct Program_Run {
  int Status = -1;
  std::string Output;
};

Program_Run Run_Load(const std::string& arguments) {
  const std::string command = std::string(TOLMANE_LOAD) + " " + arguments + " 2>/dev/null";
  Program_Run run;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[4096];
  for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
    run.Output.append(buffer, got);
  }
  const int status = ::pclose(pipe);
  run.Status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// The groups of the first match of `pattern` in `text`; nothing when none.
std::vector<std::string> Find(const std::string& text, const std::string& pattern) {
  std::smatch match;
  if (!std::regex_search(text, match, std::regex(pattern))) return {};
  return std::vector<std::string>(match.begin() + 1, match.end());
}

bool Has(const std::string& text, const std::string& pattern) {
  return std::regex_search(text, std::regex(pattern));
}

TEST(Load_Program, Echo_Baseline_Reports_Its_Figures_And_The_Ratios) {
  const Program_Run run =
      Run_Load("--in-process --echo-baseline --clients 4 --rounds 2 --missiles 2 --cities " +
               std::string(KALVERN_SOURCE_DIR) + "/data/worldcitiespop.txt");
  ASSERT_EQ(run.Status, 0) << run.Output;
  const std::string& out = run.Output;
  EXPECT_NE(out.find("verdict: PASS"), std::string::npos) << out;
  EXPECT_NE(out.find("echo failed players: 0"), std::string::npos) << out;

  // The echo plays exactly the requests the players played in their rounds.
  const auto played = Find(out, "\nplay: ([0-9]+) requests in");
  const auto echoed = Find(out,
                           "\necho play: ([0-9]+) requests in [0-9.]+ s with every player "
                           "in session: [0-9]+ requests/s\n");
  ASSERT_EQ(played.size(), 1U) << out;
  ASSERT_EQ(echoed.size(), 1U) << out;
  EXPECT_GE(std::stoi(played[0]), 4 * 2 * 5);  // and a WOPR_CREATE after each WOPR lost
  EXPECT_EQ(echoed[0], played[0]);
  EXPECT_TRUE(Has(out, "\necho round trips, all requests: n=[0-9]+ p50=")) << out;
  EXPECT_TRUE(Has(out, "\necho round trips[^\n]*\n(  [^\n]*\n){2}  WOPR_GET +n=[0-9]+ p50="))
      << out;

  const struct {
    const char* What;
    const char* Target;
  } ratios[] = {
      {"requests/s", "at least 0.2"},
      {"p99 round trip", "at most 10"},
      {"WOPR_GET p50", "at most 3"},
  };
  for (const auto& ratio : ratios) {
    const auto found =
        Find(out, std::string("\nagainst the echo, ") + ratio.What + ": ([0-9.e+-]+) \\(target " +
                      ratio.Target + ": (met|not met)\\)\n");
    ASSERT_EQ(found.size(), 2U) << ratio.What << "\n" << out;
    const double value = std::stod(found[0]);
    EXPECT_TRUE(std::isfinite(value) && value > 0.0) << ratio.What << ": " << found[0];
  }
}

TEST(Load_Program, Echo_Baseline_Goes_With_The_In_Process_Load_Run_Only) {
  for (const char* arguments : {"--echo-baseline", "--in-process --echo-baseline --hostile",
                                "--in-process --echo-baseline --soak 5"}) {
    const Program_Run run = Run_Load(arguments);
    EXPECT_EQ(run.Status, 2) << arguments;
    EXPECT_EQ(run.Output, "") << arguments;
  }
}

}  // namespace
}  // namespace Kalvern::Load

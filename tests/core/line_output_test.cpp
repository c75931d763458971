#include "line_output.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace Kalvern {
namespace {

TEST(Line_Capture, TakesTheLinesOfItsScopeInnermostFirst) {
  Line_Capture outer;
  Put_Line("one");
  {
    Line_Capture inner;
    Put_Line("two");
    EXPECT_EQ(inner.Lines(), std::vector<std::string>{"two"});
  }
  Put_Line("");
  EXPECT_EQ(outer.Lines(), (std::vector<std::string>{"one", ""}));
  outer.Clear();
  EXPECT_TRUE(outer.Lines().empty());
}

TEST(Line_Capture, AllThreadsScopeTakesOtherThreadsLines) {
  Line_Capture all(Line_Capture::Scope::All_Threads);
  std::thread([] { Put_Line("from a worker"); }).join();
  EXPECT_EQ(all.Lines(), std::vector<std::string>{"from a worker"});
}

// Put_Line writes straight to file descriptor 1; long lines from several
// threads must come out whole, never interleaved inside a line.
TEST(Put_Line, LinesOfConcurrentThreadsStayWhole) {
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  const int saved_stdout = ::dup(STDOUT_FILENO);
  ASSERT_GE(saved_stdout, 0);
  ASSERT_EQ(::dup2(pipe_ends[1], STDOUT_FILENO), STDOUT_FILENO);
  ::close(pipe_ends[1]);

  std::string received;
  std::thread reader([&] {
    char buffer[4096];
    for (;;) {
      const ssize_t got = ::read(pipe_ends[0], buffer, sizeof buffer);
      if (got <= 0) break;
      received.append(buffer, static_cast<std::size_t>(got));
    }
  });
  constexpr int Writers = 4;
  constexpr int Lines_Each = 200;
  {
    std::vector<std::thread> writers;
    for (int w = 0; w < Writers; ++w) {
      writers.emplace_back([w] {
        const std::string body(3000, static_cast<char>('a' + w));
        for (int i = 0; i < Lines_Each; ++i) Put_Line(body);
      });
    }
    for (std::thread& writer : writers) writer.join();
  }
  ::dup2(saved_stdout, STDOUT_FILENO);  // closes the pipe's last write end
  ::close(saved_stdout);
  reader.join();
  ::close(pipe_ends[0]);

  std::map<char, int> counts;
  std::istringstream lines(received);
  for (std::string line; std::getline(lines, line);) {
    ASSERT_EQ(line, std::string(3000, line.empty() ? '?' : line[0]));
    ++counts[line[0]];
  }
  for (int w = 0; w < Writers; ++w) EXPECT_EQ(counts[static_cast<char>('a' + w)], Lines_Each);
}

}  // namespace
}  // namespace Kalvern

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

// Put_Line writes straight to file descriptor 1, one line at a time, and a
// Line_Batch in blocks of whole lines; lines of several threads, long and
// short, must come out whole, never interleaved inside a line, each thread's
// in its order.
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
  constexpr int Lines_Each = 400;
  // Writer w's line i: its letter, i, then the letter again up to a length
  // that varies so that batches end at every kind of place.
  auto line_of = [](int w, int i) {
    const char letter = static_cast<char>('a' + w);
    const std::size_t length = w < 2 ? 3000 : 1 + static_cast<std::size_t>(i * 397 % 1500);
    return letter + std::to_string(i) + std::string(length, letter);
  };
  {
    std::vector<std::thread> writers;
    for (int w = 0; w < Writers; ++w) {
      writers.emplace_back([w, &line_of] {
        if (w < 2) {
          for (int i = 0; i < Lines_Each; ++i) Put_Line(line_of(w, i));
        } else {
          Line_Batch batch;
          for (int i = 0; i < Lines_Each; ++i) batch.Put(line_of(w, i));
        }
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
    ASSERT_FALSE(line.empty());
    const int w = line[0] - 'a';
    ASSERT_TRUE(w >= 0 && w < Writers) << line.substr(0, 20);
    ASSERT_EQ(line, line_of(w, counts[line[0]]++));
  }
  for (int w = 0; w < Writers; ++w) EXPECT_EQ(counts[static_cast<char>('a' + w)], Lines_Each);
}

TEST(Line_Batch, CapturedLineByLineInOrder) {
  Line_Capture capture;
  std::vector<std::string> expected;
  {
    Line_Batch batch;
    for (int i = 0; i < 3000; ++i) {
      expected.push_back(std::string(static_cast<std::size_t>(i % 7), 'x') + std::to_string(i));
      if (i % 3 != 0) {
        batch.Put(expected.back());
        continue;
      }
      // Two lines written in place at once, as a destroyed missile's are.
      expected.push_back("and " + std::to_string(i));
      const std::string written = expected[expected.size() - 2] + "\n" + expected.back() + "\n";
      batch.Put_Written(written.size() + 40, [&](char* at) {
        written.copy(at, written.size());
        return at + written.size();
      });
    }
    batch.Put("");
    expected.emplace_back();
    batch.Flush();
    EXPECT_EQ(capture.Lines(), expected);
    batch.Put("after the flush");
  }
  expected.emplace_back("after the flush");
  EXPECT_EQ(capture.Lines(), expected);
}

}  // namespace
}  // namespace Kalvern

#include "core/line_output.hpp"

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

namespace Kalvern {
namespace {

std::string Utf8(char32_t code) {
  std::string bytes;
  if (code < 0x80) {
    bytes += static_cast<char>(code);
  } else if (code < 0x800) {
    bytes += static_cast<char>(0xC0 | (code >> 6));
    bytes += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    bytes += static_cast<char>(0xE0 | (code >> 12));
    bytes += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    bytes += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    bytes += static_cast<char>(0xF0 | (code >> 18));
    bytes += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    bytes += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    bytes += static_cast<char>(0x80 | (code & 0x3F));
  }
  return bytes;
}

// Every character, one at a time between two letters: the controls become
// one '?' each, every other character prints as it is.
TEST(Printable, HidesEveryControlCharacterAndNothingElse) {
  const auto control = [](char32_t code) {
    return code < 0x20 || (code >= 0x7F && code <= 0x9F) || code == 0x61C || code == 0x200E ||
           code == 0x200F || (code >= 0x202A && code <= 0x202E) ||
           (code >= 0x2066 && code <= 0x2069);
  };
  for (char32_t code = 0; code <= 0x10FFFF; ++code) {
    if (code >= 0xD800 && code <= 0xDFFF) continue;
    std::string text = "a";  // piece by piece: g++ 12 -O3 warns (-Wrestrict) on "a" + temporary
    text += Utf8(code);
    text += 'b';
    const std::string expected = control(code) ? "a?b" : text;
    ASSERT_EQ(Printable(text), expected) << std::hex << static_cast<unsigned>(code);
  }
}

TEST(Printable, LeavesBytesThatEncodeNoControlAlone) {
  const struct {
    std::string In;
    std::string Out;
  } cases[] = {
      {"\x85", "\x85"},  // a C1 control's byte alone is no character
      {"\xC2", "\xC2"},  // a sequence cut at the end
      {"\xE2\x80", "\xE2\x80"},
      {"\xC2\x0A", "\xC2?"},             // cut by a control byte, which is hidden
      {"\xE0\x82\x85", "\xE0\x82\x85"},  // an overlong form of U+0085
      {"\xC2\xC2\x85", "\xC2?"},         // a stray lead byte, then U+0085
      {"\xE2\xE2\x80\xAE", "\xE2?"},     // then U+202E
      {"\xE2\x80\xAE\xE2\x80\xAE", "??"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Printable(c.In), c.Out) << c.In;
}

}  // namespace
}  // namespace Kalvern

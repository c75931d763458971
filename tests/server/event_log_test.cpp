/*
 * Tests the event log's logfmt output and how save and journal failures are reported. The first
 * two tests check how values are quoted and escaped, and the full line layout with its timestamp
 * and optional syslog priority prefix. The last two cause real write failures, either a directory
 * in the way or RLIMIT_FSIZE. They check that stderr gets a single line when a failure starts, and
 * that the captured progress or event lines report its end. Log_Chosen switches the process log
 * format for a scope, Errors_Captured redirects stderr into a pipe, and Event_Names and Has
 * inspect captured lines.
 */
#include "server/event_log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "core/line_output.hpp"
#include "server/saving/journal.hpp"
#include "server/saving/world_saver.hpp"
#include "tests/database/world_builders.hpp"
#include "tests/server/server_test_support.hpp"

namespace Kalvern::Tolmane {
namespace {

using namespace Database::Testing;
using Testing::Read_File;
using Testing::Temp_Dir;
using Testing::Wait_Until;

// By the expected values, plain tokens are written bare. Empty values and values with a space,
// '=', a quote, a backslash, a control byte, 0x7F or a byte above 0x7F are quoted. Quote and
// backslash get a backslash before them, and other such bytes become uppercase \xHH.
TEST(Event_Log, Values_Are_Quoted_And_Escaped_Only_When_They_Must_Be) {
  const struct {
    std::string value;
    const char* written;
  } cases[] = {
      {"alice", "alice"},
      {"127.0.0.1:5872", "127.0.0.1:5872"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"a=b", "\"a=b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "\"back\\\\slash\""},
      {std::string("line\nfeed\x01", 10), "\"line\\x0Afeed\\x01\""},
      {"caf\xC3\xA9", "\"caf\\xC3\\xA9\""},
      {"del\x7F", "\"del\\x7F\""},
  };
  for (const auto& one : cases) {
    // The expected text names the failing case in the test output.
    SCOPED_TRACE(one.written);
    EXPECT_EQ(Logfmt_Value(one.value), one.written);
  }
}

TEST(Event_Log, A_Line_Has_Its_Time_Level_Event_And_Fields) {
  // The trailing 456 ms must show as the ".456" fraction.
  const std::chrono::system_clock::time_point time{std::chrono::milliseconds(1'797'123'723'456)};
  EXPECT_EQ(Rfc3339_Utc(time), "2026-12-13T01:02:03.456Z");
  // The epoch checks zero padding down to ".000".
  EXPECT_EQ(Rfc3339_Utc(std::chrono::system_clock::time_point{}), "1970-01-01T00:00:00.000Z");
  Event login(Event_Level::Info, "login");
  // Add returns the Event, so calls chain, and fields follow ts, level and event in the order
  // added.
  login.Add("player", "alice").Add("address", "127.0.0.2").Add("result", "registered");
  EXPECT_EQ(login.Line(time, false),
            "ts=2026-12-13T01:02:03.456Z level=info event=login player=alice address=127.0.0.2 "
            "result=registered");
  // Line(time, true) prefixes a syslog priority, <4> for a warning. A value with a space is
  // quoted, an integer is bare, and 1500 microseconds is written as seconds with six decimals:
  // 0.001500.
  Event late(Event_Level::Warning, "session_end");
  late.Add("player", "bob smith")
      .Add("count", std::uint64_t{3})
      .Add("took", std::chrono::microseconds(1500));
  EXPECT_EQ(late.Line(time, true),
            "<4>ts=2026-12-13T01:02:03.456Z level=warning event=session_end player=\"bob smith\" "
            "count=3 took=0.001500");
  // Error maps to priority 3 and info to 6.
  EXPECT_EQ(Event(Event_Level::Error, "stop").Line(time, true).substr(0, 3), "<3>");
  EXPECT_EQ(Event(Event_Level::Info, "stop").Line(time, true).substr(0, 3), "<6>");
}

// The log chosen for the whole process while alive; the progress lines after.
class Log_Chosen {
 public:
  explicit Log_Chosen(Log_Format format) { Set_Log_Format(format, false); }
  // Spec is set back so that later tests start from the progress-line format.
  ~Log_Chosen() { Set_Log_Format(Log_Format::Spec, false); }
  Log_Chosen(const Log_Chosen&) = delete;
  Log_Chosen& operator=(const Log_Chosen&) = delete;
};

// Standard error into a pipe while alive (a pipe, which no file-size limit
// cuts).
class Errors_Captured {
 public:
  Errors_Captured() {
    int ends[2];
    // O_NONBLOCK lets Text's read loop stop when the pipe is empty instead of blocking, and
    // O_CLOEXEC keeps the read end out of exec'd programs.
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe failed");
    read_ = ends[0];
    // The original stderr is kept so the destructor can restore it. After dup2, fd 2 is the only
    // remaining write end.
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(ends[1], STDERR_FILENO);
    ::close(ends[1]);
  }
  // Stderr is restored before the read end is closed, so later writes never hit a pipe with no
  // reader.
  ~Errors_Captured() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    ::close(read_);
  }
  Errors_Captured(const Errors_Captured&) = delete;
  Errors_Captured& operator=(const Errors_Captured&) = delete;
  // Everything written so far.
  std::string Text() {
    char buffer[4096];
    // Reads until 0 or -1 (EAGAIN once drained) and appends to text_, so each call returns
    // everything captured so far, not just new text.
    for (ssize_t got; (got = ::read(read_, buffer, sizeof buffer)) > 0;) {
      text_.append(buffer, static_cast<std::size_t>(got));
    }
    return text_;
  }

 private:
  int read_ = -1;
  int saved_ = -1;
  std::string text_;
};

// What follows "event=" on each line that has it, then the rest of the line.
std::vector<std::string> Event_Names(const std::vector<std::string>& lines) {
  std::vector<std::string> names;
  for (const std::string& line : lines) {
    const std::size_t at = line.find(" event=");
    if (at == std::string::npos) continue;
    // 7 is the length of " event=". With no later space, find returns npos and the unsigned
    // subtraction wraps, so substr takes the rest of the line.
    names.push_back(line.substr(at + 7, line.find(' ', at + 7) - at - 7));
  }
  return names;
}

// True if any line contains part; false for an empty list.
bool Has(const std::vector<std::string>& lines, const std::string& part) {
  for (const std::string& line : lines) {
    if (line.find(part) != std::string::npos) return true;
  }
  return false;
}

// Saves failing interval after interval are one line when they start and
// one when they succeed again, in the progress lines and in the events log
// alike: whether the server cannot start the save (a folder stands where
// the temporary file goes) or the child process writing it fails (a
// file-size limit, as a full disk); the temporary file does not stay.
TEST(Event_Log, A_Failing_Save_Is_One_Line_When_It_Starts_And_One_When_It_Ends) {
  ::signal(SIGXFSZ, SIG_IGN);
  // SIGXFSZ is ignored above so that going over the file-size limit makes write fail with "File
  // too large" instead of killing the process. The current limits are saved so they can be
  // restored.
  rlimit unlimited{};
  ::getrlimit(RLIMIT_FSIZE, &unlimited);
  const struct {
    const char* name;
    std::function<void(const World_File&)> block;
    std::function<void(const World_File&)> unblock;
    // Each fault text is appended to the temporary path to form the expected error message.
    std::string fault;  // after the temporary file's path
  } obstacles[] = {
      {"a folder at the temporary file",
       [](const World_File& file) { std::filesystem::create_directory(file.Temporary_Path()); },
       [](const World_File& file) { std::filesystem::remove(file.Temporary_Path()); },
       ": cannot remove a leftover: Is a directory"},
      {"a file-size limit",
       [&](const World_File&) {
         // A 100-byte soft limit is inherited by the forked save child, so its write fails the way
         // a full disk would.
         rlimit small = unlimited;
         small.rlim_cur = 100;
         ::setrlimit(RLIMIT_FSIZE, &small);
       },
       [&](const World_File&) { ::setrlimit(RLIMIT_FSIZE, &unlimited); },
       ": cannot write: File too large"},
  };
  for (const auto& obstacle : obstacles) {
    // Each obstacle runs under both formats with a fresh folder, capture and saver.
    for (const Log_Format format : {Log_Format::Spec, Log_Format::Events}) {
      SCOPED_TRACE(std::string(obstacle.name) +
                   (format == Log_Format::Spec ? ", progress lines" : ", events"));
      Temp_Dir folder;
      const auto table = std::make_shared<const City_Table>(Make_Table({At(1, 1), At(2, 2)}));
      const auto file = std::make_shared<const World_File>(folder.File("world.bin"), table);
      Database::Sgbd_Type sgbd;
      Save_Metrics metrics;
      Errors_Captured errors;
      const Log_Chosen log(format);
      const Line_Capture lines(Line_Capture::Scope::All_Threads);
      obstacle.block(*file);
      // Every save forked, small as the world is.
      World_Saver saver(sgbd, file, std::chrono::milliseconds(5), nullptr, metrics, 0);
      saver.Start();
      // This WOPR is the one the loaded file must hold once saving works again.
      sgbd.Add_Wopr(Name("alice"), Wopr("x", At(1, 1), Cities(table->Cities(), {0, 1})));
      // At least three failures must pass, to show that repeated failures still give only one
      // stderr line.
      ASSERT_TRUE(Wait_Until([&] { return metrics.Failures.Value() >= 3; }));
      // While blocked, no world file appears at its final path.
      EXPECT_FALSE(std::filesystem::exists(file->Path()));
      obstacle.unblock(*file);
      // Failure clears only after a save succeeds following the unblock.
      ASSERT_TRUE(Wait_Until([&] { return !saver.Failure().has_value(); }));
      ASSERT_TRUE(saver.Finish());
      EXPECT_FALSE(std::filesystem::exists(file->Temporary_Path()));
      ASSERT_TRUE(file->Load().has_value());
      EXPECT_EQ(file->Load()->Woprs.size(), 1U);

      const std::string fault = file->Temporary_Path() + obstacle.fault;
      // Exactly one line despite three or more failures; the fault appears as is here but escaped
      // through Logfmt_Value in events.
      EXPECT_EQ(errors.Text(), "tolmane: world not saved: " + fault + "\n");
      const std::vector<std::string> captured = lines.Lines();
      if (format == Log_Format::Spec) {
        // In progress-line format, only the recovery is printed to the captured lines.
        EXPECT_EQ(captured,
                  std::vector<std::string>{"tolmane: world saved again to " + file->Path()});
        continue;
      }
      // In event format, the order is failure, recovery, then the successful save itself.
      EXPECT_EQ(Event_Names(captured),
                (std::vector<std::string>{"save_failed", "save_recovered", "save"}));
      EXPECT_TRUE(Has(captured, " level=error event=save_failed path=" + file->Path() +
                                    " reason=interval error=" + Logfmt_Value(fault)));
      EXPECT_TRUE(Has(captured, " level=info event=save_recovered path=" + file->Path()));
      EXPECT_TRUE(Has(captured, " level=info event=save path=" + file->Path() +
                                    " reason=interval woprs=1 bytes="));
    }
  }
  ::setrlimit(RLIMIT_FSIZE, &unlimited);
  ::signal(SIGXFSZ, SIG_DFL);
}

// Journal writes failing (a file-size limit, as a full disk) are one line
// when they start and one when a write succeeds again, and so are the
// refusals of changes they bring: a record that cannot be kept is no answer.
TEST(Event_Log, A_Failing_Journal_Is_One_Line_When_It_Starts_And_One_When_It_Ends) {
  ::signal(SIGXFSZ, SIG_IGN);
  for (const Log_Format format : {Log_Format::Spec, Log_Format::Events}) {
    SCOPED_TRACE(format == Log_Format::Spec ? "progress lines" : "events");
    Temp_Dir folder;
    const auto table = std::make_shared<const City_Table>(Make_Table({At(1, 1)}));
    Journal_Metrics metrics;
    Journal journal(folder.File("world.bin"), table, Fsync_Mode::No, metrics);
    // Journal index 0 here matches the Journal_Path below.
    journal.Start(0);
    const std::string path = Journal_Path(folder.File("world.bin"), 0);
    Database::Sgbd_Type sgbd;
    sgbd.Set_Journal(&journal);
    Errors_Captured errors;
    const Log_Chosen log(format);
    const Line_Capture lines(Line_Capture::Scope::All_Threads);
    rlimit before{};
    ::getrlimit(RLIMIT_FSIZE, &before);
    rlimit small = before;
    // The header still fits, but any record written after it fails.
    small.rlim_cur = Journal_Header_Size;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    EXPECT_FALSE(journal.Refusing().has_value());
    sgbd.Add_Wopr(Name("alice"), Wopr("x", At(1, 1), Cities(table->Cities(), {0})));
    // The WOPR cannot be recorded, so Commit throws.
    EXPECT_THROW(journal.Commit(), Journal_Error);
    sgbd.Add_Missile(Name("alice"), Missile(1.0, At(1, 1), At(1, 1)));
    journal.Flush();
    journal.Flush();
    // The failed commit and both flushes each count; the repeats must not add stderr lines.
    EXPECT_GE(metrics.Failures.Value(), 3U);
    const std::string fault = path + ": cannot write: File too large";
    // Refusing carries the reason that changes are refused until writes succeed.
    EXPECT_EQ(journal.Refusing(), "the journal is not written: " + fault);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &before), 0);
    // With the limit lifted, this flush retries the pending records and clears both the failure
    // and the refusal.
    journal.Flush();
    EXPECT_FALSE(journal.Failure().has_value());
    EXPECT_FALSE(journal.Refusing().has_value());
    // Written by the retry: both records are kept after all.
    EXPECT_EQ(std::filesystem::file_size(path) > Journal_Header_Size, true);
    EXPECT_TRUE(journal.Keeps_Every_Answer());
    sgbd.Set_Journal(nullptr);

    // Two stderr lines: one when writes started failing and one when changes began to be refused.
    EXPECT_EQ(errors.Text(), "tolmane: journal not written: " + fault +
                                 "\ntolmane: changes refused until the journal keeps them: "
                                 "the journal is not written: " +
                                 fault + "\n");
    const std::vector<std::string> captured = lines.Lines();
    // Progress lines report only the two recoveries, in this order.
    if (format == Log_Format::Spec) {
      EXPECT_EQ(captured, (std::vector<std::string>{"tolmane: journal written again",
                                                    "tolmane: changes accepted again"}));
      continue;
    }
    // Events give both starts and both ends, in order.
    ASSERT_EQ(Event_Names(captured),
              (std::vector<std::string>{"journal_failed", "refusing_changes", "journal_recovered",
                                        "accepting_changes"}));
    EXPECT_TRUE(Has(captured, " level=error event=journal_failed path=" + path +
                                  " error=" + Logfmt_Value(fault)));
    EXPECT_TRUE(Has(captured, " level=warning event=refusing_changes reason=journal error=" +
                                  Logfmt_Value("the journal is not written: " + fault)));
    EXPECT_TRUE(Has(captured, " level=info event=journal_recovered path=" + path));
    EXPECT_TRUE(Has(captured, " level=info event=accepting_changes reason=journal"));
  }
  ::signal(SIGXFSZ, SIG_DFL);
}

}  // namespace
}  // namespace Kalvern::Tolmane

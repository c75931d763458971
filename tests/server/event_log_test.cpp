#include "event_log.hpp"

#include <gtest/gtest.h>

namespace Kalvern::Tolmane {
namespace {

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
    SCOPED_TRACE(one.written);
    EXPECT_EQ(Logfmt_Value(one.value), one.written);
  }
}

TEST(Event_Log, A_Line_Has_Its_Time_Level_Event_And_Fields) {
  const std::chrono::system_clock::time_point time{std::chrono::milliseconds(1'797'123'723'456)};
  EXPECT_EQ(Rfc3339_Utc(time), "2026-12-13T01:02:03.456Z");
  EXPECT_EQ(Rfc3339_Utc(std::chrono::system_clock::time_point{}), "1970-01-01T00:00:00.000Z");
  Event login(Event_Level::Info, "login");
  login.Add("player", "alice").Add("address", "127.0.0.2").Add("result", "registered");
  EXPECT_EQ(login.Line(time, false),
            "ts=2026-12-13T01:02:03.456Z level=info event=login player=alice address=127.0.0.2 "
            "result=registered");
  Event late(Event_Level::Warning, "session_end");
  late.Add("player", "bob smith").Add("count", std::uint64_t{3}).Add("took",
                                                                     std::chrono::microseconds(1500));
  EXPECT_EQ(late.Line(time, true),
            "<4>ts=2026-12-13T01:02:03.456Z level=warning event=session_end player=\"bob smith\" "
            "count=3 took=0.001500");
  EXPECT_EQ(Event(Event_Level::Error, "stop").Line(time, true).substr(0, 3), "<3>");
  EXPECT_EQ(Event(Event_Level::Info, "stop").Line(time, true).substr(0, 3), "<6>");
}

}  // namespace
}  // namespace Kalvern::Tolmane

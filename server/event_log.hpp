// The events log (TOLMANE_LOG=events): one line per event an operator cares
// about, in logfmt, instead of the progress lines:
//
//   ts=2026-12-13T01:02:03.456Z level=info event=login player=alice address=127.0.0.2
//   result=registered
//
// The time stamp is RFC 3339 in UTC to the millisecond. A value holding a
// blank, a quote, a backslash, an equals sign or a byte outside printable
// ASCII is quoted, with `"` and `\` escaped by a backslash and such bytes
// written as \xNN; an empty value is "". Under journald (JOURNAL_STREAM set)
// each line starts with its priority, <6> info, <4> warning, <3> error.
// Thread safe: each line is written whole.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace Kalvern::Tolmane {

enum class Log_Format { Spec, Events };
enum class Event_Level { Info, Warning, Error };

// Chooses the log for the whole process: Spec, the progress lines (the
// default), or Events, which turns the progress lines off. `journal` says
// whether lines carry journald's priority prefix.
void Set_Log_Format(Log_Format format, bool journal);
// True when events are written.
bool Events_On();

// A value as logfmt writes it (quoted and escaped when it must be).
std::string Logfmt_Value(std::string_view value);
// "2026-12-13T01:02:03.456Z".
std::string Rfc3339_Utc(std::chrono::system_clock::time_point time);

// One event, built field by field and written by Emit (nothing when events
// are off). Keys are the program's own words: letters, digits, underscores.
class Event {
 public:
  Event(Event_Level level, std::string_view name);

  Event& Add(std::string_view key, std::string_view value);
  Event& Add(std::string_view key, const char* value) { return Add(key, std::string_view(value)); }
  Event& Add(std::string_view key, const std::string& value) {
    return Add(key, std::string_view(value));
  }
  Event& Add(std::string_view key, std::int64_t value);
  Event& Add(std::string_view key, int value) { return Add(key, std::int64_t{value}); }
  Event& Add(std::string_view key, std::uint64_t value);
  // Seconds, to the microsecond.
  Event& Add(std::string_view key, std::chrono::nanoseconds duration);

  // The whole line, without its line feed.
  std::string Line(std::chrono::system_clock::time_point time, bool journal) const;
  void Emit() const;

 private:
  Event_Level level_;
  std::string fields_;  // " key=value" each
  std::string name_;
};

}  // namespace Kalvern::Tolmane

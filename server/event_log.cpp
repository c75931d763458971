/*
 * Formats and writes operator events as logfmt lines. Process-wide flags, set by Set_Log_Format,
 * decide whether Emit writes anything and whether a journald priority leads each line. An Event
 * gathers its fields through Add as already-escaped " key=value" text, with the number and
 * duration overloads turning values into text first. Line then puts the priority, time stamp,
 * level and event name before those fields.
 */
#include "server/event_log.hpp"

#include <atomic>
#include <cstdio>
#include <ctime>

#include "core/line_output.hpp"
#include "core/progress_lines.hpp"

namespace Kalvern::Tolmane {
namespace {

// Set for the whole process by Set_Log_Format and read on every Emit.
std::atomic<bool> events_on{false};
std::atomic<bool> journal_on{false};

// True only for printable ASCII other than a blank, a quote, a backslash and an equals sign; any
// other byte forces the whole value into quotes.
bool Plain(unsigned char byte) {
  return byte > ' ' && byte < 127 && byte != '"' && byte != '\\' && byte != '=';
}

std::string_view Level_Name(Event_Level level) {
  switch (level) {
    case Event_Level::Info:
      return "info";
    case Event_Level::Warning:
      return "warning";
    case Event_Level::Error:
      return "error";
  }
  // Reached only by a value outside the enum's three named levels.
  return "info";
}

std::string_view Priority(Event_Level level) {
  switch (level) {
    case Event_Level::Info:
      return "<6>";
    case Event_Level::Warning:
      return "<4>";
    case Event_Level::Error:
      return "<3>";
  }
  // Likewise only for a value outside the three named levels.
  return "<6>";
}

}  // namespace

void Set_Log_Format(Log_Format format, bool journal) {
  events_on.store(format == Log_Format::Events);
  journal_on.store(journal);
  Set_Progress_Lines(format == Log_Format::Spec);
}

bool Events_On() {
  return events_on.load(std::memory_order_relaxed);
}

std::string Logfmt_Value(std::string_view value) {
  // An empty value starts as not plain, so it comes out as a pair of quotes. Example: a b becomes
  // "a b", and a line feed inside a value becomes \x0A.
  bool plain = !value.empty();
  for (const char c : value) plain = plain && Plain(static_cast<unsigned char>(c));
  if (plain) return std::string(value);
  std::string quoted = "\"";
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += c;
    } else if (byte < ' ' || byte >= 127) {
      // Room for a backslash, an x, two hex digits and the terminator.
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\x%02X", byte);
      quoted += escape;
    } else {
      quoted += c;
    }
  }
  quoted += '"';
  return quoted;
}

std::string Rfc3339_Utc(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto milliseconds = duration_cast<std::chrono::milliseconds>(time.time_since_epoch());
  // floor rather than truncation, so a time before the epoch still leaves a millisecond part from
  // 0 to 999; 1500 ms gives second 1 and .500.
  const std::time_t seconds =
      static_cast<std::time_t>(floor<std::chrono::seconds>(milliseconds).count());
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<int>(milliseconds.count() - std::int64_t{seconds} * 1000));
  return text;
}

Event::Event(Event_Level level, std::string_view name) : level_(level), name_(name) {}

Event& Event::Add(std::string_view key, std::string_view value) {
  fields_ += ' ';
  fields_ += key;
  fields_ += '=';
  fields_ += Logfmt_Value(value);
  return *this;
}

Event& Event::Add(std::string_view key, std::int64_t value) {
  return Add(key, std::to_string(value));
}

Event& Event::Add(std::string_view key, std::uint64_t value) {
  return Add(key, std::to_string(value));
}

Event& Event::Add(std::string_view key, std::chrono::nanoseconds duration) {
  char text[32];
  // Seconds with six decimals: 1.5 ms is written as 0.001500.
  std::snprintf(text, sizeof text, "%.6f", std::chrono::duration<double>(duration).count());
  return Add(key, std::string_view(text));
}

std::string Event::Line(std::chrono::system_clock::time_point time, bool journal) const {
  std::string line;
  if (journal) line += Priority(level_);
  line += "ts=";
  line += Rfc3339_Utc(time);
  line += " level=";
  line += Level_Name(level_);
  line += " event=";
  line += name_;
  line += fields_;
  return line;
}

void Event::Emit() const {
  if (!Events_On()) return;
  Put_Event_Line(
      Line(std::chrono::system_clock::now(), journal_on.load(std::memory_order_relaxed)));
}

}  // namespace Kalvern::Tolmane

/*
 * Reads the server's TOLMANE_* variables into a Tolmane_Settings, each through a typed reader of
 * Environment. Every reader first asks Get, which treats an unset or empty variable alike and then
 * returns the caller's fallback. Numbers are parsed digit by digit by Digits, which rejects any
 * sign, blank or overflow on its own. A bad value throws Setting_Error, whose text begins with the
 * variable as NAME="value". Read_Environment stops at the first such value, so the fields it has
 * already set keep their new values.
 */
#include "server/settings_env.hpp"

#include <arpa/inet.h>

#include <cstdlib>
#include <limits>

namespace Kalvern::Tolmane {
namespace {

// The value is written as it stands, with no escaping, e.g. TOLMANE_FSYNC="sometimes".
std::string Quoted(const std::string& name, const std::string& value) {
  return name + "=\"" + value + "\"";
}

// The digits of `text` from `start` to `end` as a number; nothing when one is
// not a digit or the number passes `limit`.
std::optional<std::uint64_t> Digits(const std::string& text, std::size_t start, std::size_t end,
                                    std::uint64_t limit) {
  // An empty range is refused, so "", a lone "-" or a lone "K" is never read as zero.
  if (start >= end) return std::nullopt;
  std::uint64_t value = 0;
  for (std::size_t i = start; i < end; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(text[i] - '0');
    // Checks that value * 10 + digit stays within limit before it is computed, so nothing wraps.
    // With limit 65535: value 6553 and digit 5 give 65535; digit 6 is refused, since 6 > 65535 -
    // 65530.
    if (value > limit / 10 || digit > limit - value * 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// "HOST:PORT", "[IPV6]:PORT", ":PORT" or "PORT" (every IPv4 address), the
// host numeric; nothing when it is none of these.
std::optional<std::pair<std::string, std::uint16_t>> Listen_Address(const std::string& text) {
  // Used when there is no colon ("7000") or nothing before it (":7000").
  std::string host = "0.0.0.0";
  std::size_t port_start = 0;
  // The last colon is taken, so the colons inside "[::1]:7000" stay in the host and the port
  // starts after the bracket.
  if (const std::size_t colon = text.rfind(':'); colon != std::string::npos) {
    port_start = colon + 1;
    if (colon > 0) {
      host = text.substr(0, colon);
      // Only a bracketed host is tried as IPv6; an unbracketed one must be IPv4, so "::1:7000" is
      // refused.
      const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
      if (bracketed) host = host.substr(1, host.size() - 2);
      in_addr v4{};
      in6_addr v6{};
      const bool valid = bracketed ? ::inet_pton(AF_INET6, host.c_str(), &v6) == 1
                                   : ::inet_pton(AF_INET, host.c_str(), &v4) == 1;
      if (!valid) return std::nullopt;
    }
  }
  // A trailing colon with no port, as in "host:", leaves an empty range and is refused.
  const std::optional<std::uint64_t> port = Digits(text, port_start, text.size(), 65535);
  if (!port) return std::nullopt;
  return std::pair{host, static_cast<std::uint16_t>(*port)};
}

}  // namespace

// A table, when given, replaces the process's environment entirely; an empty value counts as unset
// in both cases.
std::optional<std::string> Environment::Get(const std::string& name) const {
  if (table_) {
    const auto found = table_->find(name);
    if (found == table_->end() || found->second.empty()) return std::nullopt;
    return found->second;
  }
  const char* value = std::getenv(name.c_str());
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

std::int64_t Environment::Whole_Number(const std::string& name, std::int64_t fallback,
                                       std::int64_t low, std::int64_t high) const {
  const std::optional<std::string> text = Get(name);
  if (!text) return fallback;
  // Get never returns an empty text, so the first character exists.
  const bool negative = (*text)[0] == '-';
  // The magnitude is capped at the largest int64, so the negation below stays in range.
  const std::optional<std::uint64_t> magnitude =
      Digits(*text, negative ? 1 : 0, text->size(),
             static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
  const std::int64_t value = magnitude ? (negative ? -static_cast<std::int64_t>(*magnitude)
                                                   : static_cast<std::int64_t>(*magnitude))
                                       : 0;
  // A malformed number and one out of range get the same message.
  if (!magnitude || value < low || value > high) {
    throw Setting_Error(Quoted(name, *text) + ": expected a whole number from " +
                        std::to_string(low) + " to " + std::to_string(high));
  }
  return value;
}

std::chrono::seconds Environment::Seconds(const std::string& name, std::chrono::seconds fallback,
                                          std::chrono::seconds low,
                                          std::chrono::seconds high) const {
  const std::optional<std::string> text = Get(name);
  if (!text) return fallback;
  // Using high as the limit lets Digits refuse both an overflow and a value over the range; low is
  // checked only afterwards. A sign is not accepted.
  const std::optional<std::uint64_t> value =
      Digits(*text, 0, text->size(), static_cast<std::uint64_t>(high.count()));
  if (!value || static_cast<std::int64_t>(*value) < low.count()) {
    throw Setting_Error(Quoted(name, *text) + ": expected a whole number of seconds from " +
                        std::to_string(low.count()) + " to " + std::to_string(high.count()));
  }
  return std::chrono::seconds(static_cast<std::int64_t>(*value));
}

std::uint64_t Environment::Bytes(const std::string& name, std::uint64_t fallback, std::uint64_t low,
                                 std::uint64_t high) const {
  const std::optional<std::string> text = Get(name);
  if (!text) return fallback;
  std::size_t end = text->size();
  std::uint64_t unit = 1;
  // Only the last character can be a suffix. For "64K", end becomes 2 and the result is 64 × 1024
  // = 65536.
  switch (text->back()) {
    case 'K':
    case 'k':
      unit = 1ULL << 10;
      break;
    case 'M':
    case 'm':
      unit = 1ULL << 20;
      break;
    case 'G':
    case 'g':
      unit = 1ULL << 30;
      break;
    default:
      break;
  }
  if (unit != 1) --end;
  // Dividing high by unit keeps count * unit from passing high or overflowing. With high 2^50 and
  // a G suffix, count may reach 2^20.
  const std::optional<std::uint64_t> count = Digits(*text, 0, end, high / unit);
  if (!count || *count * unit < low) {
    throw Setting_Error(Quoted(name, *text) + ": expected a size in bytes from " +
                        std::to_string(low) + " to " + std::to_string(high) +
                        " (suffixes K, M, G allowed)");
  }
  return *count * unit;
}

std::string Environment::Text(const std::string& name, const std::string& fallback) const {
  return Get(name).value_or(fallback);
}

void Read_Environment(const Environment& environment, Tolmane_Settings& settings) {
  using std::chrono::seconds;
  // Host and port change only when the variable is set, and then both change together.
  if (const std::optional<std::string> listen = environment.Get("TOLMANE_LISTEN")) {
    const auto address = Listen_Address(*listen);
    if (!address) {
      throw Setting_Error(Quoted("TOLMANE_LISTEN", *listen) +
                          ": expected ADDRESS:PORT, the address IPv4 or IPv6 in brackets "
                          "([::] serves both), the port from 0 to 65535");
    }
    settings.Host = address->first;
    settings.Port = address->second;
  }
  settings.Users_Filename = environment.Text("TOLMANE_USERS_FILE", settings.Users_Filename);
  settings.Cities_Filename = environment.Text("TOLMANE_CITIES_FILE", settings.Cities_Filename);
  // Bounded by Kalvern_Server::Slot_Count.
  settings.Max_Per_Address = static_cast<int>(environment.Whole_Number(
      "TOLMANE_MAX_PER_ADDRESS", settings.Max_Per_Address, 0, Kalvern_Server::Slot_Count));
  settings.Idle_Evict = environment.Seconds("TOLMANE_IDLE_EVICT_SECONDS", settings.Idle_Evict,
                                            seconds(0), seconds(86'400));
  settings.Requests_Per_Second = static_cast<std::uint32_t>(environment.Whole_Number(
      "TOLMANE_REQUESTS_PER_SECOND", settings.Requests_Per_Second, 0, 1'000'000'000));
  // The current duration is cast to whole seconds, which truncates: a Login_Grace of 1500 ms falls
  // back to 1 s.
  settings.Login_Grace = environment.Seconds(
      "TOLMANE_LOGIN_TIMEOUT", std::chrono::duration_cast<seconds>(settings.Login_Grace),
      seconds(1), seconds(86'400));
  settings.Request_Timeout = environment.Seconds(
      "TOLMANE_REQUEST_TIMEOUT", std::chrono::duration_cast<seconds>(settings.Request_Timeout),
      seconds(1), seconds(86'400));
  settings.World_Budget = environment.Bytes("TOLMANE_WORLD_BUDGET", settings.World_Budget,
                                            Min_World_Budget, Max_World_Budget);
  // These two are changed only when their variable is set. The fallback 0 is never returned,
  // because Get has already found a non-empty value.
  if (environment.Get("TOLMANE_ADDRESS_SHARE")) {
    settings.Address_Share =
        environment.Bytes("TOLMANE_ADDRESS_SHARE", 0, Min_Address_Share, Max_World_Budget);
  }
  if (environment.Get("TOLMANE_NEWCOMER_RESERVE")) {
    settings.Newcomer_Reserve =
        environment.Bytes("TOLMANE_NEWCOMER_RESERVE", 0, 0, Max_World_Budget);
  }
  settings.Registrations_Per_Hour = static_cast<std::uint32_t>(environment.Whole_Number(
      "TOLMANE_REGISTRATIONS_PER_HOUR", settings.Registrations_Per_Hour, 0, 1'000'000));
  settings.World_Filename = environment.Text("TOLMANE_WORLD_FILE", settings.World_Filename);
  settings.Save_Interval = environment.Seconds(
      "TOLMANE_SAVE_SECONDS", std::chrono::duration_cast<seconds>(settings.Save_Interval),
      seconds(1), seconds(86'400));
  settings.Http_Head_Time = environment.Seconds(
      "TOLMANE_HTTP_HEAD_SECONDS", std::chrono::duration_cast<seconds>(settings.Http_Head_Time),
      seconds(1), Max_Http_Head_Time);
  if (const std::optional<std::string> log = environment.Get("TOLMANE_LOG")) {
    // The match is exact and case-sensitive, so "Events" is refused.
    if (*log != "spec" && *log != "events") {
      throw Setting_Error(Quoted("TOLMANE_LOG", *log) + ": expected spec or events");
    }
    settings.Log = *log == "events" ? Log_Format::Events : Log_Format::Spec;
  }
  if (const std::optional<std::string> fsync = environment.Get("TOLMANE_FSYNC")) {
    if (*fsync == "always") {
      settings.Fsync = Fsync_Mode::Always;
    } else if (*fsync == "everysec") {
      settings.Fsync = Fsync_Mode::Every_Second;
    } else if (*fsync == "no") {
      settings.Fsync = Fsync_Mode::No;
    } else {
      throw Setting_Error(Quoted("TOLMANE_FSYNC", *fsync) + ": expected always, everysec or no");
    }
  }
  settings.Sync_Report = environment.Text("TOLMANE_TEST_SYNC_REPORT", settings.Sync_Report);
  // Parse_Metrics_Address signals a bad address with an empty optional, which becomes a
  // Setting_Error here.
  if (const std::optional<std::string> metrics = environment.Get("TOLMANE_METRICS")) {
    settings.Metrics = Parse_Metrics_Address(*metrics);
    if (!settings.Metrics) {
      throw Setting_Error(Quoted("TOLMANE_METRICS", *metrics) +
                          ": expected PORT, :PORT or HOST:PORT, the port from 0 to 65535");
    }
  }
}

}  // namespace Kalvern::Tolmane

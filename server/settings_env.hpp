// The server's settings from the environment. Each variable TOLMANE_<NAME>
// has a default that no honest use meets and a range of allowed values;
// unset or empty means the default. A value outside its range, or not a
// number at all, is a Setting_Error naming the variable, the value and what
// it must be: the program prints it as one line and exits with status 1.
//
// To add a setting: a field in Tolmane_Settings (tolmane.hpp) with its
// default, and one line in Read_Environment reading it.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "core/errors.hpp"
#include "server/tolmane.hpp"

namespace Kalvern::Tolmane {

class Setting_Error : public Argument_Error {
 public:
  using Argument_Error::Argument_Error;
};

// Where the variables come from: the process's environment, or a fixed table
// (tests). Reading is thread safe as long as nobody changes the environment.
class Environment {
 public:
  // The process's own environment.
  Environment() = default;
  // Exactly these variables, and no other.
  explicit Environment(std::map<std::string, std::string> variables)
      : table_(std::move(variables)) {}

  // The variable's value; nothing when it is unset or empty.
  std::optional<std::string> Get(const std::string& name) const;

  // A whole number from `low` to `high`.
  std::int64_t Whole_Number(const std::string& name, std::int64_t fallback, std::int64_t low,
                            std::int64_t high) const;
  // A whole number of seconds from `low` to `high`.
  std::chrono::seconds Seconds(const std::string& name, std::chrono::seconds fallback,
                               std::chrono::seconds low, std::chrono::seconds high) const;
  // A size in bytes, with an optional suffix K, M or G (powers of 1024).
  std::uint64_t Bytes(const std::string& name, std::uint64_t fallback, std::uint64_t low,
                      std::uint64_t high) const;
  // Any text (a file name).
  std::string Text(const std::string& name, const std::string& fallback) const;

 private:
  std::optional<std::map<std::string, std::string>> table_;
};

// TOLMANE_WORLD_BUDGET: below a mebibyte hardly a WOPR fits; above a pebibyte
// it bounds nothing.
inline constexpr std::uint64_t Min_World_Budget = std::uint64_t{1} << 20;
inline constexpr std::uint64_t Max_World_Budget = std::uint64_t{1} << 50;
// TOLMANE_ADDRESS_SHARE: below 64 KiB an address could hardly keep a WOPR.
inline constexpr std::uint64_t Min_Address_Share = std::uint64_t{1} << 16;

// TOLMANE_HTTP_HEAD_SECONDS: a head needs at least a second over a slow
// link; past a minute a few stalling clients hold the endpoint for long.
inline constexpr std::chrono::seconds Max_Http_Head_Time{60};

// Reads every TOLMANE_* setting into `settings`; the fields that no variable
// sets keep their values. Throws Setting_Error on the first bad value.
void Read_Environment(const Environment& environment, Tolmane_Settings& settings);

}  // namespace Kalvern::Tolmane

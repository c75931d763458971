/*
 * Checks Read_Environment, which fills a Tolmane_Settings from an Environment built over a
 * name-to-value map, and the Environment readers Bytes and Text that settings build on. Each test
 * either reads and compares fields, or expects a Setting_Error whose what() names the variable,
 * quotes its value and states the accepted form. For the variables tried, an empty value takes the
 * default, so only values actually given can be refused. Several tests reuse one settings object
 * across many reads.
 */
#include "server/settings_env.hpp"

#include <gtest/gtest.h>

namespace Kalvern::Tolmane {
namespace {

using namespace std::chrono_literals;
using Variables = std::map<std::string, std::string>;

// Every setting the server reads, good and bad values.
TEST(Settings_From_The_Environment, Read_Defaults_Values_And_Refusals) {
  // One row per environment: the variables set, then the three fields expected after a read, or
  // else the text a refusal must contain; in refused rows the numbers are never compared.
  const struct {
    std::map<std::string, std::string> variables;
    int max_per_address;
    std::chrono::milliseconds login;
    std::chrono::milliseconds request;
    const char* refusal;  // part of the message, or nullptr when accepted
  } cases[] = {
      {{}, 32, 60s, 60s, nullptr},
      {{{"TOLMANE_MAX_PER_ADDRESS", ""}}, 32, 60s, 60s, nullptr},
      {{{"TOLMANE_MAX_PER_ADDRESS", "0"}}, 0, 60s, 60s, nullptr},
      {{{"TOLMANE_MAX_PER_ADDRESS", "250"}, {"TOLMANE_REQUEST_TIMEOUT", "5"}},
       250,
       60s,
       5s,
       nullptr},
      {{{"TOLMANE_LOGIN_TIMEOUT", "1"}, {"TOLMANE_REQUEST_TIMEOUT", "86400"}},
       32,
       1s,
       86'400s,
       nullptr},
      {{{"TOLMANE_MAX_PER_ADDRESS", "251"}},
       0,
       0s,
       0s,
       "TOLMANE_MAX_PER_ADDRESS=\"251\": expected a whole number from 0 to 250"},
      {{{"TOLMANE_MAX_PER_ADDRESS", "-1"}}, 0, 0s, 0s, "from 0 to 250"},
      {{{"TOLMANE_MAX_PER_ADDRESS", "3x"}}, 0, 0s, 0s, "TOLMANE_MAX_PER_ADDRESS=\"3x\""},
      {{{"TOLMANE_MAX_PER_ADDRESS", "99999999999999999999999"}}, 0, 0s, 0s, "from 0 to 250"},
      {{{"TOLMANE_REQUEST_TIMEOUT", "0"}},
       0,
       0s,
       0s,
       "TOLMANE_REQUEST_TIMEOUT=\"0\": expected a whole number of seconds from 1 to 86400"},
      {{{"TOLMANE_REQUEST_TIMEOUT", "1.5"}}, 0, 0s, 0s, "seconds from 1"},
      {{{"TOLMANE_LOGIN_TIMEOUT", "86401"}}, 0, 0s, 0s, "TOLMANE_LOGIN_TIMEOUT=\"86401\""},
      {{{"TOLMANE_LOGIN_TIMEOUT", " 5"}}, 0, 0s, 0s, "TOLMANE_LOGIN_TIMEOUT=\" 5\""},
  };
  // Worked rows: "" and a missing variable both give 32, while "251" is one past the range 0 to
  // 250, so the read throws and the message must contain the whole quoted text.
  for (const auto& one : cases) {
    // The rows have no names, so the trace prints the row's map with any failure.
    SCOPED_TRACE(testing::PrintToString(one.variables));
    // A fresh object for each row, so no row sees what an earlier one read.
    Tolmane_Settings settings;
    if (one.refusal != nullptr) {
      try {
        Read_Environment(Environment(one.variables), settings);
        // Reached only when Read_Environment returned, which for a refusal row is itself the
        // failure.
        ADD_FAILURE() << "accepted";
      } catch (const Setting_Error& refusal) {
        // A substring match rather than equality lets a row pin just part of the message, such as
        // "from 0 to 250" for both "-1" and a number longer than any integer type holds.
        EXPECT_NE(std::string(refusal.what()).find(one.refusal), std::string::npos)
            << refusal.what();
      }
      // Refused rows skip the field checks below.
      continue;
    }
    Read_Environment(Environment(one.variables), settings);
    EXPECT_EQ(settings.Max_Per_Address, one.max_per_address);
    EXPECT_EQ(settings.Login_Grace, one.login);
    EXPECT_EQ(settings.Request_Timeout, one.request);
  }
}

// Idle sessions ended for newcomers, and pacing: both may be turned off with 0.
TEST(Settings_From_The_Environment, Idle_Eviction_And_Pacing_Default_On_And_Turn_Off_With_Zero) {
  // Defaults first: 120 seconds of idleness before a session may be ended for a newcomer, and 500
  // requests a second.
  Tolmane_Settings settings;
  Read_Environment(Environment(Variables{}), settings);
  EXPECT_EQ(settings.Idle_Evict, 120s);
  EXPECT_EQ(settings.Requests_Per_Second, 500U);
  // 0 is accepted for both, the value the comment above reads as turning the feature off.
  Read_Environment(Environment(Variables{{"TOLMANE_IDLE_EVICT_SECONDS", "0"},
                                         {"TOLMANE_REQUESTS_PER_SECOND", "0"}}),
                   settings);
  EXPECT_EQ(settings.Idle_Evict, 0s);
  EXPECT_EQ(settings.Requests_Per_Second, 0U);
  // A negative idle time and a very large rate are both refused; each is read alone, so a throw is
  // tied to that one name.
  for (const auto& [name, value] : Variables{{"TOLMANE_IDLE_EVICT_SECONDS", "-5"},
                                             {"TOLMANE_REQUESTS_PER_SECOND", "2000000000"}}) {
    EXPECT_THROW(Read_Environment(Environment(Variables{{name, value}}), settings), Setting_Error)
        << name;
  }
}

// The HTTP endpoint's head time: whole seconds from 1 to 60, 3 by default.
TEST(Settings_From_The_Environment, Http_Head_Time_Is_Bounded) {
  Tolmane_Settings settings;
  Read_Environment(Environment(Variables{}), settings);
  EXPECT_EQ(settings.Http_Head_Time, 3s);
  // Both ends of the range, 1 and 60, are accepted and stored as seconds.
  for (const auto& [value, seconds] : {std::pair{"1", 1s}, std::pair{"60", 60s}}) {
    Read_Environment(Environment(Variables{{"TOLMANE_HTTP_HEAD_SECONDS", value}}), settings);
    EXPECT_EQ(settings.Http_Head_Time, seconds) << value;
  }
  // Values below, above, negative and fractional all fail.
  for (const char* value : {"0", "61", "-1", "2.5"}) {
    try {
      Read_Environment(Environment(Variables{{"TOLMANE_HTTP_HEAD_SECONDS", value}}), settings);
      ADD_FAILURE() << value << " accepted";
    } catch (const Setting_Error& refusal) {
      // The message must match exactly, built from the value as it was given.
      EXPECT_EQ(std::string(refusal.what()),
                "TOLMANE_HTTP_HEAD_SECONDS=\"" + std::string(value) +
                    "\": expected a whole number of seconds from 1 to 60");
    }
  }
}

// TOLMANE_WORLD_BUDGET is read as a size with an optional suffix: empty gives 1024 MiB, 1M is
// accepted while 1048575, one below Mib, is refused, and zero, 2000000G and plain text are refused
// too.
TEST(Settings_From_The_Environment, World_Budget_Takes_A_Size) {
  constexpr std::uint64_t Mib = 1ULL << 20;
  const struct {
    const char* value;
    // An empty optional marks a row the read must refuse.
    std::optional<std::uint64_t> bytes;  // nothing: refused
  } cases[] = {
      {"", 1024 * Mib},           {"1M", Mib},
      {"256M", 256 * Mib},        {"16G", 16384 * Mib},
      {"1048575", std::nullopt},  {"0", std::nullopt},
      {"2000000G", std::nullopt}, {"lots", std::nullopt},
  };
  for (const auto& one : cases) {
    SCOPED_TRACE(one.value);
    Tolmane_Settings settings;
    // Each row sets only this one variable, so every other setting takes its default and cannot be
    // what throws.
    const Environment environment(Variables{{"TOLMANE_WORLD_BUDGET", one.value}});
    if (one.bytes) {
      Read_Environment(environment, settings);
      EXPECT_EQ(settings.World_Budget, *one.bytes);
    } else {
      EXPECT_THROW(Read_Environment(environment, settings), Setting_Error);
    }
  }
}

// The world's shares: unset, the parts of the budget the database takes by
// default; set, sizes within their ranges. Registrations: 30 an hour, 0 for
// no limit.
TEST(Settings_From_The_Environment, Shares_And_Registrations) {
  // Unset, both shares are empty optionals rather than zero, so the 0 set below is a real chosen
  // size.
  Tolmane_Settings settings;
  Read_Environment(Environment(Variables{}), settings);
  EXPECT_EQ(settings.Address_Share, std::nullopt);
  EXPECT_EQ(settings.Newcomer_Reserve, std::nullopt);
  EXPECT_EQ(settings.Registrations_Per_Hour, 30U);
  Read_Environment(Environment(Variables{{"TOLMANE_ADDRESS_SHARE", "64K"},
                                         {"TOLMANE_NEWCOMER_RESERVE", "0"},
                                         {"TOLMANE_REGISTRATIONS_PER_HOUR", "0"}}),
                   settings);
  // "64K" gives 64 << 10 = 65536 bytes, the same K suffix Bytes takes.
  EXPECT_EQ(settings.Address_Share, std::optional<std::uint64_t>(64 << 10));
  EXPECT_EQ(settings.Newcomer_Reserve, std::optional<std::uint64_t>(0));
  EXPECT_EQ(settings.Registrations_Per_Hour, 0U);
  // 65535, one byte under the accepted 64K, is refused as an address share; the others go past a
  // size ceiling or fall outside the registrations range on either side.
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"TOLMANE_ADDRESS_SHARE", "65535"},
           {"TOLMANE_NEWCOMER_RESERVE", "2000000G"},
           {"TOLMANE_REGISTRATIONS_PER_HOUR", "-1"},
           {"TOLMANE_REGISTRATIONS_PER_HOUR", "1000001"}}) {
    EXPECT_THROW(Read_Environment(Environment(Variables{{name, value}}), settings), Setting_Error)
        << name << "=" << value;
  }
}

// The reader other settings build on: sizes with their suffixes, and texts.
TEST(Settings_From_The_Environment, Sizes_Take_K_M_G_And_Texts_Are_Taken_As_They_Are) {
  // Gib is both the default passed to Bytes below and, tripled, its ceiling.
  constexpr std::uint64_t Gib = 1ULL << 30;
  const struct {
    const char* value;
    std::optional<std::uint64_t> bytes;  // nothing: refused
  } cases[] = {
      {"", Gib},
      {"0", 0},
      {"4096", 4096},
      {"64K", 64 << 10},
      {"64k", 64 << 10},
      {"512M", 512 << 20},
      {"2G", 2 * Gib},
      {"4G", std::nullopt},
      {"G", std::nullopt},
      {"1.5G", std::nullopt},
      {"1T", std::nullopt},
      {"-1", std::nullopt},
      {"18446744073709551616", std::nullopt},
  };
  // Worked rows: K and k both multiply by 1024, so "64k" gives 65536; a bare G, a fraction, a T
  // suffix, a sign and 18446744073709551616, one past the largest std::uint64_t, are all refused.
  for (const auto& one : cases) {
    SCOPED_TRACE(one.value);
    const Environment environment(Variables{{"TOLMANE_SIZE", one.value}});
    if (one.bytes) {
      // Arguments are name, default, least and most: "" returns Gib, "0" meets the least of 0, and
      // "4G" exceeds 3 * Gib, so it throws.
      EXPECT_EQ(environment.Bytes("TOLMANE_SIZE", Gib, 0, 3 * Gib), *one.bytes);
    } else {
      EXPECT_THROW(environment.Bytes("TOLMANE_SIZE", Gib, 0, 3 * Gib), Setting_Error);
    }
  }
  // Text returns the value unchanged, inner space included, and the given default when the
  // variable is unset.
  const Environment environment(Variables{{"TOLMANE_FILE", "world file.bin"}});
  EXPECT_EQ(environment.Text("TOLMANE_FILE", "x"), "world file.bin");
  EXPECT_EQ(environment.Text("TOLMANE_OTHER", "x"), "x");
}

TEST(Settings_From_The_Environment, The_Saved_World_Is_Opt_In) {
  // Saving is off until a file name is given: by default World_Filename is empty and Save_Interval
  // is 60 seconds.
  Tolmane_Settings settings;
  Read_Environment(Environment(Variables{}), settings);
  EXPECT_EQ(settings.World_Filename, "");
  EXPECT_EQ(settings.Save_Interval, 60s);
  Read_Environment(Environment(Variables{{"TOLMANE_WORLD_FILE", "/var/lib/tolmane/world.bin"},
                                         {"TOLMANE_SAVE_SECONDS", "5"}}),
                   settings);
  EXPECT_EQ(settings.World_Filename, "/var/lib/tolmane/world.bin");
  EXPECT_EQ(settings.Save_Interval, 5s);
  // A zero save interval is refused, unlike the zero idle time and rate accepted in the second
  // test.
  EXPECT_THROW(Read_Environment(Environment(Variables{{"TOLMANE_SAVE_SECONDS", "0"}}), settings),
               Setting_Error);
  // The journal's syncs: about once a second unless asked otherwise.
  EXPECT_EQ(settings.Fsync, Fsync_Mode::Every_Second);
  // Each of the three accepted words maps to its own Fsync_Mode; "everysec" is the spelling that
  // gives Every_Second.
  for (const auto& [value, mode] :
       {std::pair{"always", Fsync_Mode::Always}, std::pair{"no", Fsync_Mode::No},
        std::pair{"everysec", Fsync_Mode::Every_Second}}) {
    Read_Environment(Environment(Variables{{"TOLMANE_FSYNC", value}}), settings);
    EXPECT_EQ(settings.Fsync, mode) << value;
  }
  // Any other word fails, with a message that lists the accepted words.
  try {
    Read_Environment(Environment(Variables{{"TOLMANE_FSYNC", "sometimes"}}), settings);
    ADD_FAILURE() << "accepted";
  } catch (const Setting_Error& error) {
    EXPECT_EQ(std::string(error.what()),
              "TOLMANE_FSYNC=\"sometimes\": expected always, everysec or no");
  }
}

TEST(Settings_From_The_Environment, Listen_Address_And_File_Names) {
  // Rows of TOLMANE_LISTEN values with the host and port they must give, or a null host for a
  // refusal.
  const struct {
    const char* listen;
    const char* host;  // nullptr: refused
    std::uint16_t port;
  } cases[] = {
      {"", "0.0.0.0", 5872},
      {"127.0.0.1:0", "127.0.0.1", 0},
      {"0.0.0.0:5872", "0.0.0.0", 5872},
      {"[::]:5872", "::", 5872},
      {"[::1]:6000", "::1", 6000},
      {":7000", "0.0.0.0", 7000},
      {"7000", "0.0.0.0", 7000},
      {"127.0.0.1:65536", nullptr, 0},
      {"localhost:5872", nullptr, 0},
      {"::1:5872", nullptr, 0},
      {"[127.0.0.1]:5872", nullptr, 0},
      {"127.0.0.1:", nullptr, 0},
      {"127.0.0.1:x", nullptr, 0},
  };
  for (const auto& one : cases) {
    SCOPED_TRACE(one.listen);
    Tolmane_Settings settings;
    const Environment environment(Variables{{"TOLMANE_LISTEN", one.listen}});
    if (one.host == nullptr) {
      try {
        Read_Environment(environment, settings);
        ADD_FAILURE() << "accepted";
      } catch (const Setting_Error& refusal) {
        // Every refusal gives one and the same message, spelling out the accepted form.
        EXPECT_EQ(std::string(refusal.what()),
                  "TOLMANE_LISTEN=\"" + std::string(one.listen) +
                      "\": expected ADDRESS:PORT, the address IPv4 or IPv6 in brackets ([::] "
                      "serves both), the port from 0 to 65535");
      }
      continue;
    }
    Read_Environment(environment, settings);
    EXPECT_EQ(settings.Host, one.host);
    EXPECT_EQ(settings.Port, one.port);
  }
  // A fresh object: the file names default to relative paths and take absolute ones exactly as
  // given.
  Tolmane_Settings settings;
  Read_Environment(Environment(Variables{}), settings);
  EXPECT_EQ(settings.Users_Filename, "users.bin");
  EXPECT_EQ(settings.Cities_Filename, "data/worldcitiespop.txt");
  Read_Environment(Environment(Variables{{"TOLMANE_USERS_FILE", "/var/lib/tolmane/users.bin"},
                                         {"TOLMANE_CITIES_FILE", "/usr/share/cities.txt"}}),
                   settings);
  EXPECT_EQ(settings.Users_Filename, "/var/lib/tolmane/users.bin");
  EXPECT_EQ(settings.Cities_Filename, "/usr/share/cities.txt");
}

TEST(Settings_From_The_Environment, The_Log_Is_Spec_Or_Events) {
  Tolmane_Settings settings;
  Read_Environment(Environment(Variables{}), settings);
  // Spec unless asked otherwise; "events" and "spec" then switch the same object back and forth.
  EXPECT_EQ(settings.Log, Log_Format::Spec);
  Read_Environment(Environment(Variables{{"TOLMANE_LOG", "events"}}), settings);
  EXPECT_EQ(settings.Log, Log_Format::Events);
  Read_Environment(Environment(Variables{{"TOLMANE_LOG", "spec"}}), settings);
  EXPECT_EQ(settings.Log, Log_Format::Spec);
  // Any other word, such as "json", is refused, and the message names the two accepted ones.
  try {
    Read_Environment(Environment(Variables{{"TOLMANE_LOG", "json"}}), settings);
    ADD_FAILURE() << "accepted";
  } catch (const Setting_Error& refusal) {
    EXPECT_EQ(std::string(refusal.what()), "TOLMANE_LOG=\"json\": expected spec or events");
  }
}

}  // namespace
}  // namespace Kalvern::Tolmane

// The metrics as text: the exposition format byte for byte, the histogram's
// buckets, the metrics address, and the strict reader the live tests trust.
#include <gtest/gtest.h>

#include <cmath>

#include "server/metrics/metrics_exposition.hpp"
#include "server/metrics/metrics_http.hpp"
#include "server/metrics/metrics_registry.hpp"
#include "tests/server/prometheus_text.hpp"

namespace Kalvern::Tolmane {
namespace {

using namespace std::chrono_literals;
using Testing::Prometheus_Text;

TEST(Metrics_Exposition, Formats_Families_Byte_For_Byte) {
  using enum Metric_Type;
  const struct {
    Metric_Family family;
    const char* text;
  } cases[] = {
      {{"a_total", "Plain help.", Counter, {{"", {}, 0}}},
       "# HELP a_total Plain help.\n# TYPE a_total counter\na_total 0\n"},
      {{"big_total", "h", Counter, {{"", {}, 12345678901234.0}}},
       "# HELP big_total h\n# TYPE big_total counter\nbig_total 12345678901234\n"},
      {{"g", "Back\\slash and\nline feed.", Gauge, {{"", {}, -3}}},
       "# HELP g Back\\\\slash and\\nline feed.\n# TYPE g gauge\ng -3\n"},
      {{"g",
        "h",
        Gauge,
        {{"", {}, 0.25}, {"", {}, 1e-05}, {"", {}, INFINITY}, {"", {}, -INFINITY}}},
       "# HELP g h\n# TYPE g gauge\ng 0.25\ng 1e-05\ng +Inf\ng -Inf\n"},
      {{"g", "h", Gauge, {{"", {}, NAN}}}, "# HELP g h\n# TYPE g gauge\ng NaN\n"},
      {{"r_total",
        "h",
        Counter,
        {{"", {{"reason", "a\"b\\c\nd"}, {"kind", "x"}}, 2}, {"", {{"reason", ""}}, 1}}},
       "# HELP r_total h\n# TYPE r_total counter\n"
       "r_total{reason=\"a\\\"b\\\\c\\nd\",kind=\"x\"} 2\nr_total{reason=\"\"} 1\n"},
      {{"empty", "h", Gauge, {}}, "# HELP empty h\n# TYPE empty gauge\n"},
  };
  for (const auto& one : cases) {
    SCOPED_TRACE(one.text);
    // Format_Exposition takes a list of families, so each one is wrapped in braces and checked
    // without the others.
    EXPECT_EQ(Format_Exposition({one.family}), one.text);
  }
}

// Each duration falls in the first bucket whose bound it does not exceed. So 10'000 ns (1e-05 s)
// lands in the 1e-05 bucket and 10'001 ns in the 5e-05 bucket.
TEST(Metrics_Exposition, A_Histogram_Counts_Each_Duration_In_The_Bucket_Of_Its_Bound) {
  Duration_Histogram histogram;
  // At a bound counts in that bound's bucket; just above, in the next one.
  for (const std::chrono::nanoseconds duration : {0ns, 10'000ns, 10'001ns, 1'000'000ns}) {
    histogram.Observe(duration);
  }
  for (const std::chrono::seconds duration : {4s, 5s, 6s, 3600s}) histogram.Observe(duration);
  histogram.Observe(-5ns);  // a clock going back counts as zero
  // The reading is a snapshot of count and sum; the checks below go through it rather than through
  // the live histogram.
  const Duration_Histogram::Reading reading = histogram.Read();
  EXPECT_EQ(reading.Count(), 9u);
  // Nine observations in all. The sum is 10'000 ns + 10'001 ns + 1 ms + 4 s + 5 s + 6 s + 3600 s.
  // The 0 ns and the -5 ns add nothing, since -5 ns is taken as zero.
  EXPECT_DOUBLE_EQ(reading.Sum_Seconds, 0.000020001 + 0.001 + 15 + 3600);

  Metric_Family family{"held_seconds", "h", Metric_Type::Histogram, {}};
  // The reading becomes _bucket, _sum and _count samples, all labelled operation="x", with an le
  // label on each bucket.
  Add_Histogram_Samples(family, {{"operation", "x"}}, reading);
  const std::string text = Format_Exposition({family});
  // The strict reader throws on any format fault, so parsing here also checks that the buckets are
  // cumulative and that _count equals the +Inf bucket.
  const Prometheus_Text parsed(text);
  // Cumulative counts traced from the observations. Three samples are at or below 1e-05: 0 ns, -5
  // ns and 10'000 ns. 10'001 ns brings the count to 4 and 1 ms to 5. Then 4 s and 5 s bring it to
  // 7 at the bound 5. 6 s and 3600 s only reach +Inf, giving 9.
  const struct {
    const char* le;
    double count;
  } buckets[] = {{"1e-05", 3}, {"5e-05", 4}, {"0.0001", 4}, {"0.0005", 4}, {"0.001", 5},
                 {"0.005", 5}, {"0.01", 5},  {"0.05", 5},   {"0.1", 5},    {"0.5", 5},
                 {"1", 5},     {"5", 7},     {"+Inf", 9}};
  for (const auto& bucket : buckets) {
    SCOPED_TRACE(bucket.le);
    // The reader sorts labels when it builds a series key, so le comes before operation whatever
    // order the formatter wrote them in.
    EXPECT_EQ(
        parsed.Value(std::string("held_seconds_bucket{le=\"") + bucket.le + "\",operation=\"x\"}"),
        bucket.count);
  }
  EXPECT_EQ(parsed.Value("held_seconds_count{operation=\"x\"}"), 9);
  EXPECT_DOUBLE_EQ(parsed.Value("held_seconds_sum{operation=\"x\"}"), reading.Sum_Seconds);
}

// The whole set, as a fresh server would show it: every family has its help
// and type, every kind of a label is there from the start, all at zero.
TEST(Metrics_Exposition, The_Servers_Metrics_Parse_With_Every_Kind_Present) {
  // Freshly built metrics objects and a default Last_Save stand for a server that has done nothing
  // yet.
  Server_Metrics server;
  Database::Database_Metrics database;
  const Prometheus_Text parsed(Format_Exposition(Collect_Metrics(server, database, Last_Save{})));
  for (const auto command : Command_Names) {
    EXPECT_EQ(parsed.Value("tolmane_requests_total{command=\"" + std::string(command) + "\"}"), 0);
  }
  for (const auto operation : Database::Operation_Names) {
    EXPECT_EQ(parsed.Value("tolmane_database_lock_held_seconds_count{operation=\"" +
                           std::string(operation) + "\"}"),
              0);
  }
  // Every parsed series must be zero, histogram buckets and sums included, not only the request
  // and lock series checked above.
  for (const auto& [series, value] : parsed.Values()) EXPECT_EQ(value, 0) << series;
  EXPECT_EQ(parsed.Types().at("tolmane_database_lock_held_seconds"), "histogram");
  EXPECT_EQ(parsed.Types().at("tolmane_woprs"), "gauge");
}

// Each text must make the reader throw std::invalid_argument. The unlabelled histogram case has a
// +Inf bucket of 2 against a _count of 1. The "split" case returns to family a after family b has
// opened.
TEST(Metrics_Exposition, The_Strict_Reader_Refuses_What_A_Scraper_Would) {
  const char* const bad[] = {
      "a 1\n",                                                     // no # TYPE
      "# HELP a h\n# TYPE a gauge\na 1",                           // no final line feed
      "# HELP a h\n# TYPE a gauge\n\na 1\n",                       // empty line
      "# HELP a h\n# TYPE a gauge\na one\n",                       // not a value
      "# HELP a h\n# TYPE a gauge\na{x=\"1\"} 1\na{x=\"1\"} 2\n",  // a series twice
      "# HELP a h\n# TYPE a gauge\na{x=\"\\t\"} 1\n",              // bad escape
      "# HELP a h\n# TYPE a gauge\na{x=\"1} 1\n",                  // unterminated
      "# HELP a h\n# TYPE a counter\na 1\n",                       // counter without _total
      "# HELP a_total h\n# TYPE a_total counter\na_total -1\n",    // counter below zero
      "# HELP a h\n# TYPE a gauge\n# HELP b h\n# TYPE b gauge\nb 1\n# HELP a h\n",  // split
      "# HELP a h\n# TYPE a gauge\na 1\n# TYPE a gauge\n",  // type after samples
      "# TYPE a gauge\na 1\n",                              // no # HELP
      ("# HELP h h\n# TYPE h histogram\nh_bucket{le=\"1\"} 2\nh_bucket{le=\"+Inf\"} 1\n"
       "h_sum 0\nh_count 1\n"),  // not cumulative
      "# HELP h h\n# TYPE h histogram\nh_bucket{le=\"+Inf\"} 2\nh_sum 0\nh_count 1\n",
      "# HELP h h\n# TYPE h histogram\nh_bucket{le=\"1\"} 1\nh_sum 0\nh_count 1\n",  // no +Inf
      "# HELP h h\n# TYPE h histogram\nh 1\n",  // not a histogram sample
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    EXPECT_THROW(Prometheus_Text{text}, std::invalid_argument);
  }
}

// A bare port or ":port" gives the host 127.0.0.1. A bracketed IPv6 host loses its brackets. An
// unbracketed "::1:9100" is refused. Port 0 and 65535 are accepted; 65536, -1 and an empty port
// are refused. A trailing blank, a blank in the host, brackets around a non-address and a scheme
// prefix are all refused.
TEST(Metrics_Address, Port_Alone_Means_Loopback_And_A_Host_Is_Taken_As_Given) {
  const struct {
    const char* text;
    std::optional<std::pair<const char*, std::uint16_t>> address;
  } cases[] = {
      {"9100", {{"127.0.0.1", 9100}}},
      {":9100", {{"127.0.0.1", 9100}}},
      {"0.0.0.0:9100", {{"0.0.0.0", 9100}}},
      {"localhost:0", {{"localhost", 0}}},
      {"[::1]:65535", {{"::1", 65535}}},
      {"::1:9100", std::nullopt},
      {"[a-b]:9100", std::nullopt},
      {"", std::nullopt},
      {":", std::nullopt},
      {"127.0.0.1:", std::nullopt},
      {"65536", std::nullopt},
      {"-1", std::nullopt},
      {"9100 ", std::nullopt},
      {"a b:9100", std::nullopt},
      {"[::1:9100", std::nullopt},
      {"http://x:9100", std::nullopt},
  };
  for (const auto& one : cases) {
    SCOPED_TRACE(one.text);
    const std::optional<Metrics_Address> address = Parse_Metrics_Address(one.text);
    // ASSERT stops this case on a mismatch, before the optional would be dereferenced below.
    ASSERT_EQ(address.has_value(), one.address.has_value());
    if (!address) continue;
    EXPECT_EQ(address->Host, one.address->first);
    EXPECT_EQ(address->Port, one.address->second);
  }
}

}  // namespace
}  // namespace Kalvern::Tolmane

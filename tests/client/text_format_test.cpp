/*
 * Tests the text helpers for what the client shows to people and writes as JSON. These are
 * Display_Text, which turns any bytes into UTF-8, digit grouping, amount formatting, table
 * alignment and one-line JSON output.
 */
#include "client/text_format.hpp"

#include <gtest/gtest.h>

namespace Kalvern::Client {
namespace {

// Bytes that do not form valid UTF-8 are read one by one as Latin-1 and re-encoded, while control
// characters, C1 ones included, become '?'.
TEST(Text_Format, DisplayTextIsAlwaysCleanUtf8) {
  const struct {
    std::string In;
    std::string Out;
  } cases[] = {
      {"Paris", "Paris"},
      {"S\xC3\xA3o Paulo", "S\xC3\xA3o Paulo"},  // UTF-8 kept
      {"S\xE3o Paulo", "S\xC3\xA3o Paulo"},      // Latin-1 converted
      {"a\nb\tc\x7F", "a?b?c?"},                 // control characters
      {"\x85", "?"},                             // a C1 control
      {"\xC0\xAF", "\xC3\x80\xC2\xAF"},          // an overlong form is not UTF-8
      {"\xED\xA0\x80", "\xC3\xAD\xC2\xA0?"},     // nor is a surrogate (its last byte a C1 control)
      {"\xF0\x9F\x92\xA5", "\xF0\x9F\x92\xA5"},
  };
  for (const auto& c : cases) EXPECT_EQ(Display_Text(c.In), c.Out) << c.In;
}

// Group_Digits handles INT64_MIN, whose magnitude does not fit in an int64. Format_Amount drops a
// zero fraction, rounds to two decimals, prints -0.001 as 0 rather than -0, and switches to
// exponent form with three significant digits for large values.
TEST(Text_Format, NumbersForPeople) {
  EXPECT_EQ(Group_Digits(0), "0");
  EXPECT_EQ(Group_Digits(999), "999");
  EXPECT_EQ(Group_Digits(2'125'246), "2,125,246");
  EXPECT_EQ(Group_Digits(-1'000), "-1,000");
  EXPECT_EQ(Group_Digits(INT64_MIN), "-9,223,372,036,854,775,808");
  EXPECT_EQ(Format_Amount(900.0), "900");
  EXPECT_EQ(Format_Amount(839.5), "839.5");
  EXPECT_EQ(Format_Amount(0.016), "0.02");
  EXPECT_EQ(Format_Amount(-0.001), "0");
  EXPECT_EQ(Format_Amount(1e308), "1e+308");
  EXPECT_EQ(Format_Amount(-123456789012345.0), "-1.23e+14");
  EXPECT_EQ(Format_Amount(std::numeric_limits<double>::quiet_NaN()), "nan");
}

// The first column is as wide as "10", plus two spaces before the next column. The degree sign's
// two bytes count as one character, and the last column is not padded.
TEST(Text_Format, TablesAlignByCharactersNotBytes) {
  const std::vector<std::string> lines = Table({{"#", "Target"},
                                                {"1",
                                                 "2\xC2\xB0"
                                                 "E"},
                                                {"10", "x"}},
                                               1);
  ASSERT_EQ(lines.size(), 3U);
  EXPECT_EQ(lines[0], " #   Target");
  EXPECT_EQ(lines[1],
            " 1   2\xC2\xB0"
            "E");
  EXPECT_EQ(lines[2], " 10  x");
}

// Keys keep the order given rather than being sorted, and an infinite number becomes null.
TEST(Text_Format, JsonLinesAreCleanCompactAndOrdered) {
  EXPECT_EQ(Json_Line(Json_Text("say \"hi\" \\ \x01 S\xE3o")),
            "\"say \\\"hi\\\" \\\\ ? S\xC3\xA3o\"");
  EXPECT_EQ(Json_Line({{"charge", 839.5},
                       {"n", -3},
                       {"ok", true},
                       {"far", std::numeric_limits<double>::infinity()},
                       {"list", Json::array({1, Json::object()})}}),
            "{\"charge\":839.5,\"n\":-3,\"ok\":true,\"far\":null,\"list\":[1,{}]}");
  // A byte that slipped past Json_Text does not throw.
  EXPECT_EQ(Json_Line(std::string("a\xFF")), "\"a\xEF\xBF\xBD\"");
}

}  // namespace
}  // namespace Kalvern::Client

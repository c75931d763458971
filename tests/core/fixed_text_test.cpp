/*
 * Checks that To_Text pads short input with blanks and truncates long input to the width, that
 * Trimmed drops only trailing blanks, and that comparison counts case, trailing blanks and NUL
 * bytes.
 */
#include "core/fixed_text.hpp"

#include <gtest/gtest.h>

namespace Kalvern {
namespace {

TEST(Fixed_Text, PadsTruncatesAndTrims) {
  EXPECT_EQ(View(To_Text<5>("ab")), "ab   ");
  EXPECT_EQ(View(To_Text<3>("abcdef")), "abc");
  EXPECT_EQ(View(To_Text<4>("")), "    ");
  EXPECT_EQ(To_Text<4>(""), Blanks<4>());
  EXPECT_EQ(Trimmed(To_Text<8>(" a b ")), " a b");
  EXPECT_EQ(Trimmed(Blanks<8>()), "");
  // Case and trailing blanks count in a comparison.
  EXPECT_NE(To_Text<4>("ab"), To_Text<4>("AB"));
  Fixed_Text<4> with_nul = To_Text<4>("ab");
  with_nul[3] = '\0';
  EXPECT_NE(with_nul, To_Text<4>("ab"));
  EXPECT_EQ(View(with_nul).size(), 4U);
}

}  // namespace
}  // namespace Kalvern

#include "server/admission/request_pacer.hpp"

#include <gtest/gtest.h>

namespace Kalvern::Tolmane {
namespace {

using namespace std::chrono_literals;
using Clock = Request_Pacer::Clock;

Address_Key Key(const char* text) {
  return Parse_Address_Key(text).value();
}

TEST(Request_Pacer, Costs_Ten_For_The_Large_Answers_One_Otherwise) {
  for (int code = 0; code <= Last_Command_Code; ++code) {
    const auto command = static_cast<Command_Type>(code);
    const bool large = command == Command_Type::WOPR_GET || command == Command_Type::ENEMY_GET;
    EXPECT_EQ(Request_Cost(command), large ? 10U : 1U) << code;
  }
}

// At 100 units a second: the burst goes through at once, then each unit
// waits its hundredth of a second, whichever session of the address asks;
// another address has its own rate, and one that stops asking catches up.
TEST(Request_Pacer, Paces_Each_Address_After_Its_Burst) {
  Request_Pacer pacer(100);
  const Clock::time_point start{};
  const Address_Key one = Key("127.0.0.1");
  for (std::uint32_t i = 0; i < Request_Pacer::Burst_Units; ++i) {
    EXPECT_EQ(pacer.Book(one, 1, start), Clock::duration::zero()) << i;
  }
  EXPECT_EQ(pacer.Book(one, 1, start), 10ms);
  EXPECT_EQ(pacer.Book(one, 1, start), 20ms);
  EXPECT_EQ(pacer.Book(one, 10, start), 120ms);                     // a WOPR_GET: ten units
  EXPECT_EQ(pacer.Book(Key("::ffff:127.0.0.1"), 1, start), 130ms);  // the same address
  EXPECT_EQ(pacer.Book(Key("127.0.0.2"), 10, start), Clock::duration::zero());
  // Requests booked as they are served, at the rate: no wait.
  const Clock::time_point later = start + 2s;
  EXPECT_EQ(pacer.Book(one, 1, later), Clock::duration::zero());
  for (int i = 1; i <= 100; ++i) {
    EXPECT_EQ(pacer.Book(one, 1, later + i * 10ms), Clock::duration::zero()) << i;
  }
}

TEST(Request_Pacer, Rate_Zero_Never_Paces_And_Addresses_Caught_Up_Are_Forgotten) {
  Request_Pacer off(0);
  for (int i = 0; i < 10'000; ++i) {
    EXPECT_EQ(off.Book(Key("127.0.0.1"), 10, Clock::time_point{}), Clock::duration::zero());
  }
  // Many addresses, each asking once: none waits, whatever the table holds.
  Request_Pacer pacer(1);
  Clock::time_point now{};
  for (int i = 0; i < 5'000; ++i) {
    now += 2s;
    const std::string address = "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256);
    EXPECT_EQ(pacer.Book(Key(address.c_str()), 1, now), Clock::duration::zero());
  }
}

}  // namespace
}  // namespace Kalvern::Tolmane

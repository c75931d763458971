/*
 * Tests address keys: parsing text into keys, equality and hashing, the printed image, conversion
 * from socket addresses, and hashing of many neighbouring keys. An IPv4 address counts on its own.
 * An IPv6 address counts by its first 64 bits. An IPv4-mapped IPv6 address counts as its IPv4
 * address.
 */
#include "server/admission/address_key.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>
#include <unordered_set>

namespace Kalvern::Tolmane {
namespace {

// A failed parse is reported but yields a default key, so the test goes on.
Address_Key Key(const char* text) {
  const std::optional<Address_Key> key = Parse_Address_Key(text);
  EXPECT_TRUE(key.has_value()) << text;
  return key.value_or(Address_Key{});
}

// Two addresses, whether they count as one, and the first one's image.
TEST(Address_Key, Counts_Ipv4_Alone_Ipv6_By_Its_64_And_Mapped_As_Ipv4) {
  const struct {
    const char* first;
    const char* second;
    bool same;
    const char* image;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1", true, "127.0.0.1"},
      {"127.0.0.1", "127.0.0.2", false, "127.0.0.1"},
      {"::ffff:10.1.2.3", "10.1.2.3", true, "10.1.2.3"},
      {"::ffff:10.1.2.3", "10.1.2.4", false, "10.1.2.3"},
      {"2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:ffff", true, "2001:db8:1:2::/64"},
      {"2001:db8:1:2::1", "2001:db8:1:3::1", false, "2001:db8:1:2::/64"},
      {"::1", "::2", true, "::/64"},
      // An IPv6 address whose first half is zero is no IPv4 address.
      {"::a01:203", "10.1.2.3", false, "::/64"},
  };
  for (const auto& one : cases) {
    SCOPED_TRACE(std::string(one.first) + " / " + one.second);
    EXPECT_EQ(Key(one.first) == Key(one.second), one.same);
    if (one.same) {
      // Equal keys must hash alike for unordered containers to work; unequal keys are not checked.
      EXPECT_EQ(Key(one.first).Hash(), Key(one.second).Hash());
    }
    EXPECT_EQ(Key(one.first).Image(), one.image);
  }
  EXPECT_FALSE(Parse_Address_Key("localhost"));
  EXPECT_FALSE(Parse_Address_Key("127.0.0"));
  EXPECT_EQ(Address_Key{}.Image(), "?");
  // The default key is not the parsed all-zero IPv4 address.
  EXPECT_NE(Address_Key{}, Key("0.0.0.0"));
}

TEST(Address_Key, From_Socket_Addresses_Of_Both_Families) {
  sockaddr_in ipv4{};
  ipv4.sin_family = AF_INET;
  ipv4.sin_addr.s_addr = htonl(0x7f000005);
  EXPECT_EQ(Key_Of(reinterpret_cast<const sockaddr*>(&ipv4), sizeof ipv4), Key("127.0.0.5"));
  // A length one byte short of sockaddr_in yields no key.
  EXPECT_FALSE(Key_Of(reinterpret_cast<const sockaddr*>(&ipv4), sizeof ipv4 - 1));

  sockaddr_in6 ipv6{};
  ipv6.sin6_family = AF_INET6;
  const std::uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 5};
  std::memcpy(ipv6.sin6_addr.s6_addr, mapped, 16);
  EXPECT_EQ(Key_Of(reinterpret_cast<const sockaddr*>(&ipv6), sizeof ipv6), Key("127.0.0.5"));

  sockaddr other{};
  other.sa_family = AF_UNIX;
  EXPECT_FALSE(Key_Of(&other, sizeof other));
}

TEST(Address_Key, Hashes_Keys_Of_One_Block_Apart) {
  std::unordered_set<Address_Key, Address_Key_Hash> keys;
  // 256 addresses differing only in their last byte must remain 256 distinct keys.
  for (int last = 0; last < 256; ++last) {
    keys.insert(Key(("127.0.0." + std::to_string(last)).c_str()));
  }
  keys.insert(Key("::ffff:127.0.0.7"));  // already there
  EXPECT_EQ(keys.size(), 256U);
}

}  // namespace
}  // namespace Kalvern::Tolmane

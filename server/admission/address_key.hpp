// Which remote address a connection counts against, for every limit shared
// per address (sessions, slots, pacing, shares of the world): an IPv4
// address as it is; an IPv6 address by its /64, the block one subscriber
// holds; an IPv4-mapped IPv6 address (::ffff:a.b.c.d) as its IPv4 address.
// Keys are values: thread safe as values are.
#pragma once

#include <sys/socket.h>

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace Kalvern::Tolmane {

class Address_Key {
 public:
  // The key of nothing (no peer known): equal only to itself.
  Address_Key() = default;
  static Address_Key Of_Ipv4(std::uint32_t network_order);
  // The 16 bytes of an IPv6 address, in network order.
  static Address_Key Of_Ipv6(const std::array<std::uint8_t, 16>& address);

  // "a.b.c.d" for an IPv4 key, "x:x:x:x::/64" for an IPv6 one, "?" for none.
  std::string Image() const;

  friend auto operator<=>(const Address_Key&, const Address_Key&) = default;
  std::size_t Hash() const;

 private:
  // 0: none; 4: the IPv4 address in bytes 0..3; 6: the /64 in bytes 0..7.
  std::uint8_t family_ = 0;
  std::array<std::uint8_t, 8> bytes_{};
};

// The key of an AF_INET or AF_INET6 socket address; nothing for another
// family or a length too short for its family.
std::optional<Address_Key> Key_Of(const sockaddr* address, socklen_t length);
// The key of a connected socket's peer; nothing when it has none.
std::optional<Address_Key> Peer_Key(int socket);
// The key of a textual IPv4 or IPv6 address; nothing when it is neither.
std::optional<Address_Key> Parse_Address_Key(const std::string& text);

struct Address_Key_Hash {
  std::size_t operator()(const Address_Key& key) const { return key.Hash(); }
};

}  // namespace Kalvern::Tolmane

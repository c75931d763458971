/*
 * Turns socket addresses, connected peers and text into Address_Key values. Every path ends in
 * Of_Ipv4 or Of_Ipv6, so a mapped IPv6 address and its IPv4 form give equal keys. Hash mixes the
 * stored bytes with the family for Address_Key_Hash.
 */
#include "server/admission/address_key.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace Kalvern::Tolmane {

Address_Key Address_Key::Of_Ipv4(std::uint32_t network_order) {
  Address_Key key;
  key.family_ = 4;
  // The bytes keep network order, so bytes 0..3 read as a.b.c.d. Bytes 4..7 stay zero.
  std::memcpy(key.bytes_.data(), &network_order, 4);
  return key;
}

Address_Key Address_Key::Of_Ipv6(const std::array<std::uint8_t, 16>& address) {
  static constexpr std::uint8_t Mapped_Prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  // Ten zero bytes then 0xff 0xff: the address is keyed by its last four bytes, giving the same
  // key as the plain IPv4 address.
  if (std::equal(address.begin(), address.begin() + 12, Mapped_Prefix)) {
    std::uint32_t ipv4 = 0;
    std::memcpy(&ipv4, address.data() + 12, 4);
    return Of_Ipv4(ipv4);
  }
  Address_Key key;
  key.family_ = 6;
  // Only the /64 is kept, so addresses differing only in their last 8 bytes share one key.
  std::copy(address.begin(), address.begin() + 8, key.bytes_.begin());
  return key;
}

std::string Address_Key::Image() const {
  char text[INET6_ADDRSTRLEN] = "?";
  if (family_ == 4) {
    in_addr value{};
    std::memcpy(&value.s_addr, bytes_.data(), 4);
    ::inet_ntop(AF_INET, &value, text, sizeof text);
    return text;
  }
  if (family_ == 6) {
    in6_addr value{};
    // The low 8 bytes stay zero, so the text ends in the /64 prefix's "::".
    std::memcpy(value.s6_addr, bytes_.data(), 8);
    ::inet_ntop(AF_INET6, &value, text, sizeof text);
    return std::string(text) + "/64";
  }
  return text;
}

std::size_t Address_Key::Hash() const {
  std::uint64_t value = 0;
  std::memcpy(&value, bytes_.data(), 8);
  // splitmix64's finaliser: addresses of one block differ in few bits.
  value ^= family_;
  value = (value ^ (value >> 30)) * 0xbf58476d1ce4e5b9ULL;
  value = (value ^ (value >> 27)) * 0x94d049bb133111ebULL;
  return static_cast<std::size_t>(value ^ (value >> 31));
}

std::optional<Address_Key> Key_Of(const sockaddr* address, socklen_t length) {
  if (address == nullptr) return std::nullopt;
  if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    sockaddr_in ipv4{};
    std::memcpy(&ipv4, address, sizeof ipv4);
    return Address_Key::Of_Ipv4(ipv4.sin_addr.s_addr);
  }
  if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 ipv6{};
    std::memcpy(&ipv6, address, sizeof ipv6);
    std::array<std::uint8_t, 16> bytes{};
    std::memcpy(bytes.data(), ipv6.sin6_addr.s6_addr, 16);
    return Address_Key::Of_Ipv6(bytes);
  }
  return std::nullopt;
}

std::optional<Address_Key> Peer_Key(int socket) {
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  if (::getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return std::nullopt;
  return Key_Of(reinterpret_cast<const sockaddr*>(&peer), length);
}

std::optional<Address_Key> Parse_Address_Key(const std::string& text) {
  in_addr ipv4{};
  if (::inet_pton(AF_INET, text.c_str(), &ipv4) == 1) return Address_Key::Of_Ipv4(ipv4.s_addr);
  in6_addr ipv6{};
  if (::inet_pton(AF_INET6, text.c_str(), &ipv6) == 1) {
    std::array<std::uint8_t, 16> bytes{};
    std::memcpy(bytes.data(), ipv6.s6_addr, 16);
    return Address_Key::Of_Ipv6(bytes);
  }
  return std::nullopt;
}

}  // namespace Kalvern::Tolmane

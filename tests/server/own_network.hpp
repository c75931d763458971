// A network namespace of the test process's own, with its loopback up, so
// that a test may use the game's fixed port whatever else runs on the machine.
#pragma once

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace Kalvern::Tolmane::Testing {

// Enters a fresh network namespace (the programs the test starts inherit it);
// false, changing nothing, without the rights for it.
inline bool Enter_Own_Network() {
  if (::unshare(CLONE_NEWNET) != 0) return false;
  const int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = probe >= 0 && ::ioctl(probe, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  up = up && ::ioctl(probe, SIOCSIFFLAGS, &request) == 0;
  if (probe >= 0) ::close(probe);
  return up;
}

}  // namespace Kalvern::Tolmane::Testing

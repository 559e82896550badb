#pragma once

// Moves the calling thread (and every thread and process it starts from then on) into a network
// namespace of its own with only the loopback interface, up: dial-up links (TUN interfaces) and
// servers that a test makes there are the test's own. Needs root and /dev/net/tun. Call it
// before the test starts threads.

#include <linux/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace brivel::testing {

// Empty when it worked; otherwise why not.
inline std::string EnterPrivateNetwork() {
  if (::geteuid() != 0) return "needs root for a network namespace of its own";
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) return "no /dev/net/tun for the links";
  if (::unshare(CLONE_NEWNET) != 0) return std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
  int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return "no socket in the new namespace";
  struct ifreq request {};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(sock, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  ok = ok && ::ioctl(sock, SIOCSIFFLAGS, &request) == 0;
  ::close(sock);
  return ok ? "" : "loopback cannot be brought up";
}

}  // namespace brivel::testing

#pragma once

// A network interface for tests of dial-up links: a TUN interface (point-to-point, like a PPP
// link) or a TAP interface (Ethernet) of a chosen name, which exists while this object holds its
// descriptor. Header-only: the stand-in pppd uses it too.

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace brivel::testing {

class TunLink {
 public:
  enum class Kind { kPointToPoint, kEthernet };

  TunLink() = default;
  // Makes the interface `name` ("ppp%d" lets the kernel choose the number), brought up when `up`.
  // Valid() tells whether it worked.
  TunLink(const std::string& name, bool up, Kind kind = Kind::kPointToPoint) {
    fd_ = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd_ < 0) return;
    struct ifreq request {};
    request.ifr_flags = static_cast<short>((kind == Kind::kPointToPoint ? IFF_TUN : IFF_TAP) | IFF_NO_PI);
    std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
    if (::ioctl(fd_, TUNSETIFF, &request) != 0) {
      Close();
      return;
    }
    name_ = request.ifr_name;
    if (up && !SetUp()) Close();
  }
  ~TunLink() { Close(); }
  TunLink(TunLink&& other) noexcept : fd_(other.fd_), name_(std::move(other.name_)) { other.fd_ = -1; }
  TunLink& operator=(TunLink&& other) noexcept {
    if (this != &other) {
      Close();
      fd_ = other.fd_;
      name_ = std::move(other.name_);
      other.fd_ = -1;
    }
    return *this;
  }
  TunLink(const TunLink&) = delete;
  TunLink& operator=(const TunLink&) = delete;

  bool Valid() const { return fd_ >= 0; }
  const std::string& Name() const { return name_; }

  // Without carrier an interface that is up is not running: a link still being made.
  bool SetCarrier(bool on) {
    int value = on ? 1 : 0;
    return ::ioctl(fd_, TUNSETCARRIER, &value) == 0;
  }

  // Hands the descriptor over; the interface lives until it is closed.
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

  // Closing the descriptor removes the interface.
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  bool SetUp() {
    int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) return false;
    struct ifreq request {};
    std::strncpy(request.ifr_name, name_.c_str(), IFNAMSIZ - 1);
    bool ok = ::ioctl(sock, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    ok = ok && ::ioctl(sock, SIOCSIFFLAGS, &request) == 0;
    ::close(sock);
    return ok;
  }

  int fd_ = -1;
  std::string name_;
};

}  // namespace brivel::testing

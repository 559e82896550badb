#pragma once

// Plain loopback sockets and waiting helpers for the component's tests. Every wait is bounded by
// kHangGuard so that a fault shows as a failure instead of a hung test; nothing here measures
// speed.

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "platform/os/files.h"

namespace brivel::test {

inline constexpr auto kHangGuard = std::chrono::seconds(120);

// Polls `done` every millisecond until it holds; false when the hang guard ran out.
inline bool WaitUntil(const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + kHangGuard;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A count that threads raise and the test waits on.
class Counter {
 public:
  void Add() {
    std::lock_guard lock(mutex_);
    ++count_;
    cv_.notify_all();
  }
  int Get() {
    std::lock_guard lock(mutex_);
    return count_;
  }
  bool WaitFor(int count) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, kHangGuard, [&] { return count_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int count_ = 0;
};

inline sockaddr_in LoopbackAddress(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

inline UniqueFd ConnectTo(std::uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address = LoopbackAddress(port);
  if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fd.Reset();
  return fd;
}

// A plain listening socket on 127.0.0.1 at a free port.
class RawListener {
 public:
  RawListener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address = LoopbackAddress(0);
    socklen_t length = sizeof address;
    if (::bind(fd_.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_.Get(), 8) != 0 ||
        ::getsockname(fd_.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      fd_.Reset();
      return;
    }
    port_ = ntohs(address.sin_port);
  }
  std::uint16_t Port() const { return port_; }
  UniqueFd Accept() {
    pollfd p{fd_.Get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kHangGuard).count())) != 1) return {};
    return UniqueFd(::accept4(fd_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
  }

 private:
  UniqueFd fd_;
  std::uint16_t port_ = 0;
};

inline bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads (a socket or a pipe) until `count` bytes, the peer's close or an error; bounded by the hang guard.
inline std::string ReadUpTo(int fd, size_t count) {
  std::string data;
  auto deadline = std::chrono::steady_clock::now() + kHangGuard;
  while (data.size() < count && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buffer[65536];
    ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, count - data.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buffer, static_cast<size_t>(n));
  }
  return data;
}

inline std::string ReadToEnd(int fd) { return ReadUpTo(fd, SIZE_MAX); }

// True once the peer has taken everything `sender` sent: the bytes were acknowledged (they sit
// in the receiver's queue) and the receiver's queue on `receiver` is empty again.
inline bool WaitUntilConsumed(int sender, int receiver) {
  return WaitUntil([&] {
    int unacknowledged = -1;
    int queued = -1;
    return ::ioctl(sender, SIOCOUTQ, &unacknowledged) == 0 && unacknowledged == 0 &&
           ::ioctl(receiver, FIONREAD, &queued) == 0 && queued == 0;
  });
}

}  // namespace brivel::test

#pragma once

// The connection step of the socket layer: a host name turned into addresses, and a TCP
// connection to the first address that takes it. Knows nothing of what goes over the connection.

#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/os/files.h"

namespace brivel {

// The longest a wait of the socket layer runs without giving the caller a turn: lookups,
// connection attempts, handshakes, sends and receives all wait in slices of at most this.
inline constexpr std::chrono::milliseconds kWaitSlice{20};

// One address a host name stands for, ready for connect().
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
};

// Turns a host name and port into addresses to try in order. An empty result means the name
// cannot be resolved. It runs on a helper thread and may outlive the socket that started it, so
// it must not refer to that socket.
using HostResolver = std::function<std::vector<SocketAddress>(const std::string& host, int port)>;

// The system resolver (getaddrinfo, IPv4 and IPv6, TCP).
std::vector<SocketAddress> SystemResolve(const std::string& host, int port);

// True when `host` is a literal IPv4 or IPv6 address (no lookup, no server name to send).
bool IsAddressLiteral(const std::string& host);

// Called about every kWaitSlice while a lookup or a connection attempt waits, on the waiting
// thread. It may throw; the wait then ends with that exception.
using WaitTick = std::function<void()>;

class SocketConnector {
 public:
  // Replaces the name lookup (tests simulate slow or failing lookups with it). An empty resolver
  // restores SystemResolve.
  void SetResolver(HostResolver resolver) { resolver_ = std::move(resolver); }

  // The addresses of `host`:`port`. A literal address is taken as it is; a name is looked up on a
  // helper thread while `tick` runs. Empty when the name cannot be resolved within `timeout_ms`
  // (zero or less: no limit of its own).
  std::vector<SocketAddress> LookUp(const std::string& host, int port, int timeout_ms,
                                    const WaitTick& tick) const;

  struct Connection {
    UniqueFd fd;    // connected and non-blocking; invalid when no address took the connection
    int error = 0;  // errno of the last failure (ETIMEDOUT when the time ran out)
  };
  // Tries `addresses` in order until one accepts, all within `timeout_ms` (zero or less: no limit
  // of its own), running `tick` while an attempt waits and `attempt` before each.
  Connection ConnectToAny(const std::vector<SocketAddress>& addresses, int port, int timeout_ms,
                          const WaitTick& tick, const std::function<void()>& attempt) const;

 private:
  HostResolver resolver_;
};

}  // namespace brivel

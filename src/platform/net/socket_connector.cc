/*
 * Turns a host name into socket addresses and opens a non-blocking TCP connection to the first one
 * that accepts. A name is looked up on a detached helper thread, which hands its result over
 * through a mutex-guarded block that both sides own; a literal address skips the thread. The
 * waiting caller sleeps in short slices and runs the tick between them. Connection attempts then
 * go through the addresses in order under one common deadline, and failure is reported as an empty
 * list or an errno value.
 */
#include "platform/net/socket_connector.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>

#include "platform/os/mutex.h"

namespace brivel {

namespace {

using Clock = std::chrono::steady_clock;

// Stores the port in network byte order. The cast keeps the low 16 bits, so 65536 would become 0
// and -1 would become 65535; ConnectToAny checks the original int for that reason.
void SetPort(SocketAddress& address, int port) {
  auto value = htons(static_cast<uint16_t>(port));
  if (address.storage.ss_family == AF_INET) {
    reinterpret_cast<sockaddr_in*>(&address.storage)->sin_port = value;
  } else if (address.storage.ss_family == AF_INET6) {
    reinterpret_cast<sockaddr_in6*>(&address.storage)->sin6_port = value;
  }
}

std::vector<SocketAddress> GetAddresses(const std::string& host, int port, int flags) {
  std::vector<SocketAddress> result;
  if (host.empty()) return result;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = flags;
  addrinfo* list = nullptr;
  // No service is passed, so the port is filled in by SetPort below. On failure there is no list
  // to free.
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0) return result;
  for (addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
    // A longer address would overrun `storage` in the memcpy.
    if (entry->ai_addrlen > sizeof(sockaddr_storage)) continue;
    if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) continue;
    SocketAddress address;
    std::memcpy(&address.storage, entry->ai_addr, entry->ai_addrlen);
    address.length = entry->ai_addrlen;
    SetPort(address, port);
    result.push_back(address);
  }
  ::freeaddrinfo(list);
  return result;
}

// Shared between a lookup's helper thread and the caller that waits for it; the helper may
// finish after the caller gave up waiting.
struct Lookup {
  Mutex mutex;
  CondVar done_signal;  // done set
  bool done GUARDED_BY(mutex) = false;
  std::vector<SocketAddress> result GUARDED_BY(mutex);
};

Clock::time_point Deadline(int timeout_ms) {
  // No limit becomes the latest possible time, so the callers' comparisons with now need no
  // special case.
  if (timeout_ms <= 0) return Clock::time_point::max();
  return Clock::now() + std::chrono::milliseconds(timeout_ms);
}

// Waits until `fd` is ready for `events` (0), `deadline` passes (ETIMEDOUT) or the wait fails
// (its errno), with `tick` between slices of at most kWaitSlice.
int WaitFor(int fd, short events, Clock::time_point deadline, const WaitTick& tick) {
  for (;;) {
    auto now = Clock::now();
    if (now >= deadline) return ETIMEDOUT;
    // The cast rounds down, so 1 is added: with 0.4 ms left poll gets 1 ms instead of 0 and does
    // not spin. The clamp comes before the narrowing to int, because an unlimited deadline leaves
    // far more milliseconds than an int holds.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
    pollfd entry{fd, events, 0};
    int ready = ::poll(&entry, 1, static_cast<int>(std::clamp<long long>(left, 1, kWaitSlice.count())));
    if (ready > 0) return 0;
    // An interrupted poll counts as an elapsed slice: the tick runs and the time left is worked
    // out anew.
    if (ready < 0 && errno != EINTR) return errno;
    if (tick) tick();
  }
}

}  // namespace

std::vector<SocketAddress> SystemResolve(const std::string& host, int port) {
  return GetAddresses(host, port, 0);
}

bool IsAddressLiteral(const std::string& host) {
  in6_addr v6;
  in_addr v4;
  return ::inet_pton(AF_INET, host.c_str(), &v4) == 1 || ::inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

std::vector<SocketAddress> SocketConnector::LookUp(const std::string& host, int port, int timeout_ms,
                                                   const WaitTick& tick) const {
  // A literal address needs no lookup and cannot block.
  std::vector<SocketAddress> literal = GetAddresses(host, port, AI_NUMERICHOST);
  if (!literal.empty() || host.empty()) return literal;

  // The thread gets its own copies of the resolver, host and port, since it may still run after
  // this call has returned.
  HostResolver resolver = resolver_ ? resolver_ : HostResolver(SystemResolve);
  auto lookup = std::make_shared<Lookup>();
  try {
    std::thread([lookup, resolver, host, port] {
      std::vector<SocketAddress> result;
      try {
        result = resolver(host, port);
      } catch (...) {
        // An exception leaving a thread's function would end the program, so it becomes an empty
        // result, the same as an unknown name.
        result.clear();
      }
      MutexLock lock(lookup->mutex);
      lookup->result = std::move(result);
      lookup->done = true;
      lookup->done_signal.NotifyAll();
    }).detach();
  } catch (const std::system_error&) {
    return resolver(host, port);  // no thread to spare: look up here, without the tick
  }

  const auto deadline = Deadline(timeout_ms);
  for (;;) {
    {
      // The lock ends with this block, before the tick runs, so the helper can store its result
      // meanwhile.
      MutexLock lock(lookup->mutex);
      auto until = std::min(deadline, Clock::now() + kWaitSlice);
      while (!lookup->done && lookup->done_signal.WaitUntil(lookup->mutex, until)) {
      }
      if (lookup->done) return std::move(lookup->result);
    }
    // Tested after `done`, so a result that arrives in the last slice still counts.
    if (Clock::now() >= deadline) return {};  // the helper finishes on its own
    if (tick) tick();
  }
}

SocketConnector::Connection SocketConnector::ConnectToAny(const std::vector<SocketAddress>& addresses,
                                                          int port, int timeout_ms, const WaitTick& tick,
                                                          const std::function<void()>& attempt) const {
  const auto deadline = Deadline(timeout_ms);
  Connection result;
  result.error = ETIMEDOUT;
  if (port < 0 || port > 65535) {
    result.error = EINVAL;
    return result;
  }
  for (const SocketAddress& address : addresses) {
    if (Clock::now() >= deadline) {
      result.error = ETIMEDOUT;
      break;
    }
    UniqueFd fd(::socket(address.storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.Valid()) {
      result.error = errno;
      continue;
    }
    if (attempt) attempt();
    int rc = ::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address.storage), address.length);
    // The attempt goes on in the background in both cases, also after EINTR; calling connect again
    // would not restart it.
    if (rc != 0 && (errno == EINPROGRESS || errno == EINTR)) {
      if (int waited = WaitFor(fd.Get(), POLLOUT, deadline, tick); waited != 0) {
        result.error = waited;
        continue;
      }
      // POLLOUT reports a failed attempt as well as a successful one; SO_ERROR tells which. Its
      // value goes into errno so that the check below serves immediate and delayed failures alike.
      int error = 0;
      socklen_t length = sizeof error;
      if (::getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
      rc = error == 0 ? 0 : -1;
      errno = error;
    }
    if (rc != 0) {
      result.error = errno;
      continue;
    }
    result.fd = std::move(fd);
    result.error = 0;
    return result;
  }
  return result;
}

}  // namespace brivel

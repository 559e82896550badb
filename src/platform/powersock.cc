/*
 * Connects to a TCP server, sends text and cuts the received bytes into lines, while an event hook
 * keeps running on the calling thread. Connect resolves the host on a helper thread, tries the
 * addresses in turn and then switches the socket to blocking calls with short timeouts. Write and
 * FillBuffer loop over such calls and run the hook between them. ReadLn takes lines from a buffer
 * in which begin_ <= scan_ <= end_, and calls FillBuffer only when no complete line is there.
 * Disconnect raises generation_, by which a wait learns that the hook ended its connection.
 */
#include "platform/powersock.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace brivel {

namespace {

using Clock = std::chrono::steady_clock;

// The size Connect starts with. Disconnect keeps a buffer of this size for the next connection and
// frees one that has grown.
constexpr size_t kInitialBuffer = 256 * 1024;
// Below this much free space at the end of the buffer, unread bytes move to its front (or the
// buffer grows) before the next receive, so that every receive can take a large chunk.
constexpr size_t kMinFreeSpace = 64 * 1024;

std::string SystemText(int error) { return std::system_category().message(error); }

// Needed because getaddrinfo is called without a service and leaves the port unset. The cast keeps
// 16 bits only; ConnectTo turns away ports outside 0 to 65535 before they are used.
void SetPort(SocketAddress& address, int port) {
  auto value = htons(static_cast<uint16_t>(port));
  if (address.storage.ss_family == AF_INET) {
    reinterpret_cast<sockaddr_in*>(&address.storage)->sin_port = value;
  } else if (address.storage.ss_family == AF_INET6) {
    reinterpret_cast<sockaddr_in6*>(&address.storage)->sin6_port = value;
  }
}

// A failed lookup and an empty host both give an empty list. With AI_NUMERICHOST in flags only
// literal addresses succeed, and no name service is asked.
std::vector<SocketAddress> GetAddresses(const std::string& host, int port, int flags) {
  std::vector<SocketAddress> result;
  if (host.empty()) return result;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = flags;
  addrinfo* list = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0) return result;
  for (addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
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

// Shared between a lookup's helper thread and the socket that waits for it; the helper may
// finish after the socket gave up waiting.
struct Lookup {
  std::mutex mutex;
  std::condition_variable done_signal;
  bool done = false;
  std::vector<SocketAddress> result;
};

}  // namespace

std::vector<SocketAddress> SystemResolve(const std::string& host, int port) {
  return GetAddresses(host, port, 0);
}

TPowersock::TPowersock() = default;

TPowersock::~TPowersock() = default;

void TPowersock::SetHostResolver(HostResolver resolver) { resolver_ = std::move(resolver); }

void TPowersock::Report(const std::string& text) {
  if (ReportLevel > 0 && OnStatus) OnStatus(*this, text);
}

void TPowersock::RunEvents() {
  RunHook(ProcessEvents);
  // Taken after the hook returns, so that a slow hook does not make the next run due at once.
  last_events_ = Clock::now();
}

// Counted from the moment of the call: LookUp and ConnectTo each ask for their own, so each gets
// the full TimeOut. time_point::max() stands for no limit and is only compared, never added to.
Clock::time_point TPowersock::Deadline() const {
  if (TimeOut <= 0) return Clock::time_point::max();
  return Clock::now() + std::chrono::milliseconds(TimeOut);
}

// True means that poll reported something, which may also be an error or hang-up; the caller has
// to find out how the attempt ended.
bool TPowersock::WaitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    auto now = Clock::now();
    if (now - last_events_ >= kEventInterval) {
      RunEvents();
      now = Clock::now();
    }
    if (now >= deadline) return false;
    auto until = std::min(deadline, last_events_ + kEventInterval);
    // The cast rounds down, so one is added: with 0.4 ms left the wait is 1 ms rather than 0,
    // which would spin, and 19.4 ms become 20.
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count() + 1;
    pollfd entry{fd, events, 0};
    int ready = ::poll(&entry, 1, static_cast<int>(std::clamp<long long>(wait, 1, 1000)));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) {
      throw ESocketError(SocketFault::kIo, "waiting for a connection failed: " + SystemText(errno));
    }
  }
}

std::vector<SocketAddress> TPowersock::LookUp(const std::string& host, int port) {
  // A literal address needs no lookup and cannot block.
  std::vector<SocketAddress> literal = GetAddresses(host, port, AI_NUMERICHOST);
  if (!literal.empty() || host.empty()) return literal;

  // The helper gets copies of the resolver, host and port, and shares ownership of the Lookup. It
  // refers to nothing in the socket, which may be gone before the helper ends.
  HostResolver resolver = resolver_ ? resolver_ : HostResolver(SystemResolve);
  auto lookup = std::make_shared<Lookup>();
  try {
    std::thread([lookup, resolver, host, port] {
      std::vector<SocketAddress> result;
      // An exception that left the thread's function would end the whole process; a throwing
      // resolver counts as a name not found.
      try {
        result = resolver(host, port);
      } catch (...) {
        result.clear();
      }
      std::lock_guard lock(lookup->mutex);
      lookup->result = std::move(result);
      lookup->done = true;
      lookup->done_signal.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return resolver(host, port);  // no thread to spare: look up here, without the hook
  }

  const auto deadline = Deadline();
  for (;;) {
    {
      // This scope ends before RunEvents, so that the helper can deliver its result while the hook
      // runs.
      std::unique_lock lock(lookup->mutex);
      auto until = std::min(deadline, Clock::now() + kEventInterval);
      // The condition is tested once more when the time is up, so a result that arrives at the
      // last moment is still used.
      if (lookup->done_signal.wait_until(lock, until, [&] { return lookup->done; })) {
        return std::move(lookup->result);
      }
    }
    if (Clock::now() >= deadline) return {};  // the helper finishes on its own
    RunEvents();
  }
}

std::vector<SocketAddress> TPowersock::Resolve() {
  bool retried = false;
  for (;;) {
    // A copy, so that the error below names the host that was looked up even if the handler has
    // changed Host.
    const std::string host = Host;
    Report("Resolving " + host);
    std::vector<SocketAddress> addresses = LookUp(host, Port);
    if (!addresses.empty()) return addresses;
    bool handled = false;
    if (OnInvalidHost) OnInvalidHost(handled);
    if (handled && !retried) {
      retried = true;
      continue;
    }
    throw ESocketError(SocketFault::kInvalidHost, "cannot resolve host \"" + host + "\"");
  }
}

void TPowersock::ConnectTo(const std::vector<SocketAddress>& addresses, const std::string& peer) {
  const auto deadline = Deadline();
  int last_error = ETIMEDOUT;
  // EINVAL keeps the loop from running at all. Without this, port 70000 would be cut to 16 bits
  // and the connection would go to port 4464.
  if (Port < 0 || Port > 65535) last_error = EINVAL;
  for (size_t i = 0; i < addresses.size() && last_error != EINVAL; ++i) {
    if (Clock::now() >= deadline) {
      last_error = ETIMEDOUT;
      break;
    }
    const SocketAddress& address = addresses[i];
    // Non-blocking, so that connect returns at once and the waiting is done in WaitFor, where the
    // hook runs. On each continue below, the descriptor closes as fd leaves scope.
    UniqueFd fd(::socket(address.storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.Valid()) {
      last_error = errno;
      continue;
    }
    Report("Connecting to " + peer);
    int rc = ::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address.storage), address.length);
    // In both cases the attempt goes on in the kernel, so its end is awaited instead of calling
    // connect again.
    if (rc != 0 && (errno == EINPROGRESS || errno == EINTR)) {
      if (!WaitFor(fd.Get(), POLLOUT, deadline)) {
        last_error = ETIMEDOUT;
        continue;
      }
      int error = 0;
      socklen_t length = sizeof error;
      // A refused connection makes the socket writable too; only SO_ERROR tells success from
      // failure. The value goes back into errno so that the check below serves immediate and
      // delayed failures alike.
      if (::getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
      rc = error == 0 ? 0 : -1;
      errno = error;
    }
    if (rc != 0) {
      last_error = errno;
      continue;
    }
    // From here on the socket blocks, but never longer than kEventInterval per call, so that
    // the hook keeps running while data is awaited.
    int on = 1;
    ::setsockopt(fd.Get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // 20 ms become 20000 in the microseconds field. The seconds field is fixed at 0, so
    // kEventInterval has to stay below one second.
    timeval interval{0, static_cast<suseconds_t>(
                            std::chrono::microseconds(kEventInterval).count())};
    ::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVTIMEO, &interval, sizeof interval);
    ::setsockopt(fd.Get(), SOL_SOCKET, SO_SNDTIMEO, &interval, sizeof interval);
    ::fcntl(fd.Get(), F_SETFL, ::fcntl(fd.Get(), F_GETFL) & ~O_NONBLOCK);
    // Stored only now that the socket is fully set up, so Connected() is false throughout the
    // attempt, also for the hook and the handlers.
    fd_ = std::move(fd);
    return;
  }
  Report("Connection to " + peer + " failed");
  if (OnConnectionFailed) OnConnectionFailed(*this);
  throw ESocketError(SocketFault::kConnectionFailed,
                     "cannot connect to " + peer + ": " + SystemText(last_error));
}

void TPowersock::Connect() {
  if (fd_.Valid()) {
    throw ESocketError(SocketFault::kAlreadyConnected, "already connected to " + peer_);
  }
  std::vector<SocketAddress> addresses = Resolve();
  // Built after Resolve, because OnInvalidHost may have changed Host.
  const std::string peer = Host + ":" + std::to_string(Port);
  ConnectTo(addresses, peer);
  peer_ = peer;
  if (buffer_.size() != kInitialBuffer) buffer_.Reset(kInitialBuffer);
  begin_ = scan_ = end_ = 0;
  peer_closed_ = false;
  pending_errno_ = 0;
  Report("Connected to " + peer_);
}

void TPowersock::Disconnect() {
  ++generation_;
  if (!fd_.Valid()) return;
  fd_.Reset();
  begin_ = scan_ = end_ = 0;
  discarded_ = 0;
  peer_closed_ = false;
  pending_errno_ = 0;
  if (buffer_.size() > kInitialBuffer) buffer_.Reset(0);
  Report("Closed the connection to " + peer_);
}

// Compares generations instead of testing fd_: a hook that disconnects and connects again leaves a
// valid descriptor, but of another connection. The caller must have read generation_ before its
// first wait.
void TPowersock::EventsIfDue(unsigned generation, bool waited) {
  if (!waited && Clock::now() - last_events_ < kEventInterval) return;
  RunEvents();
  if (generation != generation_) {
    throw ESocketError(SocketFault::kNotConnected, "connection closed during a wait");
  }
}

void TPowersock::Write(const std::string& text) {
  if (!fd_.Valid()) throw ESocketError(SocketFault::kNotConnected, "not connected");
  const unsigned generation = generation_;
  size_t sent = 0;
  while (sent < text.size()) {
    // Checked by the clock before every send, because a peer that reads quickly lets no send time
    // out and the hook would otherwise starve during a long text.
    EventsIfDue(generation, false);
    // Blocks for at most kEventInterval (SO_SNDTIMEO).
    ssize_t n = ::send(fd_.Get(), text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      EventsIfDue(generation, true);
    } else {
      throw ESocketError(SocketFault::kIo, "sending to " + peer_ + " failed: " + SystemText(errno));
    }
  }
}

// Frees the old block before allocating, so that both are never held together. If the allocation
// throws, the buffer is left empty with size 0.
void ReceiveBuffer::Reset(size_t size) {
  data_.reset();
  size_ = 0;
  if (size > 0) data_ = std::make_unique_for_overwrite<char[]>(size);
  size_ = size;
}

// Allocates before it changes anything, so a failure leaves the old bytes intact; ReceiveAhead
// relies on this. keep must not exceed the old or the new size.
void ReceiveBuffer::Grow(size_t size, size_t keep) {
  std::unique_ptr<char[]> fresh = std::make_unique_for_overwrite<char[]>(size);
  if (keep > 0) std::memcpy(fresh.get(), data_.get(), keep);
  data_ = std::move(fresh);
  size_ = size;
}

// Changes the indices and discarded_ together, so that UnreadOffset stays the same. With a buffer
// of 262144, begin_ 190000 and end_ 200000, only 62144 bytes are free: the 10000 unread bytes move
// to the front, discarded_ rises by 190000 and 252144 bytes become free.
void TPowersock::MakeRoom() {
  if (begin_ == end_) {
    discarded_ += end_;
    begin_ = scan_ = end_ = 0;
  }
  if (buffer_.size() - end_ < kMinFreeSpace) {
    if (begin_ > 0) {
      discarded_ += begin_;
      std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      scan_ -= begin_;
      begin_ = 0;
    }
    // Still short of space: a long line fills the buffer, so it grows (ReadLn's length limit
    // bounds how far).
    if (buffer_.size() - end_ < kMinFreeSpace) {
      // begin_ is 0 here, so the first end_ bytes are exactly the unread ones. An empty buffer
      // grows to kInitialBuffer, a larger one doubles.
      buffer_.Grow(std::max(buffer_.size() * 2, kInitialBuffer), end_);
    }
  }
}

void TPowersock::ReceiveAhead(size_t limit) noexcept {
  if (!fd_.Valid() || peer_closed_ || pending_errno_ != 0) return;
  try {
    // Tested before each receive, which may fill all the free space, so the unread bytes can end
    // up above limit.
    while (end_ - begin_ < limit) {
      MakeRoom();
      ssize_t n = ::recv(fd_.Get(), buffer_.data() + end_, buffer_.size() - end_, MSG_DONTWAIT);
      if (n > 0) {
        end_ += static_cast<size_t>(n);
      } else if (n == 0) {
        peer_closed_ = true;
        return;
      } else if (errno != EINTR) {
        if (errno != EAGAIN && errno != EWOULDBLOCK) pending_errno_ = errno;
        return;
      }
    }
  } catch (const std::bad_alloc&) {
    // No room for more: the rest stays with the connection until it is read.
  }
}

void TPowersock::FillBuffer() {
  MakeRoom();
  // Comes up only once the complete lines in the buffer are used up. The value is not cleared
  // here, so further reads fail the same way until Disconnect or a new Connect.
  if (pending_errno_ != 0) {
    throw ESocketError(SocketFault::kIo,
                       "receiving from " + peer_ + " failed: " + SystemText(pending_errno_));
  }
  const unsigned generation = generation_;
  for (;;) {
    EventsIfDue(generation, false);
    // Blocks for at most kEventInterval (SO_RCVTIMEO).
    ssize_t n = ::recv(fd_.Get(), buffer_.data() + end_, buffer_.size() - end_, 0);
    if (n > 0) {
      end_ += static_cast<size_t>(n);
      return;
    }
    if (n == 0) {
      peer_closed_ = true;
      return;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      EventsIfDue(generation, true);
      continue;
    }
    throw ESocketError(SocketFault::kIo, "receiving from " + peer_ + " failed: " + SystemText(errno));
  }
}

void TPowersock::ReadLn(std::string& line, size_t max_length) {
  if (!fd_.Valid()) throw ESocketError(SocketFault::kNotConnected, "not connected");
  for (;;) {
    // Fetched again in each round, because FillBuffer may have replaced the block.
    const char* data = buffer_.data();
    if (scan_ < end_) {
      const void* lf = std::memchr(data + scan_, '\n', end_ - scan_);
      if (lf != nullptr) {
        // Counts the LF: with begin_ 10 and the LF at index 13 the length is 4.
        size_t length = static_cast<size_t>(static_cast<const char*>(lf) - (data + begin_)) + 1;
        if (length > max_length) break;
        line.assign(data + begin_, length);
        begin_ += length;
        scan_ = begin_;
        return;
      }
      // The next search starts at the new bytes, so a long line that arrives in pieces is not
      // searched from its start each time.
      scan_ = end_;
    }
    // With max_length 5, five bytes without an LF are already too many, as the LF would be the
    // sixth.
    if (end_ - begin_ >= max_length) break;
    // Tested after the search, so that complete lines still in the buffer are handed out before
    // the end is reported.
    if (peer_closed_) {
      if (begin_ == end_) {
        throw ESocketError(SocketFault::kClosed, "connection closed by " + peer_);
      }
      line.assign(data + begin_, end_ - begin_);
      begin_ = scan_ = end_;
      return;
    }
    FillBuffer();
    if (!fd_.Valid()) throw ESocketError(SocketFault::kNotConnected, "not connected");
  }
  throw ESocketError(SocketFault::kLineTooLong,
                     "line from " + peer_ + " longer than " + std::to_string(max_length) + " bytes");
}

std::string TPowersock::ReadLn() {
  std::string line;
  ReadLn(line, kDefaultMaxLine);
  return line;
}

}  // namespace brivel

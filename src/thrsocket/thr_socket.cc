// The socket operations of TThrSocket: open, bind, connect, send and receive, lines and files.
// The threads (listening, connections) and the lifetimes of connection objects are in
// socket_threads.cc.

#include "thrsocket/thr_socket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <string_view>

#include "platform/os/component_registry.h"
#include "thrsocket/base64_encode.h"

namespace brivel {

namespace {

// Wraps the socket calls around one descriptor, which is -1 while no socket is open. Incoming
// bytes go from receive through a buffer to GetLine; outgoing text goes from SendLine through
// SendString to send, and both line calls report to the owner's OnCommunication. The buffer
// belongs to GetLine alone: a direct receive does not see bytes that GetLine has already fetched.
// close stops listening and destroys the connections before it releases the descriptor.
constexpr std::int32_t kNoLimit = -2;
// Base64 turns 3 bytes into 4 characters, so 57 bytes fill a line of 76.
constexpr size_t kBytesPerBase64Line = 57;
constexpr auto kSendRetryPause = std::chrono::milliseconds(100);

// Waits until `fd` is writable after a connect that a signal interrupted; the connect's outcome.
int FinishInterruptedConnect(int fd) {
  pollfd p{fd, POLLOUT, 0};
  int r;
  do {
    r = ::poll(&p, 1, -1);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return -1;
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return -1;
  if (error != 0) {
    errno = error;
    return -1;
  }
  return 0;
}

}  // namespace

// owner_socket_ is null when there is no owner or it is not a TThrSocket; ReportLine then does
// nothing.
TThrSocket::TThrSocket(TComponent* AOwner)
    : TComponent(AOwner), owner_socket_(dynamic_cast<TThrSocket*>(AOwner)) {}

TThrSocket::~TThrSocket() {
  // Returns at once when the handle is already -1, so the two steps below cannot rely on it.
  close();
  // A listening thread that ended by itself, and connection objects of a component whose socket
  // was closed some other way.
  StopListening();
  DestroyConnections();
}

std::int32_t TThrSocket::socket(int type, int protocol, int family) {
  if (Handle() >= 0) close();
  int fd = ::socket(family, type | SOCK_CLOEXEC, protocol);
  handle_.store(fd < 0 ? -1 : fd);
  return fd < 0 ? -1 : 0;
}

// A null address binds all interfaces; otherwise only a dotted IPv4 address is accepted, not a
// host name. With port 0 the system chooses one, which LocalPort then returns.
std::int32_t TThrSocket::bind(std::uint16_t port, const char* address) {
  sockaddr_in local{};
  local.sin_family = AF_INET;
  if (address != nullptr) {
    if (::inet_pton(AF_INET, address, &local.sin_addr) != 1) {
      errno = EINVAL;
      return -1;
    }
  } else {
    local.sin_addr.s_addr = htonl(INADDR_ANY);
  }
  local.sin_port = htons(port);
  return ::bind(Handle(), reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 ? 0 : -1;
}

std::int32_t TThrSocket::listen(std::int32_t backlog) { return ::listen(Handle(), backlog); }

std::int32_t TThrSocket::accept(TThrSocket& target, sockaddr* address, socklen_t* length) {
  int fd;
  do {
    fd = ::accept4(Handle(), address, length, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  // Closing the target's old socket may change errno, so accept's own error is kept and restored.
  // The old socket is closed even when accept failed.
  int error = errno;
  if (target.Handle() >= 0) target.close();
  target.handle_.store(fd < 0 ? -1 : fd);
  errno = error;
  return fd < 0 ? -1 : 0;
}

std::int32_t TThrSocket::connect(const char* host, std::uint16_t port) {
  if (host == nullptr) {
    errno = EINVAL;
    return -1;
  }
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  // A dotted address is used directly; anything else is looked up as a host name, and the first
  // IPv4 answer is taken.
  if (::inet_pton(AF_INET, host, &remote.sin_addr) != 1) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* answer = nullptr;
    if (::getaddrinfo(host, nullptr, &hints, &answer) != 0 || answer == nullptr) {
      errno = EINVAL;
      return -1;
    }
    remote.sin_addr = reinterpret_cast<const sockaddr_in*>(answer->ai_addr)->sin_addr;
    ::freeaddrinfo(answer);
  }
  remote.sin_port = htons(port);
  int fd = Handle();
  if (::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0) return 0;
  if (errno == EINTR) return FinishInterruptedConnect(fd);
  return -1;
}

// Opens and binds but does not listen. When bind fails the socket is closed again, and errno still
// tells why bind failed.
std::int32_t TThrSocket::create(std::uint16_t port, int type, const char* address) {
  // The socket layer needs no start-up; the connection lock exists with the object.
  bInitialized.store(true);
  if (socket(type, 0, AF_INET) != 0) return -1;
  if (bind(port, address) == 0) return 0;
  int error = errno;
  close();
  errno = error;
  return -1;
}

void TThrSocket::close() {
  if (Handle() < 0) return;
  // Listening stops first, so that no new connection appears while the existing ones are
  // destroyed.
  StopListening();
  DestroyConnections();
  CloseHandle();
  // Bytes buffered from this socket must not be handed out as the next socket's data.
  fill_ = 0;
  position_ = 0;
}

void TThrSocket::CloseHandle() {
  MutexLock lock(handle_mutex_);
  int fd = handle_.exchange(-1);
  if (fd >= 0) ::close(fd);
}

void TThrSocket::WakeHandle() {
  MutexLock lock(handle_mutex_);
  int fd = handle_.load();
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

std::int32_t TThrSocket::send(const void* data, std::int32_t length, int flags) {
  if (length < 0) {
    errno = EINVAL;
    return -1;
  }
  ssize_t n;
  do {
    // MSG_NOSIGNAL turns a send to a closed peer into an EPIPE error instead of a SIGPIPE that
    // would end the process.
    n = ::send(Handle(), data, static_cast<size_t>(length), flags | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return static_cast<std::int32_t>(n);
}

std::int32_t TThrSocket::receive(void* buffer, std::int32_t length, int flags) {
  if (length < 0) {
    errno = EINVAL;
    return -1;
  }
  ssize_t n;
  do {
    n = ::recv(Handle(), buffer, static_cast<size_t>(length), flags);
  } while (n < 0 && errno == EINTR);
  return static_cast<std::int32_t>(n);
}

// Returns how many of the three conditions hold: 0 after a timeout, 1 for an idle connected socket
// with room to send, 2 once data has arrived as well.
std::int32_t TThrSocket::select(long seconds, long microseconds) {
  using std::chrono::steady_clock;
  int fd = Handle();
  if (fd < 0) {
    errno = EBADF;
    return -1;
  }
  if (seconds < 0 || microseconds < 0) {
    errno = EINVAL;
    return -1;
  }
  // Far enough for any caller, near enough that the clock arithmetic cannot overflow.
  constexpr long kLongestWait = 100L * 365 * 24 * 3600;
  auto wait = std::chrono::seconds(std::min(seconds, kLongestWait)) +
              std::chrono::microseconds(std::min(microseconds, kLongestWait));
  auto deadline = steady_clock::now() + wait;
  pollfd p{fd, POLLIN | POLLPRI | POLLOUT, 0};
  int r;
  for (;;) {
    // Recomputed after each signal, so interruptions do not lengthen the wait; past the deadline
    // it is zero and ppoll only checks once.
    auto left = std::max(deadline - steady_clock::now(), steady_clock::duration::zero());
    auto whole = std::chrono::duration_cast<std::chrono::seconds>(left);
    timespec timeout{static_cast<time_t>(whole.count()),
                     static_cast<long>(std::chrono::nanoseconds(left - whole).count())};
    r = ::ppoll(&p, 1, &timeout, nullptr);
    if (r >= 0 || errno != EINTR) break;
  }
  if (r <= 0) return r < 0 ? -1 : 0;
  if (p.revents & POLLNVAL) {
    errno = EBADF;
    return -1;
  }
  // Counted the way select(2) sorts poll conditions into its three sets.
  bool readable = p.revents & (POLLIN | POLLRDNORM | POLLRDBAND | POLLHUP | POLLERR);
  bool writable = p.revents & (POLLOUT | POLLWRNORM | POLLWRBAND | POLLERR);
  bool in_error = p.revents & POLLPRI;
  return static_cast<std::int32_t>(readable) + writable + in_error;
}

// Returns the number of bytes sent, which is less than the text's length after a lasting error. A
// full send buffer is retried after a pause, with no limit on the retries.
std::int32_t TThrSocket::SendString(const std::string& text) {
  std::string_view rest(text.c_str());  // up to the first NUL byte
  size_t sent = 0;
  while (sent < rest.size()) {
    size_t chunk = std::min<size_t>(rest.size() - sent, INT32_MAX);
    std::int32_t n = send(rest.data() + sent, static_cast<std::int32_t>(chunk), 0);
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else if (n < 0 && errno != EWOULDBLOCK && errno != EAGAIN && errno != ENOBUFS) {
      break;
    }
    if (sent < rest.size()) std::this_thread::sleep_for(kSendRetryPause);
  }
  return static_cast<std::int32_t>(std::min<size_t>(sent, INT32_MAX));
}

void TThrSocket::ReportLine(std::string& line) {
  if (owner_socket_ == nullptr || !owner_socket_->OnCommunication) return;
  std::int32_t retval = 0;
  owner_socket_->OnCommunication(this, user_data_, line, &retval);
}

std::int32_t TThrSocket::SendLine(const std::string& line) {
  // The handler may change the text it is given; the copy keeps such changes out of what is sent.
  std::string copy = line;
  ReportLine(copy);
  return SendString(line + "\r\n");
}

// Returns 0 when a line could not be sent whole, and 1 at the end of the file, at the limit or on
// a read error. limit counts lines: with 1 and 100 bytes, the first 57 are sent and the other 43
// are read but not sent.
std::int32_t TThrSocket::SendBinaryFile(int fd, std::int32_t limit) {
  for (;;) {
    char chunk[kBytesPerBase64Line];
    size_t got = 0;
    // Short reads (pipes) are filled up so that only the last line is shorter than 76.
    while (got < sizeof chunk) {
      ssize_t n = ::read(fd, chunk + got, sizeof chunk - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return 1;
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    if (limit != kNoLimit) {
      if (limit <= 0) return 1;
      --limit;
    }
    if (got == 0) return 1;
    std::string encoded = EncodeBase64(std::string_view(chunk, got));
    // SendLine's count includes CR LF, hence the 2: a full line must give 78.
    if (SendLine(encoded) != static_cast<std::int32_t>(encoded.size()) + 2) return 0;
  }
}

// Appends to line without clearing it. Returns 0 for a whole line, -1 when the peer closed, -2 on
// a receive error and -3 at the length limit; in the failing cases line keeps what was read so
// far. CR is dropped wherever it stands.
std::int32_t TThrSocket::GetLine(std::string& line) {
  std::int32_t kept = 0;
  for (;;) {
    if (position_ == fill_) {
      std::int32_t n = receive(buffer_, sizeof buffer_, 0);
      if (n <= 0) {
        fill_ = 0;
        position_ = 0;
        return n == 0 ? -1 : -2;
      }
      fill_ = n;
      position_ = 0;
    }
    const char c = buffer_[position_];
    if (c == '\n') {
      ++position_;
      break;
    }
    if (c != '\r') {
      if (MaxLineLength > 0 && kept >= MaxLineLength) return -3;  // `c` stays unread
      line += c;
      ++kept;
    }
    ++position_;
  }
  // The handler gets the caller's own string, so its changes are what the caller sees.
  ReportLine(line);
  return 0;
}

std::int32_t TThrSocket::blockingmode() {
  int off = 0;
  return ::ioctl(Handle(), FIONBIO, &off);
}

std::int32_t TThrSocket::nonblockingmode() {
  int on = 1;
  return ::ioctl(Handle(), FIONBIO, &on);
}

// Counts what waits in the system's receive queue, not what GetLine has already buffered.
std::int32_t TThrSocket::bytes() {
  int count = 0;
  if (::ioctl(Handle(), FIONREAD, &count) != 0) return -1;
  return count;
}

std::uint16_t TThrSocket::LocalPort() const {
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (::getsockname(Handle(), reinterpret_cast<sockaddr*>(&local), &length) != 0) return 0;
  return ntohs(local.sin_port);
}

void Register() {
  RegisterComponent("Internet", "TThrSocket");
  RegisterComponent("Internet", "CSocketThread");
}

}  // namespace brivel

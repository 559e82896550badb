#include "platform/net/transport.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <system_error>

#include "platform/net/socket_connector.h"
#include "platform/net/socket_error.h"

namespace brivel {

PlainTransport::PlainTransport(UniqueFd fd, std::string peer) : fd_(std::move(fd)), peer_(std::move(peer)) {
  // Blocking calls, each bounded by kWaitSlice: one recv takes a whole chunk without a poll first.
  int on = 1;
  ::setsockopt(fd_.Get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  timeval slice{0, static_cast<suseconds_t>(std::chrono::microseconds(kWaitSlice).count())};
  ::setsockopt(fd_.Get(), SOL_SOCKET, SO_RCVTIMEO, &slice, sizeof slice);
  ::setsockopt(fd_.Get(), SOL_SOCKET, SO_SNDTIMEO, &slice, sizeof slice);
  ::fcntl(fd_.Get(), F_SETFL, ::fcntl(fd_.Get(), F_GETFL) & ~O_NONBLOCK);
}

size_t PlainTransport::Send(const char* data, size_t size) {
  ssize_t n = ::send(fd_.Get(), data, size, MSG_NOSIGNAL);
  if (n >= 0) return static_cast<size_t>(n);
  if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return 0;
  throw ESocketError(SocketFault::kIo,
                     "sending to " + peer_ + " failed: " + std::system_category().message(errno));
}

Received PlainTransport::Receive(char* data, size_t size, bool wait) {
  if (size == 0) return {};
  ssize_t n = ::recv(fd_.Get(), data, size, wait ? 0 : MSG_DONTWAIT);
  if (n > 0) return {static_cast<size_t>(n), false};
  if (n == 0) return {0, true};
  if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return {};
  throw ESocketError(SocketFault::kIo,
                     "receiving from " + peer_ + " failed: " + std::system_category().message(errno));
}

}  // namespace brivel

/*
 * Runs scripted test servers on loopback: a thread accepts one connection at a time and hands each
 * to the session function as a Peer. Bytes from the client pass through Receive or Drain into
 * Take, which records them and fills the buffer ReadLine cuts lines from; replies leave through
 * SendRaw. With TLS, OpenSSL works on two memory buffers instead of the socket, so the same
 * polling code moves plain and encrypted bytes. The server's mutex guards the records, the release
 * count and the stop flag, which the test's thread shares with the server's. Stop sets the flag,
 * makes the eventfd readable and joins before closing descriptors.
 */
#include "testsupport/loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace brivel::testsupport {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The longest a poll in Receive, SendRaw or Run sleeps before the stop flag and the lifetime are
// looked at again. Stop also wakes these polls through the eventfd, but the end of the lifetime
// has no wake-up of its own and is noticed up to one slice late.
constexpr milliseconds kPollSlice{100};
constexpr milliseconds kReleaseSlice{2};
constexpr milliseconds kDrainQuiet{100};
constexpr std::chrono::seconds kDrainLimit{2};

// Binds a TCP socket to the loopback address of `family` on an ephemeral port.
int BindLoopback(LoopbackServer::Family family, int* port) {
  // `port` is read and written: 0 lets the kernel choose, and the port actually bound is stored
  // back. Returns -1 on failure, for instance where the machine has no IPv6, which is how
  // IPv6Available finds out.
  bool v6 = family == LoopbackServer::Family::kIPv6;
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  // A port asked for may have been the listening port of a server just stopped, whose
  // connections are still closing: they take the option from their listener, so every listener
  // sets it.
  const int reuse = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  sockaddr_storage storage{};
  socklen_t length;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    a->sin6_port = htons(static_cast<uint16_t>(*port));
    length = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&storage);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a->sin_port = htons(static_cast<uint16_t>(*port));
    length = sizeof *a;
  }
  // getsockname overwrites `storage` with the bound address, so the port read below is the real
  // one even when 0 was asked for.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
    ::close(fd);
    return -1;
  }
  *port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                   : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
  return fd;
}

}  // namespace

// --- ServerTls ---

ServerTls::ServerTls(const std::string& cert_file, const std::string& key_file) {
  ctx_ = SSL_CTX_new(TLS_server_method());
  if (ctx_ == nullptr || SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION) != 1 ||
      SSL_CTX_use_certificate_chain_file(ctx_, cert_file.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx_, key_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(ctx_) != 1) {
    ERR_clear_error();
    // The destructor does not run for an object whose constructor throws, so the context is freed
    // here.
    if (ctx_) SSL_CTX_free(ctx_);
    throw std::runtime_error("cannot load the server certificate " + cert_file);
  }
}

ServerTls::~ServerTls() { SSL_CTX_free(ctx_); }

// --- Peer ---

Peer::~Peer() {
  if (ssl_) SSL_free(ssl_);
}

// Takes the server's mutex, so code that already holds it tests the flag directly, as Pause and
// WaitForRelease do.
bool Peer::Stopping() const {
  MutexLock lock(server_.mutex_);
  return server_.stopping_ || Clock::now() >= server_.end_of_life_;
}

// True means "carry on", not "data arrived": a timeout or an interrupted call gives true as well.
// The client's socket is looked at before the stop state, so bytes that are already there are
// still taken in and recorded during a stop.
bool Peer::Receive(milliseconds wait) {
  pollfd entries[2] = {{fd_, POLLIN, 0}, {server_.wake_fd_, POLLIN, 0}};
  int ready = ::poll(entries, 2, static_cast<int>(wait.count()));
  if (ready < 0) return errno == EINTR;
  if (entries[0].revents != 0) {
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n > 0) {
      Take(chunk, static_cast<size_t>(n));
      return !client_closed_;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
    // 0 is the client's orderly close; any other error, such as a reset, is treated the same way.
    client_closed_ = true;
    return false;
  }
  return !Stopping();
}

bool Peer::HasInput() {
  if (!buffer_.empty()) return true;
  // FIONREAD counts the bytes waiting in the kernel without taking them. A client that closed with
  // nothing unread gives 0, hence false.
  int available = 0;
  return ::ioctl(fd_, FIONREAD, &available) == 0 && available > 0;
}

std::optional<std::string> Peer::ReadLine() {
  for (;;) {
    size_t lf = buffer_.find('\n');
    if (lf != std::string::npos) {
      std::string line = buffer_.substr(0, lf + 1);
      buffer_.erase(0, lf + 1);
      return line;
    }
    if (client_closed_) {
      if (buffer_.empty()) return std::nullopt;
      std::string rest;
      rest.swap(buffer_);
      return rest;
    }
    // After a close the loop goes round once more, so buffered text is still handed out. With
    // "A\r\nB" and then a close, the calls return "A\r\n", "B" and then none.
    if (!Receive(kPollSlice) && !client_closed_) return std::nullopt;
  }
}

void Peer::Take(const char* data, size_t size) {
  server_.RecordWire(std::string_view(data, size));
  if (ssl_ == nullptr) {
    buffer_.append(data, size);
    server_.Record(std::string_view(data, size));
    return;
  }
  if (size > 0) BIO_write(wire_in_, data, static_cast<int>(size));
  // Until the handshake is done the bytes only wait in wire_in_, where SSL_do_handshake picks them
  // up.
  if (!handshake_done_) return;
  for (;;) {
    char plain[16384];
    size_t n = 0;
    if (SSL_read_ex(ssl_, plain, sizeof plain, &n) == 1) {
      buffer_.append(plain, n);
      server_.Record(std::string_view(plain, n));
      continue;
    }
    // WANT_READ means that the rest of a record has yet to come; its first part is kept for the
    // next call.
    int error = SSL_get_error(ssl_, 0);
    if (error != SSL_ERROR_WANT_READ) client_closed_ = true;  // close_notify or a broken stream
    break;
  }
  ERR_clear_error();
  // Reading can make TLS produce output of its own, such as an alert, which has to be sent.
  FlushTls();
}

bool Peer::SendRaw(std::string_view data) {
  size_t sent = 0;
  while (sent < data.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // could end the whole test process.
    ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd entries[2] = {{fd_, POLLOUT, 0}, {server_.wake_fd_, POLLIN, 0}};
      if (::poll(entries, 2, static_cast<int>(kPollSlice.count())) < 0 && errno != EINTR) return false;
      if (Stopping()) return false;
      continue;
    }
    return false;
  }
  return true;
}

bool Peer::FlushTls() {
  char wire[65536];
  int n = 0;
  while ((n = BIO_read(wire_out_, wire, sizeof wire)) > 0) {
    if (!SendRaw(std::string_view(wire, static_cast<size_t>(n)))) return false;
  }
  return true;
}

bool Peer::Send(std::string_view data, size_t chunk, milliseconds pause) {
  size_t sent = 0;
  while (sent < data.size()) {
    // 10 bytes with a chunk of 4 go out as 4, 4 and 2, with a pause after the first two pieces but
    // none after the last.
    const size_t piece = chunk == 0 ? data.size() - sent : std::min(chunk, data.size() - sent);
    if (ssl_ != nullptr) {
      size_t written = 0;
      if (SSL_write_ex(ssl_, data.data() + sent, piece, &written) != 1 || !FlushTls()) {
        ERR_clear_error();
        return false;
      }
    } else if (!SendRaw(data.substr(sent, piece))) {
      return false;
    }
    sent += piece;
    if (sent < data.size() && pause.count() > 0 && !Pause(pause)) return false;
  }
  return true;
}

bool Peer::StartTls(const ServerTls& tls) {
  ssl_ = SSL_new(tls.ctx_);
  // An empty memory BIO asks for a retry instead of reporting an end, so a handshake that lacks
  // bytes shows as SSL_ERROR_WANT_READ. SSL_set_bio hands both BIOs to ssl_, and SSL_free releases
  // them with it.
  wire_in_ = BIO_new(BIO_s_mem());
  wire_out_ = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl_, wire_in_, wire_out_);
  SSL_set_accept_state(ssl_);
  // Bytes that came after the command that began TLS belong to the handshake.
  if (!buffer_.empty()) BIO_write(wire_in_, buffer_.data(), static_cast<int>(buffer_.size()));
  buffer_.clear();
  for (;;) {
    int rc = SSL_do_handshake(ssl_);
    // SSL_get_error also looks at the thread's error queue, so it has to come before the queue is
    // cleared.
    int error = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, rc);
    ERR_clear_error();
    // Flushed before the result is judged, so that a failed handshake still sends its alert and a
    // finished one its last message.
    if (!FlushTls()) return false;
    if (rc == 1) break;
    if (error != SSL_ERROR_WANT_READ) return false;
    if (!Receive(kPollSlice) && (client_closed_ || Stopping())) return false;
  }
  // Set before the Take below, which would otherwise return without decrypting anything.
  handshake_done_ = true;
  const char* name = SSL_get_servername(ssl_, TLSEXT_NAMETYPE_host_name);
  {
    MutexLock lock(server_.mutex_);
    server_.server_names_.push_back(name ? name : "");
  }
  Take(nullptr, 0);  // application data that came with the handshake's last bytes
  return true;
}

bool Peer::SendCutRecord(std::string_view data) {
  // Set first, so that Finish sends no close_notify even when a step below fails.
  abrupt_ = true;
  size_t written = 0;
  if (ssl_ == nullptr || SSL_write_ex(ssl_, data.data(), data.size(), &written) != 1) return false;
  std::string record;
  char wire[65536];
  int n = 0;
  while ((n = BIO_read(wire_out_, wire, sizeof wire)) > 0) record.append(wire, static_cast<size_t>(n));
  // A record of 27 bytes goes out as its first 13. The socket itself stays open until the session
  // returns and Run closes it.
  return SendRaw(std::string_view(record).substr(0, record.size() / 2));
}

void Peer::Finish() {
  if (ssl_ == nullptr || !handshake_done_ || abrupt_) return;
  // Called once: it queues our close_notify, and the client's answer is not waited for.
  SSL_shutdown(ssl_);
  ERR_clear_error();
  FlushTls();
}

bool Peer::Pause(milliseconds pause) {
  MutexLock lock(server_.mutex_);
  // The deadline is fixed before the loop, so a Release, which notifies the same condition, does
  // not lengthen the pause.
  const auto until = Clock::now() + pause;
  while (!server_.stopping_ && server_.changed_.WaitUntil(server_.mutex_, until)) {
  }
  return !server_.stopping_;
}

bool Peer::WaitForRelease() {
  for (;;) {
    {
      MutexLock lock(server_.mutex_);
      // Now and then the client's bytes are taken in, unless it is gone.
      const auto until = client_closed_ ? server_.end_of_life_ : std::min(server_.end_of_life_, Clock::now() + kReleaseSlice);
      while (!server_.stopping_ && server_.releases_ == 0 && server_.changed_.WaitUntil(server_.mutex_, until)) {
      }
      // Tested before the stop flag, so a release already counted is honoured even during a stop.
      // Releases add up: two made in advance let the next two waits pass.
      if (server_.releases_ > 0) {
        --server_.releases_;
        return true;
      }
      if (server_.stopping_ || Clock::now() >= server_.end_of_life_) return false;
    }
    // What the client sends meanwhile is recorded: the commands of a client that does not wait
    // for this reply show while it is held.
    Receive(milliseconds(0));
  }
}

void Peer::WaitForStop() {
  // Keeps taking in (and recording) what the client sends, until it closes or the server stops.
  while (!client_closed_ && Receive(kPollSlice)) {
  }
}

// --- LoopbackServer ---

LoopbackServer::LoopbackServer(Session session, Family family, int port)
    : session_(std::move(session)), family_(family), port_(port) {
  listen_fd_ = BindLoopback(family, &port_);
  if (listen_fd_ < 0 || ::listen(listen_fd_, 16) != 0) {
    if (listen_fd_ >= 0) ::close(listen_fd_);
    throw std::runtime_error("cannot listen on a loopback port: " + std::string(std::strerror(errno)));
  }
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  end_of_life_ = Clock::now() + kLifetime;
  // Started last, because Run uses the descriptors and the end of life set above.
  thread_ = std::thread([this] { Run(); });
}

LoopbackServer::~LoopbackServer() { Stop(); }

std::string LoopbackServer::Host() const {
  return family_ == Family::kIPv6 ? "::1" : "127.0.0.1";
}

void LoopbackServer::Record(std::string_view data) {
  MutexLock lock(mutex_);
  received_.append(data);
}

void LoopbackServer::RecordWire(std::string_view data) {
  MutexLock lock(mutex_);
  wire_.append(data);
}

// Returns a copy made under the lock, since the server's thread may be appending meanwhile.
std::string LoopbackServer::Received() const {
  MutexLock lock(mutex_);
  return received_;
}

std::string LoopbackServer::ReceivedOnTheWire() const {
  MutexLock lock(mutex_);
  return wire_;
}

std::vector<std::string> LoopbackServer::ServerNames() const {
  MutexLock lock(mutex_);
  return server_names_;
}

int LoopbackServer::Connections() const {
  MutexLock lock(mutex_);
  return connections_;
}

void LoopbackServer::Release() {
  MutexLock lock(mutex_);
  ++releases_;
  changed_.NotifyAll();
}

// Closing a socket with unread input can make TCP send a reset, which may cost the client the last
// reply. Ends after 100 ms of silence, a close or an error, and starts no new wait after 2 s. It
// does not watch the eventfd, so Stop may have to wait for it.
void LoopbackServer::Drain(Peer& peer) {
  auto limit = Clock::now() + kDrainLimit;
  while (!peer.client_closed_ && Clock::now() < limit) {
    pollfd entry{peer.fd_, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(kDrainQuiet.count())) <= 0) return;
    char chunk[65536];
    ssize_t n = ::recv(peer.fd_, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n <= 0) return;
    peer.Take(chunk, static_cast<size_t>(n));
  }
}

void LoopbackServer::Run() {
  for (;;) {
    {
      MutexLock lock(mutex_);
      if (stopping_ || Clock::now() >= end_of_life_) return;
    }
    pollfd entries[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(entries, 2, static_cast<int>(kPollSlice.count())) <= 0) continue;
    // Looked at before accepting, so a connection still queued when Stop comes is not served.
    if (entries[1].revents != 0) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) continue;
    // Without TCP_NODELAY the kernel could hold back small pieces and join them, hiding the splits
    // that Send makes.
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    {
      MutexLock lock(mutex_);
      ++connections_;
    }
    Peer peer(*this, fd);
    try {
      session_(peer);
    } catch (...) {
      // A failing script ends its connection; the test sees it in the transcript.
    }
    Drain(peer);
    peer.Finish();
    ::close(fd);
  }
}

void LoopbackServer::Stop() {
  {
    MutexLock lock(mutex_);
    stopping_ = true;
    changed_.NotifyAll();
  }
  if (wake_fd_ >= 0) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t ignored = ::write(wake_fd_, &one, sizeof one);
  }
  // The thread polls both descriptors until it ends, so they are closed only after the join. A
  // session must not call Stop, as the thread would be joining itself. A second call finds no
  // thread and descriptors of -1, and does nothing more.
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
  listen_fd_ = wake_fd_ = -1;
}

bool LoopbackServer::IPv6Available() {
  int port = 0;
  int fd = BindLoopback(Family::kIPv6, &port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// --- ports ---

RefusingPort::RefusingPort() {
  fd_ = BindLoopback(LoopbackServer::Family::kIPv4, &port_);
  if (fd_ < 0) throw std::runtime_error("cannot bind a loopback port");
}

RefusingPort::~RefusingPort() {
  if (fd_ >= 0) ::close(fd_);
}

int FreeLoopbackPort() {
  int port = 0;
  int fd = BindLoopback(LoopbackServer::Family::kIPv4, &port);
  // 0 tells the caller that no port could be bound.
  if (fd < 0) return 0;
  ::close(fd);
  return port;
}

}  // namespace brivel::testsupport

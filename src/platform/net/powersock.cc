#include "platform/net/powersock.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <system_error>

#include "platform/net/tls_transport.h"
#include "platform/os/paths.h"

namespace brivel {

namespace {

constexpr size_t kInitialBuffer = 256 * 1024;
// Below this much free space at the end of the buffer, unread bytes move to its front (or the
// buffer grows) before the next receive, so that every receive can take a large chunk.
constexpr size_t kMinFreeSpace = 64 * 1024;
// Up to this size the buffer doubles; beyond it, it grows by this much at a time, so that a very
// long line leaves little room beyond itself (a large buffer grows without being copied).
constexpr size_t kGrowthStep = 1 << 20;

std::string SystemText(int error) { return std::system_category().message(error); }

}  // namespace

TPowersock::TPowersock() = default;

TPowersock::~TPowersock() = default;

void TPowersock::Report(const std::string& text) {
  if (ReportLevel > 0 && OnStatus) OnStatus(*this, text);
}

void TPowersock::RunEvents() {
  RunHook(ProcessEvents);
  last_events_ = Clock::now();
}

std::vector<SocketAddress> TPowersock::Resolve() {
  bool retried = false;
  for (;;) {
    const std::string host = Host;
    Report("Resolving " + host);
    std::vector<SocketAddress> addresses = connector_.LookUp(host, Port, TimeOut, [this] { RunEvents(); });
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

void TPowersock::ResetReceived() {
  discarded_ += end_;
  begin_ = scan_ = end_ = 0;
  peer_closed_ = false;
  pending_error_.reset();
}

void TPowersock::Connect() {
  if (transport_) {
    throw ESocketError(SocketFault::kAlreadyConnected, "already connected to " + peer_);
  }
  last_tls_peer_ = {};
  std::vector<SocketAddress> addresses = Resolve();
  const std::string host = Host;
  const std::string peer = host + ":" + std::to_string(Port);
  SocketConnector::Connection connection = connector_.ConnectToAny(
      addresses, Port, TimeOut, [this] { RunEvents(); }, [&] { Report("Connecting to " + peer); });
  if (!connection.fd.Valid()) {
    Report("Connection to " + peer + " failed");
    if (OnConnectionFailed) OnConnectionFailed(*this);
    throw ESocketError(SocketFault::kConnectionFailed,
                       "cannot connect to " + peer + ": " + SystemText(connection.error));
  }
  transport_ = std::make_unique<PlainTransport>(std::move(connection.fd), peer);
  peer_ = peer;
  peer_host_ = host;
  if (buffer_.size() != kInitialBuffer) buffer_.Reset(kInitialBuffer);
  ResetReceived();
  discarded_ = 0;
  Report("Connected to " + peer_);
}

void TPowersock::Disconnect() {
  ++generation_;
  if (!transport_) return;
  transport_.reset();
  tls_context_.reset();
  ResetReceived();
  discarded_ = 0;
  if (buffer_.size() > kInitialBuffer) buffer_.Reset(0);
  Report("Closed the connection to " + peer_);
}

void TPowersock::PrepareTls() {
  tls_context_.reset();
  TlsTrust trust;
  if (!Fingerprint.empty()) {
    trust.fingerprint = ParseFingerprint(Fingerprint);
    if (!trust.fingerprint) {
      throw ESocketError(SocketFault::kTlsUntrusted, "the fingerprint is not 64 hex digits",
                         "bad fingerprint setting");
    }
  } else if (!CaFile.empty()) {
    trust.ca_file = NativePath(CaFile);
  }
  tls_context_ = std::make_unique<TlsContext>(trust);
}

void TPowersock::StartTls() {
  if (!transport_) throw ESocketError(SocketFault::kNotConnected, "not connected");
  try {
    if (transport_->Secure()) {
      throw ESocketError(SocketFault::kTlsHandshake, "TLS runs on the connection to " + peer_ + " already",
                         "TLS runs already");
    }
    if (begin_ != end_) {
      throw ESocketError(SocketFault::kTlsDataBeforeHandshake,
                         "bytes from " + peer_ + " arrived before the TLS handshake");
    }
    if (!tls_context_) PrepareTls();
    auto& plain = static_cast<PlainTransport&>(*transport_);
    auto tls = std::make_unique<TlsTransport>(*tls_context_, plain.Release(), peer_host_, peer_);
    TlsTransport& handshake = *tls;
    transport_ = std::move(tls);
    ResetReceived();
    const unsigned generation = generation_;
    try {
      for (;;) {
        EventsIfDue(generation, false);
        if (handshake.Handshake()) break;
        EventsIfDue(generation, true);
      }
    } catch (const ESocketError&) {
      if (generation == generation_) last_tls_peer_ = handshake.PeerInfo();
      throw;
    }
    last_tls_peer_ = handshake.PeerInfo();
  } catch (const ESocketError& error) {
    if (error.Fault() != SocketFault::kNotConnected) Disconnect();
    throw;
  }
  Report("TLS begun with " + peer_);
}

void TPowersock::EventsIfDue(unsigned generation, bool waited) {
  if (!waited && Clock::now() - last_events_ < kEventInterval) return;
  RunEvents();
  if (generation != generation_) {
    throw ESocketError(SocketFault::kNotConnected, "connection closed during a wait");
  }
}

void TPowersock::Write(const std::string& text) {
  if (!transport_) throw ESocketError(SocketFault::kNotConnected, "not connected");
  const unsigned generation = generation_;
  size_t sent = 0;
  while (sent < text.size()) {
    EventsIfDue(generation, false);
    // Waits for at most kEventInterval.
    size_t n = transport_->Send(text.data() + sent, text.size() - sent);
    if (n > 0) {
      sent += n;
    } else {
      EventsIfDue(generation, true);
    }
  }
}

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
      const size_t size = buffer_.size();
      buffer_.Grow(size < kGrowthStep ? std::max(size * 2, kInitialBuffer) : size + kGrowthStep);
    }
  }
}

void TPowersock::ReceiveAhead(size_t limit) noexcept {
  if (!transport_ || peer_closed_ || pending_error_) return;
  try {
    while (end_ - begin_ < limit) {
      MakeRoom();
      Received got = transport_->Receive(buffer_.data() + end_, buffer_.size() - end_, false);
      end_ += got.bytes;
      if (got.closed) {
        peer_closed_ = true;
        return;
      }
      if (got.bytes == 0) return;
    }
  } catch (const std::bad_alloc&) {
    // No room for more: the rest stays with the connection until it is read.
  } catch (const ESocketError& error) {
    try {
      pending_error_ = std::make_unique<ESocketError>(error);
    } catch (const std::bad_alloc&) {
      // The next read meets the broken connection itself.
    }
  }
}

void TPowersock::FillBuffer() {
  MakeRoom();
  if (pending_error_) {
    ESocketError error = *pending_error_;
    pending_error_.reset();
    throw error;
  }
  const unsigned generation = generation_;
  for (;;) {
    EventsIfDue(generation, false);
    // Waits for at most kEventInterval.
    Received got = transport_->Receive(buffer_.data() + end_, buffer_.size() - end_, true);
    end_ += got.bytes;
    if (got.closed) peer_closed_ = true;
    if (got.bytes > 0 || got.closed) return;
    EventsIfDue(generation, true);
  }
}

void TPowersock::ReadLn(std::string& line, size_t max_length) {
  if (!transport_) throw ESocketError(SocketFault::kNotConnected, "not connected");
  for (;;) {
    const char* data = buffer_.data();
    if (scan_ < end_) {
      const void* lf = std::memchr(data + scan_, '\n', end_ - scan_);
      if (lf != nullptr) {
        size_t length = static_cast<size_t>(static_cast<const char*>(lf) - (data + begin_)) + 1;
        if (length > max_length) break;
        line.assign(data + begin_, length);
        begin_ += length;
        scan_ = begin_;
        return;
      }
      scan_ = end_;
    }
    if (end_ - begin_ >= max_length) break;
    if (peer_closed_) {
      if (begin_ == end_) {
        throw ESocketError(SocketFault::kClosed, "connection closed by " + peer_);
      }
      line.assign(data + begin_, end_ - begin_);
      begin_ = scan_ = end_;
      return;
    }
    FillBuffer();
    if (!transport_) throw ESocketError(SocketFault::kNotConnected, "not connected");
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

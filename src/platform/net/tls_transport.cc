/*
 * Runs the client side of TLS over a non-blocking socket and hands decrypted bytes to its caller
 * in short, bounded turns. A TlsContext turns the trust settings into an OpenSSL context, and each
 * TlsTransport builds its stream from that, with a custom BIO that notes end of stream and socket
 * errors in the transport's Socket record. Handshake must be repeated until it returns true before
 * Send or Receive is used. Failures pass through Failure, which words them from OpenSSL's queue
 * first and the Socket record second, and sets the flag that keeps Close from sending close_notify
 * on a broken stream.
 */
#include "platform/net/tls_transport.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <system_error>

#include "platform/net/socket_connector.h"

namespace brivel {

namespace {

// Room for several records per receive, so that a large text costs few system calls.
constexpr size_t kReadBuffer = 256 * 1024;

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A reason fit for one log line: OpenSSL's texts hold no line breaks, but nothing else may either.
std::string OneLine(std::string text) {
  for (char& c : text) {
    // The cast keeps bytes of 0x80 and above: as a signed char they would be negative, count as
    // below 32, and UTF-8 text would turn into spaces.
    if (static_cast<unsigned char>(c) < 32) c = ' ';
  }
  return text;
}

// The socket under the stream, read and written by OpenSSL through this instead of its own socket
// BIO, which writes without MSG_NOSIGNAL.
int SocketWrite(BIO* bio, const char* data, int size) {
  auto* socket = static_cast<TlsTransport::Socket*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  ssize_t n = ::send(socket->fd, data, static_cast<size_t>(size), MSG_NOSIGNAL);
  if (n >= 0) return static_cast<int>(n);
  // These are no failures: the retry flag makes SSL_get_error answer WANT_WRITE, and the caller
  // polls and tries again. Other errno values are saved at once, before a later call can overwrite
  // them.
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
    BIO_set_retry_write(bio);
  } else {
    socket->error = errno;
  }
  return -1;
}

int SocketRead(BIO* bio, char* data, int size) {
  auto* socket = static_cast<TlsTransport::Socket*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  ssize_t n = ::recv(socket->fd, data, static_cast<size_t>(size), 0);
  if (n > 0) return static_cast<int>(n);
  // An orderly TCP close sets no retry flag, so OpenSSL takes it as the end of the input. Only a
  // close_notify read before it makes that a proper end.
  if (n == 0) {
    socket->eof = true;
    return 0;
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
    BIO_set_retry_read(bio);
  } else {
    socket->error = errno;
  }
  return -1;
}

long SocketControl(BIO* bio, int command, long, void*) {
  switch (command) {
    // Nothing is buffered in this BIO, so a flush has always succeeded; answering 0 would make
    // OpenSSL treat the flush of its handshake messages as failed.
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:  // tells an end of the stream without close_notify from a failed read
      return static_cast<TlsTransport::Socket*>(BIO_get_data(bio))->eof ? 1 : 0;
    default:
      return 0;
  }
}

int SocketCreate(BIO* bio) {
  // A BIO refuses reads and writes until it is marked initialised. The Socket itself is attached
  // later, with BIO_set_data.
  BIO_set_init(bio, 1);
  return 1;
}

const BIO_METHOD* SocketMethod() {
  // Built once, on first use, and shared by every connection for the life of the process, so it is
  // not freed. It stays null if the allocation failed, which the TlsContext constructor checks.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "brivel socket");
    if (m != nullptr) {
      BIO_meth_set_write(m, SocketWrite);
      BIO_meth_set_read(m, SocketRead);
      BIO_meth_set_ctrl(m, SocketControl);
      BIO_meth_set_create(m, SocketCreate);
    }
    return m;
  }();
  return method;
}

// OpenSSL's reason for the first error in its queue, or what the socket reported.
std::string QueueReason(const TlsTransport::Socket& socket, int ssl_error) {
  // Peeking leaves the queue as it is, so the callers clear it afterwards. The queue comes first
  // because it is the most specific; the bare SSL error number is the last resort.
  if (unsigned long code = ERR_peek_error(); code != 0) {
    if (const char* reason = ERR_reason_error_string(code)) return OneLine(reason);
    return "error " + std::to_string(ERR_GET_REASON(code));
  }
  if (socket.error != 0) return std::system_category().message(socket.error);
  if (ssl_error == SSL_ERROR_ZERO_RETURN || ssl_error == SSL_ERROR_SYSCALL || socket.eof) {
    return "the connection was closed";
  }
  return "error " + std::to_string(ssl_error);
}

bool SameFingerprint(X509* certificate, const CertificateFingerprint& expected) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // A missing certificate, a failed digest or an unexpected length all count as a mismatch, so an
  // error can never pass for a match.
  if (certificate == nullptr || X509_digest(certificate, EVP_sha256(), digest, &length) != 1 ||
      length != expected.size()) {
    return false;
  }
  return CRYPTO_memcmp(digest, expected.data(), expected.size()) == 0;
}

// A certificate name or time as OpenSSL prints it, on one line.
std::string Printed(const std::function<int(BIO*)>& print) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr) return {};
  std::string text;
  if (print(bio) > 0) {
    char* data = nullptr;
    // The data still belongs to the BIO, so it is copied into the string before BIO_free.
    const long size = BIO_get_mem_data(bio, &data);
    if (size > 0) text.assign(data, static_cast<size_t>(size));
  }
  BIO_free(bio);
  return OneLine(text);
}

}  // namespace

std::optional<CertificateFingerprint> ParseFingerprint(std::string_view text) {
  CertificateFingerprint result{};
  size_t digits = 0;
  for (char c : text) {
    if (c == ':') continue;
    int value = HexDigit(c);
    // The count is checked before the write, so a 65th digit is refused instead of landing past
    // the array.
    if (value < 0 || digits >= 2 * result.size()) return std::nullopt;
    // The high digit comes first: for "AB" the byte becomes 10, then 10 << 4 | 11 = 171 (0xAB).
    result[digits / 2] = static_cast<unsigned char>(result[digits / 2] << 4 | value);
    ++digits;
  }
  if (digits != 2 * result.size()) return std::nullopt;
  return result;
}

// With a pinned fingerprint only the server's own certificate (depth 0) counts, and only by its
// fingerprint: chain, dates and names are not looked at.
int VerifyPinnedCertificate(int, X509_STORE_CTX* store) {
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* transport = ssl ? static_cast<TlsTransport*>(SSL_get_app_data(ssl)) : nullptr;
  // Without a transport or a pin there is nothing to compare with, so the certificate is refused.
  if (transport == nullptr || !transport->fingerprint_) return 0;
  // Certificates above the server's own are waved through whatever error they carry; the decision
  // falls at depth 0.
  if (X509_STORE_CTX_get_error_depth(store) > 0) return 1;
  if (SameFingerprint(X509_STORE_CTX_get_current_cert(store), *transport->fingerprint_)) {
    // Clears an error such as "self-signed certificate", which does not matter once the
    // fingerprint matches.
    X509_STORE_CTX_set_error(store, X509_V_OK);
    return 1;
  }
  // OpenSSL reports only a general verification failure, so the flag lets Handshake name the real
  // cause.
  transport->pin_mismatch_ = true;
  return 0;
}

TlsContext::TlsContext(const TlsTrust& trust) : fingerprint_(trust.fingerprint) {
  ERR_clear_error();
  ctx_ = SSL_CTX_new(TLS_client_method());
  if (ctx_ == nullptr || SocketMethod() == nullptr) {
    TlsTransport::Socket none;
    std::string reason = QueueReason(none, SSL_ERROR_SSL);
    ERR_clear_error();
    // The destructor does not run for a constructor that throws, so the context is freed by hand
    // here and below.
    if (ctx_) SSL_CTX_free(ctx_);
    throw ESocketError(SocketFault::kTlsHandshake, "cannot set up TLS: " + reason, reason);
  }
  SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
  // Partial writes let Send report progress after a record instead of holding on until the whole
  // buffer is out. The moving buffer lets a caller repeat an unfinished Send with the same bytes
  // at another address, as happens when a string is reallocated.
  SSL_CTX_set_mode(ctx_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // OpenSSL then reads as much as its buffer holds instead of one record at a time, so whole
  // records may wait inside it while the socket looks idle. Receive asks SSL_has_pending for that
  // reason.
  SSL_CTX_set_read_ahead(ctx_, 1);
  SSL_CTX_set_default_read_buffer_len(ctx_, kReadBuffer);
  if (fingerprint_) {
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, VerifyPinnedCertificate);
  } else {
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    int loaded = trust.ca_file.empty() ? SSL_CTX_set_default_verify_paths(ctx_)
                                       : SSL_CTX_load_verify_file(ctx_, trust.ca_file.c_str());
    if (loaded != 1 && !trust.ca_file.empty()) {
      ERR_clear_error();
      SSL_CTX_free(ctx_);
      ctx_ = nullptr;
      throw ESocketError(SocketFault::kCertificateFile, "cannot read the certificate file " + trust.ca_file);
    }
  }
  ERR_clear_error();
}

TlsContext::~TlsContext() {
  // This drops only the context's own reference; each SSL made from it holds another, so open
  // connections go on working.
  if (ctx_) SSL_CTX_free(ctx_);
}

TlsTransport::TlsTransport(const TlsContext& context, UniqueFd fd, const std::string& host, std::string peer)
    : fd_(std::move(fd)), peer_(std::move(peer)), fingerprint_(context.fingerprint_) {
  ::fcntl(fd_.Get(), F_SETFL, ::fcntl(fd_.Get(), F_GETFL) | O_NONBLOCK);
  socket_.fd = fd_.Get();
  ERR_clear_error();
  ssl_ = SSL_new(context.ctx_);
  BIO* bio = ssl_ ? BIO_new(SocketMethod()) : nullptr;
  if (bio != nullptr) {
    // The BIO points into this object, and so does the app data set below, so a transport must
    // stay at its address while the stream exists.
    BIO_set_data(bio, &socket_);
    // The SSL now owns the BIO, for reading and writing alike, and SSL_free releases it.
    SSL_set_bio(ssl_, bio, bio);
  }
  bool ready = bio != nullptr && SSL_set_app_data(ssl_, this) == 1;
  if (ready && !fingerprint_) {
    ready = SSL_set1_host(ssl_, host.c_str()) == 1;
    // A wildcard must be a whole label: "*.example.com" can still match, "w*.example.com" cannot.
    SSL_set_hostflags(ssl_, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  }
  // The server name goes out for names only: an address is no name to choose a certificate by.
  if (ready && !IsAddressLiteral(host)) ready = SSL_set_tlsext_host_name(ssl_, host.c_str()) == 1;
  if (!ready) {
    ESocketError failure = Failure("setting up", SSL_ERROR_SSL);
    // The destructor will not run after the throw, so the SSL is released here.
    Close();
    throw ESocketError(SocketFault::kTlsHandshake, failure.what(), failure.Detail());
  }
  SSL_set_connect_state(ssl_);
}

TlsTransport::~TlsTransport() { Close(); }

void TlsTransport::Poll(int ssl_error) const {
  // The result of the poll is not needed: whether the socket is ready, the time is up or a signal
  // came, the caller simply tries OpenSSL again.
  pollfd entry{socket_.fd, static_cast<short>(ssl_error == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
  ::poll(&entry, 1, static_cast<int>(kWaitSlice.count()));
}

ESocketError TlsTransport::Failure(const std::string& what, int ssl_error) {
  failed_ = true;
  // The reason must be read before the queue is cleared. The error is returned, not thrown, so
  // that callers can change its kind or hold it back.
  std::string reason = QueueReason(socket_, ssl_error);
  ERR_clear_error();
  return ESocketError(SocketFault::kIo, "TLS: " + what + " " + peer_ + " failed: " + reason, reason);
}

void TlsTransport::CheckPeer() {
  // A second check after SSL_connect has succeeded, so that acceptance does not rest on the verify
  // callback alone. The pointer is borrowed and must not be freed.
  X509* certificate = SSL_get0_peer_certificate(ssl_);
  const char* refusal = nullptr;
  if (certificate == nullptr) {
    refusal = "no certificate";
  } else if (fingerprint_) {
    if (!SameFingerprint(certificate, *fingerprint_)) refusal = "fingerprint mismatch";
  } else if (SSL_get_verify_result(ssl_) != X509_V_OK) {
    refusal = X509_verify_cert_error_string(SSL_get_verify_result(ssl_));
  }
  if (refusal != nullptr) {
    failed_ = true;
    ERR_clear_error();
    throw ESocketError(SocketFault::kTlsUntrusted,
                       "the certificate of " + peer_ + " is not trusted: " + refusal, refusal);
  }
}

bool TlsTransport::Handshake() {
  if (established_) return true;
  ERR_clear_error();
  int rc = SSL_connect(ssl_);
  if (rc == 1) {
    CheckPeer();
    established_ = true;
    ERR_clear_error();
    return true;
  }
  int error = SSL_get_error(ssl_, rc);
  if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
    Poll(error);
    return false;
  }
  std::string untrusted;
  if (pin_mismatch_) {
    untrusted = "fingerprint mismatch";
  } else if (!fingerprint_ && SSL_get_verify_result(ssl_) != X509_V_OK) {
    untrusted = X509_verify_cert_error_string(SSL_get_verify_result(ssl_));
  }
  if (!untrusted.empty()) {
    failed_ = true;
    ERR_clear_error();
    throw ESocketError(SocketFault::kTlsUntrusted,
                       "the certificate of " + peer_ + " is not trusted: " + untrusted, untrusted);
  }
  ESocketError failure = Failure("handshake with", error);
  throw ESocketError(SocketFault::kTlsHandshake, failure.what(), failure.Detail());
}

size_t TlsTransport::Send(const char* data, size_t size) {
  if (size == 0) return 0;
  ERR_clear_error();
  size_t sent = 0;
  int rc = SSL_write_ex(ssl_, data, size, &sent);
  if (rc == 1) return sent;
  int error = SSL_get_error(ssl_, rc);
  // Either direction can be asked for, whatever the call. Returning 0 means nothing was accepted
  // yet, and the caller must offer the same data again.
  if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
    Poll(error);
    return 0;
  }
  throw Failure("sending to", error);
}

Received TlsTransport::Receive(char* data, size_t size, bool wait) {
  // A failure held back by the previous call, which had bytes to deliver first, is thrown now.
  if (pending_) {
    ESocketError failure = *pending_;
    pending_.reset();
    throw failure;
  }
  Received result;
  if (closed_) {
    result.closed = true;
    return result;
  }
  bool waited = false;
  ERR_clear_error();
  // Every record OpenSSL holds already comes in the same call; the socket is asked again only
  // when nothing came yet.
  while (result.bytes < size) {
    size_t n = 0;
    int rc = SSL_read_ex(ssl_, data + result.bytes, size - result.bytes, &n);
    if (rc == 1) {
      result.bytes += n;
      // Stops without touching the socket when OpenSSL holds nothing more. If what it holds is
      // only part of a record, the next read asks for more input and the loop ends below with the
      // bytes so far: records of 5 and 7 bytes and half a third give 12.
      if (!SSL_has_pending(ssl_)) break;
      continue;
    }
    int error = SSL_get_error(ssl_, rc);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
      // Polls at most once per call, and only when the caller agreed to wait and has nothing yet.
      if (result.bytes > 0 || !wait || waited) break;
      Poll(error);
      waited = true;
      continue;
    }
    if (error == SSL_ERROR_ZERO_RETURN) {
      // Only close_notify leads here. Bytes already read go out in the same result, and later
      // calls report the end without asking OpenSSL.
      closed_ = true;
      result.closed = true;
      ERR_clear_error();
      break;
    }
    ESocketError failure = Failure("receiving from", error);
    // Bytes decrypted before the failure are good, so they are delivered first and the error waits
    // for the next call.
    if (result.bytes == 0) throw failure;
    pending_ = failure;
    break;
  }
  return result;
}

TlsPeerInfo TlsTransport::PeerInfo() const {
  TlsPeerInfo info;
  if (ssl_ == nullptr) return info;
  if (established_) {
    info.protocol = SSL_get_version(ssl_);
    if (const char* cipher = SSL_get_cipher_name(ssl_)) info.cipher = cipher;
  }
  // A certificate that was refused is still in the chain the server sent.
  X509* certificate = SSL_get0_peer_certificate(ssl_);
  if (certificate == nullptr) {
    STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl_);
    if (chain != nullptr && sk_X509_num(chain) > 0) certificate = sk_X509_value(chain, 0);
  }
  if (certificate == nullptr) return info;
  info.has_certificate = true;
  // Leaves bytes above 127 unescaped, so that names in UTF-8 stay readable.
  constexpr unsigned long kFlags = XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB;
  info.subject = Printed([&](BIO* bio) { return X509_NAME_print_ex(bio, X509_get_subject_name(certificate), 0, kFlags); });
  info.issuer = Printed([&](BIO* bio) { return X509_NAME_print_ex(bio, X509_get_issuer_name(certificate), 0, kFlags); });
  info.not_before = Printed([&](BIO* bio) { return ASN1_TIME_print(bio, X509_get0_notBefore(certificate)); });
  info.not_after = Printed([&](BIO* bio) { return ASN1_TIME_print(bio, X509_get0_notAfter(certificate)); });
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (X509_digest(certificate, EVP_sha256(), digest, &length) == 1) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (unsigned int i = 0; i < length; ++i) {
      if (i > 0) info.fingerprint += ':';
      // High half first: 0xAB gives "AB". The 32 bytes make 64 digits and 31 colons, a form
      // ParseFingerprint accepts.
      info.fingerprint += kHex[digest[i] >> 4];
      info.fingerprint += kHex[digest[i] & 15];
    }
  }
  ERR_clear_error();
  return info;
}

void TlsTransport::Close() noexcept {
  if (ssl_ != nullptr) {
    ERR_clear_error();
    // OpenSSL forbids a shutdown after a fatal error, and before the handshake is complete there
    // is no session to end.
    if (established_ && !failed_) SSL_shutdown(ssl_);
    SSL_free(ssl_);
    // Makes a second Close harmless, as when the destructor follows an explicit call. The
    // descriptor is closed last because the shutdown above still writes to it.
    ssl_ = nullptr;
    ERR_clear_error();
  }
  fd_.Reset();
}

}  // namespace brivel

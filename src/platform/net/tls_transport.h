#pragma once

// TLS over a connected TCP socket with OpenSSL: the client side, the server's certificate always
// verified. The OpenSSL types stay inside tls_transport.cc.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "platform/net/socket_error.h"
#include "platform/net/transport.h"

struct ssl_ctx_st;
struct ssl_st;
struct x509_store_ctx_st;

namespace brivel {

// The SHA-256 digest of a certificate (its DER form).
using CertificateFingerprint = std::array<unsigned char, 32>;

// A fingerprint written as 64 hex digits; colons anywhere and letter case are ignored
// ("AB:CD:01:..."). None for any other text (a wrong length, a character that is no hex digit).
std::optional<CertificateFingerprint> ParseFingerprint(std::string_view text);

// What a TLS connection shows of itself, for a person setting up a job: the protocol and cipher
// agreed and the server's certificate. Nothing of it is secret.
struct TlsPeerInfo {
  std::string protocol;  // "TLSv1.3"; empty while no handshake completed
  std::string cipher;    // "TLS_AES_256_GCM_SHA384"
  bool has_certificate = false;
  std::string subject;     // RFC 2253 form: "CN=localhost,O=Example"
  std::string issuer;
  std::string not_before;  // as OpenSSL prints times: "Jan  4 17:00:00 2027 GMT"
  std::string not_after;
  // SHA-256 of the certificate, upper-case hex pairs joined by ":" (the form y takes).
  std::string fingerprint;
};

// What the client trusts.
struct TlsTrust {
  // A PEM file of trusted certificates (one or more CAs), a native path; it replaces the system
  // store. Empty: the system store.
  std::string ca_file;
  // When set, the server's certificate must have this fingerprint and no other check applies
  // (a self-signed certificate of a home server); ca_file is not used then.
  std::optional<CertificateFingerprint> fingerprint;
};

// The client's TLS settings for connections: TLS 1.2 or newer, the server's certificate verified
// against the trust given. Connections made with it may outlive it.
class TlsContext {
 public:
  // Throws ESocketError: kCertificateFile when `trust.ca_file` cannot be read or holds no
  // certificate, kTlsHandshake when OpenSSL cannot be set up.
  explicit TlsContext(const TlsTrust& trust);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

 private:
  friend class TlsTransport;
  ssl_ctx_st* ctx_ = nullptr;
  std::optional<CertificateFingerprint> fingerprint_;
};

// A TLS client stream over a TCP socket. The socket is non-blocking; every call waits (poll, on
// what OpenSSL asks for: read or write) at most about kWaitSlice. OpenSSL's error queue is
// emptied before each call and after each failure, so one connection's errors never reach
// another. The socket is written with MSG_NOSIGNAL: a closed peer never raises SIGPIPE.
class TlsTransport final : public Transport {
 public:
  // Takes over `fd` (a connected TCP socket) for a stream to `host` (the name or address the user
  // gave): the certificate must be valid for it (unless the context pins a fingerprint), and a
  // name (never an address) is sent as the server name. `peer` ("host:port") names the
  // connection in error messages.
  TlsTransport(const TlsContext& context, UniqueFd fd, const std::string& host, std::string peer);
  ~TlsTransport() override;
  TlsTransport(const TlsTransport&) = delete;
  TlsTransport& operator=(const TlsTransport&) = delete;

  // One turn of the handshake: true once it is complete and the certificate accepted; false when
  // it waited about kWaitSlice for the server (call again). Throws ESocketError: kTlsUntrusted
  // (the certificate was refused) or kTlsHandshake (anything else), with OpenSSL's short reason
  // as Detail; the stream is unusable then.
  bool Handshake();

  size_t Send(const char* data, size_t size) override;
  Received Receive(char* data, size_t size, bool wait) override;
  // After a complete handshake and no failure, sends close_notify once (without waiting for the
  // peer's); then closes the socket.
  void Close() noexcept override;
  bool Secure() const override { return true; }

  // The protocol and cipher once the handshake is complete, and the server's certificate as soon
  // as the server has sent it: also after a handshake that failed because it was not trusted.
  TlsPeerInfo PeerInfo() const;

  // What the descriptor's reads and writes report to the stream (kept apart from errno, which
  // OpenSSL may change).
  struct Socket {
    int fd = -1;
    bool eof = false;
    int error = 0;
  };

 private:
  // Waits up to kWaitSlice for what OpenSSL asked for.
  void Poll(int ssl_error) const;
  ESocketError Failure(const std::string& what, int ssl_error);
  void CheckPeer();

  ssl_st* ssl_ = nullptr;
  UniqueFd fd_;
  Socket socket_;
  std::string peer_;
  std::optional<CertificateFingerprint> fingerprint_;
  bool pin_mismatch_ = false;
  bool established_ = false;
  bool failed_ = false;
  bool closed_ = false;
  std::optional<ESocketError> pending_;

  friend int VerifyPinnedCertificate(int, ::x509_store_ctx_st*);
};

}  // namespace brivel

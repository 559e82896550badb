#pragma once

#include <chrono>
#include <cstdlib>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net/socket_connector.h"
#include "platform/net/socket_error.h"
#include "platform/net/tls_transport.h"
#include "platform/net/transport.h"
#include "platform/os/event_hook.h"
#include "platform/os/page_buffer.h"

namespace brivel {

class TlsContext;

// A line-oriented TCP client, the line layer over a connection's byte stream. Three parts: the
// connector (platform/socket_connector.h) resolves Host and connects; the transport
// (platform/transport.h) moves the bytes, in the clear or, after StartTls, with TLS
// (platform/tls_transport.h); this class buffers what arrives and cuts it into lines, and runs the
// application's events while it waits. Nothing above it can tell whether the bytes were
// encrypted.
//
// One connection at a time; all calls on one thread (the one that runs the application's
// events). While Connect, StartTls, Write and ReadLn wait, they call ProcessEvents at least every
// kEventInterval, so that the application stays responsive; the hook may call Disconnect, which
// makes the waiting call fail with kNotConnected.
//
// Received data is buffered: the stream is read in large chunks and lines are cut from the buffer
// with memchr. Data that arrived after the last line handed out is dropped by Disconnect.
class TPowersock {
 public:
  static constexpr std::chrono::milliseconds kEventInterval = kWaitSlice;
  // Limit of ReadLn() without an explicit length.
  static constexpr size_t kDefaultMaxLine = 1 << 20;

  TPowersock();
  // Drops the connection (nothing is sent but a TLS close_notify).
  virtual ~TPowersock();
  TPowersock(const TPowersock&) = delete;
  TPowersock& operator=(const TPowersock&) = delete;

  // Server name, dotted IPv4 address or IPv6 address. A literal address is used without a lookup.
  // With TLS the server's certificate must be valid for it.
  std::string Host;
  int Port = 0;
  // Milliseconds allowed for the name lookup, and again for the connection attempt over all the
  // addresses of the host. Zero or negative: no limit of the layer's own (the system's apply).
  // The TLS handshake has no limit of its own, like ReadLn.
  int TimeOut = 0;
  // 0: no status reports; 1 or more: OnStatus receives the steps of Connect, StartTls and
  // Disconnect (resolving, connecting to an address, connected, TLS begun, closed). Reports never
  // hold transferred data.
  int ReportLevel = 0;
  // Whom StartTls trusts. CaFile: a PEM file of trusted certificates, written as the program
  // writes paths ("\" separators allowed); it replaces the system store, which is used when it is
  // empty. Fingerprint: the SHA-256 fingerprint of the server's certificate as ParseFingerprint
  // takes it; when set, the certificate must have it and nothing else is checked (CaFile is not
  // used).
  std::string CaFile;
  std::string Fingerprint;

  // Raised when Host cannot be resolved, with `handled` false. Setting it to true asks for one more
  // lookup (once per Connect; Host is read again, so the handler may change it). The event is
  // raised for each failed lookup; when no more lookup is granted Connect fails with kInvalidHost.
  std::function<void(bool& handled)> OnInvalidHost;
  // Raised just before Connect fails because no address accepted the connection in time.
  std::function<void(TPowersock& Sender)> OnConnectionFailed;
  std::function<void(TPowersock& Sender, const std::string& Text)> OnStatus;
  // The application's event processing, run during waits (see the class comment).
  ProcessEventsHook ProcessEvents;

  // Replaces the name lookup (tests use it to simulate slow or failing lookups without a network).
  // An empty resolver restores SystemResolve.
  void SetHostResolver(HostResolver resolver) { connector_.SetResolver(std::move(resolver)); }

  // Resolves Host and connects to Host:Port, in the clear. Returns once the connection stands.
  // Throws ESocketError: kAlreadyConnected, kInvalidHost (after OnInvalidHost) or
  // kConnectionFailed (after OnConnectionFailed).
  void Connect();
  // Closes the connection (TLS: after one close_notify) and drops buffered data and the trust
  // that PrepareTls read. Harmless without a connection.
  void Disconnect();
  // True from a successful Connect until Disconnect (also after the peer closed).
  bool Connected() const { return transport_ != nullptr; }

  // Reads the trust (CaFile, Fingerprint) for the next StartTls, so that a bad setting shows
  // before anything is connected or sent. Throws ESocketError: kCertificateFile when CaFile
  // cannot be read or holds no certificate, kTlsUntrusted for a Fingerprint that does not parse.
  void PrepareTls();
  // Begins TLS on the connection: the handshake, with the trust that PrepareTls read (read now
  // when it was not), TLS 1.2 or newer, the certificate checked for Host. From then on every byte
  // goes through TLS. Received bytes that lie unread (in the buffer: see ReceiveAhead) are an
  // error, kTlsDataBeforeHandshake: nothing that came before the handshake is used after it.
  // Throws ESocketError kNotConnected, kTlsDataBeforeHandshake, kCertificateFile, kTlsUntrusted
  // or kTlsHandshake; every one but kNotConnected drops the connection (nothing more is sent).
  void StartTls();
  // True while the connection runs over TLS.
  bool Secure() const { return transport_ != nullptr && transport_->Secure(); }
  // What the last StartTls of this connection showed (see TlsPeerInfo): kept when the handshake
  // failed, so that a refused certificate can be shown; empty again at the next Connect.
  const TlsPeerInfo& LastTlsPeer() const { return last_tls_peer_; }

  // Sends `text` exactly; returns once all of it is handed to the network. Throws ESocketError
  // (kNotConnected, kIo).
  void Write(const std::string& text);

  // The next received line, up to and including its LF, in arrival order. Waits without a limit of
  // its own. When the peer has closed the connection, a last line without LF is handed out as it
  // is, and the next call throws kClosed. Throws kLineTooLong when no LF comes within `max_length`
  // bytes (the bytes stay buffered), kNotConnected and kIo (a TLS stream broken off without
  // close_notify among them). `line` is overwritten (its capacity is reused).
  void ReadLn(std::string& line, size_t max_length);
  std::string ReadLn();

  // Takes in, without waiting, what has arrived on the connection, while fewer than `limit`
  // unread bytes are buffered. For a caller busy with other work while the peer sends, so that
  // the peer is not held up by a full connection; the bytes are handed out by later ReadLn calls.
  // Never throws: a failure of the connection is kept for the next ReadLn to raise.
  void ReceiveAhead(size_t limit) noexcept;

  // The received bytes that no ReadLn has handed out yet; valid until the next call on the socket.
  std::string_view Unread() const { return std::string_view(buffer_.data() + begin_, end_ - begin_); }
  // Where Unread() begins in everything received on this connection.
  uint64_t UnreadOffset() const { return discarded_ + begin_; }

 private:
  using Clock = std::chrono::steady_clock;


  std::vector<SocketAddress> Resolve();
  // Runs the hook when a call just waited (`waited`) or kEventInterval has passed since it last
  // ran; throws kNotConnected when the hook dropped the connection.
  void EventsIfDue(unsigned generation, bool waited);
  void RunEvents();
  void Report(const std::string& text);
  // Forgets everything received (a new connection, or the start of TLS).
  void ResetReceived();
  // Compacts or grows the buffer so that a read has room.
  void MakeRoom();
  void FillBuffer();

  SocketConnector connector_;
  std::unique_ptr<Transport> transport_;
  std::unique_ptr<TlsContext> tls_context_;
  unsigned generation_ = 0;  // counts Disconnect calls, so a wait notices one made by the hook
  std::string peer_;         // "host:port" of the connection, for error messages
  std::string peer_host_;    // the Host that was connected to: the name TLS checks
  PageBuffer buffer_;  // room for received bytes
  size_t begin_ = 0;  // first unread byte
  size_t scan_ = 0;   // the unread bytes before this index hold no LF
  size_t end_ = 0;    // end of received bytes
  uint64_t discarded_ = 0;  // bytes of the connection no longer in the buffer, before buffer_[0]
  bool peer_closed_ = false;
  std::unique_ptr<ESocketError> pending_error_;  // a receive failure seen by ReceiveAhead, raised by the next read
  Clock::time_point last_events_{};
  TlsPeerInfo last_tls_peer_;
};

}  // namespace brivel

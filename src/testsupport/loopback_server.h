#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/os/mutex.h"

struct ssl_ctx_st;
struct ssl_st;
struct bio_st;

namespace brivel::testsupport {

class LoopbackServer;

// The server side of TLS for a test server: a certificate file (the certificate, then its
// intermediates) and its key. TLS 1.2 or newer, as a real server would offer.
class ServerTls {
 public:
  // Throws std::runtime_error when the files do not load.
  ServerTls(const std::string& cert_file, const std::string& key_file);
  ~ServerTls();
  ServerTls(const ServerTls&) = delete;
  ServerTls& operator=(const ServerTls&) = delete;

 private:
  friend class Peer;
  ssl_ctx_st* ctx_ = nullptr;
};

// One accepted connection, as the server's session sees it. Every wait ends when the server
// stops, so a session never outlives Stop. Everything the client sends is recorded by the server.
//
// After StartTls the connection runs over TLS: Send encrypts (each piece one record), ReadLine
// hands out decrypted lines, and the server records the decrypted bytes as what the client sent
// (the bytes on the wire are kept apart, see LoopbackServer::ReceivedOnTheWire).
class Peer {
 public:
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // Sends `data` in pieces of `chunk` bytes (0: in one piece) with `pause` between the pieces.
  // False when the client is gone or the server stops.
  bool Send(std::string_view data, size_t chunk = 0, std::chrono::milliseconds pause = {});
  // The TLS handshake as the server, on what the client sends from now on. False when it fails
  // (the client's alert or a bad hello), the client goes away or the server stops. The server
  // name the client sent is recorded (LoopbackServer::ServerNames).
  bool StartTls(const ServerTls& tls);
  bool Secure() const { return ssl_ != nullptr; }
  // Encrypts `data` as one record, sends only the first half of it and ends the connection
  // without close_notify: a stream broken off in the middle of a record.
  bool SendCutRecord(std::string_view data);
  // The connection ends without close_notify.
  void EndAbruptly() { abrupt_ = true; }
  // The next line from the client, LF included; a last piece without LF when the client closed.
  // None when the client closed with nothing left, or the server stops.
  std::optional<std::string> ReadLine();
  // Waits for the server's Release (one call each), taking in and recording what the client
  // sends meanwhile. False when the server stops first.
  bool WaitForRelease();
  // Sends nothing and waits until the server stops.
  void WaitForStop();
  // True when the client has sent bytes that no ReadLine has taken yet.
  bool HasInput();
  // Sleeps for `pause` unless the server stops first (false then).
  bool Pause(std::chrono::milliseconds pause);
  bool Stopping() const;

 private:
  friend class LoopbackServer;
  Peer(LoopbackServer& server, int fd) : server_(server), fd_(fd) {}
  // Reads what the client sent into buffer_ (decrypted after StartTls), waiting at most `wait`.
  // False at end or on stop.
  bool Receive(std::chrono::milliseconds wait);
  // Takes the bytes of one recv: records them and, with TLS, decrypts what it can.
  void Take(const char* data, size_t size);
  // Sends bytes as they are.
  bool SendRaw(std::string_view data);
  // Sends what TLS has produced for the wire.
  bool FlushTls();
  // A clean end of TLS (close_notify) unless the session asked for an abrupt one.
  void Finish();

  LoopbackServer& server_;
  int fd_;
  std::string buffer_;
  bool client_closed_ = false;
  ssl_st* ssl_ = nullptr;
  bio_st* wire_in_ = nullptr;   // bytes from the client, for TLS to read (owned by ssl_)
  bio_st* wire_out_ = nullptr;  // bytes TLS wrote for the client (owned by ssl_)
  bool handshake_done_ = false;
  bool abrupt_ = false;
};

// A TCP server on a loopback address and a port of its own, serving one connection after the
// other on a thread of its own with the given session function. It is started by the constructor
// and stopped by Stop or the destructor; it also stops by itself after kLifetime, so a forgotten
// server cannot hang a test run. The lifetime is longer than CTest lets any test run (300 s): a
// test on a slow, busy machine never loses its server.
class LoopbackServer {
 public:
  enum class Family { kIPv4, kIPv6 };
  using Session = std::function<void(Peer&)>;
  static constexpr std::chrono::seconds kLifetime{600};

  // Listens on `port`, or on a free port for 0. Throws std::runtime_error when the address cannot
  // be bound.
  explicit LoopbackServer(Session session, Family family = Family::kIPv4, int port = 0);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int Port() const { return port_; }
  // "127.0.0.1" or "::1".
  std::string Host() const;
  // Ends the session in progress (after taking in what the client has sent), closes the
  // connection and the listening socket, and joins the thread. Idempotent.
  void Stop();
  // Lets one WaitForRelease continue (now or later).
  void Release();
  // Everything the clients have sent so far, all connections in order; over TLS, the decrypted
  // bytes.
  std::string Received() const;
  // The same as the bytes came over the wire (over TLS, encrypted).
  std::string ReceivedOnTheWire() const;
  // The server name each TLS handshake got from its client, in order ("" for none).
  std::vector<std::string> ServerNames() const;
  int Connections() const;

  // True when this machine can bind ::1.
  static bool IPv6Available();

 private:
  friend class Peer;
  void Run();
  void Record(std::string_view data);
  void RecordWire(std::string_view data);
  // Takes in what the client still sends, until it closes or falls quiet.
  void Drain(Peer& peer);

  Session session_;
  Family family_;
  int listen_fd_ = -1;
  int wake_fd_ = -1;  // an eventfd, readable once Stop was called
  int port_ = 0;
  std::thread thread_;

  mutable Mutex mutex_;
  CondVar changed_;  // stopping_ set, or a release
  bool stopping_ GUARDED_BY(mutex_) = false;
  int releases_ GUARDED_BY(mutex_) = 0;
  int connections_ GUARDED_BY(mutex_) = 0;
  std::string received_ GUARDED_BY(mutex_);
  std::string wire_ GUARDED_BY(mutex_);
  std::vector<std::string> server_names_ GUARDED_BY(mutex_);
  std::chrono::steady_clock::time_point end_of_life_ GUARDED_BY(mutex_);
};

// A loopback port that refuses connections: bound, never listening, held for the object's life.
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A loopback port that was free a moment ago (for servers started by another program).
int FreeLoopbackPort();

}  // namespace brivel::testsupport

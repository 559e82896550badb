#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/event_hook.h"
#include "platform/files.h"

namespace brivel {

// What went wrong in the socket layer.
enum class SocketFault {
  kInvalidHost,        // the host name could not be resolved (within TimeOut)
  kConnectionFailed,   // refused, timed out or broken off while connecting
  kAlreadyConnected,   // Connect while a connection stands
  kNotConnected,       // Write or ReadLn without a connection
  kClosed,             // the peer closed the connection and every received byte was handed out
  kLineTooLong,        // no line end within the allowed line length
  kIo,                 // a send or receive failed (reset, broken pipe, ...)
};

// Every error of the socket layer. The message names the peer and the cause; it never holds
// data that was sent or received.
class ESocketError : public Error {
 public:
  ESocketError(SocketFault fault, const std::string& message) : Error(message), fault_(fault) {}
  SocketFault Fault() const { return fault_; }

 private:
  SocketFault fault_;
};

// One address a host name stands for, ready for connect().
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
};

// Turns a host name and port into addresses to try in order. An empty result means the name
// cannot be resolved. It runs on a helper thread and may outlive the socket that started it, so
// it must not refer to that socket.
using HostResolver = std::function<std::vector<SocketAddress>(const std::string& host, int port)>;

// The system resolver (getaddrinfo, IPv4 and IPv6, TCP).
std::vector<SocketAddress> SystemResolve(const std::string& host, int port);

// Room for received bytes. It grows without clearing the new room, so that room never written
// costs no memory.
class ReceiveBuffer {
 public:
  char* data() { return data_.get(); }
  const char* data() const { return data_.get(); }
  size_t size() const { return size_; }
  // Fresh room of `size` bytes; the old content is gone.
  void Reset(size_t size);
  // Room of `size` bytes that begins with the first `keep` bytes held now.
  void Grow(size_t size, size_t keep);

 private:
  std::unique_ptr<char[]> data_;
  size_t size_ = 0;
};

// A line-oriented TCP client. One connection at a time; all calls on one thread (the one that runs
// the application's events). While Connect, Write and ReadLn wait, they call ProcessEvents at
// least every kEventInterval, so that the application stays responsive; the hook may call
// Disconnect, which makes the waiting call fail with kNotConnected.
//
// Received data is buffered: the socket is read in large chunks and lines are cut from the buffer
// with memchr. Data that arrived after the last line handed out is dropped by Disconnect.
class TPowersock {
 public:
  static constexpr std::chrono::milliseconds kEventInterval{20};
  // Limit of ReadLn() without an explicit length.
  static constexpr size_t kDefaultMaxLine = 1 << 20;

  TPowersock();
  // Drops the connection (nothing is sent).
  virtual ~TPowersock();
  TPowersock(const TPowersock&) = delete;
  TPowersock& operator=(const TPowersock&) = delete;

  // Server name, dotted IPv4 address or IPv6 address. A literal address is used without a lookup.
  std::string Host;
  int Port = 0;
  // Milliseconds allowed for the name lookup, and again for the connection attempt over all the
  // addresses of the host. Zero or negative: no limit of the layer's own (the system's apply).
  int TimeOut = 0;
  // 0: no status reports; 1 or more: OnStatus receives the steps of Connect and Disconnect
  // (resolving, connecting to an address, connected, closed). Reports never hold transferred data.
  int ReportLevel = 0;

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
  void SetHostResolver(HostResolver resolver);

  // Resolves Host and connects to Host:Port. Returns once the connection stands. Throws
  // ESocketError: kAlreadyConnected, kInvalidHost (after OnInvalidHost) or kConnectionFailed
  // (after OnConnectionFailed).
  void Connect();
  // Closes the connection and drops buffered data. Harmless without a connection.
  void Disconnect();
  // True from a successful Connect until Disconnect (also after the peer closed).
  bool Connected() const { return fd_.Valid(); }

  // Sends `text` exactly; returns once all of it is handed to the network. Throws ESocketError
  // (kNotConnected, kIo).
  void Write(const std::string& text);

  // The next received line, up to and including its LF, in arrival order. Waits without a limit of
  // its own. When the peer has closed the connection, a last line without LF is handed out as it
  // is, and the next call throws kClosed. Throws kLineTooLong when no LF comes within `max_length`
  // bytes (the bytes stay buffered), kNotConnected and kIo. `line` is overwritten (its capacity is
  // reused).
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
  std::vector<SocketAddress> LookUp(const std::string& host, int port);
  void ConnectTo(const std::vector<SocketAddress>& addresses, const std::string& peer);
  // Waits until `fd` is ready for `events` (true) or `deadline` passes (false), running the hook
  // at least every kEventInterval.
  bool WaitFor(int fd, short events, Clock::time_point deadline);
  // Runs the hook when a blocking call just timed out (`waited`) or kEventInterval has passed
  // since it last ran; throws kNotConnected when the hook dropped the connection.
  void EventsIfDue(unsigned generation, bool waited);
  void RunEvents();
  void Report(const std::string& text);
  // Compacts or grows the buffer so that a read has room.
  void MakeRoom();
  void FillBuffer();
  Clock::time_point Deadline() const;

  HostResolver resolver_;
  UniqueFd fd_;
  unsigned generation_ = 0;  // counts Disconnect calls, so a wait notices one made by the hook
  std::string peer_;         // "host:port" of the connection, for error messages
  ReceiveBuffer buffer_;
  size_t begin_ = 0;  // first unread byte
  size_t scan_ = 0;   // the unread bytes before this index hold no LF
  size_t end_ = 0;    // end of received bytes
  uint64_t discarded_ = 0;  // bytes of the connection no longer in the buffer, before buffer_[0]
  bool peer_closed_ = false;
  int pending_errno_ = 0;  // a receive failure seen by ReceiveAhead, raised by the next read
  Clock::time_point last_events_{};
};

}  // namespace brivel

#pragma once

// The byte stream of a connection under the line layer: plain TCP, or TLS over it
// (platform/tls_transport.h). A transport never runs the application's events: each call waits at
// most about kWaitSlice and returns, and the caller decides what to do between calls.

#include <cstddef>
#include <string>

#include "platform/os/files.h"

namespace brivel {

// What one receive brought.
struct Received {
  size_t bytes = 0;     // bytes placed in the caller's buffer
  bool closed = false;  // the peer ended the stream after those bytes
};

// One connection's byte stream. Calls on one thread; the transport owns its descriptor.
class Transport {
 public:
  virtual ~Transport() = default;

  // Hands bytes from `data` to the network: returns how many were taken, 0 when the connection
  // took none within about kWaitSlice (call again with the same bytes). Throws ESocketError (kIo).
  virtual size_t Send(const char* data, size_t size) = 0;

  // Places received bytes into `data` (at most `size`). With `wait`, waits about kWaitSlice at
  // most for the first byte; without, does not wait at all. No bytes and not closed: nothing came.
  // Throws ESocketError (kIo) for a failed connection; bytes received before a failure are handed
  // out first and the failure is raised by the next call.
  virtual Received Receive(char* data, size_t size, bool wait) = 0;

  // Ends the stream (TLS: one close_notify, not waiting for the peer's) and closes the descriptor.
  // Harmless when called twice.
  virtual void Close() noexcept = 0;

  // True for a TLS stream.
  virtual bool Secure() const = 0;
};

// TCP as it is. The socket blocks, but never longer than kWaitSlice per call (SO_RCVTIMEO,
// SO_SNDTIMEO); Receive without `wait` uses MSG_DONTWAIT.
class PlainTransport final : public Transport {
 public:
  // `fd` is a connected TCP socket; `peer` ("host:port") names it in error messages.
  PlainTransport(UniqueFd fd, std::string peer);
  ~PlainTransport() override { Close(); }

  size_t Send(const char* data, size_t size) override;
  Received Receive(char* data, size_t size, bool wait) override;
  void Close() noexcept override { fd_.Reset(); }
  bool Secure() const override { return false; }

  // Gives up the descriptor (for a TLS stream to take over); the transport is closed afterwards.
  UniqueFd Release() { return UniqueFd(fd_.Release()); }

 private:
  UniqueFd fd_;
  std::string peer_;
};

}  // namespace brivel

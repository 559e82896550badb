#pragma once

#include <string>

#include "platform/os/error.h"

namespace brivel {

// What went wrong in the socket layer.
enum class SocketFault {
  kInvalidHost,        // the host name could not be resolved (within TimeOut)
  kConnectionFailed,   // refused, timed out or broken off while connecting
  kAlreadyConnected,   // Connect while a connection stands
  kNotConnected,       // Write or ReadLn without a connection
  kClosed,             // the peer closed the connection and every received byte was handed out
  kLineTooLong,        // no line end within the allowed line length
  kIo,                 // a send or receive failed (reset, broken pipe, a damaged TLS stream, ...)
  kCertificateFile,    // the file of trusted certificates cannot be read (Detail: the file)
  kTlsDataBeforeHandshake,  // bytes arrived before the TLS handshake could begin
  kTlsHandshake,       // the TLS handshake failed (Detail: why)
  kTlsUntrusted,       // the server's certificate was not accepted (Detail: why)
  kTlsRefused,         // the server refused to begin TLS
};

// Every error of the socket layer. The message names the peer and the cause; it never holds
// data that was sent or received. Detail is a short reason of its own for the TLS faults (an
// OpenSSL verify or error text, one line), the file name for kCertificateFile, else empty.
class ESocketError : public Error {
 public:
  ESocketError(SocketFault fault, const std::string& message, std::string detail = {})
      : Error(message), fault_(fault), detail_(std::move(detail)) {}
  SocketFault Fault() const { return fault_; }
  const std::string& Detail() const { return detail_; }

 private:
  SocketFault fault_;
  std::string detail_;
};

}  // namespace brivel

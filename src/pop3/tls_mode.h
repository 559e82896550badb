#pragma once

namespace brivel {

// How a POP3 session protects its connection.
enum class TlsMode {
  kNone,  // plain POP3
  kTls,   // TLS from the first byte (the pop3s port, 995)
  kStls,  // a plain greeting, then "STLS" and TLS; the upgrade is required
};

}  // namespace brivel

#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>

#include "pop3/xn_popper.h"

namespace brivel {

// The POP3 dialogue of a TXnPopper as lines for a person (--debug): "C: " for what the client
// sent, "S: " for what the server said, "*  " for the connection's steps (connected, TLS begun
// with its protocol, cipher and the server's certificate).
//
// Nothing secret and no mail is shown:
// - the password and the SASL responses as "***" ("pass ***", "AUTH PLAIN ***"), the server's
//   challenges within AUTH as "+ ***", and the password, its Base64 and the Base64 of the SASL
//   response wherever a server line repeats them;
// - the lines of a message text ("retr", "top") as one line with their count and octets (each
//   line with CR LF and a doubled leading dot once, as a server counts the message);
// - long listings ("list", "uidl") cut after kListedLines lines, with the number left out.
// Control characters of a line are shown as "?". Main thread only, as the component's events.
class Pop3Trace {
 public:
  static constexpr int kListedLines = 20;

  // Each trace line, without line end, goes to `out`.
  explicit Pop3Trace(std::function<void(const std::string&)> out) : out_(std::move(out)) {}

  // Hooks the trace into `popper`'s OnTraffic and OnStatus (with ReportLevel 1). `popper` must
  // not outlive the trace.
  void Attach(TXnPopper& popper);

  // What the hooks call.
  void Traffic(const TXnPopper& popper, bool sent, const std::string& line);
  void Status(const TPowersock& socket, const std::string& text);

 private:
  enum class Reply { kStatus, kList, kText, kAuth };
  void Sent(const std::string& line);
  void Received(const TXnPopper& popper, const std::string& line);
  void Emit(const std::string& prefix, std::string text);

  std::function<void(const std::string&)> out_;
  // The kind of reply each command sent is waiting for, oldest first (commands may go pipelined).
  std::deque<Reply> expected_;
  // Within a multi-line reply: its kind, and the lines and octets so far.
  bool in_text_ = false;
  Reply text_kind_ = Reply::kStatus;
  int64_t text_lines_ = 0;
  int64_t text_octets_ = 0;
  bool in_auth_ = false;
};

}  // namespace brivel

/*
 * Turns the traffic and status events of a TXnPopper into masked, printable trace lines. Each
 * event comes in through Traffic or Status and leaves through Emit, the one place that calls the
 * output function. Sent queues the kind of reply a command will get, and Received takes the kinds
 * off the front in the same order, so pipelined commands pair with their own replies. While a
 * multi-line text runs or an AUTH exchange is open, in_text_ and in_auth_ decide what a line means
 * before the queue is looked at.
 */
#include "run/pop3_trace.h"

#include <cctype>

#include "platform/os/secret.h"
#include "pop3/pop3_text.h"
#include "pop3/sasl.h"

namespace brivel {

namespace {

std::string Lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

std::string WithoutLineEnd(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// The first word of a command, in lower case.
std::string CommandWord(std::string_view line) {
  const size_t end = line.find_first_of(" \r\n");
  return Lower(line.substr(0, end));
}

// Tells "list 3", answered by one line, from "list" alone, answered by a listing. A blank followed
// by nothing but the line end is no argument.
bool HasArgument(std::string_view line) {
  const size_t blank = line.find(' ');
  return blank != std::string_view::npos && line.find_first_not_of(" \r\n", blank) != std::string_view::npos;
}

}  // namespace

void Pop3Trace::Attach(TXnPopper& popper) {
  popper.OnTraffic = [this](const TXnPopper& sender, bool sent, const std::string& line) { Traffic(sender, sent, line); };
  popper.ReportLevel = 1;
  popper.OnStatus = [this](TPowersock& sender, const std::string& text) { Status(sender, text); };
}

// Bytes from 128 up pass unchanged, so UTF-8 text stays readable; a tab or a CR inside the line
// becomes "?".
void Pop3Trace::Emit(const std::string& prefix, std::string text) {
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 32 || c == 127) c = '?';
  }
  out_(prefix + text);
}

void Pop3Trace::Traffic(const TXnPopper& popper, bool sent, const std::string& line) {
  if (sent) {
    Sent(line);
  } else {
    Received(popper, line);
  }
}

void Pop3Trace::Sent(const std::string& line) {
  const std::string word = CommandWord(line);
  std::string shown = WithoutLineEnd(line);
  // The component hands over secrets masked as "****" already; they are shown as everywhere else.
  if (word == "pass") shown = "pass ***";
  if (word == "auth") {
    in_auth_ = true;
    if (shown.ends_with(" ****")) shown.replace(shown.size() - 4, 4, "***");
  } else if (in_auth_ && shown == "****") {
    shown = "***";
  }
  Emit("C: ", shown);
  // AUTH is not queued either: Received handles its replies under in_auth_ and returns before it
  // touches expected_. An entry left here would pair every later reply with the wrong command.
  if (in_auth_) return;  // the replies within AUTH are judged as they come
  Reply reply = Reply::kStatus;
  if (word == "retr" || word == "top") reply = Reply::kText;
  if (word == "capa" || ((word == "list" || word == "uidl") && !HasArgument(line))) reply = Reply::kList;
  // The reply to "quit" comes last and finds the queue empty, so it is shown as it is, like the
  // greeting.
  if (word != "quit") expected_.push_back(reply);
}

void Pop3Trace::Received(const TXnPopper& popper, const std::string& line) {
  if (in_text_) {
    if (IsEndOfText(line)) {
      if (text_kind_ == Reply::kText) {
        Emit("S: ", "[message text: " + std::to_string(text_lines_) + " lines, " + std::to_string(text_octets_) +
                        " octets]");
      } else if (text_lines_ > kListedLines) {
        Emit("S: ", std::string("[").append(std::to_string(text_lines_ - kListedLines)).append(" more lines]"));
      }
      Emit("S: ", ".");
      in_text_ = false;
      return;
    }
    ++text_lines_;
    // Counted as the server counts the message: each line with CR LF, a doubled dot once.
    text_octets_ += static_cast<int64_t>(TextLineContent(line).size()) + 2;
    // Of a listing with 25 entries the first 20 are shown, and its end is preceded by "[5 more
    // lines]".
    if (text_kind_ == Reply::kList && text_lines_ <= kListedLines) Emit("S: ", WithoutLineEnd(line));
    return;
  }
  // A server may repeat what it was sent: the secret and each encoded form of it are masked.
  std::string shown = WithoutLineEnd(line);
  if (!popper.Password.empty()) {
    std::string response =
        InitialResponse(popper.Mechanism, popper.UserName, popper.Password, popper.Host, popper.Port);
    WipeOnExit wipe(response);
    std::string encoded_response = response.empty() ? std::string() : Base64Encode(response);
    std::string encoded_password = Base64Encode(popper.Password);
    WipeOnExit wipe_encoded_response(encoded_response), wipe_encoded_password(encoded_password);
    // The encoded forms are masked before the plain password: a short password that happens to
    // occur inside one of them would otherwise break it up, and the rest would no longer match.
    shown = MaskSecret(MaskSecret(MaskSecret(std::move(shown), encoded_response), encoded_password), popper.Password);
  }
  if (in_auth_) {
    const AuthReply reply = JudgeAuthReply(line);
    if (reply.kind == AuthReplyKind::kChallenge) {
      Emit("S: ", "+ ***");
      return;
    }
    // Any reply but a challenge ends the exchange, whether the sign-in worked or not; commands
    // after it are queued again.
    in_auth_ = false;
    Emit("S: ", shown);
    return;
  }
  Emit("S: ", shown);
  if (expected_.empty()) return;  // the greeting
  const Reply reply = expected_.front();
  expected_.pop_front();
  // A refused "retr" or "list" has no text after its status line. Waiting for one would swallow
  // the following replies up to the next lone dot.
  if ((reply == Reply::kText || reply == Reply::kList) && StatusOf(line) == ReplyStatus::kOk) {
    in_text_ = true;
    text_kind_ = reply;
    text_lines_ = 0;
    text_octets_ = 0;
  }
}

void Pop3Trace::Status(const TPowersock& socket, const std::string& text) {
  Emit("*  ", text);
  // The match is on the wording of the status text; with another wording the TLS details would
  // simply not appear.
  if (!text.starts_with("TLS begun")) return;
  const TlsPeerInfo& tls = socket.LastTlsPeer();
  Emit("*  ", "TLS: " + tls.protocol + ", " + tls.cipher);
  if (tls.has_certificate) {
    Emit("*  ", "certificate: " + tls.subject + ", issued by " + tls.issuer + ", valid " + tls.not_before +
                    " to " + tls.not_after);
    Emit("*  ", "SHA-256 fingerprint: " + tls.fingerprint);
  }
}

}  // namespace brivel

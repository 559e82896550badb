#include "pop3/xn_popper.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "platform/component_registry.h"
#include "pop3/pop3_text.h"
#include "pop3/stls_reply.h"

namespace brivel {

namespace {

// `text` with every control character shown as "?", so that it cannot break a log line.
std::string OneLogLine(std::string text) {
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 32) c = '?';
  }
  return text;
}

}  // namespace

TXnPopper::TXnPopper() = default;

TXnPopper::~TXnPopper() { messages_.clear(); }

void TXnPopper::RaiseState(const std::string& line, int code) {
  if (OnState) OnState(*this, line, code);
}

void TXnPopper::RaiseFail(const std::string& line, int code) {
  if (OnFail) OnFail(*this, MaskSecret(MaskSecret(line, sent_response_), Password), code);
}

void TXnPopper::WritePop() {
  if (OnCommunication) OnCommunication(*this, PopLine);
  Write(PopLine);
}

void TXnPopper::ReadPop() { ReadPop(kMaxReplyLine); }

void TXnPopper::ReadPop(size_t max_length) {
  ReadLn(PopLine, max_length);
  if (OnCommunication) OnCommunication(*this, PopLine);
}

bool TXnPopper::Login() {
  // Requests made ahead on an earlier connection have no reply coming on this one.
  ForgetAhead();
  if (NeedsTls(Mechanism) && Tls == TlsMode::kNone) {
    throw Error("AUTH " + std::string(MechanismName(Mechanism)) + " is only sent over TLS");
  }
  RaiseState("Connect...", 1);
  if (!OpenSession()) return false;
  RaiseState("Login...", 2);
  if (!SignIn()) return false;
  RaiseState("List messages...", 4);
  PopLine = "list\r\n";
  WritePop();
  ReadPop();
  if (!Accepted(4)) return false;
  return ListMessages();
}

void TXnPopper::ReportTlsFailure(const ESocketError& error) {
  std::string line;
  switch (error.Fault()) {
    case SocketFault::kCertificateFile:
      line = "34\tCan't read the certificate file " + OneLogLine(CaFile);
      break;
    case SocketFault::kTlsHandshake:
      line = "30\tTLS handshake failed: " + OneLogLine(error.Detail());
      break;
    case SocketFault::kTlsUntrusted:
      line = "31\tServer certificate not trusted: " + OneLogLine(error.Detail());
      break;
    case SocketFault::kTlsRefused:
      line = "32\tServer refused STLS";
      break;
    case SocketFault::kTlsDataBeforeHandshake:
      line = "33\tUnexpected data before the TLS handshake";
      break;
    default:
      return;
  }
  if (OnTlsFailed) OnTlsFailed(*this, line + "\r\n");
}

bool TXnPopper::OpenSession() {
  try {
    // A trust that cannot be read fails before anything is connected.
    if (Tls != TlsMode::kNone) PrepareTls();
    Connect();
    if (Tls == TlsMode::kTls) StartTls();
  } catch (const ESocketError& error) {
    ReportTlsFailure(error);
    throw;
  }
  ReadPop();
  if (!Accepted(1)) return false;
  if (Tls == TlsMode::kStls) StartStls();
  return true;
}

void TXnPopper::StartStls() {
  try {
    PopLine = "STLS\r\n";
    WritePop();
    ReadPop();
    // What has arrived after the reply is taken in too: bytes before the handshake were never
    // protected, and StartTls refuses to begin over them.
    TPowersock::ReceiveAhead(kMaxReplyLine);
    switch (JudgeStlsReply(PopLine, Unread())) {
      case StlsReply::kRefused:
        Disconnect();
        throw ESocketError(SocketFault::kTlsRefused, "the server refused STLS");
      case StlsReply::kInjected:
        Disconnect();
        throw ESocketError(SocketFault::kTlsDataBeforeHandshake, "bytes arrived after the reply to STLS");
      case StlsReply::kGoAhead:
        StartTls();
        break;
    }
  } catch (const ESocketError& error) {
    ReportTlsFailure(error);
    throw;
  }
}

bool TXnPopper::Accepted(int code) {
  switch (StatusOf(PopLine)) {
    case ReplyStatus::kOk:
      return true;
    case ReplyStatus::kRefused:
      RaiseFail(PopLine, code);
      return false;
    case ReplyStatus::kBroken:
      BreakOff(code);
      return false;
  }
  return false;
}

void TXnPopper::BreakOff(int code) {
  RaiseFail(PopLine, code);
  // What the server sends next cannot be told apart from what it meant to say, and "QUIT" would
  // commit the deletions of this session: the connection goes without a word.
  Disconnect();
  ForgetAhead();
  Detach();
}

bool TXnPopper::ListMessages() {
  for (;;) {
    ReadPop();
    if (IsEndOfText(PopLine)) {
      RaiseState("You have " + std::to_string(MessageCount) + " new message(s)", 5);
      return true;
    }
    if (CancelRequested) {
      RaiseFail("User canceled\r\n", 5);
      return false;
    }
    ListingEntry entry;
    ListingLineResult parsed = ParseListingLine(PopLine, entry);
    if (parsed == ListingLineResult::kFormatError) {
      RaiseFail("ListFormat error\r\n", 8);
      return false;
    }
    std::unique_ptr<TXnPopperMessage> message;
    try {
      if (MessageCount < kMaxListedMessages) message = std::make_unique<TXnPopperMessage>(this);
    } catch (const std::bad_alloc&) {
    }
    if (!message) {
      RaiseFail("Memoryproblem\r\n", 6);
      return false;
    }
    if (parsed == ListingLineResult::kNumberError) {
      RaiseFail("Error while listing mail\r\n", 7);
      return false;
    }
    message->Number = entry.number;
    message->Size = entry.size;
    try {
      messages_.push_back(std::move(message));
    } catch (const std::bad_alloc&) {
      RaiseFail("Error while listing mail\r\n", 7);
      return false;
    }
    ++MessageCount;
    TotalSize += entry.size;
  }
}

std::unique_ptr<TextLines> TXnPopper::NewLineList() {
  if (spare_lines_) return std::move(spare_lines_);
  return std::make_unique<TextLines>();
}

void TXnPopper::GiveBack(std::unique_ptr<TextLines> lines) {
  if (!lines) return;
  lines->clear();
  if (lines->Capacity() <= kSpareBytes && (!spare_lines_ || spare_lines_->Capacity() < lines->Capacity())) {
    spare_lines_ = std::move(lines);
  }
}

void TXnPopper::Detach() {
  for (int32_t i = 0; i < MessageCount; ++i) messages_[static_cast<size_t>(i)]->popper_ = nullptr;
}

bool TXnPopper::Logout() {
  if (!Connected()) {
    Detach();
    return true;
  }
  PopLine = "QUIT\r\n";
  try {
    WritePop();
  } catch (...) {
    Disconnect();
    Detach();
    throw;
  }
  Disconnect();
  Detach();
  return true;
}

void TXnPopper::Cancel() { CancelRequested = 1; }

TXnPopperMessage* TXnPopper::GetMessage(int index) {
  if (index < 0) {
    throw EListIndexError("List index out of bounds (" + std::to_string(index) + ")");
  }
  if (index >= MessageCount) return nullptr;
  return messages_[static_cast<size_t>(index)].get();
}

void TXnPopper::ReceiveAhead() {
  if (ahead_sizes_.empty()) return;
  // Called for every decoded line: even the clock is read only now and then.
  if (++receive_ahead_calls_ % 64 != 0) return;
  const auto now = std::chrono::steady_clock::now();
  if (now - last_receive_ahead_ < kReceiveAheadInterval) return;
  last_receive_ahead_ = now;
  try {
    if (waiting_.empty()) {
      TPowersock::ReceiveAhead(AheadLimit());
    } else {
      SendWaitingRequest();
    }
  } catch (const ESocketError&) {
    // The request could not go; its Retrieve sends it again and meets the broken connection.
  }
}

void TXnPopper::ForgetAhead() {
  for (const auto& message : messages_) message->retrieve_requested_ = false;
  ahead_sizes_.clear();
  waiting_.clear();
  last_reply_begin_ = last_reply_scanned_ = last_reply_end_ = 0;
}

void TXnPopper::NoteSentAhead(uint64_t reply_begin, int32_t size) {
  ahead_sizes_.push_back(size);
  last_reply_begin_ = last_reply_scanned_ = reply_begin;
  last_reply_end_ = 0;
}

size_t TXnPopper::AheadLimit() const {
  int32_t largest = 0;
  for (int32_t size : ahead_sizes_) largest = std::max(largest, size);
  const size_t whole = static_cast<size_t>(largest) + static_cast<size_t>(largest) / 16 + (64 << 10);
  return std::clamp(whole, kReceiveAheadLimit, kReceiveWholeLimit);
}

void TXnPopper::SendWaitingRequest() {
  if (waiting_.empty() || CancelRequested || !Connected()) return;
  const size_t limit = AheadLimit();
  TPowersock::ReceiveAhead(limit);
  while (!waiting_.empty()) {
    if (!ahead_sizes_.empty()) {
      // What lies unread is bounded: beyond the limit nothing more is asked for.
      if (!LastReplyReceived() || Unread().size() >= limit) return;
    }
    const uint64_t reply_begin = ahead_sizes_.empty() ? UnreadOffset() : last_reply_end_;
    TXnPopperMessage* message = waiting_.front();
    message->SendRetrieve();
    waiting_.pop_front();
    NoteSentAhead(reply_begin, message->Size);
  }
}

bool TXnPopper::LastReplyReceived() {
  if (last_reply_end_ != 0) return true;
  const std::string_view unread = Unread();
  const uint64_t base = UnreadOffset();
  // Being read already, or not yet begun.
  if (last_reply_begin_ < base || last_reply_begin_ - base >= unread.size()) return false;
  const std::string_view reply = unread.substr(static_cast<size_t>(last_reply_begin_ - base));
  const size_t status_end = reply.find('\n');
  if (status_end == std::string_view::npos) return false;
  size_t end = status_end + 1;  // a refusal is its status line
  const ReplyStatus status = StatusOf(reply);
  // A reply that is no reply: the dialogue breaks off when it is read, so nothing more goes.
  if (status == ReplyStatus::kBroken) return false;
  if (status == ReplyStatus::kOk) {
    // The text ends with the line ".\r\n": the LF of the line before it, ".", CR, LF. The server
    // doubles a leading dot of every other line, so this is found nowhere else. Dots are rare
    // (Base64 has none), so the search goes from dot to dot. `from` is the first place where the
    // LF may stand.
    const size_t from = std::max(status_end, static_cast<size_t>(last_reply_scanned_ - last_reply_begin_));
    size_t at = from + 1;
    for (;;) {
      const void* dot = at < reply.size() ? std::memchr(reply.data() + at, '.', reply.size() - at) : nullptr;
      if (dot == nullptr) {
        last_reply_scanned_ = last_reply_begin_ + std::max(from, reply.size() - 1);
        return false;
      }
      const size_t d = static_cast<size_t>(static_cast<const char*>(dot) - reply.data());
      if (d + 2 >= reply.size()) {  // the line may not have arrived whole yet
        last_reply_scanned_ = last_reply_begin_ + (d - 1);
        return false;
      }
      if (reply[d - 1] == '\n' && reply[d + 1] == '\r' && reply[d + 2] == '\n') {
        end = d + 3;
        break;
      }
      at = d + 1;
    }
  }
  last_reply_end_ = last_reply_begin_ + end;
  return true;
}

bool TXnPopper::Clear() {
  PopLine.clear();
  MessageCount = 0;
  TotalSize = 0;
  CancelRequested = 0;
  BytesReceived = 0;
  messages_.clear();
  spare_lines_.reset();
  ForgetAhead();
  return true;
}

void RegisterXnPopper() { RegisterComponent("Internet", "TXnPopper"); }

}  // namespace brivel

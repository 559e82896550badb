#include "pop3/xn_popper.h"

#include <algorithm>
#include <new>

#include "platform/os/component_registry.h"
#include "platform/os/log_lines.h"
#include "platform/os/secret.h"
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
  if (!OnFail) return;
  // A server may echo the password Base64-encoded, as it would stand in an AUTH response.
  std::string encoded = Password.empty() ? std::string() : Base64Encode(Password);
  WipeOnExit wipe(encoded);
  OnFail(*this, MaskSecret(MaskSecret(MaskSecret(line, sent_response_), encoded), Password), code);
}

void TXnPopper::WritePop() {
  if (OnCommunication) OnCommunication(*this, PopLine);
  if (OnTraffic) OnTraffic(*this, true, PopLine);
  Write(PopLine);
}

void TXnPopper::ReadPop() { ReadPop(kMaxReplyLine); }

void TXnPopper::ReadPop(size_t max_length) {
  ReadLn(PopLine, max_length);
  // The socket layer hands out what came before the peer closed; a status or text line without
  // its end was cut off and must not count as one ("+OK de" for "+OK deleted").
  if (!PopLine.ends_with('\n')) {
    PopLine.clear();
    throw ESocketError(SocketFault::kClosed, "connection closed in the middle of a line");
  }
  if (OnCommunication) OnCommunication(*this, PopLine);
  if (OnTraffic) OnTraffic(*this, false, PopLine);
}

bool TXnPopper::Login() {
  // Commands sent on an earlier connection have no reply coming on this one.
  ahead_.Forget();
  ahead_.SetPipelining(false);
  unique_ids_listed_ = false;
  signed_in_ = false;
  status_lines_ = 1;
  order_in_doubt_ = false;
  quit_reply_.clear();
  if (NeedsTls(Mechanism) && Tls == TlsMode::kNone) {
    throw Error("AUTH " + std::string(MechanismName(Mechanism)) + " is only sent over TLS");
  }
  RaiseState("Connect...", 1);
  if (!OpenSession()) return false;
  RaiseState("Login...", 2);
  if (!SignIn()) return false;
  signed_in_ = true;
  RaiseState("List messages...", 4);
  if (Exchange("list\r\n", Step::kList) != ReplyStatus::kOk) return false;
  const int32_t first = MessageCount;
  if (!ListMessages()) return false;
  // Two messages or more are worth asking whether commands may go pipelined; one is worth its
  // unique id.
  if ((UsePipelining && MessageCount >= 2) || (UseUniqueIds && MessageCount > first)) {
    return AskCapabilities(first);
  }
  // Nothing listed: no unique id of this mailbox is in it any longer.
  if (UseUniqueIds) unique_ids_listed_ = true;
  return true;
}

ReplyStatus TXnPopper::Exchange(std::string command, Step step, bool report_refusal) {
  // Nothing is due before a command of the sign-in or the listings: what lies unread came unasked.
  if (!Unread().empty()) {
    BreakOffUnasked(static_cast<int>(step));
    return ReplyStatus::kBroken;
  }
  PopLine = std::move(command);
  WritePop();
  ReadPop();
  const ReplyStatus status = StatusOf(PopLine);
  CountStatus(status);
  if (status == ReplyStatus::kRefused && report_refusal) RaiseFail(PopLine, static_cast<int>(step));
  if (status == ReplyStatus::kBroken) BreakOff(static_cast<int>(step));
  return status;
}

void TXnPopper::ReportTlsFailure(const ESocketError& error) {
  std::string line;
  switch (error.Fault()) {
    case SocketFault::kCertificateFile:
      line = log_line::kCertificateFileUnreadable.Text(OneLogLine(CaFile));
      break;
    case SocketFault::kTlsHandshake:
      line = log_line::kTlsHandshakeFailed.Text(OneLogLine(error.Detail()));
      break;
    case SocketFault::kTlsUntrusted:
      line = log_line::kCertificateNotTrusted.Text(OneLogLine(error.Detail()));
      break;
    case SocketFault::kTlsRefused:
      line = log_line::kStlsRefused.Text();
      break;
    case SocketFault::kTlsDataBeforeHandshake:
      line = log_line::kDataBeforeTls.Text();
      break;
    default:
      return;
  }
  if (OnTlsFailed) OnTlsFailed(*this, line);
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
  DropConnection();
  Detach();
}

void TXnPopper::BreakOffUnasked(int code) {
  RaiseFail(log_line::kUnexpectedData.Text(), code);
  DropConnection();
  Detach();
}

void TXnPopper::DropConnection() {
  Disconnect();
  ahead_.Forget();
}

bool TXnPopper::ListMessages() {
  for (;;) {
    ReadPop();
    if (IsEndOfText(PopLine)) {
      RaiseState("You have " + std::to_string(MessageCount) + " new message(s)", 5);
      return true;
    }
    if (CancelRequested) {
      RaiseFail(log_line::kUserCanceled.Text(), 5);
      return false;
    }
    ListingEntry entry;
    ListingLineResult parsed = ParseListingLine(PopLine, entry);
    if (parsed == ListingLineResult::kFormatError) {
      RaiseFail(log_line::kListFormat.Text(), 8);
      return false;
    }
    if (MessageCount >= kMaxListedMessages) {
      RaiseFail(log_line::kMemoryProblem.Text(), 6);
      return false;
    }
    if (parsed == ListingLineResult::kNumberError) {
      RaiseFail(log_line::kListingFailed.Text(), 7);
      return false;
    }
    try {
      TXnPopperMessage& message = messages_.emplace_back(this);
      message.Number = entry.number;
      message.Size = entry.size;
    } catch (const std::bad_alloc&) {
      RaiseFail(log_line::kMemoryProblem.Text(), 6);
      return false;
    }
    ++MessageCount;
    TotalSize += entry.size;
  }
}

bool TXnPopper::AskCapabilities(int32_t first) {
  const bool want_ids = UseUniqueIds && MessageCount > first;
  switch (Exchange("CAPA\r\n", Step::kList, false)) {
    case ReplyStatus::kBroken:
      return false;
    case ReplyStatus::kRefused:
      // A server that knows no CAPA has no capabilities to offer; it may still keep unique ids,
      // as most servers from before CAPA do.
      return !want_ids || ListUniqueIds(first);
    case ReplyStatus::kOk:
      break;
  }
  bool pipelining = false;
  bool uidl = false;
  size_t received = 0;
  bool broken = false;
  while (ReadBoundedLine(received, kMaxCapabilities, &broken)) {
    pipelining = pipelining || NamesCapability(PopLine, "PIPELINING");
    uidl = uidl || NamesCapability(PopLine, "UIDL");
  }
  if (broken) return false;
  ahead_.SetPipelining(UsePipelining && pipelining);
  return !want_ids || !uidl || ListUniqueIds(first);
}

bool TXnPopper::ReadBoundedLine(size_t& received, size_t budget, bool* broken) {
  ReadPop();
  if (IsEndOfText(PopLine)) return false;
  if (StatusOf(PopLine) != ReplyStatus::kBroken) {
    BreakOffUnasked(static_cast<int>(Step::kList));
    *broken = true;
    return false;
  }
  received += PopLine.size();
  if (received <= budget) return true;
  RaiseFail(log_line::kMemoryProblem.Text(), 6);
  DropConnection();
  Detach();
  *broken = true;
  return false;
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

void TXnPopper::SetUniqueId(TXnPopperMessage& message, std::string_view id) {
  message.id_length_ = 0;
  if (id.empty()) return;
  // Ids are at most 70 octets (ParseUniqueIdLine), and the pool at most the unique-id listing's
  // budget, far below 4 GiB.
  message.id_at_ = static_cast<uint32_t>(unique_id_pool_.size());
  unique_id_pool_.append(id);
  message.id_length_ = static_cast<uint8_t>(id.size());
}

void TXnPopper::Detach() {
  for (TXnPopperMessage& message : messages_) message.detached_ = true;
}

bool TXnPopper::Logout() {
  quit_reply_.clear();
  quit_sent_ = false;
  try {
    // The replies still due are read first: "QUIT" is answered after them, and a server whose
    // client closed with its replies unread might never see "QUIT".
    if (Connected()) ReadRepliesDue();
    if (Connected()) {
      // What has arrived by now is taken in: anything beyond the last reply came unasked, and
      // "QUIT" would commit deletions that may have been asked for on replies taken for others.
      TPowersock::ReceiveAhead(kMaxReplyLine);
      if (!Unread().empty()) {
        BreakOffUnasked(static_cast<int>(Step::kList));
        return false;
      }
      if (order_in_doubt_ && !TakeBackTextDeletions()) {
        DropConnection();
        Detach();
        return false;
      }
      PopLine = "QUIT\r\n";
      quit_sent_ = true;
      WritePop();
    } else {
      DropConnection();
      Detach();
      return false;
    }
  } catch (...) {
    DropConnection();
    Detach();
    throw;
  }
  bool confirmed = false;
  try {
    ReadPop();
    const ReplyStatus status = StatusOf(PopLine);
    CountStatus(status);
    quit_reply_ = PopLine;
    confirmed = status == ReplyStatus::kOk;
  } catch (const ESocketError&) {
    // Lost before the answer: whether the server removed anything is not known.
  }
  DropConnection();
  Detach();
  return confirmed;
}

bool TXnPopper::TakeBackTextDeletions() {
  // This session's messages only: an earlier session's are detached.
  const auto asked = [](const TXnPopperMessage& m) { return m.delete_asked_ && !m.detached_; };
  const auto unvouched = [&](const TXnPopperMessage& m) { return asked(m) && !m.delete_vouched_; };
  if (std::none_of(messages_.begin(), messages_.end(), unvouched)) return true;
  if (Exchange("RSET\r\n", Step::kDelete, false) != ReplyStatus::kOk) return false;
  for (TXnPopperMessage& message : messages_) {
    if (!asked(message)) continue;
    if (unvouched(message)) {
      message.deletion_undone_ = true;
      continue;
    }
    const ReplyStatus status = Exchange("dele " + std::to_string(message.Number) + "\r\n", Step::kDelete, true);
    if (status == ReplyStatus::kBroken) return false;
    if (status == ReplyStatus::kRefused) message.deletion_undone_ = true;
  }
  return true;
}

void TXnPopper::Cancel() { CancelRequested = 1; }

TXnPopperMessage* TXnPopper::GetMessage(int index) {
  if (index < 0) {
    throw EListIndexError("List index out of bounds (" + std::to_string(index) + ")");
  }
  if (index >= MessageCount) return nullptr;
  return &messages_[static_cast<size_t>(index)];
}

int TXnPopper::PlanAhead(bool whole, bool deleting) {
  ahead_.SetDeleting(deleting);
  if (ahead_.Pipelining()) return static_cast<int>(FetchAhead::kMaxInFlight);
  return whole && !deleting ? 4 : 0;
}

bool TXnPopper::Clear() {
  PopLine.clear();
  MessageCount = 0;
  TotalSize = 0;
  CancelRequested = 0;
  BytesReceived = 0;
  unique_ids_listed_ = false;
  signed_in_ = false;
  messages_.clear();
  messages_.shrink_to_fit();
  std::string().swap(unique_id_pool_);
  spare_lines_.reset();
  ahead_.Forget();
  return true;
}

void RegisterXnPopper() { RegisterComponent("Internet", "TXnPopper"); }

}  // namespace brivel

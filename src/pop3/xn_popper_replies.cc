// TXnPopper: the replies to the messages' commands, in the order the commands went.

#include <new>

#include "platform/os/log_lines.h"
#include "pop3/pop3_text.h"
#include "pop3/xn_popper.h"

namespace brivel {

namespace {

// Beyond this a text's buffer grows as its lines come in.
constexpr size_t kReserveLimit = 64 << 20;

}  // namespace

void TXnPopper::AheadLink::SendCommand(TXnPopperMessage& message, FetchCommand command, int top_lines) {
  TXnPopper& popper = popper_;
  const std::string number = std::to_string(message.Number);
  switch (command) {
    case FetchCommand::kRetrieve:
      // Pipelined, the status names the message whose text is being read, not the last asked for.
      if (!popper.ahead_.Pipelining()) popper.RaiseState("Dowloading message nr " + number, 6);
      popper.PopLine = "retr " + number + "\r\n";
      break;
    case FetchCommand::kTop:
      popper.PopLine = "top " + number + " " + std::to_string(top_lines) + "\r\n";
      break;
    case FetchCommand::kDelete:
      popper.PopLine = "dele " + number + "\r\n";
      break;
  }
  if (popper.OnCommunication) popper.OnCommunication(popper, popper.PopLine);
  if (popper.OnTraffic) popper.OnTraffic(popper, true, popper.PopLine);
  queued_ += popper.PopLine;
}

void TXnPopper::AheadLink::Flush() {
  if (queued_.empty()) return;
  std::string commands;
  commands.swap(queued_);
  popper_.Write(commands);
}

TXnPopper::Reply TXnPopper::AwaitReply(TXnPopperMessage& message, FetchCommand command, int top_lines) {
  FetchAhead::Entry* entry = ahead_.Find(message, command);
  {
    if (entry == nullptr || entry->phase == FetchAhead::Phase::kWaiting) {
      // One at a time, a command goes only once every reply before it is read.
      if (!ahead_.Pipelining()) {
        while (FetchAhead::Entry* due = ahead_.Due()) {
          if (!ReadEarly(*due)) return {};
        }
        entry = ahead_.Find(message, command);
      }
      entry = &ahead_.SendNow(entry, message, command, top_lines, message.Size);
    }
    if (command == FetchCommand::kRetrieve && ahead_.Pipelining()) {
      RaiseState("Dowloading message nr " + std::to_string(message.Number), 6);
    }
    // The replies before this one in the stream belong to later messages (sent before this
    // "dele", or before the "retr" of a refused "top"): they are read now and kept for them.
    for (;;) {
      if (entry->phase == FetchAhead::Phase::kArrived) {
        Reply reply;
        reply.outcome =
            StatusOf(entry->early.status) == ReplyStatus::kOk ? Reply::Outcome::kText : Reply::Outcome::kRefused;
        reply.status = std::move(entry->early.status);
        reply.text = std::move(entry->early.text);
        ahead_.Done(*entry);
        ahead_.SendWaiting();
        return reply;
      }
      FetchAhead::Entry* due = ahead_.Due();
      if (due == entry) break;
      if (!ReadEarly(*due)) return {};
    }
  }
  // When this reply is here whole (one at a time), or within the limits (pipelined), the next
  // request goes before it is taken apart.
  ahead_.SendWaiting();
  Reply reply = ReadReply(*entry, ReadMode::kLive);
  ahead_.SendWaiting();
  return reply;
}

bool TXnPopper::ReadEarly(FetchAhead::Entry& entry) {
  try {
    return ReadReply(entry, ReadMode::kEarly).outcome != Reply::Outcome::kFailed;
  } catch (const ESocketError&) {
    // Lost while another message's reply was read: what it left half read cannot be told from
    // what comes next, so nothing more is read or sent on this connection.
    DropConnection();
    throw;
  }
}

TXnPopper::Reply TXnPopper::ReadAbandonedRest(FetchAhead::Entry& entry) {
  int64_t ignored = 0;
  const TextResult rest = ReadText(nullptr, *entry.message, false, false, ignored, /*from_start=*/false);
  if (rest == TextResult::kTooLarge) {
    FailText(rest);
    return {};
  }
  ahead_.Done(entry);
  return {Reply::Outcome::kText, {}, nullptr};
}

TXnPopper::Reply TXnPopper::ReadReply(FetchAhead::Entry& entry, ReadMode mode) {
  // The rest of a text whose message stopped reading it.
  if (entry.phase == FetchAhead::Phase::kAbandoned) return ReadAbandonedRest(entry);
  const Step step = entry.command == FetchCommand::kDelete ? Step::kDelete : Step::kRetrieve;
  if (entry.unasked_before) {
    // What would be read as this reply may be the bytes that came unasked.
    BreakOffUnasked(static_cast<int>(step));
    return {};
  }
  entry.phase = FetchAhead::Phase::kReading;
  ReadPop();
  const ReplyStatus status = StatusOf(PopLine);
  if (status == ReplyStatus::kBroken) {
    BreakOff(static_cast<int>(step));
    return {};
  }
  CountStatus(status);
  if (status == ReplyStatus::kRefused && entry.command != FetchCommand::kDelete && ahead_.Pipelining()) {
    order_in_doubt_ = true;
  }
  Reply reply{status == ReplyStatus::kOk ? Reply::Outcome::kText : Reply::Outcome::kRefused, PopLine, nullptr};
  if (entry.command == FetchCommand::kDelete && mode != ReadMode::kLive) {
    // A "dele" asked for ahead: nobody waits for its reply, which is judged as it comes.
    ahead_.Done(entry);
    if (status == ReplyStatus::kRefused) RaiseFail(PopLine, static_cast<int>(Step::kDelete));
    return {Reply::Outcome::kText, {}, nullptr};
  }
  if (status == ReplyStatus::kOk && entry.command != FetchCommand::kDelete && !ReadReplyText(entry, mode, step, reply)) {
    return {};
  }
  if (mode == ReadMode::kEarly) {
    entry.early = {std::move(reply.status), std::move(reply.text)};
    entry.phase = FetchAhead::Phase::kArrived;
    return {Reply::Outcome::kText, {}, nullptr};
  }
  ahead_.Done(entry);
  return reply;
}

bool TXnPopper::ReadReplyText(FetchAhead::Entry& entry, ReadMode mode, Step step, Reply& reply) {
  TXnPopperMessage& message = *entry.message;
  std::unique_ptr<TextLines> text;
  if (mode != ReadMode::kDrop) {
    try {
      text = NewLineList();
    } catch (const std::bad_alloc&) {
      // The text cannot be taken, and nothing after it could be told from it.
      RaiseFail(log_line::kMemoryProblem.Text(), 6);
      DropConnection();
      return false;
    }
  }
  const bool whole = entry.command == FetchCommand::kRetrieve && mode != ReadMode::kDrop;
  const std::optional<int64_t> stated = whole ? StatedOctets(PopLine) : std::nullopt;
  if (whole) {
    message.whole_text_ended_ = false;
    message.size_agrees_ = false;
  }
  if (mode != ReadMode::kDrop) message.text_end_mark_ = 0;
  int64_t octets = 0;
  const TextResult result = ReadText(text.get(), message, whole, mode == ReadMode::kLive, octets);
  if (result == TextResult::kOutOfStep) {
    // A line sent unasked before this reply put the replies out of step with the commands, and
    // the texts that follow would each pass for the message before.
    GiveBack(std::move(text));
    BreakOffUnasked(static_cast<int>(step));
    return false;
  }
  if (result != TextResult::kComplete && result != TextResult::kCancelledAtEnd) {
    GiveBack(std::move(text));
    if (result == TextResult::kCancelled) entry.phase = FetchAhead::Phase::kAbandoned;
    FailText(result);
    return false;
  }
  if (result == TextResult::kCancelledAtEnd) {
    GiveBack(std::move(text));
    ahead_.Done(entry);
    FailText(result);
    return false;
  }
  reply.text = std::move(text);
  if (mode != ReadMode::kDrop) message.text_end_mark_ = status_lines_;
  if (whole) {
    message.whole_text_ended_ = true;
    message.size_agrees_ = octets == message.Size && (!stated || *stated == octets);
    // A text of another size than its message's, among pipelined replies, may be another
    // message's: the texts in the other places may then be others' too.
    if (!message.size_agrees_ && ahead_.Pipelining()) order_in_doubt_ = true;
  }
  return true;
}

TXnPopper::TextResult TXnPopper::ReadText(TextLines* text, TXnPopperMessage& message, bool whole, bool live,
                                          int64_t& octets, bool from_start) {
  const int64_t budget = 2 * static_cast<int64_t>(std::max<int32_t>(message.Size, 0)) + kTextSlack;
  int64_t received = 0;
  // Room for the listed size at once: growing the buffer step by step would copy the text several
  // times. The listed size is only a hint; the budget above bounds what the server can add.
  if (whole && text != nullptr && message.Size > 0 && text->empty()) {
    const size_t hint = std::min<size_t>(static_cast<size_t>(message.Size), kReserveLimit);
    try {
      text->reserve(hint + 256, hint / 32 + 16);
    } catch (const std::bad_alloc&) {
      return TextResult::kTooLarge;
    }
  }
  auto read_line = [&] {
    // A long line's room is not kept for the short lines that follow: the text holds its copy.
    if (PopLine.capacity() > kMaxReplyLine) std::string().swap(PopLine);
    ReadPop(static_cast<size_t>(budget - received));
    received += static_cast<int64_t>(PopLine.size());
  };
  try {
    read_line();
    for (int64_t index = 0;; ++index) {
      const std::string& line = PopLine;
      if (IsEndOfText(line)) return TextResult::kComplete;
      const std::string_view content = TextLineContent(line);
      // No message begins with a status line: it is the next reply, and waiting for this text's
      // end could wait for ever.
      if (index == 0 && from_start && StatusOf(content) != ReplyStatus::kBroken) return TextResult::kOutOfStep;
      if (whole) {
        if (message.HeaderLines == 0 && line == "\r\n" && index <= INT32_MAX) {
          message.HeaderLines = static_cast<int32_t>(index);
        }
        BytesReceived += static_cast<int64_t>(line.size());
        octets += static_cast<int64_t>(content.size()) + 2;
      }
      if (text != nullptr) text->push_back(content);
      read_line();
      if (live && CancelRequested) {
        return IsEndOfText(PopLine) ? TextResult::kCancelledAtEnd : TextResult::kCancelled;
      }
    }
  } catch (const ESocketError& error) {
    if (error.Fault() != SocketFault::kLineTooLong) throw;
  } catch (const std::bad_alloc&) {
  }
  return TextResult::kTooLarge;
}

void TXnPopper::FailText(TextResult result) {
  if (result == TextResult::kTooLarge) {
    RaiseFail(log_line::kMemoryProblem.Text(), 6);
    // The rest of the reply is still on the way; no later command could be told from it.
    DropConnection();
  } else {
    RaiseFail(log_line::kUserCanceled.Text(), 5);
  }
}

void TXnPopper::SettleDeletes() {
  if (!ahead_.DeletesOutstanding() || !Connected()) return;
  ahead_.SendDeletes();
  while (ahead_.DeletesOutstanding()) {
    FetchAhead::Entry* due = ahead_.Due();
    if (due == nullptr || !ReadEarly(*due)) return;
  }
}

void TXnPopper::ReadRepliesDue() {
  ahead_.SendDeletes();
  while (FetchAhead::Entry* due = ahead_.Due()) {
    if (ReadReply(*due, ReadMode::kDrop).outcome == Reply::Outcome::kFailed) return;
  }
}

}  // namespace brivel

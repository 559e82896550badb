#include <algorithm>
#include <cstdint>
#include <new>

#include "pop3/pop3_text.h"
#include "pop3/xn_popper.h"

namespace brivel {

namespace {

// Beyond this a text's buffer grows as its lines come in.
constexpr size_t kReserveLimit = 64 << 20;

}  // namespace

TXnPopperMessage::TXnPopperMessage(TXnPopper* popper) : popper_(popper) {}

TXnPopperMessage::~TXnPopperMessage() = default;

TXnPopperMessage::TextResult TXnPopperMessage::ReadText(TextLines& text, bool whole) {
  TXnPopper& popper = *popper_;
  const int64_t budget = 2 * static_cast<int64_t>(std::max<int32_t>(Size, 0)) + TXnPopper::kTextSlack;
  int64_t received = 0;
  // Room for the listed size at once: growing the buffer step by step would copy the text several
  // times. The listed size is only a hint; the budget above bounds what the server can add.
  if (whole && Size > 0 && text.empty()) {
    const size_t hint = std::min<size_t>(static_cast<size_t>(Size), kReserveLimit);
    try {
      text.reserve(hint + 256, hint / 32 + 16);
    } catch (const std::bad_alloc&) {
      return TextResult::kTooLarge;
    }
  }
  auto read_line = [&] {
    popper.ReadPop(static_cast<size_t>(budget - received));
    received += static_cast<int64_t>(popper.PopLine.size());
  };
  try {
    read_line();
    for (int64_t index = 0;; ++index) {
      const std::string& line = popper.PopLine;
      if (IsEndOfText(line)) return TextResult::kComplete;
      if (whole) {
        if (HeaderLines == 0 && line == "\r\n" && index <= INT32_MAX) {
          HeaderLines = static_cast<int32_t>(index);
        }
        popper.BytesReceived += static_cast<int64_t>(line.size());
      }
      text.push_back(TextLineContent(line));
      read_line();
      if (popper.CancelRequested) return TextResult::kCancelled;
    }
  } catch (const ESocketError& error) {
    if (error.Fault() != SocketFault::kLineTooLong) throw;
  } catch (const std::bad_alloc&) {
  }
  return TextResult::kTooLarge;
}

std::unique_ptr<TextLines> TXnPopperMessage::NewList() {
  try {
    return popper_->NewLineList();
  } catch (const std::bad_alloc&) {
    popper_->RaiseFail("Memoryproblem\r\n", 6);
    return nullptr;
  }
}

TextLines* TXnPopperMessage::FailText(TextResult result) {
  if (result == TextResult::kCancelled) {
    popper_->RaiseFail("User canceled\r\n", 5);
  } else {
    popper_->RaiseFail("Memoryproblem\r\n", 6);
    // The rest of the reply is still on the way; no later command could be told from it.
    popper_->Disconnect();
  }
  return nullptr;
}

void TXnPopperMessage::SendRetrieve() {
  popper_->RaiseState("Dowloading message nr " + std::to_string(Number), 6);
  popper_->PopLine = "retr " + std::to_string(Number) + "\r\n";
  popper_->WritePop();
}

TextLines* TXnPopperMessage::ReadTextInto(std::unique_ptr<TextLines>& slot, bool whole) {
  std::unique_ptr<TextLines> text = NewList();
  if (!text) return nullptr;
  TextResult result = ReadText(*text, whole);
  if (result != TextResult::kComplete) {
    popper_->GiveBack(std::move(text));
    return FailText(result);
  }
  slot = std::move(text);
  return slot.get();
}

bool TXnPopperMessage::RequestRetrieve() {
  if (full_text_ || !popper_ || retrieve_requested_) return false;
  TXnPopper& popper = *popper_;
  if (popper.ahead_sizes_.empty() && popper.waiting_.empty()) {
    const uint64_t reply_begin = popper.UnreadOffset();
    SendRetrieve();
    popper.NoteSentAhead(reply_begin, Size);
  } else {
    if (popper.waiting_.size() >= TXnPopper::kMaxWaitingRequests) return false;
    popper.waiting_.push_back(this);
    popper.SendWaitingRequest();
  }
  retrieve_requested_ = true;
  return true;
}

TextLines* TXnPopperMessage::Retrieve() {
  if (full_text_) return full_text_.get();
  if (!popper_) return nullptr;
  TXnPopper& popper = *popper_;
  // Counts this reply read once it is, whichever way this ends.
  struct ReplyRead {
    TXnPopper* popper = nullptr;
    void Done() {
      if (popper && !popper->ahead_sizes_.empty()) popper->ahead_sizes_.pop_front();
      popper = nullptr;
    }
    ~ReplyRead() { Done(); }
  } sent_ahead;
  if (auto waiting = std::find(popper.waiting_.begin(), popper.waiting_.end(), this);
      waiting != popper.waiting_.end()) {
    // Its request waited for replies that are read by now.
    popper.waiting_.erase(waiting);
    retrieve_requested_ = false;
    SendRetrieve();
  } else if (retrieve_requested_) {
    retrieve_requested_ = false;
    sent_ahead.popper = &popper;
    // When this reply is here whole, the next request goes before it is taken apart.
    popper.SendWaitingRequest();
  } else {
    SendRetrieve();
  }
  popper.ReadPop();
  TextLines* text = nullptr;
  if (popper.Accepted(10)) text = ReadTextInto(full_text_, true);
  sent_ahead.Done();
  popper.SendWaitingRequest();
  return text;
}

TextLines* TXnPopperMessage::CutTop(const TextLines& source, int lines) {
  if (top_text_) {
    top_text_->clear();
  } else {
    try {
      top_text_ = std::make_unique<TextLines>();
    } catch (const std::bad_alloc&) {
      if (popper_) popper_->RaiseFail("Memoryproblem\r\n", 6);
      return nullptr;
    }
  }
  int counter = lines;
  for (size_t index = 0; index < source.size(); ++index) {
    if (index >= static_cast<size_t>(std::max<int32_t>(HeaderLines, 0))) {
      if (counter < 0) break;
      --counter;
    }
    top_text_->push_back(source[index]);
  }
  return top_text_.get();
}

TextLines* TXnPopperMessage::Top(int lines) {
  if (full_text_) return CutTop(*full_text_, lines);
  if (top_text_) return top_text_.get();
  if (!popper_) return nullptr;
  TXnPopper& popper = *popper_;
  popper.PopLine = "top " + std::to_string(Number) + " " + std::to_string(lines) + "\r\n";
  popper.WritePop();
  popper.ReadPop();
  switch (StatusOf(popper.PopLine)) {
    case ReplyStatus::kOk:
      return ReadTextInto(top_text_, false);
    case ReplyStatus::kBroken:
      popper.BreakOff(10);
      return nullptr;
    case ReplyStatus::kRefused:
      break;
  }
  // Refused: take the whole message and cut the top from it.
  if (TextLines* whole = Retrieve()) return CutTop(*whole, lines);
  popper.RaiseFail("Memoryproblem\r\n", 6);
  return nullptr;
}

bool TXnPopperMessage::Delete() {
  if (!popper_) return false;
  TXnPopper& popper = *popper_;
  popper.PopLine = "dele " + std::to_string(Number) + "\r\n";
  popper.WritePop();
  popper.ReadPop();
  return popper.Accepted(9);
}

void TXnPopperMessage::ReleaseText() {
  if (popper_) {
    popper_->GiveBack(std::move(full_text_));
    popper_->GiveBack(std::move(top_text_));
  }
  full_text_.reset();
  top_text_.reset();
}

}  // namespace brivel

#include <algorithm>
#include <cstdint>
#include <new>

#include "pop3/pop3_text.h"
#include "pop3/xn_popper.h"

namespace brivel {

TXnPopperMessage::TXnPopperMessage(TXnPopper* popper) : popper_(popper) {}

TXnPopperMessage::~TXnPopperMessage() = default;

TXnPopperMessage::TextResult TXnPopperMessage::ReadText(LineList& text, bool whole) {
  TXnPopper& popper = *popper_;
  const int64_t budget = 2 * static_cast<int64_t>(std::max<int32_t>(Size, 0)) + TXnPopper::kTextSlack;
  int64_t received = 0;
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
      text.emplace_back(TextLineContent(line));
      read_line();
      if (popper.CancelRequested) return TextResult::kCancelled;
    }
  } catch (const ESocketError& error) {
    if (error.Fault() != SocketFault::kLineTooLong) throw;
  } catch (const std::bad_alloc&) {
  }
  return TextResult::kTooLarge;
}

std::unique_ptr<LineList> TXnPopperMessage::NewList() {
  try {
    return popper_->NewLineList();
  } catch (const std::bad_alloc&) {
    popper_->RaiseFail("Memoryproblem\r\n", 6);
    return nullptr;
  }
}

LineList* TXnPopperMessage::FailText(TextResult result) {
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

LineList* TXnPopperMessage::ReadTextInto(std::unique_ptr<LineList>& slot, bool whole) {
  std::unique_ptr<LineList> text = NewList();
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
  SendRetrieve();
  retrieve_requested_ = true;
  popper_->retrieve_ahead_ = true;
  return true;
}

LineList* TXnPopperMessage::Retrieve() {
  if (full_text_) return full_text_.get();
  if (!popper_) return nullptr;
  TXnPopper& popper = *popper_;
  if (retrieve_requested_) {
    retrieve_requested_ = false;
    popper.retrieve_ahead_ = false;
  } else {
    SendRetrieve();
  }
  popper.ReadPop();
  if (!BeginsWith(popper.PopLine, '+')) {
    popper.RaiseFail(popper.PopLine, 10);
    return nullptr;
  }
  return ReadTextInto(full_text_, true);
}

LineList* TXnPopperMessage::CutTop(const LineList& source, int lines) {
  if (top_text_) {
    top_text_->clear();
  } else {
    try {
      top_text_ = std::make_unique<LineList>();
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

LineList* TXnPopperMessage::Top(int lines) {
  if (full_text_) return CutTop(*full_text_, lines);
  if (top_text_) return top_text_.get();
  if (!popper_) return nullptr;
  TXnPopper& popper = *popper_;
  popper.PopLine = "top " + std::to_string(Number) + " " + std::to_string(lines) + "\r\n";
  popper.WritePop();
  popper.ReadPop();
  if (BeginsWith(popper.PopLine, '+')) return ReadTextInto(top_text_, false);
  // Refused: take the whole message and cut the top from it.
  if (LineList* whole = Retrieve()) return CutTop(*whole, lines);
  popper.RaiseFail("Memoryproblem\r\n", 6);
  return nullptr;
}

bool TXnPopperMessage::Delete() {
  if (!popper_) return false;
  TXnPopper& popper = *popper_;
  popper.PopLine = "dele " + std::to_string(Number) + "\r\n";
  popper.WritePop();
  popper.ReadPop();
  if (BeginsWith(popper.PopLine, '-')) {
    popper.RaiseFail(popper.PopLine, 9);
    return false;
  }
  return true;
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

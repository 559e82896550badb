#include <algorithm>
#include <cstdint>
#include <new>

#include "platform/os/log_lines.h"
#include "pop3/pop3_text.h"
#include "pop3/xn_popper.h"

namespace brivel {

TXnPopperMessage::TXnPopperMessage(TXnPopper* popper) : owner_(popper), detached_(popper == nullptr) {}

TXnPopperMessage::~TXnPopperMessage() = default;

std::string_view TXnPopperMessage::UniqueId() const {
  if (id_length_ == 0 || owner_ == nullptr) return {};
  return std::string_view(owner_->unique_id_pool_).substr(id_at_, id_length_);
}

bool TXnPopperMessage::RequestRetrieve() {
  if (full_text_ || !Popper()) return false;
  return owner_->ahead_.Request(*this, FetchCommand::kRetrieve, 0, Size);
}

bool TXnPopperMessage::RequestTop(int lines) {
  if (full_text_ || top_text_ || !Popper()) return false;
  return owner_->ahead_.Request(*this, FetchCommand::kTop, lines, Size);
}

bool TXnPopperMessage::AskedFor(bool whole) const {
  if (full_text_ || (!whole && top_text_)) return true;
  return Popper() && owner_->ahead_.Find(*this, whole ? FetchCommand::kRetrieve : FetchCommand::kTop) != nullptr;
}

TextLines* TXnPopperMessage::Retrieve() {
  if (full_text_) return full_text_.get();
  if (!Popper()) return nullptr;
  TXnPopper& popper = *owner_;
  TXnPopper::Reply reply = popper.AwaitReply(*this, FetchCommand::kRetrieve, 0);
  switch (reply.outcome) {
    case TXnPopper::Reply::Outcome::kText:
      full_text_ = std::move(reply.text);
      return full_text_.get();
    case TXnPopper::Reply::Outcome::kRefused:
      // A refused deletion of an earlier message is reported first.
      popper.SettleDeletes();
      popper.RaiseFail(reply.status, static_cast<int>(TXnPopper::Step::kRetrieve));
      return nullptr;
    case TXnPopper::Reply::Outcome::kFailed:
      break;
  }
  return nullptr;
}

TextLines* TXnPopperMessage::CutTop(const TextLines& source, int lines) {
  if (top_text_) {
    top_text_->clear();
  } else {
    try {
      top_text_ = std::make_unique<TextLines>();
    } catch (const std::bad_alloc&) {
      if (Popper()) owner_->RaiseFail(log_line::kMemoryProblem.Text(), 6);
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
  if (!Popper()) return nullptr;
  TXnPopper& popper = *owner_;
  TXnPopper::Reply reply = popper.AwaitReply(*this, FetchCommand::kTop, lines);
  switch (reply.outcome) {
    case TXnPopper::Reply::Outcome::kText:
      top_text_ = std::move(reply.text);
      return top_text_.get();
    case TXnPopper::Reply::Outcome::kFailed:
      return nullptr;
    case TXnPopper::Reply::Outcome::kRefused:
      break;
  }
  // Refused: take the whole message and cut the top from it.
  if (TextLines* whole = Retrieve()) return CutTop(*whole, lines);
  popper.RaiseFail(log_line::kMemoryProblem.Text(), 6);
  return nullptr;
}

bool TXnPopperMessage::Delete() {
  if (!Popper()) return false;
  delete_asked_ = true;
  TXnPopper& popper = *owner_;
  TXnPopper::Reply reply = popper.AwaitReply(*this, FetchCommand::kDelete, 0);
  if (reply.outcome == TXnPopper::Reply::Outcome::kRefused) {
    popper.RaiseFail(reply.status, static_cast<int>(TXnPopper::Step::kDelete));
  }
  return reply.outcome == TXnPopper::Reply::Outcome::kText;
}

bool TXnPopperMessage::RequestDelete(bool vouched) {
  if (!Popper()) return false;
  delete_vouched_ = vouched;
  if (!owner_->Pipelining()) return Delete();
  delete_asked_ = true;
  return owner_->ahead_.Request(*this, FetchCommand::kDelete, 0, Size);
}

void TXnPopperMessage::ReleaseText() {
  if (Popper()) {
    owner_->GiveBack(std::move(full_text_));
    owner_->GiveBack(std::move(top_text_));
  }
  full_text_.reset();
  top_text_.reset();
}

}  // namespace brivel

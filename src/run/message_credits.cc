#include "run/message_credits.h"

#include <utility>

namespace brivel {

void MessageCredits::Owe(const TXnPopperMessage& message, std::optional<std::string> identifier) {
  if (!unique_ids_ || message.UniqueId().empty()) return;
  owed_.push_back({&message, std::move(identifier)});
}

void MessageCredits::Settle(const TXnPopper& popper) {
  // Texts end in the order they are read, and a status line after one follows every one before.
  while (!owed_.empty() && popper.Followed(*owed_.front().message)) {
    const Owed& owed = owed_.front();
    unique_ids_->Remember(owed.message->UniqueId(), owed.message->Size, owed.identifier);
    owed_.pop_front();
  }
}

void MessageCredits::Deleting(const TXnPopperMessage& message) {
  if (unique_ids_ && !message.UniqueId().empty()) deleted_.push_back(&message);
}

void MessageCredits::End(const TXnPopper& popper, bool quit_confirmed) {
  if (unique_ids_) {
    Settle(popper);
    if (quit_confirmed) {
      // A deletion taken back before "QUIT" left the message on the server: its id stays known.
      std::vector<std::string> gone;
      gone.reserve(deleted_.size());
      for (const TXnPopperMessage* message : deleted_) {
        if (!message->DeletionUndone()) gone.emplace_back(message->UniqueId());
      }
      unique_ids_->Forget(gone);
    }
  }
  owed_.clear();
  deleted_.clear();
}

}  // namespace brivel

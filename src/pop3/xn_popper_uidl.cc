// TXnPopper: the unique-id listing ("UIDL") after the listing of the messages.

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pop3/pop3_text.h"
#include "pop3/xn_popper.h"

namespace brivel {

bool TXnPopper::ListUniqueIds(int32_t first) {
  switch (Exchange("UIDL\r\n", Step::kList, false)) {
    case ReplyStatus::kBroken:
      return false;
    case ReplyStatus::kRefused:  // the server keeps no unique ids: every message is fetched
      return true;
    case ReplyStatus::kOk:
      break;
  }
  const size_t listed = static_cast<size_t>(MessageCount - first);
  // The messages of this listing by their number; they usually come as 1, 2, 3, ...
  std::unordered_map<int32_t, size_t> by_number;
  auto index_of = [&](int32_t number) -> std::optional<size_t> {
    const size_t guess = static_cast<size_t>(first) + static_cast<size_t>(number) - 1;
    if (number >= 1 && guess < messages_.size() && messages_[guess].Number == number) return guess;
    if (by_number.empty()) {
      for (size_t i = static_cast<size_t>(first); i < messages_.size(); ++i) by_number.emplace(messages_[i].Number, i);
    }
    const auto it = by_number.find(number);
    if (it == by_number.end()) return std::nullopt;
    return it->second;
  };
  // A number named twice may be either message's: neither line counts.
  std::vector<char> named_again(listed, 0);
  const size_t budget = listed * kUniqueIdBytesPerMessage + kMaxReplyLine;
  size_t received = 0;
  // Every line read as the id of a listed message, and no id came twice.
  bool clean = true;
  bool broken = false;
  while (ReadBoundedLine(received, budget, &broken)) {
    const std::optional<UniqueIdEntry> entry = ParseUniqueIdLine(PopLine);
    const std::optional<size_t> index = entry ? index_of(entry->number) : std::nullopt;
    if (!index) {
      clean = false;
      continue;
    }
    TXnPopperMessage& message = messages_[*index];
    if (message.id_length_ != 0) named_again[*index - static_cast<size_t>(first)] = 1;
    SetUniqueId(message, entry->unique_id);
  }
  if (broken) {
    for (size_t i = static_cast<size_t>(first); i < messages_.size(); ++i) SetUniqueId(messages_[i], {});
    return false;
  }
  // An id given to two messages tells neither apart from the other: both are fetched. The
  // messages with an id, sorted by it, show the shared ones side by side (an index each, where a
  // hash table would take several times that per message).
  std::vector<uint32_t> by_id;
  by_id.reserve(listed);
  for (size_t i = 0; i < listed; ++i) {
    if (messages_[static_cast<size_t>(first) + i].id_length_ != 0) by_id.push_back(static_cast<uint32_t>(i));
  }
  auto id_of = [&](uint32_t i) { return messages_[static_cast<size_t>(first) + i].UniqueId(); };
  std::sort(by_id.begin(), by_id.end(), [&](uint32_t a, uint32_t b) { return id_of(a) < id_of(b); });
  std::vector<char> shared(listed, 0);
  for (size_t k = 1; k < by_id.size(); ++k) {
    if (id_of(by_id[k]) == id_of(by_id[k - 1])) shared[by_id[k]] = shared[by_id[k - 1]] = 1;
  }
  for (size_t i = 0; i < listed; ++i) {
    if (named_again[i] || shared[i]) {
      SetUniqueId(messages_[static_cast<size_t>(first) + i], {});
      clean = false;
    }
  }
  // The pool is kept for the whole run: the room its growth left over goes.
  unique_id_pool_.shrink_to_fit();
  // A listing with lines that could not be taken may have left out what it meant to say.
  unique_ids_listed_ = clean;
  return true;
}

}  // namespace brivel

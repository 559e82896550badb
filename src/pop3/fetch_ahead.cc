#include "pop3/fetch_ahead.h"

#include <algorithm>

#include "platform/socket_error.h"

namespace brivel {

namespace {

bool IsDue(FetchAhead::Phase phase) {
  return phase == FetchAhead::Phase::kSent || phase == FetchAhead::Phase::kReading ||
         phase == FetchAhead::Phase::kAbandoned;
}

// A command whose reply counts toward the limits: a text. A "dele" is answered by one line.
bool CarriesText(FetchCommand command) { return command != FetchCommand::kDelete; }

}  // namespace

FetchAhead::Entry* FetchAhead::Find(const TXnPopperMessage& message, FetchCommand command) {
  for (Entry& entry : entries_) {
    if (entry.message == &message && entry.command == command) return &entry;
  }
  return nullptr;
}

FetchAhead::Entry* FetchAhead::Due() {
  for (Entry& entry : entries_) {
    if (IsDue(entry.phase)) return &entry;
  }
  return nullptr;
}

bool FetchAhead::Outstanding() const {
  return std::any_of(entries_.begin(), entries_.end(), [](const Entry& e) { return e.phase != Phase::kWaiting; });
}

FetchAhead::Entries::iterator FetchAhead::FirstWaiting() {
  return std::find_if(entries_.begin(), entries_.end(), [](const Entry& e) { return e.phase == Phase::kWaiting; });
}

bool FetchAhead::Request(TXnPopperMessage& message, FetchCommand command, int top_lines, int32_t size) {
  if (command != FetchCommand::kRetrieve && !pipelining_) return false;
  if (Find(message, command) != nullptr) return false;
  const size_t waiting = static_cast<size_t>(
      std::count_if(entries_.begin(), entries_.end(), [](const Entry& e) { return e.phase == Phase::kWaiting; }));
  if (!pipelining_ && !Outstanding() && waiting == 0) {
    SendNow(nullptr, message, command, top_lines, size);
    return true;
  }
  // A "dele" always waits its turn: a stored message is never left undeleted for want of room.
  if (command != FetchCommand::kDelete && waiting >= (pipelining_ ? 2 * kMaxInFlight : kMaxWaiting)) return false;
  entries_.push_back(Entry{&message, command, top_lines, size, Phase::kWaiting, false, {}});
  // Pipelined, the requests go together at the next SendWaiting.
  if (!pipelining_) SendWaiting();
  return true;
}

FetchAhead::Entry& FetchAhead::SendNow(Entry* entry, TXnPopperMessage& message, FetchCommand command,
                                       int top_lines, int32_t size) {
  Entries::iterator place = FirstWaiting();
  Entries::iterator it;
  if (entry == nullptr) {
    it = entries_.insert(place, Entry{&message, command, top_lines, size, Phase::kWaiting, false, {}});
  } else {
    it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return &e == entry; });
    if (it != place) entries_.splice(place, entries_, it);
  }
  Send(it);
  link_.Flush();
  return *it;
}

void FetchAhead::Send(Entries::iterator entry) {
  // Where its reply begins: right after the last one due, found whole (one at a time), or, with
  // nothing due, where the unread bytes begin.
  const bool nothing_due = Due() == nullptr;
  const bool after_last = !nothing_due && last_known_ && last_scan_.state == ReplyScan::State::kComplete;
  const uint64_t begin = after_last ? last_begin_ + last_scan_.end : link_.UnreadAt();
  // Nothing may lie unread beyond the replies due: with none due, nothing at all; one at a time,
  // nothing after the end of the last one. (Pipelined, the end of what is due is not known.)
  const uint64_t unread_end = link_.UnreadAt() + link_.UnreadBytes().size();
  entry->unasked_before = (nothing_due && unread_end > link_.UnreadAt()) || (after_last && !pipelining_ && unread_end > begin);
  // Marked before it goes: a failure to send leaves the entry due, and reading it meets the
  // broken connection.
  entry->phase = Phase::kSent;
  last_begin_ = begin;
  last_known_ = nothing_due || after_last;
  last_scan_ = {};
  last_text_ = CarriesText(entry->command);
  link_.SendCommand(*entry->message, entry->command, entry->top_lines);
}

void FetchAhead::SendDeletes() {
  bool sent = false;
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->phase != Phase::kWaiting || it->command != FetchCommand::kDelete) continue;
    // Behind everything sent, before what still waits.
    Entries::iterator place = FirstWaiting();
    if (place != it) entries_.splice(place, entries_, it);
    Send(it);
    sent = true;
  }
  if (sent) link_.Flush();
}

bool FetchAhead::DeletesOutstanding() const {
  return std::any_of(entries_.begin(), entries_.end(), [](const Entry& e) { return e.command == FetchCommand::kDelete; });
}

void FetchAhead::Done(Entry& entry) {
  entries_.remove_if([&](const Entry& e) { return &e == &entry; });
}

void FetchAhead::Forget() {
  entries_.clear();
  last_begin_ = 0;
  last_known_ = false;
  last_scan_ = {};
}

size_t FetchAhead::AheadLimit() const {
  int32_t largest = 0;
  for (const Entry& entry : entries_) {
    if (IsDue(entry.phase)) largest = std::max(largest, entry.size);
  }
  const size_t whole = static_cast<size_t>(largest) + static_cast<size_t>(largest) / 16 + (64 << 10);
  return std::clamp(whole, kAheadLimit, kWholeLimit);
}

size_t FetchAhead::PipelineLimit() const {
  int32_t largest = 0;
  bool first_waiting = true;
  for (const Entry& entry : entries_) {
    if (entry.phase == Phase::kWaiting) {
      if (!first_waiting) continue;
      first_waiting = false;
    }
    if (CarriesText(entry.command)) largest = std::max(largest, entry.size);
  }
  return (deleting_ ? 1 : 2) * static_cast<size_t>(std::max(largest, 0)) + kPipelineSlack;
}

size_t FetchAhead::ReceiveLimit() const {
  int32_t largest = 0;
  for (const Entry& entry : entries_) {
    if (IsDue(entry.phase) && CarriesText(entry.command)) largest = std::max(largest, entry.size);
  }
  return static_cast<size_t>(std::max(largest, 0)) + kPipelineSlack;
}

size_t FetchAhead::TextsInFlight() const {
  return static_cast<size_t>(std::count_if(entries_.begin(), entries_.end(), [](const Entry& e) {
    return IsDue(e.phase) && CarriesText(e.command);
  }));
}

bool FetchAhead::MayGo(const Entry& entry) const {
  size_t bytes = 0;
  for (const Entry& e : entries_) {
    if (e.phase == Phase::kWaiting || !CarriesText(e.command)) continue;
    bytes += static_cast<size_t>(std::max(e.size, 0));
  }
  if (!CarriesText(entry.command)) return true;
  if (TextsInFlight() >= kMaxInFlight) return false;
  return bytes == 0 || bytes + static_cast<size_t>(std::max(entry.size, 0)) <= PipelineLimit();
}

void FetchAhead::SendWaiting() {
  Entries::iterator next = FirstWaiting();
  if (next == entries_.end() || !link_.MaySend()) return;
  if (pipelining_) {
    // A few commands in one write cost the server and the client one wake-up instead of several.
    if (TextsInFlight() > kRefillAt) return;
    while (next != entries_.end() && MayGo(*next)) {
      Send(next);
      next = FirstWaiting();
    }
    link_.Flush();
    return;
  }
  const size_t limit = AheadLimit();
  link_.TakeIn(limit);
  while (next != entries_.end()) {
    // What lies unread is bounded: beyond the limit nothing more is asked for.
    if (Due() != nullptr && (!LastReplyReceived() || link_.UnreadBytes().size() >= limit)) break;
    Send(next);
    link_.Flush();
    next = FirstWaiting();
  }
}

bool FetchAhead::LastReplyReceived() {
  if (last_scan_.state == ReplyScan::State::kComplete) return true;
  // A reply that is no reply breaks the dialogue off when it is read: nothing more goes after it.
  if (last_scan_.state == ReplyScan::State::kBroken || !last_known_) return false;
  const std::string_view unread = link_.UnreadBytes();
  const uint64_t base = link_.UnreadAt();
  // Being read already, or not begun yet.
  if (last_begin_ < base || last_begin_ - base >= unread.size()) return false;
  last_scan_ = ScanReply(unread.substr(static_cast<size_t>(last_begin_ - base)), last_text_, last_scan_);
  return last_scan_.state == ReplyScan::State::kComplete;
}

void FetchAhead::ReceiveAhead() {
  if (entries_.empty()) return;
  // Called for every decoded line: even the clock is read only now and then.
  if (++receive_calls_ % 64 != 0) return;
  const auto now = std::chrono::steady_clock::now();
  if (now - last_receive_ < kReceiveInterval) return;
  last_receive_ = now;
  try {
    if (pipelining_) {
      link_.TakeIn(ReceiveLimit());
      SendWaiting();
    } else if (FirstWaiting() == entries_.end()) {
      link_.TakeIn(AheadLimit());
    } else {
      SendWaiting();
    }
  } catch (const ESocketError&) {
    // The request could not go; reading its reply meets the broken connection.
  }
}

}  // namespace brivel

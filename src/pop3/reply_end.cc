/*
 * Looks for the end of a reply without state of its own: the caller hands the last result back,
 * the status line is judged again, and the search for dots skips to the resume point.
 */
#include "pop3/reply_end.h"

#include <algorithm>
#include <cstring>

#include "pop3/pop3_text.h"

namespace brivel {

ReplyScan ScanReply(std::string_view reply, bool text, ReplyScan from) {
  using State = ReplyScan::State;
  if (from.state != State::kIncomplete) return from;
  const size_t status_end = reply.find('\n');
  if (status_end == std::string_view::npos) return {};
  const ReplyStatus status = StatusOf(reply.substr(0, status_end + 1));
  if (status == ReplyStatus::kBroken) return {State::kBroken, 0, 0};
  if (status == ReplyStatus::kRefused || !text) return {State::kComplete, status_end + 1, status_end + 1};
  // `lf` is the first place where the LF before the final "." may stand.
  const size_t lf = std::max(status_end, from.resume);
  size_t at = lf + 1;
  for (;;) {
    const void* dot = at < reply.size() ? std::memchr(reply.data() + at, '.', reply.size() - at) : nullptr;
    if (dot == nullptr) return {State::kIncomplete, 0, std::max(lf, reply.size() - 1)};
    const size_t d = static_cast<size_t>(static_cast<const char*>(dot) - reply.data());
    // In "+OK\r\n.\r" the dot is at 5 and 5 + 2 reaches the size 7, so the next scan resumes at 4,
    // the LF before the dot.
    if (d + 2 >= reply.size()) return {State::kIncomplete, 0, d - 1};  // its line may not be whole yet
    if (reply[d - 1] == '\n' && reply[d + 1] == '\r' && reply[d + 2] == '\n') {
      return {State::kComplete, d + 3, d + 3};
    }
    at = d + 1;
  }
}

}  // namespace brivel

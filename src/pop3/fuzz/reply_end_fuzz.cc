// The end of a reply, found over the same bytes split at random points, is the end that a reader
// of whole lines finds: the first line "." CR LF after a "+OK" status line (for a text), or the
// status line alone (a refusal, or a reply without text); never an end for a broken status line.

#include <algorithm>
#include <cstdint>
#include <random>
#include <string_view>
#include <vector>

#include "platform/testing/fuzz_checks.h"
#include "pop3/pop3_text.h"
#include "pop3/reply_end.h"

namespace {

using brivel::ReplyScan;
using brivel::testing::FuzzCheck;

// The end as a reader of lines finds it.
ReplyScan ByLines(std::string_view reply, bool text) {
  size_t begin = 0;
  bool first = true;
  while (begin < reply.size()) {
    const size_t lf = reply.find('\n', begin);
    if (lf == std::string_view::npos) break;
    const std::string_view line = reply.substr(begin, lf + 1 - begin);
    begin = lf + 1;
    if (first) {
      first = false;
      const brivel::ReplyStatus status = brivel::StatusOf(line);
      if (status == brivel::ReplyStatus::kBroken) return {ReplyScan::State::kBroken, 0, 0};
      if (status == brivel::ReplyStatus::kRefused || !text) return {ReplyScan::State::kComplete, begin, begin};
      continue;
    }
    if (brivel::IsEndOfText(line)) return {ReplyScan::State::kComplete, begin, begin};
  }
  return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const bool text = (data[0] & 1) != 0;
  std::mt19937 random(data[1]);
  const std::string_view reply(reinterpret_cast<const char*>(data) + 2, size - 2);
  const ReplyScan expected = ByLines(reply, text);
  const ReplyScan whole = brivel::ScanReply(reply, text);
  FuzzCheck(whole.state == expected.state && whole.end == expected.end, "one scan finds the end lines find");

  // The same bytes as they might arrive: a prefix that grows at random points.
  std::vector<size_t> cuts;
  const size_t pieces = random() % 12;
  for (size_t i = 0; i < pieces; ++i) cuts.push_back(reply.empty() ? 0 : random() % (reply.size() + 1));
  cuts.push_back(reply.size());
  std::sort(cuts.begin(), cuts.end());
  ReplyScan scan;
  for (size_t cut : cuts) {
    scan = brivel::ScanReply(reply.substr(0, cut), text, scan);
    if (scan.state == ReplyScan::State::kIncomplete) {
      FuzzCheck(expected.state != ReplyScan::State::kComplete || expected.end > cut, "no end is missed");
      FuzzCheck(cut == 0 || scan.resume < cut || expected.state == ReplyScan::State::kIncomplete,
                "the scan goes on inside what it was given");
      // The end, when it comes, has its LF at or after the place where the scan goes on.
      FuzzCheck(expected.state != ReplyScan::State::kComplete || expected.end < 4 ||
                    expected.end - 4 >= scan.resume || expected.end == scan.resume,
                "no end before the resume point");
    } else {
      FuzzCheck(scan.state == expected.state && scan.end == expected.end, "the end found in pieces is the end");
    }
  }
  FuzzCheck(scan.state == expected.state && scan.end == expected.end, "all pieces give the whole's answer");
  return 0;
}

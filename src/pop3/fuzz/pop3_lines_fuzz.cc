// Feeds each line of the input to the listing, unique-id, text line and status line rules.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pop3/pop3_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  while (!input.empty()) {
    size_t lf = input.find('\n');
    std::string_view line = input.substr(0, lf == std::string_view::npos ? input.size() : lf + 1);
    input.remove_prefix(line.size());

    brivel::ListingEntry entry;
    if (brivel::ParseListingLine(line, entry) == brivel::ListingLineResult::kOk) {
      // A parsed line has its number before the first space; it reads back the same.
      std::string number(line.substr(0, line.find(' ')));
      if (std::strtoll(number.c_str(), nullptr, 10) != entry.number) std::abort();
    }
    if (const auto uid = brivel::ParseUniqueIdLine(line)) {
      // An id taken is 1 to 70 printable characters, and lies inside the line.
      if (uid->number < 1 || uid->unique_id.empty() || uid->unique_id.size() > 70) std::abort();
      for (char c : uid->unique_id) {
        if (c < 0x21 || c > 0x7E) std::abort();
      }
      if (uid->unique_id.data() < line.data() || uid->unique_id.data() + uid->unique_id.size() > line.data() + line.size())
        std::abort();
    }
    std::string_view content = brivel::TextLineContent(line);
    if (content.size() > line.size() || line.find(content) == std::string_view::npos) std::abort();
    if (brivel::IsEndOfText(line) && line.size() != 3) std::abort();
    // Only "+OK" and "-ERR", in any letter case, are status indicators.
    const brivel::ReplyStatus status = brivel::StatusOf(line);
    if (status == brivel::ReplyStatus::kOk && (line.size() < 3 || line[0] != '+' || (line[1] | 0x20) != 'o' ||
                                               (line[2] | 0x20) != 'k'))
      std::abort();
    if (status == brivel::ReplyStatus::kRefused && (line.size() < 4 || line[0] != '-')) std::abort();
    if (status == brivel::ReplyStatus::kBroken && (line == "+OK" || line.starts_with("+OK ") ||
                                                   line.starts_with("+OK\r") || line.starts_with("-ERR")))
      std::abort();
  }
  return 0;
}

// Any bytes given as a layout cache decode to nothing or to a consistent layout, which encodes
// back to the same bytes; a layout made from the input decodes to itself.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ini/ini_layout_cache.h"
#include "platform/testing/fuzz_checks.h"

using brivel::testing::FuzzCheck;
using brivel::ini::CachedSection;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::vector<CachedSection> got;
  if (auto head = brivel::ini::DecodeLayout(bytes, [&](const CachedSection& s) { got.push_back(s); })) {
    FuzzCheck(got.size() == head->section_count, "every section is handed over");
    int64_t end = 0;
    for (const CachedSection& s : got) {
      FuzzCheck(s.header_start >= end && s.body_start > s.header_start && s.body_start <= head->stamp.size,
                "sections in order within the file");
      end = s.body_start;
    }
    FuzzCheck(brivel::ini::EncodeLayout(*head, [&](size_t i) { return got[i]; }) == bytes,
              "a decoded layout encodes to its bytes");
  }

  // A layout made from the input's lines: one section a line, named by it.
  std::vector<CachedSection> sections;
  int64_t at = 0;
  for (size_t begin = 0; begin < bytes.size();) {
    const size_t lf = bytes.find('\n', begin);
    const size_t end = lf == std::string_view::npos ? bytes.size() : lf;
    const auto length = static_cast<int64_t>(end - begin);
    sections.push_back({at + length % 5, at + length % 5 + 1 + length, length % 2 == 1, bytes.substr(begin, end - begin)});
    at += length % 5 + 2 + length;
    begin = end + 1;
  }
  const brivel::ini::LayoutHead head{{1, 2, at + 1, 3, 4, 5, 6}, sections.size()};
  const std::string encoded = brivel::ini::EncodeLayout(head, [&](size_t i) { return sections[i]; });
  std::vector<CachedSection> decoded;
  auto back = brivel::ini::DecodeLayout(encoded, [&](const CachedSection& s) { decoded.push_back(s); });
  FuzzCheck(back && back->stamp == head.stamp && decoded.size() == sections.size(), "an encoded layout decodes");
  for (size_t i = 0; back && i < sections.size(); ++i) {
    FuzzCheck(decoded[i].folded_name == sections[i].folded_name && decoded[i].header_start == sections[i].header_start &&
                  decoded[i].body_start == sections[i].body_start && decoded[i].header_open == sections[i].header_open,
              "sections decode as encoded");
  }
  return 0;
}

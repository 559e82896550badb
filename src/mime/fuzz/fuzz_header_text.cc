// Runs the header text helpers on arbitrary lines: the first line is the field or parameter name,
// the rest are header lines.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "mime/header_text.h"

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brivel;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  LineList lines = SplitLines(text);
  const std::string name = lines.empty() ? std::string() : lines.front();
  // The name stays out of the lines searched, so a match has to come from the remaining input.
  if (!lines.empty()) lines.erase(lines.begin());

  const std::string value = HeaderValue(lines, name);
  Check(value.find_first_of("\r\n") == std::string::npos);
  // The raw text is tried as well, so that ParamValue also meets line breaks and input that no
  // header search has joined.
  for (const std::string& v : {value, std::string(text)}) {
    const std::string param = ParamValue(name, v);
    // The marker is a fixed text, not a piece of v, so the bounds below do not apply to it.
    if (param != kNotFoundMarker) {
      Check(param.size() <= v.size());
      Check(param.empty() || (!IsBlank(param.front()) && !IsBlank(param.back())));
    }
  }

  const std::string trimmed = TrimBlanks(text);
  // Trimming twice must change nothing more; the same holds for adding the backslash below.
  Check(TrimBlanks(trimmed) == trimmed);
  LineList copy = lines;
  TrimEmptyLines(copy);
  Check(copy.empty() || (!copy.front().empty() && !copy.back().empty()));
  const std::string folder = WithBackslash(name);
  Check(folder.empty() || folder.back() == '\\');
  Check(WithBackslash(folder) == folder);
  return 0;
}

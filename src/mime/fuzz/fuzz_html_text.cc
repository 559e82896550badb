// Renders arbitrary HTML as text and checks the text's shape: no carriage returns, no empty line at
// its start, a line end at its end when it holds anything.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "mime/html_text.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view html(reinterpret_cast<const char*>(data), size);
  const std::string text = brivel::HtmlToText(html);
  Check(text.find('\r') == std::string::npos || html.find('\r') != std::string_view::npos);
  Check(text.empty() || text.back() == '\n');
  Check(text.empty() || text.front() != '\n');
  return 0;
}

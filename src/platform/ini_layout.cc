#include "platform/ini_layout.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/ini_syntax.h"

namespace brivel::ini {
namespace {

constexpr int64_t kScanChunk = int64_t{1} << 20;
// Spare blank lines are at most this long, CR LF included, for readers with line buffers.
constexpr size_t kBlankLineLength = 1024;

}  // namespace

ssize_t PreadFull(int fd, char* data, size_t length, int64_t offset) {
  size_t done = 0;
  while (done < length) {
    ssize_t n = ::pread(fd, data + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

int64_t ScanSections(int fd, int64_t expected_size,
                     const std::function<void(ScannedSection)>& on_section) {
  std::string buffer;
  int64_t buffer_offset = 0;  // file offset of buffer[0]
  size_t pos = 0;             // start of the current line in buffer
  size_t search = 0;          // no line end in [pos, search)
  bool eof = false;
  for (;;) {
    size_t i = search;
    while (i < buffer.size() && !IsLineEndChar(buffer[i])) ++i;
    // A CR at the end of the buffer may be the first half of a CR LF.
    bool complete = i < buffer.size() && !(buffer[i] == '\r' && i + 1 == buffer.size());
    if (!complete && !eof) {
      buffer.erase(0, pos);
      buffer_offset += static_cast<int64_t>(pos);
      search = i - pos;
      pos = 0;
      const size_t old_size = buffer.size();
      // As much as the file still holds, plus one byte to see its end, within one chunk.
      const int64_t left = expected_size - buffer_offset - static_cast<int64_t>(old_size) + 1;
      const auto chunk = static_cast<size_t>(std::clamp<int64_t>(left, 4096, kScanChunk));
      buffer.resize(old_size + chunk);
      ssize_t n = PreadFull(fd, buffer.data() + old_size, chunk,
                            buffer_offset + static_cast<int64_t>(old_size));
      if (n < 0) return -1;
      buffer.resize(old_size + static_cast<size_t>(n));
      eof = static_cast<size_t>(n) < chunk;
      continue;
    }
    if (pos == buffer.size()) break;
    size_t eol = 0;
    if (i < buffer.size()) {
      eol = (buffer[i] == '\r' && i + 1 < buffer.size() && buffer[i + 1] == '\n') ? 2 : 1;
    }
    std::string_view text(buffer.data() + pos, i - pos);
    const int64_t line_start = buffer_offset + static_cast<int64_t>(pos);
    if (line_start == 0) text = SkipByteOrderMark(text);
    size_t first = text.find_first_not_of(" \t");
    if (first != std::string_view::npos && text[first] == '[') {
      on_section({line_start, buffer_offset + static_cast<int64_t>(i + eol), eol == 0,
                  FoldName(ClassifyLine(text).name)});
    }
    pos = i + eol;
    search = pos;
  }
  return buffer_offset + static_cast<int64_t>(buffer.size());
}

std::unique_ptr<SectionKeys> ParseSectionKeys(std::string_view body, bool header_open, bool ends_file) {
  auto keys = std::make_unique<SectionKeys>();
  keys->a_open = header_open;
  size_t pos = 0;
  while (pos < body.size()) {
    size_t eol;
    size_t end = FindLineEnd(body, pos, &eol);
    Line line = ClassifyLine(body.substr(pos, end - pos));
    if (line.kind == LineKind::kKey) {
      keys->index.try_emplace(FoldName(line.name), static_cast<uint32_t>(keys->entries.size()));
      keys->entries.push_back({static_cast<int64_t>(pos), static_cast<int64_t>(end + eol),
                               ReadValue(line.value)});
      keys->a = static_cast<int64_t>(end + eol);
      keys->a_open = eol == 0;
    }
    pos = end + eol;
  }
  // The spare run after the last key: the blank bytes up to the last line end among them, or up
  // to the end of the file when they reach it.
  size_t run = static_cast<size_t>(keys->a);
  size_t after_line_end = run;
  while (run < body.size() && IsBlankLineChar(body[run])) {
    if (IsLineEndChar(body[run])) after_line_end = run + 1;
    ++run;
  }
  const bool to_eof = run == body.size() && ends_file;
  keys->b = static_cast<int64_t>(to_eof ? run : after_line_end);
  return keys;
}

std::string BlankBytes(int64_t n) {
  std::string out;
  if (n <= 0) return out;
  out.reserve(static_cast<size_t>(n));
  auto left = static_cast<size_t>(n);
  while (left > 0) {
    size_t line = std::min(left, kBlankLineLength);
    if (left - line == 1) --line;  // never leave a remainder too short for a CR LF
    out.append(line - 2, ' ');
    out += "\r\n";
    left -= line;
  }
  return out;
}

}  // namespace brivel::ini

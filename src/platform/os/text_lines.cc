/*
 * Keeps lines as offsets into one buffer and turns an index into a view of that buffer. A lookup
 * goes through LineStart, which uses the table, the remembered line or the nearest mark, and then
 * ContentEnd, which searches for the LF. Appending and cutting must keep used_, count_, marks_
 * and, when there is one, the table in step, and whatever shortens or replaces the text forgets
 * the remembered line. Views handed out point into the buffer, so they do not outlast its growth
 * or a change of the text there.
 */
#include "platform/os/text_lines.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace brivel {

TextLines::TextLines(std::initializer_list<std::string_view> lines) {
  for (std::string_view line : lines) push_back(line);
}

TextLines::TextLines(const LineList& lines) {
  for (const std::string& line : lines) push_back(line);
}

TextLines::TextLines(const TextLines& other) { *this = other; }

TextLines& TextLines::operator=(const TextLines& other) {
  if (this == &other) return *this;
  PageBuffer text;
  text.Reset(other.used_);
  if (other.used_ > 0) std::memcpy(text.data(), other.text_.data(), other.used_);
  marks_ = other.marks_;
  ends_ = other.ends_;
  text_ = std::move(text);
  used_ = other.used_;
  count_ = other.count_;
  tabled_ = other.tabled_;
  // The remembered line is not copied; the next lookup finds its own.
  cached_end_ = static_cast<size_t>(-1);
  return *this;
}

std::string_view TextLines::at(size_t index) const {
  if (index >= size()) throw std::out_of_range("TextLines::at");
  return (*this)[index];
}

// Right only for a line without an LF of its own, since the search stops at the first one. For
// "ab" at offset 0 the LF is at 3, so the content ends at 2.
size_t TextLines::ContentEnd(size_t start) const {
  const void* lf = std::memchr(text_.data() + start, '\n', used_ - start);
  // Every line is followed by CR LF, so there is always an LF after `start`.
  return static_cast<size_t>(static_cast<const char*>(lf) - text_.data()) - 1;
}

size_t TextLines::LineStart(size_t index) const {
  if (index == 0) return 0;
  if (tabled_) return ends_[index - 1] + 2;
  if (cached_end_ != static_cast<size_t>(-1)) {
    if (index == cached_line_) return cached_start_;
    if (index == cached_line_ + 1) return cached_end_ + 2;
  }
  size_t line = index / kStride * kStride;
  size_t start = line == 0 ? 0 : marks_[line / kStride - 1];
  for (; line < index; ++line) start = ContentEnd(start) + 2;
  return start;
}

std::string_view TextLines::operator[](size_t index) const {
  if (tabled_) {
    const size_t begin = LineStart(index);
    return std::string_view(text_.data() + begin, ends_[index] - begin);
  }
  size_t start;
  size_t end;
  if (cached_end_ != static_cast<size_t>(-1) && index == cached_line_) {
    start = cached_start_;
    end = cached_end_;
  } else {
    // LineStart reads the remembered line, so it must run before those fields are overwritten.
    start = LineStart(index);
    end = ContentEnd(start);
    cached_line_ = index;
    cached_start_ = start;
    cached_end_ = end;
  }
  return std::string_view(text_.data() + start, end - start);
}

void TextLines::MakeTable() {
  ends_.clear();
  // One entry more than there are lines, for the line that push_back is about to add.
  ends_.reserve(count_ + 1);
  size_t start = 0;
  for (size_t line = 0; line < count_; ++line) {
    const size_t end = ContentEnd(start);
    ends_.push_back(end);
    start = end + 2;
  }
  tabled_ = true;
}

void TextLines::push_back(std::string_view line) {
  const bool own_lf = std::memchr(line.data(), '\n', line.size()) != nullptr;
  // Every table first: when the text cannot grow, the entries are taken back and nothing changed.
  const bool marked = count_ > 0 && count_ % kStride == 0;
  // Must run before the new line is stored: MakeTable finds the lines by their LFs and would split
  // this one.
  if (own_lf && !tabled_) MakeTable();
  if (tabled_) ends_.push_back(used_ + line.size());
  try {
    if (marked) marks_.push_back(used_);
    const size_t needed = used_ + line.size() + 2;
    if (needed > text_.size()) {
      // A small text doubles its room; a large one grows by steps, since it is never copied.
      const size_t room = text_.size();
      // With room for 256 bytes and 300 needed, 512 are asked for; with 900 needed, 900.
      text_.Grow(std::max(needed, room < PageBuffer::kMapFrom ? std::max<size_t>(2 * room, 256)
                                                               : room + PageBuffer::kMapFrom));
    }
  } catch (...) {
    if (marked && marks_.size() == count_ / kStride) marks_.pop_back();
    if (tabled_) ends_.pop_back();
    throw;
  }
  if (!line.empty()) std::memcpy(text_.data() + used_, line.data(), line.size());
  used_ += line.size();
  text_.data()[used_++] = '\r';
  text_.data()[used_++] = '\n';
  ++count_;
}

void TextLines::truncate(size_t count) {
  if (count >= size()) return;
  // Worked out first, while count_, the marks and the table still describe the old list.
  used_ = count == 0 ? 0 : LineStart(count - 1) + (*this)[count - 1].size() + 2;
  if (tabled_) ends_.resize(count);
  // A mark exists only once its line does: 64 lines keep none, 65 keep one.
  marks_.resize(count == 0 ? 0 : (count - 1) / kStride);
  count_ = count;
  cached_end_ = static_cast<size_t>(-1);
}

void TextLines::clear() {
  used_ = 0;
  marks_.clear();
  ends_.clear();
  tabled_ = false;
  count_ = 0;
  cached_end_ = static_cast<size_t>(-1);
}

void TextLines::reserve(size_t bytes, size_t lines) {
  if (bytes > text_.size()) text_.Grow(bytes);
  marks_.reserve(lines / kStride + 1);
}

bool operator==(const TextLines& a, const TextLines& b) {
  if (a.count_ != b.count_ || a.Text() != b.Text()) return false;
  if (!a.tabled_ && !b.tabled_) return true;  // no line holds an LF: the text tells the lines
  // Equal text and count are not enough here: the lists {"a\r\nb", "c"} and {"a", "b\r\nc"} have
  // both in common but differ in their lines.
  for (size_t i = 0; i < a.count_; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

bool operator==(const TextLines& a, const LineList& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace brivel

/*
 * Keeps the lines in one text, each followed by CR LF, beside a table of where each line ends;
 * adding, cutting and clearing change both, so they stay in step.
 */
#include "platform/text_lines.h"

#include <algorithm>
#include <stdexcept>

namespace brivel {

TextLines::TextLines(std::initializer_list<std::string_view> lines) {
  for (std::string_view line : lines) push_back(line);
}

TextLines::TextLines(const LineList& lines) {
  for (const std::string& line : lines) push_back(line);
}

std::string_view TextLines::at(size_t index) const {
  if (index >= size()) throw std::out_of_range("TextLines::at");
  return (*this)[index];
}

void TextLines::push_back(std::string_view line) {
  // The table first: when the text cannot grow, the entry is taken back and nothing changed.
  ends_.push_back(text_.size() + line.size());
  try {
    // Room for the line and its CR LF is made here, so the appends below cannot throw.
    text_.reserve(text_.size() + line.size() + 2);
  } catch (...) {
    ends_.pop_back();
    throw;
  }
  text_.append(line);
  text_.append("\r\n", 2);
}

void TextLines::truncate(size_t count) {
  if (count >= size()) return;
  // An end lies before its CR LF, hence the + 2: lines of 10 and 0 bytes end at 10 and 12, and
  // truncate(2) keeps 14 bytes.
  text_.resize(count == 0 ? 0 : ends_[count - 1] + 2);
  ends_.resize(count);
}

void TextLines::clear() {
  text_.clear();
  ends_.clear();
}

void TextLines::reserve(size_t bytes, size_t lines) {
  text_.reserve(bytes);
  ends_.reserve(lines);
}

bool operator==(const TextLines& a, const LineList& b) {
  // Comparing sizes first keeps std::equal from running past the end of b.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace brivel

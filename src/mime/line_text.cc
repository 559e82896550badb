/*
 * Keeps mail lines as non-empty pieces of text made of whole lines ending in CR LF, and walks,
 * extends, cuts back and copies out that sequence. Appending adds runs already in this form as
 * views and routes other lines through owned strings. Iteration relies on the form, so a search
 * for LF finds each line.
 */
#include "mime/line_text.h"

#include <algorithm>
#include <cstring>

namespace brivel {

LineText::const_iterator::const_iterator(const std::string_view* piece, const std::string_view* last,
                                         const char* line)
    : piece_(piece), last_(last), line_(line) {
  Settle();
}

// One step to the next piece is enough because no stored piece is empty. Past the last piece both
// pointers become null, which makes the iterator equal to end().
void LineText::const_iterator::Settle() {
  if (piece_ != last_ && line_ == piece_->data() + piece_->size()) {
    ++piece_;
    line_ = piece_ != last_ ? piece_->data() : nullptr;
  }
  if (piece_ == last_) {
    line_ = end_ = nullptr;
    return;
  }
  const char* piece_end = piece_->data() + piece_->size();
  // Every line of a piece ends in CR LF and holds neither of its own.
  const char* lf = static_cast<const char*>(std::memchr(line_, '\n', static_cast<size_t>(piece_end - line_)));
  end_ = lf - 1;
}

LineText::const_iterator& LineText::const_iterator::operator++() {
  line_ = end_ + 2;
  Settle();
  return *this;
}

LineText::const_iterator LineText::begin() const {
  const std::string_view* first = pieces_.data();
  const std::string_view* last = first + pieces_.size();
  return const_iterator(first, last, pieces_.empty() ? nullptr : first->data());
}

LineText::const_iterator LineText::end() const {
  const std::string_view* last = pieces_.data() + pieces_.size();
  return const_iterator(last, last, nullptr);
}

void LineText::AddPiece(std::string_view piece, size_t lines) {
  if (piece.empty()) return;
  pieces_.push_back(piece);
  lines_ += lines;
  bytes_ += piece.size();
}

void LineText::AddOwned(std::string text, size_t lines) {
  if (text.empty()) return;
  // A short string may hold its characters inside the object itself; list elements stay in place
  // as more are added, so the views into them stay valid.
  owned_.push_back(std::move(text));
  AddPiece(owned_.back(), lines);
}

// For "a\r\nb\nc\r\n" this adds three pieces: a view of "a\r\n", an owned "b\r\n" and a view of
// "c\r\n".
void LineText::AppendLines(std::string_view text) {
  const char* p = text.data();
  const char* const end = p + text.size();
  const char* run = p;  // lines from here to p end in CR LF: they stay a view
  size_t run_lines = 0;
  std::string fixed;  // lines with another line end, or none, given CR LF
  size_t fixed_lines = 0;
  auto keep_fixed = [&] {
    AddOwned(std::move(fixed), fixed_lines);
    fixed = std::string();
    fixed_lines = 0;
  };
  while (p < end) {
    const char* brk = FindLineEnd(p, end);
    if (end - brk >= 2 && brk[0] == '\r' && brk[1] == '\n') {
      // The copied lines stand before this one, so they must become a piece before the new run
      // does.
      if (!fixed.empty()) keep_fixed();
      p = brk + 2;
      ++run_lines;
      continue;
    }
    AddPiece(std::string_view(run, static_cast<size_t>(p - run)), run_lines);
    run_lines = 0;
    fixed.append(p, static_cast<size_t>(brk - p));
    fixed += "\r\n";
    ++fixed_lines;
    p = brk < end ? brk + 1 : end;
    run = p;
  }
  AddPiece(std::string_view(run, static_cast<size_t>(p - run)), run_lines);
  if (!fixed.empty()) keep_fixed();
}

void LineText::AppendOwnedLines(std::string text) {
  const char* p = text.data();
  const char* const end = p + text.size();
  size_t lines = 0;
  bool clean = true;
  while (p < end) {
    const char* brk = FindLineEnd(p, end);
    if (!(end - brk >= 2 && brk[0] == '\r' && brk[1] == '\n')) {
      clean = false;
      break;
    }
    p = brk + 2;
    ++lines;
  }
  if (clean) {
    AddOwned(std::move(text), lines);
    return;
  }
  std::string normal;
  normal.reserve(text.size() + 2);
  CrLfLines crlf;
  crlf.Add(text, normal);
  crlf.Finish(normal);
  text = std::string();
  // CR LF is now the only line end, so this call takes the clean path and the recursion stops
  // after one level.
  AppendOwnedLines(std::move(normal));
}

void LineText::clear() {
  pieces_.clear();
  owned_.clear();
  lines_ = 0;
  bytes_ = 0;
}

// The mark must come from this list with no clear() in between: its counts are positions in both
// containers.
void LineText::Rewind(const Mark& mark) {
  pieces_.resize(mark.pieces);
  while (owned_.size() > mark.owned) owned_.pop_back();
  lines_ = mark.lines;
  bytes_ = mark.bytes;
}

LineText::operator LineList() const {
  LineList list;
  list.reserve(lines_);
  for (std::string_view line : *this) list.emplace_back(line);
  return list;
}

// Sizes are compared first because std::equal reads b for as many lines as a has.
bool operator==(const LineText& a, const LineList& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

std::string JoinLines(const LineText& lines) {
  std::string text;
  text.reserve(lines.Bytes());
  for (std::string_view piece : lines.Pieces()) text += piece;
  return text;
}

void CrLfLines::Add(std::string_view text, std::string& out) {
  const char* p = text.data();
  const char* const end = p + text.size();
  // Empty text leaves the flag set, so an LF in a later call is still joined to its CR.
  if (after_cr_ && p < end) {
    if (*p == '\n') ++p;  // the LF of a CR LF that the last piece began
    after_cr_ = false;
  }
  while (p < end) {
    const char* brk = FindLineEnd(p, end);
    out.append(p, static_cast<size_t>(brk - p));
    if (brk > p) in_line_ = true;
    if (brk == end) return;
    out += "\r\n";
    in_line_ = false;
    // Whether an LF follows is unknown until more text comes. CR LF is already written, so the
    // flag makes the next call skip that LF.
    if (*brk == '\r' && brk + 1 == end) {
      after_cr_ = true;
      return;
    }
    p = brk + ((*brk == '\r' && brk[1] == '\n') ? 2 : 1);
  }
}

void CrLfLines::Finish(std::string& out) {
  if (in_line_) out += "\r\n";
  in_line_ = false;
  after_cr_ = false;
}

}  // namespace brivel

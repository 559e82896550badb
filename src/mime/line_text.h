#pragma once

#include <cstddef>
#include <list>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/lines.h"

namespace brivel {

// A list of mail lines held as pieces of text in which every line is followed by CR LF and holds no
// CR or LF of its own. Text appended with AppendLines is split at CR LF, at a lone CR and at a lone
// LF (a zero byte is a byte of its line); its runs of lines that already end in CR LF stay views of
// that text, and only lines with another line end are copied. So the lines of a whole message cost
// a few pieces, however many lines it has, and its text is written out without being joined.
//
// The text behind the views belongs to the caller and must outlive the list (or its next clear()).
// Lines are found by walking the pieces: iteration is in order, size() is kept.
class LineText {
 public:
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = std::string_view;

    const_iterator() = default;
    std::string_view operator*() const { return std::string_view(line_, static_cast<size_t>(end_ - line_)); }
    const_iterator& operator++();
    const_iterator operator++(int) {
      const_iterator old = *this;
      ++*this;
      return old;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) {
      return a.piece_ == b.piece_ && a.line_ == b.line_;
    }

   private:
    friend class LineText;
    const_iterator(const std::string_view* piece, const std::string_view* last, const char* line);
    // Finds where the line at line_ ends, moving to the next piece when this one is done.
    void Settle();

    const std::string_view* piece_ = nullptr;
    const std::string_view* last_ = nullptr;  // past the last piece
    const char* line_ = nullptr;
    const char* end_ = nullptr;  // the CR after the line's content
  };
  using iterator = const_iterator;
  using value_type = std::string_view;
  using size_type = size_t;

  LineText() = default;
  LineText(const LineText&) = delete;
  LineText& operator=(const LineText&) = delete;

  // Appends the lines of `text`; text after its last line end forms a last line. Views `text`.
  void AppendLines(std::string_view text);
  // Appends the lines of `text`, which the list keeps.
  void AppendOwnedLines(std::string text);

  size_t size() const { return lines_; }
  bool empty() const { return lines_ == 0; }
  const_iterator begin() const;
  const_iterator end() const;
  void clear();

  // Where the list stands, to go back to with Rewind.
  struct Mark {
    size_t pieces = 0;
    size_t owned = 0;
    size_t lines = 0;
    size_t bytes = 0;
  };
  Mark Position() const { return {pieces_.size(), owned_.size(), lines_, bytes_}; }
  // Drops every line appended after `mark` was taken.
  void Rewind(const Mark& mark);

  // The text, each line followed by CR LF, as pieces in order.
  std::span<const std::string_view> Pieces() const { return pieces_; }
  // The size of the text.
  size_t Bytes() const { return bytes_; }

  operator LineList() const;
  friend bool operator==(const LineText& a, const LineList& b);

 private:
  void AddPiece(std::string_view piece, size_t lines);
  // Keeps `text` (whole lines each ending in CR LF) and adds it as a piece.
  void AddOwned(std::string text, size_t lines);

  std::vector<std::string_view> pieces_;
  std::list<std::string> owned_;  // the text of pieces that view no caller's text
  size_t lines_ = 0;
  size_t bytes_ = 0;
};

// The lines as text, CR LF after every line.
std::string JoinLines(const LineText& lines);

// Calls `write` with the text of `lines` in order, small pieces gathered into batches of up to
// `batch` bytes, larger ones passed as they are: a text below `batch` goes in one call.
template <typename Write>
void WriteBatched(const LineText& lines, size_t batch, Write&& write) {
  std::string gathered;
  for (std::string_view piece : lines.Pieces()) {
    if (gathered.size() + piece.size() <= batch) {
      if (gathered.empty()) gathered.reserve(std::min(batch, lines.Bytes()));
      gathered += piece;
      continue;
    }
    if (!gathered.empty()) {
      write(std::string_view(gathered));
      gathered.clear();
    }
    if (piece.size() >= batch) {
      write(piece);
    } else {
      gathered += piece;
    }
  }
  if (!gathered.empty()) write(std::string_view(gathered));
}

// Turns text with any line ends (CR LF, lone CR, lone LF) into lines each followed by CR LF, the
// last one included, as it is given in pieces: a CR at the end of one piece and an LF at the start
// of the next are one line end.
class CrLfLines {
 public:
  // Appends the lines of `text` that the pieces so far complete to `out`.
  void Add(std::string_view text, std::string& out);
  // Ends the text: a last line without line end gets CR LF.
  void Finish(std::string& out);

 private:
  bool after_cr_ = false;  // the last byte given was a CR
  bool in_line_ = false;   // bytes of a line were given since the last line end
};

}  // namespace brivel

#pragma once

#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/lines.h"
#include "platform/os/page_buffer.h"

namespace brivel {

// An ordered list of text lines kept in one buffer, each line followed there by CR LF, so that the
// buffer is the list's text in message form. A message of many lines costs one growing buffer
// instead of a string per line, its text is had without joining, and clear() keeps the room for
// the next message.
//
// Lines are found in the text itself: a line runs to the next LF, so only every kStride-th line's
// start is kept, and a walk in order (iterators, or indexes one after the other) finds each line
// with one search. A message of a million empty lines thus costs little more than its text. Only
// a list that holds a line with an LF of its own keeps a table of every line. A lookup remembers
// the line it found, so even const use is for one thread at a time.
class TextLines {
 public:
  using value_type = std::string_view;
  using size_type = size_t;

  class const_iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = std::string_view;

    const_iterator() = default;
    const_iterator(const TextLines* lines, size_t index) : lines_(lines), index_(index) {}
    std::string_view operator*() const { return (*lines_)[index_]; }
    std::string_view operator[](difference_type n) const { return (*lines_)[index_ + static_cast<size_t>(n)]; }
    const_iterator& operator++() { ++index_; return *this; }
    const_iterator operator++(int) { const_iterator old = *this; ++index_; return old; }
    const_iterator& operator--() { --index_; return *this; }
    const_iterator operator--(int) { const_iterator old = *this; --index_; return old; }
    const_iterator& operator+=(difference_type n) { index_ += static_cast<size_t>(n); return *this; }
    const_iterator& operator-=(difference_type n) { index_ -= static_cast<size_t>(n); return *this; }
    friend const_iterator operator+(const_iterator it, difference_type n) { return it += n; }
    friend const_iterator operator+(difference_type n, const_iterator it) { return it += n; }
    friend const_iterator operator-(const_iterator it, difference_type n) { return it -= n; }
    friend difference_type operator-(const const_iterator& a, const const_iterator& b) {
      return static_cast<difference_type>(a.index_) - static_cast<difference_type>(b.index_);
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.index_ == b.index_; }
    friend auto operator<=>(const const_iterator& a, const const_iterator& b) { return a.index_ <=> b.index_; }

   private:
    const TextLines* lines_ = nullptr;
    size_t index_ = 0;
  };
  using iterator = const_iterator;

  TextLines() = default;
  TextLines(std::initializer_list<std::string_view> lines);
  explicit TextLines(const LineList& lines);
  TextLines(const TextLines& other);
  TextLines& operator=(const TextLines& other);
  TextLines(TextLines&&) noexcept = default;
  TextLines& operator=(TextLines&&) noexcept = default;

  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  std::string_view operator[](size_t index) const;
  // Throws std::out_of_range past the last line.
  std::string_view at(size_t index) const;
  std::string_view front() const { return (*this)[0]; }
  std::string_view back() const { return (*this)[size() - 1]; }
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, size()); }

  // Appends one line; `line` should hold no line end of its own. May throw std::bad_alloc, which
  // leaves the list as it was.
  void push_back(std::string_view line);
  // Keeps the first `count` lines.
  void truncate(size_t count);
  // Drops every line and keeps the room.
  void clear();
  // Room for `bytes` of text (line ends included) and `lines` lines.
  void reserve(size_t bytes, size_t lines);

  // All lines, each followed by CR LF.
  std::string_view Text() const { return std::string_view(text_.data(), used_); }
  // The room held, in bytes (text and line table).
  size_t Capacity() const { return text_.size() + (marks_.capacity() + ends_.capacity()) * sizeof(size_t); }

  friend bool operator==(const TextLines& a, const TextLines& b);
  friend bool operator==(const TextLines& a, const LineList& b);

  static constexpr size_t kStride = 64;

 private:
  // Where line `index` (< size()) begins in text_.
  size_t LineStart(size_t index) const;
  // Where the content of the line that begins at `start` ends (its CR LF follows).
  size_t ContentEnd(size_t start) const;
  // Makes the table of every line's end, for a list that holds a line with an LF of its own.
  void MakeTable();

  // Room for the text, of which used_ bytes hold it. A large text grows without being copied.
  PageBuffer text_;
  size_t used_ = 0;
  size_t count_ = 0;
  // Where lines kStride, 2 * kStride, ... begin in text_.
  std::vector<size_t> marks_;
  // Only once a line holds an LF of its own: where each line's content ends in text_.
  std::vector<size_t> ends_;
  bool tabled_ = false;
  // The line found last, so that the next one is found from there.
  mutable size_t cached_line_ = 0;
  mutable size_t cached_start_ = 0;
  mutable size_t cached_end_ = static_cast<size_t>(-1);  // -1: nothing cached
};

}  // namespace brivel

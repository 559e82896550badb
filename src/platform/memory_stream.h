#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace brivel {

// A growable byte buffer with one position for reading and writing.
class TMemoryStream {
 public:
  TMemoryStream() = default;

  // Writes `data` at the position, growing the buffer as needed; the position moves past it.
  void Write(std::string_view data);
  // Copies up to `count` bytes from the position into `out`; returns how many were copied.
  size_t Read(char* out, size_t count);

  size_t Size() const { return buffer_.size(); }
  size_t Position() const { return position_; }
  // Moves the position; a position beyond the end is clamped to the end.
  void Seek(size_t position) { position_ = position < buffer_.size() ? position : buffer_.size(); }
  void Reserve(size_t bytes) { buffer_.reserve(bytes); }
  void Clear();

  // The whole content. Valid until the next change of the stream.
  std::string_view View() const { return buffer_; }
  // Hands the content over and leaves the stream empty.
  std::string Release();

 private:
  std::string buffer_;
  size_t position_ = 0;
};

}  // namespace brivel

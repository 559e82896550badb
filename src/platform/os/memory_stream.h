#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/os/page_buffer.h"

namespace brivel {

// A growable byte buffer with one position for reading and writing. A large content lives in
// room of its own (PageBuffer): it grows without being copied and goes back to the system when
// the stream is cleared or destroyed.
class TMemoryStream {
 public:
  TMemoryStream() = default;
  TMemoryStream(TMemoryStream&&) noexcept = default;
  TMemoryStream& operator=(TMemoryStream&&) noexcept = default;

  // Writes `data` at the position, growing the buffer as needed; the position moves past it.
  void Write(std::string_view data);
  // Copies up to `count` bytes from the position into `out`; returns how many were copied.
  size_t Read(char* out, size_t count);

  size_t Size() const { return size_; }
  size_t Position() const { return position_; }
  // Moves the position; a position beyond the end is clamped to the end.
  void Seek(size_t position) { position_ = position < size_ ? position : size_; }
  // Room for `bytes` in all.
  void Reserve(size_t bytes);
  // Drops the content and its room.
  void Clear();
  // Drops the content and keeps its room for the next.
  void Truncate() { size_ = position_ = 0; }

  // The whole content. Valid until the next change of the stream.
  std::string_view View() const { return std::string_view(buffer_.data(), size_); }
  // Hands a copy of the content over and leaves the stream empty.
  std::string Release();

 private:
  PageBuffer buffer_;
  size_t size_ = 0;
  size_t position_ = 0;
};

}  // namespace brivel

#include "platform/os/memory_stream.h"

#include <algorithm>
#include <cstring>

namespace brivel {

void TMemoryStream::Reserve(size_t bytes) {
  if (bytes > buffer_.size()) buffer_.Grow(bytes);
}

void TMemoryStream::Write(std::string_view data) {
  const size_t end = position_ + data.size();
  if (end > buffer_.size()) {
    // A small stream doubles its room; a large one grows by steps, since it is never copied.
    const size_t room = buffer_.size();
    buffer_.Grow(std::max(end, room < PageBuffer::kMapFrom ? std::max<size_t>(2 * room, 256)
                                                            : room + PageBuffer::kMapFrom));
  }
  if (!data.empty()) std::memcpy(buffer_.data() + position_, data.data(), data.size());
  position_ = end;
  size_ = std::max(size_, end);
}

size_t TMemoryStream::Read(char* out, size_t count) {
  size_t n = std::min(count, size_ - position_);
  if (n > 0) std::memcpy(out, buffer_.data() + position_, n);
  position_ += n;
  return n;
}

void TMemoryStream::Clear() {
  buffer_.Reset(0);
  size_ = 0;
  position_ = 0;
}

std::string TMemoryStream::Release() {
  std::string out(View());
  Clear();
  return out;
}

}  // namespace brivel

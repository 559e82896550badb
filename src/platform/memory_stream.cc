#include "platform/memory_stream.h"

#include <cstring>

namespace brivel {

void TMemoryStream::Write(std::string_view data) {
  if (position_ == buffer_.size()) {
    buffer_.append(data);
  } else {
    size_t overlap = std::min(data.size(), buffer_.size() - position_);
    buffer_.replace(position_, overlap, data.substr(0, overlap));
    buffer_.append(data.substr(overlap));
  }
  position_ += data.size();
}

size_t TMemoryStream::Read(char* out, size_t count) {
  size_t n = std::min(count, buffer_.size() - position_);
  std::memcpy(out, buffer_.data() + position_, n);
  position_ += n;
  return n;
}

void TMemoryStream::Clear() {
  buffer_.clear();
  buffer_.shrink_to_fit();
  position_ = 0;
}

std::string TMemoryStream::Release() {
  std::string out = std::move(buffer_);
  buffer_.clear();
  position_ = 0;
  return out;
}

}  // namespace brivel

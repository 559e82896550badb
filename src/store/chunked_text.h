#pragma once

// Text written to a file a piece at a time: a register's save appends its lines and writes each
// megabyte as it fills, so that a file of millions of lines is never held whole beside the
// register. The first failed write is kept, and nothing is written after it.

#include <string>

#include "platform/os/file_system.h"

namespace brivel {

class ChunkedText {
 public:
  static constexpr size_t kChunk = 1 << 20;

  explicit ChunkedText(File& out) : out_(out) { text_.reserve(kChunk + 4096); }

  // The text not written yet: append lines to it, then call Next.
  std::string& Text() { return text_; }
  // Writes the text once it holds a chunk. False once a write has failed.
  bool Next() {
    if (status_ && text_.size() >= kChunk) Write();
    return status_.ok();
  }
  // Writes what is left; the first failure, if any.
  FsStatus Finish() {
    if (status_ && !text_.empty()) Write();
    return status_;
  }

 private:
  void Write() {
    status_ = out_.Write(text_);
    text_.clear();
  }

  File& out_;
  std::string text_;
  FsStatus status_;
};

}  // namespace brivel

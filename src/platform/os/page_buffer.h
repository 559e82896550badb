#pragma once

#include <cstddef>

namespace brivel {

// Room for bytes that grows without clearing what it adds, so that room never written costs no
// memory. Small rooms come from the heap. From kMapFrom on the room is mapped from the system on
// its own: it grows in place, or has its pages moved, but is never copied, so that the old and the
// new room are never held at once and no hole of its size is left in the heap; its pages go back
// to the system when it is released.
//
// Throws std::bad_alloc when no room can be had; the buffer is then as it was.
class PageBuffer {
 public:
  static constexpr size_t kMapFrom = 4 << 20;

  PageBuffer() = default;
  ~PageBuffer();
  PageBuffer(PageBuffer&& other) noexcept;
  PageBuffer& operator=(PageBuffer&& other) noexcept;
  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;

  char* data() { return data_; }
  const char* data() const { return data_; }
  // The room, in bytes.
  size_t size() const { return size_; }

  // Fresh room of `size` bytes (none for 0); the old content is gone.
  void Reset(size_t size);
  // Room of at least `size` bytes (more than now) that begins with the bytes held now.
  void Grow(size_t size);

 private:
  void Release() noexcept;

  char* data_ = nullptr;
  size_t size_ = 0;
  bool mapped_ = false;  // data_ came from mmap, not from the heap
};

}  // namespace brivel

#include "platform/os/page_buffer.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace brivel {

namespace {

constexpr size_t kPage = 4096;
constexpr size_t kHugePage = 2 << 20;

// Fresh room of `size` bytes (a multiple of kPage) that begins on a huge-page boundary and may use
// huge pages where the system grants them on request: a large text then costs a few page faults
// instead of one for every 4 KiB. MAP_FAILED when there is none.
void* MapRoom(size_t size) {
  const size_t span = size + kHugePage;
  void* mapped = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return MAP_FAILED;
  const auto begin = reinterpret_cast<uintptr_t>(mapped);
  const uintptr_t aligned = (begin + kHugePage - 1) & ~(kHugePage - 1);
  if (aligned > begin) ::munmap(mapped, aligned - begin);
  const uintptr_t tail = aligned + size;
  const uintptr_t end = begin + span;
  if (end > tail) ::munmap(reinterpret_cast<void*>(tail), end - tail);
  void* room = reinterpret_cast<void*>(aligned);
  (void)::madvise(room, size, MADV_HUGEPAGE);  // a refusal changes nothing
  return room;
}

}  // namespace

PageBuffer::~PageBuffer() { Release(); }

PageBuffer::PageBuffer(PageBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      mapped_(std::exchange(other.mapped_, false)) {}

PageBuffer& PageBuffer::operator=(PageBuffer&& other) noexcept {
  if (this != &other) {
    Release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    mapped_ = std::exchange(other.mapped_, false);
  }
  return *this;
}

void PageBuffer::Release() noexcept {
  if (mapped_) {
    ::munmap(data_, size_);
  } else {
    std::free(data_);
  }
  data_ = nullptr;
  size_ = 0;
  mapped_ = false;
}

void PageBuffer::Reset(size_t size) {
  Release();
  if (size == 0) return;
  if (size >= kMapFrom) {
    Grow(size);
    return;
  }
  data_ = static_cast<char*>(std::malloc(size));
  if (data_ == nullptr) throw std::bad_alloc();
  size_ = size;
}

void PageBuffer::Grow(size_t size) {
  if (size <= size_) return;
  if (size < kMapFrom) {
    char* grown = static_cast<char*>(std::realloc(data_, size));
    if (grown == nullptr) throw std::bad_alloc();
    data_ = grown;
    size_ = size;
    return;
  }
  size = (size + kPage - 1) / kPage * kPage;
  void* grown;
  if (mapped_) {
    grown = ::mremap(data_, size_, size, MREMAP_MAYMOVE);
    if (grown != MAP_FAILED) (void)::madvise(grown, size, MADV_HUGEPAGE);
  } else {
    grown = MapRoom(size);
    if (grown != MAP_FAILED && size_ > 0) std::memcpy(grown, data_, size_);
  }
  if (grown == MAP_FAILED) throw std::bad_alloc();
  if (!mapped_) std::free(data_);
  data_ = static_cast<char*>(grown);
  size_ = size;
  mapped_ = true;
}

}  // namespace brivel

#include "platform/os/secret.h"

#include <string.h>

namespace brivel {

// explicit_bzero: a clearing that the compiler may not leave out as a dead store.
void WipeBytes(void* data, size_t size) noexcept { ::explicit_bzero(data, size); }

void WipeSecret(std::string& secret) noexcept {
  // Growing the string to its capacity does not reallocate; it makes the spare bytes, which may
  // hold an earlier longer value, part of what is overwritten.
  secret.resize(secret.capacity());
  WipeBytes(secret.data(), secret.size());
  secret.clear();
}


}  // namespace brivel

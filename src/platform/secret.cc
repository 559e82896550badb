#include "platform/secret.h"

#include <openssl/crypto.h>

namespace brivel {

void WipeSecret(std::string& secret) noexcept {
  // Growing the string to its capacity does not reallocate; it makes the spare bytes, which may
  // hold an earlier longer value, part of what is overwritten.
  secret.resize(secret.capacity());
  OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

void WipeBytes(void* data, size_t size) noexcept { OPENSSL_cleanse(data, size); }

}  // namespace brivel

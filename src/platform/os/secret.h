#pragma once

#include <cstddef>
#include <string>

namespace brivel {

// Overwrites every byte `secret` holds, its spare capacity included, so that a password or token
// does not linger in freed memory, then empties it. The compiler cannot drop the overwrite
// (OPENSSL_cleanse).
void WipeSecret(std::string& secret) noexcept;
// The same for `size` bytes at `data`.
void WipeBytes(void* data, size_t size) noexcept;

// Wipes a string when it goes out of scope: for the temporary copies a sign-in makes of a secret.
class WipeOnExit {
 public:
  explicit WipeOnExit(std::string& secret) : secret_(secret) {}
  ~WipeOnExit() { WipeSecret(secret_); }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  std::string& secret_;
};

}  // namespace brivel

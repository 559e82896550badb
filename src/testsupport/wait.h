#pragma once

// Waiting for events in tests. A test waits for what it expects to happen, never for a time: the
// time bound here only ends a test that would otherwise wait forever, and it lies far beyond what
// the slowest, busiest machine needs (one core, sanitizers, other jobs beside it).

#include <chrono>
#include <functional>
#include <thread>

namespace brivel::testsupport {

inline constexpr std::chrono::seconds kHangGuard{120};

// Polls `done` every `poll` until it holds; false when the hang guard ran out first.
inline bool WaitUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds poll = std::chrono::milliseconds(1)) {
  const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(poll);
  }
  return true;
}

}  // namespace brivel::testsupport

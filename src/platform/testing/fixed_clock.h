#pragma once

#include <atomic>
#include <chrono>

#include "platform/os/clock.h"

namespace brivel::testing {

// A clock that stands where it is set. Any thread may read it while another sets it.
class FixedClock final : public Clock {
 public:
  explicit FixedClock(std::chrono::system_clock::time_point at) : at_(at) {}
  void Set(std::chrono::system_clock::time_point at) { at_.store(at); }
  std::chrono::system_clock::time_point Now() const override { return at_.load(); }

 private:
  std::atomic<std::chrono::system_clock::time_point> at_;
};

}  // namespace brivel::testing

#pragma once

#include <chrono>

namespace brivel {

// The time of day as the program reads it for what it writes: the time stamps of the log's
// entries and of the result file's. Built in main and passed down, so that a test can fix the
// time and assert whole entries.
class Clock {
 public:
  virtual ~Clock() = default;
  // Any thread.
  virtual std::chrono::system_clock::time_point Now() const = 0;
};

// The system's clock.
class SystemClock final : public Clock {
 public:
  std::chrono::system_clock::time_point Now() const override { return std::chrono::system_clock::now(); }
};

}  // namespace brivel

#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>

#include "platform/os/mutex.h"
#include "run/settings.h"

namespace brivel {

// Ends a run whose server has fallen silent.
//
// A thread of its own sleeps 10 ms (a stop cuts the sleep short and ends it), adds 10 to IdleTicks, and when IdleTicks exceeds the TimeOut
// of the settings in force it logs "77\tTimeout\r\n", runs the close path on its own thread and
// ends the process at once. The counter counts sleeps, not clock time, and is reset only by
// ResetIdle (every line of server traffic).
class Watchdog {
 public:
  // On a timeout the watchdog first claims the close path with `claim_close` (false: another
  // thread has begun it, and this thread ends without writing anything), then takes one copy of
  // the settings in force, logs "77\tTimeout\r\n" into its LogFile, runs the close path's steps
  // with the same copy (`close_steps`) and ends the process with `end_process` (defaults to
  // _exit(0)).
  Watchdog(const Settings& settings, std::function<bool()> claim_close,
           std::function<void(const WatchdogView&)> close_steps, std::function<void()> end_process = {});
  ~Watchdog();  // Join()
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Starts the thread. False when it could not be started; the run then has no watchdog.
  bool Start();

  // Any thread.
  void ResetIdle() { IdleTicks.store(0, std::memory_order_relaxed); }
  // Also wakes the thread from its sleep, so that Join does not wait for the sleep's end.
  void Stop() EXCLUDES(wake_mutex_);
  // Stops the thread and waits until it has ended. Not on the watchdog's own thread.
  void Join() EXCLUDES(wake_mutex_);

  // One check, as the thread makes it after each sleep: adds 10 to IdleTicks and, when that
  // exceeds the TimeOut in force, claims the close path, logs the timeout, runs the close path's
  // steps and ends the process. False when the thread goes no further (it ended the run, another
  // thread began the close path, or a stop came). For tests, on a watchdog that was not started.
  bool Tick();

  std::atomic<int32_t> IdleTicks{0};
  std::atomic<int32_t> WatchdogStop{0};

 private:
  void Run() EXCLUDES(wake_mutex_);
  // Sleeps 10 ms; false when a stop came before or during the sleep.
  bool Sleep() EXCLUDES(wake_mutex_);

  const Settings& settings_;
  std::function<bool()> claim_close_;
  std::function<void(const WatchdogView&)> close_steps_;
  std::function<void()> end_process_;
  // Orders a stop with the thread's test of WatchdogStop before it sleeps, so that a stop is
  // never missed by a thread about to sleep.
  Mutex wake_mutex_;
  CondVar wake_;
  std::thread thread_;
};

}  // namespace brivel

/*
 * Counts how long the server has been silent and ends the run when the limit is passed. Run
 * alternates Sleep and Tick on the watchdog's thread until one returns false. Stop sets a flag
 * that both of them test, and Join stops the thread before waiting for it.
 */
#include "run/watchdog.h"

#include <unistd.h>

#include <chrono>
#include <system_error>

#include "platform/os/log_lines.h"


namespace brivel {

Watchdog::Watchdog(const Settings& settings, std::function<bool()> claim_close,
                   std::function<void(const WatchdogView&)> close_steps, std::function<void()> end_process)
    : settings_(settings),
      claim_close_(std::move(claim_close)),
      close_steps_(std::move(close_steps)),
      end_process_(std::move(end_process)) {
  if (!end_process_) end_process_ = [] { ::_exit(0); };
}

Watchdog::~Watchdog() { Join(); }

void Watchdog::Stop() {
  {
    MutexLock lock(wake_mutex_);
    WatchdogStop.store(1, std::memory_order_release);
  }
  wake_.NotifyAll();
}

void Watchdog::Join() {
  Stop();
  if (thread_.joinable()) thread_.join();
}

bool Watchdog::Start() {
  try {
    // Assigning over a thread that is still joinable would terminate the process, so a running
    // watchdog must not be started again.
    thread_ = std::thread([this] { Run(); });
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

void Watchdog::Run() {
  while (WatchdogStop.load(std::memory_order_acquire) == 0) {
    if (!Sleep() || !Tick()) return;
  }
}

bool Watchdog::Sleep() {
  MutexLock lock(wake_mutex_);
  // The deadline is fixed before the loop, so an early wake-up does not lengthen the sleep.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(10);
  const auto stopped = [this] { return WatchdogStop.load(std::memory_order_acquire) != 0; };
  bool stop = stopped();
  while (!stop && wake_.WaitUntil(wake_mutex_, until)) stop = stopped();
  return !stop && !stopped();
}

bool Watchdog::Tick() {
  const int32_t idle = IdleTicks.fetch_add(10, std::memory_order_relaxed) + 10;
  WatchdogView view = settings_.ForWatchdog();
  // The limit itself still passes: with TimeOut 30, the idle count 30 goes on and 40 ends the run.
  if (!view.in_force || view.TimeOut >= idle) return true;
  if (WatchdogStop.load(std::memory_order_acquire) != 0) return false;
  // Whoever begins the close path first runs it; when the main thread has begun it, this
  // thread leaves the ending to it and writes nothing.
  if (!claim_close_()) return false;
  // Settings may have changed since the check, so the log and the close steps share this fresh
  // copy.
  view = settings_.ForWatchdog();
  settings_.LogFailure(view.LogFile, {log_line::kTimeout.Text(), "no server traffic for more than " +
                                                            std::to_string(view.TimeOut) + " ms"});
  if (close_steps_) close_steps_(view);
  end_process_();
  return false;
}

}  // namespace brivel

/*
 * Turns signals into window callbacks in two stages. The handlers only change static atomics, and
 * Dispatch later consumes these and runs the callbacks outside signal context.
 */
#include "run/window_signals.h"

#include <signal.h>

namespace brivel {

namespace {

struct sigaction old_int, old_term, old_hup;

void Install(int signal_number, void (*handler)(int), struct sigaction* old) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(signal_number, &action, old);
}

}  // namespace

void WindowSignals::OnInterrupt(int) { interrupts_.fetch_add(1, std::memory_order_relaxed); }
void WindowSignals::OnCloseSignal(int) { close_.store(1, std::memory_order_relaxed); }

WindowSignals::WindowSignals() {
  // Cleared before the handlers go in, so that no signal arriving after installation is wiped.
  interrupts_ = 0;
  close_ = 0;
  Install(SIGINT, OnInterrupt, &old_int);
  Install(SIGTERM, OnCloseSignal, &old_term);
  Install(SIGHUP, OnCloseSignal, &old_hup);
}

WindowSignals::~WindowSignals() {
  sigaction(SIGINT, &old_int, nullptr);
  sigaction(SIGTERM, &old_term, nullptr);
  sigaction(SIGHUP, &old_hup, nullptr);
}

void WindowSignals::Dispatch(bool cancel_visible, const std::function<void()>& cancel_click,
                             const std::function<void()>& close) {
  while (interrupts_.load(std::memory_order_relaxed) > 0) {
    // Taken off before the callback, so a nested Dispatch cannot count it twice. Two pending
    // interrupts with the button shown give one cancel_click, then one close.
    interrupts_.fetch_sub(1, std::memory_order_relaxed);
    if (cancel_visible && !cancel_clicked_) {
      cancel_clicked_ = true;
      if (cancel_click) cancel_click();
    } else {
      close_ = 1;
    }
  }
  if (close_.exchange(0, std::memory_order_relaxed) != 0 && close) close();
}

}  // namespace brivel

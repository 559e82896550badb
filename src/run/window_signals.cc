#include "run/window_signals.h"

#include <signal.h>

#include <atomic>

namespace brivel {

namespace {

std::atomic<int> pending_interrupts{0};
std::atomic<int> pending_close{0};

struct sigaction old_int, old_term, old_hup;

extern "C" void OnInterrupt(int) { pending_interrupts.fetch_add(1, std::memory_order_relaxed); }
extern "C" void OnCloseSignal(int) { pending_close.store(1, std::memory_order_relaxed); }

void Install(int signal_number, void (*handler)(int), struct sigaction* old) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(signal_number, &action, old);
}

}  // namespace

WindowSignals::WindowSignals() {
  pending_interrupts = 0;
  pending_close = 0;
  Install(SIGINT, OnInterrupt, &old_int);
  Install(SIGTERM, OnCloseSignal, &old_term);
  Install(SIGHUP, OnCloseSignal, &old_hup);
}

WindowSignals::~WindowSignals() {
  sigaction(SIGINT, &old_int, nullptr);
  sigaction(SIGTERM, &old_term, nullptr);
  sigaction(SIGHUP, &old_hup, nullptr);
}

bool WindowSignals::Pending() const {
  return pending_interrupts.load(std::memory_order_relaxed) != 0 || pending_close.load(std::memory_order_relaxed) != 0;
}

void WindowSignals::Dispatch(bool cancel_visible, const std::function<void()>& cancel_click,
                             const std::function<void()>& close) {
  while (pending_interrupts.load(std::memory_order_relaxed) > 0) {
    pending_interrupts.fetch_sub(1, std::memory_order_relaxed);
    if (cancel_visible && !cancel_clicked_) {
      cancel_clicked_ = true;
      if (cancel_click) cancel_click();
    } else {
      pending_close = 1;
    }
  }
  if (pending_close.exchange(0, std::memory_order_relaxed) != 0 && close) close();
}

}  // namespace brivel

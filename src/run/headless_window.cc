#include "run/headless_window.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>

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

constexpr auto kDrawInterval = std::chrono::milliseconds(200);

}  // namespace

HeadlessWindow::HeadlessWindow() : terminal_(isatty(STDERR_FILENO) == 1) {
  pending_interrupts = 0;
  pending_close = 0;
  Install(SIGINT, OnInterrupt, &old_int);
  Install(SIGTERM, OnCloseSignal, &old_term);
  Install(SIGHUP, OnCloseSignal, &old_hup);
}

HeadlessWindow::~HeadlessWindow() {
  sigaction(SIGINT, &old_int, nullptr);
  sigaction(SIGTERM, &old_term, nullptr);
  sigaction(SIGHUP, &old_hup, nullptr);
}

void HeadlessWindow::StartTimer(int milliseconds) { timer_ms_ = milliseconds; }

void HeadlessWindow::RunEventLoop() {
  const auto started = Clock::now();
  while (!closed_) {
    if (timer_ms_ && Clock::now() - started >= std::chrono::milliseconds(*timer_ms_)) {
      timer_ms_.reset();
      try {
        if (on_timer) on_timer();
      } catch (...) {
        // An error that escaped the run: nobody is there to be told. The window stays open;
        // the watchdog ends the process once its time limit has passed.
      }
      continue;
    }
    ProcessEvents();
    if (closed_) break;
    // Events are looked at every 5 ms; a timer that is due sooner is met on time.
    auto wake = Clock::now() + std::chrono::milliseconds(5);
    if (timer_ms_) wake = std::min(wake, started + std::chrono::milliseconds(*timer_ms_));
    std::this_thread::sleep_until(wake);
  }
}

void HeadlessWindow::ProcessEvents() {
  // The fast path: nothing pending and nothing to draw.
  if (pending_interrupts.load(std::memory_order_relaxed) == 0 &&
      pending_close.load(std::memory_order_relaxed) == 0 && !(terminal_ && dirty_))
    return;
  while (!closed_ && pending_interrupts.load(std::memory_order_relaxed) > 0) {
    pending_interrupts.fetch_sub(1, std::memory_order_relaxed);
    if (cancel_visible_) {
      if (on_cancel_click) on_cancel_click();
    } else {
      pending_close = 1;
    }
  }
  if (pending_close.exchange(0, std::memory_order_relaxed) != 0) Close();
  if (terminal_ && dirty_) Draw(false);
}

void HeadlessWindow::Repaint() { Draw(true); }

void HeadlessWindow::SetPosition(int left, int top) {
  left_ = left;
  top_ = top;
}

void HeadlessWindow::SetProgressMax(int64_t max) {
  max_ = max;
  dirty_ = true;
}

void HeadlessWindow::SetProgress(int64_t position) {
  if (position == position_) return;
  position_ = position;
  dirty_ = true;
}

void HeadlessWindow::SetStatus(const std::string& text) {
  if (text == status_) return;
  status_ = text;
  dirty_ = true;
}

void HeadlessWindow::Draw(bool force) {
  if (!terminal_ || closed_) return;
  const auto now = Clock::now();
  if (!force && now - last_draw_ < kDrawInterval) return;
  last_draw_ = now;
  dirty_ = false;
  const int percent = ProgressShare(position_, max_, 100);
  char bar[21];
  for (int i = 0; i < 20; ++i) bar[i] = i < percent / 5 ? '#' : '.';
  bar[20] = '\0';
  std::string status = status_.substr(0, 60);
  for (char& c : status) {
    if (static_cast<unsigned char>(c) < 32) c = ' ';
  }
  std::fprintf(stderr, "\r\x1b[K[%s] %3d%% %s", bar, percent, status.c_str());
  std::fflush(stderr);
  drawn_ = true;
}

void HeadlessWindow::Close() {
  if (closed_) return;
  if (terminal_ && drawn_) {
    Draw(true);
    std::fputc('\n', stderr);
  }
  closed_ = true;
  if (on_close) on_close();
}

}  // namespace brivel

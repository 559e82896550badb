/*
 * Keeps the run's progress figures and redraws them as one terminal line. The progress setters
 * store values and mark them dirty; Draw turns them into text, called from Repaint or from
 * ProcessEvents. RunEventLoop calls on_timer when a start is pending and otherwise polls
 * ProcessEvents until Close sets closed_. While on_timer runs the loop stands still, so signals
 * and redraws then depend on the callback calling ProcessEvents itself.
 */
#include "run/headless_window.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <thread>

#include "run/progress_line.h"

namespace brivel {

namespace {

HeadlessWindow::Terminal Stderr(bool progress_line) {
  HeadlessWindow::Terminal terminal;
  terminal.is_terminal = progress_line && isatty(STDERR_FILENO) == 1;
  winsize size{};
  // A terminal may report zero columns; the default width of 80 then stays.
  if (terminal.is_terminal && ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
    terminal.width = size.ws_col;
  terminal.now = [] { return HeadlessWindow::Clock::now(); };
  terminal.write = [](std::string_view text) {
    while (!text.empty()) {
      ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
      if (n < 0 && errno == EINTR) continue;
      // Any other error drops the rest of the text: progress output never stops the run.
      if (n <= 0) return;
      text.remove_prefix(static_cast<size_t>(n));
    }
  };
  return terminal;
}

}  // namespace

HeadlessWindow::HeadlessWindow(bool progress_line) : HeadlessWindow(Stderr(progress_line)) {}

HeadlessWindow::HeadlessWindow(Terminal terminal) : terminal_(std::move(terminal)) {
  if (!terminal_.now) terminal_.now = [] { return Clock::now(); };
  // Without a writer nothing may be drawn, since calling an empty std::function throws.
  if (!terminal_.write) terminal_.is_terminal = false;
}

HeadlessWindow::~HeadlessWindow() = default;

void HeadlessWindow::RunEventLoop() {
  while (!closed_) {
    if (start_pending_) {
      // Cleared before the call, so that on_timer can ask for another pass.
      start_pending_ = false;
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
    // Events are looked at every 5 ms.
    std::this_thread::sleep_until(Clock::now() + std::chrono::milliseconds(5));
  }
}

void HeadlessWindow::ProcessEvents() {
  // The fast path: nothing pending and nothing to draw.
  if (!signals_.Pending() && !(terminal_.is_terminal && dirty_)) return;
  // A handler may close the window here; Draw then does nothing.
  if (!closed_) signals_.Dispatch(cancel_visible_, on_cancel_click, [this] { Close(); });
  if (terminal_.is_terminal && dirty_) Draw(false);
}

void HeadlessWindow::Repaint() {
  dirty_ = true;
  Draw(false);
}

void HeadlessWindow::SetPosition(int left, int top) {
  left_ = left;
  top_ = top;
}

void HeadlessWindow::SetProgressMax(int64_t max) {
  // A job's message stage begins: its rate is counted from here.
  max_ = max;
  message_ = 0;
  messages_ = 0;
  if (terminal_.is_terminal) stage_start_ = terminal_.now();
  dirty_ = true;
}

void HeadlessWindow::SetMessage(int number, int count) {
  if (number == message_ && count == messages_) return;
  message_ = number;
  messages_ = count;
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
  if (!terminal_.is_terminal || closed_) return;
  const auto now = terminal_.now();
  // Returning here leaves dirty_ set, so the change is not lost: one made 40 ms after a draw
  // appears with the first ProcessEvents at 100 ms or later.
  if (!force && drawn_ && now - last_draw_ < kDrawInterval) return;
  last_draw_ = now;
  dirty_ = false;
  ProgressFigures figures;
  figures.message = message_;
  figures.messages = messages_;
  figures.bytes = position_;
  figures.total = max_;
  figures.seconds = std::chrono::duration<double>(now - stage_start_).count();
  figures.status = status_;
  terminal_.write("\r\x1b[K" + ProgressLine(figures, terminal_.width));
  drawn_ = true;
}

void HeadlessWindow::Close() {
  if (closed_) return;
  if (terminal_.is_terminal && drawn_) {
    // Forced past the interval so the last figures stay on screen, and done before closed_ is set,
    // which would stop Draw.
    Draw(true);
    terminal_.write("\n");
  }
  // Set before on_close, so a Close from inside the handler returns at once.
  closed_ = true;
  if (on_close) on_close();
}

}  // namespace brivel

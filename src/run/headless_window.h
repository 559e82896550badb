#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "run/window.h"

namespace brivel {

// The progress window without a display. Progress is drawn as one line on stderr when stderr is a
// terminal (ProgressLine: message k of n, bytes of total, rate, time left), at most ten times a
// second; nothing is printed otherwise.
//
// Signals stand for the window's controls: the first SIGINT is a click of Cancel, and a second
// one, while the cancelled run still waits (for a silent server, say), is the close box, so a
// person can always end the run at once. With the Cancel button hidden the first SIGINT is the
// close box already. SIGTERM and SIGHUP are the close box. The signal handlers only count;
// ProcessEvents acts on them on the main thread. Only one HeadlessWindow may exist at a time.
class HeadlessWindow : public ProgressWindow {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kDrawInterval = std::chrono::milliseconds(100);

  // Where the progress line goes.
  struct Terminal {
    bool is_terminal = false;  // false: nothing is ever drawn
    size_t width = 80;
    std::function<Clock::time_point()> now;        // the clock for the redraw rate and the rate figure
    std::function<void(std::string_view)> write;   // one call per redraw
  };

  // On stderr when it is a terminal and `progress_line` is set.
  explicit HeadlessWindow(bool progress_line = true);
  explicit HeadlessWindow(Terminal terminal);
  ~HeadlessWindow() override;

  void StartTimer(int milliseconds) override;
  void RunEventLoop() override;
  void ProcessEvents() override;
  void Repaint() override;

  Size ScreenSize() const override { return {}; }
  Size OuterSize() const override { return {291, client_height_}; }
  void SetClientHeight(int height) override { client_height_ = height; }
  void SetPosition(int left, int top) override;
  void SetCancelVisible(bool visible) override { cancel_visible_ = visible; }

  void SetProgressMax(int64_t max) override;
  void SetProgress(int64_t position) override;
  void SetStatus(const std::string& text) override;
  void SetMessage(int number, int count) override;

  void Close() override;

  // Where the layout last put the window, for tests of the layout.
  int Left() const { return left_; }
  int Top() const { return top_; }
  int ClientHeight() const { return client_height_; }
  bool CancelVisible() const { return cancel_visible_; }

 private:
  void Draw(bool force);

  Terminal terminal_;
  bool cancel_clicked_ = false;
  bool closed_ = false;
  std::optional<int> timer_ms_;
  int client_height_ = 77;
  int left_ = 0;
  int top_ = 0;
  bool cancel_visible_ = true;
  int64_t max_ = 100;
  int64_t position_ = 0;
  int message_ = 0;
  int messages_ = 0;
  std::string status_;
  Clock::time_point stage_start_{};
  bool drawn_ = false;
  bool dirty_ = false;
  Clock::time_point last_draw_{};
};

}  // namespace brivel

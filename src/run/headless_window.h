#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "run/window.h"
#include "run/window_signals.h"

namespace brivel {

// The progress window without a display. Progress is drawn as one line on stderr when stderr is a
// terminal (ProgressLine: message k of n, bytes of total, rate, time left), at most ten times a
// second; nothing is printed otherwise.
//
// Signals stand for the window's controls (WindowSignals: SIGINT for Cancel, a second SIGINT,
// SIGTERM and SIGHUP for the close box); ProcessEvents acts on them on the main thread. Only one
// HeadlessWindow may exist at a time.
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

  void StartOnFirstPass() override { start_pending_ = true; }
  void RunEventLoop() override;
  void ProcessEvents() override;
  void Repaint() override;

  Size ScreenSize() const override { return {}; }
  Size OuterSize() const override { return {FormDesign::kClientWidth, client_height_}; }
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
  WindowSignals signals_;
  bool closed_ = false;
  bool start_pending_ = false;
  int client_height_ = FormDesign::kClientHeight;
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

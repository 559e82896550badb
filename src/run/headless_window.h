#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "run/window.h"

namespace brivel {

// The progress window without a display. Progress and status are drawn as one line on stderr
// when stderr is a terminal, at most five times a second; nothing is printed otherwise.
//
// Signals stand for the window's controls: SIGINT is one click of Cancel (once per signal; when
// the Cancel button is hidden it is the close box instead, so Ctrl-C always stops the program),
// SIGTERM and SIGHUP are the close box. The signal handlers only count; ProcessEvents acts on
// them on the main thread. Only one HeadlessWindow may exist at a time.
class HeadlessWindow : public ProgressWindow {
 public:
  HeadlessWindow();
  ~HeadlessWindow() override;

  void StartTimer(int milliseconds) override;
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

  void Close() override;

  // Where the layout last put the window, for tests of the layout.
  int Left() const { return left_; }
  int Top() const { return top_; }
  int ClientHeight() const { return client_height_; }
  bool CancelVisible() const { return cancel_visible_; }

 private:
  void Draw(bool force);

  using Clock = std::chrono::steady_clock;
  bool closed_ = false;
  std::optional<int> timer_ms_;
  int client_height_ = FormDesign::kClientHeight;
  int left_ = 0;
  int top_ = 0;
  bool cancel_visible_ = true;
  int64_t max_ = 100;
  int64_t position_ = 0;
  std::string status_;
  bool terminal_ = false;
  bool drawn_ = false;
  bool dirty_ = false;
  Clock::time_point last_draw_{};
};

}  // namespace brivel

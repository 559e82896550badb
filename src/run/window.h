#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace brivel {

// What the run needs of a window toolkit: one small progress window with a progress bar, a status
// text and a Cancel button, a one-shot timer that starts the run, and event processing from inside
// a handler. All calls come from the main thread; every handler runs on the main thread, either
// from RunEventLoop or from inside ProcessEvents.
class ProgressWindow {
 public:
  struct Size {
    int width = 0;
    int height = 0;
  };

  virtual ~ProgressWindow() = default;

  // Handlers the form sets before the event loop starts.
  std::function<void()> on_timer;          // the one-shot timer fired
  std::function<void()> on_cancel_click;   // the Cancel button was clicked
  std::function<void()> on_close;          // the window closes (its own Close or the close box)

  // Arms the one-shot timer: on_timer runs once, `milliseconds` after the event loop started.
  virtual void StartTimer(int milliseconds) = 0;
  // Runs events until the window has closed.
  virtual void RunEventLoop() = 0;
  // Handles the events that are pending now and returns; cheap when there are none.
  virtual void ProcessEvents() = 0;
  // Redraws the window at once.
  virtual void Repaint() = 0;

  virtual Size ScreenSize() const = 0;
  // The window's outer size, frame and title bar included.
  virtual Size OuterSize() const = 0;
  virtual void SetClientHeight(int height) = 0;
  virtual void SetPosition(int left, int top) = 0;
  virtual void SetCancelVisible(bool visible) = 0;

  virtual void SetProgressMax(int64_t max) = 0;
  virtual void SetProgress(int64_t position) = 0;
  virtual void SetStatus(const std::string& text) = 0;
  // Message `number` (counted from 1) of `count` is being fetched. A window may show it.
  virtual void SetMessage(int /*number*/, int /*count*/) {}

  // Closes the window: on_close runs (once per window), then RunEventLoop returns.
  virtual void Close() = 0;
};

}  // namespace brivel

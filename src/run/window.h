#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace brivel {

// A control's place in the window's client area, in pixels.
struct ControlRect {
  int left = 0;
  int top = 0;
  int width = 0;
  int height = 0;
};

// The progress window as designed. The form lays the window out from these figures, and a window
// places its controls by them; nothing else states them again.
struct FormDesign {
  static constexpr const char* kCaption = "Brivel";
  static constexpr int kClientWidth = 291;
  static constexpr int kClientHeight = 77;
  static constexpr ControlRect kProgress{8, 4, 273, 17};
  static constexpr ControlRect kStatus{8, 28, 273, 17};
  static constexpr ControlRect kCancelButton{96, 48, 97, 25};
  static constexpr const char* kCancelCaption = "Cancel";
  // The controls' font: a sans-serif face at 8 points, 11 pixels high.
  static constexpr int kFontPixels = 11;
};

// The part of `scale` that `position` octets of `max` make, rounded down: 0 when nothing is
// expected or nothing has come, the whole scale from `max` on.
constexpr int ProgressShare(int64_t position, int64_t max, int scale) {
  if (max <= 0 || position <= 0) return 0;
  if (position >= max) return scale;
  return static_cast<int>(static_cast<long double>(position) * scale / static_cast<long double>(max));
}

// The positions that show the same share as `position`: every p with from <= p < until gives
// ProgressShare(p, max, scale) == share (INT64_MIN and INT64_MAX stand for no bound). A window
// that keeps the span redraws its bar only when a position leaves it.
struct ProgressSpan {
  int share = 0;
  int64_t from = 0, until = 0;
};
ProgressSpan SpanOf(int64_t position, int64_t max, int scale);

// What the run needs of a window toolkit: one small progress window with a progress bar, a status
// text and a Cancel button, a one-shot start of the run from the event loop, and event processing
// from inside a handler. All calls come from the main thread; every handler runs on the main thread, either
// from RunEventLoop or from inside ProcessEvents.
class ProgressWindow {
 public:
  struct Size {
    int width = 0;
    int height = 0;
  };

  virtual ~ProgressWindow() = default;

  // Handlers the form sets before the event loop starts.
  std::function<void()> on_timer;          // the event loop's first pass (StartOnFirstPass)
  std::function<void()> on_cancel_click;   // the Cancel button was clicked
  std::function<void()> on_close;          // the window closes (its own Close or the close box)

  // Arms the start: on_timer runs once, at the first pass of the event loop, as soon as the window
  // is shown (headless: at once), with no wait of its own.
  virtual void StartOnFirstPass() = 0;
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

  // Octet counts: the bar shows ProgressShare(position, max) of its width.
  virtual void SetProgressMax(int64_t max) = 0;
  virtual void SetProgress(int64_t position) = 0;
  virtual void SetStatus(const std::string& text) = 0;
  // Message `number` (counted from 1) of `count` is being fetched. A window may show it.
  virtual void SetMessage(int /*number*/, int /*count*/) {}

  // Closes the window: on_close runs (once per window), then RunEventLoop returns.
  virtual void Close() = 0;
};

}  // namespace brivel

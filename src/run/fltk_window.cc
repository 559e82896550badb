#include "run/fltk_window.h"

#include <FL/Fl.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Progress.H>
#include <FL/fl_draw.H>
#include <FL/x.H>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "platform/os/mutex.h"
#include "run/window_signals.h"

#if defined(__SANITIZE_ADDRESS__)
#define BRIVEL_LEAK_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BRIVEL_LEAK_CHECKED 1
#endif
#endif

#ifdef BRIVEL_LEAK_CHECKED
// Fontconfig keeps the fonts that the toolkit has loaded until the process ends, by design; the
// leak checker is told so, and still sees every other allocation.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
#endif

namespace brivel {

namespace {

using Clock = std::chrono::steady_clock;

// From inside the run, pending events are looked at when this much time has passed since the
// last look: clicks and repaints still take effect within a frame.
constexpr auto kEventInterval = std::chrono::milliseconds(20);

// Says every kEventInterval that events are due, from a thread of its own, so that a line of
// traffic with nothing due costs one plain read instead of a read of the clock. Without the
// thread (none could be started) the clock is read for every line.
class EventTicker {
 public:
  EventTicker() {
    try {
      thread_ = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
    }
  }
  ~EventTicker() {
    {
      MutexLock lock(mutex_);
      stop_ = true;
    }
    wake_.NotifyOne();
    if (thread_.joinable()) thread_.join();
  }
  EventTicker(const EventTicker&) = delete;
  EventTicker& operator=(const EventTicker&) = delete;

  // True once in each interval; main thread.
  bool TakeDue() {
    if (thread_.joinable()) {
      if (!due_.load(std::memory_order_relaxed)) return false;
      due_.store(false, std::memory_order_relaxed);
      return true;
    }
    const Clock::time_point now = Clock::now();
    if (now - last_ < kEventInterval) return false;
    last_ = now;
    return true;
  }

 private:
  void Run() EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    while (!stop_) {
      const Clock::time_point until = Clock::now() + kEventInterval;
      while (!stop_ && wake_.WaitUntil(mutex_, until)) {
      }
      if (!stop_) due_.store(true, std::memory_order_relaxed);
    }
  }

  std::atomic<bool> due_{true};
  Mutex mutex_;
  CondVar wake_;
  bool stop_ GUARDED_BY(mutex_) = false;
  Clock::time_point last_{};
  std::thread thread_;
};

// How long a window manager may take to frame and map the window before the run starts anyway.
constexpr auto kMapLimit = std::chrono::seconds(5);

// The window's frame as the window manager draws it, in pixels on each side.
struct FrameExtents {
  int left = 0, right = 0, top = 0, bottom = 0;
};

// Motif window manager hints: the functions and decorations a window asks for.
constexpr long kMwmHintsFunctions = 1, kMwmHintsDecorations = 2;
constexpr long kMwmFuncMove = 4, kMwmFuncClose = 32;
constexpr long kMwmDecorBorder = 2, kMwmDecorTitle = 8, kMwmDecorMenu = 16;

// The status line: one line of text at the top left, clipped at the control's edge. Drawn by
// hand because an FLTK label reads "@" (as in user@example.org) as the start of a symbol.
class StatusText final : public Fl_Widget {
 public:
  explicit StatusText(const ControlRect& r) : Fl_Widget(r.left, r.top, r.width, r.height) {}

  void SetText(const std::string& text) {
    std::string shown = text;
    for (char& c : shown) {
      if (static_cast<unsigned char>(c) < 32) c = ' ';
    }
    if (shown == text_) return;
    text_ = std::move(shown);
    redraw();
  }

 protected:
  void draw() override {
    fl_push_clip(x(), y(), w(), h());
    fl_color(color());
    fl_rectf(x(), y(), w(), h());
    fl_font(labelfont(), labelsize());
    fl_color(labelcolor());
    fl_draw(text_.c_str(), x(), y(), w(), h(), FL_ALIGN_TOP_LEFT | FL_ALIGN_INSIDE | FL_ALIGN_CLIP, nullptr, 0);
    fl_pop_clip();
  }

 private:
  std::string text_;
};

class FltkWindow;
FltkWindow* the_window = nullptr;

class FltkWindow final : public ProgressWindow {
 public:
  explicit FltkWindow(Display* display);
  ~FltkWindow() override;
  FltkWindow(const FltkWindow&) = delete;
  FltkWindow& operator=(const FltkWindow&) = delete;

  void StartOnFirstPass() override { start_pending_ = true; }
  void RunEventLoop() override;
  void ProcessEvents() override;
  void Repaint() override { Fl::flush(); }

  Size ScreenSize() const override;
  Size OuterSize() const override;
  void SetClientHeight(int height) override;
  void SetPosition(int left, int top) override;
  void SetCancelVisible(bool visible) override;

  void SetProgressMax(int64_t max) override;
  void SetProgress(int64_t position) override;
  void SetStatus(const std::string& text) override { status_->SetText(text); }

  void Close() override;

  // The display is gone: the window counts as closed by its close box, without a word to the
  // X server. Never returns.
  [[noreturn]] void DisplayLost();

 private:
  static void OnTimer(void* self);
  static void OnCancel(Fl_Widget*, void* self);
  static void OnWindowEvent(Fl_Widget*, void* self);

  void Show();
  // Signals stand for the controls as they do without a display (WindowSignals).
  void TakeSignals();
  void ApplyWindowManagerHints();
  FrameExtents Extents() const;
  void ShowProgress();

  Display* display_;
  WindowSignals signals_;
  Atom window_type_ = None, utility_type_ = None, motif_hints_ = None, frame_extents_ = None;
  std::unique_ptr<Fl_Double_Window> form_;
  Fl_Progress* progress_ = nullptr;
  StatusText* status_ = nullptr;
  Fl_Button* cancel_ = nullptr;
  bool start_pending_ = false;
  bool closed_ = false;        // the event loop ends
  bool close_reported_ = false;  // on_close has run or is running
  EventTicker ticker_;
  int64_t max_ = 100;
  int64_t position_ = 0;
  // The positions that show as much of the bar as the last one: a line that keeps the position
  // inside costs two comparisons.
  ProgressSpan span_;
  int filled_ = 0;  // pixels of the bar shown filled
};

int OnDisplayLost(Display*) {
  if (the_window) the_window->DisplayLost();
  ::_exit(0);
}

// Protocol errors (a window that the window manager has just destroyed, say) change nothing the
// run relies on; the default handler would end the process.
int OnProtocolError(Display*, XErrorEvent*) { return 0; }

void OnToolkitFatal(const char*, ...) {
  if (the_window) the_window->DisplayLost();
  ::_exit(0);
}

FltkWindow::FltkWindow(Display* display) : display_(display) {
  the_window = this;
  // One round trip for all of them.
  char* names[] = {const_cast<char*>("_NET_WM_WINDOW_TYPE"), const_cast<char*>("_NET_WM_WINDOW_TYPE_UTILITY"),
                   const_cast<char*>("_MOTIF_WM_HINTS"), const_cast<char*>("_NET_FRAME_EXTENTS")};
  Atom atoms[4] = {};
  XInternAtoms(display_, names, 4, False, atoms);
  window_type_ = atoms[0];
  utility_type_ = atoms[1];
  motif_hints_ = atoms[2];
  frame_extents_ = atoms[3];
  XSetIOErrorHandler(OnDisplayLost);
  XSetErrorHandler(OnProtocolError);
  Fl::fatal = OnToolkitFatal;
  fl_open_display(display_);

  form_ = std::make_unique<Fl_Double_Window>(FormDesign::kClientWidth, FormDesign::kClientHeight, FormDesign::kCaption);
  form_->xclass("brivel");
  form_->callback(OnWindowEvent, this);

  const ControlRect bar = FormDesign::kProgress;
  progress_ = new Fl_Progress(bar.left, bar.top, bar.width, bar.height);
  progress_->box(FL_THIN_DOWN_BOX);
  progress_->color(FL_BACKGROUND2_COLOR);
  progress_->selection_color(fl_rgb_color(0, 0, 128));
  // The widget counts in pixels of the bar; the octet counts are scaled to it.
  progress_->minimum(0);
  progress_->maximum(static_cast<float>(bar.width));
  progress_->value(0);

  status_ = new StatusText(FormDesign::kStatus);
  status_->labelfont(FL_HELVETICA);
  status_->labelsize(FormDesign::kFontPixels);

  const ControlRect button = FormDesign::kCancelButton;
  cancel_ = new Fl_Button(button.left, button.top, button.width, button.height, FormDesign::kCancelCaption);
  cancel_->labelfont(FL_HELVETICA);
  cancel_->labelsize(FormDesign::kFontPixels);
  cancel_->callback(OnCancel, this);
  form_->end();

  // Where the window first appears, until the first job lays it out.
  const Size screen = ScreenSize();
  form_->position(screen.width / 2 - form_->w() / 2, screen.height / 2 - form_->h() / 2);
}

FltkWindow::~FltkWindow() {
  form_.reset();
  the_window = nullptr;
}

void FltkWindow::OnTimer(void* self) {
  auto* window = static_cast<FltkWindow*>(self);
  window->start_pending_ = false;
  try {
    if (window->on_timer) window->on_timer();
  } catch (...) {
    // An error that escaped the run: nobody is there to be told. The window stays open; the
    // watchdog ends the process once its time limit has passed.
  }
}

void FltkWindow::OnCancel(Fl_Widget*, void* self) {
  auto* window = static_cast<FltkWindow*>(self);
  if (window->on_cancel_click) window->on_cancel_click();
}

void FltkWindow::OnWindowEvent(Fl_Widget*, void* self) {
  // The window's callback also runs for the Escape key; only the close box closes.
  if (Fl::event() == FL_CLOSE) static_cast<FltkWindow*>(self)->Close();
}

void FltkWindow::Show() {
  // The window manager reads the window's type when it takes the window on; holding the server
  // keeps it from seeing the window before the type is set.
  XGrabServer(display_);
  form_->show();
  ApplyWindowManagerHints();
  XUngrabServer(display_);
  XFlush(display_);
  // The frame is known once the window is on the screen, and the first layout needs it.
  const Window xid = fl_xid(form_.get());
  for (const auto until = Clock::now() + kMapLimit; Clock::now() < until;) {
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(display_, xid, &attributes) || attributes.map_state == IsViewable) break;
    Fl::wait(0.05);
  }
}

void FltkWindow::ApplyWindowManagerHints() {
  const Window xid = fl_xid(form_.get());
  if (!xid) return;
  XChangeProperty(display_, xid, window_type_, XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&utility_type_), 1);
  // A close box and a title, no minimise, maximise or resize. FLTK writes its own Motif hints
  // whenever the size changes, so these go again after every change of size.
  long hints[5] = {kMwmHintsFunctions | kMwmHintsDecorations, kMwmFuncMove | kMwmFuncClose,
                   kMwmDecorBorder | kMwmDecorTitle | kMwmDecorMenu, 0, 0};
  XChangeProperty(display_, xid, motif_hints_, motif_hints_, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(hints), 5);
}

void FltkWindow::RunEventLoop() {
  Show();
  // Due at once: the first wait, with the window shown, runs it.
  if (start_pending_) Fl::add_timeout(0.0, OnTimer, this);
  while (!closed_) {
    Fl::wait(1e20);  // a signal ends the wait too
    TakeSignals();
  }
}

void FltkWindow::ProcessEvents() {
  if (!ticker_.TakeDue()) return;
  Fl::check();
  TakeSignals();
}

void FltkWindow::TakeSignals() {
  if (!closed_ && signals_.Pending()) signals_.Dispatch(cancel_->visible(), on_cancel_click, [this] { Close(); });
}

FltkWindow::Size FltkWindow::ScreenSize() const {
  // The whole screen, not FLTK's work area (which leaves out panels).
  int x = 0, y = 0, w = 0, h = 0;
  Fl::screen_xywh(x, y, w, h, 0);
  return {w, h};
}

FrameExtents FltkWindow::Extents() const {
  // What the window manager says of the frame it draws. That holds even while a change of size
  // is still on its way, when the frame window itself still has its old size. A manager that
  // says nothing is taken to draw no frame.
  FrameExtents frame;
  const Window xid = fl_xid(form_.get());
  if (!xid) return frame;
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  const int status = XGetWindowProperty(display_, xid, frame_extents_, 0, 4, False, XA_CARDINAL, &actual, &format,
                                        &count, &after, &data);
  if (status == Success && data && actual == XA_CARDINAL && format == 32 && count == 4) {
    const long* sides = reinterpret_cast<const long*>(data);
    frame = {static_cast<int>(sides[0]), static_cast<int>(sides[1]), static_cast<int>(sides[2]),
             static_cast<int>(sides[3])};
  }
  if (data) XFree(data);
  return frame;
}

FltkWindow::Size FltkWindow::OuterSize() const {
  const FrameExtents frame = Extents();
  return {form_->w() + frame.left + frame.right, form_->h() + frame.top + frame.bottom};
}

void FltkWindow::SetClientHeight(int height) {
  if (height == form_->h()) return;
  form_->size(form_->w(), height);
  ApplyWindowManagerHints();
}

void FltkWindow::SetPosition(int left, int top) {
  // The window's place is that of its frame; FLTK places the client area inside it.
  const FrameExtents frame = Extents();
  form_->position(left + frame.left, top + frame.top);
}

void FltkWindow::SetCancelVisible(bool visible) {
  if (visible)
    cancel_->show();
  else
    cancel_->hide();
}

void FltkWindow::SetProgressMax(int64_t max) {
  max_ = max;
  ShowProgress();
}

void FltkWindow::SetProgress(int64_t position) {
  position_ = position;
  if (position >= span_.from && position < span_.until) return;
  ShowProgress();
}

void FltkWindow::ShowProgress() {
  span_ = SpanOf(position_, max_, FormDesign::kProgress.width);
  // The bar is redrawn only when its filled part grows or shrinks by a pixel.
  if (span_.share == filled_) return;
  filled_ = span_.share;
  progress_->value(static_cast<float>(filled_));
}

void FltkWindow::Close() {
  if (closed_) return;
  closed_ = true;
  form_->hide();
  XFlush(display_);
  close_reported_ = true;
  if (on_close) on_close();
}

void FltkWindow::DisplayLost() {
  // Nothing from here on reaches for the display: a second loss ends the process at once.
  the_window = nullptr;
  closed_ = true;
  if (!close_reported_) {
    close_reported_ = true;
    if (on_close) on_close();
  }
  ::_exit(0);
}

}  // namespace

std::unique_ptr<ProgressWindow> OpenFltkWindow() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return nullptr;
  return std::make_unique<FltkWindow>(display);
}

}  // namespace brivel

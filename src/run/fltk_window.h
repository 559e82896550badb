#pragma once

#include <memory>

#include "run/window.h"

namespace brivel {

// The progress window on an X display, drawn with FLTK: a small tool window with the caption
// "Brivel", a close box and a border that cannot be resized, laid out as FormDesign says.
//
// The Cancel button is the on_cancel_click handler; the close box (WM_DELETE_WINDOW from the
// window manager) closes the window as Close does. Signals stand for the controls as they do
// without a display (WindowSignals). Losing the display (the X server ends, the session logs
// out) is the close box too: on_close runs and the process then ends, since nothing more can be
// shown.
//
// Opens the display named by DISPLAY and hands it to FLTK. Null when no display can be opened;
// the caller then runs without a window. At most one window per process; main thread only.
std::unique_ptr<ProgressWindow> OpenFltkWindow();

}  // namespace brivel

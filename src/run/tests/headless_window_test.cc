#include "run/headless_window.h"

#include <gtest/gtest.h>
#include <signal.h>

namespace brivel {
namespace {

TEST(HeadlessWindow, TimerStartsTheRunOnceAndCloseEndsTheLoop) {
  HeadlessWindow window;
  int timer = 0, closes = 0;
  window.on_timer = [&] {
    ++timer;
    window.Close();
    window.Close();
  };
  window.on_close = [&] { ++closes; };
  window.StartTimer(10);
  window.RunEventLoop();
  EXPECT_EQ(timer, 1);
  EXPECT_EQ(closes, 1);
}

TEST(HeadlessWindow, EachInterruptIsOneCancelClick) {
  HeadlessWindow window;
  int clicks = 0, closes = 0;
  window.on_cancel_click = [&] { ++clicks; };
  window.on_close = [&] { ++closes; };
  raise(SIGINT);
  raise(SIGINT);
  EXPECT_EQ(clicks, 0) << "signals act only when events are processed";
  window.ProcessEvents();
  EXPECT_EQ(clicks, 2);
  EXPECT_EQ(closes, 0);
}

TEST(HeadlessWindow, InterruptWithHiddenCancelAndTerminateCloseTheWindow) {
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    HeadlessWindow window;
    int clicks = 0, closes = 0;
    window.on_cancel_click = [&] { ++clicks; };
    window.on_close = [&] { ++closes; };
    window.SetCancelVisible(false);
    raise(signal_number);
    window.ProcessEvents();
    window.ProcessEvents();
    EXPECT_EQ(clicks, 0) << signal_number;
    EXPECT_EQ(closes, 1) << signal_number;
  }
}

}  // namespace
}  // namespace brivel

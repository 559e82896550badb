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

namespace brivel {
namespace {

TEST(ProgressShare, ScalesSixtyFourBitCountsAndFillsFromTheMaximumOn) {
  struct Case {
    int64_t position, max;
    int scale, share;
  } cases[] = {
      {0, 100, 273, 0},
      {50, 100, 273, 136},
      {99, 100, 100, 99},
      {100, 100, 273, 273},
      {5'000'000'000, 100, 273, 273},                  // beyond the maximum: a full bar
      {5'000'000'000, 10'000'000'000, 273, 136},        // counts beyond 32 bits
      {9'000'000'000'000'000'000, INT64_MAX, 100, 97},  // no overflow near the top of the range
      {INT64_MAX - 1, INT64_MAX, 273, 272},
      {10, 0, 273, 0},                                  // an empty mailbox
      {-5, 100, 273, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ProgressShare(c.position, c.max, c.scale), c.share) << c.position << " of " << c.max;
  }
}

}  // namespace
}  // namespace brivel

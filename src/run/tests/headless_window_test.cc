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

namespace brivel {
namespace {

TEST(ProgressSpan, HoldsExactlyThePositionsWithTheSameShare) {
  // Every position of small mailboxes, against the share itself.
  for (int64_t max : {1, 2, 7, 100, 272, 273, 274, 1000, 12345}) {
    for (int64_t p = -2; p <= max + 2; ++p) {
      const ProgressSpan span = SpanOf(p, max, 273);
      ASSERT_EQ(span.share, ProgressShare(p, max, 273)) << p << " of " << max;
      ASSERT_LE(span.from, p) << p << " of " << max;
      ASSERT_GT(span.until, p) << p << " of " << max;
      if (span.from != INT64_MIN) {
        ASSERT_EQ(ProgressShare(span.from, max, 273), span.share) << p << " of " << max;
        ASSERT_LT(ProgressShare(span.from - 1, max, 273), span.share) << p << " of " << max;
      }
      if (span.until != INT64_MAX) {
        ASSERT_GT(ProgressShare(span.until, max, 273), span.share) << p << " of " << max;
        ASSERT_EQ(ProgressShare(span.until - 1, max, 273), span.share) << p << " of " << max;
      }
    }
  }
  // Counts beyond 32 bits, near the top of the range, and an empty mailbox.
  for (int64_t max : {int64_t{10'000'000'000}, INT64_MAX}) {
    for (int64_t p : {int64_t{0}, max / 3, max / 2, max - 1, max}) {
      const ProgressSpan span = SpanOf(p, max, 273);
      EXPECT_LE(span.from, p);
      EXPECT_EQ(ProgressShare(span.from, max, 273), span.share) << p << " of " << max;
      if (span.until != INT64_MAX) {
        EXPECT_GT(span.until, p);
        EXPECT_GT(ProgressShare(span.until, max, 273), span.share) << p << " of " << max;
      }
    }
  }
  const ProgressSpan empty = SpanOf(5, 0, 273);
  EXPECT_EQ(empty.share, 0);
  EXPECT_EQ(empty.from, INT64_MIN);
  EXPECT_EQ(empty.until, INT64_MAX);
}

}  // namespace
}  // namespace brivel

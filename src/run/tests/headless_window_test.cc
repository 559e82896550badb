/*
 * Drives a window that reports through callbacks and a one-line progress display, together with
 * the arithmetic such a display needs. Calls and raised signals change the window's state, and the
 * tests then process events and check which callbacks ran or what text was written. The drawing
 * tests inject a terminal made of a movable clock and a recorder, so elapsed time, rates and
 * redraw intervals come out exact without sleeping. The last tests check the scaling of a position
 * to a share, and that the span of positions around it agrees with that scaling.
 */
#include "run/headless_window.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "run/progress_line.h"

namespace brivel {
namespace {

TEST(HeadlessWindow, TimerStartsTheRunOnceAndCloseEndsTheLoop) {
  HeadlessWindow window;
  int timer = 0, closes = 0;
  window.on_timer = [&] {
    ++timer;
    // Close is called twice within one callback, yet on_close must run once. RunEventLoop returns
    // only because of this call, so a Close that did not end the loop would show as a hanging
    // test.
    window.Close();
    window.Close();
  };
  window.on_close = [&] { ++closes; };
  window.StartOnFirstPass();
  window.RunEventLoop();
  EXPECT_EQ(timer, 1);
  EXPECT_EQ(closes, 1);
}

TEST(HeadlessWindow, FirstInterruptIsCancelAndTheSecondClosesTheWindow) {
  HeadlessWindow window;
  int clicks = 0, closes = 0;
  window.on_cancel_click = [&] { ++clicks; };
  window.on_close = [&] { ++closes; };
  // The window must exist before this line: under the default action, SIGINT would end the test
  // process itself.
  raise(SIGINT);
  EXPECT_EQ(clicks, 0) << "signals act only when events are processed";
  window.ProcessEvents();
  EXPECT_EQ(clicks, 1);
  EXPECT_EQ(closes, 0);
  // The cancelled run still waits, for a server that has fallen silent: a second Ctrl-C ends it.
  raise(SIGINT);
  window.ProcessEvents();
  EXPECT_EQ(clicks, 1);
  EXPECT_EQ(closes, 1);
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
    // The second pass checks that a signal is consumed by the first one and does not close the
    // window again.
    window.ProcessEvents();
    EXPECT_EQ(clicks, 0) << signal_number;
    EXPECT_EQ(closes, 1) << signal_number;
  }
}


// A terminal whose clock the test moves and whose output it keeps.
struct FakeTerminal {
  HeadlessWindow::Terminal Get(bool is_terminal = true) {
    return {is_terminal, 80, [this] { return now; }, [this](std::string_view text) { writes.emplace_back(text); }};
  }
  void Advance(std::chrono::milliseconds step) { now += step; }
  HeadlessWindow::Clock::time_point now{};
  std::vector<std::string> writes;
};

TEST(HeadlessWindow, ProgressLineIsRedrawnAtMostTenTimesASecond) {
  FakeTerminal terminal;
  HeadlessWindow window(terminal.Get());
  window.SetProgressMax(1000);
  window.SetMessage(1, 1);
  for (int i = 1; i <= 1000; ++i) {  // a line every millisecond for one second
    window.SetProgress(i);
    window.ProcessEvents();
    terminal.Advance(std::chrono::milliseconds(1));
  }
  // The clock stands at 0 to 999 ms when events are processed, so the line is drawn at 0, 100, and
  // so on up to 900 ms.
  EXPECT_EQ(terminal.writes.size(), 10u);
  window.Close();
  ASSERT_EQ(terminal.writes.size(), 12u) << "the last state, then the line is ended";
  EXPECT_EQ(terminal.writes[10], "\r\x1b[K100% message 1 of 1, 1000 B of 1000 B, 1000 B/s");
  EXPECT_EQ(terminal.writes[11], "\n");
}

TEST(HeadlessWindow, ProgressLineShowsMessageBytesRateAndTimeLeft) {
  FakeTerminal terminal;
  HeadlessWindow window(terminal.Get());
  window.SetStatus("You have 5 new message(s) (user anna)");
  window.ProcessEvents();
  ASSERT_EQ(terminal.writes.size(), 1u);
  EXPECT_EQ(terminal.writes[0], "\r\x1b[KYou have 5 new message(s) (user anna)") << "before the messages: the status";
  window.SetProgressMax(4 << 20);
  window.SetMessage(2, 5);
  // Two seconds for 2 MiB give 1.0 MiB/s, and the remaining 2 MiB at that rate take 0:02. The step
  // also exceeds the redraw interval, without which the second draw would be held back.
  terminal.Advance(std::chrono::seconds(2));
  window.SetProgress(2 << 20);
  window.ProcessEvents();
  ASSERT_EQ(terminal.writes.size(), 2u);
  EXPECT_EQ(terminal.writes[1], "\r\x1b[K 50% message 2 of 5, 2.0 MiB of 4.0 MiB, 1.0 MiB/s, 0:02 left");
}

TEST(HeadlessWindow, NothingIsDrawnWhenStderrIsNoTerminal) {
  FakeTerminal terminal;
  HeadlessWindow window(terminal.Get(false));
  window.SetProgressMax(10);
  window.SetMessage(1, 1);
  window.SetProgress(5);
  // Neither an explicit repaint nor Close, which on a terminal writes the last state and a
  // newline, may produce output here.
  window.Repaint();
  window.ProcessEvents();
  window.Close();
  EXPECT_TRUE(terminal.writes.empty());
}

TEST(ProgressLine, FitsTheTerminalAndShowsNoControlCharacters) {
  ProgressFigures status;
  status.status = "Connecting\x1b[2J to a host with a long name";
  EXPECT_EQ(ProgressLine(status, 20), "Connecting [2J to a") << "19 columns: the cursor stays on the line";
  ProgressFigures start;
  start.message = 1;
  start.messages = 3;
  start.total = 3 * 1024 * 1024 + 512 * 1024;
  EXPECT_EQ(ProgressLine(start, 80), "  0% message 1 of 3, 0 B of 3.5 MiB") << "no rate before bytes came";
  ProgressFigures slow = start;
  slow.bytes = 1024;
  slow.seconds = 1;
  // 1024 of 3670016 bytes leave 3668992, which at 1024 B/s is 3583 s, or 59:43. At 4096 B/s below
  // it is 895.75 s, shown as 14:56, so the fraction is not cut off.
  EXPECT_EQ(ProgressLine(slow, 80), "  0% message 1 of 3, 1.0 KiB of 3.5 MiB, 1.0 KiB/s, 59:43 left");
  slow.seconds = 0.25;
  EXPECT_EQ(ProgressLine(slow, 80), "  0% message 1 of 3, 1.0 KiB of 3.5 MiB, 4.0 KiB/s, 14:56 left");
  slow.seconds = 0.001;
  EXPECT_EQ(ProgressLine(slow, 80), "  0% message 1 of 3, 1.0 KiB of 3.5 MiB, 1000.0 KiB/s, 0:04 left");
}

}  // namespace
}  // namespace brivel

namespace brivel {
namespace {

TEST(ProgressShare, ScalesSixtyFourBitCountsAndFillsFromTheMaximumOn) {
  // The share is position * scale / max rounded down: 50 * 273 / 100 is 136.5 and gives 136. That
  // product would overflow 64 bits for the largest positions here. A maximum of 0 gives 0 even
  // though position 10 lies beyond it, so that case takes precedence over the full bar.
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
      // A span is half-open, from inclusive and until exclusive. For position 500 of 1000 the
      // share is 136 and the span is 499 to 502, as 498 scales to 135 and 502 to 137.
      const ProgressSpan span = SpanOf(p, max, 273);
      ASSERT_EQ(span.share, ProgressShare(p, max, 273)) << p << " of " << max;
      ASSERT_LE(span.from, p) << p << " of " << max;
      ASSERT_GT(span.until, p) << p << " of " << max;
      // INT64_MIN marks a span without a lower end, where from - 1 would overflow.
      if (span.from != INT64_MIN) {
        ASSERT_EQ(ProgressShare(span.from, max, 273), span.share) << p << " of " << max;
        ASSERT_LT(ProgressShare(span.from - 1, max, 273), span.share) << p << " of " << max;
      }
      if (span.until != INT64_MAX) {
        // Greater, not one more: with a maximum below 273 the share skips values, and for a
        // maximum of 1 it jumps from 0 to 273.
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
      // INT64_MAX stands for no upper end, so at position INT64_MAX until cannot exceed the
      // position and both checks are skipped.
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

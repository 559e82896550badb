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
    window.Close();
    window.Close();
  };
  window.on_close = [&] { ++closes; };
  window.StartTimer(10);
  window.RunEventLoop();
  EXPECT_EQ(timer, 1);
  EXPECT_EQ(closes, 1);
}

TEST(HeadlessWindow, FirstInterruptIsCancelAndTheSecondClosesTheWindow) {
  HeadlessWindow window;
  int clicks = 0, closes = 0;
  window.on_cancel_click = [&] { ++clicks; };
  window.on_close = [&] { ++closes; };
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
  EXPECT_EQ(ProgressLine(slow, 80), "  0% message 1 of 3, 1.0 KiB of 3.5 MiB, 1.0 KiB/s, 59:43 left");
  slow.seconds = 0.25;
  EXPECT_EQ(ProgressLine(slow, 80), "  0% message 1 of 3, 1.0 KiB of 3.5 MiB, 4.0 KiB/s, 14:56 left");
  slow.seconds = 0.001;
  EXPECT_EQ(ProgressLine(slow, 80), "  0% message 1 of 3, 1.0 KiB of 3.5 MiB, 1000.0 KiB/s, 0:04 left");
}

}  // namespace
}  // namespace brivel

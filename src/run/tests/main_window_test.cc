// The form in-process, with a window that records what the run asks of it.

#include "run/main_window.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "platform/os/clock.h"
#include "platform/os/paths.h"
#include "platform/testing/fixed_clock.h"
#include "platform/testing/temp_dir.h"
#include "run/tests/run_testing.h"
#include "testsupport/fake_pop3_server.h"

namespace brivel {
namespace {

using testing::JobPath;

using testing::FixedClock;
using testing::TempDir;

// The watchdog runs in this process and would end it (with exit status 0) at its time limit: the
// limit only ends a run that hangs.
constexpr const char* kNoTimeLimit = "t:60000/";

class RecordingWindow : public ProgressWindow {
 public:
  struct Layout {
    bool cancel_visible;
    int client_height;
    int left, top;
  };

  void StartOnFirstPass() override { timer_armed = true; }
  void RunEventLoop() override {
    if (timer_armed && on_timer) on_timer();
  }
  void ProcessEvents() override { ++processed; }
  void Repaint() override { ++repaints; }
  Size ScreenSize() const override { return {1024, 768}; }
  // A frame of 3 pixels and a title bar of 20.
  Size OuterSize() const override { return {291 + 6, client_height_ + 26}; }
  void SetClientHeight(int height) override { client_height_ = height; }
  void SetPosition(int left, int top) override { layouts.push_back({cancel_visible_, client_height_, left, top}); }
  void SetCancelVisible(bool visible) override { cancel_visible_ = visible; }
  void SetProgressMax(int64_t max) override { progress_max = max; }
  void SetProgress(int64_t position) override {
    progress = position;
    if (on_progress) on_progress(position);
  }
  void SetStatus(const std::string& text) override { statuses.push_back(text); }
  void Close() override {
    ++closes;
    if (on_close) on_close();
  }

  std::function<void(int64_t)> on_progress;
  bool timer_armed = false;
  int processed = 0, repaints = 0, closes = 0;
  // -1 means that the form has reported nothing yet, which a reported 0 could not be told from.
  int64_t progress_max = -1, progress = -1;
  std::vector<Layout> layouts;
  std::vector<std::string> statuses;

 private:
  bool cancel_visible_ = true;
  int client_height_ = 77;
};

// Records the run's calls of the dial-up layer, one text each.
class RecordingDialer : public Dialer {
 public:
  bool IsOnline() override {
    calls.push_back("IsOnline");
    return online;
  }
  // Runs the hook once, as a dial that waits would do repeatedly. The returned text is empty
  // whether or not the link comes up, so only the next IsOnline tells a failed dial from a good
  // one.
  std::string DialUp(const std::string& entry, const std::string& number, const ProcessEventsHook& hook) override {
    calls.push_back("DialUp " + entry + " " + number);
    RunHook(hook);
    if (dial_brings_link_up) online = true;
    return {};
  }
  // The callback lets a test see what is on disk at the moment of the hang-up. `online` keeps its
  // value.
  std::string HangUp() override {
    calls.push_back("HangUp");
    if (on_hang_up) on_hang_up();
    return {};
  }
  void FreeDialUp() override { calls.push_back("FreeDialUp"); }

  bool online = false;
  bool dial_brings_link_up = true;
  std::function<void()> on_hang_up;
  std::vector<std::string> calls;
};

// The environment of a run here: `fs` for every file, the system's clock.
RunEnvironment Environment(FileSystem& fs, Dialer& dialer) {
  static const SystemClock clock{};
  return {.files = fs, .log_files = fs, .clock = clock, .dialer = dialer};
}

TEST(MainWindow, EachJobLaysOutAndCentresTheWindowAndShowsItsProgress) {
  TempDir dir;
  testsupport::FakePop3Server server;
  const std::string message = "Subject: x\r\nMessage-ID: <x@y>\r\n\r\nbody\r\n";
  server.Messages = {message};
  server.Start();
  const std::string common = "/a:" + server.Host() + "/p:" + std::to_string(server.Port()) +
                             "/u:anna/w:secret/s:" + JobPath(dir / "") + "/l:" + JobPath(dir / "run.log") + "/" +
                             kNoTimeLimit;
  testing::WriteFile(dir / "jobs.txt", common + "b:0/\r\n" + common + "b:1/\r\n");

  RecordingWindow window;
  RecordingDialer dialer;
  PosixFileSystem fs;
  TForm1 form(window, SettingsFiles{dir / "brivel.ini", dir / "brivel.log"}, "/f:" + JobPath(dir / "jobs.txt") + "/",
              Environment(fs, dialer));
  form.FormCreate();
  ASSERT_TRUE(window.timer_armed);
  window.RunEventLoop();
  server.Stop();

  ASSERT_EQ(window.layouts.size(), 2u);
  // Without the button: 4 + 28 + 17 = 49; with it: 4 + 48 + 25 = 77. Centred with integer halves
  // of the outer size: 1024 / 2 - 297 / 2 = 364, 768 / 2 - 75 / 2 = 347, 768 / 2 - 103 / 2 = 333.
  EXPECT_FALSE(window.layouts[0].cancel_visible);
  EXPECT_EQ(window.layouts[0].client_height, 49);
  EXPECT_EQ(window.layouts[0].left, 364);
  EXPECT_EQ(window.layouts[0].top, 347);
  EXPECT_TRUE(window.layouts[1].cancel_visible);
  EXPECT_EQ(window.layouts[1].client_height, 77);
  EXPECT_EQ(window.layouts[1].top, 333);
  EXPECT_GE(window.repaints, 2);
  EXPECT_EQ(window.closes, 1);

  EXPECT_EQ(window.progress_max, static_cast<int64_t>(message.size()));
  EXPECT_EQ(window.progress, static_cast<int64_t>(message.size())) << "every octet of the text, CR LF included";
  EXPECT_NE(std::find(window.statuses.begin(), window.statuses.end(), "You have 1 new message(s) (user anna)"),
            window.statuses.end());
  EXPECT_NE(std::find(window.statuses.begin(), window.statuses.end(), "Dowloading message nr 1 (user anna)"),
            window.statuses.end());
  for (const auto& s : window.statuses) EXPECT_EQ(s.find("secret"), std::string::npos) << s;
}

}  // namespace
}  // namespace brivel

namespace brivel {
namespace {

TEST(MainWindow, TextOfAKnownMessageIsNotKeptWhileTheNextIsFetched) {
  TempDir dir;
  testing::WriteFile(dir / "uids.dat", ": <known@y>\r\n");
  testsupport::FakePop3Server server;
  const std::string known = "Subject: x\r\nMessage-ID: <known@y>\r\n\r\nbody\r\n";
  server.Messages = {known, "Subject: y\r\nMessage-ID: <new@y>\r\n\r\nbody\r\n"};
  server.Start();
  RecordingWindow window;
  RecordingDialer dialer;
  PosixFileSystem fs;
  TForm1 form(window, SettingsFiles{dir / "brivel.ini", dir / "brivel.log"},
              "/a:" + server.Host() + "/p:" + std::to_string(server.Port()) + "/u:anna/w:secret/s:" +
                  JobPath(dir / "") + "/l:" + JobPath(dir / "run.log") + "/" + kNoTimeLimit,
              Environment(fs, dialer));
  int checked = 0;
  window.on_progress = [&](int64_t position) {
    if (position <= static_cast<int64_t>(known.size())) return;
    // The second message is arriving: the first, known one holds no text any more.
    TXnPopperMessage* first = form.Pop3ForTests().GetMessage(0);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->FullText(), nullptr);
    ++checked;
  };
  form.FormCreate();
  window.RunEventLoop();
  server.Stop();
  EXPECT_GT(checked, 0);
  EXPECT_EQ(testing::ReadFile(dir / "uids.dat"), ": <known@y>\r\n: <new@y>\r\n");
}

}  // namespace
}  // namespace brivel

namespace brivel {
namespace {

// Two jobs with the job line's dial-up options, the dialer in the given state; what the run asked
// of the dialer, what it logged and how many sessions the server saw.
struct DialCase {
  const char* name;
  std::string options;  // dial-up options of both job lines
  bool online;          // a link is up before the run
  bool dial_brings_link_up;
  // Compared whole and in order. A job that goes ahead without dialling asks IsOnline twice, hence
  // four entries for two jobs; one that dials asks before and after the dial. HangUp and
  // FreeDialUp come once, at the end of the run.
  std::vector<std::string> calls;
  std::vector<std::string> log;
  int sessions;
};

TEST(MainWindow, DialsOnlyWhenOfflineWithAnEntryAndEndsTheRunWhenTheLinkStaysDown) {
  const std::vector<DialCase> cases = {
      {"already online", "g:peer/i:5551234/", true, true,
       {"IsOnline", "IsOnline", "IsOnline", "IsOnline", "HangUp", "FreeDialUp"}, {}, 2},
      {"no entry", "i:5551234/", false, true,
       {"IsOnline", "IsOnline", "IsOnline", "IsOnline", "HangUp", "FreeDialUp"}, {}, 2},
      {"the first job dials, the second finds the link up", "g:peer/i:5551234/", false, true,
       {"IsOnline", "DialUp peer 5551234", "IsOnline", "IsOnline", "IsOnline", "HangUp", "FreeDialUp"}, {}, 2},
      {"the entry's own number", "g:peer/", false, true,
       {"IsOnline", "DialUp peer ", "IsOnline", "IsOnline", "IsOnline", "HangUp", "FreeDialUp"}, {}, 2},
      {"the dial fails: no later job", "g:peer/", false, false,
       {"IsOnline", "DialUp peer ", "IsOnline", "HangUp", "FreeDialUp"}, {"Can't dial ISP!\r\n"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    testsupport::FakePop3Server server;
    server.Start();
    const std::string job = "/a:" + server.Host() + "/p:" + std::to_string(server.Port()) + "/u:anna/w:secret/s:" +
                            JobPath(dir / "") + "/l:" + JobPath(dir / "run.log") + "/j:" +
                            JobPath(dir / "result.txt") + "/" + c.options;
    testing::WriteFile(dir / "jobs.txt", job + "\r\n" + job + "\r\n");
    RecordingWindow window;
    RecordingDialer dialer;
    dialer.online = c.online;
    dialer.dial_brings_link_up = c.dial_brings_link_up;
    bool result_written_before_hang_up = true;
    dialer.on_hang_up = [&] { result_written_before_hang_up = std::filesystem::exists(dir / "result.txt"); };
    PosixFileSystem fs;
    TForm1 form(window, SettingsFiles{dir / "brivel.ini", dir / "brivel.log"}, "/f:" + JobPath(dir / "jobs.txt") + "/",
                Environment(fs, dialer));
    form.FormCreate();
    window.RunEventLoop();
    server.Stop();

    EXPECT_EQ(dialer.calls, c.calls);
    EXPECT_EQ(testing::LogEntries(dir / "run.log"), c.log);
    EXPECT_EQ(server.Connections(), c.sessions);
    EXPECT_FALSE(result_written_before_hang_up) << "the hang-up comes before the result file";
    EXPECT_EQ(testing::ResultWords(dir / "result.txt"),
              std::vector<std::string>{c.log.empty() ? "OK" : "FAIL"});
    EXPECT_EQ(window.closes, 1);
  }
}

TEST(MainWindow, WindowEventsRunWhileTheDialWaits) {
  TempDir dir;
  RecordingWindow window;
  int events_during_dial = -1;
  class CountingDialer : public RecordingDialer {
   public:
    CountingDialer(RecordingWindow& window, int& during) : window_(window), during_(during) {}
    std::string DialUp(const std::string& entry, const std::string& number, const ProcessEventsHook& hook) override {
      int before = window_.processed;
      RecordingDialer::DialUp(entry, number, hook);
      during_ = window_.processed - before;
      return {};
    }

   private:
    RecordingWindow& window_;
    int& during_;
  } counting(window, events_during_dial);
  PosixFileSystem fs;
  TForm1 form(window, SettingsFiles{dir / "brivel.ini", dir / "brivel.log"},
              "/a:127.0.0.1/p:1/g:peer/l:" + JobPath(dir / "run.log") + "/", Environment(fs, counting));
  form.FormCreate();
  window.RunEventLoop();
  EXPECT_EQ(events_during_dial, 1) << "the hook the dial was given processes the window's events";
}

// The real file system, except that files of one name cannot be created (a full disk).
class RefusingFileSystem final : public FileSystem {
 public:
  explicit RefusingFileSystem(std::string refused) : refused_(std::move(refused)) {}
  FsResult<std::unique_ptr<File>> Open(const std::string& path, unsigned flags, unsigned mode) override {
    if (NativePath(path) == refused_) return FsError{FsOp::kOpen, ENOSPC, refused_};
    return real_.Open(path, flags, mode);
  }
  FsStatus Rename(const std::string& from, const std::string& to) override { return real_.Rename(from, to); }
  FsStatus Remove(const std::string& path) override { return real_.Remove(path); }
  FsResult<std::vector<std::string>> List(const std::string& folder) override { return real_.List(folder); }
  FsResult<FileInfo> Stat(const std::string& path) override { return real_.Stat(path); }
  FsResult<std::string> ReadLink(const std::string& path) override { return real_.ReadLink(path); }
  FsStatus SyncAll(const std::string& path) override { return real_.SyncAll(path); }

 private:
  PosixFileSystem real_;
  std::string refused_;
};

// The log and the result file go through a file system of their own: a failure whose entry
// cannot be written is lost, and the result file tells of the loss.
TEST(MainWindow, AFailureThatCannotBeLoggedFailsTheResult) {
  TempDir dir;
  testsupport::FakePop3Server server;
  server.Password = "other";
  server.Start();
  const std::string job = "/a:" + server.Host() + "/p:" + std::to_string(server.Port()) + "/u:anna/w:secret/s:" +
                          JobPath(dir / "") + "/l:" + JobPath(dir / "run.log") + "/j:" + JobPath(dir / "result.txt") +
                          "/" + kNoTimeLimit;
  RecordingWindow window;
  RecordingDialer dialer;
  PosixFileSystem storage;
  RefusingFileSystem logs(dir / "run.log");
  const FixedClock clock(std::chrono::sys_days{std::chrono::year{2027} / 1 / 4} + std::chrono::hours(21));
  const char* saved_tz = getenv("TZ");
  const std::string saved = saved_tz ? saved_tz : "";
  setenv("TZ", "UTC0", 1);
  tzset();
  {
    TForm1 form(window, SettingsFiles{dir / "brivel.ini", dir / "brivel.log"}, job,
                {.files = storage, .log_files = logs, .clock = clock, .dialer = dialer});
    form.FormCreate();
    window.RunEventLoop();
    EXPECT_TRUE(form.Report().EntryLost());
  }
  if (saved_tz) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  tzset();
  server.Stop();
  EXPECT_FALSE(std::filesystem::exists(dir / "run.log"));
  EXPECT_EQ(testing::ReadFile(dir / "result.txt"), "2027-01-04 21:00\tFAIL");
}

}  // namespace
}  // namespace brivel

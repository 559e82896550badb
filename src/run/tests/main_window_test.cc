// The form in-process, with a window that records what the run asks of it.

#include "run/main_window.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/testing/temp_dir.h"
#include "run/tests/run_testing.h"
#include "testsupport/fake_pop3_server.h"

namespace brivel {
namespace {

using testing::JobPath;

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

  void StartTimer(int) override { timer_armed = true; }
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
  int64_t progress_max = -1, progress = -1;
  std::vector<Layout> layouts;
  std::vector<std::string> statuses;

 private:
  bool cancel_visible_ = true;
  int client_height_ = 77;
};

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
  TForm1 form(window, SettingsFiles{dir / "brivel.ini", dir / "brivel.log"}, "/f:" + JobPath(dir / "jobs.txt") + "/");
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
  TForm1 form(window, SettingsFiles{dir / "brivel.ini", dir / "brivel.log"},
              "/a:" + server.Host() + "/p:" + std::to_string(server.Port()) + "/u:anna/w:secret/s:" +
                  JobPath(dir / "") + "/l:" + JobPath(dir / "run.log") + "/" + kNoTimeLimit);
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

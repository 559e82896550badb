// The progress window on a real X server: brivel as a process under Xvfb (with openbox where a
// window manager matters), read and driven with xdotool, xwininfo, xprop, wmctrl and import,
// against the scripted fake POP3 server.

#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <filesystem>
#include <optional>
#include <sstream>

#include "platform/testing/temp_dir.h"
#include "run/tests/brivel_process.h"
#include "run/tests/job_fixture.h"
#include "run/tests/x_server.h"
#include "run/window.h"
#include "testsupport/fake_pop3_server.h"

namespace brivel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::BrivelProcess;
using testing::FilesEndingWith;
using testing::JobPath;
using testing::LogEntries;
using testing::Message;
using testing::ReadFile;
using testing::ResultWords;
using testing::TempDir;
using testing::WaitUntil;
using testing::Wire;
using testing::WriteFile;
using testing::XServer;
using testsupport::FakePop3Server;
using testsupport::FakeReply;

// A reply that waits for the server's Release before it is sent.
FakeReply Held(std::string text) { return FakeReply{std::move(text), 0, 0ms, true}; }

// The client area of a window in root coordinates.
struct Geometry {
  int left = 0, top = 0, width = 0, height = 0;
  bool operator==(const Geometry&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Geometry& g) {
  return out << g.width << "x" << g.height << "+" << g.left << "+" << g.top;
}

// The id of the visible window titled "Brivel", once there is one; empty when none appears.
std::string FindWindow(const XServer& x) {
  std::string id;
  WaitUntil([&] {
    testing::ToolResult found = x.Tool({"xdotool", "search", "--onlyvisible", "--name", "^Brivel$"});
    if (found.ok()) id = found.out.substr(0, found.out.find('\n'));
    return !id.empty();
  });
  return id;
}

int FieldAfter(const std::string& text, const std::string& label) {
  size_t at = text.find(label);
  return at == std::string::npos ? -1 : std::atoi(text.c_str() + at + label.size());
}

std::optional<Geometry> GeometryOf(const XServer& x, const std::string& id) {
  testing::ToolResult info = x.Tool({"xwininfo", "-id", id});
  if (!info.ok()) return std::nullopt;
  return Geometry{FieldAfter(info.out, "Absolute upper-left X:"), FieldAfter(info.out, "Absolute upper-left Y:"),
                  FieldAfter(info.out, "Width:"), FieldAfter(info.out, "Height:")};
}

// Waits until the window has `expected` as its client area; the last geometry seen.
Geometry WaitForGeometry(const XServer& x, const std::string& id, const Geometry& expected) {
  Geometry seen;
  WaitUntil([&] {
    if (auto g = GeometryOf(x, id)) seen = *g;
    return seen == expected;
  });
  return seen;
}

// What xprop says of one property of the window ("NAME(TYPE) = value"), or "" when unset.
std::string Property(const XServer& x, const std::string& id, const std::string& name) {
  testing::ToolResult prop = x.Tool({"xprop", "-id", id, name});
  return prop.ok() && prop.out.find(" = ") != std::string::npos ? prop.out : "";
}

// The numbers of a CARDINAL property ("_NET_FRAME_EXTENTS(CARDINAL) = 1, 1, 20, 1").
std::vector<int> Cardinals(const std::string& property) {
  std::vector<int> numbers;
  size_t at = property.find(" = ");
  if (at == std::string::npos) return numbers;
  std::istringstream in(property.substr(at + 3));
  for (std::string word; std::getline(in, word, ',');) numbers.push_back(std::atoi(word.c_str()));
  return numbers;
}

// Whether message n of the folder's index has its section (written in one piece).
bool Indexed(const fs::path& store, int n) {
  return ReadFile((store / "headers.ini").string()).find("Subject=Message " + std::to_string(n) + "\r\n") !=
         std::string::npos;
}

// A time limit that no test reaches: the tests wait for the window as long as they need.
constexpr const char* kPatient = "t:60000/";

using WindowTest = testing::JobTest;

TEST_F(WindowTest, ClientAreaAndCaptionAsDesignedCentredWithTheIntegerHalvesOfTheScreen) {
  struct Case {
    const char* screen;
    bool cancel;
    Geometry expected;
  } cases[] = {
      // Without a window manager there is no frame: the outer size is the client area.
      {"1024x768x24", true, {512 - 145, 384 - 38, 291, 77}},
      {"1024x768x24", false, {512 - 145, 384 - 24, 291, 49}},
      {"1023x767x24", true, {511 - 145, 383 - 38, 291, 77}},
      {"1023x767x24", false, {511 - 145, 383 - 24, 291, 49}},
  };
  std::unique_ptr<XServer> x;
  std::string screen;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.screen) + (c.cancel ? " with" : " without") + " the Cancel button");
    if (screen != c.screen) {
      screen = c.screen;
      x = std::make_unique<XServer>(screen);
      // A panel's work area is not the screen: the window is centred on the whole screen.
      ASSERT_TRUE(x->Tool({"xprop", "-root", "-f", "_NET_WORKAREA", "32c", "-set", "_NET_WORKAREA", "0, 40, 900, 600"}).ok());
    }
    FakePop3Server server;
    server.Greeting = Held("+OK ready\r\n");  // the run waits in its first job, laid out
    server.Start();
    brivel->WithWindow(x->Display());
    brivel->Start({Job(server, std::string(kPatient) + (c.cancel ? "b:1/" : "b:0/"))});
    const std::string id = FindWindow(*x);
    ASSERT_FALSE(id.empty()) << brivel->Output();
    EXPECT_EQ(WaitForGeometry(*x, id, c.expected), c.expected);
    EXPECT_EQ(x->Tool({"xdotool", "getwindowname", id}).out, "Brivel\n");
    server.Release();
    ASSERT_EQ(brivel->Wait(), 0);
    server.Stop();
  }
}

TEST_F(WindowTest, UnderAWindowManagerTheFramedWindowIsCentredAndCannotBeResized) {
  XServer x;
  x.StartWindowManager();
  // Without the button the window is made lower while the window manager frames it.
  for (bool cancel : {true, false}) {
    SCOPED_TRACE(cancel ? "with the Cancel button" : "without the Cancel button");
    FakePop3Server server;
    server.Greeting = Held("+OK ready\r\n");
    server.Start();
    brivel->WithWindow(x.Display());
    brivel->Start({Job(server, std::string(kPatient) + (cancel ? "b:1/" : "b:0/"))});
    const std::string id = FindWindow(x);
    ASSERT_FALSE(id.empty()) << brivel->Output();

    // The frame the window manager draws: left, right, top and bottom.
    std::vector<int> frame;
    ASSERT_TRUE(WaitUntil([&] { return (frame = Cardinals(Property(x, id, "_NET_FRAME_EXTENTS"))).size() == 4; }));
    ASSERT_GT(frame[2], 0) << "a title bar";
    const int height = cancel ? 77 : 49;
    const int outer_width = 291 + frame[0] + frame[1], outer_height = height + frame[2] + frame[3];
    // The frame's corner at the integer halves; the client area sits inside the frame.
    const Geometry centred{512 - outer_width / 2 + frame[0], 384 - outer_height / 2 + frame[2], 291, height};
    EXPECT_EQ(WaitForGeometry(x, id, centred), centred);

    EXPECT_NE(Property(x, id, "_NET_WM_WINDOW_TYPE").find("_NET_WM_WINDOW_TYPE_UTILITY"), std::string::npos);
    const std::string actions = Property(x, id, "_NET_WM_ALLOWED_ACTIONS");
    EXPECT_NE(actions.find("_NET_WM_ACTION_CLOSE"), std::string::npos) << actions;
    EXPECT_NE(actions.find("_NET_WM_ACTION_MOVE"), std::string::npos) << actions;
    for (const char* refused : {"_NET_WM_ACTION_RESIZE", "_NET_WM_ACTION_MAXIMIZE", "_NET_WM_ACTION_FULLSCREEN"})
      EXPECT_EQ(actions.find(refused), std::string::npos) << refused << " in " << actions;

    // Asked to grow and to maximise, the window manager keeps the size. Keeping above the others,
    // asked for last, shows when it has dealt with the requests before.
    EXPECT_TRUE(x.Tool({"xdotool", "windowsize", id, "500", "300"}).ok());
    EXPECT_TRUE(x.Tool({"wmctrl", "-i", "-r", id, "-b", "add,maximized_vert,maximized_horz"}).ok());
    EXPECT_TRUE(x.Tool({"wmctrl", "-i", "-r", id, "-b", "add,above"}).ok());
    std::string state;
    EXPECT_TRUE(WaitUntil([&] {
      return (state = Property(x, id, "_NET_WM_STATE")).find("_NET_WM_STATE_ABOVE") != std::string::npos;
    }));
    EXPECT_EQ(state.find("MAXIMIZED"), std::string::npos) << state;
    EXPECT_EQ(GeometryOf(x, id), centred);

    server.Release();
    ASSERT_EQ(brivel->Wait(), 0);
    server.Stop();
  }
}

TEST_F(WindowTest, CancelClickedWhileTheThirdOfTenMessagesIsFetchedEndsTheRunInOrder) {
  XServer x;
  FakePop3Server server, next;
  for (int n = 1; n <= 10; ++n) server.Messages.push_back(Message(n));
  server.On("retr 3", Held(Wire(server.Messages[2])));
  server.Start();
  next.Start();
  WriteFile(dir / "jobs.txt", Job(server, kPatient) + "\r\n" + Job(next, kPatient) + "\r\n");
  brivel->WithWindow(x.Display());
  brivel->Start({"/f:" + JobPath(dir / "jobs.txt") + "/"});
  const std::string id = FindWindow(x);
  ASSERT_FALSE(id.empty()) << brivel->Output();
  // Message 2 is stored and message 3 asked for: the run waits for its reply.
  ASSERT_TRUE(WaitUntil([&] { return Indexed(store, 2) && server.Received().find("retr 3\r\n") != std::string::npos; }));

  // Escape first: the window hears of it too, but it is not the close box (the run would end
  // without the cancel).
  ASSERT_TRUE(x.Tool({"xdotool", "mousemove", "--window", id, "144", "60", "key", "Escape", "click", "1"}).ok());
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(log).find("1\tCancel by user\r\n") != std::string::npos; }));
  server.Release();  // the transfer notices the cancel at its next line
  ASSERT_EQ(brivel->Wait(), 0);
  server.Stop();
  next.Stop();

  EXPECT_EQ(server.Received(), "user anna\r\npass secret\r\nlist\r\nCAPA\r\nUIDL\r\nretr 1\r\nretr 2\r\nretr 3\r\nQUIT\r\n");
  EXPECT_EQ(LogEntries(log), (std::vector<std::string>{"1\tCancel by user\r\n", "User canceled\r\n",
                                                       "92\tError while downloading a message\r\n"}));
  EXPECT_EQ(FilesEndingWith(store, ".txt").size(), 2u);
  EXPECT_EQ(ReadFile((store / "uids.dat").string()), ": <m1@example.org>\r\n: <m2@example.org>\r\n");
  EXPECT_EQ(next.Connections(), 0) << "no job starts after a cancel";
}

// The processes whose parent is this process, other than `known`.
std::vector<pid_t> ChildrenExcept(const std::vector<pid_t>& known) {
  std::vector<pid_t> children;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = ReadFile(entry.path() / "stat");
    const size_t end_of_name = stat.rfind(')');
    if (end_of_name == std::string::npos) continue;
    std::istringstream fields(stat.substr(end_of_name + 1));
    std::string state;
    pid_t parent = 0;
    fields >> state >> parent;
    const pid_t pid = std::atoi(name.c_str());
    if (parent == ::getpid() && std::find(known.begin(), known.end(), pid) == known.end()) children.push_back(pid);
  }
  return children;
}

TEST_F(WindowTest, ClosedInTheMiddleOfATransferTheResultIsWrittenOnceAndTheFollowUpStartedOnce) {
  enum How { kCloseBox, kDisplayLost, kTerminate };
  struct Case {
    const char* name;
    How how;
  } cases[] = {
      {"the close box", kCloseBox},           // the window manager sends WM_DELETE_WINDOW
      {"the display is lost", kDisplayLost},  // the X server ends, as when the session ends
      {"SIGTERM", kTerminate},                // as without a display
  };
  // Programs that brivel started and that outlive it become children of this process, so that
  // the test can wait until every one of them has ended.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir case_dir;
    BrivelProcess program(case_dir.path());
    const fs::path folder = case_dir.path() / "store";
    fs::create_directories(folder);
    const std::string case_log = case_dir / "run.log", case_result = case_dir / "result.txt";
    const std::string marker = case_dir / "follow-up.txt";
    WriteFile(case_dir / "after.sh", "#!/bin/sh\necho ran >> " + marker + "\n");
    fs::permissions(case_dir / "after.sh", fs::perms::owner_all);

    XServer x;
    if (c.how == kCloseBox) x.StartWindowManager();
    FakePop3Server server;
    server.Messages = {Message(1), Message(2), Message(3)};
    server.On("retr 2", Held(Wire(server.Messages[1])));
    server.Start();
    program.WithWindow(x.Display());
    program.Start({testing::JobLine(server, folder, case_log,
                                    std::string(kPatient) + "j:" + JobPath(case_result) + "/r:" +
                                        JobPath(case_dir / "after.sh") + "/")});
    ASSERT_FALSE(FindWindow(x).empty()) << program.Output();
    ASSERT_TRUE(WaitUntil([&] { return Indexed(folder, 1) && server.Received().find("retr 2\r\n") != std::string::npos; }));

    switch (c.how) {
      case kCloseBox: ASSERT_TRUE(x.Tool({"wmctrl", "-c", "Brivel"}).ok()); break;
      case kDisplayLost: x.Stop(); break;
      case kTerminate: program.Signal(SIGTERM); break;
    }
    ASSERT_EQ(program.Wait(), 0);
    for (pid_t child : ChildrenExcept({x.ServerPid(), x.WindowManagerPid()}))
      EXPECT_EQ(testing::WaitForProcess(child, 20s), 0);
    server.Stop();

    EXPECT_EQ(ResultWords(case_result), std::vector<std::string>{"OK"});
    EXPECT_EQ(ReadFile(marker), "ran\n");
    EXPECT_EQ(ReadFile((folder / "uids.dat").string()), ": <m1@example.org>\r\n") << "what was stored stays known";
    EXPECT_EQ(server.Received().find("QUIT"), std::string::npos) << "no QUIT: the server deletes nothing";
    EXPECT_FALSE(fs::exists(case_log)) << ReadFile(case_log);
  }
}

// The pixels of a PPM image (P6, 8 bits a sample), row by row, three bytes a pixel.
struct Image {
  int width = 0, height = 0;
  std::string rgb;
  const unsigned char* At(int x, int y) const {
    return reinterpret_cast<const unsigned char*>(rgb.data()) + 3 * (static_cast<size_t>(y) * width + x);
  }
};

std::optional<Image> ReadPpm(const std::string& data) {
  std::istringstream in(data);
  std::string magic;
  int max = 0;
  Image image;
  if (!(in >> magic >> image.width >> image.height >> max) || magic != "P6" || max != 255) return std::nullopt;
  in.get();  // the one white space before the pixels
  image.rgb = data.substr(static_cast<size_t>(in.tellg()));
  if (image.rgb.size() < 3 * static_cast<size_t>(image.width) * image.height) return std::nullopt;
  return image;
}

// Pixels of the bar's middle row painted with the fill colour, a dark blue.
int FilledPixels(const Image& image) {
  const ControlRect bar = FormDesign::kProgress;
  const int y = bar.top + bar.height / 2;
  int filled = 0;
  for (int x = bar.left; x < bar.left + bar.width && x < image.width; ++x) {
    const unsigned char* p = image.At(x, y);
    if (p[2] >= 96 && p[0] < 64 && p[1] < 64) ++filled;
  }
  return filled;
}

TEST_F(WindowTest, ScreenshotMidTransferShowsTheReceivedShareOfTheBar) {
  XServer x;
  FakePop3Server server;
  server.Messages = {Message(1, std::string(3000, 'a') + "\r\n"), Message(2, std::string(1500, 'b') + "\r\n"),
                     Message(3, std::string(5000, 'c') + "\r\n")};
  server.On("retr 3", Held(Wire(server.Messages[2])));
  server.Start();
  brivel->WithWindow(x.Display());
  brivel->Start({Job(server, kPatient)});
  const std::string id = FindWindow(x);
  ASSERT_FALSE(id.empty()) << brivel->Output();
  ASSERT_TRUE(WaitUntil([&] { return Indexed(store, 2); }));

  // Two messages of three are in: the bar shows their share of the mailbox's octets.
  const int64_t received = static_cast<int64_t>(server.Messages[0].size() + server.Messages[1].size());
  const int64_t total = received + static_cast<int64_t>(server.Messages[2].size());
  const int expected = ProgressShare(received, total, FormDesign::kProgress.width);
  const fs::path artifacts = fs::path(BRIVEL_BINARY_DIR) / "test-artifacts";
  fs::create_directories(artifacts);
  const std::string shot = (artifacts / "progress-window-mid-transfer.png").string();
  int filled = -1;
  // The window repaints within a frame of the last line; until then the screenshot may be older.
  WaitUntil([&] {
    if (!x.Tool({"import", "-window", id, shot}).ok()) return false;
    testing::ToolResult ppm = x.Tool({"convert", shot, "-depth", "8", "ppm:-"});
    std::optional<Image> image = ppm.ok() ? ReadPpm(ppm.out) : std::nullopt;
    if (!image || image->width != FormDesign::kClientWidth) return false;
    filled = FilledPixels(*image);
    return std::abs(filled - expected) <= 3;
  });
  EXPECT_NEAR(filled, expected, 3) << "the screenshot is " << shot;

  server.Release();
  ASSERT_EQ(brivel->Wait(), 0);
  server.Stop();
  EXPECT_EQ(FilesEndingWith(store, ".txt").size(), 3u);
}

// A display number that no X server uses.
std::string UnusedDisplay() {
  for (int n = 300; n < 1000; ++n) {
    const std::string number = std::to_string(n);
    if (!fs::exists("/tmp/.X11-unix/X" + number) && !fs::exists("/tmp/.X" + number + "-lock")) return ":" + number;
  }
  return ":999";
}

TEST_F(WindowTest, WithoutADisplayTheRunIsHeadlessAndSaysNothing) {
  for (const std::string& display : {std::string(), UnusedDisplay()}) {
    SCOPED_TRACE(display.empty() ? "DISPLAY unset" : "DISPLAY=" + display);
    fs::remove_all(store);
    fs::create_directories(store);
    FakePop3Server server;
    server.Messages = {Message(1)};
    server.Start();
    brivel->WithWindow(display);
    ASSERT_EQ(brivel->Run({Job(server)}), 0);
    server.Stop();
    EXPECT_EQ(brivel->Output(), "");
    EXPECT_EQ(FilesEndingWith(store, ".txt").size(), 1u);
    EXPECT_FALSE(fs::exists(log)) << ReadFile(log);
  }
}

}  // namespace
}  // namespace brivel

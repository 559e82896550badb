// The pppd dialer against the stand-in pppd, in a network namespace of the test's own, where the
// links are TUN interfaces that the stand-in or the test makes.

#include "dialup/ppp_dialer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "dialup/testing/fake_pppd_log.h"
#include "dialup/testing/private_network.h"
#include "dialup/testing/tun_link.h"
#include "platform/testing/temp_dir.h"

namespace brivel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;
using testing::TunLink;
using testing::Words;

// Waits (bounded) until `done` holds; the bound only ends a hung test.
bool WaitUntil(const std::function<bool()>& done) {
  // Polls every 2 ms for up to 20 s, so a condition that holds at the start returns without
  // sleeping.
  for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(2ms);
  }
  // One last look after the deadline, for a condition that came true during the final sleep.
  return done();
}

// The names of the dial-up links (ppp*) there are now.
Words PppInterfaces() {
  Words names;
  // A failed listing reads as no links here. The filter goes by name alone, so unlike the dialer
  // it would also count an Ethernet interface named ppp0.
  for (const auto& one : ListNetworkInterfaces().value_or(std::vector<NetworkInterface>{}))
    if (one.name.rfind("ppp", 0) == 0) names.push_back(one.name);
  return names;
}

class PppDialerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = testing::EnterPrivateNetwork(); !why.empty()) GTEST_SKIP() << why;
    ::setenv("FAKE_PPPD_LOG", log_.c_str(), 1);
    ::setenv("FAKE_PPPD_RUN_DIR", dir_.path().c_str(), 1);
    ::unsetenv("FAKE_PPPD_MODE");
    ::unsetenv("FAKE_PPPD_WAIT_FOR");
  }
  void TearDown() override { testing::EndLeftoverFakePppds(log_); }  // after a test that broke off

  // The sleep hook records the pause instead of waiting, so the 1000 ms can be checked at no cost
  // in time. It captures the fixture, which must outlive the dialer.
  PppDialerOptions Options() {
    PppDialerOptions options;
    options.program = BRIVEL_FAKE_PPPD;
    options.run_folder = dir_.path().string();
    options.name_the_link = true;
    options.sleep = [this](std::chrono::milliseconds pause) { pauses_.push_back(pause); };
    return options;
  }
  static void Mode(const char* mode) { ::setenv("FAKE_PPPD_MODE", mode, 1); }

  std::vector<Words> Events(const std::string& kind) const { return testing::FakePppdEvents(log_, kind); }
  bool Started() const { return fs::exists(log_); }

  TempDir dir_;
  // Built from dir_, so it must stay declared after it.
  std::string log_ = dir_ / "pppd.log";
  std::vector<std::chrono::milliseconds> pauses_;
};

TEST_F(PppDialerTest, IsOnlineLooksAtTheFirstDialUpLinkOnly) {
  struct Link {
    const char* name;
    bool up;
    TunLink::Kind kind = TunLink::Kind::kPointToPoint;
    bool carrier = true;
  };
  struct Case {
    const char* what;
    std::vector<Link> links;  // made in this order: interface indexes grow
    bool online;
  };
  // Order of making matters, not the number in the name: with ppp1 made down and then ppp0 made
  // up, ppp1 has the lower index, comes first and gives false. Sorting by name would give true.
  const std::vector<Case> cases = {
      {"no interface", {}, false},
      {"a link up and running", {{"ppp0", true}}, true},
      {"a link down", {{"ppp0", false}}, false},
      {"a link up but still being made (no carrier)", {{"ppp0", true, TunLink::Kind::kPointToPoint, false}}, false},
      {"the first link is down, a later one up", {{"ppp1", false}, {"ppp0", true}}, false},
      {"the first link is up, a later one down", {{"ppp3", true}, {"ppp2", false}}, true},
      {"a point-to-point interface of another name", {{"tun0", true}}, false},
      {"another point-to-point interface before a link", {{"tun0", false}, {"ppp0", true}}, true},
      {"an Ethernet interface named ppp", {{"ppp0", true, TunLink::Kind::kEthernet}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<TunLink> links;
    for (const auto& l : c.links) {
      // When the vector grows, the move constructor hands the descriptor on, so the interface
      // survives. Leaving the pass closes the descriptors and frees the names for the next case.
      links.emplace_back(l.name, l.up, l.kind);
      ASSERT_TRUE(links.back().Valid());
      if (!l.carrier) {
        ASSERT_TRUE(links.back().SetCarrier(false));
        // The kernel shows the lost carrier in the flags a moment later.
        ASSERT_TRUE(WaitUntil([&] {
          for (const auto& one : ListNetworkInterfaces().value_or(std::vector<NetworkInterface>{}))
            if (one.name == l.name) return !one.running;
          // An interface that is not listed counts as not there yet, so the wait fails rather than
          // passing on a missing link.
          return false;
        }));
      }
    }
    PppDialer dialer(Options());
    EXPECT_EQ(dialer.IsOnline(), c.online);
  }

  // With a link up, false can only come from the program: access() fails on the missing file,
  // program_ stays empty and IsOnline returns before it lists interfaces.
  TunLink up("ppp0", true);
  PppDialerOptions without_pppd = Options();
  without_pppd.program = (dir_.path() / "no-pppd").string();
  PppDialer dialer(without_pppd);
  EXPECT_FALSE(dialer.IsOnline()) << "without pppd there is no dial-up";
  dialer.DialUp("peer", "", {});
  EXPECT_FALSE(Started());
}

TEST_F(PppDialerTest, DialsThePeerAndHangsUpTheLinkItMade) {
  // An inherited number never stands in for the entry's own.
  ::setenv(kDialNumberVariable, "999", 1);
  struct Case {
    std::string number;
    bool name_the_link;  // as root; otherwise the daemon is found through its interface's pid file
    Words args_after_entry;
  };
  const std::string link_name = "brivel-" + std::to_string(::getpid());
  const std::vector<Case> cases = {
      {"+49 30 1234-5", true, {"updetach", "linkname", link_name, "set", "BRIVEL_NUMBER=+49 30 1234-5"}},
      {"", true, {"updetach", "linkname", link_name}},
      {"*31#W,123;", false, {"updetach", "set", "BRIVEL_NUMBER=*31#W,123;"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.number);
    // Starts each case with an empty log, so that the counts of one below refer to this case's
    // dial alone.
    fs::remove(log_);
    pauses_.clear();
    PppDialerOptions options = Options();
    options.name_the_link = c.name_the_link;
    // A new dialer for each case, because HangUp sets closed_ for good and a used one would refuse
    // to dial.
    PppDialer dialer(options);
    EXPECT_EQ(dialer.LinkName(), link_name);
    dialer.DialUp("peer", c.number, {});
    EXPECT_FALSE(Started()) << "nothing dials before IsOnline has found pppd";

    // Needed for its side effect too: this call fills program_, without which the next DialUp
    // would return empty text and start nothing.
    ASSERT_FALSE(dialer.IsOnline());
    EXPECT_EQ(dialer.DialUp("peer", c.number, {}), "");
    ASSERT_EQ(Events("args").size(), 1u);
    Words expected{"call", "peer"};
    expected.insert(expected.end(), c.args_after_entry.begin(), c.args_after_entry.end());
    EXPECT_EQ(Events("args")[0], expected);
    // Holds with and without a number: the inherited 999 is stripped from the environment, and a
    // number given travels as the argument after "set".
    EXPECT_EQ(Events("env"), std::vector<Words>{{"no BRIVEL_NUMBER"}});
    EXPECT_TRUE(dialer.IsOnline());
    dialer.DialUp("peer", c.number, {});
    EXPECT_EQ(Events("args").size(), 1u) << "no second dial while the link is up";

    ASSERT_EQ(Events("up").size(), 1u);
    // An "up" record holds interface, pid and pid file, so index 1 is the pid. It must match the
    // pid in the "term" record, which shows that the signal reached the daemon.
    const std::string daemon = Events("up")[0].at(1);
    EXPECT_EQ(dialer.HangUp(), " ");
    ASSERT_EQ(Events("term").size(), 1u);
    EXPECT_EQ(Events("term")[0].at(0), daemon);
    EXPECT_EQ(Events("gone").size(), 1u) << "the daemon had ended when HangUp returned";
    EXPECT_TRUE(PppInterfaces().empty());
    EXPECT_EQ(pauses_, std::vector<std::chrono::milliseconds>{1000ms});

    // The first HangUp cleared Dialled, so this one returns before it signals or pauses.
    EXPECT_EQ(dialer.HangUp(), "");
    dialer.FreeDialUp();
    dialer.FreeDialUp();
    EXPECT_EQ(Events("term").size(), 1u);
    EXPECT_EQ(pauses_.size(), 1u) << "one hang-up, one pause";
  }
  ::unsetenv(kDialNumberVariable);
}

TEST_F(PppDialerTest, FailedDialLeavesNothingToHangUp) {
  Mode("fail");
  PppDialer dialer(Options());
  ASSERT_FALSE(dialer.IsOnline());
  // The non-zero status makes DialUp return before it looks for a daemon. Dialled stays false,
  // which is why HangUp below has nothing to end.
  EXPECT_EQ(dialer.DialUp("peer", "", {}), "DialUp failed: pppd ended with 8");
  EXPECT_EQ(Events("args").size(), 1u);
  EXPECT_FALSE(dialer.IsOnline());
  EXPECT_EQ(dialer.HangUp(), "");
  EXPECT_TRUE(pauses_.empty());
}

// Hanging up depends on Dialled and the daemon's handle, not on the interface flags: pppd exits 0,
// so the daemon is kept although IsOnline stays false.
TEST_F(PppDialerTest, LinkThatPppdReportsUpButIsDownIsStillHungUp) {
  Mode("down");
  PppDialer dialer(Options());
  ASSERT_FALSE(dialer.IsOnline());
  EXPECT_EQ(dialer.DialUp("peer", "", {}), "");
  EXPECT_FALSE(dialer.IsOnline());
  EXPECT_EQ(dialer.HangUp(), " ");
  EXPECT_EQ(Events("gone").size(), 1u);
  EXPECT_TRUE(PppInterfaces().empty());
}

TEST_F(PppDialerTest, NoDialWhileAnyLinkExistsAndThatLinkIsLeftAlone) {
  for (bool up : {false, true}) {
    SCOPED_TRACE(up ? "up" : "down");
    TunLink theirs("ppp0", up);
    ASSERT_TRUE(theirs.Valid());
    PppDialer dialer(Options());
    EXPECT_EQ(dialer.IsOnline(), up);
    EXPECT_EQ(dialer.DialUp("peer", "123", {}), "");
    // The empty text above is also what a successful dial returns; only the missing log shows that
    // no pppd ran.
    EXPECT_FALSE(Started());
    EXPECT_EQ(dialer.HangUp(), "");
    dialer.FreeDialUp();
    EXPECT_EQ(PppInterfaces(), Words{"ppp0"});
    EXPECT_TRUE(pauses_.empty());
  }
}

TEST_F(PppDialerTest, OnlyPeerNamesAndDialCharactersAreDialled) {
  EXPECT_TRUE(IsPeerName("my-isp_2.mobile"));
  EXPECT_TRUE(IsPeerName(std::string(256, 'a')));
  EXPECT_TRUE(IsDialNumber(""));
  EXPECT_TRUE(IsDialNumber("0123456789 +*#,;WPTwpt-"));
  EXPECT_TRUE(IsDialNumber(std::string(128, '1')));

  // The first five pairs fail on the entry, the rest on the number. The lengths 257 and 129 are
  // one past the limits accepted above.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"", ""},
      {std::string(257, 'a'), ""},
      {"../../etc/passwd", ""},
      {"peer name", ""},
      {"peer;id", ""},
      {"peer", "123;touch x"},
      {"peer", "$(touch x)"},
      {"peer", "`touch x`"},
      {"peer", "123\n456"},
      {"peer", "123|x"},
      {"peer", "\"123\""},
      {"peer", std::string(129, '1')},
  };
  // If a shell ran one of the "touch x" texts, x would appear in this folder, where the last check
  // looks.
  ASSERT_TRUE(chdir(dir_.path().c_str()) == 0);
  for (const auto& [entry, number] : refused) {
    SCOPED_TRACE(entry + " / " + number);
    EXPECT_FALSE(IsPeerName(entry) && IsDialNumber(number));
    PppDialer dialer(Options());
    // Finds pppd first, so that a dial which starts nothing is due to the refused text and not to
    // an empty program_.
    ASSERT_FALSE(dialer.IsOnline());
    dialer.DialUp(entry, number, {});
    EXPECT_FALSE(Started());
  }
  EXPECT_FALSE(fs::exists(dir_.path() / "x"));
}

TEST_F(PppDialerTest, EventHookRunsWhileTheDialWaits) {
  // The stand-in brings the link up only once the hook has made this file.
  const std::string go = dir_ / "go";
  ::setenv("FAKE_PPPD_WAIT_FOR", go.c_str(), 1);
  PppDialer dialer(Options());
  ASSERT_FALSE(dialer.IsOnline());
  int calls = 0;
  EXPECT_EQ(dialer.DialUp("peer", "", [&] {
    if (++calls == 1) testing::WriteFile(go, "");
  }),
            "");
  EXPECT_GE(calls, 1);
  EXPECT_TRUE(dialer.IsOnline());
  EXPECT_EQ(dialer.HangUp(), " ");
}

TEST_F(PppDialerTest, ClosePathEndsADialThatHangs) {
  // The watchdog runs the close path on its own thread; the close box runs it from inside the
  // dial's event hook.
  for (bool from_hook : {false, true}) {
    SCOPED_TRACE(from_hook ? "from the event hook" : "from another thread");
    fs::remove(log_);
    // Set again in each pass, since the end of the previous one switched to "up".
    Mode("hang");
    PppDialer dialer(Options());
    ASSERT_FALSE(dialer.IsOnline());
    std::atomic<bool> hung_up{false};
    std::thread watchdog;
    if (!from_hook) {
      watchdog = std::thread([&] {
        if (WaitUntil([&] { return !Events("args").empty(); })) dialer.HangUp();
        hung_up = true;
      });
    }
    std::string text = dialer.DialUp("peer", "", [&] {
      // DialUp waits without holding its mutex, so HangUp can lock it on this same thread. The
      // flag is set first, so that later hook calls do not hang up again.
      if (from_hook && !hung_up && !Events("args").empty()) {
        hung_up = true;
        dialer.HangUp();
      }
    });
    // The thread uses the dialer and the flag by reference, so it must end before they are checked
    // and destroyed.
    if (watchdog.joinable()) watchdog.join();
    EXPECT_TRUE(hung_up);
    EXPECT_EQ(text, "DialUp failed: pppd ended with 5");
    EXPECT_EQ(Events("term").size(), 1u);
    EXPECT_TRUE(pauses_.empty()) << "nothing was connected";

    // In this mode a dial would succeed, so the count staying at one shows that closed_ stopped
    // it. IsOnline is called first to rule out an empty program_.
    Mode("up");
    EXPECT_FALSE(dialer.IsOnline());
    dialer.DialUp("peer", "", {});
    EXPECT_EQ(Events("args").size(), 1u) << "after the close path nothing dials";
  }
  // -1 means that no child is left; 0 would mean one still running, and a pid one that had ended
  // uncollected.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "every pppd started was collected";
}

TEST_F(PppDialerTest, PppdThatDoesNotEndWhenAskedIsKilled) {
  Mode("stubborn");
  PppDialerOptions options = Options();
  // The handler logs SIGTERM and returns, so the daemon lives on until SIGKILL follows after these
  // 50 ms. EndProcess then gives false, hence the failure text.
  options.hang_up_limit = 50ms;  // the stand-in never ends on SIGTERM: any limit shows it
  PppDialer dialer(options);
  ASSERT_FALSE(dialer.IsOnline());
  ASSERT_EQ(dialer.DialUp("peer", "", {}), "");
  EXPECT_EQ(dialer.HangUp(), "HangUp failed: pppd did not end when asked");
  EXPECT_EQ(Events("term").size(), 1u);
  // A killed daemon runs no handler; the kernel closes its descriptor, and that removes the
  // interface.
  EXPECT_TRUE(WaitUntil([] { return PppInterfaces().empty(); })) << "killed, the link is gone";
  EXPECT_TRUE(pauses_.empty()) << "no pause after a failed hang-up";
}

}  // namespace
}  // namespace brivel

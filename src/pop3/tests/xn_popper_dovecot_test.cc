// TXnPopper against a real POP3 server: a private Dovecot on loopback, shared by the tests of
// this file (each test has a user and mailbox of its own). Skipped when Dovecot is not installed.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <memory>

#include "platform/os/files.h"
#include "platform/os/lines.h"
#include "pop3/tests/pop3_test_util.h"
#include "pop3/xn_popper.h"
#include "testsupport/dovecot_server.h"
#include "testsupport/mailbox_generator.h"
#include "testsupport/wait.h"

namespace brivel {
namespace {

using testing::Contains;
using testing::ElementsAre;
using testing::Not;

class DovecotTest : public testing::Test {
 protected:
  // One server start serves the whole suite. A failed start resets server_, so a null pointer
  // means "not running" wherever it is tested later, and start_error_ keeps the reason for the
  // message in SetUp.
  static void SetUpTestSuite() {
    if (testsupport::DovecotBinary().empty()) return;
    server_ = std::make_unique<testsupport::DovecotServer>();
    if (!server_->Start(&start_error_)) server_.reset();
  }
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override {
    // The skip comes before the check of server_, which is null in both cases: a missing binary
    // skips the test, a server that does not start fails it.
    if (testsupport::DovecotBinary().empty()) GTEST_SKIP() << "dovecot is not installed";
    ASSERT_NE(server_, nullptr) << start_error_;
    // Test names are unique within the suite, so no test sees another's mail although they share
    // the server.
    user_ = testing::UnitTest::GetInstance()->current_test_info()->name();
    ASSERT_TRUE(server_->AddUser(user_, "pw-" + user_));
    popper.Host = "127.0.0.1";
    popper.Port = server_->Port();
    popper.TimeOut = 5000;
    popper.UserName = user_;
    popper.Password = "pw-" + user_;
    log.Attach(popper);
  }

  void TearDown() override {
    // server_ is null after a failed start, and TearDown still runs then; the log path below needs
    // a live server.
    if (HasFailure() && server_) {
      for (const std::string& event : log.events) std::cerr << event << "\n";
      std::cerr << "dovecot log:\n" << ReadWholeFile(server_->Dir() + "/dovecot.log").value_or("");
    }
  }

  void Deliver(const std::string& text) { ASSERT_TRUE(server_->AddMessage(user_, text)); }
  // The messages in the user's maildir, as the server keeps them.
  size_t MailboxFiles() const {
    size_t count = 0;
    // A maildir holds newly delivered messages in "new" and moves them to "cur" once a session has
    // picked them up, so both count.
    for (const char* part : {"new", "cur"}) {
      std::error_code ec;
      // With the error_code a folder that cannot be opened counts as empty instead of throwing,
      // which suits a caller that polls.
      for (const auto& entry : std::filesystem::directory_iterator(server_->Dir() + "/mail/" + user_ + "/" + part, ec)) {
        count += entry.is_regular_file() ? 1 : 0;
      }
    }
    return count;
  }

  static std::unique_ptr<testsupport::DovecotServer> server_;
  static std::string start_error_;
  std::string user_;
  TXnPopper popper;
  EventLog log;
};

std::unique_ptr<testsupport::DovecotServer> DovecotTest::server_;
std::string DovecotTest::start_error_;

TEST_F(DovecotTest, ListsAndRetrievesByteForByte) {
  // The line with a single dot would end the reply early if it were not doubled on the way; the
  // other two show that exactly one dot is taken off again.
  const std::string dots = "Subject: dots\r\n\r\n.leading\r\n..two\r\n.\r\nend\r\n";
  const std::string big = testsupport::GenerateMessage(7, 3 << 20);
  Deliver(dots);
  Deliver(big);
  Deliver("Subject: lf only\n\nline\n");

  ASSERT_TRUE(popper.Login());
  ASSERT_EQ(popper.MessageCount, 3);
  EXPECT_EQ(popper.GetMessage(0)->Size, static_cast<int>(dots.size()));
  EXPECT_EQ(popper.GetMessage(1)->Size, static_cast<int>(big.size()));
  // 16 + 2 for the subject line, 2 for the empty line and 4 + 2 for "line" make 26, though only 23
  // bytes were delivered.
  EXPECT_EQ(popper.GetMessage(2)->Size, 26) << "listed with CR LF line ends";
  EXPECT_EQ(popper.TotalSize, static_cast<int64_t>(dots.size() + big.size() + 26));

  TextLines* text = popper.GetMessage(1)->Retrieve();
  ASSERT_NE(text, nullptr);
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both 3 MB texts on a difference.
  EXPECT_TRUE(text->Text() == big) << "the 3 MB message differs";
  EXPECT_EQ(popper.GetMessage(1)->HeaderLines, 8);
  // Each line that begins with a dot travels with a second one, and BytesReceived counts bytes as
  // they came. The check has to precede the next Retrieve, which adds to the same counter.
  int64_t doubled_dots = 0;
  for (const std::string_view line : *text) doubled_dots += line.starts_with('.');
  EXPECT_EQ(popper.BytesReceived, static_cast<int64_t>(big.size()) + doubled_dots);

  text = popper.GetMessage(0)->Retrieve();
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->Text(), dots);
  EXPECT_THAT(*popper.GetMessage(2)->Retrieve(), ElementsAre("Subject: lf only", "", "line"));
  EXPECT_TRUE(popper.Logout());
}

TEST_F(DovecotTest, TopFromTheServer) {
  Deliver("Subject: top\r\nFrom: a@b\r\n\r\n1\r\n2\r\n3\r\n4\r\n");
  ASSERT_TRUE(popper.Login());
  TXnPopperMessage& m = *popper.GetMessage(0);
  EXPECT_THAT(*m.Top(2), ElementsAre("Subject: top", "From: a@b", "", "1", "2"));
  // No full text is held to cut from, so the list fetched for two lines comes back unchanged even
  // when none are asked for.
  EXPECT_THAT(*m.Top(0), ElementsAre("Subject: top", "From: a@b", "", "1", "2"));
  EXPECT_EQ(popper.BytesReceived, 0);
  EXPECT_THAT(log.lines, Contains("top 1 2\r\n"));
  EXPECT_THAT(log.lines, Not(Contains("retr 1\r\n")));
  popper.Logout();
}

TEST_F(DovecotTest, DeletedMessageIsGoneAtTheNextLogin) {
  Deliver("Subject: one\r\n\r\n1\r\n");
  Deliver("Subject: two\r\n\r\n2\r\n");
  Deliver("Subject: three\r\n\r\n3\r\n");
  ASSERT_TRUE(popper.Login());
  ASSERT_EQ(popper.MessageCount, 3);
  // "DELE" only marks the message; the server removes it after "QUIT", so the Logout below is part
  // of the deletion.
  EXPECT_TRUE(popper.GetMessage(1)->Delete());
  EXPECT_TRUE(popper.Logout());
  popper.Clear();
  // Logout does not wait for the answer to "QUIT": the server removes the message on its own
  // time, and the next session must not begin before that.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return MailboxFiles() == 2; }));

  ASSERT_TRUE(popper.Login());
  ASSERT_EQ(popper.MessageCount, 2);
  // Numbers close up in the new session: the former third message now has index 1.
  EXPECT_EQ(popper.GetMessage(0)->Retrieve()->at(0), "Subject: one");
  EXPECT_EQ(popper.GetMessage(1)->Retrieve()->at(0), "Subject: three");
  popper.Logout();
}

TEST_F(DovecotTest, RefusedPassword) {
  Deliver("Subject: x\r\n\r\nx\r\n");
  popper.Password = "wrong";
  EXPECT_FALSE(popper.Login());
  ASSERT_FALSE(log.events.empty());
  EXPECT_EQ(log.events.back(), "fail 3 -ERR [AUTH] Authentication failed.\r\n");
  // The login stops at the refusal, so no listing is asked for.
  EXPECT_THAT(log.lines, Not(Contains("list\r\n")));
  // Searched as a substring, so the password would be found anywhere in a reported line.
  EXPECT_THAT(log.lines, Not(Contains(testing::HasSubstr("wrong"))));
  EXPECT_EQ(popper.MessageCount, 0);
  popper.Logout();
}

}  // namespace
}  // namespace brivel

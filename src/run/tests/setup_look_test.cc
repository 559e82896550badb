// The pieces of the look at a setup that need no server: where an ini key stands, the trace of a
// dialogue, the first-run hint.

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/testing/temp_dir.h"
#include "pop3/xn_popper.h"
#include "run/pop3_trace.h"
#include "run/pretend.h"
#include "run/setup_hints.h"

namespace brivel {
namespace {

using testing::TempDir;
using testing::WriteFile;

TEST(SetupKeyLines, FindsTheLineAReadTakes) {
  struct Case {
    std::string name, text;
    std::map<std::string, int> lines;
  };
  const std::vector<Case> cases = {
      {"crlf", "[Setup]\r\na=host\r\nU = anna\r\n", {{"a", 2}, {"u", 3}}},
      {"lone cr and lf", "[setup]\ra=host\n\nw=x\r", {{"a", 2}, {"w", 4}}},
      {"byte order mark", "\xEF\xBB\xBF[Setup]\na=host\n", {{"a", 2}}},
      {"first occurrence counts", "[Setup]\na=one\na=two\n", {{"a", 2}}},
      {"other sections and comments", "a=before\n[Other]\na=x\n[Setup]\n;a=no\nt=1\n", {{"t", 6}}},
      {"two Setup sections read as one", "[Setup]\na=1\n[X]\n[ SETUP ]\na=2\np=3\nHeader File=h\n",
       {{"a", 2}, {"p", 6}, {"header file", 7}}},
      {"a zero byte ends the text", std::string("[Setup]\na=1\n\0p=2\n", 17), {{"a", 2}}},
  };
  for (const Case& c : cases) EXPECT_EQ(SetupKeyLines(c.text), c.lines) << c.name;
}

TEST(PretendJob, TellsTheSourceOfEachSetting) {
  tsettings job;
  job.Host = "mail.example.org";
  job.Port = 110;
  job.User = "bob";
  job.Pass = "secret";
  job.StoreDir = "\\home\\anna\\mail\\";
  // StoreDir already ends in a backslash, so the joined path has two in a row; the h row below
  // must show them as one slash.
  job.HeaderFile = job.StoreDir + "\\headers.ini";
  job.TopLines = -1;
  job.Raw = 1;
  job.Maildir = "\\home\\anna\\Maildir";
  // u stands both in the ini file and in the job line, and the job line is named as its source. a,
  // w and maildir stand only in the ini file, raw only in the job line, and p and mime in neither,
  // which makes them defaults although job.Port is set.
  PretendSources sources{"\\etc\\brivel.ini", {{"a", 2}, {"w", 4}, {"u", 3}, {"maildir", 5}},
                         "/u:bob/s:\\home\\anna\\mail\\/raw:1/", "", ""};
  const std::string text = PretendJob(job, sources);
  // Cuts one row out of the report without its line end, so that ends_with looks at the source
  // column. A missing row gives an empty string, which fails those checks instead of throwing.
  const auto line = [&](const std::string& start) {
    const size_t at = text.find("  " + start);
    return at == std::string::npos ? std::string() : text.substr(at, text.find('\n', at) - at);
  };
  EXPECT_TRUE(line("a  server").ends_with("  /etc/brivel.ini:2")) << text;
  EXPECT_TRUE(line("u  user").ends_with("  job line")) << text;
  EXPECT_NE(line("w  password").find("  ***  "), std::string::npos) << text;
  EXPECT_TRUE(line("p  port").ends_with("  default")) << text;
  EXPECT_NE(line("h  headers index").find("/home/anna/mail/headers.ini"), std::string::npos) << text;
  // The settings with word names, their values where the letters' are.
  EXPECT_TRUE(line("raw  copy as received").ends_with("  job line")) << text;
  EXPECT_TRUE(line("maildir  Maildir").ends_with("  /etc/brivel.ini:5")) << text;
  EXPECT_TRUE(line("mime  MIME reading").ends_with("  default")) << text;
  EXPECT_EQ(line("maildir").find("/home/anna/Maildir"), line("a  server").find("mail.example.org")) << text;
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
}

// A trace fed as the component feeds it.
class TraceTest : public ::testing::Test {
 protected:
  // popper goes along with each call, so a test can change the password or the mechanism between
  // two lines of a dialogue.
  void Sent(const std::string& line) { trace.Traffic(popper, true, line); }
  void Received(const std::string& line) { trace.Traffic(popper, false, line); }
  TXnPopper popper;
  std::vector<std::string> lines;
  Pop3Trace trace{[this](const std::string& line) { lines.push_back(line); }};
};

TEST_F(TraceTest, PipelinedTextsAreCountedAndListingsCut) {
  Received("+OK ready\r\n");
  Sent("list\r\n");
  Received("+OK\r\n");
  // Two lines more than the trace lists: the first kListedLines appear one by one, the rest as [2
  // more lines] before the closing dot.
  for (int i = 1; i <= Pop3Trace::kListedLines + 2; ++i) Received(std::to_string(i) + " 10\r\n");
  Received(".\r\n");
  // Three commands go out before any reply, so the replies must be matched to them in order. The
  // first +OK opens the text of retr 1; the -ERR answers retr 2 and brings no text, so the +OK
  // after it belongs to dele 1.
  Sent("retr 1\r\n");
  Sent("retr 2\r\n");
  Sent("dele 1\r\n");
  Received("+OK\r\n");
  // The text is counted as received, line ends and doubled dot included: 18 + 2 + 6 = 26 octets.
  Received("Subject: private\r\n");
  Received("\r\n");
  Received("..dot\n");
  Received(".\r\n");
  Received("-ERR no such message\r\n");
  Received("+OK deleted\r\n");
  Sent("QUIT\r\n");
  Received("+OK bye\x1b[2J\r\n");
  std::vector<std::string> expected = {"S: +OK ready", "C: list", "S: +OK"};
  for (int i = 1; i <= Pop3Trace::kListedLines; ++i) expected.push_back("S: " + std::to_string(i) + " 10");
  const std::vector<std::string> rest = {"S: [2 more lines]",
                                         "S: .",
                                         "C: retr 1",
                                         "C: retr 2",
                                         "C: dele 1",
                                         "S: +OK",
                                         "S: [message text: 3 lines, 26 octets]",
                                         "S: .",
                                         "S: -ERR no such message",
                                         "S: +OK deleted",
                                         "C: QUIT",
                                         "S: +OK bye?[2J"};
  expected.insert(expected.end(), rest.begin(), rest.end());
  EXPECT_EQ(lines, expected);
}

TEST_F(TraceTest, SecretsOfTheSignInAreMasked) {
  popper.UserName = "anna";
  popper.Password = "secret";
  popper.Mechanism = SignInMechanism::kPlain;
  Sent("AUTH PLAIN\r\n");
  // What follows the plus of a challenge is masked, even when it is empty. The four stars sent
  // next come out as three, while the lone star that gives up the sign-in stays as it is.
  Received("+ \r\n");
  Sent("****\r\n");
  Received("+ eyJzdGF0dXMiOiI0MDEifQ==\r\n");
  Sent("*\r\n");
  // The 12 bytes are a zero, anna, a zero and secret (1 + 4 + 1 + 6), the form PLAIN sends, so an
  // echo of it would reveal the password.
  Received("-ERR [AUTH] failed for " + Base64Encode(std::string("\0anna\0secret", 12)) + "\r\n");
  popper.Mechanism = SignInMechanism::kUser;
  Sent("user anna\r\n");
  Received("+OK\r\n");
  Sent("pass ****\r\n");
  Received("-ERR secret or " + Base64Encode("secret") + " refused\r\n");
  EXPECT_EQ(lines, (std::vector<std::string>{"C: AUTH PLAIN", "S: + ***", "C: ***", "S: + ***", "C: *",
                                             "S: -ERR [AUTH] failed for ***", "C: user anna", "S: +OK", "C: pass ***",
                                             "S: -ERR *** or *** refused"}));
}

TEST(FirstRunHint, OnlyWithoutIniFileAndWithoutServer) {
  TempDir dir;
  const std::vector<std::string> places = {dir / "bin.ini", dir / "config/brivel/brivel.ini"};
  const std::string hint = FirstRunHint(places, {"/u:anna/"});
  EXPECT_TRUE(hint.starts_with("brivel: no ini file found (looked for " + places[0] + " and " + places[1] + ")"))
      << hint;
  EXPECT_EQ(FirstRunHint(places, {"/u:anna/", "/a:mail.example.org/"}), "");
  // An /a: without a value names no server, so the hint is still given.
  EXPECT_NE(FirstRunHint(places, {"/a:/u:anna/"}), "");
  // An empty file is enough to stop the hint: its presence counts, not what it sets.
  WriteFile(places[0], "");
  EXPECT_EQ(FirstRunHint(places, {"/u:anna/"}), "");
}

TEST(ReadablePasswordWarning, ForAPasswordOthersCanRead) {
  TempDir dir;
  struct Case {
    std::string name, text;
    bool ini;
    unsigned mode;
    bool warned;
  };
  // Either read bit is enough: 0640 opens the file to the group, 0604 to others. A w counts only
  // with a value and, in an ini file, only under Setup; in a command file a password in the second
  // line is found too.
  const std::vector<Case> cases = {
      {"ini readable by all", "[Setup]\r\na=host\r\nw=secret\r\n", true, 0644, true},
      {"ini readable by the group", "[setup]\nW = \"secret\"\n", true, 0640, true},
      {"ini private", "[Setup]\nw=secret\n", true, 0600, false},
      {"ini without password", "[Setup]\na=host\no=pass show mail\n", true, 0644, false},
      {"ini with an empty password", "[Setup]\nw=\"\"\n", true, 0644, false},
      {"w in another section", "[Other]\nw=secret\n", true, 0644, false},
      {"command file with a password", "/u:anna/\r\n/u:bob/w:secret/\r\n", false, 0604, true},
      {"command file without", "/u:anna/\r\n/u:bob/w:/\r\n", false, 0644, false},
  };
  for (const Case& c : cases) {
    const std::string path = dir / "file";
    WriteFile(path, c.text);
    // Set explicitly after the write, because the cases share one path and the mode of a newly
    // created file would depend on the umask.
    std::filesystem::permissions(path, static_cast<std::filesystem::perms>(c.mode));
    const std::string warning = ReadablePasswordWarning(path, c.ini);
    EXPECT_EQ(!warning.empty(), c.warned) << c.name << ": " << warning;
    if (c.warned) {
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", c.mode);
      EXPECT_EQ(warning, "brivel: warning: " + path + " holds a password (w) and other users can read it (mode " +
                             mode + "): chmod 600 " + path + ", or let a password command (o) give it\n");
    }
  }
  EXPECT_EQ(ReadablePasswordWarning(dir / "missing", true), "");
}

}  // namespace
}  // namespace brivel

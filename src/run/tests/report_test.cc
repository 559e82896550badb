// The run's report of its failures: the kinds of the log lines, the line on stderr and what the
// end of the run learns from it.

#include "run/report.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sysexits.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/os/clock.h"
#include "platform/os/file_system.h"
#include "platform/testing/fault_file_system.h"
#include "platform/testing/temp_dir.h"
#include "run/exit_status.h"
#include "run/stderr_report.h"
#include "run/tests/run_testing.h"

namespace brivel {
namespace {

using testing::LogEntries;
using testing::ReadFile;
using testing::TempDir;

// Pins down what the run makes of a failure's text: an exit status, a line for stderr and an entry
// in the log file. The first table feeds texts to ExitStatusOf, the second feeds a context and a
// failure to FailureLine. The RunReport tests join the two: SetContext names the job, Log passes
// each failure to the log file and the reporter, and the first failure's status is what ExitCode
// may later give. RecordingReporter keeps the lines in memory, while the last test sends them
// through StderrReporter to a real descriptor.
struct KindCase {
  const char* name;
  std::string text;
  int status;
};

class LogLineKind : public ::testing::TestWithParam<KindCase> {};

// The text goes in whole, with its line end and any detail such as a path or a line number, so a
// kind must be found although part of its text varies. A status of 0 means that the text is of no
// known kind.
TEST_P(LogLineKind, GivesTheExitStatusOfItsKind) { EXPECT_EQ(ExitStatusOf(GetParam().text), GetParam().status); }

// The code in front does not settle the status: the two texts under 13 give EX_CANTCREAT and
// EX_SOFTWARE, and several texts without a code have a status too. GoogleTest builds the test
// names from the case names, so a new case needs a unique one made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Lines, LogLineKind,
    ::testing::Values(
        KindCase{"Cancel", "1\tCancel by user\r\n", EX_TEMPFAIL},
        KindCase{"IniProblem", "2\tProblem while reading ini-file\r\n", EX_SOFTWARE},
        KindCase{"ConnectionFailed", "6\tConnection failed\r\n", EX_UNAVAILABLE},
        KindCase{"InvalidHost", "7\tInvalid Host\r\n", EX_NOHOST},
        KindCase{"StoreFailed", "13\tError while decoding message\r\n", EX_CANTCREAT},
        KindCase{"Abnormal", "13\tAbnormal program termination\r\n", EX_SOFTWARE},
        KindCase{"IniMemoryAtLine", "2\tMemoryproblem while reading ini-file at line 4\r\n", EX_SOFTWARE},
        KindCase{"ConnectionLost", "15\tConnection to the server lost\r\n", EX_UNAVAILABLE},
        KindCase{"UnexpectedData", "16\tUnexpected data from the server\r\n", EX_PROTOCOL},
        KindCase{"QuitNotConfirmed", "17\tThe server did not confirm QUIT\r\n", EX_PROTOCOL},
        KindCase{"SizeDiffers", "18\tMessage size differs from the listing, kept on the server\r\n", EX_PROTOCOL},
        KindCase{"UniqueIdReused", "19\tUnique id of a stored message given to another message\r\n", EX_PROTOCOL},
        KindCase{"MessageIdReused", "20\tMessage-ID of a stored message on another text, stored as a new message\r\n",
                 EX_DATAERR},
        KindCase{"RawCopyFailed", "21\tError while writing the message as received, kept on the server\r\n",
                 EX_CANTCREAT},
        KindCase{"MaildirFailed", "22\tError while delivering into the Maildir, kept on the server\r\n", EX_CANTCREAT},
        KindCase{"MaildirNeedsWholeMessages", "24\tMaildir delivery needs whole messages, job not run\r\n", EX_USAGE},
        KindCase{"CommandFileUnreadable", "28\tError while reading commandline/file\r\n", EX_NOINPUT},
        KindCase{"TlsHandshake", "30\tTLS handshake failed: wrong version number\r\n", EX_UNAVAILABLE},
        KindCase{"CertificateNotTrusted", "31\tServer certificate not trusted: certificate has expired\r\n", EX_UNAVAILABLE},
        KindCase{"StlsRefused", "32\tServer refused STLS\r\n", EX_UNAVAILABLE},
        KindCase{"DataBeforeHandshake", "33\tUnexpected data before the TLS handshake\r\n", EX_UNAVAILABLE},
        KindCase{"CertificateFileUnreadable", "34\tCan't read the certificate file /etc/ca.pem\r\n", EX_NOINPUT},
        KindCase{"PasswordCommand", "35\tPassword command failed: pass\r\n", EX_NOPERM},
        KindCase{"OAuth2Refused", "36\tOAuth2 sign-in refused: 401\r\n", EX_NOPERM},
        KindCase{"SignInNeedsTls", "37\tSign-in needs TLS\r\n", EX_USAGE},
        KindCase{"StorageInUse", "38\tStorage folder in use by another run\r\n", EX_TEMPFAIL},
        KindCase{"BadOption", "41\tError in commandline 3\r\n", EX_USAGE},
        KindCase{"FollowUpMissing", "56\tFailed to run program x\r\n", EX_UNAVAILABLE},
        KindCase{"Timeout", "77\tTimeout\r\n", EX_TEMPFAIL},
        KindCase{"NoCommandFile", "78\tCan't find the specified commandfile\r\n", EX_NOINPUT},
        KindCase{"Download", "92\tError while downloading a message\r\n", EX_UNAVAILABLE},
        KindCase{"NoDialUp", "Can't dial ISP!\r\n", EX_UNAVAILABLE},
        KindCase{"Login", "Error in login, problem with mailserver, probably to low timeout setting\r\n",
                 EX_UNAVAILABLE},
        KindCase{"RegisterUnreadable", "Error while reading the uid-list /m/uids.dat\r\n", EX_IOERR},
        KindCase{"Register", "Error while saving the uid-list /m/uids.dat\r\n", EX_CANTCREAT},
        KindCase{"StoreNotOnDisk", "Error while writing the stored messages to disk, nothing deleted on the server\r\n",
                 EX_CANTCREAT},
        KindCase{"UserCanceled", "User canceled\r\n", EX_TEMPFAIL},
        KindCase{"ControlInUserName", "Invalid character in user name\r\n", EX_USAGE},
        KindCase{"ListFormat", "ListFormat error\r\n", EX_SOFTWARE},
        KindCase{"ServerReplyIsUnknownByItself", "-ERR [AUTH] Authentication failed.\r\n", 0},
        KindCase{"CodeTenIsNotCodeOne", "10\tsomething\r\n", 0},
        // A code alone is no entry: the text is.
        KindCase{"AnotherTextUnderACode", "15\tsomething else\r\n", 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The table above runs as the suite Lines/LogLineKind, so this plain test under the bare name is a
// suite of its own and does not use the fixture class.
TEST(LogLineKind, RefusalsOfTheSignInAreRefusedSignIns) {
  EXPECT_EQ(RefusalExitStatus(2), EX_NOPERM);
  EXPECT_EQ(RefusalExitStatus(3), EX_NOPERM);
  EXPECT_EQ(RefusalExitStatus(1), EX_UNAVAILABLE);
  EXPECT_EQ(RefusalExitStatus(10), EX_UNAVAILABLE);
  // A second argument of 0 means that the caller gave no status, so the text is looked up; as that
  // gives 0 as well, EX_SOFTWARE is the fallback.
  EXPECT_EQ(ExitStatusFor("-ERR x\r\n", 0), EX_SOFTWARE) << "unknown and not given: other";
  // By its text alone this line would be EX_UNAVAILABLE, as in the table; a status given by the
  // caller wins over it.
  EXPECT_EQ(ExitStatusFor("6\tConnection failed\r\n", EX_NOPERM), EX_NOPERM) << "the caller knows better";
}

// The cases fill these fields by position: a context is job number, host, port and user, a failure
// is its text and then a detail. Reordering the fields of either type would change or break the
// cases.
struct LineCase {
  const char* name;
  FailureContext where;
  Failure failure;
  std::string line;
};

class StderrLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(StderrLine, NamesTheJobItsServerAndUserAndTheReason) {
  EXPECT_EQ(FailureLine(GetParam().where, GetParam().failure), GetParam().line);
}

// Parts that are not set drop out of the line: no user leaves "(::1:995)", no host leaves "job 3",
// and no job number leaves just the reason. The line end goes and the tab after a code becomes a
// space, but control characters inside a server's reply are spelled out, so its tab turns into the
// four characters \x09 and an escape sequence cannot act on a terminal.
INSTANTIATE_TEST_SUITE_P(
    Cases, StderrLine,
    ::testing::Values(
        LineCase{"CodeAndDetail",
                 {1, "127.0.0.1", 110, "anna"},
                 {"Error in login, problem with mailserver, probably to low timeout setting\r\n",
                  "cannot connect to 127.0.0.1:110: Connection refused"},
                 "brivel: job 1 (anna at 127.0.0.1:110): Error in login, problem with mailserver, probably to low "
                 "timeout setting (cannot connect to 127.0.0.1:110: Connection refused)\n"},
        LineCase{"NumberedLine", {2, "::1", 995, ""}, {"7\tInvalid Host\r\n"}, "brivel: job 2 (::1:995): 7 Invalid Host\n"},
        LineCase{"BeforeAnyJob", {}, {"78\tCan't find the specified commandfile\r\n", "/x/jobs.txt"},
                 "brivel: 78 Can't find the specified commandfile (/x/jobs.txt)\n"},
        LineCase{"JobWithoutItsOptions", {3}, {"41\tError in commandline 3\r\n"},
                 "brivel: job 3: 41 Error in commandline 3\n"},
        LineCase{"ServerReplyWithControlCharacters",
                 {1, "h", 110, "u"},
                 {"-ERR \x1b]0;owned\x07 no\tway\r\n", "the server refused the password"},
                 "brivel: job 1 (u at h:110): -ERR \\x1b]0;owned\\x07 no\\x09way (the server refused the password)\n"},
        LineCase{"TextWithoutLineEnd", {}, {"FAIL"}, "brivel: FAIL\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StderrLine, LongServerRepliesAreCut) {
  // The reply alone is over 5000 bytes, so the limit of 600 can hold only if the text is
  // shortened. The newline must survive the cut, or the next failure would run on in the same
  // line.
  const std::string line = FailureLine({}, {"-ERR " + std::string(5000, 'x') + "\r\n"});
  EXPECT_LT(line.size(), 600u);
  EXPECT_EQ(line.back(), '\n');
}

// Formats through FailureLine, so the tests compare the finished text and not the raw failure.
// Report is noexcept: an exception from push_back would end the test program.
class RecordingReporter : public FailureReporter {
 public:
  void Report(const FailureContext& where, const Failure& failure) noexcept override {
    lines.push_back(FailureLine(where, failure));
  }
  std::vector<std::string> lines;
};

TEST(RunReport, LogsEveryFailureReportsItAndKeepsTheFirstKind) {
  TempDir dir;
  PosixFileSystem fs;
  const SystemClock clock{};
  RunReport report(fs, clock);
  RecordingReporter reporter;
  report.SetReporter(&reporter);
  EXPECT_EQ(report.FirstExitStatus(), 0);
  // Set once, the context holds for the failures logged after it; Log itself is given no job.
  report.SetContext({1, "mail", 110, "anna"});
  report.Log(dir / "run.log", {"7\tInvalid Host\r\n"});
  report.Log(dir / "run.log", {"Error in login, problem with mailserver, probably to low timeout setting\r\n"});
  // With no file name this failure can reach only the reporter, which is why three lines are
  // reported below but the log holds two entries.
  report.Log("", {"77\tTimeout\r\n"});
  EXPECT_EQ(LogEntries(dir / "run.log"),
            (std::vector<std::string>{"7\tInvalid Host\r\n",
                                      "Error in login, problem with mailserver, probably to low timeout setting\r\n"}))
      << "the log keeps exactly its texts";
  // Stops the test on a wrong count, as the next line reads the first element.
  ASSERT_EQ(reporter.lines.size(), 3u) << "a failure without a log file is reported all the same";
  EXPECT_EQ(reporter.lines[0], "brivel: job 1 (anna at mail:110): 7 Invalid Host\n");
  // The later failures have other statuses, EX_UNAVAILABLE and EX_TEMPFAIL, so this shows that
  // neither of them replaces the first.
  EXPECT_EQ(report.FirstExitStatus(), EX_NOHOST);
  EXPECT_EQ(report.ExitCode(), 0) << "only when asked for";
  report.SetExitStatus(true);
  EXPECT_EQ(report.ExitCode(), EX_NOHOST);
  EXPECT_FALSE(report.EntryLost()) << "an empty log file name loses nothing: the job asked for no log";
}

TEST(RunReport, AnEntryThatCannotBeWrittenIsNotedAndReportedAllTheSame) {
  TempDir dir;
  PosixFileSystem posix;
  testing::FaultFileSystem full(posix);
  // The folder of full.log exists, so in this case the entry is lost through the ENOSPC error and
  // not through a bad path.
  full.FailAt(testing::kFaultWrite, 1, ENOSPC, true);
  const SystemClock clock{};
  const struct {
    const char* name;
    // A reference lets the plain and the failing file system share one table; both are declared
    // before it and so outlive it.
    FileSystem& fs;
    std::string log_file;
  } cases[] = {
      {"no such folder", posix, dir / "missing/run.log"},
      {"disk full", full, dir / "full.log"},
  };
  for (const auto& c : cases) {
    // A fresh report for each case, since a lost entry and the first status stay noted in the
    // object and would let the second case pass on the first one's result.
    RunReport report(c.fs, clock);
    RecordingReporter reporter;
    report.SetReporter(&reporter);
    // The third field is the failure's own exit status, here the same one that the table gives for
    // this text.
    report.Log(c.log_file, {"6\tConnection failed\r\n", "", EX_UNAVAILABLE});
    EXPECT_TRUE(report.EntryLost()) << c.name;
    EXPECT_EQ(report.FirstExitStatus(), EX_UNAVAILABLE) << c.name;
    EXPECT_EQ(reporter.lines.size(), 1u) << c.name;
  }
}

TEST(StderrReporter, WritesOneLinePerFailure) {
  TempDir dir;
  const std::string path = dir / "stderr.txt";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  {
    // The inner block ends the reporter while its descriptor is still open, and the file is read
    // only after both are finished.
    StderrReporter reporter(fd);
    reporter.Report({1, "h", 1, "u"}, {"6\tConnection failed\r\n"});
    reporter.Report({1, "h", 1, "u"}, {"77\tTimeout\r\n"});
  }
  ::close(fd);
  // The descriptor is a regular file, so the expected text is byte for byte what a redirected
  // stderr would hold.
  EXPECT_EQ(ReadFile(path), "brivel: job 1 (u at h:1): 6 Connection failed\nbrivel: job 1 (u at h:1): 77 Timeout\n")
      << "no terminal: no control sequences";
}

}  // namespace
}  // namespace brivel

/*
 * Checks how option text becomes the settings of a run and of its jobs. TextOption and
 * NumberOption are tried alone on single lines; the other tests write an ini file, build a
 * Settings with an argument string, and let ReadSettings fill DefaultSettings and the list of job
 * lines. ReadJobOptions(k) then fills JobSettings for the zero-based line k from those defaults
 * and the line's own options, so ReadSettings has to come first. A refused value shows as a false
 * return and mostly as a numbered entry in whichever log file is known by then, which is why many
 * tests end by reading a log.
 */
#include "run/settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

#include "platform/os/files.h"
#include "platform/os/paths.h"
#include "platform/os/clock.h"
#include "platform/testing/temp_dir.h"
#include "run/tests/run_testing.h"

namespace brivel {
namespace {

using testing::JobPath;
using testing::LogEntries;

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// A value runs from the colon to the next "/" or the end of the line. Colons and backslashes
// inside it are kept, as in "c:\mail\anna\", while blanks and control characters around it are cut
// off: ": \t host \x01/" gives "host".
TEST(TextOption, Rules) {
  struct Case {
    const char* line;
    char letter;
    const char* expected;
  } cases[] = {
      {"/a:mailhost/u:anna/", 'a', "mailhost"},
      {"/a:mailhost/u:anna/", 'u', "anna"},
      {"/u:anna/u:bob/", 'u', "anna"},   // the first occurrence counts
      {"/U:bob/", 'u', "default"},       // exact letter case
      {"/a:host", 'a', "host"},          // no closing slash at the end of the line
      {"junk /a: \t host \x01/ more", 'a', "host"},
      {"/s:/", 's', ""},                 // present but empty is not the default
      {"/s:c:\\mail\\anna\\", 's', "c:\\mail\\anna\\"},
      {"", 'a', "default"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TextOption(c.line, c.letter, "default"), c.expected) << c.line;
  }
  // An overlong value is cut, not refused: of the 12000 characters after "/a:" 9999 remain.
  std::string long_line = "/a:" + std::string(12000, 'x');
  EXPECT_EQ(TextOption(long_line, 'a', "").size(), 9999u);
}

// Three cases lie close together: a missing option gives the default, an empty one gives 0, and
// text that is not a whole decimal number throws. Blanks are allowed around the number but not
// inside it.
TEST(NumberOption, Rules) {
  EXPECT_EQ(NumberOption("/t: 30000 /", 't', 5000), 30000);
  EXPECT_EQ(NumberOption("/t:/", 't', 5000), 0);
  EXPECT_EQ(NumberOption("/x:1/", 't', 5000), 5000);
  EXPECT_EQ(NumberOption("/t:-1/", 't', 5), -1);
  EXPECT_EQ(NumberOption("/t:+7/", 't', 5), 7);
  EXPECT_EQ(NumberOption("/t:2147483647/", 't', 5), 2147483647);
  // 2147483648 is one more than the largest 32-bit signed value accepted above, and it is refused
  // rather than wrapped or clamped. Hexadecimal is refused here too, although the ini file takes
  // it (see t=0x1388 in IniValuesAndJobOverrides).
  for (const char* bad : {"/t:30s/", "/t:abc/", "/t:2147483648/", "/t:0x10/", "/t:+-1/", "/t:1 2/", "/t:-/"}) {
    EXPECT_THROW(NumberOption(bad, 't', 5), OptionError) << bad;
  }
}

// Each test gets its own folder holding the ini file and the program's log, so entries found in a
// log come from that test alone.
class SettingsTest : public ::testing::Test {
 protected:
  // Only names the two files. Neither has to exist: a missing ini file means built-in defaults,
  // and the log appears with its first entry.
  SettingsFiles Files() const { return {dir / "brivel.ini", dir / "brivel.log"}; }
  // Calling it again replaces the whole ini file, which lets one test build several Settings from
  // different contents.
  void Ini(const std::string& body) { WriteFile(dir / "brivel.ini", body); }
  TempDir dir;
  PosixFileSystem fs;
  const SystemClock clock{};
  // Members are built in the order they are declared, and report is built from fs and clock, so it
  // has to stay below them.
  RunReport report{fs, clock};
};

TEST_F(SettingsTest, NoIniNoArgumentsGivesOneJobWithDefaults) {
  Settings s(Files(), "", fs, report);
  ASSERT_TRUE(s.ReadSettings());
  // Compares addresses, not values: the record in force is DefaultSettings after ReadSettings and
  // JobSettings once a job has been read.
  EXPECT_EQ(s.CurrentSettings(), &s.DefaultSettings);
  ASSERT_TRUE(s.ReadJobOptions(0));
  EXPECT_EQ(s.CurrentSettings(), &s.JobSettings);
  const tsettings& j = s.JobSettings;
  EXPECT_EQ(j.Host, "");
  EXPECT_EQ(j.Port, 110);
  EXPECT_EQ(j.TimeOut, 5000);
  EXPECT_EQ(j.TopLines, -1);
  EXPECT_EQ(j.StoreDir, ".\\");
  // The doubled backslash is expected: the default is the storage prefix ".\" followed by
  // "\headers.ini", joined without looking for a separator already there.
  EXPECT_EQ(j.HeaderFile, ".\\\\headers.ini");
  EXPECT_EQ(j.LogFile, dir / "brivel.log");
  EXPECT_EQ(j.ShowCancel, 1);
  EXPECT_EQ(j.OptionV, 1);
  EXPECT_EQ(j.OptionM, "Brivel");
  // The header index belongs to a job; the defaults never carry one here.
  ASSERT_NE(j.HeaderIndex, nullptr);
  EXPECT_EQ(s.DefaultSettings.HeaderIndex, nullptr);
  // An empty argument string still makes one job, number 0. Asking for the next one returns false
  // as the end of the list, and unlike a bad option this writes no log entry.
  EXPECT_FALSE(s.ReadJobOptions(1));
  EXPECT_EQ(s.JobSettings.Port, 110) << "the last job's values stay";
  EXPECT_FALSE(std::filesystem::exists(dir / "brivel.log"));
}

TEST_F(SettingsTest, IniValuesAndJobOverrides) {
  // Each line tries a reading rule: the section name in another letter case, blanks around key and
  // value, quotes taken off, and a hexadecimal number, 0x1388 being 5000.
  Ini("[setup]\r\n a = mailhost \r\nu=\"anna\"\r\nw=secret\r\nt=0x1388\r\np=abc\r\nb=0\r\n"
      "e=3\r\nd=1\r\nI=0123\r\nv=7\r\n");
  Settings s(Files(), "/u:bob/p:995/", fs, report);
  ASSERT_TRUE(s.ReadSettings());
  const tsettings& d = s.DefaultSettings;
  EXPECT_EQ(d.Host, "mailhost");
  EXPECT_EQ(d.User, "anna");
  EXPECT_EQ(d.TimeOut, 5000);
  // A number that cannot be read in the ini file falls back to the built-in value, here 110 for
  // "abc". The same text on a job line makes the job fail, as
  // BadIntegerOptionGoesToTheLogKnownAtThatMoment shows.
  EXPECT_EQ(d.Port, 110);
  EXPECT_EQ(d.ShowCancel, 0);
  EXPECT_EQ(d.OptionV, 1);
  EXPECT_EQ(d.TopLines, 3);
  // This value is text, so its leading zero survives.
  EXPECT_EQ(d.DialNumber, "0123");
  ASSERT_TRUE(s.ReadJobOptions(0));
  const tsettings& j = s.JobSettings;
  // The job line names only u and p; everything else, such as the password and host, comes from
  // the ini file.
  EXPECT_EQ(j.User, "bob");
  EXPECT_EQ(j.Pass, "secret");
  EXPECT_EQ(j.Host, "mailhost");
  EXPECT_EQ(j.Port, 995);
  EXPECT_EQ(j.DeleteAfter, 1);
}

TEST_F(SettingsTest, CommandFileLineEnds) {
  // CR LF, a lone LF and a lone CR each end a line, and the last line needs no end. The LF after
  // the first CR LF therefore makes an empty line, which counts as a job.
  WriteFile(dir / "jobs.txt", "/u:anna/\r\n\n/u:bob/\r/u:carl/");
  Ini("[Setup]\r\nu=ini-user\r\n");
  // With /f: given, the other options of the argument string do not reach the jobs: "ignored"
  // turns up nowhere below.
  Settings s(Files(), "/f:" + JobPath(dir / "jobs.txt") + "/u:ignored/", fs, report);
  ASSERT_TRUE(s.ReadSettings());
  ASSERT_EQ(s.JobLines.size(), 4u);
  std::vector<std::string> users;
  for (int k = 0; s.ReadJobOptions(k); ++k) users.push_back(s.JobSettings.User);
  // The empty second line yields "ini-user", not "anna": each job starts again from the defaults
  // and not from the job before it.
  EXPECT_EQ(users, (std::vector<std::string>{"anna", "ini-user", "bob", "carl"}));
}

TEST_F(SettingsTest, EmptyStoragePrefixIsTheCurrentFolder) {
  Ini("[Setup]\r\ns=\r\n");
  // The first job inherits the empty prefix from the ini file, the second states it itself.
  // TextOption returns "" for "/s:/", so the change to ".\" has to happen after the option is
  // read.
  WriteFile(dir / "jobs.txt", "/u:anna/\r\n/s:/u:bob/\r\n");
  Settings s(Files(), "/f:" + JobPath(dir / "jobs.txt") + "/", fs, report);
  ASSERT_TRUE(s.ReadSettings());
  EXPECT_EQ(s.DefaultSettings.StoreDir, ".\\");
  EXPECT_EQ(s.DefaultSettings.HeaderFile, ".\\\\headers.ini");
  for (int k = 0; k < 2; ++k) {
    ASSERT_TRUE(s.ReadJobOptions(k));
    EXPECT_EQ(s.JobSettings.StoreDir, ".\\") << k;
    EXPECT_EQ(s.JobSettings.HeaderFile, ".\\\\headers.ini") << k;
  }
}

TEST_F(SettingsTest, ProgramFilesAreThoseOfTheRunAndOfEveryJob) {
  Ini("[Setup]\r\nl=" + (dir / "default.log") + "\r\n");
  WriteFile(dir / "jobs.txt",
            "/u:anna/j:r1.txt/r:\\bin\\notify one two/\r\n/s:\\mail\\/l:two.log/h:i2.ini/x:stls/k:ca.pem/\r\n");
  Settings s(Files(), "/f:" + JobPath(dir / "jobs.txt") + "/", fs, report);
  ASSERT_TRUE(s.ReadSettings());
  ASSERT_TRUE(s.ReadJobOptions(0));
  // Only job 0 has been read, yet the list must already hold the files of the second line, such as
  // two.log and ca.pem.
  const std::vector<std::string> files = s.ProgramFiles()->Paths();
  EXPECT_EQ(s.ProgramFiles(), s.ProgramFiles()) << "made once, shared by the jobs";
  // Of the follow-up command "\bin\notify one two" only the program counts, up to the first blank.
  // Files derived from a storage prefix are listed as well: the register, its journal, the lock
  // and the header index.
  for (const std::string& file :
       {dir / "brivel.ini", dir / "brivel.log", dir / "default.log", JobPath(dir / "jobs.txt"), ProgramPath(),
        std::string("r1.txt"), std::string("\\bin\\notify"), std::string(".\\uids.dat"),
        std::string(".\\uids.journal"), std::string(".\\\\brivel.lock"), std::string(".\\\\headers.ini"),
        std::string("two.log"), std::string("\\mail\\uids.dat"), std::string("i2.ini"), std::string("ca.pem")}) {
    EXPECT_NE(std::find(files.begin(), files.end(), file), files.end()) << file;
  }
}

TEST_F(SettingsTest, ALargeIniFileGetsNoFileBesideIt) {
  // Comments make it large: 1 MiB and more is where ini writers keep a layout beside a file.
  std::string body = "[Setup]\r\nu=anna\r\n";
  while (body.size() < (size_t{3} << 20) / 2) body += "; " + std::string(100, 'c') + "\r\n";
  // The loop stops once the text reaches 3 * 1048576 / 2 = 1572864 bytes, well above the 1 MiB
  // mark.
  Ini(body + "[Other]\r\nk=1\r\n");
  {
    // The inner block destroys the Settings before the folder is listed, so a file written as late
    // as its destructor would be noticed too.
    Settings s(Files(), "", fs, report);
    ASSERT_TRUE(s.ReadSettings());
    ASSERT_TRUE(s.ReadJobOptions(0));
    EXPECT_EQ(s.JobSettings.User, "anna");
  }
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"brivel.ini"});
}

TEST_F(SettingsTest, MissingCommandFileIsLoggedBesideTheProgram) {
  Ini("[Setup]\r\nl=" + (dir / "other.log") + "\r\n");
  Settings s(Files(), "/f:" + JobPath(dir / "jobs.txt") + "/", fs, report);
  EXPECT_FALSE(s.ReadSettings());
  // The entry goes to the program's own log even though the ini file names another one with l.
  EXPECT_EQ(LogEntries(dir / "brivel.log"),
            std::vector<std::string>{"78\tCan't find the specified commandfile\r\n"});
  EXPECT_FALSE(std::filesystem::exists(dir / "other.log"));
}

TEST_F(SettingsTest, BadIntegerOptionGoesToTheLogKnownAtThatMoment) {
  // l is read before t: the first job's own log gets the line.
  WriteFile(dir / "jobs.txt", "/l:" + JobPath(dir / "job1.log") + "/t:30s/\r\n");
  Settings s1(Files(), "/f:" + JobPath(dir / "jobs.txt") + "/", fs, report);
  ASSERT_TRUE(s1.ReadSettings());
  EXPECT_FALSE(s1.ReadJobOptions(0));
  // The entry counts lines from 1, so job 0 is reported as "commandline 1".
  EXPECT_EQ(LogEntries(dir / "job1.log"), std::vector<std::string>{"41\tError in commandline 1\r\n"});

  // p is read before l: on the first line no log file is known yet, on the second the first
  // job's log file gets it.
  WriteFile(dir / "jobs2.txt", "/p:abc/\r\n");
  Settings s2(Files(), "/f:" + JobPath(dir / "jobs2.txt") + "/", fs, report);
  ASSERT_TRUE(s2.ReadSettings());
  // The job fails with no entry at all, since p is refused before any log file is in force for it.
  EXPECT_FALSE(s2.ReadJobOptions(0));
  EXPECT_FALSE(std::filesystem::exists(dir / "brivel.log"));

  WriteFile(dir / "jobs3.txt", "/l:" + JobPath(dir / "first.log") + "/\r\n/p:abc/l:" + (dir / "second.log") + "/\r\n");
  Settings s3(Files(), "/f:" + JobPath(dir / "jobs3.txt") + "/", fs, report);
  ASSERT_TRUE(s3.ReadSettings());
  ASSERT_TRUE(s3.ReadJobOptions(0));
  // When p fails, JobSettings still holds first.log from the job before, because the line's own l
  // has not been read yet.
  EXPECT_FALSE(s3.ReadJobOptions(1));
  EXPECT_EQ(LogEntries(dir / "first.log"), std::vector<std::string>{"41\tError in commandline 2\r\n"});
  EXPECT_FALSE(std::filesystem::exists(dir / "second.log"));
}

// 32 pairs of hex digits joined by colons, 32 * 2 + 31 = 95 characters. The mixed letter case
// matters: the tests expect the text back unchanged.
const char kFingerprint[] = "AB:CD:EF:01:23:45:67:89:ab:cd:ef:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:ab:cd:ef:01:23:45:67:89";

// x and y from the ini and from job lines, the mode by the port when x is empty; a value that is
// not understood fails (41 on a job line, 2 in the ini) rather than fall back to less protection.
TEST_F(SettingsTest, TlsSettings) {
  Ini(std::string("[Setup]\r\nx=STLS\r\nk=") + (dir / "ca.pem") + "\r\ny=" + kFingerprint + "\r\n");
  WriteFile(dir / "jobs.txt",
            "\r\n"                                             // the ini's
            "/x:/p:995/k:/y:/\r\n"                             // by the port: tls
            "/x:/p:110/k:/y:/\r\n"                             // by the port: none
            "/x:tls/p:110/k:\\etc\\ca.pem/\r\n"
            "/x:none/p:995/\r\n"
            "/x:ssl/\r\n");
  Settings s(Files(), "/f:" + JobPath(dir / "jobs.txt") + "/", fs, report);
  ASSERT_TRUE(s.ReadSettings());
  // The mode word is accepted in any letter case and kept in lower case.
  EXPECT_EQ(s.DefaultSettings.Tls, "stls");
  struct Expected {
    TlsMode mode;
    std::string ca_file, fingerprint;
  };
  // An empty option on a job line clears the ini's value, as in the second and third jobs, while
  // an option left out inherits it. An explicit x beats the port: the fourth job uses TLS on 110,
  // the fifth none on 995. That last one may keep its inherited certificate file and fingerprint
  // because "none" was asked for in words.
  const std::vector<Expected> jobs = {{TlsMode::kStls, dir / "ca.pem", kFingerprint},
                                      {TlsMode::kTls, "", ""},
                                      {TlsMode::kNone, "", ""},
                                      {TlsMode::kTls, "\\etc\\ca.pem", kFingerprint},
                                      {TlsMode::kNone, dir / "ca.pem", kFingerprint}};
  for (size_t k = 0; k < jobs.size(); ++k) {
    ASSERT_TRUE(s.ReadJobOptions(static_cast<int>(k))) << k;
    EXPECT_EQ(JobTlsMode(s.JobSettings), jobs[k].mode) << k;
    EXPECT_EQ(s.JobSettings.CaFile, jobs[k].ca_file) << k;
    EXPECT_EQ(s.JobSettings.Fingerprint, jobs[k].fingerprint) << k;
  }
  EXPECT_FALSE(s.ReadJobOptions(5));
  EXPECT_EQ(LogEntries(dir / "brivel.log"), std::vector<std::string>{"41\tError in commandline 6\r\n"});

  // Without x anywhere a job talks as it always did, and on port 995 with TLS.
  Ini("[Setup]\r\np=995\r\n");
  Settings plain(Files(), "/p:110/", fs, report);
  ASSERT_TRUE(plain.ReadSettings());
  // The defaults resolve to TLS through port 995, but the mode is worked out for each record: the
  // job changes only the port to 110 and gets none.
  EXPECT_EQ(JobTlsMode(plain.DefaultSettings), TlsMode::kTls);
  ASSERT_TRUE(plain.ReadJobOptions(0));
  EXPECT_EQ(JobTlsMode(plain.JobSettings), TlsMode::kNone);
}

TEST_F(SettingsTest, BadTlsValues) {
  const std::string fingerprint = kFingerprint;
  // A certificate file or a fingerprint for a job in the clear (no x, not port 995) would leave
  // the password unprotected while the user thinks the server is checked.
  for (const std::string& option : {std::string("/p:110/k:ca.pem/"), "/x:/y:" + fingerprint + "/"}) {
    // An empty ini file leaves x unset and the port at 110, so only the option under test decides.
    Ini("");
    Settings s(Files(), option, fs, report);
    ASSERT_TRUE(s.ReadSettings());
    EXPECT_FALSE(s.ReadJobOptions(0)) << option;
  }
  // Mode words are matched whole, so "starttls" does not pass for "stls". The fingerprints have 31
  // pairs, 33 pairs, and a last group of "8zz", because cutting at 94 characters leaves the 8 of
  // the final pair in place.
  for (const std::string& option : {std::string("/x:yes/"), std::string("/x:starttls/"), "/y:" + fingerprint.substr(3) + "/",
                                    "/y:" + fingerprint + ":00/", "/y:" + fingerprint.substr(0, 94) + "zz/"}) {
    Ini("");
    Settings s(Files(), option, fs, report);
    ASSERT_TRUE(s.ReadSettings());
    EXPECT_FALSE(s.ReadJobOptions(0)) << option;

    // The same value in the ini: no job runs.
    const std::string key = option.substr(1, 1), value = option.substr(3, option.size() - 4);
    // The option is taken apart by position: "/x:yes/" has 7 characters, so the key is the one at
    // index 1 and the value the 7 - 4 = 3 characters from index 3. The l line gives the failure a
    // log of its own, apart from the job-line failures.
    Ini("[Setup]\r\nl=" + (dir / "ini.log") + "\r\n" + key + "=" + value + "\r\n");
    Settings from_ini(Files(), "", fs, report);
    EXPECT_FALSE(from_ini.ReadSettings()) << option;
  }
  // One entry for each of the five values, since the log grows over the rounds of the loop.
  EXPECT_EQ(LogEntries(dir / "ini.log"), std::vector<std::string>(5, "2\tProblem while reading ini-file\r\n"));
}

// o and z from the ini and from job lines; a mechanism that is not understood fails (41 on a job
// line, 2 in the ini).
TEST_F(SettingsTest, SignInSettings) {
  // In the ini file a "/" is part of the value, so the command can hold "mail/anna"; on a job line
  // it would end the value, hence the backslashes below.
  Ini("[Setup]\r\no=pass show mail/anna\r\nz=XOAuth2\r\n");
  WriteFile(dir / "jobs.txt",
            "\r\n"
            "/o:\\usr\\bin\\token-helper --account anna/z:oauthbearer/\r\n"
            "/o:/z:/\r\n"
            "/z:Plain/\r\n"
            "/z:user/\r\n"
            "/z:login/\r\n");
  Settings s(Files(), "/f:" + JobPath(dir / "jobs.txt") + "/", fs, report);
  ASSERT_TRUE(s.ReadSettings());
  struct Expected {
    std::string command;
    SignInMechanism mechanism;
  };
  // The third job empties both options: no command is left, and an empty mechanism means kUser.
  // The last two give only z and keep the ini's command.
  const std::vector<Expected> jobs = {{"pass show mail/anna", SignInMechanism::kXoauth2},
                                      {"\\usr\\bin\\token-helper --account anna", SignInMechanism::kOauthbearer},
                                      {"", SignInMechanism::kUser},
                                      {"pass show mail/anna", SignInMechanism::kPlain},
                                      {"pass show mail/anna", SignInMechanism::kUser}};
  for (size_t k = 0; k < jobs.size(); ++k) {
    ASSERT_TRUE(s.ReadJobOptions(static_cast<int>(k))) << k;
    EXPECT_EQ(s.JobSettings.PassCommand, jobs[k].command) << k;
    EXPECT_EQ(JobMechanism(s.JobSettings), jobs[k].mechanism) << k;
  }
  EXPECT_FALSE(s.ReadJobOptions(5));
  EXPECT_EQ(LogEntries(dir / "brivel.log"), std::vector<std::string>{"41\tError in commandline 6\r\n"});

  Ini("[Setup]\r\nl=" + (dir / "ini.log") + "\r\nz=cram-md5\r\n");
  Settings from_ini(Files(), "", fs, report);
  EXPECT_FALSE(from_ini.ReadSettings());
  EXPECT_EQ(LogEntries(dir / "ini.log"), std::vector<std::string>{"2\tProblem while reading ini-file\r\n"});
}

// raw and maildir: word names, the same in the ini and on a job line; a word is matched whole
// (/r: is the follow-up program, not raw), a Maildir on a job line is written with "\".
TEST_F(SettingsTest, RawAndMaildirSettings) {
  Ini("[Setup]\r\nraw=1\r\nmaildir=/var/mail/anna\r\n");
  WriteFile(dir / "jobs.txt",
            "\r\n"
            "/raw:0/maildir:\\home\\bob\\Maildir/\r\n"
            "/maildir:/r:true/\r\n"
            "/RAW:0/Maildir:x/\r\n"
            "/raw:yes/\r\n");
  Settings s(Files(), "/f:" + JobPath(dir / "jobs.txt") + "/", fs, report);
  ASSERT_TRUE(s.ReadSettings());
  EXPECT_EQ(s.DefaultSettings.Raw, 1);
  EXPECT_EQ(s.DefaultSettings.Maildir, "/var/mail/anna");
  struct Expected {
    int32_t raw;
    std::string maildir;
  };
  // The third job clears maildir, and its "/r:true/" leaves raw at 1. The fourth inherits both
  // values because word names, like letters, are matched in exact case: "RAW" and "Maildir" are
  // not options.
  const std::vector<Expected> jobs = {
      {1, "/var/mail/anna"}, {0, "\\home\\bob\\Maildir"}, {1, ""}, {1, "/var/mail/anna"}};
  for (size_t k = 0; k < jobs.size(); ++k) {
    ASSERT_TRUE(s.ReadJobOptions(static_cast<int>(k))) << k;
    EXPECT_EQ(s.JobSettings.Raw, jobs[k].raw) << k;
    EXPECT_EQ(s.JobSettings.Maildir, jobs[k].maildir) << k;
  }
  EXPECT_FALSE(s.ReadJobOptions(4));
  EXPECT_EQ(LogEntries(dir / "brivel.log"), std::vector<std::string>{"41\tError in commandline 5\r\n"});
}

// The word setting mime: from the ini and from job lines, beside the letter m; a value that is
// not understood fails (41 on a job line, 2 in the ini).
TEST_F(SettingsTest, MimeSetting) {
  Ini("[Setup]\r\nmime=Full\r\nm=Sender\r\n");
  WriteFile(dir / "jobs.txt", "\r\n/mime:outer/\r\n/m:x/mime: FULL /\r\n/mime:/\r\n/mime:all/\r\n");
  Settings s(Files(), "/f:" + JobPath(dir / "jobs.txt") + "/", fs, report);
  ASSERT_TRUE(s.ReadSettings());
  EXPECT_EQ(s.DefaultSettings.Mime, "full");
  // The value is trimmed and lowered, so " FULL " becomes "full". An empty "/mime:/" gives the
  // built-in "outer", not the ini's "full". The second job keeps "Sender", so "/mime:" is not
  // taken for the letter m.
  const std::vector<std::pair<std::string, std::string>> jobs = {
      {"full", "Sender"}, {"outer", "Sender"}, {"full", "x"}, {"outer", "Sender"}};
  for (size_t k = 0; k < jobs.size(); ++k) {
    ASSERT_TRUE(s.ReadJobOptions(static_cast<int>(k))) << k;
    EXPECT_EQ(s.JobSettings.Mime, jobs[k].first) << k;
    EXPECT_EQ(s.JobSettings.OptionM, jobs[k].second) << k;
  }
  EXPECT_FALSE(s.ReadJobOptions(4));
  EXPECT_EQ(LogEntries(dir / "brivel.log"), std::vector<std::string>{"41\tError in commandline 5\r\n"});

  Ini("");
  Settings by_default(Files(), "", fs, report);
  ASSERT_TRUE(by_default.ReadSettings());
  ASSERT_TRUE(by_default.ReadJobOptions(0));
  EXPECT_EQ(by_default.JobSettings.Mime, "outer");

  Ini("[Setup]\r\nl=" + (dir / "ini.log") + "\r\nmime=deep\r\n");
  Settings from_ini(Files(), "", fs, report);
  EXPECT_FALSE(from_ini.ReadSettings());
  EXPECT_EQ(LogEntries(dir / "ini.log"), std::vector<std::string>{"2\tProblem while reading ini-file\r\n"});
}

TEST_F(SettingsTest, StoreDirIsAPrefix) {
  std::filesystem::create_directories(dir / "mail");
  // The two prefixes differ only in the final backslash. With it the register is "uids.dat" inside
  // the folder; without it the name runs on to "mailuids.dat" beside the folder. Each file holds a
  // different id, so Contains tells which one was read.
  const std::string with_sep = dir / "mail" + "\\";
  const std::string without_sep = dir / "mail";
  WriteFile(dir / "mail/uids.dat", ": <in-folder@x>\r\n");
  WriteFile(dir / "mailuids.dat", ": <beside-folder@x>\r\n");

  Ini("[Setup]\r\ns=" + with_sep + "\r\n");
  Settings a(Files(), "", fs, report);
  ASSERT_TRUE(a.ReadSettings());
  EXPECT_EQ(a.DefaultSettings.HeaderFile, with_sep + "\\headers.ini");
  EXPECT_TRUE(a.UidList.Contains(": <in-folder@x>"));
  EXPECT_EQ(RegisterPath(a.DefaultSettings.StoreDir), with_sep + "uids.dat");

  Ini("[Setup]\r\ns=" + without_sep + "\r\n");
  Settings b(Files(), "", fs, report);
  ASSERT_TRUE(b.ReadSettings());
  // The header index is not affected in the same way: its name brings its own backslash, so it
  // lands in the folder even without one in the prefix.
  EXPECT_EQ(b.DefaultSettings.HeaderFile, without_sep + "\\headers.ini");
  EXPECT_TRUE(b.UidList.Contains(": <beside-folder@x>"));

  // A job's index default follows its own storage prefix, not the ini's Header File.
  Ini("[Setup]\r\nHeader File=" + (dir / "ini-index.ini") + "\r\n");
  Settings c(Files(), "/s:" + JobPath(with_sep) + "/", fs, report);
  ASSERT_TRUE(c.ReadSettings());
  EXPECT_EQ(c.DefaultSettings.HeaderFile, dir / "ini-index.ini");
  ASSERT_TRUE(c.ReadJobOptions(0));
  EXPECT_EQ(c.JobSettings.HeaderFile, JobPath(with_sep) + "\\headers.ini");
}

TEST_F(SettingsTest, ResultFileNamedInIniIsDeletedAtStartButNotOneNamedByOption) {
  WriteFile(dir / "ini-result.txt", "OK");
  WriteFile(dir / "job-result.txt", "OK");
  Ini("[Setup]\r\nj=" + (dir / "ini-result.txt") + "\r\n");
  Settings a(Files(), "", fs, report);
  // The deletion belongs to ReadSettings: no job has been read when the file is already gone.
  ASSERT_TRUE(a.ReadSettings());
  EXPECT_FALSE(std::filesystem::exists(dir / "ini-result.txt"));

  // Clears j from the ini file, so the second Settings learns of a result file only through the
  // job's option.
  Ini("");
  Settings b(Files(), "/j:" + JobPath(dir / "job-result.txt") + "/", fs, report);
  ASSERT_TRUE(b.ReadSettings());
  ASSERT_TRUE(b.ReadJobOptions(0));
  EXPECT_TRUE(std::filesystem::exists(dir / "job-result.txt"));
}

TEST_F(SettingsTest, WatchdogViewFollowsTheRecordInForce) {
  Ini("[Setup]\r\nt=1234\r\n");
  Settings s(Files(), "/t:77/l:" + JobPath(dir / "job.log") + "/", fs, report);
  // Before ReadSettings there is no record in force, and a reader has to check in_force before
  // using the other fields.
  EXPECT_FALSE(s.ForWatchdog().in_force);
  ASSERT_TRUE(s.ReadSettings());
  EXPECT_EQ(s.ForWatchdog().TimeOut, 1234);
  EXPECT_EQ(s.ForWatchdog().LogFile, dir / "brivel.log");
  ASSERT_TRUE(s.ReadJobOptions(0));
  WatchdogView v = s.ForWatchdog();
  EXPECT_TRUE(v.in_force);
  EXPECT_EQ(v.TimeOut, 77);
  EXPECT_EQ(v.LogFile, JobPath(dir / "job.log"));
}

TEST_F(SettingsTest, WatchdogNeverSeesALimitOfZeroWhileSettingsAreRead) {
  // Neither the ini file nor the job line sets a limit: 5000 is in force throughout.
  Ini("[Setup]\r\nl=" + (dir / "x.log") + "\r\n");
  // Each round uses a new Settings, so the watcher gets another chance to catch the short moments
  // when a record is being filled or swapped.
  for (int round = 0; round < 200; ++round) {
    Settings s(Files(), "/a:host/u:anna/", fs, report);
    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    std::thread watcher([&] {
      while (!done.load()) {
        WatchdogView v = s.ForWatchdog();
        // Views from before the first record is in force do not count; after that, any limit other
        // than 5000 is an error.
        if (v.in_force && v.TimeOut != 5000) bad.fetch_add(1);
      }
    });
    // EXPECT and not ASSERT: a failed ASSERT would return with the thread still running, and
    // destroying a joinable std::thread ends the program.
    EXPECT_TRUE(s.ReadSettings());
    EXPECT_TRUE(s.ReadJobOptions(0));
    // The watcher loops until it sees this flag, so it has to be set before the join. The join in
    // turn has to come before s, done and bad go out of scope, as the thread uses them by
    // reference.
    done = true;
    watcher.join();
    ASSERT_EQ(bad.load(), 0) << "round " << round;
  }
}

}  // namespace
}  // namespace brivel

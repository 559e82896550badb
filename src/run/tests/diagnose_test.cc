// The switches that look at a setup instead of fetching (--pretend, --serverinfo, --status) and the
// trace of --debug, as a process against the scripted fake server (TLS included) and Dovecot:
// what each prints, that none leaves a trace in the storage folder, the log or the result file,
// and that the password shows in no output, neither as it is nor in Base64.

#include <gtest/gtest.h>
#include <sysexits.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "platform/testing/temp_dir.h"
#include "run/tests/brivel_process.h"
#include "run/tests/job_fixture.h"
#include "testsupport/dovecot_server.h"
#include "testsupport/fake_pop3_server.h"
#include "testsupport/test_certificates.h"

namespace brivel {
namespace {

namespace fs = std::filesystem;
using testing::Base64;
using testing::BrivelProcess;
using testing::JobPath;
using testing::Message;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;
using testsupport::FakePop3Server;
using testsupport::FakeReply;
using testsupport::FakeTls;
using testsupport::TestCertificates;

// Every file under `folder` with its bytes and modification time: a look that wrote, created,
// removed or touched anything shows as a difference.
std::map<std::string, std::string> Snapshot(const fs::path& folder) {
  // The key is the full path and the value is "seconds.nanoseconds:bytes", so a file rewritten
  // with the same content still differs by its time, and an added or removed file differs by its
  // key.
  std::map<std::string, std::string> files;
  // The recursive iterator throws on a folder that does not exist, so a missing folder is returned
  // as an empty map instead.
  if (!fs::exists(folder)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    // The braces zero the struct, so an entry that stat fails on gets the time 0.0 and not a
    // random one. The keyword struct is needed because the function stat has the same name.
    struct stat info {};
    ::stat(entry.path().c_str(), &info);
    // A file of three bytes "abc" might give "1800000000.25:abc". A subfolder has its time and
    // nothing after the colon, since only regular files are read.
    files[entry.path().string()] = std::to_string(info.st_mtim.tv_sec) + "." + std::to_string(info.st_mtim.tv_nsec) +
                                   ":" + (entry.is_regular_file() ? ReadFile(entry.path().string()) : "");
  }
  return files;
}

// The output line that begins with `start` (after the blanks of its indent), or "".
std::string LineOf(const std::string& output, const std::string& start) {
  size_t pos = 0;
  while (pos < output.size()) {
    size_t end = output.find('\n', pos);
    // A last line without a line end reaches to the end of the output. The position then becomes
    // size + 1, which ends the loop.
    if (end == std::string::npos) end = output.size();
    std::string line = output.substr(pos, end - pos);
    const size_t text = line.find_first_not_of(' ');
    // A line of blanks alone has no text position and must be skipped first, as compare throws on
    // npos. A line shorter than the wanted start compares unequal. The line is returned with its
    // indent, so callers can check the column as well.
    if (text != std::string::npos && line.compare(text, start.size(), start) == 0) return line;
    pos = end + 1;
  }
  return {};
}

// Three forms are looked for: the secret as it is, its Base64, and the Base64 of the SASL PLAIN
// response for user anna. The length 6 must be given because the prefix begins with a NUL byte, at
// which a string built from the bare literal would end, leaving it empty. The whole output is
// printed on a failure.
void ExpectNoSecret(const std::string& output, const std::string& secret = "secret") {
  EXPECT_EQ(output.find(secret), std::string::npos) << output;
  EXPECT_EQ(output.find(Base64(secret)), std::string::npos) << output;
  EXPECT_EQ(output.find(Base64(std::string("\0anna\0", 6) + secret)), std::string::npos) << output;
}

// Shared ground of the tests below: one temp folder with the program, the certificates, the
// storage folder, the log and the result file. A test sets up a server, writes the ini file for
// it, takes a Snapshot, runs a switch and ends with ExpectUntouched. WriteIni has to follow the
// server's start, as it puts the server's port into the file.
class DiagnoseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    brivel = std::make_unique<BrivelProcess>(dir.path());
    certificates = std::make_unique<TestCertificates>(TestCertificates::Make(dir.path().string()));
    fs::create_directories(store);
    // A result file of an earlier run, which a fetch would delete at its start.
    WriteFile(result, "2027-01-01 10:00\tOK");
  }
  // The ini file names the server, the password, the storage folder, the log and the result.
  void WriteIni(FakePop3Server& server, const std::string& more = "") {
    WriteFile(brivel->Ini(), "[Setup]\r\na=" + server.Host() + "\r\np=" + std::to_string(server.Port()) +
                                 "\r\nu=anna\r\nw=secret\r\ns=" + store.string() + "/\r\nl=" + log + "\r\nj=" + result +
                                 "\r\nt=20000\r\n" + more);
  }
  // The server is started here, so whatever else a test sets on it, such as Capabilities or
  // Password, must be set before this call. Messages is replaced by a single message.
  void StartTls(FakePop3Server& server, FakeTls tls, const testsupport::TestCertificate& certificate) {
    server.Tls = tls;
    server.CertFile = certificate.CertFile();
    server.KeyFile = certificate.KeyFile();
    server.Messages = {Message(1)};
    server.Start();
  }
  // In a job line "/" ends a value, so a path goes through JobPath before it is put there. The ini
  // file takes paths as they are.
  std::string Ca() const { return JobPath(certificates->ca.CertFile()); }
  // Nothing of the run's own files was written: the store, the log, the result file.
  void ExpectUntouched(const std::map<std::string, std::string>& before) {
    // `before` must come from a Snapshot taken after the last change the test itself made to the
    // store. The log must not exist at all, and the result file must hold the text SetUp gave it,
    // so a test that fetches first has to restore both.
    EXPECT_EQ(Snapshot(store), before);
    EXPECT_FALSE(fs::exists(log)) << ReadFile(log);
    EXPECT_EQ(ReadFile(result), "2027-01-01 10:00\tOK");
  }

  // The folder is declared first because the paths below are built from it. Members are destroyed
  // in reverse order, so a program still running is killed by its own destructor before the folder
  // object goes.
  TempDir dir;
  fs::path store = dir.path() / "store";
  std::string log = dir / "run.log";
  std::string result = dir / "result.txt";
  std::unique_ptr<BrivelProcess> brivel;
  std::unique_ptr<TestCertificates> certificates;
};

// The server is started although nobody should call it: only a server that listens can show by its
// count of zero that no connection was made.
TEST_F(DiagnoseTest, PretendShowsEachSettingWithItsSourceAndConnectsNowhere) {
  FakePop3Server server;
  server.Start();
  WriteIni(server, "d=1\r\n");
  const auto before = Snapshot(store);
  ASSERT_EQ(brivel->Run({"--pretend", "/u:bob/x:stls/k:" + Ca() + "/e:0/"}), 0);
  const std::string out = brivel->Output();
  const std::string ini = brivel->Ini();
  struct Row {
    std::string start, value, source;
  };
  // The rows cover each kind of source: the job line, a line of the ini file, a built-in default,
  // and for h a path derived from the storage folder.
  const std::vector<Row> rows = {
      {"a  server", server.Host(), ini + ":2"},
      {"p  port", std::to_string(server.Port()), ini + ":3"},
      {"x  TLS", "stls", "job line"},
      {"k  trusted CAs", certificates->ca.CertFile(), "job line"},
      {"u  user", "bob", "job line"},
      {"w  password", "***", ini + ":5"},
      {"s  storage folder", store.string() + "/", ini + ":6"},
      {"h  headers index", store.string() + "/headers.ini", "the storage folder's"},
      {"l  log file", log, ini + ":7"},
      {"j  result file", result, ini + ":8"},
      {"t  time limit (ms)", "20000", ini + ":9"},
      {"d  delete on the server", "1 (yes, once stored)", ini + ":10"},
      {"e  fetch", "0 (the header and 0 lines)", "job line"},
      {"r  follow-up program", "(none)", "default"},
      {"z  sign-in", "user", "default"},
  };
  for (const Row& row : rows) {
    // The two blanks on either side make the value match as a whole column: a port of 110 would
    // not be found within 1100. The source is checked as the end of the line.
    const std::string line = LineOf(out, row.start);
    EXPECT_NE(line.find("  " + row.value + "  "), std::string::npos) << row.start << " in\n" << out;
    EXPECT_TRUE(line.ends_with("  " + row.source)) << row.start << " in\n" << out;
  }
  EXPECT_NE(out.find("ini file:     " + ini + "\n"), std::string::npos) << out;
  ExpectNoSecret(out);
  server.Stop();
  EXPECT_EQ(server.Connections(), 0);
  ExpectUntouched(before);
}

TEST_F(DiagnoseTest, PretendNamesTheLineOfTheCommandFile) {
  FakePop3Server server;
  server.Start();
  WriteIni(server);
  // Backslashes stand for slashes in the value of o, as a "/" would end it. The output is expected
  // to show the path with slashes and to leave out the arguments, which may hold something secret.
  WriteFile(dir / "jobs.txt", "/u:carl/\r\n/u:dora/o:\\usr\\bin\\pass show mail\\dora/\r\n");
  ASSERT_EQ(brivel->Run({"--pretend", "--jobs", dir / "jobs.txt"}), 0);
  const std::string out = brivel->Output();
  // The job's number and its line agree here because the file has one job on each line and no
  // others.
  EXPECT_NE(out.find("job 2 (" + (dir / "jobs.txt") + " line 2):\n"), std::string::npos) << out;
  EXPECT_NE(out.find("/usr/bin/pass (its arguments not shown)"), std::string::npos) << out;
  EXPECT_EQ(out.find("show mail"), std::string::npos) << out;
  server.Stop();
  EXPECT_EQ(server.Connections(), 0);
}

struct ServerInfoCase {
  std::string name;
  FakeTls tls;
  std::string options;
  std::string transcript;  // what the server received, decrypted
  std::string stls;        // the STLS line of the output
};

// The fixture is an ordinary test class, so the parameter comes in through the second base. TEST_P
// bodies can then use the fixture's members as well as GetParam.
class ServerInfoTest : public DiagnoseTest, public ::testing::WithParamInterface<ServerInfoCase> {};

TEST_P(ServerInfoTest, ShowsGreetingTlsCertificateAndCapabilitiesWithoutSigningIn) {
  const ServerInfoCase& c = GetParam();
  FakePop3Server server;
  server.Capabilities = {"TOP", "UIDL", "SASL PLAIN XOAUTH2", "USER"};
  // STLS is added by hand only for the plain server, which accounts for "offered" there and "not
  // offered" with implicit TLS, whose list lacks it. With x=stls the line tells that it is in use.
  if (c.tls == FakeTls::kNone) server.Capabilities.push_back("STLS");
  StartTls(server, c.tls, certificates->server);
  WriteIni(server);
  const auto before = Snapshot(store);
  // The plain case gives the job line "/", which sets nothing. The TLS cases give for example
  // "/x:tls/k:CA/", with the CA the server's certificate is checked against.
  ASSERT_EQ(brivel->Run({"--serverinfo", "/" + (c.options.empty() ? "" : c.options + "/k:" + Ca() + "/")}), 0);
  server.Stop();
  const std::string out = brivel->Output();
  EXPECT_NE(out.find("  greeting:     +OK fake POP3 server ready\n"), std::string::npos) << out;
  EXPECT_NE(out.find("                UIDL\n"), std::string::npos) << out;
  EXPECT_NE(out.find("  SASL:         PLAIN XOAUTH2\n"), std::string::npos) << out;
  EXPECT_NE(out.find("  STLS:         " + c.stls + "\n"), std::string::npos) << out;
  // Without TLS there must be no certificate block at all. With it, subject, issuer and validity
  // are searched for parts only, while the fingerprint line must match in full, indent included.
  if (c.tls == FakeTls::kNone) {
    EXPECT_EQ(out.find("certificate:"), std::string::npos) << out;
  } else {
    EXPECT_NE(out.find("  TLS:          TLSv1."), std::string::npos) << out;
    EXPECT_NE(LineOf(out, "certificate:  subject ").find("CN=server"), std::string::npos) << out;
    EXPECT_NE(LineOf(out, "issuer  ").find("CN=test-ca"), std::string::npos) << out;
    EXPECT_NE(LineOf(out, "valid   ").find(" GMT to "), std::string::npos) << out;
    EXPECT_EQ(LineOf(out, "SHA-256 "), "                SHA-256 " + certificates->server.Fingerprint()) << out;
  }
  // The transcript holds no user, pass or AUTH, which proves that nobody signed in. In the stls
  // case CAPA comes once and after STLS, so the capabilities shown are those given inside TLS.
  EXPECT_EQ(server.Received(), c.transcript);
  ExpectNoSecret(out);
  ExpectUntouched(before);
}

// The last argument turns the name field into the test's suffix, as in "/stls". googletest wants
// these names unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Modes, ServerInfoTest,
    ::testing::Values(ServerInfoCase{"plain", FakeTls::kNone, "", "CAPA\r\nQUIT\r\n", "offered"},
                      ServerInfoCase{"tls", FakeTls::kImplicit, "x:tls", "CAPA\r\nQUIT\r\n", "not offered"},
                      ServerInfoCase{"stls", FakeTls::kStls, "x:stls", "STLS\r\nCAPA\r\nQUIT\r\n", "in use (x=stls)"}),
    [](const auto& info) { return info.param.name; });

TEST_F(DiagnoseTest, ServerInfoShowsACertificateItDoesNotTrustAndSendsNothing) {
  FakePop3Server server;
  // The certificate is signed by itself, so the CA passed in k cannot vouch for it and the run
  // must fail.
  StartTls(server, FakeTls::kImplicit, certificates->self_signed);
  WriteIni(server);
  EXPECT_EQ(brivel->Run({"--serverinfo", "/x:tls/k:" + Ca() + "/"}), EX_UNAVAILABLE);
  server.Stop();
  const std::string out = brivel->Output();
  // The fingerprint is expected even though the check failed: the user needs it to compare the
  // certificate or to pin it with y.
  EXPECT_EQ(LineOf(out, "SHA-256 "), "                SHA-256 " + certificates->self_signed.Fingerprint()) << out;
  EXPECT_NE(out.find("(not trusted: see the failure above)"), std::string::npos) << out;
  EXPECT_NE(out.find("31 Server certificate not trusted: "), std::string::npos) << out;
  // The server records what it received after decryption, so an empty string means that not even
  // CAPA or QUIT followed the handshake.
  EXPECT_EQ(server.Received(), "");
  EXPECT_FALSE(fs::exists(log));
}

// The fingerprint --serverinfo prints is the form y takes: pinned with it, a job signs in to a
// server whose certificate no CA vouches for.
TEST_F(DiagnoseTest, TheFingerprintShownPinsTheCertificate) {
  FakePop3Server server;
  StartTls(server, FakeTls::kImplicit, certificates->self_signed);
  WriteIni(server);
  // No k and no y are given, so nothing vouches for the certificate. This run is expected to fail
  // and is made only for the fingerprint it prints.
  ASSERT_EQ(brivel->Run({"--serverinfo", "/x:tls/"}), EX_UNAVAILABLE);
  const std::string shown = LineOf(brivel->Output(), "SHA-256 ");
  ASSERT_TRUE(shown.starts_with("                SHA-256 ")) << brivel->Output();
  // "SHA-256 " is 8 characters long, so what is left is the bare fingerprint, passed on unchanged
  // as the value of y.
  const std::string fingerprint = shown.substr(shown.find("SHA-256 ") + 8);
  const auto before = Snapshot(store);
  ASSERT_EQ(brivel->Run({"--status", "/x:tls/y:" + fingerprint + "/"}), 0) << brivel->Output();
  server.Stop();
  EXPECT_NE(brivel->Output().find("  messages:     1 ("), std::string::npos) << brivel->Output();
  // The first run sent nothing, so the whole transcript belongs to --status. It signs in, lists,
  // and asks for a header with top, but there is no retr and no dele.
  EXPECT_EQ(server.Received(), "user anna\r\npass secret\r\nlist\r\nCAPA\r\nUIDL\r\ntop 1 0\r\nQUIT\r\n");
  ExpectNoSecret(brivel->Output());
  ExpectUntouched(before);
}

struct TokenCase {
  std::string name;
  std::string server_token;  // what the server takes
  int status;
};

class StatusTokenTest : public DiagnoseTest, public ::testing::WithParamInterface<TokenCase> {};

// A sign-in with an OAuth2 token from the password command, over STLS: --status runs the command
// as a fetch does, --serverinfo (no sign-in) does not; the trace shows neither the token nor the
// response built of it, encoded or not.
TEST_P(StatusTokenTest, TheTokenComesFromThePasswordCommandAndShowsNowhere) {
  // The helper always prints the same token. The case decides whether the server takes that token
  // or another one, and so whether the sign-in succeeds.
  const TokenCase& c = GetParam();
  const std::string token = "ya29.from-helper";
  FakePop3Server server;
  server.Password = c.server_token;
  server.Capabilities = {"SASL XOAUTH2", "STLS", "UIDL"};
  StartTls(server, FakeTls::kStls, certificates->server);
  WriteIni(server);
  // The helper creates this file when it runs, so its existence tells whether the password command
  // was started. It lies outside the storage folder and does not disturb the Snapshot.
  const std::string mark = dir / "asked";
  const std::string helper = dir / "token-helper";
  WriteFile(helper, "#!/bin/sh\ntouch " + mark + "\necho " + token + "\n");
  // The script is run as a program, so it needs the execute permission.
  fs::permissions(helper, fs::perms::owner_all);
  const std::string job = "/x:stls/k:" + Ca() + "/z:xoauth2/o:" + JobPath(helper) + " --account anna/";
  const auto before = Snapshot(store);

  ASSERT_EQ(brivel->Run({"--serverinfo", job}), 0);
  // This has to be checked before the --status run, which starts the helper and leaves the mark
  // for good.
  EXPECT_FALSE(fs::exists(mark));
  EXPECT_NE(brivel->Output().find("  SASL:         XOAUTH2\n"), std::string::npos) << brivel->Output();

  EXPECT_EQ(brivel->Run({"--status", "--debug", job}), c.status);
  server.Stop();
  EXPECT_TRUE(fs::exists(mark));
  const std::string out = brivel->Output();
  // The literal is split after \x01 because a hex escape takes every hex digit that follows:
  // written in one piece, "\x01a" would become the single character 0x1a.
  const std::string response = "user=anna\x01" "auth=Bearer " + token + "\x01\x01";
  // Only the end is compared, since the transcript begins with the --serverinfo connection. After
  // a refusal the server sends a "+" line with details, which the client must answer with an empty
  // line before QUIT.
  EXPECT_TRUE(server.Received().ends_with("STLS\r\nAUTH XOAUTH2 " + Base64(response) + "\r\n" +
                                          (c.status == 0 ? "list\r\nCAPA\r\nUIDL\r\ntop 1 0\r\nQUIT\r\n" : "\r\nQUIT\r\n")))
      << server.Received();
  EXPECT_NE(out.find("brivel: *  TLS: TLSv1."), std::string::npos) << out;
  EXPECT_NE(out.find("brivel: C: AUTH XOAUTH2 ***\n"), std::string::npos) << out;
  if (c.status == 0) {
    EXPECT_NE(out.find("  messages:     1 ("), std::string::npos) << out;
  } else {
    // The details of a refusal come from the server and could repeat something of the token, so
    // the trace masks them too.
    EXPECT_NE(out.find("brivel: S: + ***\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("messages:"), std::string::npos) << out;
  }
  ExpectNoSecret(out, token);
  EXPECT_EQ(out.find(Base64(response)), std::string::npos) << out;
  ExpectUntouched(before);
}

INSTANTIATE_TEST_SUITE_P(Tokens, StatusTokenTest,
                         ::testing::Values(TokenCase{"taken", "ya29.from-helper", 0},
                                           TokenCase{"refused", "another-token", EX_NOPERM}),
                         [](const auto& info) { return info.param.name; });

// The folder holds message 1 by its unique id (a fetch stored it) and message 2 by its
// Message-ID alone; message 3 is new.
TEST_F(DiagnoseTest, StatusCountsWhatTheFolderHoldsByUniqueIdAndByMessageId) {
  FakePop3Server first;
  first.Messages = {Message(1)};
  first.UniqueIds = {"u1"};
  first.Capabilities = {"UIDL", "TOP"};
  first.Start();
  WriteIni(first);
  // A real fetch fills the folder, so that message 1 is known by the unique id the program itself
  // recorded.
  ASSERT_EQ(brivel->Run({}), 0);
  ASSERT_EQ(ReadFile((store / "uids.dat").string()), ": <m1@example.org>\r\n");
  // Message 2 is added by its Message-ID alone. No fetch ever saw u2, so it can be recognised only
  // through its header.
  WriteFile((store / "uids.dat").string(), ": <m1@example.org>\r\n: <m2@example.org>\r\n");
  first.Stop();
  // The fetch may have changed the result file and written a log. Both go back to the state
  // ExpectUntouched wants; remove does not mind a log that is not there.
  WriteFile(result, "2027-01-01 10:00\tOK");
  fs::remove(log);

  FakePop3Server server;
  server.Messages = {Message(1), Message(2), Message(3)};
  server.UniqueIds = {"u1", "u2", "u3"};
  server.Capabilities = {"UIDL", "TOP"};
  // The second server takes over the port of the first: the ini file still names it, and unique
  // ids are kept per port, so u1 would not be recognised on another.
  server.Start(testsupport::LoopbackServer::Family::kIPv4, first.Port());
  // A follow-up program that would leave a mark: a look starts none.
  const std::string follow_up = dir / "follow-up.sh";
  WriteFile(follow_up, "#!/bin/sh\ntouch " + (dir / "followed") + "\n");
  fs::permissions(follow_up, fs::perms::owner_all);
  const auto before = Snapshot(store);
  ASSERT_EQ(brivel->Run({"--status", "/r:" + JobPath(follow_up) + "/"}), 0);
  server.Stop();
  EXPECT_FALSE(fs::exists(dir / "followed"));
  const std::string out = brivel->Output();
  const int64_t octets = static_cast<int64_t>(Message(1).size() + Message(2).size() + Message(3).size());
  // Of three messages, one is held by unique id and one by Message-ID, which makes 2 held and 1
  // new.
  EXPECT_NE(out.find("  messages:     3 (" + std::to_string(octets) + " octets)\n"
                     "  held already: 2 (1 by unique id, 1 by Message-ID)\n"
                     "  new:          1\n"),
            std::string::npos)
      << out;
  // There is no "top 1 0": message 1 is settled by its unique id, and only the other two need
  // their headers read for a Message-ID.
  EXPECT_EQ(server.Received(), "user anna\r\npass secret\r\nlist\r\nCAPA\r\nUIDL\r\ntop 2 0\r\ntop 3 0\r\nQUIT\r\n");
  ExpectNoSecret(out);
  ExpectUntouched(before);
}

TEST_F(DiagnoseTest, StatusOfARefusedPasswordExitsAsAFetchWould) {
  FakePop3Server server;
  server.Messages = {Message(1)};
  server.Start();
  WriteIni(server);
  const auto before = Snapshot(store);
  // The job line's password overrides the right one from the ini file.
  EXPECT_EQ(brivel->Run({"--status", "/w:wrong/"}), EX_NOPERM);
  server.Stop();
  // After the refusal the session ends with QUIT, and no list is sent.
  EXPECT_EQ(server.Received(), "user anna\r\npass wrong\r\nQUIT\r\n");
  EXPECT_NE(brivel->Output().find("(the server refused the password)"), std::string::npos) << brivel->Output();
  EXPECT_EQ(brivel->Output().find("messages:"), std::string::npos);
  ExpectUntouched(before);
}

// A connection lost after the sign-in is told of as a fetch tells it, with a fetch's status, and
// nothing is counted.
TEST_F(DiagnoseTest, StatusOfAConnectionLostAfterTheSignIn) {
  // Both replies break off before the "." line that ends a multi-line answer. The first is cut
  // within the list, the second within a header, when the list is already complete; even then no
  // count may be printed.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"list", "+OK 1 messages\r\n1 9"},
      {"top", "+OK\r\nSubject: cut"},
  };
  for (const auto& [command, reply] : cases) {
    // Each case has a server of its own, and WriteIni runs again because the port can be a
    // different one.
    FakePop3Server server;
    server.Messages = {Message(1)};
    server.On(command, FakeReply{reply, 0, {}, false, false, true});
    server.Start();
    WriteIni(server);
    const auto before = Snapshot(store);
    EXPECT_EQ(brivel->Run({"--status"}), EX_UNAVAILABLE) << command;
    server.Stop();
    const std::string out = brivel->Output();
    EXPECT_NE(out.find("): 15 Connection to the server lost ("), std::string::npos) << command << "\n" << out;
    // The sign-in had succeeded by then, so the failure must not be reported as one of the login.
    EXPECT_EQ(out.find("Error in login"), std::string::npos) << command << "\n" << out;
    EXPECT_EQ(out.find("  messages:"), std::string::npos) << command << "\n" << out;
    ExpectUntouched(before);
  }
}

// A QUIT refused is told with the server's reply, without its line end, by a fetch as by --status.
TEST_F(DiagnoseTest, AnUnconfirmedQuitQuotesTheReplyOnOneLine) {
  // The same refused QUIT is met once by a look and once by a fetch; both must end with the same
  // status and the same words.
  for (const char* look : {"--status", "--exit-status"}) {
    FakePop3Server server;
    server.Messages = {Message(1)};
    server.On("quit", FakeReply{"-ERR not now\r\n"});
    server.Start();
    WriteIni(server);
    EXPECT_EQ(brivel->Run({look}), EX_PROTOCOL) << look;
    server.Stop();
    // The fake reply ends with CR LF. The closing bracket directly after "not now" shows that the
    // line end was cut off.
    EXPECT_NE(brivel->Output().find("): 17 The server did not confirm QUIT (its reply: -ERR not now)\n"),
              std::string::npos)
        << look << "\n" << brivel->Output();
  }
}

TEST_F(DiagnoseTest, DebugShowsTheAuthExchangeOverTlsMasked) {
  FakePop3Server server;
  StartTls(server, FakeTls::kImplicit, certificates->server);
  WriteIni(server);
  const auto before = Snapshot(store);
  ASSERT_EQ(brivel->Run({"--status", "--debug", "/x:tls/k:" + Ca() + "/z:plain/"}), 0);
  server.Stop();
  const std::string out = brivel->Output();
  EXPECT_NE(out.find("brivel: *  TLS: TLSv1."), std::string::npos) << out;
  EXPECT_NE(out.find("brivel: *  SHA-256 fingerprint: " + certificates->server.Fingerprint() + "\n"), std::string::npos)
      << out;
  // With z:plain user and password travel together in one Base64 response, the third form
  // ExpectNoSecret looks for. The trace must replace it as a whole.
  EXPECT_NE(out.find("brivel: C: AUTH PLAIN ***\nbrivel: S: +OK"), std::string::npos) << out;
  // In place of the header that top returns, the trace gives its size only, here 4 lines. The
  // Subject line must therefore be missing from the output.
  EXPECT_NE(out.find("brivel: C: top 1 0\nbrivel: S: +OK\nbrivel: S: [message text: 4 lines, "), std::string::npos)
      << out;
  EXPECT_EQ(out.find("Subject: Message 1"), std::string::npos) << out;
  ExpectNoSecret(out);
  ExpectUntouched(before);
}

TEST_F(DiagnoseTest, DebugMasksAPasswordTheServerEchoes) {
  FakePop3Server server;
  // The server sends back the password as it is and in Base64, so masking what the client sends is
  // not enough: replies have to be searched for both forms.
  server.On("pass", FakeReply{"-ERR [AUTH] no such password: secret (" + Base64("secret") + ")\r\n"});
  server.Start();
  WriteIni(server);
  EXPECT_EQ(brivel->Run({"--debug", "--exit-status"}), EX_NOPERM);
  server.Stop();
  const std::string out = brivel->Output();
  EXPECT_NE(out.find("brivel: C: pass ***\nbrivel: S: -ERR [AUTH] no such password: *** (***)\n"), std::string::npos)
      << out;
  ExpectNoSecret(out);
}

// A first run without any ini file, and a job line that names no server.
TEST_F(DiagnoseTest, FirstRunSaysWhereTheIniFileWasLookedFor) {
  // The variable points to a folder the test never creates, so the ini file of the person who runs
  // the tests cannot be picked up. No WriteIni is called, so the place beside the program is empty
  // too.
  const std::string config = dir / "config";
  brivel->SetEnv("XDG_CONFIG_HOME", config);
  // Without an ini file the storage folder is the current one: the run's lock file goes there.
  brivel->WorkingFolder = dir.path().string();
  struct Case {
    std::vector<std::string> args;
    bool hint;
  };
  // The hint needs a missing server and no --quiet. The last case names a server, so its failure
  // to sign in is an ordinary one and gets no hint.
  const std::vector<Case> cases = {
      {{"/u:anna/l:" + JobPath(log) + "/"}, true},
      {{"--quiet", "/u:anna/l:" + JobPath(log) + "/"}, false},
      {{"/a:127.0.0.1/p:1/u:anna/l:" + JobPath(log) + "/"}, false},
  };
  for (const Case& c : cases) {
    brivel->Run(c.args);
    const std::string out = brivel->Output();
    // Both places are named in the order they are looked in: beside the program, then the
    // configuration folder.
    const std::string hint = "brivel: no ini file found (looked for " + brivel->Ini() + " and " + config +
                             "/brivel/brivel.ini) and the job names no server (/a:HOST/).\n"
                             "brivel: write the defaults into " + config + "/brivel/brivel.ini";
    // Comparing the two truth values checks both directions, that the hint is there when due and
    // absent otherwise.
    EXPECT_EQ(out.find(hint) != std::string::npos, c.hint) << c.args[0] << "\n" << out;
    // The run goes on as it always did: its log lines are there.
    EXPECT_NE(ReadFile(log).find("Error in login"), std::string::npos) << c.args[0];
    // Without this the next case would find the log lines of this one and pass without having
    // written any.
    fs::remove(log);
  }
}

TEST_F(DiagnoseTest, APasswordOthersCanReadIsWarnedOfOncePerFileAndTheRunGoesOn) {
  FakePop3Server server;
  server.Messages = {Message(1)};
  server.Start();
  WriteIni(server);
  // The mode is set outright because that of a newly written file depends on the umask. 0644 lets
  // group and others read.
  fs::permissions(brivel->Ini(), static_cast<fs::perms>(0644));
  const std::string jobs = dir / "jobs.txt";
  // Two jobs in one file each hold a password, so a warning for each line would be counted as 2
  // where 1 is expected.
  WriteFile(jobs, "/w:secret/\r\n/w:secret/\r\n");
  fs::permissions(jobs, static_cast<fs::perms>(0644));
  ASSERT_EQ(brivel->Run({"--exit-status", "--jobs", jobs}), 0);
  std::string out = brivel->Output();
  // `out` is captured by reference, so the same lambda counts in the output of the later run once
  // `out` has been assigned anew.
  const auto count = [&](const std::string& text) {
    size_t n = 0;
    for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("brivel: warning: " + brivel->Ini() + " holds a password (w)"), 1u) << out;
  EXPECT_EQ(count("brivel: warning: " + jobs + " holds a password (w)"), 1u) << out;
  // Both jobs read the same mailbox with its single message, and it is stored once.
  EXPECT_EQ(testing::FilesEndingWith(store, ".txt").size(), 1u);
  ExpectNoSecret(out);
  // The command file named by the job line's f is the same file.
  ASSERT_EQ(brivel->Run({"--exit-status", "/f:" + JobPath(jobs) + "/"}), 0);
  out = brivel->Output();
  EXPECT_EQ(count("brivel: warning: " + jobs + " holds a password (w)"), 1u) << out;

  // The passwords stay in both files and only the modes change, so the missing warning must come
  // from the mode.
  fs::permissions(brivel->Ini(), static_cast<fs::perms>(0600));
  fs::permissions(jobs, static_cast<fs::perms>(0600));
  ASSERT_EQ(brivel->Run({"--exit-status", "--jobs", jobs}), 0);
  out = brivel->Output();
  EXPECT_EQ(out.find("warning"), std::string::npos) << out;
  server.Stop();
}

// The same switches against a real server, with its own folder and ini file in place of the
// fixture's. The order matters: two messages are looked at, fetched once, then a third is added
// and looked at again.
TEST(DiagnoseDovecot, EachSwitchAgainstDovecotWithTls) {
  if (testsupport::DovecotBinary().empty()) GTEST_SKIP() << "dovecot is not installed";
  TempDir dir;
  TestCertificates certificates = TestCertificates::Make(dir.path().string());
  testsupport::DovecotServer dovecot;
  testsupport::DovecotTls tls;
  tls.cert_file = certificates.server.CertFile();
  tls.key_file = certificates.server.KeyFile();
  // TLS, the user and the messages are all set up before Start.
  dovecot.EnableTls(tls);
  ASSERT_TRUE(dovecot.AddUser("anna", "secret"));
  ASSERT_TRUE(dovecot.AddMessage("anna", Message(1, "first body\r\n")));
  ASSERT_TRUE(dovecot.AddMessage("anna", Message(2, "second body\r\n")));
  std::string error;
  ASSERT_TRUE(dovecot.Start(&error)) << error;

  BrivelProcess brivel(dir.path());
  const fs::path store = dir.path() / "store";
  fs::create_directories(store);
  const std::string log = dir / "run.log";
  // The ini file has k but neither p nor x, because each job line below brings its own port and
  // TLS mode. No j is set, so there is no result file to check.
  WriteFile(brivel.Ini(), "[Setup]\r\na=localhost\r\nu=anna\r\nw=secret\r\nt=20000\r\ns=" + store.string() +
                              "/\r\nl=" + log + "\r\nk=" + certificates.ca.CertFile() + "\r\n");
  const std::string tls_job = "/p:" + std::to_string(dovecot.TlsPort()) + "/x:tls/";
  const std::string stls_job = "/p:" + std::to_string(dovecot.Port()) + "/x:stls/";

  auto before = Snapshot(store);
  ASSERT_EQ(brivel.Run({"--serverinfo", tls_job}), 0);
  std::string out = brivel.Output();
  EXPECT_NE(out.find("  greeting:     +OK"), std::string::npos) << out;
  EXPECT_NE(out.find("  TLS:          TLSv1."), std::string::npos) << out;
  EXPECT_EQ(LineOf(out, "SHA-256 "), "                SHA-256 " + certificates.server.Fingerprint()) << out;
  EXPECT_NE(out.find("                UIDL\n"), std::string::npos) << out;
  EXPECT_NE(out.find("  SASL:         PLAIN"), std::string::npos) << out;
  ASSERT_EQ(brivel.Run({"--serverinfo", stls_job}), 0);
  out = brivel.Output();
  EXPECT_NE(out.find("  TLS:          TLSv1."), std::string::npos) << out;
  EXPECT_EQ(LineOf(out, "SHA-256 "), "                SHA-256 " + certificates.server.Fingerprint()) << out;
  EXPECT_NE(out.find("  STLS:         in use (x=stls)\n"), std::string::npos) << out;

  ASSERT_EQ(brivel.Run({"--status", stls_job}), 0);
  out = brivel.Output();
  // Nothing has been fetched yet, so both messages count as new.
  EXPECT_NE(out.find("  held already: 0 (0 by unique id, 0 by Message-ID)\n  new:          2\n"), std::string::npos)
      << out;
  ExpectNoSecret(out);
  EXPECT_EQ(Snapshot(store), before);

  // A fetch with the trace: it stores as always, and the trace shows no text and no secret.
  ASSERT_EQ(brivel.Run({"--debug", stls_job}), 0);
  out = brivel.Output();
  EXPECT_NE(out.find("brivel: C: STLS\nbrivel: S: +OK"), std::string::npos) << out;
  EXPECT_NE(out.find("brivel: *  TLS: TLSv1."), std::string::npos) << out;
  EXPECT_NE(out.find("brivel: *  SHA-256 fingerprint: " + certificates.server.Fingerprint() + "\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("brivel: C: pass ***\n"), std::string::npos) << out;
  EXPECT_NE(out.find("brivel: C: retr 1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("brivel: S: [message text: "), std::string::npos) << out;
  EXPECT_EQ(out.find("first body"), std::string::npos) << out;
  ExpectNoSecret(out);
  EXPECT_EQ(testing::FilesEndingWith(store, ".txt").size(), 2u);
  EXPECT_FALSE(fs::exists(log)) << ReadFile(log);

  ASSERT_TRUE(dovecot.AddMessage("anna", Message(3)));
  // The fetch has changed the store, so a new Snapshot is needed for the looks that follow.
  before = Snapshot(store);
  ASSERT_EQ(brivel.Run({"--status", tls_job}), 0);
  out = brivel.Output();
  // The unique ids are kept per port: over pop3s the two stored messages are known by Message-ID.
  EXPECT_NE(out.find("  messages:     3 ("), std::string::npos) << out;
  EXPECT_NE(out.find("  held already: 2 (0 by unique id, 2 by Message-ID)\n  new:          1\n"), std::string::npos)
      << out;
  // This is the port the fetch used, so the same two messages are now recognised by unique id.
  ASSERT_EQ(brivel.Run({"--status", stls_job}), 0);
  EXPECT_NE(brivel.Output().find("  held already: 2 (2 by unique id, 0 by Message-ID)\n"), std::string::npos)
      << brivel.Output();
  // The job line already ends with "/", which opens the next option: the result is
  // "/p:PORT/x:stls/w:wrong/".
  EXPECT_EQ(brivel.Run({"--status", stls_job + "w:wrong/"}), EX_NOPERM);
  EXPECT_EQ(Snapshot(store), before);
  EXPECT_FALSE(fs::exists(log));

  ASSERT_EQ(brivel.Run({"--pretend", stls_job}), 0);
  out = brivel.Output();
  EXPECT_TRUE(LineOf(out, "w  password").find("***") != std::string::npos) << out;
  EXPECT_NE(LineOf(out, "x  TLS").find("  stls  "), std::string::npos) << out;
  EXPECT_TRUE(LineOf(out, "x  TLS").ends_with("  job line")) << out;
  EXPECT_NE(LineOf(out, "l  log file").find("  " + log + "  "), std::string::npos) << out;
  ExpectNoSecret(out);
  EXPECT_EQ(Snapshot(store), before);
  EXPECT_FALSE(fs::exists(log));
}

}  // namespace
}  // namespace brivel

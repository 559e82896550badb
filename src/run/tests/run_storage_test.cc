// The program's storage as a process: a kill in the middle of a run, two runs on one folder, a
// full and a read-only disk. Every message is stored once, or kept on the server.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/testing/temp_dir.h"
#include "run/tests/brivel_process.h"
#include "run/tests/job_fixture.h"
#include "testsupport/fake_pop3_server.h"

namespace brivel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::BrivelProcess;
using testing::FilesEndingWith;
using testing::JobPath;
using testing::LogEntries;
using testing::ReadFile;
using testing::TempDir;
using testing::WaitUntil;
using testing::WriteFile;
using testsupport::FakePop3Server;
using testsupport::FakeReply;

// With no attachment the result is a plain single-part mail. Otherwise it is a multipart whose
// second part is always named data.bin, so two such mails in one folder compete for the same file
// name.
std::string Mail(const std::string& id, const std::string& attachment_base64 = "") {
  std::string text = "From: a@example.org\r\nSubject: " + id + "\r\nMessage-ID: <" + id + "@example.org>\r\n";
  if (attachment_base64.empty()) return text + "\r\nBody of " + id + "\r\n";
  return text +
         "Mime-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\nContent-Type: text/plain\r\n"
         "\r\nBody of " + id + "\r\n--b\r\nContent-Type: application/octet-stream; name=\"data.bin\"\r\n"
         "Content-Transfer-Encoding: base64\r\n\r\n" + attachment_base64 + "\r\n--b--\r\n";
}

// A positive reply to "retr" carrying `text`.
std::string Wire(const std::string& text) { return "+OK\r\n" + testsupport::StuffText(text) + ".\r\n"; }

// Base64 lines of 76 characters, `lines` of them.
std::string Base64Lines(size_t lines) {
  std::string out;
  for (size_t i = 0; i < lines; ++i) out += std::string(76, 'A') + "\r\n";
  // The last line break is cut off because Mail puts its own after the attachment. Each line of 76
  // characters decodes to 57 bytes, so 8000 lines make 456000 bytes.
  return out.substr(0, out.size() - 2);
}

// How often each Message-ID stands in the index's message sections.
std::map<std::string, int> IndexedIds(const fs::path& folder) {
  std::map<std::string, int> ids;
  const std::string index = ReadFile((folder / "headers.ini").string());
  // The leading line break ties the match to the start of a line, so the text inside another value
  // is not counted. The needle is 14 characters long, 2 for the line break and 12 for the key with
  // its "=<", which is the offset added below to reach the id.
  for (size_t at = index.find("\r\nMessage-ID=<"); at != std::string::npos; at = index.find("\r\nMessage-ID=<", at + 1)) {
    const size_t start = at + 14;
    // Counting instead of collecting a set is what reveals a message stored twice: its id would
    // stand at 2.
    ids[index.substr(start, index.find(">\r\n", start) - start)]++;
  }
  return ids;
}

// Whether process `pid` holds `path` open.
bool HoldsOpen(pid_t pid, const fs::path& path) {
  std::error_code ec;
  // With the error code, a process that has already gone gives an empty listing and so false, not
  // an exception.
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    // The kernel reports an absolute, resolved path and the comparison is by text, so `path` must
    // be written the same way. A descriptor closed since the listing yields an empty path, which
    // does not match.
    if (fs::read_symlink(fd.path(), ec) == path) return true;
  }
  return false;
}

// A folder with a file system of its own mounted on it for the test (needs root).
class Mount {
 public:
  // The mount point must exist before the command runs. A failed mount does not throw: the test
  // has to ask mounted() and skip.
  Mount(const std::string& command, std::string dir) : dir_(std::move(dir)) {
    fs::create_directories(dir_);
    mounted_ = std::system((command + " " + dir_).c_str()) == 0;
  }
  ~Mount() {
    // A Mount is a local of the test body, so this runs before the fixture's TempDir goes and the
    // folder is no longer a mount point by then. Nothing is unmounted when the mount failed.
    if (mounted_) std::system(("umount " + dir_).c_str());
  }
  bool mounted() const { return mounted_; }

 private:
  std::string dir_;
  bool mounted_ = false;
};

class RunStorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    brivel = std::make_unique<BrivelProcess>(dir.path());
    fs::create_directories(store);
  }
  // `more` comes before the time limit of a job that is not about time limits, so that its own
  // "t" counts.
  std::string Job(const FakePop3Server& server, const fs::path& folder, const std::string& more = "") const {
    // The first "t" on the line counts, so with "t:300/" in `more` the limit is 300 and the
    // closing kNoTimeLimit has no effect.
    return "/a:" + server.Host() + "/p:" + std::to_string(server.Port()) + "/u:anna/w:secret/s:" +
           JobPath(folder.string()) + "\\/l:" + JobPath(log) + "/" + more + testing::kNoTimeLimit;
  }
  // An index and a register that already describe one message.
  void Prefill(const fs::path& folder) const {
    // The file name, the entry under [Messages], the section and the register line must agree, as
    // the tests expect this message to survive the run untouched.
    WriteFile((folder / "44000.5.txt").string(), "\r\nold\r\n");
    WriteFile((folder / "headers.ini").string(),
              "[Messages]\r\n44000.5.txt=1\r\n[44000.5.txt]\r\nX-PSize=10\r\nMessage-ID=<old@example.org>\r\n");
    WriteFile((folder / "uids.dat").string(), ": <old@example.org>\r\n");
  }

  // `dir` must stay first: `store` and `log` are initialized from it, and it is destroyed last.
  // The log lies outside `store`, so it does not disturb the file counts there.
  TempDir dir;
  fs::path store = dir.path() / "store";
  std::string log = dir / "run.log";
  std::unique_ptr<BrivelProcess> brivel;
};

TEST_F(RunStorageTest, EachJobStartsWithItsOwnFolderRegister) {
  // The ini's storage folder knows the message; the job's own folder has no register yet.
  const fs::path defaults = dir.path() / "defaults";
  fs::create_directories(defaults);
  WriteFile((defaults / "uids.dat").string(), ": <m1@example.org>\r\n");
  WriteFile(brivel->Ini(), "[Setup]\r\ns=" + defaults.string() + "/\r\n");
  FakePop3Server server;
  server.Messages = {Mail("m1")};
  server.Start();
  ASSERT_EQ(brivel->Run({Job(server, store, "d:1/")}), 0);
  server.Stop();
  // If the register of the ini's folder were carried over, m1 would pass for known and could be
  // deleted without "retr 1".
  EXPECT_EQ(server.Received(), "user anna\r\npass secret\r\nlist\r\nCAPA\r\nUIDL\r\nretr 1\r\ndele 1\r\nQUIT\r\n");
  EXPECT_EQ(FilesEndingWith(store, ".txt").size(), 1u) << "stored in its own folder before it was deleted";
  EXPECT_EQ(ReadFile((store / "uids.dat").string()), ": <m1@example.org>\r\n");
}

TEST_F(RunStorageTest, AKilledRunLeavesTheNextNothingToStoreTwice) {
  const std::vector<std::string> mails = {Mail("m1"), Mail("m2", "SGVsbG8="), Mail("m3", "AAEC"), Mail("m4")};
  for (const bool delete_after : {false, true}) {
    // Each round needs an empty folder, or the second would find the messages of the first already
    // registered.
    fs::remove_all(store);
    fs::create_directories(store);
    const std::string options = delete_after ? "d:1/" : "";
    {
      FakePop3Server server;
      server.Messages = mails;
      // The stall pins the run between the second and the third message, so the kill hits the same
      // stretch each time.
      server.On("retr 3", FakeReply{"", 0, 0ms, false, true});  // never answers
      server.Start();
      brivel->Start({Job(server, store, options)});
      // The kill must wait for m2 to be in the index; earlier there might be nothing that the next
      // run could store twice.
      ASSERT_TRUE(WaitUntil([&] { return IndexedIds(store).count("m2@example.org") == 1; }));
      // SIGKILL cannot be caught, so the program gets no chance to tidy its files or end the
      // session.
      brivel->Signal(SIGKILL);
      brivel->Wait();
      server.Stop();
      EXPECT_EQ(server.Received().find("QUIT"), std::string::npos);
    }
    FakePop3Server server;
    server.Messages = mails;  // all still there: nothing was deleted without "QUIT"
    server.Start();
    ASSERT_EQ(brivel->Run({Job(server, store, options)}), 0);
    server.Stop();
    EXPECT_FALSE(fs::exists(log)) << ReadFile(log);
    EXPECT_EQ(IndexedIds(store), (std::map<std::string, int>{{"m1@example.org", 1},
                                                              {"m2@example.org", 1},
                                                              {"m3@example.org", 1},
                                                              {"m4@example.org", 1}}))
        << delete_after;
    EXPECT_EQ(FilesEndingWith(store, ".txt").size(), 4u) << delete_after;
    // Two files are right, one each for m2 and m3, which share the attachment name. A third would
    // mean that an attachment was stored again or left over from the killed run.
    EXPECT_EQ(FilesEndingWith(store, ".bin"), (std::vector<std::string>{"data(1).bin", "data.bin"})) << delete_after;
    EXPECT_EQ(ReadFile((store / "uids.dat").string()),
              ": <m1@example.org>\r\n: <m2@example.org>\r\n: <m3@example.org>\r\n: <m4@example.org>\r\n");
    EXPECT_FALSE(fs::exists(store / "uids.journal"));
    if (delete_after) {
      // All four are fetched again, even m2, which the killed run had indexed, yet the checks
      // above find each stored once.
      EXPECT_EQ(server.Received(), "user anna\r\npass secret\r\nlist\r\nCAPA\r\nUIDL\r\nretr 1\r\ndele 1\r\nretr 2\r\ndele 2\r\n"
                                   "retr 3\r\ndele 3\r\nretr 4\r\ndele 4\r\nQUIT\r\n");
    }
  }
}

TEST_F(RunStorageTest, ASecondRunOnAFolderInUseWaitsOrGivesThatJobUp) {
  const fs::path other = dir.path() / "other";
  fs::create_directories(other);
  FakePop3Server first;
  first.Messages = {Mail("a1"), Mail("a2")};
  // The held reply keeps the first run in mid-session, and with it the folder in use, until
  // Release.
  first.On("retr 2", FakeReply{Wire(first.Messages[1]), 0, 0ms, true});  // held
  first.Start();
  BrivelProcess holder(dir.path() / "holder");
  holder.Start({Job(first, store)});
  // Once "retr 2" has arrived the first run is at work in the folder; starting the others sooner
  // could let one of them take it first.
  ASSERT_TRUE(WaitUntil([&] { return first.Received().find("retr 2\r\n") != std::string::npos; }));

  // A job whose time limit passes while the folder is in use is given up; the next job runs.
  FakePop3Server second, third;
  second.Messages = {Mail("b1")};
  third.Messages = {Mail("c1")};
  second.Start();
  third.Start();
  // The third job stores into another folder, so it shows that giving up the second does not end
  // the command file.
  WriteFile(dir / "jobs.txt", Job(second, store, "t:300/") + "\r\n" + Job(third, other) + "\r\n");
  ASSERT_EQ(brivel->Run({"/f:" + JobPath(dir / "jobs.txt") + "/"}), 0);
  EXPECT_EQ(LogEntries(log), std::vector<std::string>{"38\tStorage folder in use by another run\r\n"});
  EXPECT_NE(brivel->Output().find(": 38 Storage folder in use by another run (another run holds " +
                                  (store / "brivel.lock").string() + ")\n"),
            std::string::npos)
      << brivel->Output();
  // The folder is waited for before the server is contacted, so a job given up leaves no session
  // behind.
  EXPECT_EQ(second.Connections(), 0);
  EXPECT_EQ(FilesEndingWith(other, ".txt").size(), 1u);
  // Removed so that the check for a missing log at the end speaks for the waiting run alone.
  fs::remove(log);

  // One with time enough waits until the folder is free, then runs.
  brivel->Start({Job(second, store)});
  // An open lock file shows that the run has reached the wait. Without this, zero connections
  // could just mean that it had not got that far.
  ASSERT_TRUE(WaitUntil([&] { return HoldsOpen(brivel->Pid(), store / "brivel.lock"); }));
  EXPECT_EQ(second.Connections(), 0);
  first.Release();
  ASSERT_EQ(holder.Wait(), 0);
  ASSERT_EQ(brivel->Wait(), 0);
  first.Stop();
  second.Stop();
  third.Stop();
  EXPECT_FALSE(fs::exists(log)) << ReadFile(log);
  EXPECT_EQ(ReadFile((store / "uids.dat").string()), ": <a1@example.org>\r\n: <a2@example.org>\r\n: <b1@example.org>\r\n");
  // The sections of one run stand together: nothing interleaved.
  const std::string index = ReadFile((store / "headers.ini").string());
  const size_t a2 = index.find("Message-ID=<a2@"), b1 = index.find("Message-ID=<b1@");
  EXPECT_NE(a2, std::string::npos);
  EXPECT_LT(index.find("Message-ID=<a1@"), a2);
  EXPECT_LT(a2, b1);
  // A missing id gives npos, the largest value, which would pass the comparison of a2 with b1, so
  // b1 needs this check of its own.
  EXPECT_NE(b1, std::string::npos);
}

TEST_F(RunStorageTest, AFullDiskGivesTheMessageUpKeepsItOnTheServerAndShortensNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a small tmpfs";
  const fs::path small = dir.path() / "small";
  Mount mount("mount -t tmpfs -o size=256k tmpfs", small.string());
  if (!mount.mounted()) GTEST_SKIP() << "cannot mount tmpfs here";
  // Must follow the mount, which would hide files written to the folder before it.
  Prefill(small);
  FakePop3Server server;
  // The 456000 decoded bytes cannot fit into the 256k of the tmpfs, while the small mails before
  // and after can.
  server.Messages = {Mail("m1"), Mail("big", Base64Lines(8000)), Mail("m3")};  // 450 kB of attachment
  server.Start();
  ASSERT_EQ(brivel->Run({Job(server, small, "d:1/")}), 0);
  server.Stop();
  EXPECT_EQ(LogEntries(log), std::vector<std::string>{"13\tError while decoding message\r\n"});
  // There is no "dele 2", so the big message stays on the server. That m3 is still stored and
  // deleted shows that the failure costs one message, not the rest of the run.
  EXPECT_EQ(server.Received(), "user anna\r\npass secret\r\nlist\r\nCAPA\r\nUIDL\r\nretr 1\r\ndele 1\r\nretr 2\r\nretr 3\r\ndele 3\r\n"
                               "QUIT\r\n");
  EXPECT_EQ(IndexedIds(small),
            (std::map<std::string, int>{{"m1@example.org", 1}, {"m3@example.org", 1}, {"old@example.org", 1}}));
  EXPECT_EQ(ReadFile((small / "uids.dat").string()), ": <m1@example.org>\r\n: <m3@example.org>\r\n: <old@example.org>\r\n");
  EXPECT_EQ(FilesEndingWith(small, ".txt").size(), 3u);
  EXPECT_TRUE(FilesEndingWith(small, ".bin").empty()) << "no part of the big message is left";
  EXPECT_EQ(FilesEndingWith(small, "").size(), 7u) << "three messages, index, register and its sums, lock; nothing else";
}

TEST_F(RunStorageTest, AReadOnlyFolderStoresAndDeletesNothingAndKeepsItsFiles) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a read-only bind mount";
  const fs::path source = dir.path() / "source";
  const fs::path read_only = dir.path() / "ro";
  fs::create_directories(source);
  Prefill(source);
  // Only the view under `read_only` refuses writes. The files stay reachable through `source`,
  // where Prefill wrote them and where the checks below read them.
  Mount mount("mount --bind -o ro " + source.string(), read_only.string());
  if (!mount.mounted()) GTEST_SKIP() << "cannot bind-mount here";
  const std::string before = ReadFile((source / "headers.ini").string());
  FakePop3Server server;
  server.Messages = {Mail("m1"), Mail("m2", "SGVsbG8=")};
  server.Start();
  // The log ends with the timeout, so this run lasts until its limit; 1000 keeps the test short.
  ASSERT_EQ(brivel->Run({Job(server, read_only, "d:1/t:1000/")}), 0);
  server.Stop();
  EXPECT_EQ(server.Received().find("dele"), std::string::npos);
  EXPECT_EQ(LogEntries(log), (std::vector<std::string>{"13\tError while decoding message\r\n",
                                                       "13\tError while decoding message\r\n",
                                                       "Error while saving the uid-list " +
                                                           JobPath(read_only.string()) + "\\uids.dat\r\n",
                                                       "77\tTimeout\r\n"}));
  EXPECT_EQ(ReadFile((source / "headers.ini").string()), before);
  EXPECT_EQ(ReadFile((source / "uids.dat").string()), ": <old@example.org>\r\n");
  // Just the three files from Prefill: not even a lock file was added.
  EXPECT_EQ(FilesEndingWith(source, "").size(), 3u);
}

}  // namespace
}  // namespace brivel

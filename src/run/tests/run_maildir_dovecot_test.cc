// The message as received, against a real POP3 server (a private Dovecot): the raw copies and the
// Maildir delivery hold exactly the octets the server sent, a second Dovecot serves the delivered
// Maildir with the same messages, and Python's mailbox module reads every message once.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/testing/temp_dir.h"
#include "run/tests/brivel_process.h"
#include "testsupport/dovecot_server.h"
#include "testsupport/mailbox_generator.h"

namespace brivel {
namespace {

namespace fs = std::filesystem;
using testing::BrivelProcess;
using testing::FilesEndingWith;
using testing::JobPath;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// A bare POP3 client: the text of every message as RETR receives it, dot-unstuffed, with the
// line ends the server sent.
class BareRetr {
 public:
  explicit BareRetr(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval limit{30, 0};  // only against a hung server
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && Line().starts_with("+OK");
  }
  ~BareRetr() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool SignIn(const std::string& user, const std::string& pass) {
    return ok_ && Command("USER " + user).starts_with("+OK") && Command("PASS " + pass).starts_with("+OK");
  }
  int Count() {
    const std::string reply = Command("STAT");
    return reply.starts_with("+OK ") ? std::stoi(reply.substr(4)) : -1;
  }
  std::string Retr(int n) {
    if (!Command("RETR " + std::to_string(n)).starts_with("+OK")) return "<refused>";
    std::string text;
    for (;;) {
      std::string line = Line();
      if (line.empty() || line == ".\r\n") break;
      if (line[0] == '.') line.erase(0, 1);
      text += line;
    }
    return text;
  }
  void Quit() { (void)Command("QUIT"); }

 private:
  std::string Command(const std::string& command) {
    const std::string out = command + "\r\n";
    if (::send(fd_, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) return {};
    return Line();
  }
  // One line with its line end; empty when the connection ends.
  std::string Line() {
    for (;;) {
      const size_t end = buffer_.find('\n');
      if (end != std::string::npos) {
        std::string line = buffer_.substr(0, end + 1);
        buffer_.erase(0, end + 1);
        return line;
      }
      char chunk[65536];
      const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
      if (got <= 0) return {};
      buffer_.append(chunk, static_cast<size_t>(got));
    }
  }
  int fd_ = -1;
  bool ok_ = false;
  std::string buffer_;
};

std::vector<std::string> RetrAll(int port, const std::string& user, const std::string& pass) {
  BareRetr client(port);
  std::vector<std::string> texts;
  if (!client.SignIn(user, pass)) return texts;
  const int count = client.Count();
  for (int i = 1; i <= count; ++i) texts.push_back(client.Retr(i));
  client.Quit();
  return texts;
}

std::string Output(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  size_t got;
  while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
  ::pclose(pipe);
  return out;
}

TEST(RunMaildirDovecot, RawCopiesAndTheMaildirHoldWhatTheServerSent) {
  testsupport::DovecotServer dovecot;
  std::string error;
  if (!dovecot.Start(&error)) GTEST_SKIP() << "Dovecot not available: " << error;
  ASSERT_TRUE(dovecot.AddUser("anna", "secret"));
  // The benchmark's mixed shape, smaller: sizes from 1 KiB up on a logarithmic scale, with lines
  // that begin with a dot and Base64-looking blocks from 16 KiB on; one with LF line ends on disk.
  const std::vector<size_t> sizes = testsupport::MixedSizes(24, 600 * 1024, 7);
  for (size_t i = 0; i < sizes.size(); ++i) {
    std::string text = testsupport::GenerateMessage(100 + i, sizes[i]);
    if (i == 3) {
      std::string lf;
      for (char c : text) if (c != '\r') lf += c;
      text = lf;
    }
    ASSERT_TRUE(dovecot.AddMessage("anna", text));
  }
  const std::vector<std::string> sent = RetrAll(dovecot.Port(), "anna", "secret");
  ASSERT_EQ(sent.size(), sizes.size());
  const std::multiset<std::string> expected(sent.begin(), sent.end());

  TempDir dir;
  BrivelProcess brivel(dir.path());
  const fs::path store = dir.path() / "store";
  const fs::path maildir = dir.path() / "Maildir";
  fs::create_directories(store);
  WriteFile(brivel.Ini(), "[Setup]\r\na=127.0.0.1\r\np=" + std::to_string(dovecot.Port()) +
                              "\r\nt=60000\r\nl=" + (dir / "run.log") + "\r\nraw=1\r\n");
  ASSERT_EQ(brivel.Run({"/u:anna/w:secret/d:1/s:" + JobPath(store.string()) + "\\/maildir:" +
                        JobPath(maildir.string()) + "/"}),
            0);
  EXPECT_FALSE(fs::exists(dir / "run.log")) << ReadFile(dir / "run.log");

  // Every raw copy is named by its message's section and holds that message's octets.
  const auto emls = FilesEndingWith(store, ".eml");
  ASSERT_EQ(emls.size(), sent.size());
  std::multiset<std::string> raw;
  const std::string index = ReadFile((store / "headers.ini").string());
  for (const auto& name : emls) {
    raw.insert(ReadFile((store / name).string()));
    EXPECT_NE(index.find("X-PRaw=" + name + "\r\n"), std::string::npos) << name;
  }
  EXPECT_TRUE(raw == expected);
  // The Maildir: every message once in new/, byte for byte, nothing left in tmp/.
  EXPECT_TRUE(fs::is_empty(maildir / "tmp"));
  EXPECT_TRUE(fs::is_empty(maildir / "cur"));
  std::multiset<std::string> delivered;
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(maildir / "new")) {
    names.push_back(entry.path().filename());
    delivered.insert(ReadFile(entry.path().string()));
  }
  EXPECT_TRUE(delivered == expected);
  // The server's copies are gone (d=1), after all of that was on the disk.
  EXPECT_TRUE(RetrAll(dovecot.Port(), "anna", "secret").empty());

  // A second Dovecot serving the delivered Maildir gives back the same messages.
  testsupport::DovecotServer second;
  ASSERT_TRUE(second.Start(&error)) << error;
  ASSERT_TRUE(second.AddUser("bob", "hunter2"));
  const fs::path served = fs::path(second.Dir()) / "mail" / "bob";
  fs::remove_all(served);
  fs::copy(maildir, served, fs::copy_options::recursive);
  ASSERT_EQ(std::system(("chown -R 65534:65534 '" + served.string() + "'").c_str()), 0);
  const std::vector<std::string> served_back = RetrAll(second.Port(), "bob", "hunter2");
  EXPECT_TRUE(std::multiset<std::string>(served_back.begin(), served_back.end()) == expected)
      << served_back.size() << " messages served";

  // Python's mailbox module finds every message once, by its Message-ID.
  if (std::system("command -v python3 >/dev/null 2>&1") == 0) {
    const std::string ids = Output("python3 -c \"import mailbox,sys\n"
                                "md = mailbox.Maildir(sys.argv[1], create=False)\n"
                                "print('\\n'.join(sorted(m['Message-ID'] for m in md)))\" '" +
                                maildir.string() + "'");
    std::multiset<std::string> read_ids;
    for (size_t at = 0; at < ids.size();) {
      size_t end = ids.find('\n', at);
      if (end == std::string::npos) end = ids.size();
      if (end > at) read_ids.insert(ids.substr(at, end - at));
      at = end + 1;
    }
    EXPECT_EQ(read_ids.size(), sent.size()) << ids;
    EXPECT_EQ(std::set<std::string>(read_ids.begin(), read_ids.end()).size(), sent.size()) << ids;
  }

  // A second run with the same settings stores and delivers nothing more: the mailbox is empty.
  ASSERT_EQ(brivel.Run({"/u:anna/w:secret/d:1/s:" + JobPath(store.string()) + "\\/maildir:" +
                        JobPath(maildir.string()) + "/"}),
            0);
  EXPECT_EQ(static_cast<size_t>(std::distance(fs::directory_iterator(maildir / "new"), fs::directory_iterator())),
            sent.size());
}

// A job that fetches only headers and top lines refuses the Maildir delivery before it signs in:
// nothing is fetched, stored or deleted.
TEST(RunMaildirDovecot, TopLinesRefuseTheMaildirAtTheStartOfTheJob) {
  testsupport::DovecotServer dovecot;
  std::string error;
  if (!dovecot.Start(&error)) GTEST_SKIP() << "Dovecot not available: " << error;
  ASSERT_TRUE(dovecot.AddUser("anna", "secret"));
  ASSERT_TRUE(dovecot.AddMessage("anna", testsupport::GenerateMessage(1, 2000)));
  TempDir dir;
  BrivelProcess brivel(dir.path());
  const fs::path store = dir.path() / "store";
  fs::create_directories(store);
  WriteFile(brivel.Ini(), "[Setup]\r\na=127.0.0.1\r\np=" + std::to_string(dovecot.Port()) + "\r\nt=60000\r\nl=" +
                              (dir / "run.log") + "\r\nmaildir=" + (dir / "Maildir") + "\r\n");
  EXPECT_EQ(brivel.Run({"--exit-status", "/u:anna/w:secret/d:1/e:5/s:" + JobPath(store.string()) + "\\/"}), 64);  // EX_USAGE
  const std::string log = ReadFile(dir / "run.log");
  EXPECT_NE(log.find("24\tMaildir delivery needs whole messages, job not run"), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(dir.path() / "Maildir"));
  EXPECT_TRUE(FilesEndingWith(store, ".txt").empty());
  EXPECT_EQ(RetrAll(dovecot.Port(), "anna", "secret").size(), 1u);
}

// A Maildir that cannot be delivered into (its name is a file) is line 22 for each message: none
// is stored, registered or deleted, and the next run with a usable Maildir stores each once.
TEST(RunMaildirDovecot, AFailedDeliveryKeepsEveryMessageOnTheServer) {
  testsupport::DovecotServer dovecot;
  std::string error;
  if (!dovecot.Start(&error)) GTEST_SKIP() << "Dovecot not available: " << error;
  ASSERT_TRUE(dovecot.AddUser("anna", "secret"));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(dovecot.AddMessage("anna", testsupport::GenerateMessage(50 + i, 3000)));
  TempDir dir;
  BrivelProcess brivel(dir.path());
  const fs::path store = dir.path() / "store";
  fs::create_directories(store);
  WriteFile(dir / "blocked", "a file, not a folder");
  WriteFile(brivel.Ini(), "[Setup]\r\na=127.0.0.1\r\np=" + std::to_string(dovecot.Port()) + "\r\nt=60000\r\nl=" +
                              (dir / "run.log") + "\r\nraw=1\r\n");
  const std::string job = "/u:anna/w:secret/d:1/s:" + JobPath(store.string()) + "\\/maildir:";
  EXPECT_EQ(brivel.Run({"--exit-status", job + JobPath(dir / "blocked") + "/"}), 73);  // EX_CANTCREAT
  const std::vector<std::string> log = testing::LogEntries(dir / "run.log");
  ASSERT_EQ(log.size(), 3u);
  for (const auto& entry : log) EXPECT_EQ(entry, "22\tError while delivering into the Maildir, kept on the server\r\n");
  EXPECT_TRUE(FilesEndingWith(store, ".txt").empty());
  EXPECT_TRUE(FilesEndingWith(store, ".eml").empty());
  EXPECT_EQ(RetrAll(dovecot.Port(), "anna", "secret").size(), 3u);

  fs::remove(dir / "run.log");
  ASSERT_EQ(brivel.Run({job + JobPath(dir / "Maildir") + "/"}), 0);
  EXPECT_FALSE(fs::exists(dir / "run.log")) << ReadFile(dir / "run.log");
  EXPECT_EQ(FilesEndingWith(store, ".txt").size(), 3u);
  EXPECT_EQ(FilesEndingWith(store, ".eml").size(), 3u);
  EXPECT_EQ(static_cast<size_t>(std::distance(fs::directory_iterator(dir.path() / "Maildir" / "new"),
                                              fs::directory_iterator())),
            3u);
  EXPECT_TRUE(RetrAll(dovecot.Port(), "anna", "secret").empty());
}

// A Maildir on a real disk that fills up (a small tmpfs): the message that does not fit is line
// 22 and stays on the server, nothing of it stays in the Maildir or the storage folder, and what
// fitted before it is delivered whole and deleted.
TEST(RunMaildirDovecot, AFullMaildirDiskKeepsTheMessageThatDoesNotFit) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a small tmpfs";
  testsupport::DovecotServer dovecot;
  std::string error;
  if (!dovecot.Start(&error)) GTEST_SKIP() << "Dovecot not available: " << error;
  ASSERT_TRUE(dovecot.AddUser("anna", "secret"));
  ASSERT_TRUE(dovecot.AddMessage("anna", testsupport::GenerateMessage(60, 8000)));
  ASSERT_TRUE(dovecot.AddMessage("anna", testsupport::GenerateMessage(61, 300000)));
  TempDir dir;
  const fs::path small = dir.path() / "small";
  fs::create_directories(small);
  if (std::system(("mount -t tmpfs -o size=128k tmpfs '" + small.string() + "'").c_str()) != 0) {
    GTEST_SKIP() << "cannot mount tmpfs here";
  }
  struct Unmount {
    std::string dir;
    ~Unmount() { (void)std::system(("umount '" + dir + "'").c_str()); }
  } unmount{small.string()};
  BrivelProcess brivel(dir.path());
  const fs::path store = dir.path() / "store";
  fs::create_directories(store);
  WriteFile(brivel.Ini(), "[Setup]\r\na=127.0.0.1\r\np=" + std::to_string(dovecot.Port()) + "\r\nt=60000\r\nl=" +
                              (dir / "run.log") + "\r\n");
  ASSERT_EQ(brivel.Run({"/u:anna/w:secret/d:1/s:" + JobPath(store.string()) + "\\/maildir:" +
                        JobPath((small / "Maildir").string()) + "/"}),
            0);
  const std::vector<std::string> log = testing::LogEntries(dir / "run.log");
  ASSERT_EQ(log.size(), 1u) << ReadFile(dir / "run.log");
  EXPECT_EQ(log[0], "22\tError while delivering into the Maildir, kept on the server\r\n");
  EXPECT_EQ(FilesEndingWith(store, ".txt").size(), 1u);
  EXPECT_TRUE(fs::is_empty(small / "Maildir" / "tmp"));
  std::vector<fs::path> delivered(fs::directory_iterator(small / "Maildir" / "new"), fs::directory_iterator());
  ASSERT_EQ(delivered.size(), 1u);
  const std::vector<std::string> left = RetrAll(dovecot.Port(), "anna", "secret");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_GT(left[0].size(), 200000u) << "the large message stays";
  EXPECT_LT(ReadFile(delivered[0].string()).size(), 20000u);
}

}  // namespace
}  // namespace brivel

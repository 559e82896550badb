// Hostile mail and broken servers, end to end: brivel as a process against the scripted fake
// POP3 server, with the files it leaves in real folders.

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/testing/temp_dir.h"
#include "run/tests/brivel_process.h"
#include "testsupport/fake_pop3_server.h"

namespace brivel {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using testing::BrivelProcess;
using testing::JobPath;
using testing::LogEntries;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;
using testsupport::FakePop3Server;
using testsupport::FakeReply;

// The message files in `folder` (day-count names), in the order stored.
std::vector<std::string> MessageFiles(const fs::path& folder) {
  // Digits, optionally a decimal separator and more digits, then ".txt".
  auto is_day_count = [](std::string_view name) {
    if (!name.ends_with(".txt")) return false;
    name.remove_suffix(4);
    const size_t separator = name.find_first_of(".,");
    const std::string_view whole = name.substr(0, separator);
    const std::string_view fraction = separator == std::string_view::npos ? "0" : name.substr(separator + 1);
    auto digits = [](std::string_view part) {
      return !part.empty() && part.find_first_not_of("0123456789") == std::string_view::npos;
    };
    return digits(whole) && digits(fraction);
  };
  std::vector<std::string> names;
  for (const auto& name : testing::FilesEndingWith(folder, ".txt")) {
    if (is_day_count(name)) names.push_back(name);
  }
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) { return std::stod(a) < std::stod(b); });
  return names;
}

std::vector<std::string> Names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// A multipart message around `parts` (each its header lines, an empty line and its content).
std::string Multipart(const std::string& id, const std::vector<std::string>& parts) {
  std::string m = "From: a@example.org\r\nMessage-ID: " + id +
                  "\r\nMime-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\npreamble\r\n";
  for (const auto& part : parts) m += "--b\r\n" + part;
  return m + "--b--\r\n";
}

std::string Named(const std::string& name, const std::string& base64 = "SGk=") {
  return "Content-Type: application/octet-stream; name=\"" + name + "\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
         base64 + "\r\n";
}

class HostileTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(store); }

  // A job against `server` into the storage folder, logging into `log`.
  std::string Job(const FakePop3Server& server, const std::string& more = "") const {
    return "/a:" + server.Host() + "/p:" + std::to_string(server.Port()) + "/u:anna/w:secret/s:" +
           JobPath(store.string()) + "\\/l:" + JobPath(log) + "/" + more;
  }

  TempDir dir;
  fs::path store = dir.path() / "store";
  std::string log = dir / "run.log";
  BrivelProcess brivel{dir.path()};
};

// What the message files and attachments hold, byte for byte, for mail that other programs
// mishandle: zero bytes, a header that runs straight into the text, hostile and repeated names.
TEST_F(HostileTest, MailIsStoredByteForByte) {
  std::vector<std::string> many;
  for (int i = 0; i < 300; ++i) many.push_back(Named("x.bin"));
  std::vector<std::pair<std::string, std::string>> many_files;
  for (int i = 0; i < 300; ++i) many_files.emplace_back(i == 0 ? "x.bin" : "x(" + std::to_string(i) + ").bin", "Hi");
  struct Case {
    const char* name;
    std::string message;
    std::vector<std::string> texts;                            // the message file
    std::vector<std::pair<std::string, std::string>> files;  // attachments: name, bytes
  } cases[] = {
      {"a zero byte before a Base64 attachment",
       Multipart("<z@x>", {"Content-Type: text/plain\r\n\r\nbe\0fore\r\n\0\r\nafter\r\n"s, Named("data.bin", "AAEC/wA=")}),
       {"\r\nbe\0fore\r\n\0\r\nafter\r\n"s},
       {{"data.bin", "\0\1\2\xff\0"s}}},
      {"a zero byte in a single-part message", "Subject: s\0t\r\n\r\none\0two\r\n"s, {"\r\none\0two\r\n"s}, {}},
      {"a header that runs straight into its text",
       "From: a@example.org\r\nSubject: no empty line\r\nHello Bob,\r\nhere is the text.\r\n\r\nAnna\r\n",
       {"Hello Bob,\r\nhere is the text.\r\n\r\nAnna\r\n"},
       {}},
      {"a part header that runs straight into its text",
       Multipart("<p@x>", {"Content-Type: text/plain\r\nthe text of the part\r\n"}), {"the text of the part\r\n"}, {}},
      {"escape sequences in a name", Multipart("<e@x>", {Named("\x1b]2;owned\x07\x1b[2J.txt")}), {""},
       {{"_]2;owned__[2J.txt", "Hi"}}},
      {"300 parts of one name", Multipart("<m@x>", many), {""}, many_files},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(store);
    fs::create_directories(store);
    FakePop3Server server;
    server.Messages = {c.message};
    server.Start();
    ASSERT_EQ(brivel.Run({Job(server)}), 0);
    server.Stop();
    EXPECT_FALSE(fs::exists(log)) << ReadFile(log);
    std::vector<std::string> texts;
    for (const auto& name : MessageFiles(store)) texts.push_back(ReadFile((store / name).string()));
    EXPECT_EQ(texts, c.texts);
    std::vector<std::string> expected_names = {"brivel.lock", "headers.ini", "uids.dat"};
    // What text a stored Message-ID stands for.
    if (c.message.find("Message-ID:") != std::string::npos) expected_names.push_back("uids.sums");
    for (const auto& [name, bytes] : c.files) {
      EXPECT_EQ(ReadFile((store / name).string()), bytes) << name;
      expected_names.push_back(name);
    }
    for (const auto& name : MessageFiles(store)) expected_names.push_back(name);
    std::sort(expected_names.begin(), expected_names.end());
    EXPECT_EQ(Names(store), expected_names);
  }
}

// A Message-ID that holds a zero byte or a CR reads back from the register as itself: each message
// is stored once, however often it is fetched. (That it reads back from the journal as itself after
// a kill is the durability tests' part: store/tests/durability_test.cc.)
TEST_F(HostileTest, IdentifiersAreStoredOnceOverThreeRuns) {
  struct Case {
    const char* name;
    std::vector<std::string> ids;  // the Message-ID lines' values, one message each
    std::vector<std::string> register_lines;
  } cases[] = {
      {"a zero byte", {"<n\0ul@x>"s}, {": <n\\0ul@x>"}},
      {"a lone CR inside", {"<c\rr@x>"}, {": <c\\rr@x>"}},
      {"a CR at its end", {"<end@x>\r"}, {": <end@x>\\r"}},
      // The server's lines end at a lone LF as well: what follows it is a line of its own.
      {"a lone LF ends the line", {"<l\nf@x>"}, {": <l"}},
      {"a zero byte and a CR, then a lone LF", {"<a\0b\rc\nd@x>"s}, {": <a\\0b\\rc"}},
      {"a CR and a backslash before r are two identifiers", {"<a\rb@x>", "<a\\rb@x>"},
       {": <a\\\\rb@x>", ": <a\\rb@x>"}},
      {"a CR and a backslash before R are two identifiers", {"<a\rb@x>", "<a\\Rb@x>"},
       {": <a\\\\Rb@x>", ": <a\\rb@x>"}},
      {"a backslash elsewhere stays as it is", {"<\"a\\b\"@x>"}, {": <\"a\\b\"@x>"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(store);
    fs::create_directories(store);
    std::vector<std::string> messages;
    for (size_t i = 0; i < c.ids.size(); ++i) {
      messages.push_back("Subject: " + std::to_string(i) + "\r\nMessage-ID: " + c.ids[i] + "\r\n\r\ntext\r\n");
    }
    for (int run = 0; run < 3; ++run) {
      FakePop3Server server;
      server.Messages = messages;
      server.Start();
      ASSERT_EQ(brivel.Run({Job(server)}), 0);
      server.Stop();
    }
    EXPECT_EQ(MessageFiles(store).size(), c.ids.size());
    std::string expected;
    for (const auto& line : c.register_lines) expected += line + "\r\n";
    EXPECT_EQ(ReadFile((store / "uids.dat").string()), expected);
  }
}

// Started in its own folder with the default storage prefix ".\", the program stores attachments
// beside itself; one named after a file of the program gets the next free name instead.
TEST_F(HostileTest, AttachmentsNeverTakeTheProgramsFiles) {
  const fs::path bin = brivel.Folder();
  const std::string ini = "[Setup]\r\nt=20000\r\n";
  const std::string follow_up = "#!/bin/sh\nexit 0\n";
  WriteFile(brivel.Ini(), ini);
  WriteFile((bin / "after.sh").string(), follow_up);
  fs::permissions(bin / "after.sh", fs::perms::owner_all);
  const std::vector<std::pair<std::string, std::string>> taken = {
      {"brivel.ini", "brivel(1).ini"},     {"brivel.log", "brivel(1).log"},
      {"result.txt", "result(1).txt"},     {"jobs.txt", "jobs(1).txt"},
      {"after.sh", "after(1).sh"},         {"brivel", "brivel(1)"},
      {"uids.dat", "uids(1).dat"},         {"uids.journal", "uids(1).journal"},
      {"headers.ini", "headers(1).ini"},   {"brivel.lock", "brivel(1).lock"},
      {"headers.ini.layout", "headers.ini(1).layout"},
  };
  std::vector<std::string> parts;
  for (const auto& [name, _] : taken) parts.push_back(Named(name));
  parts.push_back(Named("other.txt"));

  FakePop3Server server;
  server.Messages = {Multipart("<own@x>", parts)};
  server.Start();
  const std::string jobs = (bin / "jobs.txt").string();
  const std::string job = "/a:" + server.Host() + "/p:" + std::to_string(server.Port()) +
                          "/u:anna/w:secret/j:result.txt/r:" + JobPath((bin / "after.sh").string()) + "/\r\n";
  WriteFile(jobs, job);
  brivel.WorkingFolder = bin.string();
  ASSERT_EQ(brivel.Run({"/f:jobs.txt/"}), 0);
  server.Stop();

  for (const auto& [name, free_name] : taken) EXPECT_EQ(ReadFile((bin / free_name).string()), "Hi") << name;
  EXPECT_EQ(ReadFile((bin / "other.txt").string()), "Hi");
  EXPECT_EQ(ReadFile(brivel.Ini()), ini);
  EXPECT_EQ(ReadFile(jobs), job);
  EXPECT_EQ(ReadFile((bin / "after.sh").string()), follow_up);
  EXPECT_FALSE(fs::exists(brivel.DefaultLog())) << ReadFile(brivel.DefaultLog());
  EXPECT_TRUE(ReadFile((bin / "result.txt").string()).ends_with("\tOK"));
  EXPECT_EQ(ReadFile((bin / "uids.dat").string()), ": <own@x>\r\n");
  EXPECT_FALSE(fs::exists(bin / "uids.journal"));
  EXPECT_EQ(ReadFile((bin / "brivel.lock").string()), "") << "the folder's lock, not the part of its name";
  EXPECT_NE(ReadFile((bin / "headers.ini").string()).find("X-PAttachment0=brivel(1).ini\r\n"), std::string::npos);
}

// An empty storage prefix is the current folder, for every file the store writes, its lock too.
TEST_F(HostileTest, EmptyStoragePrefixWritesIntoTheCurrentFolderOnly) {
  const fs::path work = dir.path() / "work";
  fs::create_directories(work);
  FakePop3Server server;
  server.Messages = {Multipart("<here@x>", {Named("here.bin")})};
  server.Start();
  brivel.WorkingFolder = work.string();
  ASSERT_EQ(brivel.Run({"/a:" + server.Host() + "/p:" + std::to_string(server.Port()) + "/u:anna/w:secret/s:/l:" +
                        JobPath(log) + "/"}),
            0);
  server.Stop();
  EXPECT_FALSE(fs::exists(log)) << ReadFile(log);
  const std::vector<std::string> texts = MessageFiles(work);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(Names(work), (std::vector<std::string>{texts[0], "brivel.lock", "headers.ini", "here.bin", "uids.dat", "uids.sums"}));
  EXPECT_EQ(ReadFile((work / "uids.dat").string()), ": <here@x>\r\n");
  EXPECT_NE(ReadFile((work / "headers.ini").string()).find("[" + texts[0] + "]"), std::string::npos);
  EXPECT_FALSE(fs::exists(fs::path("/") / texts[0]));
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"bin", "store", "work"}));
}

// A server line reaches the log cut to 512 bytes with its control characters shown as "?".
TEST_F(HostileTest, ServerLinesInTheLogAreCutAndShowNoControlCharacters) {
  const std::string huge(65000, 'x');
  const std::string room(505, 'y');  // with "-ERR " and CR LF exactly 512 bytes
  struct Case {
    const char* name;
    const char* command;
    std::string reply;
    std::vector<std::string> entries;
  } cases[] = {
      {"a refusal line of 64 KiB", "retr", "-ERR \x1b[31m" + huge + "\r\n",
       {"-ERR ?[31m" + huge.substr(0, 510 - 10 - 5) + "[cut]\r\n", "92\tError while downloading a message\r\n"}},
      {"a refusal that fills the room", "retr", "-ERR " + room + "\r\n",
       {"-ERR " + room + "\r\n", "92\tError while downloading a message\r\n"}},
      {"a refusal that would forge entries", "pass",
       "-ERR no\r2024-05-06 07:08\t77\tTimeout\x1b[2K\x07\tend\r\n",
       {"-ERR no?2024-05-06 07:08\t77\tTimeout?[2K?\tend\r\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(log);
    FakePop3Server server;
    server.Messages = {"Subject: s\r\n\r\nx\r\n"};
    server.On(c.command, FakeReply{c.reply});
    server.Start();
    ASSERT_EQ(brivel.Run({Job(server)}), 0);
    server.Stop();
    const std::vector<std::string> entries = LogEntries(log);
    EXPECT_EQ(entries, c.entries);
    ASSERT_FALSE(entries.empty());
    EXPECT_LE(entries[0].size(), 512u);
  }
}

// Where a status line is due, a line that is neither "+OK" nor "-ERR" ends the job's session at
// once without "QUIT", so that no deletion of it takes effect; the line is logged and the next
// job runs.
TEST_F(HostileTest, BrokenDialogueEndsTheSessionWithoutQuitAndTheNextJobRuns) {
  const std::string dotted = "Subject: dots\r\nMessage-ID: <dots@x>\r\n\r\nbefore\r\n.\r\nthe rest of message 1\r\n";
  const std::string plain = "Subject: plain\r\nMessage-ID: <plain@x>\r\n\r\ntext\r\n";
  const std::string login = "user anna\r\npass secret\r\nlist\r\n";
  // The rest of the cut text is either there already when the next command goes (bytes that came
  // unasked) or read as its reply (no status line): which, depends on how the bytes arrive.
  const std::string kUnasked = "16\tUnexpected data from the server\r\n";
  const auto either_way = [&](std::vector<std::string> entries) {
    for (auto& entry : entries) {
      if (entry == "the rest of message 1\r\n") entry = kUnasked;
    }
    return entries;
  };
  struct Case {
    const char* name;
    bool stuff_dots;
    std::string greeting;
    std::pair<std::string, std::string> script;  // command, reply
    std::string options;
    std::string sent;
    std::vector<std::string> entries;
    size_t stored;
  } cases[] = {
      // The cut text is shorter than listed: it is stored, but not deleted.
      {"a server that does not double dots, deleting", false, "", {}, "d:1/", login + "CAPA\r\nUIDL\r\nretr 1\r\nretr 2\r\n",
       {kUnasked, "92\tError while downloading a message\r\n"}, 1},
      {"a server that does not double dots, fetching ahead", false, "", {}, "", login + "CAPA\r\nUIDL\r\nretr 1\r\nretr 2\r\n",
       {kUnasked, "92\tError while downloading a message\r\n"}, 1},
      {"a greeting of another protocol", true, "* OK IMAP4rev1 ready\r\n", {}, "d:1/", "", {"* OK IMAP4rev1 ready\r\n"}, 0},
      {"a reply to user that is no status", true, "", {"user", "OK\r\n"}, "", "user anna\r\n", {"OK\r\n"}, 0},
      {"a reply to dele that is no status", true, "", {"dele", "+\r\n"}, "d:1/", login + "CAPA\r\nUIDL\r\nretr 1\r\ndele 1\r\n",
       {"+\r\n"}, 1},
      {"a refusal of dele keeps the session", true, "", {"dele 1", "-ERR locked\r\n"}, "d:1/",
       login + "CAPA\r\nUIDL\r\nretr 1\r\ndele 1\r\nretr 2\r\ndele 2\r\nQUIT\r\n", {"-ERR locked\r\n"}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(store);
    fs::create_directories(store);
    fs::remove(log);
    FakePop3Server broken, next;
    broken.Messages = {dotted, plain};
    broken.StuffDots = c.stuff_dots;
    if (!c.greeting.empty()) broken.Greeting = FakeReply{c.greeting};
    if (!c.script.first.empty()) broken.On(c.script.first, FakeReply{c.script.second});
    next.Messages = {"Subject: next\r\n\r\nnext job\r\n"};
    broken.Start();
    next.Start();
    const fs::path jobs = dir.path() / "jobs.txt";
    WriteFile(jobs.string(), Job(broken, c.options) + "\r\n" + Job(next) + "\r\n");
    ASSERT_EQ(brivel.Run({"/f:" + JobPath(jobs.string()) + "/"}), 0);
    broken.Stop();
    next.Stop();
    EXPECT_EQ(broken.Received(), c.sent);
    EXPECT_EQ(either_way(LogEntries(log)), c.entries);
    EXPECT_EQ(next.Received(), login + "CAPA\r\nUIDL\r\nretr 1\r\nQUIT\r\n") << "the next job runs";
    EXPECT_EQ(MessageFiles(store).size(), c.stored + 1);
  }
}

}  // namespace
}  // namespace brivel

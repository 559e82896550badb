#include "store/message_store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "platform/os/paths.h"
#include "platform/testing/fault_file_system.h"
#include "store/header_lines.h"
#include "store/store_files.h"
#include "store/tests/store_test_util.h"
#include "testsupport/wait.h"

namespace brivel {
namespace {

using testing::FileNames;
using testing::IndexSection;
using testing::ReadFile;
using testing::ReadIndex;
using testing::StoreFixture;
using testing::WriteFile;

const LineList kPlain = {
    "From: anna@example.org",
    "Subject: Hello",
    "Message-ID: <1@example.org>",
    "",
    "Line one",
    "",
    "Line three",
};

// A message with a text part and a Base64 attachment.
LineList WithAttachment(const std::string& message_id) {
  return {
      "From: anna@example.org",
      "Message-ID: " + message_id,
      "Mime-Version: 1.0",
      "Content-Type: multipart/mixed; boundary=\"b1\"",
      "Subject: Report",
      "",
      "preamble",
      "--b1",
      "Content-Type: text/plain",
      "",
      "See the file.",
      "--b1",
      "Content-Type: application/octet-stream; name=\"data.bin\"",
      "Content-Transfer-Encoding: base64",
      "",
      "SGVsbG8gd29y",
      "bGQh",
      "--b1--",
  };
}

// The room a job asks for holds the [Messages] keys of all its messages, under the longest
// time-stamp names: the index is not rewritten while they are stored.
TEST(StoreMessage, ExpectedMessagesAreIndexedWithoutARewrite) {
  constexpr int kMessages = 40;
  StoreFixture f("45321.4380208333");
  f.store.ExpectMessages(f.Job(), kMessages);
  ino_t inode = 0;
  for (int i = 0; i < kMessages; ++i) {
    LineList lines = kPlain;
    lines[2] = "Message-ID: <" + std::to_string(i) + "@example.org>";
    testing::FakeMessage message(lines, 100);
    ASSERT_EQ(f.store.StoreMessage(f.Job(), message), StoreOutcome::Stored);
    struct stat st {};
    ASSERT_EQ(::stat(f.Path("headers.ini").c_str(), &st), 0);
    const ino_t now = st.st_ino;  // a rewrite replaces the file
    if (i == 0) inode = now;
    ASSERT_EQ(now, inode) << "rewritten at message " << i;
  }
  const auto index = ReadIndex(f.header_file);
  ASSERT_FALSE(index.empty());
  EXPECT_EQ(index.front().second.size(), static_cast<size_t>(kMessages));
  EXPECT_EQ(index.size(), static_cast<size_t>(kMessages) + 1);
}

TEST(StoreMessage, StoresFileIndexAndRegisterInOrder) {
  StoreFixture f;
  testing::FakeMessage message(kPlain, 1234);
  ASSERT_EQ(f.store.StoreMessage(f.Job(), message), StoreOutcome::Stored);

  EXPECT_EQ(message.released, 1);
  EXPECT_EQ(FileNames(f.dir.path()), (std::vector<std::string>{"45000.25.txt", "headers.ini"}));
  EXPECT_EQ(ReadFile(f.Path("45000.25.txt")), "\r\nLine one\r\n\r\nLine three\r\n");
  EXPECT_EQ(ReadIndex(f.header_file),
            (std::vector<IndexSection>{
                {"Messages", {"45000.25.txt=1"}},
                {"45000.25.txt",
                 {"X-PSize=1234", "From=anna@example.org", "Subject=Hello", "Message-ID=<1@example.org>"}},
            }));
  EXPECT_TRUE(f.uids.Contains(": <1@example.org>"));
  EXPECT_EQ(f.uids.Size(), 1u);
  EXPECT_TRUE(f.log.empty());
}

TEST(StoreMessage, MessageFileHoldsTheDecodedBodyByteForByte) {
  struct Case {
    const char* what;
    LineList lines;
    std::string bytes;
  } cases[] = {
      {"text part, the attachment beside it", WithAttachment("<2@x>"), "\r\nSee the file.\r\n"},
      {"no empty line: all header, empty body", {"Subject: s", "From: a@x"}, ""},
      {"only an attachment: zero bytes",
       {"Mime-Version: 1.0", "Content-Type: application/pdf; name=\"a.pdf\"",
        "Content-Transfer-Encoding: base64", "", "JVBERg=="},
       ""},
      {"a decoder failure keeps the content undecoded",
       {"Mime-Version: 1.0", "Content-Type: multipart/mixed; boundary=\"zz\"", "", "no delimiter", "line"},
       "\r\nno delimiter\r\nline\r\n"},
      {"blanks and 8-bit bytes kept", {"Subject: s", "", "  \xE4\xF6 ", "\t"}, "\r\n  \xE4\xF6 \r\n\t\r\n"},
  };
  for (const auto& c : cases) {
    StoreFixture f;
    ASSERT_EQ(f.Store(c.lines), StoreOutcome::Stored) << c.what;
    EXPECT_EQ(ReadFile(f.Path("45000.25.txt")), c.bytes) << c.what;
  }
}

TEST(StoreMessage, KnownIdentifiersWriteNothing) {
  StoreFixture f;
  f.uids.Add(": <1@EXAMPLE.org>");
  testing::FakeMessage message(kPlain, 1234);
  EXPECT_EQ(f.store.StoreMessage(f.Job(), message), StoreOutcome::Known);
  EXPECT_EQ(message.released, 0);
  EXPECT_TRUE(FileNames(f.dir.path()).empty());
  EXPECT_TRUE(f.log.empty());
  EXPECT_EQ(f.uids.Size(), 1u);
}

TEST(StoreMessage, RegisterSeesOnlyTheFirstHeaderMessageId) {
  struct Case {
    const char* what;
    LineList first, second;
    StoreOutcome second_outcome;
    size_t registered;
  } cases[] = {
      {"same identifier twice in one job", {"Message-ID: <a@x>", "", "1"}, {"MESSAGE-ID: <A@X>", "", "2"},
       StoreOutcome::Known, 1},
      {"blank after the colon counts", {"Message-ID: <a@x>", "", "1"}, {"Message-ID:<a@x>", "", "2"},
       StoreOutcome::Stored, 2},
      {"only the first line counts", {"Message-ID: <a@x>", "Message-ID: <b@x>", "", "1"},
       {"Message-ID: <b@x>", "", "2"}, StoreOutcome::Stored, 2},
      {"a Message-ID in the body is not seen", {"Subject: s", "", "Message-ID: <a@x>"},
       {"Subject: s", "", "Message-ID: <a@x>"}, StoreOutcome::Stored, 0},
      {"no Message-ID: stored every time", {"Subject: s", "", "1"}, {"Subject: s", "", "1"},
       StoreOutcome::Stored, 0},
  };
  for (const auto& c : cases) {
    StoreFixture f;
    ASSERT_EQ(f.Store(c.first), StoreOutcome::Stored) << c.what;
    EXPECT_EQ(f.Store(c.second), c.second_outcome) << c.what;
    EXPECT_EQ(f.uids.Size(), c.registered) << c.what;
  }
}

TEST(StoreMessage, HeaderLinesBecomeKeysOfTheirOwnSection) {
  StoreFixture f;
  ASSERT_EQ(f.Store({
                "Received: from a",
                "\tby mx.example.org; Tue, 1 Jan 2030 10:00:00 +0000",
                "Received: from b",
                "Subject:Hello",
                "Empty:",
                "X-PSize: 7",
                "X-PAttachment0: forged.exe",
                " a continuation without colon",
                "Message-ID: <k@x>",
                "DKIM-Signature: v=1; a=rsa-sha256;",
                "\th=from:to:subject; bh=x",
                "Content-Type: multipart/mixed;",
                "\tboundary=\"a=b:c\"",
                "",
                "body",
            }, 999),
            StoreOutcome::Stored);
  EXPECT_EQ(ReadIndex(f.header_file),
            (std::vector<IndexSection>{
                {"Messages", {"45000.25.txt=1"}},
                {"45000.25.txt",
                 {"X-PSize=999", "Received=from b", "by mx.example.org; Tue, 1 Jan 2030 10=0:00 +0000",
                  "Subject=ello", "Empty=", "X-PHeader-X-PSize=7", "X-PHeader-X-PAttachment0=forged.exe",
                  "Message-ID=<k@x>",
                  "DKIM-Signature=v=1; a=rsa-sha256;", "h=from=o:subject; bh=x", "Content-Type=multipart/mixed;",
                  "boundary=\"a=b=\""}},
            }));
  // Keys holding "=" read back under the text before it, as any reader of the format reads them.
  TIniFile reader(f.fs, f.header_file);
  EXPECT_EQ(reader.ReadString("45000.25.txt", "h", "?"), "from=o:subject; bh=x");
}

TEST(StoreMessage, TheIndexsOwnKeysHoldTheProgramsValuesWhateverTheHeaderSays) {
  using namespace std::string_literals;
  // Each header line is one that a reader of the index would find under X-PSize, an attachment's
  // key or the prefix of kept fields; the key the field is kept under instead.
  struct Case {
    std::string line;
    std::string kept;  // the index line it gives
  };
  const Case cases[] = {
      {"X-PSize: 7", "X-PHeader-X-PSize=7"},
      {"x-psize: 8", "X-PHeader-x-psize=8"},
      {"X-PSize=1: 9", "X-PHeader-X-PSize=1=9"},
      {"X-PSize =2: 10", "X-PHeader-X-PSize =2=10"},
      {"X-PSize\0: 11"s, "X-PHeader-X-PSize=11"},
      {"\tX-PSize: 12", "X-PHeader-X-PSize=12"},
      {"X-PAttachment0: ../../../etc/shadow", "X-PHeader-X-PAttachment0=../../../etc/shadow"},
      {"X-PATTACHMENT1: evil.exe", "X-PHeader-X-PATTACHMENT1=evil.exe"},
      {"X-PAttachment7: later.exe", "X-PHeader-X-PAttachment7=later.exe"},
      {"X-PHeader-X-PSize: 13", "X-PHeader-X-PHeader-X-PSize=13"},
      {"X-PRaw: ../evil.eml", "X-PHeader-X-PRaw=../evil.eml"},
      {"X-PRaw-Subject: forged", "X-PHeader-X-PRaw-Subject=forged"},
      {"X-PDecodeNote: forged", "X-PHeader-X-PDecodeNote=forged"},
      {"X-PSize2: 14", "X-PSize2=14"},  // another name: stays as it is
      {"X-Priority: 3", "X-Priority=3"},
  };
  for (const Case& c : cases) {
    StoreFixture f;
    LineList message = WithAttachment("<own@x>");
    message.insert(message.begin() + 1, c.line);
    ASSERT_EQ(f.Store(message, 4321), StoreOutcome::Stored) << c.line;
    const auto index = ReadIndex(f.header_file);
    ASSERT_EQ(index.size(), 2u) << c.line;
    const std::vector<std::string>& keys = index[1].second;
    ASSERT_GE(keys.size(), 3u) << c.line;
    EXPECT_EQ(keys[0], "X-PSize=4321") << c.line;
    EXPECT_EQ(keys[1], "X-PAttachment0=data.bin") << c.line;
    EXPECT_EQ(keys[3], c.kept) << c.line;  // after From
    TIniFile reader(f.fs, f.header_file);
    EXPECT_EQ(reader.ReadString(index[1].first, "X-PSize", "?"), "4321") << c.line;
    EXPECT_EQ(reader.ReadString(index[1].first, "X-PAttachment0", "?"), "data.bin") << c.line;
    EXPECT_EQ(reader.ReadString(index[1].first, "X-PAttachment1", "none"), "none") << c.line;
    EXPECT_EQ(reader.ReadString(index[1].first, "X-PAttachment7", "none"), "none") << c.line;
  }
}

TEST(StoreMessage, HeaderLinesCannotBreakTheIndex) {
  StoreFixture f;
  ASSERT_EQ(f.Store({"Subject: first", "", "1"}), StoreOutcome::Stored);
  f.stamp = "45001.5";
  ASSERT_EQ(f.Store({
                "[Messages]: x",
                "  [45000.25.txt]: y",
                "a=b: c",
                ";comment: d",
                ": anonymous",
                "Subject: second",
                "",
                "2",
            }),
            StoreOutcome::Stored);
  f.stamp = "45002.5";
  ASSERT_EQ(f.Store({"Subject: third", "", "3"}), StoreOutcome::Stored);
  EXPECT_EQ(ReadIndex(f.header_file),
            (std::vector<IndexSection>{
                {"Messages", {"45000.25.txt=1", "45001.5.txt=1", "45002.5.txt=1"}},
                {"45000.25.txt", {"X-PSize=1234", "Subject=first"}},
                {"45001.5.txt", {"X-PSize=1234", "a=b=c", "=anonymous", "Subject=second"}},
                {"45002.5.txt", {"X-PSize=1234", "Subject=third"}},
            }));
}

TEST(StoreMessage, ZeroBytesOfHeaderLinesBecomeBlanksInTheIndex) {
  using namespace std::string_literals;
  StoreFixture f;
  ASSERT_EQ(f.Store({"Subject: a\0b"s, "X-\0Name: v"s, "Message-ID: <z\0@x>"s, "", "te\0xt"s}), StoreOutcome::Stored);
  EXPECT_EQ(ReadFile(f.Path("45000.25.txt")), "\r\nte\0xt\r\n"s);
  EXPECT_EQ(ReadIndex(f.header_file)[1].second,
            (std::vector<std::string>{"X-PSize=1234", "Subject=a b", "X- Name=v", "Message-ID=<z @x>"}));
  EXPECT_TRUE(f.uids.Contains(": <z\\0@x>"));
}

// The full reading's index keys: values decoded, cut as a header line's value is (on a
// character boundary), the raw value beside a decoded one.
TEST(StoreMessage, FullReadingIndexesDecodedValuesCutToTheLimit) {
  StoreFixture f;
  std::string long_value;
  while (long_value.size() < kMaxIndexValue + 10) long_value += "\xC3\xA9";  // two bytes a character
  const std::string encoded = "=?UTF-8?B?w6l0w6k=?=";
  testing::FakeMessage message({"Subject: " + encoded, "X-Long: " + long_value, "X-Folded: one", " two", "", "text"}, 1234);
  StoreJob job = f.Job();
  job.Mime = MimeReading::Full;
  ASSERT_EQ(f.store.StoreMessage(job, message), StoreOutcome::Stored);
  const auto keys = ReadIndex(f.header_file)[1].second;
  ASSERT_EQ(keys.size(), 5u);
  EXPECT_EQ(keys[1], "Subject=\xC3\xA9t\xC3\xA9");
  EXPECT_EQ(keys[2], "X-PRaw-Subject=" + encoded);
  EXPECT_EQ(keys[3].substr(0, 7), "X-Long=");
  const std::string value = keys[3].substr(7);
  EXPECT_LE(value.size(), kMaxIndexValue);
  EXPECT_GE(value.size(), kMaxIndexValue - 1);
  EXPECT_EQ(value, long_value.substr(0, value.size()));
  EXPECT_EQ(value.size() % 2, 0u);  // no character cut in two
  EXPECT_EQ(keys[4], "X-Folded=one two");

  // A field named like one of the index's own keys is kept apart in this reading too, and so is
  // its raw value.
  StoreFixture h;
  testing::FakeMessage forged({"X-PSize: 1", "X-PRaw-Subject: " + encoded, "", "text"}, 77);
  StoreJob full = h.Job();
  full.Mime = MimeReading::Full;
  ASSERT_EQ(h.store.StoreMessage(full, forged), StoreOutcome::Stored);
  const auto forged_keys = ReadIndex(h.header_file)[1].second;
  EXPECT_EQ(forged_keys, (std::vector<std::string>{"X-PSize=77", "X-PHeader-X-PSize=1",
                                                   "X-PHeader-X-PRaw-Subject=\xC3\xA9t\xC3\xA9",
                                                   "X-PRaw-X-PHeader-X-PRaw-Subject=" + encoded}));
}

TEST(StoreMessage, EmptyStorageFolderIsTheCurrentFolder) {
  StoreFixture f;
  const auto saved = std::filesystem::current_path();
  std::filesystem::current_path(f.dir.path());
  TIniFile index(f.fs, "headers.ini");
  testing::FakeMessage message(WithAttachment("<here@x>"), 10);
  StoreJob job{"", "headers.ini", index, f.uids, nullptr, nullptr, nullptr, [] { return std::string("45000.5"); }};
  const StoreOutcome outcome = f.store.StoreMessage(job, message);
  std::filesystem::current_path(saved);
  ASSERT_EQ(outcome, StoreOutcome::Stored);
  EXPECT_EQ(FileNames(f.dir.path()), (std::vector<std::string>{"45000.5.txt", "data.bin", "headers.ini"}));
}

// Every file of a job's storage folder, for each way of writing its prefix: the message file, the
// attachment, the index (at its default place, the prefix joined with "\headers.ini"), the lock,
// and, directly after the prefix, the register and its journal. With a separator at the end (or
// an empty prefix: the current folder) all of them lie in one folder; a prefix without one puts
// the register and the journal beside the folder, with its name in front of theirs.
TEST(StoreMessage, EveryFileOfTheStorageFolderLandsWhereItsPrefixSays) {
  struct Case {
    std::string prefix;
    std::string folder;         // of the message files, the attachments, the index and the lock
    std::string register_stem;  // the register and the journal: this followed by "uids."
  } cases[] = {
      {"", ".", "./"},
      {".\\", ".", "./"},
      {".\\\\", ".", "./"},
      {"./", ".", "./"},
      {"mail\\", "mail", "mail/"},
      {"mail/", "mail", "mail/"},
      {"mail\\\\", "mail", "mail/"},
      {".\\mail\\.\\", "mail", "mail/"},
      {"mail", "mail", "mail"},
  };
  struct WorkingFolder {
    explicit WorkingFolder(const std::filesystem::path& to) : saved(std::filesystem::current_path()) {
      std::filesystem::current_path(to);
    }
    ~WorkingFolder() { std::filesystem::current_path(saved); }
    std::filesystem::path saved;
  };
  // The files under the working folder, as relative paths.
  const auto files = [] {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(".")) {
      if (entry.is_regular_file()) names.insert(std::filesystem::relative(entry.path(), ".").string());
    }
    return names;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("prefix \"" + c.prefix + "\"");
    testing::TempDir dir;
    std::filesystem::create_directories(dir.path() / "mail");
    WorkingFolder here(dir.path());
    const std::string in = c.folder == "." ? "" : c.folder + "/";
    const std::set<std::string> stored = {in + "45000.5.txt", in + "data.bin", in + "headers.ini", in + "brivel.lock"};
    PosixFileSystem fs;
    StorageFolder folder(fs, c.prefix);
    ASSERT_EQ(folder.TakeLock(std::chrono::milliseconds(0), {}), StorageFolder::LockResult::kHeld);
    UidRegister uids;
    ASSERT_TRUE(folder.LoadRegister(uids));
    const std::string header_file = StoragePrefix(c.prefix) + "\\headers.ini";
    TIniFile index(fs, header_file);
    MessageStore store(fs);
    StoreJob job{c.prefix, header_file, index, uids, {}, {}, {}, [] { return std::string("45000.5"); }, &folder};
    testing::FakeMessage message(WithAttachment("<here@x>"), 10);
    ASSERT_EQ(store.StoreMessage(job, message), StoreOutcome::Stored);
    ASSERT_TRUE(store.SyncWritten());

    std::set<std::string> while_running = stored;
    while_running.insert(std::filesystem::path(c.register_stem + "uids.journal").lexically_normal().string());
    EXPECT_EQ(files(), while_running);
    ASSERT_TRUE(folder.SaveRegister(uids));
    std::set<std::string> after = stored;
    const std::string register_path = std::filesystem::path(c.register_stem + "uids.dat").lexically_normal().string();
    after.insert(register_path);
    // Beside the register: what text its identifier stands for.
    after.insert(std::filesystem::path(c.register_stem + "uids.sums").lexically_normal().string());
    EXPECT_EQ(files(), after);
    EXPECT_EQ(ReadFile(register_path), ": <here@x>\r\n");
  }
}

TEST(StoreMessage, AttachmentsAreIndexedByName) {
  StoreFixture f;
  f.stamp = "45000.5";
  ASSERT_EQ(f.Store({
                "Mime-Version: 1.0",
                "Content-Type: multipart/mixed; boundary=\"b1\"",
                "",
                "--b1",
                "Content-Type: text/plain; name=\"notes.txt\"",
                "",
                "notes",
                "--b1",
                "Content-Type: application/octet-stream",
                "Content-Transfer-Encoding: base64",
                "",
                "AAEC",
                "--b1--",
            }),
            StoreOutcome::Stored);
  EXPECT_EQ(FileNames(f.dir.path()),
            (std::vector<std::string>{"45000.5.dat", "45000.5.txt", "headers.ini", "notes.txt"}));
  EXPECT_EQ(ReadFile(f.Path("45000.5.dat")), std::string("\0\1\2", 3));
  auto index = ReadIndex(f.header_file);
  ASSERT_EQ(index.size(), 2u);
  EXPECT_EQ(index[1], (IndexSection{"45000.5.txt",
                                    {"X-PSize=1234", "X-PAttachment0=notes.txt", "X-PAttachment1=45000.5.dat",
                                     "Mime-Version=1.0", "Content-Type=multipart/mixed; boundary=\"b1\""}}));
}

TEST(StoreMessage, CancelDuringDecodingStopsBeforeTheHeaderKeys) {
  StoreFixture f;
  f.hook = [&f] { f.cancelled = true; };  // the Cancel button, clicked while Base64 is decoded
  ASSERT_EQ(f.Store(WithAttachment("<c@x>")), StoreOutcome::Stored);
  EXPECT_TRUE(f.cancelled) << "the decoder never ran the event hook";
  EXPECT_EQ(ReadFile(f.Path("45000.25.txt")), "\r\nSee the file.\r\n");
  EXPECT_EQ(ReadFile(f.Path("data.bin")), "Hello world!");
  EXPECT_EQ(ReadIndex(f.header_file),
            (std::vector<IndexSection>{
                {"Messages", {"45000.25.txt=1"}},
                {"45000.25.txt", {"X-PSize=1234", "X-PAttachment0=data.bin"}},
            }));
  // Stored, so registered: the message may be deleted on the server.
  EXPECT_TRUE(f.uids.Contains(": <c@x>"));
}

TEST(StoreMessage, NamesAreNeverReused) {
  StoreFixture f;
  WriteFile(f.Path("45000.25.txt"), "a file that was there before");
  ASSERT_EQ(f.Store({"Subject: one", "", "1"}), StoreOutcome::Stored);
  ASSERT_EQ(f.Store({"Subject: two", "", "2"}), StoreOutcome::Stored);  // the same clock reading
  // A later run at the same clock reading, after the file of the second message was removed: its
  // section in the index is still that message's own.
  std::filesystem::remove(f.Path("45000.2500000002.txt"));
  MessageStore later_run(f.fs);
  testing::FakeMessage three({"Subject: three", "", "3"}, 1234);
  ASSERT_EQ(later_run.StoreMessage(f.Job(), three), StoreOutcome::Stored);

  EXPECT_EQ(ReadFile(f.Path("45000.25.txt")), "a file that was there before");
  EXPECT_EQ(ReadFile(f.Path("45000.2500000001.txt")), "\r\n1\r\n");
  EXPECT_EQ(ReadFile(f.Path("45000.2500000003.txt")), "\r\n3\r\n");
  EXPECT_EQ(ReadIndex(f.header_file),
            (std::vector<IndexSection>{
                {"Messages", {"45000.2500000001.txt=1", "45000.2500000002.txt=1", "45000.2500000003.txt=1"}},
                {"45000.2500000001.txt", {"X-PSize=1234", "Subject=one"}},
                {"45000.2500000002.txt", {"X-PSize=1234", "Subject=two"}},
                {"45000.2500000003.txt", {"X-PSize=1234", "Subject=three"}},
            }));
}

TEST(StoreMessage, UnwritableMessageFileIndexesAndRegistersNothing) {
  // The index lives elsewhere, so that only the message file fails.
  StoreFixture f;
  f.store_dir = f.dir / "missing" + "\\";
  EXPECT_THROW(f.Store(kPlain), StoreError);
  EXPECT_FALSE(std::filesystem::exists(f.header_file));
  EXPECT_EQ(f.uids.Size(), 0u);
}

TEST(StoreMessage, ReadOnlyFolderIndexesAndRegistersNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a read-only bind mount";
  StoreFixture f;
  const std::string source = f.dir / "source";
  const std::string mounted = f.dir / "ro";
  std::filesystem::create_directory(source);
  std::filesystem::create_directory(mounted);
  if (std::system(("mount --bind -o ro " + source + " " + mounted).c_str()) != 0)
    GTEST_SKIP() << "cannot bind-mount here";
  struct Unmount {
    std::string dir;
    ~Unmount() { std::system(("umount " + dir).c_str()); }
  } unmount{mounted};
  f.store_dir = mounted + "\\";
  EXPECT_THROW(f.Store(kPlain), StoreError);
  EXPECT_TRUE(FileNames(source).empty());
  EXPECT_FALSE(std::filesystem::exists(f.header_file));
  EXPECT_EQ(f.uids.Size(), 0u);
}

TEST(StoreMessage, MessageFileCutShortByAFullDiskIsRemoved) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a small tmpfs";
  StoreFixture f;
  const std::string small = f.dir / "small";
  std::filesystem::create_directory(small);
  if (std::system(("mount -t tmpfs -o size=64k tmpfs " + small).c_str()) != 0)
    GTEST_SKIP() << "cannot mount tmpfs here";
  struct Unmount {
    std::string dir;
    ~Unmount() { std::system(("umount " + dir).c_str()); }
  } unmount{small};
  f.store_dir = small + "\\";
  LineList lines = {"Message-ID: <full@x>", ""};
  for (int i = 0; i < 4000; ++i) lines.push_back("a body line that takes up room on the small disk");
  EXPECT_THROW(f.Store(lines), StoreError);
  EXPECT_TRUE(FileNames(small).empty());
  EXPECT_FALSE(std::filesystem::exists(f.header_file));
  EXPECT_EQ(f.uids.Size(), 0u);
}

// A large message file or attachment is written in pieces as it is decoded: a write that fails
// after the first piece leaves no part of the message behind, and nothing is indexed or registered.
TEST(StoreMessage, FileFailingAfterItsFirstPieceLeavesNothing) {
  auto text_lines = [](LineList& lines, const std::string& what) {
    for (int i = 0; i < 20000; ++i) lines.push_back(what + " line " + std::to_string(i) + " of about sixty bytes");
  };
  LineList body_in_pieces = {"Message-ID: <pieces@x>", "Mime-Version: 1.0",
                             "Content-Type: multipart/mixed; boundary=\"b\"", "", "--b", ""};
  text_lines(body_in_pieces, "first part");  // over a megabyte each: one write per part
  body_in_pieces.insert(body_in_pieces.end(), {"--b", ""});
  text_lines(body_in_pieces, "second part");
  body_in_pieces.push_back("--b--");

  LineList attachment_in_pieces = {"Message-ID: <pieces@x>", "Mime-Version: 1.0",
                                   "Content-Type: multipart/mixed; boundary=\"b\"", "", "--b",
                                   "Content-Type: application/octet-stream; name=\"big.bin\"",
                                   "Content-Transfer-Encoding: base64", ""};
  for (int i = 0; i < 4500; ++i) {  // decoded and written in batches of lines
    attachment_in_pieces.push_back("QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNkZWZnaGlqa2xtbm9wcXJzdHV2d3h5ejAxMjM0");
  }
  attachment_in_pieces.push_back("--b--");

  for (const LineList* lines : {&body_in_pieces, &attachment_in_pieces}) {
    SCOPED_TRACE(lines == &body_in_pieces ? "message file" : "attachment");
    PosixFileSystem real;
    testing::FaultFileSystem fault(real);
    StoreFixture f("45000.25", &fault);
    fault.FailAt(testing::kFaultWrite, 2, ENOSPC, /*sticky=*/false, /*partial=*/100);
    EXPECT_THROW(f.Store(*lines), StoreError);
    EXPECT_GE(fault.Count(testing::kFaultWrite), 2);
    EXPECT_TRUE(FileNames(f.dir.path()).empty());
    EXPECT_EQ(f.uids.Size(), 0u);
    EXPECT_TRUE(f.log.empty());
  }
}

TEST(StoreMessage, FailedIndexWriteKeepsTheMessageUnregistered) {
  StoreFixture f;
  f.header_file = f.dir / "missing" + "/headers.ini";
  TIniFile unwritable(f.fs, f.header_file);
  StoreJob job = f.Job();
  StoreJob failing{job.StoreDir, f.header_file, unwritable, f.uids, job.Cancelled, job.Log, job.ProcessEvents,
                   job.TimeStampName, nullptr};
  testing::FakeMessage message(kPlain, 1234);
  EXPECT_THROW(f.store.StoreMessage(failing, message), Error);
  // No index entry names the message file: it is removed again.
  EXPECT_TRUE(FileNames(f.dir.path()).empty());
  EXPECT_EQ(f.uids.Size(), 0u);
}

TEST(StoreMessage, MessageWithoutTextFails) {
  StoreFixture f;
  testing::FakeMessage message({"Subject: s"}, 10);
  message.ReleaseText();
  EXPECT_THROW(f.store.StoreMessage(f.Job(), message), StoreError);
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

// The virtual memory the process holds now, in bytes.
rlim_t VirtualMemoryInUse() {
  std::ifstream statm("/proc/self/statm");
  rlim_t pages = 0;
  statm >> pages;
  return pages * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
}

// Stores a 64 MB message with too little address space left to copy it once more.
bool GivesUpWithoutMemoryForTheCopy(StoreFixture& f) {
  LineList lines = {"Message-ID: <big@x>", "", std::string(64 << 20, 'x')};
  testing::FakeMessage message(std::move(lines), 1234);
  rlimit limit{VirtualMemoryInUse() + (16 << 20), RLIM_INFINITY};
  if (setrlimit(RLIMIT_AS, &limit) != 0) return false;
  StoreOutcome outcome = f.store.StoreMessage(f.Job(), message);
  return outcome == StoreOutcome::GivenUp &&
         f.log == std::vector<std::string>{"47\tOut of memory - can't create memorystream\r\n"} &&
         message.released == 0 && f.uids.Size() == 0 && FileNames(f.dir.path()).empty();
}

TEST(StoreMessageDeathTest, NoMemoryForTheCopyGivesUpAndStoresNothing) {
  if (kAddressSanitizer) GTEST_SKIP() << "the address sanitizer's allocator does not fail softly";
  StoreFixture f;  // made here, so that its folder is removed when the child is done
  EXPECT_EXIT(std::_Exit(GivesUpWithoutMemoryForTheCopy(f) ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

// An index key that does not fit under the file size limit, while the keys before it do: the
// keys before it stay, the message is not registered, and the failure is told by its key.
struct IndexKeyFailure {
  const char* what;
  LineList fitting;  // stores the keys before the failing one (cancelled: X-PSize only)
  bool cancel_fitting;
  LineList failing;  // the same keys, then one that does not fit
  bool strange_error;  // "Strange error!"; otherwise the index's own IniError
  std::vector<std::string> kept_keys;
};

bool KeyFailureIsReported(StoreFixture& f, const IndexKeyFailure& c) {
  // A rehearsal in a folder of its own, with the same names, shows how large the index is with
  // the keys that fit.
  size_t fitting_size = 0;
  {
    StoreFixture rehearsal;
    rehearsal.cancelled = c.cancel_fitting;
    if (rehearsal.Store(c.fitting) != StoreOutcome::Stored) return false;
    fitting_size = std::filesystem::file_size(NativePath(rehearsal.header_file));
  }
  signal(SIGXFSZ, SIG_IGN);  // a write beyond the limit then fails with EFBIG
  rlimit limit{fitting_size + 64, RLIM_INFINITY};
  if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return false;
  bool reported = false;
  try {
    f.Store(c.failing);
  } catch (const StoreError& e) {
    reported = c.strange_error && std::string(e.what()) == "Strange error!";
  } catch (const IniError&) {
    reported = !c.strange_error;
  }
  return reported && f.uids.Size() == 0 &&
         ReadIndex(f.header_file) ==
             std::vector<IndexSection>{{"Messages", {"45000.25.txt=1"}}, {"45000.25.txt", c.kept_keys}};
}

TEST(StoreMessageDeathTest, FailedIndexKeyKeepsTheKeysBeforeIt) {
  const std::string long_name = std::string(200, 'a') + ".bin";
  const IndexKeyFailure cases[] = {
      {"an attachment key",
       {"Message-ID: <strange@x>", "", "text"},
       true,
       {"Message-ID: <strange@x>", "Mime-Version: 1.0", "Content-Type: multipart/mixed; boundary=\"b\"", "", "--b",
        "", "text", "--b", "Content-Type: application/octet-stream; name=\"" + long_name + "\"",
        "Content-Transfer-Encoding: base64", "", "SGVsbG8=", "--b--"},
       true,
       {"X-PSize=1234"}},
      {"a header key",
       {"Message-ID: <h@x>", "Subject: fits", "", "text"},
       false,
       {"Message-ID: <h@x>", "Subject: fits", "X-Long: " + std::string(200, 'h'), "", "text"},
       false,
       {"X-PSize=1234", "Message-ID=<h@x>", "Subject=fits"}},
  };
  for (const auto& c : cases) {
    StoreFixture f;
    EXPECT_EXIT(std::_Exit(KeyFailureIsReported(f, c) ? 0 : 1), ::testing::ExitedWithCode(0), "") << c.what;
  }
}

TEST(SyncWritten, FlushesEveryFileAndFolderWrittenSinceTheLastCall) {
  StoreFixture f;
  ASSERT_EQ(f.Store(WithAttachment("<s@x>")), StoreOutcome::Stored);
  const std::string folder = f.dir.path().string();
  EXPECT_EQ(f.store.PendingFiles(),
            (std::set<std::string>{folder + "/45000.25.txt", folder + "/data.bin", folder + "/headers.ini"}));
  EXPECT_EQ(f.store.PendingFolders(), (std::set<std::string>{folder}));
  EXPECT_TRUE(f.store.SyncWritten());
  EXPECT_TRUE(f.store.PendingFiles().empty());

  ASSERT_EQ(f.Store({"Subject: s", "", "x"}), StoreOutcome::Stored);
  std::filesystem::remove(f.Path("45000.2500000001.txt"));
  EXPECT_FALSE(f.store.SyncWritten());

  // A job that deletes nothing flushes nothing before QUIT: no names are kept for it.
  f.store.SetKeepingWritten(false);
  ASSERT_EQ(f.Store(WithAttachment("<t@x>")), StoreOutcome::Stored);
  EXPECT_TRUE(f.store.PendingFiles().empty());
  EXPECT_TRUE(f.store.PendingFolders().empty());
}

// The files are flushed one by one in the order PendingFiles gives them: the index, which names
// the others, comes after them all, whatever the names (an attachment named after the index's
// name too), so that a power loss in the middle never leaves it naming a file not on the disk.
TEST(SyncWritten, TheIndexComesAfterTheFilesItNames) {
  StoreFixture f;
  LineList message = WithAttachment("<z@x>");
  for (std::string& line : message) {
    if (line.find("data.bin") != std::string::npos) line.replace(line.find("data.bin"), 8, "zeta.bin");
  }
  ASSERT_EQ(f.Store(message), StoreOutcome::Stored);
  ASSERT_EQ(f.Store(WithAttachment("<y@x>")), StoreOutcome::Stored);
  const std::vector<std::string> order(f.store.PendingFiles().begin(), f.store.PendingFiles().end());
  ASSERT_EQ(order.size(), 5u);
  EXPECT_EQ(order.back(), f.dir.path().string() + "/headers.ini");
  EXPECT_TRUE(std::count(order.begin(), order.end(), f.dir.path().string() + "/zeta.bin")) << "the attachment's name";
  EXPECT_TRUE(f.store.SyncWritten());
}

// Beyond a few dozen files one flush of the file system stands for a flush of each; each file
// must still be there, and a flush that fails still fails the call.
TEST(SyncWritten, ManyFilesAreFlushedWithTheWholeFileSystem) {
  enum Case { kFlushed, kFileGone, kFlushFails };
  for (Case c : {kFlushed, kFileGone, kFlushFails}) {
    SCOPED_TRACE(c);
    PosixFileSystem real;
    testing::FaultFileSystem fault(real);
    StoreFixture f("45000.25", &fault);
    for (int i = 0; i < 40; ++i) ASSERT_EQ(f.Store({"Subject: " + std::to_string(i), "", "x"}), StoreOutcome::Stored);
    ASSERT_GT(f.store.PendingFiles().size(), MessageStore::kSyncEachUpTo);
    const int syncs = fault.Count(testing::kFaultSync);
    if (c == kFileGone) std::filesystem::remove(f.Path("45000.2500000007.txt"));
    if (c == kFlushFails) fault.FailAt(testing::kFaultSync, 1, EIO);
    EXPECT_EQ(f.store.SyncWritten(), c == kFlushed);
    if (c != kFlushed) continue;
    EXPECT_EQ(fault.Count(testing::kFaultSync) - syncs, 1) << "one flush for the one folder";
    // What the flush made durable outlives a power loss.
    const std::vector<std::string> before = FileNames(f.dir.path());
    fault.Crash();
    EXPECT_EQ(FileNames(f.dir.path()), before);
  }
}

// A job that deletes flushes ahead in the background, by the bytes it stored; then even a few
// files are flushed with their whole file system, which answers what those flushes met.
TEST(SyncWritten, FlushingAheadEndsWithTheWholeFileSystem) {
  PosixFileSystem real;
  testing::FaultFileSystem fault(real);
  StoreFixture f("45000.25", &fault);
  f.store.SetFlushingAhead(true);
  const int32_t half = static_cast<int32_t>(MessageStore::kFlushAheadBytes / 2);
  ASSERT_EQ(f.Store({"Subject: one", "", "x"}, half), StoreOutcome::Stored);
  EXPECT_EQ(real.BackgroundFlushes(), 0u);
  ASSERT_EQ(f.Store({"Subject: two", "", "x"}, half), StoreOutcome::Stored);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return real.BackgroundFlushes() >= 1; }));
  ASSERT_LE(f.store.PendingFiles().size(), MessageStore::kSyncEachUpTo);
  const int syncs = fault.Count(testing::kFaultSync);
  EXPECT_TRUE(f.store.SyncWritten());
  EXPECT_EQ(fault.Count(testing::kFaultSync) - syncs, 1) << "one flush for the one folder";

  // Without flushing ahead, a few files are flushed one by one.
  f.store.SetFlushingAhead(false);
  ASSERT_EQ(f.Store({"Subject: three", "", "x"}, 2 * half), StoreOutcome::Stored);
  const int before = fault.Count(testing::kFaultSync);
  EXPECT_TRUE(f.store.SyncWritten());
  EXPECT_GT(fault.Count(testing::kFaultSync) - before, 1);
}

}  // namespace
}  // namespace brivel

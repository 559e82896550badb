// The layout cache beside a large ini file: the next writer reads only what it uses, and no cache,
// however wrong, changes what a writer reads or writes.
#include "platform/ini/ini_layout_cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "platform/ini/ini_file.h"
#include "platform/os/file_system.h"
#include "platform/os/files.h"
#include "platform/testing/temp_dir.h"

namespace brivel {
namespace {

using ini::CachedSection;
using ini::LayoutCachePath;
using testing::TempDir;

PosixFileSystem files;

// Bytes this process has read from files so far (the kernel's count of read and pread).
uint64_t BytesRead() {
  std::ifstream io("/proc/self/io");
  std::string key;
  uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return 0;
}

// An index as many stored messages leave it: [Messages] with a key for each, then a section of
// a dozen keys for each. Some 1.6 MB: over the size from which a cache is kept.
std::string LargeIndex() {
  constexpr int kMessages = 3000;
  std::string text = "[Messages]\r\n";
  for (int i = 0; i < kMessages; ++i) text += "m" + std::to_string(i) + ".txt=1\r\n";
  for (int i = 0; i < kMessages; ++i) {
    text += "[m" + std::to_string(i) + ".txt]\r\nX-PSize=" + std::to_string(1000 + i) + "\r\n";
    for (int k = 0; k < 12; ++k) {
      text += "Key" + std::to_string(k) + "=the value of header " + std::to_string(k) + " of message " +
              std::to_string(i) + "\r\n";
    }
    if (i == 1500) text += std::string(64, ' ') + "\r\n";  // room for the keys the jobs add here
  }
  return text;
}

// What one job does to the index: looks up a known and a new message, stores the new one, and
// changes and adds a key in the middle.
std::vector<std::string> Job(TIniFile& ini, const std::string& name) {
  std::vector<std::string> seen;
  seen.push_back(ini.ReadString("Messages", "m100.txt", "<none>"));
  seen.push_back(ini.ReadString(name, "X-PSize", "<none>"));
  EXPECT_TRUE(ini.WriteInteger("Messages", name, 1));
  const std::vector<TIniFile::KeyValue> keys = {{"X-PSize", "512"}, {"Subject", "new mail"}};
  EXPECT_EQ(ini.WriteStrings(name, keys), 2u);
  EXPECT_TRUE(ini.WriteString("m1500.txt", "Key3", "changed by " + name));
  EXPECT_TRUE(ini.WriteString("m1500.txt", "Seen-By-" + name, "yes"));
  seen.push_back(ini.ReadString("m1500.txt", "X-PSize", "<none>"));
  seen.push_back(ini.ReadString("m1500.txt", "Key4", "<none>"));
  seen.push_back(ini.ReadString("m2999.txt", "X-PSize", "<none>"));
  return seen;
}

ini::LayoutStamp StampOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), st.st_size, st.st_mtim.tv_sec,
          st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
}

// The sections the cache beside `index` holds, with their names.
struct Sections {
  std::vector<CachedSection> list;
  std::vector<std::string> names;
};
Sections Decode(const std::string& index) {
  const std::string bytes = ReadWholeFile(LayoutCachePath(index)).value_or("");
  Sections s;
  EXPECT_TRUE(ini::DecodeLayout(bytes, [&](const CachedSection& c) {
    s.list.push_back(c);
    s.names.emplace_back(c.folded_name);
  }));
  return s;
}

// Writes a cache for `index` as it is now, holding `sections` (names from `names`).
void Forge(const std::string& index, Sections s) {
  const std::string bytes = ini::EncodeLayout({StampOf(index), s.list.size()}, [&](size_t i) {
    CachedSection c = s.list[i];
    c.folded_name = s.names[i];
    return c;
  });
  ASSERT_TRUE(WriteWholeFile(LayoutCachePath(index), bytes));
}

size_t IndexOf(const Sections& s, const std::string& name) {
  for (size_t i = 0; i < s.names.size(); ++i) {
    if (s.names[i] == name) return i;
  }
  ADD_FAILURE() << name;
  return 0;
}

TEST(IniLayoutCache, TheNextWriterReadsOnlyWhatItUses) {
  TempDir dir;
  const std::string index = dir / "headers.ini";
  ASSERT_TRUE(WriteWholeFile(index, LargeIndex()));
  const auto first_job = [&] {
    TIniFile ini(files, index);
    return Job(ini, "a.txt");
  };
  const std::vector<std::string> seen = first_job();
  EXPECT_EQ(seen, (std::vector<std::string>{"1", "<none>", "2500", "the value of header 4 of message 1500", "3999"}));
  ASSERT_TRUE(FileExists(LayoutCachePath(index)));

  const uint64_t size = static_cast<uint64_t>(StampOf(index).size);
  const uint64_t before = BytesRead();
  {
    TIniFile ini(files, index);
    EXPECT_EQ(Job(ini, "b.txt"), seen);
  }
  EXPECT_LT(BytesRead() - before, size / 4);

  // The same two jobs without the cache give the same file.
  const std::string with_cache = ReadWholeFile(index).value_or("");
  ASSERT_TRUE(WriteWholeFile(index, LargeIndex()));
  (void)first_job();
  ASSERT_TRUE(DeleteFile(LayoutCachePath(index)));
  {
    TIniFile ini(files, index);
    EXPECT_EQ(Job(ini, "b.txt"), seen);
  }
  EXPECT_TRUE(ReadWholeFile(index) == with_cache);
}

TEST(IniLayoutCache, IsLeftOnlyByAWriterOfTheFile) {
  TempDir dir;
  const std::string index = dir / "large.ini";
  ASSERT_TRUE(WriteWholeFile(index, LargeIndex()));
  {
    TIniFile reader(files, index);
    EXPECT_EQ(reader.ReadString("m1500.txt", "X-PSize", "<none>"), "2500");
    EXPECT_EQ(reader.ReadString("m2999.txt", "Key4", "<none>"), "the value of header 4 of message 2999");
  }
  EXPECT_FALSE(FileExists(LayoutCachePath(index)));
  {
    TIniFile writer(files, index);
    EXPECT_TRUE(writer.WriteString("m1500.txt", "Key3", "changed"));
  }
  EXPECT_TRUE(FileExists(LayoutCachePath(index)));
}

// Between two jobs something happens to the index or its cache; the second job reads and writes
// as it would with no cache at all.
struct Mishap {
  const char* name;
  std::function<void(const std::string& index)> to_index;  // done with or without a cache
  std::function<void(const std::string& index)> to_cache;  // done when there is one
};

void OverwriteAt(const std::string& path, long offset, const std::string& bytes) {
  FILE* f = std::fopen(path.c_str(), "r+b");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fseek(f, offset, SEEK_SET), 0);
  ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
  ASSERT_EQ(std::fclose(f), 0);
}

const std::vector<Mishap>& Mishaps() {
  const auto none = [](const std::string&) {};
  static const std::vector<Mishap> mishaps = {
      // Another program edits the index: a section renamed in place (same size), one added after
      // [Messages], one added at the end.
      {"renamed by another program",
       [](const std::string& index) {
         const std::string text = ReadWholeFile(index).value_or("");
         OverwriteAt(index, static_cast<long>(text.find("[m1500.txt]")), "[x1500.txt]");
       },
       none},
      {"section inserted by another program",
       [](const std::string& index) {
         std::string text = ReadWholeFile(index).value_or("");
         text.insert(text.find("[m0.txt]"), "[m1500.txt]\r\nKey4=inserted\r\n");
         ASSERT_TRUE(WriteWholeFile(index, text));
       },
       none},
      {"section appended by another program",
       [](const std::string& index) {
         std::string text = ReadWholeFile(index).value_or("");
         ASSERT_TRUE(WriteWholeFile(index, text + "[b.txt]\r\nX-PSize=1\r\n"));
       },
       none},
      {"cut cache", none,
       [](const std::string& index) {
         const std::string bytes = ReadWholeFile(LayoutCachePath(index)).value_or("");
         ASSERT_TRUE(WriteWholeFile(LayoutCachePath(index), bytes.substr(0, bytes.size() / 2)));
       }},
      {"cache longer than the one written next", none,
       [](const std::string& index) {
         const std::string bytes = ReadWholeFile(LayoutCachePath(index)).value_or("");
         ASSERT_TRUE(WriteWholeFile(LayoutCachePath(index), bytes + std::string(100000, 'x')));
       }},
      {"empty cache", none, [](const std::string& index) { ASSERT_TRUE(WriteWholeFile(LayoutCachePath(index), "")); }},
      {"garbage cache", none,
       [](const std::string& index) {
         std::mt19937 random(7);
         std::string bytes = ReadWholeFile(LayoutCachePath(index)).value_or("");
         for (int i = 0; i < 50; ++i) bytes[random() % bytes.size()] ^= static_cast<char>(1 + random() % 255);
         ASSERT_TRUE(WriteWholeFile(LayoutCachePath(index), bytes));
       }},
      // Caches that fit the index's stamp and are whole but lie about it.
      {"a section placed one byte late", none,
       [](const std::string& index) {
         Sections s = Decode(index);
         const size_t i = IndexOf(s, "m1500.txt");
         ++s.list[i].header_start;
         ++s.list[i].body_start;
         Forge(index, s);
       }},
      {"two sections' names swapped", none,
       [](const std::string& index) {
         Sections s = Decode(index);
         std::swap(s.names[IndexOf(s, "m1500.txt")], s.names[IndexOf(s, "m2999.txt")]);
         Forge(index, s);
       }},
      {"a section left out", none,
       [](const std::string& index) {
         Sections s = Decode(index);
         const size_t i = IndexOf(s, "m1501.txt");  // m1500.txt then seems to hold it
         s.list.erase(s.list.begin() + static_cast<long>(i));
         s.names.erase(s.names.begin() + static_cast<long>(i));
         Forge(index, s);
       }},
      {"[Messages] left out", none,
       [](const std::string& index) {
         Sections s = Decode(index);
         s.list.erase(s.list.begin());
         s.names.erase(s.names.begin());
         Forge(index, s);
       }},
  };
  return mishaps;
}

TEST(IniLayoutCache, NoMishapChangesWhatIsReadOrWritten) {
  for (const Mishap& mishap : Mishaps()) {
    SCOPED_TRACE(mishap.name);
    TempDir dir;
    std::vector<std::string> seen[2];
    std::string result[2];
    for (int with_cache : {0, 1}) {
      const std::string index = dir / (with_cache ? "cached.ini" : "plain.ini");
      ASSERT_TRUE(WriteWholeFile(index, LargeIndex()));
      {
        TIniFile ini(files, index);
        (void)Job(ini, "a.txt");
      }
      if (!with_cache) {
        ASSERT_TRUE(DeleteFile(LayoutCachePath(index)));
      }
      mishap.to_index(index);
      if (with_cache) mishap.to_cache(index);
      {
        TIniFile ini(files, index);
        seen[with_cache] = Job(ini, "b.txt");
      }
      result[with_cache] = ReadWholeFile(index).value_or("<missing>");
      // The cache left for the next job is whole and names the index as it is.
      auto head = ini::DecodeLayout(ReadWholeFile(LayoutCachePath(index)).value_or(""), nullptr);
      ASSERT_TRUE(head.has_value());
      EXPECT_TRUE(head->stamp == StampOf(index));
    }
    EXPECT_EQ(seen[1], seen[0]);
    EXPECT_TRUE(result[1] == result[0]);
  }
}

}  // namespace
}  // namespace brivel

#pragma once

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/ini/ini_file.h"
#include "platform/os/lines.h"
#include "platform/os/paths.h"
#include "platform/testing/temp_dir.h"
#include "store/message_store.h"
#include "store/uid_register.h"

namespace brivel::testing {

// A fetched message held in memory.
class FakeMessage : public MessageText {
 public:
  FakeMessage(const LineList& lines, int32_t size) : lines_(lines), size_(size) {}
  TextLines* Lines() override { return held_ ? &lines_ : nullptr; }
  int32_t Size() const override { return size_; }
  void ReleaseText() override {
    held_ = false;
    lines_ = TextLines();
    ++released;
  }
  int released = 0;

 private:
  TextLines lines_;
  int32_t size_;
  bool held_ = true;
};

// A section of the index file with its key lines, blank lines left out.
using IndexSection = std::pair<std::string, std::vector<std::string>>;

// The index file as its sections in file order (lines before the first section under "").
inline std::vector<IndexSection> ReadIndex(const std::string& path) {
  std::vector<IndexSection> sections;
  for (const auto& line : SplitLines(ReadFile(NativePath(path)))) {
    size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos) continue;
    if (line[first] == '[') {
      size_t close = line.find(']', first);
      sections.emplace_back(line.substr(first + 1, close == std::string::npos ? std::string::npos : close - first - 1),
                            std::vector<std::string>{});
      continue;
    }
    if (sections.empty()) sections.emplace_back("", std::vector<std::string>{});
    sections.back().second.push_back(line);
  }
  return sections;
}

// The names in a folder, sorted.
inline std::vector<std::string> FileNames(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// A storage folder, its index and register, and a store with an injected clock, writing through
// the system's file system or `fs`.
class StoreFixture {
 public:
  explicit StoreFixture(std::string stamp = "45000.25", FileSystem* files = nullptr)
      : fs(files ? *files : posix),
        store_dir(dir.path().string() + "\\"),
        header_file(store_dir + "headers.ini"),
        stamp(std::move(stamp)) {}

  StoreJob Job() {
    return StoreJob{store_dir,
                    header_file,
                    index,
                    uids,
                    [this] { return cancelled; },
                    [this](const std::string& text) { log.push_back(text); },
                    hook,
                    [this] { return stamp; },
                    folder};
  }

  StoreOutcome Store(LineList lines, int32_t size = 1234) {
    FakeMessage message(lines, size);
    return store.StoreMessage(Job(), message);
  }

  std::string Path(const std::string& name) const { return (dir.path() / name).string(); }

  PosixFileSystem posix;
  FileSystem& fs;
  TempDir dir;
  std::string store_dir;
  std::string header_file;
  TIniFile index{fs, header_file};
  UidRegister uids;
  std::vector<std::string> log;
  bool cancelled = false;
  std::string stamp;
  ProcessEventsHook hook;
  StorageFolder* folder = nullptr;  // the journal's folder, when a test has one
  MessageStore store{fs};
};

}  // namespace brivel::testing

#pragma once

// The layout cache of a large ini file: where each of its sections lies, saved beside it (the
// file's name followed by ".layout") when a writer is done with it, so that the next writer of
// the same file need not read the whole file to find its sections. The cache names the file as
// it was when saved (device, inode, size, modification and change times): it counts only while
// the file still is that, and a cache that is torn, of another version or of another file is
// ignored. It is only ever a shortcut: without it the file is read as before, and the reader
// checks each section it uses against the file (see TIniFile).
//
// Format: a magic line, the stamp and the section count as 64-bit little-endian numbers, then
// per section, in file order, three unsigned LEB128 numbers (the gap from the previous section's
// body start to this header, the header line's length, the name's length times two plus one when
// the header line ends the file without a line end) and the folded name; last, a 64-bit check of
// everything before it.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/os/file_system.h"

namespace brivel::ini {

// Files smaller than this are read in a moment: they get no layout cache.
inline constexpr int64_t kLayoutCacheFrom = int64_t{1} << 20;

// Where the layout cache of the ini file `path` (a program path) lies.
inline std::string LayoutCachePath(const std::string& path) { return path + ".layout"; }

struct LayoutStamp {
  uint64_t dev = 0;
  uint64_t ino = 0;
  int64_t size = 0;
  int64_t mtime_sec = 0, mtime_nsec = 0;
  int64_t ctime_sec = 0, ctime_nsec = 0;
  friend bool operator==(const LayoutStamp&, const LayoutStamp&) = default;
};

// What tells one version of a file from another: its file (device and inode), size and times.
struct FileStamp {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  int64_t size = 0;
  timespec mtime{};
  timespec ctime{};
  unsigned mode = 0;

  static FileStamp Of(const FileInfo& info) {
    return {true, info.dev, info.ino, info.size, info.mtime, info.ctime, info.mode};
  }
  bool SameFile(const FileStamp& o) const { return exists && o.exists && dev == o.dev && ino == o.ino; }
  bool operator==(const FileStamp& o) const {
    if (!exists || !o.exists) return exists == o.exists;
    return SameFile(o) && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec &&
           ctime.tv_nsec == o.ctime.tv_nsec;
  }
  LayoutStamp Layout() const {
    return {static_cast<uint64_t>(dev), static_cast<uint64_t>(ino), size, mtime.tv_sec, mtime.tv_nsec,
            ctime.tv_sec, ctime.tv_nsec};
  }
};

struct CachedSection {
  int64_t header_start = 0;
  int64_t body_start = 0;
  bool header_open = false;
  std::string_view folded_name;
};

// What a cache holds besides its sections.
struct LayoutHead {
  LayoutStamp stamp;
  uint64_t section_count = 0;
};

// The cache's bytes for a file of `head.stamp` whose sections, in file order, are
// `section(0)` .. `section(head.section_count - 1)`. The sections must lie as a file has them
// (each header after the previous body start, each body after its header).
std::string EncodeLayout(const LayoutHead& head, const std::function<CachedSection(size_t)>& section);

// Checks `bytes` (magic and check), then calls `on_section` (when given) for each section in file
// order, checking that each lies after the one before within the file's size; the names view into
// `bytes`. The head, or none when the bytes are not a whole, consistent layout of this version:
// `on_section` may then have been called for the sections before the fault, and what it was given
// is to be dropped.
std::optional<LayoutHead> DecodeLayout(std::string_view bytes,
                                       const std::function<void(const CachedSection&)>& on_section);

// The bytes of the cache beside the ini file `path` and their head, when the cache is whole and
// describes the file of `stamp` with at least one section; none otherwise.
struct ReadCache {
  std::string bytes;
  LayoutHead head;
};
std::optional<ReadCache> ReadLayoutCache(FileSystem& fs, const std::string& path, const LayoutStamp& stamp);

// Writes `bytes` as the cache beside the ini file `path`, over the old cache (cut only when it was
// longer: emptying a file first costs the file system more than the write). A cache written in
// part fails its check; a failure is no failure, as nothing depends on the cache.
void WriteLayoutCache(FileSystem& fs, const std::string& path, std::string_view bytes);

// The two halves of DecodeLayout: the head of bytes whose magic and check hold, and then (for
// those bytes and that head only) the walk over the sections, false at a fault.
std::optional<LayoutHead> DecodeLayoutHead(std::string_view bytes);
bool DecodeLayoutSections(std::string_view bytes, const LayoutHead& head,
                          const std::function<void(const CachedSection&)>& on_section);

}  // namespace brivel::ini

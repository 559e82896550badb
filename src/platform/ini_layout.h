#pragma once

// The layout of an ini file as TIniFile keeps it in memory: where each section lies and, for the
// sections in use, where each key line lies. Offsets are byte offsets into the file.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace brivel::ini {

inline constexpr uint32_t kNoSection = UINT32_MAX;

// A key line; offsets are relative to the start of its section's body, `end` after its line end.
struct KeyEntry {
  int64_t start;
  int64_t end;
  std::string value;  // as a read gives it
};

// The keys of one section, in file order, and where the section can grow.
struct SectionKeys {
  std::vector<KeyEntry> entries;
  std::unordered_map<std::string, uint32_t> index;  // folded name -> first entry of that name
  // `a`: just after the last key line (after the header when there are no keys): new keys go
  // here. `a_open`: the line that ends at `a` has no line end (it ends the file). [a, b): spare
  // blank bytes that a write may overwrite; when b is the end of the file the section may also
  // grow past it.
  int64_t a = 0;
  bool a_open = false;
  int64_t b = 0;
};

struct Section {
  int64_t header_start = 0;
  int64_t body_start = 0;  // after the header line and its line end
  int64_t body_end = 0;    // the next section's header, or the end of the file
  uint32_t next_same = kNoSection;    // the next section of the same name, in file order
  bool header_open = false;           // the header line has no line end (it ends the file)
  std::unique_ptr<SectionKeys> keys;  // loaded when the section is used
};

struct ScannedSection {
  int64_t header_start;
  int64_t body_start;
  bool header_open;
  std::string folded_name;
};

// Reads the file open on `fd` from its start to its end, in chunks of at most 1 MiB sized by
// `expected_size`, and calls `on_section` for each section line in file order. Memory is one chunk
// plus the longest line. The number of bytes read, or -1 with errno set when reading fails.
int64_t ScanSections(int fd, int64_t expected_size,
                     const std::function<void(ScannedSection)>& on_section);

// The keys of a section from its body: the bytes after its header line up to the next section or
// the end of the file (`ends_file`). `header_open`: the header line has no line end.
std::unique_ptr<SectionKeys> ParseSectionKeys(std::string_view body, bool header_open, bool ends_file);

// `n` bytes (0 or at least 2) that read as blank lines where they stand after a line end: lines of
// spaces, each at most 1024 bytes and ended by CR LF.
std::string BlankBytes(int64_t n);

// Reads up to `length` bytes at `offset`, fewer only at the end of the file; EINTR is retried.
// The number read, or -1 with errno set.
ssize_t PreadFull(int fd, char* data, size_t length, int64_t offset);

}  // namespace brivel::ini

#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_system.h"

namespace brivel {

// The register of stored Message-ID identifiers of one storage folder (file "uids.dat").
//
// Identifiers are compared without regard to ASCII letter case; nothing else is folded. Look-up
// and add take constant time on average, whatever the size of the register. The file holds one
// identifier per line, CR LF after every line, sorted case-blind.
//
// Not thread-safe: one thread uses one register.
class UidRegister {
 public:
  UidRegister() = default;
  UidRegister(const UidRegister&) = delete;
  UidRegister& operator=(const UidRegister&) = delete;

  // Replaces the content with the lines of the file `path` (a program path). Lines end at CR LF,
  // a lone CR or a lone LF, a NUL byte ends the text, and every line is an identifier (an empty
  // one too); a line equal to an earlier one under the comparison is kept once. When the file is
  // missing or cannot be read the content stays as it was and the failure is answered (kind
  // kNotFound for a missing file).
  FsStatus Load(FileSystem& fs, const std::string& path);

  bool Contains(std::string_view identifier) const;
  // Adds an identifier (a duplicate under the comparison is not added twice).
  void Add(std::string_view identifier);

  // Sorts the identifiers case-blind and replaces the file `path` with them atomically (a crash
  // or a full disk leaves the old file intact), then empties the register. The failure when the
  // file could not be written; the register is emptied in either case.
  FsStatus SaveAndClear(FileSystem& fs, const std::string& path);

  void Clear();
  size_t Size() const { return entries_.size(); }

 private:
  // One place of the open-addressing table: the identifier's text and part of its hash, so that
  // most mismatches are rejected without touching the text. An empty place has data == nullptr.
  struct Slot {
    const char* data = nullptr;
    uint32_t size = 0;
    uint32_t tag = 0;
  };

  const Slot* Find(std::string_view identifier, uint64_t hash) const;
  // Enters an identifier whose text stays where it is for the life of the content.
  void Insert(std::string_view stable, uint64_t hash);
  void Grow();

  std::string loaded_text_;              // the register file as read; loaded entries view into it
  std::deque<std::string> added_;        // identifiers added since; stable addresses
  std::vector<std::string_view> entries_;  // every identifier, loaded ones first, in file order
  size_t loaded_count_ = 0;
  bool loaded_sorted_ = true;            // the loaded entries are already in saving order
  std::vector<Slot> slots_;              // size a power of two, at most half full
};

}  // namespace brivel

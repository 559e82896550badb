#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/file_system.h"

namespace brivel {

// The register of stored Message-ID identifiers of one storage folder (file "uids.dat").
//
// Identifiers are compared without regard to ASCII letter case; nothing else is folded. The file
// holds one identifier per line, CR LF after every line, sorted case-blind. The loaded
// identifiers are kept as the file has them, in that order (a file out of order is sorted once
// when loaded), and found by halving: loading a register costs one pass over its bytes and 8
// bytes an identifier on top of them. The identifiers added since are kept in a hash table. A
// look-up costs about log2(n) comparisons of the loaded ones and one probe of the added ones.
//
// Not thread-safe: one thread uses one register.
class UidRegister {
 public:
  UidRegister() = default;
  UidRegister(const UidRegister&) = delete;
  UidRegister& operator=(const UidRegister&) = delete;

  // Replaces the content with the lines of the file `path` (a program path). Lines end at CR LF,
  // a lone CR or a lone LF, a NUL byte ends the text, and every line is an identifier (an empty
  // one too); a line equal to an earlier one under the comparison is kept once (the first). When
  // the file is missing or cannot be read the content stays as it was and the failure is
  // answered (kind kNotFound for a missing file; EFBIG for a file of 4 GiB or more). Memory: the
  // file's bytes and 8 bytes a line (8 more a line while a file out of order is sorted).
  FsStatus Load(FileSystem& fs, const std::string& path);

  bool Contains(std::string_view identifier) const;
  // Adds an identifier (a duplicate under the comparison is not added twice).
  void Add(std::string_view identifier);

  // Sorts the identifiers case-blind and replaces the file `path` with them atomically (a crash
  // or a full disk leaves the old file intact), then empties the register. The loaded ones are in
  // order already: the added ones are sorted and merged in as the text is written, a megabyte at
  // a time, so that it is never held whole beside the register. The failure when the file could
  // not be written; the register is emptied in either case.
  FsStatus SaveAndClear(FileSystem& fs, const std::string& path);

  void Clear();
  size_t Size() const { return loaded_.size() + added_.size(); }

 private:
  // Where an identifier's text lies in `loaded_text_` or `added_text_`.
  struct Span {
    uint32_t at = 0;
    uint32_t size = 0;
  };
  // One place of the open-addressing table of the added identifiers: the number of the one in
  // `added_` and part of its hash, so that most mismatches are rejected without touching the
  // text.
  struct Slot {
    uint32_t added = kEmpty;
    uint32_t tag = 0;
  };
  static constexpr uint32_t kEmpty = UINT32_MAX;

  std::string_view Loaded(const Span& span) const { return std::string_view(loaded_text_).substr(span.at, span.size); }
  std::string_view Added(const Span& span) const { return std::string_view(added_text_.data() + span.at, span.size); }
  bool InLoaded(std::string_view identifier) const;
  bool InAdded(std::string_view identifier, uint64_t hash) const;
  void Insert(uint32_t added, uint64_t hash);
  void Grow();

  std::string loaded_text_;   // the register file as read, up to a NUL
  std::vector<Span> loaded_;  // the loaded identifiers, each once, in case-blind order
  // The identifiers added since, one after the other; grows by a quarter at a time
  // (platform/ini/gentle_growth.h).
  std::vector<char> added_text_;
  std::deque<Span> added_;    // in the order added, in blocks that grow without copies
  std::vector<Slot> slots_;   // size a power of two, at most half full; empty while nothing is added
};

}  // namespace brivel

#pragma once

#include <deque>
#include <string>
#include <string_view>
#include <unordered_set>

namespace brivel {

// The register of stored Message-ID identifiers of one storage folder (file "uids.dat").
//
// Identifiers are compared without regard to ASCII letter case; nothing else is folded. Look-up
// and add take constant time on average, whatever the size of the register. The file holds one
// identifier per line, CR LF after every line, sorted case-blind.
class UidRegister {
 public:
  UidRegister() = default;
  UidRegister(const UidRegister&) = delete;
  UidRegister& operator=(const UidRegister&) = delete;

  // Replaces the content with the lines of the file `path` (a program path). When the file is
  // missing or cannot be read the content stays as it was and false is returned.
  bool Load(const std::string& path);

  bool Contains(std::string_view identifier) const;
  // Adds an identifier (a duplicate under the comparison is not added twice).
  void Add(std::string identifier);

  // Sorts the identifiers case-blind and replaces the file `path` with them atomically (a crash
  // or a full disk leaves the old file intact), then empties the register. False when the file
  // could not be written; the register is emptied in either case.
  bool SaveAndClear(const std::string& path);

  void Clear();
  size_t Size() const { return entries_.size(); }

 private:
  struct FoldHash {
    size_t operator()(std::string_view s) const noexcept;
  };
  struct FoldEqual {
    bool operator()(std::string_view a, std::string_view b) const noexcept;
  };

  // Stable addresses: the index holds views into these strings.
  std::deque<std::string> entries_;
  std::unordered_set<std::string_view, FoldHash, FoldEqual> index_;
};

}  // namespace brivel

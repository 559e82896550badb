#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/file_system.h"

namespace brivel {

// What texts a storage folder holds under each registered Message-ID ("uids.sums" beside
// "uids.dat"): for every message stored, its identifier's key, its size and a digest of its text.
// A later message with a registered identifier counts as stored already only when it is the same
// text; a message that merely carries the identifier of a stored one (a mailer that reuses them,
// or a sender who copies one) is another message.
//
// File: text, CR LF lines. The first line names the file; each line after it is one text: the
// identifier's key (16 hex digits), a blank, the size in octets, a blank, the digest (32 hex
// digits). A line that does not read so is ignored. The key is the first 8 bytes of the SHA-256
// of the identifier with its ASCII capitals made small (the register compares identifiers so);
// the digest the first 16 bytes of the SHA-256 of the text as fetched (its lines, each with
// CR LF).
//
// Identifiers registered before sums were kept have none: nothing can be told of their texts.
//
// One thread uses it.
class MessageSums {
 public:
  struct Sum {
    uint64_t key = 0;
    int64_t size = 0;
    std::array<uint8_t, 16> digest{};
    friend bool operator==(const Sum&, const Sum&) = default;
  };
  static Sum Of(std::string_view identifier, std::string_view text);
  // The key of an identifier alone.
  static uint64_t KeyOf(std::string_view identifier);
  // The size and digest as one field ("SIZE HEX"), for a journal record, and back with a key.
  static std::string TextOf(const Sum& sum);
  static std::optional<Sum> FromText(uint64_t key, std::string_view text);

  enum class Match {
    kUnrecorded,  // no text is recorded under the identifier
    kSame,        // this very text is
    kOther,       // only other texts are
  };
  Match Find(const Sum& sum) const;
  // Records a stored text (once).
  void Add(const Sum& sum);

  // Replaces the content with the file `path` (a missing file: empty). The failure when it exists
  // but cannot be read; the content is then empty and Save writes nothing.
  FsStatus Load(FileSystem& fs, const std::string& path);
  // Replaces the file atomically when anything was added since Load; then empties the content.
  FsStatus SaveAndClear(FileSystem& fs, const std::string& path);
  void Clear();
  size_t Size() const { return loaded_.size() + added_.size(); }

 private:
  static constexpr uint32_t kEmpty = UINT32_MAX;
  bool InLoaded(const Sum& sum, bool& any) const;
  bool InAdded(const Sum& sum, bool& any) const;
  void Grow();

  std::vector<Sum> loaded_;  // sorted by key
  // The sums added since Load, in the order added (in blocks, which grow without copies), found
  // through an open-addressing table of their numbers by key (a key may stand for several texts):
  // 32 bytes a sum and 8 to 16 of table, no allocation per sum.
  std::deque<Sum> added_;
  std::vector<uint32_t> slots_;  // size a power of two, at most half full; empty while nothing is added
  bool readable_ = true;
};

}  // namespace brivel

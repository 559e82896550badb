#pragma once

// The layout of an ini file as TIniFile keeps it in memory: where each section lies and, for the
// sections in use, where each key line lies; and the edit planner, which tells where a key write
// lands: bytes at an offset, or a rewrite of the file. Offsets are byte offsets into the file.
// Everything here but ScanSections works on bytes and numbers only.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/ini/name_index.h"
#include "platform/os/file_system.h"

namespace brivel::ini {

inline constexpr uint32_t kNoSection = UINT32_MAX;

// A key line; offsets are relative to the start of its section's body, `end` after its line end.
// Its value as a read gives it lies in the section's `values` (SectionKeys::Value): 32 bytes a
// key, and no allocation of its own.
struct KeyEntry {
  int64_t start;
  int64_t end;
  uint64_t value_pos = 0;
  uint32_t value_size = 0;
  uint32_t value_at = 0;  // where the raw value begins in the line: after the key and its "="
};

// The keys of one section, in file order, and where the section can grow.
struct SectionKeys {
  // In blocks of a few hundred bytes: a section of a key per message grows without copying its
  // entries and without room to spare beyond a block.
  std::deque<KeyEntry> entries;
  std::string values;             // the values of `entries`, one after the other
  uint64_t replaced_values = 0;   // bytes of `values` that replaced values left behind
  std::string_view Value(const KeyEntry& entry) const {
    return std::string_view(values).substr(static_cast<size_t>(entry.value_pos), entry.value_size);
  }
  // Enters a key line's value (the raw text after its "=") as a read gives it.
  void AddValue(KeyEntry& entry, std::string_view raw);
  // Gives `entry` the value a read gives for the raw text `raw`.
  void ReplaceValue(KeyEntry& entry, std::string_view raw);
  NameIndex<uint32_t> index;  // folded name -> first entry of that name
  // `a`: just after the last key line (after the header when there are no keys): new keys go
  // here. `a_open`: the line that ends at `a` has no line end (it ends the file). [a, b): spare
  // blank bytes that a write may overwrite; when b is the end of the file the section may also
  // grow past it.
  int64_t a = 0;
  bool a_open = false;
  int64_t b = 0;
  // A line of the body opens a section: the body was cut from the file in the wrong place.
  bool holds_section_line = false;
};

struct Section {
  int64_t header_start = 0;
  int64_t body_start = 0;  // after the header line and its line end
  int64_t body_end = 0;    // the next section's header, or the end of the file
  uint32_t next_same = kNoSection;    // the next section of the same name, in file order
  uint32_t name = 0;                  // the number of its name in the file's name index
  bool header_open = false;           // the header line has no line end (it ends the file)
  // Where the section lies was read from the file (or written by us), not taken on trust from
  // a layout cache: its header and body have been seen where the layout puts them.
  bool checked = true;
  std::unique_ptr<SectionKeys> keys;  // loaded when the section is used
};

// The sections of a file, in file order. In blocks of a few hundred bytes, as above: the headers
// index holds a section per stored message.
using Sections = std::deque<Section>;

struct ScannedSection {
  int64_t header_start;
  int64_t body_start;
  bool header_open;
  std::string folded_name;
};

// Reads `file` from its start to its end, in chunks of at most 1 MiB sized by `expected_size`,
// and calls `on_section` for each section line in file order. Memory is one chunk plus the
// longest line. The number of bytes read, or the failure.
FsResult<int64_t> ScanSections(File& file, int64_t expected_size,
                               const std::function<void(ScannedSection)>& on_section);

// The keys of a section from its body: the bytes after its header line up to the next section or
// the end of the file (`ends_file`). `header_open`: the header line has no line end.
std::unique_ptr<SectionKeys> ParseSectionKeys(std::string_view body, bool header_open, bool ends_file);

// Whether a section whose place came from a layout cache lies in the file as the cache says, given
// the file's bytes from just before its header line (`from`) up to its end in a file of
// `file_size` bytes: its header line is a section line named `folded_name` that starts a line and
// ends where its body starts, and its body ends a line (or the file) and holds no section line
// (`keys`, parsed from that body).
bool CachedSectionFits(const Section& section, std::string_view bytes, int64_t from, const SectionKeys& keys,
                       int64_t file_size, std::string_view folded_name);

// A new section went at the end of a file whose last line had no line end, after the `prefix`
// bytes of one: that line end belongs to `last`, the section that ended the file (to its header
// line when it has no key line after it).
void TakeLineEnd(Section& last, int64_t prefix);

// `n` bytes (0 or at least 2) that read as blank lines where they stand after a line end: lines of
// spaces, each at most 1024 bytes and ended by CR LF.
std::string BlankBytes(int64_t n);

// One key line about to be written: the key without the blanks around it, "=", the value, CR LF.
struct KeyLine {
  std::string folded_key;  // the name a read finds it under: the key's text before its first "="
  std::string line;
  size_t value_start = 0;  // where the raw value a read sees begins in `line`

  std::string_view Value() const {
    return std::string_view(line).substr(value_start, line.size() - 2 - value_start);
  }
};
KeyLine MakeKeyLine(std::string_view key, std::string_view value);

// Records `lines`, written one after the other from `start`, as the last entries of `keys`;
// answers the offset after the last of them.
int64_t AddEntries(SectionKeys& keys, int64_t start, std::span<const KeyLine> lines);

// ---- The edit planner ----

// A write into one section of the file: the value of its key `entry` replaced by that of
// `lines[0]` (the key keeps the spelling it has in the file), or, with `entry` kNoSection, the
// new keys `lines` (none of them in the section yet, perhaps none at all) inserted after its last
// key. `room`: the spare blank bytes the section must hold after its last key once the edit is
// made, for keys that are about to come (0: whatever the edit leaves).
struct KeyEdit {
  uint32_t entry = kNoSection;
  std::span<const KeyLine> lines;
  int64_t room = 0;
};

// A piece of a rewritten file: `bytes`, or when `copy` is set, `length` bytes of the old file
// at `offset`.
struct Piece {
  bool copy = false;
  int64_t offset = 0;
  int64_t length = 0;
  std::string bytes;
};

// Where a KeyEdit lands and what it does to the layout.
struct SplicePlan {
  enum class Kind {
    kInPlace,  // `bytes` go at `offset`: the section had room (a shorter value, spare blank
               // bytes, or the end of the file)
    kRewrite,  // the file is written anew from `pieces`, with new spare room after the section
    kNoRoom,   // a rewrite would be needed and was not allowed
    kStale,    // the bytes read are not what the layout says: the file changed meanwhile
  };
  Kind kind = Kind::kStale;
  int64_t offset = 0;
  std::string bytes;
  std::vector<Piece> pieces;
  int64_t new_file_size = 0;
  // When the edit settles what the file's last byte is: whether it ends a line.
  std::optional<bool> ends_in_line_end;

  // For ApplySplice.
  int64_t s = 0, e = 0;        // the bytes of the body replaced: [s, e)
  int64_t key_start = 0;       // where the first new key line starts
  int64_t text_size = 0;       // the bytes written in their place
  int64_t line_delta = 0;      // how far the key lines after e move
  bool end_moved_lines = false;  // the last line moved along got the line end it lacked
  int pad = 0;                   // blanks put before the line end of the new text
  int64_t new_a = 0, new_b = 0;
  int64_t grown = 0;  // in place: how much the section grew at the end of the file
  int64_t shift = 0;  // rewrite: how far every later section moves
};

// Writes the rewritten file `out` from `pieces`, copying their old bytes from `old`, a file of
// `old_size` bytes. A piece that reaches past its end means the file changed meanwhile: `stale`
// is set and a failure answered.
FsStatus WritePieces(File& out, File& old, int64_t old_size, const std::vector<Piece>& pieces, bool& stale);

// The bytes of the file (a file offset and a length) that the edit rests on. PlanSplice needs
// them as they are now, to check them against the layout and to keep what it moves.
struct ByteRange {
  int64_t offset = 0;
  int64_t length = 0;
};
ByteRange SpliceInput(const Section& section, const SectionKeys& keys, int64_t file_size, const KeyEdit& edit);

// Plans `edit` of the section (whose keys are `keys`) in a file of `file_size` bytes, given the
// bytes that SpliceInput names as they were read (`input`; shorter at the end of the file).
SplicePlan PlanSplice(const Section& section, const SectionKeys& keys, int64_t file_size, const KeyEdit& edit,
                      std::string_view input, bool may_rewrite);

// Brings the layout (`sections`, the edited one at `index` with its keys loaded) up to date
// after a planned splice (kInPlace or kRewrite) was made.
void ApplySplice(Sections& sections, uint32_t index, const KeyEdit& edit, const SplicePlan& plan);

}  // namespace brivel::ini

#include "platform/ini_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/files.h"
#include "platform/ini_layout.h"
#include "platform/ini_syntax.h"
#include "platform/paths.h"

namespace brivel {
namespace {

using ini::ClassifyLine;
using ini::FoldName;
using ini::KeyEntry;
using ini::LineKind;
using ini::Section;
using ini::SectionKeys;

// The copy buffer of a rewrite when the kernel cannot copy by itself.
constexpr int64_t kCopyChunk = int64_t{1} << 20;
// The key lists kept in memory: enough for the section being filled and "Messages".
constexpr size_t kMaxLoadedSections = 8;
// The smallest run of spare blank bytes a rewrite leaves after a section's last key.
constexpr int64_t kMinReserve = 64;

// The file no longer matches the layout in memory; the operation re-reads it and tries again.
struct StaleLayout {};

struct FileStamp {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  timespec ctime{};
  mode_t mode = 0;

  static FileStamp Of(const struct stat& st) {
    return {true, st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim, st.st_mode};
  }
  bool SameFile(const FileStamp& o) const { return exists && o.exists && dev == o.dev && ino == o.ino; }
  bool operator==(const FileStamp& o) const {
    if (!exists || !o.exists) return exists == o.exists;
    return SameFile(o) && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec &&
           ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

// One key line about to be written.
struct KeyLine {
  std::string folded_key;
  std::string line;        // the key without the blanks around it, "=", the value, CR LF
  size_t value_start = 0;  // where the value begins in `line`

  std::string_view Value() const {
    return std::string_view(line).substr(value_start, line.size() - 2 - value_start);
  }
};

// The sections of one name, in file order, linked through Section::next_same.
struct NameChain {
  uint32_t first;
  uint32_t last;
};

[[noreturn]] void Fail(const char* what, const std::string& file, int err) {
  throw IniError(std::string(what) + " " + file + ": " + std::strerror(err));
}

bool PwriteAll(int fd, std::string_view data, int64_t offset) {
  while (!data.empty()) {
    ssize_t n = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
    offset += n;
  }
  return true;
}

bool TruncateTo(int fd, int64_t size) {
  int rc;
  do {
    rc = ::ftruncate(fd, static_cast<off_t>(size));
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

// Copies `length` bytes at `offset` of `in` to the current position of `out`. False with errno
// set when writing fails; StaleLayout when `in` is shorter than expected.
bool CopyRange(int in, int64_t offset, int64_t length, int out) {
  auto in_offset = static_cast<off_t>(offset);
  bool kernel_copy = true;
  std::string buffer;
  while (length > 0) {
    ssize_t n;
    if (kernel_copy) {
      n = ::copy_file_range(in, &in_offset, out, nullptr, static_cast<size_t>(length), 0);
      if (n < 0 && (errno == ENOSYS || errno == EXDEV || errno == EINVAL || errno == EOPNOTSUPP)) {
        kernel_copy = false;
        continue;
      }
    } else {
      buffer.resize(static_cast<size_t>(std::min(length, kCopyChunk)));
      n = ::pread(in, buffer.data(), buffer.size(), in_offset);
      if (n > 0 && !WriteAll(out, std::string_view(buffer.data(), static_cast<size_t>(n)))) {
        return false;
      }
      if (n > 0) in_offset += n;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) throw StaleLayout{};
    length -= n;
  }
  return true;
}

}  // namespace

struct TIniFile::Impl {
  explicit Impl(std::string name) : file_name(std::move(name)), native(NativePath(file_name)) {}

  std::string file_name;
  std::string native;

  bool loaded = false;  // the fields below describe the file as `stamp` saw it
  FileStamp stamp;
  UniqueFd fd;
  bool fd_writable = false;
  int64_t file_size = 0;
  // Whether the file's last byte ends a line, when our own last write settled it.
  std::optional<bool> ends_in_line_end;
  std::vector<Section> sections;  // in file order
  std::unordered_map<std::string, NameChain> by_name;
  std::vector<uint32_t> loaded_sections;  // sections whose keys are in memory, most recent last

  // ---- Layout ----

  // Brings the layout up to date with the file: re-reads it when it changed since it was read or
  // written last.
  void Sync() {
    struct stat st;
    bool exists = ::stat(native.c_str(), &st) == 0;
    if (!exists && errno != ENOENT && errno != ENOTDIR) Fail("cannot read", file_name, errno);
    if (loaded && (exists ? FileStamp::Of(st) == stamp : !stamp.exists)) return;
    Reload();
  }

  void Forget() {
    loaded = false;
    stamp = {};
    fd.Reset();
    fd_writable = false;
    file_size = 0;
    ends_in_line_end.reset();
    sections.clear();
    by_name.clear();
    loaded_sections.clear();
  }

  void Reload() {
    Forget();
    int raw = OpenNative(native, O_RDWR);
    fd_writable = raw >= 0;
    if (raw < 0 && (errno == EACCES || errno == EPERM || errno == EROFS || errno == ETXTBSY)) {
      raw = OpenNative(native, O_RDONLY);
    }
    if (raw < 0) {
      if (errno != ENOENT && errno != ENOTDIR) Fail("cannot read", file_name, errno);
      loaded = true;  // no file: every read gives its default
      return;
    }
    fd.Reset(raw);
    struct stat st;
    if (::fstat(fd.Get(), &st) != 0) Fail("cannot read", file_name, errno);
    if (!S_ISREG(st.st_mode)) Fail("cannot read", file_name, S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    stamp = FileStamp::Of(st);
    const int64_t size = ini::ScanSections(fd.Get(), stamp.size, [this](ini::ScannedSection found) {
      if (!sections.empty()) sections.back().body_end = found.header_start;
      Section section;
      section.header_start = found.header_start;
      section.body_start = found.body_start;
      section.header_open = found.header_open;
      AddSection(std::move(section), found.folded_name);
    });
    if (size < 0) Fail("cannot read", file_name, errno);
    file_size = size;
    if (!sections.empty()) sections.back().body_end = file_size;
    loaded = true;
  }

  void AddSection(Section section, const std::string& folded) {
    auto index = static_cast<uint32_t>(sections.size());
    sections.push_back(std::move(section));
    auto [chain, inserted] = by_name.try_emplace(folded, NameChain{index, index});
    if (!inserted) {
      sections[chain->second.last].next_same = index;
      chain->second.last = index;
    }
  }

  std::string ReadRange(int64_t offset, int64_t length) {
    if (length == 0) return {};
    std::string data(static_cast<size_t>(length), '\0');
    ssize_t n = ini::PreadFull(fd.Get(), data.data(), data.size(), offset);
    if (n < 0) Fail("cannot read", file_name, errno);
    if (n != length) throw StaleLayout{};
    return data;
  }

  void Touch(uint32_t index) {
    auto it = std::find(loaded_sections.begin(), loaded_sections.end(), index);
    if (it != loaded_sections.end()) std::rotate(it, it + 1, loaded_sections.end());
  }

  void Remember(uint32_t index) {
    loaded_sections.push_back(index);
    if (loaded_sections.size() > kMaxLoadedSections) {
      sections[loaded_sections.front()].keys.reset();
      loaded_sections.erase(loaded_sections.begin());
    }
  }

  SectionKeys& Keys(uint32_t index) {
    Section& section = sections[index];
    if (section.keys) {
      Touch(index);
      return *section.keys;
    }
    const std::string body = ReadRange(section.body_start, section.body_end - section.body_start);
    section.keys = ini::ParseSectionKeys(body, section.header_open, section.body_end == file_size);
    Remember(index);
    return *section.keys;
  }

  struct Found {
    uint32_t section;
    uint32_t entry;
  };

  std::optional<Found> Find(const std::string& folded_section, const std::string& folded_key) {
    auto chain = by_name.find(folded_section);
    if (chain == by_name.end()) return std::nullopt;
    for (uint32_t s = chain->second.first; s != ini::kNoSection; s = sections[s].next_same) {
      SectionKeys& keys = Keys(s);
      auto it = keys.index.find(folded_key);
      if (it != keys.index.end()) return Found{s, it->second};
    }
    return std::nullopt;
  }

  template <typename Op>
  auto Retrying(Op op) {
    for (int attempt = 0;; ++attempt) {
      try {
        Sync();
        return op();
      } catch (const StaleLayout&) {
        Forget();
        if (attempt > 0) {
          throw IniError("file changed by another program while in use: " + file_name);
        }
      }
    }
  }

  // ---- Writing ----

  void RecordStamp() {
    struct stat st;
    if (::fstat(fd.Get(), &st) == 0) {
      stamp = FileStamp::Of(st);
    } else {
      loaded = false;
    }
  }

  // Makes `fd` writable, creating the file when there is none. True when it was created.
  bool PrepareForWrite() {
    if (!stamp.exists) {
      int raw = OpenNative(native, O_RDWR | O_CREAT | O_EXCL);
      if (raw < 0 && errno == EEXIST) throw StaleLayout{};
      if (raw < 0) Fail("cannot create", file_name, errno);
      fd.Reset(raw);
      fd_writable = true;
      struct stat st;
      if (::fstat(fd.Get(), &st) != 0) Fail("cannot write", file_name, errno);
      stamp = FileStamp::Of(st);
      return true;
    }
    if (!fd_writable) {
      int raw = OpenNative(native, O_RDWR);
      if (raw < 0) Fail("cannot write", file_name, errno);
      UniqueFd writable(raw);
      struct stat st;
      if (::fstat(writable.Get(), &st) != 0 || !FileStamp::Of(st).SameFile(stamp)) throw StaleLayout{};
      fd = std::move(writable);
      fd_writable = true;
    }
    return false;
  }

  static KeyLine MakeKeyLine(std::string_view key, std::string_view value) {
    KeyLine made;
    made.folded_key = FoldName(key);
    const std::string_view trimmed = ini::TrimBlanks(key);
    made.line.reserve(trimmed.size() + value.size() + 3);
    made.line += trimmed;
    made.line += '=';
    made.value_start = made.line.size();
    made.line += value;
    made.line += "\r\n";
    return made;
  }

  bool Write(const std::string& section, const std::string& key, const std::string& value) {
    if (!ini::IsWritableSection(section) || !ini::IsWritableKey(key) || !ini::IsWritableValue(value)) {
      return false;
    }
    const std::string folded_section = FoldName(section);
    const KeyLine key_line = MakeKeyLine(key, value);
    WriteLines([&] { Place(section, folded_section, key_line); });
    return true;
  }

  size_t WriteMany(const std::string& section, std::span<const TIniFile::KeyValue> keys) {
    if (!ini::IsWritableSection(section)) return 0;
    // One line per key, in the place of its first pair, holding its last pair. `line_of` views
    // the folded keys in `lines`, which never reallocates and keeps a line's folded key.
    std::vector<KeyLine> lines;
    lines.reserve(keys.size());
    std::unordered_map<std::string_view, size_t> line_of;
    line_of.reserve(keys.size());
    size_t written = 0;
    for (const auto& [key, value] : keys) {
      if (!ini::IsWritableKey(key) || !ini::IsWritableValue(value)) continue;
      ++written;
      KeyLine key_line = MakeKeyLine(key, value);
      auto found = line_of.find(key_line.folded_key);
      if (found == line_of.end()) {
        lines.push_back(std::move(key_line));
        line_of.emplace(lines.back().folded_key, lines.size() - 1);
      } else {
        KeyLine& first = lines[found->second];
        first.line = std::move(key_line.line);
        first.value_start = key_line.value_start;
      }
    }
    if (lines.empty()) return written;
    const std::string folded_section = FoldName(section);
    WriteLines([&] {
      auto chain = by_name.find(folded_section);
      if (chain == by_name.end()) {
        // A section written whole is seldom written again: its keys are parsed when it is used,
        // as those of the sections read from the file are.
        AppendSection(std::string(ini::TrimBlanks(section)), folded_section, lines, /*keep_keys=*/false);
        return;
      }
      const uint32_t first = chain->second.first;
      const bool all_new = std::none_of(lines.begin(), lines.end(), [&](const KeyLine& key_line) {
        return Find(folded_section, key_line.folded_key).has_value();
      });
      if (all_new && Splice(first, ini::kNoSection, lines, /*may_rewrite=*/false)) return;
      // Replacements, or more lines than the spare room holds: key by key, as single writes do.
      for (const KeyLine& key_line : lines) Place(section, folded_section, key_line);
    });
    return written;
  }

  // Runs `place` against an up-to-date layout on a writable file; a file that `place` created
  // and could not write is removed again.
  template <typename Op>
  void WriteLines(Op place) {
    Retrying([&] {
      const bool created = PrepareForWrite();
      try {
        place();
      } catch (...) {
        if (created) {
          ::unlink(native.c_str());
          Forget();
        }
        throw;
      }
      return true;
    });
  }

  // Writes one key where a read finds it, else after the last key of the first section of that
  // name, else in a new section at the end of the file.
  void Place(const std::string& section, const std::string& folded_section, const KeyLine& key_line) {
    const std::span<const KeyLine> one(&key_line, 1);
    if (auto found = Find(folded_section, key_line.folded_key)) {
      Splice(found->section, found->entry, one, /*may_rewrite=*/true);
    } else if (auto chain = by_name.find(folded_section); chain != by_name.end()) {
      Splice(chain->second.first, ini::kNoSection, one, /*may_rewrite=*/true);
    } else {
      AppendSection(std::string(ini::TrimBlanks(section)), folded_section, one, /*keep_keys=*/true);
    }
  }

  bool EndsInLineEnd() {
    if (!ends_in_line_end) ends_in_line_end = ini::IsLineEndChar(ReadRange(file_size - 1, 1)[0]);
    return *ends_in_line_end;
  }

  [[noreturn]] void FailWrite(int err) {
    loaded = false;  // re-read before the next use, whatever the failure left
    Fail("cannot write", file_name, err);
  }

  // Writes a new section holding `lines` at the end of the file, in one write. With `keep_keys`
  // the section's keys stay parsed for the writes that follow.
  void AppendSection(const std::string& name, const std::string& folded_section,
                     std::span<const KeyLine> lines, bool keep_keys) {
    std::string text;
    if (file_size > 0 && !EndsInLineEnd()) text = "\r\n";
    const auto prefix = static_cast<int64_t>(text.size());
    text += '[';
    text += name;
    text += "]\r\n";
    const auto header_length = static_cast<int64_t>(text.size()) - prefix;
    for (const KeyLine& key_line : lines) text += key_line.line;
    if (!PwriteAll(fd.Get(), text, file_size)) {
      int err = errno;
      TruncateTo(fd.Get(), file_size);
      FailWrite(err);
    }
    ends_in_line_end = true;
    if (prefix > 0 && !sections.empty()) {
      // The line end that was missing belongs to the section that ended the file: to its header
      // line when it has no key line after it.
      Section& last = sections.back();
      last.body_end += prefix;
      if (last.header_open) {
        last.body_start += prefix;
        last.header_open = false;
        if (last.keys) last.keys->a_open = false;
      } else if (last.keys && last.keys->a_open) {
        last.keys->a += prefix;
        last.keys->b = last.keys->a;
        last.keys->a_open = false;
      }
    }
    Section section;
    section.header_start = file_size + prefix;
    section.body_start = section.header_start + header_length;
    file_size += static_cast<int64_t>(text.size());
    section.body_end = file_size;
    if (keep_keys) {
      section.keys = std::make_unique<SectionKeys>();
      section.keys->a = section.keys->b = AddEntries(*section.keys, 0, lines);
    }
    AddSection(std::move(section), folded_section);
    if (keep_keys) Remember(static_cast<uint32_t>(sections.size() - 1));
    RecordStamp();
  }

  // Records `lines`, written one after the other from `start`, as the last entries of the
  // section; answers the offset after the last of them.
  static int64_t AddEntries(SectionKeys& keys, int64_t start, std::span<const KeyLine> lines) {
    for (const KeyLine& key_line : lines) {
      const int64_t end = start + static_cast<int64_t>(key_line.line.size());
      keys.index.emplace(key_line.folded_key, static_cast<uint32_t>(keys.entries.size()));
      keys.entries.push_back({start, end, ini::ReadValue(key_line.Value())});
      start = end;
    }
    return start;
  }

  // Replaces the bytes [s, e) of a section's body (a key line, or nothing at `a` for new keys)
  // with `lines` (one line when it replaces a key; new keys, none of them in the section yet,
  // when it inserts), moving the lines between e and the section's last key along. In place
  // when the section has room (shrinking, spare blank bytes, or the end of the file): one write.
  // Otherwise by one rewrite of the file that also leaves new spare bytes; when `may_rewrite` is
  // false it then does nothing and answers false.
  bool Splice(uint32_t index, uint32_t entry, std::span<const KeyLine> lines, bool may_rewrite) {
    SectionKeys& keys = Keys(index);
    Section& section = sections[index];
    const bool insert = entry == ini::kNoSection;
    const int64_t s = insert ? keys.a : keys.entries[entry].start;
    const int64_t e = insert ? keys.a : keys.entries[entry].end;
    int64_t key_start = s;
    bool end_moved_lines = false;  // the last line moved along gets the line end it lacks
    std::string text;
    if (keys.a_open && insert) text = "\r\n";
    for (const KeyLine& key_line : lines) text += key_line.line;
    if (keys.a_open) {
      if (insert) {
        key_start += 2;
      } else if (e < keys.a) {
        end_moved_lines = true;
      }
    }
    int64_t line_delta = static_cast<int64_t>(text.size()) - (e - s);
    int64_t delta = line_delta + (end_moved_lines ? 2 : 0);
    if (delta == -1) {
      // One spare byte makes no blank line: pad the value with a blank, which readers drop.
      text.resize(text.size() - 2);
      text += " \r\n";
      ++line_delta;
      ++delta;
    }
    const int64_t new_a = keys.a + delta;
    const bool may_grow_at_eof = section.body_start + keys.b == file_size;
    int64_t new_b = keys.b;

    if (delta <= 0 || new_a <= keys.b || may_grow_at_eof) {
      // In place: [s, region_end) holds the new line, the moved lines and any blank fill.
      const int64_t region_end = std::max(keys.a, new_a);
      const int64_t existing = std::min(region_end, section.body_end - section.body_start) - s;
      const std::string old = ReadRange(section.body_start + s, existing);
      if (!insert) {
        CheckKeyLine(std::string_view(old).substr(0, static_cast<size_t>(e - s)), lines[0].folded_key);
      }
      if (!std::all_of(old.begin() + (keys.a - s), old.end(), ini::IsBlankLineChar)) throw StaleLayout{};
      std::string region = text;
      region.append(old, static_cast<size_t>(e - s), static_cast<size_t>(keys.a - e));
      if (end_moved_lines) region += "\r\n";
      region += ini::BlankBytes(region_end - s - static_cast<int64_t>(region.size()));
      if (!PwriteAll(fd.Get(), region, section.body_start + s)) {
        int err = errno;
        PwriteAll(fd.Get(), old, section.body_start + s);
        TruncateTo(fd.Get(), file_size);
        FailWrite(err);
      }
      if (section.body_start + region_end >= file_size) ends_in_line_end = ini::IsLineEndChar(region.back());
      const int64_t grown = section.body_start + region_end - file_size;
      if (grown > 0) {
        section.body_end += grown;
        file_size += grown;
      }
      if (may_grow_at_eof) new_b = std::max(keys.b, new_a);
    } else {
      if (!may_rewrite) return false;
      if (!insert) CheckKeyLine(ReadRange(section.body_start + s, e - s), lines[0].folded_key);
      const int64_t reserve = std::max(kMinReserve, section.body_start - section.header_start + new_a);
      const std::string spare = ini::BlankBytes(reserve);
      const std::string moved_end = end_moved_lines ? "\r\n" : "";
      const int64_t base = section.body_start;
      Rewrite({{0, base + s, {}}, {0, 0, text}, {base + e, keys.a - e, {}}, {0, 0, moved_end},
               {0, 0, spare}, {base + keys.b, file_size - base - keys.b, {}}});
      const int64_t shift = delta + reserve - (keys.b - keys.a);
      for (size_t i = index + 1; i < sections.size(); ++i) {
        sections[i].header_start += shift;
        sections[i].body_start += shift;
        sections[i].body_end += shift;
      }
      section.body_end += shift;
      file_size += shift;
      new_b = new_a + reserve;
    }

    auto moved = std::lower_bound(keys.entries.begin(), keys.entries.end(), e,
                                  [](const KeyEntry& k, int64_t offset) { return k.start < offset; });
    for (auto it = moved; it != keys.entries.end(); ++it) {
      it->start += line_delta;
      it->end += line_delta;
    }
    if (end_moved_lines) keys.entries.back().end += 2;
    if (insert) {
      AddEntries(keys, key_start, lines);
    } else {
      keys.entries[entry].end = s + static_cast<int64_t>(text.size());
      keys.entries[entry].value = ini::ReadValue(lines[0].Value());
    }
    keys.a = new_a;
    keys.a_open = false;
    keys.b = new_b;
    section.header_open = false;  // its line end, if it lacked one, is in the body now
    RecordStamp();
    return true;
  }

  // The line about to be replaced must still be the key the layout says it is.
  static void CheckKeyLine(std::string_view line, const std::string& folded_key) {
    while (!line.empty() && ini::IsLineEndChar(line.back())) line.remove_suffix(1);
    ini::Line parsed = ClassifyLine(line);
    if (parsed.kind != LineKind::kKey || FoldName(parsed.name) != folded_key) throw StaleLayout{};
  }

  // A piece of the new file: `bytes`, or when `bytes` is empty, `length` bytes of the old file at
  // `offset`.
  struct Piece {
    int64_t offset;
    int64_t length;
    std::string_view bytes;
  };

  // Writes the new file beside the old one from `pieces`, flushes it and renames it over the old
  // one; the old file stays untouched on any failure. The new file becomes `fd`.
  void Rewrite(const std::vector<Piece>& pieces) {
    std::string temp = native + ".tmp-XXXXXX";
    int raw = ::mkostemp(temp.data(), O_CLOEXEC);
    if (raw < 0) FailWrite(errno);
    UniqueFd out(raw);
    bool committed = false;
    struct RemoveUnlessCommitted {
      const std::string& path;
      const bool& committed;
      ~RemoveUnlessCommitted() {
        if (!committed) ::unlink(path.c_str());
      }
    } guard{temp, committed};

    for (const Piece& piece : pieces) {
      bool ok = piece.bytes.empty() ? CopyRange(fd.Get(), piece.offset, piece.length, out.Get())
                                    : WriteAll(out.Get(), piece.bytes);
      if (!ok) FailWrite(errno);
    }
    if (::fchmod(out.Get(), stamp.mode & 07777) != 0) FailWrite(errno);
    int rc;
    do {
      rc = ::fsync(out.Get());
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) FailWrite(errno);
    if (::rename(temp.c_str(), native.c_str()) != 0) FailWrite(errno);
    committed = true;
    SyncPath(FolderOf(native));
    fd = std::move(out);
    ends_in_line_end.reset();
    fd_writable = true;
  }
};

TIniFile::TIniFile(std::string file_name) : impl_(std::make_unique<Impl>(std::move(file_name))) {}
TIniFile::~TIniFile() = default;
TIniFile::TIniFile(TIniFile&&) noexcept = default;
TIniFile& TIniFile::operator=(TIniFile&&) noexcept = default;

const std::string& TIniFile::FileName() const { return impl_->file_name; }

std::string TIniFile::ReadString(const std::string& section, const std::string& key,
                                 const std::string& default_value) {
  const std::string folded_section = FoldName(section);
  const std::string folded_key = FoldName(key);
  return impl_->Retrying([&]() -> std::string {
    auto found = impl_->Find(folded_section, folded_key);
    if (!found) return default_value;
    return impl_->sections[found->section].keys->entries[found->entry].value;
  });
}

int32_t TIniFile::ReadInteger(const std::string& section, const std::string& key,
                              int32_t default_value) {
  return ini::ParseInteger(ReadString(section, key, "")).value_or(default_value);
}

bool TIniFile::ReadBool(const std::string& section, const std::string& key, bool default_value) {
  return ReadInteger(section, key, default_value ? 1 : 0) != 0;
}

bool TIniFile::WriteString(const std::string& section, const std::string& key,
                           const std::string& value) {
  return impl_->Write(section, key, value);
}

size_t TIniFile::WriteStrings(const std::string& section, std::span<const KeyValue> keys) {
  return impl_->WriteMany(section, keys);
}

bool TIniFile::WriteInteger(const std::string& section, const std::string& key, int32_t value) {
  return impl_->Write(section, key, std::to_string(value));
}

}  // namespace brivel

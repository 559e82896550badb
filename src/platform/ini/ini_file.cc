#include "platform/ini/ini_file.h"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/ini/ini_batch.h"
#include "platform/ini/ini_layout.h"
#include "platform/ini/ini_layout_cache.h"
#include "platform/ini/ini_syntax.h"
#include "platform/os/file_system.h"

namespace brivel {
namespace {

using ini::FileStamp;
using ini::FoldName;
using ini::KeyLine;
using ini::Section;
using ini::SectionKeys;
using ini::SplicePlan;

// The key lists kept in memory: enough for the section being filled and "Messages".
constexpr size_t kMaxLoadedSections = 8;

// The file no longer matches the layout in memory; the operation re-reads it and tries again.
struct StaleLayout {};

// The sections of one name, in file order, linked through Section::next_same.
struct NameChain {
  uint32_t first;
  uint32_t last;
};

[[noreturn]] void Fail(const FsError& error) { throw IniError(error.Text()); }

}  // namespace

struct TIniFile::Impl {
  Impl(FileSystem& files, std::string name) : fs(files), file_name(std::move(name)) {}
  ~Impl() {
    try {
      SaveCache();
    } catch (...) {
      // Only a shortcut is lost.
    }
  }

  FileSystem& fs;
  std::string file_name;

  bool loaded = false;  // the fields below describe the file as `stamp` saw it
  FileStamp stamp;
  std::unique_ptr<File> file;
  bool file_writable = false;
  int64_t file_size = 0;
  // Whether the file's last byte ends a line, when our own last write settled it.
  std::optional<bool> ends_in_line_end;
  ini::Sections sections;  // in file order
  NameIndex<NameChain> by_name;
  std::vector<uint32_t> loaded_sections;  // sections whose keys are in memory, most recent last
  std::function<bool()> before_rewrite;
  // Room asked for a section that is not in the file yet: the write that creates it leaves it.
  struct PendingRoom {
    std::string folded_section;
    int64_t bytes = 0;
  };
  std::optional<PendingRoom> pending_room;
  // Room for the names a read folds (ReadStrings).
  std::string folded_section;
  std::string folded_key;
  // The layout cache (platform/ini_layout_cache.h): whether it may be used (not after it misled
  // once), whether the layout in memory came from it, and whether the file was written since.
  bool cache_trusted = true;
  bool from_cache = false;
  bool written = false;

  // ---- Layout ----

  // Brings the layout up to date with the file: re-reads it when it changed since it was read or
  // written last.
  void Sync() {
    auto info = fs.Stat(file_name);
    if (!info && info.error().kind() != FsKind::kNotFound) Fail(info.error());
    if (loaded && (info ? FileStamp::Of(*info) == stamp : !stamp.exists)) return;
    Reload();
  }

  void Forget() {
    loaded = false;
    stamp = {};
    file.reset();
    file_writable = false;
    file_size = 0;
    ends_in_line_end.reset();
    sections.clear();
    by_name.clear();
    loaded_sections.clear();
    from_cache = false;
    written = false;
  }

  void Reload() {
    Forget();
    auto opened = fs.Open(file_name, kOpenRead | kOpenWrite);
    file_writable = opened.ok();
    if (!opened && (opened.error().kind() == FsKind::kDenied || opened.error().kind() == FsKind::kReadOnly ||
                    opened.error().error == ETXTBSY)) {
      opened = fs.Open(file_name, kOpenRead);
    }
    if (!opened) {
      if (opened.error().kind() != FsKind::kNotFound) Fail(opened.error());
      loaded = true;  // no file: every read gives its default
      return;
    }
    file = std::move(*opened);
    auto info = file->Info();
    if (!info) Fail(info.error());
    if (!info->IsRegular()) Fail(FsError{FsOp::kRead, info->IsFolder() ? EISDIR : kNotRegularFile, file->path()});
    stamp = FileStamp::Of(*info);
    if (LoadCache()) {
      loaded = true;
      return;
    }
    auto size = ini::ScanSections(*file, stamp.size, [this](ini::ScannedSection found) {
      if (!sections.empty()) sections.back().body_end = found.header_start;
      Section section;
      section.header_start = found.header_start;
      section.body_start = found.body_start;
      section.header_open = found.header_open;
      AddSection(std::move(section), found.folded_name);
    });
    if (!size) Fail(size.error());
    file_size = *size;
    if (!sections.empty()) sections.back().body_end = file_size;
    loaded = true;
  }

  // The sections as the cache beside the file holds them, when it describes the file as it is.
  // Each section is checked against the file when it is first used (CheckCachedSection); the
  // bytes before the first one, which no section covers, are checked here.
  bool LoadCache() {
    if (!cache_trusted || stamp.size < ini::kLayoutCacheFrom) return false;
    auto cache = ini::ReadLayoutCache(fs, file_name, stamp.Layout());
    if (!cache) return false;
    by_name.reserve(static_cast<size_t>(cache->head.section_count), cache->bytes.size());
    const bool whole = ini::DecodeLayoutSections(cache->bytes, cache->head, [this](const ini::CachedSection& cached) {
      if (!sections.empty()) sections.back().body_end = cached.header_start;
      Section section;
      section.header_start = cached.header_start;
      section.body_start = cached.body_start;
      section.header_open = cached.header_open;
      section.checked = false;
      AddSection(std::move(section), cached.folded_name);
    });
    if (!whole || sections.empty()) {
      sections.clear();
      by_name.clear();
      return false;
    }
    sections.back().body_end = stamp.size;
    file_size = stamp.size;
    from_cache = true;
    constexpr int64_t kMaxLead = 64 * 1024;
    const int64_t lead = sections.front().header_start;
    if (lead > 0 && (lead > kMaxLead || ini::ParseSectionKeys(ReadRange(0, lead), false, false)->holds_section_line)) {
      sections.clear();
      by_name.clear();
      from_cache = false;
      return false;
    }
    return true;
  }

  // Leaves the layout beside a large file that this writer wrote, for its next writer. A file
  // only read (a configuration) gets nothing beside it. Nothing depends on the cache: a failure
  // is no failure.
  void SaveCache() {
    if (!loaded || !stamp.exists || file_size < ini::kLayoutCacheFrom || !written) return;
    const std::string bytes = ini::EncodeLayout({stamp.Layout(), sections.size()}, [this](size_t i) {
      const Section& s = sections[i];
      return ini::CachedSection{s.header_start, s.body_start, s.header_open, by_name.NameOf(by_name.EntryAt(s.name))};
    });
    ini::WriteLayoutCache(fs, file_name, bytes);
  }

  void AddSection(Section section, std::string_view folded) {
    auto index = static_cast<uint32_t>(sections.size());
    auto [chain, inserted] = by_name.try_emplace(folded, NameChain{index, index});
    section.name = by_name.NumberOf(*chain);
    sections.push_back(std::move(section));
    if (!inserted) {
      sections[chain->second.last].next_same = index;
      chain->second.last = index;
    }
  }

  std::string ReadRange(int64_t offset, int64_t length) {
    if (length == 0) return {};
    std::string data(static_cast<size_t>(length), '\0');
    auto n = file->ReadAt(data.data(), data.size(), offset);
    if (!n) Fail(n.error());
    if (static_cast<int64_t>(*n) != length) throw StaleLayout{};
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
    if (!section.checked) {
      const int64_t from = section.header_start > 0 ? section.header_start - 1 : 0;
      const std::string bytes = ReadRange(from, section.body_end - from);
      const std::string_view body = std::string_view(bytes).substr(static_cast<size_t>(section.body_start - from));
      auto keys = ini::ParseSectionKeys(body, section.header_open, section.body_end == file_size);
      // A section that is not where the cache says means the cache misled: the layout is read
      // anew from the file.
      if (!ini::CachedSectionFits(section, bytes, from, *keys, file_size, by_name.NameOf(by_name.EntryAt(section.name)))) {
        throw StaleLayout{};
      }
      section.keys = std::move(keys);
      section.checked = true;
    } else {
      const std::string body = ReadRange(section.body_start, section.body_end - section.body_start);
      section.keys = ini::ParseSectionKeys(body, section.header_open, section.body_end == file_size);
    }
    Remember(index);
    return *section.keys;
  }

  struct Found {
    uint32_t section, entry;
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

  // The value of a key that Find found (in a section whose keys are loaded).
  std::string_view ValueOf(const Found& found) const {
    const SectionKeys& keys = *sections[found.section].keys;
    return keys.Value(keys.entries[found.entry]);
  }

  template <typename Op>
  auto Retrying(Op op) {
    for (int attempt = 0;; ++attempt) {
      try {
        Sync();
        return op();
      } catch (const StaleLayout&) {
        Forget();
        cache_trusted = false;  // it may be what misled
        if (attempt > 0) {
          throw IniError("file changed by another program while in use: " + file_name);
        }
      }
    }
  }

  // ---- Writing ----

  void RecordStamp() {
    written = true;
    auto info = file->Info();
    if (info) {
      stamp = FileStamp::Of(*info);
    } else {
      loaded = false;
    }
  }

  // Makes `file` writable, creating the file when there is none. True when it was created.
  bool PrepareForWrite() {
    if (!stamp.exists) {
      auto created = fs.Open(file_name, kOpenRead | kOpenWrite | kOpenCreate | kOpenExclusive);
      if (!created && created.error().kind() == FsKind::kExists) throw StaleLayout{};
      if (!created) Fail(created.error());
      file = std::move(*created);
      file_writable = true;
      auto info = file->Info();
      if (!info) Fail(info.error());
      stamp = FileStamp::Of(*info);
      return true;
    }
    if (!file_writable) {
      auto writable = fs.Open(file_name, kOpenRead | kOpenWrite);
      if (!writable) Fail(writable.error());
      auto info = (*writable)->Info();
      if (!info || !FileStamp::Of(*info).SameFile(stamp)) throw StaleLayout{};
      file = std::move(*writable);
      file_writable = true;
    }
    return false;
  }

  bool Write(const std::string& section, const std::string& key, const std::string& value) {
    if (!ini::IsWritableSection(section) || !ini::IsWritableKey(key) || !ini::IsWritableValue(value)) {
      return false;
    }
    const std::string folded_section = FoldName(section);
    const KeyLine key_line = ini::MakeKeyLine(key, value);
    WriteLines([&] { Place(section, folded_section, key_line); });
    return true;
  }

  size_t WriteMany(const std::string& section, std::span<const TIniFile::KeyValue> keys) {
    if (!ini::IsWritableSection(section)) return 0;
    // One look at each pair: which can be written, and which line each key gets.
    size_t written = 0;
    const std::vector<uint32_t> value_of = ini::ValueOfEachKey(keys, &written);
    if (written == 0) return 0;
    const std::string folded_section = FoldName(section);
    WriteLines([&] {
      auto chain = by_name.find(folded_section);
      if (chain == by_name.end()) {
        // A new section, the common case: its lines go out as they are made, from `keys`, so that
        // a header of millions of fields is not held again as lines. A section written whole is
        // seldom written again: its keys are parsed when it is used, as those of the sections
        // read from the file are.
        size_t bytes = 0;  // about what the lines take, for the one write of a small section
        for (const auto& kv : keys) bytes += kv.key.size() + kv.value.size() + 4;
        AppendSection(ini::TrimBlanks(section), folded_section,
                      [&](const auto& put) { ini::PutBatchLines(keys, value_of, put); }, {}, bytes);
        return;
      }
      const std::vector<KeyLine> lines = ini::JoinedLines(keys);
      const uint32_t first = chain->second.first;
      const bool all_new = std::none_of(lines.begin(), lines.end(), [&](const KeyLine& key_line) {
        return Find(folded_section, key_line.folded_key).has_value();
      });
      if (all_new && Splice(first, {ini::kNoSection, lines}, /*may_rewrite=*/false)) return;
      // Replacements, or more lines than the spare room holds: key by key, as single writes do.
      for (const KeyLine& key_line : lines) Place(section, folded_section, key_line);
    });
    return written;
  }

  void Room(const std::string& section, int64_t bytes) {
    if (!ini::IsWritableSection(section) || bytes <= 0) return;
    const std::string folded_section = FoldName(section);
    Retrying([&] {
      auto chain = by_name.find(folded_section);
      if (chain == by_name.end()) {
        pending_room = PendingRoom{folded_section, bytes};
        return true;
      }
      pending_room.reset();
      const uint32_t first = chain->second.first;
      const SectionKeys& keys = Keys(first);
      if (keys.b - keys.a >= bytes) return true;
      PrepareForWrite();  // the file exists: it holds the section
      Splice(first, {ini::kNoSection, {}, bytes}, /*may_rewrite=*/true);
      return true;
    });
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
          (void)fs.Remove(file_name);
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
      Splice(found->section, {found->entry, one}, /*may_rewrite=*/true);
    } else if (auto chain = by_name.find(folded_section); chain != by_name.end()) {
      Splice(chain->second.first, {ini::kNoSection, one}, /*may_rewrite=*/true);
    } else {
      AppendSection(ini::TrimBlanks(section), folded_section, [&](const auto& put) {
        put({key_line.line});
      }, one, key_line.line.size());
    }
  }

  bool EndsInLineEnd() {
    if (!ends_in_line_end) ends_in_line_end = ini::IsLineEndChar(ReadRange(file_size - 1, 1)[0]);
    return *ends_in_line_end;
  }

  [[noreturn]] void FailWrite(const FsError& error) {
    loaded = false;  // re-read before the next use, whatever the failure left
    Fail(error);
  }

  // Writes a new section at the end of the file: its header, the key lines that `each_line`
  // hands to the `put` it is given (each line as pieces), and the room asked for it. A section of
  // up to kAppendChunk bytes is one write; a longer one goes in pieces of about that size as its
  // lines are made. A failure cuts the file back to what it was. The keys of `kept` (the lines
  // written, when given) stay parsed for the writes that follow. `key_bytes`: about how many bytes
  // the key lines take, so that the text is made without growing on the way.
  static constexpr size_t kAppendChunk = size_t{1} << 20;
  template <typename EachLine>
  void AppendSection(std::string_view name, const std::string& folded_section, const EachLine& each_line,
                     std::span<const KeyLine> kept, size_t key_bytes) {
    std::string text;
    text.reserve(std::min(key_bytes, kAppendChunk) + name.size() + 8);
    if (file_size > 0 && !EndsInLineEnd()) text += "\r\n";
    const auto prefix = static_cast<int64_t>(text.size());
    text += '[';
    text += name;
    text += "]\r\n";
    const auto header_length = static_cast<int64_t>(text.size()) - prefix;
    int64_t at = file_size;       // where `text` goes
    int64_t keys_end = 0;         // the bytes of key lines made so far
    const auto write_out = [&] {
      if (FsStatus written = file->WriteAt(text, at); !written) {
        (void)file->Truncate(file_size);
        FailWrite(written.error());
      }
      at += static_cast<int64_t>(text.size());
      text.clear();
    };
    each_line([&](std::initializer_list<std::string_view> pieces) {
      for (std::string_view piece : pieces) {
        text += piece;
        keys_end += static_cast<int64_t>(piece.size());
      }
      if (text.size() >= kAppendChunk) write_out();
    });
    int64_t room = 0;
    const bool room_asked = pending_room && pending_room->folded_section == folded_section;
    if (room_asked) {
      room = std::max<int64_t>(pending_room->bytes - keys_end, 0);
      if (room == 1) room = 2;  // a blank line at least
      text += ini::BlankBytes(room);
    }
    if (!text.empty()) write_out();
    ends_in_line_end = true;
    if (prefix > 0 && !sections.empty()) ini::TakeLineEnd(sections.back(), prefix);
    Section section;
    section.header_start = file_size + prefix;
    section.body_start = section.header_start + header_length;
    file_size = at;
    section.body_end = file_size;
    if (room_asked) pending_room.reset();
    if (!kept.empty()) {
      section.keys = std::make_unique<SectionKeys>();
      section.keys->a = ini::AddEntries(*section.keys, 0, kept);
      section.keys->b = section.keys->a + room;
    }
    AddSection(std::move(section), folded_section);
    if (!kept.empty()) Remember(static_cast<uint32_t>(sections.size() - 1));
    RecordStamp();
  }

  // Makes the edit of one section that the planner chooses: in place, or by one rewrite of the
  // file (only when `may_rewrite`; otherwise false and nothing is done).
  bool Splice(uint32_t index, const ini::KeyEdit& edit, bool may_rewrite) {
    const SectionKeys& keys = Keys(index);
    const Section& section = sections[index];
    const ini::ByteRange input_range = ini::SpliceInput(section, keys, file_size, edit);
    const std::string input = ReadRange(input_range.offset, input_range.length);
    SplicePlan plan = ini::PlanSplice(section, keys, file_size, edit, input, may_rewrite);
    switch (plan.kind) {
      case SplicePlan::Kind::kStale:
        throw StaleLayout{};
      case SplicePlan::Kind::kNoRoom:
        return false;
      case SplicePlan::Kind::kInPlace:
        if (FsStatus written = file->WriteAt(plan.bytes, plan.offset); !written) {
          (void)file->WriteAt(input, input_range.offset);
          (void)file->Truncate(file_size);
          FailWrite(written.error());
        }
        if (plan.ends_in_line_end) ends_in_line_end = plan.ends_in_line_end;
        break;
      case SplicePlan::Kind::kRewrite:
        Rewrite(plan.pieces);
        break;
    }
    ini::ApplySplice(sections, index, edit, plan);
    file_size = plan.new_file_size;
    RecordStamp();
    return true;
  }

  // Writes the new file beside the old one from `pieces` and puts it in the old one's place
  // atomically; the old file stays untouched on any failure. The new file becomes `file`.
  void Rewrite(const std::vector<ini::Piece>& pieces) {
    if (before_rewrite && !before_rewrite()) {
      throw IniError("cannot flush the files " + file_name + " describes before it is rewritten");
    }
    bool stale = false;
    auto replaced = ReplaceAtomic(
        fs, file_name, [&](File& out) { return ini::WritePieces(out, *file, file_size, pieces, stale); });
    if (stale) throw StaleLayout{};
    if (!replaced) FailWrite(replaced.error());
    file = std::move(*replaced);
    ends_in_line_end.reset();
    file_writable = true;
  }
};

TIniFile::TIniFile(FileSystem& fs, std::string file_name)
    : impl_(std::make_unique<Impl>(fs, std::move(file_name))) {}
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
    return found ? std::string(impl_->ValueOf(*found)) : default_value;
  });
}

std::vector<std::string> TIniFile::ReadStrings(std::span<const SectionKey> keys) {
  return impl_->Retrying([&] {
    std::vector<std::string> values;
    values.reserve(keys.size());
    // The folded names are made in the same two texts, whose room serves every pair and call.
    std::string& folded_section = impl_->folded_section;
    std::string& folded_key = impl_->folded_key;
    for (const auto& [section, key] : keys) {
      ini::FoldNameInto(section, folded_section);
      ini::FoldNameInto(key, folded_key);
      auto found = impl_->Find(folded_section, folded_key);
      values.emplace_back(found ? impl_->ValueOf(*found) : std::string_view());
    }
    return values;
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

void TIniFile::MakeRoom(const std::string& section, int64_t bytes) { impl_->Room(section, bytes); }

void TIniFile::SetBeforeRewrite(std::function<bool()> hook) { impl_->before_rewrite = std::move(hook); }

bool TIniFile::WriteInteger(const std::string& section, const std::string& key, int32_t value) {
  return impl_->Write(section, key, std::to_string(value));
}

}  // namespace brivel

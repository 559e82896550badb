#include "platform/ini/ini_layout.h"

#include <algorithm>
#include <cerrno>

#include "platform/ini/ini_syntax.h"

namespace brivel::ini {
namespace {

constexpr int64_t kScanChunk = int64_t{1} << 20;
// The smallest run of spare blank bytes a rewrite leaves after a section's last key.
constexpr int64_t kMinReserve = 64;
// Spare blank lines are at most this long, CR LF included, for readers with line buffers.
constexpr size_t kBlankLineLength = 1024;

}  // namespace

FsResult<int64_t> ScanSections(File& file, int64_t expected_size,
                               const std::function<void(ScannedSection)>& on_section) {
  std::string buffer;
  int64_t buffer_offset = 0;  // file offset of buffer[0]
  size_t pos = 0;             // start of the current line in buffer
  size_t search = 0;          // no line end in [pos, search)
  bool eof = false;
  for (;;) {
    size_t i = search;
    while (i < buffer.size() && !IsLineEndChar(buffer[i])) ++i;
    // A CR at the end of the buffer may be the first half of a CR LF.
    bool complete = i < buffer.size() && !(buffer[i] == '\r' && i + 1 == buffer.size());
    if (!complete && !eof) {
      buffer.erase(0, pos);
      buffer_offset += static_cast<int64_t>(pos);
      search = i - pos;
      pos = 0;
      const size_t old_size = buffer.size();
      // As much as the file still holds, plus one byte to see its end, within one chunk.
      const int64_t left = expected_size - buffer_offset - static_cast<int64_t>(old_size) + 1;
      const auto chunk = static_cast<size_t>(std::clamp<int64_t>(left, 4096, kScanChunk));
      buffer.resize(old_size + chunk);
      FsResult<size_t> n = file.ReadAt(buffer.data() + old_size, chunk, buffer_offset + static_cast<int64_t>(old_size));
      if (!n) return n.error();
      buffer.resize(old_size + *n);
      eof = *n < chunk;
      continue;
    }
    if (pos == buffer.size()) break;
    size_t eol = 0;
    if (i < buffer.size()) {
      eol = (buffer[i] == '\r' && i + 1 < buffer.size() && buffer[i + 1] == '\n') ? 2 : 1;
    }
    std::string_view text(buffer.data() + pos, i - pos);
    const int64_t line_start = buffer_offset + static_cast<int64_t>(pos);
    if (line_start == 0) text = SkipByteOrderMark(text);
    size_t first = text.find_first_not_of(" \t");
    if (first != std::string_view::npos && text[first] == '[') {
      on_section({line_start, buffer_offset + static_cast<int64_t>(i + eol), eol == 0,
                  FoldName(ClassifyLine(text).name)});
    }
    pos = i + eol;
    search = pos;
  }
  return buffer_offset + static_cast<int64_t>(buffer.size());
}

void SectionKeys::AddValue(KeyEntry& entry, std::string_view raw) {
  const std::string value = ReadValue(raw);
  entry.value_pos = values.size();
  entry.value_size = static_cast<uint32_t>(value.size());
  values += value;
}

void SectionKeys::ReplaceValue(KeyEntry& entry, std::string_view raw) {
  const std::string value = ReadValue(raw);
  if (value.size() <= entry.value_size) {
    // In the old value's place.
    replaced_values += entry.value_size - value.size();
    values.replace(static_cast<size_t>(entry.value_pos), value.size(), value);
    entry.value_size = static_cast<uint32_t>(value.size());
    return;
  }
  replaced_values += entry.value_size;
  entry.value_pos = values.size();
  entry.value_size = static_cast<uint32_t>(value.size());
  values += value;
  // A key written over and over: once the values left behind outweigh the live ones, the live
  // ones are gathered anew.
  if (replaced_values > 4096 && replaced_values * 2 > values.size()) {
    std::string live;
    live.reserve(values.size() - static_cast<size_t>(replaced_values));
    for (KeyEntry& each : entries) {
      const std::string_view bytes = Value(each);
      each.value_pos = live.size();
      live += bytes;
    }
    values = std::move(live);
    replaced_values = 0;
  }
}

std::unique_ptr<SectionKeys> ParseSectionKeys(std::string_view body, bool header_open, bool ends_file) {
  auto keys = std::make_unique<SectionKeys>();
  keys->a_open = header_open;
  // A key line takes a few dozen bytes: room for about as many as the body can hold.
  const size_t expected = body.size() / 24 + 1;
  keys->index.reserve(expected, body.size() / 2);
  size_t pos = 0;
  std::string folded;
  while (pos < body.size()) {
    size_t eol;
    size_t end = FindLineEnd(body, pos, &eol);
    Line line = ClassifyLine(body.substr(pos, end - pos));
    if (line.kind == LineKind::kKey) {
      // The name comes trimmed: only one with capitals needs a folded copy.
      std::string_view name = line.name;
      if (std::any_of(name.begin(), name.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
        FoldNameInto(name, folded);
        name = folded;
      }
      keys->index.try_emplace(name, static_cast<uint32_t>(keys->entries.size()));
      KeyEntry& entry = keys->entries.emplace_back(KeyEntry{static_cast<int64_t>(pos), static_cast<int64_t>(end + eol), 0, 0,
                                                             static_cast<uint32_t>(line.value.data() - (body.data() + pos))});
      keys->AddValue(entry, line.value);
      keys->a = static_cast<int64_t>(end + eol);
      keys->a_open = eol == 0;
    } else if (line.kind == LineKind::kSection) {
      keys->holds_section_line = true;
    }
    pos = end + eol;
  }
  // The spare run after the last key: the blank bytes up to the last line end among them, or up
  // to the end of the file when they reach it.
  size_t run = static_cast<size_t>(keys->a);
  size_t after_line_end = run;
  for (;;) {
    run = SkipBlanks(body, run);
    if (run == body.size() || !IsLineEndChar(body[run])) break;
    after_line_end = ++run;
  }
  const bool to_eof = run == body.size() && ends_file;
  keys->b = static_cast<int64_t>(to_eof ? run : after_line_end);
  return keys;
}

bool CachedSectionFits(const Section& section, std::string_view bytes, int64_t from, const SectionKeys& keys,
                       int64_t file_size, std::string_view folded_name) {
  const auto at = [&](int64_t offset) { return bytes.substr(static_cast<size_t>(offset - from)); };
  const bool starts_line = section.header_start == 0 || IsLineEndChar(bytes.front());
  std::string_view header = at(section.header_start).substr(0, static_cast<size_t>(section.body_start - section.header_start));
  size_t eol = 0;
  const size_t end = FindLineEnd(header, 0, &eol);
  const bool header_fits = end + eol == header.size() && (eol == 0) == section.header_open &&
                           (!section.header_open || section.body_start == file_size);
  if (section.header_start == 0) header = SkipByteOrderMark(header);
  const Line line = ClassifyLine(header.substr(0, header.size() - eol));
  const std::string_view body = at(section.body_start);
  const bool body_fits = section.body_end == file_size || (!body.empty() && IsLineEndChar(body.back())) ||
                         (body.empty() && !section.header_open);
  return starts_line && header_fits && line.kind == LineKind::kSection && body_fits && !keys.holds_section_line &&
         FoldName(line.name) == folded_name;
}

void TakeLineEnd(Section& last, int64_t prefix) {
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

std::string BlankBytes(int64_t n) {
  std::string out;
  if (n <= 0) return out;
  out.reserve(static_cast<size_t>(n));
  auto left = static_cast<size_t>(n);
  while (left > 0) {
    size_t line = std::min(left, kBlankLineLength);
    if (left - line == 1) --line;  // never leave a remainder too short for a CR LF
    out.append(line - 2, ' ');
    out += "\r\n";
    left -= line;
  }
  return out;
}

KeyLine MakeKeyLine(std::string_view key, std::string_view value) {
  KeyLine made;
  const std::string_view trimmed = TrimBlanks(key);
  const size_t equals = trimmed.find('=');
  made.folded_key = FoldName(trimmed.substr(0, equals));
  made.line.reserve(trimmed.size() + value.size() + 3);
  made.line += trimmed;
  made.line += '=';
  made.value_start = (equals == std::string_view::npos ? trimmed.size() : equals) + 1;
  made.line += value;
  made.line += "\r\n";
  return made;
}

int64_t AddEntries(SectionKeys& keys, int64_t start, std::span<const KeyLine> lines) {
  for (const KeyLine& key_line : lines) {
    const int64_t end = start + static_cast<int64_t>(key_line.line.size());
    keys.index.emplace(key_line.folded_key, static_cast<uint32_t>(keys.entries.size()));
    KeyEntry& entry =
        keys.entries.emplace_back(KeyEntry{start, end, 0, 0, static_cast<uint32_t>(key_line.value_start)});
    keys.AddValue(entry, key_line.Value());
    start = end;
  }
  return start;
}

namespace {

// The numbers of a splice, from the layout alone: the bytes [s, e) of the body get a text of
// `text_size` bytes (a key line replaced, or new key lines at `a`), and the lines between e and
// the section's last key move along.
struct Measure {
  bool insert = false;
  int64_t s = 0, e = 0, key_start = 0;
  bool end_moved_lines = false;
  int pad = 0;  // blanks put before the line end of the text: a spare byte or two make no blank line
  int64_t text_size = 0;
  int64_t line_delta = 0, delta = 0;
  int64_t new_a = 0;
  bool may_grow_at_eof = false;
  bool in_place = false;
  int64_t region_end = 0;  // in place: [s, region_end) is written
};

Measure MeasureSplice(const Section& section, const SectionKeys& keys, int64_t file_size, const KeyEdit& edit) {
  Measure m;
  m.insert = edit.entry == kNoSection;
  m.s = m.insert ? keys.a : keys.entries[edit.entry].start;
  m.e = m.insert ? keys.a : keys.entries[edit.entry].end;
  m.key_start = m.s;
  if (m.insert) {
    if (keys.a_open) m.text_size = 2;
    for (const KeyLine& key_line : edit.lines) m.text_size += static_cast<int64_t>(key_line.line.size());
  } else {
    m.text_size = keys.entries[edit.entry].value_at + static_cast<int64_t>(edit.lines[0].Value().size()) + 2;
  }
  if (keys.a_open) {
    if (m.insert) {
      m.key_start += 2;
    } else if (m.e < keys.a) {
      m.end_moved_lines = true;
    }
  }
  m.line_delta = m.text_size - (m.e - m.s);
  m.delta = m.line_delta + (m.end_moved_lines ? 2 : 0);
  if (m.delta == -1) {
    m.pad = 1;
    ++m.text_size;
    ++m.line_delta;
    ++m.delta;
  }
  m.new_a = keys.a + m.delta;
  m.may_grow_at_eof = section.body_start + keys.b == file_size;
  const bool room_kept = edit.room <= 0 || m.new_a + edit.room <= keys.b || m.may_grow_at_eof;
  m.in_place = (m.delta <= 0 || m.new_a <= keys.b || m.may_grow_at_eof) && room_kept;
  m.region_end = std::max(keys.a, m.new_a);
  // A section that ends the file gets the room it is asked for as blank lines at the end.
  if (m.may_grow_at_eof && edit.room > 0 && m.new_a + edit.room > keys.b) {
    m.region_end = std::max(m.region_end, m.new_a + std::max<int64_t>(edit.room, 2));  // a blank line at least
  }
  return m;
}

// The line about to be replaced must still be the key the layout says it is, with its value
// where the layout says it begins.
bool IsKeyLine(std::string_view line, const std::string& folded_key, uint32_t value_at) {
  while (!line.empty() && IsLineEndChar(line.back())) line.remove_suffix(1);
  Line parsed = ClassifyLine(line);
  return parsed.kind == LineKind::kKey && FoldName(parsed.name) == folded_key &&
         parsed.value.data() - line.data() == static_cast<std::ptrdiff_t>(value_at);
}

}  // namespace

namespace {

ByteRange InputOf(const Section& section, const Measure& m) {
  if (m.in_place) {
    // With the byte after the region, which tells whether the region ends inside a line end.
    const int64_t existing = std::min(m.region_end + 1, section.body_end - section.body_start) - m.s;
    return {section.body_start + m.s, existing};
  }
  return {section.body_start + m.s, m.e - m.s};
}

// In place, the spare bytes after the region stay as they are, so the region must not end
// between the CR and the LF of a blank line: the LF would be left as a line end of its own. Such
// a region takes in the LF, by one more blank byte of fill, or, with no fill to lengthen (a blank
// line is two bytes at least), by a blank before the line end of its text.
void KeepLineEndsWhole(Measure& m, const SectionKeys& keys, std::string_view input) {
  if (m.region_end >= keys.b) return;
  const auto next = static_cast<size_t>(m.region_end - m.s);
  if (next >= input.size() || input[next] != '\n') return;
  if (m.region_end > m.new_a) {
    ++m.region_end;
    return;
  }
  ++m.pad;
  ++m.text_size;
  ++m.line_delta;
  ++m.delta;
  ++m.new_a;
  m.region_end = std::max(keys.a, m.new_a);
}

}  // namespace

ByteRange SpliceInput(const Section& section, const SectionKeys& keys, int64_t file_size, const KeyEdit& edit) {
  return InputOf(section, MeasureSplice(section, keys, file_size, edit));
}

SplicePlan PlanSplice(const Section& section, const SectionKeys& keys, int64_t file_size, const KeyEdit& edit,
                      std::string_view input, bool may_rewrite) {
  Measure m = MeasureSplice(section, keys, file_size, edit);
  SplicePlan plan;
  plan.kind = SplicePlan::Kind::kStale;
  const ByteRange wanted = InputOf(section, m);
  if (static_cast<int64_t>(input.size()) != wanted.length) return plan;
  if (!m.insert) {
    const KeyEntry& entry = keys.entries[edit.entry];
    if (!IsKeyLine(input.substr(0, static_cast<size_t>(m.e - m.s)), edit.lines[0].folded_key, entry.value_at)) {
      return plan;
    }
  }
  if (!m.in_place && !may_rewrite) {
    plan.kind = SplicePlan::Kind::kNoRoom;
    return plan;
  }
  if (m.in_place) KeepLineEndsWhole(m, keys, input);

  std::string text;
  text.reserve(static_cast<size_t>(m.text_size));
  if (m.insert) {
    if (keys.a_open) text = "\r\n";
    for (const KeyLine& key_line : edit.lines) text += key_line.line;
  } else {
    // Only the value changes; the key keeps the spelling it was first written with.
    text.append(input.substr(0, keys.entries[edit.entry].value_at));
    text += edit.lines[0].Value();
    text += "\r\n";
  }
  if (m.pad > 0) text.insert(text.size() - 2, static_cast<size_t>(m.pad), ' ');

  plan.s = m.s;
  plan.e = m.e;
  plan.key_start = m.key_start;
  plan.text_size = m.text_size;
  plan.line_delta = m.line_delta;
  plan.end_moved_lines = m.end_moved_lines;
  plan.pad = m.pad;
  plan.new_a = m.new_a;
  plan.new_b = keys.b;
  const int64_t base = section.body_start;

  if (m.in_place) {
    // [s, region_end) holds the new text, the moved lines and any blank fill.
    const std::string_view after_key =
        input.substr(static_cast<size_t>(keys.a - m.s), static_cast<size_t>(m.region_end - keys.a));
    if (!std::all_of(after_key.begin(), after_key.end(), IsBlankLineChar)) return plan;
    std::string region = std::move(text);
    region.append(input.substr(static_cast<size_t>(m.e - m.s), static_cast<size_t>(keys.a - m.e)));
    if (m.end_moved_lines) region += "\r\n";
    region += BlankBytes(m.region_end - m.s - static_cast<int64_t>(region.size()));
    plan.kind = SplicePlan::Kind::kInPlace;
    plan.offset = base + m.s;
    if (base + m.region_end >= file_size) plan.ends_in_line_end = IsLineEndChar(region.back());
    plan.bytes = std::move(region);
    plan.grown = std::max<int64_t>(0, base + m.region_end - file_size);
    plan.new_file_size = file_size + plan.grown;
    if (m.may_grow_at_eof) plan.new_b = std::max(keys.b, m.region_end);
    return plan;
  }

  // A rewrite that leaves as many spare bytes as the section then holds, at least kMinReserve,
  // and at least the room asked for.
  const int64_t reserve =
      std::max({kMinReserve, section.body_start - section.header_start + m.new_a, edit.room});
  plan.kind = SplicePlan::Kind::kRewrite;
  plan.pieces.push_back({true, 0, base + m.s, {}});
  plan.pieces.push_back({false, 0, 0, std::move(text)});
  plan.pieces.push_back({true, base + m.e, keys.a - m.e, {}});
  if (m.end_moved_lines) plan.pieces.push_back({false, 0, 0, "\r\n"});
  plan.pieces.push_back({false, 0, 0, BlankBytes(reserve)});
  plan.pieces.push_back({true, base + keys.b, file_size - base - keys.b, {}});
  plan.shift = m.delta + reserve - (keys.b - keys.a);
  plan.new_file_size = file_size + plan.shift;
  plan.new_b = m.new_a + reserve;
  return plan;
}

FsStatus WritePieces(File& out, File& old, int64_t old_size, const std::vector<Piece>& pieces, bool& stale) {
  for (const Piece& piece : pieces) {
    if (!piece.copy) {
      if (FsStatus written = out.Write(piece.bytes); !written) return written;
      continue;
    }
    if (piece.offset + piece.length > old_size) {
      stale = true;
      return FsError{FsOp::kRead, EIO, old.path()};
    }
    if (FsStatus copied = out.CopyFrom(old, piece.offset, piece.length); !copied) return copied;
  }
  return {};
}

void ApplySplice(Sections& sections, uint32_t index, const KeyEdit& edit, const SplicePlan& plan) {
  Section& section = sections[index];
  SectionKeys& keys = *section.keys;
  auto moved = std::lower_bound(keys.entries.begin(), keys.entries.end(), plan.e,
                                [](const KeyEntry& k, int64_t offset) { return k.start < offset; });
  for (auto it = moved; it != keys.entries.end(); ++it) {
    it->start += plan.line_delta;
    it->end += plan.line_delta;
  }
  if (plan.end_moved_lines) keys.entries.back().end += 2;
  if (edit.entry == kNoSection) {
    // New keys after a last key without line end: the line end put before them is its own.
    if (plan.key_start != plan.s && !keys.entries.empty() && keys.entries.back().end == plan.s) {
      keys.entries.back().end = plan.key_start;
    }
    AddEntries(keys, plan.key_start, edit.lines);
    if (!edit.lines.empty()) keys.entries.back().end += plan.pad;  // the blanks went into its line
  } else {
    KeyEntry& entry = keys.entries[edit.entry];
    entry.end = plan.s + plan.text_size;
    keys.ReplaceValue(entry, edit.lines[0].Value());
  }
  keys.a = plan.new_a;
  keys.a_open = false;
  keys.b = plan.new_b;
  section.header_open = false;  // its line end, if it lacked one, is in the body now
  if (plan.kind == SplicePlan::Kind::kRewrite) {
    for (size_t i = index + 1; i < sections.size(); ++i) {
      sections[i].header_start += plan.shift;
      sections[i].body_start += plan.shift;
      sections[i].body_end += plan.shift;
    }
    section.body_end += plan.shift;
  } else {
    section.body_end += plan.grown;
  }
}

}  // namespace brivel::ini

// The edit planner on bytes alone: where a key write lands in a file given as text.

#include "platform/ini/ini_layout.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/ini/ini_syntax.h"

namespace brivel::ini {
namespace {

// An index found in names serves for sections too: LayoutOf appends to both once per header line
// and to neither otherwise.
struct Layout {
  Sections sections;
  std::vector<std::string> names;  // folded, in file order
};

// The layout of `text` as TIniFile builds it, every section's keys parsed.
Layout LayoutOf(const std::string& text) {
  Layout layout;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol;
    // A line's text is [pos, end) and its line end takes eol bytes, so end + eol is where the next
    // line starts. Before the end of the text each round moves pos on: a line that is empty still
    // has a line end to step over.
    size_t end = FindLineEnd(text, pos, &eol);
    Line line = ClassifyLine(std::string_view(text).substr(pos, end - pos));
    if (line.kind == LineKind::kSection) {
      // A body runs up to the next header, so spare blank bytes between two sections belong to the
      // section before them. The end is known only once that next header turns up.
      if (!layout.sections.empty()) layout.sections.back().body_end = static_cast<int64_t>(pos);
      Section section;
      section.header_start = static_cast<int64_t>(pos);
      // For "[a]\r\nx=1" end is 3 and eol is 2, so the body starts at 5. A header with eol 0 can
      // only be the last line of the text: its body is empty and starts right behind the bracket.
      section.body_start = static_cast<int64_t>(end + eol);
      section.header_open = eol == 0;
      layout.sections.push_back(std::move(section));
      layout.names.push_back(FoldName(line.name));
    }
    pos = end + eol;
  }
  // No header follows the last section, so its body ends with the text. A text without headers
  // gives no sections at all.
  if (!layout.sections.empty()) layout.sections.back().body_end = static_cast<int64_t>(text.size());
  // Keys need a second pass, since parsing one section takes its finished body_end. The last
  // argument is true just for the section that ends the text.
  for (Section& section : layout.sections) {
    const std::string_view body = std::string_view(text).substr(
        static_cast<size_t>(section.body_start), static_cast<size_t>(section.body_end - section.body_start));
    section.keys = ParseSectionKeys(body, section.header_open, section.body_end == static_cast<int64_t>(text.size()));
  }
  return layout;
}

// Carries out a plan on a copy of the text, so that the planner's bytes can be checked without a
// file.
std::string Applied(const std::string& text, const SplicePlan& plan) {
  if (plan.kind == SplicePlan::Kind::kInPlace) {
    std::string out = text;
    const auto offset = static_cast<size_t>(plan.offset);
    // An in-place write may run past the old end, as one at the end of a file does. Growing first
    // makes replace swap stretches of equal length.
    if (out.size() < offset + plan.bytes.size()) out.resize(offset + plan.bytes.size());
    out.replace(offset, plan.bytes.size(), plan.bytes);
    return out;
  }
  std::string out;
  // The pieces make up the whole new file in order. Copied ones take their offsets from the old
  // text, whatever has been put in before them.
  for (const Piece& piece : plan.pieces) {
    out += piece.copy ? text.substr(static_cast<size_t>(piece.offset), static_cast<size_t>(piece.length)) : piece.bytes;
  }
  return out;
}

std::string Spare(int64_t n) { return BlankBytes(n); }

// Where a line ends and how long its line end is, also for lines longer than the stretch the
// search looks at in one go, and with line ends of the other kind further on.
TEST(LineEnds, AreFoundWhateverTheLineLength) {
  const std::string x300(300, 'x');
  struct Case {
    std::string text;
    size_t pos, end, eol;
  };
  // Offsets count from the start of the text, not from pos: 300 letters and CR LF take 302 bytes,
  // so the second line of the last row starts at 302 and ends at 602.
  const Case cases[] = {
      {"abc\r\ndef", 0, 3, 2},      {"abc\rdef\n", 0, 3, 1},       {"abc\ndef\r", 0, 3, 1},
      {"abc", 0, 3, 0},             {"", 0, 0, 0},                 {"abc\r\n", 3, 3, 2},
      {"abc\r\n", 5, 5, 0},         {x300 + "\r\n", 0, 300, 2},   {x300 + "\r", 0, 300, 1},
      {x300 + "\n", 0, 300, 1},     {x300 + x300, 0, 600, 0},      {"a\r" + x300 + "\n", 0, 1, 1},
      {"a\n" + x300 + "\r", 0, 1, 1}, {x300 + "\r" + x300 + "\n", 0, 300, 1},
      {x300 + "\r\n" + x300 + "\r\n", 302, 602, 2},
  };
  for (const Case& c : cases) {
    // A value no row expects, so that a call leaving eol unset fails, also where the answer is 0.
    size_t eol = 99;
    EXPECT_EQ(FindLineEnd(c.text, c.pos, &eol), c.end) << c.text.size() << " bytes from " << c.pos;
    EXPECT_EQ(eol, c.eol) << c.text.size() << " bytes from " << c.pos;
  }
}

// Each row parses its file, plans the edit, applies the plan to the bytes and to the parsed
// layout, then parses the new bytes afresh. Both results must agree, since later edits start from
// the updated layout without reading the file again.
TEST(SplicePlanner, WhereAKeyWriteLands) {
  using Kind = SplicePlan::Kind;
  struct Case {
    const char* what;
    std::string file;
    std::string section;            // folded
    std::optional<std::string> replace;  // the folded key replaced; none: the keys are new
    std::vector<std::pair<std::string, std::string>> keys;
    // Decides what a lack of room gives: a rewrite when true, kNoRoom when false. Edits that fit
    // are planned in place either way.
    bool may_rewrite;
    Kind kind;
    int64_t offset;  // in place: where the bytes go
    // The whole file after the edit. A kNoRoom row names its old file here, which the loop does
    // not compare.
    std::string after;
    int64_t room = 0;  // the spare room asked for after the edit
  };
  // The key line ends at 10, the spare bytes fill 10 to 22 and "[b]" starts at 22. Lines of 5
  // bytes thus fit twice, leaving 2 bytes, and x=12345 takes 4 more than x=1, leaving 8.
  const std::string middle = "[a]\r\nx=1\r\n" + Spare(12) + "[b]\r\ny=2\r\n";
  // In the spelling row the blank after "=" goes with the old value, so "news" fills the same 12
  // bytes as " old". In the room rows k=1 leaves 7 of the 12 spare bytes: asking for 7 stays in
  // place, asking for 8 takes a rewrite.
  const Case cases[] = {
      {"a new key at the end of the file", "[a]\r\nx=1\r\n", "a", {}, {{"y", "2"}}, false, Kind::kInPlace, 10,
       "[a]\r\nx=1\r\ny=2\r\n"},
      {"new keys in the spare room of a middle section", middle, "a", {}, {{"k", "1"}, {"j", "2"}}, false,
       Kind::kInPlace, 10, "[a]\r\nx=1\r\nk=1\r\nj=2\r\n" + Spare(2) + "[b]\r\ny=2\r\n"},
      {"more than the spare room holds: a rewrite with new spare room", middle, "a", {},
       {{"long", "a value longer than the spare room"}}, true, Kind::kRewrite, 0,
       "[a]\r\nx=1\r\nlong=a value longer than the spare room\r\n" + Spare(64) + "[b]\r\ny=2\r\n"},
      {"a rewrite not allowed", middle, "a", {}, {{"long", "a value longer than the spare room"}}, false,
       Kind::kNoRoom, 0, middle},
      {"a shorter value leaves blank bytes", "[a]\r\nx=100\r\nz=1\r\n[b]\r\n", "a", "x", {{"x", "2"}}, false,
       Kind::kInPlace, 5, "[a]\r\nx=2\r\nz=1\r\n\r\n[b]\r\n"},
      {"one byte shorter: the value gets a blank", "[a]\r\nx=12\r\n[b]\r\n", "a", "x", {{"x", "1"}}, false,
       Kind::kInPlace, 5, "[a]\r\nx=1 \r\n[b]\r\n"},
      {"a longer value moves the later keys into the spare room", middle, "a", "x", {{"x", "12345"}}, false,
       Kind::kInPlace, 5, "[a]\r\nx=12345\r\n" + Spare(8) + "[b]\r\ny=2\r\n"},
      {"the key keeps its spelling, only the value changes", "[a]\r\n  Cc = old\r\n", "a", "cc", {{"cc", "news"}},
       false, Kind::kInPlace, 5, "[a]\r\n  Cc =news\r\n"},
      {"a key holding \"=\" replaces the value of the key before it", "[a]\r\nh=old\r\n", "a", "h",
       {{"H=from", "x"}}, false, Kind::kInPlace, 5, "[a]\r\nh=from=x\r\n"},
      {"after a last line without line end", "[s]\nk=1", "s", {}, {{"j", "2"}}, false, Kind::kInPlace, 7,
       "[s]\nk=1\r\nj=2\r\n"},
      {"a header without line end ending the file", "[s]", "s", {}, {{"j", "2"}}, false, Kind::kInPlace, 3,
       "[s]\r\nj=2\r\n"},
      {"the last key without line end, replaced in a middle of its section", "[s]\r\nk=1\r\nm=2", "s", "k",
       {{"k", "22"}}, false, Kind::kInPlace, 5, "[s]\r\nk=22\r\nm=2\r\n"},
      {"room asked for in a middle section: one rewrite leaves it", middle, "a", {}, {}, true, Kind::kRewrite, 0,
       "[a]\r\nx=1\r\n" + Spare(100) + "[b]\r\ny=2\r\n", 100},
      {"room asked for with new keys, more than is spare", middle, "a", {}, {{"k", "1"}}, true, Kind::kRewrite, 0,
       "[a]\r\nx=1\r\nk=1\r\n" + Spare(64) + "[b]\r\ny=2\r\n", 8},
      {"room asked for with new keys, as much as is spare", middle, "a", {}, {{"k", "1"}}, false, Kind::kInPlace, 10,
       "[a]\r\nx=1\r\nk=1\r\n" + Spare(7) + "[b]\r\ny=2\r\n", 7},
      {"room asked for at the end of the file: blank lines appended", "[a]\r\nx=1\r\n", "a", {}, {}, false,
       Kind::kInPlace, 10, "[a]\r\nx=1\r\n" + Spare(2000), 2000},
      {"room after a last line without line end", "[s]\nk=1", "s", {}, {}, false, Kind::kInPlace, 7,
       "[s]\nk=1\r\n" + Spare(10), 10},
  };
  for (const auto& c : cases) {
    Layout layout = LayoutOf(c.file);
    // The first section of that name is edited. The search has no bound of its own, so a row must
    // name a section its file holds.
    uint32_t index = 0;
    while (layout.names[index] != c.section) ++index;
    const Section& section = layout.sections[index];
    std::vector<KeyLine> lines;
    for (const auto& [key, value] : c.keys) lines.push_back(MakeKeyLine(key, value));
    // kNoSection in place of an entry number marks an insert. Otherwise the index gives the number
    // of the entry to replace, and at() throws when a row names a key its section lacks.
    KeyEdit edit{c.replace ? section.keys->index.at(*c.replace) : kNoSection, lines, c.room};
    const auto file_size = static_cast<int64_t>(c.file.size());
    // The planner reads no file itself: SpliceInput names the range it needs, and the caller hands
    // over those bytes.
    const ByteRange input = SpliceInput(section, *section.keys, file_size, edit);
    const SplicePlan plan =
        PlanSplice(section, *section.keys, file_size, edit,
                   std::string_view(c.file).substr(static_cast<size_t>(input.offset), static_cast<size_t>(input.length)),
                   c.may_rewrite);
    // A wrong kind ends the whole test, as the checks below would read a plan of another sort.
    ASSERT_EQ(plan.kind, c.kind) << c.what;
    if (c.kind == Kind::kNoRoom) continue;
    if (c.kind == Kind::kInPlace) {
      EXPECT_EQ(plan.offset, c.offset) << c.what;
    }
    const std::string after = Applied(c.file, plan);
    EXPECT_EQ(after, c.after) << c.what;
    EXPECT_EQ(plan.new_file_size, static_cast<int64_t>(after.size())) << c.what;

    // The layout the planner leaves is the one the new bytes give, offset for offset (a header
    // that got its line end keeps its body's start, its keys' offsets say the same).
    ApplySplice(layout.sections, index, edit, plan);
    const Layout fresh = LayoutOf(after);
    ASSERT_EQ(fresh.sections.size(), layout.sections.size()) << c.what;
    for (size_t i = 0; i < fresh.sections.size(); ++i) {
      const Section& want = fresh.sections[i];
      const Section& got = layout.sections[i];
      EXPECT_EQ(got.header_start, want.header_start) << c.what << " section " << i;
      EXPECT_EQ(got.body_end, want.body_end) << c.what << " section " << i;
      // Sections beside the edited one may move but keep their inner shape, so their body starts
      // compare directly.
      if (i != index) {
        EXPECT_EQ(got.body_start, want.body_start) << c.what << " section " << i;
        continue;
      }
      // Only sums can be compared here. After j=2 is added to a bare "[s]", the updated body still
      // starts at 3 with the key 2 bytes in, while a fresh parse starts it at 5 with the key at 0;
      // both put the key at 5.
      EXPECT_EQ(got.body_start + got.keys->a, want.body_start + want.keys->a) << c.what;
      EXPECT_EQ(got.body_start + got.keys->b, want.body_start + want.keys->b) << c.what;
      ASSERT_EQ(got.keys->entries.size(), want.keys->entries.size()) << c.what;
      for (size_t k = 0; k < want.keys->entries.size(); ++k) {
        const KeyEntry& g = got.keys->entries[k];
        const KeyEntry& w = want.keys->entries[k];
        EXPECT_EQ(got.body_start + g.start, want.body_start + w.start) << c.what << " key " << k;
        EXPECT_EQ(got.body_start + g.end, want.body_start + w.end) << c.what << " key " << k;
        EXPECT_EQ(got.keys->Value(g), want.keys->Value(w)) << c.what << " key " << k;
        // Compared without body_start, unlike start and end.
        EXPECT_EQ(g.value_at, w.value_at) << c.what << " key " << k;
      }
    }
  }
}

TEST(SplicePlanner, BytesThatNoLongerMatchTheLayoutAreStale) {
  const std::string file = "[a]\r\nx=1\r\n" + Spare(8) + "[b]\r\n";
  Layout layout = LayoutOf(file);
  const Section& section = layout.sections[0];
  // Both edits point at this one line, so it has to outlive them.
  const KeyLine line = MakeKeyLine("x", "2");
  const KeyEdit replace{0, {&line, 1}};
  const KeyEdit insert{kNoSection, {&line, 1}};
  const auto size = static_cast<int64_t>(file.size());
  const ByteRange replaced = SpliceInput(section, *section.keys, size, replace);
  std::string changed = file.substr(static_cast<size_t>(replaced.offset), static_cast<size_t>(replaced.length));
  changed[0] = 'y';  // another program put another key there
  // "y=1" is still a well-formed key line, so only comparing its name with the expected key can
  // tell. Rewriting is allowed here, which shows that stale bytes stop a rewrite too.
  EXPECT_EQ(PlanSplice(section, *section.keys, size, replace, changed, true).kind, SplicePlan::Kind::kStale);
  const ByteRange inserted = SpliceInput(section, *section.keys, size, insert);
  std::string filled = file.substr(static_cast<size_t>(inserted.offset), static_cast<size_t>(inserted.length));
  filled[0] = 'z';  // the spare room holds a line now
  EXPECT_EQ(PlanSplice(section, *section.keys, size, insert, filled, true).kind, SplicePlan::Kind::kStale);
  // Dropping the first byte also drops the "z", so what remains is blank. Here the length alone,
  // one byte less than asked for, makes the input stale.
  EXPECT_EQ(PlanSplice(section, *section.keys, size, insert, filled.substr(1), true).kind, SplicePlan::Kind::kStale);
}

}  // namespace
}  // namespace brivel::ini

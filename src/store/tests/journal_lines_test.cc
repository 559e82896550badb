/*
 * Checks the escaping that keeps a journal record on one line, and the check sum that tells a
 * whole record from a damaged one. Texts are escaped, compared byte for byte and unescaped again.
 */
#include "store/journal_lines.h"

#include <gtest/gtest.h>

#include <string>

namespace brivel {
namespace {

using namespace std::string_literals;

TEST(JournalLines, EscapesOnlyWhatALineOrAFieldCannotHold) {
  struct Case {
    std::string text;
    // Whether a tab is escaped is the caller's choice; Unescape takes no such flag and must read
    // both forms back.
    bool escape_tab;
    std::string escaped;
  };
  const Case cases[] = {
      {"", false, ""},
      {"plain <id@x>", true, "plain <id@x>"},
      {"a\tb", false, "a\tb"},
      {"a\tb", true, "a\\tb"},
      {"\\", false, "\\\\"},
      {"\r\n\0"s, false, "\\r\\n\\0"},
      {"x\\ny\rz\0\t"s, true, "x\\\\ny\\rz\\0\\t"},
      {"\xff\x8a\x8d\x80\xdc\x89 high bytes", true, "\xff\x8a\x8d\x80\xdc\x89 high bytes"},
  };
  // A long text is looked at eight bytes at a time: an escaped byte counts wherever it stands.
  const std::string clean = "<0123456789abcdefghijklmnop@x>";
  // The 30 characters cover three full steps of eight and a rest of six, so each special byte is
  // tried at every offset of a step and in the tail.
  for (size_t at = 0; at < clean.size(); ++at) {
    for (const char special : {'\\', '\r', '\n', '\0', '\t'}) {
      std::string text = clean;
      text[at] = special;
      std::string out;
      AppendEscaped(out, text, true);
      EXPECT_EQ(out.size(), clean.size() + 1) << testing::PrintToString(text);
      EXPECT_EQ(Unescape(out), text) << testing::PrintToString(text);
    }
  }
  for (const auto& c : cases) {
    // Text already in the string must survive, as records are built up by appending.
    std::string out = "kept:";
    AppendEscaped(out, c.text, c.escape_tab);
    EXPECT_EQ(out, "kept:" + c.escaped) << testing::PrintToString(c.text);
    EXPECT_EQ(Unescape(c.escaped), c.text) << testing::PrintToString(c.text);
  }
}

TEST(JournalLines, ARecordReadsBackAndADamagedOneDoesNot) {
  std::string line = Record('A', "uid\t1\r\n"s);
  ASSERT_TRUE(line.ends_with('\n'));
  // ParseRecord takes the line without its LF.
  line.pop_back();
  const auto record = ParseRecord(line);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->first, 'A');
  EXPECT_EQ(Unescape(record->second), "uid\t1\r\n");
  // The escaped text ends in the letter n, so this changes one byte and keeps the length: only the
  // check sum can tell.
  line.back() = 'x';
  EXPECT_FALSE(ParseRecord(line));
}

}  // namespace
}  // namespace brivel

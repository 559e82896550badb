/*
 * Pins down how text is cut into lines and joined again, and how the line list and the memory
 * stream behave at their edges. A table of small texts fixes the line-end rules. Random texts then
 * go through both SplitLines and a plain byte-by-byte splitter, which must agree whether a zero
 * byte ends the text or belongs to its line. The remaining tests build one object each and check
 * it after each group of changes.
 */
#include "platform/lines.h"

#include <gtest/gtest.h>

#include <random>

#include "platform/memory_stream.h"
#include "platform/text_lines.h"

namespace brivel {
namespace {

struct SplitCase {
  const char* name;
  std::string text;
  LineList lines;
};

TEST(SplitLines, LineEndRules) {
  const SplitCase cases[] = {
      {"empty text", "", {}},
      {"crlf", "a\r\nb\r\n", {"a", "b"}},
      {"lone lf", "a\nb\n", {"a", "b"}},
      {"lone cr", "a\rb\r", {"a", "b"}},
      {"mixed", "a\r\n\nb\r\rc", {"a", "", "b", "", "c"}},
      {"last line without end", "a\r\nb", {"a", "b"}},
      {"only line end", "\r\n", {""}},
      {"lf cr is two ends", "a\n\rb", {"a", "", "b"}},
      {"nul ends the text", std::string("a\r\nb\0c\r\nd", 10), {"a", "b"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SplitLines(c.text), c.lines) << c.name;
  }
}

TEST(SplitLines, ZeroByteOfMailIsAByteOfItsLine) {
  // The length is given because a bare literal would stop at its first zero; the 12th byte is the
  // zero after "d", which stays in the unended last line.
  const std::string text("a\r\nb\0c\r\n\0\rd\0", 12);
  EXPECT_EQ(SplitLines(text, ZeroByte::kIsText),
            (LineList{"a", std::string("b\0c", 3), std::string(1, '\0'), std::string("d\0", 2)}));
  LineList lines{"x"};
  AppendSplitLines(text, lines, ZeroByte::kEndsText);
  EXPECT_EQ(lines, (LineList{"x", "a", "b"}));
}

// The rules byte by byte, as plainly as they can be written.
LineList ReferenceSplit(std::string_view text, ZeroByte zero) {
  // Without a zero byte find gives npos, and min turns that into the whole size.
  if (zero == ZeroByte::kEndsText) text = text.substr(0, std::min(text.size(), text.find('\0')));
  LineList lines;
  std::string line;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r' && text[i] != '\n') {
      line += text[i];
      continue;
    }
    lines.push_back(line);
    line.clear();
    // Stepping over the LF makes CR LF one end, while LF CR stays two.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
  }
  // Only a last line with bytes is added here, so "a\r\n" gives one line and an empty text none.
  if (!line.empty()) lines.push_back(line);
  return lines;
}

TEST(SplitLines, BreaksAtEveryPositionOfTheScannedBlocks) {
  // Line breaks and zero bytes before, inside, at the edges of and after the blocks the scanner
  // reads at once, in texts shorter and longer than a block.
  std::mt19937 random(7);
  // Listed byte by byte, so the array has exactly the 5 entries that the % 5 below picks from,
  // with no extra terminator.
  const char alphabet[] = {'a', 'b', '\r', '\n', '\0'};
  for (int round = 0; round < 4000; ++round) {
    std::string text(random() % 70, 'x');
    // From 0 to 3 of 16 bytes are redrawn on average; at 0 the text stays all "x", one long line
    // without a break.
    const unsigned breaks = random() % 4;
    for (char& c : text) {
      if (random() % 16 < breaks) c = alphabet[random() % 5];
    }
    ASSERT_EQ(SplitLines(text), ReferenceSplit(text, ZeroByte::kEndsText)) << "round " << round;
    ASSERT_EQ(SplitLines(text, ZeroByte::kIsText), ReferenceSplit(text, ZeroByte::kIsText)) << "round " << round;
  }
}

TEST(JoinLines, CrLfAfterEveryLine) {
  EXPECT_EQ(JoinLines({}), "");
  EXPECT_EQ(JoinLines({""}), "\r\n");
  EXPECT_EQ(JoinLines({"a", "", "b"}), "a\r\n\r\nb\r\n");
}

TEST(TextLines, HoldsEachLineAndTheTextWithCrLfAfterEveryLine) {
  TextLines lines;
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(lines.Text(), "");
  for (std::string_view line : {"Subject: a", "", "body\rwith a lone CR", "."}) lines.push_back(line);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "Subject: a");
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[2], "body\rwith a lone CR");
  EXPECT_EQ(lines.back(), ".");
  // With 4 lines, index 4 is the first one out of range.
  EXPECT_THROW(lines.at(4), std::out_of_range);
  EXPECT_EQ(lines.Text(), "Subject: a\r\n\r\nbody\rwith a lone CR\r\n.\r\n");
  EXPECT_EQ(lines, (LineList{"Subject: a", "", "body\rwith a lone CR", "."}));
  EXPECT_EQ(LineList(lines.begin() + 1, lines.end() - 1), (LineList{"", "body\rwith a lone CR"}));

  lines.truncate(2);
  EXPECT_EQ(lines, (LineList{"Subject: a", ""}));
  EXPECT_EQ(lines.Text(), "Subject: a\r\n\r\n");
  lines.push_back("next");
  EXPECT_EQ(lines.Text(), "Subject: a\r\n\r\nnext\r\n");

  const size_t room = lines.Capacity();
  lines.clear();
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(lines.Capacity(), room) << "the room is kept for the next text";
}

TEST(TextLines, LinesAreTheirOwnNotTheirText) {
  // Two lists can hold the same text and still differ in their lines.
  TextLines one{"a\r\nb"};
  TextLines two{"a", "b"};
  EXPECT_EQ(one.Text(), two.Text());
  EXPECT_FALSE(one == two);
  EXPECT_TRUE(two == TextLines(LineList{"a", "b"}));
}

TEST(MemoryStream, WriteOverwritesAtPositionAndReadsBack) {
  TMemoryStream s;
  s.Write("hello world");
  s.Seek(6);
  // Six bytes written at 6 replace the five of "world" and grow the stream from 11 to 12.
  s.Write("there!");
  EXPECT_EQ(s.View(), "hello there!");
  s.Seek(0);
  char buf[5];
  EXPECT_EQ(s.Read(buf, 5), 5u);
  EXPECT_EQ(std::string(buf, 5), "hello");
  // A seek past the end stops at the end, here 12, so the read after it gets nothing.
  s.Seek(100);
  EXPECT_EQ(s.Position(), s.Size());
  EXPECT_EQ(s.Read(buf, 5), 0u);
}

}  // namespace
}  // namespace brivel

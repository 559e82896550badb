#include "platform/os/lines.h"

#include <gtest/gtest.h>

#include <random>

#include "platform/os/memory_stream.h"
#include "platform/os/text_lines.h"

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
  const std::string text("a\r\nb\0c\r\n\0\rd\0", 12);
  EXPECT_EQ(SplitLines(text, ZeroByte::kIsText),
            (LineList{"a", std::string("b\0c", 3), std::string(1, '\0'), std::string("d\0", 2)}));
  LineList lines{"x"};
  AppendSplitLines(text, lines, ZeroByte::kEndsText);
  EXPECT_EQ(lines, (LineList{"x", "a", "b"}));
}

// The rules byte by byte, as plainly as they can be written.
LineList ReferenceSplit(std::string_view text, ZeroByte zero) {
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
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

TEST(SplitLines, BreaksAtEveryPositionOfTheScannedBlocks) {
  // Line breaks and zero bytes before, inside, at the edges of and after the blocks the scanner
  // reads at once, in texts shorter and longer than a block.
  std::mt19937 random(7);
  const char alphabet[] = {'a', 'b', '\r', '\n', '\0'};
  for (int round = 0; round < 4000; ++round) {
    std::string text(random() % 70, 'x');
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

// Lines are found from the start of every 64th line: every line must be found wherever a walk
// begins, after a cut at or next to a mark, and in a list with a line that holds an LF of its own.
TEST(TextLines, FindsEveryLineFromAnyStartAndAfterCuts) {
  LineList expected;
  TextLines lines;
  for (int i = 0; i < 300; ++i) {
    expected.push_back(i % 7 == 0 ? "" : "line " + std::to_string(i) + std::string(static_cast<size_t>(i % 5), '.'));
    lines.push_back(expected.back());
  }
  auto matches = [&] {
    if (lines.size() != expected.size()) return false;
    for (size_t i = expected.size(); i-- > 0;) {  // backwards: no walk in order helps
      if (lines[i] != expected[i]) return false;
    }
    for (size_t i = 0; i < expected.size(); i += 13) {
      if (lines[i] != expected[i]) return false;
    }
    return LineList(lines.begin(), lines.end()) == expected;
  };
  EXPECT_TRUE(matches());
  for (size_t cut : {257u, 256u, 129u, 128u, 64u, 63u, 1u, 0u}) {
    lines.truncate(cut);
    expected.resize(cut);
    EXPECT_TRUE(matches()) << "cut to " << cut;
    EXPECT_EQ(lines.Text(), JoinLines(expected));
  }
  for (int i = 0; i < 200; ++i) {
    expected.push_back(i == 100 ? "an LF\nof its own" : std::to_string(i));
    lines.push_back(expected.back());
  }
  EXPECT_TRUE(matches());
  lines.truncate(150);
  expected.resize(150);
  EXPECT_TRUE(matches());
  const TextLines copy = lines;
  EXPECT_TRUE(copy == lines);
}

// A large text lives in mapped room, which grows in place: the lines and the text stay as they were
// written across the growth, in the list and in a memory stream.
TEST(TextLines, LargeTextKeepsItsLinesAsItGrows) {
  TextLines lines;
  TMemoryStream stream;
  std::string expected;
  const std::string line(1000, 'm');
  for (int i = 0; i < 12000; ++i) {  // about 12 MB, past the size from which room is mapped
    const std::string numbered = std::to_string(i) + line;
    lines.push_back(numbered);
    stream.Write(numbered + "\r\n");
    expected += numbered + "\r\n";
  }
  EXPECT_TRUE(lines.Text() == expected);
  EXPECT_TRUE(stream.View() == expected);
  EXPECT_EQ(lines[11999], "11999" + line);
  EXPECT_EQ(lines[5000], "5000" + line);
  const TextLines copy = lines;
  EXPECT_TRUE(copy == lines);
  stream.Truncate();
  EXPECT_EQ(stream.Size(), 0u);
  stream.Write("again");
  EXPECT_EQ(stream.View(), "again");
}

TEST(MemoryStream, WriteOverwritesAtPositionAndReadsBack) {
  TMemoryStream s;
  s.Write("hello world");
  s.Seek(6);
  s.Write("there!");
  EXPECT_EQ(s.View(), "hello there!");
  s.Seek(0);
  char buf[5];
  EXPECT_EQ(s.Read(buf, 5), 5u);
  EXPECT_EQ(std::string(buf, 5), "hello");
  s.Seek(100);
  EXPECT_EQ(s.Position(), s.Size());
  EXPECT_EQ(s.Read(buf, 5), 0u);
}

}  // namespace
}  // namespace brivel

/*
 * Compares LineText and CrLfLines with one reference, the lines of SplitLines each followed by CR
 * LF. The same sample texts go through LineText whole and through CrLfLines cut at two places. The
 * remaining tests fix which pieces are views of the source, what Rewind discards, and how
 * WriteBatched groups pieces into writes.
 */
#include "mime/line_text.h"

#include <gtest/gtest.h>

#include <string>

namespace brivel {
namespace {

using namespace std::string_literals;

// The reference: mail text split as the decoder splits it, each line followed by CR LF.
std::string Normal(std::string_view text) { return JoinLines(SplitLines(text, ZeroByte::kIsText)); }

// The s suffix keeps the length of the text with zero bytes; as a plain literal it would end at
// the first one.
const std::string kTexts[] = {
    "",
    "one\r\ntwo\r\n",
    "no line end at all",
    "lone LF\nlone CR\rCR LF\r\nlast",
    "\r\n\r\n\n\r\r\n",
    "zero \0 bytes\r\nare text\0\n"s,
    "ends in CR\r",
    "crlf run\r\nstill\r\nthen\nlf\r\nand crlf again\r\n",
};

TEST(LineText, HoldsTheLinesOfMailTextWithCrLfAfterEach) {
  for (const std::string& text : kTexts) {
    SCOPED_TRACE(text);
    LineText lines;
    lines.AppendLines(text);
    EXPECT_EQ(lines, SplitLines(text, ZeroByte::kIsText));
    EXPECT_EQ(lines.size(), SplitLines(text, ZeroByte::kIsText).size());
    EXPECT_EQ(JoinLines(lines), Normal(text));
    // Bytes counts the line ends as they are given out, not as received: "lone" with a bare LF
    // takes 5 bytes in the source and 6 here.
    EXPECT_EQ(lines.Bytes(), Normal(text).size());

    LineText owned;
    owned.AppendOwnedLines(text);
    EXPECT_EQ(JoinLines(owned), Normal(text));
    EXPECT_EQ(owned, SplitLines(text, ZeroByte::kIsText));
  }
}

TEST(LineText, ViewsRunsOfCrLfLinesAndCopiesOnlyTheOthers) {
  const std::string text = "a\r\nb\r\nlone\nc\r\nd\r\n";
  LineText lines;
  lines.AppendLines(text);
  // The line ended by a bare LF cannot be viewed with a CR LF after it, so it splits the text into
  // view, copy, view.
  ASSERT_EQ(lines.Pieces().size(), 3u);
  EXPECT_EQ(lines.Pieces()[0].data(), text.data()) << "the first run is a view";
  EXPECT_EQ(lines.Pieces()[0], "a\r\nb\r\n");
  EXPECT_EQ(lines.Pieces()[1], "lone\r\n");
  // Offset 11 is 3 + 3 bytes for the first two lines and 5 for "lone" with its LF. Comparing
  // addresses shows that nothing was copied.
  EXPECT_EQ(lines.Pieces()[2].data(), text.data() + 11) << "so is the run after the copied line";
}

TEST(LineText, RewindDropsWhatCameAfterTheMark) {
  LineText lines;
  lines.AppendLines("kept\r\n");
  const LineText::Mark mark = lines.Position();
  // What is dropped mixes copied, viewed and owned text, and the append after Rewind would show
  // leftovers of any of them.
  lines.AppendLines("dropped\nand this\r\n");
  lines.AppendOwnedLines("owned\r");
  lines.Rewind(mark);
  EXPECT_EQ(lines, (LineList{"kept"}));
  lines.AppendLines("next\r\n");
  EXPECT_EQ(JoinLines(lines), "kept\r\nnext\r\n");
}

TEST(LineText, GathersSmallPiecesIntoBatchesAndPassesLargeOnes) {
  const std::string large(100, 'x');
  const std::string text = "a\nb\n" + large + "\r\nc\nd\n";
  LineText lines;
  lines.AppendLines(text);
  std::vector<std::string> writes;
  // With a limit of 50 the first two lines wait as 6 bytes. The 102-byte line then forces them out
  // first, which keeps the order, and goes out whole.
  WriteBatched(lines, 50, [&](std::string_view piece) { writes.emplace_back(piece); });
  EXPECT_EQ(writes, (std::vector<std::string>{"a\r\nb\r\n", large + "\r\n", "c\r\nd\r\n"}));
}

// Text given in pieces gives the lines of the whole text, wherever it is cut: a CR at the end of
// one piece and an LF at the start of the next are one line end.
TEST(CrLfLines, GivesTheSameLinesWhereverTheTextIsCut) {
  for (const std::string& text : kTexts) {
    for (size_t cut = 0; cut <= text.size(); ++cut) {
      // Both cuts may fall at either end or together, so empty pieces are covered as well as a cut
      // between CR and LF.
      for (size_t second = cut; second <= text.size(); ++second) {
        CrLfLines crlf;
        std::string out;
        crlf.Add(std::string_view(text).substr(0, cut), out);
        crlf.Add(std::string_view(text).substr(cut, second - cut), out);
        crlf.Add(std::string_view(text).substr(second), out);
        // Text without a final line end gets its CR LF here, since Add cannot know that no more
        // text follows.
        crlf.Finish(out);
        ASSERT_EQ(out, Normal(text)) << "text " << text << " cut at " << cut << " and " << second;
      }
    }
  }
}

}  // namespace
}  // namespace brivel

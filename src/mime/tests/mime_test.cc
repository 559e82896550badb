/*
 * Tests the two transfer decoders, which read a list of lines and write the decoded bytes to a
 * TMemoryStream. Tables fix the small cases, a plain character-by-character decoder checks random
 * Base64 lines, and generated data covers long lines and large inputs. When a Base64 line is
 * invalid, the bytes of the lines before it must stand and the line itself must add none. Counting
 * calls of ProcessEvents fixes its rhythm: once per line for Base64, once per paragraph for
 * quoted-printable.
 */
#include "mime/mime.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>

#include "mime/tests/test_support.h"

namespace brivel {
namespace {

using testing::Base64Lines;

// Takes the line end off generated Base64, so that the text can stand as one entry of a LineList.
std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
  return text;
}

struct DecodeCase {
  const char* name;
  LineList lines;
  std::string output;
  // For a row that throws, output is what the stream holds after the failure.
  bool throws = false;
};

TEST(Base64, DecodesEachLineOnItsOwn) {
  // 56 bytes are 18 groups of three and two more, which makes 76 characters with one "="; 55 bytes
  // leave one over and need two.
  const std::string b56 = testing::AllBytes(56);
  const std::string b55 = testing::AllBytes(55);
  const std::string line56 = Trimmed(Base64Lines(b56));
  const std::string line55 = Trimmed(Base64Lines(b55));
  // The rows below rely on these shapes, so a change in the helper stops the test here instead of
  // failing them.
  ASSERT_EQ(line56.size(), 76u);
  ASSERT_TRUE(line56.ends_with("=") && !line56.ends_with("=="));
  ASSERT_TRUE(line55.ends_with("=="));
  const std::string long_data = testing::AllBytes(300);
  const std::string long_line = Trimmed(Base64Lines(long_data, 400));

  // Bits left at the end of a line are dropped. "QUJ" gives AB; "DRA" then starts afresh, and the
  // top 16 of its 18 bits are 0x0D 0x10, while "QUJDRA" on one line would give ABCD. In "QQ=B" the
  // "=" is six zero bits inside a group, so all three bytes come out: A, 0, 1.
  const DecodeCase cases[] = {
      {"four characters", {"QUJD"}, "ABC"},
      {"one pad", {"QUI="}, "AB"},
      {"two pads", {"QQ=="}, "A"},
      {"76 characters, one pad", {line56}, b56},
      {"76 characters, two pads", {line55}, b55},
      {"six characters drop four bits", {"QUJDRE"}, "ABCD"},
      {"one character yields nothing", {"Q"}, ""},
      {"empty line skipped", {"QUJD", "", "REVG"}, "ABCDEF"},
      {"pads only", {"===="}, ""},
      {"= inside a line counts as zero", {"QQ=B"}, std::string("A\0\1", 3)},
      {"pads between groups", {"QQ==QUJD"}, std::string("A\0\0ABC", 6)},
      {"no bits carried across lines", {"QUJ", "DRA"}, std::string("AB") + "\x0d\x10"},
      {"line longer than 76 characters", {long_line}, long_data},
      {"no lines", {}, ""},
      {"trailing blank", {"QUJD", "REVG "}, "ABC", true},
      {"leading tab", {"\tQUJD"}, "", true},
      {"url-safe alphabet is foreign", {"QUJD", "QU-_"}, "ABC", true},
      {"eighth-bit character", {"QUJ\xC4"}, "", true},
  };
  for (const auto& c : cases) {
    TMemoryStream out;
    TBase64 decoder(out, c.lines);
    // Left unset when nothing is thrown, which keeps "no error" apart from an error with an empty
    // text.
    std::optional<std::string> error;
    try {
      decoder.Decode();
    } catch (const EUUInvalidCharacter& e) {
      error = e.what();
    }
    EXPECT_EQ(out.View(), c.output) << c.name;
    // The stream must be left at its end, ready for a following write.
    EXPECT_EQ(out.Position(), out.Size()) << c.name;
    EXPECT_EQ(error.has_value(), c.throws) << c.name;
    if (error) {
      EXPECT_EQ(*error, "Invalid character in the input file") << c.name;
    }
  }
}

// Base64 by the rules, a character at a time: "=" counts as zero bits, a line's last group of
// two or three characters gives one or two bytes, and padding at the end gives none.
std::optional<std::string> ReferenceBase64(std::string_view line) {
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  for (char c : line) {
    const size_t value = c == '=' ? 0 : TBase64::Alphabet.find(c);
    if (value == std::string_view::npos) return std::nullopt;
    bits = bits << 6 | static_cast<uint32_t>(value);
    if (++count == 4) {
      out += static_cast<char>(bits >> 16);
      out += static_cast<char>(bits >> 8);
      out += static_cast<char>(bits);
      bits = 0;
      count = 0;
    }
  }
  // Two characters hold 12 bits and the shift is 4; three hold 18 and the shift is 10, with the
  // second byte taken by the next line. A single character holds 6 bits and gives no byte.
  if (count >= 2) out += static_cast<char>(bits >> (6 * count - 8));
  if (count == 3) out += static_cast<char>(bits >> 2);
  size_t padding = 0;
  while (padding < line.size() && line[line.size() - 1 - padding] == '=') ++padding;
  // "QQ==" has produced A, 0, 0 by now and loses two bytes. "====" has three bytes but four pads,
  // so the minimum keeps the size from wrapping below zero.
  out.resize(out.size() - std::min(out.size(), padding));
  return out;
}

TEST(Base64, LongLinesDecodeAsTheRulesSayWhereverAnOddCharacterStands) {
  // Long lines are decoded many characters at a time; a "=", a foreign character or a character
  // next to the alphabet's ranges in any place of a block must come out as it does one by one.
  std::mt19937 random(11);
  // "@" and "[" enclose A to Z, "`" and "{" enclose a to z, "/" and ":" enclose 0 to 9. Valid
  // characters are in the list too, so a changed line may still decode.
  const std::string odd = "=@[`{/+09:AZaz.-_ \t\x80\xFF\x2F\x2B\x2C";
  // The generator has a fixed seed, so a failing line comes up again on the next run.
  for (int round = 0; round < 3000; ++round) {
    // Lengths run from 20 to 129 and need not be multiples of four, so short last groups occur as
    // well.
    std::string line(20 + random() % 110, 'A');
    for (char& c : line) c = TBase64::Alphabet[random() % 64];
    const int changes = static_cast<int>(random() % 3);
    for (int k = 0; k < changes; ++k) line[random() % line.size()] = odd[random() % odd.size()];
    if (random() % 4 == 0) line.back() = '=';
    const std::optional<std::string> expected = ReferenceBase64(line);
    TMemoryStream out;
    bool threw = false;
    try {
      // The temporary list lives until the end of this statement, so it is still there while
      // Decode reads it.
      TBase64(out, LineList{line}).Decode();
    } catch (const EUUInvalidCharacter&) {
      threw = true;
    }
    ASSERT_EQ(threw, !expected.has_value()) << line;
    if (expected) {
      ASSERT_EQ(out.View(), *expected) << line;
    }
  }
}

TEST(Base64, AppendsToWhatTheStreamHoldsAndRunsTheHookPerLine) {
  TMemoryStream out;
  out.Write("head:");
  // With the position moved back to the start, a decoder that wrote there would overwrite "head:".
  out.Seek(0);
  const LineList lines = {"QUJD", "", "REVG", "R0hJ"};
  int calls = 0;
  TBase64 decoder(out, lines);
  decoder.ProcessEvents = [&] { ++calls; };
  decoder.Decode();
  EXPECT_EQ(out.View(), "head:ABCDEFGHI");
  // Four lines, four calls: the empty line counts although it yields no bytes.
  EXPECT_EQ(calls, 4);

  // The hook runs for the lines before an invalid one, not for it.
  calls = 0;
  TMemoryStream bad;
  const LineList with_error = {"QUJD", "QU*D", "REVG"};
  TBase64 failing(bad, with_error);
  failing.ProcessEvents = [&] { ++calls; };
  EXPECT_THROW(failing.Decode(), EUUInvalidCharacter);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(bad.View(), "ABC");
}

TEST(Base64, LargeInputCrossesTheInternalChunks) {
  const std::string data = testing::AllBytes(200000);
  const LineList lines = SplitLines(Base64Lines(data));
  TMemoryStream out;
  TBase64(out, lines).Decode();
  // Compared inside EXPECT_TRUE, so that a failure does not print 200000 bytes.
  EXPECT_TRUE(out.View() == data);

  // An invalid line deep in the input keeps every byte before it.
  LineList broken = lines;
  broken[2000] += "!";
  TMemoryStream partial;
  EXPECT_THROW(TBase64(partial, broken).Decode(), EUUInvalidCharacter);
  // Index 2000 is the line after 2000 good ones of 57 bytes each, so 114000 bytes must have
  // arrived, whatever was still buffered when the error was found.
  EXPECT_TRUE(partial.View() == std::string_view(data).substr(0, 2000 * 57));
}

TEST(QuotedPrintable, EscapesSoftBreaksAndZeroBytes) {
  // A line's final "=" is taken as the soft break before escapes are read: "=4=" followed by "x"
  // gives "=4x", not the byte 4. Expected texts with a zero byte carry their length, since a plain
  // literal would be cut there.
  const DecodeCase cases[] = {
      {"=3D at the end of a hard line", {"a=3D"}, "a=\r\n"},
      {"hex digits in either case", {"=3d=3D"}, "==\r\n"},
      {"decoded = is not decoded again", {"=3D41"}, "=41\r\n"},
      {"not hexadecimal", {"=G1"}, "=G1\r\n"},
      {"blank and digit after =", {"= 1"}, "= 1\r\n"},
      {"= second-to-last reads one digit", {"ab=4"}, "ab\x04\r\n"},
      {"= before a soft break is no escape", {"=4=", "x"}, "=4x\r\n"},
      {"=3D= is an = and a soft break", {"=3D=", "x"}, "=x\r\n"},
      {"soft break joins lines", {"Hello, =", "world"}, "Hello, world\r\n"},
      {"lone = continues", {"=", "x"}, "x\r\n"},
      {"blank after = makes a hard line", {"abc= "}, "abc= \r\n"},
      {"trailing blanks stay", {"trailing  "}, "trailing  \r\n"},
      {"empty line", {"", "a"}, "\r\na\r\n"},
      {"escaped line ends", {"a=0D=0Ab"}, "a\r\nb\r\n"},
      {"last line soft ends without CR LF", {"abc=", "def="}, "abcdef"},
      {"=00 is a byte of its line", {"ab=00cd", "ef"}, std::string("ab\0cd\r\nef\r\n", 11)},
      {"=00 on a soft line", {"ab=00cd=", "ef"}, std::string("ab\0cdef\r\n", 9)},
      {"raw zero byte", {std::string("ab\0cd", 5), "ef"}, std::string("ab\0cd\r\nef\r\n", 11)},
      {"raw zero byte ends no escape", {std::string("=4\0=41", 6)}, std::string("=4\0A\r\n", 6)},
      {"no lines", {}, ""},
  };
  for (const auto& c : cases) {
    TMemoryStream out;
    // No hook is set here, so decoding has to work without one.
    TQuotedPrintable(out, c.lines).Decode();
    EXPECT_EQ(out.View(), c.output) << c.name;
  }
}

TEST(QuotedPrintable, LongLinesAndParagraphsAreKeptWhole) {
  // A hard line of 1000 characters with an escape near its end.
  std::string line(990, 'x');
  // These 10 characters bring the line to 1000; the escape shrinks to one, leaving 998 before the
  // CR LF.
  line += "=41yyyyyyy";
  TMemoryStream one;
  TQuotedPrintable(one, LineList{line}).Decode();
  EXPECT_EQ(one.View(), std::string(990, 'x') + "Ayyyyyyy\r\n");

  // A paragraph of 2000 soft-broken lines (150,000 characters).
  LineList soft(2000, std::string(75, 'p') + "=");
  // This hard line closes the paragraph. The total below is 2000 times 75 plus 5 bytes for "end"
  // and its CR LF.
  soft.push_back("end");
  TMemoryStream big;
  TQuotedPrintable decoder(big, soft);
  int calls = 0;
  decoder.ProcessEvents = [&] { ++calls; };
  decoder.Decode();
  EXPECT_EQ(big.Size(), 2000u * 75 + 5);
  EXPECT_TRUE(big.View().ends_with("pend\r\n"));
  EXPECT_EQ(calls, 1);
}

TEST(QuotedPrintable, HookRunsAfterEveryParagraph) {
  TMemoryStream out;
  out.Write("x");
  // Three paragraphs: "a=" with "b", then "c", then "d=", which the end of the list closes without
  // a CR LF but still with a call of the hook.
  const LineList lines = {"a=", "b", "c", "d="};
  int calls = 0;
  TQuotedPrintable decoder(out, lines);
  decoder.ProcessEvents = [&] { ++calls; };
  decoder.Decode();
  EXPECT_EQ(out.View(), "xab\r\nc\r\nd");
  EXPECT_EQ(calls, 3);
}

}  // namespace
}  // namespace brivel

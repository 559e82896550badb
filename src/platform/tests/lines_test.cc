#include "platform/lines.h"

#include <gtest/gtest.h>

#include "platform/memory_stream.h"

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

TEST(JoinLines, CrLfAfterEveryLine) {
  EXPECT_EQ(JoinLines({}), "");
  EXPECT_EQ(JoinLines({""}), "\r\n");
  EXPECT_EQ(JoinLines({"a", "", "b"}), "a\r\n\r\nb\r\n");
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

#include "store/header_lines.h"

#include <gtest/gtest.h>

namespace brivel {
namespace {

TEST(MessageIdentifier, TakesTheFirstMatchingHeaderLine) {
  struct Case {
    const char* what;
    LineList lines;
    std::optional<std::string> identifier;
  } cases[] = {
      {"ordinary", {"From: a@x", "Message-ID: <1@x>", "", "body"}, ": <1@x>"},
      {"any letter case", {"mEsSaGe-iD: <1@x>"}, ": <1@x>"},
      {"no blank after the colon", {"Message-ID:<1@x>"}, ":<1@x>"},
      {"two blanks", {"Message-ID:  <1@x>"}, ":  <1@x>"},
      {"only the name", {"Message-ID"}, ""},
      {"whatever follows the ten letters", {"Message-IDs: <1@x>"}, "s: <1@x>"},
      {"first of two", {"Message-ID: <1@x>", "Message-ID: <2@x>"}, ": <1@x>"},
      {"a line of blanks does not end the header", {"Subject: s", "   ", "Message-ID: <1@x>"}, ": <1@x>"},
      {"after the header", {"Subject: s", "", "Message-ID: <1@x>"}, std::nullopt},
      {"none", {"Subject: s", "From: a@x"}, std::nullopt},
      {"shorter than the name", {"Message-I"}, std::nullopt},
      {"folded name does not count", {" Message-ID: <1@x>"}, std::nullopt},
      {"empty message", {}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(MessageIdentifier(TextLines(c.lines)), c.identifier) << c.what;
}

TEST(MessageIdentifier, IsCutAt9999Characters) {
  std::string id(20000, 'x');
  auto got = MessageIdentifier({"Message-ID" + id});
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, id.substr(0, 9999));
}

TEST(HeaderKey, SplitsAtTheFirstColonAndDropsOneCharacterAfterIt) {
  struct Case {
    const char* line;
    bool has_key;
    const char* key;
    const char* value;
  } cases[] = {
      {"Subject: Hello", true, "Subject", "Hello"},
      {"Subject:Hello", true, "Subject", "ello"},
      {"Subject:", true, "Subject", ""},
      {"Subject: ", true, "Subject", ""},
      {"Subject:  two blanks ", true, "Subject", " two blanks "},
      {"Received: from a (b: c)", true, "Received", "from a (b: c)"},
      {"\tby mx.example.org; Tue, 1 Jan 2030 10:00:00", true, "\tby mx.example.org; Tue, 1 Jan 2030 10", "0:00"},
      {"Subject : x", true, "Subject ", "x"},
      {": anonymous", true, "", "anonymous"},
      {"no colon at all", false, "", ""},
      {"", false, "", ""},
  };
  for (const auto& c : cases) {
    auto got = HeaderKey(c.line);
    ASSERT_EQ(got.has_value(), c.has_key) << c.line;
    if (!got) continue;
    EXPECT_EQ(got->key, c.key) << c.line;
    EXPECT_EQ(got->value, c.value) << c.line;
  }
}

TEST(HeaderKey, ValueIsCutAt99999Characters) {
  std::string value(150000, 'v');
  auto got = HeaderKey("X-Long: " + value);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->value.size(), 99999u);
}

}  // namespace
}  // namespace brivel

/*
 * Pins down how a message's identifier is found, how it is written as one register line, and how a
 * header line splits into key and value. Tables give the exact results for ordinary and odd input,
 * and long input checks the length limits. RegisterForm is also tried on every short string of the
 * bytes it treats specially, since two identifiers sharing a form would count as one message.
 */
#include "store/header_lines.h"

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <set>

namespace brivel {
namespace {

// The identifier is everything after the ten letters "Message-ID", colon and blanks included. A
// line with only the name gives an empty identifier, which differs from nullopt for no such line
// before the header's end.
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

TEST(RegisterForm, EscapesWhatALineCannotHoldAndNothingElse) {
  using namespace std::string_literals;
  // A backslash is doubled only where it could be taken for an escape: before r, n or 0, another
  // backslash, or a CR. Before b or at the end it stays single. Undoubled, a backslash and a CR
  // would give the same form as two backslashes and an r. Capital R and N count too, because the
  // register ignores letter case.
  const std::pair<std::string, std::string> cases[] = {
      {": <1@example.org>", ": <1@example.org>"},
      {": <\"a\\b\"@x> \\", ": <\"a\\b\"@x> \\"},
      {": <a\0b\rc\nd>"s, ": <a\\0b\\rc\\nd>"},
      {"\\r \\R \\n \\N \\0 \\\\", "\\\\r \\\\R \\\\n \\\\N \\\\0 \\\\\\"},
      {"\\\r", "\\\\\\r"},
  };
  for (const auto& [identifier, form] : cases) EXPECT_EQ(RegisterForm(identifier), form) << identifier;
}

// An identifier as the register compares it: ASCII letters folded.
std::string Folded(std::string s) {
  // The cast matters: tolower is undefined for negative char values other than EOF.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

TEST(RegisterForm, IsOneLineAndTellsEveryTwoIdentifiersApart) {
  // Identifiers made of the bytes that matter, every one of up to four of them: two forms are
  // equal under the register's comparison exactly when the identifiers are.
  const std::string alphabet("\\0rRnNa\r\n\0", 10);
  std::vector<std::string> all = {""};
  for (size_t begin = 0, length = 0; length < 4; ++length) {
    // Fixed before the strings grow, so each round extends only those of the round before: 1 + 10
    // + 100 + 1000 + 10000 in the end.
    const size_t end = all.size();
    for (size_t i = begin; i < end; ++i) {
      for (char c : alphabet) all.push_back(all[i] + c);
    }
    begin = end;
  }
  std::map<std::string, std::string> identifier_of_form;  // folded form -> folded identifier
  std::set<std::string> identifiers;
  for (const auto& identifier : all) {
    const std::string form = RegisterForm(identifier);
    ASSERT_EQ(form.find_first_of(std::string("\r\n\0", 3)), std::string::npos) << identifier;
    // emplace leaves an existing entry alone, so at->second is the first identifier that had this
    // form, and a different one now means a clash.
    const auto [at, added] = identifier_of_form.emplace(Folded(form), Folded(identifier));
    ASSERT_EQ(at->second, Folded(identifier)) << "one form for two identifiers: " << identifier;
    identifiers.insert(Folded(identifier));
  }
  // The other direction: each form has one identifier by now, so more forms than identifiers would
  // mean that one identifier has two.
  EXPECT_EQ(identifier_of_form.size(), identifiers.size()) << "two forms for one identifier";
}

// The character after the colon goes whatever it is, so "Subject:Hello" loses its H. A folded line
// with a time in it is split at the time's first colon.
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
  // The blank after the colon is dropped before the cut and does not count towards the limit.
  EXPECT_EQ(got->value.size(), 99999u);
}

}  // namespace
}  // namespace brivel

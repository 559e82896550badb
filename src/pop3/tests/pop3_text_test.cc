/*
 * Feeds tables of literal inputs to four POP3 text parsers and compares each result with the one
 * written beside it. The tests share no state, so they can run in any order. Malformed input has
 * to come back as an empty optional or as kBroken, not as a partly read value.
 */
#include "pop3/pop3_text.h"

#include <gtest/gtest.h>

namespace brivel {
namespace {

TEST(ParseDecimal, BlanksSignDigitsAndNothingElseWithin32Bits) {
  struct Case {
    const char* text;
    std::optional<int32_t> value;
  };
  // Leading spaces and one sign directly before the digits are taken; a tab, a blank after the
  // sign or anything after the digits refuses the whole text. 2147483647 is the last value that
  // fits: one more gives nullopt, not a clamped or wrapped number.
  for (const Case& c : {Case{"0", 0}, Case{"  42", 42}, Case{"+7", 7}, Case{" -7", -7},
                        Case{"2147483647", 2147483647}, Case{"-2147483648", INT32_MIN},
                        Case{"2147483648", std::nullopt}, Case{"-2147483649", std::nullopt},
                        Case{"99999999999999999999", std::nullopt}, Case{"", std::nullopt},
                        Case{"  ", std::nullopt}, Case{"-", std::nullopt}, Case{"5 ", std::nullopt},
                        Case{"- 5", std::nullopt}, Case{"\t5", std::nullopt},
                        Case{"0x10", std::nullopt}, Case{"1e3", std::nullopt}}) {
    EXPECT_EQ(ParseDecimal(c.text), c.value) << '"' << c.text << '"';
  }
}

TEST(StatusOf, OnlyPlusOkAndMinusErrInAnyCaseAreStatusLines) {
  // The word has to end after OK: a tab, a blank or the line end may follow, so "+OK 2 messages"
  // in any case is kOk while "+OKAY" is kBroken.
  const std::pair<const char*, ReplyStatus> cases[] = {
      {"+OK\r\n", ReplyStatus::kOk},         {"+ok 2 messages\r\n", ReplyStatus::kOk},
      {"+OK", ReplyStatus::kOk},              {"+OK\tx\n", ReplyStatus::kOk},
      {"+OKAY\r\n", ReplyStatus::kBroken},            {"-ERR\r\n", ReplyStatus::kRefused},
      {"-eRr locked\r\n", ReplyStatus::kRefused}, {"+\r\n", ReplyStatus::kBroken},
      {"+O\r\n", ReplyStatus::kBroken},       {"-ER\r\n", ReplyStatus::kBroken},
      {"-\r\n", ReplyStatus::kBroken},        {" +OK\r\n", ReplyStatus::kBroken},
      {"OK\r\n", ReplyStatus::kBroken},       {"\r\n", ReplyStatus::kBroken},
      {"", ReplyStatus::kBroken},             {".\r\n", ReplyStatus::kBroken},
  };
  for (const auto& [line, status] : cases) EXPECT_EQ(StatusOf(line), status) << '"' << line << '"';
}

TEST(StatedOctets, OnlyACountFollowedByTheWordOctets) {
  // The word after the count decides: "+OK 1234" alone states no size, while further text after
  // "octets" is ignored, so "+OK 120 octets follow" gives 120.
  const std::pair<const char*, std::optional<int64_t>> cases[] = {
      {"+OK 1234 octets\r\n", 1234},
      {"+ok 0 OCTETS\r\n", 0},
      {"+OK 120 octets follow\r\n", 120},
      {"+OK message follows\r\n", std::nullopt},
      {"+OK\r\n", std::nullopt},
      {"+OK 1234\r\n", std::nullopt},
      {"+OK 12x4 octets\r\n", std::nullopt},
      {"+OK -5 octets\r\n", std::nullopt},
      {"+OK 99999999999999999999999 octets\r\n", std::nullopt},
      {"-ERR 12 octets\r\n", std::nullopt},
  };
  for (const auto& [line, count] : cases) EXPECT_EQ(StatedOctets(line), count) << line;
}

TEST(ParseUniqueIdLine, NumberBlankAndOneUniqueIdOfPrintableCharactersOnly) {
  struct Case {
    std::string line;
    int32_t number;  // 0: no entry
    std::string unique_id;
  };
  // An id of 70 characters is the longest accepted here, 71 is refused. The line with the NUL
  // gives its length of 8, or the string would end at the NUL and test a line without an end.
  const Case cases[] = {
      {"1 00000001a1b2c3d4\r\n", 1, "00000001a1b2c3d4"},
      {"12 whqtswO00WBw418f9t5JxYwZ\n", 12, "whqtswO00WBw418f9t5JxYwZ"},
      {"3 " + std::string(70, '~') + "\r\n", 3, std::string(70, '~')},
      {"3 !\r\n", 3, "!"},
      {"3 " + std::string(71, 'x') + "\r\n", 0, ""},
      {"3 a b\r\n", 0, ""},       // a blank inside
      {"3 abc \r\n", 0, ""},      // a blank after
      {"3  abc\r\n", 0, ""},      // two blanks
      {"3\tabc\r\n", 0, ""},
      {"3 \r\n", 0, ""},
      {" 3 abc\r\n", 0, ""},
      {"+3 abc\r\n", 0, ""},
      {"0 abc\r\n", 0, ""},
      {"x abc\r\n", 0, ""},
      {"99999999999 abc\r\n", 0, ""},
      {"3 ab\x01c\r\n", 0, ""},  // a control character
      {"3 ab\x7f\r\n", 0, ""},
      {"3 ab\xc3\xa9\r\n", 0, ""},
      {std::string("3 ab\0c\r\n", 8), 0, ""},
      {"3 abc\rx\r\n", 0, ""},
      {"3 abc", 0, ""},  // no line end
      {".\r\n", 0, ""},
  };
  for (const Case& c : cases) {
    const auto entry = ParseUniqueIdLine(c.line);
    // Zero can mark a refused line because no valid entry carries it: "0 abc" is itself refused.
    if (c.number == 0) {
      EXPECT_FALSE(entry) << '"' << c.line << '"';
      continue;
    }
    // Stops the test here, since the lines below dereference the entry.
    ASSERT_TRUE(entry) << '"' << c.line << '"';
    EXPECT_EQ(entry->number, c.number);
    EXPECT_EQ(entry->unique_id, c.unique_id);
  }
}

}  // namespace
}  // namespace brivel

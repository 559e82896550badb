#include "pop3/pop3_text.h"

#include <gtest/gtest.h>

namespace brivel {
namespace {

TEST(ParseDecimal, BlanksSignDigitsAndNothingElseWithin32Bits) {
  struct Case {
    const char* text;
    std::optional<int32_t> value;
  };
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

}  // namespace
}  // namespace brivel

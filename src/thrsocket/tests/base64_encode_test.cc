/*
 * Checks EncodeBase64 against a table that covers empty input, each length of the last group and
 * every character of the alphabet.
 */
#include "thrsocket/base64_encode.h"

#include <gtest/gtest.h>

namespace brivel {
namespace {

TEST(EncodeBase64, PadsTheLastGroupAndUsesTheWholeAlphabet) {
  const struct {
    // A view with an explicit length can hold the rows that start with a NUL byte; a plain literal
    // would end there.
    std::string_view bytes;
    std::string_view text;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string_view("\x00\xff\xfe", 3), "AP/+"},
      {std::string_view("\x00\x10\x83\x10\x51\x87\x20\x92\x8b\x30\xd3\x8f\x41\x14\x93\x51"
                        "\x55\x97\x61\x96\x9b\x71\xd7\x9f\x82\x18\xa3\x92\x59\xa7\xa2\x9a"
                        "\xab\xb2\xdb\xaf\xc3\x1c\xb3\xd3\x5d\xb7\xe3\x9e\xbb\xf3\xdf\xbf",
                        48),
       "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"},
  };
  for (const auto& c : cases) EXPECT_EQ(EncodeBase64(c.bytes), c.text) << c.text;
}

}  // namespace
}  // namespace brivel

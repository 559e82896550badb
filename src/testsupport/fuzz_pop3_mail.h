#pragma once

// The fuzzing POP3 server's small helpers of texts and chance, shared by its connection and its
// mailbox.

#include <cstdint>
#include <random>
#include <string>
#include <string_view>

#include "testsupport/fuzz_pop3_server.h"

namespace brivel::testsupport::fuzz_pop3 {

bool Has(const Pop3FaultSet& set, Pop3Fault fault);
std::string Lower(std::string text);
// `text` with CR, LF and other control bytes shown, for a transcript line.
std::string Shown(std::string_view text, size_t limit = 200);
// `text` with every line that begins with a dot given a second one, as a text reply sends it.
std::string Stuffed(const std::string& text);
// The header, the empty line and the first `count` body lines.
std::string TopOf(const std::string& text, int count);
// A whole decimal number; false for anything else.
bool ParseNumber(std::string_view text, int& value);
// 0 to n - 1 (0 when n is 0).
size_t Uniform(std::mt19937_64& rng, size_t n);
bool Chance(std::mt19937_64& rng, double p);
// `value`'s last `digits` hex digits.
std::string Hex(uint64_t value, int digits);
// One filler line of a body: words, now and then a line that a careless client takes for a
// status line or the end of the text.
std::string FillerLine(std::mt19937_64& rng, size_t most);

}  // namespace brivel::testsupport::fuzz_pop3

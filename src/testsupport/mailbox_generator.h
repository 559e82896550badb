#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace brivel::testsupport {

// Deterministic mail for benchmarks and large tests: the same seed gives the same bytes.

// A message of about `size` bytes with CR LF line ends: a header of ordinary fields, an empty
// line, text lines of 40-78 characters (some beginning with "."), and from 16 KiB on a
// Base64-looking block of 76-character lines.
std::string GenerateMessage(uint64_t seed, size_t size);

// `count` sizes between 1 KiB and 2 MiB, spread evenly on a logarithmic scale and shuffled, scaled
// so that they add up to about `total`.
std::vector<size_t> MixedSizes(size_t count, size_t total, uint64_t seed);

// The two benchmark mailboxes: "mixed" (1000 messages, about 100 MB) and "large" (5 messages of
// 10 MB). Empty for any other name.
std::vector<size_t> MailboxSizes(const std::string& kind);

}  // namespace brivel::testsupport

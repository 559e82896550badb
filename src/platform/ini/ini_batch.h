#pragma once

// The lines of a batch of keys written into one section (TIniFile::WriteStrings): one line per
// key, in the place of its first pair and with its spelling, holding the value of its last pair,
// as the keys written one by one would leave them.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "platform/ini/ini_key_value.h"
#include "platform/ini/ini_layout.h"

namespace brivel::ini {

// Whether a pair can be written at all (see TIniFile): its key and its value.
bool IsWritablePair(std::string_view key, std::string_view value);

// A key of a batch as its line is made: `name` is the text before its first "=" (the key a read
// finds, before folding), `rest` the text after that "=", which a read sees at the front of the
// value. The line of a key whose first pair is `first` and last pair `last` is first.name, "=",
// last.rest and "=" when last.has_equals, the last pair's value, CR LF.
struct KeyParts {
  std::string_view name;
  std::string_view rest;
  bool has_equals = false;
};
KeyParts PartsOf(std::string_view key);

inline constexpr uint32_t kNotFirst = UINT32_MAX;

// For each pair of `keys`: when it is the first writable pair of its key (folded), the pair whose
// value its line gets, the last writable pair of that key; kNotFirst for a later pair of a key,
// and for one that cannot be written. With `writable`, it receives the number of pairs that can be
// written. Each pair is looked at once.
std::vector<uint32_t> ValueOfEachKey(std::span<const KeyValue> keys, size_t* writable = nullptr);

// Hands `put` the pieces of each line of a batch written into a new section, in order: the line
// of each key whose first pair is keys[i], from `value_of` as ValueOfEachKey answers it.
template <typename Put>
void PutBatchLines(std::span<const KeyValue> keys, const std::vector<uint32_t>& value_of, const Put& put) {
  for (size_t i = 0; i < keys.size(); ++i) {
    if (value_of[i] == kNotFirst) continue;
    const KeyParts first = PartsOf(keys[i].key);
    const KeyParts last = value_of[i] == i ? first : PartsOf(keys[value_of[i]].key);
    put({first.name, "=", last.rest, last.has_equals ? "=" : "", keys[value_of[i]].value, "\r\n"});
  }
}

// The lines of the writable pairs of `keys`, each with its folded key.
std::vector<KeyLine> JoinedLines(std::span<const KeyValue> keys);

}  // namespace brivel::ini

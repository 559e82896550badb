/*
 * Filters lists of key and value pairs and joins repeats of a key, letter case ignored: the first
 * pair gives the place, the last one the value. ValueOfEachKey answers with indexes into the
 * caller's list, JoinedLines with finished lines. Both skip pairs that IsWritablePair refuses.
 */
#include "platform/ini_batch.h"

#include <algorithm>
#include <unordered_map>

#include "platform/ini_syntax.h"

namespace brivel::ini {
namespace {

char FoldChar(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The key a read finds a pair under, before folding.
std::string_view ReadKeyOf(const TIniFile::KeyValue& kv) { return TrimBlanks(PartsOf(kv.key).name); }

// Folds while hashing, so "Key" and "KEY" share a hash without a folded copy being built.
uint64_t FoldedHash(std::string_view name) {
  uint64_t h = 1469598103934665603ull;
  for (char c : name) h = (h ^ static_cast<unsigned char>(FoldChar(c))) * 1099511628211ull;
  return h;
}

bool SameFolded(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return FoldChar(x) == FoldChar(y); });
}

}  // namespace

bool IsWritablePair(std::string_view key, std::string_view value) {
  return IsWritableKey(key) && IsWritableValue(value);
}

// Splits at the first "=": "H=from" gives "H" and "from". The flag tells "H=" from a plain "H".
KeyParts PartsOf(std::string_view key) {
  const std::string_view trimmed = TrimBlanks(key);
  const size_t equals = trimmed.find('=');
  if (equals == std::string_view::npos) return {trimmed, {}};
  return {trimmed.substr(0, equals), trimmed.substr(equals + 1), true};
}

// For a=1, b=2, A=3 the answer is 2, 1, kNotFirst: the first "a" takes its value from pair 2.
// Refused pairs also stay kNotFirst.
std::vector<uint32_t> ValueOfEachKey(std::span<const TIniFile::KeyValue> keys, size_t* writable) {
  std::vector<uint32_t> value_of(keys.size(), kNotFirst);
  size_t slots = 16;
  while (slots < keys.size() * 2) slots *= 2;
  // The size is a power of two, as the mask needs, and at least twice the number of keys, so
  // probing always meets a free slot.
  std::vector<uint32_t> first_of(slots, kNotFirst);  // open addressing by the folded key's hash
  size_t count = 0;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (!IsWritablePair(keys[i].key, keys[i].value)) continue;
    ++count;
    const std::string_view name = ReadKeyOf(keys[i]);
    for (size_t slot = FoldedHash(name) & (slots - 1);; slot = (slot + 1) & (slots - 1)) {
      if (first_of[slot] == kNotFirst) {
        first_of[slot] = static_cast<uint32_t>(i);
        value_of[i] = static_cast<uint32_t>(i);
        break;
      }
      if (SameFolded(ReadKeyOf(keys[first_of[slot]]), name)) {
        value_of[first_of[slot]] = static_cast<uint32_t>(i);
        break;
      }
    }
  }
  if (writable) *writable = count;
  return value_of;
}

std::vector<KeyLine> JoinedLines(std::span<const TIniFile::KeyValue> keys) {
  // `line_of` views the folded keys in `lines`, which never reallocates and keeps a line's
  // folded key.
  std::vector<KeyLine> lines;
  lines.reserve(keys.size());
  std::unordered_map<std::string_view, size_t> line_of;
  line_of.reserve(keys.size());
  for (const auto& kv : keys) {
    if (!IsWritablePair(kv.key, kv.value)) continue;
    KeyLine key_line = MakeKeyLine(kv.key, kv.value);
    auto found = line_of.find(key_line.folded_key);
    if (found == line_of.end()) {
      lines.push_back(std::move(key_line));
      line_of.emplace(lines.back().folded_key, lines.size() - 1);
    } else {
      KeyLine& first = lines[found->second];
      // Keeps the first spelling: "Cc=1" followed by cc=22 is cut to "Cc=" and becomes "Cc=22".
      first.line.resize(first.value_start);
      first.line += key_line.Value();
      first.line += "\r\n";
    }
  }
  return lines;
}

}  // namespace brivel::ini

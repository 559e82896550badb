#include "platform/ini/ini_batch.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "platform/ini/ini_syntax.h"

namespace brivel::ini {
namespace {

char FoldChar(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The key a read finds a pair under, before folding.
std::string_view ReadKeyOf(const KeyValue& kv) { return TrimBlanks(PartsOf(kv.key).name); }

// The eight bytes of `word` with their ASCII capitals made small, as FoldChar makes them: a
// byte is a capital when its high bit is clear and its value lies from 'A' to 'Z'.
uint64_t FoldWord(uint64_t word) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHighs = kOnes * 0x80;
  const uint64_t low = word & ~kHighs;  // each byte below 0x80: the sums below carry into no other byte
  const uint64_t from_a = low + kOnes * (0x80 - 'A');     // high bit set: at least 'A'
  const uint64_t past_z = low + kOnes * (0x80 - 'Z' - 1);  // high bit set: past 'Z'
  const uint64_t capitals = from_a & ~past_z & ~word & kHighs;
  return word | (capitals >> 2);  // 0x80 >> 2 is the bit that makes a capital small
}

// A hash of the name as SameFolded compares names, taken eight bytes at a time: keys can be
// whole header lines.
uint64_t FoldedHash(std::string_view name) {
  constexpr uint64_t kMultiplier = 0x9E3779B97F4A7C15ull;
  uint64_t h = name.size();
  const auto mix = [&](uint64_t word) {
    h = (h ^ FoldWord(word)) * kMultiplier;
    h ^= h >> 29;
  };
  size_t i = 0;
  for (; i + 8 <= name.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, name.data() + i, 8);
    mix(word);
  }
  if (i < name.size()) {
    uint64_t word = 0;
    std::memcpy(&word, name.data() + i, name.size() - i);
    mix(word);
  }
  return h ^ (h >> 32);
}

bool SameFolded(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return FoldChar(x) == FoldChar(y); });
}

}  // namespace

bool IsWritablePair(std::string_view key, std::string_view value) {
  return IsWritableKey(key) && IsWritableValue(value);
}

KeyParts PartsOf(std::string_view key) {
  const std::string_view trimmed = TrimBlanks(key);
  const size_t equals = trimmed.find('=');
  if (equals == std::string_view::npos) return {trimmed, {}};
  return {trimmed.substr(0, equals), trimmed.substr(equals + 1), true};
}

std::vector<uint32_t> ValueOfEachKey(std::span<const KeyValue> keys, size_t* writable) {
  std::vector<uint32_t> value_of(keys.size(), kNotFirst);
  size_t slots = 16;
  while (slots < keys.size() * 2) slots *= 2;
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

std::vector<KeyLine> JoinedLines(std::span<const KeyValue> keys) {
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
      first.line.resize(first.value_start);
      first.line += key_line.Value();
      first.line += "\r\n";
    }
  }
  return lines;
}

}  // namespace brivel::ini

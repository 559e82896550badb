/*
 * Records which message texts were stored under which identifier, as sums of a key hashed from the
 * identifier, the text's size and a digest of the text. Load reads the sums from a text file into
 * a sorted list, Add collects new ones beside it, and Find searches both. SaveAndClear merges the
 * two into a replacement file and empties the object, so Load has to come before Find and Add for
 * the recorded sums to count. The added sums are found through an open-addressed table of their
 * positions, which is valid as long as their order does not change.
 */
#include "store/message_sums.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <stdexcept>

#include "store/chunked_text.h"

namespace brivel {

namespace {

constexpr std::string_view kFirstLine = "brivel message sums 1";

std::array<uint8_t, 32> Sha256(std::string_view text) {
  std::array<uint8_t, 32> out{};
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), out.data(), &length, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
  return out;
}

void AppendHex(std::string& out, const uint8_t* bytes, size_t count) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (size_t i = 0; i < count; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Takes exactly two digits a byte, in either case: "a3" gives 10 * 16 + 3 = 163. On a bad digit
// the bytes before it are already written, so callers must drop the buffer when this returns
// false.
bool ReadHex(std::string_view text, uint8_t* bytes, size_t count) {
  if (text.size() != 2 * count) return false;
  for (size_t i = 0; i < count; ++i) {
    const int high = HexValue(text[2 * i]);
    const int low = HexValue(text[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    bytes[i] = static_cast<uint8_t>(high * 16 + low);
  }
  return true;
}

// Writes the most significant byte first, in a fixed 16 digits: key 1 becomes "0000000000000001".
// ReadKey relies on that width and order.
std::string KeyText(uint64_t key) {
  uint8_t bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(key >> (56 - 8 * i));
  std::string out;
  AppendHex(out, bytes, 8);
  return out;
}

std::optional<uint64_t> ReadKey(std::string_view text) {
  uint8_t bytes[8];
  if (!ReadHex(text, bytes, 8)) return std::nullopt;
  uint64_t key = 0;
  for (uint8_t b : bytes) key = key << 8 | b;
  return key;
}

bool KeyLess(const MessageSums::Sum& a, const MessageSums::Sum& b) { return a.key < b.key; }

// A total order within the key order, so that the sums are sorted in place (no buffer beside
// them, as a stable sort takes) and the file comes out the same whatever order they came in.
bool SumLess(const MessageSums::Sum& a, const MessageSums::Sum& b) {
  if (a.key != b.key) return a.key < b.key;
  if (a.size != b.size) return a.size < b.size;
  return a.digest < b.digest;
}

}  // namespace

// Folds ASCII letters first, so identifiers that differ just in case share a key. The key is the
// first eight bytes of the hash, the first one highest. Changing the folding or the byte order
// would leave the sums of existing files unfound.
uint64_t MessageSums::KeyOf(std::string_view identifier) {
  std::string folded(identifier);
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  const std::array<uint8_t, 32> hash = Sha256(folded);
  uint64_t key = 0;
  for (int i = 0; i < 8; ++i) key = key << 8 | hash[static_cast<size_t>(i)];
  return key;
}

MessageSums::Sum MessageSums::Of(std::string_view identifier, std::string_view text) {
  Sum sum;
  sum.key = KeyOf(identifier);
  sum.size = static_cast<int64_t>(text.size());
  const std::array<uint8_t, 32> hash = Sha256(text);
  std::copy_n(hash.begin(), sum.digest.size(), sum.digest.begin());
  return sum;
}

std::string MessageSums::TextOf(const Sum& sum) {
  std::string out = std::to_string(sum.size);
  out += ' ';
  AppendHex(out, sum.digest.data(), sum.digest.size());
  return out;
}

// Reads back what TextOf writes. The size must fill the whole field before the blank: "12x" stops
// early and is refused, as are a number too large for the field and a negative one.
std::optional<MessageSums::Sum> MessageSums::FromText(uint64_t key, std::string_view text) {
  const size_t blank = text.find(' ');
  if (blank == std::string_view::npos || blank == 0) return std::nullopt;
  Sum sum;
  sum.key = key;
  const std::string_view size = text.substr(0, blank);
  const auto [end, error] = std::from_chars(size.data(), size.data() + size.size(), sum.size);
  if (error != std::errc() || end != size.data() + size.size() || sum.size < 0) return std::nullopt;
  if (!ReadHex(text.substr(blank + 1), sum.digest.data(), sum.digest.size())) return std::nullopt;
  return sum;
}

// The binary search compares keys alone, which works because SumLess orders by key first. Several
// texts may stand under one key, so the whole range is tried; `any` is set as soon as the key is
// met and is never reset here.
bool MessageSums::InLoaded(const Sum& sum, bool& any) const {
  auto [first, last] = std::equal_range(loaded_.begin(), loaded_.end(), sum, KeyLess);
  for (auto it = first; it != last; ++it) {
    any = true;
    if (it->size == sum.size && it->digest == sum.digest) return true;
  }
  return false;
}

bool MessageSums::InAdded(const Sum& sum, bool& any) const {
  if (slots_.empty()) return false;
  const size_t mask = slots_.size() - 1;
  // The key is a hash already: its low bits choose the place.
  for (size_t i = sum.key & mask; slots_[i] != kEmpty; i = (i + 1) & mask) {
    const Sum& added = added_[slots_[i]];
    if (added.key != sum.key) continue;
    any = true;
    if (added.size == sum.size && added.digest == sum.digest) return true;
  }
  return false;
}

MessageSums::Match MessageSums::Find(const Sum& sum) const {
  bool any = false;
  if (InLoaded(sum, any) || InAdded(sum, any)) return Match::kSame;
  return any ? Match::kOther : Match::kUnrecorded;
}

// The size starts at 64 and doubles, staying a power of two as the mask requires. Every position
// is placed anew, since a sum's slot depends on the mask.
void MessageSums::Grow() {
  slots_.assign(slots_.empty() ? 64 : slots_.size() * 2, kEmpty);
  const size_t mask = slots_.size() - 1;
  for (uint32_t n = 0; n < added_.size(); ++n) {
    size_t i = added_[n].key & mask;
    while (slots_[i] != kEmpty) i = (i + 1) & mask;
    slots_[i] = n;
  }
}

void MessageSums::Add(const Sum& sum) {
  // Positions are stored as 32-bit numbers and must stay below kEmpty, which marks a free slot;
  // once that limit is reached, further sums are not recorded.
  if (Find(sum) == Match::kSame || added_.size() + 1 >= kEmpty) return;
  added_.push_back(sum);
  // The 33rd sum makes 66 > 64 and doubles the table to 128. Grow places the sum just appended
  // too, hence the return; the first sum gets its table the same way.
  if (added_.size() * 2 > slots_.size()) {
    Grow();
    return;
  }
  const size_t mask = slots_.size() - 1;
  size_t i = sum.key & mask;
  while (slots_[i] != kEmpty) i = (i + 1) & mask;
  slots_[i] = static_cast<uint32_t>(added_.size() - 1);
}

void MessageSums::Clear() {
  // Swapping with a temporary gives the memory back, where clear() would keep a vector's capacity.
  std::vector<Sum>().swap(loaded_);
  std::deque<Sum>().swap(added_);
  std::vector<uint32_t>().swap(slots_);
  readable_ = true;
}

FsStatus MessageSums::Load(FileSystem& fs, const std::string& path) {
  Clear();
  auto text = ReadAll(fs, path);
  if (!text) {
    // A missing file is a normal start: nothing is loaded and readable_ stays true, so a later
    // save can create it. Any other read error clears the flag, which keeps SaveAndClear from
    // replacing contents that were not read.
    if (text.error().kind() == FsKind::kNotFound) return {};
    readable_ = false;
    return text.error();
  }
  const std::string_view all = *text;
  bool first = true;
  for (size_t pos = 0; pos < all.size();) {
    size_t end = all.find('\n', pos);
    if (end == std::string_view::npos) break;  // cut short: ignored
    std::string_view line = all.substr(pos, end - pos);
    pos = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (first) {
      first = false;
      if (line != kFirstLine) {
        // No file of ours: it is left as it is, and nothing is written over it.
        readable_ = false;
        return FsError{FsOp::kRead, EINVAL, path};
      }
      continue;
    }
    const size_t blank = line.find(' ');
    // A line that does not parse is skipped without failing the load. It is not kept, so the next
    // save that writes the file drops it.
    if (blank == std::string_view::npos) continue;
    const std::optional<uint64_t> key = ReadKey(line.substr(0, blank));
    if (!key) continue;
    if (std::optional<Sum> sum = FromText(*key, line.substr(blank + 1))) loaded_.push_back(*sum);
  }
  std::sort(loaded_.begin(), loaded_.end(), SumLess);
  return {};
}

FsStatus MessageSums::SaveAndClear(FileSystem& fs, const std::string& path) {
  if (added_.empty() || !readable_) {
    Clear();
    return {};
  }
  // The added sums are sorted on their own and merged in as the file is written, a megabyte at a
  // time: neither a second copy of the sums nor the whole text is held.
  std::vector<uint32_t>().swap(slots_);
  std::sort(added_.begin(), added_.end(), SumLess);
  auto replaced = ReplaceAtomic(fs, path, [&](File& out) -> FsStatus {
    ChunkedText chunk(out);
    chunk.Text().append(kFirstLine).append("\r\n");
    const auto put = [&](const Sum& sum) {
      chunk.Text().append(KeyText(sum.key)).append(" ").append(TextOf(sum)).append("\r\n");
      chunk.Next();
    };
    auto next = added_.begin();
    for (const Sum& sum : loaded_) {
      // Keys 2 and 5 loaded with 1, 3 and 9 added come out as 1, 2, 3, 5, 9, the 9 from the loop
      // after this one. The result is in SumLess order, and Add has already refused sums that were
      // loaded.
      for (; next != added_.end() && SumLess(*next, sum); ++next) put(*next);
      put(sum);
    }
    for (; next != added_.end(); ++next) put(*next);
    return chunk.Finish();
  });
  // Runs before the result is looked at, so the sums are released after a failed write as well.
  Clear();
  if (!replaced) return replaced.error();
  return (*replaced)->Close();
}

}  // namespace brivel

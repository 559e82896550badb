#include "store/uid_register.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>


namespace brivel {

namespace {

constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHighBits = 0x8080808080808080ull;

inline unsigned char FoldAscii(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

// Folds the ASCII capitals among eight bytes to lower case at once. Bytes from 0x80 up are left
// alone; the high bits are masked off before the additions so that no carry crosses a byte.
inline uint64_t FoldWord(uint64_t x) {
  uint64_t low7 = x & ~kHighBits;
  uint64_t at_least_a = low7 + kOnes * (0x80 - 'A');
  uint64_t above_z = low7 + kOnes * (0x80 - 'Z' - 1);
  uint64_t upper = at_least_a & ~above_z & ~x & kHighBits;
  return x | (upper >> 2);
}

// Up to eight bytes from `p` as one word, zero-padded.
inline uint64_t LoadWord(const char* p, size_t n) {
  uint64_t w = 0;
  std::memcpy(&w, p, n < 8 ? n : 8);
  return w;
}

uint64_t FoldHash(std::string_view s) {
  uint64_t h = 0x243F6A8885A308D3ull ^ (s.size() * 0x9E3779B97F4A7C15ull);
  const char* p = s.data();
  size_t n = s.size();
  for (; n >= 8; p += 8, n -= 8) {
    h = (h ^ FoldWord(LoadWord(p, 8))) * 0x100000001B3ull;
    h ^= h >> 29;
  }
  if (n) {
    h = (h ^ FoldWord(LoadWord(p, n))) * 0x100000001B3ull;
  }
  h ^= h >> 32;
  h *= 0xD6E8FEB86659FD93ull;
  h ^= h >> 32;
  return h;
}

bool FoldEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  size_t n = a.size();
  const char* p = a.data();
  const char* q = b.data();
  for (; n >= 8; p += 8, q += 8, n -= 8) {
    if (FoldWord(LoadWord(p, 8)) != FoldWord(LoadWord(q, 8))) return false;
  }
  return n == 0 || FoldWord(LoadWord(p, n)) == FoldWord(LoadWord(q, n));
}

// Case-blind order; identifiers equal under folding compare by their raw bytes, so the order is
// total and the same on every run.
bool FoldLess(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  size_t i = 0;
  // Skip the common folded prefix eight bytes at a time (identifiers share long prefixes).
  for (; i + 8 <= n; i += 8) {
    if (FoldWord(LoadWord(a.data() + i, 8)) != FoldWord(LoadWord(b.data() + i, 8))) break;
  }
  for (; i < n; ++i) {
    unsigned char x = FoldAscii(static_cast<unsigned char>(a[i]));
    unsigned char y = FoldAscii(static_cast<unsigned char>(b[i]));
    if (x != y) return x < y;
  }
  if (a.size() != b.size()) return a.size() < b.size();
  return a < b;
}

inline uint32_t TagOf(uint64_t hash) { return static_cast<uint32_t>(hash >> 32); }

}  // namespace

const UidRegister::Slot* UidRegister::Find(std::string_view identifier, uint64_t hash) const {
  if (slots_.empty()) return nullptr;
  const size_t mask = slots_.size() - 1;
  const uint32_t tag = TagOf(hash);
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const Slot& slot = slots_[i];
    if (!slot.data) return nullptr;
    if (slot.tag == tag && FoldEqual({slot.data, slot.size}, identifier)) return &slot;
  }
}

void UidRegister::Grow() {
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(old.empty() ? 64 : old.size() * 2, Slot{});
  for (const Slot& slot : old) {
    if (slot.data) Insert({slot.data, slot.size}, FoldHash({slot.data, slot.size}));
  }
}

void UidRegister::Insert(std::string_view stable, uint64_t hash) {
  const size_t mask = slots_.size() - 1;
  size_t i = hash & mask;
  while (slots_[i].data) i = (i + 1) & mask;
  // An empty identifier still needs a non-null address to mark its place as taken.
  slots_[i] = Slot{stable.data() ? stable.data() : "", static_cast<uint32_t>(stable.size()), TagOf(hash)};
}

bool UidRegister::Contains(std::string_view identifier) const {
  return Find(identifier, FoldHash(identifier)) != nullptr;
}

void UidRegister::Add(std::string_view identifier) {
  if (identifier.size() > std::numeric_limits<uint32_t>::max()) return;  // no message carries one
  uint64_t hash = FoldHash(identifier);
  if (Find(identifier, hash)) return;
  if ((entries_.size() + 1) * 2 > slots_.size()) Grow();
  const std::string& kept = added_.emplace_back(identifier);
  entries_.push_back(kept);
  Insert(kept, hash);
}

FsStatus UidRegister::Load(FileSystem& fs, const std::string& path) {
  auto text = ReadAll(fs, path);
  if (!text) return text.error();
  // Every identifier's length and the table's size must fit the table's 32-bit fields.
  if (text->size() > std::numeric_limits<uint32_t>::max()) return FsError{FsOp::kRead, EFBIG, path};
  Clear();
  loaded_text_ = std::move(*text);
  std::string_view rest = loaded_text_;
  if (auto nul = rest.find('\0'); nul != std::string_view::npos) rest = rest.substr(0, nul);

  // First pass, sequential: cut the lines and hash them.
  std::vector<uint64_t> hashes;
  while (!rest.empty()) {
    size_t end = 0;
    while (end < rest.size() && rest[end] != '\r' && rest[end] != '\n') ++end;
    std::string_view line = rest.substr(0, end);
    if (end == rest.size()) {
      rest = {};
    } else {
      size_t skip = (rest[end] == '\r' && end + 1 < rest.size() && rest[end + 1] == '\n') ? 2 : 1;
      rest.remove_prefix(end + skip);
    }
    if (loaded_sorted_ && !entries_.empty() && FoldLess(line, entries_.back())) loaded_sorted_ = false;
    entries_.push_back(line);
    hashes.push_back(FoldHash(line));
  }

  // Second pass: enter them into the table, dropping repeats. The table is far larger than the
  // caches, so the place of a line some way ahead is fetched while this one is entered.
  // Room for the identifiers of a busy job on top, so that a job rarely has to grow the table.
  size_t table_size = 64;
  while (table_size < (entries_.size() + 4096) * 2) table_size *= 2;
  slots_.assign(table_size, Slot{});
  constexpr size_t kAhead = 16;
  const size_t mask = table_size - 1;
  size_t kept = 0;
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (i + kAhead < entries_.size()) __builtin_prefetch(&slots_[hashes[i + kAhead] & mask]);
    if (Find(entries_[i], hashes[i])) continue;
    Insert(entries_[i], hashes[i]);
    entries_[kept++] = entries_[i];
  }
  entries_.resize(kept);
  loaded_count_ = kept;
  return {};
}

FsStatus UidRegister::SaveAndClear(FileSystem& fs, const std::string& path) {
  // A register file saved by this program is sorted already, and a job adds few identifiers:
  // sort only those and merge them in. A hand-edited file gets a full sort.
  auto loaded_end = entries_.begin() + static_cast<ptrdiff_t>(loaded_count_);
  if (loaded_sorted_) {
    std::sort(loaded_end, entries_.end(), FoldLess);
    std::inplace_merge(entries_.begin(), loaded_end, entries_.end(), FoldLess);
  } else {
    std::sort(entries_.begin(), entries_.end(), FoldLess);
  }
  size_t total = 0;
  for (auto id : entries_) total += id.size() + 2;
  std::string text;
  text.reserve(total);
  for (auto id : entries_) {
    text += id;
    text += "\r\n";
  }
  Clear();
  return ReplaceAtomic(fs, path, text);
}

void UidRegister::Clear() {
  // Hand the memory back: a register of a million identifiers holds tens of megabytes.
  std::vector<Slot>().swap(slots_);
  std::vector<std::string_view>().swap(entries_);
  std::deque<std::string>().swap(added_);
  std::string().swap(loaded_text_);
  loaded_count_ = 0;
  loaded_sorted_ = true;
}

}  // namespace brivel

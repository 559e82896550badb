#include "store/uid_register.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

#include "platform/ini/gentle_growth.h"
#include "store/chunked_text.h"

namespace brivel {

namespace {

constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHighBits = 0x8080808080808080ull;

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

// Eight bytes as a number whose order is theirs as text.
inline uint64_t AsOrdered(uint64_t word) {
  if constexpr (std::endian::native == std::endian::little) return __builtin_bswap64(word);
  return word;
}

// The case-blind order alone: negative, zero or positive as `a` folds to before, the same as or
// after `b`. Compared eight folded bytes at a time (identifiers share long prefixes).
int FoldCompare(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {  // whole words: loads of a known size
    const uint64_t x = FoldWord(LoadWord(a.data() + i, 8));
    const uint64_t y = FoldWord(LoadWord(b.data() + i, 8));
    if (x != y) return AsOrdered(x) < AsOrdered(y) ? -1 : 1;
  }
  if (i < n) {
    const uint64_t x = AsOrdered(FoldWord(LoadWord(a.data() + i, n - i)));
    const uint64_t y = AsOrdered(FoldWord(LoadWord(b.data() + i, n - i)));
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// The saving order: case-blind, and identifiers equal under folding by their raw bytes, so that
// the order is total and the same on every run.
bool FoldLess(std::string_view a, std::string_view b) {
  const int c = FoldCompare(a, b);
  return c != 0 ? c < 0 : a < b;
}

inline uint32_t TagOf(uint64_t hash) { return static_cast<uint32_t>(hash >> 32); }

// The lines of `text`, each without its line end. Lines end at CR LF, a lone CR or a lone LF;
// text after the last line end is a last line.
template <typename Line>
void ForEachLine(std::string_view text, Line line) {
  const char* p = text.data();
  const char* const end = p + text.size();
  // The next CR and LF, each found once: a register's lines are sought a megabyte at a time.
  const char* cr = static_cast<const char*>(std::memchr(p, '\r', text.size()));
  const char* lf = static_cast<const char*>(std::memchr(p, '\n', text.size()));
  while (p < end) {
    if (cr && cr < p) cr = static_cast<const char*>(std::memchr(p, '\r', static_cast<size_t>(end - p)));
    if (lf && lf < p) lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
    const char* stop = cr && (!lf || cr < lf) ? cr : lf;
    if (!stop) {
      line(std::string_view(p, static_cast<size_t>(end - p)));
      return;
    }
    line(std::string_view(p, static_cast<size_t>(stop - p)));
    p = stop + (stop == cr && stop + 1 < end && stop[1] == '\n' ? 2 : 1);
  }
}

}  // namespace

bool UidRegister::InLoaded(std::string_view identifier) const {
  auto it = std::lower_bound(loaded_.begin(), loaded_.end(), identifier,
                             [this](const Span& span, std::string_view id) { return FoldCompare(Loaded(span), id) < 0; });
  return it != loaded_.end() && FoldEqual(Loaded(*it), identifier);
}

bool UidRegister::InAdded(std::string_view identifier, uint64_t hash) const {
  if (slots_.empty()) return false;
  const size_t mask = slots_.size() - 1;
  const uint32_t tag = TagOf(hash);
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const Slot& slot = slots_[i];
    if (slot.added == kEmpty) return false;
    if (slot.tag == tag && FoldEqual(Added(added_[slot.added]), identifier)) return true;
  }
}

void UidRegister::Grow() {
  slots_.assign(slots_.empty() ? 64 : slots_.size() * 2, Slot{});
  for (uint32_t n = 0; n < added_.size(); ++n) Insert(n, FoldHash(Added(added_[n])));
}

void UidRegister::Insert(uint32_t added, uint64_t hash) {
  const size_t mask = slots_.size() - 1;
  size_t i = hash & mask;
  while (slots_[i].added != kEmpty) i = (i + 1) & mask;
  slots_[i] = Slot{added, TagOf(hash)};
}

bool UidRegister::Contains(std::string_view identifier) const {
  return InAdded(identifier, FoldHash(identifier)) || InLoaded(identifier);
}

void UidRegister::Add(std::string_view identifier) {
  // No message carries one this long, and the text's offsets must fit their 32 bits.
  if (added_text_.size() + identifier.size() >= kEmpty || added_.size() + 1 >= kEmpty) return;
  const uint64_t hash = FoldHash(identifier);
  if (InAdded(identifier, hash) || InLoaded(identifier)) return;
  GrowGently(added_text_, identifier.size());
  added_.push_back(Span{static_cast<uint32_t>(added_text_.size()), static_cast<uint32_t>(identifier.size())});
  added_text_.insert(added_text_.end(), identifier.begin(), identifier.end());
  if (added_.size() * 2 > slots_.size()) {
    Grow();
  } else {
    Insert(static_cast<uint32_t>(added_.size() - 1), hash);
  }
}

FsStatus UidRegister::Load(FileSystem& fs, const std::string& path) {
  auto text = ReadAll(fs, path);
  if (!text) return text.error();
  // Every identifier's place in the text must fit the spans' 32-bit fields.
  if (text->size() >= kEmpty) return FsError{FsOp::kRead, EFBIG, path};
  Clear();
  loaded_text_ = std::move(*text);
  if (auto nul = loaded_text_.find('\0'); nul != std::string::npos) loaded_text_.resize(nul);
  // Room for as many identifiers as a register of the usual ones, some 40 bytes a line, holds.
  loaded_.reserve(loaded_text_.size() / 32 + 16);
  // As saved, the file is in order: each line after the one before. A line equal to the one
  // before is a repeat, and dropped; a line before it means the file was edited by hand.
  bool in_order = true;
  ForEachLine(loaded_text_, [&](std::string_view line) {
    const Span span{static_cast<uint32_t>(line.data() - loaded_text_.data()), static_cast<uint32_t>(line.size())};
    if (in_order && !loaded_.empty()) {
      const int c = FoldCompare(Loaded(loaded_.back()), line);
      if (c == 0) return;
      in_order = c < 0;
    }
    loaded_.push_back(span);
  });
  if (!in_order) {
    // Equal ones stay in file order, so that the first of them is the one kept.
    std::stable_sort(loaded_.begin(), loaded_.end(),
                     [this](const Span& a, const Span& b) { return FoldCompare(Loaded(a), Loaded(b)) < 0; });
    loaded_.erase(std::unique(loaded_.begin(), loaded_.end(),
                              [this](const Span& a, const Span& b) { return FoldEqual(Loaded(a), Loaded(b)); }),
                  loaded_.end());
  }
  return {};
}

FsStatus UidRegister::SaveAndClear(FileSystem& fs, const std::string& path) {
  // The loaded identifiers are in order: the added ones are sorted on their own, in place (the
  // table that found them is not needed any more), and merged in as the file is written. No
  // added one equals a loaded one, so the merge needs no tie-break.
  std::vector<Slot>().swap(slots_);
  std::sort(added_.begin(), added_.end(), [this](const Span& a, const Span& b) { return FoldLess(Added(a), Added(b)); });
  auto replaced = ReplaceAtomic(fs, path, [&](File& out) -> FsStatus {
    ChunkedText chunk(out);
    auto put = [&](std::string_view id) {
      chunk.Text().append(id).append("\r\n");
      chunk.Next();
    };
    auto next = added_.begin();
    for (const Span& span : loaded_) {
      const std::string_view id = Loaded(span);
      for (; next != added_.end() && FoldLess(Added(*next), id); ++next) put(Added(*next));
      put(id);
    }
    for (; next != added_.end(); ++next) put(Added(*next));
    return chunk.Finish();
  });
  Clear();
  if (!replaced) return replaced.error();
  return (*replaced)->Close();
}

void UidRegister::Clear() {
  // Hand the memory back: a register of a million identifiers holds tens of megabytes.
  std::string().swap(loaded_text_);
  std::vector<Span>().swap(loaded_);
  std::vector<char>().swap(added_text_);
  std::deque<Span>().swap(added_);
  std::vector<Slot>().swap(slots_);
}

}  // namespace brivel

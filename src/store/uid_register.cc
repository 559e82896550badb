#include "store/uid_register.h"

#include <algorithm>
#include <vector>

#include "platform/files.h"
#include "platform/lines.h"

namespace brivel {

namespace {

inline unsigned char FoldAscii(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

// Orders case-blind; equal under folding compares by raw bytes, so the order is total and stable
// across runs.
bool FoldLess(std::string_view a, std::string_view b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = FoldAscii(static_cast<unsigned char>(a[i]));
    unsigned char y = FoldAscii(static_cast<unsigned char>(b[i]));
    if (x != y) return x < y;
  }
  if (a.size() != b.size()) return a.size() < b.size();
  return a < b;
}

}  // namespace

size_t UidRegister::FoldHash::operator()(std::string_view s) const noexcept {
  // FNV-1a over the folded bytes.
  size_t h = 1469598103934665603ull;
  for (unsigned char c : s) {
    h ^= FoldAscii(c);
    h *= 1099511628211ull;
  }
  return h;
}

bool UidRegister::FoldEqual::operator()(std::string_view a, std::string_view b) const noexcept {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (FoldAscii(static_cast<unsigned char>(a[i])) != FoldAscii(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

bool UidRegister::Load(const std::string& path) {
  auto lines = LoadLines(path);
  if (!lines) return false;
  Clear();
  index_.reserve(lines->size());
  for (auto& line : *lines) Add(std::move(line));
  return true;
}

bool UidRegister::Contains(std::string_view identifier) const { return index_.count(identifier) != 0; }

void UidRegister::Add(std::string identifier) {
  if (Contains(identifier)) return;
  entries_.push_back(std::move(identifier));
  index_.insert(entries_.back());
}

bool UidRegister::SaveAndClear(const std::string& path) {
  std::vector<std::string_view> sorted(entries_.begin(), entries_.end());
  std::sort(sorted.begin(), sorted.end(), FoldLess);
  size_t total = 0;
  for (auto id : sorted) total += id.size() + 2;
  std::string text;
  text.reserve(total);
  for (auto id : sorted) {
    text += id;
    text += "\r\n";
  }
  bool ok = ReplaceFileAtomic(path, text);
  Clear();
  return ok;
}

void UidRegister::Clear() {
  index_.clear();
  entries_.clear();
}

}  // namespace brivel

/*
 * Keeps a set of paths in flat arrays, splitting a path at its last slash so that the files of one
 * folder share its text. insert gives a new name the next number and puts that number in a hash
 * table, which Find probes to answer lookups. Names are not removed singly, so a number stays
 * valid until clear; iteration turns a place into a number and the number back into a path.
 */
#include "store/written_names.h"

#include <functional>

#include "platform/ini/gentle_growth.h"

namespace brivel {

namespace {

// The folder part of a path (up to and with its last "/") and the rest.
std::pair<std::string_view, std::string_view> Split(std::string_view path) {
  // "a/b/c" gives "a/b/" and "c"; a path without a slash gives an empty folder and the whole path.
  const size_t slash = path.rfind('/');
  const size_t cut = slash == std::string_view::npos ? 0 : slash + 1;
  return {path.substr(0, cut), path.substr(cut)};
}

uint64_t HashOf(uint32_t folder, std::string_view rest) {
  return std::hash<std::string_view>{}(rest) ^ (uint64_t{folder} * 0x9E3779B97F4A7C15ull);
}

}  // namespace

size_t WrittenNames::Slot(uint32_t folder, std::string_view rest, uint64_t hash) const {
  const size_t mask = slots_.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const uint32_t n = slots_[i];
    // kEmpty is tested first because it is no index into names_. The search ends because the table
    // is at most half full, so it reaches a free slot.
    if (n == kEmpty || (names_[n].folder == folder && RestOf(names_[n]) == rest)) return i;
  }
}

uint32_t WrittenNames::Find(std::string_view path) const {
  if (slots_.empty()) return kEmpty;
  const auto [folder_text, rest] = Split(path);
  const auto folder = folder_numbers_.find(std::string(folder_text));
  if (folder == folder_numbers_.end()) return kEmpty;
  return slots_[Slot(folder->second, rest, HashOf(folder->second, rest))];
}

void WrittenNames::Rehash() {
  slots_.assign(slots_.empty() ? 64 : slots_.size() * 2, kEmpty);
  const size_t mask = slots_.size() - 1;
  for (uint32_t n = 0; n < names_.size(); ++n) {
    size_t i = HashOf(names_[n].folder, RestOf(names_[n])) & mask;
    while (slots_[i] != kEmpty) i = (i + 1) & mask;
    slots_[i] = n;
  }
}

bool WrittenNames::insert(std::string_view path, Order order) {
  const auto [folder_text, rest] = Split(path);
  auto [folder, new_folder] = folder_numbers_.try_emplace(std::string(folder_text), static_cast<uint32_t>(folders_.size()));
  if (new_folder) folders_.emplace_back(folder_text);
  // Growing comes before the slot is looked up, since Rehash moves the numbers; with 64 slots the
  // 33rd name brings it on (66 > 64).
  if ((names_.size() + 1) * 2 > slots_.size()) Rehash();
  const uint64_t hash = HashOf(folder->second, rest);
  const size_t slot = Slot(folder->second, rest, hash);
  if (slots_[slot] != kEmpty) return false;
  GrowGently(text_, rest.size());
  GrowGently(names_, 1);
  slots_[slot] = static_cast<uint32_t>(names_.size());
  names_.push_back(Name{folder->second, static_cast<uint32_t>(text_.size()), static_cast<uint32_t>(rest.size()), order});
  text_.insert(text_.end(), rest.begin(), rest.end());
  if (order == Order::kAfterTheOthers) {
    last_.push_back(static_cast<uint32_t>(names_.size() - 1));
  } else if (last_.empty()) {
    first_run_ = names_.size();
  }
  return true;
}

void WrittenNames::clear() {
  // Swapping with a temporary frees the buffer, where a plain clear() may keep the capacity.
  std::vector<std::string>().swap(folders_);
  std::unordered_map<std::string, uint32_t>().swap(folder_numbers_);
  std::vector<char>().swap(text_);
  std::vector<Name>().swap(names_);
  std::vector<uint32_t>().swap(slots_);
  std::vector<uint32_t>().swap(last_);
  first_run_ = 0;
}

uint32_t WrittenNames::NextAny(size_t n) const {
  // Past the first run, the kAny names are counted out among the few others: the places of the
  // names before each of those move up by one.
  size_t number = n;
  // last_ ascends, so one pass is enough. With last_ = {1, 3}, place 2 becomes 3 after passing 1,
  // then 4 after passing 3.
  for (const uint32_t last : last_) {
    if (last <= number) ++number;
  }
  return static_cast<uint32_t>(number);
}

std::string WrittenNames::PathOf(size_t n) const {
  const Name& name = names_[n];
  std::string path = folders_[name.folder];
  path += RestOf(name);
  return path;
}

bool operator==(const WrittenNames& names, const std::set<std::string>& set) {
  // Both sides hold distinct paths, so equal sizes and one-way containment prove equality.
  if (names.size() != set.size()) return false;
  for (const std::string& path : set) {
    if (!names.count(path)) return false;
  }
  return true;
}

}  // namespace brivel

#pragma once

// NameIndex: a map from names (folded section or key names) to a small value, for the tens of
// thousands of sections and keys an ini file may hold: the names lie in one buffer and the table
// is one array, so that building or dropping an index of 100,000 names costs a few allocations,
// not 200,000.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/ini/gentle_growth.h"

namespace brivel {

template <typename Value>
class NameIndex {
 public:
  struct Entry {
    uint32_t at = 0;  // where the name lies in the buffer
    uint32_t size = 0;
    Value second{};
  };

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  void clear() {
    names_.clear();
    entries_.clear();
    table_.clear();
  }
  // Room for `count` names of `name_bytes` in all.
  void reserve(size_t count, size_t name_bytes = 0) {
    entries_.reserve(count);
    names_.reserve(name_bytes);
    if (table_.size() < 2 * count) Rehash(TableSizeFor(count));
  }

  // The entry of `name`, or null (end()).
  Entry* find(std::string_view name) {
    const size_t place = Place(name);
    return table_.empty() || table_[place] == kEmpty ? nullptr : &entries_[table_[place]];
  }
  const Entry* find(std::string_view name) const { return const_cast<NameIndex*>(this)->find(name); }
  Entry* end() const { return nullptr; }
  // Throws std::out_of_range for a name that is not there.
  const Value& at(std::string_view name) const {
    const Entry* entry = find(name);
    if (!entry) throw std::out_of_range("NameIndex::at");
    return entry->second;
  }
  std::string_view NameOf(const Entry& entry) const { return std::string_view(names_.data() + entry.at, entry.size); }
  // The entries in the order they were entered, numbered from 0 to size() - 1.
  const Entry& EntryAt(size_t n) const { return entries_[n]; }
  uint32_t NumberOf(const Entry& entry) const { return static_cast<uint32_t>(&entry - entries_.data()); }

  // Enters `name` with `value` unless it is there; the entry and whether it was entered.
  std::pair<Entry*, bool> try_emplace(std::string_view name, Value value) {
    if ((entries_.size() + 1) * 2 > table_.size()) Rehash(TableSizeFor(entries_.size() + 1));
    const size_t place = Place(name);
    if (table_[place] != kEmpty) return {&entries_[table_[place]], false};
    table_[place] = static_cast<uint32_t>(entries_.size());
    GrowGently(entries_, 1);
    GrowGently(names_, name.size());
    entries_.push_back(Entry{static_cast<uint32_t>(names_.size()), static_cast<uint32_t>(name.size()), std::move(value)});
    names_.insert(names_.end(), name.begin(), name.end());
    return {&entries_.back(), true};
  }
  std::pair<Entry*, bool> emplace(std::string_view name, Value value) { return try_emplace(name, std::move(value)); }

 private:
  static constexpr uint32_t kEmpty = UINT32_MAX;

  static size_t TableSizeFor(size_t count) {
    size_t size = 16;
    while (size < 2 * count) size *= 2;
    return size;
  }
  // The place of `name` in the table: where it is, or the empty place where it would go.
  size_t Place(std::string_view name) const {
    if (table_.empty()) return 0;
    const size_t mask = table_.size() - 1;
    for (size_t i = std::hash<std::string_view>{}(name) & mask;; i = (i + 1) & mask) {
      const uint32_t e = table_[i];
      if (e == kEmpty || NameOf(entries_[e]) == name) return i;
    }
  }
  void Rehash(size_t size) {
    table_.assign(size, kEmpty);
    const size_t mask = size - 1;
    for (uint32_t e = 0; e < entries_.size(); ++e) {
      size_t i = std::hash<std::string_view>{}(NameOf(entries_[e])) & mask;
      while (table_[i] != kEmpty) i = (i + 1) & mask;
      table_[i] = e;
    }
  }

  std::vector<char> names_;  // grown by a quarter at a time (gentle_growth.h), as entries_
  std::vector<Entry> entries_;
  std::vector<uint32_t> table_;  // entry numbers; kEmpty where none
};

}  // namespace brivel

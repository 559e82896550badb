#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace brivel {

// The names of the files a job wrote and has yet to flush (native paths), each once, held
// compactly for a job of a million messages: a name is kept as the number of its folder (the
// text up to its last "/", held once for all its files) and the rest in one shared text, with an
// open-addressing table of name numbers. About 16 bytes a name on top of its file name part,
// where a set of strings takes some 100.
//
// Iterating gives the names whole: first those entered as kAny, in the order entered, then those
// entered as kAfterTheOthers (a file that names the others, such as the headers index), so that a
// flush in that order never makes a file durable before the files it names.
//
// The interface is that of the set of strings it replaces, as far as the store uses it.
class WrittenNames {
 public:
  enum class Order { kAny, kAfterTheOthers };
  // Enters `path` unless it is there (with the order it was first entered with); true when it
  // was entered.
  bool insert(std::string_view path, Order order = Order::kAny);
  size_t count(std::string_view path) const { return Find(path) == kEmpty ? 0 : 1; }
  size_t size() const { return names_.size(); }
  bool empty() const { return names_.empty(); }
  // Forgets every name and hands the memory back.
  void clear();

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::string;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = std::string;
    // The n-th name in the order of iteration.
    const_iterator(const WrittenNames* names, size_t n) : names_(names), n_(n) {}
    std::string operator*() const { return names_->PathOf(names_->NumberAt(n_)); }
    const_iterator& operator++() {
      ++n_;
      return *this;
    }
    bool operator==(const const_iterator& other) const { return n_ == other.n_; }

   private:
    const WrittenNames* names_;
    size_t n_;
  };
  using iterator = const_iterator;
  using value_type = std::string;
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, names_.size()}; }

  // The same names, whatever their order.
  friend bool operator==(const WrittenNames& names, const std::set<std::string>& set);

 private:
  static constexpr uint32_t kEmpty = UINT32_MAX;
  struct Name {
    uint32_t folder = 0;  // in folders_
    uint32_t at = 0;      // where the rest lies in text_
    uint32_t size = 0;
    Order order = Order::kAny;
  };
  // The number of the n-th name in the order of iteration.
  uint32_t NumberAt(size_t n) const {
    if (n < names_.size() - last_.size()) return n < first_run_ ? static_cast<uint32_t>(n) : NextAny(n);
    return last_[n - (names_.size() - last_.size())];
  }
  uint32_t NextAny(size_t n) const;
  std::string PathOf(size_t n) const;
  std::string_view RestOf(const Name& name) const { return std::string_view(text_.data() + name.at, name.size); }
  // The number of the name `path`, or kEmpty.
  uint32_t Find(std::string_view path) const;
  // The slot of the name of `folder` and `rest`: the one that holds it, or the empty one where it
  // would go.
  size_t Slot(uint32_t folder, std::string_view rest, uint64_t hash) const;
  void Rehash();

  std::vector<std::string> folders_;
  std::unordered_map<std::string, uint32_t> folder_numbers_;
  std::vector<char> text_;
  std::vector<Name> names_;
  std::vector<uint32_t> slots_;  // name numbers; size a power of two, at most half full
  std::vector<uint32_t> last_;   // the numbers of the names entered as kAfterTheOthers, in order
  size_t first_run_ = 0;         // the names before the first of those: their number is their place
};

}  // namespace brivel

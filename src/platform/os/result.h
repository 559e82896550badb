#pragma once

// The one result type of operations that can fail: a value, or the error that prevented it.
// Result<T, E> with T = std::monostate (Status<E>) carries no value. The file system's FsResult
// is Result<T, FsError>; starting a process answers Result<T, SystemError>.

#include <type_traits>
#include <utility>
#include <variant>

namespace brivel {

template <class T, class E>
class [[nodiscard]] Result {
 public:
  Result()
    requires std::is_same_v<T, std::monostate>
      : state_(std::in_place_index<0>) {}
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit, as a return value
  Result(E error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT: implicit, as a return value

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }
  // Only when ok().
  T& value() { return std::get<0>(state_); }
  const T& value() const { return std::get<0>(state_); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  // Only when !ok().
  const E& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, E> state_;
};

template <class E>
using Status = Result<std::monostate, E>;

}  // namespace brivel

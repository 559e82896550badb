#pragma once

#include <stdexcept>
#include <string>

namespace brivel {

// Base of every exception the project raises, so that a stage boundary can catch the project's own
// failures apart from the standard library's.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace brivel

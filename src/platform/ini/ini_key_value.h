#pragma once

// A key and its value as a batch write takes them (TIniFile::WriteStrings), on its own so that
// the units below the file object (the batch's lines) need not see the file object.

#include <string_view>

namespace brivel::ini {

struct KeyValue {
  std::string_view key;
  std::string_view value;
};

}  // namespace brivel::ini

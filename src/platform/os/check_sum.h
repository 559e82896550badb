#pragma once

#include <cstdint>
#include <string_view>

namespace brivel {

// A check of bytes against damage (a file cut short, or written over in part), not against
// anyone who means harm: eight bytes at a time, the same on every machine and in every build, as
// the files it checks outlive both.
uint64_t CheckSum(std::string_view bytes);

}  // namespace brivel

#pragma once

#include <string>
#include <string_view>

namespace brivel {

// Base64 of `bytes` in the RFC 2045 alphabet, a last group of one or two bytes padded with "="
// to four characters; no line breaks (57 bytes give 76 characters).
std::string EncodeBase64(std::string_view bytes);

}  // namespace brivel

#pragma once

#include <cstdint>
#include <string>

#include "platform/os/memory_stream.h"

namespace brivel::bench {

// Deterministic bytes that look like compressed data; `state` carries the sequence on.
inline void FillNoise(char* out, size_t size, uint32_t& state) {
  for (size_t i = 0; i < size; ++i) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    out[i] = static_cast<char>(state >> 24);
  }
}

inline std::string Noise(size_t size, uint32_t seed = 12345) {
  std::string data(size, '\0');
  FillNoise(data.data(), size, seed);
  return data;
}

// Writes `data` as Base64 lines of 76 characters, each followed by CR LF.
inline void WriteBase64(std::string_view data, TMemoryStream& out) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  char line[80];
  for (size_t at = 0; at < data.size(); at += 57) {
    const size_t n = std::min<size_t>(57, data.size() - at);
    size_t len = 0;
    for (size_t i = 0; i < n; i += 3) {
      const size_t k = std::min<size_t>(3, n - i);
      const auto* p = reinterpret_cast<const unsigned char*>(data.data() + at + i);
      uint32_t v = p[0] << 16 | (k > 1 ? p[1] << 8 : 0) | (k > 2 ? p[2] : 0);
      line[len++] = kAlphabet[(v >> 18) & 63];
      line[len++] = kAlphabet[(v >> 12) & 63];
      line[len++] = k > 1 ? kAlphabet[(v >> 6) & 63] : '=';
      line[len++] = k > 2 ? kAlphabet[v & 63] : '=';
    }
    line[len++] = '\r';
    line[len++] = '\n';
    out.Write(std::string_view(line, len));
  }
}

// A message of about `size` bytes: a short text part and one Base64 attachment.
inline void WriteLargeMessage(size_t size, TMemoryStream& out) {
  const size_t payload = size / 78 * 57;
  out.Reserve(size + 4096);
  out.Write(
      "From: Bob <bob@example.net>\r\nTo: Anna <anna@example.org>\r\nSubject: Big file\r\n"
      "Mime-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
      "--b1\r\nContent-Type: text/plain\r\n\r\nThe archive is attached.\r\n\r\n"
      "--b1\r\nContent-Type: application/zip; name=\"archive.zip\"\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\n");
  // Written in pieces, so that no second copy of the payload inflates the memory measured.
  uint32_t state = 12345;
  std::string piece(57 * 1024, '\0');
  for (size_t done = 0; done < payload; done += piece.size()) {
    const size_t n = std::min(piece.size(), payload - done);
    FillNoise(piece.data(), n, state);
    WriteBase64(std::string_view(piece.data(), n), out);
  }
  out.Write("--b1--\r\n");
}

}  // namespace brivel::bench

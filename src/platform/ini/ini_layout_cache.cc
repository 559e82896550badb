#include "platform/ini/ini_layout_cache.h"

#include <cstring>

#include "platform/os/check_sum.h"

namespace brivel::ini {
namespace {

constexpr std::string_view kMagic = "brivel ini layout 2\n";
constexpr size_t kHeadWords = 8;  // the stamp's seven numbers and the section count

void Put(std::string& out, uint64_t value) {
  char bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>(value >> (8 * i));
  out.append(bytes, 8);
}

uint64_t Get(std::string_view& in) {
  uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value |= uint64_t{static_cast<unsigned char>(in[static_cast<size_t>(i)])} << (8 * i);
  in.remove_prefix(8);
  return value;
}

// Puts `value` at `out` (room for ten bytes); the bytes put.
size_t PutVarint(char* out, uint64_t value) {
  size_t n = 0;
  for (; value >= 0x80; value >>= 7) out[n++] = static_cast<char>(value | 0x80);
  out[n++] = static_cast<char>(value);
  return n;
}

// Reads what PutVarint wrote; false at the end of the bytes or for more than 64 bits.
bool GetVarint(std::string_view& in, uint64_t& value) {
  value = 0;
  for (unsigned shift = 0; shift < 64; shift += 7) {
    if (in.empty()) return false;
    const auto byte = static_cast<unsigned char>(in.front());
    in.remove_prefix(1);
    value |= uint64_t{byte & 0x7Fu} << shift;
    // The shortest form only, so that the bytes of a layout are one of a kind.
    if (byte < 0x80) return (shift == 0 || byte != 0) && (shift < 63 || byte <= 1);
  }
  return false;
}

// Walks the sections of `in` (what follows the head); `on_section` may be empty. False when they
// are not `count` sections in order within a file of `size` bytes, filling `in` exactly.
bool WalkSections(std::string_view in, uint64_t count, int64_t size,
                  const std::function<void(const CachedSection&)>* on_section) {
  const auto limit = static_cast<uint64_t>(size);
  uint64_t previous = 0;  // the previous section's body start
  for (uint64_t n = 0; n < count; ++n) {
    uint64_t gap = 0, header = 0, name = 0;
    if (!GetVarint(in, gap) || !GetVarint(in, header) || !GetVarint(in, name)) return false;
    // Each header lies after the previous body start, each body after its header line, within
    // the file; no number can overflow past these bounds.
    if (gap > limit - previous || header == 0 || header > limit - previous - gap || (name >> 1) > in.size()) {
      return false;
    }
    CachedSection s;
    s.header_start = static_cast<int64_t>(previous + gap);
    s.body_start = static_cast<int64_t>(previous + gap + header);
    s.header_open = (name & 1) != 0;
    s.folded_name = in.substr(0, static_cast<size_t>(name >> 1));
    in.remove_prefix(s.folded_name.size());
    previous = static_cast<uint64_t>(s.body_start);
    if (on_section) (*on_section)(s);
  }
  return in.empty();
}

}  // namespace

std::string EncodeLayout(const LayoutHead& head, const std::function<CachedSection(size_t)>& section) {
  std::string out;
  // Room for sections of names of up to 32 bytes and offsets of up to four bytes each.
  out.reserve(kMagic.size() + 8 * (kHeadWords + 1) + 40 * static_cast<size_t>(head.section_count));
  out += kMagic;
  const LayoutStamp& stamp = head.stamp;
  for (uint64_t v : {stamp.dev, stamp.ino, static_cast<uint64_t>(stamp.size), static_cast<uint64_t>(stamp.mtime_sec),
                     static_cast<uint64_t>(stamp.mtime_nsec), static_cast<uint64_t>(stamp.ctime_sec),
                     static_cast<uint64_t>(stamp.ctime_nsec)}) {
    Put(out, v);
  }
  Put(out, head.section_count);
  int64_t previous = 0;
  for (size_t i = 0; i < head.section_count; ++i) {
    const CachedSection s = section(i);
    char numbers[30];
    size_t n = PutVarint(numbers, static_cast<uint64_t>(s.header_start - previous));
    n += PutVarint(numbers + n, static_cast<uint64_t>(s.body_start - s.header_start));
    n += PutVarint(numbers + n, (uint64_t{s.folded_name.size()} << 1) | (s.header_open ? 1 : 0));
    out.append(numbers, n);
    out += s.folded_name;
    previous = s.body_start;
  }
  Put(out, CheckSum(out));
  return out;
}

std::optional<LayoutHead> DecodeLayoutHead(std::string_view bytes) {
  if (bytes.size() < kMagic.size() + 8 * (kHeadWords + 1) || !bytes.starts_with(kMagic)) return std::nullopt;
  std::string_view tail = bytes.substr(bytes.size() - 8);
  if (Get(tail) != CheckSum(bytes.substr(0, bytes.size() - 8))) return std::nullopt;
  std::string_view in = bytes.substr(kMagic.size());
  uint64_t v[kHeadWords];
  for (uint64_t& x : v) x = Get(in);
  LayoutHead head;
  head.stamp = {v[0], v[1], static_cast<int64_t>(v[2]), static_cast<int64_t>(v[3]), static_cast<int64_t>(v[4]),
                static_cast<int64_t>(v[5]), static_cast<int64_t>(v[6])};
  head.section_count = v[7];
  const size_t records = bytes.size() - kMagic.size() - 8 * (kHeadWords + 1);
  // Each section takes at least 3 bytes.
  if (head.stamp.size < 0 || head.section_count > records / 3) return std::nullopt;
  return head;
}

bool DecodeLayoutSections(std::string_view bytes, const LayoutHead& head,
                          const std::function<void(const CachedSection&)>& on_section) {
  const std::string_view in = bytes.substr(kMagic.size() + 8 * kHeadWords, bytes.size() - kMagic.size() - 8 * (kHeadWords + 1));
  return WalkSections(in, head.section_count, head.stamp.size, on_section ? &on_section : nullptr);
}

std::optional<LayoutHead> DecodeLayout(std::string_view bytes,
                                       const std::function<void(const CachedSection&)>& on_section) {
  auto head = DecodeLayoutHead(bytes);
  if (!head || !DecodeLayoutSections(bytes, *head, on_section)) return std::nullopt;
  return head;
}

std::optional<ReadCache> ReadLayoutCache(FileSystem& fs, const std::string& path, const LayoutStamp& stamp) {
  auto bytes = ReadAll(fs, LayoutCachePath(path));
  if (!bytes) return std::nullopt;
  auto head = DecodeLayoutHead(*bytes);
  if (!head || !(head->stamp == stamp) || head->section_count == 0) return std::nullopt;
  return ReadCache{std::move(*bytes), *head};
}

void WriteLayoutCache(FileSystem& fs, const std::string& path, std::string_view bytes) {
  auto out = fs.Open(LayoutCachePath(path), kOpenWrite | kOpenCreate);
  if (!out) return;
  auto old = (*out)->Info();
  if (!(*out)->WriteAt(bytes, 0) || !old ||
      (old->size > static_cast<int64_t>(bytes.size()) && !(*out)->Truncate(static_cast<int64_t>(bytes.size())))) {
    (void)(*out)->Truncate(0);
  }
  (void)(*out)->Close();
}

}  // namespace brivel::ini

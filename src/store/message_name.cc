#include "store/message_name.h"


namespace brivel {

namespace {

constexpr size_t kSignificantDigits = 15;

bool AllDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> NextTimeStampName(std::string_view name, char decimal_separator) {
  size_t sep_pos = 0;
  while (sep_pos < name.size() && name[sep_pos] >= '0' && name[sep_pos] <= '9') ++sep_pos;
  std::string_view whole = name.substr(0, sep_pos);
  std::string_view fraction;
  char separator = decimal_separator;
  if (sep_pos < name.size()) {
    separator = name[sep_pos];
    fraction = name.substr(sep_pos + 1);
    if (fraction.empty() || !AllDigits(fraction)) return std::nullopt;
  }
  if (whole.empty()) return std::nullopt;

  // All digits, the fraction padded to the last place the format can show. Leading zeros are not
  // significant, so they widen the room.
  std::string digits(whole);
  digits += fraction;
  size_t leading_zeros = 0;
  while (leading_zeros < digits.size() && digits[leading_zeros] == '0') ++leading_zeros;
  const size_t shown = leading_zeros + kSignificantDigits;
  if (digits.size() < shown) digits.append(shown - digits.size(), '0');
  size_t whole_len = whole.size();

  // Add one in the last place.
  size_t i = digits.size();
  while (i > 0 && digits[i - 1] == '9') digits[--i] = '0';
  if (i == 0) {
    digits.insert(digits.begin(), '1');
    ++whole_len;
    // One more whole digit leaves one fraction digit less; it is a zero after the carry.
    if (digits.size() > whole_len && digits.size() - leading_zeros > kSignificantDigits) digits.pop_back();
  } else {
    ++digits[i - 1];
  }

  std::string out = digits.substr(0, whole_len);
  std::string frac = digits.substr(whole_len);
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  if (!frac.empty()) {
    out += separator;
    out += frac;
  }
  return out;
}

std::optional<ClaimedFile> ClaimMessageFile(FileSystem& fs, NewFileLog* new_files, const std::string& store_dir,
                                            const std::string& stamp,
                                            char decimal_separator,
                                            const std::function<bool(const std::string&)>& in_use,
                                            std::string* error, int max_attempts) {
  std::string candidate = stamp;
  for (int attempt = 0; attempt < max_attempts; ++attempt) {
    std::string name = candidate + ".txt";
    std::string path = store_dir + "\\" + name;
    if (!in_use || !in_use(name)) {
      // The name of a new clock reading that the index does not know is taken only by what a run
      // cut off left behind: it needs no look before it is announced.
      auto file = CreateNewFile(fs, new_files, path, /*look_first=*/false);
      if (file) return ClaimedFile{std::move(name), std::move(path), std::move(*file)};
      if (file.error().kind() != FsKind::kExists) {
        if (error) *error = file.error().Text();
        return std::nullopt;
      }
    }
    auto next = NextTimeStampName(candidate, decimal_separator);
    if (!next) {
      if (error) *error = "not a time-stamp name: " + candidate;
      return std::nullopt;
    }
    candidate = std::move(*next);
  }
  if (error) *error = "no free message file name after " + stamp;
  return std::nullopt;
}

}  // namespace brivel

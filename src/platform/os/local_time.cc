#include "platform/os/local_time.h"

#include <langinfo.h>
#include <locale.h>
#include <time.h>

#include <charconv>
#include <cstdio>

namespace brivel {

LocalTime ToLocalTime(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  auto since_epoch = when.time_since_epoch();
  auto secs = duration_cast<seconds>(since_epoch);
  auto ms = duration_cast<milliseconds>(since_epoch - secs).count();
  if (ms < 0) {
    ms += 1000;
    secs -= seconds(1);
  }
  time_t raw = static_cast<time_t>(secs.count());
  struct tm tm_local {};
  localtime_r(&raw, &tm_local);
  LocalTime t;
  t.year = tm_local.tm_year + 1900;
  t.month = tm_local.tm_mon + 1;
  t.day = tm_local.tm_mday;
  t.hour = tm_local.tm_hour;
  t.minute = tm_local.tm_min;
  t.second = tm_local.tm_sec > 59 ? 59 : tm_local.tm_sec;
  t.millisecond = static_cast<int>(ms);
  return t;
}

std::string LogStamp(const LocalTime& t) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d\t", t.year, t.month, t.day, t.hour,
                t.minute);
  return buffer;
}

namespace {

// Days from 1970-01-01 to the civil date (proleptic Gregorian calendar).
long long DaysFromCivil(long long y, unsigned m, unsigned d) {
  y -= m <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

}  // namespace

double DayCount(const LocalTime& t) {
  static const long long epoch_1899 = DaysFromCivil(1899, 12, 30);
  long long days = DaysFromCivil(t.year, static_cast<unsigned>(t.month), static_cast<unsigned>(t.day)) -
                   epoch_1899;
  double ms_of_day = ((t.hour * 60.0 + t.minute) * 60.0 + t.second) * 1000.0 + t.millisecond;
  return static_cast<double>(days) + ms_of_day / 86400000.0;
}

std::string FormatDayCount(double day_count, char decimal_separator) {
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, day_count, std::chars_format::general, 15);
  std::string text(buffer, result.ptr);
  if (text.find('e') != std::string::npos) {
    // Only outside any clock's range; write it out in fixed notation then.
    result = std::to_chars(buffer, buffer + sizeof buffer, day_count, std::chars_format::fixed, 0);
    text.assign(buffer, result.ptr);
  }
  for (char& c : text) {
    if (c == '.') c = decimal_separator;
  }
  return text;
}

char LocaleDecimalSeparator() {
  static const char separator = [] {
    locale_t user = newlocale(LC_NUMERIC_MASK, "", static_cast<locale_t>(0));
    if (user == static_cast<locale_t>(0)) return '.';
    const char* radix = nl_langinfo_l(RADIXCHAR, user);
    char c = (radix && radix[0] && !radix[1]) ? radix[0] : '.';
    freelocale(user);
    return c;
  }();
  return separator;
}

std::string TimeStampName(const LocalTime& t) {
  return FormatDayCount(DayCount(t), LocaleDecimalSeparator());
}

}  // namespace brivel

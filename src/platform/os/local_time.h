#pragma once

#include <chrono>
#include <string>

namespace brivel {

// A reading of the local clock (TZ respected), broken down.
struct LocalTime {
  int year = 1899, month = 12, day = 30;  // month 1-12, day 1-31
  int hour = 0, minute = 0, second = 0, millisecond = 0;
};

LocalTime ToLocalTime(std::chrono::system_clock::time_point when);
inline LocalTime LocalNow() { return ToLocalTime(std::chrono::system_clock::now()); }

// The stamp that starts a log entry: "YYYY-MM-DD hh:mm" and a tab.
std::string LogStamp(const LocalTime& t);

// Days since 30 December 1899 00:00, with the part of the day passed as the fraction.
double DayCount(const LocalTime& t);

// A day count in general format: at most 15 significant digits, trailing zeros dropped, no
// exponent, with `decimal_separator` before the fraction (none when the fraction is zero).
std::string FormatDayCount(double day_count, char decimal_separator);

// The decimal separator of the user's numeric locale (LC_ALL, LC_NUMERIC, LANG); "." when the
// locale is unknown or not installed. Read once.
char LocaleDecimalSeparator();

// The time-stamp name of `t` (without extension), as message and attachment files are named.
std::string TimeStampName(const LocalTime& t);

}  // namespace brivel

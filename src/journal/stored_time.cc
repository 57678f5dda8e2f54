/*
 * Checks stored times and folder-name dates against a fixed shape and the calendar, and reprints
 * them for the meeting list. Shaped and Field read the digits and DaysIn checks the day of the
 * month. DaysFromCivil turns a date into days since 1970, used only so StoredTimeWholeSeconds can
 * recognise the zero time whatever its offset.
 */
#include "journal/stored_time.h"

#include <cstdint>

#include <fmt/format.h>

namespace journal {

namespace {

// True when s matches the pattern, 'd' standing for one ASCII digit.
bool Shaped(std::string_view s, std::string_view pattern) {
  if (s.size() < pattern.size()) return false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    bool digit = s[i] >= '0' && s[i] <= '9';
    if (pattern[i] == 'd' ? !digit : s[i] != pattern[i]) return false;
  }
  return true;
}

// The number written by n digits at s[pos] (already checked to be digits).
int Field(std::string_view s, size_t pos, size_t n) {
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) v = v * 10 + (s[i] - '0');
  return v;
}

bool Leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysIn(int y, int m) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // m must be 1 to 12: callers test the month first, and short-circuiting keeps DaysIn from ever
  // seeing a bad one.
  return m == 2 && Leap(y) ? 29 : kDays[m - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Years are counted from March so that a leap day ends its year. For 1970-01-01, y becomes 1969,
  // doy 306 and doe 135080, giving 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

}  // namespace

std::optional<std::string> StoredTimeWholeSeconds(std::string_view s) {
  // At least twenty bytes, so s[19] can be read before the zone is known.
  if (s.size() < 20 || !Shaped(s, "dddd-dd-ddTdd:dd:dd")) return std::nullopt;
  int y = Field(s, 0, 4), mo = Field(s, 5, 2), d = Field(s, 8, 2);
  int h = Field(s, 11, 2), mi = Field(s, 14, 2), se = Field(s, 17, 2);
  if (mo < 1 || mo > 12 || d < 1 || d > DaysIn(y, mo) || h > 23 || mi > 59 || se > 59)
    return std::nullopt;
  size_t p = 19;
  bool fraction = false;
  if (s[p] == '.') {
    size_t start = ++p;
    while (p < s.size() && s[p] >= '0' && s[p] <= '9') {
      // The fraction is dropped, not rounded; it only keeps a time like 0001-01-01T00:00:00.5Z
      // from counting as the zero time.
      fraction = fraction || s[p] != '0';
      ++p;
    }
    if (p == start) return std::nullopt;
  }
  int offset = 0;  // seconds east of UTC
  std::string zone;
  if (p + 1 == s.size() && s[p] == 'Z') {
    zone = "Z";
  } else if (p + 6 == s.size() && (s[p] == '+' || s[p] == '-') &&
             Shaped(s.substr(p + 1), "dd:dd")) {
    int oh = Field(s, p + 1, 2), om = Field(s, p + 4, 2);
    if (oh > 23 || om > 59) return std::nullopt;
    offset = (oh * 3600 + om * 60) * (s[p] == '-' ? -1 : 1);
    zone = offset == 0 ? "Z" : std::string(s.substr(p, 6));
  } else {
    return std::nullopt;
  }
  int64_t instant = DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + se - offset;
  // The zero time is matched as an instant, so 0001-01-01T03:00:00+03:00 gives "" too.
  if (!fraction && instant == DaysFromCivil(1, 1, 1) * 86400) return std::string();
  return fmt::format("{}{}", s.substr(0, 19), zone);
}

std::string MeetingDateFromName(std::string_view name) {
  if (!Shaped(name, "dddd-dd-dd_dd-dd")) return {};
  int y = Field(name, 0, 4), mo = Field(name, 5, 2), d = Field(name, 8, 2);
  int h = Field(name, 11, 2), mi = Field(name, 14, 2);
  if (mo < 1 || mo > 12 || d < 1 || d > DaysIn(y, mo) || h > 23 || mi > 59) return {};
  return fmt::format("{}T{}:{}", name.substr(0, 10), name.substr(11, 2), name.substr(14, 2));
}

}  // namespace journal

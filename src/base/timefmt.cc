/*
 * Converts SysTime to and from RFC 3339 text, and formats it with strftime, in the local zone.
 * ToLocal splits a time into broken-down local time and a nanosecond remainder for both Format and
 * FormatLocal; the offset comes from tm_gmtoff, so output follows the zone the C library has
 * loaded. ParseRFC3339 checks a fixed layout position by position, converts the fields with timegm
 * and subtracts the offset.
 */
#include "base/timefmt.h"

#include "base/quote.h"

#include <fmt/format.h>

#include <cstdlib>
#include <ctime>

namespace base {

namespace {

// Local calendar fields, plus the part of a second that std::tm cannot hold.
struct Split {
  std::tm tm;
  long nanos;
};

Split ToLocal(SysTime t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  long long secs = ns / 1000000000;
  long nanos = static_cast<long>(ns % 1000000000);
  // Division truncates toward zero, so a time before the epoch leaves a negative remainder: -1.5 s
  // gives secs -1 and nanos -500000000, corrected here to secs -2 and nanos 500000000.
  if (nanos < 0) {
    nanos += 1000000000;
    --secs;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  Split s{};
  localtime_r(&tt, &s.tm);
  s.nanos = nanos;
  return s;
}

std::string Format(SysTime t, bool withFraction) {
  Split s = ToLocal(t);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", s.tm.tm_year + 1900,
                                s.tm.tm_mon + 1, s.tm.tm_mday, s.tm.tm_hour, s.tm.tm_min,
                                s.tm.tm_sec);
  // A zero fraction writes no dot at all.
  if (withFraction && s.nanos != 0) {
    // Nine digits with leading zeros, then trailing zeros cut: 123400000 ns gives .1234.
    std::string frac = fmt::format("{:09}", s.nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  long off = s.tm.tm_gmtoff;
  // A zero offset prints Z, whatever the zone's name.
  if (off == 0) {
    out += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    off = std::labs(off);
    // The offset is in seconds: -12600 gives '-', 3 hours and 30 minutes, so -03:30.
    out += fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
  }
  return out;
}

// Reads exactly n decimal digits at pos into v; false when the text is too short or holds a
// non-digit.
bool Digits(std::string_view s, size_t pos, size_t n, int& v) {
  if (pos + n > s.size()) return false;
  v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

std::string FormatRFC3339Nano(SysTime t) { return Format(t, true); }
std::string FormatRFC3339(SysTime t) { return Format(t, false); }

Result<SysTime> ParseRFC3339(std::string_view s) {
  auto bad = [&] { return Error::New(fmt::format("время {}: не RFC 3339", Quote(s))); };
  int y, mo, d, h, mi, se;
  // Digits checks its own bounds, and the size check comes before any direct index, so s[4]
  // through s[18] are read only when the text is long enough.
  if (!Digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !Digits(s, 5, 2, mo) || s[7] != '-' ||
      !Digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !Digits(s, 11, 2, h) ||
      s[13] != ':' || !Digits(s, 14, 2, mi) || s[16] != ':' || !Digits(s, 17, 2, se))
    return bad();
  // Only the range of each field is checked, not the length of the month; second 60 is allowed for
  // a leap second.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return bad();
  size_t p = 19;
  long nanos = 0;
  if (p < s.size() && s[p] == '.') {
    ++p;
    size_t start = p;
    long scale = 100000000;
    while (p < s.size() && s[p] >= '0' && s[p] <= '9') {
      // Each digit is weighted from 100000000 down, so .1234 gives 123400000 ns; digits after the
      // ninth are consumed but ignored.
      if (p - start < 9) nanos += (s[p] - '0') * scale, scale /= 10;
      ++p;
    }
    // A dot must be followed by at least one digit.
    if (p == start) return bad();
  }
  long offset = 0;
  if (p < s.size() && (s[p] == 'Z' || s[p] == 'z')) {
    ++p;
  } else if (p < s.size() && (s[p] == '+' || s[p] == '-')) {
    int oh, om;
    // The offset must be exactly ±hh:mm; the p + 3 check keeps s[p + 3] inside the text.
    if (!Digits(s, p + 1, 2, oh) || p + 3 >= s.size() || s[p + 3] != ':' || !Digits(s, p + 4, 2, om))
      return bad();
    // The offset is local time minus UTC, for example +03:00 is 10800 s, so subtracting it below
    // gives UTC.
    offset = (oh * 3600L + om * 60L) * (s[p] == '-' ? -1 : 1);
    p += 6;
  } else {
    return bad();
  }
  // Nothing may follow the offset.
  if (p != s.size()) return bad();
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = se;
  // timegm reads the fields as UTC, so only the text's own offset has to be removed.
  long long secs = static_cast<long long>(timegm(&tm)) - offset;
  return SysTime(std::chrono::duration_cast<SysTime::duration>(std::chrono::seconds(secs) +
                                                              std::chrono::nanoseconds(nanos)));
}

std::string FormatLocal(SysTime t, const char* strftimeFormat) {
  Split s = ToLocal(t);
  char buf[128];
  // strftime returns 0 when the output does not fit in 128 bytes, and the result is then empty.
  size_t n = std::strftime(buf, sizeof buf, strftimeFormat, &s.tm);
  return std::string(buf, n);
}

}  // namespace base

// Time as text.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/result.h"

namespace base {

using SysTime = std::chrono::system_clock::time_point;

// RFC 3339 with the local offset ("+03:00", "Z" when the offset is zero) and
// the fractional seconds trimmed of trailing zeros (none when whole):
// 2026-12-14T08:15:56.1234+03:00.
std::string FormatRFC3339Nano(SysTime t);
// The same, without fractional seconds.
std::string FormatRFC3339(SysTime t);
// Reads RFC 3339 text with an optional fraction of up to nine digits and a
// "Z" or ±hh:mm offset.
Result<SysTime> ParseRFC3339(std::string_view s);

// Local broken-down time of t, and a strftime-style format of it.
std::string FormatLocal(SysTime t, const char* strftimeFormat);

}  // namespace base

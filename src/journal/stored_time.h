// Times of a meeting as its folder name and its manifest carry them,
// printed for the meeting list.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace journal {

// Reads an RFC 3339 time (YYYY-MM-DDTHH:MM:SS, optional fraction, "Z" or
// ±hh:mm) and prints it again with whole seconds and the offset it was
// stored with ("Z" for a zero offset). The zero time (0001-01-01T00:00:00Z,
// the value an unset time is stored as) gives "". nullopt when the text is
// not a valid time: wrong shape, or a field out of range for its calendar.
std::optional<std::string> StoredTimeWholeSeconds(std::string_view s);

// "2024-05-17T14:30" when the first 16 bytes of a folder name are a valid
// date and time written as 2024-05-17_14-30; "" otherwise.
std::string MeetingDateFromName(std::string_view name);

}  // namespace journal

// `rechevik import FILE [--split]`: hands a file to the running program,
// which turns it into a meeting.
#pragma once

#include <string>
#include <string_view>

namespace app {

// Every byte but the unreserved ones of RFC 3986 as %XX: a file name as
// one query value.
std::string QueryEscape(std::string_view s);

// Sends the file to the program listening at `addr` ("host:port") as
// POST /api/import, streamed from disk, and tells the user the outcome on
// standard output or standard error. Returns the exit status: 0 accepted,
// 1 refused or failed, 3 the program is not running.
int SendImport(const std::string& addr, const std::string& file, bool split);

// The same at the address of the configuration in the working folder.
int ImportCommand(const std::string& file, bool split);

}  // namespace app

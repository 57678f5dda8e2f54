// Plain-text error answers, shared by every route of the web interface.
#pragma once

#include <string_view>

namespace httplib {
struct Response;
}

namespace handler {

// Answers with status and the message followed by a line feed, as
// "text/plain; charset=utf-8" with "X-Content-Type-Options: nosniff".
void WriteError(httplib::Response& res, std::string_view message, int status);

// The usual answer for anything that is not there.
void NotFound(httplib::Response& res);

}  // namespace handler

/*
 * Builds the plain-text error answers: the status, the message with a line feed added, and a
 * nosniff header so browsers keep the declared type.
 */
#include "handler/http_error.h"

#include <httplib.h>

#include <string>

namespace handler {

void WriteError(httplib::Response& res, std::string_view message, int status) {
  res.status = status;
  std::string body(message);
  body += '\n';
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content(std::move(body), "text/plain; charset=utf-8");
}

void NotFound(httplib::Response& res) { WriteError(res, "404 page not found", 404); }

}  // namespace handler

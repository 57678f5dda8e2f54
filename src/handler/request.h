// Request checks and answers shared by the routes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace httplib {
struct Request;
struct Response;
class ContentReader;
}  // namespace httplib

namespace handler {

// The request may have come from the page itself: no cross-site fetch
// metadata, and an Origin (when present) whose host and port equal Host.
bool sameOriginRequest(const httplib::Request& req);

// Host names this machine's loopback listener on `port`.
bool LoopbackHost(std::string_view host, int port);

// The request body, read once, with a size limit.
class Body {
 public:
  Body(const httplib::Request& req, const httplib::ContentReader* reader) : req_(req), reader_(reader) {}

  enum class Status { kOK, kTooLarge, kFailed };
  // Reads the whole body; more than `limit` bytes is kTooLarge.
  Status Read(size_t limit, std::string& out);
  // Hands the whole body to `sink` piece by piece as it arrives; more than
  // `limit` bytes is kTooLarge, a sink returning false kFailed.
  Status Stream(uint64_t limit, const std::function<bool(const char* data, size_t len)>& sink);
  // Reads and drops whatever is left, up to `limit` bytes, so the
  // connection stays usable; a longer rest is left unread and Broken.
  void Drain(size_t limit);
  // Whether a route has read the body (or Drain has dropped it).
  bool Consumed() const { return consumed_ || reader_ == nullptr; }
  // True when the rest of the body could not be read or dropped.
  bool Broken() const { return broken_; }

 private:
  const httplib::Request& req_;
  const httplib::ContentReader* reader_;
  bool consumed_ = false;
  bool broken_ = false;
};

// A JSON answer: status 200 unless given, the text plus a line feed.
void WriteJSON(httplib::Response& res, std::string_view json, int status = 200);

// Reads a request record: the body must be a JSON object (a JSON null
// counts as an empty one). Members absent or null keep their defaults;
// a member of the wrong type fails, unknown members are ignored.
class JSONRecord {
 public:
  bool Parse(std::string_view body);
  bool Text(const char* key, std::string& out) const;
  bool Int(const char* key, int64_t& out) const;
  bool Bool(const char* key, bool& out) const;
  // Present with a value other than null.
  bool Has(const char* key) const;

 private:
  nlohmann::json j_;
};

// A Content-Disposition value: `type` ("attachment" or "inline") with the
// name twice, as an ASCII fallback in quotes (other bytes, quotes and
// backslashes become "_") and as filename*=UTF-8'' with the exact name.
std::string ContentDisposition(std::string_view type, std::string_view filename);

// Trims ASCII white space at both ends.
std::string_view TrimSpace(std::string_view s);

}  // namespace handler

/*
 * Request helpers shared by the routes: origin and loopback host checks, one-shot body reading,
 * JSON answers and record parsing, trimming and Content-Disposition values. Body reads either the
 * request's buffered body or, when a ContentReader was given, the incoming stream. The first Read,
 * Stream or Drain marks it consumed so any later read fails, and a stream cut short by the limit
 * or by the sink marks it broken. JSONRecord parses once, then answers queries per member that
 * leave the output untouched for absent or null members.
 */
#include "handler/request.h"

#include <httplib.h>
#include <fmt/format.h>
#include <strings.h>

#include <cctype>

namespace handler {

namespace {

// The host-and-port part of a URL such as "http://127.0.0.1:8788/x";
// false when the text is not a URL at all.
bool URLHost(std::string_view url, std::string& host) {
  // Control characters, space and DEL anywhere make the Origin unusable.
  for (char c : url) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  }
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) {
    // Like "null": a URL with no host.
    if (!url.empty() && url.front() == ':') return false;
    host.clear();
    return true;
  }
  std::string_view rest = url.substr(scheme + 3);
  // Only the authority is kept: path, query and fragment are cut off.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  for (char c : rest) {
    // A percent-escaped host is refused rather than decoded.
    if (c == '%') return false;
  }
  host = std::string(rest);
  return true;
}

}  // namespace

bool sameOriginRequest(const httplib::Request& req) {
  if (req.has_header("Sec-Fetch-Site")) {
    std::string site = req.get_header_value("Sec-Fetch-Site");
    if (site != "same-origin" && site != "none") return false;
  }
  std::string origin = req.get_header_value("Origin");
  if (origin.empty()) return true;
  std::string host;
  if (!URLHost(origin, host)) return false;
  return host == req.get_header_value("Host");
}

// A bracketed IPv6 name keeps its brackets, any other host splits at its last colon, and localhost
// matches in any case.
bool LoopbackHost(std::string_view host, int port) {
  std::string_view name = host;
  std::string_view portText;
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    name = host.substr(0, close + 1);
    std::string_view after = host.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      portText = after.substr(1);
    }
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
    portText = host.substr(colon + 1);
  }
  bool loopback = name == "127.0.0.1" || name == "[::1]" ||
                  (name.size() == 9 && strncasecmp(name.data(), "localhost", 9) == 0);
  if (!loopback) return false;
  // With no port only 80 matches, and a bare trailing colon as in "localhost:" is refused.
  if (portText.empty()) return port == 80 && host.back() != ':';
  return portText == std::to_string(port);
}

Body::Status Body::Read(size_t limit, std::string& out) {
  out.clear();
  // A second read of the same body always fails, even if the first one succeeded.
  if (consumed_) return Status::kFailed;
  consumed_ = true;
  if (reader_ == nullptr) {
    if (req_.body.size() > limit) return Status::kTooLarge;
    out = req_.body;
    return Status::kOK;
  }
  bool tooLarge = false;
  // Streaming stops as soon as the total would pass the limit: with limit 10 and chunks of 6 and
  // 6, the second chunk is refused and nothing is kept.
  bool ok = (*reader_)([&](const char* data, size_t len) {
    if (out.size() + len > limit) {
      tooLarge = true;
      return false;
    }
    out.append(data, len);
    return true;
  });
  if (tooLarge) {
    broken_ = true;
    out.clear();
    return Status::kTooLarge;
  }
  if (!ok) {
    broken_ = true;
    out.clear();
    return Status::kFailed;
  }
  return Status::kOK;
}

Body::Status Body::Stream(uint64_t limit, const std::function<bool(const char*, size_t)>& sink) {
  if (consumed_) return Status::kFailed;
  consumed_ = true;
  if (reader_ == nullptr) {
    if (req_.body.size() > limit) return Status::kTooLarge;
    // An empty buffered body never calls the sink and still counts as kOK.
    return req_.body.empty() || sink(req_.body.data(), req_.body.size()) ? Status::kOK : Status::kFailed;
  }
  uint64_t seen = 0;
  bool tooLarge = false;
  bool ok = (*reader_)([&](const char* data, size_t len) {
    // Here the chunk that crosses the limit is counted before it is refused, and the sink has
    // already seen every earlier chunk.
    seen += len;
    if (seen > limit) {
      tooLarge = true;
      return false;
    }
    return sink(data, len);
  });
  if (ok) return Status::kOK;
  broken_ = true;
  return tooLarge ? Status::kTooLarge : Status::kFailed;
}

void Body::Drain(size_t limit) {
  // A buffered body needs no draining; Consumed already reports it as read.
  if (consumed_ || reader_ == nullptr) return;
  consumed_ = true;
  size_t dropped = 0;
  bool ok = (*reader_)([&](const char*, size_t len) {
    dropped += len;
    // Returning false past the limit stops reading, which leaves the body Broken.
    return dropped <= limit;
  });
  if (!ok) broken_ = true;
}

void WriteJSON(httplib::Response& res, std::string_view json, int status) {
  res.status = status;
  std::string body(json);
  body += '\n';
  res.set_content(std::move(body), "application/json; charset=utf-8");
}

bool JSONRecord::Parse(std::string_view body) {
  try {
    j_ = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception&) {
    return false;
  }
  // A JSON null becomes an empty object; arrays, numbers and strings fail on the next line.
  if (j_.is_null()) j_ = nlohmann::json::object();
  return j_.is_object();
}

bool JSONRecord::Has(const char* key) const { return j_.contains(key) && !j_.at(key).is_null(); }

bool JSONRecord::Text(const char* key, std::string& out) const {
  if (!Has(key)) return true;
  if (!j_.at(key).is_string()) return false;
  out = j_.at(key).get<std::string>();
  return true;
}

bool JSONRecord::Int(const char* key, int64_t& out) const {
  if (!Has(key)) return true;
  if (!j_.at(key).is_number_integer()) return false;
  // Unsigned values above INT64_MAX fail instead of wrapping, and 1.5 or 1.0 already failed the
  // integer test above.
  if (j_.at(key).is_number_unsigned() && j_.at(key).get<uint64_t>() > uint64_t(INT64_MAX)) return false;
  out = j_.at(key).get<int64_t>();
  return true;
}

bool JSONRecord::Bool(const char* key, bool& out) const {
  if (!Has(key)) return true;
  if (!j_.at(key).is_boolean()) return false;
  out = j_.at(key).get<bool>();
  return true;
}

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace handler

namespace handler {

std::string ContentDisposition(std::string_view type, std::string_view filename) {
  std::string ascii, encoded;
  for (unsigned char ch : filename) {
    bool printable = ch >= 0x20 && ch < 0x7f;
    // For "my \"file\".txt" the fallback is "my _file_.txt" while the encoded form holds %20 and
    // %22.
    ascii += printable && ch != '"' && ch != '\\' ? static_cast<char>(ch) : '_';
    // RFC 5987 attr-char, everything else percent-encoded.
    if (std::isalnum(ch) || std::string_view("!#$&+-.^_`|~").find(static_cast<char>(ch)) != std::string_view::npos) {
      encoded += static_cast<char>(ch);
    } else {
      encoded += fmt::format("%{:02X}", ch);
    }
  }
  return fmt::format("{}; filename=\"{}\"; filename*=UTF-8''{}", type, ascii, encoded);
}

}  // namespace handler

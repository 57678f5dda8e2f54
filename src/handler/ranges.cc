/*
 * Answers file and in-memory bodies with HTTP byte ranges. ParseRange reads one Range value into a
 * span. answerHead turns that result into the status and headers, and writes the whole 416 answer
 * itself. ServeFile and ServeBody then send only the span; the file's bytes are read by pread as
 * the server asks for them.
 */
#include "handler/ranges.h"

#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>

#include <fmt/format.h>

#include "handler/http_error.h"

namespace handler {

namespace {

// Only digits pass, and a value beyond 64 bits fails in from_chars.
bool parseNumber(std::string_view s, uint64_t& out) {
  if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Status, Content-Range and Accept-Ranges for `ask`; false when the answer
// is complete (416).
bool answerHead(const httplib::Request& req, httplib::Response& res, uint64_t size, ByteSpan& span) {
  res.set_header("Accept-Ranges", "bytes");
  span = {0, size};
  RangeAsk ask = RangeAsk::kWhole;
  // A range only narrows what GET (and HEAD) would send.
  if (req.method == "GET" || req.method == "HEAD") ask = ParseRange(req.get_header_value("Range"), size, span);
  switch (ask) {
    case RangeAsk::kUnsatisfiable:
      WriteError(res, "запрошенный диапазон за концом файла", 416);
      res.set_header("Content-Range", fmt::format("bytes */{}", size));
      return false;
    case RangeAsk::kPart:
      res.status = 206;
      // The last byte in Content-Range is inclusive: a span of first 100 and length 50 in 1000
      // bytes gives "bytes 100-149/1000".
      res.set_header("Content-Range", fmt::format("bytes {}-{}/{}", span.first, span.first + span.length - 1, size));
      return true;
    case RangeAsk::kWhole:
      span = {0, size};
      res.status = 200;
      return true;
  }
  return true;
}

}  // namespace

// The unit is matched without regard to case. With size 1000, "bytes=-200" gives {800,200},
// "bytes=500-" gives {500,500} and "bytes=900-2000" is clipped to {900,100}. "bytes=1000-" is
// unsatisfiable, while "bytes=5-3" and "bytes=0-1,5-6" fall back to the whole body.
RangeAsk ParseRange(std::string_view header, uint64_t size, ByteSpan& part) {
  header = trim(header);
  constexpr std::string_view kUnit = "bytes=";
  if (header.size() < kUnit.size()) return RangeAsk::kWhole;
  for (size_t i = 0; i < kUnit.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(header[i])) != kUnit[i]) return RangeAsk::kWhole;
  }
  std::string_view spec = trim(header.substr(kUnit.size()));
  if (spec.find(',') != std::string_view::npos) return RangeAsk::kWhole;
  size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return RangeAsk::kWhole;
  std::string_view a = trim(spec.substr(0, dash)), b = trim(spec.substr(dash + 1));
  uint64_t first = 0, last = 0;
  if (a.empty()) {
    // The last b bytes.
    if (!parseNumber(b, last)) return RangeAsk::kWhole;
    // A suffix of zero bytes, or any suffix of an empty body, cannot be met.
    if (last == 0 || size == 0) return RangeAsk::kUnsatisfiable;
    uint64_t n = std::min(last, size);
    part = {size - n, n};
    return RangeAsk::kPart;
  }
  if (!parseNumber(a, first)) return RangeAsk::kWhole;
  if (b.empty()) {
    last = UINT64_MAX;
  } else if (!parseNumber(b, last) || last < first) {
    return RangeAsk::kWhole;
  }
  if (first >= size) return RangeAsk::kUnsatisfiable;
  last = std::min(last, size - 1);
  part = {first, last - first + 1};
  return RangeAsk::kPart;
}

void ServeFile(const httplib::Request& req, httplib::Response& res, std::shared_ptr<base::UniqueFd> fd,
               uint64_t size, const std::string& type) {
  ByteSpan span;
  if (!answerHead(req, res, size, span)) return;
  // An empty file or body gets an empty answer, with no content provider.
  if (span.length == 0) {
    res.set_content("", type);
    return;
  }
  // The server may call the provider many times. Each call reads at most 64 KiB at the span's
  // start plus the server's offset within the span. The captured shared_ptr keeps the file open
  // until the last call.
  res.set_content_provider(span.length, type, [fd, first = span.first](size_t offset, size_t length, httplib::DataSink& sink) {
    char buf[65536];
    ssize_t n;
    do {
      n = ::pread(fd->get(), buf, std::min(length, sizeof buf), static_cast<off_t>(first + offset));
    } while (n < 0 && errno == EINTR);
    // Shorter than it was: the promised length cannot be kept.
    if (n <= 0) return false;
    return sink.write(buf, static_cast<size_t>(n));
  });
}

void ServeBody(const httplib::Request& req, httplib::Response& res, std::string body, const std::string& type) {
  ByteSpan span;
  if (!answerHead(req, res, body.size(), span)) return;
  // Only a part smaller than the body is copied out.
  if (span.length != body.size()) body = body.substr(span.first, span.length);
  res.set_content(std::move(body), type);
}

}  // namespace handler

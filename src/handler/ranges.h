// Byte ranges of file answers: "Range: bytes=..." asked by players that
// seek, answered with 206 and Content-Range, or 416.
//
// Only a single range is answered in part. Several ranges, another unit or
// a value that does not parse get the whole file (a server may always do
// that); a range that starts past the end is unsatisfiable. (Over the wire
// the server library refuses a value it cannot parse with a bare 416
// before any route runs.)
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/unique_fd.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace handler {

struct ByteSpan {
  uint64_t first = 0;
  uint64_t length = 0;
  bool operator==(const ByteSpan&) const = default;
};

enum class RangeAsk { kWhole, kPart, kUnsatisfiable };

// What a Range header value asks of a body of `size` bytes; `part` is set
// for kPart. An empty header asks for the whole body.
RangeAsk ParseRange(std::string_view header, uint64_t size, ByteSpan& part);

// Answers with the bytes of `fd` (open for reading, `size` bytes long) as
// `type`: the whole file with its Content-Length, or the asked part with
// 206, or 416. Bytes are read as they are sent; a file cut shorter in the
// meantime ends the connection early.
void ServeFile(const httplib::Request& req, httplib::Response& res, std::shared_ptr<base::UniqueFd> fd,
               uint64_t size, const std::string& type);

// The same for bytes held in memory.
void ServeBody(const httplib::Request& req, httplib::Response& res, std::string body, const std::string& type);

}  // namespace handler

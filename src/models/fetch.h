// One HTTP GET of a model file into an open file, over libcurl.
//
// Connections are direct (no proxy), redirects are followed, and there is no
// overall time limit: a body of any length may take as long as it needs
// while data keeps arriving. What is bounded is each silence: setting up the
// connection (TLS included), waiting for the response headers, and any gap
// in the body.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "base/error.h"

namespace models {

// The body went silent for longer than the idle limit.
extern const base::Error ErrIdle;  // "тишина в потоке"
// The body grew beyond maxBytes.
extern const base::Error ErrTooLarge;  // "файл больше, чем ожидалось"

struct FetchLimits {
  std::chrono::milliseconds connect{5000};  // dial and TLS handshake
  std::chrono::milliseconds headers{5000};  // request sent → headers in
  std::chrono::milliseconds idle{15000};    // longest gap in the body
  int64_t maxBytes = 0;                     // longest body; 0: any
};

// Why a transfer failed, in the words a user can act on.
enum class Cause {
  kNone,
  kOffline,  // the host's name did not resolve: no network, or a wrong address
  kRefused,  // no connection: refused, or the host cannot be reached
  kTimeout,  // the connection, the headers or the body went silent too long
  kHttp,     // the server answered with a status other than 200
  kDigest,   // the bytes are not the catalog's (wrong digest, far too large)
  kNoSpace,  // the disk is full
  kOther,
};

// A stable name of the cause for the page ("offline", "refused", "timeout",
// "http", "digest", "no_space", "other"; "" for none).
std::string_view CauseKey(Cause c);
// The cause in Russian, for a user; `status` is the HTTP status of kHttp.
std::string CauseText(Cause c, long status);

// The cause of a libcurl result code (a CURLcode) that is not CURLE_OK.
Cause CauseOfCurlCode(int code);

struct FetchResult {
  long status = 0;  // final HTTP status; 0 when no response arrived
  base::Error err;  // transfer or write failure; "http %d" for status != 200
  Cause cause = Cause::kNone;
};

// GETs url and, for status 200, writes the body to fd, calling
// onProgress(total bytes written) after every write. Any other status leaves
// fd untouched.
FetchResult GetTo(const std::string& url, int fd, const FetchLimits& limits,
                  const std::function<void(int64_t)>& onProgress);

}  // namespace models

/*
 * Downloads one HTTP or HTTPS address into an open descriptor with libcurl's easy interface. GetTo
 * fills a Transfer that three callbacks share during curl_easy_perform: OnHeader notes when a 200
 * header block has ended, OnBody writes chunks under a byte limit, and OnTick enforces the header
 * wait and the idle limit. GetTo then folds the callbacks' record and libcurl's code into one
 * FetchResult, whose Cause CauseKey and CauseText render for the page.
 */
#include "models/fetch.h"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "base/files.h"

namespace models {

const base::Error ErrIdle = base::Error::Sentinel("тишина в потоке");
const base::Error ErrTooLarge = base::Error::Sentinel("файл больше, чем ожидалось");

namespace {

using Clock = std::chrono::steady_clock;

// curl_global_init must run once before any handle is used and is not thread-safe itself;
// call_once makes the first GetTo on any thread do it.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// State shared by the callbacks of one transfer.
struct Transfer {
  CURL* curl = nullptr;
  int fd = -1;
  const FetchLimits* limits = nullptr;
  const std::function<void(int64_t)>* onProgress = nullptr;

  Clock::time_point started;
  Clock::time_point waitSince;  // start of the current silence
  bool sent = false;            // the request is on the wire
  bool inBody = false;          // final 200 headers seen
  int64_t total = 0;
  long status = 0;
  base::Error err;  // why a callback stopped the transfer
};

long ResponseCode(CURL* c) {
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  return code;
}

// Each header line counts as activity. A line of at most two bytes that is empty or starts with CR
// or LF closes a block; only a 200 block opens the body, so a 302 before a redirect leaves inBody
// false and the following 200 sets it.
size_t OnHeader(char* data, size_t size, size_t n, void* arg) {
  auto* t = static_cast<Transfer*>(arg);
  size_t len = size * n;
  t->waitSince = Clock::now();
  // A blank line ends one header block; after a redirect another follows.
  if (len <= 2 && (len == 0 || data[0] == '\r' || data[0] == '\n')) {
    long code = ResponseCode(t->curl);
    if (code == 200) t->inBody = true;
  }
  return len;
}

// A non-200 response stops here before any byte is written, its status kept for GetTo. The limit
// is checked before writing: with maxBytes 100 and 90 bytes written, a 20-byte chunk stops the
// transfer with 90 bytes in the file; 0 or less means no limit.
size_t OnBody(char* data, size_t size, size_t n, void* arg) {
  auto* t = static_cast<Transfer*>(arg);
  size_t len = size * n;
  long code = ResponseCode(t->curl);
  if (code != 200) {
    // Not the file: stop without writing anything.
    t->status = code;
    return CURL_WRITEFUNC_ERROR;
  }
  if (t->limits->maxBytes > 0 && t->total + static_cast<int64_t>(len) > t->limits->maxBytes) {
    t->err = base::Errorf("{} ({} байт)", ErrTooLarge, t->limits->maxBytes);
    return CURL_WRITEFUNC_ERROR;
  }
  if (base::Error err = base::WriteAll(t->fd, std::string_view(data, len), "")) {
    t->err = err;
    return CURL_WRITEFUNC_ERROR;
  }
  t->total += static_cast<int64_t>(len);
  (*t->onProgress)(t->total);
  t->waitSince = Clock::now();
  return len;
}

// Called by libcurl at least about once a second, also while nothing moves:
// this is where the header and idle limits are enforced.
int OnTick(void* arg, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(arg);
  auto now = Clock::now();
  if (t->inBody) {
    if (now - t->waitSince > t->limits->idle) {
      t->err = ErrIdle;
      return 1;
    }
    return 0;
  }
  // Before the request is on the wire the connect limit of libcurl applies.
  if (!t->sent) {
    curl_off_t pre = 0;
    curl_easy_getinfo(t->curl, CURLINFO_PRETRANSFER_TIME_T, &pre);
    if (pre <= 0) return 0;
    // The wait for the headers starts once the request has gone out.
    t->sent = true;
    // pre is microseconds from the start and stays 0 until the request is going out. The max keeps
    // a later reset by a header line; with pre 300000 the header wait counts from started plus 0.3
    // s.
    t->waitSince = std::max(t->waitSince, t->started + std::chrono::microseconds(pre));
  }
  if (now - t->waitSince > t->limits->headers) {
    t->err = base::Error::New("timeout awaiting response headers");
    return 1;
  }
  return 0;
}

// Matches the ENOSPC text inside the message, so a full disk hit by WriteAll is told apart from
// other errors.
bool NoSpace(const base::Error& err) {
  return err && err.message().find(base::ErrnoText(ENOSPC)) != std::string::npos;
}

}  // namespace

// Any value not listed, including kOther, falls to "other".
std::string_view CauseKey(Cause c) {
  switch (c) {
    case Cause::kNone: return "";
    case Cause::kOffline: return "offline";
    case Cause::kRefused: return "refused";
    case Cause::kTimeout: return "timeout";
    case Cause::kHttp: return "http";
    case Cause::kDigest: return "digest";
    case Cause::kNoSpace: return "no_space";
    case Cause::kOther: break;
  }
  return "other";
}

std::string CauseText(Cause c, long status) {
  switch (c) {
    case Cause::kNone: return "";
    case Cause::kOffline: return "нет сети или адрес сервера не найден";
    case Cause::kRefused: return "сервер не принял соединение или недоступен";
    case Cause::kTimeout: return "сервер не ответил вовремя";
    case Cause::kHttp:
      return status == 404 ? "на сервере нет такого файла (HTTP 404)"
                           : fmt::format("сервер ответил ошибкой HTTP {}", status);
    case Cause::kDigest: return "скачанный файл не совпал с каталогом (sha256)";
    case Cause::kNoSpace: return "на диске не осталось места";
    case Cause::kOther: break;
  }
  return "загрузка не удалась";
}

Cause CauseOfCurlCode(int code) {
  switch (static_cast<CURLcode>(code)) {
    case CURLE_OK:
      return Cause::kNone;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return Cause::kOffline;
    case CURLE_COULDNT_CONNECT:
      return Cause::kRefused;
    case CURLE_OPERATION_TIMEDOUT:
      return Cause::kTimeout;
    default:
      return Cause::kOther;
  }
}

// Results are checked in a fixed order: a non-200 status caught by OnBody, then a callback's own
// error, then libcurl's code, then a final status other than 200 that came with no body. fd is
// never closed here; the caller keeps it.
FetchResult GetTo(const std::string& url, int fd, const FetchLimits& limits,
                  const std::function<void(int64_t)>& onProgress) {
  GlobalInit();
  FetchResult res;
  CURL* c = curl_easy_init();
  if (c == nullptr) {
    res.err = base::Error::New("curl: init failed");
    return res;
  }
  Transfer t;
  t.curl = c;
  t.fd = fd;
  t.limits = &limits;
  t.onProgress = &onProgress;
  t.started = t.waitSince = Clock::now();

  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  // Keeps libcurl from using signals for its timeouts, which transfers running on threads other
  // than the main one need.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Together these two make libcurl ignore proxy settings, including those from the environment,
  // and connect directly.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  // Progress reporting must be on, or OnTick is never called and the header and idle limits do
  // nothing.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnTick);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "rechevik");

  CURLcode rc = curl_easy_perform(c);
  long code = ResponseCode(c);
  curl_easy_cleanup(c);

  if (t.status != 0 && t.status != 200) {
    res.status = t.status;
    res.err = base::Errorf("http {}", t.status);
    res.cause = Cause::kHttp;
    return res;
  }
  if (t.err) {
    res.status = code;
    res.err = t.err;
    res.cause = base::Is(t.err, ErrTooLarge) ? Cause::kDigest
                : NoSpace(t.err)              ? Cause::kNoSpace
                                              : Cause::kTimeout;  // the idle or header limit
    return res;
  }
  if (rc != CURLE_OK) {
    // A transfer broken off after a 200 keeps that status; any other is reported as 0.
    res.status = code == 200 ? 200 : 0;
    // libcurl's own words name the host where it matters ("Could not
    // resolve host: …"); the caller knows the address.
    res.err = base::Error::New(errbuf[0] ? errbuf : curl_easy_strerror(rc));
    res.cause = CauseOfCurlCode(rc);
    return res;
  }
  res.status = code;
  // Reached when a non-200 response had no body for OnBody to see, such as an empty 404.
  if (code != 200) {
    res.err = base::Errorf("http {}", code);
    res.cause = Cause::kHttp;
  }
  return res;
}

}  // namespace models

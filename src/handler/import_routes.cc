// Files made elsewhere becoming meetings: the upload and its cancellation.
#include <fcntl.h>
#include <httplib.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include <fmt/format.h>

#include "base/json_writer.h"
#include "base/log.h"
#include "base/quote.h"
#include "handler/http_error.h"
#include "handler/routes.h"
#include "journal/names.h"
#include "media/decode.h"
#include "media/import.h"

namespace handler {

namespace {

// The status that fits a refusal of the file itself.
int refusalStatus(const base::Error& err) {
  // Refusals about what kind of file it is answer 415, and an empty or non-stereo file answers
  // 400. Any other error counts as the server's own failure and gives 500, and only that case is
  // logged by ImportStart.
  if (base::Is(err, media::ErrNotMedia) || base::Is(err, media::ErrNoAudio) || base::Is(err, media::ErrCodec) ||
      base::Is(err, media::ErrNoSound)) {
    return 415;
  }
  if (base::Is(err, media::ErrEmpty) || base::Is(err, media::ErrNotStereo)) return 400;
  return 500;
}

// Shows the limit in whole GiB when it divides evenly, else in whole MiB rounded down: 2147483648
// gives "2 ГиБ" and 524288000 gives "500 МиБ".
std::string sizeText(uint64_t bytes) {
  if (bytes % (uint64_t(1) << 30) == 0) return fmt::format("{} ГиБ", bytes >> 30);
  return fmt::format("{} МиБ", bytes >> 20);
}

// Writes every byte to fd, continuing after short writes.
bool writeAll(int fd, const char* p, size_t n, int& err) {
  // A write may take fewer bytes than asked, so the pointer and count move on by what was taken.
  // An interruption by a signal retries. Any other failure leaves errno in err for the caller's
  // message.
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return false;
    }
    p += w;
    n -= size_t(w);
  }
  return true;
}

}  // namespace

// Everything that can be checked before reading is checked first: origin, importer, name, layout,
// time and declared length. The body is then streamed into the file the importer prepared, and
// only a complete, closed file is handed to Start. Any failure on the way discards the upload.
// Success answers 202 with the meeting name.
void ImportStart(const Deps& d, Call& c) {
  if (!RequireSameOrigin(c)) return;
  if (!d.importer) return WriteError(c.res, "импорт не настроен", 503);
  // The name is the user's: shown quoted in every answer, cleaned before
  // it reaches a folder or a manifest.
  const std::string fileName = c.req.get_param_value("filename");
  if (fileName.empty()) return WriteError(c.res, "нужно имя файла: ?filename=…", 400);
  const std::string shown = "«" + journal::sanitizeHumanName(fileName) + "»";
  const std::string layout = c.req.get_param_value("layout");
  // An empty layout and "mixed" both give not split, since only "split" sets the flag passed to
  // Start.
  if (!layout.empty() && layout != "split" && layout != "mixed") {
    return WriteError(c.res, fmt::format("{}: неизвестная раскладка layout={} (можно split)", shown, base::Quote(layout)),
                      400);
  }
  std::optional<base::SysTime> modified;
  if (std::string ms = c.req.get_param_value("modified"); !ms.empty()) {
    int64_t n = 0;
    // The whole value must be a non-negative integer. "1500" passes, while "12abc" and "-5" are
    // refused.
    auto [end, ec] = std::from_chars(ms.data(), ms.data() + ms.size(), n);
    if (ec != std::errc() || end != ms.data() + ms.size() || n < 0) {
      return WriteError(c.res, fmt::format("{}: modified — миллисекунды от 1970 года", shown), 400);
    }
    modified = base::SysTime(std::chrono::milliseconds(n));
  }
  const uint64_t limit = d.importer->MaxBytes();
  const std::string tooLarge = fmt::format("{}: файл больше предела импорта {} (import.max_mb)", shown, sizeText(limit));
  // A declared length over the limit is refused before a byte is read.
  if (c.req.has_header("Content-Length")) {
    const std::string text = c.req.get_header_value("Content-Length");
    uint64_t n = 0;
    // A Content-Length that does not parse is ignored here; the limit given to Stream below still
    // applies to the body.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec == std::errc() && end == text.data() + text.size() && n > limit) return WriteError(c.res, tooLarge, 413);
  }

  auto upload = d.importer->NewUpload();
  if (!upload.ok()) {
    base::Logf("импорт {}: {}", shown, upload.error());
    return WriteError(c.res, fmt::format("{}: не удалось сохранить файл: {}", shown, upload.error()), 500);
  }
  // O_NOFOLLOW refuses to open the upload path if it is a symbolic link.
  base::UniqueFd fd(::open(upload->path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
  // An open failure is kept like a write error, so it is answered 500 as a failure to store the
  // file.
  int writeErr = fd ? 0 : errno;
  Body::Status st = Body::Status::kFailed;
  if (fd) {
    st = c.body.Stream(limit, [&](const char* data, size_t len) { return writeAll(fd.get(), data, len, writeErr); });
  }
  // close is checked as well, since a write error may surface only there. release hands the
  // descriptor over, so UniqueFd does not close it a second time.
  if (st == Body::Status::kOK && ::close(fd.release()) != 0) writeErr = errno;
  if (st != Body::Status::kOK || writeErr != 0) {
    d.importer->Discard(*upload);
    // Order decides the answer. An over-limit body is 413 even if a write also failed, a write
    // error is 500, and what remains is a transfer cut short, 400.
    if (st == Body::Status::kTooLarge) return WriteError(c.res, tooLarge, 413);
    if (writeErr != 0) {
      return WriteError(c.res, fmt::format("{}: не удалось сохранить файл: {}", shown, base::ErrnoText(writeErr)), 500);
    }
    return WriteError(c.res, fmt::format("{}: передача файла прервалась", shown), 400);
  }
  // Start gets the raw file name; only the quoted copy shown in answers was cleaned here.
  auto started = d.importer->Start(*upload, fileName, layout == "split", modified);
  if (!started.ok()) {
    const int status = refusalStatus(started.error());
    if (status == 500) base::Logf("импорт {}: {}", shown, started.error());
    return WriteError(c.res, fmt::format("{}: {}", shown, started.error().message()), status);
  }
  base::JsonWriter w;
  w.BeginObject().Key("meeting").String(*started).EndObject();
  WriteJSON(c.res, *w.Finish(), 202);
}

// Cancels an import running for the named meeting. It answers 409 when that meeting is not being
// imported and 204 on success.
void ImportCancel(const Deps& d, Call& c) {
  if (!RequireSameOrigin(c)) return;
  if (!d.importer) return WriteError(c.res, "импорт не настроен", 503);
  const std::string& name = c.params["name"];
  // A non-null error from ValidateName means the name is unfit, so it is refused.
  if (journal::ValidateName(name)) return WriteError(c.res, "недопустимый путь", 400);
  if (base::Error err = d.importer->Cancel(name)) {
    return WriteError(c.res, err.message(), base::Is(err, ErrNotImporting) ? 409 : 500);
  }
  c.res.status = 204;
}

}  // namespace handler

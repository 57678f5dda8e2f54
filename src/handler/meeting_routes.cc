// The page, meetings and their files, models, permissions, restart and
// shutdown.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <thread>

#include "base/json_writer.h"
#include "base/quote.h"
#include "base/unique_fd.h"
#include "handler/handler.h"
#include "journal/manifest.h"
#include "handler/http_error.h"
#include "handler/ranges.h"
#include "handler/router.h"
#include "handler/routes.h"
#include "handler/static_files.h"
#include "models/download.h"
#include "perm/perm.h"

namespace handler {

namespace {

// The body of every plain success answer in these routes.
constexpr std::string_view kOK = R"({"ok":true})";

// Without a recorder, no meeting counts as being recorded.
bool RecordingMeeting(const Deps& d, std::string_view name) {
  return d.recorder && d.recorder->CurrentName() == name;
}

// After the answer has gone out: stop a running recording, or wait for a
// stop already under way (its files are finalised), wait a moment, then act.
void LaterStopAndRun(const Deps& d, std::chrono::milliseconds delay, std::function<void()>* fn) {
  // The thread is detached, so the answer already written goes out first. It holds its own copy of
  // the recorder pointer, which keeps the recorder alive. fn points at the process-wide hook and
  // is read only after the delay; an empty hook does nothing.
  std::thread([rec = d.recorder, delay, fn] {
    if (rec) rec->StopAndWait();
    std::this_thread::sleep_for(delay);
    if (*fn) (*fn)();
  }).detach();
}

}  // namespace

// Reads at most maxRequestBodyBytes and trims surrounding space. kAnswered means an error answer
// is already written (413 for too large, 400 for a failed read), so the caller must return at
// once. An empty body comes back as kOK with an empty string, which callers take as no fields
// given.
JSONBody readJSONBody(Call& c, std::string& out) {
  switch (c.body.Read(maxRequestBodyBytes, out)) {
    case Body::Status::kTooLarge:
      WriteError(c.res, "тело запроса слишком большое", 413);
      return JSONBody::kAnswered;
    case Body::Status::kFailed:
      BadJSON(c);
      return JSONBody::kAnswered;
    case Body::Status::kOK:
      break;
  }
  out = std::string(TrimSpace(out));
  return JSONBody::kOK;
}

// The one answer for any body that fails to parse or lacks a needed field.
void BadJSON(Call& c) { WriteError(c.res, "неверный JSON", 400); }

// Maps journal errors to answers: a bad path gives 400, a missing meeting or file 404, and
// anything else 500 with the given text.
void JournalError(Call& c, const base::Error& err, std::string_view other) {
  if (base::Is(err, journal::ErrBadPath)) {
    WriteError(c.res, "недопустимый путь", 400);
  } else if (base::Is(err, base::ErrNotExist)) {
    NotFound(c.res);
  } else {
    WriteError(c.res, other, 500);
  }
}

// Writes the 403 itself, so callers simply return when this is false.
bool RequireSameOrigin(Call& c) {
  if (sameOriginRequest(c.req)) return true;
  WriteError(c.res, "чужой источник запроса", 403);
  return false;
}

// Hands the page and its assets to the static file server.
void Static(const Deps& d, Call& c) { ServeStatic(*d.files, c.req, c.res); }

void ModelsDownload(const Deps&, Call& c) {
  if (!RequireSameOrigin(c)) return;
  // Only the start is done here. A download already under way answers 409.
  base::Error err = models::StartDownload();
  if (base::Is(err, models::ErrBusy)) return WriteError(c.res, "уже качается", 409);
  if (err) return WriteError(c.res, "не удалось начать качание", 500);
  WriteJSON(c.res, kOK);
}

void Restart(const Deps& d, Call& c) {
  if (!RequireSameOrigin(c)) return;
  // The answer is written before anything stops. After that, another thread finishes the
  // recording, waits restartDelay and runs the restart hook.
  WriteJSON(c.res, kOK);
  LaterStopAndRun(d, restartDelay, &RestartFn);
}

void Shutdown(const Deps& d, Call& c) {
  if (!RequireSameOrigin(c)) return;
  WriteJSON(c.res, kOK);
  // Same as Restart, with the shutdown hook and its delay.
  LaterStopAndRun(d, shutdownDelay, &ShutdownFn);
}

// A read-only snapshot, so unlike the permission request it has no origin check.
void Permissions(const Deps&, Call& c) {
  base::JsonWriter w;
  perm::WriteSnapshot(w, perm::Status());
  WriteJSON(c.res, *w.Finish());
}

void PermissionRequest(const Deps&, Call& c) {
  if (!RequireSameOrigin(c)) return;
  std::string body;
  if (readJSONBody(c, body) == JSONBody::kAnswered) return;
  std::string id;
  JSONRecord rec;
  // The body must hold a text field "id". perm::Request's own message explains a refusal, sent
  // with 400.
  if (!rec.Parse(body) || !rec.Text("id", id)) return BadJSON(c);
  if (base::Error err = perm::Request(id)) return WriteError(c.res, err.message(), 400);
  WriteJSON(c.res, kOK);
}

// Lists the models with the folder they belong in, whether a download runs, and the mirror
// address.
void Models(const Deps&, Call& c) {
  auto list = models::List();
  if (!list.ok()) return WriteError(c.res, "каталог моделей не читается", 500);
  base::JsonWriter w;
  w.BeginObject().Key("models").BeginArray();
  for (const auto& p : *list) models::WritePublic(w, p);
  // Where the files go: the page tells the user, who may put them there.
  w.EndArray().Key("dir").String(models::Dir());
  // Whether a run is going (a retry waits for it), and the second address
  // the files are asked of (empty: none set).
  w.Key("running").Bool(models::Running()).Key("mirror").String(models::Mirror()).EndObject();
  WriteJSON(c.res, *w.Finish());
}

void Meetings(const Deps& d, Call& c) {
  // Without a journal the answer is an empty list, not 503.
  if (!d.journal) return WriteJSON(c.res, "[]");
  auto list = d.journal->List();
  if (!list.ok()) return WriteError(c.res, "ошибка чтения журнала", 500);
  base::JsonWriter w;
  w.BeginArray();
  for (const auto& m : *list) journal::WriteMeetingJSON(w, m);
  w.EndArray();
  auto text = w.Finish();
  if (!text.ok()) return WriteError(c.res, "ошибка чтения журнала", 500);
  WriteJSON(c.res, *text);
}

// Refusals come early and in this order: no processor 503, meeting being recorded 409, another run
// going 409, bad name 400. The run then happens within this request, and its outcome chooses the
// answer.
void Process(const Deps& d, Call& c) {
  if (!RequireSameOrigin(c)) return;
  const std::string& name = c.params["name"];
  if (!d.processor) return WriteError(c.res, "процессор не настроен", 503);
  if (RecordingMeeting(d, name)) return WriteError(c.res, "встреча сейчас записывается", 409);
  if (d.processor->Status().second) return WriteError(c.res, "разбор уже идёт", 409);
  if (journal::ValidateName(name)) return WriteError(c.res, "недопустимый путь", 400);
  std::string body;
  if (readJSONBody(c, body) == JSONBody::kAnswered) return;
  // speakers stays 0 when the body is empty. A value outside the int range is refused before the
  // narrowing cast.
  int64_t speakers = 0;
  if (!body.empty()) {
    JSONRecord rec;
    if (!rec.Parse(body) || !rec.Int("speakers", speakers)) return BadJSON(c);
    if (speakers < INT32_MIN || speakers > INT32_MAX) return BadJSON(c);
  }
  // The job belongs to nobody's request: a page that goes away does not
  // stop it, only the cancel route does.
  base::Error err = d.processor->Process(base::Context::Background(), name, static_cast<int>(speakers));
  if (!err) return WriteJSON(c.res, kOK);
  // A run cancelled through the cancel route still answers success, marked canceled.
  if (base::Is(err, base::ErrCanceled)) return WriteJSON(c.res, R"({"ok":true,"canceled":true})");
  if (base::Is(err, ErrBusy)) return WriteError(c.res, "разбор уже идёт", 409);
  if (base::Is(err, journal::ErrBadPath)) return WriteError(c.res, "недопустимый путь", 400);
  if (base::Is(err, ErrNoWAV)) return WriteError(c.res, "нет ни them.wav, ни me.wav", 400);
  if (err == base::ErrNotExist) return NotFound(c.res);
  WriteError(c.res, "ошибка разбора", 500);
}

// Cancels only the run of the named meeting. It answers 409 when nothing runs or when another
// meeting's run does, and 204 once Cancel has been called.
void ProcessCancel(const Deps& d, Call& c) {
  if (!RequireSameOrigin(c)) return;
  const std::string& name = c.params["name"];
  if (!d.processor) return WriteError(c.res, "процессор не настроен", 503);
  if (journal::ValidateName(name)) return WriteError(c.res, "недопустимый путь", 400);
  auto [st, busy] = d.processor->Status();
  if (!busy) return WriteError(c.res, "разбор не идёт", 409);
  if (st.Meeting != name) return WriteError(c.res, "не та встреча", 409);
  d.processor->Cancel();
  c.res.status = 204;
}

void DeleteMeeting(const Deps& d, Call& c) {
  if (!RequireSameOrigin(c)) return;
  const std::string& name = c.params["name"];
  if (!d.journal) return WriteError(c.res, "журнал не настроен", 503);
  // Removal is refused while the meeting is recorded or while its own processing run is under way.
  // A run on another meeting does not block it.
  if (RecordingMeeting(d, name)) return WriteError(c.res, "встреча сейчас записывается", 409);
  if (d.processor) {
    auto [st, busy] = d.processor->Status();
    if (busy && st.Meeting == name) return WriteError(c.res, "разбор уже идёт", 409);
  }
  if (base::Error err = d.journal->Remove(name)) return JournalError(c, err, "ошибка удаления");
  WriteJSON(c.res, kOK);
}

void DeleteAttachment(const Deps& d, Call& c) {
  if (!RequireSameOrigin(c)) return;
  const std::string& name = c.params["name"];
  if (!d.journal) return WriteError(c.res, "журнал не настроен", 503);
  if (RecordingMeeting(d, name)) return WriteError(c.res, "встреча сейчас записывается", 409);
  // The attachment name from the route goes to the journal unchecked here; RemoveAttachment's
  // error picks 400, 404 or 500.
  if (base::Error err = d.journal->RemoveAttachment(name, c.params["file"])) {
    return JournalError(c, err, "ошибка удаления");
  }
  c.res.status = 204;
}

// With an empty body, an empty name goes to NormalizeHumanName, which decides whether that is
// allowed.
void Rename(const Deps& d, Call& c) {
  if (!RequireSameOrigin(c)) return;
  const std::string& name = c.params["name"];
  if (!d.journal) return WriteError(c.res, "журнал не настроен", 503);
  std::string body;
  if (readJSONBody(c, body) == JSONBody::kAnswered) return;
  std::string raw;
  if (!body.empty()) {
    JSONRecord rec;
    if (!rec.Parse(body) || !rec.Text("name", raw)) return BadJSON(c);
  }
  auto cleaned = journal::NormalizeHumanName(raw);
  if (!cleaned.ok()) return WriteError(c.res, cleaned.error().message(), 400);
  // The recorder hears of the name first, when it implements HumanNameSetter. dynamic_cast gives
  // null for any other recorder, or when there is none.
  if (auto* setter = dynamic_cast<HumanNameSetter*>(d.recorder.get())) setter->SetHumanName(name, *cleaned);
  if (base::Error err = d.journal->SetName(name, *cleaned)) {
    return JournalError(c, err, "ошибка записи манифеста");
  }
  WriteJSON(c.res, kOK);
}

// Summaries exist only when the processor also implements Summarizer. A start answers 202 and is
// then followed through SummaryState.
void SummaryStart(const Deps& d, Call& c) {
  if (!RequireSameOrigin(c)) return;
  const std::string& name = c.params["name"];
  auto* sum = dynamic_cast<Summarizer*>(d.processor.get());
  if (!sum) return WriteError(c.res, "итоги не настроены", 503);
  if (journal::ValidateName(name)) return WriteError(c.res, "недопустимый путь", 400);
  if (RecordingMeeting(d, name)) return WriteError(c.res, "встреча сейчас записывается", 409);
  auto [st, busy] = d.processor->Status();
  if (busy && st.Meeting == name) return WriteError(c.res, "разбор уже идёт", 409);
  base::Error err = sum->Summarize(name);
  if (!err) return WriteJSON(c.res, kOK, 202);
  // These three known refusals answer 409 with their own message. Other errors go through
  // JournalError.
  for (const base::Error* known : {&ErrNoPostCommand, &ErrNoTranscript, &ErrSummaryBusy}) {
    if (base::Is(err, *known)) return WriteError(c.res, known->message(), 409);
  }
  JournalError(c, err, "не удалось подвести итоги");
}

void SummaryState(const Deps& d, Call& c) {
  const std::string& name = c.params["name"];
  auto* sum = dynamic_cast<Summarizer*>(d.processor.get());
  if (!sum) return WriteError(c.res, "итоги не настроены", 503);
  if (journal::ValidateName(name)) return WriteError(c.res, "недопустимый путь", 400);
  SummaryStatus st = sum->Summary(name);
  base::JsonWriter w;
  w.BeginObject();
  w.Key("configured").Bool(st.configured);
  // running is true only for this meeting, while busy is true when a summary of any meeting runs.
  w.Key("running").Bool(st.running == name);
  w.Key("busy").Bool(!st.running.empty());
  if (!st.failure.empty()) w.Key("error").String(st.failure);
  w.EndObject();
  WriteJSON(c.res, *w.Finish());
}

void MeetingFile(const Deps& d, Call& c) {
  if (!d.journal) return WriteError(c.res, "журнал не настроен", 503);
  // The path is rebuilt from the raw target without its query and percent-decoded. If decoding
  // fails, the server's own path is used.
  std::string path = c.req.path;
  auto decoded = PercentDecode(std::string_view(c.req.target).substr(0, c.req.target.find('?')));
  if (decoded.ok()) path = *decoded;
  constexpr std::string_view kPrefix = "/api/meetings/";
  std::string_view rest = std::string_view(path).substr(std::min(path.size(), kPrefix.size()));
  size_t sep = rest.find("/files/");
  if (sep == std::string_view::npos || sep == 0 || sep + 7 >= rest.size()) {
    return WriteError(c.res, "неверный путь", 400);
  }
  std::string meeting(rest.substr(0, sep)), file(rest.substr(sep + 7));
  auto opened = d.journal->OpenFile(meeting, file);
  if (!opened.ok()) return JournalError(c, opened.error(), "ошибка чтения файла");

  // The lowercased copy, with backslashes turned to slashes, serves the type check only; the
  // journal was given the file name as asked.
  std::string lower = file;
  for (char& ch : lower) {
    ch = ch == '\\' ? '/' : static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  }
  // Only PNG files under attachments/ are shown inline as images. Everything else is a download of
  // octet-stream.
  bool png = lower.rfind("attachments/", 0) == 0 && lower.size() >= 4 &&
             lower.compare(lower.size() - 4, 4, ".png") == 0;
  std::string downloadName = meeting + "_" + opened->info.name;
  // A transcript's renderings are shared: they go by the meeting's name.
  for (std::string_view ext : {".md", ".srt", ".vtt", ".txt"}) {
    // For a transcript in one of these renderings, the download name comes from the human name in
    // the meeting's manifest. It falls back to the folder name when no human name is read.
    if (file != "transcript" + std::string(ext)) continue;
    std::string human;
    if (auto dir = d.journal->MeetingDir(meeting); dir.ok()) {
      // The folder is opened without following links, and the manifest is read relative to it.
      base::UniqueFd fd(::open(dir->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (auto info = journal::ReadManifestInfoAt(fd.get())) human = info->humanName;
    }
    downloadName = ExportFileName(meeting, human.empty() ? meeting : human, ext);
  }
  c.res.set_header("Content-Disposition", ContentDisposition(png ? "inline" : "attachment", downloadName));
  // The stored bytes are never to be read as anything but their type.
  c.res.set_header("X-Content-Type-Options", "nosniff");
  // The descriptor moves into a shared_ptr because the content provider reads from it after this
  // function has returned.
  auto fd = std::make_shared<base::UniqueFd>(std::move(opened->fd));
  // A negative recorded size is served as zero bytes.
  ServeFile(c.req, c.res, std::move(fd), static_cast<uint64_t>(std::max<int64_t>(0, opened->info.size)),
            png ? "image/png" : "application/octet-stream");
}

}  // namespace handler

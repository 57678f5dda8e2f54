#include "handler/handler.h"

#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "handler/http_error.h"
#include "handler/router.h"
#include "handler/routes.h"
#include "handler/static_files.h"

namespace handler {

const base::Error ErrBusy = base::Error::Sentinel("разбор уже идёт");
const base::Error ErrNoWAV = base::Error::Sentinel("нет ни them.wav, ни me.wav");
const base::Error ErrNoDialogue = base::Error::Sentinel("у встречи нет out/dialogue.json — разберите её заново");
const base::Error ErrBadDialogue = base::Error::Sentinel("out/dialogue.json повреждён — разберите встречу заново");
const base::Error ErrUnknownSpeaker = base::Error::Sentinel("нет такого собеседника");
const base::Error ErrNoPostCommand = base::Error::Sentinel("команда итогов не задана: post.command в .env.rechev");
const base::Error ErrNoTranscript = base::Error::Sentinel("у встречи нет транскрипта — сначала разберите её");
const base::Error ErrSummaryBusy = base::Error::Sentinel("итоги уже подводятся");
const base::Error ErrNotImporting = base::Error::Sentinel("импорт этой встречи не идёт");

std::function<void()> RestartFn = [] { execSelf(); };
std::function<void()> ShutdownFn = [] {
  std::fflush(nullptr);
  _exit(0);
};

namespace {

using RouteFn = void (*)(const Deps&, Call&);

struct RouteDef {
  const char* pattern;
  RouteFn fn;
};

const RouteDef kRoutes[] = {
    {"/", Static},
    {"POST /api/models/download", ModelsDownload},
    {"POST /api/restart", Restart},
    {"POST /api/shutdown", Shutdown},
    {"GET /api/permissions", Permissions},
    {"POST /api/permissions/request", PermissionRequest},
    {"/api/models", Models},
    {"/api/meetings", Meetings},
    {"POST /api/meetings/{name}/process", Process},
    {"POST /api/meetings/{name}/process/cancel", ProcessCancel},
    {"DELETE /api/meetings/{name}", DeleteMeeting},
    {"DELETE /api/meetings/{name}/files/attachments/{file}", DeleteAttachment},
    {"PATCH /api/meetings/{name}", Rename},
    {"POST /api/meetings/{name}/summary", SummaryStart},
    {"GET /api/meetings/{name}/summary", SummaryState},
    {"GET /api/meetings/{name}/speakers", SpeakersList},
    {"PATCH /api/meetings/{name}/speakers", SpeakersRename},
    {"GET /api/meetings/{name}/dialogue", DialogueRead},
    {"PATCH /api/meetings/{name}/dialogue", DialogueFix},
    {"GET /api/search", Search},
    {"/api/meetings/", MeetingFile},
    {"/api/record/start", RecordStart},
    {"POST /api/record/tab/{track}", RecordTab},
    {"POST /api/record/mic", RecordMic},
    {"/api/record/stop", RecordStop},
    {"POST /api/record/note", RecordNote},
    {"/api/record/levels", RecordLevels},
    {"/api/dictation/key", DictationKey},
    {"GET /api/settings", SettingsGet},
    {"POST /api/settings/mic", SettingsMic},
    {"POST /api/settings/gnome-key", SettingsGnomeKey},
    {"DELETE /api/settings/gnome-key", SettingsGnomeKey},
    {"GET /api/autostart", AutostartGet},
    {"POST /api/autostart", AutostartSet},
    {"POST /api/import", ImportStart},
    {"POST /api/import/{name}/cancel", ImportCancel},
};

class Impl final : public Handler {
 public:
  explicit Impl(Deps d) : deps_(std::move(d)) {
    for (size_t i = 0; i < std::size(kRoutes); ++i) router_.Add(kRoutes[i].pattern, static_cast<int>(i));
  }

  void Serve(const httplib::Request& req, httplib::Response& res,
             const httplib::ContentReader* reader) override {
    // The server would cut every body by the request's Range on its own,
    // error answers and parts already cut included: the file routes answer
    // ranges themselves (handler/ranges.h), so its copy of them is dropped.
    // (The request object is the server's own, not a constant.)
    const_cast<httplib::Request&>(req).ranges.clear();
    Body body(req, reader);
    Dispatch(req, res, body);
    // The body of a refused request is never read: the connection ends
    // instead. Of an answered one, whatever the route left unread is
    // dropped so that the connection can carry the next request, as far
    // as the largest body a route takes; a body longer than that, or one
    // cut off, ends the connection.
    if (res.status >= 400 && !body.Consumed()) {
      res.set_header("Connection", "close");
      return;
    }
    body.Drain(maxTabChunkBytes);
    if (body.Broken()) res.set_header("Connection", "close");
  }

  void Close() override { deps_.life.Cancel(); }

 private:
  // Host first, then each route checks the origin where it applies, both
  // before any body is read: a route reads the body only when it wants it.
  void Dispatch(const httplib::Request& req, httplib::Response& res, Body& body) {
    if (!LoopbackHost(req.get_header_value("Host"), req.local_port)) {
      WriteError(res, "чужой источник запроса", 403);
      return;
    }
    std::string_view target = req.target;
    std::string_view rawPath = target.substr(0, target.find('?'));
    std::string_view query = target.size() > rawPath.size() ? target.substr(rawPath.size()) : "";
    // A path with "." or ".." elements or repeated slashes is sent to its
    // clean form first, so that no route sees such elements.
    std::string clean = CleanURLPath(rawPath);
    if (rawPath.size() > 1 && rawPath.back() == '/' && clean != "/") clean += '/';
    if (clean != rawPath) {
      res.status = 301;
      res.set_header("Location", clean + std::string(query));
      return;
    }
    auto segs = SplitPath(rawPath);
    // No file name holds a NUL byte, and the system calls below would cut
    // the name there: "x%00/../y" must not become "x".
    if (!segs.ok() || std::any_of(segs->begin(), segs->end(),
                                  [](const std::string& s) { return s.find('\0') != std::string::npos; })) {
      WriteError(res, "неверный путь", 400);
      return;
    }
    auto m = router_.Find(req.method, *segs, rawPath.back() == '/');
    int key = m.key < 0 ? 0 : m.key;  // the static route takes the rest
    Call c{req, res, std::move(m.params), body};
    kRoutes[key].fn(deps_, c);
  }

  Deps deps_;
  Router router_;
};

}  // namespace

std::shared_ptr<Handler> New(std::shared_ptr<const platform::FileTree> files,
                             std::shared_ptr<const journal::Journal> journal,
                             std::shared_ptr<Recorder> recorder,
                             std::shared_ptr<Processor> processor,
                             std::shared_ptr<Transcripts> transcripts,
                             std::shared_ptr<dictation::KeyFeed> key,
                             std::shared_ptr<Settings> settings,
                             std::shared_ptr<Autostart> autostart,
                             std::shared_ptr<Importer> importer) {
  Deps d{std::move(files), std::move(journal), std::move(recorder), std::move(processor),
         base::Context::Background().WithCancel(), std::move(transcripts), std::move(key), std::move(settings),
         std::move(autostart), std::move(importer)};
  if (!d.files) d.files = std::make_shared<platform::EmbeddedTree>();
  return std::make_shared<Impl>(std::move(d));
}

void Mount(httplib::Server& server, std::shared_ptr<Handler> h) {
  auto plain = [h](const httplib::Request& req, httplib::Response& res) { h->Serve(req, res, nullptr); };
  auto streamed = [h](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    h->Serve(req, res, &reader);
  };
  // Every path, line breaks in a decoded one included.
  const std::string all = R"([\s\S]*)";
  server.Get(all, plain);
  server.Options(all, plain);
  server.Post(all, streamed);
  server.Put(all, streamed);
  server.Patch(all, streamed);
  server.Delete(all, streamed);
}

}  // namespace handler

#include "app/startup.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "app/autostart.h"
#include "app/browser.h"
#include "app/dictation.h"
#include "app/embedded_web.h"
#include "app/import.h"
#include "app/panel_icon.h"
#include "app/process.h"
#include "app/server.h"
#include "app/settings.h"
#include "app/shell.h"
#include "app/static_tree.h"
#include "app/transcripts.h"
#include "app/version.h"
#include "asr/engine.h"
#include "asr/engine_cache.h"
#include "base/files.h"
#include "base/log.h"
#include "config/config.h"
#include "diarize/diarize.h"
#include "dictation/sound.h"
#include "handler/handler.h"
#include "handler/record_adapter.h"
#include "journal/journal.h"
#include "models/catalog.h"
#include "models/download.h"
#include "notify/desktop.h"
#include "platform/base_dir.h"
#include "platform/sherpa_lib.h"
#include "platform/clipboard.h"
#include "platform/clipself.h"
#include "platform/command.h"
#include "record/capture.h"
#include "record/clip.h"
#include "record/live.h"
#include "record/recorder.h"
#include "record/recover.h"
#include "record/tab.h"
#include "transcript/process.h"

namespace app {

namespace {

template <typename... Args>
[[noreturn]] void fatal(fmt::format_string<Args...> f, Args&&... args) {
  base::Logf(f, std::forward<Args>(args)...);
  std::fflush(stderr);
  ::_exit(1);
}

void raiseFileLimit() {
  rlimit l{};
  if (::getrlimit(RLIMIT_NOFILE, &l) != 0 || l.rlim_cur >= l.rlim_max) return;
  const rlim_t was = l.rlim_cur;
  l.rlim_cur = l.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &l) != 0) {
    base::Logf("не удалось поднять предел открытых файлов с {} до {}: {}", was, l.rlim_max, base::ErrnoText(errno));
  }
}

base::Result<std::string> workingDir() {
  char buf[PATH_MAX];
  if (!::getcwd(buf, sizeof buf)) return base::SysError("getwd", errno);
  return std::string(buf);
}

// The automatic job for a meeting just made (a recording stopped, a file
// imported), run on the calling thread at the lowest priority; none when
// the settings turn it off. Both ways in go through this one entry.
std::function<void(const std::string& name)> automaticJob(const config::Config& cfg,
                                                          const std::shared_ptr<meetingProcessor>& processor) {
  if (!cfg.ProcessingAuto) return {};
  return [processor](const std::string& name) {
    LowerThreadPriority();
    if (base::Error err = processor->Process(base::Context::Background(), name, 0)) {
      base::Logf("разбор {} сам по себе: {}", name, err);
    }
  };
}

// The helper beside this program, and what follows its work on a meeting:
// the automatic job.
record::LiveHelper::Options liveOptions(const config::Config& cfg, const std::string& modelDir,
                                        const std::function<void(const std::string&)>& autoJob) {
  record::LiveHelper::Options o;
  o.program = base::JoinPath({platform::ExecutableDir().value_or("."), "rechevik-live"});
  o.modelDir = modelDir;
  o.ortLib = cfg.AsrOrtLib;
  o.diarizeLib = cfg.DiarizeLib;
  o.lowestPriority = cfg.LiveLowestPriority;
  if (autoJob) {
    o.AfterStop = [autoJob](const std::string& name, const std::filesystem::path&) { autoJob(name); };
  }
  return o;
}

}  // namespace

void Run(bool openPage) {
  // Every connection and every meeting file takes a file handle; a
  // desktop session's default allows 1024 where the system would give more.
  raiseFileLimit();
  // Quit signals. The main thread is kept for the shell: it alone receives
  // them, so they are blocked before any other thread is started.
  reserveSignals();
  const bool restarted = TakeRestartMark();
  const std::string version = versionString(readBuildInfo());

  // The working folder: settings, a page under development and the
  // post-command's prompt are looked up there.
  auto cwd = workingDir();
  if (!cwd) fatal("getwd: {}", cwd.error());

  // The page's files: a page under development from disk, else the
  // compiled-in one.
  auto files = chooseFS(*cwd, embeddedWebFiles());
  if (!files) fatal("{}", files.error());

  // Settings and the data directory; with --open, an already running
  // program's page instead of a second program.
  auto cfg = config::Load(*cwd);
  if (!cfg) fatal("config: {}", cfg.error());
  auto modelsDir = cfg->ModelsDir();
  if (!modelsDir) fatal("data.dir: {}", modelsDir.error());
  if (openPage) {
    auto running = openRunningPage(cfg->ListenAddr(), platform::RunCommand);
    if (!running) fatal("{}", running.error());
    if (*running) std::exit(0);
  }

  // Models, libraries and catalog: locations handed to the subsystems that
  // read them later.
  models::SetDir(*modelsDir);
  models::SetMirror(cfg->ModelsMirror);
  if (!cfg->ModelsCatalog.empty()) {
    auto doc = models::ReadCatalogFile(cfg->ModelsCatalog);
    if (!doc) fatal("models.catalog: {}", doc.error());
    models::SetCatalog(std::move(*doc));
  }
  asr::SetORTLibOverride(cfg->AsrOrtLib);
  asr::SetIdleTimeout(cfg->AsrIdleTimeout);
  platform::SetSherpaLibOverride(cfg->DiarizeLib);
  diarize::SetDir(*modelsDir);
  transcript::SetModelDir(*modelsDir);

  // Diarization models. Missing ones are no reason to stop: processing then
  // leaves the remote side unlabelled.
  if (base::Error err = diarize::CheckModels()) base::Logf("разметка голосов: {}", err);

  // The meeting folders: the journal that lists them, and recovery.
  auto meetings = std::make_shared<journal::Journal>(cfg->RecordsDir);
  // A recording cut off by a crash is finished before the page can list
  // it: headers brought up to the audio on disk, a manifest written.
  const std::vector<std::string> recovered = record::RecoverCutOffMeetings(cfg->RecordsDir);
  // The page says it too, before and during every recording.
  if (std::string w = record::FreeSpaceWarning(cfg->RecordsDir); !w.empty()) base::Logf("{}", w);

  // Clipboard attachments. Without a display the grabber logs once per
  // meeting and saves nothing.
  auto clips = std::make_shared<record::clip::Grabber>();
  clips->Src = record::clip::watchClipboard(platform::SystemClipboard());
  clips->Own = &platform::clipself::Default();

  // The page's stored choices: the microphone of the next recording and
  // dictation, unless RECH_MIC names one.
  auto stored = openStoredSettings(*cfg);

  // The recognition models. Without a model folder the job still starts;
  // the pipeline then reports the missing models itself.
  auto modelDir = transcript::ModelDir();
  if (!modelDir) base::Logf("модель GigaAM: {}", modelDir.error());

  // Desktop notifications of finished transcripts.
  auto notifier = std::make_shared<notify::Desktop>();
  notifier->Sound = cfg->SoundProgramStart;

  // Meeting processing: recognition, diarization, transcript, post-command.
  auto processor = std::make_shared<meetingProcessor>(meetingProcessor::Deps{
      .root = cfg->RecordsDir,
      .modelDir = modelDir.value_or(""),
      .cwd = *cwd,
      .postCommand = cfg->PostCommand,
      .notify = notifier,
  });

  // The transcript follows each recording in a helper process; at stop it
  // writes the draft, then the job runs by itself.
  const auto autoJob = automaticJob(*cfg, processor);
  auto live = std::make_shared<record::LiveHelper>(liveOptions(*cfg, modelDir.value_or(""), autoJob));

  // Recordings made elsewhere: decoded into meetings, then the same job.
  meetingImporter::RemoveLeftovers(cfg->RecordsDir);
  auto importer = std::make_shared<meetingImporter>(meetingImporter::Deps{
      .root = cfg->RecordsDir,
      .maxBytes = cfg->ImportMaxBytes,
      .afterImport = autoJob,
      // Like the live helper's, for a machine that is never idle.
      .lowerPriority = cfg->LiveLowestPriority ? std::function<void()>(LowerThreadPriority) : nullptr,
  });
  for (const std::string& name : recovered) live->Resume(name, base::JoinPath({cfg->RecordsDir, name}));

  // The recorder. Nothing is opened here: the sound server is first asked
  // at a start.
  auto capture = std::make_shared<record::Factory>();
  capture->MicOverride = cfg->MicOverride;
  capture->MicChoice = [stored] { return stored->Mic(); };
  capture->MonitorOverride = cfg->MonitorOverride;
  record::Recorder::Deps deps;
  deps.Root = cfg->RecordsDir;
  deps.Factory = capture;
  deps.Tab = std::make_shared<record::tab::Factory>();
  deps.Clips = clips;
  deps.Watcher = live;
  auto recorder = std::make_shared<record::Recorder>(std::move(deps));
  auto recorderHook = HookRecorder(recorder);
  activeRecorder = recorderHook.get();

  // Dictation with the whole configuration; sets dictationCancel. Its
  // key feed is the route that rechevik-key posts to.
  std::shared_ptr<dictation::KeyFeed> dictationKey = startDictation(*cfg, [stored] { return stored->Mic(); });
  SettingsFacts facts{.cwd = *cwd,
                      .dictationOn = dictationKey != nullptr,
                      .dictationOff = {},
                      .insertPath = insertPathName(sessionInsertPath()),
                      .dictated = recentDictations};
  if (!dictationKey) {
    auto dir = transcript::ModelDir();
    facts.dictationOff = dir ? "не запустился, причина в журнале программы" : dir.error().message();
  }

  // The program-start sound, in the background.
  dictation::PlayFile(cfg->SoundProgramStart);

  // The web interface: /api/version, and everything else to the
  // HTTP handler.
  std::shared_ptr<const platform::FileTree> tree = *files;
  // The search index is derived data kept beside the models; without a
  // data directory there is no search, everything else works.
  std::shared_ptr<meetingTranscripts> transcripts;
  if (auto dataDir = cfg->dataDirFor(config::kRunningOS)) {
    if (base::Error err = base::MkdirAll(*dataDir, 0700)) base::Logf("поиск: {}", err);
    transcripts = std::make_shared<meetingTranscripts>(meetings, base::JoinPath({*dataDir, "search.sqlite"}));
  }
  auto pageRecorder = handler::AdaptRecorder(recorder);
  auto api = handler::New(tree, meetings, pageRecorder, processor, transcripts, dictationKey,
                          newSettings(*cfg, stored, std::move(facts)), loginAutostart(), importer);
  handler::ShutdownFn = [] { quitProcess(); };
  handler::RestartFn = [] { handler::execSelf({std::string(kRestartedVar) + "=1"}); };
  HttpServer server(
      version,
      [api](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* body) {
        api->Serve(req, res, body);
      },
      [&] {
        ServerLimits limits;
        limits.uploadPath = "/api/import";
        limits.uploadMaxBytes = cfg->ImportMaxBytes;
        return limits;
      }());

  // The address, in the log.
  const std::string addr = cfg->ListenAddr();
  base::Logf("rechevik {} → http://{}/", version, addr);

  // Listening and serving. The listener first: a taken port ends the
  // program before any browser is opened.
  if (base::Error err = server.Listen(addr)) fatal("{}", err);
  std::thread([&server] {
    if (base::Error err = server.Serve()) fatal("{}", err);
  }).detach();
  if (!restarted) openBrowser("http://" + addr + "/");

  // The icon in the desktop's panel, with the page's recorder.
  if (cfg->PanelIcon) {
    startPanelIcon({.recorder = pageRecorder,
                    .processor = processor,
                    .listening = dictationListening,
                    .pageUrl = "http://" + addr + "/",
                    .iconThemePath = panelIconThemePath()});
  }

  runSignalShell();
}

}  // namespace app

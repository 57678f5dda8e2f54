/*
 * Runs one meeting at a time. StartWith reserves the recorder by setting starting_ under mu_,
 * creates the folder, opens a session, publishes the Run and the session's optional capabilities,
 * then starts the run thread and, if configured, the clipboard thread. RunTask runs the session
 * until it is cancelled or ends by itself, writes the human name, and then puts the result into
 * done. Stop takes run_ under the lock, cancels it, waits for done and clipDone, joins both
 * threads, and only then clears name_, so a new start stays refused until the files are final.
 * Finish and Busy use starting_, stopping_ and settled_ to wait out a start or stop already under
 * way.
 */
#include "record/recorder.h"

#include <sys/statvfs.h>

#include <cerrno>

#include <system_error>
#include <thread>
#include <utility>

#include "base/log.h"
#include "journal/names.h"

namespace record {

const base::Error ErrAlreadyRecording = base::Error::Sentinel("запись уже идёт");
const base::Error ErrNotRecording = base::Error::Sentinel("запись не идёт");
const base::Error ErrNotTabRecording = base::Error::Sentinel("запись из вкладки не идёт");
const base::Error ErrTabUnavailable = base::Error::Sentinel("запись из вкладки не настроена");

// One meeting's recording: what the run task, the clipboard task and Stop
// share.
struct Recorder::Run {
  std::string name;
  std::filesystem::path dir;
  std::shared_ptr<SessionRunner> session;
  base::Context ctx = base::Context::Background().WithCancel();  // derived from nobody
  // When a grabber is configured, Start replaces this with a child of ctx. RunTask cancels it
  // separately, so the grabber also stops when the session ends by itself.
  base::Context clipCtx = ctx;  // the grabber's, derived from ctx when there is one
  bool hasClips = false;
  // The session's Run result; room for one so the run task never waits.
  base::Queue<base::Error> done{1};
  // Closed when the grabber has returned.
  base::Queue<int> clipDone{1};

  // Start holds this lock while assigning both handles. A Stop that arrives right after run_ is
  // published therefore cannot join a handle before it exists.
  std::mutex threadsMu;  // the handles below are set by Start, joined by Stop
  std::thread runThread;
  std::thread clipThread;
};

Recorder::Recorder(Deps deps) : deps_(std::move(deps)) {}

Recorder::~Recorder() {
  Finish();
}

base::Result<std::string> Recorder::Start(std::string_view humanName) {
  return StartWith(humanName, StartOptions{});
}

base::Result<std::string> Recorder::StartTab(std::string_view humanName, int rate) {
  return StartWith(humanName, StartOptions{.Tab = true, .Rate = rate, .MicMuted = false});
}

base::Result<std::string> Recorder::StartWith(std::string_view humanName, StartOptions opts) {
  // This check comes before the reservation, so a refused tab start changes no state.
  if (opts.Tab && !deps_.Tab) return ErrTabUnavailable;
  {
    std::lock_guard<std::mutex> l(mu_);
    // name_ is checked because it stays set until Stop has finalised, after run_ is already gone.
    // Without it, a new meeting could start while the last one's files are still being written.
    if (run_ || starting_ || !name_.empty()) return ErrAlreadyRecording;
    starting_ = true;
  }
  // This clears starting_ on every return path, including errors, and wakes Finish, which waits on
  // settled_.
  struct ClearStarting {
    Recorder* r;
    ~ClearStarting() {
      std::lock_guard<std::mutex> l(r->mu_);
      r->starting_ = false;
      r->settled_.notify_all();
    }
  } clearStarting{this};

  std::string human = journal::ClampHumanName(humanName);
  // A nearly full disk does not stop the recording, but the log says so.
  if (std::string w = FreeSpaceWarning(deps_.Root); !w.empty()) base::Logf("запись: {}", w);
  auto folder = journal::CreateMeetingDir(deps_.Root.string(), std::chrono::system_clock::now(),
                                          deps_.Random ? deps_.Random : journal::RandomSource(journal::SystemRandom));
  if (!folder) return folder.error();  // already "генерация имени…" / "создание папки…"

  std::shared_ptr<SessionRunner> session;
  std::shared_ptr<TabSession> tab;
  base::Error openErr;
  if (opts.Tab) {
    auto s = deps_.Tab->NewTabSession(folder->path, opts.Rate);
    if (s) {
      tab = *s;
      session = tab;
    } else {
      openErr = s.error();
    }
  } else {
    auto s = deps_.Factory ? deps_.Factory->NewSession(folder->path)
                           : base::Result<std::shared_ptr<SessionRunner>>(base::Error::New("нет фабрики сессий"));
    if (s) {
      session = *s;
    } else {
      openErr = s.error();
    }
  }
  // The folder just created is removed, so a failed start leaves no empty meeting behind. A
  // factory that reports success but returns null counts as a failure.
  if (openErr || !session) {
    std::error_code ec;
    std::filesystem::remove_all(folder->path, ec);
    if (!openErr) openErr = base::Error::New("пустая сессия");
    return base::Errorf("инициализация сессии: {}", openErr);
  }

  // The name the user gave goes to disk now, not only at the end: a
  // recording cut off by a crash keeps it too.
  if (!human.empty()) {
    if (base::Error err = journal::WriteManifestName(folder->path, human)) {
      base::Logf("запись {}: имя в манифест: {}", folder->name, err);
    }
  }

  // Any of these may be null. Every accessor below checks for null before use.
  auto peeker = std::dynamic_pointer_cast<Peeker>(session);
  auto tracker = std::dynamic_pointer_cast<TrackStatuser>(session);
  auto mic = std::dynamic_pointer_cast<MicMuter>(session);
  auto failures = std::dynamic_pointer_cast<FailureReporter>(session);
  // Muting is applied before Run starts, so a start that asks for mute records no unmuted audio.
  if (mic) mic->SetMicMuted(opts.MicMuted);

  auto run = std::make_shared<Run>();
  run->name = folder->name;
  run->dir = folder->path;
  run->session = session;
  run->ctx = base::Context::Background().WithCancel();
  run->hasClips = deps_.Clips != nullptr;
  if (run->hasClips) run->clipCtx = run->ctx.WithCancel();

  {
    std::lock_guard<std::mutex> l(mu_);
    // From here Recording() is true, while Busy() also stays true through starting_ until
    // ClearStarting runs at return.
    run_ = run;
    name_ = folder->name;
    humanName_ = human;
    peeker_ = std::move(peeker);
    tracker_ = std::move(tracker);
    tab_ = std::move(tab);
    mic_ = std::move(mic);
    failures_ = std::move(failures);
    micMuted_ = opts.MicMuted;
    started_ = std::chrono::steady_clock::now();
    runErr_ = {};
  }

  std::lock_guard<std::mutex> tl(run->threadsMu);
  if (run->hasClips) {
    run->clipThread = std::thread([clips = deps_.Clips, run] {
      clips->Run(run->clipCtx, run->dir);
      run->clipDone.Close();
    });
  }
  // The lambda captures this. That is safe only because Stop waits for done, and the destructor
  // goes through Finish and Stop.
  run->runThread = std::thread([this, run] { RunTask(run); });
  if (deps_.Watcher) deps_.Watcher->Started(run->name, run->dir);
  return folder->name;
}

void Recorder::RunTask(const std::shared_ptr<Run>& run) {
  base::Error err = run->session->Run(run->ctx);
  if (run->hasClips) run->clipCtx.Cancel();
  // The name is written before done is put, so Stop returns only once the manifest holds the name.
  WriteHumanName(*run);
  {
    std::lock_guard<std::mutex> l(mu_);
    // If run_ still equals run, Stop has not taken it. runErr_ then feeds Levels().failed until
    // Stop.
    if (run_ == run) {
      // Nobody has asked to stop: the session ended by itself.
      runErr_ = err;
      if (err) base::Logf("запись {}: Run завершился с ошибкой до Stop: {}", run->name, err);
    }
  }
  // The last touch of the recorder: Stop may return (and the recorder go
  // away) as soon as this arrives.
  (void)run->done.Put(err);
}

void Recorder::WriteHumanName(const Run& run) {
  // Every finished meeting gets human_name, empty or not; a rename that
  // lands while one write is under way is written again.
  for (;;) {
    std::string human;
    {
      std::lock_guard<std::mutex> l(mu_);
      // A different or cleared name_ means this meeting no longer owns the name. Stop clears it
      // only after done has arrived.
      if (name_ != run.name) return;
      human = humanName_;
    }
    if (base::Error err = journal::WriteManifestName(run.dir.string(), human)) {
      base::Logf("запись {}: имя в манифест: {}", run.name, err);
      return;
    }
    std::lock_guard<std::mutex> l(mu_);
    if (name_ != run.name || humanName_ == human) return;
  }
}

base::Result<StopResult> Recorder::Stop() {
  std::shared_ptr<Run> run;
  std::shared_ptr<TrackStatuser> tracker;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!run_) return ErrNotRecording;
    // Moving run_ out makes a second Stop get ErrNotRecording. stopping_ keeps Busy() true until
    // finalising ends.
    run = std::move(run_);
    ++stopping_;
    tracker = std::move(tracker_);
    peeker_.reset();
    tab_.reset();
    mic_.reset();
    failures_.reset();
    micMuted_ = false;
    started_ = {};
  }
  run->ctx.Cancel();
  if (run->hasClips) run->clipCtx.Cancel();

  base::Error err;
  (void)run->done.Take(err);
  if (run->hasClips) {
    int ignored;
    (void)run->clipDone.Take(ignored);
  }
  {
    std::lock_guard<std::mutex> tl(run->threadsMu);
    if (run->runThread.joinable()) run->runThread.join();
    if (run->clipThread.joinable()) run->clipThread.join();
  }
  {
    std::lock_guard<std::mutex> l(mu_);
    // Only this meeting's name is cleared. After the lock is released, a later start can no longer
    // be refused by a stale name.
    if (name_ == run->name) {
      name_.clear();
      humanName_.clear();
    }
    --stopping_;
    settled_.notify_all();
  }
  if (err) base::Logf("запись {}: Stop, Run завершился с ошибкой: {}", run->name, err);
  if (deps_.Watcher) deps_.Watcher->Stopped(run->name, run->dir);
  // tracker was kept through the resets above, so track statuses can still be read after the
  // session has finished.
  return buildStopResult(err, tracker.get());
}

void Recorder::Finish() {
  for (;;) {
    {
      std::unique_lock<std::mutex> l(mu_);
      // This waits until no start or stop is in progress, then stops any remaining run. The loop
      // repeats because another Start can land between the wait and Stop.
      settled_.wait(l, [&] { return !starting_ && stopping_ == 0; });
      if (!run_) return;
    }
    (void)Stop();
  }
}

bool Recorder::Busy() const {
  std::lock_guard<std::mutex> l(mu_);
  return run_ != nullptr || starting_ || stopping_ > 0;
}

bool Recorder::Recording() const {
  std::lock_guard<std::mutex> l(mu_);
  return run_ != nullptr;
}

std::string Recorder::CurrentName() const {
  std::lock_guard<std::mutex> l(mu_);
  return name_;
}

std::string Recorder::CurrentHumanName() const {
  std::lock_guard<std::mutex> l(mu_);
  return name_.empty() ? std::string() : humanName_;
}

void Recorder::SetHumanName(std::string_view folder, std::string_view humanName) {
  std::lock_guard<std::mutex> l(mu_);
  // Only the in-memory name changes here. RunTask's WriteHumanName carries it to disk.
  if (!name_.empty() && folder == name_) humanName_ = std::string(humanName);
}

base::Error Recorder::SetMicMuted(bool on) {
  std::lock_guard<std::mutex> l(mu_);
  if (!run_) return ErrNotRecording;
  if (mic_) mic_->SetMicMuted(on);
  // The flag is kept even when the session has no MicMuter, so MicMuted() reports what was asked.
  micMuted_ = on;
  return {};
}

bool Recorder::MicMuted() const {
  std::lock_guard<std::mutex> l(mu_);
  return run_ ? micMuted_ : false;
}

base::Error Recorder::PushTab(std::string_view track, std::vector<uint8_t> pcm) {
  std::shared_ptr<TabSession> tab;
  {
    std::lock_guard<std::mutex> l(mu_);
    tab = tab_;
  }
  if (!tab) return ErrNotTabRecording;
  // Push runs outside mu_, on a copy of the pointer that Stop may reset meanwhile.
  return tab->Push(track, std::move(pcm));
}

std::string FreeSpaceWarning(const std::filesystem::path& root, uint64_t need) {
  // The root may not exist before the first recording: its disk is the
  // one of the nearest folder that does.
  std::filesystem::path p = root;
  struct statvfs st {};
  // Example: for /a/b/c where only /a exists, ENOENT walks to /a/b and then to /a. Any other
  // error, or running out of relative path, returns no warning.
  while (::statvfs(p.c_str(), &st) != 0) {
    if (errno != ENOENT || !p.has_relative_path()) return {};
    p = p.parent_path();
  }
  // f_bavail counts the blocks available to unprivileged users, in units of f_frsize.
  const uint64_t free = uint64_t(st.f_bavail) * st.f_frsize;
  if (free >= need) return {};
  constexpr uint64_t kMB = 1000 * 1000;
  // need is rounded up to whole MB, free rounded down. With the default need of 16000·10·600 =
  // 96,000,000 bytes and 50,500,000 free, this reads 50 and 96.
  return fmt::format("мало места на диске для записей: свободно {} МБ, десять минут записи занимают около {} МБ",
                     free / kMB, (need + kMB - 1) / kMB);
}

std::string Recorder::SpaceWarning() const {
  constexpr auto kEvery = std::chrono::seconds(2);
  std::lock_guard<std::mutex> l(spaceMu_);
  auto now = std::chrono::steady_clock::now();
  // A zero spaceAt_ means the space was never read. After that it is read again at most every two
  // seconds.
  if (spaceAt_ == std::chrono::steady_clock::time_point{} || now - spaceAt_ >= kEvery) {
    space_ = FreeSpaceWarning(deps_.Root);
    spaceAt_ = now;
  }
  return space_;
}

LevelsSnapshot Recorder::Levels() const {
  LevelsSnapshot s;
  // The warning is read before taking mu_, so a slow statvfs never blocks the recorder's other
  // calls.
  s.warning = SpaceWarning();
  std::lock_guard<std::mutex> l(mu_);
  // When idle, only the warning is filled in.
  if (!run_) return s;
  if (peeker_) {
    PeakLevels p = peeker_->Peaks();
    s.me = p.me;
    s.them = p.them;
  }
  s.elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_)
                    .count();
  s.failed = static_cast<bool>(runErr_) || (failures_ && failures_->TrackFailed());
  return s;
}

}  // namespace record

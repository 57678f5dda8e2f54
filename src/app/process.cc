/*
 * Runs the meeting processing job one at a time and the post-command after it. Process claims the
 * single slot under mu_ with a snapshot, a fresh cancel token and a new job number. It then runs
 * the transcript engine, whose progress reaches the snapshot through reportFor, or a substitute. A
 * scope guard frees the slot on every return. After a success, the notification and the
 * post-command start on detached threads. Post-command runs share the Posts record with their
 * threads, which allows one tracked run at a time and keeps each meeting's last failure for
 * Summary.
 */
#include "app/process.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "base/files.h"
#include "base/log.h"
#include "base/unique_fd.h"
#include "journal/journal.h"
#include "journal/manifest.h"
#include "post/post.h"
#include "transcript/process.h"

namespace app {

namespace {

// The stage the snapshot shows before the engine's first report.
constexpr char kFirstStage[] = "разметка голосов";

// The human-given name from the manifest, else the folder name.
std::string displayName(const std::string& dir, const std::string& name) {
  base::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return name;
  auto info = journal::ReadManifestInfoAt(fd.get());
  return info && !info->humanName.empty() ? info->humanName : name;
}

}  // namespace

void LowerThreadPriority() {
  (void)::setpriority(PRIO_PROCESS, id_t(::gettid()), 19);
  // The thread's own policy: on Linux the call takes a thread's id.
  sched_param p{};
  (void)::sched_setscheduler(::gettid(), SCHED_IDLE, &p);
}

base::Error meetingProcessor::Process(const base::Context& /*ctx*/, std::string_view nameView, int speakers) {
  const std::string name(nameView);
  auto dir = journal::Journal(d_.root).MeetingDir(name);
  // Any missing-folder error becomes the bare base::ErrNotExist; other lookup errors pass through
  // unchanged.
  if (!dir) return base::Is(dir.error(), base::ErrNotExist) ? base::ErrNotExist : dir.error();

  base::Context token = base::Context::Background().WithCancel();
  uint64_t job = 0;
  {
    std::lock_guard l(mu_);
    // A present snapshot is what marks a job as running.
    if (snap_) return handler::ErrBusy;
    // Each job gets a new number, so reports captured for an earlier job fail the check in
    // reportFor.
    job = ++job_;
    cancel_ = token;
    // The job shows one cell from the start.
    snap_ = procSnap{name, kFirstStage, "", 1};
  }
  struct CleanUp {
    meetingProcessor* p;
    base::Context token;
    // Runs on every return after the claim, errors included. Cancelling first signals anything
    // still holding the token; clearing the snapshot frees the slot and makes Status report idle.
    // job_ is kept, so a late report of this job is still dropped.
    ~CleanUp() {
      token.Cancel();
      std::lock_guard l(p->mu_);
      p->snap_.reset();
      p->cancel_.reset();
    }
  } cleanUp{this, token};

  base::Error err;
  if (d_.transcribe) {
    // The substitute gets no progress callback, so the snapshot keeps its first stage.
    err = d_.transcribe(token, *dir, d_.modelDir, speakers);
  } else {
    transcript::Engine engine;
    engine.OnProgress = [this, job](const std::string& stage, int cells, const std::string& line) {
      reportFor(job, stage, cells, line);
    };
    engine.Log = [name](const std::string& message) { base::Logf("разбор {}: {}", name, message); };
    err = engine.Process(token, *dir, d_.modelDir, speakers);
  }
  if (base::Is(err, transcript::ErrNoWAV)) return handler::ErrNoWAV;
  if (err) {
    // The page only says that processing failed; the reason is kept here.
    if (!base::Is(err, base::ErrCanceled)) base::Logf("разбор {}: {}", name, err);
    return err;
  }

  // Runs while the slot is still held. displayName reads the manifest on this thread before the
  // notifier's thread starts.
  afterSuccess(name, *dir);
  return {};
}

void meetingProcessor::afterSuccess(const std::string& name, const std::string& dir) {
  // Neither waits for the other nor holds up the answer: notify-send may
  // wait long for a busy desktop, and the command may run for minutes.
  if (d_.notify) {
    std::thread([notifier = d_.notify, name, shown = displayName(dir, name)] {
      if (base::Error err = notifier->Done(shown)) base::Logf("notify {}: {}", name, err);
    }).detach();
  }
  // When startPost refuses, the fallback thread below runs the command right away without touching
  // Posts, so Summary never shows it and its error is dropped.
  if (!d_.postCommand.empty() && !startPost(name, dir)) {
    // Another meeting's command runs: this one waits for it, unseen.
    std::thread([post = d_.post, dir, command = d_.postCommand, cwd = d_.cwd] {
      if (post) return (void)post(dir, command);
      (void)post::run(dir, command, cwd, post::Timeout, post::defaultExec);
    }).detach();
  }
}

bool meetingProcessor::startPost(const std::string& name, const std::string& dir) {
  {
    std::lock_guard l(posts_->mu);
    // Only one tracked run at a time, whichever meeting it belongs to.
    if (!posts_->running.empty()) return false;
    posts_->running = name;
    // A new run clears the meeting's earlier failure.
    posts_->failed.erase(name);
  }
  // The thread holds posts_ itself, so it can finish after the processor is gone.
  std::thread([posts = posts_, post = d_.post, name, dir, command = d_.postCommand, cwd = d_.cwd] {
    base::Error err = post ? post(dir, command) : post::run(dir, command, cwd, post::Timeout, post::defaultExec);
    std::lock_guard l(posts->mu);
    posts->running.clear();
    if (err) posts->failed[name] = "команда итогов не удалась: " + err.message();
  }).detach();
  return true;
}

base::Error meetingProcessor::Summarize(std::string_view nameView) {
  const std::string name(nameView);
  // The checks go in order: no command, then the folder, then a regular transcript.md, then a
  // running command.
  if (d_.postCommand.empty()) return handler::ErrNoPostCommand;
  auto dir = journal::Journal(d_.root).MeetingDir(name);
  if (!dir) return base::Is(dir.error(), base::ErrNotExist) ? base::ErrNotExist : dir.error();
  struct stat st {};
  if (::stat(base::JoinPath({*dir, "transcript.md"}).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return handler::ErrNoTranscript;
  if (!startPost(name, *dir)) return handler::ErrSummaryBusy;
  return {};
}

handler::SummaryStatus meetingProcessor::Summary(std::string_view name) {
  std::lock_guard l(posts_->mu);
  // running names whatever meeting's command runs, not necessarily `name`.
  handler::SummaryStatus st{!d_.postCommand.empty(), posts_->running, {}};
  if (auto it = posts_->failed.find(std::string(name)); it != posts_->failed.end()) st.failure = it->second;
  return st;
}

void meetingProcessor::Cancel() {
  std::optional<base::Context> token;
  {
    std::lock_guard l(mu_);
    // The token is copied so it is cancelled after mu_ is released.
    token = cancel_;
  }
  if (token) token->Cancel();
}

std::pair<handler::ProcessStatus, bool> meetingProcessor::Status() {
  std::lock_guard l(mu_);
  if (!snap_) return {handler::ProcessStatus{}, false};
  return {handler::ProcessStatus{snap_->meeting, snap_->stage, snap_->cells, snap_->line}, true};
}

// Unlike reportFor, this applies to whatever job runs, with no job check.
void meetingProcessor::report(const std::string& stage, int cells, const std::string& line) {
  std::lock_guard l(mu_);
  if (snap_) setLocked(stage, cells, line);
}

void meetingProcessor::reportFor(uint64_t job, const std::string& stage, int cells, const std::string& line) {
  std::lock_guard l(mu_);
  if (snap_ && job == job_) setLocked(stage, cells, line);
}

void meetingProcessor::setLocked(const std::string& stage, int cells, const std::string& line) {
  snap_->stage = stage;
  // A count of 25 is stored as transcript::doneCells; a negative count is stored as 0.
  snap_->cells = std::clamp(cells, 0, transcript::doneCells);
  snap_->line = line;
}

}  // namespace app

#include "record/live.h"

#include <signal.h>
#include <unistd.h>

#include "base/log.h"
#include "platform/command.h"

namespace record {

struct LiveHelper::meeting {
  std::string name;
  std::filesystem::path dir;
  base::Context stop = base::Context::Background().WithCancel();  // the recording stopped
  std::shared_ptr<platform::Child> child;                         // guarded by LiveHelper::mu_
  std::thread thread;
  bool done = false;  // the thread has ended its work; guarded by mu_
};

LiveHelper::~LiveHelper() {
  std::list<std::shared_ptr<meeting>> all;
  {
    std::lock_guard l(mu_);
    quitting_ = true;
    all = meetings_;
    for (auto& m : all) {
      m->stop.Cancel();
      if (m->child) m->child->Kill();
    }
  }
  for (auto& m : all)
    if (m->thread.joinable()) m->thread.join();
}

int LiveHelper::starts() const {
  std::lock_guard l(mu_);
  return starts_;
}

std::vector<int> LiveHelper::running() const {
  std::lock_guard l(mu_);
  std::vector<int> out;
  for (const auto& m : meetings_)
    if (m->child) out.push_back(int(m->child->pid()));
  return out;
}

std::vector<std::string> LiveHelper::argv(const meeting& m, bool finish) const {
  std::vector<std::string> a = {o_.program, "--parent", std::to_string(::getpid())};
  if (!o_.ortLib.empty()) a.insert(a.end(), {"--ort-lib", o_.ortLib});
  if (!o_.diarizeLib.empty()) a.insert(a.end(), {"--diarize-lib", o_.diarizeLib});
  if (finish) a.push_back("--finish");
  if (!o_.lowestPriority) a.push_back("--keep-priority");
  a.insert(a.end(), {m.dir.string(), o_.modelDir});
  return a;
}

void LiveHelper::reapDone() {
  // REQUIRES: mu_ not held. Joins the threads of meetings long finished.
  std::list<std::shared_ptr<meeting>> old;
  {
    std::lock_guard l(mu_);
    for (auto it = meetings_.begin(); it != meetings_.end();) {
      if ((*it)->done) {
        old.push_back(*it);
        it = meetings_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& m : old)
    if (m->thread.joinable()) m->thread.join();
}

void LiveHelper::Started(const std::string& name, const std::filesystem::path& dir) {
  reapDone();
  auto m = std::make_shared<meeting>();
  m->name = name;
  m->dir = dir;
  std::lock_guard l(mu_);
  if (quitting_) return;
  meetings_.push_back(m);
  m->thread = std::thread([this, m] { supervise(m, true); });
}

void LiveHelper::Resume(const std::string& name, const std::filesystem::path& dir) {
  reapDone();
  auto m = std::make_shared<meeting>();
  m->name = name;
  m->dir = dir;
  m->stop.Cancel();
  std::lock_guard l(mu_);
  if (quitting_) return;
  meetings_.push_back(m);
  m->thread = std::thread([this, m] { supervise(m, false); });
}

void LiveHelper::Stopped(const std::string& name, const std::filesystem::path& dir) {
  std::lock_guard l(mu_);
  for (auto& m : meetings_) {
    if (m->name != name || m->dir != dir || m->stop.Err()) continue;
    m->stop.Cancel();
    if (m->child) m->child->Kill();
  }
}

namespace {

// The recording stopped before a following helper could start.
const base::Error errStopped = base::Error::Sentinel("запись уже остановлена");
// The helper could not be started at all (a missing program): trying again
// would only fill the log.
const base::Error errNotStarted = base::Error::Sentinel("помощник не запустился");

}  // namespace

base::Error LiveHelper::runOne(const std::shared_ptr<meeting>& m, bool finish) {
  std::shared_ptr<platform::Child> child;
  {
    std::lock_guard l(mu_);
    if (quitting_) return base::ErrCanceled;
    // Stopped signals only a helper it can see: one started after it
    // would follow the finished tracks for ever.
    if (!finish && m->stop.Err()) return errStopped;
    auto started = platform::StartCommand(argv(*m, finish));
    if (!started) return base::Errorf("{}: {}", errNotStarted, started.error());
    child = *started;
    m->child = child;
    starts_++;
  }
  // Once the recording has stopped, a helper that has not finished by the
  // deadline is given up.
  base::Context exited = base::Context::Background().WithCancel();
  base::Context wake = m->stop.WithCancel();  // ends at the stop or at the exit
  std::thread guard([&] {
    wake.Wait();
    if (exited.Err()) return;
    if (!exited.Wait(base::Clock::now() + o_.finishTimeout)) child->Kill();
  });
  base::Error err = child->Wait();
  exited.Cancel();
  wake.Cancel();
  guard.join();
  std::lock_guard l(mu_);
  m->child.reset();
  return err;
}

void LiveHelper::supervise(const std::shared_ptr<meeting>& m, bool following) {
  bool startable = true;
  while (following && !m->stop.Err()) {
    base::Error err = runOne(m, false);
    if (m->stop.Err() || base::Is(err, base::ErrCanceled) || base::Is(err, errStopped)) break;
    if (base::Is(err, errNotStarted)) {
      base::Logf("запись {}: распознавание по ходу: {}", m->name, err);
      startable = false;
      break;
    }
    base::Logf("запись {}: распознавание по ходу остановилось ({}), запускаю снова", m->name,
               err ? err.message() : "без ошибки");
    (void)m->stop.SleepFor(o_.restartDelay);
  }
  if (startable) {
    base::Error err = runOne(m, true);
    if (err && !base::Is(err, base::ErrCanceled)) base::Logf("запись {}: черновик: {}", m->name, err);
  }
  bool quit;
  {
    std::lock_guard l(mu_);
    quit = quitting_;
  }
  if (!quit && o_.AfterStop) o_.AfterStop(m->name, m->dir);
  std::lock_guard l(mu_);
  m->done = true;
}

}  // namespace record

/*
 * Turns an uploaded media file into a meeting folder in the background. NewUpload creates a
 * private work folder under the root with an empty upload file and records it. The caller fills
 * that file, then either Discard deletes the folder or Start decodes the file. Start checks the
 * channel layout, picks a free meeting name and starts a detached thread. The thread writes the
 * meeting into the work folder, deletes the upload and renames the folder to the meeting's name.
 * One mutex in the shared State guards the handed-out uploads, the jobs with their stage and
 * percent, and the count of running decodes that Wait and the destructor block on.
 */
#include "app/import.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <set>
#include <thread>

#include "base/context.h"
#include "base/files.h"
#include "base/log.h"
#include "base/quote.h"
#include "journal/manifest.h"
#include "journal/names.h"
#include "media/decode.h"
#include "media/import.h"

namespace app {

namespace fs = std::filesystem;

namespace {

// RemoveLeftovers recognises work folders by this prefix in the root.
constexpr char kWorkPrefix[] = ".import-";
constexpr char kUploadFile[] = "upload";
// How long an ended import stays in the status, so that the page learns
// how it ended.
constexpr auto kEndedShown = std::chrono::seconds(60);

// Failures are only logged: this runs on refusal and failure paths, where the error already being
// returned matters more.
void removeTree(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) base::Logf("импорт: удаление {}: {}", path, ec.message());
}

}  // namespace

// name stays empty until Start finds a free one. Cancelling ctx stops this job alone.
struct meetingImporter::Job {
  std::string name, file, work;
  base::Context ctx = base::Context::Background().WithCancel();
  // Guarded by State::mu.
  std::string stage = "раскодирование";
  int percent = 0;
  std::string error;
  // This is set once the worker finishes. Cancel then refuses the job, and prune removes it after
  // kEndedShown.
  std::optional<std::chrono::steady_clock::time_point> ended;
};

// Each worker thread holds this State through a shared pointer.
struct meetingImporter::State {
  std::mutex mu;
  std::condition_variable idle;
  // Start raises this under mu before it starts the thread, so Wait cannot return between the two.
  // The worker lowers it when it ends.
  int decoding = 0;
  std::set<std::string> uploads;                      // work folders handed out, not yet started
  std::map<std::string, std::shared_ptr<Job>> jobs;  // by meeting name

  // Called with mu held. Running jobs stay; an ended job goes once more than 60 s have passed, so
  // one ended 61 s ago is dropped.
  void prune() {
    const auto now = std::chrono::steady_clock::now();
    for (auto it = jobs.begin(); it != jobs.end();) {
      if (it->second->ended && now - *it->second->ended > kEndedShown) {
        it = jobs.erase(it);
      } else {
        ++it;
      }
    }
  }
};

meetingImporter::meetingImporter(Deps d) : d_(std::move(d)), st_(std::make_shared<State>()) {}

meetingImporter::~meetingImporter() {
  {
    std::lock_guard l(st_->mu);
    // Wait locks mu itself, so the lock taken here is released before the call.
    for (auto& [name, job] : st_->jobs) job->ctx.Cancel();
  }
  Wait();
}

void meetingImporter::RemoveLeftovers(const std::string& root) {
  std::error_code ec;
  // With the error_code overload, an unreadable root ends the loop instead of throwing.
  for (const auto& e : fs::directory_iterator(root, ec)) {
    const std::string name = e.path().filename().string();
    // Only real directories with the prefix are removed; a symbolic link of that name is left
    // alone.
    if (name.rfind(kWorkPrefix, 0) == 0 && e.is_directory(ec) && !e.is_symlink(ec)) {
      base::Logf("импорт: удаляю незаконченный {}", name);
      removeTree(e.path().string());
    }
  }
}

base::Result<handler::Upload> meetingImporter::NewUpload() {
  TRY(base::MkdirAll(d_.root, 0700));
  std::string work = base::JoinPath({d_.root, std::string(kWorkPrefix) + "XXXXXX"});
  // mkdtemp rewrites the XXXXXX in place, so `work` holds the created folder's path afterwards.
  if (::mkdtemp(work.data()) == nullptr) return base::PathError("mkdtemp", work, errno);
  const std::string path = base::JoinPath({work, kUploadFile});
  // O_EXCL and O_NOFOLLOW create a fresh file rather than opening an existing one or one reached
  // through a link.
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) {
    // errno is saved before removeTree can change it.
    int err = errno;
    removeTree(work);
    return base::PathError("open", path, err);
  }
  std::lock_guard l(st_->mu);
  st_->uploads.insert(work);
  return handler::Upload{path};
}

void meetingImporter::Discard(const handler::Upload& u) {
  const std::string work = fs::path(u.path).parent_path().string();
  {
    std::lock_guard l(st_->mu);
    // Only registered folders are deleted, so a stray path or a second Discard does nothing.
    if (st_->uploads.erase(work) == 0) return;  // not one of ours
  }
  removeTree(work);
}

base::Result<std::string> meetingImporter::Start(const handler::Upload& u, std::string_view fileName, bool split,
                                                 std::optional<base::SysTime> modified) {
  const std::string work = fs::path(u.path).parent_path().string();
  {
    std::lock_guard l(st_->mu);
    // Erasing the upload claims it: of two Start or Discard calls for the same upload, only the
    // first proceeds.
    if (st_->uploads.erase(work) == 0) return base::Error::New("импорт: чужой файл загрузки");
  }
  // Every refusal below takes the work folder with it.
  auto refuse = [&](base::Error err) -> base::Result<std::string> {
    removeTree(work);
    return err;
  };
  auto opened = media::Decoder::Open(u.path);
  if (!opened.ok()) return refuse(opened.error());
  std::shared_ptr<media::Decoder> dec = std::move(*opened);
  if (base::Error err = media::CheckLayout(dec->info(), split ? media::Layout::kSplit : media::Layout::kMixed)) {
    return refuse(err);
  }
  const base::SysTime start = media::RecordingTime(dec->info(), modified.value_or(std::chrono::system_clock::now()));

  auto job = std::make_shared<Job>();
  job->file = std::string(fileName);
  job->work = work;
  {
    std::lock_guard l(st_->mu);
    st_->prune();
    // A name no meeting and no other import has.
    for (int i = 0; i < journal::kMeetingNameAttempts && job->name.empty(); ++i) {
      auto name = journal::newMeetingName(start);
      if (!name.ok()) return refuse(base::Errorf("генерация имени встречи: {}", name.error()));
      struct stat st {};
      const std::string path = base::JoinPath({d_.root, *name});
      if (st_->jobs.count(*name) == 0 && ::lstat(path.c_str(), &st) != 0 && errno == ENOENT) job->name = *name;
    }
    if (job->name.empty()) return refuse(base::Error::New("создание папки встречи: все имена этой минуты заняты"));
    st_->jobs[job->name] = job;
    // From here on the job counts as decoding until its worker ends.
    ++st_->decoding;
  }

  const std::string human = media::HumanNameFromFile(fileName);
  const media::Layout layout = split ? media::Layout::kSplit : media::Layout::kMixed;
  std::thread([st = st_, d = d_, job, dec, start, human, layout, upload = u.path] {
    if (d.lowerPriority) d.lowerPriority();
    auto written = media::WriteMeeting(job->ctx, *dec, job->work, job->name, start, layout, human,
                                       [&](double f) {
                                         std::lock_guard l(st->mu);
                                         job->percent = int(f * 100);
                                       });
    base::Error err = written.ok() ? base::Error{} : written.error();
    // A cancel that arrives after the write completed still counts as failure.
    if (!err && job->ctx.Done()) err = job->ctx.Err();
    if (!err) {
      // The source goes before the folder becomes the meeting.
      if (::unlink(upload.c_str()) != 0) err = base::PathError("unlink", upload, errno);
    }
    if (!err) {
      const std::string final = base::JoinPath({d.root, job->name});
      // RENAME_NOREPLACE fails with EEXIST rather than overwrite a folder that appeared under the
      // name after the lstat check.
      if (::renameat2(AT_FDCWD, job->work.c_str(), AT_FDCWD, final.c_str(), RENAME_NOREPLACE) != 0) {
        err = base::PathError("rename", final, errno);
      }
    }
    // On any failure the work folder goes with whatever was decoded into it.
    if (err) removeTree(job->work);
    {
      std::lock_guard l(st->mu);
      job->ended = std::chrono::steady_clock::now();
      if (!err) {
        job->stage = "готово";
        job->percent = 100;
      } else if (job->ctx.Done()) {
        job->stage = "отменено";
      } else {
        job->stage = "ошибка";
        job->error = err.message();
      }
      --st->decoding;
    }
    st->idle.notify_all();
    if (err) {
      if (!job->ctx.Done()) base::Logf("импорт {} ({}): {}", job->name, base::Quote(job->file), err);
      return;
    }
    base::Logf("импорт {}: встреча {} готова", base::Quote(job->file), job->name);
    // afterImport runs only for a meeting that was renamed into place.
    if (d.afterImport) d.afterImport(job->name);
  }).detach();
  // The name returns at once, while decoding continues in the thread.
  return job->name;
}

base::Error meetingImporter::Cancel(std::string_view meeting) {
  std::lock_guard l(st_->mu);
  auto it = st_->jobs.find(std::string(meeting));
  // Unknown names and ended jobs get ErrNotImporting, so a second cancel reports it too.
  if (it == st_->jobs.end() || it->second->ended) return handler::ErrNotImporting;
  it->second->ctx.Cancel();
  return {};
}

std::vector<handler::ImportStatus> meetingImporter::Imports() {
  std::lock_guard l(st_->mu);
  st_->prune();
  std::vector<handler::ImportStatus> out;
  for (const auto& [name, job] : st_->jobs) {
    out.push_back({.meeting = name, .file = job->file, .stage = job->stage, .percent = job->percent,
                   .error = job->error});
  }
  return out;
}

void meetingImporter::Wait() {
  std::unique_lock l(st_->mu);
  // The predicate makes spurious wakeups harmless; this returns once no decode is running.
  st_->idle.wait(l, [&] { return st_->decoding == 0; });
}

}  // namespace app

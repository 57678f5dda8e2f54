/*
 * Saves what the user copies into the meeting's attachments folder while the meeting records.
 * Grabber::Run opens that folder once as a directory descriptor and then takes events from the
 * stream its Source starts. It skips the program's own writes through Own and hands each other
 * event to save, which names a file after the local time and creates it through writeExclusiveAt.
 * watchClipboard builds the production Source: a detached thread that forwards clipboard changes
 * one at a time into an unbuffered queue and closes the queue when watching ends.
 */
#include "record/clip.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "base/files.h"
#include "base/log.h"
#include "base/timefmt.h"
#include "platform/clipboard.h"

namespace record::clip {

namespace {

// Bounds the names tried for one stem: once stem, stem-2 … stem-999 all exist, writeExclusiveAt
// gives up with an error.
constexpr int maxNamesPerStem = 999;

void save(int attFd, const std::string& att, const Event& ev, const Grabber& g) {
  const char* ext = nullptr;
  if (ev.Format == FormatText) ext = ".txt";
  if (ev.Format == FormatImage) ext = ".png";
  // Events of any other Format (the default 0 included) or with no bytes are dropped without a log
  // line.
  if (!ext || ev.Bytes.empty()) return;
  auto now = g.Now ? g.Now() : std::chrono::system_clock::now();
  // The stem has one-second resolution, so two copies in the same second become stem.txt and
  // stem-2.txt.
  std::string stem = base::FormatLocal(now, "%Y-%m-%d_%H-%M-%S");
  if (base::Error err = writeExclusiveAt(attFd, att, stem, ext, ev.Bytes)) {
    base::Logf("вложения: {}{}: {}", stem, ext, err);
  }
}

}  // namespace

base::Error writeExclusive(const std::string& dir, std::string_view stem, std::string_view ext,
                           std::string_view data) {
  base::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return base::PathError("open", dir, errno);
  return writeExclusiveAt(fd.get(), dir, stem, ext, data);
}

base::Error writeExclusiveAt(int dirFd, const std::string& dir, std::string_view stem, std::string_view ext,
                             std::string_view data) {
  for (int n = 1; n <= maxNamesPerStem; ++n) {
    // The first try is the bare stem; n = 3 gives "stem-3.png".
    std::string name = n == 1 ? fmt::format("{}{}", stem, ext) : fmt::format("{}-{}{}", stem, n, ext);
    // Rejects any name that would reach outside the folder the descriptor points at.
    if (name.find('/') != std::string::npos || name.find("..") != std::string::npos) {
      return base::Error::New("недопустимое имя");
    }
    const std::string path = base::JoinPath({dir, name});
    // O_EXCL makes a taken name fail with EEXIST, so the loop moves to the next number; O_NOFOLLOW
    // refuses a link already sitting at that name.
    base::UniqueFd fd(::openat(dirFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd && errno == EEXIST) continue;
    if (!fd) return base::PathError("open", path, errno);
    // A file that could not be written whole (a full disk) is removed
    // rather than left truncated.
    base::Error err = base::WriteAll(fd.get(), data, path);
    // release hands the descriptor over so UniqueFd does not close it a second time; a failing
    // close counts as a failed write, so the file is removed too.
    if (!err && ::close(fd.release()) != 0) err = base::PathError("close", path, errno);
    if (err) ::unlinkat(dirFd, name.c_str(), 0);
    return err;
  }
  return base::Error::New("слишком много клипов за одну секунду");
}

void Grabber::Run(const base::Context& ctx, const std::filesystem::path& meetingDir) {
  const std::string att = (meetingDir / "attachments").string();
  // Made and opened without following a link, in the folder or on its way:
  // every clip goes into this very folder.
  auto attFd = base::MakeDirBelow(meetingDir.string(), "attachments", 0700);
  if (!attFd) {
    base::Logf("вложения: создать папку: {}", attFd.error());
    return;
  }
  // An existing folder keeps its mode otherwise.
  if (::fchmod(attFd->get(), 0700) != 0) {
    base::Logf("вложения: chmod: {}", base::PathError("chmod", att, errno));
  }

  // With no stream, Run still lasts until ctx ends, just as it does with a stream.
  Stream stream = Src ? Src(ctx) : nullptr;
  if (!stream) {
    ctx.Wait();
    return;
  }
  for (;;) {
    Event ev;
    // Any status other than kOk (the stream closed, or ctx ended) ends the grabbing.
    if (stream->Take(ev, ctx) != base::TakeStatus::kOk) return;
    // Bytes that Own claims as a write of the program's own are not saved.
    if (Own && Own->Consume(ev.Bytes)) continue;
    save(attFd->get(), att, ev, *this);
  }
}

Source watchClipboard(std::shared_ptr<platform::Clipboard> board) {
  return [board = std::move(board)](const base::Context& ctx) -> Stream {
    // Capacity 0: each Put waits until the grabber takes the event.
    auto stream = std::make_shared<base::Queue<Event>>(0);
    std::thread([board, stream, ctx] {
      if (base::Error err = board->Init()) {
        base::Logf("вложения: буфер недоступен: {}", err);
        // The stream is closed only after ctx ends, so it stays open and silent for the whole
        // recording.
        ctx.Wait();
        stream->Close();
        return;
      }
      base::Error err = board->Watch(ctx, [&](platform::ClipKind kind, std::string bytes) {
        Event ev{kind == platform::ClipKind::kPng ? FormatImage : FormatText, std::move(bytes)};
        // Waits for the grabber; gives up when the recording ends.
        (void)stream->Put(std::move(ev), ctx);
      });
      // An error that comes after ctx has ended is expected at the stop and is not logged.
      if (err && !ctx.Done()) base::Logf("вложения: буфер: {}", err);
      stream->Close();
    }).detach();
    return stream;
  };
}

}  // namespace record::clip

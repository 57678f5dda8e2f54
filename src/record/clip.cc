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

constexpr int maxNamesPerStem = 999;

void save(const std::string& att, const Event& ev, const Grabber& g) {
  const char* ext = nullptr;
  if (ev.Format == FormatText) ext = ".txt";
  if (ev.Format == FormatImage) ext = ".png";
  if (!ext || ev.Bytes.empty()) return;
  auto now = g.Now ? g.Now() : std::chrono::system_clock::now();
  std::string stem = base::FormatLocal(now, "%Y-%m-%d_%H-%M-%S");
  if (base::Error err = writeExclusive(att, stem, ext, ev.Bytes)) {
    base::Logf("вложения: {}{}: {}", stem, ext, err);
  }
}

}  // namespace

base::Error writeExclusive(const std::string& dir, std::string_view stem, std::string_view ext,
                           std::string_view data) {
  for (int n = 1; n <= maxNamesPerStem; ++n) {
    std::string name = n == 1 ? fmt::format("{}{}", stem, ext) : fmt::format("{}-{}{}", stem, n, ext);
    if (name.find('/') != std::string::npos || name.find("..") != std::string::npos) {
      return base::Error::New("недопустимое имя");
    }
    // A file that could not be written whole (a full disk) is removed
    // rather than left truncated.
    base::Error err = base::WriteFile(base::JoinPath({dir, name}), data,
                                      {.mode = 0600, .flags = O_EXCL, .removeOnFailure = true});
    if (base::Is(err, base::ErrExist)) continue;
    return err;
  }
  return base::Error::New("слишком много клипов за одну секунду");
}

void Grabber::Run(const base::Context& ctx, const std::filesystem::path& meetingDir) {
  const std::string att = (meetingDir / "attachments").string();
  if (base::Error err = base::MkdirAll(att, 0700)) {
    base::Logf("вложения: создать папку: {}", err);
    return;
  }
  // An existing folder keeps its mode otherwise.
  if (::chmod(att.c_str(), 0700) != 0) {
    base::Logf("вложения: chmod: {}", base::PathError("chmod", att, errno));
  }

  Stream stream = Src ? Src(ctx) : nullptr;
  if (!stream) {
    ctx.Wait();
    return;
  }
  for (;;) {
    Event ev;
    if (stream->Take(ev, ctx) != base::TakeStatus::kOk) return;
    if (Own && Own->Consume(ev.Bytes)) continue;
    save(att, ev, *this);
  }
}

Source watchClipboard(std::shared_ptr<platform::Clipboard> board) {
  return [board = std::move(board)](const base::Context& ctx) -> Stream {
    auto stream = std::make_shared<base::Queue<Event>>(0);
    std::thread([board, stream, ctx] {
      if (base::Error err = board->Init()) {
        base::Logf("вложения: буфер недоступен: {}", err);
        ctx.Wait();
        stream->Close();
        return;
      }
      base::Error err = board->Watch(ctx, [&](platform::ClipKind kind, std::string bytes) {
        Event ev{kind == platform::ClipKind::kPng ? FormatImage : FormatText, std::move(bytes)};
        // Waits for the grabber; gives up when the recording ends.
        (void)stream->Put(std::move(ev), ctx);
      });
      if (err && !ctx.Done()) base::Logf("вложения: буфер: {}", err);
      stream->Close();
    }).detach();
    return stream;
  };
}

}  // namespace record::clip

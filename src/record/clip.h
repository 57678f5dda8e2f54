// Clipboard attachments: while a meeting is recorded, every text or PNG
// image the user copies is saved into the meeting's "attachments" folder.
// The program's own clipboard writes are skipped through the journal of
// own writes (platform/clipself.h).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/queue.h"
#include "platform/clipself.h"
#include "record/recorder.h"

namespace platform {
class Clipboard;
}

namespace record::clip {

enum Format : int {
  FormatText = 1,   // UTF-8 text
  FormatImage = 2,  // the bytes of a PNG file
};

// One clipboard change.
struct Event {
  int Format = 0;
  std::string Bytes;
};

// A stream of changes; the producer closes it when it ends.
using Stream = std::shared_ptr<base::Queue<Event>>;
// Starts watching until the context ends. May return null (nothing to watch).
using Source = std::function<Stream(const base::Context&)>;

class Grabber final : public ClipGrabber {
 public:
  Source Src;                                         // null: nothing is grabbed
  std::function<std::chrono::system_clock::time_point()> Now;  // null: system clock
  platform::clipself::OwnWrites* Own = nullptr;                // null: nothing is skipped; must outlive Run

  // Saves every change into meetingDir/attachments until ctx ends. Failures
  // are logged ("вложения: ...") and never end the recording.
  void Run(const base::Context& ctx, const std::filesystem::path& meetingDir) override;
};

// writeExclusiveAt in the folder at path `dir`.
base::Error writeExclusive(const std::string& dir, std::string_view stem, std::string_view ext,
                           std::string_view data);
// Creates stem+ext in the folder open as dirFd (`dir` names it in errors),
// or the first free of stem-2+ext ... -999, with mode 0600, never through a
// link, and writes data into it; a file not written whole is removed.
base::Error writeExclusiveAt(int dirFd, const std::string& dir, std::string_view stem, std::string_view ext,
                             std::string_view data);

// The production source: the changes of `board`, each as its own Event,
// handed over one at a time (unbuffered). The stream closes when ctx ends.
// When the clipboard cannot be initialised it logs
// "вложения: буфер недоступен: ..." and stays silent until ctx ends.
Source watchClipboard(std::shared_ptr<platform::Clipboard> board);

}  // namespace record::clip

// The HTTP interface: the page, the JSON API and the live status stream.
//
// The handler owns no data. It turns requests into calls on its
// collaborators (web files, journal, recorder, processor) and their results
// into status codes and short Russian texts. Any collaborator may be null;
// the routes that need it then answer 503.
//
// Every request is refused unless its Host names this machine's loopback
// listener (127.0.0.1, localhost or [::1] with the listening port): a page
// of another site whose name was made to resolve to 127.0.0.1 would pass
// the same-origin rule, since its Origin and Host agree. State-changing
// routes also apply the same-origin rule.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "handler/collaborators.h"
#include "journal/journal.h"
#include "platform/file_tree.h"

namespace dictation {
class KeyFeed;
}  // namespace dictation

namespace httplib {
class Server;
struct Request;
struct Response;
class ContentReader;
}  // namespace httplib

namespace handler {

inline constexpr size_t maxRequestBodyBytes = 65536;
inline constexpr size_t maxTabChunkBytes = 1048576;
inline constexpr std::chrono::milliseconds restartDelay{50};
inline constexpr std::chrono::milliseconds shutdownDelay{50};
inline constexpr int SSERetryMS = 300;
// The longest note taken during a recording, in code points.
inline constexpr size_t maxNoteChars = 999;

// Replaces the running program with a fresh start of its own executable,
// with the same arguments and environment. Returns only on failure.
void execSelf();
// The same, with "NAME=value" entries set in the new image's environment.
void execSelf(const std::vector<std::string>& extraEnv);

// Process-wide hooks, set once at start-up before serving.
extern std::function<void()> RestartFn;   // default: execSelf
extern std::function<void()> ShutdownFn;  // default: exit with status 0

class Handler {
 public:
  virtual ~Handler() = default;

  // Answers one request. `reader` streams the body of requests whose body
  // was not read in advance; null means req.body holds it.
  virtual void Serve(const httplib::Request& req, httplib::Response& res,
                     const httplib::ContentReader* reader) = 0;

  // Ends every open status stream, so that the server can stop. Later
  // streams end at once.
  virtual void Close() = 0;
};

std::shared_ptr<Handler> New(std::shared_ptr<const platform::FileTree> files,
                             std::shared_ptr<const journal::Journal> journal,
                             std::shared_ptr<Recorder> recorder,
                             std::shared_ptr<Processor> processor,
                             std::shared_ptr<Transcripts> transcripts = nullptr,
                             std::shared_ptr<dictation::KeyFeed> key = nullptr,
                             std::shared_ptr<Settings> settings = nullptr,
                             std::shared_ptr<Autostart> autostart = nullptr,
                             std::shared_ptr<Importer> importer = nullptr);

// Sends every request of every method that `server` has no route of its
// own for to the handler (routes registered before this call win).
void Mount(httplib::Server& server, std::shared_ptr<Handler> h);

}  // namespace handler

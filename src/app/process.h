// The meeting processing job: at most one transcript run at a time, its
// progress for the status stream, cancellation, and after a successful run
// the notification and the user's post-command.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "handler/collaborators.h"
#include "notify/notify.h"

namespace app {

// Substitute for the transcript run: (token, meeting folder, models folder,
// speakers) → error.
using TranscribeFunc = std::function<base::Error(const base::Context& ctx, const std::string& folder,
                                                 const std::string& modelDir, int speakers)>;
// Substitute for the post-command run: (meeting folder, command) → error.
using PostFunc = std::function<base::Error(const std::string& dir, const std::string& command)>;

// What the status stream shows of the running job.
struct procSnap {
  std::string meeting;  // the meeting's name as the API gave it
  std::string stage;
  std::string line;
  int cells = 0;  // 0..20
};

// Puts the calling thread (and the threads it starts from now on) at nice
// 19 under SCHED_IDLE: a job that runs by itself must not slow down the rest
// of the program or the desktop. Nice alone still leaves such a thread a
// share beside the program's own (dictation, capture); SCHED_IDLE runs it
// only where they leave a core free. Best effort.
void LowerThreadPriority();

class meetingProcessor final : public handler::Processor, public handler::Summarizer {
 public:
  struct Deps {
    std::string root = {};         // records folder, root of the meeting folders
    std::string modelDir = {};     // recognition models folder
    std::string cwd = {};          // where prompt.txt is looked up
    std::string postCommand = {};  // empty = none
    std::shared_ptr<notify::Notifier> notify = {};  // may be null
    TranscribeFunc transcribe = {};  // absent: the transcript pipeline
    PostFunc post = {};              // absent: post::run with post::Timeout
  };

  explicit meetingProcessor(Deps deps) : d_(std::move(deps)) {}

  // Runs the job for meeting `name` and blocks until it ends. `ctx` is not
  // the job's cancellation: the job outlives the request that started it
  // and stops only through Cancel.
  //
  // Errors: base::ErrNotExist for a meeting folder that does not exist,
  // handler::ErrBusy while another job runs, handler::ErrNoWAV when the
  // meeting has neither track, the token's ErrCanceled after Cancel; any
  // other failure of the folder lookup or of the transcript run unchanged.
  // The notification and the post-command run in the background after a
  // success; their failures only reach the log.
  base::Error Process(const base::Context& ctx, std::string_view name, int speakers) override;

  // Cancels the running job; nothing when idle. Any thread.
  void Cancel() override;

  // A copy of the running job's snapshot and true; empty and false when
  // idle. Any thread.
  std::pair<handler::ProcessStatus, bool> Status() override;

  // Progress of the running job; cells are clamped to 0..20. Dropped when
  // idle. Any thread.
  void report(const std::string& stage, int cells, const std::string& line);

  // The post-command for one meeting now, on a thread of its own; see
  // handler::Summarizer. The run after processing goes through the same
  // state when no other runs, so the page sees it too. Any thread.
  base::Error Summarize(std::string_view name) override;
  handler::SummaryStatus Summary(std::string_view name) override;

 private:
  // Applies a report only while job `job` runs, so that a late report of a
  // finished job never lands on the next one's snapshot.
  void reportFor(uint64_t job, const std::string& stage, int cells, const std::string& line);
  // REQUIRES: mu_ held, snap_ present.
  void setLocked(const std::string& stage, int cells, const std::string& line);
  void afterSuccess(const std::string& name, const std::string& dir);

  // Starts the post-command for the meeting folder; false when one runs.
  bool startPost(const std::string& name, const std::string& dir);

  const Deps d_;

  // The post-command runs: shared with their threads, which may outlive
  // the processor.
  struct Posts {
    std::mutex mu;
    std::string running;                        // meeting name; empty: none
    std::map<std::string, std::string> failed;  // meeting name → why
  };
  const std::shared_ptr<Posts> posts_ = std::make_shared<Posts>();

  std::mutex mu_;  // guards the three below; never held across a call out
  std::optional<procSnap> snap_;
  std::optional<base::Context> cancel_;  // the running job's token
  uint64_t job_ = 0;                     // the running (or last) job's number
};

}  // namespace app

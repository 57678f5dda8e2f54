// Files made elsewhere becoming meetings (handler::Importer).
//
// An upload is written into a work folder of its own under the records
// root, ".import-XXXXXX", which the journal does not list. Once the file
// is recognised as audio the meeting's name is fixed and returned, and a
// thread of its own, at the job's low priority, decodes it into tracks in
// that work folder, then renames the folder to the meeting's name and hands
// the meeting to the automatic job, as a finished recording is. A failed or
// cancelled import removes its work folder, so nothing of it is left; so
// does the next start for the work folders of a program that died.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "handler/collaborators.h"

namespace app {

class meetingImporter final : public handler::Importer {
 public:
  struct Deps {
    std::string root;             // the records root
    uint64_t maxBytes = 0;        // import.max_mb
    // What follows a meeting made: the automatic job, on the import's own
    // thread; absent when processing.auto is off.
    std::function<void(const std::string& name)> afterImport = {};
    // Runs at the start of the import's thread: the job's low priority.
    std::function<void()> lowerPriority = {};
  };

  explicit meetingImporter(Deps d);
  ~meetingImporter() override;

  // Removes the work folders a program that died left in `root`.
  static void RemoveLeftovers(const std::string& root);

  uint64_t MaxBytes() const override { return d_.maxBytes; }
  base::Result<handler::Upload> NewUpload() override;
  void Discard(const handler::Upload& u) override;
  base::Result<std::string> Start(const handler::Upload& u, std::string_view fileName, bool split,
                                  std::optional<base::SysTime> modified) override;
  base::Error Cancel(std::string_view meeting) override;
  std::vector<handler::ImportStatus> Imports() override;

  // Waits until no import decodes (their automatic jobs may still run).
  // For tests and the end of the program.
  void Wait();

 private:
  struct Job;
  const Deps d_;
  // Shared with the import threads, which may outlive a call.
  struct State;
  std::shared_ptr<State> st_;
};

}  // namespace app

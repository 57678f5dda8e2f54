// Model files: what the catalog lists, what the models folder holds, and one
// background run that fetches whatever is missing or damaged.
//
// Every file is fetched into "<file>.part" beside its place, verified against
// the catalog's SHA-256 and only then renamed into place, so the folder never
// holds a broken model under its real name. The primary location is tried
// first; the mirror (mirror base + "/models/" + file) second. Once a primary
// location refuses outright (anything but a 404 or a bad digest) the rest of
// the run goes to the mirror only.
//
// Process-wide state; every function may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/json_writer.h"
#include "base/result.h"
#include "models/fetch.h"

namespace models {

extern const base::Error ErrBusy;  // "качание уже идёт"

// One catalog line as the page shows it.
struct Public {
  std::string id;
  std::string name;
  int64_t sizeMB = 0;
  bool have = false;     // present with the right digest
  int64_t loadedMB = 0;  // MiB received in the current run; sizeMB when have
  std::string error;     // empty when none
  std::string file;      // path relative to the models folder
  // Why the file is not there: what each location answered in the last run
  // ("Could not resolve host: …; зеркало: http 404"), or that a file of that
  // name lies in the folder with another digest. Empty when present.
  std::string detail;
  // The first location's failure as a stable key (see CauseKey) and in
  // Russian; empty when the file is present or no run failed on it.
  std::string cause;
  std::string causeText;
};

// The models folder; empty until set.
void SetDir(std::string dir);
std::string Dir();
// The mirror base address; empty (the default) makes every mirror attempt
// fail at once.
void SetMirror(std::string base);

// The catalog with the current state of every file. Fails only when the
// catalog does not parse.
base::Result<std::vector<Public>> List();

// The mirror base address as set; empty when none.
std::string Mirror();
// Whether a download run is going.
bool Running();

// Starts one download run in the background and returns at once; ErrBusy
// while a run is going. Progress and errors of the previous run are cleared.
base::Error StartDownload();

// Replaces the built-in catalog document (a catalog of the user's own, or a
// test's); empty restores it. The document is parsed on every use.
void SetCatalog(std::string json);

// Writes one line as a JSON object with the keys id, name, size_mb, have,
// loaded_mb, error, file, detail, cause, cause_text.
void WritePublic(base::JsonWriter& w, const Public& p);

// Seams for tests.
namespace testing {
// Replaces the connection, header and idle limits of downloads.
void SetLimits(FetchLimits limits);
// Waits until no run is going; false on time-out.
bool WaitIdle(std::chrono::milliseconds timeout);
}  // namespace testing

}  // namespace models

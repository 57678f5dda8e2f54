/*
 * Formats a short version line from the build's VCS settings. A build with no revision gets a note
 * in place of the version.
 */
#include "app/version.h"

namespace app {

std::string versionString(const std::optional<BuildInfo>& info) {
  if (!info) return "нет данных сборки";
  std::string revision, time;
  bool haveTime = false, modified = false;
  for (const BuildSetting& s : info->Settings) {
    if (s.Key == "vcs.revision") {
      revision = s.Value;
    } else if (s.Key == "vcs.time") {
      time = s.Value;
      haveTime = true;
    } else if (s.Key == "vcs.modified") {
      modified = s.Value == "true";
    }
  }
  if (revision.empty()) return "нет vcs-данных (сборка вне git или без штампа)";
  // A full 40-character revision is cut to its first 12 characters.
  if (revision.size() > 12) revision.resize(12);
  // An absent or empty commit time prints as "?".
  return revision + (modified ? "-dirty @ " : " @ ") + (haveTime && !time.empty() ? time : "?");
}

}  // namespace app

// The build's version string.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace app {

struct BuildSetting {
  std::string Key;
  std::string Value;
};

// What the build recorded about itself: "vcs.revision", "vcs.time" and
// "vcs.modified" when it was built from a git checkout.
struct BuildInfo {
  std::vector<BuildSetting> Settings;
};

// The build's own record; generated at build time.
std::optional<BuildInfo> readBuildInfo();

// "<first 12 characters of the revision>[-dirty] @ <commit time or ?>", or a
// Russian note when the build carries no stamp.
std::string versionString(const std::optional<BuildInfo>& info);

}  // namespace app

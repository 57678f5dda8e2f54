/*
 * Checks how versionString turns optional build-stamp pairs into one line: no info and no usable
 * revision each give fixed messages, a revision is cut to 12 characters, "-dirty" is added only
 * when vcs.modified is exactly "true", and a missing or empty vcs.time shows as "?".
 */
#include "app/version.h"

#include <gtest/gtest.h>

namespace app {
namespace {

TEST(VersionString, FromBuildStamp) {
  const std::string rev40 = "0123456789abcdef0123456789abcdef01234567";
  struct Case {
    const char* name;
    std::optional<BuildInfo> info;
    std::string want;
  } cases[] = {
      {"no build information", std::nullopt, "нет данных сборки"},
      {"no stamp", BuildInfo{}, "нет vcs-данных (сборка вне git или без штампа)"},
      {"empty revision", BuildInfo{{{"vcs.revision", ""}, {"vcs.time", "2026-01-02T03:04:05Z"}}},
       "нет vcs-данных (сборка вне git или без штампа)"},
      {"dirty without time", BuildInfo{{{"vcs.revision", rev40}, {"vcs.modified", "true"}}},
       "0123456789ab-dirty @ ?"},
      {"clean with time",
       BuildInfo{{{"vcs", "git"}, {"vcs.revision", rev40}, {"vcs.time", "2026-01-02T03:04:05Z"},
                  {"vcs.modified", "false"}}},
       "0123456789ab @ 2026-01-02T03:04:05Z"},
      {"modified must be exactly true", BuildInfo{{{"vcs.revision", "abc"}, {"vcs.modified", "TRUE"}}},
       "abc @ ?"},
      {"short revision whole", BuildInfo{{{"vcs.revision", "abc123"}, {"vcs.time", "t"}}}, "abc123 @ t"},
      {"empty time", BuildInfo{{{"vcs.revision", "abc"}, {"vcs.time", ""}}}, "abc @ ?"},
  };
  // Each case names itself in the failure message.
  for (const Case& c : cases) EXPECT_EQ(versionString(c.info), c.want) << c.name;
}

}  // namespace
}  // namespace app

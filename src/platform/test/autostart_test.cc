/*
 * Tests autostart entries. An entry is written for executable paths with spaces, quotes, dollar,
 * backtick, percent and backslash, its Exec line is read back through a desktop's three layers of
 * unescaping, and desktop-file-validate checks the file. Turning autostart off removes the file,
 * and the entry's path follows XDG_CONFIG_HOME only when that is absolute.
 */
#include "platform/autostart.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/testing/files.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// The Exec line's arguments as a desktop reads them: the string value's
// escapes, then field codes, then the quoting.
std::vector<std::string> execArguments(const std::string& entry) {
  // The +6 skips "\nExec="; the value ends at the next newline after it.
  size_t at = entry.find("\nExec=");
  std::string raw = entry.substr(at + 6, entry.find('\n', at + 1) - at - 6);
  std::string value;
  for (size_t i = 0; i < raw.size(); ++i) {
    // First layer: a backslash is dropped and the character after it kept literally.
    if (raw[i] == '\\' && i + 1 < raw.size()) ++i;
    value += raw[i];
  }
  std::string plain;
  for (size_t i = 0; i < value.size(); ++i) {
    // Second layer: only "%%" is handled, becoming one percent sign; any other percent sequence is
    // left as it is.
    if (value[i] == '%' && i + 1 < value.size() && value[i + 1] == '%') ++i;
    plain += value[i];
  }
  // Third layer: starts with one empty argument, and each space outside quotes opens the next;
  // inside quotes a backslash keeps the following character.
  std::vector<std::string> args(1);
  bool quoted = false;
  for (size_t i = 0; i < plain.size(); ++i) {
    char c = plain[i];
    if (quoted && c == '\\') {
      args.back() += plain[++i];
    } else if (c == '"') {
      quoted = !quoted;
    } else if (c == ' ' && !quoted) {
      args.emplace_back();
    } else {
      args.back() += c;
    }
  }
  return args;
}

// desktop-file-validate's exit status and what it said.
std::pair<int, std::string> validate(const fs::path& file) {
  std::string out;
  // The trailing echo puts the validator's exit status on the last line of the output, and 2>&1
  // merges its warnings into the same text.
  FILE* f = ::popen(("desktop-file-validate '" + file.string() + "' 2>&1; echo \"$?\"").c_str(), "r");
  char buf[256];
  while (f && std::fgets(buf, sizeof buf, f)) out += buf;
  if (f) ::pclose(f);
  // Searching from size()-2 skips the final newline; for output "ok\n0\n", nl is 2, the status is
  // 0 and what it said is "ok". Output "0\n" alone gives npos, status 0 and nothing said.
  size_t nl = out.rfind('\n', out.size() - 2);
  int status = std::atoi(out.c_str() + (nl == std::string::npos ? 0 : nl + 1));
  return {status, nl == std::string::npos ? "" : out.substr(0, nl)};
}

TEST(Autostart, TheEntryStartsThisProgramWithoutAPageAndIsValid) {
  base::testing::TempDir tmp("autostart");
  const fs::path path = fs::path(tmp.path()) / "config" / "autostart" / "rechevik.desktop";
  const char* exes[] = {
      "/usr/bin/rechevik",
      "/home/u/my programs/bin/rechevik",
      "/opt/\"odd\" $HOME `x` 100%/back\\slash/rechevik",
  };
  for (const char* exe : exes) {
    SCOPED_TRACE(exe);
    // SetAutostart returns an error that tests false on success.
    ASSERT_FALSE(SetAutostart(path.string(), true, exe));
    const std::string entry = base::testing::ReadText(path);
    // The executable must come back byte for byte, after env and RECH_NO_BROWSER=1.
    EXPECT_EQ(execArguments(entry), (std::vector<std::string>{"env", "RECH_NO_BROWSER=1", exe}));
    auto [status, said] = validate(path);
    EXPECT_EQ(status, 0) << said;
    EXPECT_EQ(said, "") << entry;
    EXPECT_EQ(AutostartEnabled(path.string()).value_or(false), true);
  }
  // value_or(true) below makes a failed lookup fail the check, not just a true answer.
  ASSERT_FALSE(SetAutostart(path.string(), false, ""));
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(AutostartEnabled(path.string()).value_or(true), false);
  // Already off.
  EXPECT_FALSE(SetAutostart(path.string(), false, ""));
  // A folder in the way is an error that names the file.
  fs::create_directories(path);
  base::Error err = SetAutostart(path.string(), true, "/usr/bin/rechevik");
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find(path.string()), std::string::npos) << err.message();
}

TEST(Autostart, ThePathFollowsTheUsersConfigurationFolder) {
  const char* home = std::getenv("HOME");
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // Saved so the environment can be put back at the end of the test.
  const std::string savedHome = home ? home : "", savedXdg = xdg ? xdg : "";
  ::setenv("HOME", "/home/anna", 1);
  struct Case {
    const char* xdg;  // null: unset
    const char* want;
  } cases[] = {
      {nullptr, "/home/anna/.config/autostart/rechevik.desktop"},
      {"", "/home/anna/.config/autostart/rechevik.desktop"},
      {"relative/cfg", "/home/anna/.config/autostart/rechevik.desktop"},
      {"/srv/cfg", "/srv/cfg/autostart/rechevik.desktop"},
  };
  // An empty or relative XDG_CONFIG_HOME falls back to HOME/.config just as an unset one does;
  // only an absolute value is used.
  for (const Case& c : cases) {
    if (c.xdg) {
      ::setenv("XDG_CONFIG_HOME", c.xdg, 1);
    } else {
      ::unsetenv("XDG_CONFIG_HOME");
    }
    EXPECT_EQ(AutostartPath(), c.want) << (c.xdg ? c.xdg : "unset");
  }
  ::setenv("HOME", savedHome.c_str(), 1);
  // Whether to restore or unset depends on whether the variable existed at the start.
  if (xdg) {
    ::setenv("XDG_CONFIG_HOME", savedXdg.c_str(), 1);
  } else {
    ::unsetenv("XDG_CONFIG_HOME");
  }
}

}  // namespace
}  // namespace platform

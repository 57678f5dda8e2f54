// The user's post-command, run after a meeting's transcript is written.
//
// The command is shell text from the user's configuration; "%PROMPT%"
// stands for prompt.txt of the program's working directory and
// "%TRANSCRIPT%" for the meeting's transcript.md. Those two paths reach the
// shell as variables (RECH_PROMPT, RECH_TRANSCRIPT), referenced with the
// quoting that fits where the marker stands, so that no character of a
// path can change what the shell runs. What the command prints becomes the
// meeting's result.md.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "platform/command.h"

namespace post {

// How long a post-command may run before it is killed.
inline constexpr std::chrono::seconds Timeout{900};
// The most a post-command may print (standard output and error together);
// a command printing more is killed, and its output is not kept.
inline constexpr size_t maxOutputBytes = 16 << 20;

inline constexpr char kPromptMarker[] = "%PROMPT%";
inline constexpr char kTranscriptMarker[] = "%TRANSCRIPT%";
inline constexpr char kPromptVar[] = "RECH_PROMPT";
inline constexpr char kTranscriptVar[] = "RECH_TRANSCRIPT";

// Runs argv with env set on top of this process's environment until it
// ends or ctx does; its standard output, or the failure.
using Exec = std::function<base::Result<std::string>(const base::Context& ctx, const std::vector<std::string>& argv,
                                                     const platform::EnvVars& env)>;

// Shell text ready for "/bin/sh -c" and the variables it refers to.
struct Command {
  std::string text;
  platform::EnvVars env;
};

// Replaces the markers of `command`. With "%PROMPT%", the absolute form of
// cwd/prompt.txt must exist, else "нет <that path>".
base::Result<Command> subst(const std::string& dir, const std::string& command, const std::string& cwd);

// The child process run. A failure carries the command's standard error,
// trimmed, after ": " when there is any. Output beyond maxOutputBytes ends
// the run with an error saying so.
base::Result<std::string> defaultExec(const base::Context& ctx, const std::vector<std::string>& argv,
                                      const platform::EnvVars& env);

// Runs the post-command for meeting folder `dir` through /bin/sh under a
// deadline of `timeout` and writes its output to dir/result.md (0644).
// Every failure goes to the log as "post: ..." and is returned; an empty
// command does nothing. Blocks until the command ends. One post-command
// runs at a time: a later call waits for the earlier one to end, and its
// deadline starts once it runs.
base::Error run(const std::string& dir, const std::string& command, const std::string& cwd,
                std::chrono::steady_clock::duration timeout, const Exec& exec);

}  // namespace post

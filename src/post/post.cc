/*
 * Runs the user's post-command for a meeting. subst finds which markers the command uses, puts
 * each path in an environment variable and rewrites each marker through replaceMarkers, which
 * follows shell quoting to choose the form reference builds. run takes a process-wide lock, passes
 * the text to /bin/sh -c through the given Exec under a deadline, and writes the standard output
 * to result.md in the meeting folder. defaultExec is the Exec that starts a real child and turns a
 * cut-off or failed run into an error.
 */
#include "post/post.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <string_view>

#include "base/files.h"
#include "base/log.h"

namespace post {

namespace {

// Where a marker stands in the shell text, which decides how the variable
// is referred to. Only correctness depends on getting this right: a
// variable's value is never parsed as shell text, whatever the quoting.
enum class Quoting { None, Double, Single };

// Nesting of the shell text read so far.
enum class Frame {
  Single,     // '...'
  Double,     // "..."
  CmdSub,     // $( ... ) or a ( ... ) inside one
  Backquote,  // `...`
};

// Example: RECH_TRANSCRIPT inside 'at %TRANSCRIPT%!' gives 'at '"${RECH_TRANSCRIPT}"'!', so the
// shell expands the value once and never splits or globs it.
std::string reference(const std::string& var, Quoting q) {
  switch (q) {
    case Quoting::None:
      return "\"${" + var + "}\"";
    case Quoting::Double:
      return "${" + var + "}";
    case Quoting::Single:
      // Closes the single quotes around the reference and opens them again.
      return "'\"${" + var + "}\"'";
  }
  // Reached only if q holds a value outside the three enumerators.
  return {};
}

struct Marker {
  std::string_view text;
  std::string var;
};

// Replaces every marker by a reference to its variable.
std::string replaceMarkers(std::string_view cmd, const std::vector<Marker>& markers) {
  std::vector<Frame> stack;
  // Only the innermost frame counts. A $( or backquote frame starts fresh quoting, so the marker
  // in "$(cat %PROMPT%)" gets the quoted form of None even though a double quote is open further
  // out.
  auto quoting = [&] {
    if (stack.empty()) return Quoting::None;
    if (stack.back() == Frame::Single) return Quoting::Single;
    if (stack.back() == Frame::Double) return Quoting::Double;
    return Quoting::None;
  };
  std::string out;
  size_t i = 0;
  while (i < cmd.size()) {
    bool replaced = false;
    // Markers are matched before any frame rule, so they are replaced even inside single quotes.
    // When two markers start at the same place, the first one listed wins.
    for (const Marker& m : markers) {
      if (cmd.substr(i, m.text.size()) == m.text) {
        out += reference(m.var, quoting());
        i += m.text.size();
        replaced = true;
        break;
      }
    }
    if (replaced) continue;

    const char c = cmd[i];
    const Frame* top = stack.empty() ? nullptr : &stack.back();
    if (top && *top == Frame::Single) {
      if (c == '\'') stack.pop_back();
      out += c;
      ++i;
      continue;
    }
    // An escaped character is copied with its backslash and cannot open or close a frame. A lone
    // backslash at the very end falls through and is copied as itself.
    if (c == '\\' && i + 1 < cmd.size()) {
      out.append(cmd.substr(i, 2));
      i += 2;
      continue;
    }
    // $( opens a command-substitution frame even inside double quotes, because its body starts new
    // quoting.
    if (c == '$' && i + 1 < cmd.size() && cmd[i + 1] == '(') {
      stack.push_back(Frame::CmdSub);
      out += "$(";
      i += 2;
      continue;
    }
    const bool inDouble = top && *top == Frame::Double;
    if (c == '"') {
      if (inDouble) {
        stack.pop_back();
      } else {
        stack.push_back(Frame::Double);
      }
    } else if (c == '`') {
      if (top && *top == Frame::Backquote) {
        stack.pop_back();
      } else {
        stack.push_back(Frame::Backquote);
      }
    } else if (!inDouble) {
      if (c == '\'') {
        stack.push_back(Frame::Single);
      } else if (c == '(' && top && *top == Frame::CmdSub) {
        stack.push_back(Frame::CmdSub);
      } else if (c == ')' && top && *top == Frame::CmdSub) {
        stack.pop_back();
      }
    }
    out += c;
    ++i;
  }
  return out;
}

std::string trimSpace(std::string_view s) {
  const char* ws = " \t\n\r\f\v";
  size_t b = s.find_first_not_of(ws);
  // All-whitespace input gives an empty string.
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

std::string absolute(const std::string& path) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(path, ec);
  // On error the path is returned as given; lexically_normal drops . and .. parts.
  return ec ? path : abs.lexically_normal().string();
}

base::Error writeResult(const std::string& dir, const std::string& bytes) {
  // A link planted in the meeting folder is not followed.
  return base::WriteFile(dir + "/result.md", bytes, {.mode = 0644, .flags = O_TRUNC | O_NOFOLLOW});
}

}  // namespace

// Each marker is searched for once, so a repeated marker still yields one variable. Only the
// prompt file is checked for existence; the transcript path is passed on unchecked.
base::Result<Command> subst(const std::string& dir, const std::string& command, const std::string& cwd) {
  Command c;
  std::vector<Marker> markers;
  if (command.find(kPromptMarker) != std::string::npos) {
    const std::string prompt = absolute((std::filesystem::path(cwd) / "prompt.txt").string());
    struct stat st;
    if (::stat(prompt.c_str(), &st) != 0) return base::Errorf("нет {}", prompt);
    c.env.emplace_back(kPromptVar, prompt);
    markers.push_back({kPromptMarker, kPromptVar});
  }
  if (command.find(kTranscriptMarker) != std::string::npos) {
    c.env.emplace_back(kTranscriptVar, absolute(dir + "/transcript.md"));
    markers.push_back({kTranscriptMarker, kTranscriptVar});
  }
  c.text = markers.empty() ? command : replaceMarkers(command, markers);
  return c;
}

base::Result<std::string> defaultExec(const base::Context& ctx, const std::vector<std::string>& argv,
                                      const platform::EnvVars& env) {
  platform::Captured r = platform::RunCaptured(ctx, argv, env, maxOutputBytes);
  // Cut is checked before Err, so a cut-off run reports the cap rather than how it ended.
  // maxOutputBytes >> 20 gives 16 for the 16 MiB cap.
  if (r.Cut) {
    return base::Errorf("команда вывела больше {} МиБ и остановлена, вывод не сохранён", maxOutputBytes >> 20);
  }
  if (r.Err) {
    // Example: stderr "  boom  " after exit 1 gives "exit status 1: boom".
    std::string stderrText = trimSpace(r.Stderr);
    if (stderrText.empty()) return r.Err;
    return base::Errorf("{}: {}", r.Err, stderrText);
  }
  return std::move(r.Stdout);
}

base::Error run(const std::string& dir, const std::string& command, const std::string& cwd,
                std::chrono::steady_clock::duration timeout, const Exec& exec) {
  // An empty command returns no error and logs nothing.
  if (command.empty()) return {};
  auto logged = [](base::Error err) {
    base::Logf("post: {}", err);
    return err;
  };
  auto cmd = subst(dir, command, cwd);
  // A substitution failure returns before the lock, so it never waits behind another command.
  if (!cmd) return logged(cmd.error());
  // Meetings processed one after another must not pile up commands (each
  // may start a heavy program) nor race for the same files.
  static std::mutex one;
  std::lock_guard lock(one);
  // The deadline is made after the lock is taken, so time spent waiting for an earlier command
  // does not use up this one's timeout.
  base::Context ctx = base::Context::Background().WithTimeout(timeout);
  auto out = exec(ctx, {"/bin/sh", "-c", cmd->text}, cmd->env);
  ctx.Cancel();
  if (!out) return logged(out.error());
  // result.md is written only after exec succeeds, so any earlier failure leaves the previous file
  // in place.
  if (base::Error err = writeResult(dir, *out)) return logged(err);
  return {};
}

}  // namespace post

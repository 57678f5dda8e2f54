/*
 * Tests post::run and subst, both against a real /bin/sh through defaultExec and against a
 * recording Exec. The fixture builds a working directory and a meeting folder whose names carry
 * shell-hostile text, and exports RECH_CANARY. Any piece of a path or prompt that the shell ran as
 * code would append to the canary file, and the tests expect that file never to exist. The cases
 * cover marker placement, failure messages with their log lines, time and memory bounds,
 * serialised concurrent runs, the exact argv and environment, the file mode, and the refusal to
 * write through a link.
 */
#include "post/post.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/testing/files.h"
#include "base/testing/log_lines.h"

namespace post {
namespace {

using base::testing::ReadText;
using base::testing::WriteText;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The most memory this process has held so far.
long peakMemoryKiB() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  // ru_maxrss is a high-water mark in kilobytes on Linux, so only a rise between two readings
  // shows new use.
  return u.ru_maxrss;
}

// Text that runs something wherever the shell would read it as code; the
// canary file tells whether it ran.
constexpr char kHostile[] = "a b;$(printf x >>\"$RECH_CANARY\")`printf y >>\"$RECH_CANARY\"`'\"*\\";

class PostCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    top_ = tmp_.path();
    // This path is then exported as RECH_CANARY, so every child shell the tests start appends to
    // this one file.
    canary_ = top_ / "canary";
    ::setenv("RECH_CANARY", canary_.c_str(), 1);
    // The working directory and the meeting folder both carry the hostile
    // text in their names.
    cwd_ = top_ / (std::string("cwd ") + kHostile);
    // The folder sits one level below the hostile part, so dirname and basename of the transcript
    // path have to cross it intact.
    dir_ = top_ / (std::string("records ") + kHostile) / "2024-05-17_14-30_ab12";
    fs::create_directories(cwd_);
    fs::create_directories(dir_);
    prompt_ = cwd_ / "prompt.txt";
    transcript_ = dir_ / "transcript.md";
  }
  void TearDown() override {
    ::unsetenv("RECH_CANARY");
  }
  // The returned error is not checked here; each test judges the outcome from result.md and the
  // captured log.
  void run(const std::string& command, std::chrono::steady_clock::duration timeout = Timeout) {
    post::run(dir_.string(), command, cwd_.string(), timeout, defaultExec);
  }
  std::string result() const { return ReadText(dir_ / "result.md"); }

  base::testing::TempDir tmp_{"post"};
  fs::path top_, canary_, cwd_, dir_, prompt_, transcript_;
};

// Wherever the markers stand — bare, in double or single quotes, inside a
// command substitution — the command sees the exact paths, and nothing in
// the paths or in the prompt's text is run.
TEST_F(PostCommand, MarkersBecomeExactPathsAndNothingElseRuns) {
  // The prompt text itself holds commands, so any case that read the prompt as shell text would
  // run them.
  const std::string promptText = std::string("Сделай итоги; $(rm -rf /) `reboot` \"q\" 'q' ") + kHostile + "\n";
  WriteText(prompt_, promptText);
  const std::string p = prompt_.string(), t = transcript_.string();
  // In the $(cat ...) case the command substitution drops the prompt's final newline, and the wc
  // case strips wc's padding with tr.
  struct Case {
    std::string command, want;
  } cases[] = {
      {"printf '%s|' %PROMPT% %TRANSCRIPT%", p + "|" + t + "|"},
      {"printf '%s' \"prompt=%PROMPT%, transcript=%TRANSCRIPT%.\"", "prompt=" + p + ", transcript=" + t + "."},
      {"printf '%s' 'at %TRANSCRIPT%!'", "at " + t + "!"},
      {"printf '%s' \"$(cat %PROMPT%)\"", promptText.substr(0, promptText.size() - 1)},
      {"cat %PROMPT%", promptText},
      {"cat < %PROMPT% | wc -c | tr -d ' \\n'", std::to_string(promptText.size())},
      {"printf '%s' \"$(basename \"$(dirname %TRANSCRIPT%)\")\"", dir_.filename().string()},
      {"printf '%s' no-markers", "no-markers"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.command);
    base::testing::LogLines log;
    // Removed first so that each case checks only the output it wrote itself.
    fs::remove(dir_ / "result.md");
    run(tc.command);
    EXPECT_EQ(result(), tc.want);
    // The streamed element is evaluated only when the check fails, that is, when the log holds a
    // line.
    EXPECT_TRUE(log.get().empty()) << log.get()[0];
  }
  EXPECT_FALSE(fs::exists(canary_));
}

TEST_F(PostCommand, Failures) {
  // Every case below fails, logs exactly one line and leaves this earlier result.md untouched.
  WriteText(dir_ / "result.md", "earlier");
  struct Case {
    std::string command;
    std::chrono::milliseconds timeout;
    std::string log;
  } cases[] = {
      {"echo partial; echo '  boom  ' >&2; exit 1", 900s, "post: exit status 1: boom"},
      {"exit 3", 900s, "post: exit status 3"},
      {"echo started; sleep 30; echo never", 300ms, "post: signal: killed"},
      {"cat %PROMPT%", 900s, "post: нет " + prompt_.string()},
      // 200 MB of output: the program holds no more than the cap of it.
      {"yes 0123456789abcdef | head -c 200000000; echo done", 900s,
       "post: команда вывела больше 16 МиБ и остановлена, вывод не сохранён"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.command);
    base::testing::LogLines log;
    auto start = std::chrono::steady_clock::now();
    long peakBefore = peakMemoryKiB();
    run(tc.command, tc.timeout);
    // The 300 ms case must kill sleep 30, and the 200 MB case must stop at the cap, so each case
    // ends well inside 20 s.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    // 120 << 10 KiB is 120 MiB, less than the 200 MB the yes case prints, so the run cannot have
    // held all of that output.
    EXPECT_LT(peakMemoryKiB() - peakBefore, 120 << 10);
    EXPECT_EQ(log.get(), std::vector<std::string>{tc.log});
    EXPECT_EQ(result(), "earlier");
  }
}

// Commands of meetings finished one after another do not run at once.
TEST_F(PostCommand, OneAtATime) {
  const fs::path busy = top_ / "busy";
  ::setenv("RECH_BUSY", busy.c_str(), 1);
  // mkdir fails when the directory already exists, so two commands overlapping in their 0.3 s
  // window append "overlap" to the canary.
  const std::string command =
      R"(mkdir "$RECH_BUSY" || echo overlap >>"$RECH_CANARY"; sleep 0.3; rmdir "$RECH_BUSY"; echo ok)";
  std::vector<std::thread> runs;
  for (int i = 0; i < 3; ++i) runs.emplace_back([&] { run(command); });
  for (auto& t : runs) t.join();
  ::unsetenv("RECH_BUSY");
  EXPECT_FALSE(fs::exists(canary_)) << ReadText(canary_);
  // Each run writes the same line, and result.md is truncated before each write, so the last
  // writer leaves exactly one "ok".
  EXPECT_EQ(result(), "ok\n");
}

TEST_F(PostCommand, WhatRunsAndWhere) {
  std::vector<std::vector<std::string>> calls;
  // Records argv followed by each variable as name=value, and checks that the context is live and
  // carries a deadline when exec is called.
  Exec record = [&](const base::Context& ctx, const std::vector<std::string>& argv, const platform::EnvVars& env) {
    EXPECT_FALSE(ctx.Done());
    EXPECT_TRUE(ctx.Deadline().has_value());
    calls.push_back(argv);
    for (const auto& [k, v] : env) calls.back().push_back(k + "=" + v);
    return base::Result<std::string>(std::string("# итоги\n"));
  };
  // An empty command never reaches exec.
  post::run(dir_.string(), "", cwd_.string(), Timeout, record);
  EXPECT_TRUE(calls.empty());

  post::run(dir_.string(), "tool < %TRANSCRIPT%", cwd_.string(), Timeout, record);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{"/bin/sh", "-c", "tool < \"${RECH_TRANSCRIPT}\"",
                                                "RECH_TRANSCRIPT=" + transcript_.string()}));
  EXPECT_EQ(result(), "# итоги\n");
  struct stat st;
  ASSERT_EQ(::stat((dir_ / "result.md").c_str(), &st), 0);
  // The lambda reads the umask by setting it to 0 and then back. The expected mode is 0644 minus
  // those bits.
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~[] { mode_t m = ::umask(0); ::umask(m); return m; }());

  // A link in place of result.md is not written through.
  fs::remove(dir_ / "result.md");
  WriteText(top_ / "elsewhere", "keep");
  fs::create_symlink(top_ / "elsewhere", dir_ / "result.md");
  base::testing::LogLines log;
  post::run(dir_.string(), "tool", cwd_.string(), Timeout, record);
  EXPECT_EQ(ReadText(top_ / "elsewhere"), "keep");
  ASSERT_EQ(log.get().size(), 1u);
  // O_NOFOLLOW makes opening result.md fail, so the logged error comes from the open and the
  // link's target keeps its text.
  EXPECT_EQ(log.get()[0].rfind("post: open ", 0), 0u) << log.get()[0];
}

TEST(Subst, PromptPathIsAbsolute) {
  base::testing::TempDir tmp("subst");
  fs::path top = tmp.path();
  WriteText(top / "prompt.txt", "p");
  auto rel = fs::relative(top, fs::current_path());
  // cwd is relative to the current directory and %PROMPT% appears twice. Both become references,
  // but only one variable is set, and it holds the absolute path.
  auto c = subst("meeting", "x %PROMPT% %PROMPT%", rel.string());
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->text, "x \"${RECH_PROMPT}\" \"${RECH_PROMPT}\"");
  EXPECT_EQ(c->env, (platform::EnvVars{{"RECH_PROMPT", (top / "prompt.txt").string()}}));
}

}  // namespace
}  // namespace post

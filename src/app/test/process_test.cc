// The processing job behind the real HTTP interface, with a substitute
// transcript run that reports progress and holds until it is released.
#include "app/process.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/testing/files.h"
#include "base/testing/log_lines.h"
#include "handler/handler.h"
#include "handler/test/fakes.h"
#include "notify/desktop.h"
#include "platform/file_tree.h"
#include "transcript/process.h"

namespace app {
namespace {

using base::testing::ReadText;
using base::testing::WriteText;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using handler::testing::LiveServer;

// SetUp gives kMeeting only me.wav and kOther only them.wav, each a four-byte placeholder that the
// substitute runs never read.
constexpr char kMeeting[] = "2024-05-17_14-30_ab12";
constexpr char kOther[] = "2024-05-18_09-00_cd34";

// Polls for something a detached task produces.
template <typename F>
bool eventually(F done) {
  // Up to 3000 tries ten milliseconds apart, about 30 seconds; the final check after the loop
  // catches a condition that came true during the last sleep.
  for (int i = 0; i < 3000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

struct Reply {
  int status = -1;
  std::string body;
};

// Sends one raw request and returns status -1 with an empty body when no response arrives, so a
// dead server fails the expectations instead of dereferencing a null result.
Reply call(const LiveServer& s, const std::string& method, const std::string& path, const std::string& body = "") {
  auto c = s.Client();
  // A POST to /process answers only when the job ends, hence the long read timeout.
  c.set_read_timeout(60, 0);
  httplib::Request req;
  req.method = method;
  req.path = path;
  req.body = body;
  auto res = c.send(req);
  if (!res) return {};
  return {res->status, res->body};
}

// The first event of the status stream whose text has `want` in it, or the
// last one seen after a while.
std::string streamEvent(const LiveServer& s, const std::string& want) {
  auto c = s.Client();
  std::string body, event;
  auto until = std::chrono::steady_clock::now() + 20s;
  // Events end with a blank line; whole events are cut from the front of the buffer and a partial
  // tail waits for the next chunk. Returning false stops the download on a match; otherwise the
  // 20-second deadline, checked only when a chunk arrives, ends it.
  c.Get("/api/record/levels", [&](const char* data, size_t len) {
    body.append(data, len);
    size_t end;
    while ((end = body.find("\n\n")) != std::string::npos) {
      event = body.substr(0, end);
      body.erase(0, end + 2);
      if (event.find(want) != std::string::npos) return false;
    }
    return std::chrono::steady_clock::now() < until;
  });
  return event;
}

// A transcript run that waits until it is released or its token ends.
class Gate {
 public:
  // The returned run records each call as "folder|models|speakers", marks itself entered for
  // waitEntered, then waits until release() is called or the token is done.
  TranscribeFunc func() {
    return [this](const base::Context& token, const std::string& folder, const std::string& models, int speakers) {
      {
        std::lock_guard l(mu_);
        calls_.push_back(folder + "|" + models + "|" + std::to_string(speakers));
        entered_ = true;
      }
      cv_.notify_all();
      token.Watch(wake_);
      for (;;) {
        // The generation is read before the checks, so a Poke that lands between the checks and
        // WaitChange has already changed it and the wait returns at once rather than missing the
        // wake.
        uint64_t g = wake_->Generation();
        {
          std::lock_guard l(mu_);
          if (released_) break;
        }
        if (token.Done()) break;
        wake_->WaitChange(g);
      }
      token.Unwatch(wake_);
      std::lock_guard l(mu_);
      entered_ = false;
      // Clearing released_ makes the next run wait again. A done token wins over a release and
      // yields its error; otherwise a release yields the result passed to release().
      bool wasReleased = std::exchange(released_, false);
      if (token.Done()) return token.Err();
      return wasReleased ? result_ : base::Error();
    };
  }
  // Blocks until a run is inside the loop; entered_ is cleared when a run ends, so a later call
  // waits for the next run.
  void waitEntered() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return entered_; });
  }
  // The result is stored under the lock before the poke, so the woken run reads it together with
  // released_.
  void release(base::Error result = {}) {
    {
      std::lock_guard l(mu_);
      released_ = true;
      result_ = result;
    }
    wake_->Poke();
  }
  std::vector<std::string> calls() {
    std::lock_guard l(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<base::Notifier> wake_ = std::make_shared<base::Notifier>();
  bool entered_ = false, released_ = false;
  base::Error result_;
  std::vector<std::string> calls_;
};

class ProcessingJob : public ::testing::Test {
 protected:
  void SetUp() override {
    top_ = tmp_.path();
    root_ = top_ / "records";
    WriteText(root_ / kMeeting / "me.wav", "RIFF");
    WriteText(root_ / kOther / "them.wav", "RIFF");
  }

  // Points the processor at the fixture's records and defaults the models folder to "/models",
  // which the Gate's recorded calls expect. The processor is kept so serve() wires the latest one,
  // so make must come before serve.
  std::shared_ptr<meetingProcessor> make(meetingProcessor::Deps d) {
    d.root = root_.string();
    if (d.modelDir.empty()) d.modelDir = "/models";
    processor_ = std::make_shared<meetingProcessor>(std::move(d));
    return processor_;
  }
  std::unique_ptr<LiveServer> serve() {
    auto journal = std::make_shared<journal::Journal>(root_.string());
    return std::make_unique<LiveServer>(
        handler::New(std::make_shared<platform::EmbeddedTree>(), journal, nullptr, processor_));
  }

  base::testing::TempDir tmp_{"process"};
  fs::path top_, root_;
  std::shared_ptr<meetingProcessor> processor_;
};

TEST_F(ProcessingJob, RunsShowsProgressAndCancels) {
  Gate gate;
  auto p = make({.transcribe = gate.func()});
  auto s = serve();
  const std::string path = std::string("/api/meetings/") + kMeeting + "/process";

  // The POST runs on its own thread because it holds until the job ends; its JSON body sets
  // speakers to 2.
  auto first = std::async(std::launch::async, [&] { return call(*s, "POST", path, R"({"speakers":2})"); });
  gate.waitEntered();
  EXPECT_EQ(gate.calls(), std::vector<std::string>{(root_ / kMeeting).string() + "|/models|2"});
  // Before the pipeline's first report.
  auto [st, busy] = p->Status();
  EXPECT_TRUE(busy);
  EXPECT_EQ(st.Meeting, kMeeting);
  EXPECT_EQ(st.Stage, "разметка голосов");
  EXPECT_EQ(st.Cells, 1);
  EXPECT_EQ(st.Line, "");
  EXPECT_NE(streamEvent(*s, "\"process\"").find(std::string(R"("process":{"meeting":")") + kMeeting +
                                                 R"(","stage":"разметка голосов","cells":1})"),
            std::string::npos);

  // A second job, through the API and directly, leaves the first untouched.
  Reply busyReply = call(*s, "POST", std::string("/api/meetings/") + kOther + "/process");
  // A busy processor answers 409 over HTTP and ErrBusy directly, and the running job keeps its
  // meeting.
  EXPECT_EQ(busyReply.status, 409);
  EXPECT_EQ(busyReply.body, "разбор уже идёт\n");
  EXPECT_EQ(p->Process(base::Context::Background(), kOther, 0), handler::ErrBusy);
  EXPECT_EQ(p->Status().first.Meeting, kMeeting);

  struct Report {
    int cells;
    std::string line;
    int want;
  } reports[] = {{25, "привет <мир>", 20}, {-1, "", 0}, {7, "мы обсудили план", 7}};
  for (const auto& r : reports) {
    p->report("система", r.cells, r.line);
    EXPECT_EQ(p->Status().first.Cells, r.want);
  }
  std::string event = streamEvent(*s, "мы обсудили");
  EXPECT_NE(event.find(std::string(R"("process":{"meeting":")") + kMeeting +
                       R"(","stage":"система","cells":7,"line":"мы обсудили план"})"),
            std::string::npos)
      << event;

  // Cancel answers 204 at once, while the original POST still ends with 200 and canceled set in
  // its body.
  Reply canceled = call(*s, "POST", path + "/cancel");
  EXPECT_EQ(canceled.status, 204);
  Reply ended = first.get();
  EXPECT_EQ(ended.status, 200);
  EXPECT_EQ(ended.body, "{\"ok\":true,\"canceled\":true}\n");
  EXPECT_FALSE(p->Status().second);
  // Once idle, status events no longer carry a process object.
  EXPECT_EQ(streamEvent(*s, "data: {").find("\"process\""), std::string::npos);
  // Reports after the end are dropped; cancelling when idle does nothing.
  p->report("система", 5, "поздно");
  p->Cancel();
  EXPECT_FALSE(p->Status().second);

  // A new job starts and succeeds.
  auto second = std::async(std::launch::async, [&] { return call(*s, "POST", path); });
  gate.waitEntered();
  EXPECT_EQ(gate.calls().back(), (root_ / kMeeting).string() + "|/models|0");
  gate.release();
  Reply ok = second.get();
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "{\"ok\":true}\n");
  EXPECT_FALSE(p->Status().second);
}

TEST_F(ProcessingJob, Failures) {
  const base::Error broken = base::Error::New("распознавание: сломано");
  // An empty folder makes the real pipeline refuse before it needs any models.
  fs::create_directories(root_ / "2024-05-19_10-00_ee00");  // neither track
  struct Case {
    std::string meeting;
    base::Error result;  // of the substitute; unset = the real pipeline
    bool substitute;
    int status;
    std::string body;
  } cases[] = {
      {"2024-01-01_00-00_0000", {}, true, 404, "404 page not found\n"},
      {"2024-05-19_10-00_ee00", {}, false, 400, "нет ни them.wav, ни me.wav\n"},
      {kMeeting, base::Errorf("транскрипт: {}", transcript::ErrNoWAV), true, 400, "нет ни them.wav, ни me.wav\n"},
      {kMeeting, broken, true, 500, "ошибка разбора\n"},
  };
  // Each case builds a fresh processor and server, and the real pipeline runs when substitute is
  // false. The third case shows the API finds transcript::ErrNoWAV inside a wrapping error and
  // maps it to 400, like a folder without tracks; any other error becomes 500.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.meeting);
    meetingProcessor::Deps d;
    // The lambda holds tc by reference, which stays valid because this processor is only used
    // within the iteration.
    if (tc.substitute) d.transcribe = [&](const base::Context&, const std::string&, const std::string&, int) {
      return tc.result;
    };
    auto p = make(std::move(d));
    auto s = serve();
    Reply r = call(*s, "POST", "/api/meetings/" + tc.meeting + "/process");
    EXPECT_EQ(r.status, tc.status);
    EXPECT_EQ(r.body, tc.body);
    EXPECT_FALSE(p->Status().second);
  }
  // The processor's own answers, which the API maps.
  auto p = make({.transcribe = [&](const base::Context&, const std::string&, const std::string&, int) {
    return broken;
  }});
  // Called directly, an unknown meeting gives base::ErrNotExist, a path escape gives an error
  // wrapping journal::ErrBadPath, and the substitute's error comes back unchanged.
  EXPECT_EQ(p->Process(base::Context::Background(), "2024-01-01_00-00_0000", 0), base::ErrNotExist);
  EXPECT_TRUE(base::Is(p->Process(base::Context::Background(), "../x", 0), journal::ErrBadPath));
  EXPECT_EQ(p->Process(base::Context::Background(), kMeeting, 0), broken);
}

// After a success: the notification through notify-send on PATH and the
// post-command, both fakes that leave what they got in files.
class AfterSuccess : public ProcessingJob {
 protected:
  // Puts the fake bin folder first on PATH so a notify-send written there is found before any
  // other; TearDown restores PATH for later tests.
  void SetUp() override {
    ProcessingJob::SetUp();
    fs::create_directories(top_ / "bin");
    fs::create_directories(top_ / "cwd");
    oldPath_ = ::getenv("PATH") ? ::getenv("PATH") : "";
    ::setenv("PATH", ((top_ / "bin").string() + ":" + oldPath_).c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", oldPath_.c_str(), 1);
    ProcessingJob::TearDown();
  }
  void fakeNotifySend() {
    fs::path p = top_ / "bin/notify-send";
    // One write per run: the two jobs' notifications may overlap.
    std::ofstream(p) << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << (top_ / "notified").string() << "'\n";
    fs::permissions(p, fs::perms::owner_all);
  }
  fs::path top_bin() const { return top_ / "bin"; }
  std::string oldPath_;
};

TEST_F(AfterSuccess, NotifiesAndRunsThePostCommand) {
  fakeNotifySend();
  journal::WriteManifestName((root_ / kMeeting).string(), "Планёрка");
  // The prompt holds shell substitutions and quotes; the pwned checks below show its text reached
  // the command only as file contents and was never evaluated.
  WriteText(top_ / "cwd/prompt.txt", "Итоги: $(touch pwned) `touch pwned`; \"q\" 'q'\n");
  // Shared through a pointer so the copy captured by the transcribe lambda sees the switch from
  // failing to succeeding.
  auto fail = std::make_shared<std::atomic<bool>>(true);
  // cat prints the prompt file and printf prints the %TRANSCRIPT% value, so result.md, which gets
  // the command's output, should equal the prompt text followed by the transcript path.
  auto p = make({
      .cwd = (top_ / "cwd").string(),
      .postCommand = "cat %PROMPT%; printf '%s' %TRANSCRIPT%",
      .notify = std::make_shared<notify::Desktop>(),
      .transcribe = [fail](const base::Context&, const std::string&, const std::string&, int) {
        return fail->load() ? base::Error::New("сломано") : base::Error();
      },
  });
  auto s = serve();
  // A failed run neither notifies nor runs the command.
  EXPECT_EQ(call(*s, "POST", std::string("/api/meetings/") + kMeeting + "/process").status, 500);
  fail->store(false);
  EXPECT_EQ(call(*s, "POST", std::string("/api/meetings/") + kMeeting + "/process").status, 200);
  EXPECT_EQ(call(*s, "POST", std::string("/api/meetings/") + kOther + "/process").status, 200);

  // The post-command runs after the POST has answered, so the test waits first for the file and
  // then for its full content.
  ASSERT_TRUE(eventually([&] { return fs::exists(root_ / kMeeting / "result.md"); }));
  const std::string prompt = ReadText(top_ / "cwd/prompt.txt");
  EXPECT_TRUE(eventually([&] {
    return ReadText(root_ / kMeeting / "result.md") == prompt + (root_ / kMeeting / "transcript.md").string();
  })) << ReadText(root_ / kMeeting / "result.md");
  EXPECT_FALSE(fs::exists(top_ / "cwd/pwned"));
  EXPECT_FALSE(fs::exists("pwned"));
  // The human name where the manifest has one, else the folder name; the
  // two jobs' notifications may come in either order.
  const std::string named = "--\nречевичка\nРазбор готов: Планёрка\n";
  const std::string unnamed = std::string("--\nречевичка\nРазбор готов: ") + kOther + "\n";
  EXPECT_TRUE(eventually([&] {
    std::string n = ReadText(top_ / "notified");
    return n == named + unnamed || n == unnamed + named;
  })) << ReadText(top_ / "notified");
  EXPECT_TRUE(eventually([&] { return fs::exists(root_ / kOther / "result.md"); }));
}

// With PATH holding only the empty bin folder, notify-send cannot be found, and without cwd the
// post-command looks for prompt.txt in the current directory. Process still succeeds and both
// failures show only as log lines.
TEST_F(AfterSuccess, FailuresOnlyReachTheLog) {
  base::testing::LogLines log;
  auto p = make({
      .postCommand = "tool %PROMPT%",
      .notify = std::make_shared<notify::Desktop>(),  // no notify-send on PATH
      .transcribe = [](const base::Context&, const std::string&, const std::string&, int) { return base::Error(); },
  });
  ::setenv("PATH", top_bin().c_str(), 1);
  EXPECT_TRUE(p->Process(base::Context::Background(), kMeeting, 0).ok());
  const std::string missing =
      std::string("notify ") + kMeeting + ": exec: \"notify-send\": executable file not found in $PATH";
  const std::string noPrompt = "post: нет " + (fs::current_path() / "prompt.txt").string();
  EXPECT_TRUE(eventually([&] {
    auto l = log.get();
    return std::find(l.begin(), l.end(), missing) != l.end() && std::find(l.begin(), l.end(), noPrompt) != l.end();
  })) << ::testing::PrintToString(log.get());
  EXPECT_FALSE(fs::exists(root_ / kMeeting / "result.md"));
}

// «Подвести итоги»: the post-command for one meeting on demand, one run at
// a time, its failure kept for the page.
TEST_F(AfterSuccess, SummaryOnDemand) {
  const fs::path go = top_ / "go", fail = top_ / "fail";
  // The command spins until the go file exists, then exits 3 with a message on stderr if the fail
  // file exists, else prints the transcript, which becomes result.md.
  auto p = make({.cwd = (top_ / "cwd").string(),
                 .postCommand = "while [ ! -e '" + go.string() + "' ]; do sleep 0.02; done; if [ -e '" + fail.string() +
                                "' ]; then echo 'модель не загрузилась' >&2; exit 3; fi; cat %TRANSCRIPT%"});
  auto s = serve();
  const std::string mine = std::string("/api/meetings/") + kMeeting + "/summary";
  const std::string other = std::string("/api/meetings/") + kOther + "/summary";
  // Reads a meeting's summary state as JSON: configured, running and busy, plus error after a
  // failure.
  auto state = [&](const std::string& path) { return nlohmann::json::parse(call(*s, "GET", path).body); };

  struct Case {
    std::string path;
    int status;
    std::string body;
  } refused[] = {
      {mine, 409, "у встречи нет транскрипта — сначала разберите её\n"},
      {"/api/meetings/2024-01-01_00-00_ffff/summary", 404, "404 page not found\n"},
      {"/api/meetings/..%2Frecords/summary", 400, "недопустимый путь\n"},
  };
  // A meeting without transcript.md is refused with 409, an unknown one with 404, and an encoded
  // path escape with 400.
  for (const Case& c : refused) {
    Reply r = call(*s, "POST", c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
  }
  EXPECT_EQ(state(mine), nlohmann::json::parse(R"({"configured":true,"running":false,"busy":false})"));

  WriteText(root_ / kMeeting / "transcript.md", "**[00:01] Я:** решили всё\n");
  WriteText(root_ / kOther / "transcript.md", "другое\n");
  Reply r = call(*s, "POST", mine);
  EXPECT_EQ(r.status, 202);
  EXPECT_EQ(r.body, "{\"ok\":true}\n");
  // running is per meeting while busy is shared, so while kMeeting's command runs kOther shows
  // busy and its POST gets 409.
  EXPECT_EQ(state(mine), nlohmann::json::parse(R"({"configured":true,"running":true,"busy":true})"));
  EXPECT_EQ(state(other), nlohmann::json::parse(R"({"configured":true,"running":false,"busy":true})"));
  r = call(*s, "POST", other);
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, "итоги уже подводятся\n");
  WriteText(go, "");
  ASSERT_TRUE(eventually([&] { return !state(mine)["busy"].get<bool>(); }));
  EXPECT_EQ(ReadText(root_ / kMeeting / "result.md"), "**[00:01] Я:** решили всё\n");
  EXPECT_FALSE(state(mine).contains("error"));

  // A failing command keeps the earlier result and says why.
  WriteText(fail, "");
  EXPECT_EQ(call(*s, "POST", mine).status, 202);
  ASSERT_TRUE(eventually([&] { return state(mine).contains("error"); }));
  // The error starts with a fixed prefix and ends with the command's stderr line; result.md keeps
  // the earlier output and the other meeting shows no error.
  const std::string why = state(mine)["error"];
  EXPECT_TRUE(why.starts_with("команда итогов не удалась: ")) << why;
  EXPECT_TRUE(why.ends_with(": модель не загрузилась")) << why;
  EXPECT_EQ(ReadText(root_ / kMeeting / "result.md"), "**[00:01] Я:** решили всё\n");
  EXPECT_FALSE(state(other).contains("error"));

  // Without a post-command there is nothing to run.
  make({});
  s = serve();
  r = call(*s, "POST", mine);
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, "команда итогов не задана: post.command в .env.rechev\n");
  EXPECT_EQ(state(mine), nlohmann::json::parse(R"({"configured":false,"running":false,"busy":false})"));
}

// The post substitute gets the meeting folder and the command; an empty
// command runs nothing.
TEST_F(AfterSuccess, PostSubstitute) {
  // A promise because the post runs after Process returns; the test waits up to 20 seconds for it.
  auto got = std::make_shared<std::promise<std::string>>();
  auto ok = [](const base::Context&, const std::string&, const std::string&, int) { return base::Error(); };
  auto p = make({.postCommand = "x %TRANSCRIPT%",
                 .transcribe = ok,
                 .post = [got](const std::string& dir, const std::string& cmd) {
                   got->set_value(dir + "|" + cmd);
                   return base::Error();
                 }});
  EXPECT_TRUE(p->Process(base::Context::Background(), kMeeting, 0).ok());
  auto f = got->get_future();
  ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
  // The substitute gets the meeting folder and the command with %TRANSCRIPT% left as written.
  EXPECT_EQ(f.get(), (root_ / kMeeting).string() + "|x %TRANSCRIPT%");

  std::atomic<int> posts{0};
  // No postCommand here, so the post substitute must not be called.
  auto quiet = make({.transcribe = ok, .post = [&](const std::string&, const std::string&) {
                               posts++;
                               return base::Error();
                             }});
  EXPECT_TRUE(quiet->Process(base::Context::Background(), kMeeting, 0).ok());
  EXPECT_EQ(posts.load(), 0);
}

// Status, reports and cancellations from many threads while jobs come and
// go: one job at a time, and every job ends idle.
TEST_F(ProcessingJob, ConcurrentCallers) {
  // running counts runs inside transcribe at once and maxRunning keeps its peak; a peak above 1
  // would mean two jobs overlapped.
  std::atomic<int> running{0}, maxRunning{0};
  meetingProcessor* raw = nullptr;
  auto p = make({.transcribe = [&](const base::Context& token, const std::string&, const std::string&, int) {
    int now = ++running;
    int seen = maxRunning.load();
    // Raises maxRunning to now unless another thread already stored a larger value; a failed
    // exchange reloads seen and retries.
    while (now > seen && !maxRunning.compare_exchange_weak(seen, now)) {
    }
    // Reports up to 50 cells, stopping early when a Cancel ends the token, so the run then returns
    // its cancellation error.
    for (int i = 0; i < 50 && !token.Done(); ++i) {
      raw->report("система", i, "строка");
      std::this_thread::yield();
    }
    --running;
    return token.Err();
  }});
  // Set after make and before any Process call, so the lambda never reads it null.
  raw = p.get();
  std::atomic<bool> stop{false};
  std::vector<std::thread> callers;
  for (int t = 0; t < 3; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; !stop; ++i) {
        auto [st, busy] = p->Status();
        if (busy) {
          // The callers report 30 cells, so this range also checks the clamp under contention.
          EXPECT_TRUE(st.Cells >= 0 && st.Cells <= 20);
        }
        p->report("склейка", 30, "");
        if (t == 0 && i % 7 == 0) p->Cancel();
        std::this_thread::yield();
      }
    });
  }
  std::vector<std::thread> jobs;
  std::atomic<int> busyAnswers{0};
  for (int j = 0; j < 2; ++j) {
    jobs.emplace_back([&] {
      for (int i = 0; i < 30; ++i) {
        // Two threads of 30 jobs each, alternating meetings; each answer is success, ErrBusy or a
        // canceled error from thread 0's Cancel calls.
        base::Error err = p->Process(base::Context::Background(), i % 2 ? kMeeting : kOther, 0);
        if (err == handler::ErrBusy) {
          busyAnswers++;
        } else if (err) {
          EXPECT_TRUE(base::Is(err, base::ErrCanceled)) << err.message();
        }
      }
    });
  }
  for (auto& j : jobs) j.join();
  stop = true;
  for (auto& c : callers) c.join();
  EXPECT_EQ(maxRunning.load(), 1);
  EXPECT_FALSE(p->Status().second);
}

}  // namespace
}  // namespace app

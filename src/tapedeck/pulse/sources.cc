/*
 * Lists the sound server's record sources over a short-lived libpulse connection driven on the
 * calling thread. Session owns a plain main loop and context and turns the loop by hand until a
 * condition holds or a single deadline passes. ListSources connects, asks for the server info to
 * learn the default source, then asks for the source list, each step through Session::Finish. The
 * callbacks write straight into the SourceList being built, and any error or timeout returns an
 * error instead of the list.
 */
#include "tapedeck/pulse/sources.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <functional>

namespace tapedeck::pulse {

namespace {

using Clock = std::chrono::steady_clock;

// One short-lived connection on a main loop of its own, run on the
// caller's thread until a condition holds or the deadline passes.
class Session {
 public:
  // The context exists only if the loop was created; Connect reports a missing context.
  explicit Session(Clock::time_point deadline) : deadline_(deadline) {
    ml_ = pa_mainloop_new();
    if (ml_) ctx_ = pa_context_new(pa_mainloop_get_api(ml_), "rechevik");
  }
  ~Session() {
    if (ctx_) {
      pa_context_disconnect(ctx_);
      pa_context_unref(ctx_);
    }
    if (ml_) pa_mainloop_free(ml_);
  }

  base::Error Connect() {
    if (!ctx_) return base::Error::New("pulse: клиент не создался");
    if (pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return Failed("connect");
    bool ok = RunUntil([&] {
      pa_context_state_t st = pa_context_get_state(ctx_);
      return st == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(st);
    });
    if (!ok) return base::Error::New("pulse: connect: сервер не ответил вовремя");
    // The wait also ends on a failed state, which is reported here with the context's error.
    if (pa_context_get_state(ctx_) != PA_CONTEXT_READY) return Failed("connect");
    return {};
  }

  // Runs an operation to its end.
  base::Error Finish(pa_operation* op, const char* what) {
    if (!op) return Failed(what);
    // The operation is released whether it finished or the deadline passed.
    bool ok = RunUntil([&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
    pa_operation_unref(op);
    if (!ok) return base::Errorf("pulse: {}: сервер не ответил вовремя", what);
    return {};
  }

  pa_context* ctx() { return ctx_; }

 private:
  base::Error Failed(const char* what) { return base::Errorf("pulse: {}: {}", what, pa_strerror(pa_context_errno(ctx_))); }

  // One prepare/poll/dispatch turn per pass, rechecking `done` before each. Returns false when the
  // deadline passes or the loop reports an error.
  bool RunUntil(const std::function<bool()>& done) {
    while (!done()) {
      auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline_ - Clock::now()).count();
      if (left <= 0) return false;
      // The poll timeout is the time left, capped at one second so it fits an int. With 2.5 s
      // left, the first poll waits at most 1 s.
      if (pa_mainloop_prepare(ml_, static_cast<int>(std::min<long long>(left, 1000000))) < 0) return false;
      if (pa_mainloop_poll(ml_) < 0) return false;
      if (pa_mainloop_dispatch(ml_) < 0) return false;
    }
    return true;
  }

  Clock::time_point deadline_;
  pa_mainloop* ml_ = nullptr;
  pa_context* ctx_ = nullptr;
};

}  // namespace

base::Result<SourceList> ListSources(std::chrono::milliseconds timeout) {
  // A single deadline covers the connect and both queries together.
  Session s(Clock::now() + timeout);
  if (base::Error err = s.Connect()) return err;
  SourceList out;
  auto onServer = [](pa_context*, const pa_server_info* i, void* arg) {
    // A null default source name leaves defaultSource empty.
    if (i && i->default_source_name) static_cast<SourceList*>(arg)->defaultSource = i->default_source_name;
  };
  if (base::Error err = s.Finish(pa_context_get_server_info(s.ctx(), onServer, &out), "server info")) return err;
  auto onSource = [](pa_context*, const pa_source_info* i, int eol, void* arg) {
    // The final end-of-list call and error calls carry no source and are skipped. A valid
    // monitor_of_sink index marks a monitor, and a missing description becomes an empty string.
    if (eol || !i || !i->name) return;
    static_cast<SourceList*>(arg)->sources.push_back(
        SourceInfo{i->name, i->description ? i->description : "", i->monitor_of_sink != PA_INVALID_INDEX});
  };
  if (base::Error err = s.Finish(pa_context_get_source_info_list(s.ctx(), onSource, &out), "sources")) return err;
  return out;
}

}  // namespace tapedeck::pulse

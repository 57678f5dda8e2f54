// Latency of the key tap under Xvfb: from an XTest key press sent by another
// client to the command coming out of the tap's loop, beside the round trip
// of an XSync on the same connection as the reference.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "dictation/tap.h"
#include "platform/testing/xvfb.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace {

using namespace std::chrono_literals;
using dictation::Command;
using Clock = std::chrono::steady_clock;

constexpr int kKey = 108;
constexpr int kPresses = 1000;

struct Server {
  platform::testing::Xvfb x;
  Display* dpy = nullptr;
  Server() {
    if (x.display().empty()) return;
    ::setenv("DISPLAY", x.display().c_str(), 1);
    dpy = XOpenDisplay(x.display().c_str());
  }
};

Server& server() {
  static Server s;
  return s;
}

void report(benchmark::State& state, std::vector<double> us) {
  std::sort(us.begin(), us.end());
  state.counters["median_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[us.size() * 99 / 100];
  state.counters["max_us"] = us.back();
}

double since(Clock::time_point t0) { return std::chrono::duration<double, std::micro>(Clock::now() - t0).count(); }

void BM_KeyPressToCommand(benchmark::State& state) {
  Display* dpy = server().dpy;
  if (!dpy) {
    state.SkipWithError("no Xvfb");
    return;
  }
  // A zero hold threshold: every press starts and every release stops, so
  // each press gives one command.
  dictation::Parser parser(0ns, 400ms);
  dictation::CommandQueue cmds(dictation::kCommandQueueSize);
  dictation::ResetQueue reset(dictation::kResetQueueSize);
  auto ctx = base::Context::Background().WithCancel();
  std::thread watch([&] { (void)dictation::Watch(ctx, kKey, &parser, 400ms, cmds, reset); });

  auto key = [&](bool down) {
    XTestFakeKeyEvent(dpy, kKey, down, CurrentTime);
    XFlush(dpy);
  };
  auto next = [&](std::chrono::milliseconds limit) {
    Command c;
    return cmds.Take(c, ctx.WithTimeout(limit)) == base::TakeStatus::kOk;
  };
  // Until the grab is in place.
  for (int i = 0; i < 100; ++i) {
    key(true);
    const bool got = next(200ms);
    key(false);
    if (got) {
      next(5s);
      break;
    }
  }

  std::vector<double> us;
  for (auto _ : state) {
    us.clear();
    for (int i = 0; i < kPresses; ++i) {
      const auto t0 = Clock::now();
      key(true);
      if (!next(5s)) {
        state.SkipWithError("no command");
        break;
      }
      us.push_back(since(t0));
      key(false);
      next(5s);
    }
  }
  ctx.Cancel();
  watch.join();
  if (!us.empty()) report(state, us);
}
BENCHMARK(BM_KeyPressToCommand)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_XSyncRoundTrip(benchmark::State& state) {
  Display* dpy = server().dpy;
  if (!dpy) {
    state.SkipWithError("no Xvfb");
    return;
  }
  std::vector<double> us;
  for (auto _ : state) {
    us.clear();
    for (int i = 0; i < kPresses; ++i) {
      const auto t0 = Clock::now();
      XSync(dpy, False);
      us.push_back(since(t0));
    }
  }
  report(state, us);
}
BENCHMARK(BM_XSyncRoundTrip)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

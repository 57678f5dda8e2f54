#include "dictation/tap.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dictation/test/log_lines.h"

namespace dictation {
namespace {

using namespace std::chrono_literals;
using C = Command;

constexpr int kKey = 108;

TEST(ClassifyTap, Table) {
  struct Case {
    TapKind kind;
    int keycode;
    bool autorepeat;
    bool wasDown;
    TapAction action;
    bool nowDown;
  };
  const auto down = TapKind::tapKeyDown, up = TapKind::tapKeyUp, flags = TapKind::tapFlagsChanged;
  const auto skip = TapAction::tapSkip, press = TapAction::tapPress, release = TapAction::tapRelease;
  const Case cases[] = {
      {down, 50, false, false, skip, false},  {down, 50, false, true, skip, true},
      {up, 50, false, true, skip, true},      {flags, 50, false, false, skip, false},
      {down, kKey, true, false, skip, false}, {down, kKey, true, true, skip, true},
      {down, kKey, false, true, skip, true},  {down, kKey, false, false, press, true},
      {up, kKey, false, true, release, false}, {up, kKey, false, false, skip, false},
      {up, kKey, true, true, release, false}, {flags, kKey, false, true, release, false},
      {flags, kKey, false, false, press, true}, {static_cast<TapKind>(7), kKey, false, true, skip, true},
  };
  for (const Case& c : cases) {
    TapDecision d = classifyTap(c.kind, c.keycode, kKey, c.autorepeat, c.wasDown);
    EXPECT_EQ(d.action, c.action) << int(c.kind) << " " << c.keycode << " " << c.autorepeat << " " << c.wasDown;
    EXPECT_EQ(d.nowDown, c.nowDown) << int(c.kind) << " " << c.keycode << " " << c.autorepeat << " " << c.wasDown;
  }
}

TEST(TapBridge, FullQueueDropsWithOneLinePerEvent) {
  testing::LogLines log;
  TapBridge b;
  for (int i = 0; i < 66; ++i) b.Deliver({TapKind::tapKeyDown, i, false});
  const std::vector<std::string> lines = log.get();
  EXPECT_EQ(b.out.size(), kTapQueueSize);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "диктовка: очередь жеста переполнена");
  TapRaw first;
  ASSERT_EQ(b.out.TryTake(first), base::TakeStatus::kOk);
  EXPECT_EQ(first.keycode, 0);  // the oldest are kept, the newest lost
}

// A tap the test drives by hand: events are pushed through the sink from
// the test's thread.
class FakeTap : public KeyTap {
 public:
  explicit FakeTap(std::atomic<int>* live) : live_(live) { ++*live_; }
  ~FakeTap() override {
    EXPECT_TRUE(stopped_);
    --*live_;
  }
  void Run() override {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return stopped_; });
  }
  void Stop() override {
    std::lock_guard<std::mutex> l(mu_);
    stopped_ = true;
    cv_.notify_all();
  }

 private:
  std::atomic<int>* live_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
};

// Runs Watch on a fake tap in a thread of its own, with a key feed beside
// it. `desktop`, when given, replaces the fake tap.
class Harness {
 public:
  Harness(Duration hold, Duration window, size_t cmdCap = kCommandQueueSize, KeyTapOpener desktop = {})
      : parser(hold, window), cmds(cmdCap), reset(kResetQueueSize), ctx(base::Context::Background().WithCancel()) {
    KeyTapOpener open = [this](int keycode, TapSink s) -> base::Result<std::unique_ptr<KeyTap>> {
      EXPECT_EQ(keycode, kKey);
      {
        std::lock_guard<std::mutex> l(mu);
        sink = std::move(s);
      }
      opened.notify_all();
      return std::unique_ptr<KeyTap>(std::make_unique<FakeTap>(&live));
    };
    if (desktop) open = desktop;
    thread = std::thread([this, open, window] { result = WatchWith(open, ctx, kKey, &parser, window, cmds, reset, &feed); });
    if (desktop) return;
    std::unique_lock<std::mutex> l(mu);
    opened.wait(l, [&] { return static_cast<bool>(sink); });
  }
  ~Harness() { Stop(); }

  void Send(TapKind kind, int keycode = kKey, bool autorepeat = false) { sink({kind, keycode, autorepeat}); }
  void Feed(KeyEdge e, std::optional<TimePoint> sentAt = std::nullopt) { ASSERT_TRUE(feed.Deliver(e, sentAt).ok()); }

  // The next n commands, each within a generous time.
  std::vector<C> Next(size_t n) {
    std::vector<C> got;
    auto wait = ctx.WithTimeout(10s);
    for (size_t i = 0; i < n; ++i) {
      C c;
      if (cmds.Take(c, wait) != base::TakeStatus::kOk) break;
      got.push_back(c);
    }
    return got;
  }
  // No command arrives within a while.
  bool Quiet() {
    C c;
    return cmds.Take(c, ctx.WithTimeout(150ms)) != base::TakeStatus::kOk;
  }
  void Stop() {
    if (!thread.joinable()) return;
    ctx.Cancel();
    thread.join();
    EXPECT_EQ(live.load(), 0);
  }

  Parser parser;
  CommandQueue cmds;
  ResetQueue reset;
  KeyFeed feed;
  base::Context ctx;
  base::Error result = base::Error::New("not returned");
  std::atomic<int> live{0};

 private:
  std::mutex mu;
  std::condition_variable opened;
  TapSink sink;
  std::thread thread;
};

TEST(Watch, RawSequences) {
  const auto down = TapKind::tapKeyDown, up = TapKind::tapKeyUp, flags = TapKind::tapFlagsChanged;
  struct Ev {
    TapKind kind;
    int keycode;
    bool autorepeat;
  };
  struct Case {
    const char* name;
    Duration hold;
    std::vector<Ev> events;
    std::vector<C> want;
  };
  // Long windows: every second tap is inside its window; the hold decides
  // between tap and hold.
  const Case cases[] = {
      {"holding gives one press",
       1h,
       {{down, kKey, false}, {down, kKey, true}, {down, kKey, true}, {down, kKey, false}, {up, kKey, false}},
       {C::CmdStartCapture, C::CmdDiscardCapture}},
      {"a hold stops and inserts", 0ns, {{down, kKey, false}, {up, kKey, false}}, {C::CmdStartCapture, C::CmdStopAndInsert}},
      {"key up without key down is skipped",
       1h,
       {{up, kKey, false}, {down, kKey, false}, {up, kKey, false}},
       {C::CmdStartCapture, C::CmdDiscardCapture}},
      {"other keys pass by",
       1h,
       {{down, 38, false}, {flags, 50, false}, {up, 38, false}, {down, kKey, false}, {down, 38, false}},
       {C::CmdStartCapture}},
      {"a modifier toggles: press, release, double tap",
       1h,
       {{flags, kKey, false}, {flags, kKey, false}, {flags, kKey, false}, {flags, kKey, false}},
       {C::CmdStartCapture, C::CmdDiscardCapture, C::CmdStartCaptureContinuous}},
      {"double tap in and out of continuous",
       1h,
       {{down, kKey, false},
        {up, kKey, false},
        {down, kKey, false},
        {down, kKey, true},
        {up, kKey, false},
        {down, kKey, false},
        {up, kKey, false},
        {down, kKey, false},
        {up, kKey, false}},
       {C::CmdStartCapture, C::CmdDiscardCapture, C::CmdStartCaptureContinuous, C::CmdStopAndInsert}},
  };
  for (const Case& c : cases) {
    Harness h(c.hold, 1h);
    for (const Ev& e : c.events) h.Send(e.kind, e.keycode, e.autorepeat);
    std::vector<C> got = h.Next(c.want.size());
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_TRUE(h.Quiet()) << c.name;
    h.Stop();
    EXPECT_TRUE(h.result.ok()) << c.name << ": " << h.result.message();
  }
}

TEST(Watch, ClickTimerClosesTheWindow) {
  Harness h(1h, 100ms);
  h.Send(TapKind::tapKeyDown);
  h.Send(TapKind::tapKeyUp);
  EXPECT_EQ(h.Next(2), (std::vector<C>{C::CmdStartCapture, C::CmdDiscardCapture}));
  std::this_thread::sleep_for(600ms);
  h.Stop();
  // The timer reached the parser; without it the window would still be open.
  EXPECT_EQ(h.parser.StateName(), "Idle");
}

TEST(Watch, EveryReleaseRestartsTheClickTimer) {
  // The stop window opened by the last release outlives the timer the
  // first release armed; only a re-armed timer closes it.
  Harness h(1h, 400ms);
  h.Send(TapKind::tapKeyDown);
  h.Send(TapKind::tapKeyUp);
  h.Send(TapKind::tapKeyDown);  // second tap: continuous
  EXPECT_EQ(h.Next(3), (std::vector<C>{C::CmdStartCapture, C::CmdDiscardCapture, C::CmdStartCaptureContinuous}));
  std::this_thread::sleep_for(200ms);
  h.Send(TapKind::tapKeyUp);
  h.Send(TapKind::tapKeyDown);
  h.Send(TapKind::tapKeyUp);  // opens a stop window
  std::this_thread::sleep_for(1500ms);
  h.Stop();
  EXPECT_EQ(h.parser.StateName(), "Continuous");
}

TEST(Watch, ResetInTheMiddleOfAHold) {
  Harness h(1h, 1h);
  h.Send(TapKind::tapKeyDown);
  EXPECT_EQ(h.Next(1), std::vector<C>{C::CmdStartCapture});
  ASSERT_TRUE(h.reset.Put(ResetSignal{}).ok());
  // Still a release for the loop (the key was down), nothing for the parser.
  h.Send(TapKind::tapKeyUp);
  h.Send(TapKind::tapKeyDown);
  EXPECT_EQ(h.Next(1), std::vector<C>{C::CmdStartCapture});
  EXPECT_TRUE(h.Quiet());
}

TEST(Watch, CancelWhileCommandsAreFull) {
  Harness h(1h, 1h, 1);
  ASSERT_TRUE(h.cmds.Put(C::CmdNone).ok());
  h.Send(TapKind::tapKeyDown);  // its command waits for room
  std::this_thread::sleep_for(100ms);
  h.Stop();
  EXPECT_TRUE(h.result.ok());
  C c;
  ASSERT_EQ(h.cmds.TryTake(c), base::TakeStatus::kOk);
  EXPECT_EQ(c, C::CmdNone);
  EXPECT_EQ(h.cmds.TryTake(c), base::TakeStatus::kEmpty);
}

// The desktop went away: the tap's own thread ended, and so does Watch,
// instead of waiting for keys that can no longer come.
TEST(Watch, EndsWhenTheTapEndsByItself) {
  class LostTap : public KeyTap {
   public:
    void Run() override {}
    void Stop() override {}
  };
  Parser p(300ms, 400ms);
  CommandQueue cmds(kCommandQueueSize);
  ResetQueue reset(kResetQueueSize);
  KeyTapOpener open = [](int, TapSink) -> base::Result<std::unique_ptr<KeyTap>> {
    return std::unique_ptr<KeyTap>(std::make_unique<LostTap>());
  };
  base::Error err = WatchWith(open, base::Context::Background(), kKey, &p, 400ms, cmds, reset);
  EXPECT_TRUE(base::Is(err, ErrTapLost));
}

TEST(Watch, NoTapNoLoop) {
  Parser p(300ms, 400ms);
  CommandQueue cmds(kCommandQueueSize);
  ResetQueue reset(kResetQueueSize);
  KeyTapOpener refuse = [](int, TapSink) -> base::Result<std::unique_ptr<KeyTap>> {
    return base::Errorf("{} (DISPLAY=:9, ошибка соединения 1)", ErrNoDisplay);
  };
  base::Error err = WatchWith(refuse, base::Context::Background(), kKey, &p, 400ms, cmds, reset);
  EXPECT_TRUE(base::Is(err, ErrKeyNotHeard));
  EXPECT_EQ(err.message(),
            "диктовка: клавиша диктовки не слушается: X-дисплей не открывается (DISPLAY=:9, ошибка соединения 1) — "
            "запустите речевичку в графическом сеансе X11 (с заданной переменной DISPLAY) или привяжите клавишу к "
            "rechevik-key в сочетаниях клавиш рабочего стола");
}

TEST(KeyFeed, WordsAndEdges) {
  EXPECT_EQ(ParseKeyEdge("down"), KeyEdge::down);
  EXPECT_EQ(ParseKeyEdge("up"), KeyEdge::up);
  EXPECT_EQ(ParseKeyEdge("toggle"), KeyEdge::toggle);
  EXPECT_EQ(ParseKeyEdge("hold"), KeyEdge::hold);
  for (const char* bad : {"", "Down", "press", "down ", "toggle\n"}) EXPECT_FALSE(ParseKeyEdge(bad)) << bad;

  // A toggle reads the parser's key: down → it ends the hold.
  struct Case {
    KeyEdge edge;
    bool keyDown;
    EventKind kind;
    bool held;
  } cases[] = {
      {KeyEdge::down, false, EventKind::KeyPress, false},    {KeyEdge::down, true, EventKind::KeyPress, false},
      {KeyEdge::up, false, EventKind::KeyRelease, false},    {KeyEdge::up, true, EventKind::KeyRelease, false},
      {KeyEdge::toggle, false, EventKind::KeyPress, false},  {KeyEdge::toggle, true, EventKind::KeyRelease, true},
  };
  const TimePoint at = base::Clock::now();
  for (const Case& c : cases) {
    KeyEvent ev = fedKeyEvent({c.edge, at}, c.keyDown);
    EXPECT_EQ(ev.Kind, c.kind) << int(c.edge) << " " << c.keyDown;
    EXPECT_EQ(ev.Held, c.held) << int(c.edge) << " " << c.keyDown;
    EXPECT_FALSE(ev.StillPressed);
    EXPECT_EQ(ev.At, at) << "stamped on arrival, not when the loop reads it";
  }
}

TEST(KeyFeed, FullAndClosed) {
  testing::LogLines log;
  KeyFeed f;
  const TimePoint before = base::Clock::now();
  for (size_t i = 0; i < kKeyFeedSize; ++i) ASSERT_TRUE(f.Deliver(KeyEdge::down).ok());
  EXPECT_TRUE(base::Is(f.Deliver(KeyEdge::up), ErrKeyFeedFull));
  EXPECT_EQ(log.get(), std::vector<std::string>{"диктовка: очередь жеста переполнена"});
  FedEdge first;
  ASSERT_EQ(f.out.TryTake(first), base::TakeStatus::kOk);
  EXPECT_EQ(first.edge, KeyEdge::down);
  EXPECT_GE(first.at, before);
  f.Close();
  base::Error off = f.Deliver(KeyEdge::down);
  EXPECT_TRUE(base::Is(off, ErrDictationOff));
  EXPECT_EQ(off.message(), "диктовка не запущена");
}

// A hold is a press whose release the release watch reports: the shortcut
// repeated while held changes nothing, nor does a run that started before
// the release and arrives after it; the press times are the senders'.
TEST(KeyFeed, HoldsEndAtTheReleaseWatch) {
  KeyFeed f;
  EXPECT_TRUE(base::Is(f.Deliver(KeyEdge::hold), ErrNoReleaseWatch));
  FedEdge none;
  EXPECT_NE(f.out.TryTake(none), base::TakeStatus::kOk);

  int armed = 0;
  base::Error armErr;
  f.SetReleaseWatch([&] {
    ++armed;
    return armErr;
  });
  auto edges = [&] {
    std::vector<KeyEdge> got;
    for (FedEdge e; f.out.TryTake(e) == base::TakeStatus::kOk;) got.push_back(e.edge);
    return got;
  };
  const TimePoint t0 = base::Clock::now() - std::chrono::seconds(5);
  EXPECT_FALSE(f.LastPress());
  EXPECT_FALSE(f.Deliver(KeyEdge::hold, t0));
  EXPECT_EQ(f.LastPress(), t0);
  for (int i = 1; i <= 3; ++i) EXPECT_FALSE(f.Deliver(KeyEdge::hold, t0 + std::chrono::milliseconds(500 + 33 * i)));
  EXPECT_EQ(armed, 1);
  EXPECT_EQ(f.LastPress(), t0) << "a repeat is no new press";
  EXPECT_FALSE(f.Deliver(KeyEdge::up));  // the watch fired
  // A repeat that started before the release arrives late.
  EXPECT_FALSE(f.Deliver(KeyEdge::hold, t0 + std::chrono::seconds(1)));
  EXPECT_EQ((edges()), (std::vector<KeyEdge>{KeyEdge::down, KeyEdge::up}));

  // The next hold is one again; a watch that cannot be set ends it at once.
  armErr = base::Error::New("mutter: no bus");
  const TimePoint t1 = base::Clock::now();
  EXPECT_EQ(f.Deliver(KeyEdge::hold, t1).message(), "mutter: no bus");
  EXPECT_EQ(f.LastPress(), t1);
  EXPECT_EQ((edges()), (std::vector<KeyEdge>{KeyEdge::down, KeyEdge::up}));

  // Toggles and plain presses are presses too; a repeated down is not.
  const TimePoint t2 = base::Clock::now() - std::chrono::seconds(1);
  EXPECT_FALSE(f.Deliver(KeyEdge::down, t2));
  EXPECT_FALSE(f.Deliver(KeyEdge::down, t2 + std::chrono::milliseconds(1)));
  EXPECT_EQ(f.LastPress(), t2);
  EXPECT_FALSE(f.Deliver(KeyEdge::toggle, t2 + std::chrono::milliseconds(2)));
  EXPECT_EQ(f.LastPress(), t2 + std::chrono::milliseconds(2));
}

TEST(Watch, FedSequences) {
  const auto down = KeyEdge::down, up = KeyEdge::up, toggle = KeyEdge::toggle;
  struct Case {
    const char* name;
    Duration hold;
    std::vector<KeyEdge> edges;
    std::vector<C> want;
  };
  // Long windows and, but where a hold is wanted, long hold thresholds: the
  // edges arrive within microseconds of each other.
  const Case cases[] = {
      {"press and release bindings hold", 0ns, {down, up}, {C::CmdStartCapture, C::CmdStopAndInsert}},
      {"press and release bindings tap", 1h, {down, up}, {C::CmdStartCapture, C::CmdDiscardCapture}},
      {"press and release bindings double tap in and out",
       1h,
       {down, up, down, up, down, up, down, up},
       {C::CmdStartCapture, C::CmdDiscardCapture, C::CmdStartCaptureContinuous, C::CmdStopAndInsert}},
      {"two toggles are push to talk however quick, and never a double tap",
       1h,
       {toggle, toggle, toggle, toggle},
       {C::CmdStartCapture, C::CmdStopAndInsert, C::CmdStartCapture, C::CmdStopAndInsert}},
      {"a repeating press binding is one press", 1h, {down, down, down, up}, {C::CmdStartCapture, C::CmdDiscardCapture}},
      {"releases without a press are nothing", 1h, {up, up, down}, {C::CmdStartCapture}},
      // The up of the first hold was lost: the next press is taken for a
      // repeat, and its release ends the capture that is still running.
      {"a lost up is ended by the next press and release",
       0ns,
       {down, down, up},
       {C::CmdStartCapture, C::CmdStopAndInsert}},
  };
  for (const Case& c : cases) {
    Harness h(c.hold, 1h);
    for (KeyEdge e : c.edges) h.Feed(e);
    EXPECT_EQ(h.Next(c.want.size()), c.want) << c.name;
    EXPECT_TRUE(h.Quiet()) << c.name;
    h.Stop();
    EXPECT_TRUE(h.result.ok()) << c.name << ": " << h.result.message();
  }
}

// The press and the release of a hold come in two runs of rechevik-key
// that nothing keeps in step: the hold is measured between the times the
// runs saw the key, however their requests were delayed or reordered.
TEST(Watch, FedEdgesCountFromWhenTheKeyMoved) {
  const auto down = KeyEdge::down, up = KeyEdge::up;
  struct Edge {
    KeyEdge edge;
    Duration sent;        // when the sender saw it, from the start of the case
    Duration pauseAfter;  // before the next edge is handed in
    bool stamped = true;
  };
  struct Case {
    const char* name;
    std::vector<Edge> edges;
    std::vector<C> want;
    std::vector<std::string> logged;
  };
  // Hold threshold 300 ms; the case starts 5 s in the past, so that every
  // sender's time lies behind the arrival.
  const Case cases[] = {
      {"a press delivered late is still the start of a hold",
       {{down, 0s, 0ms}, {up, 3200ms, 0ms}},
       {C::CmdStartCapture, C::CmdStopAndInsert},
       {}},
      {"a tap delivered spread out is still a tap",
       {{down, 4900ms, 400ms}, {up, 4950ms, 0ms}},
       {C::CmdStartCapture, C::CmdDiscardCapture},
       {}},
      {"a hold whose release overtook its press is still that hold, and the next press works",
       {{up, 3200ms, 0ms}, {down, 0s, 0ms}, {down, 4900ms, 0ms}},
       {C::CmdStartCapture, C::CmdStopAndInsert, C::CmdStartCapture},
       {"диктовка: нажатие клавиши дошло позже её отпускания"}},
      {"a quick tap whose runs started the wrong way round is still a tap",
       {{up, 4900ms, 0ms}, {down, 4910ms, 0ms}},
       {C::CmdStartCapture, C::CmdDiscardCapture},
       {"диктовка: нажатие клавиши дошло позже её отпускания"}},
      {"a release long before a press is no one's: the press starts a hold",
       {{up, 1s, 0ms}, {down, 4900ms, 0ms}},
       {C::CmdStartCapture},
       {}},
      {"without a sender's time the arrival counts",
       {{down, 0s, 400ms, false}, {up, 0s, 0ms, false}},
       {C::CmdStartCapture, C::CmdStopAndInsert},
       {}},
      {"a sender's time from the future counts as the arrival",
       {{down, 1h, 0ms}, {up, 1h, 0ms}},
       {C::CmdStartCapture, C::CmdDiscardCapture},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogLines log;
    Harness h(300ms, 1h);
    const TimePoint start = base::Clock::now() - 5s;
    for (const Edge& e : c.edges) {
      h.Feed(e.edge, e.stamped ? std::optional<TimePoint>(start + e.sent) : std::nullopt);
      if (e.pauseAfter > Duration::zero()) std::this_thread::sleep_for(e.pauseAfter);
    }
    EXPECT_EQ(h.Next(c.want.size()), c.want);
    EXPECT_TRUE(h.Quiet());
    h.Stop();
    // Besides notes of edges that arrived seconds late.
    std::vector<std::string> lines;
    for (const std::string& line : log.get()) {
      if (line.find(" дошло до программы через ") == std::string::npos) lines.push_back(line);
    }
    EXPECT_EQ(lines, c.logged);
  }
}

// A capture that ended by itself (its longest duration) resets the parser:
// whatever edge got lost before, the next down or toggle starts a new one.
TEST(Watch, FedEdgesAfterTheServiceResetTheParser) {
  for (KeyEdge e : {KeyEdge::down, KeyEdge::toggle}) {
    Harness h(1h, 1h);
    h.Feed(e);
    EXPECT_EQ(h.Next(1), std::vector<C>{C::CmdStartCapture});
    ASSERT_TRUE(h.reset.Put(ResetSignal{}).ok());
    // The loop resets the parser in the same turn it takes the signal, so
    // once the signal is gone the next edge meets an idle parser.
    for (int i = 0; i < 400 && h.reset.size() > 0; ++i) std::this_thread::sleep_for(5ms);
    h.Feed(e);
    EXPECT_EQ(h.Next(1), std::vector<C>{C::CmdStartCapture}) << int(e);
    EXPECT_TRUE(h.Quiet());
  }
}

TEST(Watch, DesktopKeyAndFeedShareTheParser) {
  Harness h(1h, 1h);
  h.Send(TapKind::tapKeyDown);
  EXPECT_EQ(h.Next(1), std::vector<C>{C::CmdStartCapture});
  h.Feed(KeyEdge::down);  // the same key, seen twice: nothing new
  h.Feed(KeyEdge::up);
  EXPECT_EQ(h.Next(1), std::vector<C>{C::CmdDiscardCapture});
  EXPECT_TRUE(h.Quiet());
}

// Without a desktop tap, or once it is lost, the feed alone drives the
// parser, with the click timer as before.
TEST(Watch, FeedServesWithoutTheDesktopTap) {
  struct Case {
    const char* name;
    KeyTapOpener desktop;
    std::string logged;
  } cases[] = {
      {"no display",
       [](int, TapSink) -> base::Result<std::unique_ptr<KeyTap>> {
         return base::Errorf("{} (DISPLAY=:9, ошибка соединения 1)", ErrNoDisplay);
       },
       "диктовка: клавиша диктовки не слушается: X-дисплей не открывается (DISPLAY=:9, ошибка соединения 1) — пока "
       "жест принимается только от rechevik-key; клавиша заработает сама, как только X-дисплей откроется и клавиша "
       "будет свободна"},
      {"the desktop went away",
       [](int, TapSink) -> base::Result<std::unique_ptr<KeyTap>> {
         class LostTap : public KeyTap {
          public:
           void Run() override {}
           void Stop() override {}
         };
         return std::unique_ptr<KeyTap>(std::make_unique<LostTap>());
       },
       "диктовка: связь с X-сервером потеряна — пока жест принимается только от rechevik-key; клавиша заработает "
       "сама, как только X-дисплей вернётся"},
  };
  for (const Case& c : cases) {
    testing::LogLines log;
    Harness h(1h, 100ms, kCommandQueueSize, c.desktop);
    h.Feed(KeyEdge::down);
    h.Feed(KeyEdge::up);
    EXPECT_EQ(h.Next(2), (std::vector<C>{C::CmdStartCapture, C::CmdDiscardCapture})) << c.name;
    std::this_thread::sleep_for(600ms);
    h.Stop();
    EXPECT_EQ(h.parser.StateName(), "Idle") << c.name << ": the click timer runs";
    EXPECT_TRUE(h.result.ok()) << c.name << ": " << h.result.message();
    EXPECT_EQ(log.get(), std::vector<std::string>{c.logged}) << c.name;
  }
}

}  // namespace
}  // namespace dictation

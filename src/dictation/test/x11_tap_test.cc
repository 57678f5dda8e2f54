// The key tap against a real X server: keys are injected with XTest from a
// client of the test's own, as a keyboard would type them.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dictation/key_tap.h"
#include "dictation/tap.h"
#include "dictation/test/log_lines.h"
#include "platform/testing/xvfb.h"
#include "platform/x11/opening.h"

// Last: Xlib defines macros (None, KeyPress, ...) that other headers use as
// names.
#include <X11/Xauth.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <dlfcn.h>

#include "platform/x11/display.h"

// Every connection to an X server, Xlib's and XCB's alike, looks up its
// credentials here; the test executable's own definition comes first and
// counts the lookups under way at once, each made slow enough that two
// openers running together would overlap.
namespace {
std::atomic<int> lookups{0}, lookupsAtOnce{0}, mostAtOnce{0};
std::atomic<bool> slowLookups{false};
}  // namespace

extern "C" Xauth* XauGetBestAuthByAddr(unsigned short family, unsigned short addressLength, const char* address,
                                       unsigned short numberLength, const char* number, int typesLength,
                                       char** types, const int* typeLengths) {
  using Lookup = Xauth* (*)(unsigned short, unsigned short, const char*, unsigned short, const char*, int, char**,
                            const int*);
  static const auto real = reinterpret_cast<Lookup>(dlsym(RTLD_NEXT, "XauGetBestAuthByAddr"));
  ++lookups;
  const int now = ++lookupsAtOnce;
  for (int most = mostAtOnce.load(); now > most && !mostAtOnce.compare_exchange_weak(most, now);) {
  }
  if (slowLookups) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  Xauth* found = real(family, addressLength, address, numberLength, number, typesLength, types, typeLengths);
  --lookupsAtOnce;
  return found;
}

namespace dictation {
namespace {

using namespace std::chrono_literals;
using C = Command;

constexpr int kKey = 108;    // right Alt
constexpr int kOther = 38;   // "a"

class X11Tap : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new platform::testing::Xvfb();
    ASSERT_FALSE(server_->display().empty()) << "Xvfb did not start";
    ::setenv("DISPLAY", server_->display().c_str(), 1);
    // The server resets whenever its last client leaves, refusing
    // connections meanwhile; one client stays for the whole suite.
    keepAlive_ = XOpenDisplay(server_->display().c_str());
    ASSERT_NE(keepAlive_, nullptr);
  }
  static void TearDownTestSuite() {
    if (keepAlive_) XCloseDisplay(keepAlive_);
    keepAlive_ = nullptr;
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(server_ && !server_->display().empty());
    dpy_ = XOpenDisplay(server_->display().c_str());
    ASSERT_NE(dpy_, nullptr);
  }
  void TearDown() override {
    StopWatch();
    if (dpy_) XCloseDisplay(dpy_);
  }

  void Key(int keycode, bool down) {
    XTestFakeKeyEvent(dpy_, static_cast<unsigned>(keycode), down, CurrentTime);
    XSync(dpy_, False);
  }
  void Tap(int keycode) {
    Key(keycode, true);
    Key(keycode, false);
  }

  void StartWatch(Duration hold, Duration window) {
    parser_ = std::make_unique<Parser>(hold, window);
    ctx_ = base::Context::Background().WithCancel();
    watch_ = std::thread([this, window] { result_ = Watch(ctx_, kKey, parser_.get(), window, cmds_, reset_); });
  }
  // Presses the key until the tap answers: the grab is then in place. Leaves
  // the parser idle and the key up.
  void WaitForGrab() {
    for (int i = 0; i < 40; ++i) {
      Key(kKey, true);
      C c;
      if (cmds_.Take(c, base::Context::Background().WithTimeout(500ms)) == base::TakeStatus::kOk) {
        ASSERT_EQ(c, C::CmdStartCapture);
        Key(kKey, false);
        ASSERT_EQ(Next(1), std::vector<C>{C::CmdDiscardCapture});
        ASSERT_TRUE(reset_.Put(ResetSignal{}).ok());
        return;
      }
      Key(kKey, false);
    }
    FAIL() << "the tap never answered";
  }
  std::vector<C> Next(size_t n) {
    std::vector<C> got;
    auto wait = base::Context::Background().WithTimeout(10s);
    for (size_t i = 0; i < n; ++i) {
      C c;
      if (cmds_.Take(c, wait) != base::TakeStatus::kOk) break;
      got.push_back(c);
    }
    return got;
  }
  bool Quiet() {
    C c;
    return cmds_.Take(c, base::Context::Background().WithTimeout(300ms)) != base::TakeStatus::kOk;
  }
  void StopWatch() {
    if (!watch_.joinable()) return;
    ctx_.Cancel();
    watch_.join();
    EXPECT_TRUE(result_.ok()) << result_.message();
  }

  static platform::testing::Xvfb* server_;
  static Display* keepAlive_;
  Display* dpy_ = nullptr;
  std::unique_ptr<Parser> parser_;
  CommandQueue cmds_{kCommandQueueSize};
  ResetQueue reset_{kResetQueueSize};
  base::Context ctx_ = base::Context::Background();
  base::Error result_;
  std::thread watch_;
};

platform::testing::Xvfb* X11Tap::server_ = nullptr;
Display* X11Tap::keepAlive_ = nullptr;

TEST_F(X11Tap, HoldTapAndDoubleTaps) {
  StartWatch(1s, 1s);
  WaitForGrab();
  std::this_thread::sleep_for(100ms);

  Key(kKey, true);
  std::this_thread::sleep_for(1300ms);  // the server may repeat the key meanwhile
  Key(kKey, false);
  EXPECT_EQ(Next(2), (std::vector<C>{C::CmdStartCapture, C::CmdStopAndInsert}));

  Tap(kKey);
  Tap(kKey);
  EXPECT_EQ(Next(3), (std::vector<C>{C::CmdStartCapture, C::CmdDiscardCapture, C::CmdStartCaptureContinuous}));
  Tap(kKey);
  Tap(kKey);
  EXPECT_EQ(Next(1), std::vector<C>{C::CmdStopAndInsert});
  EXPECT_TRUE(Quiet());
}

TEST_F(X11Tap, OtherClientsNeverSeeTheKey) {
  // A focused window that listens to the keyboard.
  Window root = DefaultRootWindow(dpy_);
  Window w = XCreateSimpleWindow(dpy_, root, 0, 0, 100, 100, 0, 0, 0);
  XSelectInput(dpy_, w, KeyPressMask | KeyReleaseMask | StructureNotifyMask);
  XMapWindow(dpy_, w);
  for (XEvent ev;;) {
    XWindowEvent(dpy_, w, StructureNotifyMask, &ev);
    if (ev.type == MapNotify) break;
  }
  XSetInputFocus(dpy_, w, RevertToParent, CurrentTime);
  XSync(dpy_, False);

  StartWatch(1s, 1s);
  WaitForGrab();
  // Presses of the probe that came before the grab are not what is tested.
  XSync(dpy_, False);
  while (XPending(dpy_)) {
    XEvent ev;
    XNextEvent(dpy_, &ev);
  }

  Tap(kKey);
  Tap(kOther);
  std::vector<std::pair<int, unsigned>> seen;  // event type, key code
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until) {
    if (!XPending(dpy_)) {
      pollfd pfd{ConnectionNumber(dpy_), POLLIN, 0};
      ::poll(&pfd, 1, 100);
      continue;
    }
    XEvent ev;
    XNextEvent(dpy_, &ev);
    if (ev.type != KeyPress && ev.type != KeyRelease) continue;
    seen.emplace_back(ev.type, ev.xkey.keycode);
    if (ev.type == KeyRelease && ev.xkey.keycode == kOther) break;
  }
  EXPECT_EQ(seen, (std::vector<std::pair<int, unsigned>>{{KeyPress, kOther}, {KeyRelease, kOther}}));
  EXPECT_EQ(Next(2), (std::vector<C>{C::CmdStartCapture, C::CmdDiscardCapture}));
  XDestroyWindow(dpy_, w);
}

TEST_F(X11Tap, KeyIsDown) {
  // The server applies injected keys on its next input cycle, which may
  // come after the reply to a sync.
  auto becomes = [](int keycode, bool want) {
    for (int i = 0; i < 500; ++i) {
      if (keyIsDown(keycode) == want) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };
  EXPECT_TRUE(becomes(kKey, false));
  Key(kKey, true);
  EXPECT_TRUE(becomes(kKey, true));
  EXPECT_FALSE(keyIsDown(kOther));
  Key(kKey, false);
  EXPECT_TRUE(becomes(kKey, false));
  EXPECT_FALSE(keyIsDown(-1));
  EXPECT_FALSE(keyIsDown(300));
}

// A display number that nothing serves now.
std::string freeDisplay() {
  platform::testing::Xvfb probe;
  return probe.display();
}

TEST_F(X11Tap, RefusalSaysWhyAndWhatToDo) {
  const std::string display = std::getenv("DISPLAY");
  const std::string unserved = freeDisplay();
  ASSERT_FALSE(unserved.empty());
  const std::string noDisplayAdvice =
      " — запустите речевичку в графическом сеансе X11 (с заданной переменной DISPLAY) или привяжите клавишу к "
      "rechevik-key в сочетаниях клавиш рабочего стола";
  struct Case {
    const char* name;
    std::function<void()> arrange, undo;
    const base::Error* cause;
    std::string message;
  } cases[] = {
      {"the key belongs to another client",
       [&] {
         XGrabKey(dpy_, kKey, AnyModifier, DefaultRootWindow(dpy_), False, GrabModeAsync, GrabModeAsync);
         XSync(dpy_, False);
       },
       [&] {
         XUngrabKey(dpy_, kKey, AnyModifier, DefaultRootWindow(dpy_));
         XSync(dpy_, False);
       },
       &ErrKeyTaken,
       "диктовка: клавиша диктовки не слушается: клавишу уже перехватила другая программа (код клавиши 108, "
       "ошибка X 10) — закройте программу, которая её держит, или выберите другую клавишу (dictation.keycode)"},
      {"no server on the display", [&] { ::setenv("DISPLAY", unserved.c_str(), 1); },
       [&] { ::setenv("DISPLAY", display.c_str(), 1); }, &ErrNoDisplay,
       "диктовка: клавиша диктовки не слушается: X-дисплей не открывается (DISPLAY=" + unserved +
           ", ошибка соединения 1)" + noDisplayAdvice},
      {"no display named", [] { ::unsetenv("DISPLAY"); }, [&] { ::setenv("DISPLAY", display.c_str(), 1); },
       &ErrNoDisplay,
       "диктовка: клавиша диктовки не слушается: X-дисплей не открывается (переменная DISPLAY не задана)" +
           noDisplayAdvice},
  };
  for (const Case& c : cases) {
    Parser p(300ms, 400ms);
    c.arrange();
    base::Error err = Watch(base::Context::Background(), kKey, &p, 400ms, cmds_, reset_);
    c.undo();
    EXPECT_TRUE(base::Is(err, ErrKeyNotHeard)) << c.name;
    EXPECT_TRUE(base::Is(err, *c.cause)) << c.name;
    EXPECT_EQ(err.message(), c.message) << c.name;
  }

  // Nothing was left holding the key.
  auto opened = OpenKeyTap(kKey, [](const TapRaw&) {});
  EXPECT_TRUE(opened.ok());
  EXPECT_FALSE(OpenKeyTap(7, [](const TapRaw&) {}).ok());
}

// With the desktop's bindings as a second source, the key is not given up
// for good: whenever the X display is there (again), the key works again,
// without a restart.
TEST_F(X11Tap, TheKeyComesBackWithTheDisplay) {
  const std::string display = std::getenv("DISPLAY");
  struct Case {
    const char* name;
    bool serverAtStart;
    std::vector<std::string> logged;
  } cases[] = {
      {"no server at the start",
       false,
       {"диктовка: клавиша диктовки не слушается: X-дисплей не открывается", "диктовка: клавиша диктовки снова слушается"}},
      {"the server went away and came back",
       true,
       {"диктовка: X-сервер закрыл соединение", "диктовка: связь с X-сервером потеряна",
        "диктовка: клавиша диктовки снова слушается"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogLines log;
    // A display number far above the ones servers pick for themselves, so
    // that no other test's server takes it while this one is away.
    std::unique_ptr<platform::testing::Xvfb> server;
    for (int i = 0; i < 20 && (!server || server->display().empty()); ++i)
      server = std::make_unique<platform::testing::Xvfb>(":" + std::to_string(300 + (::getpid() + 37 * i) % 600));
    const std::string where = server->display();
    ASSERT_FALSE(where.empty());
    if (!c.serverAtStart) server.reset();
    ::setenv("DISPLAY", where.c_str(), 1);

    // Presses the key on `where` until the tap answers, then lets it go.
    auto answers = [&] {
      Display* d = nullptr;
      {
        std::lock_guard<std::mutex> l(platform::x11::OpeningLock());
        d = XOpenDisplay(where.c_str());
      }
      if (!d) return false;
      bool answered = false;
      for (int i = 0; i < 60 && !answered; ++i) {
        XTestFakeKeyEvent(d, kKey, True, CurrentTime);
        XSync(d, False);
        C cmd;
        answered = cmds_.Take(cmd, base::Context::Background().WithTimeout(500ms)) == base::TakeStatus::kOk;
        XTestFakeKeyEvent(d, kKey, False, CurrentTime);
        XSync(d, False);
        if (answered) {
          EXPECT_EQ(cmd, C::CmdStartCapture);
          EXPECT_EQ(Next(1), std::vector<C>{C::CmdDiscardCapture});
        }
      }
      XCloseDisplay(d);
      return answered;
    };

    KeyFeed feed;
    Parser p(1h, 1ms);
    auto ctx = base::Context::Background().WithCancel();
    base::Error err = base::Error::New("not returned");
    std::thread watch([&] { err = Watch(ctx, kKey, &p, 1ms, cmds_, reset_, &feed); });
    if (c.serverAtStart) {
      EXPECT_TRUE(answers()) << "the tap never answered";
      server.reset();
      bool lost = false;
      for (auto until = std::chrono::steady_clock::now() + 20s; !lost && std::chrono::steady_clock::now() < until;
           std::this_thread::sleep_for(10ms)) {
        for (const std::string& line : log.get()) lost = lost || line.rfind(c.logged[1], 0) == 0;
      }
      ASSERT_TRUE(lost) << ::testing::PrintToString(log.get());
    }
    server = std::make_unique<platform::testing::Xvfb>(where);
    ASSERT_EQ(server->display(), where);
    EXPECT_TRUE(answers()) << "the key never came back";
    ctx.Cancel();
    watch.join();
    ::setenv("DISPLAY", display.c_str(), 1);
    EXPECT_TRUE(err.ok()) << err.message();
    std::vector<std::string> lines = log.get();
    ASSERT_EQ(lines.size(), c.logged.size()) << ::testing::PrintToString(lines);
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i].rfind(c.logged[i], 0), 0u) << lines[i];
  }
}

// The X server goes away under a running tap: Watch says so and returns
// instead of waiting for ever.
TEST_F(X11Tap, LostServerEndsTheWatch) {
  auto other = std::make_unique<platform::testing::Xvfb>();
  ASSERT_FALSE(other->display().empty());
  const std::string display = std::getenv("DISPLAY");
  ::setenv("DISPLAY", other->display().c_str(), 1);
  // Connected before the tap's thread connects: the X authority lookup is
  // not safe to run on two threads at once.
  Display* d = XOpenDisplay(other->display().c_str());
  ASSERT_NE(d, nullptr);
  Parser p(300ms, 400ms);
  base::Error err = base::Error::New("not returned");
  std::thread watch([&] { err = Watch(base::Context::Background(), kKey, &p, 400ms, cmds_, reset_); });
  // Once the tap answers the key, the server dies.
  bool answered = false;
  for (int i = 0; i < 40 && !answered; ++i) {
    XTestFakeKeyEvent(d, kKey, True, CurrentTime);
    XSync(d, False);
    C c;
    answered = cmds_.Take(c, base::Context::Background().WithTimeout(500ms)) == base::TakeStatus::kOk;
    XTestFakeKeyEvent(d, kKey, False, CurrentTime);
    XSync(d, False);
  }
  XCloseDisplay(d);
  ::setenv("DISPLAY", display.c_str(), 1);
  other.reset();
  watch.join();
  EXPECT_TRUE(answered);
  EXPECT_TRUE(base::Is(err, ErrTapLost)) << err.message();
}

// Opening X connections reads the authority file through a library that
// is not safe to enter from two threads at once: the clipboard, the paste
// desktop, the key tap and the key-state query open theirs one at a time.
TEST_F(X11Tap, ConnectionsAreOpenedOneAtATime) {
  struct Opener {
    const char* name;
    std::function<void(int)> open;
  } openers[] = {
      {"Xlib, for the clipboard and the desktop",
       [](int) {
         auto d = platform::x11::Connections().Open("");
         ASSERT_TRUE(d.ok()) << d.error().message();
         platform::x11::Connections().Close(*d);
       }},
      // Keys of their own: the grab itself is not what is tested.
      {"XCB, for the key tap", [](int i) { EXPECT_TRUE(OpenKeyTap(200 + i, [](const TapRaw&) {}).ok()); }},
      {"XCB, for the key's state", [](int) { (void)keyIsDown(kKey); }},
  };
  lookups = 0;
  mostAtOnce = 0;
  slowLookups = true;
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  int i = 0;
  for (const Opener& o : openers) {
    for (int k = 0; k < 3; ++k, ++i) {
      threads.emplace_back([&, i] {
        ++ready;
        while (ready.load() < 9) std::this_thread::yield();
        o.open(i);
      });
    }
  }
  for (auto& t : threads) t.join();
  slowLookups = false;
  EXPECT_GE(lookups.load(), 6) << "the openers never looked up their credentials";
  EXPECT_EQ(mostAtOnce.load(), 1);
}

}  // namespace
}  // namespace dictation

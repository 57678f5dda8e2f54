// The key tap against a real X server: keys are injected with XTest from a
// client of the test's own, as a keyboard would type them.
#include <gtest/gtest.h>
#include <poll.h>

#include <cstdlib>
#include <thread>
#include <vector>

#include "dictation/key_tap.h"
#include "dictation/tap.h"
#include "platform/testing/xvfb.h"

// Last: Xlib defines macros (None, KeyPress, ...) that other headers use as
// names.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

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

TEST_F(X11Tap, NoAccess) {
  Parser p(300ms, 400ms);
  auto ctx = base::Context::Background();

  // The key already belongs to another client.
  XGrabKey(dpy_, kKey, AnyModifier, DefaultRootWindow(dpy_), False, GrabModeAsync, GrabModeAsync);
  XSync(dpy_, False);
  EXPECT_TRUE(base::Is(Watch(ctx, kKey, &p, 400ms, cmds_, reset_), ErrNoAccessibility));
  XUngrabKey(dpy_, kKey, AnyModifier, DefaultRootWindow(dpy_));
  XSync(dpy_, False);

  // No display at all.
  const std::string display = std::getenv("DISPLAY");
  ::unsetenv("DISPLAY");
  base::Error err = Watch(ctx, kKey, &p, 400ms, cmds_, reset_);
  ::setenv("DISPLAY", display.c_str(), 1);
  EXPECT_TRUE(base::Is(err, ErrNoAccessibility));
  EXPECT_EQ(err.message(), "диктовка: нет разрешения «Универсальный доступ» — жест клавиши не слушается");

  // Nothing was left holding the key.
  auto opened = OpenKeyTap(kKey, [](const TapRaw&) {});
  EXPECT_TRUE(opened.ok());
  EXPECT_FALSE(OpenKeyTap(7, [](const TapRaw&) {}).ok());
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

}  // namespace
}  // namespace dictation

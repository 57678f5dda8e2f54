// Insertion on a real X server without a window manager: the focus is the
// input focus, the paste is XTest key events, the clipboard is ours.
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>

#include <thread>

#include "dictation/insert.h"
#include "dictation/x11/desktop.h"
#include "platform/testing/xvfb.h"
#include "platform/x11/clipboard.h"

// Last: Xlib's macros (None, Status, ...) clash with the names above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace dictation {
namespace {

using namespace std::chrono_literals;

// Drives Insertion against a private Xvfb server that has two mapped windows, a_ and b_, both
// listening for key events, and records which key events land on each. SetUpTestSuite starts the
// one server for the whole suite and points DISPLAY at it. Each SetUp opens its own connection,
// creates the windows, gives a_ the input focus, and builds the clipboard, desktop and Insertion
// over that display. TearDown destroys them in reverse before closing the connection. Tests read
// the outcome three ways: KeysOf drains this connection's event queue, ClipboardText asks xclip as
// an outside client, and own_ journals what Insertion put on the clipboard.
struct Key {
  int type;  // KeyPress or KeyRelease
  unsigned keycode;
  unsigned state;
};

class InsertX11 : public ::testing::Test {
 protected:
  // The overwrite flag of 1 replaces any DISPLAY inherited from the environment, so nothing
  // reaches a desktop other than the test server.
  static void SetUpTestSuite() {
    x_ = new platform::testing::Xvfb;
    // The key state query asks $DISPLAY.
    ::setenv("DISPLAY", x_->display().c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete x_;
    x_ = nullptr;
  }

  void SetUp() override {
    // An empty display name means the server did not come up; the fatal assertion ends SetUp
    // there, and gtest then skips the test body.
    ASSERT_FALSE(x_->display().empty());
    d_ = XOpenDisplay(x_->display().c_str());
    ASSERT_NE(d_, nullptr);
    // Without KeyPressMask and KeyReleaseMask the server would not report key events on these
    // windows to this connection, and KeysOf would always come back empty.
    for (Window* w : {&a_, &b_}) {
      *w = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 100, 100, 0, 0, 0);
      XSelectInput(d_, *w, KeyPressMask | KeyReleaseMask);
      XMapWindow(d_, *w);
    }
    // The windows must be mapped before the focus is set, because X refuses input focus on an
    // unmapped window; XSync waits until the server has done the mapping.
    XSync(d_, False);
    FocusOn(a_);
    board_ = platform::x11::NewClipboard(x_->display());
    desktop_ = x11::NewDesktop(x_->display());
    ins_ = std::make_unique<Insertion>(board_, desktop_, &own_);
  }
  // ins_ goes first because it holds board_ and desktop_. d_ is null when XOpenDisplay failed in
  // SetUp.
  void TearDown() override {
    ins_.reset();
    desktop_.reset();
    board_.reset();
    if (d_) XCloseDisplay(d_);
  }

  void FocusOn(Window w) {
    XSetInputFocus(d_, w, RevertToNone, CurrentTime);
    // The sync makes the focus change take effect on the server before the next CaptureFocus or
    // Insert queries it.
    XSync(d_, False);
  }

  // Key events that reached window w within the time limit.
  std::vector<Key> KeysOf(Window w, std::chrono::milliseconds quiet = 300ms) {
    // Always runs the full quiet period rather than stopping at the first event, so late or extra
    // key events are still counted. Events for other windows, and any non-key events, are read and
    // dropped, so a later call for another window cannot see them.
    std::vector<Key> keys;
    auto until = std::chrono::steady_clock::now() + quiet;
    while (std::chrono::steady_clock::now() < until) {
      while (XPending(d_) > 0) {
        XEvent ev;
        XNextEvent(d_, &ev);
        if ((ev.type == KeyPress || ev.type == KeyRelease) && ev.xkey.window == w) {
          keys.push_back({ev.type, ev.xkey.keycode, ev.xkey.state});
        }
      }
      // Sleeps at most 20 ms, or until the connection has data, instead of spinning on XPending.
      pollfd p{ConnectionNumber(d_), POLLIN, 0};
      ::poll(&p, 1, 20);
    }
    return keys;
  }

  std::string ClipboardText() {
    // Reading through a separate xclip process checks that the selection is actually served to
    // other clients, not just held inside the process.
    return platform::testing::Output({"xclip", "-selection", "clipboard", "-o"}, x_->display());
  }

  static platform::testing::Xvfb* x_;
  Display* d_ = nullptr;
  Window a_ = 0, b_ = 0;
  // own_ journals the text Insertion wrote; Consume returning true at the end of the first test
  // shows the pasted text was recorded there.
  platform::clipself::Journal own_;
  std::shared_ptr<platform::Clipboard> board_;
  std::shared_ptr<Desktop> desktop_;
  std::unique_ptr<Insertion> ins_;
};

platform::testing::Xvfb* InsertX11::x_ = nullptr;

TEST_F(InsertX11, PastesIntoTheWindowThatKeptTheFocus) {
  // SetUp gave a_ the focus, so the capture must report a_. Key 108 is the gesture key, and
  // nothing is holding it down here.
  auto focus = ins_->CaptureFocus();
  ASSERT_TRUE(focus.ok()) << focus.error().message();
  EXPECT_EQ(*focus, static_cast<dictation::Focus>(a_));

  Inserted got = ins_->Insert(*focus, 108, "вставка");
  EXPECT_EQ(got.Result, InsertPasted) << got.Err.message();
  EXPECT_EQ(ClipboardText(), "вставка");
  EXPECT_TRUE(own_.Consume("вставка"));

  // The keycodes are looked up in the server's keymap rather than hard-coded, so the test follows
  // whatever keymap Xvfb loads.
  const unsigned ctrl = XKeysymToKeycode(d_, XK_Control_L), v = XKeysymToKeycode(d_, XK_v);
  auto keys = KeysOf(a_);
  // Exactly four events: Ctrl down, v down, v up, Ctrl up. Any extra key on the focused window
  // fails here.
  ASSERT_EQ(keys.size(), 4u);
  EXPECT_EQ(keys[0].type, KeyPress);
  EXPECT_EQ(keys[0].keycode, ctrl);
  EXPECT_EQ(keys[1].type, KeyPress);
  EXPECT_EQ(keys[1].keycode, v);
  // An X key event's state holds the modifiers from before the event, so the v press must carry
  // ControlMask to count as Ctrl+V.
  EXPECT_TRUE(keys[1].state & ControlMask);
  EXPECT_EQ(keys[2].type, KeyRelease);
  EXPECT_EQ(keys[2].keycode, v);
  EXPECT_EQ(keys[3].type, KeyRelease);
  EXPECT_EQ(keys[3].keycode, ctrl);
}

TEST_F(InsertX11, LeavesTextInTheClipboardWhenTheFocusMoved) {
  auto focus = ins_->CaptureFocus();
  ASSERT_TRUE(focus.ok());
  // The focus moves to b_ between the capture and the insertion, which stands for the user
  // switching windows while speaking.
  FocusOn(b_);
  Inserted got = ins_->Insert(*focus, 108, "только буфер");
  EXPECT_EQ(got.Result, InsertBufferOnly);
  EXPECT_FALSE(got.Err);
  EXPECT_EQ(ClipboardText(), "только буфер");
  EXPECT_TRUE(KeysOf(a_).empty());
  // The shorter wait is enough for b_, since the call for a_ has already waited its full 300 ms.
  EXPECT_TRUE(KeysOf(b_, 50ms).empty());
}

TEST_F(InsertX11, WaitsForTheGestureKeyToComeUp) {
  const int gesture = 108;
  ins_->releaseTimeout = 300ms;
  // Held through the whole wait: no paste.
  XTestFakeKeyEvent(d_, gesture, True, CurrentTime);
  XSync(d_, False);
  EXPECT_EQ(ins_->Insert(static_cast<dictation::Focus>(a_), gesture, "держу").Result, InsertBufferOnly);
  // Let go during the wait: pasted.
  ins_->releaseTimeout = 10s;
  // The key is still down when the second Insert starts. The thread releases it 200 ms later, well
  // inside the 10 s limit, on its own connection so that d_ stays with the main thread.
  std::thread release([&] {
    std::this_thread::sleep_for(200ms);
    Display* d = XOpenDisplay(x_->display().c_str());
    XTestFakeKeyEvent(d, gesture, False, CurrentTime);
    XCloseDisplay(d);
  });
  EXPECT_EQ(ins_->Insert(static_cast<dictation::Focus>(a_), gesture, "отпустил").Result, InsertPasted);
  release.join();
  EXPECT_EQ(ClipboardText(), "отпустил");
}

// A slow application asks for the clipboard some time after the paste
// keystroke; the next text must not have replaced the pasted one by then.
TEST_F(InsertX11, TheNextWriteWaitsUntilThePasteWasRead) {
  auto focus = ins_->CaptureFocus();
  ASSERT_TRUE(focus.ok());
  // The first text is pasted normally. Its clipboard contents must stay on offer until some client
  // has read them.
  ASSERT_EQ(ins_->Insert(*focus, 108, "первая фраза").Result, InsertPasted);
  std::string pasted;
  std::thread app([&] {
    // Waits for the paste keystroke, then asks for CLIPBOARD as UTF8_STRING into the PASTE
    // property of a_. The answer arrives as a SelectionNotify, and up to 1<<16 long units are
    // read, deleting the property.
    ASSERT_FALSE(KeysOf(a_, 150ms).empty());  // the keystroke, then the slow part
    Atom clipboard = XInternAtom(d_, "CLIPBOARD", False), utf8 = XInternAtom(d_, "UTF8_STRING", False),
         prop = XInternAtom(d_, "PASTE", False);
    XConvertSelection(d_, clipboard, utf8, prop, a_, CurrentTime);
    XFlush(d_);
    for (;;) {
      XEvent ev;
      XNextEvent(d_, &ev);
      if (ev.type != SelectionNotify) continue;
      Atom type;
      int format;
      unsigned long n, after;
      unsigned char* data = nullptr;
      XGetWindowProperty(d_, a_, prop, 0, 1 << 16, True, AnyPropertyType, &type, &format, &n, &after, &data);
      if (data) {
        pasted.assign(reinterpret_cast<char*>(data), n);
        XFree(data);
      }
      return;
    }
  });
  // Called while the app thread has not yet read the paste. It must block until that read is
  // served, and then return no error.
  EXPECT_FALSE(ins_->WriteClipboard("первая фраза и вторая"));
  app.join();
  EXPECT_EQ(pasted, "первая фраза");
  // By the time of this call, the new text has replaced the old one.
  EXPECT_EQ(ClipboardText(), "первая фраза и вторая");
}

TEST_F(InsertX11, NoFocusedWindowIsAnError) {
  // Neither PointerRoot nor None is a window, so CaptureFocus refuses both with an error.
  FocusOn(PointerRoot);
  auto focus = ins_->CaptureFocus();
  ASSERT_FALSE(focus.ok());
  EXPECT_TRUE(focus.error() == ErrNoFrontWindow);
  // Insert checks the current focus itself: even with a_ passed as the captured focus, it fails
  // with ErrNoFrontWindow and sends no paste.
  Inserted got = ins_->Insert(static_cast<dictation::Focus>(a_), 108, "некуда");
  EXPECT_EQ(got.Result, InsertFailed);
  EXPECT_TRUE(got.Err == ErrNoFrontWindow);
  FocusOn(None);
  EXPECT_FALSE(ins_->CaptureFocus().ok());
}

}  // namespace
}  // namespace dictation

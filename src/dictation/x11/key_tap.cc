// The key tap on X11, spoken in XCB: a passive grab of the gesture key on the
// root window for every modifier state takes the key away from all other
// clients, and events are read on the tap's own thread. XCB reports a lost
// connection as a state instead of ending the process, and its requests can
// be checked one by one without a process-wide error handler.

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>
// The keyboard extension's header names a field `explicit`, a C++ keyword.
#define explicit xkb_explicit
#include <xcb/xkb.h>
#undef explicit

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "base/log.h"
#include "base/unique_fd.h"
#include "dictation/key_tap.h"
#include "dictation/tap.h"
#include "platform/x11/opening.h"

namespace dictation {

namespace {

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <typename T>
using XcbReply = std::unique_ptr<T, FreeDeleter>;

struct Disconnect {
  void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
using Connection = std::unique_ptr<xcb_connection_t, Disconnect>;

base::Result<Connection> connectDisplay(xcb_window_t* root) {
  int screenNum = 0;
  Connection c;
  {
    std::lock_guard<std::mutex> l(platform::x11::OpeningLock());
    c.reset(xcb_connect(nullptr, &screenNum));
  }
  if (int code = xcb_connection_has_error(c.get())) {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) return base::Errorf("{} (переменная DISPLAY не задана)", ErrNoDisplay);
    return base::Errorf("{} (DISPLAY={}, ошибка соединения {})", ErrNoDisplay, display, code);
  }
  if (root) {
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c.get()));
    for (int i = 0; i < screenNum && it.rem; ++i) xcb_screen_next(&it);
    if (!it.rem) return base::Errorf("{} (на нём нет экрана {})", ErrNoDisplay, screenNum);
    *root = it.data->root;
  }
  return c;
}

// Asks the server to send a held key as repeated presses without the
// releases in between. False when the keyboard extension cannot.
bool detectableAutoRepeat(xcb_connection_t* c) {
  XcbReply<xcb_xkb_use_extension_reply_t> use(
      xcb_xkb_use_extension_reply(c, xcb_xkb_use_extension(c, XCB_XKB_MAJOR_VERSION, XCB_XKB_MINOR_VERSION), nullptr));
  if (!use || !use->supported) return false;
  const uint32_t flag = XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT;
  XcbReply<xcb_xkb_per_client_flags_reply_t> flags(xcb_xkb_per_client_flags_reply(
      c, xcb_xkb_per_client_flags(c, XCB_XKB_ID_USE_CORE_KBD, flag, flag, 0, 0, 0), nullptr));
  return flags && (flags->value & flag);
}

class XcbKeyTap final : public KeyTap {
 public:
  XcbKeyTap(Connection c, xcb_window_t root, int keycode, TapSink sink, base::UniqueFd wake, bool detectable)
      : c_(std::move(c)),
        root_(root),
        keycode_(static_cast<xcb_keycode_t>(keycode)),
        sink_(std::move(sink)),
        wake_(std::move(wake)),
        detectable_(detectable) {}

  ~XcbKeyTap() override {
    xcb_ungrab_key(c_.get(), keycode_, root_, XCB_MOD_MASK_ANY);
    xcb_flush(c_.get());
  }

  void Run() override {
    pollfd fds[2] = {{xcb_get_file_descriptor(c_.get()), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    for (;;) {
      while (xcb_generic_event_t* ev = xcb_poll_for_event(c_.get())) handle(XcbReply<xcb_generic_event_t>(ev));
      if (int code = xcb_connection_has_error(c_.get())) {
        base::Logf("диктовка: X-сервер закрыл соединение (код {})", code);
        return;
      }
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents) return;
    }
  }

  void Stop() override {
    const uint64_t one = 1;
    // The counter only grows; a failed write means it is already non-zero.
    (void)!::write(wake_.get(), &one, sizeof one);
  }

 private:
  void handle(XcbReply<xcb_generic_event_t> ev) {
    const uint8_t type = ev->response_type & 0x7f;
    if (type == XCB_KEY_PRESS) {
      auto* k = reinterpret_cast<xcb_key_press_event_t*>(ev.get());
      // With detectable repeat a held key comes as presses only.
      const bool repeat = down_;
      down_ = true;
      sink_({TapKind::tapKeyDown, k->detail, repeat});
    } else if (type == XCB_KEY_RELEASE) {
      auto* k = reinterpret_cast<xcb_key_release_event_t*>(ev.get());
      if (!detectable_) {
        // Without it, a repeat is a release and a press of the same key at
        // the same instant, sent together.
        XcbReply<xcb_generic_event_t> next(xcb_poll_for_queued_event(c_.get()));
        if (next && (next->response_type & 0x7f) == XCB_KEY_PRESS) {
          auto* p = reinterpret_cast<xcb_key_press_event_t*>(next.get());
          if (p->detail == k->detail && p->time == k->time) {
            sink_({TapKind::tapKeyDown, k->detail, true});
            return;
          }
        }
        down_ = false;
        sink_({TapKind::tapKeyUp, k->detail, false});
        if (next) handle(std::move(next));
        return;
      }
      down_ = false;
      sink_({TapKind::tapKeyUp, k->detail, false});
    }
  }

  Connection c_;
  xcb_window_t root_;
  xcb_keycode_t keycode_;
  TapSink sink_;
  base::UniqueFd wake_;
  bool detectable_;
  bool down_ = false;  // our own view, for marking repeats
};

}  // namespace

base::Result<std::unique_ptr<KeyTap>> OpenKeyTap(int keycode, TapSink sink) {
  if (keycode < 8 || keycode > 255) return base::Errorf("код клавиши {} вне 8–255", keycode);
  xcb_window_t root = 0;
  auto c = connectDisplay(&root);
  if (!c) return c.error();
  base::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return base::SysError("eventfd", errno);
  const bool detectable = detectableAutoRepeat(c->get());
  // Any modifier state: the key is ours whatever else is held. Fails when
  // another client grabbed it first.
  xcb_void_cookie_t cookie = xcb_grab_key_checked(c->get(), 0, root, XCB_MOD_MASK_ANY, static_cast<xcb_keycode_t>(keycode),
                                                  XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
  if (XcbReply<xcb_generic_error_t> err{xcb_request_check(c->get(), cookie)}) {
    return base::Errorf("{} (код клавиши {}, ошибка X {})", ErrKeyTaken, keycode, static_cast<int>(err->error_code));
  }
  return std::unique_ptr<KeyTap>(
      std::make_unique<XcbKeyTap>(std::move(*c), root, keycode, std::move(sink), std::move(wake), detectable));
}

bool keyIsDown(int keycode) {
  if (keycode < 0 || keycode > 255) return false;
  // One connection for the process, opened on first use and again after
  // it broke; callers poll this while waiting for a key to be let go.
  static std::mutex mu;
  static Connection conn;
  std::lock_guard<std::mutex> l(mu);
  if (!conn || xcb_connection_has_error(conn.get())) {
    auto c = connectDisplay(nullptr);
    if (!c) {
      conn.reset();
      return false;
    }
    conn = std::move(*c);
  }
  XcbReply<xcb_query_keymap_reply_t> r(xcb_query_keymap_reply(conn.get(), xcb_query_keymap(conn.get()), nullptr));
  if (!r) return false;
  return (r->keys[keycode / 8] >> (keycode % 8)) & 1;
}

base::Error Watch(const base::Context& ctx, int keycode, Parser* parser, Duration clickWindow, CommandQueue& cmds,
                  ResetQueue& resetParser, KeyFeed* feed) {
  return WatchWith(OpenKeyTap, ctx, keycode, parser, clickWindow, cmds, resetParser, feed);
}

}  // namespace dictation

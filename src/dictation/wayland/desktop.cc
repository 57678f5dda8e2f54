/*
 * Pastes on a Wayland compositor by typing Ctrl+V or Ctrl+Shift+V on a virtual keyboard made with
 * the compositor's virtual-keyboard protocol. xkbcommon compiles a US keymap once, and it reaches
 * the compositor in a memfd, so the evdev key codes sent and the modifier masks match it. Under
 * mu_, SendCmdV opens the connection and keyboard lazily and reuses them while the connection
 * reports no failure. After a failed roundtrip it drops them, so the next paste reconnects. Only
 * the first failure is logged.
 */
#include "dictation/wayland/desktop.h"

#include <linux/input-event-codes.h>
#include <sys/mman.h>
#include <unistd.h>
#include <xkbcommon/xkbcommon.h>

#include <chrono>
#include <cstring>
#include <mutex>

#include "base/files.h"
#include "base/log.h"
#include "base/unique_fd.h"
#include "platform/wayland/connection.h"
#include "platform/wayland/protocols.h"

namespace dictation::wayland {

namespace {

namespace pw = platform::wayland;

constexpr uint32_t kKeymapFormatXkbV1 = 1;
// Key states as the key request carries them.
constexpr uint32_t kPressed = 1, kReleased = 0;

// The US keymap in text form and the masks of its Control and Shift
// modifiers, made once.
struct Keymap {
  // text stays empty and err is set when xkb fails.
  std::string text;
  uint32_t ctrl = 0, shift = 0;
  base::Error err;
};

const Keymap& usKeymap() {
  // A function-local static is built once even across threads; a failure is cached too and never
  // retried.
  static const Keymap km = [] {
    Keymap k;
    xkb_context* ctx = xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES);
    if (!ctx) {
      k.err = base::Error::New("xkb: no context");
      return k;
    }
    // The evdev rules match the Linux KEY_* codes that SendCmdV sends.
    const xkb_rule_names names{"evdev", "pc105", "us", "", ""};
    xkb_keymap* map = xkb_keymap_new_from_names(ctx, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (!map) {
      k.err = base::Error::New("xkb: the US keymap cannot be compiled");
    } else {
      char* text = xkb_keymap_get_as_string(map, XKB_KEYMAP_FORMAT_TEXT_V1);
      if (text) k.text = text;
      std::free(text);
      // A modifier index n becomes the mask bit 1 << n; index 2, for example, gives 4.
      k.ctrl = 1u << xkb_keymap_mod_get_index(map, XKB_MOD_NAME_CTRL);
      k.shift = 1u << xkb_keymap_mod_get_index(map, XKB_MOD_NAME_SHIFT);
      xkb_keymap_unref(map);
    }
    xkb_context_unref(ctx);
    return k;
  }();
  return km;
}

// Truncated to 32 bits, as key requests carry millisecond times; only differences between nearby
// values matter.
uint32_t nowMs() {
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

class WaylandDesktop final : public Desktop {
 public:
  WaylandDesktop(std::string display, config::PasteChord chord, bool paste)
      : display_(std::move(display)), chord_(chord), paste_(paste) {}
  ~WaylandDesktop() override { Drop(); }

  Focus FrontWindowID() override { return kFocusedWindow; }

  int SendCmdV() override {
    // Without paste support nothing is connected or sent, and the caller keeps the text in the
    // clipboard.
    if (!paste_) return -1;
    std::lock_guard<std::mutex> l(mu_);
    if (base::Error err = Connect()) {
      LogOnce(err);
      return -1;
    }
    const Keymap& km = usKeymap();
    const bool shift = chord_ == config::PasteChord::kCtrlShiftV;
    // Presses carry time t and releases t + 1, so each release follows its press.
    uint32_t t = nowMs();
    pw::sendKey(keyboard_, t, KEY_LEFTCTRL, kPressed);
    // The modifier state is sent after each modifier key changes, so the client sees Ctrl (and
    // Shift) held when V arrives.
    pw::sendModifiers(keyboard_, km.ctrl, 0, 0, 0);
    if (shift) {
      pw::sendKey(keyboard_, t, KEY_LEFTSHIFT, kPressed);
      pw::sendModifiers(keyboard_, km.ctrl | km.shift, 0, 0, 0);
    }
    pw::sendKey(keyboard_, t, KEY_V, kPressed);
    pw::sendKey(keyboard_, t + 1, KEY_V, kReleased);
    if (shift) {
      pw::sendKey(keyboard_, t + 1, KEY_LEFTSHIFT, kReleased);
      pw::sendModifiers(keyboard_, km.ctrl, 0, 0, 0);
    }
    pw::sendKey(keyboard_, t + 1, KEY_LEFTCTRL, kReleased);
    // All modifiers are cleared, so nothing stays held after the chord.
    pw::sendModifiers(keyboard_, 0, 0, 0, 0);
    // Back from the compositor: the keys have reached the focused client.
    if (base::Error err = conn_->Roundtrip()) {
      LogOnce(err);
      // Drop forces a fresh connection and keyboard on the next paste.
      Drop();
      return -1;
    }
    return 0;
  }

  // The key is always reported up.
  base::Result<bool> KeyIsDown(int) override { return false; }

 private:
  // REQUIRES: mu_ held.
  base::Error Connect() {
    // A live connection is reused; a failed one is torn down before reconnecting.
    if (conn_ && !conn_->Failure()) return {};
    Drop();
    const Keymap& km = usKeymap();
    // A keymap that failed to compile fails every connect with the same error.
    if (km.err) return km.err;
    auto c = pw::Connection::Open(display_);
    if (!c) return c.error();
    if (!(*c)->virtualKeyboard() || !(*c)->seat()) {
      return base::Error::New("wayland: the compositor offers no virtual keyboard");
    }
    base::UniqueFd fd(::memfd_create("rechevik-keymap", MFD_CLOEXEC));
    const size_t size = km.text.size() + 1;  // with the closing NUL
    if (!fd) return base::Error::New(fmt::format("wayland: keymap file: {}", std::strerror(errno)));
    // Writing size bytes from c_str() puts the terminating NUL into the file as well.
    if (base::Error err = base::WriteAll(fd.get(), std::string_view(km.text.c_str(), size), "")) {
      return base::Errorf("wayland: keymap file: {}", err);
    }
    wl_proxy* keyboard = pw::createVirtualKeyboard((*c)->virtualKeyboard(), (*c)->seat());
    pw::sendKeymap(keyboard, kKeymapFormatXkbV1, fd.get(), static_cast<uint32_t>(size));
    // Stored before the roundtrip, so Drop can destroy the keyboard and the connection if it
    // fails.
    conn_ = std::move(*c);
    keyboard_ = keyboard;
    // The roundtrip makes the compositor process the keyboard and keymap requests before the first
    // paste uses them.
    if (base::Error err = conn_->Roundtrip()) {
      Drop();
      return err;
    }
    return {};
  }

  // REQUIRES: mu_ held, or no other user.
  void Drop() {
    if (keyboard_) pw::destroyVirtualKeyboard(keyboard_);
    keyboard_ = nullptr;
    conn_.reset();
  }

  // REQUIRES: mu_ held.
  void LogOnce(const base::Error& err) {
    // One message per desktop, even if later pastes fail again after a reconnect.
    if (logged_) return;
    logged_ = true;
    base::Logf("диктовка: сочетание вставки не отправить: {}", err);
  }

  const std::string display_;
  const config::PasteChord chord_;
  const bool paste_;
  std::mutex mu_;
  std::unique_ptr<pw::Connection> conn_;  // guarded by mu_
  wl_proxy* keyboard_ = nullptr;          // guarded by mu_
  bool logged_ = false;                   // guarded by mu_
};

}  // namespace

std::shared_ptr<Desktop> NewDesktop(std::string display, config::PasteChord chord, bool paste) {
  return std::make_shared<WaylandDesktop>(std::move(display), chord, paste);
}

}  // namespace dictation::wayland

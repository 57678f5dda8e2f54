#include "dictation/gnome/insert.h"

#include <linux/input-event-codes.h>
#include <xkbcommon/xkbcommon-keysyms.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "platform/command.h"
#include "platform/dbus/mutter.h"

namespace dictation::gnome {

const base::Error ErrLayoutLacks =
    base::Error::Sentinel("диктовка: в текущей раскладке клавиатуры нет всех букв текста, а буфер обмена недоступен");

namespace {

namespace mutter = platform::mutter;
using namespace std::chrono_literals;

constexpr const char* kUtf8Text = "text/plain;charset=utf-8";
// What text is offered as: GTK and the terminals ask for the first,
// XWayland's programs for UTF8_STRING.
const std::vector<std::string> kTextTypes = {kUtf8Text, "text/plain", "UTF8_STRING", "STRING", "TEXT"};
// The format of the user's clipboard that is saved to put it back: text,
// else a picture, else whatever comes first.
std::string formatToKeep(const std::vector<std::string>& offered) {
  for (const char* want : {kUtf8Text, "image/png", "text/plain", "UTF8_STRING"}) {
    if (std::find(offered.begin(), offered.end(), want) != offered.end()) return want;
  }
  return offered.empty() ? "" : offered.front();
}

// The code points of UTF-8 text; bytes that are not UTF-8 become U+FFFD.
std::vector<uint32_t> codePoints(std::string_view s) {
  std::vector<uint32_t> out;
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    int n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    uint32_t cp = n == 1 ? c : c & (0x7F >> n);
    for (int k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(cp);
    i += static_cast<size_t>(n);
  }
  return out;
}

xkb_keysym_t keysymOf(uint32_t cp) {
  if (cp == '\n') return XKB_KEY_Return;
  if (cp == '\t') return XKB_KEY_Tab;
  return xkb_utf32_to_keysym(cp);
}

}  // namespace

bool LayoutTypes(const std::string& layout, std::string_view text) {
  xkb_context* ctx = xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES);
  if (!ctx) return false;
  const size_t plus = layout.find('+');
  const std::string name = layout.substr(0, plus);
  const std::string variant = plus == std::string::npos ? "" : layout.substr(plus + 1);
  const xkb_rule_names names{"evdev", "pc105", name.c_str(), variant.c_str(), ""};
  xkb_keymap* map = xkb_keymap_new_from_names(ctx, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
  bool all = map != nullptr;
  if (map) {
    // Every keysym the layout's keys give, at any level.
    std::vector<xkb_keysym_t> have;
    for (xkb_keycode_t k = xkb_keymap_min_keycode(map); k <= xkb_keymap_max_keycode(map); ++k) {
      for (xkb_level_index_t l = 0; l < xkb_keymap_num_levels_for_key(map, k, 0); ++l) {
        const xkb_keysym_t* syms = nullptr;
        int n = xkb_keymap_key_get_syms_by_level(map, k, 0, l, &syms);
        have.insert(have.end(), syms, syms + std::max(n, 0));
      }
    }
    for (uint32_t cp : codePoints(text)) {
      const xkb_keysym_t sym = keysymOf(cp);
      if (sym == XKB_KEY_NoSymbol || std::find(have.begin(), have.end(), sym) == have.end()) {
        all = false;
        break;
      }
    }
    xkb_keymap_unref(map);
  }
  xkb_context_unref(ctx);
  return all;
}

std::string ActiveLayout() {
  // gsettings prints a list of (type, name) pairs: [('xkb', 'ru'), ('xkb', 'us')].
  for (const char* key : {"mru-sources", "sources"}) {
    platform::Captured got = platform::RunCaptured(base::Context::Background().WithTimeout(5s),
                                                   {"gsettings", "get", "org.gnome.desktop.input-sources", key}, {},
                                                   64 << 10);
    if (got.Err) continue;
    const std::string& out = got.Stdout;
    const size_t xkb = out.find("('xkb', '");
    if (xkb == std::string::npos) continue;
    const size_t from = xkb + 9, to = out.find('\'', from);
    if (to != std::string::npos && to > from) return out.substr(from, to - from);
  }
  return "us";
}

Inserter::Inserter(config::PasteChord chord, LastPress lastPress, platform::clipself::Journal* own)
    : chord_(chord), lastPress_(std::move(lastPress)), own_(own) {}

bool Inserter::waitReleased() {
  const std::optional<base::Clock::time_point> press = lastPress_ ? lastPress_() : std::nullopt;
  if (!press) return true;
  const auto until = base::Clock::now() + releaseTimeout;
  for (;;) {
    auto idle = mutter::IdleTime();
    // Nothing to tell by: go on as the other desktops do without a key state.
    if (!idle) return true;
    // A key let go is input; input after the press, then a short calm,
    // means the hand is off the keys.
    const auto sincePress = base::Clock::now() - *press;
    if (*idle < sincePress && *idle >= releaseQuiet) return true;
    if (base::Clock::now() > until) return false;
    std::this_thread::sleep_for(releasePoll);
  }
}

Inserted Inserter::Insert(std::string_view text) {
  if (text.empty()) return {InsertFailed, ErrEmptyText};
  std::lock_guard l(mu_);
  const bool released = waitReleased();

  auto opened = mutter::Session::Open();
  if (!opened) return {InsertFailed, base::Errorf("диктовка: сеанс RemoteDesktop GNOME: {}", opened.error())};
  mutter::Session& s = **opened;
  const auto firstKeyAt = base::Clock::now();
  if (base::Error err = s.Keycode(KEY_LEFTSHIFT, true); err || (err = s.Keycode(KEY_LEFTSHIFT, false))) {
    return {InsertFailed, base::Errorf("диктовка: сеанс RemoteDesktop GNOME: {}", err)};
  }

  // The user's clipboard first, then the text in its place.
  base::Error clipErr = s.EnableClipboard();
  std::optional<mutter::Selection> before;
  if (!clipErr) {
    const std::vector<std::string> offered = s.OfferedTypes();
    if (const std::string keep = formatToKeep(offered); !keep.empty()) {
      if (auto bytes = s.Read(keep, 1s)) {
        before = mutter::Selection{keep == kUtf8Text ? kTextTypes : std::vector<std::string>{keep}, std::move(*bytes)};
      }
    }
    own_->Mark(text);
    clipErr = s.Offer({kTextTypes, std::string(text)});
    // mutter keeps a copy of each new selection: its read comes first.
    if (!clipErr) (void)s.WaitServed(0, base::Clock::now() + 500ms);
  }

  if (!released) {
    if (!clipErr) return {InsertBufferOnly, {}};
    return {InsertFailed, base::Errorf("диктовка: клавиши не отпущены за {} мс, а буфер обмена недоступен: {}",
                                       releaseTimeout.count(), clipErr)};
  }
  std::this_thread::sleep_until(firstKeyAt + firstKeySettle);

  if (!clipErr) {
    const int seen = s.Served();
    const bool shift = chord_ == config::PasteChord::kCtrlShiftV;
    base::Error err = s.Keycode(KEY_LEFTCTRL, true);
    if (!err && shift) err = s.Keycode(KEY_LEFTSHIFT, true);
    if (!err) err = s.Keycode(KEY_V, true);
    // The keys go up whatever happened on the way down.
    (void)s.Keycode(KEY_V, false);
    if (shift) (void)s.Keycode(KEY_LEFTSHIFT, false);
    (void)s.Keycode(KEY_LEFTCTRL, false);
    if (err || !s.WaitServed(seen, base::Clock::now() + pasteProof)) return {InsertBufferOnly, {}};
    // An empty clipboard cannot be made again: the text stays then.
    if (before && !s.Offer(std::move(*before))) (void)s.WaitServed(0, base::Clock::now() + 500ms);
    return {InsertPasted, {}};
  }

  const std::string layout = ActiveLayout();
  if (!LayoutTypes(layout, text)) {
    return {InsertFailed, base::Errorf("{} (раскладка {}; буфер: {})", ErrLayoutLacks, layout, clipErr)};
  }
  for (uint32_t cp : codePoints(text)) {
    const xkb_keysym_t sym = keysymOf(cp);
    base::Error err = s.Keysym(sym, true);
    if (!err) err = s.Keysym(sym, false);
    if (err) return {InsertFailed, base::Errorf("диктовка: набор текста прерван: {}", err)};
  }
  return {InsertPasted, {}};
}

base::Error Inserter::WriteClipboard(std::string_view text) {
  if (text.empty()) return ErrEmptyBufferText;
  std::lock_guard l(mu_);
  auto opened = mutter::Session::Open();
  if (!opened) return base::Errorf("автодиктант: сеанс RemoteDesktop GNOME: {}", opened.error());
  mutter::Session& s = **opened;
  if (base::Error err = s.EnableClipboard()) return base::Errorf("автодиктант: буфер обмена: {}", err);
  own_->Mark(text);
  if (base::Error err = s.Offer({kTextTypes, std::string(text)})) {
    return base::Errorf("автодиктант: запись в буфер обмена: {}", err);
  }
  // The text outlives the session only as the copy mutter takes.
  if (!s.WaitServed(0, base::Clock::now() + 1s)) {
    return base::Error::New("автодиктант: запись в буфер обмена: mutter не взял копию текста");
  }
  return {};
}

}  // namespace dictation::gnome

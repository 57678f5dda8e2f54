// Text into the focused window of a headless GNOME compositor (mutter 43)
// through its RemoteDesktop session: a GTK entry and a terminal that
// pastes with its own chord, the user's clipboard put back, held keys
// waited for, and a paste nobody reads left on the clipboard.
#include "dictation/gnome/insert.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/testing/files.h"
#include "platform/testing/mutter.h"

namespace dictation::gnome {
namespace {

using namespace std::chrono_literals;
using platform::testing::Mutter;

std::string waitText(const std::string& path, const std::string& want, std::chrono::milliseconds within) {
  std::string got;
  for (const auto until = std::chrono::steady_clock::now() + within; std::chrono::steady_clock::now() < until;) {
    if ((got = base::testing::ReadText(path)) == want) break;
    std::this_thread::sleep_for(10ms);
  }
  return got;
}

TEST(GnomeInsert, TextReachesTheFocusedWindowAndTheUsersClipboardComesBack) {
  if (!Mutter::Installed()) GTEST_SKIP() << "mutter is not installed (scripts/setup.sh installs it)";
  Mutter m;
  ASSERT_EQ(m.error(), "");
  ASSERT_TRUE(platform::testing::Copy("ссылка пользователя"));
  auto entry = m.StartEntry("entry");
  ASSERT_TRUE(entry) << base::testing::ReadText(m.home() + "/entry.log");
  const std::string typed = m.home() + "/entry";

  platform::clipself::Journal own;
  std::optional<base::Clock::time_point> pressed;
  Inserter ins(config::PasteChord::kCtrlV, [&] { return pressed; }, &own);

  struct Case {
    const char* name;
    const char* text;
  } cases[] = {
      {"Cyrillic, whatever the layout", "привет это тест"},
      {"Latin and digits", " Version 2.0"},
      {"only a space", " "},
      {"punctuation and quotes", ", — «ёлки»!"},
  };
  std::string all;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Inserted r = ins.Insert(c.text);
    EXPECT_EQ(r.Result, InsertPasted) << r.Err.message();
    all += c.text;
    EXPECT_EQ(waitText(typed, all, 10s), all);
    EXPECT_EQ(platform::testing::ClipboardText(), "ссылка пользователя");
    EXPECT_TRUE(own.Consume(c.text)) << "the text was not marked as the program's own";
  }

  // The key pressed a moment ago and nothing since: the hand is still on
  // it. No paste, the text waits on the clipboard.
  ins.releaseTimeout = 500ms;
  pressed = base::Clock::now();
  Inserted held = ins.Insert("держу");
  EXPECT_EQ(held.Result, InsertBufferOnly) << held.Err.message();
  EXPECT_EQ(platform::testing::ClipboardText(), "держу");
  // Let go: input came after the press.
  ASSERT_TRUE(platform::testing::Press({0xffe1}));
  Inserted released = ins.Insert(" отпустил");
  EXPECT_EQ(released.Result, InsertPasted) << released.Err.message();
  all += " отпустил";
  EXPECT_EQ(waitText(typed, all, 10s), all);
  pressed.reset();

  // A terminal pastes with Ctrl+Shift+V.
  entry.reset();
  auto term = m.StartTerminal("term");
  ASSERT_TRUE(term) << base::testing::ReadText(m.home() + "/term.log");
  const std::string before = base::testing::ReadText(m.home() + "/term");
  Inserter forTerminal(config::PasteChord::kCtrlShiftV, nullptr, &own);
  Inserted t = forTerminal.Insert("бюджет идея");
  EXPECT_EQ(t.Result, InsertPasted) << t.Err.message();
  EXPECT_EQ(waitText(m.home() + "/term", before + "бюджет идея", 10s), before + "бюджет идея");

  // Nothing focused reads it: the text stays for the user to paste.
  term.reset();
  std::this_thread::sleep_for(300ms);
  Inserted unread = ins.Insert("никто не прочёл");
  EXPECT_EQ(unread.Result, InsertBufferOnly) << unread.Err.message();
  EXPECT_EQ(platform::testing::ClipboardText(), "никто не прочёл");

  // The end of hands-free dictation leaves the whole text, and it stays
  // after the session is gone.
  EXPECT_FALSE(ins.WriteClipboard("весь текст"));
  EXPECT_EQ(platform::testing::ClipboardText(), "весь текст");
  EXPECT_EQ(ins.Insert("").Err, ErrEmptyText);
}

TEST(GnomeLayout, TypesOnlyWhatTheLayoutHas) {
  struct Case {
    const char* layout;
    const char* text;
    bool types;
  } cases[] = {
      {"us", "Hello, world 42!", true},
      {"us", "привет", false},
      {"ru", "Привет, мир", true},
      {"ru", "hello", false},
      {"us", "две\nстроки", false},
      {"us", "two\nlines", true},
      {"de", "Straße", true},
      {"us", "Straße", false},
      {"no-such-layout", "a", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.layout) + ": " + c.text);
    EXPECT_EQ(LayoutTypes(c.layout, c.text), c.types);
  }
}

}  // namespace
}  // namespace dictation::gnome

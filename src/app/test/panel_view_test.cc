// What the panel icon shows for each moment of the program.
#include <gtest/gtest.h>

#include "app/panel_icon.h"
#include "app/panel_pictures.h"

namespace {

using platform::PanelView;

// Each case runs one moment through app::panelView and checks the icon, status, tooltip and record
// entry. The times show the format: 3'725'900 ms is 3725 s, or 1 h 2 min 5 s, giving "1:02:05".
// Under an hour it is minutes and seconds, so 61'000 gives "01:01" and 999 truncates to "00:00".
// Processing expects five percent per cell, so 9 gives 45 %, with 25 capped at 100 %. Recording's
// icon wins over dictation's and dictation's over processing, while the tooltip stacks one line
// per activity.
TEST(PanelView, PictureTooltipAndMenuFollowTheMoment) {
  struct Case {
    const char* name;
    app::PanelMoment moment;
    const char* icon;
    PanelView::Status status;
    const char* tip;
    const char* recordEntry;
  } cases[] = {
      {"idle", {}, "rechevik-ready", PanelView::Status::kActive, "Готова к записи", "Начать запись"},
      {"recording an hour and more",
       {.recording = true, .meeting = "планёрка", .elapsedMs = 3'725'900},
       "rechevik-recording", PanelView::Status::kActive, "Идёт запись: планёрка · 1:02:05", "Остановить запись"},
      {"a track failed",
       {.recording = true, .failed = true, .meeting = "2026-12-14_10-00_ab12", .elapsedMs = 61'000},
       "rechevik-fault", PanelView::Status::kNeedsAttention, "Сбой записи: 2026-12-14_10-00_ab12 · 01:01",
       "Остановить запись"},
      // A failure flag left from a recording that is over means nothing.
      {"failed flag while idle", {.failed = true}, "rechevik-ready", PanelView::Status::kActive, "Готова к записи",
       "Начать запись"},
      {"processing", {.processing = true, .processed = "m1", .stage = "диаризация", .cells = 9},
       "rechevik-processing", PanelView::Status::kActive, "Разбор m1: диаризация — 45 %", "Начать запись"},
      {"processing past the end of the bar", {.processing = true, .processed = "m1", .stage = "готово", .cells = 25},
       "rechevik-processing", PanelView::Status::kActive, "Разбор m1: готово — 100 %", "Начать запись"},
      {"dictation over processing", {.processing = true, .processed = "m1", .stage = "речь", .listening = true},
       "rechevik-dictation", PanelView::Status::kActive, "Диктовка: слушаю\nРазбор m1: речь — 0 %",
       "Начать запись"},
      {"recording over dictation", {.recording = true, .meeting = "m2", .elapsedMs = 999, .listening = true},
       "rechevik-recording", PanelView::Status::kActive, "Идёт запись: m2 · 00:00\nДиктовка: слушаю",
       "Остановить запись"},
  };
  for (const Case& c : cases) {
    // Labels every failure in this iteration with the case name, since all cases share one test.
    SCOPED_TRACE(c.name);
    PanelView v = app::panelView(c.moment);
    EXPECT_EQ(v.iconName, c.icon);
    EXPECT_EQ(v.status, c.status);
    EXPECT_EQ(v.tipTitle, "речевичка");
    EXPECT_EQ(v.tipText, c.tip);
    // Asserted rather than expected, so the menu indexes below never read past a shorter menu.
    ASSERT_EQ(v.menu.size(), 7u);
    EXPECT_EQ(v.menu[2].label, c.recordEntry);
    // The meeting and its note only while recording.
    EXPECT_EQ(v.menu[3].visible, c.moment.recording);
    // The meeting entry only shows a name; it is never clickable.
    EXPECT_FALSE(v.menu[3].enabled);
    EXPECT_EQ(v.menu[3].label, c.moment.meeting);
    EXPECT_EQ(v.menu[4].visible, c.moment.recording);
    EXPECT_EQ(v.menu[6].label, "Выключить");
  }
}

// Each of the five states must yield four ARGB pixmaps with four bytes per pixel. The middle
// pixel's first byte sits at (height/2 * width + width/2) * 4, so 544 for a 16-pixel square.
TEST(PanelView, EveryPictureIsDrawnAtEverySizeAndTheyDiffer) {
  using app::PanelState;
  const PanelState states[] = {PanelState::kReady, PanelState::kProcessing, PanelState::kDictation,
                               PanelState::kRecording, PanelState::kFault};
  for (PanelState s : states) {
    const auto& pixmaps = app::panelPixmaps(s);
    ASSERT_EQ(pixmaps.size(), 4u);
    for (const auto& p : pixmaps) {
      ASSERT_EQ(p.argb.size(), size_t(p.width) * p.height * 4);
      // Transparent corners, an opaque middle.
      EXPECT_EQ(p.argb[0], 0) << p.width;
      EXPECT_EQ(p.argb[(size_t(p.height / 2) * p.width + p.width / 2) * 4], 255) << p.width;
    }
    for (PanelState other : states) {
      if (other != s) {
        // Only the second size of each state is compared across states, relying on the pixmap
        // type's equality.
        EXPECT_NE(app::panelPixmaps(other)[1], pixmaps[1]);
      }
    }
  }
}

}  // namespace

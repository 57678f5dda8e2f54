// Test helpers for the grabber: what an attachments folder holds, waiting
// for it, and the grabber's story on a real clipboard.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/testing/files.h"
#include "platform/clipboard.h"
#include "platform/clipself.h"
#include "record/clip.h"

namespace record::clip::testing {

using namespace std::chrono_literals;

// The contents of every file in dir (none when it does not exist).
inline std::multiset<std::string> contents(const std::string& dir) {
  std::multiset<std::string> out;
  if (!std::filesystem::exists(dir)) return out;
  for (auto& e : std::filesystem::directory_iterator(dir)) out.insert(base::testing::ReadText(e.path()));
  return out;
}

// Whether cond() came true within `limit`, asked every 10 ms.
inline bool waitUntil(const std::function<bool()>& cond, std::chrono::seconds limit = 30s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Makes another program copy `file`, as `kind` "image/png" or "text" (the
// copying program's own text types). What it returns is kept
// until the copy was saved (a selection owner that must stay to be read),
// or null.
using CopyAs = std::function<std::shared_ptr<void>(const std::string& kind, const std::string& file)>;

// The grabber on `board` (set up) keeps what another program copies — an
// image, then text — and skips the program's own announced write. `files`
// is a folder the copying program can read.
inline void ExpectOthersCopiesKeptAndOwnWritesSkipped(const std::shared_ptr<platform::Clipboard>& board,
                                                      const std::string& files, const CopyAs& copy) {
  base::testing::TempDir meeting;
  const std::string att = meeting / "attachments";
  platform::clipself::Journal own;
  Grabber g;
  g.Src = watchClipboard(board);
  g.Own = &own;
  auto ctx = base::Context::Background().WithCancel();
  std::thread run([&] { g.Run(ctx, meeting.path()); });

  // The watch hears only changes after it started: an unannounced write of
  // ours shows when it is live.
  EXPECT_TRUE(waitUntil([&] {
    EXPECT_FALSE(board->WriteText("probe"));
    return waitUntil([&] { return !contents(att).empty(); }, 1s);
  }));

  own.Mark("надиктовано");
  EXPECT_FALSE(board->WriteText("надиктовано"));
  const std::string png = "\x89PNG\r\n\x1a\n" + std::string(300000, '\x7f');
  base::testing::WriteText(files + "/image.png", png);
  base::testing::WriteText(files + "/text", "скопировано");
  for (const auto& [kind, file, data] : {std::tuple<std::string, std::string, std::string>{"image/png", "image.png", png},
                                         {"text", "text", "скопировано"}}) {
    auto owner = copy(kind, files + "/" + file);
    EXPECT_TRUE(waitUntil([&] { return contents(att).count(data) == 1; })) << kind;
  }
  ctx.Cancel();
  run.join();
  auto saved = contents(att);
  saved.erase("probe");
  EXPECT_EQ(saved, (std::multiset<std::string>{png, "скопировано"}));
}

}  // namespace record::clip::testing

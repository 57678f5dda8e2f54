/*
 * Exercises Insertion, which puts dictated text on the clipboard and sends the paste keystroke
 * only when the captured window is still in front and the given key is up. It reports Pasted,
 * BufferOnly or Failed, with an error. FakeDesktop scripts the focus answers, key polls and
 * keystroke result, and counts calls under a mutex because one test inserts from several threads.
 * CheckingClipboard wraps FakeClipboard to record whether Insertion had already marked the text in
 * the journal when it wrote it. Further tests cover planInsert, finalizeInsert, waitKeyReleased,
 * WriteClipboard, CaptureFocus, and the wait for a paste to be served before the clipboard is
 * replaced.
 */
#include "dictation/insert.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/testing/fake_clipboard.h"

namespace dictation {
namespace {

using namespace std::chrono_literals;
using platform::testing::FakeClipboard;

// A desktop whose answers the test scripts.
class FakeDesktop final : public Desktop {
 public:
  std::deque<Focus> fronts;   // answers in turn; the last one repeats
  int keyDownPolls = 0;       // polls that report the key down; -1: forever
  base::Error keyErr;
  int sendRc = 0;

  Focus FrontWindowID() override {
    std::lock_guard<std::mutex> l(mu_);
    // Needs at least one entry, since the front is read before any pop; with {5, 6} the first call
    // answers 5 and every later call 6.
    Focus f = fronts.front();
    if (fronts.size() > 1) fronts.pop_front();
    return f;
  }
  int SendCmdV() override {
    std::lock_guard<std::mutex> l(mu_);
    ++sent;
    return sendRc;
  }
  // polls and lastKey are updated before the error check, so a failing query is still counted, and
  // the error takes precedence over any keyDownPolls setting; with keyDownPolls 3, queries one to
  // three report down and the fourth up.
  base::Result<bool> KeyIsDown(int keycode) override {
    std::lock_guard<std::mutex> l(mu_);
    ++polls;
    lastKey = keycode;
    if (keyErr) return keyErr;
    if (keyDownPolls < 0) return true;
    return polls <= keyDownPolls;
  }

  // Read by the tests only after Insert has returned or the threads are joined.
  int sent = 0;
  int polls = 0;
  int lastKey = 0;

 private:
  // Guards the script and counters, since ConcurrentInsertsShareTheClipboard calls one desktop
  // from four threads.
  std::mutex mu_;
};

// Records whether the journal already held the text when it was written.
class CheckingClipboard final : public platform::Clipboard {
 public:
  CheckingClipboard(std::shared_ptr<FakeClipboard> inner, platform::clipself::Journal* own)
      : inner_(std::move(inner)), own_(own) {}
  base::Error Init() override { return inner_->Init(); }
  base::Error WriteText(std::string_view text) override {
    // Consume removes the claim when present, so Mark restores it for the test's own Consume
    // later; each write overwrites markedBefore.
    markedBefore = own_->Consume(text);
    if (markedBefore) own_->Mark(text);  // put the claim back for the test
    return inner_->WriteText(text);
  }
  uint64_t Served() override { return inner_->Served(); }
  bool WaitServed(uint64_t seen, base::Clock::time_point until) override { return inner_->WaitServed(seen, until); }
  base::Error Watch(const base::Context& ctx,
                    const std::function<void(platform::ClipKind, std::string)>& f) override {
    return inner_->Watch(ctx, f);
  }
  bool markedBefore = false;

 private:
  std::shared_ptr<FakeClipboard> inner_;
  platform::clipself::Journal* own_;
};

// Each case gets fresh fakes with the clipboard holding "earlier", so a failure shows as unchanged
// contents and a success as contents equal to the text.
TEST(Insert, DecidesBetweenPasteBufferAndFailure) {
  const base::Error boom = base::Error::New("boom");
  struct Case {
    const char* name;
    // The defaults describe the paste path: window 5 captured and still in front, key already up,
    // every call succeeding; each case overrides only what it tests.
    std::string text = "привет";
    Focus start = 5;
    std::deque<Focus> fronts = {5};
    int keyDownPolls = 0;
    base::Error keyErr{};
    base::Error initErr{};
    base::Error writeErr{};
    int sendRc = 0;
    // No default, so every case must name its result.
    InsertResult want;
    const char* wantErr = "";
    int wantSent = 0;
  };
  // Compare the absent windows: 0 at capture (start) still leaves the text on the clipboard, while
  // 0 now (fronts {0}) fails before writing; a failing keystroke is still counted as sent.
  std::vector<Case> cases = {
      {.name = "same window, key up", .want = InsertPasted, .wantSent = 1},
      {.name = "only spaces are text", .text = "   ", .want = InsertPasted, .wantSent = 1},
      {.name = "key let go while waiting", .keyDownPolls = 3, .want = InsertPasted, .wantSent = 1},
      {.name = "key held past the wait", .keyDownPolls = -1, .want = InsertBufferOnly},
      {.name = "key state unknown", .keyErr = boom, .want = InsertBufferOnly},
      {.name = "no window at the start", .start = 0, .want = InsertBufferOnly},
      {.name = "another window in front", .fronts = {6}, .want = InsertBufferOnly},
      {.name = "window switched after the write", .fronts = {5, 6}, .want = InsertBufferOnly},
      {.name = "window gone after the write", .fronts = {5, 0}, .want = InsertBufferOnly},
      {.name = "keystroke cannot be made", .sendRc = -1, .want = InsertBufferOnly, .wantSent = 1},
      {.name = "empty text", .text = "", .want = InsertFailed, .wantErr = "диктовка: пустой текст, буфер не трогаем"},
      {.name = "no window now", .fronts = {0}, .want = InsertFailed, .wantErr = "диктовка: нет активного окна"},
      {.name = "clipboard unavailable", .initErr = boom, .want = InsertFailed,
       .wantErr = "диктовка: clipboard.Init: boom"},
      {.name = "clipboard write fails", .writeErr = boom, .want = InsertFailed,
       .wantErr = "диктовка: запись в буфер обмена: boom"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fake = std::make_shared<FakeClipboard>(c.initErr);
    fake->Copy(platform::ClipKind::kText, "earlier");
    if (c.writeErr) fake->FailWrites(c.writeErr);
    platform::clipself::Journal own;
    auto board = std::make_shared<CheckingClipboard>(fake, &own);
    auto desk = std::make_shared<FakeDesktop>();
    desk->fronts = c.fronts;
    desk->keyDownPolls = c.keyDownPolls;
    desk->keyErr = c.keyErr;
    desk->sendRc = c.sendRc;
    Insertion ins(board, desk, &own);
    // With 5 ms polls, the held-key case queries for about 500 ms, around a hundred polls, before
    // giving up.
    ins.releaseTimeout = 500ms;  // a few polls fit even on a loaded machine
    ins.releasePoll = 5ms;

    // 108 is the keycode handed on to KeyIsDown.
    Inserted got = ins.Insert(c.start, 108, c.text);
    EXPECT_EQ(got.Result, c.want);
    EXPECT_EQ(got.Err ? got.Err.message() : "", c.wantErr);
    EXPECT_EQ(desk->sent, c.wantSent);
    if (c.initErr) {
      // The message carries a prefix, yet the error still matches boom through base::Is.
      EXPECT_TRUE(base::Is(got.Err, boom));
    }
    if (c.want == InsertFailed) {
      EXPECT_EQ(fake->Contents(), "earlier");
      // Only an attempted write leaves a claim behind.
      if (!c.writeErr) {
        // Empty text, no window and an init error all end before any claim is made.
        EXPECT_FALSE(own.Consume(c.text));
      }
    } else {
      // The earlier contents are gone; the change carrying the text is ours.
      EXPECT_EQ(fake->Contents(), c.text);
      // True in every non-failed case, so the claim precedes the write in each of them.
      EXPECT_TRUE(board->markedBefore);
      EXPECT_TRUE(own.Consume(c.text));
    }
    // The key is only waited for when a paste is possible.
    if (c.start != c.fronts.front() || c.fronts.front() == 0 || c.text.empty()) {
      // For example start 0, fronts {6} or empty text: no KeyIsDown call at all.
      EXPECT_EQ(desk->polls, 0);
    }
  }
  // Built without a journal; empty text still yields ErrEmptyText.
  EXPECT_TRUE(base::Is(Insertion(std::make_shared<FakeClipboard>(), std::make_shared<FakeDesktop>())
                           .Insert(1, 108, "")
                           .Err,
                       ErrEmptyText));
}

// Uses Insertion's default release timeout and poll interval.
TEST(Insert, PastesRightAfterTheKeyComesUp) {
  auto desk = std::make_shared<FakeDesktop>();
  desk->fronts = {7};
  desk->keyDownPolls = 20;
  platform::clipself::Journal own;
  Insertion ins(std::make_shared<FakeClipboard>(), desk, &own);
  auto t0 = std::chrono::steady_clock::now();
  Inserted got = ins.Insert(7, 105, "текст");
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(got.Result, InsertPasted);
  EXPECT_EQ(desk->lastKey, 105);
  // Queries one to twenty report the key down, the twenty-first reports it up, and the paste
  // follows at once.
  EXPECT_EQ(desk->polls, 21);
  // 20 polls of 10 ms, far from the 2 s limit.
  EXPECT_GE(took, 190ms);
  EXPECT_LT(took, 1500ms);
}

// waitKeyReleased gets the query, a 60 ms limit and a 5 ms poll; it yields true once a query
// reports up, false when the limit passes with the key still down, and the query's own error when
// it fails.
TEST(WaitKeyReleased, PollsUntilUpTimeOutOrError) {
  const base::Error boom = base::Error::New("boom");
  struct Case {
    const char* name;
    int downPolls;  // -1: forever
    base::Error err;
    bool wantReleased;
    int wantPolls;  // 0: do not check
  };
  const std::vector<Case> cases = {
      {"already up: one query, no wait", 0, {}, true, 1},
      {"up after two polls", 2, {}, true, 3},
      {"held", -1, {}, false, 0},
      {"query fails", 0, boom, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int polls = 0;
    auto t0 = std::chrono::steady_clock::now();
    auto r = waitKeyReleased(
        [&]() -> base::Result<bool> {
          ++polls;
          if (c.err) return c.err;
          // Down for the first downPolls queries: with 2, queries one and two are down and the
          // third is up, hence 3 polls.
          return c.downPolls < 0 || polls <= c.downPolls;
        },
        60ms, 5ms);
    auto took = std::chrono::steady_clock::now() - t0;
    if (c.err) {
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(r.error() == boom);
    } else {
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(*r, c.wantReleased);
    }
    // The held case stays unchecked, since how many 5 ms polls fit into 60 ms depends on
    // scheduling.
    if (c.wantPolls) {
      EXPECT_EQ(polls, c.wantPolls);
    }
    if (c.downPolls < 0) {
      // A held key returns only after the full limit.
      EXPECT_GE(took, 60ms);
    }
  }
}

// planInsert with an error plans neither write nor paste; without one it writes the buffer and
// pastes only when both flags are true. finalizeInsert gives Pasted only when all three arguments
// are true and BufferOnly when any one is false.
TEST(Insert, PlanAndFinalTable) {
  const base::Error e = base::Error::New("x");
  struct P {
    base::Error err;
    bool same, released, write, paste;
  };
  for (const P& p : std::vector<P>{{{}, true, true, true, true},
                                    {{}, false, true, true, false},
                                    {{}, true, false, true, false},
                                    {e, true, true, false, false}}) {
    insertPlan plan = planInsert(p.err, p.same, p.released);
    EXPECT_EQ(plan.writeBuffer, p.write);
    EXPECT_EQ(plan.autoPaste, p.paste);
  }
  EXPECT_EQ(finalizeInsert(true, true, true), InsertPasted);
  EXPECT_EQ(finalizeInsert(true, false, true), InsertBufferOnly);
  EXPECT_EQ(finalizeInsert(true, true, false), InsertBufferOnly);
  EXPECT_EQ(finalizeInsert(false, true, true), InsertBufferOnly);
}

TEST(WriteClipboard, WritesOwnTextWithoutPasting) {
  const base::Error boom = base::Error::New("boom");
  struct Case {
    const char* text;
    base::Error initErr, writeErr;
    const char* wantErr;
  };
  for (const auto& c : std::vector<Case>{
           {"итог", {}, {}, ""},
           {"", {}, {}, "автодиктант: пустой текст, буфер не трогаем"},
           {"итог", boom, {}, "автодиктант: clipboard.Init: boom"},
           {"итог", {}, boom, "автодиктант: запись в буфер обмена: boom"},
       }) {
    // Traced by the expected message, which is empty for the success case.
    SCOPED_TRACE(c.wantErr);
    auto fake = std::make_shared<FakeClipboard>(c.initErr);
    if (c.writeErr) fake->FailWrites(c.writeErr);
    auto desk = std::make_shared<FakeDesktop>();
    desk->fronts = {1};
    platform::clipself::Journal own;
    Insertion ins(fake, desk, &own);
    base::Error err = ins.WriteClipboard(c.text);
    EXPECT_EQ(err ? err.message() : "", c.wantErr);
    EXPECT_EQ(desk->sent, 0);
    // This fake starts empty, so after any error its contents stay "".
    EXPECT_EQ(fake->Contents(), err ? "" : c.text);
    // The claim is made before the write is tried.
    EXPECT_EQ(own.Consume(c.text), !err || c.writeErr);
  }
}

// The pasting window asks for the clipboard some time after the keystroke;
// until it has, the next text must not replace the one being pasted.
TEST(Insert, KeepsTheClipboardUntilThePasteWasServed) {
  // This Insertion has no journal.
  auto fake = std::make_shared<FakeClipboard>();
  auto desk = std::make_shared<FakeDesktop>();
  desk->fronts = {3};
  Insertion ins(fake, desk);
  // Long enough that only the reader thread, not the timeout, can end the first wait.
  ins.serveTimeout = 10s;

  ASSERT_EQ(ins.Insert(3, 108, "первая").Result, InsertPasted);
  std::string pastedText;
  std::thread target([&] {
    std::this_thread::sleep_for(150ms);  // a slow application
    pastedText = fake->Read();
  });
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(ins.Insert(3, 108, " вторая").Result, InsertPasted);
  // The reader sleeps 150 ms; the 140 ms bound leaves slack for timer granularity and shows the
  // second Insert waited for that read.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 140ms);
  target.join();
  // The read happened before the second write, so it saw the first text.
  EXPECT_EQ(pastedText, "первая");
  // The same for the run's text written at the end of auto-dictation.
  target = std::thread([&] {
    std::this_thread::sleep_for(100ms);
    pastedText = fake->Read();
  });
  ASSERT_FALSE(ins.WriteClipboard("первая вторая"));
  target.join();
  // WriteClipboard likewise waited for the pending " вторая" to be read before replacing it.
  EXPECT_EQ(pastedText, " вторая");
  EXPECT_EQ(fake->Contents(), "первая вторая");

  // A target that never reads holds the clipboard for serveTimeout only.
  ins.serveTimeout = 100ms;
  ASSERT_EQ(ins.Insert(3, 108, "третья").Result, InsertPasted);
  t0 = std::chrono::steady_clock::now();
  // Nobody reads "третья", so this write is held for about the 100 ms serveTimeout.
  ASSERT_FALSE(ins.WriteClipboard("итог"));
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 90ms);
  EXPECT_LT(took, 2s);
  // Nothing was pasted since: no wait.
  t0 = std::chrono::steady_clock::now();
  // WriteClipboard sends no paste, so the following write has nothing pending to wait for.
  ASSERT_FALSE(ins.WriteClipboard("итог 2"));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 90ms);
}

TEST(CaptureFocus, FrontWindowOrError) {
  auto desk = std::make_shared<FakeDesktop>();
  // The first call answers 42; the second and every later call answer 0.
  desk->fronts = {42, 0};
  Insertion ins(std::make_shared<FakeClipboard>(), desk);
  auto f = ins.CaptureFocus();
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(*f, 42u);
  // For CaptureFocus a front window of 0 is an error, whereas Insert with a captured 0 ends in
  // BufferOnly.
  f = ins.CaptureFocus();
  ASSERT_FALSE(f.ok());
  EXPECT_TRUE(f.error() == ErrNoFrontWindow);
  EXPECT_EQ(f.error().message(), "диктовка: нет активного окна");
}

TEST(Insert, ConcurrentInsertsShareTheClipboard) {
  auto fake = std::make_shared<FakeClipboard>();
  auto desk = std::make_shared<FakeDesktop>();
  desk->fronts = {3};
  platform::clipself::Journal own;
  Insertion ins(fake, desk, &own);
  // Each insert waits at most about 20 ms for its unread paste, so the four threads finish quickly
  // in whatever order they take the clipboard.
  ins.serveTimeout = 20ms;  // nobody reads these pastes
  std::atomic<int> pasted{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&, i] {
      if (ins.Insert(3, 108, "фраза " + std::to_string(i)).Result == InsertPasted) ++pasted;
    });
  }
  for (auto& t : ts) t.join();
  // Every thread found window 3 in front and the key up, so all four pasted and the fake recorded
  // four writes.
  EXPECT_EQ(pasted, 4);
  EXPECT_EQ(fake->Writes(), 4);
}

}  // namespace
}  // namespace dictation

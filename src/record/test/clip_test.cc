/*
 * Tests the clipboard grabber's pieces: writeExclusive's numbering, modes and refusals, the
 * Grabber over a stream the test feeds by hand with clocks it moves itself, and watchClipboard
 * over a fake clipboard. GrabberRun drives the grabber through a zero-capacity queue, so each Send
 * returns only once the grabber has taken the event. Sync shows that the previous event was
 * handled before a clock moves. LogCapture swaps the process log sink to check what failures are
 * logged.
 */
#include "record/clip.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <sys/stat.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/testing/files.h"
#include "platform/clipself.h"
#include "platform/testing/fake_clipboard.h"
#include "tapedeck/testing/fake_source.h"

namespace record::clip {
namespace {

using namespace std::chrono_literals;
using base::testing::TempDir;

// A clock the test moves by hand while another thread reads it.
template <typename ClockT>
struct ManualClock {
  // Ticks are held atomically so the grabber's thread can read the time while the test advances
  // it.
  std::atomic<typename ClockT::duration::rep> ticks;
  explicit ManualClock(typename ClockT::time_point start) : ticks(start.time_since_epoch().count()) {}
  typename ClockT::time_point operator()() const {
    return typename ClockT::time_point(typename ClockT::duration(ticks.load()));
  }
  template <typename D>
  ManualClock& operator+=(D d) {
    ticks += std::chrono::duration_cast<typename ClockT::duration>(d).count();
    return *this;
  }
};

struct FakeClock {
  ManualClock<base::Clock> t{base::Clock::time_point(std::chrono::hours(1000))};
  // The function reads t live, so moving t later changes what the journal sees; the FakeClock must
  // outlive the journal.
  platform::clipself::Journal::NowFn fn() {
    return [this] { return t(); };
  }
};

// Collects process log lines while alive.
class LogCapture {
 public:
  LogCapture() {
    // The previous sink is restored by the destructor. The mutex guards lines_ because the grabber
    // and watch threads log from their own threads.
    prev_ = base::SetLogSink([this](std::string_view line) {
      std::lock_guard<std::mutex> l(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { base::SetLogSink(prev_); }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> l(mu_);
    return lines_;
  }
  bool Has(std::string_view text) {
    for (auto& l : lines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  base::LogSink prev_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

std::map<std::string, std::string> readDir(const std::string& dir) {
  std::map<std::string, std::string> out;
  if (!std::filesystem::exists(dir)) return out;
  for (auto& e : std::filesystem::directory_iterator(dir)) {
    out[e.path().filename().string()] = base::testing::ReadText(e.path());
  }
  return out;
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // Masking to 07777 keeps the setuid, setgid and sticky bits along with the permissions, so 0600
  // compares exactly.
  return st.st_mode & 07777;
}

// A local time with a known wall-clock text.
std::chrono::system_clock::time_point localTime(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // -1 lets mktime decide whether daylight saving applies, so local formatting of the result
  // prints the same wall-clock text.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

TEST(ClipWriteExclusive, NumbersNamesWithinOneSecond) {
  TempDir dir;
  for (const char* data : {"one", "two", "three"}) {
    // Same stem and extension within one second: the first file keeps the plain name, and later
    // ones get -2 and -3.
    ASSERT_FALSE(writeExclusive(dir.path(), "2024-05-17_14-30-07", ".png", data));
  }
  // Numbering is per extension, so the .txt takes the plain name although three .png files exist.
  ASSERT_FALSE(writeExclusive(dir.path(), "2024-05-17_14-30-07", ".txt", "text"));
  auto files = readDir(dir.path());
  EXPECT_EQ(files, (std::map<std::string, std::string>{
                       {"2024-05-17_14-30-07.png", "one"},
                       {"2024-05-17_14-30-07-2.png", "two"},
                       {"2024-05-17_14-30-07-3.png", "three"},
                       {"2024-05-17_14-30-07.txt", "text"},
                   }));
  for (auto& [name, _] : files) EXPECT_EQ(modeOf(dir / name), 0600u) << name;
}

TEST(ClipWriteExclusive, RefusesPathsAndGivesUpAfter999) {
  TempDir dir;
  for (auto [stem, ext] : std::vector<std::pair<const char*, const char*>>{
           {"../x", ".txt"}, {"a/b", ".txt"}, {"a", "/.txt"}, {"..", ".png"}}) {
    base::Error err = writeExclusive(dir.path(), stem, ext, "data");
    ASSERT_TRUE(err) << stem << ext;
    EXPECT_EQ(err.message(), "недопустимое имя");
  }
  EXPECT_TRUE(readDir(dir.path()).empty());

  // Fills s.txt and s-2.txt through s-999.txt, so every numbered name is taken.
  for (int n = 1; n <= 999; ++n) {
    std::string name = n == 1 ? "s.txt" : "s-" + std::to_string(n) + ".txt";
    base::testing::WriteText(dir / name, "");
  }
  base::Error err = writeExclusive(dir.path(), "s", ".txt", "data");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "слишком много клипов за одну секунду");

  // Other failures are returned as they are.
  err = writeExclusive(dir / "missing", "s", ".txt", "data");
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, base::ErrNotExist)) << err.message();

  // The disk fills up half-way through an image: no truncated attachment
  // is left behind.
  TempDir full;
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // Ignoring SIGXFSZ makes a write past the file-size limit fail with an error instead of ending
  // the test process.
  auto oldSig = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // A 1000-byte limit, so the 5000-byte image fails part way.
  small.rlim_cur = 1000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  err = writeExclusive(full.path(), "s", ".png", std::string(5000, 'x'));
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, oldSig);
  // The limit and signal are restored before any assertion, so a failing check cannot leave them
  // in force.
  ASSERT_TRUE(err);
  EXPECT_TRUE(readDir(full.path()).empty());
}

// Runs a grabber on a stream the test feeds, then ends the recording.
struct GrabberRun {
  TempDir meeting;
  FakeClock journalClock;
  platform::clipself::Journal own{0s, journalClock.fn()};
  // Capacity 0: a put hands the event over directly, which is what lets Send and Sync wait for the
  // grabber.
  Stream stream = std::make_shared<base::Queue<Event>>(0);
  // Grabber time is 14:30:07 local, which gives file names starting 2024-05-17_14-30-07.
  ManualClock<std::chrono::system_clock> now{localTime(2024, 5, 17, 14, 30, 7)};
  base::Context ctx = base::Context::Background().WithCancel();
  std::thread runner;

  void Start(bool withOwn = true) {
    // Allocated here and deleted by the runner thread once Run returns, so it lives exactly as
    // long as Run.
    Grabber* g = new Grabber;
    g->Src = [this](const base::Context&) { return stream; };
    g->Now = [this] { return now(); };
    if (withOwn) g->Own = &own;
    runner = std::thread([this, g] {
      g->Run(ctx, meeting.path());
      delete g;
    });
  }
  void Send(int format, std::string bytes) {
    // The hand-over returns once the grabber has taken the event; the next
    // put waits for the save to finish.
    ASSERT_FALSE(stream->Put(Event{format, std::move(bytes)}));
  }
  // Returns once the grabber has finished with everything sent so far (it
  // takes the next event only then), so the clocks may be moved.
  void Sync() { Send(0, "ignored"); }
  std::map<std::string, std::string> Stop() {
    // Closing the stream and cancelling both end Run, and the join ensures every save is finished
    // before the folder is read.
    stream->Close();
    ctx.Cancel();
    runner.join();
    return readDir(meeting / "attachments");
  }
};

TEST(ClipGrabber, SavesTextAndImagesSkipsEmptyUnknownAndOwn) {
  GrabberRun r;
  r.Start();
  r.Send(FormatImage, "\x89PNG first");
  r.Send(FormatImage, "\x89PNG second");  // same second
  r.Send(FormatText, "");                 // empty clipboard text
  r.Send(7, "what is this");              // unknown format
  r.Send(FormatImage, "");
  // Marked just before the matching change arrives, so the grabber skips it.
  r.own.Mark("надиктовано");
  r.Send(FormatText, "надиктовано");  // our own write
  r.Sync();
  // Moved only after Sync, so no earlier event can be stamped with the new time; the next save is
  // named 14-30-08.
  r.now += 1s;
  r.Send(FormatText, "скопировано");
  auto files = r.Stop();
  EXPECT_EQ(files, (std::map<std::string, std::string>{
                       {"2024-05-17_14-30-07.png", "\x89PNG first"},
                       {"2024-05-17_14-30-07-2.png", "\x89PNG second"},
                       {"2024-05-17_14-30-08.txt", "скопировано"},
                   }));
  EXPECT_EQ(modeOf(r.meeting / "attachments"), 0700u);
  for (auto& [name, _] : files) EXPECT_EQ(modeOf(r.meeting / ("attachments/" + name)), 0600u);
}

TEST(ClipGrabber, DictatedTextIsSkippedOnlyWhileItsMarksLast) {
  GrabberRun r;
  r.Start();
  // Dictated twice within 5 s: both changes are ours; the third is the user's.
  r.own.Mark("да");
  // The second mark comes 2 s after the first. Two marks cover two of the identical changes, so
  // the third is saved as the user's.
  r.journalClock.t += 2s;  // the grabber has not started taking yet
  r.own.Mark("да");
  r.Send(FormatText, "да");
  r.Send(FormatText, "да");
  r.Send(FormatText, "да");
  // Dictated, then copied by the user more than 5 s later.
  r.Sync();
  r.now += 10s;
  r.own.Mark("нет");
  // 5001 ms puts the mark just past its 5 s life, so this change is saved, named 14-30-17 after
  // the 10 s move.
  r.journalClock.t += 5001ms;
  r.Send(FormatText, "нет");
  auto files = r.Stop();
  EXPECT_EQ(files, (std::map<std::string, std::string>{
                       {"2024-05-17_14-30-07.txt", "да"},
                       {"2024-05-17_14-30-17.txt", "нет"},
                   }));
}

TEST(ClipGrabber, WithoutJournalEverythingIsSaved) {
  GrabberRun r;
  r.Start(/*withOwn=*/false);
  // A mark in a journal the grabber was not given changes nothing.
  r.own.Mark("x");
  r.Send(FormatText, "x");
  EXPECT_EQ(r.Stop().size(), 1u);
}

TEST(ClipGrabber, WithoutSourceWaitsForTheEnd) {
  TempDir meeting;
  for (bool nullStream : {false, true}) {
    Grabber g;
    // Covers both a grabber with no Src and a Src that returns a null stream.
    if (nullStream) g.Src = [](const base::Context&) { return Stream(); };
    auto ctx = base::Context::Background().WithCancel();
    std::atomic<bool> returned{false};
    std::thread t([&] {
      g.Run(ctx, meeting.path());
      returned = true;
    });
    // After 50 ms, Run must still be waiting on the context and must not have returned.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(returned);
    ctx.Cancel();
    t.join();
    // The folder is prepared even though no stream ever comes.
    EXPECT_EQ(modeOf(meeting / "attachments"), 0700u);
  }
}

TEST(ClipGrabber, FolderProblemsAreLoggedAndRecordingGoesOn) {
  TempDir meeting;
  LogCapture logs;
  // The meeting folder is a file: nothing can be created, Run returns.
  base::testing::WriteText(meeting / "file", "x");
  Grabber g;
  // A background context is never cancelled, so this returns only because the folder cannot be
  // made.
  g.Run(base::Context::Background(), meeting / "file");
  EXPECT_TRUE(logs.Has("вложения: создать папку: open ")) << testing::PrintToString(logs.lines());

  // An existing folder with a wide mode is narrowed.
  std::filesystem::create_directory(meeting / "attachments");
  ::chmod((meeting / "attachments").c_str(), 0755);
  auto ctx = base::Context::Background().WithCancel();
  // Cancelled before Run, so Run only prepares the folder and returns.
  ctx.Cancel();
  g.Run(ctx, meeting.path());
  EXPECT_EQ(modeOf(meeting / "attachments"), 0700u);
}

TEST(ClipGrabber, SaveFailuresAreLoggedWithTheFileName) {
  GrabberRun r;
  LogCapture logs;
  r.Start();
  // Take the folder away under the grabber.
  while (!std::filesystem::exists(r.meeting / "attachments")) std::this_thread::sleep_for(1ms);
  // Removed only once it exists, so the failure hits the save itself and not the folder setup.
  std::filesystem::remove_all(r.meeting / "attachments");
  r.Send(FormatText, "lost");
  EXPECT_TRUE(r.Stop().empty());
  // The log line names the file the grabber tried to write.
  EXPECT_TRUE(logs.Has("вложения: 2024-05-17_14-30-07.txt: open ")) << testing::PrintToString(logs.lines());
}

TEST(ClipWatch, DeliversChangesOfTheClipboardUntilTheEnd) {
  auto board = std::make_shared<platform::testing::FakeClipboard>();
  auto ctx = base::Context::Background().WithCancel();
  Stream s = watchClipboard(board)(ctx);
  while (board->Watching() == 0) std::this_thread::sleep_for(1ms);
  // Copies are made only after the watch is registered, because earlier changes are not delivered.
  board->Copy(platform::ClipKind::kPng, "png bytes");
  board->Copy(platform::ClipKind::kText, "text");
  Event ev;
  ASSERT_EQ(s->Take(ev), base::TakeStatus::kOk);
  EXPECT_EQ(ev.Format, FormatImage);
  EXPECT_EQ(ev.Bytes, "png bytes");
  ASSERT_EQ(s->Take(ev), base::TakeStatus::kOk);
  EXPECT_EQ(ev.Format, FormatText);
  EXPECT_EQ(ev.Bytes, "text");
  // A change nobody takes does not keep the watch alive.
  board->Copy(platform::ClipKind::kText, "unread");
  // Cancelling must close the stream and drop the watch even with an untaken change pending; the
  // loops below would hang otherwise.
  ctx.Cancel();
  while (!s->closed()) std::this_thread::sleep_for(1ms);
  while (board->Watching() != 0) std::this_thread::sleep_for(1ms);
}

TEST(ClipWatch, UnavailableClipboardIsLoggedAndTheStreamEndsWithTheRecording) {
  LogCapture logs;
  auto board = std::make_shared<platform::testing::FakeClipboard>(base::Error::New("no display"));
  auto ctx = base::Context::Background().WithCancel();
  Stream s = watchClipboard(board)(ctx);
  while (!logs.Has("вложения: буфер недоступен: no display")) std::this_thread::sleep_for(1ms);
  // An unavailable clipboard does not close the stream early; it stays open until the recording
  // ends.
  EXPECT_FALSE(s->closed());
  ctx.Cancel();
  Event ev;
  EXPECT_EQ(s->Take(ev), base::TakeStatus::kClosed);
}

TEST(ClipWatch, GrabberSavesWhatTheClipboardWatchDelivers) {
  TempDir meeting;
  auto board = std::make_shared<platform::testing::FakeClipboard>();
  platform::clipself::Journal own;
  Grabber g;
  g.Src = watchClipboard(board);
  g.Own = &own;
  auto ctx = base::Context::Background().WithCancel();
  std::thread t([&] { g.Run(ctx, meeting.path()); });
  while (board->Watching() == 0) std::this_thread::sleep_for(1ms);
  own.Mark("dictated");
  // The announced write is skipped, and only the later copy becomes a file.
  ASSERT_FALSE(board->WriteText("dictated"));
  board->Copy(platform::ClipKind::kText, "copied");
  while (readDir(meeting / "attachments").empty()) std::this_thread::sleep_for(1ms);
  ctx.Cancel();
  t.join();
  auto files = readDir(meeting / "attachments");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files.begin()->second, "copied");
}

}  // namespace
}  // namespace record::clip

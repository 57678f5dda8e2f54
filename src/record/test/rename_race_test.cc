// A rename that overlaps the end of a recording: the real capture session
// writes the manifest while the page renames the meeting in a loop.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/testing/files.h"
#include "journal/journal.h"
#include "record/recorder.h"
#include "tapedeck/session.h"
#include "tapedeck/testing/fake_source.h"

namespace record {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Two paced sources into me.wav and them.wav, as an ordinary meeting.
class RealSession : public SessionRunner {
 public:
  explicit RealSession(const fs::path& dir) {
    tapedeck::testing::PacedSource::Options o;
    o.blockFrames = 160;
    o.period = 10ms;
    tapedeck::Config cfg;
    cfg.Tracks = {{std::make_shared<tapedeck::testing::PacedSource>(o), (dir / "me.wav").string(), "me"},
                  {std::make_shared<tapedeck::testing::PacedSource>(o), (dir / "them.wav").string(), "them"}};
    session_ = std::move(*tapedeck::Session::New(std::move(cfg)));
  }
  base::Error Run(const base::Context& ctx) override { return session_->Run(ctx); }

 private:
  std::unique_ptr<tapedeck::Session> session_;
};

class RealFactory : public SessionFactory {
 public:
  base::Result<std::shared_ptr<SessionRunner>> NewSession(const fs::path& dir) override {
    return std::shared_ptr<SessionRunner>(std::make_shared<RealSession>(dir));
  }
};

TEST(RenameRace, ManifestKeepsTheTracksAndTheLastName) {
  base::testing::TempDir root;
  Recorder rec({.Root = root.path(), .Factory = std::make_shared<RealFactory>()});
  journal::Journal journal{root.path()};
  for (int round = 0; round < 15; ++round) {
    SCOPED_TRACE(round);
    auto meeting = rec.Start("начало");
    ASSERT_TRUE(meeting);
    std::this_thread::sleep_for(50ms);

    // The page renames again and again while the stop finishes the files,
    // and a little longer.
    std::atomic<bool> stopped{false};
    std::string last;
    std::thread renamer([&] {
      int extra = 0;
      for (int i = 0; extra < 5; ++i) {
        if (stopped) ++extra;
        last = "имя " + std::to_string(i);
        rec.SetHumanName(*meeting, last);
        ASSERT_FALSE(journal.SetName(*meeting, last));
      }
    });
    auto res = rec.Stop();
    stopped = true;
    renamer.join();
    ASSERT_TRUE(res);

    std::ifstream in(fs::path(root.path()) / *meeting / "manifest.json");
    auto m = nlohmann::json::parse(in);
    EXPECT_EQ(m.value("human_name", ""), last);
    EXPECT_EQ(m.value("session_id", ""), *meeting);
    EXPECT_TRUE(m.contains("duration_seconds"));
    ASSERT_TRUE(m.contains("tracks")) << m.dump();
    EXPECT_EQ(m["tracks"].size(), 2u);
  }
}

}  // namespace
}  // namespace record

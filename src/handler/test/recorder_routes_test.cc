// The recording routes and the status stream against the program's real
// recorder, with capture sessions that make up their audio.
#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/testing/files.h"
#include "handler/handler.h"
#include "handler/record_adapter.h"
#include "handler/test/fakes.h"
#include "record/recorder.h"
#include "tapedeck/source.h"

namespace handler {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Records until cancelled; levels rise with every look; `them` can be made
// to fail as an unplugged device does.
class FakeSession : public record::SessionRunner, public record::Peeker, public record::TrackStatuser {
 public:
  FakeSession(fs::path dir, bool themFails) : dir_(std::move(dir)), themFails_(themFails) {}
  base::Error Run(const base::Context& ctx) override {
    std::ofstream(dir_ / "me.wav", std::ios::binary) << std::string(200, 'x');
    ctx.Wait();
    return {};
  }
  record::PeakLevels Peaks() override {
    double v = std::min(1.0, 0.1 * ++looks_);
    return {v, v / 2};
  }
  std::vector<record::TrackStatus> TrackStatuses() override {
    std::vector<record::TrackStatus> out(2);
    out[0].Label = "me";
    out[0].Recorded = true;
    out[1].Label = "them";
    if (themFails_) out[1].Err = base::Errorf("pulse: {}", tapedeck::ErrDeviceDisconnected);
    return out;
  }

 private:
  fs::path dir_;
  bool themFails_;
  std::atomic<int> looks_{0};
};

class FakeFactory : public record::SessionFactory {
 public:
  base::Result<std::shared_ptr<record::SessionRunner>> NewSession(const fs::path& dir) override {
    return std::shared_ptr<record::SessionRunner>(std::make_shared<FakeSession>(dir, themFails));
  }
  std::atomic<bool> themFails{false};
};

TEST(RecorderRoutes, StartLevelsAndStopWithTheRealRecorder) {
  base::testing::TempDir tmp("handler-rec");
  fs::path root = fs::path(tmp.path()) / "records";
  auto factory = std::make_shared<FakeFactory>();
  auto rec = std::make_shared<record::Recorder>(record::Recorder::Deps{root, factory, nullptr, nullptr, nullptr});
  auto journal = std::make_shared<journal::Journal>(root.string());
  testing::LiveServer s(New(nullptr, journal, AdaptRecorder(rec), nullptr));
  auto c = s.Client();

  auto res = c.Post("/api/record/start", R"({"name":"  Планёрка  ","mic_muted":true})", "application/json");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  std::string meeting = nlohmann::json::parse(res->body).at("meeting");
  EXPECT_TRUE(fs::is_directory(root / meeting));

  // The first n events of a fresh connection to the stream.
  auto readEvents = [&](size_t n) {
    std::string body;
    std::vector<nlohmann::json> events;
    auto stream = s.Client();
    stream.Get("/api/record/levels", [&](const char* data, size_t len) {
      body.append(data, len);
      size_t p;
      while ((p = body.find("\n\n")) != std::string::npos) {
        std::string ev = body.substr(0, p);
        body.erase(0, p + 2);
        if (ev.rfind("data: ", 0) == 0) events.push_back(nlohmann::json::parse(ev.substr(6)));
      }
      return events.size() < n;
    });
    return events;
  };

  // The stream shows the recording: levels move, the clock runs, mute shows.
  auto events = readEvents(4);
  ASSERT_GE(events.size(), 4u);
  EXPECT_GT(events[3]["me"].get<double>(), events[0]["me"].get<double>());
  EXPECT_GT(events[3]["elapsed_ms"].get<int64_t>(), 0);
  EXPECT_TRUE(events[3]["mic_muted"].get<bool>());
  EXPECT_FALSE(events[3]["failed"].get<bool>());
  EXPECT_EQ(events[3]["meeting"], meeting);
  EXPECT_EQ(events[3]["human_name"], "Планёрка");
  // A rename while recording shows at once.
  res = c.Patch("/api/meetings/" + meeting, R"({"name":"Планёрка команды"})", "application/json");
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(readEvents(1).at(0)["human_name"], "Планёрка команды");

  res = c.Post("/api/record/start", "", "application/json");
  EXPECT_EQ(res->status, 409);
  EXPECT_EQ(res->body, "запись уже идёт\n");
  res = c.Post("/api/record/mic", R"({"muted":false})", "application/json");
  EXPECT_EQ(res->status, 204);

  res = c.Post("/api/record/stop", "", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "{\"ok\":true}\n");
  std::ifstream manifest(root / meeting / "manifest.json");
  EXPECT_EQ(nlohmann::json::parse(manifest).at("human_name"), "Планёрка команды");
  res = c.Post("/api/record/stop", "", "application/json");
  EXPECT_EQ(res->status, 409);
  EXPECT_EQ(res->body, "запись не идёт\n");
  // Idle again: the stream names no meeting.
  events = readEvents(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_FALSE(events[0].contains("meeting")) << events[0];
  EXPECT_FALSE(events[0].contains("human_name")) << events[0];

  // One track lost: a partial stop names it.
  factory->themFails = true;
  res = c.Post("/api/record/start", "", "application/json");
  ASSERT_EQ(res->status, 200) << res->body;
  res = c.Post("/api/record/stop", "", "application/json");
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body,
            "{\"ok\":true,\"partial\":true,\"failed\":[{\"track\":\"them\",\"reason\":\"устройство отключилось\"}]}\n");

  // No tab factory: a tab start is refused as not set up.
  res = c.Post("/api/record/start", R"({"source":"tab","rate":48000})", "application/json");
  EXPECT_EQ(res->status, 503);
  EXPECT_EQ(res->body, "запись из вкладки не настроена\n");
}

}  // namespace
}  // namespace handler

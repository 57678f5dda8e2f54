// Runs against a stand-in toolkit whose answers the test picks, to reach
// every error path and to see that each toolkit object is freed.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/log.h"
#include "diarize/diarize.h"
#include "diarize/sherpa.h"
#include "platform/sherpa_lib.h"

namespace diarize {
namespace {

// Path of one build of the fake library; an empty variant gives the default build, and suffixes
// such as "_1_14", "_partial" and "_nocb" pick the builds the tests below load.
std::string fakeLib(const std::string& variant) {
  return std::string(FAKE_TOOLKIT_DIR) + "/libfake_diarize_toolkit" + variant + ".so";
}

// Modes passed to FakeSetMode; the cases in ToolkitAnswersAndEverythingIsFreed pair each mode with
// the turn count or error message a run must then give.
enum { kOK = 0, kNoCreate = 1, kNoResult = 2, kNoSort = 3, kEmpty = 4 };

// The stand-in's controls, reached through the test's own handle; the run's
// handle is the same loaded object.
struct fake {
  // Stays null when dlopen fails, and then every pointer below stays null too, so each test
  // asserts on it before calling any of them.
  void* handle = nullptr;
  // Each pointer is filled by get from the symbol of the same role and is null if the build lacks
  // that symbol.
  void (*setMode)(int) = nullptr;
  int (*live)() = nullptr;
  int (*callbackUsed)() = nullptr;
  int32_t (*clusters)() = nullptr;
  float (*threshold)() = nullptr;
  int32_t (*segThreads)() = nullptr;
  int32_t (*embThreads)() = nullptr;
  const char* (*segModel)() = nullptr;
  const char* (*embModel)() = nullptr;

  explicit fake(const std::string& path) {
    handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    // Returns early so that get never calls dlsym on a null handle.
    if (!handle) return;
    get(setMode, "FakeSetMode");
    get(live, "FakeLive");
    get(callbackUsed, "FakeCallbackUsed");
    get(clusters, "FakeClusters");
    get(threshold, "FakeThreshold");
    get(segThreads, "FakeSegThreads");
    get(embThreads, "FakeEmbThreads");
    get(segModel, "FakeSegModel");
    get(embModel, "FakeEmbModel");
  }
  ~fake() {
    // dlclose only drops this handle's reference; the object stays loaded while any other handle
    // to it is open.
    if (handle) ::dlclose(handle);
  }
  template <typename F>
  void get(F& f, const char* name) {
    // dlsym returns an untyped pointer, so it is cast to the member's function pointer type; a
    // missing name gives null.
    f = reinterpret_cast<F>(::dlsym(handle, name));
  }
};

class FakeToolkit : public ::testing::Test {
 protected:
  // Each test starts with a models directory set and every log line captured; the previous sink is
  // kept so TearDown can put it back.
  void SetUp() override {
    SetDir("/models");
    prevSink_ = base::SetLogSink([this](std::string_view line) {
      // The lock guards logged_ against concurrent calls of the sink; logged() reads under the
      // same lock.
      std::lock_guard<std::mutex> lock(mu_);
      logged_.emplace_back(line);
    });
  }
  // Undoes SetUp and clears the library override, so no test leaves its library or directory to
  // the next one.
  void TearDown() override {
    base::SetLogSink(prevSink_);
    platform::SetSherpaLibOverride("");
    SetDir("");
  }
  std::vector<std::string> logged() {
    std::lock_guard<std::mutex> lock(mu_);
    // Returns a copy, so callers inspect it without holding the lock.
    return logged_;
  }
  // The run's log line without the time stamp.
  std::string onlyLine() {
    auto l = logged();
    // Any count other than one yields "lines: N", so a failed EXPECT_EQ shows how many lines were
    // logged.
    if (l.size() != 1) return "lines: " + std::to_string(l.size());
    // Finds the second space and keeps what follows: the line is taken to begin with two
    // space-separated stamp fields, e.g. "d t text\n" gives "text".
    auto pos = l[0].find(' ', l[0].find(' ') + 1);
    std::string s = l[0].substr(pos + 1);
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }

  // One second of constant 0.1 samples at 16000 Hz, the input most tests pass.
  std::vector<float> second_ = std::vector<float>(16000, 0.1f);

 private:
  std::mutex mu_;
  std::vector<std::string> logged_;
  base::LogSink prevSink_;
};

TEST_F(FakeToolkit, InputChecksComeFirst) {
  // The library path points nowhere, so the rate error below shows the sample rate is checked
  // before any library is opened.
  platform::SetSherpaLibOverride("/nonexistent/libsherpa-onnx-c-api.so");
  auto r = RunToolkit(second_, 44100, 0, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "диаризация ждёт 16000 Гц, получено 44100");

  // No samples: nothing is opened, so nothing is logged.
  auto empty = RunToolkit({}, 16000, 0, nullptr);
  // Empty input succeeds with an empty list of turns.
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_TRUE(logged().empty());
}

TEST_F(FakeToolkit, UnusableLibraryGivesNoTurnsAndALogLine) {
  struct unusable {
    std::string lib;
    std::string logStart;  // the loader's own message follows
  };
  // Each case pairs a library path with the start of the one log line its failure must produce;
  // the run itself still succeeds with no turns.
  const std::vector<unusable> cases = {
      {"/nonexistent/libsherpa-onnx-c-api.so",
       "диаризация: библиотека не найдена (/nonexistent/libsherpa-onnx-c-api.so): "},
      {fakeLib("_1_14"),
       "диаризация: версия библиотеки \"1.14.0\" не совпадает с ожидаемой \"1.13.7\" — структуры расходятся, "
       "разметка выключена"},
      {fakeLib("_partial"), "диаризация: символ SherpaOnnxOfflineSpeakerDiarizationDestroyResult не найден: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lib);
    platform::SetSherpaLibOverride(c.lib);
    auto before = logged().size();
    // A non-null progress function is passed so the progress path meets each failure too.
    auto r = RunToolkit(second_, 16000, 0, [](int, int) {});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->empty());
    auto l = logged();
    // Exactly one new line per failed load, counted from the size before the run.
    ASSERT_EQ(l.size(), before + 1);
    EXPECT_NE(l.back().find(c.logStart), std::string::npos) << l.back();

    // CheckLib names the same reason, except for the function table, which
    // only a run looks at.
    base::Error e = CheckLib();
    // The partial build lacks only a function the run binds, so CheckLib still passes for it.
    if (c.lib == fakeLib("_partial")) {
      EXPECT_TRUE(e.ok()) << e.message();
    } else {
      // rfind with position 0 is a starts-with test.
      EXPECT_EQ(e.message().rfind(c.logStart, 0), 0u) << e.message();
    }
  }
  // The library being closed again lets the same process open it later.
  platform::SetSherpaLibOverride(fakeLib(""));
  EXPECT_TRUE(CheckLib().ok());
}

TEST_F(FakeToolkit, ModelsFolderUnsetIsLoggedNotFailed) {
  // Clears the directory SetUp set, so the run has no models folder.
  SetDir("");
  platform::SetSherpaLibOverride(fakeLib(""));
  auto r = RunToolkit(second_, 16000, 0, nullptr);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  EXPECT_EQ(onlyLine(), "каталог моделей разметки голосов не задан");
}

TEST_F(FakeToolkit, ToolkitAnswersAndEverythingIsFreed) {
  fake f(fakeLib(""));
  ASSERT_NE(f.handle, nullptr) << ::dlerror();
  platform::SetSherpaLibOverride(fakeLib(""));
  struct answer {
    int mode;
    std::string err;
    size_t turns;
  };
  // Each mode with the turns it must yield, or the error the run must return.
  const std::vector<answer> cases = {
      {kOK, "", 3},
      {kEmpty, "", 0},
      {kNoCreate, "диаризатор не создался", 0},
      {kNoResult, "диаризация: пустой результат", 0},
      {kNoSort, "диаризация: нет сегментов", 0},
  };
  // Every mode runs twice, without and with a progress function.
  for (bool progress : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << "mode " << c.mode << " progress " << progress);
      f.setMode(c.mode);
      ProgressFunc onProgress;
      if (progress) onProgress = [](int, int) {};
      auto r = RunToolkit(second_, 16000, 0, onProgress);
      if (c.err.empty()) {
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(r->size(), c.turns);
      } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.err);
      }
      // live counts the fake library's objects still alive; zero means everything created during
      // the run was destroyed, on the error paths as well.
      EXPECT_EQ(f.live(), 0) << "toolkit objects left behind";
      // With kNoCreate no diarizer exists, so no processing call is made and the callback flag is
      // not checked.
      if (c.mode != kNoCreate) {
        EXPECT_EQ(f.callbackUsed(), progress ? 1 : 0);
      }
    }
  }
  // None of these outcomes, errors included, writes a log line.
  EXPECT_TRUE(logged().empty());
}

TEST_F(FakeToolkit, TurnsInTheToolkitsSortedOrder) {
  fake f(fakeLib(""));
  ASSERT_NE(f.handle, nullptr);
  f.setMode(kOK);
  platform::SetSherpaLibOverride(fakeLib(""));
  auto r = RunToolkit(second_, 16000, 0, nullptr);
  ASSERT_TRUE(r);
  // Turns come back in the library's sorted order, each speaker keeping the library's own number.
  EXPECT_EQ(*r, (std::vector<Turn>{{0.5, 1.5, 3}, {2.0, 4.25, 7}, {5.0, 6.0, 7}}));
}

TEST_F(FakeToolkit, ConfigurationRecord) {
  fake f(fakeLib(""));
  ASSERT_NE(f.handle, nullptr);
  f.setMode(kOK);
  platform::SetSherpaLibOverride(fakeLib(""));
  // A positive speaker count reaches the cluster field unchanged; zero or a negative count becomes
  // -1.
  for (auto [speakers, clusters] : {std::pair{2, 2}, {1, 1}, {0, -1}, {-3, -1}}) {
    ASSERT_TRUE(RunToolkit(second_, 16000, speakers, nullptr));
    EXPECT_EQ(f.clusters(), clusters) << speakers;
  }
  EXPECT_EQ(f.threshold(), 1.05f);
  EXPECT_EQ(f.segThreads(), NumThreads);
  EXPECT_EQ(f.embThreads(), NumThreads);
  EXPECT_STREQ(f.segModel(), "/models/sherpa-onnx-pyannote-segmentation-3-0/model.onnx");
  EXPECT_STREQ(f.embModel(), "/models/3dspeaker_campplus.onnx");

  // Each model's thread count reaches its own field.
  ASSERT_TRUE(runWithThreads(second_, 16000, 0, nullptr, Threads{3, 5}));
  EXPECT_EQ(f.segThreads(), 3);
  EXPECT_EQ(f.embThreads(), 5);

  // The rest of the record, as the toolkit reads it.
  const std::string seg = "s", emb = "e";
  // Built directly, without a run, to read the fields a run never exposes.
  DiarizationConfig c = makeConfig(seg, emb, 0);
  EXPECT_EQ(c.segmentation.pyannote.window_shift_ratio, 0.0f);
  EXPECT_STREQ(c.segmentation.provider, "cpu");
  EXPECT_STREQ(c.embedding.provider, "cpu");
  EXPECT_EQ(c.segmentation.debug, 0);
  EXPECT_EQ(c.embedding.debug, 0);
  EXPECT_EQ(c.min_duration_on, 0.3f);
  EXPECT_EQ(c.min_duration_off, 0.5f);
}

TEST_F(FakeToolkit, ProgressFirstAndFinalReportsArrive) {
  fake f(fakeLib(""));
  ASSERT_NE(f.handle, nullptr);
  f.setMode(kOK);
  std::vector<std::pair<int, int>> reports;
  platform::SetSherpaLibOverride(fakeLib(""));
  auto r = RunToolkit(second_, 16000, 0, [&](int d, int t) { reports.emplace_back(d, t); });
  ASSERT_TRUE(r);
  ASSERT_GE(reports.size(), 2u);
  // Ten reports in a burst: the ones between are dropped by the throttle.
  EXPECT_LT(reports.size(), 10u);
  // The first report is 1 of 10 and the last 10 of 10, whatever the throttle drops in between.
  EXPECT_EQ(reports.front(), std::make_pair(1, 10));
  EXPECT_EQ(reports.back(), std::make_pair(10, 10));
}

TEST_F(FakeToolkit, WithoutTheProgressFunctionThePlainOneIsUsed) {
  // The "_nocb" build has no processing function with a callback, so the run falls back to plain
  // processing.
  fake f(fakeLib("_nocb"));
  ASSERT_NE(f.handle, nullptr);
  f.setMode(kOK);
  platform::SetSherpaLibOverride(fakeLib("_nocb"));
  int reports = 0;
  auto r = RunToolkit(second_, 16000, 0, [&](int, int) { reports++; });
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 3u);
  // On the plain path the progress function is never called.
  EXPECT_EQ(reports, 0);
  EXPECT_EQ(f.live(), 0);

  sherpaFuncs funcs;
  // A default sherpaFuncs has no processCallback, so the callback path is refused; it needs both a
  // progress function and that pointer.
  EXPECT_FALSE(useCallbackPath([](int, int) {}, funcs));
  funcs.processCallback = [](const SherpaDiarizer*, const float*, int32_t, ProgressCallback,
                             void*) -> const SherpaResult* { return nullptr; };
  EXPECT_TRUE(useCallbackPath([](int, int) {}, funcs));
  EXPECT_FALSE(useCallbackPath(nullptr, funcs));
}

}  // namespace
}  // namespace diarize

// The detector's bookkeeping around the toolkit, against a stand-in library
// that records every call.
#include <dlfcn.h>
#include <sys/stat.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <numeric>

#include "base/testing/files.h"
#include "platform/sherpa_lib.h"
#include "vad/vad.h"

namespace vad {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The recording library that Open loads in place of the toolkit while the override points to it.
const std::string kFake = std::string(FAKE_VAD_DIR) + "/libfake_vad_toolkit.so";
// A real model, so the model check passes and Open gets as far as the library.
const std::string kSilero = std::string(SILERO_DIR) + "/silero_vad_legacy.onnx";

// The stand-in's own record of the calls, read through a second handle on
// the same loaded library.
class FakeLog {
 public:
  // Holding this handle keeps the library loaded between detectors, so its log and counters
  // persist across each Open and Close; the clear drops whatever earlier tests left.
  FakeLog() : h_(::dlopen(kFake.c_str(), RTLD_NOW)) {
    if (!h_) return;
    calls_ = reinterpret_cast<const char* (*)()>(::dlsym(h_, "FakeVadCalls"));
    accepted_ = reinterpret_cast<int (*)(const float**)>(::dlsym(h_, "FakeVadAccepted"));
    live_ = reinterpret_cast<int (*)()>(::dlsym(h_, "FakeVadLive"));
    clear_ = reinterpret_cast<void (*)()>(::dlsym(h_, "FakeVadClearLog"));
    clear_();
  }
  ~FakeLog() {
    if (h_) ::dlclose(h_);
  }
  bool ok() const { return h_ != nullptr; }
  std::string calls() const { return calls_(); }
  // Copies the process-wide record of every sample accepted by any detector since the last clear.
  std::vector<float> accepted() const {
    const float* p = nullptr;
    int n = accepted_(&p);
    return {p, p + n};
  }
  int live() const { return live_(); }
  void clear() { clear_(); }

 private:
  void* h_;
  const char* (*calls_)() = nullptr;
  int (*accepted_)(const float**) = nullptr;
  int (*live_)() = nullptr;
  void (*clear_)() = nullptr;
};

class DetectorTest : public ::testing::Test {
 protected:
  // The model is copied into a fresh temporary folder as silero_vad.onnx, and the override makes
  // Open load the recording library instead of the toolkit.
  void SetUp() override {
    ASSERT_TRUE(log_.ok()) << ::dlerror();
    dir_ = tmp_.path();
    model_ = (dir_ / "silero_vad.onnx").string();
    fs::copy_file(kSilero, model_);
    platform::SetSherpaLibOverride(kFake);
  }
  void TearDown() override {
    platform::SetSherpaLibOverride("");
  }

  // The log is cleared after Open so tests see only calls made after creation; a failed Open
  // yields a default Detector, whose calls do nothing.
  Detector open() {
    auto d = Open(dir_.string(), model_, 800ms);
    EXPECT_TRUE(d) << d.error().message();
    log_.clear();
    return d ? *d : Detector();
  }

  // Consecutive values starting at from; with from of 1 or more every sample is nonzero and
  // unique, so any reordering, loss or repetition shows in the accepted record.
  static std::vector<float> ramp(size_t n, float from) {
    std::vector<float> v(n);
    std::iota(v.begin(), v.end(), from);
    return v;
  }

  FakeLog log_;
  base::testing::TempDir tmp_{"vad"};
  fs::path dir_;
  std::string model_;
};

// The 1500 ms chunk silence appears as silence=1.5; every other value in the record is fixed by
// Open.
TEST_F(DetectorTest, HandsTheToolkitTheConfiguredRecord) {
  auto d = Open(dir_.string(), model_, 1500ms);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(log_.calls(), "create model=" + model_ +
                              " threshold=0.5 silence=1.5 speech=0.25 window=512 max=20 rate=16000 threads=1"
                              " provider=cpu debug=0 ten=(null) buffer=60;");
}

// 1000 samples give one window and keep 488; 24 more complete exactly one window; 1543 give three
// windows and keep 7, five windows in all, holding samples 1 to 2560 in order.
TEST_F(DetectorTest, GivesWholeWindowsAndKeepsTheRest) {
  Detector d = open();
  auto first = ramp(1000, 1);
  EXPECT_TRUE(d.Feed(first).empty());
  EXPECT_EQ(log_.calls(), "accept 512;");
  EXPECT_TRUE(d.Feed(ramp(24, 1001)).empty());
  EXPECT_EQ(log_.calls(), "accept 512;accept 512;");
  // Nothing pending now: the next window comes whole from the next feed.
  EXPECT_TRUE(d.Feed(ramp(512 * 3 + 7, 1025)).empty());
  EXPECT_EQ(log_.calls(), "accept 512;accept 512;accept 512;accept 512;accept 512;");
  auto got = log_.accepted();
  EXPECT_EQ(got, ramp(512 * 5, 1)) << "samples reordered, lost or repeated across windows";
}

// 1000 samples give one window and keep 488; the flush pads them with 24 zeros into a second
// window before flushing, so the phrase holds 1024 samples and index 999 holds the value 1000.
TEST_F(DetectorTest, FlushPadsTheTailWithSilenceAndReturnsWhatIsOpen) {
  Detector d = open();
  d.Feed(ramp(1000, 1));
  auto phrases = d.Flush();
  EXPECT_EQ(log_.calls(), "accept 512;accept 512;flush;");
  auto got = log_.accepted();
  ASSERT_EQ(got.size(), 1024u);
  EXPECT_EQ(std::vector<float>(got.begin() + 512, got.begin() + 1000), ramp(488, 513));
  EXPECT_EQ(std::vector<float>(got.begin() + 1000, got.end()), std::vector<float>(24, 0.0f));
  // The stand-in's empty phrase is skipped; the real one is copied out.
  ASSERT_EQ(phrases.size(), 1u);
  EXPECT_EQ(phrases[0].size(), 1024u);
  EXPECT_EQ(phrases[0][999], 1000.0f);

  // Flushing with nothing pending hands over no window.
  log_.clear();
  d.Flush();
  EXPECT_EQ(log_.calls(), "flush;");
}

// 700 samples give one window and keep 188; Reset clears the queue before resetting the toolkit
// and also drops the 188 pending samples.
TEST_F(DetectorTest, ResetForgetsPendingAndQueued) {
  Detector d = open();
  d.Feed(ramp(700, 1));
  EXPECT_TRUE(d.Speaking());
  d.Reset();
  EXPECT_EQ(log_.calls(), "accept 512;clear;reset;");
  EXPECT_FALSE(d.Speaking());
  log_.clear();
  // The 188 samples pending before the reset are gone.
  d.Feed(ramp(512, 5000));
  EXPECT_EQ(log_.accepted(), ramp(512, 5000));
}

// Close destroys the detector once; after it neither the closed detector nor its copy reaches the
// library again, and Speaking reads false.
TEST_F(DetectorTest, CloseReleasesOnceAndLaterCallsDoNothing) {
  Detector d = open();
  Detector copy = d;  // copies share the detector
  EXPECT_EQ(log_.live(), 1);
  d.Feed(ramp(600, 1));
  EXPECT_TRUE(copy.Speaking());
  d.Close();
  d.Close();
  EXPECT_EQ(log_.live(), 0);
  EXPECT_EQ(log_.calls(), "accept 512;destroy;");
  EXPECT_FALSE(copy.Speaking());
  EXPECT_TRUE(copy.Feed(ramp(2000, 1)).empty());
  EXPECT_TRUE(copy.Flush().empty());
  copy.Reset();
  EXPECT_EQ(log_.calls(), "accept 512;destroy;");

  // Dropping the last copy without Close releases too.
  { Detector other = open(); }
  EXPECT_EQ(log_.live(), 0);
}

// A default Detector has no toolkit behind it, so every call returns nothing and changes nothing.
TEST(EmptyDetector, DoesNothing) {
  Detector d;
  std::vector<float> s(4000, 0.5f);
  EXPECT_TRUE(d.Feed(s).empty());
  EXPECT_TRUE(d.Flush().empty());
  EXPECT_FALSE(d.Speaking());
  d.Reset();
  d.Close();

  int resets = 0;
  Detector::Ops ops;
  ops.reset = [&] { resets++; };
  // Built from Ops with only reset set, it runs that one and treats the missing operations as
  // doing nothing.
  Detector partial(std::move(ops));
  partial.Reset();
  EXPECT_EQ(resets, 1);
  EXPECT_TRUE(partial.Feed(s).empty());
  EXPECT_FALSE(partial.Speaking());
}

// Each case must fail without leaving a detector alive; only the refused model reaches create, the
// other model files being stopped by the check and the library cases failing before any detector
// is made.
TEST_F(DetectorTest, OpenFailures) {
  const std::string dir = FAKE_VAD_DIR;
  const std::string otherVersion = std::string(FAKE_SHERPA_DIR) + "/libfake_sherpa_other_version.so";
  fs::create_directory(dir_ / "folder.onnx");
  // A FIFO in place of the model would block a plain read; the check reads only regular files, so
  // this case must fail at once.
  ASSERT_EQ(::mkfifo((dir_ / "fifo.onnx").c_str(), 0600), 0);
  std::ofstream(dir_ / "text.onnx") << "<html>not found</html>";
  const std::string refused = (dir_ / "refused.onnx").string();
  fs::copy_file(kSilero, refused);
  // Files rejected by the check and a null from create give the same message.
  auto notCreated = [&](const char* name) {
    return "vad: детектор не создался (модель " + (dir_ / name).string() + ")";
  };
  struct Case {
    std::string lib;
    std::string model;
    std::string want;  // the whole text, or its beginning when it ends with ": "
    bool reachesCreate;
  } cases[] = {
      {kFake, (dir_ / "missing.onnx").string(), notCreated("missing.onnx"), false},
      {kFake, (dir_ / "folder.onnx").string(), notCreated("folder.onnx"), false},
      {kFake, (dir_ / "fifo.onnx").string(), notCreated("fifo.onnx"), false},
      {kFake, (dir_ / "text.onnx").string(), notCreated("text.onnx"), false},
      {kFake, refused, "vad: детектор не создался (модель " + refused + ")", true},
      {dir + "/libfake_vad_toolkit_no_flush.so", model_,
       "vad: символ SherpaOnnxVoiceActivityDetectorFlush не найден: ", false},
      {otherVersion, model_,
       "vad: версия библиотеки \"1.14.0\" не совпадает с ожидаемой \"1.13.7\" — структуры расходятся, VAD выключен",
       false},
      {"/no/such/libsherpa-onnx-c-api.so", model_, "vad: библиотека не найдена (/no/such/libsherpa-onnx-c-api.so): ",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lib + " " + c.model);
    log_.clear();
    platform::SetSherpaLibOverride(c.lib);
    auto d = Open(dir_.string(), c.model, 800ms);
    ASSERT_FALSE(d);
    // Where the expected text ends with ": ", only the beginning of the message is compared.
    if (c.want.ends_with(": ")) {
      EXPECT_TRUE(d.error().message().starts_with(c.want)) << d.error().message();
    } else {
      EXPECT_EQ(d.error().message(), c.want);
    }
    // Whether create was called tells which step refused the case.
    EXPECT_EQ(log_.calls().starts_with("create"), c.reachesCreate) << log_.calls();
    EXPECT_EQ(log_.live(), 0);
  }
}

TEST(OpenSearch, FindsTheLibraryBesideTheExecutable) {
  // With no override set, Open searches for the library itself.
  platform::SetSherpaLibOverride("");
  // Kept loaded so that the toolkit's process-wide allocations are reported
  // against it.
  static void* keep = ::dlopen((std::string(RECH_BINARY_DIR) + "/lib/libsherpa-onnx-c-api.so").c_str(), RTLD_NOW);
  ASSERT_NE(keep, nullptr);
  // The library is found, so the nonexistent model is what fails, with the same message as a
  // refused create.
  auto d = Open("/no/such/models", "/no/such/models/silero_vad.onnx", 800ms);
  // The test's own build places the real library beside bin/, so the search
  // succeeds there; only an unknown model can fail it then.
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "vad: детектор не создался (модель /no/such/models/silero_vad.onnx)");
}

}  // namespace
}  // namespace vad

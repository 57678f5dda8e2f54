/*
 * Checks how the speech toolkit's shared library is found and opened. ResolveSherpaLibFrom tries
 * fixed places under the binary's folder, the models folder and the home folder, unless an
 * override is given; ResolveSherpaLib adds the process-wide override. SherpaLib::Open loads a
 * path, reads the library's version and refuses a mismatch, then hands out functions by name
 * through Symbol and Bind. Messages for a missing library end with a hint naming the setting that
 * picks it.
 */
#include "platform/sherpa_lib.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "base/testing/files.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// Every not-found message ends with this hint, so the tests compare whole texts.
const std::string kHint = "задайте RECH_DIARIZE_LIB (переменной окружения или ключом diarize.lib в .env.rechev)";
// RECH_BINARY_DIR comes from the build, so this names the library built alongside the tests.
const std::string kShipped = std::string(RECH_BINARY_DIR) + "/lib/libsherpa-onnx-c-api.so";

// Creates an empty file at rel in t (with its folders) and returns its path.
std::string touch(const base::testing::TempDir& t, const std::string& rel) {
  fs::path p = t / rel;
  fs::create_directories(p.parent_path());
  std::ofstream(p).put('x');
  return p.string();
}

TEST(ResolveSherpaLibFrom, SearchOrder) {
  base::testing::TempDir t;
  // Candidates hang off the parent of exe, as app/lib/rechevik and app/lib; the expected paths are
  // already normalised.
  const std::string exe = t / "app/bin";
  const std::string models = t / "models";
  const std::string home = t / "home";
  fs::create_directories(exe);
  const std::string installed = t / "app/lib/rechevik/libsherpa-onnx-c-api.so";
  const std::string besideExe = t / "app/lib/libsherpa-onnx-c-api.so";
  const std::string inModels = models + "/lib/libsherpa-onnx-c-api.so";
  const std::string inHome = home + "/opt/diarize/lib/libsherpa-onnx-c-api.so";

  // Nothing there yet: every candidate is named, in search order, normalised.
  auto none = ResolveSherpaLibFrom(exe, models, home, "");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "библиотека не найдена: проверены " + installed + ", " + besideExe + ", " + inModels + ", " + inHome + "; " + kHint);

  // Files are added from the lowest-ranked candidate up, so each new one must take over. This
  // proves the order: installed, beside the binary, models, home.
  touch(t, "home/opt/diarize/lib/libsherpa-onnx-c-api.so");
  EXPECT_EQ(ResolveSherpaLibFrom(exe, models, home, "").value_or(""), inHome);
  touch(t, "models/lib/libsherpa-onnx-c-api.so");
  EXPECT_EQ(ResolveSherpaLibFrom(exe, models, home, "").value_or(""), inModels);
  touch(t, "app/lib/libsherpa-onnx-c-api.so");
  EXPECT_EQ(ResolveSherpaLibFrom(exe, models, home, "").value_or(""), besideExe);
  touch(t, "app/lib/rechevik/libsherpa-onnx-c-api.so");
  EXPECT_EQ(ResolveSherpaLibFrom(exe, models, home, "").value_or(""), installed);

  // Unknown bases are skipped; an override wins unchecked.
  EXPECT_EQ(ResolveSherpaLibFrom("", "", home, "").value_or(""), inHome);
  // The override is returned even though no such file exists.
  EXPECT_EQ(ResolveSherpaLibFrom(exe, models, home, "/no/such/lib.so").value_or(""), "/no/such/lib.so");

  // With only a models folder known, the message lists only the one path that was tried.
  auto partial = ResolveSherpaLibFrom("", t / "empty", "", "");
  ASSERT_FALSE(partial);
  EXPECT_EQ(partial.error().message(), "библиотека не найдена: проверены " + t / "empty" +
                                           "/lib/libsherpa-onnx-c-api.so; " + kHint);

  // With no base at all, the message says that none is known instead of giving an empty list.
  auto unknown = ResolveSherpaLibFrom("", "", "", "");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(),
            "библиотека не найдена: ни каталог бинаря, ни каталог моделей, ни домашний каталог не определены; " +
                kHint);
}

TEST(ResolveSherpaLib, UsesTheProcessOverride) {
  // The override is process-wide, so it is set back to empty for the tests that follow.
  SetSherpaLibOverride("/configured/libsherpa.so");
  EXPECT_EQ(ResolveSherpaLib("").value_or(""), "/configured/libsherpa.so");
  SetSherpaLibOverride("");
  EXPECT_EQ(SherpaLibOverride(), "");
}

TEST(SherpaLib, ShippedLibraryOpensAndBindsByName) {
  // Kept loaded so that the toolkit's process-wide allocations are reported
  // against it.
  static void* keep = ::dlopen(kShipped.c_str(), RTLD_NOW);
  ASSERT_NE(keep, nullptr);
  // The second argument is appended to a refusal, as the version-mismatch case below shows with
  // its own text.
  auto lib = SherpaLib::Open(kShipped, "выключено");
  ASSERT_TRUE(lib) << lib.error().message();
  // Open accepts only version 1.13.7; another version is refused in the next test.
  EXPECT_EQ(lib->Version(), "1.13.7");
  void (*destroy)(const void*) = nullptr;
  // Bind returns an error value that is false on success, and fills the function pointer.
  EXPECT_FALSE(lib->Bind(destroy, "SherpaOnnxDestroyVoiceActivityDetector"));
  EXPECT_NE(destroy, nullptr);

  auto missing = lib->Symbol("SherpaOnnxNoSuchFunction");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("символ SherpaOnnxNoSuchFunction не найден: "))
      << missing.error().message();

  // Ownership moves; closing twice is harmless and lookups then fail cleanly.
  SherpaLib moved = std::move(*lib);
  EXPECT_FALSE(lib->IsOpen());
  EXPECT_TRUE(moved.IsOpen());
  moved.Close();
  moved.Close();
  EXPECT_FALSE(moved.Symbol("SherpaOnnxGetVersionStr"));
}

TEST(SherpaLib, RefusesWhatIsNotTheExpectedLibrary) {
  // FAKE_SHERPA_DIR holds two builds of the small library in fake_sherpa.c: one reporting 1.14.0,
  // and one without the version function.
  const std::string dir = FAKE_SHERPA_DIR;
  base::testing::TempDir t;
  // A one-byte file that the loader cannot open; it is reported as not found, with the loader's
  // reason appended.
  const std::string notElf = touch(t, "libsherpa-onnx-c-api.so");
  struct Case {
    std::string path;
    std::string message;  // the whole text, or its beginning when prefix is set
    bool prefix;
  } cases[] = {
      {dir + "/libfake_sherpa_other_version.so",
       "версия библиотеки \"1.14.0\" не совпадает с ожидаемой \"1.13.7\" — структуры расходятся, VAD выключен",
       false},
      {dir + "/libfake_sherpa_no_version.so", "символ SherpaOnnxGetVersionStr не найден: ", true},
      {"/no/such/dir/libsherpa-onnx-c-api.so", "библиотека не найдена (/no/such/dir/libsherpa-onnx-c-api.so): ",
       true},
      {notElf, "библиотека не найдена (" + notElf + "): ", true},
  };
  for (const auto& c : cases) {
    auto lib = SherpaLib::Open(c.path, "VAD выключен");
    ASSERT_FALSE(lib) << c.path;
    if (c.prefix) {
      EXPECT_TRUE(lib.error().message().starts_with(c.message)) << lib.error().message();
      // In prefix cases the message must be longer than the prefix, since the loader's reason
      // follows it.
      EXPECT_GT(lib.error().message().size(), c.message.size()) << "the loader's reason is missing";
    } else {
      EXPECT_EQ(lib.error().message(), c.message);
    }
  }
}

}  // namespace
}  // namespace platform

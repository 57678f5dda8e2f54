// A broken runtime path: the loader's own error, remembered for the life of
// the process. Alone in its binary because the runtime is set up only once.
#include <gmock/gmock.h>
#include <filesystem>
#include <gtest/gtest.h>

#include "asr/engine.h"
#include "asr/transcribe.h"
#include "base/testing/files.h"
#include "platform/base_dir.h"
#include "test_audio.h"

namespace asr {
namespace {

TEST(ORTLibrary, MissingLibraryErrorIsRemembered) {
  base::testing::TempDir dir;
  std::string lib = dir / "nowhere/libonnxruntime.so";
  SetORTLibOverride(lib);
  auto r = ResolveORTLib();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, lib);  // an override is taken as it is

  base::Error first = ensureORT();
  ASSERT_TRUE(first);
  EXPECT_THAT(first.message(), ::testing::HasSubstr(lib));
  EXPECT_THAT(first.message(), ::testing::HasSubstr("No such file or directory"));

  // Fixing the path later does not help this process.
  SetORTLibOverride(std::string(RECH_BINARY_DIR) + "/lib/libonnxruntime.so");
  auto segs = TranscribePCM(base::Context::Background(), PCM(16000), testing::ModelsDir());
  ASSERT_FALSE(segs.ok());
  EXPECT_EQ(segs.error(), first);
}

TEST(ORTLibrary, SearchCandidates) {
  base::testing::TempDir dir;
  auto none = resolveORTLibFrom("", "");
  EXPECT_EQ(none.error().message(),
            "рантайм onnxruntime не найден: ни каталог бинаря, ни домашний каталог не определены; задайте "
            "RECH_ORT_LIB (переменной окружения или ключом asr.ort_lib в .env.rechev)");
  auto notFound = resolveORTLibFrom(dir / "bin", dir.path());
  EXPECT_EQ(notFound.error().message(),
            "рантайм onnxruntime не найден: проверены " + dir / "lib/rechevik/libonnxruntime.so" + ", " +
                dir / "lib/libonnxruntime.so" + ", " + dir.path() +
                "/opt/gigaam-asr/lib/libonnxruntime.so; задайте RECH_ORT_LIB (переменной окружения "
                "или ключом asr.ort_lib в .env.rechev)");
  // Each candidate wins over the ones after it: the installed layout, the
  // build tree, the home folder.
  for (const char* rel : {"opt/gigaam-asr/lib", "lib", "lib/rechevik"}) {
    std::filesystem::create_directories(dir / rel);
    base::testing::WriteText(dir / (std::string(rel) + "/libonnxruntime.so"), "");
    EXPECT_EQ(*resolveORTLibFrom(dir / "bin", dir.path()), dir / (std::string(rel) + "/libonnxruntime.so"));
  }
}

}  // namespace
}  // namespace asr

namespace platform {
namespace {

TEST(BaseDir, ExecutableDirAndFirstExisting) {
  auto dir = ExecutableDir();
  ASSERT_TRUE(dir.ok()) << dir.error().message();
  EXPECT_EQ(*dir, std::filesystem::canonical(std::string(RECH_BINARY_DIR) + "/bin").string());
  base::testing::TempDir tmp;
  std::filesystem::create_directory(tmp / "d");
  EXPECT_EQ(FirstExisting({tmp / "x", tmp / "d", tmp.path()}), tmp / "d");  // a folder counts
  EXPECT_EQ(FirstExisting({tmp / "x"}), std::nullopt);
}

}  // namespace
}  // namespace platform

/*
 * Tests the models folder setting: an unset folder fails every check with one message, and both
 * model files must exist before the folder counts as available.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/testing/files.h"
#include "diarize/diarize.h"

namespace diarize {
namespace {

namespace fs = std::filesystem;

TEST(ModelsFolder, UnsetDirFailsEveryCheck) {
  // An empty setting leaves the folder unset.
  SetDir("");
  auto dir = ResolveDir();
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message(), "каталог моделей разметки голосов не задан");
  EXPECT_EQ(CheckModels().message(), "каталог моделей разметки голосов не задан");
  EXPECT_FALSE(Available());
}

TEST(ModelsFolder, BothFilesAreRequired) {
  base::testing::TempDir tmp("diarize-dir");
  const std::string dir = tmp.path();
  SetDir(dir);
  const std::string seg = dir + "/sherpa-onnx-pyannote-segmentation-3-0/model.onnx";
  const std::string emb = dir + "/3dspeaker_campplus.onnx";
  // The message lists both paths even when only one file is missing, as the second check shows.
  const std::string missing = "модели разметки голосов не найдены: проверены " + seg + ", " + emb;

  EXPECT_EQ(CheckModels().message(), missing);
  fs::create_directories(fs::path(seg).parent_path());
  std::ofstream(seg) << "x";
  EXPECT_EQ(CheckModels().message(), missing);
  EXPECT_FALSE(Available());
  std::ofstream(emb) << "x";
  EXPECT_TRUE(CheckModels().ok());
  EXPECT_TRUE(Available());
  EXPECT_EQ(*ResolveDir(), dir);

  // Unset again so that later tests do not see this temporary folder.
  SetDir("");
}

}  // namespace
}  // namespace diarize

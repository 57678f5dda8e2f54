/*
 * Tests the reading and checking of ONNX model metadata. It runs the test models in the
 * DIARIZE_MODELS folder, copies of their metadata with one key changed, and files that are not
 * models. It expects each bad case to fail its check, and checkModels to wrap a parse failure with
 * the model's path.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/testing/files.h"
#include "diarize/diarize.h"
#include "diarize/model_check.h"

namespace diarize {
namespace {

namespace fs = std::filesystem;

const std::string models = DIARIZE_MODELS;
const std::string segFile = models + "/" + segModelPath;
const std::string embFile = models + "/" + embModelPath;

TEST(ModelMetadata, TheSyntheticModelsPass) {
  auto seg = readModelMetadata(segFile);
  ASSERT_TRUE(seg) << seg.error().message();
  EXPECT_EQ((*seg)["num_classes"], "7");
  EXPECT_TRUE(checkSegmentationMetadata(*seg).ok()) << checkSegmentationMetadata(*seg).message();
  auto emb = readModelMetadata(embFile);
  ASSERT_TRUE(emb) << emb.error().message();
  EXPECT_EQ((*emb)["framework"], "3d-speaker");
  EXPECT_TRUE(checkEmbeddingMetadata(*emb).ok()) << checkEmbeddingMetadata(*emb).message();
  EXPECT_TRUE(checkModels(segFile, embFile).ok());
}

// Each case changes one key of a fresh copy of valid metadata, so any failure comes from that
// change alone.
TEST(ModelMetadata, WhatTheToolkitWouldDieOn) {
  const modelMetadata seg = *readModelMetadata(segFile);
  const modelMetadata emb = *readModelMetadata(embFile);
  struct change {
    bool segmentation;
    std::string key;
    std::string value;  // "-" removes the key
  };
  const std::vector<change> cases = {
      {true, "num_classes", "-"},
      {true, "window_size", "-"},
      {true, "receptive_field_shift", "0"},
      {true, "receptive_field_shift", "-270"},
      {true, "sample_rate", "8000"},
      {true, "sample_rate", "16k"},
      {true, "powerset_max_classes", "3"},
      {true, "num_classes", "8"},
      {true, "num_speakers", "0"},
      // Counts whose class arithmetic would overflow.
      {true, "num_speakers", "3037000500"},
      {true, "num_speakers", "9223372036854775807"},
      {true, "num_speakers", "65"},
      {false, "framework", "-"},
      {false, "framework", "nemo"},
      {false, "language", ""},
      {false, "output_dim", "-"},
      {false, "normalize_samples", "-"},
      {false, "sample_rate", "8000"},
      {false, "feature_normalize_type", "per-frame"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + "=" + c.value);
    modelMetadata m = c.segmentation ? seg : emb;
    if (c.value == "-") {
      m.erase(c.key);
    } else {
      m[c.key] = c.value;
    }
    // Only failure is asserted here, not the message.
    EXPECT_FALSE((c.segmentation ? checkSegmentationMetadata(m) : checkEmbeddingMetadata(m)).ok());
  }
  // The optional key in its one accepted form.
  modelMetadata m = emb;
  // The same copy with the key set to this value must pass.
  m["feature_normalize_type"] = "global-mean";
  EXPECT_TRUE(checkEmbeddingMetadata(m).ok());
}

TEST(ModelMetadata, FilesThatAreNotModels) {
  base::testing::TempDir tmp("diarize-onnx");
  const std::string dir = tmp.path();
  // The whole segmentation model is read so that its first half can serve as a truncated model.
  const std::string whole = base::testing::ReadText(segFile);

  const std::vector<std::pair<std::string, std::string>> files = {
      {"text", "hello world\n"},
      {"truncated", whole.substr(0, whole.size() / 2)},
      {"unfinished varint", std::string("\x08\xff", 2)},
  };
  for (const auto& [name, body] : files) {
    SCOPED_TRACE(name);
    const std::string path = dir + "/" + name;
    std::ofstream(path, std::ios::binary) << body;
    auto r = readModelMetadata(path);
    ASSERT_FALSE(r);
    // All three bodies give the same parse message; checkModels adds the prefix and the path.
    EXPECT_EQ(r.error().message(), "не модель ONNX");
    EXPECT_EQ(checkModels(path, embFile).message(),
              "диаризация: модель " + path + " не подходит: не модель ONNX");
  }
  // An empty file has no metadata at all, and a missing one is left to the
  // toolkit's own check.
  std::ofstream(dir + "/empty").close();
  // An empty file parses but has no keys, so the failure concerns a missing key rather than the
  // format.
  EXPECT_NE(checkModels(dir + "/empty", embFile).message().find("нет ключа"), std::string::npos);
  // A path with no file behind it passes this check.
  EXPECT_TRUE(checkModels(dir + "/missing", embFile).ok());
}

}  // namespace
}  // namespace diarize

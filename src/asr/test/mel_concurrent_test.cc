// Feature extraction from several threads at once, the first of them racing
// to build the shared tables; each call fans out over its own workers.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "asr/mel.h"

namespace asr {
namespace {

TEST(LogMelConcurrency, CallsRacingForTheTablesAgree) {
  std::vector<float> pcm(8000);
  for (size_t i = 0; i < pcm.size(); i++) pcm[i] = float(std::sin(0.05 * double(i)) * 0.3);
  std::vector<Features> out(4);
  std::vector<std::thread> th;
  for (auto& o : out) th.emplace_back([&pcm, &o] { o = *logMelV3(pcm); });
  for (auto& t : th) t.join();
  for (const auto& o : out) EXPECT_EQ(o, out[0]);
  EXPECT_EQ(out[0][0].size(), 49u);
}

}  // namespace
}  // namespace asr

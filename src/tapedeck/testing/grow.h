// Tracks that grow as a meeting's capture writes them: samples go through
// the real WAV writer in 100 ms blocks and each header is flushed every
// 2 s of audio, as the capture session flushes it. For tests of readers
// that follow a recording.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tapedeck/wav_writer.h"

namespace tapedeck::testing {

// The formats the capture writes: 16-bit mono for the microphone, 32-bit
// float stereo for the computer's sound.
inline const Format kMicFormat{16000, 1, 16, false};
inline const Format kMonitorFormat{16000, 2, 32, true};

struct GrowingTrack {
  std::string path;
  std::vector<float> samples;  // mono, -1..1; every channel gets them
  Format format;
};

// The bytes of mono samples in format f.
inline std::vector<uint8_t> EncodeFrames(const std::vector<float>& pcm, size_t first, size_t count, const Format& f) {
  std::vector<uint8_t> out;
  for (size_t i = first; i < first + count; i++) {
    float v = pcm[i];
    for (int c = 0; c < f.Channels; c++) {
      if (f.Float) {
        uint8_t b[4];
        std::memcpy(b, &v, 4);
        out.insert(out.end(), b, b + 4);
      } else {
        auto s = int16_t(std::lround(std::clamp(v, -1.0f, 1.0f) * 32767));
        out.push_back(uint8_t(s & 0xff));
        out.push_back(uint8_t((s >> 8) & 0xff));
      }
    }
  }
  return out;
}

// Writes every track block by block, all tracks side by side; between()
// runs after each round of blocks. The files are closed at the end.
inline void GrowTracks(std::vector<GrowingTrack> tracks, const std::function<void()>& between) {
  constexpr size_t block = 1600, flushEvery = 20;
  std::vector<std::unique_ptr<Writer>> writers;
  for (const auto& t : tracks) {
    auto w = wav::Create(t.path, t.format);
    ASSERT_TRUE(w) << w.error().message();
    writers.push_back(std::move(*w));
  }
  for (size_t b = 0;; b++) {
    bool any = false;
    for (size_t i = 0; i < tracks.size(); i++) {
      size_t at = b * block;
      if (at >= tracks[i].samples.size()) continue;
      any = true;
      size_t n = std::min(block, tracks[i].samples.size() - at);
      Frame fr;
      fr.Data = EncodeFrames(tracks[i].samples, at, n, tracks[i].format);
      fr.NumFrames = int64_t(n);
      ASSERT_FALSE(writers[i]->WriteFrame(fr));
      if ((b + 1) % flushEvery == 0) {
        ASSERT_FALSE(writers[i]->Flush());
      }
    }
    if (!any) break;
    between();
  }
  for (auto& w : writers) ASSERT_FALSE(w->Close());
}

}  // namespace tapedeck::testing

// Shared pieces of the capture benchmarks: audio blocks, the "× real time"
// counter and the memcpy reference a kernel is measured against.
#pragma once

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "tapedeck/source.h"

namespace tapedeck::testing {

// `frames` frames of a sine in format f, the same bytes in every run.
inline Frame SineBlock(const Format& f, int64_t frames) {
  Frame fr;
  fr.NumFrames = frames;
  fr.Data.resize(static_cast<size_t>(frames * f.BlockAlign()));
  const int ch = f.Channels;
  for (int64_t i = 0; i < frames; ++i)
    for (int c = 0; c < ch; ++c) {
      const double v = 0.3 * std::sin(0.01 * static_cast<double>(i) + c);
      const size_t at = static_cast<size_t>(i * ch + c);
      if (f.Float) {
        float x = static_cast<float>(v);
        std::memcpy(&fr.Data[at * 4], &x, 4);
      } else {
        int16_t x = static_cast<int16_t>(v * 32767);
        std::memcpy(&fr.Data[at * 2], &x, 2);
      }
    }
  return fr;
}

// Seconds of audio per second of CPU: the "multiple of real time".
inline void SetRealtime(benchmark::State& state, double audioSecondsPerIteration) {
  state.counters["x_realtime"] = benchmark::Counter(
      audioSecondsPerIteration * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// The reference for a kernel over one 10 ms block: copying the same block.
inline void MemcpyBlock(benchmark::State& state, const Format& f, int64_t frames) {
  Frame in = SineBlock(f, frames);
  std::vector<uint8_t> out(in.Data.size());
  for (auto _ : state) {
    std::memcpy(out.data(), in.Data.data(), in.Data.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(in.Data.size()));
  SetRealtime(state, 0.01);
}

}  // namespace tapedeck::testing

// The level meter: a 0..1 loudness value per frame, published into a shared
// cell that the live status display reads without taking any lock.
#pragma once

#include <atomic>
#include <bit>
#include <cstdint>
#include <memory>
#include <span>

#include "tapedeck/source.h"

namespace record {

// Holds the bit pattern of a double in 0..1.
using LevelCell = std::atomic<uint64_t>;

inline void StoreLevel(LevelCell& cell, double v) {
  cell.store(std::bit_cast<uint64_t>(v), std::memory_order_relaxed);
}
inline double LoadLevel(const LevelCell& cell) {
  return std::bit_cast<double>(cell.load(std::memory_order_relaxed));
}

// Maps an RMS amplitude (full scale 1) onto the 60 dB below full scale:
// -60 dBFS and quieter read 0, full scale 1, -30 dBFS 0.5; 0 and below 0.
double dbWindow(double rms);

// The level of interleaved samples, all channels pooled: 16-bit integers
// (scaled by 1/32768) or 32-bit floats. Other encodings, empty data and a
// trailing partial sample contribute nothing. `channels` does not matter.
double OfPCM(std::span<const uint8_t> data, int channels, int bitsPerSample, bool isFloat);

// Publishes OfPCM of every frame into `slot` (may be null) and passes the
// frame on. Format, Err and Close are the inner source's; Drops as for the
// muter.
std::shared_ptr<tapedeck::Source> NewWatcher(std::shared_ptr<tapedeck::Source> inner,
                                             std::shared_ptr<LevelCell> slot);

}  // namespace record

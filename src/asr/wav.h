// WAV input: 16-bit PCM or 32-bit float WAV files, mono or stereo, decoded
// whole into mono float samples in -1..1.
//
// Stateless; every call opens, reads and closes its own file, so any number
// of calls may run at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace asr {

// The rate every recognition, diarization and voice detection step expects.
inline constexpr int sampleRate = 16000;

using PCM = std::vector<float>;

// The end of a file reached before anything was read ("EOF"), and in the
// middle of a fixed-size record ("unexpected EOF").
extern const base::Error ErrEOF;
extern const base::Error ErrUnexpectedEOF;

struct WavData {
  PCM samples;
  int rate = 0;  // the fmt chunk's rate field, unchanged
};

// The large form of a WAV file (RF64, EBU Tech 3306), which a track takes
// once it passes 4 GiB: its 32-bit sizes hold 0xFFFFFFFF and the true ones
// are in the "ds64" chunk that comes first.
struct Large {
  bool known = false;      // a ds64 chunk was read
  uint64_t dataBytes = 0;  // its size of the data chunk
  // Takes the sizes from the body of an RF64 file's ds64 chunk.
  void read(std::span<const uint8_t> body);
  // The length of chunk `id` whose header declares `declared`.
  uint64_t length(std::string_view id, uint32_t declared) const;
};

// Reads a RIFF/WAVE file, or its large form RF64, at any rate.
//
// A track cut off by a crash reads whole: when the bytes after a data
// chunk's declared audio are not whole chunks running to the end of the
// file (the recorder's header lagged behind its audio), or the file ends
// before the declared audio (the header ran ahead of it), the audio is
// everything from the data chunk's start to the end of the file, in whole
// frames. Chunk identifiers in error texts are quoted.
base::Result<WavData> ReadPCM(const std::string& path);

// ReadPCM that also requires the recognition rate.
base::Result<PCM> readWAV(const std::string& path);

// Decodes the body of one data chunk. Accepts tag 1 with 16 bits and tag 3
// with 32 bits, one or two channels; stereo is folded with downmix.
base::Result<PCM> decodePCM(std::span<const uint8_t> data, int format, int channels, int bits);

// Folds interleaved stereo into mono frames (l + r) * 0.5; an odd trailing
// sample is dropped.
PCM downmix(std::span<const float> interleaved);

// A time position in seconds, as the whole seconds plus the remainder.
double seconds(std::chrono::nanoseconds d);

// The samples of pcm (at sampleRate) between two time positions, as a view
// into pcm; empty when the range is empty or outside the buffer.
std::span<const float> slicePCM(std::span<const float> pcm, std::chrono::nanoseconds start,
                                std::chrono::nanoseconds end);
// The same range of a track of n samples as (first index, count); (0, 0)
// when empty.
std::pair<size_t, size_t> sliceBounds(size_t n, std::chrono::nanoseconds start, std::chrono::nanoseconds end);

}  // namespace asr

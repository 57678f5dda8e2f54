// A WAV track read piece by piece: opening walks the chunk headers to find
// the audio without decoding it, and any range of frames is decoded from the
// file when asked for. A two-hour track is 460 MB of float samples; stages
// that need only a window of it (a 25 s recognition chunk, the level of one
// line) read just that window.
//
// Open succeeds and fails exactly where ReadPCM does, and every read gives
// the very samples ReadPCM would. A file whose layout the header walk does
// not vouch for is decoded whole with ReadPCM instead and served from memory,
// so the two can never disagree.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "asr/wav.h"
#include "base/result.h"
#include "base/unique_fd.h"

namespace asr {

class WavReader {
 public:
  // Opens path (errors as ReadPCM's). The file stays open until the reader
  // is dropped; reads may come from several threads at once.
  static base::Result<WavReader> Open(const std::string& path);

  // A track that is still being written: only the frames its header's data
  // size describes, never the bytes appended after them, and no decoding
  // of the whole file when the header cannot be trusted (an error
  // instead). Reads give the samples the finished file's reader gives for
  // the same frames.
  static base::Result<WavReader> OpenSynced(const std::string& path);

  // The number of mono frames ReadPCM would return.
  size_t frames() const { return frames_; }
  // The fmt chunk's rate field, unchanged.
  int rate() const { return rate_; }

  // Frames [first, first + count), cut to the track; empty beyond its end.
  base::Result<PCM> Read(size_t first, size_t count) const;
  // The whole track, decoded a block at a time: the file's bytes are never
  // held whole beside the samples.
  base::Result<PCM> ReadAll() const;

  // Whether reads go to the file (false when the track was decoded whole
  // at opening because the header walk could not vouch for its layout).
  bool piecewise() const { return fd_.valid(); }

 private:
  WavReader() = default;
  // Reads go to fd from now on.
  void take(base::UniqueFd fd, uint64_t dataOffset, uint64_t dataBytes, int format, int channels, int bits, int rate);

  std::string path_;
  base::UniqueFd fd_;
  std::shared_ptr<const PCM> whole_;  // when not piecewise
  uint64_t dataOffset_ = 0;
  int format_ = 0, channels_ = 0, bits_ = 0;
  size_t frameBytes_ = 0;
  size_t frames_ = 0;
  int rate_ = 0;
};

// ReadPCM that also requires the recognition rate, as readWAV, keeping the
// track on disk.
base::Result<WavReader> openWAV(const std::string& path);

}  // namespace asr

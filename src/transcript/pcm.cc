// Cutting a track into diarization turns for a turn-wise recogniser.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "asr/wav.h"
#include "transcript/process.h"

namespace transcript {
namespace {

// Seconds to nanoseconds, truncated; clamped so that absurd values stay
// defined.
std::chrono::nanoseconds toSpan(double secs) {
  double ns = secs * 1e9;
  // NaN fails this comparison too, so it lands at the low end with hugely negative values; both
  // results stay inside int64_t.
  if (!(ns > -9.2e18)) return std::chrono::nanoseconds(INT64_MIN + 1);
  if (ns >= 9.2e18) return std::chrono::nanoseconds(INT64_MAX);
  return std::chrono::nanoseconds(int64_t(ns));
}

// floor(x) as an index into n samples, clamped to 0..n.
size_t indexAt(double x, size_t n) {
  // Negative and NaN positions give 0.
  if (!(x > 0)) return 0;
  if (x >= double(n)) return n;
  return size_t(std::floor(x));
}

}  // namespace

std::vector<asr::Turn> toASRTurns(const std::vector<diarize::Turn>& turns) {
  std::vector<asr::Turn> out;
  out.reserve(turns.size());
  for (const auto& t : turns) out.push_back({toSpan(t.Start), toSpan(t.End), t.Speaker});
  return out;
}

std::pair<size_t, size_t> cutBounds(size_t n, int sr, const diarize::Turn& t) {
  if (sr < 1) return {0, 0};
  size_t first = indexAt(double(sr) * t.Start, n);
  size_t last = indexAt(double(sr) * t.End, n);
  // An end at or before the start, or a turn wholly past the track (both indexes clamp to n),
  // gives the empty cut.
  if (first >= last) return {0, 0};
  return {first, last - first};
}

std::span<const float> cutPCM(std::span<const float> pcm, int sr, const diarize::Turn& t) {
  auto [first, count] = cutBounds(pcm.size(), sr, t);
  if (count == 0) return {};
  return pcm.subspan(first, count);
}

std::vector<size_t> splitSizes(size_t cut, int sr) {
  // An empty cut still yields one piece, of size 0.
  if (cut == 0) return {0};
  std::vector<size_t> sizes;
  // Pieces are 25 seconds long: at 16000 Hz a cut of 1,000,000 samples gives 400000, 400000 and
  // 200000.
  size_t size = size_t(std::max(sr, 1)) * 25;
  for (size_t at = 0; at < cut; at += size) sizes.push_back(std::min(size, cut - at));
  return sizes;
}

std::vector<std::span<const float>> splitPCM(std::span<const float> cut, int sr) {
  std::vector<std::span<const float>> pieces;
  size_t at = 0;
  for (size_t size : splitSizes(cut.size(), sr)) {
    pieces.push_back(cut.subspan(at, size));
    at += size;
  }
  return pieces;
}

void stampTurn(std::vector<asr::Segment>& segs, const diarize::Turn& t, size_t before, int sr) {
  // The piece's offset on the track: a turn starting at 10 s, third piece at 16000 Hz (before =
  // 800000), starts at 10 + 50 = 60 s.
  auto off = toSpan(t.Start + double(before) / double(std::max(sr, 1)));
  for (auto& s : segs) {
    s.Start += off;
    s.End += off;
    s.Speaker = t.Speaker;
  }
}

}  // namespace transcript

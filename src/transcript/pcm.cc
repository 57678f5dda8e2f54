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
  if (!(ns > -9.2e18)) return std::chrono::nanoseconds(INT64_MIN + 1);
  if (ns >= 9.2e18) return std::chrono::nanoseconds(INT64_MAX);
  return std::chrono::nanoseconds(int64_t(ns));
}

// floor(x) as an index into n samples, clamped to 0..n.
size_t indexAt(double x, size_t n) {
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

std::span<const float> cutPCM(std::span<const float> pcm, int sr, const diarize::Turn& t) {
  if (sr < 1) return {};
  size_t first = indexAt(double(sr) * t.Start, pcm.size());
  size_t last = indexAt(double(sr) * t.End, pcm.size());
  if (first >= last) return {};
  return pcm.subspan(first, last - first);
}

std::vector<std::span<const float>> splitPCM(std::span<const float> cut, int sr) {
  std::vector<std::span<const float>> pieces;
  if (cut.empty()) return {cut};
  size_t size = size_t(std::max(sr, 1)) * 25;
  for (size_t at = 0; at < cut.size(); at += size) pieces.push_back(cut.subspan(at, std::min(size, cut.size() - at)));
  return pieces;
}

void stampTurn(std::vector<asr::Segment>& segs, const diarize::Turn& t, size_t before, int sr) {
  auto off = toSpan(t.Start + double(before) / double(std::max(sr, 1)));
  for (auto& s : segs) {
    s.Start += off;
    s.End += off;
    s.Speaker = t.Speaker;
  }
}

}  // namespace transcript

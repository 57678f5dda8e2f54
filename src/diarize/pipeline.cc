#include "diarize/pipeline.h"

#include <algorithm>
#include <numeric>

#include "diarize/cluster.h"

namespace diarize {
namespace {

// The toolkit's arithmetic is single precision throughout; the casts below
// keep each step in float where it is, so that rounding (which matters
// once sample numbers pass 2^24, about 17.5 minutes) comes out the same.

// First frame of window i on the track's frame axis.
int firstFrame(int i, const Geometry& g) {
  float f = static_cast<float>(i) * static_cast<float>(g.windowShift);
  f = f / static_cast<float>(g.fieldShift);
  return static_cast<int>(static_cast<double>(f) + 0.5);
}

// Frames on the track's axis covered by n windows.
int trackFrames(int windows, const Geometry& g) {
  return (g.windowSize + (windows - 1) * g.windowShift) / g.fieldShift + 1;
}

bool hasPaddedTail(size_t samples, const Geometry& g) {
  // For a track no longer than a window the remainder is not positive: the
  // single window counts as whole.
  const long long rest = static_cast<long long>(samples) - g.windowSize;
  return rest % g.windowShift > 0;
}

// One speaker's stretch in seconds, as the toolkit keeps it.
struct segment {
  float start, end;
  int speaker;
};

// Turns of a frames × columns 0/1 matrix (row-major).
std::vector<Turn> turnsOf(const std::vector<int32_t>& labels, int frames, int columns, const Geometry& g) {
  const float scale = static_cast<float>(g.fieldShift) / static_cast<float>(g.sampleRate);
  const float offset = static_cast<float>(0.5 * g.fieldSize / g.sampleRate);
  std::vector<segment> kept;
  for (int s = 0; s < columns; s++) {
    auto at = [&](int f) { return labels[size_t(f) * size_t(columns) + size_t(s)]; };
    std::vector<segment> runs;
    bool on = at(0) > 0;
    int from = on ? 0 : -1;
    for (int f = 1; f < frames; f++) {
      if (on) {
        if (at(f) == 0) {
          runs.push_back({static_cast<float>(from) * scale + offset, static_cast<float>(f) * scale + offset, s});
          on = false;
        }
      } else if (at(f) == 1) {
        on = true;
        from = f;
      }
    }
    if (on) {
      runs.push_back({static_cast<float>(from) * scale + offset, static_cast<float>(frames - 1) * scale + offset, s});
    }
    // Gaps up to minDurationOff close; runs are in time order, so one pass
    // merges what the toolkit's repeated passes do.
    std::vector<segment> merged;
    for (const segment& r : runs) {
      if (!merged.empty() && merged.back().end < r.start && merged.back().end + minDurationOff >= r.start) {
        merged.back().end = r.end;
      } else {
        merged.push_back(r);
      }
    }
    for (const segment& m : merged) {
      if (m.end - m.start > minDurationOn) kept.push_back(m);
    }
  }
  std::sort(kept.begin(), kept.end(), [](const segment& a, const segment& b) {
    return a.start < b.start || (a.start == b.start && a.speaker < b.speaker);
  });
  std::vector<Turn> turns;
  turns.reserve(kept.size());
  for (const segment& k : kept) turns.push_back({double(k.start), double(k.end), k.speaker});
  return turns;
}

// The k highest columns of a row, the toolkit's way (its sort, its ties).
std::vector<int32_t> topColumns(const int32_t* row, int columns, int k) {
  std::vector<int32_t> idx(static_cast<size_t>(columns));
  std::iota(idx.begin(), idx.end(), 0);
  std::sort(idx.begin(), idx.end(), [row](int32_t a, int32_t b) { return row[a] > row[b]; });
  idx.resize(static_cast<size_t>(std::min(columns, k)));
  return idx;
}

}  // namespace

std::vector<WindowSpan> PlanWindows(size_t samples, const Geometry& g) {
  std::vector<WindowSpan> out;
  if (samples == 0) return out;
  const size_t W = size_t(g.windowSize), S = size_t(g.windowShift);
  if (samples <= W) return {{0, 0, samples}};
  const size_t whole = (samples - W) / S + 1;
  for (size_t i = 0; i < whole; i++) out.push_back({static_cast<int>(i), i * S, W});
  if ((samples - W) % S > 0) out.push_back({static_cast<int>(whole), whole * S, samples - whole * S});
  return out;
}

std::vector<WindowSpan> SettledWindows(size_t samples, const Geometry& g) {
  std::vector<WindowSpan> out;
  for (const WindowSpan& w : PlanWindows(samples, g)) {
    if (w.count == size_t(g.windowSize)) out.push_back(w);
  }
  return out;
}

std::vector<uint8_t> decodePowerset(std::span<const float> scores, int frames, const Geometry& g) {
  // Class 0 is silence, then each speaker alone, then each pair.
  std::vector<std::vector<uint8_t>> mapping(size_t(g.classes), std::vector<uint8_t>(size_t(g.speakers), 0));
  size_t k = 1;
  for (int size = 1; size <= g.powersetMax; size++) {
    if (size == 1) {
      for (int j = 0; j < g.speakers && k < mapping.size(); j++, k++) mapping[k][size_t(j)] = 1;
    } else {
      for (int j = 0; j < g.speakers; j++) {
        for (int m = j + 1; m < g.speakers && k < mapping.size(); m++, k++) {
          mapping[k][size_t(j)] = 1;
          mapping[k][size_t(m)] = 1;
        }
      }
    }
  }
  std::vector<uint8_t> active(size_t(frames) * size_t(g.speakers), 0);
  for (int f = 0; f < frames; f++) {
    const float* row = scores.data() + size_t(f) * size_t(g.classes);
    int best = 0;
    for (int c = 1; c < g.classes; c++) {
      if (row[c] > row[best]) best = c;
    }
    std::copy(mapping[size_t(best)].begin(), mapping[size_t(best)].end(),
              active.begin() + std::ptrdiff_t(size_t(f) * size_t(g.speakers)));
  }
  return active;
}

std::vector<SpeakerRanges> embeddingRanges(const std::vector<uint8_t>& active, int frames, int windowIndex,
                                           const Geometry& g) {
  const int S = g.speakers;
  // Frames where more than one speaker talks tell nobody's voice.
  std::vector<uint8_t> alone(active.size(), 0);
  for (int f = 0; f < frames; f++) {
    int n = 0;
    for (int s = 0; s < S; s++) n += active[size_t(f * S + s)];
    if (n < 2) {
      for (int s = 0; s < S; s++) alone[size_t(f * S + s)] = active[size_t(f * S + s)];
    }
  }
  const int32_t offset = windowIndex * g.windowShift;
  auto sampleAt = [&](int frame) {
    float x = static_cast<float>(frame) / static_cast<float>(frames);
    x = x * static_cast<float>(g.windowSize);
    x = x + static_cast<float>(offset);
    return static_cast<int32_t>(x);
  };
  std::vector<SpeakerRanges> out;
  for (int s = 0; s < S; s++) {
    int total = 0;
    for (int f = 0; f < frames; f++) total += alone[size_t(f * S + s)];
    if (total < minEmbeddingFrames) continue;
    SpeakerRanges r{s, {}};
    bool on = false;
    int from = 0;
    for (int f = 0; f < frames; f++) {
      if (alone[size_t(f * S + s)] != 0) {
        if (!on) {
          on = true;
          from = f;
        }
      } else if (on) {
        on = false;
        r.ranges.emplace_back(sampleAt(from), sampleAt(f));
      }
    }
    // A run to the window's end stops at its last frame's start.
    if (on) r.ranges.emplace_back(sampleAt(from), sampleAt(frames - 1));
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<Turn> AssembleTurns(const std::vector<WindowResult>& windows, size_t samples, int speakers,
                                const Geometry& g) {
  if (windows.empty()) return {};
  const int S = g.speakers;
  if (windows.size() == 1) {
    // One window: its local speakers are the speakers, overlaps and all.
    const WindowResult& w = windows[0];
    std::vector<int32_t> labels(w.active.begin(), w.active.end());
    return turnsOf(labels, w.frames, S, g);
  }

  const int chunks = static_cast<int>(windows.size());
  const int frames = trackFrames(chunks, g);

  // How many speakers talk in each frame: the rounded mean over the windows
  // that cover it.
  std::vector<float> count(size_t(frames), 0), weight(size_t(frames), 0);
  for (int i = 0; i < chunks; i++) {
    const int first = firstFrame(i, g);
    const WindowResult& w = windows[size_t(i)];
    for (int f = 0; f < w.frames && first + f < frames; f++) {
      int n = 0;
      for (int s = 0; s < S; s++) n += w.active[size_t(f * S + s)];
      count[size_t(first + f)] += static_cast<float>(n);
      weight[size_t(first + f)] += 1;
    }
  }
  std::vector<int32_t> perFrame(static_cast<size_t>(frames));
  int32_t most = 0;
  for (size_t f = 0; f < perFrame.size(); f++) {
    perFrame[f] = static_cast<int32_t>(count[f] / (weight[f] + 1e-12f) + 0.5f);
    most = std::max(most, perFrame[f]);
  }
  if (most == 0) return {};

  // Every embedding of the track, in window then speaker order.
  std::vector<std::pair<int, int>> owners;  // (window, local speaker)
  std::vector<float> rows;
  int dim = 0;
  for (int i = 0; i < chunks; i++) {
    for (const LocalEmbedding& e : windows[size_t(i)].embeddings) {
      if (dim == 0) dim = static_cast<int>(e.vector.size());
      if (static_cast<int>(e.vector.size()) != dim) continue;
      owners.emplace_back(i, e.speaker);
      rows.insert(rows.end(), e.vector.begin(), e.vector.end());
    }
  }
  const int n = static_cast<int>(owners.size());
  std::vector<int> cluster = ClusterEmbeddings(rows, n, dim, speakers >= 1 ? speakers : -1, clusterThreshold);
  if (cluster.empty()) return {};
  const int clusters = *std::max_element(cluster.begin(), cluster.end()) + 1;

  // Each window's local speakers counted under their clusters, summed per
  // frame of the track; local speakers without an embedding count nowhere.
  std::vector<std::vector<int>> toCluster(size_t(chunks), std::vector<int>(size_t(S), -1));
  for (int k = 0; k < n; k++) toCluster[size_t(owners[size_t(k)].first)][size_t(owners[size_t(k)].second)] = cluster[size_t(k)];
  // Two local speakers of one window in one cluster give it one vote.
  std::vector<int32_t> votes(size_t(frames) * size_t(clusters), 0);
  std::vector<uint8_t> voted(static_cast<size_t>(clusters));
  for (int i = 0; i < chunks; i++) {
    const int first = firstFrame(i, g);
    const WindowResult& w = windows[size_t(i)];
    for (int f = 0; f < w.frames && first + f < frames; f++) {
      std::fill(voted.begin(), voted.end(), 0);
      for (int s = 0; s < S; s++) {
        const int c = toCluster[size_t(i)][size_t(s)];
        if (c >= 0 && w.active[size_t(f * S + s)] == 1) voted[size_t(c)] = 1;
      }
      for (int c = 0; c < clusters; c++) votes[size_t(first + f) * size_t(clusters) + size_t(c)] += voted[size_t(c)];
    }
  }
  int rowsKept = frames;
  if (hasPaddedTail(samples, g)) rowsKept = std::min(frames, static_cast<int>(samples / size_t(g.fieldShift)) + 1);

  // In each frame the clusters with the most votes, as many as speak there.
  std::vector<int32_t> labels(size_t(rowsKept) * size_t(clusters), 0);
  for (int f = 0; f < rowsKept; f++) {
    const int k = perFrame[size_t(f)];
    if (k == 0) continue;
    for (int32_t c : topColumns(&votes[size_t(f) * size_t(clusters)], clusters, k)) {
      labels[size_t(f) * size_t(clusters) + size_t(c)] = 1;
    }
  }
  return turnsOf(labels, rowsKept, clusters, g);
}

}  // namespace diarize

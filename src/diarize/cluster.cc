/*
 * Clusters speaker embeddings by complete linkage and labels each row. ClusterEmbeddings
 * normalises the rows in place and fills the condensed 1 − cosine matrix. completeLinkage then
 * overwrites that matrix while it merges and returns the merges sorted by height. cutAtHeight
 * turns a threshold into a cluster count; cutToCount replays the first merges through
 * labelsAfter's union-find.
 */
#include "diarize/cluster.h"

#include <Eigen/Dense>
#include <algorithm>
#include <cstdint>
#include <numeric>

namespace diarize {
namespace {

// Index of pair (r, c), r < c, in the condensed matrix of n rows.
inline size_t pairAt(size_t n, size_t r, size_t c) { return ((2 * n - 3 - r) * r >> 1) + c - 1; }

// The rows still unmerged, in increasing order; removal in O(1).
class activeRows {
 public:
  // Both arrays hold n + 1 entries so that n serves as the end marker: loops over active rows stop
  // at i < n.
  explicit activeRows(int n) : next(size_t(n) + 1), prev(size_t(n) + 1) {
    for (int i = 0; i < n; i++) {
      prev[size_t(i) + 1] = i;
      next[size_t(i)] = i + 1;
    }
  }
  // Removing the first row only advances first; prev of the new first is never read, since only
  // rows after first are unlinked through prev.
  void remove(int i) {
    if (i == first) {
      first = next[size_t(i)];
    } else {
      next[size_t(prev[size_t(i)])] = next[size_t(i)];
      prev[size_t(next[size_t(i)])] = prev[size_t(i)];
    }
    next[size_t(i)] = 0;
  }
  int first = 0;
  std::vector<int> next, prev;
};

// Replays the first count merges with path-halving union-find, then numbers roots in order of
// their lowest row; n = 3 with merge (0, 2) gives 0, 1, 0.
std::vector<int> labelsAfter(int n, const std::vector<ClusterMerge>& merges, size_t count) {
  std::vector<int> parent(static_cast<size_t>(n));
  std::iota(parent.begin(), parent.end(), 0);
  auto root = [&](int i) {
    while (parent[size_t(i)] != i) i = parent[size_t(i)] = parent[size_t(parent[size_t(i)])];
    return i;
  };
  for (size_t m = 0; m < count && m < merges.size(); m++) {
    parent[size_t(root(merges[m].a))] = root(merges[m].b);
  }
  std::vector<int> labels(static_cast<size_t>(n));
  std::vector<int> named(static_cast<size_t>(n), -1);
  int next = 0;
  for (int i = 0; i < n; i++) {
    int& l = named[size_t(root(i))];
    if (l < 0) l = next++;
    labels[size_t(i)] = l;
  }
  return labels;
}

}  // namespace

std::vector<ClusterMerge> completeLinkage(int n, std::vector<double>& dist) {
  std::vector<ClusterMerge> merges;
  if (n < 2) return merges;
  merges.reserve(size_t(n) - 1);
  const size_t N = size_t(n);
  auto D = [&](int r, int c) -> double& { return dist[pairAt(N, size_t(r), size_t(c))]; };
  activeRows active(n);
  std::vector<int> chain(N + 1);
  int tip = 0;
  for (int step = 0; step < n - 1; step++) {
    int a, b;
    double low;
    // With the chain too short to reuse, it restarts at the first active row and its nearest
    // neighbour; strict < keeps the earlier row on ties.
    if (tip <= 3) {
      chain[0] = a = active.first;
      tip = 1;
      b = active.next[size_t(a)];
      low = D(a, b);
      for (int i = active.next[size_t(b)]; i < n; i = active.next[size_t(i)]) {
        if (D(a, i) < low) {
          low = D(a, i);
          b = i;
        }
      }
    } else {
      // The merged pair sat at the chain's last two entries; stepping back three resumes the walk
      // at the row before them.
      tip -= 3;
      a = chain[size_t(tip) - 1];
      b = chain[size_t(tip)];
      low = a < b ? D(a, b) : D(b, a);
    }
    // Walk to the nearest neighbour until two rows are each other's.
    do {
      chain[size_t(tip)] = b;
      for (int i = active.first; i < b; i = active.next[size_t(i)]) {
        if (D(i, b) < low) {
          low = D(i, b);
          a = i;
        }
      }
      for (int i = active.next[size_t(b)]; i < n; i = active.next[size_t(i)]) {
        if (D(b, i) < low) {
          low = D(b, i);
          a = i;
        }
      }
      b = a;
      a = chain[size_t(tip++)];
    } while (b != chain[size_t(tip) - 2]);

    merges.push_back({a, b, low});
    // The merged cluster keeps the higher row b; the three loops differ only in ordering the pair
    // as the condensed index needs (smaller row first).
    if (a > b) std::swap(a, b);
    active.remove(a);
    // The merged cluster lives on in row b; its distance to any other is
    // the larger of its parts'.
    int i = active.first;
    for (; i < a; i = active.next[size_t(i)]) D(i, b) = std::max(D(i, b), D(i, a));
    for (; i < b; i = active.next[size_t(i)]) D(i, b) = std::max(D(i, b), D(a, i));
    for (i = active.next[size_t(b)]; i < n; i = active.next[size_t(i)]) D(b, i) = std::max(D(b, i), D(a, i));
  }
  // Stable, so merges of equal height keep the order they were found in.
  std::stable_sort(merges.begin(), merges.end(),
                   [](const ClusterMerge& x, const ClusterMerge& y) { return x.height < y.height; });
  return merges;
}

std::vector<int> cutToCount(int n, const std::vector<ClusterMerge>& merges, int k) {
  // n = 5, k = 2 applies 3 merges; k = 1 or k > n labels every row 0.
  if (k > n || k < 2) return std::vector<int>(static_cast<size_t>(std::max(n, 0)), 0);
  return labelsAfter(n, merges, size_t(n - k));
}

std::vector<int> cutAtHeight(int n, const std::vector<ClusterMerge>& merges, double threshold) {
  size_t below = 0;
  while (below < merges.size() && merges[below].height < threshold) below++;
  return cutToCount(n, merges, n - static_cast<int>(below));
}

std::vector<int> ClusterEmbeddings(std::vector<float>& rows, int n, int dim, int clusters, float threshold) {
  if (n <= 0) return {};
  // A single row is labelled without reading or normalising rows.
  if (n == 1) return {0};
  // Eigen's own reductions, in the order the toolkit sums: the normalised
  // rows and the products must come out bit for bit the same.
  using matrix = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
  Eigen::Map<matrix> m(rows.data(), n, dim);
  m.rowwise().normalize();
  std::vector<double> dist(size_t(n) * size_t(n - 1) / 2);
  size_t k = 0;
  for (int i = 0; i < n; i++) {
    auto v = m.row(i);
    for (int j = i + 1; j < n; j++) {
      double d = 1 - static_cast<double>(v.dot(m.row(j)));
      // Rounding can push 1 − cosine slightly below zero for near-identical rows.
      if (d < 0) d = 0;
      dist[k++] = d;
    }
  }
  auto merges = completeLinkage(n, dist);
  if (clusters > 0) return cutToCount(n, merges, clusters);
  return cutAtHeight(n, merges, static_cast<double>(threshold));
}

}  // namespace diarize

// Complete-linkage clustering of speaker embeddings, with the toolkit's own
// arithmetic and tie-breaking, so that the same embeddings fall into the
// same clusters under the same numbers as in the toolkit's whole-file run.
//
// Rows are L2-normalised in single precision, distances are 1 − cosine in
// double (never below zero), the hierarchy is built by the nearest-neighbour
// chain and the merges are ordered by height, earlier first among equals.
// Clusters are numbered in the order of their first member.
#pragma once

#include <cstddef>
#include <vector>

namespace diarize {

struct ClusterMerge {
  int a = 0, b = 0;  // a row of each of the two clusters merged
  double height = 0;
};

// The merges of the complete-linkage hierarchy over the condensed distance
// matrix dist (row-major upper triangle without the diagonal, n rows),
// ordered by height. dist is used as scratch space.
std::vector<ClusterMerge> completeLinkage(int n, std::vector<double>& dist);

// A label per row after the first n − k merges; every row gets 0 when k is
// below 2 or above n.
std::vector<int> cutToCount(int n, const std::vector<ClusterMerge>& merges, int k);

// A label per row after every merge lower than threshold.
std::vector<int> cutAtHeight(int n, const std::vector<ClusterMerge>& merges, double threshold);

// Clusters rows × dim embeddings (normalised in place): into `clusters`
// clusters when it is positive, else at the distance threshold.
std::vector<int> ClusterEmbeddings(std::vector<float>& rows, int n, int dim, int clusters, float threshold);

}  // namespace diarize

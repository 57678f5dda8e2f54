// The figures the dictation benchmarks print: nearest-rank percentiles of
// their timings, one table row each.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

namespace app::bench {

inline double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  size_t rank = static_cast<size_t>(std::ceil(p * double(v.size())));
  return v[std::max<size_t>(rank, 1) - 1];
}

// The header, then Row for each timing (milliseconds).
inline void Header(int width) { std::printf("%-*s %10s %10s\n", width, "", "median ms", "p95 ms"); }
inline void Row(int width, const char* name, const std::vector<double>& v) {
  std::printf("%-*s %10.1f %10.1f\n", width, name, Percentile(v, 0.5), Percentile(v, 0.95));
}

}  // namespace app::bench

// The figures the dictation benchmarks print: nearest-rank percentiles of
// their timings, one table row each; and what they read around them.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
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

// The one-minute load average, as /proc/loadavg gives it.
inline std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one;
  in >> one;
  return one;
}

// The recognition times (ms) the program has logged with
// RECH_DICTATION_TIMES, in order.
inline std::vector<double> RecognitionTimes(const std::string& log) {
  std::vector<double> out;
  const std::string mark = "диктовка: распознавание ";
  for (size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1)) {
    out.push_back(std::atof(log.c_str() + at + mark.size()));
  }
  return out;
}

// Key-up → text in the target over the rounds of a benchmark, split into
// the recognition the program logged and everything else.
struct KeyUpRounds {
  std::vector<double> total, recognition, rest;

  // Round i (0 warms up and is not counted) took `ms` from key-up to the
  // text; `log` is the program's. false when it logged no time for the
  // round's recognition.
  bool Add(int i, double ms, const std::string& log) {
    const std::vector<double> rec = RecognitionTimes(log);
    if (rec.size() != static_cast<size_t>(i + 1)) return false;
    if (i > 0) {
      total.push_back(ms);
      recognition.push_back(rec.back());
      rest.push_back(ms - rec.back());
    }
    return true;
  }

  void Print(int rounds, const std::string& loadBefore) const {
    std::printf("small models, %d holds of a 5 s phrase; load average %s before, %s after\n", rounds,
                loadBefore.c_str(), LoadAverage().c_str());
    Header(32);
    Row(32, "key-up -> text in the target", total);
    Row(32, "  recognition", recognition);
    Row(32, "  everything else", rest);
  }
};

}  // namespace app::bench

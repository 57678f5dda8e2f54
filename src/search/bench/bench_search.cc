// Search over an archive of one-hour meetings: the index against a plain
// scan of the same folders, for a query and for building the index from
// nothing. RECH_BENCH_MEETINGS sets the archive's size (default 1000);
// RECH_BENCH_DIR keeps the generated archive there for the next run.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include <fmt/format.h>

#include "search/index.h"
#include "transcript/dialogue.h"

namespace {

namespace fs = std::filesystem;

// A vocabulary of made-up Russian-looking words, used with Zipf-like
// frequencies so that some words are everywhere and most are rare.
std::vector<std::string> vocabulary(std::mt19937& rng, size_t n) {
  static const char* syllables[] = {"ба", "ве", "го", "ду", "жи", "за", "ки", "ло", "ма", "не", "по", "ру",
                                    "са", "ти", "фу", "хо", "це", "чи", "ша", "ёр", "юн", "як", "ми", "ле"};
  std::uniform_int_distribution<int> len(2, 4), syl(0, std::size(syllables) - 1);
  std::vector<std::string> words;
  while (words.size() < n) {
    std::string w;
    for (int i = len(rng); i > 0; --i) w += syllables[syl(rng)];
    words.push_back(std::move(w));
  }
  return words;
}

struct Archive {
  std::string tmp;
  std::string root;
  std::vector<std::string> words;
  size_t meetings = 0;

  bool keep = false;

  Archive() {
    const char* env = ::getenv("RECH_BENCH_MEETINGS");
    meetings = env ? std::stoul(env) : 1000;
    if (const char* dir = ::getenv("RECH_BENCH_DIR")) {
      tmp = dir;
      keep = true;
    } else {
      std::string tmpl = (fs::temp_directory_path() / "rech-search-bench-XXXXXX").string();
      tmp = ::mkdtemp(tmpl.data());
    }
    root = tmp + "/records";
    std::mt19937 rng(42);
    words = vocabulary(rng, 20000);
    if (keep && fs::exists(root)) return;  // made by an earlier run with the same seed
    // Zipf: word i with weight 1 / (i + 1).
    std::vector<double> weights(words.size());
    for (size_t i = 0; i < weights.size(); ++i) weights[i] = 1.0 / double(i + 1);
    std::discrete_distribution<size_t> pick(weights.begin(), weights.end());
    std::uniform_int_distribution<int> rowWords(5, 25), speaker(0, 2);
    for (size_t m = 0; m < meetings; ++m) {
      std::string name = fmt::format("2026-{:02d}-{:02d}_{:02d}-00_{:04x}", 1 + m / 300 % 12, 1 + m / 12 % 28, m % 24, m);
      fs::create_directories(root + "/" + name + "/out");
      // One hour at about 150 words a minute.
      std::vector<transcript::replica> rows;
      double t = 0;
      for (size_t total = 0; total < 9000;) {
        int n = rowWords(rng);
        std::string text;
        for (int i = 0; i < n; ++i) text += (i ? " " : "") + words[pick(rng)];
        int s = speaker(rng);
        double dur = n * 0.4;
        rows.push_back({std::chrono::nanoseconds(int64_t(t * 1e9)), std::chrono::nanoseconds(int64_t((t + dur) * 1e9)),
                        s == 0 ? "Я" : fmt::format("Собеседник {}", s), text,
                        s == 0 ? std::nullopt : std::optional<int>(s)});
        t += dur + 0.5;
        total += size_t(n);
      }
      std::ofstream(root + "/" + name + "/out/dialogue.json") << *transcript::encodeDialogue(rows);
    }
  }
  ~Archive() {
    std::error_code ec;
    if (!keep) fs::remove_all(tmp, ec);
  }
  std::string index() const { return tmp + "/search.sqlite"; }
};

Archive& archive() {
  static Archive a;
  return a;
}

// A common word (rank 10), a rarer one (rank 2000) and both together.
std::string query(int which) {
  const auto& w = archive().words;
  switch (which) {
    case 0: return w[10];
    case 1: return w[2000];
    default: return w[10] + " " + w[2000];
  }
}

void BM_IndexBuild(benchmark::State& state) {
  for (auto _ : state) {
    fs::remove(archive().index());
    search::Index index(archive().root, archive().index());
    if (index.Sync()) state.SkipWithError("sync failed");
  }
  state.counters["meetings"] = double(archive().meetings);
}

void BM_ScanOnce(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(search::Scan(archive().root, query(1)));
}

void BM_IndexSearch(benchmark::State& state) {
  search::Index index(archive().root, archive().index());
  if (index.Sync()) state.SkipWithError("sync failed");
  size_t found = 0;
  for (auto _ : state) {
    auto r = index.Search(query(int(state.range(0))));
    if (!r) state.SkipWithError("search failed");
    found = r ? r->size() : 0;
  }
  state.counters["found"] = double(found);
}

// What every search pays to stay correct: the look at each folder's files.
void BM_IndexSyncUnchanged(benchmark::State& state) {
  search::Index index(archive().root, archive().index());
  if (index.Sync()) state.SkipWithError("sync failed");
  for (auto _ : state)
    if (index.Sync()) state.SkipWithError("sync failed");
}

void BM_ScanSearch(benchmark::State& state) {
  size_t found = 0;
  for (auto _ : state) {
    auto r = search::Scan(archive().root, query(int(state.range(0))));
    found = r ? r->size() : 0;
  }
  state.counters["found"] = double(found);
}

BENCHMARK(BM_IndexBuild)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(2)->ReportAggregatesOnly(true);
BENCHMARK(BM_ScanOnce)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(2)->ReportAggregatesOnly(true);
BENCHMARK(BM_IndexSearch)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_IndexSyncUnchanged)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_ScanSearch)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(2)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();

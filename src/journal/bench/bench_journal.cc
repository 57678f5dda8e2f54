// Listing a records root of 1000 meetings, against a bare walk of the same
// tree (readdir of the root, of each meeting and of its attachments, one
// stat per entry) as the reference.
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "journal/journal.h"
#include "journal/manifest.h"

namespace {

namespace fs = std::filesystem;

// Both benchmarks report this many items per iteration, so their rates compare directly.
constexpr int kMeetings = 1000;

void Write(const fs::path& p, std::string_view bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

// Builds the tree once per process; removed at exit.
const std::string& Root() {
  // A function-local static builds the tree once, on first use, even if several benchmarks call
  // Root.
  static const std::string root = [] {
    std::string tmpl = (fs::temp_directory_path() / "bench-journal-XXXXXX").string();
    // mkdtemp fills in the XXXXXX; without a folder no benchmark can run, so the process aborts.
    if (!::mkdtemp(tmpl.data())) std::abort();
    // At exit the static is already built, so this Root() call just returns the path.
    std::atexit([] { fs::remove_all(Root()); });
    // Both track files of every meeting get these same 76 + 32000 zero bytes.
    std::string wav(76 + 32000, '\0');
    for (int i = 0; i < kMeetings; ++i) {
      // The hex suffix of i keeps names unique even where the date-like parts repeat.
      fs::path dir = fs::path(tmpl) /
                     fmt::format("2026-{:02}-{:02}_{:02}-{:02}_{:04x}", 1 + i % 12, 1 + i % 28,
                                 i % 24, i % 60, i);
      fs::create_directories(dir / "attachments");
      Write(dir / "me.wav", wav);
      Write(dir / "them.wav", wav);
      Write(dir / "attachments" / "2026-01-01_10-00-00.png", "png");
      Write(dir / "attachments" / "2026-01-01_10-01-00.txt", "text");
      journal::Manifest m;
      m.sessionId = dir.filename().string();
      m.startedAt = std::chrono::system_clock::now();
      m.endedAt = m.startedAt + std::chrono::minutes(40);
      m.durationSeconds = journal::DurationSeconds(m.startedAt, m.endedAt);
      for (const char* label : {"me", "them"}) {
        journal::TrackManifest t;
        t.label = label;
        t.path = std::string(label) + ".wav";
        t.format = {16000, 1, 16, false};
        t.startedAt = m.startedAt;
        t.endedAt = m.endedAt;
        m.tracks.push_back(t);
      }
      // Both writers return an error, truthy on failure; a half-built tree would skew the timings,
      // so the process aborts.
      if (journal::WriteManifestJSON((dir / "manifest.json").string(), m)) std::abort();
      if (journal::WriteManifestName(dir.string(), fmt::format("Встреча {}", i))) std::abort();
    }
    return tmpl;
  }();
  return root;
}

void BM_JournalList(benchmark::State& state) {
  journal::Journal j(Root());
  for (auto _ : state) {
    auto list = j.List();
    // The count is checked each iteration, so a listing that skips meetings is reported, not timed
    // as faster.
    if (!list || list->size() != kMeetings) state.SkipWithError("bad listing");
    benchmark::DoNotOptimize(list);
  }
  state.SetItemsProcessed(state.iterations() * kMeetings);
}
BENCHMARK(BM_JournalList)->Unit(benchmark::kMillisecond);

// Entries of an open folder, each stat'ed; returns how many.
int WalkDir(int dirFd) {
  // fdopendir takes over the descriptor and closedir closes it; an invalid descriptor makes
  // fdopendir fail and the walk count 0.
  DIR* d = ::fdopendir(dirFd);
  if (!d) return 0;
  int n = 0;
  while (dirent* e = ::readdir(d)) {
    // Skips "." and ".." along with any hidden entry.
    if (e->d_name[0] == '.') continue;
    struct stat st;
    ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW);
    ++n;
  }
  ::closedir(d);
  return n;
}

void BM_BareWalk(benchmark::State& state) {
  for (auto _ : state) {
    int rootFd = ::open(Root().c_str(), O_RDONLY | O_DIRECTORY);
    DIR* d = ::fdopendir(rootFd);
    int total = 0;
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      int m = ::openat(::dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY);
      // The meeting folder is reopened through "." because WalkDir hands its descriptor to
      // closedir, while m must stay open to reach "attachments".
      total += WalkDir(::openat(m, ".", O_RDONLY | O_DIRECTORY));
      total += WalkDir(::openat(m, "attachments", O_RDONLY | O_DIRECTORY));
      ::close(m);
    }
    ::closedir(d);
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(state.iterations() * kMeetings);
}
BENCHMARK(BM_BareWalk)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

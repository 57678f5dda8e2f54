// Merging a two-hour meeting (3000 recognised segments a side) into its
// Markdown transcript, against a plain sort of the same segments as the
// reference. Variants without tracks (the cleaning, labelling, merging and
// rendering alone) and with two-hour 16 kHz tracks on disk (adds reading
// both tracks again for the echo level test).
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>

#include <benchmark/benchmark.h>

#include "transcript/stitch.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kSegments = 3000;  // remote turns, and local lines
// (plus one crosstalk duplicate every 41 remote turns)
constexpr double kMeetingSeconds = 7200;

const char* const kWords[] = {"мы", "обсудили", "бюджет", "следующий", "квартал", "проект", "задача",
                              "команда", "встреча", "отчёт", "сроки", "договорились", "предлагаю",
                              "посмотреть", "таблицу", "расходы", "вопрос", "ответ", "коллеги", "итог"};
const char* const kJunk[] = {"Продолжение следует...", "Спасибо!", "Подписывайтесь на канал", "[Музыка]"};

std::string sentence(std::mt19937& rng) {
  std::uniform_int_distribution<int> len(4, 14), word(0, std::size(kWords) - 1);
  std::string s;
  for (int n = len(rng); n > 0; --n) {
    if (!s.empty()) s += ' ';
    s += kWords[word(rng)];
  }
  return s;
}

struct Meeting {
  std::vector<asr::Segment> them, me;
};

// Remote turns every 2.4 s from three speakers; local lines in between, a
// fifth of them echoes of the remote line they overlap, some hallucinations.
const Meeting& meeting() {
  static const Meeting m = [] {
    Meeting m;
    std::mt19937 rng(7);
    double step = kMeetingSeconds / kSegments;
    auto at = [](double s) { return std::chrono::nanoseconds(int64_t(s * 1e9)); };
    for (int i = 0; i < kSegments; ++i) {
      double t = i * step;
      std::string text = i % 97 == 0 ? kJunk[i % 4] : sentence(rng);
      m.them.push_back({at(t), at(t + 2.0), text, i % 3});
      if (i % 41 == 0) m.them.push_back({at(t + 0.1), at(t + 1.9), text.substr(0, text.size() / 2), (i + 1) % 3});
      std::string mine = i % 5 == 0 ? text : (i % 89 == 0 ? kJunk[(i + 1) % 4] : sentence(rng));
      m.me.push_back({at(t + (i % 5 == 0 ? 0.2 : 1.5)), at(t + (i % 5 == 0 ? 1.8 : 2.3)), mine, std::nullopt});
    }
    return m;
  }();
  return m;
}

void writeWav(const fs::path& p, double seconds, float amp) {
  uint32_t n = uint32_t(seconds * 16000), bytes = n * 2;
  std::ofstream f(p, std::ios::binary);
  auto le = [&](uint32_t v, int size) {
    for (int i = 0; i < size; ++i) f.put(char((v >> (8 * i)) & 0xff));
  };
  f << "RIFF";
  le(36 + bytes, 4);
  f << "WAVEfmt ";
  le(16, 4), le(1, 2), le(1, 2), le(16000, 4), le(32000, 4), le(2, 2), le(16, 2);
  f << "data";
  le(bytes, 4);
  std::vector<int16_t> block(16000);
  for (size_t i = 0; i < block.size(); ++i) block[i] = int16_t(amp * 32767 * std::sin(double(i) * 0.3));
  for (uint32_t done = 0; done < n; done += uint32_t(block.size())) {
    uint32_t k = std::min<uint32_t>(uint32_t(block.size()), n - done);
    f.write(reinterpret_cast<const char*>(block.data()), std::streamsize(k * 2));
  }
}

std::string makeFolder(bool tracks) {
  std::string tmpl = (fs::temp_directory_path() / "bench-transcript-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) std::abort();
  fs::path dir = fs::path(tmpl) / "2026-03-14_10-30_beef";
  fs::create_directories(dir);
  std::ofstream notes(dir / "notes.tsv");
  for (int i = 0; i < 40; ++i) notes << i * 180 + 7.5 << "\tзаметка номер " << i << "\n";
  if (tracks) {
    writeWav(dir / "me.wav", kMeetingSeconds, 0.05f);
    writeWav(dir / "them.wav", kMeetingSeconds, 0.3f);
  }
  return dir.string();
}

// Meeting folders made on first use, removed at exit.
struct Folders {
  std::string without, with;
  ~Folders() {
    for (const auto& d : {without, with})
      if (!d.empty()) fs::remove_all(fs::path(d).parent_path());
  }
};

const std::string& folder(bool tracks) {
  static Folders f;
  std::string& dir = tracks ? f.with : f.without;
  if (dir.empty()) dir = makeFolder(tracks);
  return dir;
}

void BM_Stitch(benchmark::State& state) {
  bool tracks = state.range(0) != 0;
  const Meeting& m = meeting();
  const std::string& dir = folder(tracks);
  size_t bytes = 0;
  for (auto _ : state) {
    std::string md = transcript::stitch(dir, m.them, m.me);
    bytes = md.size();
    benchmark::DoNotOptimize(md);
  }
  state.counters["markdown_bytes"] = double(bytes);
}
BENCHMARK(BM_Stitch)->ArgName("tracks")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The reference: the two sides interleaved by a plain sort by start.
void BM_SortReference(benchmark::State& state) {
  const Meeting& m = meeting();
  for (auto _ : state) {
    std::vector<asr::Segment> all = m.them;
    all.insert(all.end(), m.me.begin(), m.me.end());
    std::stable_sort(all.begin(), all.end(),
                     [](const asr::Segment& a, const asr::Segment& b) { return a.Start < b.Start; });
    benchmark::DoNotOptimize(all);
  }
}
BENCHMARK(BM_SortReference)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

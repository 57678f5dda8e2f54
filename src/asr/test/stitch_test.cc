/*
 * Checks how overlapping chunk transcripts are joined. stitch drops from the later segment the
 * words the earlier one already holds and pulls the earlier end back to the later start. chunkPCM
 * cuts a track into overlapping views of its samples. runChunks recognises each chunk, shifts its
 * segments onto the track's time line, stitches neighbours and reports progress; runTexts drives
 * it with scripted texts in place of a model.
 */
#include "asr/stitch.h"

#include <gtest/gtest.h>

#include "asr/transcribe.h"

namespace asr {
namespace {

using namespace std::chrono_literals;

// Segments built here carry no speaker.
Segment seg(std::chrono::nanoseconds start, std::chrono::nanoseconds end, std::string text) {
  return Segment{start, end, std::move(text), std::nullopt};
}

TEST(Stitch, Cases) {
  struct Case {
    const char* name;
    std::string prev, next;
    // How far the earlier segment reaches past the later one's start; a zero overlap leaves both
    // segments untouched.
    std::chrono::nanoseconds overlap;
    std::string wantPrev, wantNext;
  } cases[] = {
      {"anchor inside an 11-word window", "мы обсудили план на следующую неделю", "на следующую неделю и бюджет",
       1900ms, "мы обсудили план на следующую неделю", "и бюджет"},
      {"case and outer punctuation ignored", "Итак, в пятницу обсудим Неделю,", "«неделю» и бюджет.", 2s,
       "Итак, в пятницу обсудим Неделю,", "и бюджет."},
      {"no common word keeps both", "раз два", "три четыре", 2s, "раз два", "три четыре"},
      {"longest run wins over a later single word", "а б в г б", "б в г д", 2s, "а б в г", "д"},
      {"window too small to see the match", "один два три", "три четыре", 100ms, "один два три", "три четыре"},
      {"punctuation-only words never anchor", "раз — два", "— три", 2s, "раз — два", "— три"},
      {"no overlap: untouched", "раз два", "два три", 0s, "раз два", "два три"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // prev runs from 1 s to 23 s plus the overlap, and next starts at 23 s.
    auto nextStart = 23s;
    Segment prev = seg(1s, nextStart + c.overlap, c.prev);
    Segment next = seg(nextStart, 30s, c.next);
    // stitch edits both segments in place and returns the later segment's remaining text.
    std::string added = stitch(prev, next);
    EXPECT_EQ(added, c.wantNext);
    EXPECT_EQ(prev.Text, c.wantPrev);
    EXPECT_EQ(next.Text, c.wantNext);
    // The earlier segment always ends where the later one starts once they overlap.
    EXPECT_EQ(prev.End, c.overlap > 0s ? nextStart : nextStart + c.overlap);
  }
}

TEST(Stitch, Words) {
  // Case is lowered and punctuation stripped at both ends, an inner hyphen stays, and a word of
  // punctuation alone becomes empty.
  EXPECT_EQ(normalizeWord("«Неделю,»"), "неделю");
  EXPECT_EQ(normalizeWord("Ёлка!"), "ёлка");
  EXPECT_EQ(normalizeWord("пол-года"), "пол-года");
  EXPECT_EQ(normalizeWord("..."), "");
  // Words split on any run of spaces, tabs and newlines, each keeping its raw text.
  auto words = tokenizeText("  раз\tдва\n три ");
  ASSERT_EQ(words.size(), 3u);
  EXPECT_EQ(words[2].raw, "три");
}

// At 16 kHz a chunk holds 400000 samples (25 s), and the next starts 368000 samples (23 s) later,
// leaving a 2 s overlap; for 960000 samples the starts are 0, 368000 and 736000, and the last
// chunk keeps the remaining 224000.
TEST(Chunking, Boundaries) {
  struct Case {
    size_t samples;
    std::vector<std::pair<size_t, size_t>> chunks;  // start, length
  } cases[] = {
      {0, {}},
      {400000, {{0, 400000}}},
      {400001, {{0, 400000}, {368000, 32001}}},
      {960000, {{0, 400000}, {368000, 400000}, {736000, 224000}}},
  };
  for (const auto& c : cases) {
    std::vector<float> pcm(c.samples);
    auto chunks = chunkPCM(pcm);
    ASSERT_EQ(chunks.size(), c.chunks.size()) << c.samples;
    EXPECT_EQ(CountChunks(pcm), int(c.chunks.size()));
    for (size_t i = 0; i < chunks.size(); i++) {
      EXPECT_EQ(chunks[i].start, c.chunks[i].first);
      EXPECT_EQ(chunks[i].pcm.size(), c.chunks[i].second);
      // Chunks are views into the caller's buffer, not copies.
      EXPECT_EQ(chunks[i].pcm.data(), pcm.data() + c.chunks[i].first);
    }
  }
  // The count formula agrees with the walk for lengths around the steps.
  for (size_t n : {768000u, 768001u, 1136000u, 1136001u, 3600u * 16000u}) {
    // 768000 = 400000 + 368000 is the longest input with two chunks, and 768001 needs a third;
    // 1136000 and 1136001 do the same one step later, and an hour of audio checks the count at
    // scale.
    std::vector<float> pcm(n);
    EXPECT_EQ(CountChunks(pcm), int(chunkPCM(pcm).size())) << n;
  }
}

struct Progress {
  int done, total;
  std::string text;
  bool operator==(const Progress&) const = default;
};

// Runs chunks whose recognition answers the given texts in turn (empty =
// no segment), each segment spanning its whole chunk.
base::Result<std::vector<Segment>> runTexts(const base::Context& ctx, size_t samples,
                                            const std::vector<std::string>& texts, std::vector<Progress>& progress) {
  std::vector<float> pcm(samples);
  auto chunks = chunkPCM(pcm);
  size_t call = 0;
  return runChunks(
      ctx, chunks,
      [&](std::span<const float> c) -> base::Result<std::vector<Segment>> {
        std::string t = texts.at(call++);
        if (t.empty()) return std::vector<Segment>{};
        // Chunk-local time, samples / 16000 s: 400000 samples give 25 s, and runChunks must shift
        // this by the chunk start.
        auto end = std::chrono::nanoseconds(int64_t(c.size()) * 1000000000 / 16000);
        return std::vector<Segment>{seg(0s, end, t)};
      },
      [&](int done, int total, const std::string& text) { progress.push_back({done, total, text}); });
}

TEST(RunChunks, ShiftsStitchesAndReports) {
  std::vector<Progress> progress;
  auto segs = runTexts(base::Context::Background(), 960000,
                       {"мы обсудили план на следующую неделю", "на следующую неделю и бюджет", "бюджет утвердили"},
                       progress);
  ASSERT_TRUE(segs.ok());
  ASSERT_EQ(segs->size(), 3u);
  // Chunk 1 starts at 23 s, so chunk 0's end moves from 25 s back to 23 s and the repeated "на
  // следующую неделю" leaves chunk 1; chunk 2 starts at 46 s and its 224000 samples reach 60 s,
  // and its leading "бюджет" is dropped.
  EXPECT_EQ((*segs)[0], seg(0s, 23s, "мы обсудили план на следующую неделю"));
  EXPECT_EQ((*segs)[1], seg(23s, 46s, "и бюджет"));
  EXPECT_EQ((*segs)[2], seg(46s, 60s, "утвердили"));
  // Progress carries the text each chunk added after stitching, not its raw transcript.
  EXPECT_EQ(progress, (std::vector<Progress>{{1, 3, "мы обсудили план на следующую неделю"},
                                             {2, 3, "и бюджет"},
                                             {3, 3, "утвердили"}}));
}

TEST(RunChunks, EmptyChunkBreaksTheChain) {
  std::vector<Progress> progress;
  auto segs = runTexts(base::Context::Background(), 960000, {"раз два", "", "два три"}, progress);
  ASSERT_TRUE(segs.ok());
  ASSERT_EQ(segs->size(), 2u);
  // Not stitched to the first chunk although its text overlaps.
  EXPECT_EQ((*segs)[0], seg(0s, 25s, "раз два"));
  EXPECT_EQ((*segs)[1], seg(46s, 60s, "два три"));
  // An empty chunk still reports progress, with empty text.
  EXPECT_EQ(progress, (std::vector<Progress>{{1, 3, "раз два"}, {2, 3, ""}, {3, 3, "два три"}}));
}

TEST(RunChunks, EmptyInputAndCancellation) {
  std::vector<Progress> progress;
  // No samples means no chunks, no recognition calls and no progress reports.
  auto none = runTexts(base::Context::Background(), 0, {}, progress);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(progress.empty());

  // Cancelled while the first chunk is recognised: that chunk finishes and
  // reports, the next does not start, and no partial result comes back.
  auto ctx = base::Context::Background().WithCancel();
  std::vector<float> pcm(960000);
  int calls = 0;
  auto r = runChunks(
      ctx, chunkPCM(pcm),
      [&](std::span<const float>) -> base::Result<std::vector<Segment>> {
        calls++;
        ctx.Cancel();
        return std::vector<Segment>{seg(0s, 1s, "раз")};
      },
      [&](int done, int total, const std::string& text) { progress.push_back({done, total, text}); });
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled));
  EXPECT_EQ(calls, 1);
  // The one report belongs to the finished first chunk.
  EXPECT_EQ(progress.size(), 1u);
}

}  // namespace
}  // namespace asr

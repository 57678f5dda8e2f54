/*
 * Exercises the greedy RNN-T loop, detokenisation, encoder-output transposition and vocabulary
 * loading without ONNX Runtime. ScriptedStep stands in for the decoder and joint networks. The
 * frames given to greedyRNNT carry their own index, and the decoder output carries the token it
 * was fed, so each joint call sees both the frame number and the last emitted token and can answer
 * from a per-test script. Counters on the step let tests check how often the loop reruns the
 * decoder and which state it threads through.
 */
#include "asr/rnnt.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <tuple>

#include "base/testing/files.h"
#include "test_audio.h"

namespace asr {
namespace {

using namespace std::chrono_literals;

// A step whose joint output is scripted per (frame, previous token); frames
// carry their index as their only value.
class ScriptedStep : public rnntStep {
 public:
  using Script = std::function<std::vector<float>(int frame, int last)>;
  explicit ScriptedStep(Script s) : script_(std::move(s)) {}

  // Echoes the fed token as the decoder output, so the next joint call learns the last emitted
  // token from dec[0]; the state comes back with h[0] raised by one, and lastH keeps the h[0] this
  // call received.
  base::Result<DecodeOut> decode(int64_t x, const std::vector<float>& h, const std::vector<float>& c) override {
    decodes++;
    if (failDecode) return base::Error::New("decoder run: boom");
    // The loop must pass state of the prediction network's hidden size on every call.
    EXPECT_EQ(h.size(), size_t(predHidden));
    DecodeOut o{{float(x)}, h, c};
    o.h[0] += 1;  // counts emitted tokens: the state must follow emissions only
    lastH = h[0];
    return o;
  }
  // Only the first value of each input matters: enc[0] is the frame index set by frames(), and
  // dec[0] is the token echoed by decode().
  base::Result<std::vector<float>> joint(const std::vector<float>& enc, const std::vector<float>& dec) override {
    return script_(int(enc[0]), int(dec[0]));
  }

  int decodes = 0;
  float lastH = 0;
  bool failDecode = false;

 private:
  Script script_;
};

// Frames are numbered 0..n-1 by their single value, so a script can tell them apart.
Frames frames(int n) {
  Frames f;
  for (int i = 0; i < n; i++) f.push_back({float(i)});
  return f;
}

// Logits cover ids 0..blankID, so blank is the last entry; only the winner gets a non-zero score,
// which makes it the argmax.
std::vector<float> logitsFor(int winner, float value = 1.0f) {
  std::vector<float> l(blankID + 1, 0.0f);
  l[size_t(winner)] = value;
  return l;
}

// Ids 0..4: two word starts marked by a leading space, a word continuation, a bare space and
// punctuation.
const Vocab vocab = {" при", "вет", " мир", " ", "!"};

TEST(GreedyRNNT, EmitsOnFirstFramesAndStampsThem) {
  // Frame 2 says " при" then "вет"; frame 5 says " мир"; everything else is blank.
  ScriptedStep step([](int t, int last) {
    // The script keys on the last token, so the second token on frame 2 is asked for only after
    // the first was emitted.
    if (t == 2 && last == blankID) return logitsFor(0);
    if (t == 2 && last == 0) return logitsFor(1);
    if (t == 5 && last == 1) return logitsFor(2);
    return logitsFor(blankID);
  });
  auto segs = greedyRNNT(frames(8), step, vocab);
  ASSERT_TRUE(segs.ok());
  ASSERT_EQ(segs->size(), 1u);
  EXPECT_EQ((*segs)[0].Text, "привет мир");
  // Frames are 40 ms: the first token on frame 2 starts the segment at 80 ms, and the end is one
  // frame past the last token's frame, (5 + 1) × 40 = 240 ms.
  EXPECT_EQ((*segs)[0].Start, 80ms);
  EXPECT_EQ((*segs)[0].End, 240ms);
  EXPECT_FALSE((*segs)[0].Speaker.has_value());
  // One decode at the start and one after each of the three tokens: blank
  // frames reuse the prediction output.
  EXPECT_EQ(step.decodes, 4);
  // The fourth decode received h[0] == 3, which holds only if each decode gets the state the
  // previous one returned, starting from zeros.
  EXPECT_EQ(step.lastH, 3.0f);
}

TEST(GreedyRNNT, PausesSplitSegmentsAtWordStarts) {
  // Tokens by frame; a segment begins at a word start after at least 700 ms
  // (18 frames of 40 ms) without a token, never inside a word.
  struct Case {
    const char* name;
    std::vector<std::pair<int, int>> tokens;  // frame, token id
    std::vector<std::tuple<std::string, std::chrono::milliseconds, std::chrono::milliseconds>> want;
  };
  // Ends are one frame past the last token's frame. In the first case frames 4..20 are empty, 17
  // frames or 680 ms, so one segment runs to 22 × 40 = 880 ms; in the second, 18 empty frames (720
  // ms) reach the threshold and " мир" on frame 22 opens a new segment.
  const std::vector<Case> cases = {
      {"680 ms is no pause", {{2, 0}, {3, 1}, {21, 2}}, {{"привет мир", 80ms, 880ms}}},
      {"720 ms splits", {{2, 0}, {3, 1}, {22, 2}}, {{"привет", 80ms, 160ms}, {"мир", 880ms, 920ms}}},
      {"not inside a word", {{2, 0}, {40, 1}}, {{"привет", 80ms, 1640ms}}},
      {"three stretches",
       {{0, 2}, {30, 0}, {31, 1}, {60, 2}},
       {{"мир", 0ms, 40ms}, {"привет", 1200ms, 1280ms}, {"мир", 2400ms, 2440ms}}},
      {"a stretch of only spaces is dropped", {{0, 3}, {30, 2}}, {{"мир", 1200ms, 1240ms}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The script ignores the last token and answers from a cursor that advances on each emission,
    // so a frame yields its scripted token once and then blank.
    size_t next = 0;
    ScriptedStep step([&](int t, int) {
      if (next < c.tokens.size() && c.tokens[next].first == t) return logitsFor(c.tokens[next++].second);
      return logitsFor(blankID);
    });
    auto segs = greedyRNNT(frames(70), step, vocab);
    ASSERT_TRUE(segs.ok());
    ASSERT_EQ(segs->size(), c.want.size());
    for (size_t i = 0; i < c.want.size(); i++) {
      EXPECT_EQ((*segs)[i].Text, std::get<0>(c.want[i]));
      EXPECT_EQ((*segs)[i].Start, std::get<1>(c.want[i]));
      EXPECT_EQ((*segs)[i].End, std::get<2>(c.want[i]));
    }
  }
}

TEST(GreedyRNNT, AtMostThreeTokensPerFrame) {
  // The joint would emit "!" forever on frame 0.
  ScriptedStep step([](int t, int) { return t == 0 ? logitsFor(4) : logitsFor(blankID); });
  auto segs = greedyRNNT(frames(2), step, vocab);
  ASSERT_TRUE(segs.ok());
  ASSERT_EQ(segs->size(), 1u);
  // The loop stops after three emissions on one frame and moves on; the segment ends one frame
  // later, at 40 ms.
  EXPECT_EQ((*segs)[0].Text, "!!!");
  EXPECT_EQ((*segs)[0].End, 40ms);
}

TEST(GreedyRNNT, TiesGoToTheLowestID) {
  // Token 2 ties with blank on frame 0: the token wins.
  ScriptedStep step([](int t, int last) {
    auto l = logitsFor(blankID);
    // Token 2 and blank both score 1.0 here, and the tie goes to the lower id.
    if (t == 0 && last == blankID) l[2] = 1.0f;
    return l;
  });
  auto segs = greedyRNNT(frames(1), step, vocab);
  ASSERT_TRUE(segs.ok());
  ASSERT_EQ(segs->size(), 1u);
  EXPECT_EQ((*segs)[0].Text, "мир");
  // Two entries share the maximum 3; the first of them, index 1, is returned.
  EXPECT_EQ(argmax(std::vector<float>{1, 3, 3, 2}), 1);
}

TEST(GreedyRNNT, NoSegmentWithoutText) {
  ScriptedStep blank([](int, int) { return logitsFor(blankID); });
  auto none = greedyRNNT(frames(5), blank, vocab);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());

  // Frames 0 and 1 emit only the bare space token, which leaves no text, so no segment results.
  ScriptedStep spaces([](int t, int) { return t < 2 ? logitsFor(3) : logitsFor(blankID); });
  auto onlySpaces = greedyRNNT(frames(4), spaces, vocab);
  ASSERT_TRUE(onlySpaces.ok());
  EXPECT_TRUE(onlySpaces->empty());

  auto noFrames = greedyRNNT(Frames{}, blank, vocab);
  ASSERT_TRUE(noFrames.ok());
  EXPECT_TRUE(noFrames->empty());
}

TEST(GreedyRNNT, StepErrorsEndDecoding) {
  ScriptedStep step([](int, int) { return logitsFor(0); });
  step.failDecode = true;
  // The failing decode's error is returned unchanged.
  auto r = greedyRNNT(frames(3), step, vocab);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "decoder run: boom");
}

TEST(Detok, SkipsBlankAndUnknownIDs) {
  // Blank, the out-of-range 99 and -1 are dropped; " при" + "вет" + " " joins to "привет" with the
  // outer spaces trimmed.
  std::vector<int> ids = {blankID, 0, 99, -1, 1, 3};
  EXPECT_EQ(detok(ids, vocab), "привет");
}

TEST(TransposeEnc, ChannelMajorToFrames) {
  // [1, 2, 3]: channel 0 = 1 2 3, channel 1 = 4 5 6.
  std::vector<float> data = {1, 2, 3, 4, 5, 6};
  std::vector<int64_t> dims = {1, 2, 3};
  // A [1, C, T] tensor stored channel by channel becomes T frames of C values.
  EXPECT_EQ(transposeEnc(data, dims), (Frames{{1, 4}, {2, 5}, {3, 6}}));
  std::vector<int64_t> rank2 = {2, 3};
  // A rank-2 shape yields no frames.
  EXPECT_TRUE(transposeEnc(data, rank2).empty());
}

TEST(LoadVocab, Lines) {
  // The id is read after the last space on a line, the ▁ word mark turns into a space, unused ids
  // become empty strings, CR and blank lines are skipped, and ids must lie between 0 and 1048576.
  struct Case {
    const char* name;
    std::string text;
    Vocab want;
    std::string err;
  } cases[] = {
      {"word marks and gaps", "\u2581при 0\nвет 2\r\r\n\n\u2581мир 3", {" при", "", "вет", " мир"}, ""},
      {"token with a space keeps it", "a b 1\n", {"", "a b"}, ""},
      {"later line wins, signed id", "x +0\ny 0\n", {"y"}, ""},
      {"no id", "\u2581слово\n", {}, "vocab строка без id: \"▁слово\""},
      {"id not a number", "tok x1\n", {}, "vocab id \"tok x1\": parsing \"x1\": invalid syntax"},
      {"line of spaces", "ok 0\n  \n", {}, "vocab id \"  \": parsing \"\": invalid syntax"},
      {"negative id", "tok -3\n", {}, "vocab id \"tok -3\": отрицательный id -3"},
      {"absurd id", "tok 99999999999\n", {}, "vocab id \"tok 99999999999\": id 99999999999 больше 1048576"},
  };
  base::testing::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::testing::WriteText(dir / "v.txt", c.text);
    auto v = loadVocab(dir / "v.txt");
    if (c.err.empty()) {
      ASSERT_TRUE(v.ok()) << v.error().message();
      EXPECT_EQ(*v, c.want);
    } else {
      ASSERT_FALSE(v.ok());
      EXPECT_EQ(v.error().message(), c.err);
    }
  }
  // A missing file reports the open failure after the "vocab: " prefix.
  auto missing = loadVocab(dir / "none.txt");
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error().message(), ::testing::StartsWith("vocab: open "));
}

TEST(LoadVocab, CachedPerPathFailuresNot) {
  base::testing::TempDir dir;
  std::string path = dir / "cached.txt";
  // There is no file yet; this failure must not be cached, or the next call would fail too.
  auto first = loadVocabCached(path);
  EXPECT_FALSE(first.ok());
  base::testing::WriteText(path, "a 0\n");
  auto second = loadVocabCached(path);
  ASSERT_TRUE(second.ok());
  base::testing::WriteText(path, "b 0\n");
  // The file now holds "b 0", but the parse cached by the second call comes back.
  auto third = loadVocabCached(path);
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(**third, Vocab{"a"});  // parsed once per process
}

}  // namespace
}  // namespace asr

// Greedy RNN-T decoding of one chunk, the token table, and the chunk-level
// recogniser built on them.
#pragma once

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "asr/engine.h"
#include "asr/segment.h"
#include "base/result.h"

namespace asr {

inline constexpr int blankID = 1024;
inline constexpr int maxTokensPerStep = 3;
inline constexpr std::chrono::milliseconds frameDuration{40};
// A pause this long without a token ends a segment: rows of a transcript
// are then about one utterance long, whatever the chunk size.
inline constexpr std::chrono::milliseconds rowPause{700};

// Token text by id; ids absent from the file hold empty strings.
using Vocab = std::vector<std::string>;

// Index of the largest value, the first one on ties; -1 when empty.
int argmax(std::span<const float> v);

// Greedy decoding with at most maxTokensPerStep tokens per encoder frame.
// Gives one segment per stretch of speech: a word that follows at least
// rowPause without an emitted token starts the next one. Segments without
// text are left out.
base::Result<std::vector<Segment>> greedyRNNT(const Frames& frames, rnntStep& step, const Vocab& vocab);

// Concatenated token texts (blank and unknown ids skipped), trimmed.
std::string detok(std::span<const int> ids, const Vocab& vocab);

// Parses a token table: "<token> <id>" per line, the word-start mark turned
// into a space. Negative ids are refused rather than stored.
base::Result<Vocab> loadVocab(const std::string& path);

// loadVocab, parsed once per path per process; failures are not kept.
base::Result<std::shared_ptr<const Vocab>> loadVocabCached(const std::string& path);

// One chunk (at most 25 s) -> its segments, times relative to the chunk's
// start.
base::Result<std::vector<Segment>> transcribeChunk(Engine& engine, std::span<const float> pcm, const Vocab& vocab);

}  // namespace asr

/*
 * Turns one chunk of audio into timed text: transcribeChunk computes log-mel features and has the
 * engine encode them into frames. greedyRNNT then walks the frames, asking the engine's prediction
 * and joint steps for one token at a time and recording the frame each token came from. The tokens
 * are split into segments at long token-free gaps, and each segment is rendered through detok.
 * loadVocab parses the token table into an id-indexed vector, and loadVocabCached keeps one parsed
 * copy per path in a process-wide map guarded by a mutex.
 */
#include "asr/rnnt.h"

#include <charconv>
#include <map>
#include <mutex>

#include "base/files.h"
#include "base/quote.h"

namespace asr {

namespace {

// Far above any real token table; a larger id is a broken file, not a
// reason to reserve gigabytes.
constexpr int64_t maxVocabID = 1 << 20;

// Returns an empty view when s holds only white space, so callers never get a leading or trailing
// space back.
std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\v\f";
  size_t a = s.find_first_not_of(ws);
  if (a == std::string_view::npos) return {};
  size_t b = s.find_last_not_of(ws);
  return s.substr(a, b - a + 1);
}

// Decimal integer with an optional sign, nothing else.
base::Error parseID(std::string_view s, int64_t& out) {
  std::string_view digits = s;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // The sign is stripped first and the magnitude parsed as unsigned. So "+", "-" or an empty
  // string leave no digits and fail as syntax errors, and a second sign fails the same way.
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // from_chars stops at the first non-digit, so trailing text such as "12a" is caught by the
  // end-pointer check.
  if (digits.empty() || ec == std::errc::invalid_argument || p != digits.data() + digits.size()) {
    return base::Error::New(fmt::format("parsing {}: invalid syntax", base::Quote(s)));
  }
  // On overflow from_chars still consumes every digit, which is why this check comes after the
  // syntax one. Magnitudes above INT64_MAX are refused even when negative, so INT64_MIN itself is
  // not accepted.
  if (ec == std::errc::result_out_of_range || v > uint64_t(INT64_MAX)) {
    return base::Error::New(fmt::format("parsing {}: value out of range", base::Quote(s)));
  }
  out = neg ? -int64_t(v) : int64_t(v);
  return {};
}

std::mutex vocabCacheMu;
std::map<std::string, std::shared_ptr<const Vocab>>& vocabCache() {
  // Allocated once and never freed, so the map stays usable even during static destruction; every
  // access must hold vocabCacheMu.
  static auto* m = new std::map<std::string, std::shared_ptr<const Vocab>>;
  return *m;
}

}  // namespace

int argmax(std::span<const float> v) {
  if (v.empty()) return -1;
  size_t best = 0;
  // The strict comparison keeps the earliest index on ties: {0.5, 0.9, 0.9} gives 1.
  for (size_t i = 1; i < v.size(); i++)
    if (v[i] > v[best]) best = i;
  return int(best);
}

std::string detok(std::span<const int> ids, const Vocab& vocab) {
  std::string s;
  for (int id : ids) {
    // Blank, negative and out-of-range ids add nothing, and neither do ids whose slot in the table
    // is empty.
    if (id == blankID || id < 0 || size_t(id) >= vocab.size()) continue;
    s += vocab[size_t(id)];
  }
  return std::string(trimSpace(s));
}

base::Result<std::vector<Segment>> greedyRNNT(const Frames& frames, rnntStep& step, const Vocab& vocab) {
  if (frames.empty()) return std::vector<Segment>{};
  // The prediction state starts at zero, and the first decode is fed blankID as the previous
  // token.
  std::vector<float> h(predHidden, 0.0f), c(predHidden, 0.0f);
  DecodeOut pending;
  int last = blankID;
  size_t t = 0;
  int emitted = 0;
  bool haveDec = false;
  std::vector<int> ids;
  std::vector<size_t> stamps;
  while (t < frames.size()) {
    // decode runs only after an emission. After a blank, the pending output is reused for the next
    // frame, because last, h and c have not changed.
    if (!haveDec) pending = TRY(step.decode(last, h, c));
    auto logits = TRY(step.joint(frames[t], pending.dec));
    int k = argmax(logits);
    if (k == blankID) {
      // The prediction output stays valid until a token is emitted.
      haveDec = true;
      t++;
      emitted = 0;
      continue;
    }
    ids.push_back(k);
    stamps.push_back(t);
    last = k;
    // The new prediction state is committed only when a token is emitted.
    h = pending.h;
    c = pending.c;
    haveDec = false;
    // Caps non-blank emissions per frame: after 3 tokens on frame t the loop moves to t+1 even if
    // the joint would emit more. This also ends the loop when the joint never returns blank.
    if (++emitted >= maxTokensPerStep) {
      t++;
      emitted = 0;
    }
  }
  // One segment per stretch of speech: a new one begins at a word that
  // follows a pause of at least rowPause without any token.
  std::vector<Segment> out;
  size_t from = 0;
  auto close = [&](size_t to) {
    std::string text = detok(std::span(ids).subspan(from, to - from), vocab);
    if (!text.empty()) {
      Segment s;
      // Times come from frame stamps: tokens on frames 10 and 12 give 400 ms to 520 ms, so End
      // covers the whole last frame.
      s.Start = std::chrono::nanoseconds(frameDuration) * int64_t(stamps[from]);
      s.End = std::chrono::nanoseconds(frameDuration) * int64_t(stamps[to - 1] + 1);
      s.Text = std::move(text);
      out.push_back(std::move(s));
    }
    // from advances even when the text is empty, so those tokens are dropped rather than carried
    // into the next segment.
    from = to;
  };
  for (size_t i = 1; i < ids.size(); i++) {
    // Counts the whole frames lying strictly between two tokens. Stamps 5 and 25 give 19 frames,
    // 760 ms, which is enough to split at a word start; two tokens on the same frame give 0.
    auto silent = frameDuration * int64_t(stamps[i] - stamps[i - 1] - (stamps[i] > stamps[i - 1] ? 1 : 0));
    size_t id = size_t(ids[i]);
    // A word start is a token whose text begins with a space, which loadVocab produces from the
    // word-start mark.
    bool wordStart = id < vocab.size() && !vocab[id].empty() && vocab[id][0] == ' ';
    if (silent >= rowPause && wordStart) close(i);
  }
  if (from < ids.size()) close(ids.size());
  return out;
}

base::Result<Vocab> loadVocab(const std::string& path) {
  auto read = base::ReadFile(path);
  if (!read) return base::Errorf("vocab: {}", read.error());
  std::string data = std::move(*read);

  struct Entry {
    std::string token;
    int64_t id;
  };
  std::vector<Entry> entries;
  int64_t maxID = -1;
  size_t pos = 0;
  // The <= lets a last line without a trailing newline be read. After the final newline, pos
  // passes the end and the loop stops.
  while (pos <= data.size()) {
    size_t nl = data.find('\n', pos);
    if (nl == std::string::npos) nl = data.size();
    std::string_view line(data.data() + pos, nl - pos);
    pos = nl + 1;
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Trailing carriage returns were stripped just above, so CRLF files parse like LF ones and
    // blank lines are skipped.
    if (line.empty()) continue;
    // The id follows the last space, so a token may itself contain spaces: in "a b 7" the token is
    // "a b".
    size_t sp = line.rfind(' ');
    if (sp == std::string_view::npos) {
      return base::Error::New(fmt::format("vocab строка без id: {}", base::Quote(line)));
    }
    int64_t id = 0;
    if (auto err = parseID(line.substr(sp + 1), id)) {
      return base::Errorf("vocab id {}: {}", base::Quote(line), err);
    }
    if (id < 0) {
      return base::Error::New(fmt::format("vocab id {}: отрицательный id {}", base::Quote(line), id));
    }
    if (id > maxVocabID) {
      return base::Error::New(fmt::format("vocab id {}: id {} больше {}", base::Quote(line), id, maxVocabID));
    }
    std::string token;
    std::string_view raw = line.substr(0, sp);
    constexpr std::string_view mark = "\u2581";
    // Each occurrence of the mark becomes one space; all other bytes are copied unchanged.
    for (size_t i = 0; i < raw.size();) {
      if (raw.substr(i, mark.size()) == mark) {
        token += ' ';
        i += mark.size();
      } else {
        token += raw[i++];
      }
    }
    maxID = std::max(maxID, id);
    entries.push_back({std::move(token), id});
  }
  // Gaps between ids get empty strings, and a repeated id keeps the token from its last line. An
  // empty file gives an empty Vocab, since maxID stays -1.
  Vocab v(size_t(maxID + 1));
  for (auto& e : entries) v[size_t(e.id)] = std::move(e.token);
  return v;
}

base::Result<std::shared_ptr<const Vocab>> loadVocabCached(const std::string& path) {
  // The whole load runs under the lock, so concurrent callers wait whatever their path. Only
  // successes are inserted, so a path that failed is read again on the next call.
  std::lock_guard lk(vocabCacheMu);
  auto& cache = vocabCache();
  if (auto it = cache.find(path); it != cache.end()) return it->second;
  auto v = TRY(loadVocab(path));
  auto shared = std::make_shared<const Vocab>(std::move(v));
  cache.emplace(path, shared);
  return shared;
}

base::Result<std::vector<Segment>> transcribeChunk(Engine& engine, std::span<const float> pcm, const Vocab& vocab) {
  auto features = TRY(logMelV3(pcm));
  // Features are indexed by mel row, then frame. Audio too short for one frame yields empty rows
  // and ends the call with no segments.
  if (features.empty() || features[0].empty()) return std::vector<Segment>{};
  auto frames = TRY(engine.encode(features));
  if (frames.empty()) return std::vector<Segment>{};
  // engine also serves as the prediction and joint step.
  return greedyRNNT(frames, engine, vocab);
}

}  // namespace asr

/*
 * Turns the recognised segments of the remote and local tracks into the rows of the transcript.
 * mergeSides first drops crosstalk copies among remote segments and numbers the remaining remote
 * speakers by rank. It then cleans each text with prepare and discards local segments that isEcho
 * judges to be the remote side heard through the microphone. Last, it sorts all rows by start and
 * joins same-speaker rows with mergeReplicas. The echo test reads only the windows it needs from
 * me.wav and them.wav through levelTrack, and stitch renders the rows as Markdown under the
 * folder's base name with its notes.
 */
#include "transcript/stitch.h"

#include <sys/stat.h>

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "asr/rnnt.h"
#include "base/quote.h"

namespace transcript {
namespace {

// RE2 semantics are the ones the patterns are written for: leftmost-first
// alternation, Unicode case folding under (?i), ASCII-only \s and \w, and
// ^/$ anchored to the whole text.
const RE2& hallucinations() {
  // Compiled once on first use; a function-local static is initialised once even when several
  // threads call at the same moment.
  static const RE2 re(
      "(?i)продолжение\\s+следует"
      "|субтитр\\w*\\s+(?:сделал|создавал|подготовил|выполнил|перевод\\w*)\\w*"
      "|(?:редактор|автор|корректор)\\s+субтитров.*"
      "|спасибо\\s+за\\s+просмотр"
      "|подписывайтесь\\s+на\\s+(?:канал|наш)\\w*"
      "|ставьте\\s+лайки?"
      "|не\\s+забудьте\\s+подписаться"
      "|vexolantry"
      "|^\\s*спасибо\\s*[.!…]*\\s*$"
      "|^\\s*подпи[шс]\\w*\\s*[.!…]*\\s*$"
      "|^\\s*\\[?\\s*(?:музыка|music|аплодисменты|смех|тишина)\\s*\\]?\\s*[.!]?\\s*$");
  return re;
}

const RE2& wordRe() {
  // Applied to case-folded text only, so lowercase ranges suffice; ё lies outside а-я and is
  // listed on its own.
  static const RE2 re("[а-яёa-z]+");
  return re;
}

const RE2& meaningfulRe() {
  // One letter or digit anywhere is enough for a text to count as meaningful.
  static const RE2 re("[а-яёa-z0-9]");
  return re;
}

const RE2& multiSpace() {
  static const RE2 re("\\s{2,}");
  return re;
}

std::vector<std::string_view> allMatches(const RE2& re, std::string_view text) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  re2::StringPiece m;
  // Each search starts at pos inside the whole text, so ^ and $ keep their whole-text meaning.
  while (pos < text.size() && re.Match(text, pos, text.size(), RE2::UNANCHORED, &m, 1)) {
    out.emplace_back(m.data(), m.size());
    // Advances past the match, by at least one byte, so an empty match cannot repeat forever.
    pos = size_t(m.data() - text.data()) + std::max<size_t>(m.size(), 1);
  }
  return out;
}

// Trims every code point of the set from both ends.
std::string_view trimSet(std::string_view s, std::u32string_view set) {
  auto inSet = [&](size_t i, size_t& len) {
    char32_t cp = 0;
    // An undecodable byte gives len 0, which counts as outside the set and ends the trim.
    len = base::DecodeUtf8(s, i, cp);
    return len > 0 && set.find(cp) != std::u32string_view::npos;
  };
  size_t len = 0;
  while (!s.empty() && inSet(0, len)) s.remove_prefix(len);
  while (!s.empty()) {
    size_t start = s.size() - 1;
    while (start > 0 && (uint8_t(s[start]) & 0xC0) == 0x80 && s.size() - start < 4) --start;
    // Stops when the last code point is not in the set, or when decoding from that lead byte does
    // not end exactly at the end.
    if (!inSet(start, len) || start + len != s.size()) break;
    s.remove_suffix(len);
  }
  return s;
}

double secs(std::chrono::nanoseconds d) { return asr::seconds(d); }

// floor(x) as an index into n samples, clamped to 0..n.
int64_t indexAt(double x, int64_t n) {
  // Negative and NaN positions both give 0.
  if (!(x > 0)) return 0;
  if (x >= double(n)) return n;
  return int64_t(std::floor(x));
}

}  // namespace

// Lowercases ASCII and the basic Cyrillic capitals, e.g. А U+0410 becomes U+0430 and Ё U+0401
// becomes ё U+0451; every other code point is kept.
std::string foldCase(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    size_t len = base::DecodeUtf8(s, i, cp);
    if (len == 0) {
      // An undecodable byte is copied as it is and skipped one byte at a time.
      out += s[i++];
      continue;
    }
    i += len;
    if (cp >= 'A' && cp <= 'Z') cp += 0x20;
    else if (cp >= 0x0410 && cp <= 0x042F) cp += 0x20;  // А..Я
    else if (cp >= 0x0400 && cp <= 0x040F) cp += 0x50;  // Ѐ..Џ, Ё among them
    else if (cp == 0x0130) cp = 'i';                    // İ
    else if (cp == 0x212A) cp = 'k';                    // Kelvin sign
    base::AppendUtf8(out, cp);
  }
  return out;
}

size_t runeCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    char32_t cp = 0;
    size_t len = base::DecodeUtf8(s, i, cp);
    // Each undecodable byte counts as one rune.
    i += len == 0 ? 1 : len;
  }
  return n;
}

std::string dropHallucinations(std::string_view text) {
  std::string s(text);
  // Without a hit the text comes back untouched, with no space collapsing or trimming.
  if (RE2::GlobalReplace(&s, hallucinations(), " ") == 0) return std::string(text);
  RE2::GlobalReplace(&s, multiSpace(), " ");
  // "Спасибо за просмотр, пока" becomes " , пока" after the replace and then "пока" after the
  // trim.
  return std::string(trimSet(s, U" ,-—"));
}

std::string prepare(std::string_view raw) {
  std::string text = dropHallucinations(base::TrimSpace(raw));
  // The test runs on the folded text because meaningfulRe lists only lowercase letters; "..."
  // gives "".
  if (!RE2::PartialMatch(foldCase(text), meaningfulRe())) return "";
  return text;
}

std::string prefix5(std::string_view word) {
  size_t i = 0;
  // The first five code points, or the whole word when shorter.
  for (int n = 0; n < 5 && i < word.size(); ++n) {
    char32_t cp = 0;
    size_t len = base::DecodeUtf8(word, i, cp);
    i += len == 0 ? 1 : len;
  }
  return std::string(word.substr(0, i));
}

// Gives the share of words of text longer than three code points whose five-code-point prefix
// occurs anywhere in joint. For "привет дорогие друзья" against "дорогой друг" only "дорог" is
// found, so the result is 1/3; a text without long words gives 0.
double wordCover(std::string_view text, std::string_view joint) {
  std::string lowered = foldCase(text);
  int kept = 0, hits = 0;
  std::string lowJoint;
  bool jointReady = false;
  for (std::string_view w : allMatches(wordRe(), lowered)) {
    if (runeCount(w) <= 3) continue;
    ++kept;
    // joint is folded only once a word needs it.
    if (!jointReady) lowJoint = foldCase(joint), jointReady = true;
    if (lowJoint.find(prefix5(w)) != std::string::npos) ++hits;
  }
  return kept == 0 ? 0 : double(hits) / kept;
}

// Two segments without a speaker compare equal.
bool sameSpeaker(const asr::Segment& a, const asr::Segment& b) { return a.Speaker == b.Speaker; }

double overlapSeg(const asr::Segment& a, const asr::Segment& b) {
  auto lo = std::max(a.Start, b.Start);
  auto hi = std::min(a.End, b.End);
  return hi > lo ? secs(hi - lo) : 0;
}

std::vector<asr::Segment> dropCrosstalk(const std::vector<asr::Segment>& segs) {
  std::vector<asr::Segment> sorted = segs;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const asr::Segment& a, const asr::Segment& b) { return a.Start < b.Start; });
  std::vector<bool> dropped(sorted.size(), false);
  for (size_t i = 0; i < sorted.size(); ++i) {
    if (dropped[i]) continue;
    const asr::Segment& a = sorted[i];
    for (size_t j = i + 1; j < sorted.size(); ++j) {
      if (dropped[j]) continue;
      const asr::Segment& b = sorted[j];
      // Segments are sorted by start, so once b starts after a ends, no later segment can overlap
      // a.
      if (a.End < b.Start) break;
      if (sameSpeaker(a, b)) continue;
      // The shorter duration is floored at minOverlapDuration so that a tiny segment cannot give a
      // huge overlap share.
      double shorter = std::max(minOverlapDuration, std::min(secs(a.End - a.Start), secs(b.End - b.Start)));
      if (overlapSeg(a, b) / shorter < overlapShare) continue;
      // Both are kept only when neither text's words are covered by the other's beyond
      // crosstalkCover.
      if (wordCover(b.Text, a.Text) <= crosstalkCover && wordCover(a.Text, b.Text) <= crosstalkCover) continue;
      // The copy with fewer code points goes; on a tie the later-starting b goes. Once a is
      // dropped it has nothing left to compare, hence the break.
      if (runeCount(a.Text) < runeCount(b.Text)) {
        dropped[i] = true;
        break;
      }
      dropped[j] = true;
    }
  }
  std::vector<asr::Segment> out;
  for (size_t i = 0; i < sorted.size(); ++i)
    if (!dropped[i]) out.push_back(std::move(sorted[i]));
  return out;
}

themLabeler::themLabeler(const std::vector<asr::Segment>& them) {
  for (const auto& s : them)
    if (s.Speaker) speakers_.push_back(*s.Speaker);
  std::sort(speakers_.begin(), speakers_.end());
  // Distinct speaker ids, ascending, so number() can rank them by position.
  speakers_.erase(std::unique(speakers_.begin(), speakers_.end()), speakers_.end());
}

std::optional<int> themLabeler::number(const asr::Segment& seg) const {
  // With fewer than two distinct speakers, no segment gets a number and every one gets
  // themAllLabel.
  if (speakers_.size() < 2 || !seg.Speaker) return std::nullopt;
  // A speaker's rank among the distinct ids: with speakers {3, 7, 9}, speaker 7 gives 2.
  auto it = std::lower_bound(speakers_.begin(), speakers_.end(), *seg.Speaker);
  return int(it - speakers_.begin()) + 1;
}

std::string themLabeler::operator()(const asr::Segment& seg) const {
  if (auto n = number(seg)) return fmt::format("Собеседник {}", *n);
  return themAllLabel;
}

levelTrack::levelTrack(const asr::WavData& inMemory) : pcm_(inMemory.samples), rate_(inMemory.rate) {}

levelTrack::levelTrack(asr::WavReader file) : rate_(file.rate()) { file_.emplace(std::move(file)); }

levelTrack openTrack(const std::string& path) {
  // A link in a track's place is no track of the meeting.
  struct stat st {};
  // A linked or unreadable track yields an empty levelTrack, whose level() is always 0.
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return levelTrack();
  auto r = asr::WavReader::Open(path);
  if (!r) return levelTrack();
  return levelTrack(std::move(*r));
}

namespace {

// The samples rmsDB averages for a track of n samples: [first, last).
std::pair<int64_t, int64_t> levelBounds(int64_t n, int rate, std::chrono::nanoseconds start,
                                        std::chrono::nanoseconds end) {
  // first is clamped to n + 1 and last to n. A window past the track can therefore have first >
  // last, and the short-window test treats the negative width as too short.
  int64_t first = indexAt(double(rate) * secs(start), n + 1);
  int64_t last = std::min(indexAt(secs(end) * double(rate), n), n);
  return {first, last};
}

double levelOf(std::span<const float> window) {
  double sum = 0;
  for (float v : window) sum += double(v) * double(v);
  // A silent window gives -99; 20·log10 of an RMS of 0.1 is -20 dB.
  double rms = std::sqrt(sum / double(window.size()));
  if (!(rms > 0)) return -99;
  return 20 * std::log10(rms);
}

}  // namespace

double rmsDB(const asr::PCM& pcm, int rate, std::chrono::nanoseconds start, std::chrono::nanoseconds end) {
  if (pcm.empty() || rate < 1) return 0;
  auto [first, last] = levelBounds(int64_t(pcm.size()), rate, start, end);
  // Windows shorter than rate / levelWindowDivisor samples give -99 as if silent.
  if (last - first < rate / levelWindowDivisor) return -99;
  return levelOf(std::span<const float>(pcm).subspan(size_t(first), size_t(last - first)));
}

double levelTrack::level(std::chrono::nanoseconds start, std::chrono::nanoseconds end) const {
  size_t n = file_ ? file_->frames() : pcm_.size();
  if (n == 0 || rate_ < 1) return 0;
  auto [first, last] = levelBounds(int64_t(n), rate_, start, end);
  if (last - first < rate_ / levelWindowDivisor) return -99;
  if (!file_) return levelOf(pcm_.subspan(size_t(first), size_t(last - first)));
  auto window = file_->Read(size_t(first), size_t(last - first));
  // A track that became unreadable since it was opened disables the test,
  // as one unreadable from the start does.
  if (!window) return 0;
  return levelOf(*window);
}

bool isEcho(const asr::Segment& seg, const std::string& text, const std::vector<asr::Segment>& them,
            const levelTrack& me, const levelTrack& themTrack) {
  // Overlap is summed over every remote segment and measured against the local segment's duration,
  // floored at minOverlapDuration. A 2 s segment overlapped for 1.5 s has a share of 0.75.
  double dur = std::max(minOverlapDuration, secs(seg.End - seg.Start));
  double ov = 0;
  for (const auto& r : them) ov += overlapSeg(seg, r);
  if (ov / dur <= overlapShare) return false;
  std::string joint;
  bool first = true;
  for (const auto& r : them) {
    if (overlapSeg(seg, r) <= 0) continue;
    if (!first) joint += ' ';
    joint += base::TrimSpace(r.Text);
    first = false;
  }
  // Enough of its words heard on the remote side makes it an echo. Otherwise it is an echo when
  // the microphone is not at least echoDiff dB louder than the remote track over the same window.
  if (wordCover(text, joint) > echoCover) return true;
  double meDB = me.level(seg.Start, seg.End);
  double themDB = themTrack.level(seg.Start, seg.End);
  return meDB - themDB < echoDiff;
}

std::vector<replica> mergeReplicas(const std::vector<replica>& rows) {
  std::vector<replica> out;
  for (const replica& r : rows) {
    // Pieces of one utterance (cut by the chunking, or by diarization
    // turns) are joined; a pause keeps rows apart, so that an answer is
    // never folded into the line it follows.
    if (!out.empty() && out.back().who == r.who && r.start - out.back().end < asr::rowPause) {
      // The joined row keeps the first row's start and takes the later row's end.
      out.back().end = r.end;
      out.back().text += ' ';
      out.back().text += r.text;
    } else {
      out.push_back(r);
    }
  }
  return out;
}

// Gives "b" for "/a/b/", "/" for "///" and "." for an empty path.
std::string baseName(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) return ".";
  if (p == "/") return "/";
  size_t slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

std::vector<replica> mergeSides(const std::string& folder, const std::vector<asr::Segment>& them,
                                const std::vector<asr::Segment>& me) {
  // Crosstalk goes first, so speaker numbers count only the speakers that survive it.
  std::vector<asr::Segment> remote = dropCrosstalk(them);
  themLabeler label(remote);
  // Only the windows the level test looks at are read from the tracks.
  levelTrack mePCM = openTrack(folder + "/me.wav");
  levelTrack themPCM = openTrack(folder + "/them.wav");

  std::vector<replica> rows;
  for (const auto& s : remote) {
    std::string text = prepare(s.Text);
    if (!text.empty()) rows.push_back({s.Start, s.End, label(s), std::move(text), label.number(s)});
  }
  for (const auto& s : me) {
    std::string text = prepare(s.Text);
    // The echo test compares against the remote segments left after crosstalk removal, and uses
    // the cleaned text for its word cover.
    if (!text.empty() && !isEcho(s, text, remote, mePCM, themPCM))
      rows.push_back({s.Start, s.End, meLabel, std::move(text), std::nullopt});
  }
  // The sort is stable, so at equal starts the remote rows stay before the local ones.
  std::stable_sort(rows.begin(), rows.end(), [](const replica& a, const replica& b) { return a.start < b.start; });
  return mergeReplicas(rows);
}

std::string stitch(const std::string& folder, const std::vector<asr::Segment>& them,
                   const std::vector<asr::Segment>& me) {
  return renderMD(baseName(folder), mergeSides(folder, them, me), loadNotes(folder));
}

}  // namespace transcript

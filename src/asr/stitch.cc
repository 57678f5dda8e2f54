/*
 * Merges the texts of consecutive overlapping chunks. stitch trims the earlier segment's end to
 * the later one's start and splits both texts into words with tokenizeText, which pairs each raw
 * word with its normalizeWord form. It then runs findAnchor over a window made of the earlier
 * text's last words and the later text's first words. The longest matching run is kept in the
 * earlier text and removed, together with everything before it, from the later one. runes supplies
 * the UTF-8 decoding these steps share and keeps undecodable bytes as one-byte runes.
 */
#include "asr/stitch.h"

#include <span>

#include "asr/wav.h"
#include "base/quote.h"

namespace asr {

namespace {

// Covers Unicode white space, so words split at no-break and ideographic spaces as well as ASCII
// ones.
bool isSpace(char32_t c) {
  switch (c) {
    case ' ': case '\t': case '\n': case '\v': case '\f': case '\r':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Letters and digits of the scripts speech is recognised in; punctuation,
// symbols and quotation marks («», „“, dashes, ellipsis) are not.
bool isLetterOrDigit(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (c == 0xAA || c == 0xB5 || c == 0xBA) return true;
  // Below 0xC0 only the three code points listed above count as letters. Any code point that no
  // range below refuses counts as a letter.
  if (c < 0xC0 || c == 0xD7 || c == 0xF7) return false;
  if (c >= 0x2000 && c <= 0x2BFF) return false;  // punctuation, symbols, arrows, shapes
  if (c >= 0x2E00 && c <= 0x2E7F) return false;
  if (c >= 0x3000 && c <= 0x303F) return false;
  if (c >= 0xFE30 && c <= 0xFE4F) return false;
  if (c >= 0xFF00 && c <= 0xFF0F) return false;
  if (c >= 0xFF1A && c <= 0xFF20) return false;
  return true;
}

// Upper case maps to lower by fixed offsets within the listed blocks. In 0x100–0x17F even code
// points become the next odd one, except the two excluded. Every other code point is returned
// unchanged.
char32_t toLower(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 32;
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 32;
  if (c >= 0x410 && c <= 0x42F) return c + 32;   // А..Я
  if (c >= 0x400 && c <= 0x40F) return c + 80;   // Ѐ..Џ, Ё among them
  if (c >= 0x391 && c <= 0x3A9 && c != 0x3A2) return c + 32;
  if (c >= 0x100 && c <= 0x17F && c % 2 == 0 && c != 0x130 && c != 0x138) return c + 1;
  return c;
}

struct Rune {
  char32_t cp;
  std::string_view bytes;
  bool valid;
};

// A byte that DecodeUtf8 cannot decode becomes its own rune, marked invalid with U+FFFD as its
// code point, so the original byte survives in bytes.
std::vector<Rune> runes(std::string_view s) {
  std::vector<Rune> out;
  for (size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    size_t n = base::DecodeUtf8(s, i, cp);
    if (n == 0) {
      out.push_back({0xFFFD, s.substr(i, 1), false});
      i++;
    } else {
      out.push_back({cp, s.substr(i, n), true});
      i += n;
    }
  }
  return out;
}

std::string joinWords(std::span<const wordTok> words) {
  std::string s;
  for (const auto& w : words) {
    if (!s.empty()) s += ' ';
    s += w.raw;
  }
  return s;
}

std::vector<wordTok> windowTail(const std::vector<wordTok>& words, size_t n) {
  // With fewer than n words all of them are returned; n = 0 returns none.
  if (n >= words.size()) return words;
  return {words.end() - long(n), words.end()};
}

std::vector<wordTok> windowHead(const std::vector<wordTok>& words, size_t n) {
  if (n >= words.size()) return words;
  return {words.begin(), words.begin() + long(n)};
}

}  // namespace

std::string normalizeWord(std::string_view w) {
  std::string lower;
  for (const auto& r : runes(w)) {
    if (r.valid) base::AppendUtf8(lower, toLower(r.cp));
    else lower += r.bytes;
  }
  // Lower-casing comes first, then runes that are not valid letters or digits are trimmed from
  // both ends only. "(Hello," becomes "hello", "don't" keeps its apostrophe, and "..." becomes
  // empty.
  auto rs = runes(lower);
  size_t a = 0, b = rs.size();
  while (a < b && !(rs[a].valid && isLetterOrDigit(rs[a].cp))) a++;
  while (b > a && !(rs[b - 1].valid && isLetterOrDigit(rs[b - 1].cp))) b--;
  std::string out;
  for (size_t i = a; i < b; i++) out += rs[i].bytes;
  return out;
}

std::vector<wordTok> tokenizeText(std::string_view text) {
  std::vector<wordTok> words;
  std::string cur;
  auto flush = [&] {
    // Runs of white space produce no empty words.
    if (cur.empty()) return;
    std::string norm = normalizeWord(cur);
    words.push_back({std::move(cur), std::move(norm)});
    cur.clear();
  };
  for (const auto& r : runes(text)) {
    // Invalid bytes never separate words; they stay inside the current one.
    if (r.valid && isSpace(r.cp)) flush();
    else cur += r.bytes;
  }
  flush();
  return words;
}

Anchor findAnchor(const std::vector<wordTok>& tail, const std::vector<wordTok>& head) {
  Anchor best;
  // Tail positions are tried from last to first and head positions from first to last. Only a
  // strictly longer run replaces best, which yields the documented tie rule.
  for (int i = int(tail.size()) - 1; i >= 0; i--) {
    const std::string& w = tail[size_t(i)].norm;
    // Words that normalise to nothing, such as a bare dash, can neither start a run nor extend
    // one.
    if (w.empty()) continue;
    for (int j = 0; j < int(head.size()); j++) {
      if (head[size_t(j)].norm != w) continue;
      int k = 1;
      while (size_t(i + k) < tail.size() && size_t(j + k) < head.size()) {
        const auto& a = tail[size_t(i + k)].norm;
        const auto& b = head[size_t(j + k)].norm;
        if (a.empty() || b.empty() || a != b) break;
        k++;
      }
      if (k > best.length) best = {i, j, k};
    }
  }
  return best;
}

std::string stitch(Segment& prev, Segment& next) {
  auto overlap = prev.End - next.Start;
  // Without overlap, neither segment is changed.
  if (overlap <= std::chrono::nanoseconds::zero()) return next.Text;
  // prev is cut back to next's start even when one of the texts is empty.
  prev.End = next.Start;
  if (prev.Text.empty() || next.Text.empty()) return next.Text;

  size_t window = stitchWindowWords;
  // Shorter overlaps shrink the window: if seconds(overlap) gives 1.0, 12 × 1.0 × 0.5 = 6 words.
  // The product is truncated, so a small enough overlap gives 0 and nothing can match.
  if (overlap < maxOverlapDuration) {
    window = size_t(double(stitchWindowWords) * seconds(overlap) * 0.5);
  }
  auto prevWords = tokenizeText(prev.Text);
  auto nextWords = tokenizeText(next.Text);
  auto tail = windowTail(prevWords, window);
  auto head = windowHead(nextWords, window);
  Anchor a = findAnchor(tail, head);
  if (a.length == 0) return next.Text;

  // Example: prev has 20 words and the tail is its last 6, starting at index 14; with anchor ai 2
  // and length 3 we keep 14 + 2 + 3 = 19 words, ending with the run. dropNext = bj + 3 removes the
  // run and every word before it from next.
  size_t keepPrev = prevWords.size() - tail.size() + size_t(a.ai + a.length);
  size_t dropNext = size_t(a.bj + a.length);
  // Both texts are rejoined with single spaces, so their original white space is not kept.
  prev.Text = joinWords(std::span(prevWords).first(keepPrev));
  next.Text = joinWords(std::span(nextWords).subspan(dropNext));
  return next.Text;
}

}  // namespace asr

#include "search/words.h"

#include <algorithm>

#include "base/quote.h"
#include "transcript/stitch.h"

namespace search {

const base::Error ErrEmptyQuery = base::Error::Sentinel("пустой запрос");
const base::Error ErrLongQuery = base::Error::Sentinel("слишком длинный запрос");

namespace {

// Letters and digits of any script, the way the index's tokenizer sees
// them; punctuation, symbols, spaces and emoji separate words.
bool wordChar(char32_t cp) {
  if (cp < 0x80) return (cp >= '0' && cp <= '9') || (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
  if (cp < 0xC0) return cp == 0xAA || cp == 0xB5 || cp == 0xBA;
  if (cp == 0xD7 || cp == 0xF7) return false;
  if (cp >= 0x2000 && cp <= 0x2BFF) return false;  // punctuation, symbols, arrows, boxes
  if (cp >= 0x3000 && cp <= 0x303F) return false;  // CJK punctuation
  if (cp >= 0xFE00 && cp <= 0xFE6F) return false;  // variation selectors, small forms
  if (cp >= 0xFF00 && cp <= 0xFF0F) return false;
  if (cp >= 0x1F000) return false;                 // emoji and the like
  if (cp >= 0x0300 && cp <= 0x036F) return false;  // combining marks
  return true;
}

}  // namespace

std::string fold(std::string_view s) {
  std::string lowered = transcript::foldCase(s);
  std::string out;
  out.reserve(lowered.size());
  for (size_t i = 0; i < lowered.size(); ++i) {
    // "ё" is D1 91; "е" is D0 B5.
    if (lowered[i] == '\xD1' && i + 1 < lowered.size() && lowered[i + 1] == '\x91') {
      out += "\xD0\xB5";
      ++i;
    } else {
      out += lowered[i];
    }
  }
  return out;
}

std::vector<Word> splitWords(std::string_view text) {
  std::vector<Word> out;
  size_t cp = 0;
  bool in = false;
  for (size_t i = 0; i < text.size(); ++cp) {
    char32_t c = 0;
    size_t len = base::DecodeUtf8(text, i, c);
    bool w = len > 0 && wordChar(c);
    if (len == 0) len = 1;
    if (w && !in) out.push_back({cp, cp, i, i});
    if (w) out.back().to = cp + 1, out.back().byteTo = i + len;
    in = w;
    i += len;
  }
  return out;
}

base::Result<std::vector<std::string>> queryWords(std::string_view query) {
  if (transcript::runeCount(query) > maxQueryChars) return ErrLongQuery;
  std::string folded = fold(query);
  std::vector<std::string> out;
  for (const Word& w : splitWords(folded)) {
    std::string word = folded.substr(w.byteFrom, w.byteTo - w.byteFrom);
    if (std::find(out.begin(), out.end(), word) == out.end()) out.push_back(std::move(word));
  }
  if (out.empty()) return ErrEmptyQuery;
  if (out.size() > maxQueryWords) return ErrLongQuery;
  return out;
}

Matched matchWords(std::string_view text, const std::vector<std::string>& query) {
  Matched m;
  std::string folded = fold(text);
  std::vector<bool> seen(query.size(), false);
  for (const Word& w : splitWords(folded)) {
    std::string_view word = std::string_view(folded).substr(w.byteFrom, w.byteTo - w.byteFrom);
    bool hit = false;
    for (size_t q = 0; q < query.size(); ++q) {
      if (word.substr(0, query[q].size()) != query[q]) continue;
      hit = true;
      if (!seen[q]) seen[q] = true, ++m.distinct;
    }
    if (hit) m.marks.push_back({w.from, w.to});
  }
  return m;
}

}  // namespace search

#include "search/words.h"

#include <libstemmer.h>
#include <sqlite3.h>

#include <algorithm>
#include <memory>

#include "base/quote.h"
#include "transcript/stitch.h"

namespace search {

const base::Error ErrEmptyQuery = base::Error::Sentinel("пустой запрос");
const base::Error ErrLongQuery = base::Error::Sentinel("слишком длинный запрос");

namespace {

// Letters and digits of any script, roughly: the fallback where the
// index's own tokenizer cannot be had.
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

// The tokenizer the index is built with (unicode61, diacritics kept), taken
// from SQLite itself: a word here is exactly a token there, so no query
// word can reach the index as several tokens (a phrase, which it cannot
// answer) and the scan without an index splits texts the same way.
class IndexTokenizer {
 public:
  static const IndexTokenizer& get() {
    static const IndexTokenizer t;
    return t;
  }
  bool ok() const { return api_ != nullptr; }

  // Byte ranges [from, to) of the tokens of text, in order.
  std::vector<std::pair<size_t, size_t>> Tokens(std::string_view text) const {
    std::vector<std::pair<size_t, size_t>> out;
    const char* args[] = {"remove_diacritics", "0"};
    Fts5Tokenizer* t = nullptr;
    // A tokenizer of its own per call: one instance is not for two threads.
    if (tok_.xCreate(user_, args, 2, &t) != SQLITE_OK) return out;
    tok_.xTokenize(t, &out, FTS5_TOKENIZE_DOCUMENT, text.data(), int(text.size()),
                   [](void* ctx, int, const char*, int, int from, int to) {
                     static_cast<std::vector<std::pair<size_t, size_t>>*>(ctx)->emplace_back(from, to);
                     return SQLITE_OK;
                   });
    tok_.xDelete(t);
    return out;
  }

 private:
  IndexTokenizer() {
    // An in-memory connection, kept for the program's life: the tokenizer
    // belongs to it.
    if (sqlite3_open_v2(":memory:", &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr) != SQLITE_OK) return;
    fts5_api* api = nullptr;
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db_, "SELECT fts5(?1)", -1, &s, nullptr) == SQLITE_OK) {
      sqlite3_bind_pointer(s, 1, &api, "fts5_api_ptr", nullptr);
      sqlite3_step(s);
    }
    sqlite3_finalize(s);
    if (api && api->xFindTokenizer(api, "unicode61", &user_, &tok_) == SQLITE_OK) api_ = api;
  }

  sqlite3* db_ = nullptr;
  fts5_api* api_ = nullptr;
  void* user_ = nullptr;
  fts5_tokenizer tok_{};
};

// The index's tokenizer: SQLite's unicode61 (diacritics kept) for the
// words, and beside each Russian word its stem at the same place.
struct StemTokenizer {
  fts5_tokenizer inner{};
  Fts5Tokenizer* innerTok = nullptr;
};

int stemCreate(void* user, const char**, int, Fts5Tokenizer** out) {
  auto* api = static_cast<fts5_api*>(user);
  auto t = std::make_unique<StemTokenizer>();
  void* innerUser = nullptr;
  int rc = api->xFindTokenizer(api, "unicode61", &innerUser, &t->inner);
  if (rc != SQLITE_OK) return rc;
  const char* args[] = {"remove_diacritics", "0"};
  rc = t->inner.xCreate(innerUser, args, 2, &t->innerTok);
  if (rc != SQLITE_OK) return rc;
  *out = reinterpret_cast<Fts5Tokenizer*>(t.release());
  return SQLITE_OK;
}

void stemDelete(Fts5Tokenizer* p) {
  auto* t = reinterpret_cast<StemTokenizer*>(p);
  if (t->innerTok) t->inner.xDelete(t->innerTok);
  delete t;
}

struct StemCall {
  void* ctx;
  int (*emit)(void*, int, const char*, int, int, int);
  bool document;
};

int stemTokenize(Fts5Tokenizer* p, void* ctx, int flags, const char* text, int n,
                 int (*emit)(void*, int, const char*, int, int, int)) {
  auto* t = reinterpret_cast<StemTokenizer*>(p);
  std::string_view whole(text, size_t(std::max(n, 0)));
  if ((flags & FTS5_TOKENIZE_QUERY) && whole.starts_with(stemMark)) return emit(ctx, 0, text, n, 0, n);
  StemCall call{ctx, emit, (flags & FTS5_TOKENIZE_DOCUMENT) != 0};
  return t->inner.xTokenize(t->innerTok, &call, flags, text, n,
                            [](void* c, int tflags, const char* tok, int len, int from, int to) {
                              auto* call = static_cast<StemCall*>(c);
                              int rc = call->emit(call->ctx, tflags, tok, len, from, to);
                              if (rc != SQLITE_OK || !call->document) return rc;
                              std::string s = stem(fold(std::string_view(tok, size_t(len))));
                              if (s.empty()) return rc;
                              std::string marked = stemMark + s;
                              return call->emit(call->ctx, FTS5_TOKEN_COLOCATED, marked.data(), int(marked.size()),
                                                from, to);
                            });
}

bool hasCyrillic(std::string_view s) {
  for (size_t i = 0; i + 1 < s.size(); ++i) {
    unsigned char a = static_cast<unsigned char>(s[i]);
    if (a == 0xD0 || a == 0xD1) return true;  // U+0400..U+047F
  }
  return false;
}

}  // namespace

std::string stem(std::string_view folded) {
  if (!hasCyrillic(folded)) return "";
  // A stemmer is not for two threads at once; each thread keeps its own.
  struct Stemmer {
    sb_stemmer* s = sb_stemmer_new("russian", "UTF_8");
    ~Stemmer() {
      if (s) sb_stemmer_delete(s);
    }
  };
  thread_local Stemmer st;
  if (!st.s) return "";
  const sb_symbol* out =
      sb_stemmer_stem(st.s, reinterpret_cast<const sb_symbol*>(folded.data()), int(folded.size()));
  if (!out) return "";
  return std::string(reinterpret_cast<const char*>(out), size_t(sb_stemmer_length(st.s)));
}

bool wordMatches(std::string_view word, std::string_view query, std::string_view queryStem) {
  if (word.starts_with(query)) return true;
  return !queryStem.empty() && stem(word) == queryStem;
}

base::Error registerTokenizer(::sqlite3* db) {
  fts5_api* api = nullptr;
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &s, nullptr) == SQLITE_OK) {
    sqlite3_bind_pointer(s, 1, &api, "fts5_api_ptr", nullptr);
    sqlite3_step(s);
  }
  sqlite3_finalize(s);
  if (!api) return base::Error::New("индекс поиска: нет FTS5");
  fts5_tokenizer tok{stemCreate, stemDelete, stemTokenize};
  int rc = api->xCreateTokenizer(api, indexTokenizer, api, &tok, nullptr);
  if (rc != SQLITE_OK) return base::Errorf("индекс поиска: токенизатор: {}", sqlite3_errstr(rc));
  return {};
}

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
  const IndexTokenizer& tok = IndexTokenizer::get();
  if (tok.ok()) {
    size_t cp = 0, at = 0;
    // Code points from the last position up to byte `to`.
    auto advance = [&](size_t to) {
      while (at < to) {
        char32_t c = 0;
        size_t len = base::DecodeUtf8(text, at, c);
        at += len == 0 ? 1 : len;
        ++cp;
      }
    };
    for (auto [from, to] : tok.Tokens(text)) {
      if (to <= from || to > text.size()) continue;
      advance(from);
      Word w{cp, cp, from, to};
      advance(to);
      w.to = cp;
      out.push_back(w);
    }
    return out;
  }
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
  std::vector<std::string> stems;
  for (const auto& q : query) stems.push_back(stem(q));
  std::string folded = fold(text);
  std::vector<bool> seen(query.size(), false);
  for (const Word& w : splitWords(folded)) {
    std::string_view word = std::string_view(folded).substr(w.byteFrom, w.byteTo - w.byteFrom);
    bool hit = false;
    for (size_t q = 0; q < query.size(); ++q) {
      if (!wordMatches(word, query[q], stems[q])) continue;
      hit = true;
      if (!seen[q]) seen[q] = true, ++m.distinct;
    }
    if (hit) m.marks.push_back({w.from, w.to});
  }
  return m;
}

}  // namespace search

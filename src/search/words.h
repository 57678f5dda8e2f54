// Words of a query and of a transcript, compared the way search does:
// case folded, "ё" as "е", a query word matching every word it begins and
// every Russian word of the same stem (Snowball's Russian stemmer), so that
// "пятница" finds "пятницу" and "бюджета" finds "бюджет".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "search/result.h"

struct sqlite3;

namespace search {

extern const base::Error ErrEmptyQuery;    // "пустой запрос"
extern const base::Error ErrLongQuery;     // "слишком длинный запрос"

// Lower case (Latin and Cyrillic) with "ё" written as "е"; every other
// character as it is. Keeps the number of code points.
std::string fold(std::string_view s);

// A word in a text: [from, to) in code points and bytes.
struct Word {
  size_t from = 0, to = 0;          // code points
  size_t byteFrom = 0, byteTo = 0;  // bytes
};
// The words of a text exactly as the index's tokenizer (SQLite's
// unicode61) finds them: runs of letters and digits of any script; every
// other character, punctuation of any script included, separates them.
std::vector<Word> splitWords(std::string_view text);

// The stem of a folded word that holds a Cyrillic letter; "" for any other
// word, which then matches by its beginning only.
std::string stem(std::string_view folded);

// Whether a folded word of a text matches a query word whose stem is
// queryStem (stem(query)).
bool wordMatches(std::string_view word, std::string_view query, std::string_view queryStem);

// Registers the index's tokenizer, named indexTokenizer, on an SQLite
// connection: the words exactly as splitWords finds them, each with its
// stem (stemMark followed by the stem) at the same place. A query term
// that begins with stemMark is taken whole, as one stem.
inline constexpr char indexTokenizer[] = "rech_words";
inline constexpr char stemMark[] = "\x1f";
base::Error registerTokenizer(::sqlite3* db);

// The distinct folded words of a query; ErrEmptyQuery when it holds none,
// ErrLongQuery when it is longer than maxQueryChars code points or has more
// than maxQueryWords words.
base::Result<std::vector<std::string>> queryWords(std::string_view query);

// The words of text that match a query word, and how many distinct query
// words they cover.
struct Matched {
  std::vector<Mark> marks;
  size_t distinct = 0;
};
Matched matchWords(std::string_view text, const std::vector<std::string>& query);

}  // namespace search

// Quoting of values inside messages: a double-quoted literal with backslash
// escapes for '"', '\\' and control characters; every other character,
// Cyrillic included, is written as it is. Bytes that are not valid UTF-8 are
// written as \xNN.
#pragma once

#include <string>
#include <string_view>

namespace base {

std::string Quote(std::string_view s);

// Decodes one UTF-8 code point at s[i]; returns its length in bytes, or 0
// for an invalid or truncated sequence (overlong forms and surrogates are
// invalid). `cp` receives the code point.
size_t DecodeUtf8(std::string_view s, size_t i, char32_t& cp);
// Appends the UTF-8 form of cp.
void AppendUtf8(std::string& out, char32_t cp);
bool ValidUtf8(std::string_view s);

// True for the Unicode white-space characters (ASCII ones, U+0085, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool IsSpace(char32_t cp);
// s without the white space (as IsSpace) at both ends.
std::string_view TrimSpace(std::string_view s);

}  // namespace base

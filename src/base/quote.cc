/*
 * Decodes and encodes UTF-8, and builds quoting and white-space trimming on the decoder. Quote and
 * TrimSpace both step through their input by code point using DecodeUtf8. Quote treats a zero
 * length as one bad byte to escape, while TrimSpace treats it as a place to stop.
 */
#include "base/quote.h"

#include <fmt/format.h>

namespace base {

size_t DecodeUtf8(std::string_view s, size_t i, char32_t& cp) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  // Reads s[i] unchecked, so callers pass i < s.size().
  unsigned char c = b(i);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  size_t n;
  char32_t min;
  // The lead byte sets the length and the first payload bits: for D0 96, D0 gives 0x10 and then
  // (0x10 << 6) | 0x16 = 0x416.
  if ((c & 0xE0) == 0xC0) {
    n = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of s is invalid rather than partly read.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // The minimum rejects overlong forms: C0 80 decodes to 0, which is below 0x80.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    // 0x416 becomes 0xC0 | 0x10 = D0 and 0x80 | 0x16 = 96, the inverse of DecodeUtf8.
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool ValidUtf8(std::string_view s) {
  char32_t cp;
  for (size_t i = 0; i < s.size();) {
    size_t n = DecodeUtf8(s, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

namespace {
// Characters that are not printable: C0/C1 controls, DEL, and the line and
// paragraph separators, byte order mark and soft hyphen.
bool Printable(char32_t cp) {
  if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0)) return false;
  if (cp == 0xAD || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF) return false;
  // U+200B..U+200F are the zero-width characters and the direction marks.
  if (cp >= 0x200B && cp <= 0x200F) return false;
  return true;
}
}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t n = DecodeUtf8(s, i, cp);
    // An invalid byte is escaped alone and decoding resumes at the next byte, so the bytes a, FF,
    // b come out as "a\xffb".
    if (n == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (Printable(cp)) {
          // Printable characters are copied as their original bytes, not re-encoded.
          out.append(s.substr(i, n));
        } else if (cp < 0x80) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
        } else {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

bool IsSpace(char32_t cp) {
  switch (cp) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    char32_t cp;
    size_t n = DecodeUtf8(s, start, cp);
    if (n == 0 || !IsSpace(cp)) break;
    start += n;
  }
  size_t end = s.size();
  while (end > start) {
    // Step back to the first byte of the last code point.
    size_t b = end - 1;
    while (b > start && (static_cast<unsigned char>(s[b]) & 0xC0) == 0x80 && end - b < 4) --b;
    char32_t cp;
    size_t n = DecodeUtf8(s, b, cp);
    // Stops at a bad or misaligned sequence, so trailing invalid bytes are kept.
    if (n == 0 || b + n != end || !IsSpace(cp)) break;
    end = b;
  }
  return s.substr(start, end - start);
}

}  // namespace base

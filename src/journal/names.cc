/*
 * Checks meeting names and meeting file paths by their text alone, and cleans up human and speaker
 * names. Both validators split on '/' with SplitSlash and refuse through Refuse, whose message
 * starts with ErrBadPath's text. ClampHumanName and NormalizeHumanName first clean with
 * sanitizeHumanName and then measure in code points with CutAfter: the first cuts the name, the
 * second refuses it.
 */
#include "journal/names.h"

#include <vector>

#include "base/files.h"
#include "base/quote.h"

namespace journal {

const base::Error ErrBadPath = base::Error::Sentinel("недопустимый путь");
const base::Error ErrNameTooLong = base::Error::Sentinel("слишком длинное имя встречи");

namespace {

// Empty segments are kept: "a//b" gives a, "", b, and "" gives one empty segment. That lets
// validateMeetingFile refuse doubled, trailing and empty paths.
std::vector<std::string_view> SplitSlash(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t slash = s.find('/', start);
    out.push_back(s.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

base::Error Refuse(std::string_view what, std::string_view value) {
  return base::Errorf("{}: {} {}", ErrBadPath, what, base::Quote(value));
}

bool IsControl(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Characters that show nothing themselves but change how the text around
// them is shown: direction embeddings, overrides, isolates and marks, the
// soft hyphen, zero-width spaces and joiners, invisible operators, the
// byte-order mark. In a name they can only disguise it.
bool IsInvisible(char32_t c) {
  return c == 0x00AD || c == 0x061C || c == 0x180E || (c >= 0x200B && c <= 0x200F) ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) || (c >= 0x2066 && c <= 0x206F) ||
         c == 0xFEFF;
}

}  // namespace

base::Error ValidateName(std::string_view name) {
  if (!name.empty() && name.front() == '/') return Refuse("абсолютный путь", name);
  std::string clean = base::CleanPath(name);
  // Cleaning catches "", "a/.." and "../x". "a/../b" cleans to plain b, so only the scan of the
  // segments as given refuses it.
  if (clean == "." || clean == ".." || clean.starts_with("../"))
    return Refuse("недопустимое имя", name);
  if (clean.find('/') != std::string::npos) return Refuse("не один сегмент", name);
  for (std::string_view e : SplitSlash(name)) {
    if (e == "..") return Refuse("компонент .. в", name);
  }
  return {};
}

base::Error validateMeetingFile(std::string_view path) {
  if (!path.empty() && path.front() == '/') return Refuse("абсолютный путь", path);
  auto parts = SplitSlash(path);
  for (std::string_view e : parts) {
    if (e.empty() || e == "." || e == "..") return Refuse("недопустимое имя", path);
  }
  // kLiveView has three segments and is let through before the two-segment limit; any other
  // two-segment path must start with attachments.
  if (parts.size() == 1 || path == kLiveView) return {};
  if (parts.size() > 2) return Refuse("не один сегмент", path);
  if (parts[0] == "attachments") return {};
  return Refuse("не attachments/", path);
}

std::string sanitizeHumanName(std::string_view raw) {
  std::string out;
  bool pendingSpace = false;
  for (size_t i = 0; i < raw.size();) {
    char32_t cp;
    size_t n = base::DecodeUtf8(raw, i, cp);
    // An undecodable byte counts as one byte and becomes U+FFFD.
    if (n == 0) {
      cp = 0xFFFD;
      n = 1;
    }
    i += n;
    if (IsControl(cp) || base::IsSpace(cp)) {
      // A space only becomes pending once something was written, and is only emitted before the
      // next visible character. So both ends are trimmed, and " \t\n" between words becomes one
      // space.
      pendingSpace = !out.empty();
      continue;
    }
    if (pendingSpace) out += ' ';
    pendingSpace = false;
    base::AppendUtf8(out, cp);
  }
  return out;
}

std::string sanitizeSpeakerName(std::string_view raw) {
  std::string visible;
  visible.reserve(raw.size());
  for (size_t i = 0; i < raw.size();) {
    char32_t cp;
    size_t n = base::DecodeUtf8(raw, i, cp);
    // Undecodable bytes pass through one at a time for sanitizeHumanName to replace. Dropping
    // invisible characters first lets the spaces around one of them collapse into a single space.
    if (n == 0 || !IsInvisible(cp)) visible.append(raw.substr(i, n == 0 ? 1 : n));
    i += n == 0 ? 1 : n;
  }
  return sanitizeHumanName(visible);
}

namespace {

// Byte length of the first `limit` code points of valid UTF-8 text, or
// npos when it has no more than `limit`.
size_t CutAfter(std::string_view s, size_t limit) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++count) {
    // Returns only when a code point follows the limit: with limit 2, "aбc" gives 3, the byte
    // after б, while "aб" gives npos.
    if (count == limit) return i;
    char32_t cp;
    size_t n = base::DecodeUtf8(s, i, cp);
    i += n == 0 ? 1 : n;
  }
  return std::string::npos;
}

}  // namespace

std::string ClampHumanName(std::string_view raw) {
  std::string clean = sanitizeHumanName(raw);
  size_t cut = CutAfter(clean, MaxHumanNameLen);
  if (cut != std::string::npos) clean.resize(cut);
  return clean;
}

base::Result<std::string> NormalizeHumanName(std::string_view raw) {
  std::string clean = sanitizeHumanName(raw);
  if (CutAfter(clean, MaxHumanNameLen) != std::string::npos) return ErrNameTooLong;
  return clean;
}

}  // namespace journal

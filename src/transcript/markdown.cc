#include "transcript/markdown.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>

#include "asr/wav.h"
#include "base/files.h"
#include "base/quote.h"

namespace transcript {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A plain decimal number: optional sign, digits with an optional fraction,
// optional exponent. Hexadecimal forms, "inf" and "nan" are not times, and
// neither is anything with surrounding blanks.
bool plainDecimal(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t intDigits = 0, fracDigits = 0;
  while (i < s.size() && isDigit(s[i])) ++i, ++intDigits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && isDigit(s[i])) ++i, ++fracDigits;
  }
  if (intDigits + fracDigits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t expDigits = 0;
    while (i < s.size() && isDigit(s[i])) ++i, ++expDigits;
    if (expDigits == 0) return false;
  }
  return i == s.size();
}

bool parseSeconds(std::string_view s, double& out) {
  if (!plainDecimal(s)) return false;
  if (s.front() == '+') s.remove_prefix(1);  // from_chars takes no plus sign
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && ptr == s.data() + s.size() && std::isfinite(out);
}

// A speaker as Markdown shows it: the characters that could open emphasis,
// code, a link or markup of their own written escaped, so that a name is
// never more than text (a name like "X:** **[00:05] Y" stays one name).
std::string escapeWho(std::string_view who) {
  std::string out;
  for (char c : who) {
    if (std::string_view("\\`*_[]<~").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

std::string noteLine(const note& n) { return fmt::format("> 📝 **[{}] Заметка:** {}", formatTS(n.sec), n.text); }

}  // namespace

std::vector<note> parseNotes(std::string_view content) {
  std::vector<note> notes;
  size_t pos = 0;
  while (pos <= content.size()) {
    size_t nl = content.find('\n', pos);
    std::string_view line = content.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? content.size() + 1 : nl + 1;
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    size_t tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    std::string_view text = base::TrimSpace(line.substr(tab + 1));
    double sec = 0;
    if (text.empty() || !parseSeconds(line.substr(0, tab), sec)) continue;
    notes.push_back({sec, std::string(text)});
  }
  std::stable_sort(notes.begin(), notes.end(), [](const note& a, const note& b) { return a.sec < b.sec; });
  return notes;
}

std::vector<note> loadNotes(const std::string& folder) {
  // Only a regular file is read: a pipe or device put in its place would
  // otherwise block processing or feed it without end.
  auto content = base::ReadFileBelow(folder, "notes.tsv");
  if (!content) return {};
  return parseNotes(*content);
}

std::string formatTS(double secs) {
  // Clamped before the conversion: a time from a notes file can be any
  // finite number.
  double whole = std::trunc(secs);
  int64_t s = 0;
  if (whole > 0) s = whole >= 9.0e18 ? int64_t(9000000000000000000) : int64_t(whole);
  return fmt::format("{:02d}:{:02d}", s / 60, s % 60);
}

std::string renderMD(const std::string& title, const std::vector<replica>& replicas,
                     const std::vector<note>& notes) {
  std::vector<std::string> lines;
  lines.push_back("# Транскрипт: " + title);
  lines.emplace_back();
  if (!notes.empty()) {
    lines.insert(lines.end(), {"## Заметки по ходу записи", "",
                               "Вписаны человеком во время встречи, это не результат распознавания.", ""});
    for (const note& n : notes) lines.push_back(fmt::format("- **[{}]** {}", formatTS(n.sec), n.text));
    lines.insert(lines.end(), {"", "## Транскрипт", ""});
  }
  size_t next = 0;
  for (const replica& r : replicas) {
    // In time order: a note stands before the first row that begins after
    // it was taken.
    double start = asr::seconds(r.start);
    for (; next < notes.size() && notes[next].sec < start; ++next) {
      lines.push_back(noteLine(notes[next]));
      lines.emplace_back();
    }
    lines.push_back(fmt::format("**[{}] {}:** {}", formatTS(asr::seconds(r.start)), escapeWho(r.who), r.text));
    lines.emplace_back();
  }
  for (; next < notes.size(); ++next) {
    lines.push_back(noteLine(notes[next]));
    lines.emplace_back();
  }
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace transcript

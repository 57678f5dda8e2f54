/*
 * Reads, writes and renders a meeting's dialogue rows. encodeDialogue and parseDialogue turn rows
 * into the JSON document and back, and one malformed row makes parseDialogue reject the whole
 * document. readDialogue reads the file and maps each read failure to one of the two sentinel
 * errors. writeRenderings puts names on the rows with withNames and cuts them into cues with
 * subtitleCues. It then gives the named rows to the Markdown and plain-text renderers and the cues
 * to the SubRip and WebVTT renderers.
 */
#include "transcript/dialogue.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>

#include "asr/wav.h"
#include "base/files.h"
#include "base/json_writer.h"
#include "base/quote.h"
#include "transcript/stitch.h"

namespace transcript {

const base::Error ErrNoDialogue = base::Error::Sentinel("у встречи нет out/dialogue.json — разберите её заново");
const base::Error ErrBadDialogue = base::Error::Sentinel("out/dialogue.json повреждён — разберите встречу заново");

namespace {

// A dialogue of many hours is a few megabytes; anything far larger is not
// one of ours.
constexpr size_t kDialogueLimit = 64 << 20;

// The whole seconds are split off so that only the fraction is rounded to nanoseconds: 1.25 gives
// 1 s plus 250000000 ns. parseDialogue passes only finite values from 0 to 3e9, so the int64
// conversion holds.
std::chrono::nanoseconds fromSeconds(double s) {
  double whole = std::floor(s);
  return std::chrono::seconds(int64_t(whole)) + std::chrono::nanoseconds(std::llround((s - whole) * 1e9));
}

// Words are the runs between ASCII blanks; leading, trailing and repeated blanks give no empty
// words, so " a  b " yields "a" and "b".
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (i < text.size()) {
    while (i < text.size() && space(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !space(text[i])) ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

// "HH:MM:SS" and the milliseconds after `sep`.
std::string clock(std::chrono::nanoseconds t, char sep) {
  // Clamped at zero; hours are not wrapped at 24, so 3723.045 s gives 01:02:03, then sep, then
  // 045.
  int64_t ms = std::max<int64_t>(0, t.count() / 1000000);
  return fmt::format("{:02d}:{:02d}:{:02d}{}{:03d}", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60, sep, ms % 1000);
}

// Works character by character, so the entities it writes are never escaped a second time.
void escapeVTT(std::string& out, std::string_view s) {
  for (char c : s) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else out += c;
  }
}

// SubRip has no escapes, and players read "-->" as the start of a cue and
// <b>, <i>, <font> as markup: angle brackets are written as the angle
// quotation marks that look like them.
void appendSRT(std::string& out, std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '<') out += "\u2039";
    else if (s[i] == '>') out += "\u203A";
    else out += s[i];
  }
}

}  // namespace

// Times go out as seconds; "speaker" is written only when the row has one.
base::Result<std::string> encodeDialogue(const std::vector<replica>& rows) {
  base::JsonWriter w;
  w.BeginObject().Key("rows").BeginArray();
  for (const replica& r : rows) {
    w.BeginObject();
    w.Key("start").Double(asr::seconds(r.start));
    w.Key("end").Double(asr::seconds(r.end));
    w.Key("who").String(r.who);
    if (r.speaker) w.Key("speaker").Int(*r.speaker);
    w.Key("text").String(r.text);
    w.EndObject();
  }
  w.EndArray().EndObject();
  return w.Finish();
}

base::Result<std::vector<replica>> parseDialogue(std::string_view json) {
  // Malformed text comes back as a discarded value instead of an exception, and becomes
  // ErrBadDialogue.
  auto doc = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return ErrBadDialogue;
  auto it = doc.find("rows");
  if (it == doc.end() || !it->is_array()) return ErrBadDialogue;
  std::vector<replica> rows;
  rows.reserve(it->size());
  for (const auto& j : *it) {
    if (!j.is_object()) return ErrBadDialogue;
    auto start = j.find("start"), end = j.find("end"), who = j.find("who"), text = j.find("text");
    if (start == j.end() || end == j.end() || who == j.end() || text == j.end()) return ErrBadDialogue;
    if (!start->is_number() || !end->is_number() || !who->is_string() || !text->is_string()) return ErrBadDialogue;
    double s = start->get<double>(), e = end->get<double>();
    // Times beyond a century are no recording's.
    if (!std::isfinite(s) || !std::isfinite(e) || s < 0 || e < 0 || s > 3e9 || e > 3e9) return ErrBadDialogue;
    replica r{fromSeconds(s), fromSeconds(e), who->get<std::string>(), text->get<std::string>(), std::nullopt};
    // A null speaker reads as none, the same as a missing one.
    if (auto sp = j.find("speaker"); sp != j.end() && !sp->is_null()) {
      // Only integers from 1 to 1000000 pass; any other value rejects the whole document, not just
      // the row.
      if (!sp->is_number_integer() || sp->get<int64_t>() < 1 || sp->get<int64_t>() > 1000000) return ErrBadDialogue;
      r.speaker = int(sp->get<int64_t>());
    }
    rows.push_back(std::move(r));
  }
  return rows;
}

base::Result<std::vector<replica>> readDialogue(const std::string& folder) {
  // No link followed, neither `out` nor the file.
  auto bytes = base::ReadFileBelow(folder, dialogueFile, {.limit = kDialogueLimit});
  if (!bytes) {
    const base::Error& err = bytes.error();
    // A missing file, a file that is not regular, and a file over kDialogueLimit each map to a
    // bare sentinel; any other read failure keeps its cause after ErrBadDialogue's text.
    if (base::Is(err, base::ErrNotExist)) return ErrNoDialogue;
    if (base::Is(err, base::ErrNotRegular) || base::Is(err, base::ErrFileTooLarge)) return ErrBadDialogue;
    return base::Errorf("{}: {}", ErrBadDialogue, err);
  }
  return parseDialogue(*bytes);
}

std::vector<replica> withNames(std::vector<replica> rows, const SpeakerNames& names) {
  for (replica& r : rows) {
    // Rows without a speaker number keep their label, and an empty name leaves the label as it
    // was.
    if (!r.speaker) continue;
    if (auto it = names.find(*r.speaker); it != names.end() && !it->second.empty()) r.who = it->second;
  }
  return rows;
}

std::vector<cue> subtitleCues(const std::vector<replica>& rows) {
  std::vector<cue> out;
  for (const replica& r : rows) {
    std::vector<std::string_view> ws = words(r.text);
    if (ws.empty()) continue;
    size_t total = 0;  // code points of the words and the single spaces between them
    for (auto w : ws) total += runeCount(w) + 1;
    // Each word was counted with a following space, and the last one has none: "ab cd" gives
    // 2+1+2+1-1 = 5.
    total -= 1;
    auto dur = std::max(r.end - r.start, std::chrono::nanoseconds(0));
    // A slow row gets shorter cues, so that none stays longer than cueLongest.
    size_t maxChars = SIZE_MAX;
    // Scales the cue length to the row's pace. A 100-character row lasting 14 s gives maxChars =
    // 100 × 7e9 / 14e9 = 50, about 7 s of speech per cue. The floor of 1 still lets a word open a
    // cue.
    if (dur > cueLongest) maxChars = std::max<size_t>(1, size_t(double(total) * double(cueLongest.count()) * 1e9 / double(dur.count())));
    // The first line of each cue also holds "who: ", so its room shrinks by the label plus two
    // characters.
    const size_t prefix = runeCount(r.who) + 2;

    struct piece {
      size_t from;  // offset of its first character in the joined words
      std::vector<std::string> lines;
    };
    std::vector<piece> pieces;
    size_t offset = 0;  // of the next word
    size_t cueChars = 0, lineChars = 0;
    for (auto w : ws) {
      size_t n = runeCount(w);
      bool fresh = pieces.empty() || cueChars + 1 + n > maxChars;
      if (!fresh) {
        piece& p = pieces.back();
        // For "Я" the first line's budget is 42 - 3 = 39. A label of 40 or more code points leaves
        // a budget of 0, so that line holds a single word.
        size_t budget = p.lines.size() == 1 ? (cueLineChars > prefix ? cueLineChars - prefix : 0) : cueLineChars;
        if (lineChars + 1 + n <= budget) {
          p.lines.back() += ' ';
          p.lines.back() += w;
          lineChars += 1 + n;
          cueChars += 1 + n;
        } else if (p.lines.size() < cueLines) {
          p.lines.emplace_back(w);
          lineChars = n;
          cueChars += 1 + n;
        } else {
          // Both lines are full, so the word opens a new cue.
          fresh = true;
        }
      }
      if (fresh) {
        // A piece always takes its first word, however long, so a word longer than any budget
        // stands on its own line.
        pieces.push_back({offset, {std::string(w)}});
        lineChars = cueChars = n;
      }
      // One space is counted per word, the same way total was counted, so offsets and total share
      // one scale.
      offset += n + 1;
    }
    auto at = [&](size_t chars) {
      // Time follows the character offset: with total 100 and a 10 s row, a piece at offset 50
      // starts 5 s in.
      return r.start + std::chrono::nanoseconds(int64_t(double(dur.count()) * double(chars) / double(total)));
    };
    for (size_t i = 0; i < pieces.size(); ++i) {
      // A cue ends where the next one starts; the last one ends at the row's end.
      cue c{at(pieces[i].from), i + 1 < pieces.size() ? at(pieces[i + 1].from) : r.start + dur, r.who,
            std::move(pieces[i].lines)};
      // Even a cue holding one long word is cut at cueLongest.
      c.end = std::min(c.end, c.start + std::chrono::nanoseconds(cueLongest));
      // Players drop a cue that ends where it starts.
      if (c.end - c.start < std::chrono::milliseconds(1)) c.end = c.start + std::chrono::milliseconds(1);
      out.push_back(std::move(c));
    }
  }
  return out;
}

std::string renderSRT(const std::vector<cue>& cues) {
  std::string out;
  for (size_t i = 0; i < cues.size(); ++i) {
    const cue& c = cues[i];
    // Cues are numbered from 1, and SubRip times put a comma before the milliseconds.
    out += fmt::format("{}\n{} --> {}\n", i + 1, clock(c.start, ','), clock(c.end, ','));
    for (size_t l = 0; l < c.lines.size(); ++l) {
      if (l == 0) {
        // Only the first line carries the speaker prefix, which gets the same bracket substitution
        // as the text.
        appendSRT(out, c.who);
        out += ": ";
      }
      appendSRT(out, c.lines[l]);
      out += '\n';
    }
    out += '\n';
  }
  return out;
}

std::string renderVTT(const std::vector<cue>& cues) {
  std::string out = "WEBVTT\n";
  for (const cue& c : cues) {
    out += fmt::format("\n{} --> {}\n", clock(c.start, '.'), clock(c.end, '.'));
    for (size_t l = 0; l < c.lines.size(); ++l) {
      if (l == 0) {
        // The voice tag opens the first line and is never closed; the label is escaped like the
        // text.
        out += "<v ";
        escapeVTT(out, c.who);
        out += '>';
      }
      escapeVTT(out, c.lines[l]);
      out += '\n';
    }
  }
  return out;
}

std::string renderTXT(const std::vector<replica>& rows) {
  std::string out;
  for (const replica& r : rows) {
    // Each row ends in a newline and the next row adds another, so rows are separated by a blank
    // line.
    if (!out.empty()) out += '\n';
    out += fmt::format("[{}] {}: {}\n", formatTS(asr::seconds(r.start)), r.who, r.text);
  }
  return out;
}

base::Error writeRenderings(const std::string& folder, const std::vector<replica>& rows,
                            const SpeakerNames& names, std::string_view notice) {
  // Names are applied before the cues are cut, so subtitle lines are laid out by the length of the
  // label as shown.
  std::vector<replica> shown = withNames(rows, names);
  std::vector<cue> cues = subtitleCues(shown);
  auto put = [&](const char* name, std::string_view bytes) {
    return base::ReplaceFile(base::JoinPath({folder, name}), bytes);
  };
  std::string lead = notice.empty() ? std::string() : std::string(notice) + "\n\n";
  // TRY stops at the first failed write: files written earlier are already replaced, and later
  // ones keep their old contents.
  TRY(put("transcript.md", lead + renderMD(baseName(folder), shown, loadNotes(folder))));
  TRY(put("transcript.srt", renderSRT(cues)));
  TRY(put("transcript.vtt", renderVTT(cues)));
  return put("transcript.txt", lead + renderTXT(shown));
}

}  // namespace transcript

/*
 * Keeps the user's fixes to dialogue rows (new text, or a new remote speaker) as a JSON list and
 * overlays them on the rows that readDialogue returns. readCorrections loads the file and
 * parseCorrections validates it. mergeCorrections folds a batch of row changes into the existing
 * fixes, and encodeCorrections turns the result back into JSON. applyCorrections and corrected
 * produce the rows as shown. A fix is tied to its row by index, start time and original text, so a
 * fix that no longer matches its row is skipped rather than applied to a different row.
 */
#include "transcript/corrections.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "asr/wav.h"
#include "base/files.h"
#include "base/json_writer.h"
#include "transcript/dialogue.h"
#include "transcript/stitch.h"

namespace transcript {

const base::Error ErrBadCorrection = base::Error::Sentinel("неверная правка");
const base::Error ErrBadCorrections = base::Error::Sentinel("out/corrections.json повреждён");

namespace {

// 64 << 20 bytes, a 64 MiB cap on the size of the file that is read.
constexpr size_t kFileLimit = 64 << 20;

// The message is wrapped around ErrBadCorrection, so callers can test any refusal with base::Is.
base::Error refuse(std::string message) { return base::Error::Wrap(std::move(message), {ErrBadCorrection}); }

// The fix still names this row: same start (to a microsecond) and text.
bool names(const correction& c, const std::vector<replica>& rows) {
  // An index past the end, a start more than a microsecond away, or changed text all mark the fix
  // as stale.
  if (c.index >= rows.size()) return false;
  const replica& r = rows[c.index];
  return std::fabs(asr::seconds(r.start) - c.start) < 1e-6 && r.text == c.was;
}

std::string remoteLabel(int n) { return fmt::format("Собеседник {}", n); }

// Line breaks and tabs become spaces; the ends are trimmed.
std::string oneLine(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c == '\n' || c == '\r' || c == '\t' || c == '\v' || c == '\f') c = ' ';
  // For example " a\tb\n" becomes "a b". Input made only of whitespace comes back empty, which
  // mergeCorrections refuses.
  size_t b = out.find_first_not_of(' ');
  if (b == std::string::npos) return {};
  size_t e = out.find_last_not_of(' ');
  return out.substr(b, e - b + 1);
}

}  // namespace

base::Result<std::string> encodeCorrections(const std::vector<correction>& fixes) {
  base::JsonWriter w;
  // text and speaker are written only when set; parseCorrections reads an absent key back as
  // nullopt.
  w.BeginObject().Key("version").Int(1).Key("rows").BeginArray();
  for (const correction& c : fixes) {
    w.BeginObject();
    w.Key("index").Uint(c.index);
    w.Key("start").Double(c.start);
    w.Key("was").String(c.was);
    if (c.text) w.Key("text").String(*c.text);
    if (c.speaker) w.Key("speaker").Int(*c.speaker);
    w.EndObject();
  }
  w.EndArray().EndObject();
  return w.Finish();
}

base::Result<std::vector<correction>> parseCorrections(std::string_view json) {
  // Parsing does not throw: malformed JSON comes back as a discarded value.
  auto doc = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return ErrBadCorrections;
  auto rows = doc.find("rows");
  if (rows == doc.end() || !rows->is_array()) return ErrBadCorrections;
  std::vector<correction> out;
  for (const auto& j : *rows) {
    if (!j.is_object()) return ErrBadCorrections;
    auto index = j.find("index"), start = j.find("start"), was = j.find("was");
    // One bad row rejects the whole file rather than being skipped. A negative index is not
    // unsigned and is refused too.
    if (index == j.end() || !index->is_number_unsigned() || start == j.end() || !start->is_number() ||
        was == j.end() || !was->is_string())
      return ErrBadCorrections;
    correction c{index->get<size_t>(), start->get<double>(), was->get<std::string>(), std::nullopt, std::nullopt};
    if (auto t = j.find("text"); t != j.end()) {
      if (!t->is_string()) return ErrBadCorrections;
      c.text = t->get<std::string>();
    }
    if (auto s = j.find("speaker"); s != j.end()) {
      // Only speakers 1 to 1000000 are accepted, so 0 and negatives make the file invalid.
      if (!s->is_number_integer() || s->get<int64_t>() < 1 || s->get<int64_t>() > 1000000) return ErrBadCorrections;
      c.speaker = int(s->get<int64_t>());
    }
    out.push_back(std::move(c));
  }
  return out;
}

base::Result<std::vector<correction>> readCorrections(const std::string& folder) {
  // No link followed, neither `out` nor the file.
  auto bytes = base::ReadFileBelow(folder, correctionsFile, {.limit = kFileLimit});
  if (!bytes) {
    // A missing file means there are no fixes yet, not an error.
    if (base::Is(bytes.error(), base::ErrNotExist)) return std::vector<correction>{};
    return base::Errorf("{}: {}", ErrBadCorrections, bytes.error());
  }
  return parseCorrections(*bytes);
}

std::vector<shownRow> applyCorrections(const std::vector<replica>& rows, const std::vector<correction>& fixes) {
  std::vector<shownRow> out;
  out.reserve(rows.size());
  // Each row starts unchanged, so out stays aligned with rows by index and fixes can edit it in
  // place.
  for (const replica& r : rows) out.push_back({r, std::nullopt, std::nullopt});
  for (const correction& c : fixes) {
    if (!names(c, rows)) continue;
    shownRow& s = out[c.index];
    // heardText keeps the recognised text only when the fix really changes it.
    if (c.text && *c.text != s.row.text) {
      s.heardText = rows[c.index].text;
      s.row.text = *c.text;
    }
    // Only a remote row changes hands, and only to a remote speaker.
    if (c.speaker && s.row.who != meLabel && s.row.speaker != c.speaker) {
      s.heardWho = rows[c.index].who;
      s.row.speaker = *c.speaker;
      s.row.who = remoteLabel(*c.speaker);
    }
  }
  return out;
}

std::vector<replica> corrected(const std::vector<replica>& rows, const std::vector<correction>& fixes) {
  std::vector<replica> out;
  out.reserve(rows.size());
  for (shownRow& s : applyCorrections(rows, fixes)) out.push_back(std::move(s.row));
  return out;
}

base::Result<std::vector<correction>> mergeCorrections(const std::vector<replica>& rows,
                                                       std::vector<correction> fixes,
                                                       const std::vector<rowChange>& changes) {
  std::set<int> speakers;
  for (const replica& r : rows)
    if (r.speaker) speakers.insert(*r.speaker);
  // Keyed by row index: one fix per row, a later fix for the same row replaces an earlier one, and
  // the output comes out sorted by index. Stale fixes are dropped here.
  std::map<size_t, correction> byRow;
  for (correction& c : fixes)
    if (names(c, rows)) byRow[c.index] = std::move(c);
  for (const rowChange& ch : changes) {
    // Any bad change refuses the whole batch; nothing is returned half-merged.
    if (ch.index < 0 || size_t(ch.index) >= rows.size())
      return refuse(fmt::format("нет строки {}: в разговоре строк {}", ch.index, rows.size()));
    const size_t i = size_t(ch.index);
    const replica& r = rows[i];
    // An existing fix is kept and extended. A new fix records the row's current start and text as
    // the anchor that names checks later.
    auto [it, fresh] = byRow.try_emplace(i, correction{i, asr::seconds(r.start), r.text, std::nullopt, std::nullopt});
    correction& c = it->second;
    if (ch.text) {
      std::string text = oneLine(*ch.text);
      if (text.empty()) return refuse(fmt::format("пустой текст строки {}", i));
      if (runeCount(text) > maxRowTextChars)
        return refuse(fmt::format("слишком длинный текст строки {}: больше {} знаков", i, maxRowTextChars));
      // Setting the text back to the recognised text clears the text fix.
      c.text = text == r.text ? std::nullopt : std::optional(text);
    }
    if (ch.speaker) {
      const bool mine = r.who == meLabel;
      if (mine && *ch.speaker != 0)
        return refuse(fmt::format("строка {} — реплика «Я»: её нельзя отдать собеседнику другой стороны", i));
      if (!mine && *ch.speaker == 0)
        return refuse(fmt::format("строка {} — реплика собеседника: её нельзя отдать «Я», другой стороне", i));
      if (!mine) {
        // The target must already appear on some row: with speakers {1, 2} present, speaker 3 is
        // refused.
        if (*ch.speaker < 0 || !speakers.contains(int(*ch.speaker)))
          return refuse(fmt::format("нет такого собеседника: {}", *ch.speaker));
        c.speaker = r.speaker == int(*ch.speaker) ? std::nullopt : std::optional(int(*ch.speaker));
      }
    }
    // A fix that no longer changes anything is removed, so reverting both fields erases the row's
    // entry.
    if (!c.text && !c.speaker) byRow.erase(it);
  }
  std::vector<correction> out;
  for (auto& [i, c] : byRow) out.push_back(std::move(c));
  return out;
}

base::Result<std::vector<replica>> readCorrectedDialogue(const std::string& folder) {
  std::vector<replica> rows = TRY(readDialogue(folder));
  std::vector<correction> fixes = TRY(readCorrections(folder));
  return corrected(rows, fixes);
}

}  // namespace transcript

// Speaker names of a meeting and search across meetings.
#include <httplib.h>

#include <fmt/format.h>

#include "base/json_writer.h"
#include "handler/http_error.h"
#include "handler/request.h"
#include "handler/routes.h"
#include "journal/names.h"
#include "search/words.h"
#include "asr/wav.h"
#include "transcript/corrections.h"
#include "transcript/stitch.h"

namespace handler {

namespace {

// The answers shared by both speaker routes; false when one was given.
bool SpeakersReady(const Deps& d, Call& c) {
  // Checks in order: journal, transcripts, then the meeting name; ValidateName yields an error,
  // truthy, for a name it rejects.
  if (!d.journal) {
    WriteError(c.res, "журнал не настроен", 503);
    return false;
  }
  if (!d.transcripts) {
    WriteError(c.res, "собеседники не настроены", 503);
    return false;
  }
  if (journal::ValidateName(c.params["name"])) {
    WriteError(c.res, "недопустимый путь", 400);
    return false;
  }
  return true;
}

// Problems with the transcript's stored state answer 409 with a fixed message; a bad single
// correction or unknown speaker answers 400 with the error's own message, which names the detail.
// Everything else goes to JournalError with `other` as its text.
void TranscriptError(Call& c, const base::Error& err, std::string_view other) {
  if (base::Is(err, ErrNoDialogue)) return WriteError(c.res, ErrNoDialogue.message(), 409);
  if (base::Is(err, ErrBadDialogue)) return WriteError(c.res, ErrBadDialogue.message(), 409);
  if (base::Is(err, transcript::ErrBadCorrections)) return WriteError(c.res, transcript::ErrBadCorrections.message(), 409);
  if (base::Is(err, transcript::ErrBadCorrection)) return WriteError(c.res, err.message(), 400);
  if (base::Is(err, ErrUnknownSpeaker)) return WriteError(c.res, err.message(), 400);
  JournalError(c, err, other);
}

// A speaker's number as the transcript shows it: decimal digits, 1 and up.
std::optional<int> SpeakerNumber(const std::string& key) {
  // At most six digits keeps the value under 1000000, well inside int, so stoi cannot throw; "007"
  // passes as 7, while "0" and "000" give 0 and are refused below.
  if (key.empty() || key.size() > 6 || key.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  int n = std::stoi(key);
  if (n < 1) return std::nullopt;
  return n;
}

}  // namespace

void SpeakersList(const Deps& d, Call& c) {
  if (!SpeakersReady(d, c)) return;
  auto speakers = d.transcripts->Speakers(c.params["name"]);
  if (!speakers) return TranscriptError(c, speakers.error(), "ошибка чтения транскрипта");
  base::JsonWriter w;
  w.BeginObject().Key("speakers").BeginArray();
  for (const Speaker& s : *speakers) {
    w.BeginObject();
    w.Key("number").Int(s.number);
    w.Key("label").String(s.label);
    w.Key("name").String(s.name);
    w.EndObject();
  }
  w.EndArray().EndObject();
  WriteJSON(c.res, *w.Finish());
}

// 409 while the job processes the meeting: it rewrites the same files.
bool NotProcessing(const Deps& d, Call& c) {
  // With no processor nothing can be busy; a job on a different meeting does not block this one.
  if (!d.processor) return true;
  auto [st, busy] = d.processor->Status();
  if (!busy || st.Meeting != c.params["name"]) return true;
  WriteError(c.res, "разбор уже идёт", 409);
  return false;
}

void SpeakersRename(const Deps& d, Call& c) {
  // The origin check comes before any other answer, so a cross-origin request learns nothing about
  // setup or the meeting.
  if (!RequireSameOrigin(c)) return;
  if (!SpeakersReady(d, c)) return;
  const std::string& name = c.params["name"];
  if (!NotProcessing(d, c)) return;
  std::string body;
  // kAnswered means readJSONBody already wrote the response.
  if (readJSONBody(c, body) == JSONBody::kAnswered) return;
  // Without exceptions, malformed JSON comes back as a discarded value instead of throwing.
  auto doc = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return BadJSON(c);
  auto speakers = doc.find("speakers");
  if (speakers == doc.end() || !speakers->is_object()) return BadJSON(c);
  // Keyed by number: "1" and "01" land on one entry, and the key iterated later wins.
  std::map<int, std::string> names;
  for (const auto& [key, value] : speakers->items()) {
    if (!value.is_string()) return BadJSON(c);
    auto number = SpeakerNumber(key);
    if (!number) return WriteError(c.res, fmt::format("номер собеседника должен быть числом от 1: {}", key), 400);
    std::string cleaned = journal::sanitizeSpeakerName(value.get<std::string>());
    // Length is counted in runes of the sanitized name, so characters dropped by sanitizing do not
    // count.
    if (transcript::runeCount(cleaned) > journal::MaxHumanNameLen)
      return WriteError(c.res, "слишком длинное имя собеседника", 400);
    names[*number] = std::move(cleaned);
  }
  // Every entry is validated before SetSpeakerNames is called, so one bad entry means this handler
  // writes nothing.
  if (base::Error err = d.transcripts->SetSpeakerNames(name, names)) {
    return TranscriptError(c, err, "ошибка записи транскрипта");
  }
  WriteJSON(c.res, R"({"ok":true})");
}

void DialogueRead(const Deps& d, Call& c) {
  // Reading needs no NotProcessing check; only the writing routes refuse while a job runs on this
  // meeting.
  if (!SpeakersReady(d, c)) return;
  auto dialogue = d.transcripts->ReadDialogue(c.params["name"]);
  if (!dialogue) return TranscriptError(c, dialogue.error(), "ошибка чтения транскрипта");
  base::JsonWriter w;
  w.BeginObject().Key("rows").BeginArray();
  for (const transcript::shownRow& s : dialogue->rows) {
    w.BeginObject();
    w.Key("start").Double(asr::seconds(s.row.start));
    w.Key("end").Double(asr::seconds(s.row.end));
    w.Key("who").String(s.row.who);
    // "me" only for the me label without a speaker number; a row that has a number is always
    // "them".
    w.Key("side").String(s.row.who == transcript::meLabel && !s.row.speaker ? "me" : "them");
    // Optional fields are left out when absent, not written as null.
    if (s.row.speaker) w.Key("speaker").Int(*s.row.speaker);
    w.Key("text").String(s.row.text);
    if (s.heardText) w.Key("heard_text").String(*s.heardText);
    if (s.heardWho) w.Key("heard_who").String(*s.heardWho);
    w.EndObject();
  }
  w.EndArray().Key("notes").BeginArray();
  for (const transcript::note& n : dialogue->notes) w.BeginObject().Key("sec").Double(n.sec).Key("text").String(n.text).EndObject();
  w.EndArray().Key("speakers").BeginArray();
  for (const Speaker& s : dialogue->speakers) {
    w.BeginObject().Key("number").Int(s.number).Key("label").String(s.label).Key("name").String(s.name).EndObject();
  }
  w.EndArray().EndObject();
  auto text = w.Finish();
  // Finish can fail; the whole answer is then replaced by a 500.
  if (!text) return WriteError(c.res, "ошибка чтения транскрипта", 500);
  WriteJSON(c.res, *text);
}

void DialogueFix(const Deps& d, Call& c) {
  if (!RequireSameOrigin(c)) return;
  if (!SpeakersReady(d, c)) return;
  if (!NotProcessing(d, c)) return;
  std::string body;
  if (readJSONBody(c, body) == JSONBody::kAnswered) return;
  auto doc = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return BadJSON(c);
  auto rows = doc.find("rows");
  // An empty rows array is refused as bad JSON, so a correction call always carries at least one
  // change.
  if (rows == doc.end() || !rows->is_array() || rows->empty()) return BadJSON(c);
  std::vector<transcript::rowChange> changes;
  for (const auto& r : *rows) {
    if (!r.is_object()) return BadJSON(c);
    auto index = r.find("index"), text = r.find("text"), speaker = r.find("speaker");
    if (index == r.end() || !index->is_number_integer()) return BadJSON(c);
    transcript::rowChange ch{index->get<int64_t>(), std::nullopt, std::nullopt};
    if (text != r.end()) {
      if (!text->is_string()) return BadJSON(c);
      ch.text = text->get<std::string>();
    }
    if (speaker != r.end()) {
      if (!speaker->is_number_integer()) return BadJSON(c);
      ch.speaker = speaker->get<int64_t>();
    }
    if (!ch.text && !ch.speaker) return BadJSON(c);
    changes.push_back(std::move(ch));
  }
  // All changes go to Correct in one call.
  if (base::Error err = d.transcripts->Correct(c.params["name"], changes)) {
    return TranscriptError(c, err, "ошибка записи транскрипта");
  }
  WriteJSON(c.res, R"({"ok":true})");
}

void Search(const Deps& d, Call& c) {
  // Search needs only the transcripts, not the journal or a meeting name.
  if (!d.transcripts) return WriteError(c.res, "поиск не настроен", 503);
  // A missing q comes back as "", so it is treated like a blank query.
  const std::string query = c.req.get_param_value("q");
  auto found = d.transcripts->Search(query);
  if (!found) {
    const base::Error& err = found.error();
    // Text without a single word (punctuation, symbols) finds nothing; only
    // a blank query is a mistake worth telling.
    if (base::Is(err, search::ErrEmptyQuery) && query.find_first_not_of(" \t\r\n") != std::string::npos)
      return WriteJSON(c.res, R"({"meetings":[]})");
    // After the case above, ErrEmptyQuery means the query was blank or whitespace; both it and an
    // over-long query are the client's mistake.
    if (base::Is(err, search::ErrEmptyQuery) || base::Is(err, search::ErrLongQuery))
      return WriteError(c.res, err.message(), 400);
    return WriteError(c.res, "ошибка поиска", 500);
  }
  base::JsonWriter w;
  w.BeginObject().Key("meetings").BeginArray();
  for (const search::Found& f : *found) {
    w.BeginObject();
    w.Key("name").String(f.name);
    w.Key("human_name").String(f.humanName);
    w.Key("date").String(f.date);
    w.Key("hits").BeginArray();
    for (const search::Hit& h : f.hits) {
      w.BeginObject();
      w.Key("start").Double(h.start);
      w.Key("who").String(h.who);
      w.Key("text").String(h.text);
      if (h.note) w.Key("note").Bool(true);
      w.Key("marks").BeginArray();
      // Each mark is written as a two-element array [from, to].
      for (const search::Mark& m : h.marks) w.BeginArray().Uint(m.from).Uint(m.to).EndArray();
      w.EndArray();
      w.EndObject();
    }
    w.EndArray();
    w.EndObject();
  }
  w.EndArray().EndObject();
  auto text = w.Finish();
  if (!text) return WriteError(c.res, "ошибка поиска", 500);
  WriteJSON(c.res, *text);
}

}  // namespace handler

// The settings sheet: where things are, the microphone and the dictation
// key, and the one choice the program keeps for the page (the microphone).
#include "base/json_writer.h"
#include "config/stored.h"
#include "handler/http_error.h"
#include "handler/routes.h"

namespace handler {

namespace {

// Writes the view as one JSON object: five path strings, then a "mic" object with the source list
// and its error, then a "dictation" object that nests the dictated history, a "gnome_key" object
// and panel_shown. Every field is written even when empty, so the page always gets the same keys.
// Each Begin must be closed by its End in reverse order.
void WriteView(base::JsonWriter& w, const SettingsView& v) {
  w.BeginObject();
  w.Key("records_dir").String(v.recordsDir);
  w.Key("data_dir").String(v.dataDir);
  w.Key("models_dir").String(v.modelsDir);
  w.Key("config_file").String(v.configFile);
  w.Key("settings_file").String(v.settingsFile);
  w.Key("mic").BeginObject();
  w.Key("fixed").String(v.micFixed);
  w.Key("chosen").String(v.micChosen);
  w.Key("default").String(v.micDefault);
  w.Key("sources").BeginArray();
  for (const MicSource& s : v.sources) {
    w.BeginObject();
    w.Key("name").String(s.name);
    w.Key("description").String(s.description);
    w.Key("monitor").Bool(s.monitor);
    w.EndObject();
  }
  w.EndArray();
  // The listing error sits inside "mic", after the array, so the list and the reason it may be
  // short arrive together.
  w.Key("error").String(v.sourcesError);
  w.EndObject();
  w.Key("dictation").BeginObject();
  w.Key("on").Bool(v.dictationOn);
  w.Key("off_reason").String(v.dictationOff);
  w.Key("session").String(v.session);
  w.Key("desktop").String(v.desktop);
  w.Key("keycode").Int(v.keycode);
  w.Key("paste_keys").String(v.pasteKeys);
  w.Key("insert_path").String(v.insertPath);
  w.Key("dictated").BeginArray();
  for (const DictatedText& t : v.dictated) {
    w.BeginObject();
    w.Key("text").String(t.text);
    w.Key("outcome").String(t.outcome);
    // A Unix time in milliseconds, such as 1765800000123.
    w.Key("at_ms").Int(t.unixMs);
    w.EndObject();
  }
  w.EndArray();
  w.Key("gnome_key").BeginObject();
  w.Key("binding").String(v.gnomeKey);
  w.Key("mode").String(v.gnomeKeyMode);
  w.Key("error").String(v.gnomeKeyError);
  w.EndObject();
  w.Key("panel_shown").Bool(v.panelShown);
  // The first closes "dictation", the second the top-level object.
  w.EndObject();
  w.EndObject();
}

}  // namespace

// A reading route, so there is no same-origin check. A missing settings collaborator answers 503,
// and a writer that fails to finish answers 500 instead of sending a partial object.
void SettingsGet(const Deps& d, Call& c) {
  if (!d.settings) return WriteError(c.res, "настройки недоступны", 503);
  base::JsonWriter w;
  WriteView(w, d.settings->View());
  auto text = w.Finish();
  if (!text.ok()) return WriteError(c.res, "настройки не собрались", 500);
  WriteJSON(c.res, *text);
}

void SettingsMic(const Deps& d, Call& c) {
  if (!RequireSameOrigin(c)) return;
  std::string body;
  // kAnswered means readJSONBody has already written the reply (for instance 413 for an oversized
  // body), so nothing more may be written.
  if (readJSONBody(c, body) == JSONBody::kAnswered) return;
  std::string source;
  JSONRecord rec;
  // An empty body, bad JSON or a non-string source all answer BadJSON. An empty string is passed
  // on, and the tests show it clearing the choice. These checks run before the 503 check, so a
  // malformed request gets 400 even when there are no settings.
  if (body.empty() || !rec.Parse(body) || !rec.Text("source", source)) return BadJSON(c);
  if (!d.settings) return WriteError(c.res, "настройки недоступны", 503);
  // ErrBadSetting means the store refused the value itself (400). Any other failure, such as a
  // write error, is 500.
  if (base::Error err = d.settings->SetMic(source)) {
    return WriteError(c.res, "микрофон не сохранён: " + err.message(), base::Is(err, config::ErrBadSetting) ? 400 : 500);
  }
  WriteJSON(c.res, R"({"ok":true})");
}

}  // namespace handler

namespace handler {

// POST writes the program's GNOME shortcut ({"binding":…,"mode":…}; toggle
// when the mode is not given), DELETE removes it.
void SettingsGnomeKey(const Deps& d, Call& c) {
  // Both the POST write and the DELETE need a same-origin request.
  if (!RequireSameOrigin(c)) return;
  if (!d.settings) return WriteError(c.res, "настройки недоступны", 503);
  base::Error err;
  // Every method but DELETE takes the write branch.
  if (c.req.method == "DELETE") {
    err = d.settings->RemoveGnomeKey();
  } else {
    // mode starts as "toggle". The tests show a body without mode storing toggle, so an absent key
    // leaves the value set here, while a wrong type such as "binding":7 still answers BadJSON.
    std::string body, binding, mode = "toggle";
    if (readJSONBody(c, body) == JSONBody::kAnswered) return;
    JSONRecord rec;
    if (body.empty() || !rec.Parse(body) || !rec.Text("binding", binding) || !rec.Text("mode", mode)) {
      return BadJSON(c);
    }
    err = d.settings->SetGnomeKey(binding, mode);
  }
  // Same mapping as SettingsMic: ErrBadSetting gives 400, anything else 500, with the store's
  // message after the prefix.
  if (err) {
    return WriteError(c.res, "клавиша GNOME не записана: " + err.message(),
                      base::Is(err, config::ErrBadSetting) ? 400 : 500);
  }
  WriteJSON(c.res, R"({"ok":true})");
}

}  // namespace handler

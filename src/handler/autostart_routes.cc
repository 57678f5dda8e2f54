// «Запускать при входе»: the page reads and sets whether the program starts
// when the user logs in.
#include "handler/http_error.h"
#include "handler/request.h"
#include "handler/routes.h"

namespace handler {

namespace {

// Writes one of two fixed bodies, {"enabled":true} or {"enabled":false}, so both routes answer in
// the same shape.
void answer(Call& c, bool on) { WriteJSON(c.res, on ? R"({"enabled":true})" : R"({"enabled":false})"); }

}  // namespace

void AutostartGet(const Deps& d, Call& c) {
  // Without an autostart collaborator the answer is 503, which keeps an absent feature apart from
  // a failed read (500).
  if (!d.autostart) return WriteError(c.res, "автозапуск не настроен", 503);
  auto on = d.autostart->Enabled();
  if (!on) return WriteError(c.res, on.error().message(), 500);
  answer(c, *on);
}

void AutostartSet(const Deps& d, Call& c) {
  // The origin is checked first, so a refused request neither reads the body nor reaches
  // autostart.
  if (!RequireSameOrigin(c)) return;
  if (!d.autostart) return WriteError(c.res, "автозапуск не настроен", 503);
  std::string body;
  if (readJSONBody(c, body) == JSONBody::kAnswered) return;
  bool on = false;
  JSONRecord rec;
  // A missing or non-boolean "enabled" gets 400, so `on` is never used at its default false.
  if (!rec.Parse(body) || !rec.Has("enabled") || !rec.Bool("enabled", on)) {
    return WriteError(c.res, "нужно поле enabled", 400);
  }
  if (base::Error err = d.autostart->Set(on)) return WriteError(c.res, err.message(), 500);
  // Echoes the requested value rather than asking Enabled again.
  answer(c, on);
}

}  // namespace handler

// The dictation key handed in by the desktop: `rechevik-key down|up|toggle|hold`
// posts one edge per run of the command, with the time the command saw it.
#include <chrono>
#include <optional>

#include "base/quote.h"
#include "dictation/key_feed.h"
#include "handler/http_error.h"
#include "handler/routes.h"

namespace handler {

void DictationKey(const Deps& d, Call& c) {
  if (c.req.method != "POST") return WriteError(c.res, "только POST", 405);
  if (!RequireSameOrigin(c)) return;
  std::string body;
  if (readJSONBody(c, body) == JSONBody::kAnswered) return;
  std::string word;
  JSONRecord rec;
  if (body.empty() || !rec.Parse(body) || !rec.Text("edge", word)) return BadJSON(c);
  auto edge = dictation::ParseKeyEdge(word);
  if (!edge) {
    return WriteError(c.res, "неизвестное действие клавиши " + base::Quote(word) + " — нужно down, up, toggle или hold",
                      400);
  }
  // Dictation that did not start has no feed: its reason is in the log.
  if (!d.key) return WriteError(c.res, dictation::ErrDictationOff.message(), 503);
  // When the sender saw the key move, on the machine's monotonic clock.
  std::optional<dictation::TimePoint> sentAt;
  if (rec.Has("at_ns")) {
    int64_t ns = 0;
    if (!rec.Int("at_ns", ns)) return BadJSON(c);
    sentAt = dictation::TimePoint(std::chrono::nanoseconds(ns));
  }
  if (base::Error err = d.key->Deliver(*edge, sentAt)) return WriteError(c.res, err.message(), 503);
  WriteJSON(c.res, R"({"ok":true})");
}

}  // namespace handler

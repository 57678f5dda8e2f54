// Recording routes and the live status stream.
#include <fmt/format.h>

#include <cmath>

#include "base/json_writer.h"
#include "base/log.h"
#include "base/quote.h"
#include "handler/handler.h"
#include "handler/http_error.h"
#include "handler/routes.h"
#include "transcript/stitch.h"

namespace handler {

namespace {

// Interval between two snapshots on a status stream; RecordLevels schedules every later tick on a
// multiple of it counted from the first snapshot.
constexpr auto kTick = std::chrono::milliseconds(100);

// One snapshot of the stream as compact JSON; empty when it cannot be
// written (a level that is not a finite number).
std::string Snapshot(const Deps& d) {
  // With no recorder these stay as declared: default levels, not muted and no meeting names, so a
  // stream still sends a snapshot with zero-like values.
  record::LevelsSnapshot lv;
  bool muted = false;
  std::string meeting, humanName;
  if (d.recorder) {
    lv = d.recorder->Levels();
    // Mute state comes only from a recorder that also implements MicRecorder; any other recorder
    // reports mic_muted as false.
    if (auto* mic = dynamic_cast<MicRecorder*>(d.recorder.get())) muted = mic->MicMuted();
    meeting = d.recorder->CurrentName();
    // The human name is asked for only while a meeting folder name is known, so an idle recorder
    // sends neither field.
    if (auto* names = dynamic_cast<HumanNameSetter*>(d.recorder.get()); names && !meeting.empty()) {
      humanName = names->CurrentHumanName();
    }
  }
  base::JsonWriter w;
  w.BeginObject();
  w.Key("me").Double(lv.me);
  w.Key("them").Double(lv.them);
  w.Key("elapsed_ms").Int(lv.elapsedMs);
  w.Key("failed").Bool(lv.failed);
  w.Key("mic_muted").Bool(muted);
  // The meeting being recorded, folder and human name, so that a page which
  // did not start it (another tab, a command-line client) knows what it
  // shows and stops.
  if (!meeting.empty()) w.Key("meeting").String(meeting);
  if (!humanName.empty()) w.Key("human_name").String(humanName);
  if (!lv.warning.empty()) w.Key("warning").String(lv.warning);
  // A process object is written only while the processor is busy and names both a meeting and a
  // stage; cells is clamped to 0..20, so 25 is sent as 20 and -3 as 0.
  if (d.processor) {
    auto [st, busy] = d.processor->Status();
    if (busy && !st.Meeting.empty() && !st.Stage.empty()) {
      w.Key("process").BeginObject();
      w.Key("meeting").String(st.Meeting);
      w.Key("stage").String(st.Stage);
      w.Key("cells").Int(std::clamp(st.Cells, 0, 20));
      if (!st.Line.empty()) w.Key("line").String(st.Line);
      w.EndObject();
    }
  }
  // Files being turned into meetings, omitted when there are none.
  if (d.importer) {
    auto imports = d.importer->Imports();
    if (!imports.empty()) {
      w.Key("imports").BeginArray();
      for (const ImportStatus& im : imports) {
        w.BeginObject();
        w.Key("meeting").String(im.meeting);
        w.Key("file").String(im.file);
        w.Key("stage").String(im.stage);
        // Percent is clamped to 0..100, so a stage reporting 130 is sent as 100.
        w.Key("percent").Int(std::clamp(im.percent, 0, 100));
        if (!im.error.empty()) w.Key("error").String(im.error);
        w.EndObject();
      }
      w.EndArray();
    }
  }
  w.EndObject();
  // Finish fails when a written value cannot be JSON, such as a NaN level, and the whole snapshot
  // then becomes the empty string.
  auto text = w.Finish();
  return text.ok() ? *text : std::string();
}

bool SendSnapshot(const Deps& d, httplib::DataSink& sink) {
  std::string json = Snapshot(d);
  if (json.empty()) return true;  // skipped; the next tick tries again
  // Server-sent event framing: one data line followed by a blank line ends the event.
  std::string event = "data: " + json + "\n\n";
  // False means the client can no longer be written to; the stream provider stops on false.
  return sink.write(event.data(), event.size());
}

}  // namespace

// Checks run in a fixed order (method, origin, recorder, body), so a cross-site POST is refused
// before anything about the recorder is revealed.
void RecordStart(const Deps& d, Call& c) {
  if (c.req.method != "POST") return WriteError(c.res, "только POST", 405);
  if (!RequireSameOrigin(c)) return;
  if (!d.recorder) return WriteError(c.res, "захват не настроен", 503);
  std::string body;
  if (readJSONBody(c, body) == JSONBody::kAnswered) return;
  std::string name, source;
  int64_t rate = 0;
  bool micMuted = false;
  // An empty body keeps every default: system source, empty name, rate 0, microphone not muted.
  if (!body.empty()) {
    JSONRecord rec;
    // Each accessor keeps the default for an absent or null member and fails only on a wrong type,
    // so {"name":null} is accepted while {"rate":"48000"} is 400.
    if (!rec.Parse(body) || !rec.Text("name", name) || !rec.Text("source", source) || !rec.Int("rate", rate) ||
        !rec.Bool("mic_muted", micMuted)) {
      return WriteError(c.res, "неверный JSON", 400);
    }
  }
  bool tab = false;
  // A tab source needs a recorder implementing TabRecorder and a rate from 1 to INT32_MAX, for
  // example 48000; an absent or zero rate is 400.
  if (source == "tab") {
    if (!dynamic_cast<TabRecorder*>(d.recorder.get())) {
      return WriteError(c.res, "запись из вкладки не настроена", 503);
    }
    if (rate < 1) return WriteError(c.res, "для вкладки нужна частота rate", 400);
    if (rate > INT32_MAX) return WriteError(c.res, "неверный JSON", 400);
    tab = true;
  } else if (!source.empty() && source != "system") {
    return WriteError(c.res, "неизвестный источник записи", 400);
  } else {
    // A system recording discards any rate the client sent, so the recorder always receives 0
    // there.
    rate = 0;
  }
  // The result must hold a value before the branches; each branch below overwrites it.
  base::Result<std::string> started = base::Error::New("не начато");
  // A MicRecorder receives every option at once, tab or system, including the initial mute;
  // without it a tab start goes through StartTab and a system start through Start, and mic_muted
  // is not passed on.
  if (auto* mic = dynamic_cast<MicRecorder*>(d.recorder.get())) {
    started = mic->StartWith(name, record::StartOptions{tab, static_cast<int>(rate), micMuted});
  } else if (tab) {
    started = dynamic_cast<TabRecorder*>(d.recorder.get())->StartTab(name, static_cast<int>(rate));
  } else {
    started = d.recorder->Start(name);
  }
  if (!started.ok()) {
    const base::Error& err = started.error();
    // Starting while already recording is 409; errors other than the two checked here become 500.
    if (base::Is(err, record::ErrAlreadyRecording)) return WriteError(c.res, err.message(), 409);
    // A recorder without a tab factory says so when a tab start reaches it.
    if (base::Is(err, record::ErrTabUnavailable)) return WriteError(c.res, err.message(), 503);
    return WriteError(c.res, err.message(), 500);
  }
  // The answer names the meeting the recorder chose, quoted as a JSON string.
  WriteJSON(c.res, "{\"meeting\":" + base::Quote(*started) + "}");
}

// Takes one raw chunk for the me or them track; any other track value is 404 even when no tab
// recording exists.
void RecordTab(const Deps& d, Call& c) {
  if (!RequireSameOrigin(c)) return;
  const std::string& track = c.params["track"];
  if (track != "me" && track != "them") return NotFound(c.res);
  auto* tabRec = dynamic_cast<TabRecorder*>(d.recorder.get());
  if (!tabRec) return WriteError(c.res, "запись из вкладки не идёт", 409);
  std::string chunk;
  // Chunks are capped at maxTabChunkBytes; a longer body is 413 and a read failure 400.
  switch (c.body.Read(maxTabChunkBytes, chunk)) {
    case Body::Status::kTooLarge:
      return WriteError(c.res, "кусок слишком большой", 413);
    case Body::Status::kFailed:
      return WriteError(c.res, "чтение куска", 400);
    case Body::Status::kOK:
      break;
  }
  std::vector<uint8_t> pcm(chunk.begin(), chunk.end());
  if (base::Error err = tabRec->PushTab(track, std::move(pcm))) {
    // Pushing when no tab recording runs is 409; any other rejection of the chunk is 400.
    return WriteError(c.res, err.message(), base::Is(err, record::ErrNotTabRecording) ? 409 : 400);
  }
  // Success has no body, only status 204.
  c.res.status = 204;
}

// Unlike RecordStart, muted is required here: an empty body fails Parse and an absent or null
// muted fails Has, both answered 400.
void RecordMic(const Deps& d, Call& c) {
  if (!RequireSameOrigin(c)) return;
  auto* mic = dynamic_cast<MicRecorder*>(d.recorder.get());
  if (!mic) return WriteError(c.res, "мьют микрофона не настроен", 503);
  std::string body;
  if (readJSONBody(c, body) == JSONBody::kAnswered) return;
  bool muted = false;
  JSONRecord rec;
  if (!rec.Parse(body) || !rec.Has("muted") || !rec.Bool("muted", muted)) {
    return WriteError(c.res, "нужно поле muted", 400);
  }
  if (base::Error err = mic->SetMicMuted(muted)) {
    // Changing mute with no recording running is 409, any other failure 500.
    return WriteError(c.res, err.message(), base::Is(err, record::ErrNotRecording) ? 409 : 500);
  }
  c.res.status = 204;
}

void RecordNote(const Deps& d, Call& c) {
  if (!RequireSameOrigin(c)) return;
  if (!d.recorder) return WriteError(c.res, "захват не настроен", 503);
  if (!d.journal) return WriteError(c.res, "журнал не настроен", 503);
  std::string body;
  if (readJSONBody(c, body) == JSONBody::kAnswered) return;
  std::string raw;
  JSONRecord rec;
  if (body.empty() || !rec.Parse(body) || !rec.Has("text") || !rec.Text("text", raw)) return BadJSON(c);
  // One line of notes.tsv: each run of line breaks and tabs becomes a space.
  std::string text;
  bool gap = false;
  // Each run of these characters becomes one space placed before the next kept character, so
  // "a\r\n\tb\n" becomes "a b" and a trailing break adds nothing.
  for (char ch : raw) {
    if (ch == '\n' || ch == '\r' || ch == '\t' || ch == '\v' || ch == '\f') {
      gap = true;
      continue;
    }
    if (gap) text += ' ';
    gap = false;
    text += ch;
  }
  // Leading breaks turn into a leading space, removed here together with ordinary spaces at both
  // ends.
  text = std::string(TrimSpace(text));
  if (text.empty()) return WriteError(c.res, "пустая заметка", 400);
  // The limit is on the count returned by transcript::runeCount, not on the byte size of the text.
  if (transcript::runeCount(text) > maxNoteChars)
    return WriteError(c.res, fmt::format("слишком длинная заметка: больше {} знаков", maxNoteChars), 400);
  // The note is validated before the recording is checked, so a valid note with no current meeting
  // is 409 and an invalid one is 400.
  const std::string meeting = d.recorder->CurrentName();
  if (meeting.empty()) return WriteError(c.res, "запись не идёт", 409);
  // The note's time is the recording's elapsed time, for example 12345 ms becomes 12.345 s.
  const double sec = double(d.recorder->Levels().elapsedMs) / 1000.0;
  if (base::Error err = d.journal->AppendNote(meeting, sec, text)) {
    base::Logf("заметка {}: {}", meeting, err);
    return JournalError(c, err, "ошибка записи заметки");
  }
  base::JsonWriter w;
  // The answered seconds are rounded to one decimal and never negative: 12.345 gives
  // round(123.45)=123, so 12.3.
  w.BeginObject().Key("ok").Bool(true).Key("sec").Double(std::round(std::max(0.0, sec) * 10) / 10).EndObject();
  WriteJSON(c.res, *w.Finish());
}

void RecordStop(const Deps& d, Call& c) {
  if (c.req.method != "POST") return WriteError(c.res, "только POST", 405);
  if (!RequireSameOrigin(c)) return;
  if (!d.recorder) return WriteError(c.res, "захват не настроен", 503);
  // Stopping with no recording running is 409; other errors from Stop are 500.
  auto stopped = d.recorder->Stop();
  if (!stopped.ok()) {
    const base::Error& err = stopped.error();
    return WriteError(c.res, err.message(), base::Is(err, record::ErrNotRecording) ? 409 : 500);
  }
  const record::StopResult& r = *stopped;
  // A stop has three outcomes: failed is 500 with the summary, full success is {"ok":true}, and
  // partial lists only the tracks whose Err is set.
  if (r.Outcome == record::StopFailed) return WriteError(c.res, r.Summary(), 500);
  if (r.Outcome != record::StopPartial) return WriteJSON(c.res, R"({"ok":true})");
  base::JsonWriter w;
  w.BeginObject().Key("ok").Bool(true).Key("partial").Bool(true).Key("failed").BeginArray();
  for (const auto& t : r.Tracks) {
    if (!t.Err) continue;
    w.BeginObject().Key("track").String(t.Label).Key("reason").String(t.Reason).EndObject();
  }
  w.EndArray().EndObject();
  WriteJSON(c.res, *w.Finish());
}

void RecordLevels(const Deps& d, Call& c) {
  if (c.req.method != "GET") return WriteError(c.res, "только GET", 405);
  // Streams are few: a page of another site must not take them.
  if (!RequireSameOrigin(c)) return;
  c.res.status = 200;
  c.res.set_header("Cache-Control", "no-cache");
  c.res.set_header("Connection", "keep-alive");
  // Deps is copied into the provider so the stream keeps its shared pointers and the life context
  // after the route returns.
  Deps deps = d;
  c.res.set_chunked_content_provider("text/event-stream", [deps](size_t, httplib::DataSink& sink) {
    // The retry field tells an EventSource client how many milliseconds to wait before
    // reconnecting.
    std::string retry = "retry: " + std::to_string(SSERetryMS) + "\n\n";
    if (!sink.write(retry.data(), retry.size())) return false;
    if (!SendSnapshot(deps, sink)) return false;
    auto next = std::chrono::steady_clock::now() + kTick;
    for (;;) {
      // Wait returns true when the handler's life context ends, which closes every open stream.
      if (deps.life.Wait(next)) return false;  // the server is going away
      if (!sink.is_writable() || !SendSnapshot(deps, sink)) return false;
      // Ticks that fell due while writing are dropped, not made up.
      auto now = std::chrono::steady_clock::now();
      next += kTick;
      // With 100 ms ticks, a due time of 1000 and writing finished at 1250, next becomes 1100 and
      // then 1250+100-50=1300, the next multiple on the original grid.
      if (next <= now) next = now + kTick - (now - next) % kTick;
    }
  });
}

}  // namespace handler

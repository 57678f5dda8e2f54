// What the HTTP interface needs of the recorder and the processing job.
//
// The recorder is asked whether it also offers the optional extras
// (MicRecorder, TabRecorder, HumanNameSetter) with dynamic_cast; a missing
// extra gives the route's "not configured" answer.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/timefmt.h"
#include "record/recorder.h"
#include "search/result.h"
#include "transcript/corrections.h"

namespace handler {

// Owned here: the processor returns them and the routes map them.
extern const base::Error ErrBusy;   // "разбор уже идёт"
extern const base::Error ErrNoWAV;  // "нет ни them.wav, ни me.wav"

class Recorder {
 public:
  virtual ~Recorder() = default;
  // Folder name of the meeting being recorded; empty when idle.
  virtual std::string CurrentName() const = 0;
  virtual record::LevelsSnapshot Levels() const = 0;
  virtual bool Recording() const = 0;
  virtual base::Result<std::string> Start(std::string_view humanName) = 0;
  virtual base::Result<record::StopResult> Stop() = 0;
  // Stops a running recording, or waits for a stop already under way, and
  // returns once the meeting's files are finalised. Restart and shutdown
  // call it before the process goes away.
  virtual void StopAndWait() {
    if (Recording()) (void)Stop();
  }
};

class MicRecorder {
 public:
  virtual ~MicRecorder() = default;
  virtual bool MicMuted() const = 0;
  virtual base::Error SetMicMuted(bool on) = 0;
  virtual base::Result<std::string> StartWith(std::string_view humanName, record::StartOptions opts) = 0;
};

class TabRecorder {
 public:
  virtual ~TabRecorder() = default;
  virtual base::Result<std::string> StartTab(std::string_view humanName, int rate) = 0;
  virtual base::Error PushTab(std::string_view track, std::vector<uint8_t> pcm) = 0;
};

// The human name of the meeting being recorded: kept by the recorder until
// the recording ends (the manifest has it only then).
class HumanNameSetter {
 public:
  virtual ~HumanNameSetter() = default;
  virtual void SetHumanName(std::string_view folder, std::string_view humanName) = 0;
  // Empty when idle or when the meeting has no human name.
  virtual std::string CurrentHumanName() const = 0;
};

// Progress of the running processing job.
struct ProcessStatus {
  std::string Meeting;
  std::string Stage;
  int Cells = 0;  // 0..20
  std::string Line;
};

// The user's post-command (post/post.h) run for one meeting on demand.
// Owned here: the processor returns them and the routes map them.
extern const base::Error ErrNoPostCommand;  // "команда итогов не задана: post.command в .env.rechev"
extern const base::Error ErrNoTranscript;   // "у встречи нет транскрипта — сначала разберите её"
extern const base::Error ErrSummaryBusy;    // "итоги уже подводятся"

struct SummaryStatus {
  bool configured = false;  // a post-command is set
  std::string running;      // the meeting whose command runs now; empty: none
  std::string failure;      // why the last run for the asked meeting failed
};

// An optional extra of the processor, found with dynamic_cast.
class Summarizer {
 public:
  virtual ~Summarizer() = default;
  // Starts the post-command for the meeting and returns at once; its
  // output becomes result.md. Errors: ErrNoPostCommand, base::ErrNotExist,
  // the journal's ErrBadPath, ErrNoTranscript, ErrSummaryBusy while any run
  // goes on. One runs at a time.
  virtual base::Error Summarize(std::string_view name) = 0;
  virtual SummaryStatus Summary(std::string_view name) = 0;
};

class Processor {
 public:
  virtual ~Processor() = default;
  // Runs the whole job for meeting `name` and returns when it ends. `ctx`
  // is not the job's cancellation: only Cancel stops it.
  virtual base::Error Process(const base::Context& ctx, std::string_view name, int speakers) = 0;
  virtual void Cancel() = 0;
  // The status and whether a job runs; the status means nothing when not.
  virtual std::pair<ProcessStatus, bool> Status() = 0;
};

// Transcripts as data: speaker names and search. Owned here like the
// processor's errors: the collaborator returns them, the routes map them.
extern const base::Error ErrNoDialogue;       // "у встречи нет out/dialogue.json — разберите её заново"
extern const base::Error ErrBadDialogue;      // "out/dialogue.json повреждён — разберите встречу заново"
extern const base::Error ErrUnknownSpeaker;   // "нет такого собеседника"

// A remote speaker of a meeting's dialogue.
struct Speaker {
  int number = 0;      // as the label shows it: "Собеседник 2" is 2
  std::string label;   // "Собеседник 2"
  std::string name;    // the name the user gave, or ""
};

// A meeting's dialogue as the page shows it: the rows with the user's fixes
// and the speaker names applied, and the notes.
struct Dialogue {
  std::vector<transcript::shownRow> rows;  // in the order of out/dialogue.json
  std::vector<transcript::note> notes;
  std::vector<Speaker> speakers;
};

class Transcripts {
 public:
  virtual ~Transcripts() = default;
  // The numbered remote speakers of the meeting's dialogue, ascending.
  virtual base::Result<std::vector<Speaker>> Speakers(std::string_view meeting) = 0;
  // Sets (or, with an empty text, removes) the names of the given speakers,
  // keeps the others, and renders the transcript and its exports again.
  // Names come cleaned. Errors: the journal's, ErrNoDialogue,
  // ErrBadDialogue, ErrUnknownSpeaker for a name of a speaker the dialogue
  // does not have.
  virtual base::Error SetSpeakerNames(std::string_view meeting, const std::map<int, std::string>& names) = 0;
  // The dialogue with its fixes and names, and the notes. Errors: the
  // journal's, ErrNoDialogue, ErrBadDialogue, transcript::ErrBadCorrections.
  virtual base::Result<Dialogue> ReadDialogue(std::string_view meeting) = 0;
  // Applies the user's changes to rows (transcript/corrections.h): stores
  // the fixes in out/corrections.json and renders the transcript and its
  // exports again. Refusals wrap transcript::ErrBadCorrection; otherwise the
  // errors of ReadDialogue.
  virtual base::Error Correct(std::string_view meeting, const std::vector<transcript::rowChange>& changes) = 0;
  // Meetings holding every word of the query (search/index.h).
  virtual base::Result<std::vector<search::Found>> Search(std::string_view query) = 0;
};

// What the page's settings sheet shows: where things are, the microphone
// and the dictation key.
struct MicSource {
  std::string name;
  std::string description;
  bool monitor = false;  // a sink's monitor (what it plays), not an input
};

// One dictated text as the page's journal of dictations shows it.
struct DictatedText {
  std::string text;
  std::string outcome;  // "pasted", "clipboard" or "kept" (only here)
  int64_t unixMs = 0;   // when it was recognised
};

struct SettingsView {
  std::string recordsDir, dataDir, modelsDir;
  std::string configFile;  // where .env.rechev is read from, or would be
  std::string settingsFile;  // where the page's own choices are kept; empty: nowhere
  // The microphone: RECH_MIC of .env.rechev wins over the page's choice;
  // neither set, the server's default source.
  std::string micFixed;
  std::string micChosen;
  std::string micDefault;
  std::vector<MicSource> sources;
  std::string sourcesError;  // why the sound server could not be asked
  // Dictation.
  bool dictationOn = false;
  std::string dictationOff;  // why it did not start, when it did not
  std::string session;       // "x11", "wayland" or "" (no graphical session)
  std::string desktop;       // XDG_CURRENT_DESKTOP, lower case
  int keycode = 0;
  std::string pasteKeys;     // "ctrl+v" or "ctrl+shift+v"
  std::string insertPath;    // "x11", "wlroots", "gnome" or "none"
  std::vector<DictatedText> dictated;  // the latest first
  // The program's GNOME custom shortcut (only asked in a GNOME session):
  // its key in GNOME's spelling ("" for none) and "toggle" or "hold".
  std::string gnomeKey, gnomeKeyMode, gnomeKeyError;
  // Whether a panel shows status icons (a status notifier watcher is on
  // the session bus).
  bool panelShown = false;
};

class Settings {
 public:
  virtual ~Settings() = default;
  virtual SettingsView View() = 0;
  // Stores the microphone for the next recording and dictation; empty:
  // the default source.
  virtual base::Error SetMic(std::string_view source) = 0;
  // Writes the program's GNOME custom shortcut: `binding` (GNOME's
  // spelling) runs rechevik-key with `mode` ("toggle" or "hold"). An error
  // wrapping config::ErrBadSetting for a key or mode GNOME would not take.
  virtual base::Error SetGnomeKey(std::string_view binding, std::string_view mode) = 0;
  // Removes it; the user's other shortcuts stay.
  virtual base::Error RemoveGnomeKey() = 0;
};

// A file made elsewhere becoming a meeting: upload, decoding in the
// background, then the automatic job as after a recording.
struct ImportStatus {
  std::string meeting;  // the folder name the meeting gets
  std::string file;     // the file's name as sent
  std::string stage;    // "раскодирование", "готово" or "ошибка"
  int percent = 0;      // of the decoding, 0..100
  std::string error;    // why it failed (stage "ошибка")
};

// Where an upload is written before it is recognised.
struct Upload {
  std::string path;  // a new empty file under the records root
};

class Importer {
 public:
  virtual ~Importer() = default;
  // The largest file taken, in bytes.
  virtual uint64_t MaxBytes() const = 0;
  // A new, empty file to stream the body into; Discard or Start it.
  virtual base::Result<Upload> NewUpload() = 0;
  // Removes an upload that will not be started.
  virtual void Discard(const Upload& u) = 0;
  // Recognises the uploaded file as audio and starts turning it into a
  // meeting in the background; returns the meeting's folder name at once.
  // `modified` is the file's modification time as the sender knows it
  // (none: the time of the upload). The upload is taken either way: it
  // is gone when this returns an error. Refusals wrap media's errors
  // (media/decode.h, media/import.h).
  virtual base::Result<std::string> Start(const Upload& u, std::string_view fileName, bool split,
                                          std::optional<base::SysTime> modified) = 0;
  // Stops a running import and removes everything it made. Errors:
  // ErrNotImporting.
  virtual base::Error Cancel(std::string_view meeting) = 0;
  // The running imports and those that ended in the last minute.
  virtual std::vector<ImportStatus> Imports() = 0;
};

extern const base::Error ErrNotImporting;  // "импорт этой встречи не идёт"

// The entry that starts the program when the user logs in.
class Autostart {
 public:
  virtual ~Autostart() = default;
  virtual base::Result<bool> Enabled() = 0;
  // Writes or removes the entry.
  virtual base::Error Set(bool on) = 0;
};

}  // namespace handler

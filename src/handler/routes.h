// The handler's routes (internal to the handler).
#pragma once

#include <httplib.h>

#include <map>
#include <memory>
#include <string>

#include "base/context.h"
#include "dictation/key_feed.h"
#include "handler/collaborators.h"
#include "handler/request.h"
#include "journal/journal.h"
#include "platform/file_tree.h"

namespace handler {

// What every route gets.
struct Call {
  const httplib::Request& req;
  httplib::Response& res;
  std::map<std::string, std::string> params;  // decoded wildcard values
  Body& body;
};

struct Deps {
  std::shared_ptr<const platform::FileTree> files;
  std::shared_ptr<const journal::Journal> journal;
  std::shared_ptr<Recorder> recorder;
  std::shared_ptr<Processor> processor;
  base::Context life;  // ends when the handler is closed
  std::shared_ptr<Transcripts> transcripts;
  std::shared_ptr<dictation::KeyFeed> key;  // null: dictation did not start
  std::shared_ptr<Settings> settings;
  std::shared_ptr<Autostart> autostart;
  std::shared_ptr<Importer> importer;
};

enum class JSONBody { kOK, kAnswered };
// Reads a JSON body with maxRequestBodyBytes, answering 413/400 itself; the
// text comes back trimmed (empty: no body).
JSONBody readJSONBody(Call& c, std::string& out);

// 400 "неверный JSON".
void BadJSON(Call& c);
// The journal's answers: refusal 400, missing 404, anything else 500 with
// the text `other`.
void JournalError(Call& c, const base::Error& err, std::string_view other);

// Refuses with 403 and returns false when the same-origin rule fails.
bool RequireSameOrigin(Call& c);

// Meetings, models, permissions, restart and shutdown.
void Static(const Deps& d, Call& c);
void ModelsDownload(const Deps& d, Call& c);
void Restart(const Deps& d, Call& c);
void Shutdown(const Deps& d, Call& c);
void Permissions(const Deps& d, Call& c);
void PermissionRequest(const Deps& d, Call& c);
void Models(const Deps& d, Call& c);
void Meetings(const Deps& d, Call& c);
void Process(const Deps& d, Call& c);
void ProcessCancel(const Deps& d, Call& c);
void DeleteMeeting(const Deps& d, Call& c);
void DeleteAttachment(const Deps& d, Call& c);
void Rename(const Deps& d, Call& c);
void MeetingFile(const Deps& d, Call& c);
void SummaryStart(const Deps& d, Call& c);
void SummaryState(const Deps& d, Call& c);

// Speaker names and search.
void SpeakersList(const Deps& d, Call& c);
void SpeakersRename(const Deps& d, Call& c);
void Search(const Deps& d, Call& c);
void DialogueRead(const Deps& d, Call& c);
void DialogueFix(const Deps& d, Call& c);

// Recording and the live status stream.
void RecordStart(const Deps& d, Call& c);
void RecordTab(const Deps& d, Call& c);
void RecordMic(const Deps& d, Call& c);
void RecordStop(const Deps& d, Call& c);
void RecordNote(const Deps& d, Call& c);
void RecordLevels(const Deps& d, Call& c);

// The settings sheet: GET /api/settings, POST /api/settings/mic,
// POST|DELETE /api/settings/gnome-key.
void SettingsGet(const Deps& d, Call& c);
void SettingsMic(const Deps& d, Call& c);
void SettingsGnomeKey(const Deps& d, Call& c);

// The dictation key from the desktop's own bindings.
void DictationKey(const Deps& d, Call& c);

// Files made elsewhere becoming meetings.
void ImportStart(const Deps& d, Call& c);
void ImportCancel(const Deps& d, Call& c);

// Starting with the user's login.
void AutostartGet(const Deps& d, Call& c);
void AutostartSet(const Deps& d, Call& c);

}  // namespace handler

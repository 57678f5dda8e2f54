#include "app/transcripts.h"

#include <fmt/format.h>

#include <set>

#include "journal/manifest.h"
#include "transcript/dialogue.h"

namespace app {

namespace {

// The dialogue of a meeting folder, with the handler's error values.
base::Result<std::vector<transcript::replica>> dialogueOf(const std::string& dir) {
  auto rows = transcript::readDialogue(dir);
  if (rows) return rows;
  if (base::Is(rows.error(), transcript::ErrNoDialogue)) return handler::ErrNoDialogue;
  if (base::Is(rows.error(), transcript::ErrBadDialogue)) return handler::ErrBadDialogue;
  return rows.error();
}

std::set<int> speakersOf(const std::vector<transcript::replica>& rows) {
  std::set<int> out;
  for (const auto& r : rows)
    if (r.speaker) out.insert(*r.speaker);
  return out;
}

}  // namespace

base::Result<std::vector<handler::Speaker>> meetingTranscripts::Speakers(std::string_view meeting) {
  std::string dir = TRY(journal_->MeetingDir(meeting));
  auto rows = TRY(dialogueOf(dir));
  journal::SpeakerNames names = journal::ReadSpeakerNames(dir);
  std::vector<handler::Speaker> out;
  for (int n : speakersOf(rows)) {
    auto it = names.find(n);
    out.push_back({n, fmt::format("Собеседник {}", n), it == names.end() ? "" : it->second});
  }
  return out;
}

base::Error meetingTranscripts::SetSpeakerNames(std::string_view meeting, const std::map<int, std::string>& changes) {
  std::lock_guard l(renameMu_);
  std::string dir = TRY(journal_->MeetingDir(meeting));
  auto rows = TRY(dialogueOf(dir));
  std::set<int> known = speakersOf(rows);
  journal::SpeakerNames names = journal::ReadSpeakerNames(dir);
  for (const auto& [n, name] : changes) {
    if (name.empty()) {
      names.erase(n);
      continue;
    }
    if (!known.contains(n)) return base::Errorf("{}: {}", handler::ErrUnknownSpeaker, n);
    names[n] = name;
  }
  TRY(journal_->SetSpeakerNames(meeting, names));
  return transcript::writeRenderings(dir, rows, names);
}

base::Result<std::vector<search::Found>> meetingTranscripts::Search(std::string_view query) {
  return index_.Search(query);
}

}  // namespace app

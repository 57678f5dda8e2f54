/*
 * Serves a meeting's transcript to the HTTP layer. Each operation finds the meeting's folder
 * through the journal and reads its dialogue with dialogueOf. ReadDialogue returns the dialogue
 * with the stored row corrections and the manifest's speaker names applied. Correct and
 * SetSpeakerNames change the corrections or the names while holding renameMu_, then write the
 * transcript renderings again from the corrected rows. Speaker lists come from the uncorrected
 * dialogue, so they keep the recogniser's speaker numbers. Search passes the query straight to the
 * index.
 */
#include "app/transcripts.h"

#include <fmt/format.h>

#include <unistd.h>

#include <cerrno>
#include <set>

#include "base/files.h"
#include "base/unique_fd.h"
#include "journal/manifest.h"
#include "transcript/corrections.h"
#include "transcript/dialogue.h"

namespace app {

namespace {

// The dialogue of a meeting folder, with the handler's error values.
base::Result<std::vector<transcript::replica>> dialogueOf(const std::string& dir) {
  auto rows = transcript::readDialogue(dir);
  if (rows) return rows;
  // Turns the transcript layer's errors into the handler's, so the HTTP side can tell a missing
  // dialogue from a damaged one. Any other error is returned unchanged.
  if (base::Is(rows.error(), transcript::ErrNoDialogue)) return handler::ErrNoDialogue;
  if (base::Is(rows.error(), transcript::ErrBadDialogue)) return handler::ErrBadDialogue;
  return rows.error();
}

// A std::set yields each speaker number once and in ascending order. Rows that carry no speaker
// are left out.
std::set<int> speakersOf(const std::vector<transcript::replica>& rows) {
  std::set<int> out;
  for (const auto& r : rows)
    if (r.speaker) out.insert(*r.speaker);
  return out;
}

std::vector<handler::Speaker> speakerList(const std::vector<transcript::replica>& rows,
                                          const journal::SpeakerNames& names) {
  std::vector<handler::Speaker> out;
  for (int n : speakersOf(rows)) {
    auto it = names.find(n);
    // Each speaker gets a generated label plus the stored name, or an empty string when no name is
    // stored. For example, speakers {1, 2} with names {2: "X"} give (1, "Собеседник 1", "") and
    // (2, "Собеседник 2", "X").
    out.push_back({n, fmt::format("Собеседник {}", n), it == names.end() ? "" : it->second});
  }
  return out;
}

}  // namespace

base::Result<std::vector<handler::Speaker>> meetingTranscripts::Speakers(std::string_view meeting) {
  std::string dir = TRY(journal_->MeetingDir(meeting));
  auto rows = TRY(dialogueOf(dir));
  return speakerList(rows, journal::ReadSpeakerNames(dir));
}

base::Result<handler::Dialogue> meetingTranscripts::ReadDialogue(std::string_view meeting) {
  std::string dir = TRY(journal_->MeetingDir(meeting));
  auto rows = TRY(dialogueOf(dir));
  auto fixes = TRY(transcript::readCorrections(dir));
  journal::SpeakerNames names = journal::ReadSpeakerNames(dir);
  handler::Dialogue out;
  // Corrections are applied to the rows as read, and the speaker names are laid over the result
  // afterwards.
  out.rows = transcript::applyCorrections(rows, fixes);
  for (auto& s : out.rows) {
    if (!s.row.speaker) continue;
    // A stored name replaces the row's label only when it is non-empty; otherwise the label from
    // the dialogue stays.
    if (auto it = names.find(*s.row.speaker); it != names.end() && !it->second.empty()) s.row.who = it->second;
  }
  out.notes = transcript::loadNotes(dir);
  // The list is built from the uncorrected rows, so its numbers match the speakers the recogniser
  // produced.
  out.speakers = speakerList(rows, names);
  return out;
}

base::Error meetingTranscripts::Correct(std::string_view meeting, const std::vector<transcript::rowChange>& changes) {
  // The lock is held for the whole read-merge-write, so two concurrent corrections cannot each
  // merge into the same old state and lose the other's change.
  std::lock_guard l(renameMu_);
  std::string dir = TRY(journal_->MeetingDir(meeting));
  auto rows = TRY(dialogueOf(dir));
  auto stored = TRY(transcript::readCorrections(dir));
  auto fixes = TRY(transcript::mergeCorrections(rows, std::move(stored), changes));
  // Beside the dialogue, no link followed on the way.
  base::UniqueFd out = TRY(base::MakeDirBelow(dir, "out", 0755));
  // When no corrections remain, the file is removed instead of written. ENOENT counts as success,
  // so clearing corrections that were never stored does not fail.
  if (fixes.empty()) {
    if (::unlinkat(out.get(), "corrections.json", 0) != 0 && errno != ENOENT)
      return base::PathError("remove", base::JoinPath({dir, transcript::correctionsFile}), errno);
  } else {
    std::string bytes = TRY(transcript::encodeCorrections(fixes));
    TRY(base::ReplaceFileAt(out.get(), base::JoinPath({dir, "out"}), "corrections.json", bytes));
  }
  // The renderings read the speaker names from the manifest again and use the corrected rows.
  return transcript::writeRenderings(dir, transcript::corrected(rows, fixes), journal::ReadSpeakerNames(dir));
}

base::Error meetingTranscripts::SetSpeakerNames(std::string_view meeting, const std::map<int, std::string>& changes) {
  std::lock_guard l(renameMu_);
  std::string dir = TRY(journal_->MeetingDir(meeting));
  auto rows = TRY(dialogueOf(dir));
  std::set<int> known = speakersOf(rows);
  journal::SpeakerNames names = journal::ReadSpeakerNames(dir);
  for (const auto& [n, name] : changes) {
    // An empty name removes that speaker's name without checking whether the speaker exists.
    if (name.empty()) {
      names.erase(n);
      continue;
    }
    // An unknown speaker number with a non-empty name aborts the call before anything is saved,
    // because names are written only after the loop ends.
    if (!known.contains(n)) return base::Errorf("{}: {}", handler::ErrUnknownSpeaker, n);
    names[n] = name;
  }
  // The manifest is saved before the renderings are written. If rendering fails, the new names
  // stay saved, but the rendered files still show the old ones.
  TRY(journal_->SetSpeakerNames(meeting, names));
  auto fixes = TRY(transcript::readCorrections(dir));
  return transcript::writeRenderings(dir, transcript::corrected(rows, fixes), names);
}

base::Result<std::vector<search::Found>> meetingTranscripts::Search(std::string_view query) {
  return index_.Search(query);
}

}  // namespace app

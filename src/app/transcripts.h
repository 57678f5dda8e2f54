// Transcripts as data for the HTTP interface: the dialogue of a meeting,
// the speaker names (kept in its manifest) and the user's fixes to rows
// (out/corrections.json), both applied by rendering the transcript and its
// exports again from out/dialogue.json, and search across meetings.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "handler/collaborators.h"
#include "journal/journal.h"
#include "search/index.h"

namespace app {

class meetingTranscripts final : public handler::Transcripts {
 public:
  // indexPath: the search index file in the data directory.
  meetingTranscripts(std::shared_ptr<const journal::Journal> journal, std::string indexPath)
      : journal_(std::move(journal)), index_(journal_->Root, std::move(indexPath)) {}

  base::Result<std::vector<handler::Speaker>> Speakers(std::string_view meeting) override;
  base::Error SetSpeakerNames(std::string_view meeting, const std::map<int, std::string>& names) override;
  base::Result<handler::Dialogue> ReadDialogue(std::string_view meeting) override;
  base::Error Correct(std::string_view meeting, const std::vector<transcript::rowChange>& changes) override;
  base::Result<std::vector<search::Found>> Search(std::string_view query) override;

 private:
  std::shared_ptr<const journal::Journal> journal_;
  search::Index index_;
  // Renames and fixes are read-modify-write of the manifest or of
  // out/corrections.json and rewrite the same files: one at a time.
  std::mutex renameMu_;
};

}  // namespace app

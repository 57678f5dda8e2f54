// Search across the meetings of the records root.
//
// The meeting folders stay the only source of truth: the index (an SQLite
// file with FTS5 tables in the data directory) is derived from them and
// brought up to date before every search by comparing each folder's file
// identities (device, inode, size, modification and change times of
// out/dialogue.json — or transcript.md for a meeting processed before the
// dialogue was kept —, of out/corrections.json, manifest.json and notes.tsv) with
// the ones it was built from. So a folder copied in, renamed, re-processed or deleted by hand is
// found as it now is. A missing, replaced or damaged index file is rebuilt
// from the folders.
//
// A meeting is found when every word of the query begins a word, or has the
// stem of a word (search/words.h), of its dialogue, of its notes or of its
// names (folder name, human name, speaker names), case folded and with "ё"
// as "е"; rows the user fixed are found as fixed. A
// damaged dialogue is skipped: the meeting is then found by its names only.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "search/result.h"

namespace search {

class Index {
 public:
  // Nothing is opened until the first search.
  Index(std::string root, std::string dbPath);
  ~Index();
  Index(const Index&) = delete;
  Index& operator=(const Index&) = delete;

  // The newest maxFound meetings holding every query word, each with up to
  // hitsPerMeeting matching rows (rows with more of the words first, then
  // earlier ones; shown in time order). ErrEmptyQuery / ErrLongQuery for a
  // query without words or too long. Any thread; searches run one at a
  // time.
  base::Result<std::vector<Found>> Search(std::string_view query);

  // Brings the index up to date with the folders; Search does this itself.
  base::Error Sync();

 private:
  struct Db;
  base::Error open();
  base::Error syncLocked();
  base::Result<std::vector<Found>> searchLocked(const std::vector<std::string>& words);
  void drop();

  const std::string root_;
  const std::string dbPath_;
  std::mutex mu_;
  std::unique_ptr<Db> db_;  // null until opened, and after damage
};

// The same answer from reading every folder, without an index: the
// reference the index is measured against.
base::Result<std::vector<Found>> Scan(const std::string& root, std::string_view query);

}  // namespace search

#include "search/index.h"

#include <dirent.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include "asr/wav.h"
#include "base/files.h"
#include "base/log.h"
#include "base/unique_fd.h"
#include "journal/manifest.h"
#include "journal/stored_time.h"
#include "search/words.h"
#include "transcript/corrections.h"
#include "transcript/dialogue.h"

namespace search {

namespace {

// Bumped whenever what the index holds changes; an index of another
// version is rebuilt.
constexpr int kSchemaVersion = 3;
// Row ids are the meeting's id shifted by this, plus the row's place.
constexpr int kRowBits = 20;
constexpr size_t kFileLimit = 64 << 20;

// ---- What a meeting folder says ---------------------------------------------

// How a note is named among the rows found.
constexpr char noteLabel[] = "Заметка";

struct Row {
  double start = 0;
  std::string who;
  std::string text;
  bool note = false;  // a note from notes.tsv, not a row of the dialogue
};

struct MeetingText {
  std::string humanName;
  std::vector<std::string> speakerNames;
  std::vector<Row> rows;
};

// Reads a regular file of an open folder without following a link and
// without blocking on a FIFO; nullopt when it cannot be read.
std::optional<std::string> readAt(int dirFd, const char* name) {
  if (dirFd < 0) return std::nullopt;
  auto bytes = base::ReadFileAt(dirFd, name, name, {.limit = kFileLimit, .followLink = false});
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// The entries of a transcript.md made before the dialogue was kept.
std::vector<Row> rowsOfMarkdown(const std::string& md) {
  static const RE2 entry(R"(\*\*\[(\d+):(\d\d)\] ([^\n]+?):\*\* ([^\n]*))");
  std::vector<Row> rows;
  re2::StringPiece in(md);
  std::string mm, ss, who, text;
  while (RE2::FindAndConsume(&in, entry, &mm, &ss, &who, &text)) {
    double start = 0;
    if (mm.size() < 12) start = double(std::stoll(mm)) * 60 + std::stoi(ss);
    rows.push_back({start, who, text});
  }
  return rows;
}

MeetingText readMeeting(int rootFd, const std::string& name) {
  MeetingText m;
  base::UniqueFd dir(::openat(rootFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return m;
  journal::SpeakerNames names;
  if (auto manifest = readAt(dir.get(), journal::kManifestFile)) {
    if (auto info = journal::ParseManifestInfo(*manifest)) m.humanName = info->humanName;
    names = journal::ParseSpeakerNames(*manifest);
    for (const auto& [n, v] : names) m.speakerNames.push_back(v);
  }
  base::UniqueFd out(::openat(dir.get(), "out", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (auto dialogue = readAt(out.get(), "dialogue.json")) {
    // A damaged dialogue leaves the meeting to be found by its names.
    if (auto rows = transcript::parseDialogue(*dialogue)) {
      // The user's fixes are found as the transcript shows them; a damaged
      // file of fixes leaves the rows as they were heard.
      std::vector<transcript::correction> fixes;
      if (auto text = readAt(out.get(), "corrections.json")) {
        if (auto parsed = transcript::parseCorrections(*text)) fixes = std::move(*parsed);
      }
      for (const auto& r : transcript::withNames(transcript::corrected(*rows, fixes), names))
        m.rows.push_back({asr::seconds(r.start), r.who, r.text});
    }
  } else if (auto md = readAt(dir.get(), "transcript.md")) {
    m.rows = rowsOfMarkdown(*md);
  }
  if (auto notes = readAt(dir.get(), "notes.tsv")) {
    for (auto& n : transcript::parseNotes(*notes)) m.rows.push_back({n.sec, noteLabel, std::move(n.text), true});
  }
  return m;
}

std::string identityOf(int rootFd, const std::string& path) {
  struct stat st {};
  if (::fstatat(rootFd, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return "-";
  return fmt::format("{}:{}:{}:{}.{}:{}.{}", st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec,
                     st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
}

// What the index compares to decide whether a folder changed.
std::string identity(int rootFd, const std::string& name) {
  std::string dialogue = identityOf(rootFd, name + "/" + transcript::dialogueFile);
  std::string out = dialogue != "-" ? "d" : "t";
  out += dialogue != "-" ? dialogue : identityOf(rootFd, name + "/transcript.md");
  out += "|c";
  out += identityOf(rootFd, name + "/" + transcript::correctionsFile);
  out += "|m";
  out += identityOf(rootFd, name + "/" + journal::kManifestFile);
  out += "|n";
  out += identityOf(rootFd, name + "/notes.tsv");
  return out;
}

// The meeting folders of the root: its sub-folders, links not followed.
base::Result<std::vector<std::string>> meetingNames(int rootFd, const std::string& root) {
  std::vector<std::string> names;
  base::UniqueFd dup(::dup(rootFd));
  if (!dup) return base::PathError("readdir", root, errno);
  DIR* d = ::fdopendir(dup.get());
  if (!d) return base::PathError("readdir", root, errno);
  dup.release();
  ::rewinddir(d);
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    bool dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      dir = ::fstatat(rootFd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    if (dir) names.push_back(std::move(n));
  }
  int err = errno;
  ::closedir(d);
  if (err) return base::PathError("readdir", root, err);
  return names;
}

std::string shownName(const std::string& name, const std::string& human) { return human.empty() ? name : human; }

// The best rows of a meeting for the query, in time order.
std::vector<Hit> bestHits(std::vector<std::pair<Row, Matched>> rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    if (a.second.distinct != b.second.distinct) return a.second.distinct > b.second.distinct;
    return a.first.start < b.first.start;
  });
  if (rows.size() > hitsPerMeeting) rows.resize(hitsPerMeeting);
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first.start < b.first.start; });
  std::vector<Hit> hits;
  for (auto& [r, m] : rows) hits.push_back({r.start, std::move(r.who), std::move(r.text), std::move(m.marks), r.note});
  return hits;
}

// An FTS5 query of quoted terms joined by `op`, each marked as a prefix
// when `prefix`.
std::string ftsQuery(const std::vector<std::string>& words, std::string_view op, bool prefix) {
  std::string q;
  for (const auto& w : words) {
    if (!q.empty()) q += op;
    q += '"';
    for (char c : w) q += c == '"' ? std::string("\"\"") : std::string(1, c);
    q += prefix ? "\"*" : "\"";
  }
  return q;
}

// The tokenizer folds case but not "ё": the folded forms of a text's words
// that hold it are indexed beside the text, so that "елка" finds "Ёлка".
std::string yoWords(std::string_view text) {
  std::string out;
  for (const Word& w : splitWords(text)) {
    std::string_view word = text.substr(w.byteFrom, w.byteTo - w.byteFrom);
    if (word.find("\xD1\x91") == std::string_view::npos && word.find("\xD0\x81") == std::string_view::npos) continue;
    if (!out.empty()) out += ' ';
    out += fold(word);
  }
  return out;
}

// What the meeting-level table indexes for a meeting: its names and every
// row. Built the same way for removal, which a contentless table needs.
std::string meetingDoc(const std::string& names, const std::vector<std::pair<std::string, std::string>>& rows) {
  std::string doc = names;
  for (const auto& [text, extra] : rows) {
    doc += ' ';
    doc += text;
    doc += ' ';
    doc += extra;
  }
  return doc;
}

base::Result<base::UniqueFd> openRoot(const std::string& root) {
  base::UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return base::PathError("open", root, errno);
  return fd;
}

}  // namespace

// ---- SQLite ---------------------------------------------------------------------

namespace {

// A text column; "" for NULL.
std::string colText(sqlite3_stmt* s, int i) {
  const unsigned char* t = sqlite3_column_text(s, i);
  return t ? std::string(reinterpret_cast<const char*>(t), size_t(sqlite3_column_bytes(s, i))) : std::string();
}

bool damaged(int rc) { return rc == SQLITE_CORRUPT || rc == SQLITE_NOTADB || rc == SQLITE_FORMAT; }

}  // namespace

struct Index::Db {
  sqlite3* db = nullptr;
  dev_t dev = 0;
  ino_t ino = 0;
  int lastRc = SQLITE_OK;  // of the last failure

  ~Db() {
    if (db) sqlite3_close_v2(db);
  }

  base::Error fail(int rc, std::string_view what) {
    lastRc = rc;
    return base::Errorf("индекс поиска: {}: {}", what, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
  }

  base::Error exec(const char* sql) {
    char* msg = nullptr;
    int rc = sqlite3_exec(db, sql, nullptr, nullptr, &msg);
    if (msg) sqlite3_free(msg);
    return rc == SQLITE_OK ? base::Error() : fail(rc, sql);
  }

  // A prepared statement, finalised on scope exit.
  struct Stmt {
    sqlite3_stmt* s = nullptr;
    ~Stmt() { sqlite3_finalize(s); }
  };
  base::Error prepare(Stmt& st, const char* sql) {
    int rc = sqlite3_prepare_v2(db, sql, -1, &st.s, nullptr);
    return rc == SQLITE_OK ? base::Error() : fail(rc, sql);
  }
};

Index::Index(std::string root, std::string dbPath) : root_(std::move(root)), dbPath_(std::move(dbPath)) {}
Index::~Index() = default;

void Index::drop() {
  db_.reset();
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) ::unlink((dbPath_ + suffix).c_str());
}

base::Error Index::open() {
  auto d = std::make_unique<Db>();
  // The index holds what was said in every meeting: the file is the
  // owner's alone from the moment it exists. SQLite would create it with
  // the default mode; created here first, it is only opened there, and
  // its journal files take the mode of the file they belong to.
  {
    base::UniqueFd fd(::open(dbPath_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return base::Errorf("индекс поиска: {}", base::PathError("open", dbPath_, errno));
    // An index made by an older build may be more open than that.
    auto mend = [](int f) {
      struct stat st {};
      if (f >= 0 && ::fstat(f, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0777) != 0600) ::fchmod(f, 0600);
    };
    mend(fd.get());
    for (const char* suffix : {"-journal", "-wal", "-shm"}) {
      base::UniqueFd f(::open((dbPath_ + suffix).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      mend(f.get());
    }
  }
  int rc = sqlite3_open_v2(dbPath_.c_str(), &d->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) return d->fail(rc, "open");
  TRY(registerTokenizer(d->db));
  struct stat st {};
  if (::stat(dbPath_.c_str(), &st) == 0) d->dev = st.st_dev, d->ino = st.st_ino;
  sqlite3_busy_timeout(d->db, 2000);
  // Derived data: a crash may lose the last update (the next search redoes
  // it) but never tears the file, and the disk is not waited for.
  TRY(d->exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA cache_size=-32768"));
  int version = -1;
  {
    Db::Stmt s;
    TRY(d->prepare(s, "PRAGMA user_version"));
    rc = sqlite3_step(s.s);
    if (rc != SQLITE_ROW) return d->fail(rc, "user_version");
    version = sqlite3_column_int(s.s, 0);
  }
  if (version != 0 && version != kSchemaVersion) return d->fail(SQLITE_FORMAT, "другая версия индекса");
  if (version == kSchemaVersion) {
    Db::Stmt s;
    TRY(d->prepare(s, "PRAGMA quick_check"));
    rc = sqlite3_step(s.s);
    if (rc != SQLITE_ROW || std::string_view(colText(s.s, 0)) != "ok")
      return d->fail(SQLITE_CORRUPT, "quick_check");
  } else {
    TRY(d->exec(
        "BEGIN;"
        "CREATE TABLE meetings(id INTEGER PRIMARY KEY, name TEXT UNIQUE NOT NULL, ident TEXT NOT NULL,"
        " human_name TEXT NOT NULL, names TEXT NOT NULL);"
        "CREATE VIRTUAL TABLE meeting_text USING fts5(doc, content='',"
        " tokenize='rech_words', detail=none);"
        "CREATE VIRTUAL TABLE row_text USING fts5(text, extra, start UNINDEXED, who UNINDEXED, note UNINDEXED,"
        " tokenize='rech_words', detail=none);"
        "PRAGMA user_version=3;"
        "COMMIT;"));
  }
  // The words of the archive, for turning a query word into the words it
  // begins.
  TRY(d->exec("CREATE VIRTUAL TABLE IF NOT EXISTS temp.meeting_terms USING fts5vocab(main, meeting_text, row)"));
  db_ = std::move(d);
  return {};
}

base::Error Index::Sync() {
  std::lock_guard l(mu_);
  return syncLocked();
}

base::Error Index::syncLocked() {
  // The file may have been deleted or replaced since it was opened.
  if (db_) {
    struct stat st {};
    if (::stat(dbPath_.c_str(), &st) != 0 || st.st_dev != db_->dev || st.st_ino != db_->ino) {
      db_.reset();
      // Its write-ahead log must not be replayed into another file.
      drop();
    }
  }
  if (!db_) {
    if (base::Error err = open()) {
      base::Logf("индекс поиска {} строится заново: {}", dbPath_, err);
      drop();
      TRY(open());
    }
  }
  Db& d = *db_;

  std::map<std::string, std::string> onDisk;  // name → identity
  auto rootFd = openRoot(root_);
  if (!rootFd && !base::Is(rootFd.error(), base::ErrNotExist)) return rootFd.error();
  if (rootFd) {
    for (auto& n : TRY(meetingNames(rootFd->get(), root_))) onDisk[n] = identity(rootFd->get(), n);
  }

  std::map<std::string, std::pair<int64_t, std::string>> indexed;  // name → id, identity
  {
    Db::Stmt s;
    TRY(d.prepare(s, "SELECT id, name, ident FROM meetings"));
    int rc;
    while ((rc = sqlite3_step(s.s)) == SQLITE_ROW) {
      indexed[colText(s.s, 1)] = {
          sqlite3_column_int64(s.s, 0), colText(s.s, 2)};
    }
    if (rc != SQLITE_DONE) return d.fail(rc, "meetings");
  }

  std::vector<int64_t> gone;
  std::vector<std::string> fresh;
  for (const auto& [name, entry] : indexed) {
    auto it = onDisk.find(name);
    if (it == onDisk.end() || it->second != entry.second) gone.push_back(entry.first);
  }
  for (const auto& [name, ident] : onDisk) {
    auto it = indexed.find(name);
    if (it == indexed.end() || it->second.second != ident) fresh.push_back(name);
  }
  if (gone.empty() && fresh.empty()) return {};

  TRY(d.exec("BEGIN"));
  auto rollback = [&](base::Error err) {
    sqlite3_exec(d.db, "ROLLBACK", nullptr, nullptr, nullptr);
    return err;
  };
  {
    Db::Stmt names, rows, delText, delRows, delMeeting;
    if (base::Error err = d.prepare(names, "SELECT names FROM meetings WHERE id = ?")) return rollback(err);
    if (base::Error err = d.prepare(rows, "SELECT text, extra FROM row_text WHERE rowid BETWEEN ? AND ? ORDER BY rowid"))
      return rollback(err);
    if (base::Error err = d.prepare(delText, "INSERT INTO meeting_text(meeting_text, rowid, doc) VALUES('delete', ?, ?)"))
      return rollback(err);
    if (base::Error err = d.prepare(delRows, "DELETE FROM row_text WHERE rowid BETWEEN ? AND ?")) return rollback(err);
    if (base::Error err = d.prepare(delMeeting, "DELETE FROM meetings WHERE id = ?")) return rollback(err);
    for (int64_t id : gone) {
      // The meeting-level entry keeps no text: it is removed with the
      // text it was made from.
      sqlite3_bind_int64(names.s, 1, id);
      int rc = sqlite3_step(names.s);
      std::string meetingNames = rc == SQLITE_ROW ? colText(names.s, 0) : "";
      sqlite3_reset(names.s);
      if (rc != SQLITE_ROW) return rollback(d.fail(rc, "names"));
      std::vector<std::pair<std::string, std::string>> texts;
      sqlite3_bind_int64(rows.s, 1, id << kRowBits);
      sqlite3_bind_int64(rows.s, 2, ((id + 1) << kRowBits) - 1);
      while ((rc = sqlite3_step(rows.s)) == SQLITE_ROW) {
        texts.emplace_back(colText(rows.s, 0),
                           colText(rows.s, 1));
      }
      sqlite3_reset(rows.s);
      if (rc != SQLITE_DONE) return rollback(d.fail(rc, "rows"));
      std::string doc = meetingDoc(meetingNames, texts);
      sqlite3_bind_int64(delText.s, 1, id);
      sqlite3_bind_text(delText.s, 2, doc.data(), int(doc.size()), SQLITE_TRANSIENT);
      rc = sqlite3_step(delText.s);
      sqlite3_reset(delText.s);
      if (rc != SQLITE_DONE) return rollback(d.fail(rc, "delete"));
      for (sqlite3_stmt* s : {delRows.s, delMeeting.s}) {
        sqlite3_bind_int64(s, 1, s == delRows.s ? id << kRowBits : id);
        if (s == delRows.s) sqlite3_bind_int64(s, 2, ((id + 1) << kRowBits) - 1);
        rc = sqlite3_step(s);
        sqlite3_reset(s);
        if (rc != SQLITE_DONE) return rollback(d.fail(rc, "delete"));
      }
    }
  }
  {
    Db::Stmt addMeeting, addText, addRow;
    if (base::Error err = d.prepare(addMeeting, "INSERT INTO meetings(name, ident, human_name, names) VALUES(?, ?, ?, ?)"))
      return rollback(err);
    if (base::Error err = d.prepare(addText, "INSERT INTO meeting_text(rowid, doc) VALUES(?, ?)")) return rollback(err);
    if (base::Error err = d.prepare(addRow, "INSERT INTO row_text(rowid, text, extra, start, who, note) VALUES(?, ?, ?, ?, ?, ?)"))
      return rollback(err);
    for (const std::string& name : fresh) {
      const std::string& ident = onDisk[name];
      MeetingText m = readMeeting(rootFd->get(), name);
      sqlite3_bind_text(addMeeting.s, 1, name.data(), int(name.size()), SQLITE_TRANSIENT);
      sqlite3_bind_text(addMeeting.s, 2, ident.data(), int(ident.size()), SQLITE_TRANSIENT);
      sqlite3_bind_text(addMeeting.s, 3, m.humanName.data(), int(m.humanName.size()), SQLITE_TRANSIENT);
      std::string meetingNames = fold(name + " " + m.humanName);
      for (const auto& n : m.speakerNames) meetingNames += " " + fold(n);
      sqlite3_bind_text(addMeeting.s, 4, meetingNames.data(), int(meetingNames.size()), SQLITE_TRANSIENT);
      int rc = sqlite3_step(addMeeting.s);
      sqlite3_reset(addMeeting.s);
      if (rc != SQLITE_DONE) return rollback(d.fail(rc, "insert meeting"));
      int64_t id = sqlite3_last_insert_rowid(d.db);

      std::vector<std::pair<std::string, std::string>> texts;
      size_t limit = std::min<size_t>(m.rows.size(), (size_t(1) << kRowBits) - 1);
      for (size_t i = 0; i < limit; ++i) {
        const Row& r = m.rows[i];
        auto& [text, extra] = texts.emplace_back(r.text, yoWords(r.text));
        sqlite3_bind_int64(addRow.s, 1, (id << kRowBits) + int64_t(i));
        sqlite3_bind_text(addRow.s, 2, text.data(), int(text.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(addRow.s, 3, extra.data(), int(extra.size()), SQLITE_TRANSIENT);
        sqlite3_bind_double(addRow.s, 4, r.start);
        sqlite3_bind_text(addRow.s, 5, r.who.data(), int(r.who.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int(addRow.s, 6, r.note ? 1 : 0);
        rc = sqlite3_step(addRow.s);
        sqlite3_reset(addRow.s);
        if (rc != SQLITE_DONE) return rollback(d.fail(rc, "insert row"));
      }
      std::string doc = meetingDoc(meetingNames, texts);
      sqlite3_bind_int64(addText.s, 1, id);
      sqlite3_bind_text(addText.s, 2, doc.data(), int(doc.size()), SQLITE_TRANSIENT);
      rc = sqlite3_step(addText.s);
      sqlite3_reset(addText.s);
      if (rc != SQLITE_DONE) return rollback(d.fail(rc, "insert text"));
    }
  }
  return d.exec("COMMIT");
}

base::Result<std::vector<Found>> Index::searchLocked(const std::vector<std::string>& words) {
  Db& d = *db_;
  // A prefix query merges the lists of every word it begins, on every
  // run; so each query word is first turned into the words of the archive
  // it begins (a short range of the vocabulary), and only a word that
  // begins very many keeps the prefix form.
  std::vector<std::string> groups;
  {
    Db::Stmt terms;
    TRY(d.prepare(terms, "SELECT term FROM temp.meeting_terms WHERE term >= ? AND term < ? LIMIT 501"));
    for (const std::string& w : words) {
      std::string upper = w + "\xF4\x8F\xBF\xBF";
      sqlite3_bind_text(terms.s, 1, w.data(), int(w.size()), SQLITE_TRANSIENT);
      sqlite3_bind_text(terms.s, 2, upper.data(), int(upper.size()), SQLITE_TRANSIENT);
      std::vector<std::string> found;
      int rc;
      while ((rc = sqlite3_step(terms.s)) == SQLITE_ROW) found.push_back(colText(terms.s, 0));
      sqlite3_reset(terms.s);
      if (rc != SQLITE_DONE) return d.fail(rc, "terms");
      bool asPrefix = found.empty() || found.size() > 500;
      std::string group = asPrefix ? ftsQuery({w}, "", true) : ftsQuery(found, " OR ", false);
      // and every word of its stem
      if (std::string st = stem(w); !st.empty()) group += " OR " + ftsQuery({stemMark + st}, "", false);
      groups.push_back("(" + group + ")");
    }
  }
  auto join = [&](std::string_view op) {
    std::string q;
    for (const auto& g : groups) q += (q.empty() ? "" : std::string(op)) + g;
    return q;
  };
  const std::string all = join(" AND "), any = join(" OR ");

  struct Candidate {
    int64_t id;
    std::string name, human;
  };
  std::vector<Candidate> found;
  {
    Db::Stmt s;
    TRY(d.prepare(s,
                  "SELECT m.id, m.name, m.human_name FROM meeting_text JOIN meetings m ON m.id = meeting_text.rowid"
                  " WHERE meeting_text MATCH ?"));
    sqlite3_bind_text(s.s, 1, all.data(), int(all.size()), SQLITE_TRANSIENT);
    int rc;
    while ((rc = sqlite3_step(s.s)) == SQLITE_ROW) found.push_back({sqlite3_column_int64(s.s, 0), colText(s.s, 1), colText(s.s, 2)});
    if (rc != SQLITE_DONE) return d.fail(rc, "search");
  }
  std::sort(found.begin(), found.end(), [](const Candidate& a, const Candidate& b) { return a.name > b.name; });
  if (found.size() > maxFound) found.resize(maxFound);

  // The rows: one pass over the found meetings' span of row ids for the
  // rows that hold every word, one for those that hold any; each meeting
  // keeps its first few of either, and only those are read.
  std::map<int64_t, size_t> place;  // meeting id → index in found
  int64_t lo = INT64_MAX, hi = 0;
  for (size_t i = 0; i < found.size(); ++i) {
    place[found[i].id] = i;
    lo = std::min(lo, found[i].id << kRowBits);
    hi = std::max(hi, ((found[i].id + 1) << kRowBits) - 1);
  }
  std::vector<std::vector<int64_t>> picked(found.size());
  std::vector<size_t> withAll(found.size(), 0);
  {
    Db::Stmt ids;
    TRY(d.prepare(ids, "SELECT rowid FROM row_text WHERE row_text MATCH ? AND rowid BETWEEN ? AND ?"));
    for (const std::string* q : {&all, &any}) {
      if (found.empty()) break;
      const size_t cap = q == &all ? hitsPerMeeting : 2 * hitsPerMeeting;
      sqlite3_bind_text(ids.s, 1, q->data(), int(q->size()), SQLITE_TRANSIENT);
      sqlite3_bind_int64(ids.s, 2, lo);
      sqlite3_bind_int64(ids.s, 3, hi);
      int rc;
      while ((rc = sqlite3_step(ids.s)) == SQLITE_ROW) {
        int64_t rowid = sqlite3_column_int64(ids.s, 0);
        auto it = place.find(rowid >> kRowBits);
        if (it == place.end()) continue;
        auto& mine = picked[it->second];
        if (mine.size() >= cap + (q == &all ? 0 : withAll[it->second])) continue;
        if (std::find(mine.begin(), mine.end(), rowid) != mine.end()) continue;
        mine.push_back(rowid);
      }
      sqlite3_reset(ids.s);
      if (rc != SQLITE_DONE) return d.fail(rc, "search rows");
      if (q == &all)
        for (size_t i = 0; i < found.size(); ++i) withAll[i] = picked[i].size();
    }
  }
  std::vector<Found> out;
  Db::Stmt row;
  TRY(d.prepare(row, "SELECT start, who, text, note FROM row_text WHERE rowid = ?"));
  for (size_t i = 0; i < found.size(); ++i) {
    std::vector<std::pair<Row, Matched>> matched;
    for (int64_t rowid : picked[i]) {
      sqlite3_bind_int64(row.s, 1, rowid);
      int rc = sqlite3_step(row.s);
      if (rc == SQLITE_ROW) {
        Row r{sqlite3_column_double(row.s, 0), colText(row.s, 1), colText(row.s, 2), sqlite3_column_int(row.s, 3) != 0};
        Matched m = matchWords(r.text, words);
        if (m.distinct > 0) matched.emplace_back(std::move(r), std::move(m));
      }
      sqlite3_reset(row.s);
      if (rc != SQLITE_ROW && rc != SQLITE_DONE) return d.fail(rc, "search row");
    }
    const Candidate& c = found[i];
    out.push_back({c.name, shownName(c.name, c.human), journal::MeetingDateFromName(c.name), bestHits(std::move(matched))});
  }
  return out;
}

base::Result<std::vector<Found>> Index::Search(std::string_view query) {
  std::vector<std::string> words = TRY(queryWords(query));
  std::lock_guard l(mu_);
  // A damaged index is dropped and built again from the folders, once.
  for (int attempt = 0;; ++attempt) {
    base::Error err = syncLocked();
    if (!err) {
      auto res = searchLocked(words);
      if (res) return res;
      err = res.error();
    }
    bool broken = db_ && damaged(db_->lastRc & 0xff);
    if (!broken || attempt > 0) return err;
    base::Logf("индекс поиска {} повреждён, строится заново: {}", dbPath_, err);
    drop();
  }
}

base::Result<std::vector<Found>> Scan(const std::string& root, std::string_view query) {
  std::vector<std::string> words = TRY(queryWords(query));
  auto rootFd = openRoot(root);
  if (!rootFd) {
    if (base::Is(rootFd.error(), base::ErrNotExist)) return std::vector<Found>{};
    return rootFd.error();
  }
  std::vector<std::string> names = TRY(meetingNames(rootFd->get(), root));
  std::sort(names.begin(), names.end(), std::greater<>());
  std::vector<Found> out;
  for (const std::string& name : names) {
    if (out.size() == maxFound) break;
    MeetingText m = readMeeting(rootFd->get(), name);
    std::string all = name + " " + m.humanName;
    for (const auto& n : m.speakerNames) all += " " + n;
    std::vector<bool> seen(words.size(), false);
    std::vector<std::string> stems;
    for (const auto& w : words) stems.push_back(stem(w));
    auto note = [&](std::string_view text) {
      std::string folded = fold(text);
      for (const Word& w : splitWords(folded)) {
        std::string_view word = std::string_view(folded).substr(w.byteFrom, w.byteTo - w.byteFrom);
        for (size_t q = 0; q < words.size(); ++q)
          if (wordMatches(word, words[q], stems[q])) seen[q] = true;
      }
    };
    note(all);
    std::vector<std::pair<Row, Matched>> matched;
    for (Row& r : m.rows) {
      note(r.text);
      Matched mm = matchWords(r.text, words);
      if (mm.distinct > 0) matched.emplace_back(std::move(r), std::move(mm));
    }
    if (std::find(seen.begin(), seen.end(), false) != seen.end()) continue;
    out.push_back({name, shownName(name, m.humanName), journal::MeetingDateFromName(name), bestHits(std::move(matched))});
  }
  return out;
}

}  // namespace search

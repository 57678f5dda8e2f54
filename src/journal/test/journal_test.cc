/*
 * Exercises Journal against real folders in a temporary directory: listing, opening files,
 * resolving meeting folders, removing meetings and attachments, and renaming. The fixture makes a
 * records root and, beside it, an outside folder holding secret.png. Links that escape the root
 * can be planted there, and the tests check that nothing outside is read, listed or deleted.
 * Expected refusals are compared as exact messages, built with Linked for link refusals, and
 * checked to wrap ErrBadPath or ErrNotExist.
 */
#include "journal/journal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/files.h"
#include "journal/manifest.h"

namespace journal {
namespace {

using base::testing::TempDir;

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The refusal of a path through a link: `path` up to the link.
std::string Linked(const std::string& path) {
  // Paths in link refusals are relative to the root and stop at the first link, as in
  // "m/attachments/abs.png" or just "escape".
  return "недопустимый путь: \"" + path + "\" — символическая ссылка, по ней не переходим";
}

class JournalTest : public ::testing::Test {
 protected:
  // The initialisers rely on declaration order: tmp_ exists before root_ and outside_ use its
  // path, and j_ is declared last so it is built from a ready root_.
  JournalTest() : root_(tmp_.path() + "/records"), outside_(tmp_.path() + "/outside") {
    fs::create_directories(root_);
    fs::create_directories(outside_);
    // This is the file any escape from the root would reach; several tests check afterwards that
    // it still exists.
    Write(outside_ + "/secret.png", "secret");
  }

  static void Write(const std::string& path, std::string_view bytes) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }
  // Reads until end of file or an error, so a descriptor already at its end gives "".
  static std::string Read(int fd) {
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }
  // A meeting folder with the given files (a trailing '/' makes a folder).
  void Meeting(const std::string& name, std::vector<std::string> files = {}) {
    fs::create_directories(root_ + "/" + name);
    for (const std::string& f : files) {
      if (f.ends_with('/')) {
        fs::create_directories(root_ + "/" + name + "/" + f);
      } else {
        // Each file holds its own relative path as bytes, so a read can tell which file was really
        // opened.
        Write(root_ + "/" + name + "/" + f, f);
      }
    }
  }
  void Link(const std::string& target, const std::string& where) {
    fs::create_directories(fs::path(where).parent_path());
    // The target is stored as given, so a relative target resolves from the link's own folder, not
    // from the current directory.
    fs::create_symlink(target, where);
  }

  TempDir tmp_;
  std::string root_;
  std::string outside_;
  Journal j_{root_};
};

// Encodes one meeting with WriteMeetingJSON, so expectations compare the exact output bytes,
// escaping and member order included.
std::string Json(const struct Meeting& m) {
  base::JsonWriter w;
  WriteMeetingJSON(w, m);
  return w.Finish().value();
}

TEST_F(JournalTest, ListDerivesEachMeetingFromItsFolder) {
  Meeting("2024-05-17_14-30_ab0c",
          {"me.wav", "them.wav", "transcript.md", "notes.tsv", "out/them.diar.json",
           "attachments/b.png", "attachments/a.txt", "attachments/x/", "result.md"});
  Write(root_ + "/2024-05-17_14-30_ab0c/manifest.json",
        R"({"version":1,"started_at":"2024-05-17T14:30:05.123+03:00",
            "ended_at":"2024-05-17T15:00:00Z","duration_seconds":1794.877,
            "human_name":"Планёрка <Q1>","tracks":[]})");
  Meeting("2024-05-17_14-30_планёрка");
  Meeting("2024-13-01_10-00");
  Meeting("notes");
  // No speaker turns beside the transcript; a folder named me.wav.
  Meeting("2024-06-01_09-00_0001", {"them.wav", "transcript.md", "me.wav/"});
  Write(root_ + "/2024-06-01_09-00_0001/manifest.json", "{not json");
  // Empty human name, bad start time: the manifest counts as absent.
  Meeting("2024-06-02_09-00_0002", {"them.wav", "attachments"});
  Write(root_ + "/2024-06-02_09-00_0002/manifest.json",
        R"({"human_name":"","started_at":"2024-02-30T00:00:00Z","duration_seconds":5})");
  // Human name only, as a rename during recording leaves it; speaker turns
  // reached through a link do not count, even one inside the root.
  Meeting("2024-06-03_09-00_0003", {"them.wav", "transcript.md", "out/"});
  Link("../../2024-05-17_14-30_ab0c/out/them.diar.json",
       root_ + "/2024-06-03_09-00_0003/out/them.diar.json");
  Write(root_ + "/2024-06-03_09-00_0003/manifest.json", R"({"human_name":"Имя"})");
  // Not meetings: a plain file and a link to a folder.
  Write(root_ + "/readme.txt", "");
  Link(root_ + "/notes", root_ + "/linked");

  auto list = j_.List();
  ASSERT_TRUE(list) << list.error().message();
  std::vector<std::string> names;
  for (const auto& m : *list) names.push_back(m.name);
  // Plain files and links to folders are left out, and the seven folders come in descending byte
  // order of their names: "notes" before digits, month 13 before 06, a Cyrillic suffix before
  // "ab0c".
  EXPECT_EQ(names, (std::vector<std::string>{
                       "notes", "2024-13-01_10-00", "2024-06-03_09-00_0003",
                       "2024-06-02_09-00_0002", "2024-06-01_09-00_0001",
                       "2024-05-17_14-30_планёрка", "2024-05-17_14-30_ab0c"}));
  ASSERT_EQ(list->size(), 7u);
  const auto& l = *list;

  // Times keep their stored offset but lose the fraction, the name's <> is escaped, and
  // attachments are sorted with the subfolder x left out.
  EXPECT_EQ(Json(l[6]),
            R"({"name":"2024-05-17_14-30_ab0c","human_name":"Планёрка \u003cQ1\u003e",)"
            R"("date":"2024-05-17T14:30","started_at":"2024-05-17T14:30:05+03:00",)"
            R"("ended_at":"2024-05-17T15:00:00Z","duration_seconds":1794.877,)"
            R"("has_me_wav":true,"has_them_wav":true,"has_transcript":true,"has_notes":true,)"
            R"("diar_missing":false,"attachments":["a.txt","b.png"]})");
  // Without a manifest, the human name falls back to the folder name and the time members are left
  // out of the JSON.
  EXPECT_EQ(Json(l[5]),
            R"({"name":"2024-05-17_14-30_планёрка","human_name":"2024-05-17_14-30_планёрка",)"
            R"("date":"2024-05-17T14:30","has_me_wav":false,"has_them_wav":false,)"
            R"("has_transcript":false,"has_notes":false,"diar_missing":false,"attachments":[]})");
  // Month 13 fails the calendar check and "notes" has no date shape, so both dates are empty.
  EXPECT_EQ(l[1].date, "");
  EXPECT_EQ(l[0].date, "");
  EXPECT_EQ(l[0].humanName, "notes");

  // An unparsable manifest also falls back to the folder name. A folder named me.wav is no
  // recording, and a transcript without them.diar.json counts as missing speaker turns.
  EXPECT_EQ(l[4].humanName, "2024-06-01_09-00_0001");
  EXPECT_FALSE(l[4].hasMeWav);
  EXPECT_TRUE(l[4].diarMissing);

  EXPECT_EQ(l[3].humanName, "2024-06-02_09-00_0002");
  // One invalid time discards the whole manifest, so duration_seconds 5 is not shown either.
  EXPECT_EQ(l[3].startedAt, "");
  EXPECT_FALSE(l[3].durationSeconds);
  EXPECT_FALSE(l[3].diarMissing) << "no transcript, nothing missing";
  EXPECT_TRUE(l[3].attachments.empty()) << "attachments is a file here";

  // A manifest with only human_name is accepted, and the diarisation file reached through a link
  // still counts as missing.
  EXPECT_EQ(l[2].humanName, "Имя");
  EXPECT_TRUE(l[2].diarMissing);
}

TEST_F(JournalTest, ListNeverLooksOutsideTheRoot) {
  // Links inside a meeting that lead out of the root are treated as
  // missing: they neither count as speaker turns nor list outside folders.
  Meeting("m", {"them.wav", "transcript.md"});
  fs::create_directories(outside_ + "/out");
  Write(outside_ + "/out/them.diar.json", "[]");
  Link(outside_ + "/out", root_ + "/m/out");
  Link(outside_, root_ + "/m/attachments");
  Write(outside_ + "/manifest.json", R"({"human_name":"outside"})");
  Link(outside_ + "/manifest.json", root_ + "/m/manifest.json");

  auto list = j_.List();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_TRUE((*list)[0].diarMissing);
  EXPECT_TRUE((*list)[0].attachments.empty());
  // The manifest link leads outside and is not read, so the name falls back to "m".
  EXPECT_EQ((*list)[0].humanName, "m");
}

TEST_F(JournalTest, MissingRoot) {
  Journal missing(tmp_.path() + "/nowhere");
  auto list = missing.List();
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
  // A missing root lists as empty, while each operation on a meeting in it reports ErrNotExist.
  EXPECT_EQ(missing.OpenFile("m", "me.wav").error(), base::ErrNotExist);
  EXPECT_EQ(missing.MeetingDir("m").error(), base::ErrNotExist);
  EXPECT_TRUE(base::Is(missing.Remove("m"), base::ErrNotExist));

  Journal file(outside_ + "/secret.png");
  // A root that is a regular file is an error of its own, not an empty list.
  auto bad = file.List();
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), StartsWith("readdir " + outside_ + "/secret.png: "));
}

TEST_F(JournalTest, OpenFileRefusals) {
  Meeting("m", {"attachments/a.png", "out/them.diar.json"});
  Meeting("b", {"attachments/x.png"});
  Link(outside_ + "/secret.png", root_ + "/m/attachments/abs.png");
  Link("../../../outside/secret.png", root_ + "/m/attachments/rel.png");
  Link("../../b/attachments/../../../outside/secret.png", root_ + "/m/attachments/via.png");
  Link(outside_, root_ + "/escape");
  Link("..", root_ + "/up");
  Link(outside_ + "/none.png", root_ + "/m/attachments/gone.png");
  Link("loop2", root_ + "/m/loop1");
  Link("loop1", root_ + "/m/loop2");
  struct Case {
    const char* meeting;
    const char* file;
    std::string message;
  };
  // Lexical refusals come before any link is resolved, as the "up" cases show. A link anywhere on
  // the way is refused by the path up to it, even when it dangles or loops.
  const Case cases[] = {
      {"m", "out/them.diar.json", "недопустимый путь: не attachments/ \"out/them.diar.json\""},
      {"m", "attachments/a/b.png", "недопустимый путь: не один сегмент \"attachments/a/b.png\""},
      {"m", "../x", "недопустимый путь: недопустимое имя \"../x\""},
      {"m", "a//b", "недопустимый путь: недопустимое имя \"a//b\""},
      {"m", "./a", "недопустимый путь: недопустимое имя \"./a\""},
      {"m", "/etc/passwd", "недопустимый путь: абсолютный путь \"/etc/passwd\""},
      {"..", "me.wav", "недопустимый путь: недопустимое имя \"..\""},
      {"a/..", "me.wav", "недопустимый путь: недопустимое имя \"a/..\""},
      {"", "me.wav", "недопустимый путь: недопустимое имя \"\""},
      {"a/b", "me.wav", "недопустимый путь: не один сегмент \"a/b\""},
      {"a/../b", "me.wav", "недопустимый путь: компонент .. в \"a/../b\""},
      {"m", "attachments", "недопустимый путь: \"attachments\" — каталог"},
      {"m", "attachments/abs.png", Linked("m/attachments/abs.png")},
      {"m", "attachments/rel.png", Linked("m/attachments/rel.png")},
      {"m", "attachments/via.png", Linked("m/attachments/via.png")},
      {"m", "attachments/gone.png", Linked("m/attachments/gone.png")},
      {"m", "loop1", Linked("m/loop1")},
      {"escape", "secret.png", Linked("escape")},
      {"up", "outside/secret.png", "недопустимый путь: не attachments/ \"outside/secret.png\""},
      {"up", "records", Linked("up")},
  };
  for (const Case& c : cases) {
    auto f = j_.OpenFile(c.meeting, c.file);
    ASSERT_FALSE(f) << c.meeting << " " << c.file;
    EXPECT_EQ(f.error().message(), c.message) << c.meeting << " " << c.file;
    EXPECT_TRUE(base::Is(f.error(), ErrBadPath));
  }

  // A missing file reached without links is plain ErrNotExist, not a bad path.
  auto missing = j_.OpenFile("m", "attachments/none.png");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotExist)) << missing.error().message();
  EXPECT_FALSE(base::Is(missing.error(), ErrBadPath));
  EXPECT_TRUE(base::Is(j_.OpenFile("none", "me.wav").error(), base::ErrNotExist));
}

TEST_F(JournalTest, OpenFileFollowsNoLinkEvenInside) {
  Meeting("a", {"transcript.md"});
  Meeting("b", {"attachments/x.png"});
  // Into another meeting: absolute, relative, and out of the root and back
  // through a link elsewhere; a meeting's folder as a link to another.
  Link(root_ + "/b/attachments/x.png", root_ + "/a/attachments/abs.png");
  Link("../../b/attachments/x.png", root_ + "/a/attachments/rel.png");
  Link(root_, outside_ + "/back");
  Link(outside_ + "/back/b/attachments/x.png", root_ + "/a/attachments/back.png");
  Link("../../../records/b/attachments/x.png", root_ + "/a/attachments/up.png");
  Link("b/attachments", root_ + "/a/out");
  Link("a", root_ + "/alias");

  for (const char* f : {"attachments/abs.png", "attachments/rel.png", "attachments/back.png",
                        "attachments/up.png"}) {
    auto opened = j_.OpenFile("a", f);
    ASSERT_FALSE(opened) << f;
    EXPECT_EQ(opened.error().message(), Linked(std::string("a/") + f));
    EXPECT_TRUE(base::Is(opened.error(), ErrBadPath));
  }
  // "./alias/" passes the name check and means alias, which is then refused as a link.
  auto viaAlias = j_.OpenFile("./alias/", "transcript.md");
  ASSERT_FALSE(viaAlias);
  EXPECT_EQ(viaAlias.error().message(), Linked("alias"));

  // The root itself may be reached through a link: it is where the user
  // keeps the records, not a path below it.
  Link(root_, tmp_.path() + "/root-link");
  // A link in front of the root is followed. MeetingDir answers with the canonical root, so that
  // link is resolved away.
  Journal linked(tmp_.path() + "/root-link");
  auto direct = linked.OpenFile("b", "attachments/x.png");
  ASSERT_TRUE(direct) << direct.error().message();
  EXPECT_EQ(Read(direct->fd.get()), "attachments/x.png");
  auto dir = linked.MeetingDir("a");
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, fs::canonical(root_).string() + "/a");
  EXPECT_EQ(linked.MeetingDir("alias").error().message(), Linked("alias"));
}

TEST_F(JournalTest, OpenFileOfAPipeDoesNotHang) {
  Meeting("m");
  ASSERT_EQ(::mkfifo((root_ + "/m/me.wav").c_str(), 0600), 0);
  // Opening a FIFO that has no writer returns instead of waiting, reports the FIFO's mode, and
  // reads as empty.
  auto f = j_.OpenFile("m", "me.wav");
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_TRUE(S_ISFIFO(f->info.mode));
  EXPECT_EQ(Read(f->fd.get()), "");
}

TEST_F(JournalTest, MeetingDirIsStrictlyInsideTheRoot) {
  Meeting("m");
  Write(root_ + "/file", "");
  Link(".", root_ + "/self");
  Link(outside_, root_ + "/escape");
  std::string real = fs::canonical(root_).string();

  // A trailing slash is accepted and dropped from the answer; a link to the root itself and a
  // plain file are both refused.
  auto dir = j_.MeetingDir("m/");
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, real + "/m");
  EXPECT_EQ(j_.MeetingDir("self").error().message(), Linked("self"));
  EXPECT_EQ(j_.MeetingDir("escape").error().message(), Linked("escape"));
  EXPECT_EQ(j_.MeetingDir("file").error().message(),
            "недопустимый путь: \"file\" — не каталог встречи");
  EXPECT_TRUE(base::Is(j_.MeetingDir("none").error(), base::ErrNotExist));
}

TEST_F(JournalTest, RemoveDeletesOnlyInsideTheRoot) {
  Meeting("m", {"me.wav", "out/me.json", "attachments/a.png"});
  Link(outside_, root_ + "/m/attachments/dir-link");
  Link(outside_ + "/secret.png", root_ + "/m/file-link");
  Link(outside_, root_ + "/escape");
  Meeting("target", {"me.wav"});
  Link("target", root_ + "/alias");

  // Links inside the meeting are removed with it without being followed, so secret.png outside
  // survives.
  ASSERT_FALSE(j_.Remove("m"));
  EXPECT_FALSE(fs::exists(root_ + "/m"));
  EXPECT_TRUE(fs::exists(outside_ + "/secret.png"));

  // A link in a meeting's place: nothing goes, neither the link nor what
  // it leads to, inside the root or out of it, and the answer says why.
  for (const char* link : {"escape", "alias"}) {
    base::Error err = j_.Remove(link);
    EXPECT_EQ(err.message(), Linked(link) + "; ничего не удалено");
    EXPECT_TRUE(base::Is(err, ErrBadPath));
    EXPECT_TRUE(fs::is_symlink(root_ + "/" + link));
  }
  EXPECT_TRUE(fs::exists(outside_ + "/secret.png"));
  EXPECT_TRUE(fs::exists(root_ + "/target/me.wav"));

  // Removing twice reports ErrNotExist, and "." is refused before the root itself could go.
  EXPECT_TRUE(base::Is(j_.Remove("m"), base::ErrNotExist));
  EXPECT_TRUE(base::Is(j_.Remove("."), ErrBadPath));
  EXPECT_TRUE(fs::exists(root_));
}

TEST_F(JournalTest, RemoveAttachmentDeletesRegularFilesOnly) {
  Meeting("m", {"attachments/a.png", "attachments/sub/", "me.wav"});
  Link(outside_ + "/secret.png", root_ + "/m/attachments/l.png");
  Meeting("n", {"me.wav"});

  ASSERT_FALSE(j_.RemoveAttachment("m", "a.png"));
  EXPECT_FALSE(fs::exists(root_ + "/m/attachments/a.png"));

  // The name is checked as "attachments/" joined with it, which the messages quote; an empty name
  // leaves an empty last segment. Links and folders are refused as not files.
  const std::pair<const char*, std::string> refused[] = {
      {"l.png", "недопустимый путь: \"attachments/l.png\" — не файл"},
      {"sub", "недопустимый путь: \"attachments/sub\" — не файл"},
      {"../me.wav", "недопустимый путь: недопустимое имя \"attachments/../me.wav\""},
      {"a/b", "недопустимый путь: не один сегмент \"attachments/a/b\""},
      {"", "недопустимый путь: недопустимое имя \"attachments/\""},
  };
  for (const auto& [file, message] : refused)
    EXPECT_EQ(j_.RemoveAttachment("m", file).message(), message) << file;
  EXPECT_TRUE(fs::exists(outside_ + "/secret.png"));
  EXPECT_TRUE(fs::exists(root_ + "/m/me.wav"));

  EXPECT_TRUE(base::Is(j_.RemoveAttachment("m", "a.png"), base::ErrNotExist));
  // A meeting with no attachments folder gives ErrNotExist, as a missing file does.
  EXPECT_TRUE(base::Is(j_.RemoveAttachment("n", "a.png"), base::ErrNotExist));
  EXPECT_TRUE(base::Is(j_.RemoveAttachment("..", "a.png"), ErrBadPath));
}

TEST_F(JournalTest, SetNameShowsInTheList) {
  Meeting("m", {"me.wav"});
  Link(outside_, root_ + "/escape");

  ASSERT_FALSE(j_.SetName("m", "Новое <имя>"));
  // With no manifest yet, the file holds only human_name, in the manifest's byte layout: two-space
  // indentation, <> escaped, a closing newline.
  EXPECT_EQ(base::testing::ReadText(root_ + "/m/manifest.json"), "{\n  \"human_name\": \"Новое \\u003cимя\\u003e\"\n}\n");
  auto list = j_.List();
  ASSERT_TRUE(list);
  EXPECT_EQ((*list)[0].humanName, "Новое <имя>");

  // A meeting that is a link is refused before anything is written through it.
  EXPECT_EQ(j_.SetName("escape", "x").message(), Linked("escape"));
  EXPECT_FALSE(fs::exists(outside_ + "/manifest.json"));
  EXPECT_TRUE(base::Is(j_.SetName("none", "x"), base::ErrNotExist));
  EXPECT_TRUE(base::Is(j_.SetName("/m", "x"), ErrBadPath));
}

TEST_F(JournalTest, ListDuringRenamesSeesWholeManifests) {
  Meeting("m", {"me.wav"});
  Write(root_ + "/m/manifest.json",
        R"({"started_at":"2024-05-17T14:30:05Z","duration_seconds":1,"human_name":"один"})");
  // Renames run on another thread while List reads. Each read must see one of the two names with
  // the other members intact, so no reader meets a partial or absent file.
  std::thread renamer([&] {
    for (int i = 0; i < 200; ++i) ASSERT_FALSE(j_.SetName("m", i % 2 ? "один" : "два"));
  });
  for (int i = 0; i < 200; ++i) {
    auto list = j_.List();
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 1u);
    const auto& m = (*list)[0];
    EXPECT_TRUE(m.humanName == "один" || m.humanName == "два") << m.humanName;
    EXPECT_EQ(m.startedAt, "2024-05-17T14:30:05Z");
    EXPECT_EQ(m.durationSeconds, 1.0);
  }
  renamer.join();
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(root_ + "/m")) left.push_back(e.path().filename());
  std::sort(left.begin(), left.end());
  // Only the manifest and the recording remain, so the renames leave no temporary file behind.
  EXPECT_EQ(left, (std::vector<std::string>{"manifest.json", "me.wav"}));
}

}  // namespace
}  // namespace journal

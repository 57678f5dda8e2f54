/*
 * Tests the manifest module. It writes a session manifest as exact JSON bytes, then rewrites it to
 * add a human name or speaker names while keeping every other member's bytes. It also covers
 * concurrent updates through a directory descriptor, trimming stored times, parsing manifest info,
 * generating meeting names and creating meeting folders. The fixture pins TZ to a fixed +03 zone,
 * so UTC instants in the fixtures come out with +03:00 offsets, and it restores the caller's TZ
 * after each test. kSessionBytes and kRenamedBytes both embed kTracksJson, so the track objects
 * must match identically in both layouts.
 */
#include "journal/manifest.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <nlohmann/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/files.h"
#include "base/timefmt.h"
#include "base/unique_fd.h"
#include "journal/stored_time.h"

namespace journal {
namespace {

using base::testing::ReadText;
using base::testing::WriteText;
using base::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// value() makes a malformed fixture string fail the test right here, instead of quietly giving a
// default time.
base::SysTime At(std::string_view rfc3339) { return base::ParseRFC3339(rfc3339).value(); }

// A manifest the way a two-track session reports it: one clean track that
// never received audio, one that failed.
Manifest SessionManifest() {
  Manifest m;
  m.sessionId = "2026-03-14_09-05_ab0c";
  m.startedAt = At("2026-03-14T06:05:00.5Z");
  m.endedAt = At("2026-03-14T06:06:03.000000001Z");
  // The duration comes from the two instants: 06:05:00.5 to 06:06:03.000000001 is 62.500000001
  // seconds, the exact figure in kSessionBytes, so nanoseconds must survive into the encoded
  // number.
  m.durationSeconds = DurationSeconds(m.startedAt, m.endedAt);
  TrackManifest me;
  me.label = "me";
  me.path = "me.wav";
  // The fields go in the order the JSON shows: sample rate, channels, bits per sample, float flag.
  me.format = {16000, 1, 16, false};
  me.startedAt = At("2026-03-14T06:05:00.5Z");
  me.endedAt = At("2026-03-14T06:06:03Z");
  TrackManifest them;
  them.label = "them";
  them.path = "them.wav";
  them.format = {16000, 2, 32, true};
  them.startedAt = At("2026-03-14T06:05:00.5Z");
  them.endedAt = At("2026-03-14T06:06:02.25Z");
  // Consistent with the format: 992000 frames × 2 channels × 4 bytes = 7936000 bytes. The "me"
  // track keeps zero counts and no error, which encode as 0 and null.
  them.framesWritten = 992000;
  them.bytesWritten = 7936000;
  them.drops = 3;
  them.error = "device <lost> & gone";
  m.tracks = {me, them};
  return m;
}

// The track objects as the session writes them; a rename keeps them as they are.
const char kTracksJson[] = R"(  "tracks": [
    {
      "label": "me",
      "path": "me.wav",
      "format": {
        "sample_rate": 16000,
        "channels": 1,
        "bits_per_sample": 16,
        "float": false
      },
      "started_at": "2026-03-14T09:05:00.5+03:00",
      "ended_at": "2026-03-14T09:06:03+03:00",
      "frames_written": 0,
      "bytes_written": 0,
      "drops": 0,
      "error": null
    },
    {
      "label": "them",
      "path": "them.wav",
      "format": {
        "sample_rate": 16000,
        "channels": 2,
        "bits_per_sample": 32,
        "float": true
      },
      "started_at": "2026-03-14T09:05:00.5+03:00",
      "ended_at": "2026-03-14T09:06:02.25+03:00",
      "frames_written": 992000,
      "bytes_written": 7936000,
      "drops": 3,
      "error": "device \u003clost\u003e \u0026 gone"
    }
  ])";

// The session's own layout is not sorted: version, session_id, the times and the duration come
// first, in this fixed order. Times carry +03:00 because of the fixture's TZ.
const std::string kSessionBytes = std::string(R"({
  "version": 1,
  "session_id": "2026-03-14_09-05_ab0c",
  "started_at": "2026-03-14T09:05:00.5+03:00",
  "ended_at": "2026-03-14T09:06:03.000000001+03:00",
  "duration_seconds": 62.500000001,
)") + kTracksJson + "\n}\n";

// The same manifest after a rename: top-level members in byte order, the
// track objects untouched.
const std::string kRenamedBytes = std::string(R"({
  "duration_seconds": 62.500000001,
  "ended_at": "2026-03-14T09:06:03.000000001+03:00",
  "human_name": "Планёрка \u003cQ1\u003e",
  "session_id": "2026-03-14_09-05_ab0c",
  "started_at": "2026-03-14T09:05:00.5+03:00",
)") + kTracksJson + R"(,
  "version": 1
}
)";

// Each test gets a fresh temporary folder, and local time is pinned to a known offset for its
// whole run.
class ManifestTest : public ::testing::Test {
 protected:
  // The POSIX TZ "<+03>-3" names a zone three hours east of UTC; the sign is inverted in POSIX.
  // tzset() is needed so local-time conversions pick up the change.
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    if (tz) oldTz_ = tz;
    // Unset and set-to-empty are kept apart, so TearDown can unset the variable instead of leaving
    // an empty TZ behind.
    hadTz_ = tz != nullptr;
    ::setenv("TZ", "<+03>-3", 1);
    ::tzset();
  }
  void TearDown() override {
    if (hadTz_) {
      ::setenv("TZ", oldTz_.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  // Masking with 07777 keeps the permission and special bits and drops the file-type bits, so
  // results compare directly with 0644 or 0700.
  mode_t Mode(const std::string& path) {
    struct stat st;
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
  // Sorting makes the comparison independent of the order in which the directory is iterated.
  std::vector<std::string> Entries(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir))
      out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  TempDir tmp_;
  std::string oldTz_;
  bool hadTz_ = false;
};

// Covers the full cycle: session write, rename, parse and a second rename, all checked byte for
// byte.
TEST_F(ManifestTest, SessionWriteThenRenameKeepsEveryMemberByteForByte) {
  ::umask(022);
  std::string path = tmp_.path() + "/manifest.json";
  // The write functions return an Error that is false on success, so ASSERT_FALSE means
  // "succeeded".
  ASSERT_FALSE(WriteManifestJSON(path, SessionManifest()));
  EXPECT_EQ(ReadText(path), kSessionBytes);
  // With umask 022, the mode checks the write's file permissions.
  EXPECT_EQ(Mode(path), 0644u);

  ASSERT_FALSE(WriteManifestName(tmp_.path(), "Планёрка <Q1>"));
  // A rename re-sorts top-level members by byte order: duration_seconds, ended_at, human_name,
  // session_id, started_at, tracks, version. The new name is stored with its < and > escaped.
  EXPECT_EQ(ReadText(path), kRenamedBytes);
  EXPECT_EQ(Mode(path), 0644u);
  // Only manifest.json may remain after a successful replace.
  EXPECT_EQ(Entries(tmp_.path()), std::vector<std::string>{"manifest.json"})
      << "the temporary file must be gone";

  auto info = ParseManifestInfo(ReadText(path));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->humanName, "Планёрка <Q1>");
  // Info times drop the fraction but keep the stored offset: "…09:05:00.5+03:00" becomes
  // "…09:05:00+03:00".
  EXPECT_EQ(info->startedAt, "2026-03-14T09:05:00+03:00");
  EXPECT_EQ(info->endedAt, "2026-03-14T09:06:03+03:00");
  // The duration is read back as a double that equals the literal exactly.
  EXPECT_EQ(info->durationSeconds, 62.500000001);

  // A second rename rewrites the same layout.
  ASSERT_FALSE(WriteManifestName(tmp_.path(), "x"));
  std::string again = ReadText(path);
  EXPECT_THAT(again, HasSubstr("\n  \"human_name\": \"x\",\n"));
  // Only the name changed. The new file is therefore shorter by the escaped old name's length (in
  // UTF-8 bytes, as stored) minus the one byte of "x".
  EXPECT_EQ(again.size() + std::string("Планёрка \\u003cQ1\\u003e").size() - 1,
            kRenamedBytes.size());
}

// WriteSessionManifest behaves like a plain session write when no manifest exists, and otherwise
// merges into what is there.
TEST_F(ManifestTest, SessionWriteKeepsANameGivenDuringTheRecording) {
  ::umask(022);
  std::string path = tmp_.path() + "/manifest.json";
  // Nothing there yet: the session's own layout, byte for byte.
  ASSERT_FALSE(WriteSessionManifest(tmp_.path(), SessionManifest()));
  EXPECT_EQ(ReadText(path), kSessionBytes);
  EXPECT_EQ(Mode(path), 0644u);

  // A rename while recording left a manifest with only the name: the
  // session's write keeps it, and the file is what a rename after the
  // session would have made.
  std::filesystem::remove(path);
  // On an absent file a rename creates a manifest holding only human_name (see the "missing file"
  // case below). The session write then adds its members and produces the sorted layout.
  ASSERT_FALSE(WriteManifestName(tmp_.path(), "Планёрка <Q1>"));
  ASSERT_FALSE(WriteSessionManifest(tmp_.path(), SessionManifest()));
  EXPECT_EQ(ReadText(path), kRenamedBytes);
  EXPECT_EQ(Entries(tmp_.path()), std::vector<std::string>{"manifest.json"});

  // Written twice (a retried stop): still the same.
  ASSERT_FALSE(WriteSessionManifest(tmp_.path(), SessionManifest()));
  EXPECT_EQ(ReadText(path), kRenamedBytes);
}

// Updates of one folder from many threads at once: each one's member
// survives, none replaces a file read before another's change landed.
TEST_F(ManifestTest, ConcurrentUpdatesOfOneFolderLoseNothing) {
  // 8 threads × 10 distinct keys: the final object must hold exactly 80 members.
  constexpr int kThreads = 8, kEach = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread opens its own directory descriptor; UniqueFd closes it when the thread's
      // lambda ends.
      base::UniqueFd dir(::open(tmp_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      for (int i = 0; i < kEach; ++i) {
        std::string key = "k" + std::to_string(t) + "_" + std::to_string(i);
        // Every update adds one new member through the callback. Each call must read the current
        // file, so a stale read would drop another thread's key.
        EXPECT_FALSE(UpdateManifestAt(dir.get(), tmp_.path(), [&](ManifestMembers& m) { m[key] = "1"; }));
      }
    });
  }
  for (auto& th : threads) th.join();
  auto j = nlohmann::json::parse(ReadText(tmp_.path() + "/manifest.json"));
  // The file starts absent, so the member count equals the number of successful updates only if
  // none was overwritten.
  EXPECT_EQ(j.size(), size_t(kThreads * kEach));
  EXPECT_EQ(Entries(tmp_.path()), std::vector<std::string>{"manifest.json"});
}

// Speaker names are a nested member written through a directory descriptor. Renames must preserve
// it, and an empty set must remove it.
TEST_F(ManifestTest, SpeakerNamesKeepEveryOtherMemberByteForByte) {
  std::string path = tmp_.path() + "/manifest.json";
  ASSERT_FALSE(WriteManifestJSON(path, SessionManifest()));
  ASSERT_FALSE(WriteManifestName(tmp_.path(), "Планёрка <Q1>"));
  // A raw descriptor, closed by hand after the last use below.
  int fd = ::open(tmp_.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  // The entry with an empty name is dropped, so only speakers 2 and 10 are written.
  ASSERT_FALSE(WriteManifestSpeakerNamesAt(fd, tmp_.path(), {{2, "Борис <Б>"}, {10, "Анна"}, {3, ""}}));
  std::string named = ReadText(path);
  // The new member takes its place in byte order; the rest is as before.
  const std::string member = "  \"speaker_names\": {\n    \"2\": \"Борис \\u003cБ\\u003e\",\n    \"10\": \"Анна\"\n  },\n";
  // "speaker_names" sorts between "session_id" and "started_at" because "se" < "sp" < "st".
  size_t at = kRenamedBytes.find("  \"started_at\"");
  EXPECT_EQ(named, kRenamedBytes.substr(0, at) + member + kRenamedBytes.substr(at));
  EXPECT_EQ(ParseSpeakerNames(named), (SpeakerNames{{2, "Борис <Б>"}, {10, "Анна"}}));
  EXPECT_EQ(ReadSpeakerNames(tmp_.path()), (SpeakerNames{{2, "Борис <Б>"}, {10, "Анна"}}));
  // A rename keeps the names; no names removes the member again.
  ASSERT_FALSE(WriteManifestName(tmp_.path(), "Планёрка <Q1>"));
  EXPECT_EQ(ReadText(path), named);
  // The call replaces the whole set rather than merging. Speaker 10 vanishes too, the member is
  // removed, and the bytes return to kRenamedBytes.
  ASSERT_FALSE(WriteManifestSpeakerNamesAt(fd, tmp_.path(), {{2, ""}}));
  EXPECT_EQ(ReadText(path), kRenamedBytes);
  ::close(fd);
  // Members that are not a speaker's number with a name are skipped.
  EXPECT_EQ(ParseSpeakerNames(R"({"speaker_names":{"1":"А","x":"Б","0":"В","-2":"Г","3":5,"4":"","05":"Д"}})"),
            (SpeakerNames{{1, "А"}, {5, "Д"}}));
  // An array instead of an object, or invalid JSON, yields an empty set rather than an error.
  EXPECT_EQ(ParseSpeakerNames(R"({"speaker_names":[]})"), SpeakerNames{});
  EXPECT_EQ(ParseSpeakerNames("not json"), SpeakerNames{});
}

// A rename keeps what it can parse and starts over from what it cannot.
TEST_F(ManifestTest, RenameCarriesStoredValuesAsTheyWere) {
  struct Case {
    const char* name;
    const char* before;  // nullptr: no manifest.json
    const char* after;
  };
  const Case cases[] = {
      {"missing file", nullptr, "{\n  \"human_name\": \"n\"\n}\n"},
      {"not JSON", "{\"version\": 1,", "{\n  \"human_name\": \"n\"\n}\n"},
      {"array", "[1, 2]", "{\n  \"human_name\": \"n\"\n}\n"},
      {"empty", "", "{\n  \"human_name\": \"n\"\n}\n"},
      {"null", "null", "{\n  \"human_name\": \"n\"\n}\n"},
      {"number digits, escapes and unknown members kept",
       "{\"z\":1.50,\"a\":{\"k\":[],\"o\":{},\"s\":\"\\u0041<\\\"\"},\"human_name\":\"old\","
       "\"n\":1e3,\"arr\":[ true , null ]}",
       "{\n  \"a\": {\n    \"k\": [],\n    \"o\": {},\n    \"s\": \"\\u0041\\u003c\\\"\"\n  },\n"
       "  \"arr\": [\n    true,\n    null\n  ],\n  \"human_name\": \"n\",\n  \"n\": 1e3,\n"
       "  \"z\": 1.50\n}\n"},
      {"duplicate member: the last wins", "{\"k\": 1, \"k\": 2}",
       "{\n  \"human_name\": \"n\",\n  \"k\": 2\n}\n"},
      {"escaped member name decoded", "{\"\\u0062\": 0}",
       "{\n  \"b\": 0,\n  \"human_name\": \"n\"\n}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = tmp_.path() + "/manifest.json";
    // Each case starts from its own before-state, not from the previous case's result.
    std::filesystem::remove(path);
    if (c.before) WriteText(path, c.before);
    ASSERT_FALSE(WriteManifestName(tmp_.path(), "n"));
    EXPECT_EQ(ReadText(path), c.after);
  }
}

// Each failing rename reports an error and must leave no stray file behind.
TEST_F(ManifestTest, RenameFailuresLeaveNoTemporaryFile) {
  // A folder named manifest.json cannot be read as a file.
  std::filesystem::create_directory(tmp_.path() + "/manifest.json");
  // Reading a directory as the manifest fails before any write.
  base::Error err = WriteManifestName(tmp_.path(), "n");
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), StartsWith("читаем manifest.json: "));

  // A link named manifest.json is not followed, so a rename can neither read
  // nor disclose the file it points at.
  TempDir other;
  WriteText(other.path() + "/secret.json", "{\"human_name\":\"secret\"}");
  std::string dir = tmp_.path() + "/m";
  std::filesystem::create_directory(dir);
  // The link target lies outside the meeting folder.
  std::filesystem::create_symlink(other.path() + "/secret.json", dir + "/manifest.json");
  // The rename refuses the link with the same read-error prefix, and the target's contents are
  // left unchanged.
  err = WriteManifestName(dir, "n");
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), StartsWith("читаем manifest.json: "));
  EXPECT_EQ(ReadText(other.path() + "/secret.json"), "{\"human_name\":\"secret\"}");

  // The folder is missing: nothing to write into.
  EXPECT_TRUE(base::Is(WriteManifestName(tmp_.path() + "/absent", "n"), base::ErrNotExist));
}

// Durations are encoded in plain decimal with the fewest digits, never in exponent form. For
// example, 1 ns gives 0.000000001, and 28 h plus 0.1 s gives 100800.1 (28 × 3600 = 100800).
TEST_F(ManifestTest, DurationIsShortestPlainDecimal) {
  Manifest m;
  m.startedAt = At("2026-03-14T06:05:00Z");
  const std::pair<base::SysTime, const char*> cases[] = {
      {At("2026-03-14T06:05:00Z"), "\"duration_seconds\": 0,"},
      {At("2026-03-14T06:06:00Z"), "\"duration_seconds\": 60,"},
      {At("2026-03-14T06:05:00.04Z"), "\"duration_seconds\": 0.04,"},
      {At("2026-03-14T06:05:00.000000001Z"), "\"duration_seconds\": 0.000000001,"},
      {At("2026-03-15T10:05:00.1Z"), "\"duration_seconds\": 100800.1,"},
  };
  for (const auto& [end, want] : cases) {
    m.durationSeconds = DurationSeconds(m.startedAt, end);
    auto bytes = EncodeManifest(m);
    ASSERT_TRUE(bytes);
    EXPECT_THAT(*bytes, HasSubstr(want));
  }
  // JSON has no NaN, so encoding must fail rather than emit an unparsable number.
  m.durationSeconds = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(EncodeManifest(m));
}

TEST_F(ManifestTest, MeetingNameIsLocalMinuteAndFourHexDigits) {
  // Builds a random source that copies the given bytes into the requested span; it must hold at
  // least as many bytes as requested.
  auto fixed = [](std::vector<uint8_t> bytes) {
    return [bytes](std::span<uint8_t> out) {
      std::copy_n(bytes.begin(), out.size(), out.begin());
      return base::Error();
    };
  };
  // 06:05:59.9 UTC is 09:05 in the +03 zone. Seconds are truncated, not rounded up to 09:06, and
  // the bytes 0xab 0x0c give "ab0c", two lowercase hex digits each.
  auto name = newMeetingName(At("2026-03-14T06:05:59.9Z"), fixed({0xab, 0x0c}));
  ASSERT_TRUE(name);
  EXPECT_EQ(*name, "2026-03-14_09-05_ab0c");

  // Without an explicit source the default randomness is used; only the shape can be checked.
  auto real = newMeetingName(At("2026-03-14T06:05:00Z"));
  ASSERT_TRUE(real);
  EXPECT_THAT(*real, ::testing::MatchesRegex("2026-03-14_09-05_[0-9a-f]{4}"));

  // The source's error message is passed through unchanged.
  auto failing = [](std::span<uint8_t>) { return base::Error::New("no entropy"); };
  auto bad = newMeetingName(At("2026-03-14T06:05:00Z"), failing);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "no entropy");
}

// Name clashes must lead to a fresh draw, never to reuse of an existing folder.
TEST_F(ManifestTest, CreateMeetingDirNeverReusesAFolder) {
  ::umask(022);
  // Both missing levels are created, and each must end up mode 0700.
  std::string root = tmp_.path() + "/a/records";
  // Draws 00 01, 00 01, 00 02: the first name clashes with the second draw.
  std::vector<uint8_t> draws = {0x00, 0x01, 0x00, 0x01, 0x00, 0x02};
  // The counter persists across calls, so the second CreateMeetingDir continues the same draw
  // sequence.
  size_t next = 0;
  RandomSource seq = [&](std::span<uint8_t> out) {
    for (auto& b : out) b = draws[next++ % draws.size()];
    return base::Error();
  };
  base::SysTime start = At("2026-03-14T06:05:00Z");
  auto first = CreateMeetingDir(root, start, seq);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->name, "2026-03-14_09-05_0001");
  EXPECT_EQ(first->path, root + "/2026-03-14_09-05_0001");
  EXPECT_EQ(Mode(root), 0700u);
  EXPECT_EQ(Mode(tmp_.path() + "/a"), 0700u);
  EXPECT_EQ(Mode(first->path), 0700u);
  WriteText(first->path + "/me.wav", "x");

  // The second call draws 00 01 again, hits the existing folder and retries with 00 02.
  auto second = CreateMeetingDir(root, start, seq);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->name, "2026-03-14_09-05_0002");
  // The clash left the first folder's contents untouched.
  EXPECT_EQ(ReadText(first->path + "/me.wav"), "x");

  // Every draw clashes: the creation error is reported after a bounded
  // number of attempts.
  int calls = 0;
  // Always yields bytes ending in 01, a name that already exists, so every attempt clashes. calls
  // counts the draws.
  RandomSource same = [&](std::span<uint8_t> out) {
    ++calls;
    std::fill(out.begin(), out.end(), 0);
    out[out.size() - 1] = 1;
    return base::Error();
  };
  auto clash = CreateMeetingDir(root, start, same);
  ASSERT_FALSE(clash);
  EXPECT_THAT(clash.error().message(), StartsWith("создание папки встречи: mkdir "));
  EXPECT_TRUE(base::Is(clash.error(), base::ErrExist));
  // One draw per attempt, exactly kMeetingNameAttempts of them before giving up with the mkdir
  // error.
  EXPECT_EQ(calls, kMeetingNameAttempts);

  auto noRandom = CreateMeetingDir(root, start, [](std::span<uint8_t>) {
    return base::Error::New("no entropy");
  });
  ASSERT_FALSE(noRandom);
  EXPECT_EQ(noRandom.error().message(), "генерация имени встречи: no entropy");

  WriteText(tmp_.path() + "/file", "");
  // A regular file in the path makes mkdir fail, with the same prefix as a clash.
  auto notDir = CreateMeetingDir(tmp_.path() + "/file/records", start, seq);
  ASSERT_FALSE(notDir);
  EXPECT_THAT(notDir.error().message(), StartsWith("создание папки встречи: mkdir "));
}

// The fraction is truncated, not rounded, and +00:00 is written as Z. The zero time (year 1,
// midnight UTC), in any offset or with a zero fraction, becomes "", while half a second past it
// does not. Impossible dates and times, a leap second, a missing zone, a missing T, an empty
// fraction, an offset without a colon and trailing text all give nullopt.
TEST(StoredTimeTest, WholeSecondsWithTheStoredOffset) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"2024-05-17T14:30:05.123+03:00", "2024-05-17T14:30:05+03:00"},
      {"2024-05-17T14:30:05Z", "2024-05-17T14:30:05Z"},
      {"2024-05-17T14:30:05.999999999-05:30", "2024-05-17T14:30:05-05:30"},
      {"2024-05-17T14:30:05+00:00", "2024-05-17T14:30:05Z"},
      {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00Z"},
      {"0001-01-01T00:00:00Z", ""},
      {"0001-01-01T03:00:00+03:00", ""},
      {"0001-01-01T00:00:00.000Z", ""},
      {"0001-01-01T00:00:00.5Z", "0001-01-01T00:00:00Z"},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2024-13-01T00:00:00Z", std::nullopt},
      {"2024-05-17T24:00:00Z", std::nullopt},
      {"2024-05-17T14:30:60Z", std::nullopt},
      {"2024-05-17T14:30:05", std::nullopt},
      {"2024-05-17 14:30:05Z", std::nullopt},
      {"2024-05-17T14:30:05.Z", std::nullopt},
      {"2024-05-17T14:30:05+0300", std::nullopt},
      {"2024-05-17T14:30:05+03:00x", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(StoredTimeWholeSeconds(in), want) << in;
}

// ended_at null reads as "", and duration null as an unset optional. Other members are ignored
// whatever their type. Wrong types, unparsable times or a duration that overflows a double reject
// the whole manifest.
TEST(ManifestInfoTest, ReadsFourMembersOrNothing) {
  auto info = ParseManifestInfo(
      R"({"human_name":"a","started_at":"2024-05-17T14:30:05.1Z","ended_at":null,
          "duration_seconds":12.5,"tracks":"ignored","version":"ignored"})");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->humanName, "a");
  EXPECT_EQ(info->startedAt, "2024-05-17T14:30:05Z");
  EXPECT_EQ(info->endedAt, "");
  EXPECT_EQ(info->durationSeconds, 12.5);

  info = ParseManifestInfo(R"({"duration_seconds":null})");
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->durationSeconds);

  const char* unreadable[] = {
      "",
      "{",
      "[]",
      "\"text\"",
      R"({"started_at":"yesterday"})",
      R"({"ended_at":"2024-02-30T00:00:00Z"})",
      R"({"started_at":5})",
      R"({"human_name":5})",
      R"({"duration_seconds":"5"})",
      R"({"duration_seconds":1e400})",
  };
  for (const char* bytes : unreadable) EXPECT_FALSE(ParseManifestInfo(bytes)) << bytes;
}

}  // namespace
}  // namespace journal

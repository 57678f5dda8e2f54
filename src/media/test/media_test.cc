/*
 * Checks import end to end: each test builds its media with the Ffmpeg helper, runs Open and
 * WriteMeeting through Import, then reads the written WAV bytes back with ReadTrack and the
 * manifest with ReadManifest. The cases cover common containers and codecs, the creation-time
 * fallback, name cleaning, refusals with their sentinels, truncated files and cancellation.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "base/files.h"
#include "base/testing/files.h"
#include "base/timefmt.h"
#include "media/decode.h"
#include "media/import.h"
#include "media/testing/make_media.h"

namespace media {
namespace {

namespace fs = std::filesystem;
using base::testing::TempDir;
using media::testing::Ffmpeg;
using media::testing::Tones;

// A track as written: its format from the header and its samples.
struct Track {
  // `format` is the header's format tag: 3 for IEEE float, 1 for integer PCM, as the first test
  // expects.
  int format = 0, channels = 0, rate = 0, bits = 0;
  std::vector<float> samples;
  double Seconds() const { return rate ? double(samples.size()) / rate : 0; }
  // For a sine of peak A the RMS is A/√2, which the split case uses to tell the two sides apart.
  double Rms() const {
    double sum = 0;
    for (float v : samples) sum += double(v) * v;
    return samples.empty() ? 0 : std::sqrt(sum / double(samples.size()));
  }
};

// Parses the header at the fixed offsets the writer produces: a 76-byte header, a 64-bit data
// length at 28, format tag at 52, channels at 54, rate at 56 and bits at 66. A file shorter than
// the header gives an empty Track whose Seconds() is 0.
Track ReadTrack(const std::string& path) {
  std::string b = base::testing::ReadText(path);
  Track t;
  if (b.size() < 76) return t;
  auto u16 = [&](size_t o) { return int(uint8_t(b[o]) | uint8_t(b[o + 1]) << 8); };
  auto u32 = [&](size_t o) { return int(uint32_t(u16(o)) | uint32_t(u16(o + 2)) << 16); };
  uint64_t data = 0;
  std::memcpy(&data, b.data() + 28, 8);
  t.format = u16(52), t.channels = u16(54), t.rate = u32(56), t.bits = u16(66);
  // Equal lengths show the header was brought up to date when the writer closed.
  EXPECT_EQ(data, b.size() - 76) << path;
  // The loop stops before a partial trailing sample; 16-bit values scale by 1/32768, so 16384
  // reads back as 0.5.
  for (size_t o = 76; o + size_t(t.bits / 8) <= b.size(); o += size_t(t.bits / 8)) {
    if (t.bits == 32) {
      float v;
      std::memcpy(&v, b.data() + o, 4);
      t.samples.push_back(v);
    } else {
      t.samples.push_back(float(int16_t(u16(o))) / 32768.0f);
    }
  }
  return t;
}

nlohmann::json ReadManifest(const std::string& dir) {
  return nlohmann::json::parse(base::testing::ReadText(dir + "/manifest.json"));
}

// Opens and decodes into a fresh folder; the folder's path, or the error.
struct Imported {
  base::Error err;
  std::string dir;
  Info info;
};

// On an Open failure `dir` stays empty, which the refusal test uses to know no folder was made.
Imported Import(const TempDir& tmp, const std::string& file, Layout layout,
                const base::Context& ctx = base::Context::Background()) {
  Imported r;
  auto dec = Decoder::Open(file);
  if (!dec.ok()) {
    r.err = dec.error();
    return r;
  }
  r.info = (*dec)->info();
  r.dir = tmp / "meeting";
  fs::create_directory(r.dir);
  // The fallback time is the zero SysTime, so a file without a creation tag starts at that epoch
  // here.
  auto m = WriteMeeting(ctx, **dec, r.dir, "2024-05-17_14-30_abcd", RecordingTime(r.info, base::SysTime{}), layout,
                        HumanNameFromFile(file));
  if (!m.ok()) r.err = m.error();
  return r;
}

// Every common kind of file becomes tracks of the source's length; a mono
// or mixed file only them.wav, a split stereo one both sides.
TEST(Media, FilesOfEveryKindBecomeTracksOfTheirLength) {
  TempDir tmp("media");
  struct Case {
    std::string file;
    std::vector<std::string> args;
    Layout layout;
    double seconds;
  };
  // Each case pairs ffmpeg input arguments with the layout to import and the length the tracks
  // should have; call.m4a is the only split case.
  const std::vector<Case> cases = {
      {"call.m4a", {"-f", "lavfi", "-i", Tones(4, 2), "-c:a", "aac", "-metadata", "creation_time=2024-05-17T14:30:07Z"},
       Layout::kSplit, 4},
      {"call mixed.m4a", {"-f", "lavfi", "-i", Tones(3, 2), "-c:a", "aac"}, Layout::kMixed, 3},
      {"voice.mp3", {"-f", "lavfi", "-i", Tones(5, 1), "-c:a", "libmp3lame", "-b:a", "64k"}, Layout::kMixed, 5},
      {"talk.ogg", {"-f", "lavfi", "-i", Tones(3, 1), "-c:a", "libopus", "-b:a", "32k"}, Layout::kMixed, 3},
      {"notes.flac", {"-f", "lavfi", "-i", Tones(2.5, 1), "-c:a", "flac"}, Layout::kMixed, 2.5},
      {"screen.mp4",
       {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=5:duration=3", "-f", "lavfi", "-i", Tones(3, 1), "-c:v", "mpeg4",
        "-c:a", "aac", "-shortest"},
       Layout::kMixed, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = tmp / c.file;
    std::vector<std::string> args = c.args;
    args.push_back(path);
    ASSERT_TRUE(Ffmpeg(args));
    TempDir out("media-out");
    Imported r = Import(out, path, c.layout);
    ASSERT_FALSE(r.err) << r.err.message();

    Track them = ReadTrack(r.dir + "/them.wav");
    EXPECT_EQ(them.format, 3);  // IEEE float
    EXPECT_EQ(them.channels, 1);
    EXPECT_EQ(them.rate, 16000);
    // Lengths may differ from the source by up to 0.3 s either way.
    EXPECT_NEAR(them.Seconds(), c.seconds, 0.3);
    const bool split = c.layout == Layout::kSplit;
    EXPECT_EQ(fs::exists(r.dir + "/me.wav"), split);
    if (split) {
      Track me = ReadTrack(r.dir + "/me.wav");
      EXPECT_EQ(me.format, 1);
      EXPECT_EQ(me.bits, 16);
      EXPECT_EQ(me.rate, 16000);
      EXPECT_NEAR(me.Seconds(), c.seconds, 0.3);
      // Left (0.5 peak) is me, right (0.2 peak) is them.
      EXPECT_NEAR(me.Rms(), 0.5 / std::sqrt(2), 0.03);
      EXPECT_NEAR(them.Rms(), 0.2 / std::sqrt(2), 0.03);
    } else {
      EXPECT_GT(them.Rms(), 0.05);
    }

    nlohmann::json m = ReadManifest(r.dir);
    EXPECT_EQ(m["session_id"], "2024-05-17_14-30_abcd");
    EXPECT_EQ(m["human_name"], fs::path(c.file).stem().string());
    EXPECT_NEAR(m["duration_seconds"].get<double>(), them.Seconds(), 0.001);
    ASSERT_EQ(m["tracks"].size(), split ? 2u : 1u);
    // WriteMeeting lists me before them, so them is always last and in split me is first.
    EXPECT_EQ(m["tracks"].back()["label"], "them");
    EXPECT_EQ(m["tracks"].back()["frames_written"], them.samples.size());
    // No cut-off on a whole file, so no track gets an error.
    EXPECT_TRUE(m["tracks"].back()["error"].is_null());
    if (split) {
      EXPECT_EQ(m["tracks"][0]["label"], "me");
    }
  }
}

TEST(Media, RecordingTimeIsTheCreationTagElseTheModificationTime) {
  TempDir tmp("media");
  const base::SysTime modified = *base::ParseRFC3339("2023-01-02T03:04:05Z");
  // (The mp4 family stores whole seconds.)
  const std::string tagged = tmp / "tagged.m4a", plain = tmp / "plain.flac";
  // The same tone is encoded with and without a creation_time tag; the plain FLAC has none, so
  // RecordingTime must fall back to `modified`.
  ASSERT_TRUE(Ffmpeg({"-f", "lavfi", "-i", Tones(1, 1), "-c:a", "aac", "-metadata",
                      "creation_time=2024-05-17T14:30:07Z", tagged}));
  ASSERT_TRUE(Ffmpeg({"-f", "lavfi", "-i", Tones(1, 1), plain}));
  auto a = Decoder::Open(tagged);
  ASSERT_TRUE(a.ok()) << a.error().message();
  EXPECT_EQ(RecordingTime((*a)->info(), modified), *base::ParseRFC3339("2024-05-17T14:30:07Z"));
  auto b = Decoder::Open(plain);
  ASSERT_TRUE(b.ok()) << b.error().message();
  EXPECT_EQ(RecordingTime((*b)->info(), modified), modified);

  TempDir out("media-out");
  fs::create_directory(out / "m");
  // Decoder `a` is used only for Info until this point, so its single Decode happens here.
  auto m = WriteMeeting(base::Context::Background(), **a, out / "m", "x", RecordingTime((*a)->info(), modified),
                        Layout::kMixed, "tagged");
  ASSERT_TRUE(m.ok()) << m.error().message();
  nlohmann::json j = ReadManifest(out / "m");
  EXPECT_EQ(*base::ParseRFC3339(j["started_at"].get<std::string>()), *base::ParseRFC3339("2024-05-17T14:30:07Z"));
  const double length = j["duration_seconds"].get<double>();
  EXPECT_NEAR(length, 1.0, 0.3);
  auto ended = *base::ParseRFC3339(j["ended_at"].get<std::string>());
  // ended_at is started_at plus duration_seconds to within a microsecond, confirming both come
  // from the same decoded length.
  EXPECT_NEAR(std::chrono::duration<double>(ended - m->startedAt).count(), length, 1e-6);
}

TEST(Media, HumanNameIsTheFileNameCleaned) {
  const struct {
    std::string file, want;
  } cases[] = {
      {"Планёрка 17 мая.m4a", "Планёрка 17 мая"},
      {"dir/sub\\call.final.mp3", "call.final"},
      {"../../etc/passwd", "passwd"},
      {"tab\there\nline.ogg", "tab here line"},
      {".m4a", ".m4a"},
      {"no-extension", "no-extension"},
  };
  // The tab and newline cases expect spaces from the cleaning, and ".m4a" keeps its dot because a
  // leading dot is not treated as an extension.
  for (const auto& c : cases) EXPECT_EQ(HumanNameFromFile(c.file), c.want) << c.file;
}

// Whatever is not usable audio is refused with the cause; nothing decodes.
TEST(Media, RefusesWhatIsNotAudio) {
  TempDir tmp("media");
  // A fixed seed makes the noise the same on every run, so the ErrNotMedia result for it is
  // repeatable.
  std::mt19937 rng(7);
  std::string noise(200000, '\0');
  for (char& ch : noise) ch = char(rng());
  base::testing::WriteText(tmp / "noise.mp3", noise);
  base::testing::WriteText(tmp / "readme.txt", "Это не звук, а просто текстовый файл.\n");
  base::testing::WriteText(tmp / "empty.wav", "");
  ASSERT_TRUE(Ffmpeg({"-f", "lavfi", "-i", "color=c=red:s=16x16", "-frames:v", "1", tmp / "picture.png"}));
  ASSERT_TRUE(Ffmpeg({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=5:duration=1", "-c:v", "mpeg4", tmp / "silent.mp4"}));
  ASSERT_TRUE(Ffmpeg({"-f", "lavfi", "-i", Tones(1, 1), "-c:a", "aac", tmp / "mono.m4a"}));
  const struct {
    std::string file;
    Layout layout;
    base::Error want;
  } cases[] = {
      {"noise.mp3", Layout::kMixed, ErrNotMedia},   {"readme.txt", Layout::kMixed, ErrNotMedia},
      {"empty.wav", Layout::kMixed, ErrEmpty},      {"picture.png", Layout::kMixed, ErrNoAudio},
      {"silent.mp4", Layout::kMixed, ErrNoAudio},   {"mono.m4a", Layout::kSplit, ErrNotStereo},
  };
  for (const auto& c : cases) {
    TempDir out("media-out");
    Imported r = Import(out, tmp / c.file, c.layout);
    // base::Is matches the wrapped sentinel, because the messages add details such as the channel
    // count.
    EXPECT_TRUE(base::Is(r.err, c.want)) << c.file << ": " << r.err.message();
    // Where a folder was made, them.wav must be absent or hold no samples.
    if (!r.dir.empty()) {
      EXPECT_FALSE(fs::exists(r.dir + "/them.wav") && ReadTrack(r.dir + "/them.wav").Seconds() > 0);
    }
  }
}

// A cut-off file keeps what decodes and says so; one whose index was lost
// with its end is refused.
TEST(Media, TruncatedFiles) {
  TempDir tmp("media");
  const std::string front = tmp / "front.m4a", back = tmp / "back.m4a";
  // +faststart puts the index at the front, so cutting the file in half keeps it readable; `back`
  // keeps its index at the end, which the cut removes.
  ASSERT_TRUE(Ffmpeg({"-f", "lavfi", "-i", Tones(6, 2), "-c:a", "aac", "-movflags", "+faststart", front}));
  ASSERT_TRUE(Ffmpeg({"-f", "lavfi", "-i", Tones(6, 2), "-c:a", "aac", back}));
  for (const std::string& f : {front, back}) fs::resize_file(f, fs::file_size(f) / 2);

  TempDir out("media-out");
  Imported cut = Import(out, front, Layout::kSplit);
  ASSERT_FALSE(cut.err) << cut.err.message();
  Track them = ReadTrack(cut.dir + "/them.wav");
  // About half of 6 s should decode, so anything between 1 and 5 s passes.
  EXPECT_GT(them.Seconds(), 1.0);
  EXPECT_LT(them.Seconds(), 5.0);
  nlohmann::json m = ReadManifest(cut.dir);
  for (const auto& t : m["tracks"]) {
    // Every track of the cut-off import carries the note, and it must contain the word
    // "обрывается".
    ASSERT_TRUE(t["error"].is_string());
    EXPECT_NE(t["error"].get<std::string>().find("обрывается"), std::string::npos) << t["error"];
  }
  EXPECT_NEAR(m["duration_seconds"].get<double>(), them.Seconds(), 0.001);

  TempDir out2("media-out");
  Imported lost = Import(out2, back, Layout::kMixed);
  // Without its index the cut file is not recognised at all, so the refusal is ErrNotMedia rather
  // than a partial import.
  EXPECT_TRUE(base::Is(lost.err, ErrNotMedia)) << lost.err.message();
}

TEST(Media, CancelledDecodeStops) {
  TempDir tmp("media");
  const std::string f = tmp / "long.flac";
  ASSERT_TRUE(Ffmpeg({"-f", "lavfi", "-i", Tones(30, 1), f}));
  auto dec = Decoder::Open(f);
  ASSERT_TRUE(dec.ok()) << dec.error().message();
  base::Context ctx = base::Context::Background().WithCancel();
  int64_t got = 0;
  auto r = (*dec)->Decode(ctx, 1, [&](std::span<const float> s, int) {
    got += int64_t(s.size());
    // Cancelling once more than 16000 samples (1 s of mono) have arrived; the sink itself never
    // fails, so the stop must come from the context.
    if (got > 16000) ctx.Cancel();
    return base::Error{};
  });
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled)) << r.error().message();
  // Fewer than 5 s of the 30 s source shows decoding stops soon after the cancel.
  EXPECT_LT(got, 16000 * 5);
}

}  // namespace
}  // namespace media

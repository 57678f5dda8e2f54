/*
 * Checks that the whole-file WAV readers (ReadPCM and the 16 kHz-only readWAV) and the piecewise
 * WavReader accept and refuse the same files, with the same messages and samples. Each case builds
 * its bytes from the RIFF helpers, writes them to a temporary file and compares what each reader
 * makes of it. The cases cover well-formed files, files with chunks around the audio, and the
 * large RF64 form. They also cover tracks whose header declares less or more audio than the file
 * holds, paths that are not regular files, long tracks read in windows, a sparse file past 4 GiB,
 * a file cut short after opening, and the clamping of slicePCM.
 */
#include "asr/wav.h"

#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "asr/wav_reader.h"
#include "base/testing/files.h"
#include "base/unique_fd.h"
#include "test_audio.h"

namespace asr {
namespace {

using namespace std::chrono_literals;
using testing::Chunk;
using testing::ChunkWithLength;
using testing::FmtBody;
using testing::Int16Body;
using testing::LE32;
using testing::Riff;

// The mono 16-bit 16 kHz format chunk most cases share; it is 24 bytes, so a plain RIFF file's
// samples begin at byte 12 + 24 + 8 = 44.
const std::string fmt16 = Chunk("fmt ", FmtBody(1, 1, 16000, 16));

// Low word first, then high word, so the 64-bit value is little-endian like the other fields.
std::string LE64(uint64_t v) { return LE32(uint32_t(v)) + LE32(uint32_t(v >> 32)); }

// The large form of a WAV file: 32-bit sizes 0xFFFFFFFF, the true RIFF and
// data sizes in a ds64 chunk before the others.
std::string RF64(uint64_t dataBytes, const std::string& chunks) {
  // The ds64 body holds the RIFF size (4 for "WAVE", plus this ds64 chunk's own 8 + 24 bytes, plus
  // the other chunks), then the data size, then the frame count. dataBytes / 2 is right only for
  // 16-bit mono, the only layout the callers use.
  const std::string ds64 = Chunk("ds64", LE64(4 + 32 + chunks.size()) + LE64(dataBytes) + LE64(dataBytes / 2));
  return "RF64" + LE32(0xffffffff) + "WAVE" + ds64 + chunks;
}

// The piecewise reader accepts and refuses what ReadPCM does, with the same
// error, and reads the same samples whole and one frame at a time.
void expectReaderAgrees(const std::string& path, const base::Result<WavData>& whole) {
  auto r = WavReader::Open(path);
  // When one reader succeeds and the other fails, this prints the failing side's message.
  ASSERT_EQ(r.ok(), whole.ok()) << (r.ok() ? whole.error().message() : r.error().message());
  if (!whole.ok()) {
    EXPECT_EQ(r.error().message(), whole.error().message());
    return;
  }
  EXPECT_EQ(r->rate(), whole->rate);
  ASSERT_EQ(r->frames(), whole->samples.size());
  EXPECT_EQ(*r->ReadAll(), whole->samples);
  // Reading each frame on its own checks that a one-frame window lines up exactly with the whole
  // read.
  for (size_t i = 0; i < r->frames(); i++) EXPECT_EQ(*r->Read(i, 1), PCM{whole->samples[i]}) << i;
}

TEST(ReadPCM, FilesAndTheirOutcome) {
  // The want field is consulted only when err is empty. The unexpectedEOF flag separates a file
  // cut inside a header or body from one that simply ends at a chunk boundary. For example,
  // "stereo fold" has five int16 values on two channels: frames (32767, -32768) and (2, 4) are
  // averaged, giving 3/32768 for the second, and the odd trailing 9 is dropped as half a frame.
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<float> want;  // when err is empty
    std::string err;
    bool unexpectedEOF = false;
  } cases[] = {
      {"plain", Riff(fmt16 + Chunk("data", Int16Body({-32768, 16384, 32767}))),
       {-1.0f, 0.5f, 32767.0f / 32768.0f}, ""},
      {"empty data", Riff(fmt16 + Chunk("data", "")), {}, ""},
      {"LIST before and after data, ds64 before fmt",
       Riff(Chunk("ds64", std::string(28, 'x')) + fmt16 + Chunk("LIST", "abc") +
            Chunk("data", Int16Body({100})) + Chunk("LIST", "odd")),
       {100.0f / 32768.0f}, ""},
      {"odd chunk without its final pad byte", Riff(fmt16 + Chunk("data", Int16Body({7})) + Chunk("junk", "a", false)),
       {7.0f / 32768.0f}, ""},
      {"fmt extension ignored", Riff(Chunk("fmt ", FmtBody(1, 1, 16000, 16) + testing::LE16(0)) + Chunk("data", Int16Body({1}))),
       {1.0f / 32768.0f}, ""},
      {"last data chunk wins", Riff(fmt16 + Chunk("data", Int16Body({1, 2})) + Chunk("data", Int16Body({3}))),
       {3.0f / 32768.0f}, ""},
      {"stereo fold", Riff(Chunk("fmt ", FmtBody(1, 2, 16000, 16)) + Chunk("data", Int16Body({32767, -32768, 2, 4, 9}))),
       {(32767.0f / 32768.0f - 1.0f) * 0.5f, 3.0f / 32768.0f}, ""},
      {"float32 unchanged", Riff(Chunk("fmt ", FmtBody(3, 1, 16000, 32)) + Chunk("data", LE32(0x3fc00000) + LE32(0xbf800000))),
       {1.5f, -1.0f}, ""},
      // The large form: the data chunk's size is the ds64 chunk's, so the
      // chunk after the audio stays a chunk.
      {"rf64", RF64(4, fmt16 + ChunkWithLength("data", 0xffffffff, Int16Body({5, -6})) + Chunk("LIST", "info")),
       {5.0f / 32768.0f, -6.0f / 32768.0f}, ""},
      {"rf64 cut off after its last header", RF64(2, fmt16 + ChunkWithLength("data", 0xffffffff, Int16Body({5, -6, 7}))),
       {5.0f / 32768.0f, -6.0f / 32768.0f, 7.0f / 32768.0f}, ""},
      {"rf64 without ds64", "RF64" + LE32(0xffffffff) + "WAVE" + fmt16, {}, "wav chunk: EOF"},
      {"not wave", "RIFF" + LE32(4) + "AVI " + fmt16, {}, "wav: не RIFF/WAVE"},
      {"short header", "RIFF" + LE32(4), {}, "wav заголовок: unexpected EOF", true},
      {"empty file", "", {}, "wav заголовок: EOF"},
      {"ends after fmt", Riff(fmt16), {}, "wav chunk: EOF"},
      {"cut chunk header", Riff(fmt16 + "LI"), {}, "wav chunk: unexpected EOF", true},
      {"cut chunk body", Riff(fmt16 + ChunkWithLength("LIST", 100, "ab")), {}, "wav \"LIST\": unexpected EOF", true},
      {"raw bytes in a chunk id are quoted", Riff(fmt16 + ChunkWithLength(std::string("\x01\xff\"b", 4), 9, "")), {},
       "wav \"\\x01\\xff\\\"b\": EOF"},
      {"data before fmt", Riff(Chunk("data", Int16Body({1})) + fmt16), {}, "wav: data до fmt"},
      {"short fmt", Riff(Chunk("fmt ", std::string(14, '\0'))), {}, "wav fmt слишком короткий"},
      {"three channels", Riff(Chunk("fmt ", FmtBody(1, 3, 16000, 16)) + Chunk("data", "")), {}, "wav: 3 канала, нужны 1 или 2"},
      {"24-bit", Riff(Chunk("fmt ", FmtBody(1, 1, 16000, 24)) + Chunk("data", "abc")), {},
       "wav: format=1 bits=24, нужны PCM int16 или IEEE float32"},
      {"extensible", Riff(Chunk("fmt ", FmtBody(65534, 1, 16000, 16)) + Chunk("data", "")), {},
       "wav: format=65534 bits=16, нужны PCM int16 или IEEE float32"},
      {"odd int16 bytes", Riff(fmt16 + Chunk("data", "abc")), {}, "wav: обрезанный int16"},
      {"float bytes not a multiple of 4", Riff(Chunk("fmt ", FmtBody(3, 1, 16000, 32)) + Chunk("data", "abcdef")), {},
       "wav: обрезанный float32"},
  };
  base::testing::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case reuses one path, so each write replaces the previous file.
    std::string path = dir / "t.wav";
    base::testing::WriteText(path, c.bytes);
    auto r = ReadPCM(path);
    // This runs before the outcome checks, so refused files are also compared against the
    // piecewise reader.
    expectReaderAgrees(path, r);
    if (c.err.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      // Every accepted case in the table is written at 16 kHz.
      EXPECT_EQ(r->rate, 16000);
      EXPECT_EQ(r->samples, c.want);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.err);
      // This holds in both directions: a clean EOF must not carry ErrUnexpectedEOF, and a cut one
      // must.
      EXPECT_EQ(base::Is(r.error(), ErrUnexpectedEOF), c.unexpectedEOF);
    }
  }
}

// A track whose writer stopped before its last header rewrite: the header
// declares less audio than the file holds. Everything after the declared
// audio that is not a walk of whole chunks to the end is audio too.
TEST(ReadPCM, CutOffTracks) {
  constexpr int kDeclared = 1000;  // samples the header speaks of
  std::vector<int16_t> ramp(kDeclared + 20000);
  // A wrapping ramp keeps values within int16 and makes neighbours differ, so a dropped, doubled
  // or shifted frame at the seam shows up.
  for (size_t i = 0; i < ramp.size(); i++) ramp[i] = int16_t(i % 30000);
  auto samples = [&](size_t from, size_t n) {
    return Int16Body(std::vector<int16_t>(ramp.begin() + from, ramp.begin() + from + n));
  };
  // The declared length matches the body exactly, so each case's tail starts right after it.
  const std::string declared = ChunkWithLength("data", 2 * kDeclared, samples(0, kDeclared));
  // A tail counts as chunks only if whole chunk headers and bodies walk exactly to the end of the
  // file; otherwise all of it is audio in whole frames. A LIST header claiming 0x7ffffff0 bytes
  // runs past the end, so its 108 bytes give 54 frames. The "abcd" chunk of 2 bytes leaves 6
  // bytes, too few for a header, so its 16 bytes give 8 frames. A single stray byte gives no
  // frame.
  struct Case {
    const char* name;
    std::string after;  // bytes after the declared audio
    size_t frames;      // frames read
    bool tailIsRamp = false;
  } cases[] = {
      {"nothing after", "", kDeclared},
      {"1 KiB after", samples(kDeclared, 512), kDeclared + 512, true},
      {"3 KiB after", samples(kDeclared, 1536), kDeclared + 1536, true},
      {"4 KiB after", samples(kDeclared, 2048), kDeclared + 2048, true},
      {"1 s after", samples(kDeclared, 16000), kDeclared + 16000, true},
      {"half a frame at the end", samples(kDeclared, 700) + "\x01", kDeclared + 700, true},
      {"a single stray byte", "\x01", kDeclared},
      {"audio that looks like a chunk with a huge size", "LIST" + LE32(0x7ffffff0) + std::string(100, '\0'),
       kDeclared + 54},
      {"audio that looks like a chunk but does not end with the file",
       "abcd" + LE32(2) + "xx" + std::string(6, '\0'), kDeclared + 8},
      {"a valid LIST chunk", Chunk("LIST", "INFOISFT" + LE32(3) + "rec"), kDeclared},
      {"two valid chunks, the last one odd without its pad", Chunk("LIST", "ab") + Chunk("note", "x", false),
       kDeclared},
  };
  base::testing::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir / "cut.wav";
    base::testing::WriteText(path, Riff(fmt16 + declared + c.after));
    auto r = ReadPCM(path);
    ASSERT_TRUE(r.ok()) << r.error().message();
    expectReaderAgrees(path, r);
    ASSERT_EQ(r->samples.size(), c.frames);
    // The declared audio and a tail that carries on the ramp read as one
    // seamless run.
    for (size_t i = 0; i < c.frames; i++) {
      // Tails that only look like chunks are not ramp values, so only the declared part is checked
      // for them.
      if (i >= size_t(kDeclared) && !c.tailIsRamp) break;
      ASSERT_EQ(r->samples[i], float(ramp[i]) / 32768.0f) << i;
    }
    // The strict 16 kHz reader must find the same number of frames in the cut track.
    auto strict = readWAV(path);
    ASSERT_TRUE(strict.ok());
    EXPECT_EQ(strict->size(), c.frames);
  }
}

TEST(ReadPCM, HeaderAheadOfTheAudioAndOtherFormats) {
  base::testing::TempDir dir;
  std::string path = dir / "t.wav";
  // A power loss can leave a header that speaks of audio the file system
  // never stored: what is there is read, whole frames only.
  base::testing::WriteText(path, Riff(fmt16 + ChunkWithLength("data", 0xfffffff0, Int16Body({1, 2}) + "\x03")));
  // The header claims 0xfffffff0 bytes, but only 5 are stored, so two whole frames are read and
  // the last byte is dropped.
  auto r = ReadPCM(path);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->samples, (std::vector<float>{1.0f / 32768, 2.0f / 32768}));
  expectReaderAgrees(path, r);

  // Stereo float: frames of 8 bytes; the tail after the declared frame is
  // one whole frame and three bytes.
  std::string frame = LE32(0x3f800000) + LE32(0x3f000000);  // 1.0, 0.5 -> 0.75
  base::testing::WriteText(path, Riff(Chunk("fmt ", FmtBody(3, 2, 16000, 32)) + ChunkWithLength("data", 8, frame) + frame +
                                "abc"));
  // There are two stereo float frames of 8 bytes each, and the last 3 bytes are dropped.
  r = ReadPCM(path);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->samples, (std::vector<float>{0.75f, 0.75f}));
  expectReaderAgrees(path, r);
}

TEST(ReadPCM, MissingFileAndRateCheck) {
  base::testing::TempDir dir;
  auto missing = ReadPCM(dir / "nope.wav");
  ASSERT_FALSE(missing.ok());
  // The message names the failed open, and the error keeps base::ErrNotExist so callers can tell a
  // missing file apart.
  EXPECT_THAT(missing.error().message(), ::testing::StartsWith("wav: open "));
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotExist));

  std::string path = dir / "48k.wav";
  base::testing::WriteText(path, Riff(Chunk("fmt ", FmtBody(1, 1, 48000, 16)) + Chunk("data", Int16Body({5}))));
  // ReadPCM accepts any rate and reports it, while readWAV refuses anything but 16 kHz.
  auto any = ReadPCM(path);
  ASSERT_TRUE(any.ok());
  EXPECT_EQ(any->rate, 48000);
  auto strict = readWAV(path);
  ASSERT_FALSE(strict.ok());
  EXPECT_EQ(strict.error().message(), "wav: 48000 Гц, нужен 16000");
}

// A FIFO or a folder in a track's place is refused at once; nothing waits
// for a writer that may never come.
TEST(ReadPCM, NotARegularFile) {
  base::testing::TempDir dir;
  std::string fifo = dir / "me.wav";
  // A plain blocking open of a FIFO waits for a writer, so the time bound at the end of the loop
  // shows the path is refused before any such wait.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string folder = dir / "them.wav";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  for (const std::string& path : {fifo, folder}) {
    auto start = std::chrono::steady_clock::now();
    auto r = ReadPCM(path);
    ASSERT_FALSE(r.ok());
    // The message carries the offending path, and both readers must give the same text.
    EXPECT_EQ(r.error().message(), "wav: " + path + ": не обычный файл");
    auto piecewise = WavReader::Open(path);
    ASSERT_FALSE(piecewise.ok());
    EXPECT_EQ(piecewise.error().message(), r.error().message());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  }
}

TEST(WavReader, WindowsOfALongTrack) {
  // Longer than one decoding block, stereo and float, an odd trailing
  // sample and a chunk after the audio.
  std::vector<int16_t> interleaved(2 * 150001 + 1);
  // Multiplying by 7919 modulo 65536 spreads values over the whole int16 range. The count is
  // 150001 stereo frames plus one odd sample, which is dropped.
  for (size_t i = 0; i < interleaved.size(); i++) interleaved[i] = int16_t(int(i * 7919 % 65536) - 32768);
  std::string floats;
  // Adding i to the bit pattern gives 1000 distinct floats, so a misplaced window cannot match by
  // accident.
  for (int i = 0; i < 1000; i++) floats += LE32(0x3f000000u + uint32_t(i));
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"stereo int16", Riff(Chunk("fmt ", FmtBody(1, 2, 16000, 16)) + Chunk("data", Int16Body(interleaved)) +
                            Chunk("LIST", "info"))},
      {"mono float", Riff(Chunk("fmt ", FmtBody(3, 1, 16000, 32)) + Chunk("data", floats))},
  };
  base::testing::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir / "long.wav";
    base::testing::WriteText(path, c.bytes);
    auto whole = ReadPCM(path);
    ASSERT_TRUE(whole.ok());
    const PCM& all = whole->samples;
    auto r = WavReader::Open(path);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->piecewise());
    ASSERT_EQ(r->frames(), all.size());
    EXPECT_EQ(*r->ReadAll(), all);
    size_t n = all.size();
    // Reads are clamped to the track's end. With stereo n = 150001, the window at n/3 = 50000
    // asking for 400000 frames returns 100001. A window at n - 5 asking for 50 returns 5, and any
    // first at or past n returns nothing rather than an error.
    struct Window {
      size_t first, count, want;
    } windows[] = {{0, 0, 0}, {0, 10, 10}, {n / 3, 400000, n - n / 3}, {n - 5, 5, 5}, {n - 5, 50, 5}, {n, 1, 0},
                   {n + 10, 3, 0}};
    for (const auto& w : windows) {
      auto got = r->Read(w.first, w.count);
      ASSERT_TRUE(got.ok());
      ASSERT_EQ(got->size(), w.want) << w.first;
      if (w.want) {
        // Each window must equal the matching stretch of the whole read.
        EXPECT_TRUE(std::equal(got->begin(), got->end(), all.begin() + ptrdiff_t(w.first)));
      }
    }
  }
}

// A recording of more than 4 GiB, as the recorder leaves it: the large
// form with the writer's own header, sparse on disk. It is read a window
// at a time like any other track, never decoded whole.
TEST(WavReader, TrackPastFourGiB) {
  // That is 2^31 + 10 frames, so the data size of 2^32 + 20 bytes cannot fit the 32-bit size
  // field.
  const uint64_t frames = (uint64_t(1) << 31) + 10;  // 16-bit mono: 4 GiB and 20 bytes
  const uint64_t data = frames * 2;
  // The RIFF size is the file length minus the 8 bytes of the "RF64" id and size field: 76 - 8 =
  // 68 bytes of header, plus the data.
  std::string header = "RF64" + LE32(0xffffffff) + "WAVE" +
                       Chunk("ds64", LE64(data + 68) + LE64(data) + LE64(frames)) + fmt16 +
                       ChunkWithLength("data", 0xffffffff, "");
  // The layout is 12 + ds64 32 + fmt 24 + data header 8 = 76, so the samples start at offset 76.
  ASSERT_EQ(header.size(), 76u);
  base::testing::TempDir dir;
  const std::string path = dir / "them.wav";
  base::testing::WriteText(path, header);
  {
    base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    // Extending with ftruncate leaves a hole that reads back as zeros, so the 4 GiB file takes
    // almost no disk space.
    ASSERT_EQ(::ftruncate(fd.get(), off_t(76 + data)), 0);
    const std::string first = Int16Body({1, 2}), last = Int16Body({-3, 4, -5});
    ASSERT_EQ(::pwrite(fd.get(), first.data(), first.size(), 76), ssize_t(first.size()));
    // Only the first two and the last three frames hold non-zero samples.
    ASSERT_EQ(::pwrite(fd.get(), last.data(), last.size(), off_t(76 + data - last.size())), ssize_t(last.size()));
  }
  // The general and the 16 kHz-only openers must both handle the large form.
  for (auto open : {WavReader::Open, openWAV}) {
    auto r = open(path);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_TRUE(r->piecewise());
    EXPECT_EQ(r->rate(), 16000);
    EXPECT_EQ(r->frames(), frames);
    // The third frame lies in the hole, so it reads as 0.
    EXPECT_EQ(*r->Read(0, 3), (PCM{1.0f / 32768.0f, 2.0f / 32768.0f, 0.0f}));
    // The request for 10 frames from frames - 3 is clamped to the 3 that exist.
    EXPECT_EQ(*r->Read(frames - 3, 10), (PCM{-3.0f / 32768.0f, 4.0f / 32768.0f, -5.0f / 32768.0f}));
    EXPECT_EQ(*r->Read(frames / 2, 2), (PCM{0.0f, 0.0f}));
  }
}

TEST(WavReader, TrackCutShortAfterOpening) {
  base::testing::TempDir dir;
  std::string path = dir / "cut.wav";
  base::testing::WriteText(path, Riff(fmt16 + Chunk("data", Int16Body(std::vector<int16_t>(1000, 5)))));
  auto r = WavReader::Open(path);
  ASSERT_TRUE(r.ok());
  // This keeps the 44-byte header and 1000 bytes, which is 500 frames, while the open reader still
  // counts 1000.
  ASSERT_EQ(::truncate(path.c_str(), 44 + 1000), 0);
  EXPECT_TRUE(r->Read(0, 100).ok());
  // Frames 400 to 600 run past the 500 still on disk; a cut that happens after opening is an
  // error, not a clamp.
  auto late = r->Read(400, 200);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().message(), "wav data: unexpected EOF");
  EXPECT_TRUE(base::Is(late.error(), ErrUnexpectedEOF));
  // Reading the whole track must fail as well once its audio is gone.
  EXPECT_FALSE(r->ReadAll().ok());
}

TEST(WavReader, RateCheck) {
  base::testing::TempDir dir;
  std::string path = dir / "48k.wav";
  base::testing::WriteText(path, Riff(Chunk("fmt ", FmtBody(1, 1, 48000, 16)) + Chunk("data", Int16Body({5}))));
  // The piecewise opener applies the same 16 kHz rule as readWAV.
  auto strict = openWAV(path);
  ASSERT_FALSE(strict.ok());
  EXPECT_EQ(strict.error().message(), "wav: 48000 Гц, нужен 16000");
  auto missing = openWAV(dir / "nope.wav");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotExist));
}

TEST(SlicePCM, Ranges) {
  // These are 10 s of 16 kHz samples, each equal to its index, so the slice's first element shows
  // where it starts.
  std::vector<float> pcm(160000);
  for (size_t i = 0; i < pcm.size(); i++) pcm[i] = float(i);
  struct Case {
    std::chrono::nanoseconds start, end;
    size_t first, size;
  } cases[] = {
      {1500ms, 2000ms, 24000, 8000},
      {9500ms, 20s, 152000, 8000},
      {-1s, 1ms, 0, 16},
      {2s, 2s, 0, 0},
      {3s, 2s, 0, 0},
      {11s, 12s, 0, 0},
  };
  for (const auto& c : cases) {
    auto s = slicePCM(pcm, c.start, c.end);
    ASSERT_EQ(s.size(), c.size) << c.start.count() << " " << c.end.count();
    if (c.size) {
      // The pointer comparison proves the slice points into pcm.
      EXPECT_EQ(s.data(), pcm.data() + c.first);  // a view, not a copy
    }
  }
}

}  // namespace
}  // namespace asr

/*
 * Exercises the WAV writer against the 76-byte header it lays out: RIFF or RF64 at 0, a ds64 chunk
 * at 12, fmt at 44, data at 68, audio from byte 76. Tests read files back with readHeader or
 * ReadText and decode fields with le. They check sizes before and after Flush and Close, format
 * validation, cleanup after a failed Create, and the switch to RF64 once the RIFF size outgrows 32
 * bits. They also check that soxi and Python's wave module accept the result. Some tests change
 * process-wide state (umask, file size limit, SIGXFSZ handling) and restore it right after Create.
 */
#include "tapedeck/wav_writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "base/testing/files.h"
#include "tapedeck/testing/fake_source.h"

namespace tapedeck::wav {
namespace {

using base::testing::ReadText;
using testing::Filled;
using base::testing::TempDir;
using ::testing::HasSubstr;

// Returns the first HeaderSize bytes. If the file is shorter, the rest of the string stays zero
// bytes, so a missing header decodes as zero fields.
std::string readHeader(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string h(HeaderSize, '\0');
  in.read(h.data(), HeaderSize);
  return h;
}

// Decodes width bytes at off as little-endian unsigned, starting from the highest byte; bytes 44
// AC 00 00 give 0xAC44 = 44100.
uint64_t le(const std::string& b, size_t off, int width) {
  uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(b[off + i]);
  return v;
}

// Runs cmd through the shell and returns all it printed on stdout; empty when the pipe cannot be
// opened.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[256];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

TEST(WavWriter, CreateWritesEmptyHeader) {
  TempDir dir;
  const std::string path = dir / "a.wav";
  auto w = Create(path, Format{48000, 2, 16, false});
  ASSERT_TRUE(w) << w.error().message();
  // The header is already on disk before anything is written or closed.
  std::string h = ReadText(path);
  ASSERT_EQ(h.size(), 76u);
  EXPECT_EQ(h.substr(0, 4), "RIFF");
  // The RIFF size counts everything after the first 8 bytes: 76 - 8 = 68 with no audio yet.
  EXPECT_EQ(le(h, 4, 4), 68u);
  EXPECT_EQ(h.substr(8, 4), "WAVE");
  EXPECT_EQ(h.substr(12, 4), "ds64");
  // The ds64 body is 24 bytes: RIFF size, data size and frame count, 8 bytes each, at offsets 20,
  // 28 and 36.
  EXPECT_EQ(le(h, 16, 4), 24u);
  EXPECT_EQ(h.substr(44, 4), "fmt ");
  EXPECT_EQ(le(h, 52, 2), 1u);
  EXPECT_EQ(le(h, 54, 2), 2u);
  EXPECT_EQ(le(h, 56, 4), 48000u);
  // Byte rate is rate × block align: 48000 × (2 channels × 2 bytes) = 192000.
  EXPECT_EQ(le(h, 60, 4), 192000u);
  EXPECT_EQ(le(h, 64, 2), 4u);
  EXPECT_EQ(le(h, 66, 2), 16u);
  EXPECT_EQ(h.substr(68, 4), "data");
  EXPECT_EQ(le(h, 72, 4), 0u);
  // A false error means Close succeeded.
  EXPECT_FALSE((*w)->Close());
}

TEST(WavWriter, FormatValidation) {
  struct Case {
    Format f;
    const char* message;  // empty: accepted
  };
  const Case cases[] = {
      {{16000, 1, 16, false}, ""},
      {{16000, 8, 32, false}, ""},
      {{44100, 2, 32, true}, ""},
      {{0, 1, 16, false}, "tapedeck: unsupported format: sample rate must be positive"},
      {{-1, 1, 16, false}, "tapedeck: unsupported format: sample rate must be positive"},
      {{16000, 0, 16, false}, "tapedeck: unsupported format: channels must be in [1,8]"},
      {{16000, 9, 16, false}, "tapedeck: unsupported format: channels must be in [1,8]"},
      {{16000, 1, 24, false}, "tapedeck: unsupported format: bits per sample must be 16 or 32"},
      {{16000, 1, 8, false}, "tapedeck: unsupported format: bits per sample must be 16 or 32"},
      {{16000, 1, 16, true}, "tapedeck: unsupported format: float PCM must be 32-bit"},
      // Checked in order: the rate is reported before the channels.
      {{0, 0, 24, true}, "tapedeck: unsupported format: sample rate must be positive"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const std::string path = dir / "v.wav";
    auto w = Create(path, c.f);
    // An empty message marks a format that must be accepted.
    if (*c.message == '\0') {
      ASSERT_TRUE(w) << w.error().message();
      EXPECT_FALSE((*w)->Close());
      continue;
    }
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().message(), c.message);
    EXPECT_TRUE(base::Is(w.error(), ErrUnsupportedFormat));
    std::filesystem::remove(path);
  }
}

TEST(WavWriter, FloatFormatIsTaggedIEEE) {
  TempDir dir;
  auto w = Create(dir / "f.wav", Format{16000, 2, 32, true});
  ASSERT_TRUE(w);
  ASSERT_FALSE((*w)->Close());
  std::string h = ReadText(dir / "f.wav");
  // Tag 3 marks IEEE float, where plain PCM has 1; block align is 2 channels × 4 bytes = 8.
  EXPECT_EQ(le(h, 52, 2), 3u);
  EXPECT_EQ(le(h, 64, 2), 8u);
}

TEST(WavWriter, FailedCreateLeavesNoFile) {
  TempDir dir;
  // A refused format must not even create the file.
  auto bad = Create(dir / "bad.wav", Format{16000, 1, 24, false});
  ASSERT_FALSE(bad);
  EXPECT_FALSE(std::filesystem::exists(dir / "bad.wav"));
  // Open failure: the folder does not exist.
  auto missing = Create(dir / "no/such.wav", Format{16000, 1, 16, false});
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), HasSubstr("wav.Create: open "));
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotExist));
}

TEST(WavWriter, CreateRemovesFileWhenHeaderWriteFails) {
  // A file size limit below the header size makes the header write fail
  // after the file was created; Create must delete it again.
  TempDir dir;
  const std::string path = dir / "h.wav";
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // The 10-byte limit lies below the 76-byte header. SIGXFSZ is ignored so the oversized write
  // fails with an error instead of the signal ending the test process.
  auto oldSig = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 10;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The old limit and handler come back right after Create, so the checks and TempDir cleanup run
  // normally.
  auto w = Create(path, Format{16000, 1, 16, false});
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, oldSig);
  ASSERT_FALSE(w);
  EXPECT_THAT(w.error().message(), HasSubstr("wav: write header: "));
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(WavWriter, FileModeFollowsUmask) {
  TempDir dir;
  // Create asks open for mode 0666, so umask 022 should leave 0644.
  mode_t old = ::umask(022);
  auto w = Create(dir / "m.wav", Format{16000, 1, 16, false});
  ::umask(old);
  ASSERT_TRUE(w);
  ASSERT_FALSE((*w)->Close());
  struct stat st {};
  ASSERT_EQ(::stat((dir / "m.wav").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(WavWriter, SizesAfterWritingAndClose) {
  TempDir dir;
  const std::string path = dir / "s.wav";
  const Format f{16000, 1, 16, false};
  auto w = Create(path, f);
  ASSERT_TRUE(w);
  // Each block is 1600 frames × 2 bytes = 3200 bytes; ten blocks make 32000 bytes, 16000 frames.
  Frame fr = Filled(f, 1600, 0x5a);
  for (int i = 0; i < 10; ++i) ASSERT_FALSE((*w)->WriteFrame(fr));
  // Until the next Flush the header still says "empty".
  EXPECT_EQ(le(readHeader(path), 72, 4), 0u);
  ASSERT_FALSE((*w)->Flush());
  EXPECT_EQ(le(readHeader(path), 72, 4), 32000u);
  ASSERT_FALSE((*w)->Close());

  std::string b = ReadText(path);
  ASSERT_EQ(b.size(), 76u + 32000u);
  EXPECT_EQ(b.substr(0, 4), "RIFF");
  // 32000 + 68 = 32068. The ds64 fields repeat both sizes in 64 bits and give 32000 / 2 = 16000
  // frames.
  EXPECT_EQ(le(b, 4, 4), 32068u);
  EXPECT_EQ(le(b, 20, 8), 32068u);
  EXPECT_EQ(le(b, 28, 8), 32000u);
  EXPECT_EQ(le(b, 36, 8), 16000u);
  EXPECT_EQ(le(b, 72, 4), 32000u);
  EXPECT_EQ(b.substr(76), std::string(32000, '\x5a'));
}

TEST(WavWriter, BadFramesAndClosedWriter) {
  TempDir dir;
  auto w = Create(dir / "c.wav", Format{16000, 1, 16, false});
  ASSERT_TRUE(w);
  // Three bytes cannot be whole 2-byte frames of mono 16-bit audio.
  Frame odd;
  odd.Data.assign(3, 0);
  auto err = (*w)->WriteFrame(odd);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "wav: frame data length 3 not a multiple of block align 2");

  ASSERT_FALSE((*w)->Close());
  EXPECT_FALSE((*w)->Close());  // the second Close does nothing
  EXPECT_EQ((*w)->WriteFrame(Filled({16000, 1, 16, false}, 1)).message(),
            "wav: WriteFrame on closed writer");
  EXPECT_EQ((*w)->Flush().message(), "wav: Flush on closed writer");
  // The rejected frame did not count.
  EXPECT_EQ(ReadText(dir / "c.wav").size(), 76u);
}

TEST(WavWriter, SwitchesToRF64PastFourGiB) {
  TempDir dir;
  const std::string path = dir / "big.wav";
  const Format f{16000, 1, 16, false};
  // Start just below the boundary; the file is sparse up to there.
  const int64_t limit = static_cast<int64_t>(maxUint32Val) - 68;  // RIFF size exactly 0xFFFFFFFF
  auto w = createAt(path, f, limit - 4);
  ASSERT_TRUE(w) << w.error().message();
  ASSERT_FALSE((*w)->WriteFrame(Filled(f, 2)));
  ASSERT_FALSE((*w)->Flush());
  std::string h = readHeader(path);
  EXPECT_EQ(h.substr(0, 4), "RIFF");
  // Exactly 0xFFFFFFFF still fits, so the header stays RIFF with real 32-bit sizes.
  EXPECT_EQ(le(h, 4, 4), maxUint32Val);
  EXPECT_EQ(le(h, 72, 4), static_cast<uint64_t>(limit));

  // One more 2-byte frame takes the RIFF size 2 past the limit. From then on both 32-bit size
  // fields hold 0xFFFFFFFF and the real sizes come only from ds64.
  ASSERT_FALSE((*w)->WriteFrame(Filled(f, 1)));
  ASSERT_FALSE((*w)->Close());
  h = readHeader(path);
  EXPECT_EQ(h.substr(0, 4), "RF64");
  EXPECT_EQ(le(h, 4, 4), maxUint32Val);
  EXPECT_EQ(le(h, 72, 4), maxUint32Val);
  EXPECT_EQ(le(h, 20, 8), static_cast<uint64_t>(limit) + 2 + 68);
  EXPECT_EQ(le(h, 28, 8), static_cast<uint64_t>(limit) + 2);
  EXPECT_EQ(le(h, 36, 8), (static_cast<uint64_t>(limit) + 2) / 2);
  // The length includes the skipped start, which was never written.
  EXPECT_EQ(std::filesystem::file_size(path), 76u + static_cast<uint64_t>(limit) + 2);
}

TEST(WavWriter, OtherReadersAcceptPlainForm) {
  TempDir dir;
  struct Case {
    Format f;
    int64_t frames;
  };
  const Case cases[] = {{{16000, 1, 16, false}, 12345}, {{48000, 2, 32, true}, 4800}};
  for (const auto& c : cases) {
    const std::string path = dir / "r.wav";
    auto w = Create(path, c.f);
    ASSERT_TRUE(w);
    ASSERT_FALSE((*w)->WriteFrame(Filled(c.f, c.frames, 0)));
    ASSERT_FALSE((*w)->Close());

    std::string soxi;
    // Each soxi call prints one value per line: rate, channels, bits per sample, sample count,
    // matched in that order below.
    for (const char* opt : {"-r", "-c", "-b", "-s"})
      soxi += run(std::string("soxi ") + opt + " " + path + " 2>/dev/null");
    EXPECT_EQ(soxi, fmt::format("{}\n{}\n{}\n{}\n", c.f.SampleRate, c.f.Channels,
                                c.f.BitsPerSample, c.frames));
    if (!c.f.Float) {  // Python's wave module reads integer PCM only
      std::string py = run(
          "/usr/bin/python3 -c \"import wave,sys; w=wave.open(sys.argv[1]); "
          "print(w.getframerate(), w.getnchannels(), w.getsampwidth(), w.getnframes())\" " +
          path + " 2>&1");
      // getsampwidth reports bytes per sample, hence bits / 8.
      EXPECT_EQ(py, fmt::format("{} {} {} {}\n", c.f.SampleRate, c.f.Channels,
                                c.f.BitsPerSample / 8, c.frames));
    }
  }
}

}  // namespace
}  // namespace tapedeck::wav

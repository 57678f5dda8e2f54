/*
 * Tests RepairHeader, which rewrites the data size in a 76-byte header to match the audio actually
 * on disk. It cuts off a partial frame at the end and keeps the file's modification time. It
 * reports the format, the byte count, whether the header was already complete, and that time. It
 * refuses files that are too short, files this writer did not produce, missing files, and files a
 * writer still has open.
 */
#include "tapedeck/wav_repair.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "base/testing/files.h"
#include "tapedeck/testing/fake_source.h"
#include "tapedeck/wav_writer.h"

namespace tapedeck::wav {
namespace {

using base::testing::ReadText;
using base::testing::WriteText;
using testing::Filled;
using base::testing::TempDir;

const Format kMe{16000, 1, 16, false};
const Format kThem{16000, 2, 32, true};

TEST(RepairHeader, BringsTheHeaderUpToTheAudioOnDisk) {
  struct Case {
    const char* name;
    Format format;
    int64_t declared;  // bytes the old header speaks of
    size_t onDisk;     // bytes of audio after the header
    int64_t want;      // bytes described afterwards
    bool complete;     // the header already described all of it
  } cases[] = {
      {"never flushed", kMe, 0, 32000, 32000, false},
      {"flushed two seconds before the end", kMe, 64000, 96002, 96002, false},
      {"half a frame at the end is cut", kThem, 800, 8 * 1000 + 5, 8 * 1000, false},
      {"already complete", kThem, 4000, 4000, 4000, true},
      {"header only", kMe, 0, 0, 0, true},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / "t.wav";
    std::string audio(c.onDisk, '\x05');
    WriteText(path, encodeHeader(c.format, c.declared) + audio);
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);

    auto r = RepairHeader(path);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->format, c.format);
    EXPECT_EQ(r->dataBytes, c.want);
    EXPECT_EQ(r->complete, c.complete);
    // Partial frames are cut off. For example, with stereo float32 (8 bytes per frame), 8005 bytes
    // become 8000, while 96002 bytes of 2-byte mono stay whole.
    EXPECT_EQ(ReadText(path), encodeHeader(c.format, c.want) + audio.substr(0, size_t(c.want)));
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    // The repair must not move the time of the last write.
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec) << "the time of the last write stays";
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(r->modified.time_since_epoch(),
              std::chrono::seconds(before.st_mtim.tv_sec) + std::chrono::nanoseconds(before.st_mtim.tv_nsec));

    // A second repair finds nothing left to do.
    auto again = RepairHeader(path);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->dataBytes, c.want);
    EXPECT_TRUE(again->complete);
  }
}

TEST(RepairHeader, RefusesFilesItDidNotWriteAndLiveTracks) {
  TempDir dir;
  const std::string path = dir / "t.wav";
  WriteText(path, encodeHeader(kMe, 0).substr(0, 40));
  EXPECT_FALSE(RepairHeader(path).ok()) << "shorter than a header";

  // A plain WAV file from elsewhere: 44-byte header, no ds64.
  std::string plain = encodeHeader(kMe, 0);
  // Overwriting the chunk id at offset 12 gives a file this writer did not produce. It must be
  // refused, and its bytes must be left unchanged.
  plain.replace(12, 4, "LIST");
  WriteText(path, plain + std::string(100, '\0'));
  auto r = RepairHeader(path);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(ReadText(path), plain + std::string(100, '\0')) << "left as it was";

  EXPECT_TRUE(base::Is(RepairHeader(dir / "absent.wav").error(), base::ErrNotExist));

  // A writer still has the file open: it is being recorded, not cut off.
  auto w = Create(dir / "live.wav", kMe);
  ASSERT_TRUE(w.ok());
  ASSERT_FALSE((*w)->WriteFrame(Filled(kMe, 160)));
  // The file is refused with ErrTrackInUse while the writer is open. After Close, the repair
  // reports 160 frames × 2 bytes = 320 bytes.
  auto live = RepairHeader(dir / "live.wav");
  ASSERT_FALSE(live.ok());
  EXPECT_TRUE(base::Is(live.error(), ErrTrackInUse));
  ASSERT_FALSE((*w)->Close());
  auto closed = RepairHeader(dir / "live.wav");
  ASSERT_TRUE(closed.ok()) << closed.error().message();
  EXPECT_EQ(closed->dataBytes, 320);
}

}  // namespace
}  // namespace tapedeck::wav

/*
 * Reads and repairs the headers of track files made by the WAV writer. parseHeader accepts only
 * the writer's fixed layout with a PCM or IEEE float tag and a format validateFormat allows, and
 * never reads the stored sizes. ReadTrackHeader only reads. RepairHeader takes the same exclusive
 * flock the writer holds and derives the data size from the file length, cutting off any partial
 * frame. It rewrites the header via encodeHeader only when the stored one differs, then syncs and
 * puts back the old modification time.
 */
#include "tapedeck/wav_repair.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/files.h"
#include "base/unique_fd.h"
#include "tapedeck/wav_writer.h"

namespace tapedeck::wav {

const base::Error ErrTrackInUse = base::Error::Sentinel("wav: track is being written");
const base::Error ErrNotTrack = base::Error::Sentinel("wav: not a track header");

namespace {

uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

// The format of a header in the writer's layout; an error for anything else.
base::Result<Format> parseHeader(const uint8_t* h, const std::string& path) {
  // RF64 is accepted too, since the writer switches to it in place once the RIFF size exceeds 32
  // bits.
  const bool riff = std::memcmp(h, "RIFF", 4) == 0 || std::memcmp(h, "RF64", 4) == 0;
  if (!riff || std::memcmp(h + 8, "WAVE", 4) != 0 || std::memcmp(h + 12, "ds64", 4) != 0 ||
      std::memcmp(h + 44, "fmt ", 4) != 0 || std::memcmp(h + 68, "data", 4) != 0) {
    return base::Errorf("{}: {}", ErrNotTrack, path);
  }
  const uint16_t tag = le16(h + 52);
  if (tag != wavFormatPCM && tag != wavFormatIEEE) {
    return base::Errorf("{}: {}: format tag {}", ErrUnsupportedFormat, path, tag);
  }
  // The stored sizes are not read: a repair recomputes them from the file length.
  Format f{int(le32(h + 56)), int(le16(h + 54)), int(le16(h + 66)), tag == wavFormatIEEE};
  TRY(validateFormat(f));
  return f;
}

}  // namespace

base::Result<Format> ReadTrackHeader(const std::string& path) {
  // O_NOFOLLOW refuses a symlink, and O_NONBLOCK keeps opening a FIFO from waiting for a writer.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return base::Errorf("wav: {}", base::PathError("open", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::Errorf("wav: {}", base::PathError("stat", path, errno));
  uint8_t h[HeaderSize];
  // A non-regular file, a file shorter than the header and a short read all count as not a track.
  if (!S_ISREG(st.st_mode) || st.st_size < HeaderSize || ::pread(fd.get(), h, sizeof h, 0) != ssize_t(sizeof h))
    return base::Errorf("{}: {}", ErrNotTrack, path);
  return parseHeader(h, path);
}

base::Result<Repaired> RepairHeader(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return base::Errorf("wav: {}", base::PathError("open", path, errno));
  // The writer holds this lock for as long as it has the file open.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return ErrTrackInUse;
    return base::Errorf("wav: {}", base::PathError("flock", path, errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::Errorf("wav: {}", base::PathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return base::Error::New(fmt::format("wav: {}: not a regular file", path));
  uint8_t h[HeaderSize];
  if (st.st_size < HeaderSize || ::pread(fd.get(), h, sizeof h, 0) != ssize_t(sizeof h)) {
    return base::Errorf("{}: {}: shorter than a header", ErrNotTrack, path);
  }
  Repaired r;
  r.format = TRY(parseHeader(h, path));
  r.modified = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  // Never zero, since parseHeader only returns formats validateFormat accepted.
  const int64_t align = r.format.BlockAlign();
  // Rounds down to whole frames: mono 16-bit with 3001 bytes after the header gives 3000, and the
  // last byte is cut.
  r.dataBytes = (int64_t(st.st_size) - HeaderSize) / align * align;

  // Truncates only when the length is off, so a complete file is not touched here.
  if (HeaderSize + r.dataBytes != st.st_size && ::ftruncate(fd.get(), HeaderSize + r.dataBytes) != 0) {
    return base::Errorf("wav: {}", base::PathError("truncate", path, errno));
  }
  const std::string header = encodeHeader(r.format, r.dataBytes);
  // Complete means nothing was cut and the stored header already matched. Repairing the same file
  // twice therefore reports complete the second time.
  r.complete = HeaderSize + r.dataBytes == st.st_size && std::memcmp(header.data(), h, sizeof h) == 0;
  if (std::memcmp(header.data(), h, sizeof h) != 0 &&
      ::pwrite(fd.get(), header.data(), header.size(), 0) != ssize_t(header.size())) {
    // A short write can leave errno unset; EIO is reported then.
    return base::Errorf("wav: write header: {}", base::PathError("write", path, errno ? errno : EIO));
  }
  if (int e = base::SyncFd(fd.get())) return base::Errorf("wav: {}", base::PathError("fsync", path, e));
  // Truncating and writing moved the modification time; the value from before the repair is put
  // back, and UTIME_OMIT leaves the access time alone. A failure here is ignored.
  const timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
  (void)::futimens(fd.get(), times);
  return r;
}

}  // namespace tapedeck::wav

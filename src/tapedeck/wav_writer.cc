/*
 * Writes a WAV track. createAt validates the format, creates the file, takes an advisory flock,
 * and writes and syncs a 76-byte header for the starting byte count. WriteFrame then places whole
 * frames after the header; only Flush and Close rewrite the header so it describes every byte
 * written so far. encodeHeader always reserves the ds64 chunk, so the same layout turns from RIFF
 * into RF64 in place once the RIFF size exceeds 32 bits. mu_ guards the descriptor, byte count and
 * closed flag. syncMu_, always taken first, stops Close from closing the descriptor while a Flush
 * is still syncing it.
 */
#include "tapedeck/wav_writer.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/files.h"

namespace tapedeck::wav {

namespace {

void put16(std::string& b, size_t off, uint16_t v) {
  b[off] = static_cast<char>(v & 0xff);
  b[off + 1] = static_cast<char>(v >> 8);
}

void put32(std::string& b, size_t off, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[off + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

void put64(std::string& b, size_t off, uint64_t v) {
  for (int i = 0; i < 8; ++i) b[off + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

// Writes all of data at off; short writes and interrupted calls continue.
// Returns 0 or an errno value.
int pwriteAll(int fd, const void* data, size_t len, int64_t off) {
  const char* p = static_cast<const char*>(data);
  while (len > 0) {
    ssize_t n = ::pwrite(fd, p, len, off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A write that stores nothing would loop forever, so it counts as EIO.
    if (n == 0) return EIO;
    p += n;
    len -= static_cast<size_t>(n);
    off += n;
  }
  return 0;
}

int datasync(int fd) {
  for (;;) {
    if (::fdatasync(fd) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

// Makes the new directory entry durable too, so that a crash right after
// the start cannot lose a whole track file. Best effort: some file systems
// refuse to sync a directory, and the data itself is already safe.
void syncParent(const std::string& path) {
  // A bare file name syncs ".", and a file directly in the root syncs "/".
  const size_t slash = path.rfind('/');
  (void)base::SyncDir(slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash));
}

}  // namespace

base::Error validateFormat(const Format& f) {
  // Rules are checked in this order and only the first failing one is reported, so a zero rate
  // hides bad channels.
  if (f.SampleRate <= 0)
    return base::Errorf("{}: sample rate must be positive", ErrUnsupportedFormat);
  if (f.Channels < 1 || f.Channels > 8)
    return base::Errorf("{}: channels must be in [1,8]", ErrUnsupportedFormat);
  if (f.BitsPerSample != 16 && f.BitsPerSample != 32)
    return base::Errorf("{}: bits per sample must be 16 or 32", ErrUnsupportedFormat);
  if (f.Float && f.BitsPerSample != 32)
    return base::Errorf("{}: float PCM must be 32-bit", ErrUnsupportedFormat);
  return {};
}

std::string encodeHeader(const Format& f, int64_t dataBytes) {
  std::string b(HeaderSize, '\0');
  const uint64_t data = static_cast<uint64_t>(dataBytes);
  // 68 is the header length minus the 8-byte RIFF preamble, which the RIFF size does not count.
  const uint64_t riff = data + 68;
  // The RIFF size is data + 68, so data of 0xFFFFFFFF - 68 stays RIFF and two bytes more make it
  // RF64.
  const bool large = riff > maxUint32Val;
  const uint32_t blockAlign = static_cast<uint32_t>(f.BlockAlign());

  std::memcpy(&b[0], large ? "RF64" : "RIFF", 4);
  put32(b, riffSizeOff, large ? static_cast<uint32_t>(maxUint32Val) : static_cast<uint32_t>(riff));
  std::memcpy(&b[8], "WAVE", 4);
  std::memcpy(&b[12], "ds64", 4);
  put32(b, 16, 24);
  put64(b, ds64BodyOff, riff);
  put64(b, ds64BodyOff + 8, data);
  // The guard keeps a zero block align, from a format that was never validated, from dividing by
  // zero.
  put64(b, ds64BodyOff + 16, blockAlign ? data / blockAlign : 0);
  std::memcpy(&b[44], "fmt ", 4);
  put32(b, 48, 16);
  put16(b, 52, f.Float ? wavFormatIEEE : wavFormatPCM);
  put16(b, 54, static_cast<uint16_t>(f.Channels));
  put32(b, 56, static_cast<uint32_t>(f.SampleRate));
  // Computed in 32 bits: 48000 × 4 = 192000.
  put32(b, 60, static_cast<uint32_t>(f.SampleRate) * blockAlign);
  put16(b, 64, static_cast<uint16_t>(blockAlign));
  put16(b, 66, static_cast<uint16_t>(f.BitsPerSample));
  std::memcpy(&b[68], "data", 4);
  put32(b, DataSizeOff, large ? static_cast<uint32_t>(maxUint32Val) : static_cast<uint32_t>(data));
  return b;
}

base::Result<std::unique_ptr<FileWriter>> createAt(const std::string& path, const Format& f,
                                                   int64_t bytesWritten) {
  if (auto err = validateFormat(f)) return err;
  // O_TRUNC replaces an existing file; the 0666 mode is narrowed by the umask.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return base::Errorf("wav.Create: {}", base::PathError("open", path, errno));
  // Owned from here on, so every failure below closes the descriptor.
  std::unique_ptr<FileWriter> w(new FileWriter(fd, f, bytesWritten));
  // Held while the file is open: tells a repair at start-up (of this or
  // another copy of the program) that the track is being written, not cut
  // off. Advisory and best effort.
  (void)::flock(fd, LOCK_EX | LOCK_NB);
  // Setting closed_ keeps the destructor's Close from writing to or closing the released
  // descriptor. Unlinking means a failed Create leaves no file.
  auto discard = [&](base::Error err) -> base::Error {
    ::close(w->fd_);
    w->fd_ = -1;
    w->closed_ = true;
    ::unlink(path.c_str());
    return err;
  };
  {
    // writeHeaderLocked expects mu_ to be held.
    std::lock_guard<std::mutex> l(w->mu_);
    if (auto err = w->writeHeaderLocked()) return discard(err);
  }
  // A full fsync makes the new file's size and metadata durable, not just its data.
  if (int e = base::SyncFd(fd))
    return discard(base::Errorf("wav.Create: sync: {}", base::PathError("fsync", path, e)));
  syncParent(path);
  return w;
}

base::Result<std::unique_ptr<Writer>> Create(const std::string& path, const Format& f) {
  // Starts at 0 bytes. createAt's nonzero start places the first frame further into the file,
  // leaving the skipped part unwritten.
  auto w = createAt(path, f, 0);
  if (!w) return w.error();
  return std::unique_ptr<Writer>(std::move(*w));
}

FileWriter::~FileWriter() {
  // A writer dropped without Close still leaves a readable file behind.
  (void)Close();
}

int64_t FileWriter::BytesWritten() const {
  std::lock_guard<std::mutex> l(mu_);
  return bytesWritten_;
}

base::Error FileWriter::writeHeaderLocked() {
  // Built from the current count, so between flushes the header on disk lags behind the audio.
  std::string h = encodeHeader(format_, bytesWritten_);
  if (int e = pwriteAll(fd_, h.data(), h.size(), 0))
    return base::Errorf("wav: write header: {}", base::SysError("write", e));
  return {};
}

base::Error FileWriter::WriteFrame(const Frame& frame) {
  std::lock_guard<std::mutex> l(mu_);
  if (closed_) return base::Error::New("wav: WriteFrame on closed writer");
  const size_t align = static_cast<size_t>(format_.BlockAlign());
  if (frame.Data.size() % align != 0)
    return base::Error::New(fmt::format("wav: frame data length {} not a multiple of block align {}",
                                        frame.Data.size(), align));
  // An empty frame passes the alignment check, since 0 is a multiple of any align, and needs no
  // write.
  if (frame.Data.empty()) return {};
  if (int e = pwriteAll(fd_, frame.Data.data(), frame.Data.size(), HeaderSize + bytesWritten_))
    return base::Errorf("wav: write frame: {}", base::SysError("write", e));
  // The count grows only after a complete write. After a failed write, any bytes already past the
  // count are overwritten by the next frame and never described by the header.
  bytesWritten_ += static_cast<int64_t>(frame.Data.size());
  return {};
}

base::Error FileWriter::Flush() {
  // syncMu_ comes before mu_, the same order as in Close, so the two cannot deadlock.
  std::lock_guard<std::mutex> s(syncMu_);
  int fd;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return base::Error::New("wav: Flush on closed writer");
    if (auto err = writeHeaderLocked()) return err;
    fd = fd_;
  }
  // The sync runs outside mu_, so WriteFrame can go on meanwhile. syncMu_ is still held, so Close
  // waits and fd stays open until the sync returns.
  if (int e = datasync(fd)) return base::Errorf("wav: flush sync: {}", base::SysError("fdatasync", e));
  return {};
}

base::Error FileWriter::Close() {
  std::lock_guard<std::mutex> s(syncMu_);
  std::lock_guard<std::mutex> l(mu_);
  // A second Close succeeds without doing anything; the destructor relies on this.
  if (closed_) return {};
  closed_ = true;
  // Each step runs even after an earlier one failed, and all failures come back joined.
  std::vector<base::Error> errs;
  errs.push_back(writeHeaderLocked());
  if (int e = datasync(fd_))
    errs.push_back(base::Errorf("wav: close sync: {}", base::SysError("fdatasync", e)));
  if (::close(fd_) != 0) errs.push_back(base::Errorf("wav: close: {}", base::SysError("close", errno)));
  fd_ = -1;
  return base::Join(std::move(errs));
}

}  // namespace tapedeck::wav

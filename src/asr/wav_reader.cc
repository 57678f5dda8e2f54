#include "asr/wav_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

namespace asr {
namespace {

// Frames decoded per block by ReadAll: 256 KiB of mono int16.
constexpr size_t blockFrames = size_t(1) << 17;

uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

constexpr int shortRead = -1;

// Reads exactly n bytes at off: 0, shortRead when the file ends first, or
// the errno of a failed read.
int preadFull(int fd, uint8_t* buf, size_t n, uint64_t off) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, buf + got, n - got, off_t(off + got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return errno;
    if (r == 0) return shortRead;
    got += size_t(r);
  }
  return 0;
}

struct Layout {
  uint64_t dataOffset = 0, dataBytes = 0;
  int format = 0, channels = 0, bits = 0;  // in force at the data chunk
  int rate = 0;                            // the last fmt chunk's
};

// Walks the chunks as ReadPCM does, seeking over bodies instead of reading
// them. Gives a layout only where ReadPCM succeeds with the samples of that
// data chunk; anything else (a cut-short chunk, undecodable audio, an I/O
// error) gives none and leaves the verdict to ReadPCM. With atData the walk
// ends at the first data chunk: whatever follows it is not looked at.
std::optional<Layout> walk(int fd, bool atData = false) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const uint64_t size = uint64_t(st.st_size);
  uint8_t hdr[12];
  if (size < sizeof hdr || preadFull(fd, hdr, sizeof hdr, 0) != 0) return std::nullopt;
  const bool rf64 = std::memcmp(hdr, "RF64", 4) == 0;
  if ((!rf64 && std::memcmp(hdr, "RIFF", 4) != 0) || std::memcmp(hdr + 8, "WAVE", 4) != 0) return std::nullopt;

  Large large;
  Layout l;
  bool fmtSeen = false, dataSeen = false;
  int format = 0, channels = 0, bits = 0;
  uint64_t pos = sizeof hdr;
  for (;;) {
    if (pos == size) {
      if (fmtSeen && dataSeen) return l;
      return std::nullopt;
    }
    uint8_t ch[8];
    if (size - pos < sizeof ch || preadFull(fd, ch, sizeof ch, pos) != 0) return std::nullopt;
    pos += sizeof ch;
    // ReadPCM takes bytes that do not look like a chunk header after the
    // audio for more audio; such a file is left to it.
    for (int i = 0; i < 4; i++) {
      if (ch[i] < 0x20 || ch[i] > 0x7e) return std::nullopt;
    }
    const uint64_t len = large.length(std::string_view(reinterpret_cast<const char*>(ch), 4), le32(ch + 4));
    if (len > size - pos) return std::nullopt;
    if (rf64 && std::memcmp(ch, "ds64", 4) == 0) {
      uint8_t body[16];
      if (len < sizeof body || preadFull(fd, body, sizeof body, pos) != 0) return std::nullopt;
      large.read(body);
    }
    if (std::memcmp(ch, "fmt ", 4) == 0) {
      uint8_t body[16];
      if (len < sizeof body || preadFull(fd, body, sizeof body, pos) != 0) return std::nullopt;
      format = le16(&body[0]);
      channels = le16(&body[2]);
      l.rate = int(le32(&body[4]));
      bits = le16(&body[14]);
      fmtSeen = true;
    } else if (std::memcmp(ch, "data", 4) == 0) {
      if (!fmtSeen) return std::nullopt;
      // decodePCM is the judge of what decodes: an empty body checks the
      // format, the bytes beyond the last whole sample check the length.
      if (!decodePCM({}, format, channels, bits).ok()) return std::nullopt;
      uint8_t rest[4] = {};
      if (!decodePCM(std::span<const uint8_t>(rest, size_t(len % uint64_t(bits / 8))), format, channels, bits).ok()) {
        return std::nullopt;
      }
      l.dataOffset = pos;
      l.dataBytes = len;
      l.format = format;
      l.channels = channels;
      l.bits = bits;
      dataSeen = true;
      if (atData) return l;
    }
    pos += len;
    // ReadPCM's pad byte read moves only while there is a byte to read.
    if (len % 2 == 1 && pos < size) pos++;
  }
}

}  // namespace

base::Result<WavReader> WavReader::Open(const std::string& path) {
  WavReader r;
  r.path_ = path;
  // Without waiting: a FIFO in a track's place must not block the opening.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  std::optional<Layout> l;
  if (fd) l = walk(fd.get());
  if (!l) {
    auto whole = TRY(ReadPCM(path));
    r.rate_ = whole.rate;
    r.frames_ = whole.samples.size();
    r.whole_ = std::make_shared<const PCM>(std::move(whole.samples));
    return r;
  }
  r.take(std::move(fd), l->dataOffset, l->dataBytes, l->format, l->channels, l->bits, l->rate);
  return r;
}

void WavReader::take(base::UniqueFd fd, uint64_t dataOffset, uint64_t dataBytes, int format, int channels, int bits,
                     int rate) {
  fd_ = std::move(fd);
  dataOffset_ = dataOffset;
  format_ = format;
  channels_ = channels;
  bits_ = bits;
  frameBytes_ = size_t(channels) * size_t(bits / 8);
  frames_ = size_t(dataBytes / frameBytes_);
  rate_ = rate;
}

base::Result<WavReader> WavReader::OpenSynced(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return base::Errorf("wav: {}", base::PathError("open", path, errno));
  auto l = walk(fd.get(), true);
  if (!l) return base::Errorf("wav: {}: заголовок не описывает звук", path);
  WavReader r;
  r.path_ = path;
  r.take(std::move(fd), l->dataOffset, l->dataBytes, l->format, l->channels, l->bits, l->rate);
  return r;
}

base::Result<PCM> WavReader::Read(size_t first, size_t count) const {
  first = std::min(first, frames_);
  count = std::min(count, frames_ - first);
  if (whole_) return PCM(whole_->begin() + ptrdiff_t(first), whole_->begin() + ptrdiff_t(first + count));
  std::vector<uint8_t> bytes(count * frameBytes_);
  // Failures here mean the file shrank or broke after it was opened.
  int err = preadFull(fd_.get(), bytes.data(), bytes.size(), dataOffset_ + uint64_t(first) * frameBytes_);
  if (err == shortRead) return base::Errorf("wav data: {}", ErrUnexpectedEOF);
  if (err != 0) return base::Errorf("wav data: {}", base::PathError("read", path_, err));
  return decodePCM(bytes, format_, channels_, bits_);
}

base::Result<PCM> WavReader::ReadAll() const {
  if (whole_) return *whole_;
  PCM out;
  out.reserve(frames_);
  for (size_t at = 0; at < frames_; at += blockFrames) {
    PCM block = TRY(Read(at, blockFrames));
    out.insert(out.end(), block.begin(), block.end());
  }
  return out;
}

base::Result<WavReader> openWAV(const std::string& path) {
  auto r = TRY(WavReader::Open(path));
  if (r.rate() != sampleRate) {
    return base::Error::New(fmt::format("wav: {} Гц, нужен {}", r.rate(), sampleRate));
  }
  return r;
}

}  // namespace asr

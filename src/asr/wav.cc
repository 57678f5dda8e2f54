#include "asr/wav.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/quote.h"

namespace asr {

const base::Error ErrEOF = base::Error::Sentinel("EOF");
const base::Error ErrUnexpectedEOF = base::Error::Sentinel("unexpected EOF");

namespace {

// Bytes of one frame, or 0 for a format that decodePCM refuses anyway.
uint64_t frameBytes(int channels, int bits) {
  if (channels < 1 || bits < 8 || bits % 8 != 0) return 0;
  return uint64_t(channels) * uint64_t(bits / 8);
}

uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
uint64_t le64(const uint8_t* p) { return uint64_t(le32(p)) | (uint64_t(le32(p + 4)) << 32); }

}  // namespace

void Large::read(std::span<const uint8_t> body) {
  if (body.size() < 16) return;
  dataBytes = le64(body.data() + 8);
  known = true;
}

uint64_t Large::length(std::string_view id, uint32_t declared) const {
  if (known && declared == 0xFFFFFFFFu && id == "data") return dataBytes;
  return declared;
}

namespace {

class File {
 public:
  File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~File() { ::close(fd_); }
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Fills buf completely: ErrEOF when nothing could be read, ErrUnexpectedEOF
  // when the file ended part-way.
  base::Error ReadFull(uint8_t* buf, size_t n) {
    size_t got = 0;
    while (got < n) {
      ssize_t r = ::read(fd_, buf + got, n - got);
      if (r < 0) {
        if (errno == EINTR) continue;
        return base::PathError("read", path_, errno);
      }
      if (r == 0) return got == 0 ? ErrEOF : ErrUnexpectedEOF;
      got += size_t(r);
    }
    return {};
  }

  // Bytes between the read position and the end of the file, as far as the
  // file system knows now.
  uint64_t Remaining() {
    struct stat st {};
    off_t pos = ::lseek(fd_, 0, SEEK_CUR);
    if (::fstat(fd_, &st) != 0 || pos < 0 || st.st_size < pos) return 0;
    return uint64_t(st.st_size - pos);
  }

  // Reads a chunk body of n bytes. Memory is only reserved for what the file
  // still holds, so a placeholder length cannot exhaust memory.
  base::Error ReadBody(std::vector<uint8_t>& out, uint64_t n) {
    out.clear();
    uint64_t left = Remaining();
    if (n > left) {
      // Read what is there to give the same outcome as a short read.
      out.resize(size_t(left));
      if (auto err = ReadFull(out.data(), out.size()); err && !Is(err, ErrEOF)) return err;
      // A file that grew meanwhile still counts as cut short.
      return left == 0 ? ErrEOF : ErrUnexpectedEOF;
    }
    out.resize(size_t(n));
    return ReadFull(out.data(), out.size());
  }

  void Skip1() {
    uint8_t b;
    (void)!::read(fd_, &b, 1);
  }

  // Reads the body of a data chunk that declares n bytes. When the file
  // ends before them, or holds bytes after them that are not a walk of
  // whole chunks to its end, the audio runs to the end of the file instead
  // (whole frames of `frame` bytes only) and the result is true: nothing
  // follows. Otherwise the declared body is read, the read position is
  // past it and its pad byte, and the result is false.
  base::Result<bool> ReadAudio(std::vector<uint8_t>& out, uint64_t n, uint64_t frame) {
    out.clear();
    const off_t start = ::lseek(fd_, 0, SEEK_CUR);
    const uint64_t left = Remaining();
    if (start < 0) return base::PathError("seek", path_, errno);
    const uint64_t after = uint64_t(start) + n + (n % 2);
    const uint64_t size = uint64_t(start) + left;
    const bool toEnd = n > left || (after < size && !chunksUpTo(after, size));
    uint64_t take = toEnd ? left : n;
    if (toEnd && frame > 0) take -= take % frame;
    out.resize(size_t(take));
    if (auto err = ReadFull(out.data(), out.size()); err && !Is(err, ErrEOF)) return err;
    if (toEnd) return true;
    if (n % 2 == 1) Skip1();
    return false;
  }

 private:
  // Whether the bytes from `from` to `size` are chunks with printable
  // identifiers, each body inside the file (a missing final pad byte is
  // allowed), ending exactly at `size`.
  bool chunksUpTo(uint64_t from, uint64_t size) {
    uint64_t at = from;
    while (at < size) {
      uint8_t ch[8];
      if (size - at < sizeof ch || ::pread(fd_, ch, sizeof ch, off_t(at)) != ssize_t(sizeof ch)) return false;
      for (int i = 0; i < 4; i++) {
        if (ch[i] < 0x20 || ch[i] > 0x7e) return false;
      }
      const uint64_t len = le32(ch + 4);
      at += sizeof ch;
      if (len > size - at) return false;
      at += len;
      if (len % 2 == 1 && at < size) at++;
    }
    return at == size;
  }

  int fd_;
  std::string path_;
};

}  // namespace

base::Result<WavData> ReadPCM(const std::string& path) {
  // Opened without waiting: a FIFO in a track's place would otherwise hold
  // the job until something writes to it.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return base::Errorf("wav: {}", base::PathError("open", path, errno));
  File f(fd, path);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::Errorf("wav: {}", base::PathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return base::Errorf("wav: {}: не обычный файл", path);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);

  uint8_t hdr[12];
  if (auto err = f.ReadFull(hdr, sizeof hdr)) return base::Errorf("wav заголовок: {}", err);
  const bool rf64 = std::memcmp(hdr, "RF64", 4) == 0;
  if ((!rf64 && std::memcmp(hdr, "RIFF", 4) != 0) || std::memcmp(hdr + 8, "WAVE", 4) != 0) {
    return base::Error::New("wav: не RIFF/WAVE");
  }

  Large large;
  bool fmtSeen = false, dataSeen = false;
  int format = 0, channels = 0, bits = 0, rate = 0;
  PCM result;
  std::vector<uint8_t> body;
  for (;;) {
    uint8_t ch[8];
    if (auto err = f.ReadFull(ch, sizeof ch)) {
      if (Is(err, ErrEOF) && fmtSeen && dataSeen) break;
      return base::Errorf("wav chunk: {}", err);
    }
    std::string id(reinterpret_cast<const char*>(ch), 4);
    const uint64_t len = large.length(id, le32(ch + 4));
    const bool isData = id == "data" && fmtSeen;
    bool last = false;
    if (isData) {
      // The recorder's track: its header may lag behind the audio on disk
      // (it is refreshed every few seconds), or, after a power loss, run
      // ahead of it. Either way the audio is what the file holds.
      auto end = f.ReadAudio(body, len, frameBytes(channels, bits));
      if (!end) return base::Errorf("wav {}: {}", base::Quote(id), end.error());
      last = *end;
    } else {
      if (auto err = f.ReadBody(body, len)) return base::Errorf("wav {}: {}", base::Quote(id), err);
      if (len % 2 == 1) f.Skip1();
    }

    if (rf64 && id == "ds64") large.read(body);
    if (id == "fmt ") {
      if (body.size() < 16) return base::Error::New("wav fmt слишком короткий");
      format = le16(&body[0]);
      channels = le16(&body[2]);
      rate = int(le32(&body[4]));
      bits = le16(&body[14]);
      fmtSeen = true;
    } else if (id == "data") {
      if (!fmtSeen) return base::Error::New("wav: data до fmt");
      auto pcm = decodePCM(body, format, channels, bits);
      if (!pcm) return pcm.error();
      result = std::move(*pcm);
      dataSeen = true;
    }
    if (last) break;
  }
  return WavData{std::move(result), rate};
}

base::Result<PCM> readWAV(const std::string& path) {
  auto w = TRY(ReadPCM(path));
  if (w.rate != sampleRate) {
    return base::Error::New(fmt::format("wav: {} Гц, нужен {}", w.rate, sampleRate));
  }
  return std::move(w.samples);
}

base::Result<PCM> decodePCM(std::span<const uint8_t> data, int format, int channels, int bits) {
  if (channels != 1 && channels != 2) {
    return base::Error::New(fmt::format("wav: {} канала, нужны 1 или 2", channels));
  }
  PCM out;
  if (format == 1 && bits == 16) {
    if (data.size() % 2 != 0) return base::Error::New("wav: обрезанный int16");
    out.resize(data.size() / 2);
    for (size_t i = 0; i < out.size(); i++) {
      out[i] = float(int16_t(le16(&data[2 * i]))) * (1.0f / 32768.0f);
    }
  } else if (format == 3 && bits == 32) {
    if (data.size() % 4 != 0) return base::Error::New("wav: обрезанный float32");
    out.resize(data.size() / 4);
    for (size_t i = 0; i < out.size(); i++) {
      uint32_t u = le32(&data[4 * i]);
      std::memcpy(&out[i], &u, 4);
    }
  } else {
    return base::Error::New(fmt::format(
        "wav: format={} bits={}, нужны PCM int16 или IEEE float32", format, bits));
  }
  if (channels == 2) return downmix(out);
  return out;
}

PCM downmix(std::span<const float> interleaved) {
  PCM mono(interleaved.size() / 2);
  for (size_t i = 0; i < mono.size(); i++) {
    mono[i] = (interleaved[2 * i] + interleaved[2 * i + 1]) * 0.5f;
  }
  return mono;
}

double seconds(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  int64_t whole = ns / 1000000000;
  int64_t rem = ns % 1000000000;
  return double(whole) + double(rem) / 1e9;
}

std::pair<size_t, size_t> sliceBounds(size_t n, std::chrono::nanoseconds start, std::chrono::nanoseconds end) {
  double a = double(sampleRate) * seconds(start);
  double b = seconds(end) * double(sampleRate);
  // Clamp in double before converting so that far-away positions cannot
  // overflow the integer conversion.
  int64_t size = int64_t(n);
  int64_t first = a <= 0 ? 0 : (a >= double(size) ? size : int64_t(a));
  int64_t last = b >= double(size) ? size : (b <= 0 ? 0 : int64_t(b));
  if (first >= last) return {0, 0};
  return {size_t(first), size_t(last - first)};
}

std::span<const float> slicePCM(std::span<const float> pcm, std::chrono::nanoseconds start,
                                std::chrono::nanoseconds end) {
  auto [first, count] = sliceBounds(pcm.size(), start, end);
  if (count == 0) return {};
  return pcm.subspan(first, count);
}

}  // namespace asr

#include "asr/wav.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace asr {

const base::Error ErrEOF = base::Error::Sentinel("EOF");
const base::Error ErrUnexpectedEOF = base::Error::Sentinel("unexpected EOF");

namespace {

uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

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

 private:
  int fd_;
  std::string path_;
};

}  // namespace

base::Result<WavData> ReadPCM(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Errorf("wav: {}", base::PathError("open", path, errno));
  File f(fd, path);

  uint8_t hdr[12];
  if (auto err = f.ReadFull(hdr, sizeof hdr)) return base::Errorf("wav заголовок: {}", err);
  if (std::memcmp(hdr, "RIFF", 4) != 0 || std::memcmp(hdr + 8, "WAVE", 4) != 0) {
    return base::Error::New("wav: не RIFF/WAVE");
  }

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
    uint32_t len = le32(ch + 4);
    if (auto err = f.ReadBody(body, len)) return base::Errorf("wav {}: {}", id, err);
    if (len % 2 == 1) f.Skip1();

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

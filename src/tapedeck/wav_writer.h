// Track files: a crash-tolerant WAV writer.
//
// The header is always 76 bytes and audio always starts at offset 76, so a
// file can grow past 4 GiB without moving its data: a "ds64" chunk is written
// from the start and is simply skipped by readers while the file is small;
// once the RIFF size no longer fits in 32 bits the header switches to the
// RF64 form and the true sizes are read from "ds64".
//
// Frames are appended with positioned writes; the header is rewritten and
// the file flushed to stable storage at every Flush and at Close. After a
// crash, a reader that trusts the header sees the audio up to the last Flush.
//
// Any thread may call any operation. A Flush waiting for the disk does not
// hold up WriteFrame: the header it wrote describes only audio already
// appended, and frames appended meanwhile are simply not described yet.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/result.h"
#include "tapedeck/source.h"

namespace tapedeck {

// What the capture session writes a track through.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual base::Error Close() = 0;
  virtual base::Error Flush() = 0;
  virtual base::Error WriteFrame(const Frame& frame) = 0;
};

using WriterFactory =
    std::function<base::Result<std::unique_ptr<Writer>>(const std::string& path, const Format& f)>;

namespace wav {

inline constexpr int64_t HeaderSize = 76;
inline constexpr int64_t DataSizeOff = 72;
inline constexpr int64_t riffSizeOff = 4;
inline constexpr int64_t ds64BodyOff = 20;
inline constexpr uint64_t maxUint32Val = 4294967295u;
inline constexpr uint16_t wavFormatPCM = 1;
inline constexpr uint16_t wavFormatIEEE = 3;

// Accepts 16-bit integer, 32-bit integer and 32-bit float, 1 to 8 channels.
// Every refusal wraps ErrUnsupportedFormat.
base::Error validateFormat(const Format& f);

// The header describing `dataBytes` bytes of audio in format f.
std::string encodeHeader(const Format& f, int64_t dataBytes);

class FileWriter final : public Writer {
 public:
  ~FileWriter() override;
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  // Appends frame.Data at the end of the audio. The header lags until the
  // next Flush or Close.
  base::Error WriteFrame(const Frame& frame) override;
  // Rewrites the header with the current sizes and syncs the file.
  base::Error Flush() override;
  // Once: rewrites the header, syncs and closes, reporting every failure.
  // Later calls do nothing.
  base::Error Close() override;

  int64_t BytesWritten() const;

 private:
  friend base::Result<std::unique_ptr<FileWriter>> createAt(const std::string&, const Format&,
                                                            int64_t);
  FileWriter(int fd, Format f, int64_t bytes) : fd_(fd), format_(f), bytesWritten_(bytes) {}
  base::Error writeHeaderLocked();

  // syncMu_ is held across a storage flush and keeps Close from closing
  // the file under it; mu_ guards the fields and is never held while the
  // disk syncs on behalf of Flush. Order: syncMu_ before mu_.
  std::mutex syncMu_;
  mutable std::mutex mu_;
  int fd_;
  const Format format_;
  int64_t bytesWritten_;
  bool closed_ = false;
};

// Validates f, creates or truncates the file (0666 before the umask), writes
// a header with zero sizes and syncs it. A failure leaves no file behind.
base::Result<std::unique_ptr<Writer>> Create(const std::string& path, const Format& f);

// Create, but the writer believes `bytesWritten` bytes of audio are already
// there; with a sparse file this reaches the 4 GiB boundary without writing
// 4 GiB. For tests of the large form.
base::Result<std::unique_ptr<FileWriter>> createAt(const std::string& path, const Format& f,
                                                   int64_t bytesWritten);

}  // namespace wav
}  // namespace tapedeck

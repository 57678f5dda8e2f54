// Reading an audio or video file made elsewhere, through FFmpeg's
// libraries: the container is recognised by its content, the first audio
// stream is decoded packet by packet and resampled to 16 kHz, and the
// samples go to the caller as they come. Memory stays bounded whatever the
// file's length: one packet and one resampled block at a time.
//
// A Decoder belongs to one thread at a time. Errors carry the cause in
// words for the user; the refusals wrap the sentinels below so that the
// HTTP interface can choose its status.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/timefmt.h"

namespace media {

// The file has no bytes at all.
extern const base::Error ErrEmpty;      // "файл пустой"
// No container or stream format recognises the bytes.
extern const base::Error ErrNotMedia;   // "не похоже на аудио или видео: формат не распознан"
// A container without an audio stream (a picture, a silent video).
extern const base::Error ErrNoAudio;    // "в файле нет звуковой дорожки"
// The audio stream's codec has no decoder here.
extern const base::Error ErrCodec;      // "кодек звука не поддерживается"
// An audio stream from which not one sample decodes.
extern const base::Error ErrNoSound;    // "звук файла не раскодировался: файл повреждён или обрезан"

// The rate every track of a meeting has.
inline constexpr int kRate = 16000;

// What the file says about itself.
struct Info {
  std::string container;  // FFmpeg's short name, e.g. "mov,mp4,m4a,3gp,3g2,mj2"
  std::string codec;      // of the audio stream, e.g. "aac"
  int channels = 0;
  int sampleRate = 0;
  double durationSeconds = 0;  // as the container announces it; 0 when unknown
  // The recording's own time, from a "creation_time" tag of the file or
  // of its audio stream.
  std::optional<base::SysTime> created;
};

// What a whole run decoded.
struct Outcome {
  int64_t frames = 0;  // at kRate
  // The file ended before its announced length, or its data broke off:
  // what decoded is kept and this says where it stopped.
  std::optional<std::string> cutOff;
};

// One block of samples at kRate: float, interleaved, `channels` per frame.
using Sink = std::function<base::Error(std::span<const float> samples, int channels)>;
// How far the run has come through the file, 0..1.
using Progress = std::function<void(double fraction)>;

class Decoder {
 public:
  // Opens the file, recognises its format by content (never by the name)
  // and picks its first audio stream; the file's own metadata fills Info.
  // Errors wrap ErrEmpty, ErrNotMedia, ErrNoAudio or ErrCodec, or are the
  // system's when the file cannot be opened.
  static base::Result<std::unique_ptr<Decoder>> Open(const std::string& path);
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  const Info& info() const;

  // Decodes the whole stream into `sink`, once. `channels` 1 mixes every
  // channel of the source into one; 2 gives its left and right (a mono
  // source then has the same samples on both). Stops with the context's
  // error when it ends, with the sink's first error, or with ErrNoSound
  // when nothing at all decoded.
  base::Result<Outcome> Decode(const base::Context& ctx, int channels, const Sink& sink,
                               const Progress& progress = {});

 private:
  struct State;
  explicit Decoder(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

}  // namespace media

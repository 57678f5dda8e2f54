/*
 * Reads the microphone for dictation into 16 kHz mono float samples. Each recording wraps the
 * device in dictationChain, starts it through startChecked and reads frames until the stream ends.
 * recordPCM gathers the frames in MonoPieces and joins them once at the end. recordPCMChunked
 * hands each block to the detector and passes finished phrases on as they come. In both, `closing`
 * closes the chain on every exit, and the source's error is read only after the stream ends, so it
 * is returned with the samples gathered up to that point.
 */
#include "record/dictation.h"

#include <algorithm>
#include <cstring>

#include "base/log.h"
#include "base/notifier.h"
#include "record/capture.h"
#include "record/watchdog.h"
#include "tapedeck/pulse/capture.h"
#include "tapedeck/resample.h"

namespace record {

namespace {

std::shared_ptr<tapedeck::pulse::MicSource> pulseMic(const std::string& micOverride) {
  return tapedeck::pulse::MicSource::New({.Device = micOverride, .backend = nullptr});
}

// Closes the source on every way out.
class closing {
 public:
  explicit closing(std::shared_ptr<tapedeck::Source> s) : s_(std::move(s)) {}
  // Errors from Close are ignored, because the error that reaches the caller comes from Start or
  // Err.
  ~closing() { (void)s_->Close(); }

 private:
  std::shared_ptr<tapedeck::Source> s_;
};

// Starts the chain and checks that its samples can be read; the error text
// is the caller's.
base::Error startChecked(const base::Context& ctx, tapedeck::Source& src, std::string_view prefix) {
  if (base::Error err = src.Start(ctx)) return base::Errorf("{}: старт микрофона: {}", prefix, err);
  // The format is read after Start because the device's format is known only once it runs.
  const tapedeck::Format fmt = src.Format();
  if (fmt.Channels < 1) {
    return base::Errorf("{}: неподдержанный формат микрофона: {} каналов", prefix, fmt.Channels);
  }
  if (!monoConvertible(fmt)) {
    return base::Errorf("{}: неподдержанный формат микрофона: {} бит, float={}", prefix, fmt.BitsPerSample,
                        fmt.Float);
  }
  return {};
}

}  // namespace

bool monoConvertible(const tapedeck::Format& fmt) {
  // These are the only formats appendMono can read: 16-bit integer or 32-bit float, with at least
  // one channel.
  return fmt.Channels >= 1 && ((fmt.BitsPerSample == 16 && !fmt.Float) || (fmt.BitsPerSample == 32 && fmt.Float));
}

void appendMono(const tapedeck::Frame& f, const tapedeck::Format& fmt, std::vector<float>& out) {
  const size_t channels = static_cast<size_t>(fmt.Channels);
  const size_t width = fmt.Float ? 4 : 2;
  // Integer division drops a ragged tail: with 2 channels of 16-bit samples, 10 bytes give 2
  // frames and the last 2 bytes are not read.
  const size_t frames = f.Data.size() / (width * channels);
  const uint8_t* p = f.Data.data();
  // No reserve here: an exact one per block would copy everything gathered
  // so far on every block; push_back grows the vector geometrically.
  for (size_t i = 0; i < frames; ++i) {
    float sum = 0;
    for (size_t c = 0; c < channels; ++c, p += width) {
      if (fmt.Float) {
        float v;
        std::memcpy(&v, p, 4);
        sum += v;
      } else {
        int16_t v;
        std::memcpy(&v, p, 2);
        // Dividing by 32768 maps -32768 to -1.0 and 32767 to just under 1.0.
        sum += static_cast<float>(v) / 32768.0f;
      }
    }
    // The channels are averaged, so a stereo frame (0.5, -0.5) becomes 0.0.
    out.push_back(channels == 1 ? sum : sum / static_cast<float>(channels));
  }
}

std::shared_ptr<tapedeck::Source> dictationChain(std::shared_ptr<tapedeck::Source> device) {
  // The device's rate is known only once it runs: at 16 kHz already the
  // resampler passes the samples through.
  return NewWatchdog(tapedeck::NewResamplingSource(std::move(device), kTargetRate), DefaultThreshold);
}

void MonoPieces::Append(const tapedeck::Frame& f, const tapedeck::Format& fmt) {
  // This is the same frame count appendMono computes, so it equals the number of samples the block
  // will add.
  const size_t frames = f.Data.size() / (static_cast<size_t>(fmt.Channels) * (fmt.Float ? 4 : 2));
  // A new piece starts when the last one cannot take the whole block without reallocating.
  // Example: 262100 of 262144 used and 100 frames arriving leaves only 44 free, so a new piece is
  // made. A block larger than kPieceSamples gets a piece of its own size.
  if (pieces_.empty() || pieces_.back().capacity() - pieces_.back().size() < frames) {
    pieces_.emplace_back();
    pieces_.back().reserve(std::max(kPieceSamples, frames));
  }
  const size_t before = pieces_.back().size();
  appendMono(f, fmt, pieces_.back());
  // The total grows by what appendMono actually appended.
  size_ += pieces_.back().size() - before;
}

std::vector<float> MonoPieces::Join() && {
  // A single piece is moved out without any copy.
  if (pieces_.size() == 1) return std::move(pieces_.front());
  std::vector<float> out;
  out.reserve(size_);
  for (const auto& p : pieces_) out.insert(out.end(), p.begin(), p.end());
  pieces_.clear();
  return out;
}

MicRecording recordPCM(const base::Context& ctx, std::shared_ptr<tapedeck::Source> src, std::string_view prefix) {
  closing close(src);
  if (base::Error err = startChecked(ctx, *src, prefix)) return {{}, err};
  const tapedeck::Format fmt = src->Format();
  MicRecording rec;
  MonoPieces pieces;
  auto frames = src->Frames();
  tapedeck::Frame f;
  // The stream ends when ctx does, or when the watchdog sees a stall.
  while (frames->Take(f) == base::TakeStatus::kOk) pieces.Append(f, fmt);
  rec.samples = std::move(pieces).Join();
  // Err is read after the stream ends, and the samples are kept alongside the error.
  if (base::Error err = src->Err()) rec.err = base::Errorf("{}: микрофон: {}", prefix, err);
  return rec;
}

MicRecording recordPCMChunked(const base::Context& ctx, std::shared_ptr<tapedeck::Source> src,
                              std::chrono::nanoseconds maxChunk, vad::Detector& segmenter,
                              const std::function<void(std::vector<float>)>& onChunk,
                              const std::function<void(bool)>& onSpeaking) {
  // Reset clears any state left in a detector that is reused between recordings.
  segmenter.Reset();
  closing close(src);
  if (base::Error err = startChecked(ctx, *src, "автодиктант")) return {{}, err};
  const tapedeck::Format fmt = src->Format();
  auto frames = src->Frames();
  auto lastChunk = base::Clock::now();
  tapedeck::Frame f;
  std::vector<float> mono;
  while (frames->Take(f) == base::TakeStatus::kOk) {
    // One buffer is reused for every block; it is cleared so each Feed sees only the current
    // block.
    mono.clear();
    appendMono(f, fmt, mono);
    for (auto& chunk : segmenter.Feed(mono)) {
      onChunk(std::move(chunk));
      lastChunk = base::Clock::now();
    }
    if (onSpeaking) onSpeaking(segmenter.Speaking());
    // A maxChunk of zero or less turns off the forced cut. With 30 s, a phrase that has not ended
    // 30 s after the last chunk is flushed and sent to onChunk.
    if (maxChunk > std::chrono::nanoseconds::zero() && base::Clock::now() - lastChunk > maxChunk) {
      for (auto& chunk : segmenter.Flush()) onChunk(std::move(chunk));
      lastChunk = base::Clock::now();
    }
  }
  // Also after a failure: what was said before it is still the user's.
  MicRecording rec;
  // The flushed pieces are joined into one buffer, and this runs even when the loop ended on a
  // failure.
  for (const auto& chunk : segmenter.Flush()) rec.samples.insert(rec.samples.end(), chunk.begin(), chunk.end());
  if (base::Error err = src->Err()) rec.err = base::Errorf("автодиктант: микрофон: {}", err);
  return rec;
}

namespace {

// Blocks the device had to discard because nobody read them in time: the
// recording has holes there.
void logDrops(const tapedeck::pulse::MicSource& mic, std::string_view prefix) {
  // A drop count of zero writes nothing to the log.
  if (int64_t n = mic.Drops()) base::Logf("{}: микрофон: потеряно блоков: {} (чтение не поспевало)", prefix, n);
}

}  // namespace

MicRecording RecordMicPCM(const base::Context& ctx, const std::string& micOverride) {
  auto mic = pulseMic(micOverride);
  MicRecording rec = recordPCM(ctx, dictationChain(mic), "диктовка");
  // Drops is read from the device itself after recordPCM has closed the chain; `mic` keeps that
  // device alive for this call.
  logDrops(*mic, "диктовка");
  return rec;
}

MicRecording RecordMicPCMChunked(const base::Context& ctx, const std::string& micOverride,
                                 std::chrono::nanoseconds maxChunk, vad::Detector& segmenter,
                                 const std::function<void(std::vector<float>)>& onChunk,
                                 const std::function<void(bool)>& onSpeaking) {
  auto mic = pulseMic(micOverride);
  MicRecording rec = recordPCMChunked(ctx, dictationChain(mic), maxChunk, segmenter, onChunk, onSpeaking);
  logDrops(*mic, "автодиктант");
  return rec;
}

}  // namespace record

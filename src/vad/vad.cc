/*
 * Cuts an input stream into fixed 512-sample windows for the toolkit's voice detector and collects
 * the phrases it finishes. Open loads the library, binds its functions and checks the model, then
 * creates the detector inside one shared state. It returns a Detector whose operations are lambdas
 * that all hold that same state. Feed carries any leftover samples between calls, and Flush pads
 * them and ends the stream. Close destroys the detector and releases the library, after which
 * every operation finds a null detector and does nothing.
 */
#include "vad/vad.h"

#include <algorithm>
#include <memory>

#include "base/log.h"
#include "vad/model_check.h"
#include "vad/vad_lib.h"

namespace vad {

namespace {

// The toolkit keeps up to this much audio of an unfinished phrase.
constexpr float bufferSeconds = 60.0f;

// Shared by every lambda of one Detector and all its copies, it lives until the last copy is gone;
// the destructor then closes it.
struct state {
  platform::SherpaLib handle;
  vadFuncs fn;
  const toolkit::VoiceActivityDetector* vad = nullptr;
  Samples pending;  // fewer than windowSize samples after every Feed

  ~state() { close(); }

  void close() {
    // The pointer is cleared before destroy runs, so a second close skips it and later calls see a
    // null detector.
    if (vad) fn.destroy(std::exchange(vad, nullptr));
    handle.Close();
  }

  void accept(const float* window) {
    fn.acceptWaveform(vad, window, int32_t(windowSize));
  }

  // Moves the finished phrases out of the toolkit's memory.
  void drain(std::vector<Samples>& out) {
    while (!fn.empty(vad)) {
      const toolkit::SpeechSegment* seg = fn.front(vad);
      // A null front stops the loop instead of popping a segment that was never destroyed.
      if (!seg) break;
      // The samples are copied out before the segment is destroyed; an empty segment is still
      // destroyed and popped but yields no phrase.
      if (seg->samples && seg->n > 0) out.emplace_back(seg->samples, seg->samples + seg->n);
      fn.destroySegment(seg);
      fn.pop(vad);
    }
  }

  std::vector<Samples> feed(std::span<const float> in) {
    std::vector<Samples> out;
    if (!vad) return out;
    size_t i = 0;
    if (!pending.empty()) {
      // Only enough samples to complete the window are taken: with 300 pending and 1000 incoming,
      // i is 212, the window is sent, the loop sends 212..723 and 276 samples stay pending.
      i = std::min(windowSize - pending.size(), in.size());
      pending.insert(pending.end(), in.begin(), in.begin() + i);
      // The input was too short to complete a window, so nothing is sent and it all waits in
      // pending.
      if (pending.size() < windowSize) return out;
      accept(pending.data());
      pending.clear();
      drain(out);
    }
    // Whole windows go to the toolkit straight from the caller's buffer.
    for (; in.size() - i >= windowSize; i += windowSize) {
      accept(in.data() + i);
      drain(out);
    }
    // Holds the last 0 to 511 samples for the next Feed or Flush.
    pending.assign(in.begin() + i, in.end());
    return out;
  }

  std::vector<Samples> flush() {
    std::vector<Samples> out;
    if (!vad) return out;
    if (!pending.empty()) {
      // With 100 pending samples, the window holds those 100 followed by 412 zeros.
      Samples window(windowSize, 0.0f);  // the tail is padded with silence
      std::copy(pending.begin(), pending.end(), window.begin());
      pending.clear();
      accept(window.data());
    }
    // The toolkit flush runs after the padded window so that an open phrase is emitted as well.
    fn.flush(vad);
    drain(out);
    return out;
  }

  void reset() {
    pending.clear();
    if (!vad) return;
    // Clear drops phrases that are queued but not yet drained, and reset then clears the
    // detector's own state.
    fn.clear(vad);
    fn.reset(vad);
  }

  bool speaking() const { return vad && fn.detected(vad) != 0; }
};

}  // namespace

void Detector::Reset() {
  if (ops_.reset) ops_.reset();
}

std::vector<Samples> Detector::Feed(std::span<const float> samples) {
  return ops_.feed ? ops_.feed(samples) : std::vector<Samples>{};
}

std::vector<Samples> Detector::Flush() {
  return ops_.flush ? ops_.flush() : std::vector<Samples>{};
}

bool Detector::Speaking() const { return ops_.speaking && ops_.speaking(); }

void Detector::Close() {
  if (ops_.close) ops_.close();
}

base::Result<Detector> Open(const std::string& libDir, const std::string& modelPath,
                            std::chrono::nanoseconds chunkSilence) {
  // If any step below fails, the state is released on return and its destructor closes the library
  // that was already opened.
  auto st = std::make_shared<state>();
  auto lib = openLibrary(libDir);
  if (!lib) return lib.error();
  st->handle = std::move(*lib);
  auto fn = resolveVadFuncs(st->handle);
  if (!fn) return fn.error();
  st->fn = *fn;

  auto failed = [&](base::Error cause) {
    return base::Error::Wrap(fmt::format("vad: детектор не создался (модель {})", modelPath), {std::move(cause)});
  };
  // The toolkit ends the whole process on a model it cannot use rather than
  // failing the call, so only a model that passes the check is handed over.
  if (auto e = checkModel(modelPath)) {
    base::Logf("vad: модель {} отклонена: {}", modelPath, e);
    return failed(e);
  }

  toolkit::VadModelConfig cfg{};
  cfg.silero_vad.model = modelPath.c_str();
  cfg.silero_vad.threshold = 0.5f;
  // The pause goes to the toolkit in seconds, so 500 ms becomes 0.5.
  cfg.silero_vad.min_silence_duration = std::chrono::duration<float>(chunkSilence).count();
  cfg.silero_vad.min_speech_duration = 0.25f;
  cfg.silero_vad.window_size = int32_t(windowSize);
  cfg.silero_vad.max_speech_duration = 20.0f;
  cfg.sample_rate = sampleRate;
  cfg.num_threads = 1;
  cfg.provider = "cpu";
  st->vad = st->fn.create(&cfg, bufferSeconds);
  if (!st->vad) return failed({});

  // Each lambda captures st by value, which keeps the state alive for as long as any copy of the
  // Detector exists.
  return Detector(Detector::Ops{
      .reset = [st] { st->reset(); },
      .feed = [st](std::span<const float> s) { return st->feed(s); },
      .flush = [st] { return st->flush(); },
      .close = [st] { st->close(); },
      .speaking = [st] { return st->speaking(); },
  });
}

}  // namespace vad

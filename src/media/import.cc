/*
 * Turns an opened Decoder into a meeting folder: WriteMeeting checks the layout against the file,
 * creates one WAV writer per track, and lets the decoder push 16 kHz blocks into a sink that
 * copies one source channel into each track. After decoding, every writer is closed and the
 * manifest is built from the frame count that decoded, so its end time and duration follow the
 * audio rather than the container's announced length. HumanNameFromFile and RecordingTime supply
 * the name and start time that callers pass to WriteMeeting.
 */
#include "media/import.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <optional>
#include <vector>

#include "base/files.h"
#include "journal/names.h"
#include "tapedeck/source.h"
#include "tapedeck/wav_writer.h"

namespace media {

// CheckLayout wraps this sentinel with the file's channel count, so callers test for it with
// base::Is rather than by message.
const base::Error ErrNotStereo = base::Error::Sentinel("раздельные стороны (layout=split) нужны из стереофайла");

namespace {

// Track headers are brought up to the audio this often (in audio), so that
// a crash during a long import leaves readable tracks.
constexpr int64_t kFlushFrames = int64_t(kRate) * 60;

// Both formats are 16 kHz mono; them is 32-bit float and me is 16-bit integer, which is why
// Track::Write has a float path and a clamped integer path.
const tapedeck::Format kThem{kRate, 1, 32, true};
const tapedeck::Format kMe{kRate, 1, 16, false};

// One output file of the meeting; `block` is kept between calls so its buffer is reused rather
// than allocated for every decoded block.
struct Track {
  std::string label, file;
  tapedeck::Format format;
  std::unique_ptr<tapedeck::Writer> writer;
  int64_t frames = 0;
  int64_t sinceFlush = 0;
  tapedeck::Frame block;

  // Picks one channel out of an interleaved block: `stride` is the channels per frame, so 2048
  // floats at stride 2 give 1024 frames of channel 0 or 1. The float path writes 4 bytes a frame
  // and the integer path 2, matching the mono formats above.
  base::Error Write(std::span<const float> samples, int stride, int channel) {
    const size_t n = samples.size() / size_t(stride);
    const size_t bytes = n * size_t(format.BlockAlign());
    block.Data.resize(bytes);
    block.NumFrames = int64_t(n);
    uint8_t* p = block.Data.data();
    for (size_t i = 0; i < n; ++i) {
      float v = samples[i * size_t(stride) + size_t(channel)];
      if (format.Float) {
        std::memcpy(p + i * 4, &v, 4);
      } else {
        // Only the integer track clamps, because float samples past ±1 would otherwise wrap in
        // int16; 0.5 gives lrint(16383.5) = 16384, and -1.0 gives -32767, stored little-endian as
        // 0x01 then 0x80.
        v = std::clamp(v, -1.0f, 1.0f);
        auto s = static_cast<int16_t>(std::lrint(v * 32767.0f));
        p[i * 2] = uint8_t(uint16_t(s) & 0xff);
        p[i * 2 + 1] = uint8_t(uint16_t(s) >> 8);
      }
    }
    // Frames are counted only after the writer accepts them, so the manifest's frames_written
    // matches what reached the file.
    if (base::Error err = writer->WriteFrame(block)) return err;
    frames += int64_t(n);
    sinceFlush += int64_t(n);
    // The counter resets before Flush; a failed Flush is returned as the sink's error and so ends
    // the decode.
    if (sinceFlush >= kFlushFrames) {
      sinceFlush = 0;
      return writer->Flush();
    }
    return {};
  }
};

}  // namespace

base::Error CheckLayout(const Info& info, Layout layout) {
  if (layout == Layout::kSplit && info.channels < 2) {
    return base::Errorf("{}, а в этом файле {} канал", ErrNotStereo, info.channels);
  }
  return {};
}

std::string HumanNameFromFile(std::string_view fileName) {
  std::string_view base = fileName;
  // Both separators count, so "dir/sub\\call.final.mp3" keeps "call.final.mp3" before the
  // extension is cut.
  if (size_t slash = base.find_last_of("/\\"); slash != std::string_view::npos) base.remove_prefix(slash + 1);
  // ".m4a" alone is a name, not an extension.
  if (size_t dot = base.rfind('.'); dot != std::string_view::npos && dot > 0) base = base.substr(0, dot);
  return journal::ClampHumanName(base);
}

base::SysTime RecordingTime(const Info& info, base::SysTime modified) {
  return info.created.value_or(modified);
}

base::Result<journal::Manifest> WriteMeeting(const base::Context& ctx, Decoder& dec, const std::string& dir,
                                             const std::string& name, base::SysTime start, Layout layout,
                                             std::string_view humanName, const Progress& progress) {
  // The layout is refused before any file is created, so a mono file asked to split leaves the
  // folder empty.
  TRY(CheckLayout(dec.info(), layout));
  std::vector<Track> tracks;
  // Putting me first makes each track's index equal to its source channel in split: me reads
  // channel 0 (left), them channel 1 (right); in mixed, them alone reads channel 0 at stride 1.
  if (layout == Layout::kSplit) tracks.push_back(Track{.label = "me", .file = "me.wav", .format = kMe, .writer = {}, .block = {}});
  tracks.push_back(Track{.label = "them", .file = "them.wav", .format = kThem, .writer = {}, .block = {}});
  for (Track& t : tracks) {
    t.writer = TRY(tapedeck::wav::Create(base::JoinPath({dir, t.file}), t.format));
  }
  const int channels = layout == Layout::kSplit ? 2 : 1;
  auto run = dec.Decode(
      ctx, channels,
      [&](std::span<const float> samples, int stride) -> base::Error {
        for (size_t i = 0; i < tracks.size(); ++i) {
          // Split: left is me (track 0), right is them (track 1).
          if (base::Error err = tracks[i].Write(samples, stride, int(i))) return err;
        }
        return {};
      },
      progress);
  // Every writer is closed even after a failed decode so the headers cover what was written; a
  // decode error then wins over close errors, which are joined only when decoding succeeded.
  std::vector<base::Error> closeErrs;
  for (Track& t : tracks) {
    if (base::Error err = t.writer->Close()) closeErrs.push_back(err);
  }
  if (!run.ok()) return run.error();
  if (!closeErrs.empty()) return base::Join(std::move(closeErrs));

  const int64_t frames = run->frames;
  // The length comes from decoded frames at kRate, e.g. 64000 frames give 4.0 s, so ended_at is
  // start plus the real audio rather than the container's claim.
  const auto length = std::chrono::duration_cast<base::SysTime::duration>(
      std::chrono::duration<double>(double(frames) / kRate));
  journal::Manifest m;
  m.sessionId = name;
  m.startedAt = start;
  m.endedAt = start + length;
  m.durationSeconds = journal::DurationSeconds(m.startedAt, m.endedAt);
  for (const Track& t : tracks) {
    journal::TrackManifest tm;
    tm.label = t.label;
    tm.path = t.file;
    tm.format = journal::TrackFormat{t.format.SampleRate, t.format.Channels, t.format.BitsPerSample, t.format.Float};
    tm.startedAt = m.startedAt;
    tm.endedAt = m.endedAt;
    tm.framesWritten = uint64_t(t.frames);
    tm.bytesWritten = uint64_t(t.frames) * uint64_t(t.format.BlockAlign());
    // A cut-off note applies to the whole run, so each track carries the same text.
    if (run->cutOff) tm.error = *run->cutOff;
    m.tracks.push_back(std::move(tm));
  }
  TRY(journal::WriteSessionManifest(dir, m));
  TRY(journal::WriteManifestName(dir, humanName));
  return m;
}

}  // namespace media

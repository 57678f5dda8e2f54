/*
 * Opens an audio or video file with the FFmpeg libraries, picks its first audio stream and records
 * its container, codec, channels, rate, duration and creation time. Decode then reads the file
 * once, feeding packets through the codec and a resampler that outputs interleaved float samples
 * at kRate in one or two channels, and hands each batch to the sink. The resampler is rebuilt
 * whenever a frame's rate, sample format or layout changes, after flushing what it still holds.
 * State owns the AVIO, format and codec contexts and frees them codec first, then format, then
 * AVIO. A read error, or a decoded length more than half a second short of the stream's, is
 * reported as cut off rather than as failure.
 */
#include "media/decode.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <mutex>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/files.h"

namespace media {

// ErrEmpty and ErrNoAudio are returned as they are; the other three start messages that append the
// codec name or the library's reason.
const base::Error ErrEmpty = base::Error::Sentinel("файл пустой");
const base::Error ErrNotMedia = base::Error::Sentinel("не похоже на аудио или видео: формат не распознан");
const base::Error ErrNoAudio = base::Error::Sentinel("в файле нет звуковой дорожки");
const base::Error ErrCodec = base::Error::Sentinel("кодек звука не поддерживается");
const base::Error ErrNoSound = base::Error::Sentinel("звук файла не раскодировался: файл повреждён или обрезан");

namespace {

// A file that stops this much short of its announced length was cut off.
constexpr double kCutOffSlackSeconds = 0.5;

// The zero-filled buffer of the library's maximum message size keeps the result terminated.
std::string avText(int err) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {0};
  av_strerror(err, buf, sizeof buf);
  return buf;
}

// The libraries' own messages would go to the program's standard error,
// one line per damaged packet of a broken file: only real errors pass.
void quietLibraries() {
  // call_once lets concurrent Open calls set the global log level exactly once.
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_level(AV_LOG_FATAL); });
}

// "2024-05-17T14:30:00.000000Z", or the same with a space for the "T" and
// no zone (taken as UTC, as the containers store it).
std::optional<base::SysTime> parseCreated(const char* text) {
  // A null tag value means no creation time.
  if (text == nullptr) return std::nullopt;
  std::string s(text);
  // Index 10 is the separator right after "YYYY-MM-DD".
  if (s.size() > 10 && s[10] == ' ') s[10] = 'T';
  auto t = base::ParseRFC3339(s);
  // A zoneless string fails the first parse; appending Z reads it as UTC.
  if (!t.ok()) t = base::ParseRFC3339(s + "Z");
  if (!t.ok()) return std::nullopt;
  // An unset time in some containers reads as their epoch (1904, 1970).
  if (*t < std::chrono::system_clock::from_time_t(365 * 24 * 3600)) return std::nullopt;
  return *t;
}

// Deleters for unique_ptr; each library free function takes a pointer to the pointer.
struct FormatCloser {
  void operator()(AVFormatContext* f) const { avformat_close_input(&f); }
};
struct CodecCloser {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct SwrCloser {
  void operator()(SwrContext* s) const { swr_free(&s); }
};
struct PacketCloser {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameCloser {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};

}  // namespace

// Destruction order matters. The format context was opened with custom IO and does not close its
// AVIO, so io is closed last, after the contexts that use it.
struct Decoder::State {
  ~State() {
    codec.reset();
    fmt.reset();
    avio_closep(&io);  // a caller's AVIO outlives its format context
  }
  Info info;
  std::string path;
  AVIOContext* io = nullptr;
  std::unique_ptr<AVFormatContext, FormatCloser> fmt;
  std::unique_ptr<AVCodecContext, CodecCloser> codec;
  // Index of the chosen audio stream; stays -1 until Open finds one.
  int stream = -1;
  double streamSeconds = 0;  // the audio stream's own length, else the file's
  // Set by the first Decode, so a second call is refused.
  bool used = false;
};

Decoder::Decoder(std::unique_ptr<State> s) : s_(std::move(s)) {}
Decoder::~Decoder() = default;

const Info& Decoder::info() const { return s_->info; }

// Regular, non-empty files only are handed to the libraries; a directory or an empty file fails
// before any probing.
base::Result<std::unique_ptr<Decoder>> Decoder::Open(const std::string& path) {
  quietLibraries();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return base::PathError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return base::Errorf("{}: {}", path, base::ErrNotRegular);
  if (st.st_size == 0) return ErrEmpty;

  auto s = std::make_unique<State>();
  s->path = path;
  // The format is recognised by the bytes alone: an AVIO opened here and
  // an empty name, so that no demuxer is chosen because of the extension
  // (random bytes named .mp3 would otherwise be "decoded" as noise).
  if (int err = avio_open(&s->io, path.c_str(), AVIO_FLAG_READ); err < 0) {
    return base::Errorf("open {}: {}", path, avText(err));
  }
  AVFormatContext* raw = avformat_alloc_context();
  if (raw == nullptr) return base::Error::New("нет памяти для разбора файла");
  raw->pb = s->io;
  // With this flag, closing the format context leaves pb open; State's destructor closes it.
  raw->flags |= AVFMT_FLAG_CUSTOM_IO;
  // On failure the library frees the context (not the AVIO).
  int err = avformat_open_input(&raw, "", nullptr, nullptr);
  if (err < 0) return base::Errorf("{} ({})", ErrNotMedia, avText(err));
  // From here fmt owns the context, so every early return below frees it.
  s->fmt.reset(raw);
  if ((err = avformat_find_stream_info(raw, nullptr)) < 0) {
    return base::Errorf("{} ({})", ErrNotMedia, avText(err));
  }
  // Only the first audio stream is kept. Every other stream, later audio streams included, is
  // discarded, so the demuxer drops its packets.
  for (unsigned i = 0; i < raw->nb_streams; ++i) {
    AVStream* stream = raw->streams[i];
    if (s->stream < 0 && stream->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
      s->stream = static_cast<int>(i);
    } else {
      stream->discard = AVDISCARD_ALL;
    }
  }
  if (s->stream < 0) return ErrNoAudio;
  AVStream* stream = raw->streams[s->stream];
  const AVCodecParameters* par = stream->codecpar;
  s->info.container = raw->iformat ? raw->iformat->name : "";
  s->info.codec = avcodec_get_name(par->codec_id);
  const AVCodec* dec = avcodec_find_decoder(par->codec_id);
  // Message shape "<ErrCodec>: <codec name><why>", where why is empty or a parenthesised detail.
  auto codecError = [&](std::string_view why) {
    return base::Errorf("{}: {}{}", ErrCodec, s->info.codec, why);
  };
  if (dec == nullptr) return codecError("");
  s->codec.reset(avcodec_alloc_context3(dec));
  if (!s->codec) return codecError(" (нет памяти)");
  if ((err = avcodec_parameters_to_context(s->codec.get(), par)) < 0 ||
      (err = avcodec_open2(s->codec.get(), dec, nullptr)) < 0) {
    return codecError(" (" + avText(err) + ")");
  }
  // Channels and rate come from the opened codec. A zero in either means samples could not be
  // placed, so Open fails.
  s->info.channels = s->codec->ch_layout.nb_channels;
  s->info.sampleRate = s->codec->sample_rate;
  if (s->info.channels <= 0 || s->info.sampleRate <= 0) return codecError(" (неизвестны частота или каналы)");
  // The container duration is in AV_TIME_BASE units (microseconds): 62500000 becomes 62.5 s.
  if (raw->duration != AV_NOPTS_VALUE && raw->duration > 0) {
    s->info.durationSeconds = double(raw->duration) / AV_TIME_BASE;
  }
  // The stream's own duration wins when known. For example, 1000000 ticks at a 1/16000 time base
  // is 62.5 s.
  s->streamSeconds = s->info.durationSeconds;
  if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0) {
    s->streamSeconds = double(stream->duration) * av_q2d(stream->time_base);
  }
  // The container's tag is preferred; the audio stream's tag is the fallback.
  const AVDictionaryEntry* tag = av_dict_get(raw->metadata, "creation_time", nullptr, 0);
  if (tag == nullptr) tag = av_dict_get(stream->metadata, "creation_time", nullptr, 0);
  s->info.created = parseCreated(tag ? tag->value : nullptr);
  return std::unique_ptr<Decoder>(new Decoder(std::move(s)));
}

// Only mono or stereo output is supported. used is set before any work, so even a failed Decode
// cannot be repeated on the same Decoder.
base::Result<Outcome> Decoder::Decode(const base::Context& ctx, int channels, const Sink& sink,
                                      const Progress& progress) {
  if (channels != 1 && channels != 2) return base::Error::New("media: 1 или 2 канала");
  if (s_->used) return base::Error::New("media: файл уже раскодирован");
  s_->used = true;
  AVFormatContext* fmt = s_->fmt.get();
  AVCodecContext* codec = s_->codec.get();

  AVChannelLayout outLayout;
  av_channel_layout_default(&outLayout, channels);
  std::unique_ptr<SwrContext, SwrCloser> swr;
  // What the resampler was set up for; a stream may change mid-way.
  int inRate = 0, inFormat = -1;
  AVChannelLayout inLayout{};
  std::vector<float> out;
  Outcome result;

  // Counts produced frames (samples per channel) and passes produced × channels interleaved floats
  // to the sink.
  auto deliver = [&](int produced) -> base::Error {
    if (produced <= 0) return {};
    result.frames += produced;
    return sink(std::span<const float>(out.data(), size_t(produced) * channels), channels);
  };
  // Converts one decoded frame (null: drains the resampler).
  auto convert = [&](const AVFrame* frame) -> base::Error {
    if (frame != nullptr) {
      AVChannelLayout layout{};
      // A frame with an unspecified or empty layout gets the default layout for its channel count,
      // or for the stream's count if the frame gives none.
      if (frame->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || frame->ch_layout.nb_channels <= 0) {
        av_channel_layout_default(&layout, frame->ch_layout.nb_channels > 0 ? frame->ch_layout.nb_channels
                                                                           : s_->info.channels);
      } else if (av_channel_layout_copy(&layout, &frame->ch_layout) < 0) {
        return base::Error::New("media: нет памяти");
      }
      // Reuse requires an existing resampler and the same rate, format and layout; the first frame
      // always builds one.
      const bool same = swr && frame->sample_rate == inRate && frame->format == inFormat &&
                        av_channel_layout_compare(&layout, &inLayout) == 0;
      if (!same) {
        if (swr) {
          // What the old setting still holds goes out first.
          int n = swr_get_out_samples(swr.get(), 0);
          if (n > 0) {
            out.resize(size_t(n) * channels);
            auto* dst = reinterpret_cast<uint8_t*>(out.data());
            if (base::Error err = deliver(swr_convert(swr.get(), &dst, n, nullptr, 0))) {
              av_channel_layout_uninit(&layout);
              return err;
            }
          }
        }
        SwrContext* made = nullptr;
        int err = swr_alloc_set_opts2(&made, &outLayout, AV_SAMPLE_FMT_FLT, kRate, &layout,
                                      static_cast<AVSampleFormat>(frame->format), frame->sample_rate, 0, nullptr);
        // Reset even on failure, so a partly built context is freed.
        swr.reset(made);
        if (err < 0 || (err = swr_init(swr.get())) < 0) {
          av_channel_layout_uninit(&layout);
          return base::Errorf("{}: {} (пересчёт частоты: {})", ErrCodec, s_->info.codec, avText(err));
        }
        inRate = frame->sample_rate;
        inFormat = frame->format;
        av_channel_layout_uninit(&inLayout);
        // inLayout takes over layout's allocations, which is why layout is not released on this
        // path.
        inLayout = layout;
      } else {
        av_channel_layout_uninit(&layout);
      }
    } else if (!swr) {
      return {};
    }
    const int inSamples = frame ? frame->nb_samples : 0;
    // This gives the most samples the call can produce, and out is sized to hold them. With a null
    // frame, swr_convert flushes what the resampler still buffers.
    int n = swr_get_out_samples(swr.get(), inSamples);
    if (n <= 0) return {};
    out.resize(size_t(n) * channels);
    auto* dst = reinterpret_cast<uint8_t*>(out.data());
    int produced = swr_convert(swr.get(), &dst, n, frame ? const_cast<const uint8_t**>(frame->extended_data) : nullptr,
                               inSamples);
    if (produced < 0) return base::Errorf("media: пересчёт частоты: {}", avText(produced));
    return deliver(produced);
  };

  std::unique_ptr<AVPacket, PacketCloser> pkt(av_packet_alloc());
  std::unique_ptr<AVFrame, FrameCloser> frame(av_frame_alloc());
  if (!pkt || !frame) return base::Error::New("media: нет памяти");
  // Drains what the decoder has ready; a damaged frame is skipped.
  auto receive = [&]() -> base::Error {
    for (;;) {
      int err = avcodec_receive_frame(codec, frame.get());
      if (err == AVERROR(EAGAIN) || err == AVERROR_EOF) return {};
      if (err < 0) {
        if (err == AVERROR_INVALIDDATA) continue;
        return base::Errorf("{} ({})", ErrNoSound, avText(err));
      }
      base::Error e = convert(frame.get());
      av_frame_unref(frame.get());
      if (e) return e;
    }
  };

  // An unknown size (-1) disables progress reports.
  const int64_t size = fmt->pb ? avio_size(fmt->pb) : -1;
  // Starting at -1 makes the first position always reported.
  double shown = -1;
  for (;;) {
    if (ctx.Done()) {
      av_channel_layout_uninit(&inLayout);
      return ctx.Err();
    }
    int err = av_read_frame(fmt, pkt.get());
    if (err == AVERROR_EOF) break;
    if (err == AVERROR(EAGAIN)) continue;
    if (err < 0) {
      // A failing read ends the loop without failing Decode: audio decoded so far is kept and the
      // reason is recorded.
      result.cutOff = "чтение файла оборвалось: " + avText(err);
      break;
    }
    if (pkt->stream_index == s_->stream) {
      err = avcodec_send_packet(codec, pkt.get());
      // The packet is released right after sending; it is not needed again.
      av_packet_unref(pkt.get());
      // A damaged packet is skipped: the rest of the file may be fine.
      if (err < 0 && err != AVERROR_INVALIDDATA && err != AVERROR(EAGAIN)) {
        av_channel_layout_uninit(&inLayout);
        return base::Errorf("{} ({})", ErrNoSound, avText(err));
      }
      if (base::Error e = receive()) {
        av_channel_layout_uninit(&inLayout);
        return e;
      }
    } else {
      av_packet_unref(pkt.get());
    }
    // Reports only when the fraction grew by at least 0.002, so a whole file produces at most
    // about 500 calls.
    if (progress && size > 0) {
      double f = std::clamp(double(avio_tell(fmt->pb)) / double(size), 0.0, 1.0);
      if (f - shown >= 0.002) {
        shown = f;
        progress(f);
      }
    }
  }
  base::Error tail;
  // A null packet puts the decoder into draining. Its last frames are received, then the resampler
  // is flushed.
  if (avcodec_send_packet(codec, nullptr) >= 0) tail = receive();
  if (!tail) tail = convert(nullptr);
  // inLayout is released on every exit from the loop, including the error returns above.
  av_channel_layout_uninit(&inLayout);
  if (tail) return tail;
  // A file that decoded to no samples at all fails even if no step reported an error.
  if (result.frames == 0) return ErrNoSound;
  const double decoded = double(result.frames) / kRate;
  // An earlier read error takes precedence. Otherwise, with streamSeconds 62.5, decoding 61.9 s
  // (61.9 + 0.5 < 62.5) is cut off, while 62.1 s is not.
  if (!result.cutOff && s_->streamSeconds > 0 && decoded + kCutOffSlackSeconds < s_->streamSeconds) {
    result.cutOff = fmt::format("файл обрывается: раскодировано {:.1f} с из {:.1f} с", decoded, s_->streamSeconds);
  }
  // The final report is always 1.0, even if the byte fraction never reached it.
  if (progress) progress(1.0);
  return result;
}

}  // namespace media

/*
 * Walks an ONNX file's top-level protobuf fields, keeping only the metadata entries as a
 * key-to-value map and seeking past everything else. It then checks those entries against what the
 * toolkit needs for a segmentation or an embedding model. The reader class streams varints and
 * skips from a FILE, and parseEntry decodes one entry from memory. segmentationGeometry turns
 * checked keys into a Geometry, and checkModels checks both files, passing over files that do not
 * exist.
 */
#include "diarize/model_check.h"

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "base/quote.h"

namespace diarize {
namespace {

// Protocol buffer wire types and the fields read.
enum : uint32_t { kVarint = 0, kFixed64 = 1, kBytes = 2, kFixed32 = 5 };
// Field number of the top-level entries kept; each entry is a message whose field 1 is the key and
// field 2 the value.
constexpr uint32_t kModelMetadataProps = 14;
constexpr uint32_t kEntryKey = 1, kEntryValue = 2;

// Metadata entries are short; anything bigger is not a model we know.
constexpr uint64_t maxEntryBytes = 1 << 20;

struct fileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

class reader {
 public:
  explicit reader(std::FILE* f) : f_(f) {}

  // false at a clean end of the file
  bool varint(uint64_t& v, bool& ok) {
    // The ok flag separates a clean end, EOF before a tag's first byte, from a truncated varint; a
    // tenth byte that still has its continuation bit set also fails.
    v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      int c = std::fgetc(f_);
      if (c == EOF) {
        ok = shift == 0;
        return false;
      }
      v |= uint64_t(c & 0x7f) << shift;
      if (!(c & 0x80)) return true;
    }
    ok = false;
    return false;
  }
  bool skip(uint64_t n) {
    // Rejects lengths that cannot fit the signed offsets that fseek and ftell use.
    if (n > static_cast<uint64_t>(INT64_MAX)) return false;
    // Seeking past the end succeeds, so the size is checked separately.
    long pos = std::ftell(f_);
    if (pos < 0 || std::fseek(f_, 0, SEEK_END) != 0) return false;
    // The remaining size, end minus pos, bounds n, so a length past the end of a truncated file
    // fails instead of seeking beyond it.
    long end = std::ftell(f_);
    if (end < pos || n > static_cast<uint64_t>(end - pos)) return false;
    return std::fseek(f_, pos + static_cast<long>(n), SEEK_SET) == 0;
  }
  bool bytes(uint64_t n, std::string& out) {
    // The caller caps n before this call, so the resize stays within maxEntryBytes; a short fread
    // means the file ended inside the entry.
    out.resize(n);
    return n == 0 || std::fread(out.data(), 1, n, f_) == n;
  }

 private:
  std::FILE* f_;
};

// Parses one length-delimited buffer of (key, value) entries.
bool parseEntry(const std::string& buf, std::string& key, std::string& value) {
  size_t i = 0;
  // Same base-128 decoding as reader::varint, but bounded by the buffer: running out of bytes
  // mid-varint fails.
  auto varint = [&](uint64_t& v) {
    v = 0;
    for (int shift = 0; shift < 64 && i < buf.size(); shift += 7) {
      auto c = static_cast<unsigned char>(buf[i++]);
      v |= uint64_t(c & 0x7f) << shift;
      if (!(c & 0x80)) return true;
    }
    return false;
  };
  while (i < buf.size()) {
    uint64_t tag, len;
    if (!varint(tag)) return false;
    const auto wire = static_cast<uint32_t>(tag & 7);
    const auto field = tag >> 3;
    // Varint fields inside an entry are read and dropped; only length-delimited fields 1 and 2 are
    // kept, and any other wire type fails the entry.
    if (wire == kVarint) {
      if (!varint(len)) return false;
      continue;
    }
    if (wire != kBytes) return false;
    // Compared against the remaining size, so a huge len cannot wrap i + len.
    if (!varint(len) || len > buf.size() - i) return false;
    std::string s = buf.substr(i, len);
    i += len;
    if (field == kEntryKey) key = std::move(s);
    if (field == kEntryValue) value = std::move(s);
  }
  return true;
}

// The toolkit reads integers with atoi and requires them not negative;
// here the whole value must be decimal digits.
base::Result<long> intKey(const modelMetadata& m, const char* key) {
  auto it = m.find(key);
  if (it == m.end()) return base::Error::New(fmt::format("нет ключа {}", key));
  const std::string& s = it->second;
  long v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars accepts a leading minus, hence the v < 0 test; a plus sign, spaces or trailing text
  // fail through ec or end, and an empty value fails explicitly.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || v < 0) {
    return base::Error::New(fmt::format("ключ {} = {} не число", key, base::Quote(s)));
  }
  return v;
}

constexpr long wantRate = 16000;
constexpr long maxSegmentationSpeakers = 64;

}  // namespace

base::Result<modelMetadata> readModelMetadata(const std::string& path) {
  std::unique_ptr<std::FILE, fileCloser> f(std::fopen(path.c_str(), "rb"));
  if (!f) return base::PathError("open", path, errno);
  reader r(f.get());
  modelMetadata meta;
  const base::Error bad = base::Error::New("не модель ONNX");
  for (;;) {
    uint64_t tag = 0, len = 0;
    bool ok = true;
    if (!r.varint(tag, ok)) {
      // A clean end after a whole field ends the walk; any other stop inside a varint means a
      // malformed file.
      if (ok) break;
      return bad;
    }
    const auto wire = static_cast<uint32_t>(tag & 7);
    const auto field = tag >> 3;
    if (field == 0) return bad;
    switch (wire) {
      case kVarint:
        if (!r.varint(len, ok)) return bad;
        break;
      case kFixed64:
        if (!r.skip(8)) return bad;
        break;
      case kFixed32:
        if (!r.skip(4)) return bad;
        break;
      case kBytes:
        if (!r.varint(len, ok)) return bad;
        if (field == kModelMetadataProps) {
          std::string buf, key, value;
          // The length cap is tested first, so an oversized length is refused before any buffer is
          // allocated; a repeated key keeps the later value.
          if (len > maxEntryBytes || !r.bytes(len, buf) || !parseEntry(buf, key, value)) return bad;
          meta[key] = value;
        } else if (!r.skip(len)) {
          return bad;
        }
        break;
      // Wire types 3, 4, 6 and 7 are refused.
      default:
        return bad;
    }
  }
  return meta;
}

base::Error checkSegmentationMetadata(const modelMetadata& m) {
  const long rate = TRY(intKey(m, "sample_rate"));
  const long window = TRY(intKey(m, "window_size"));
  const long rfSize = TRY(intKey(m, "receptive_field_size"));
  const long rfShift = TRY(intKey(m, "receptive_field_shift"));
  const long speakers = TRY(intKey(m, "num_speakers"));
  const long powerset = TRY(intKey(m, "powerset_max_classes"));
  const long classes = TRY(intKey(m, "num_classes"));
  if (rate != wantRate) return base::Error::New(fmt::format("частота {} вместо {}", rate, wantRate));
  if (window < 1 || rfSize < 1 || rfShift < 1 || speakers < 1) {
    return base::Error::New("окно, поле восприятия и число говорящих должны быть больше нуля");
  }
  // Segmentation models tell a handful of speakers apart; a larger count
  // is a broken or hostile file, and would overflow the class count below.
  if (speakers > maxSegmentationSpeakers) {
    return base::Error::New(
        fmt::format("num_speakers = {}, больше {} не бывает", speakers, maxSegmentationSpeakers));
  }
  if (powerset != 1 && powerset != 2) {
    return base::Error::New(fmt::format("powerset_max_classes = {}, ожидается 1 или 2", powerset));
  }
  // Silence, each speaker alone, and with powerset 2 each pair: 3 speakers give 1 + 3 + 3 = 7, the
  // Geometry default; at the cap of 64 it is 1 + 64 + 2016 = 2081.
  const long want = 1 + speakers + (powerset == 2 ? speakers * (speakers - 1) / 2 : 0);
  if (classes != want) return base::Error::New(fmt::format("num_classes = {}, ожидается {}", classes, want));
  return {};
}

base::Error checkEmbeddingMetadata(const modelMetadata& m) {
  auto fw = m.find("framework");
  if (fw == m.end() || (fw->second != "3d-speaker" && fw->second != "wespeaker")) {
    return base::Error::New("framework не 3d-speaker и не wespeaker");
  }
  auto lang = m.find("language");
  if (lang == m.end() || lang->second.empty()) return base::Error::New("нет ключа language");
  const long dim = TRY(intKey(m, "output_dim"));
  const long rate = TRY(intKey(m, "sample_rate"));
  TRY(intKey(m, "normalize_samples"));
  if (dim < 1) return base::Error::New("output_dim должен быть больше нуля");
  if (rate != wantRate) return base::Error::New(fmt::format("частота {} вместо {}", rate, wantRate));
  auto norm = m.find("feature_normalize_type");
  if (norm != m.end() && norm->second != "global-mean") {
    return base::Error::New(fmt::format("feature_normalize_type = {}", base::Quote(norm->second)));
  }
  return {};
}

base::Result<Geometry> segmentationGeometry(const std::string& path) {
  auto meta = readModelMetadata(path);
  if (!meta) return base::Errorf("диаризация: модель {} не подходит: {}", path, meta.error());
  if (base::Error e = checkSegmentationMetadata(*meta)) {
    return base::Errorf("диаризация: модель {} не подходит: {}", path, e);
  }
  // Our own buffers are sized from these: a window of more than a minute
  // or a frame larger than the window is no segmentation model.
  const long window = *intKey(*meta, "window_size");
  // 60 * 16000 = 960000 samples, one minute at the required rate.
  if (window > 60 * wantRate || *intKey(*meta, "receptive_field_size") > window ||
      *intKey(*meta, "receptive_field_shift") > window) {
    return base::Errorf("диаризация: модель {} не подходит: окно {} отсчётов", path, window);
  }
  Geometry g;
  g.sampleRate = static_cast<int>(*intKey(*meta, "sample_rate"));
  g.windowSize = static_cast<int>(*intKey(*meta, "window_size"));
  // A tenth of the window, truncated: 160000 gives 16000, while a window under 10 samples gives 0
  // and is refused below.
  g.windowShift = static_cast<int>(0.1 * g.windowSize);
  g.fieldSize = static_cast<int>(*intKey(*meta, "receptive_field_size"));
  g.fieldShift = static_cast<int>(*intKey(*meta, "receptive_field_shift"));
  g.speakers = static_cast<int>(*intKey(*meta, "num_speakers"));
  g.powersetMax = static_cast<int>(*intKey(*meta, "powerset_max_classes"));
  g.classes = static_cast<int>(*intKey(*meta, "num_classes"));
  if (g.windowShift < 1) return base::Errorf("диаризация: модель {} не подходит: окно слишком короткое", path);
  return g;
}

base::Error checkModels(const std::string& segPath, const std::string& embPath) {
  struct model {
    const std::string& path;
    base::Error (*check)(const modelMetadata&);
  };
  // Segmentation is checked before embedding, so only the first failing file is reported.
  for (const model& m : {model{segPath, checkSegmentationMetadata}, model{embPath, checkEmbeddingMetadata}}) {
    auto meta = readModelMetadata(m.path);
    if (!meta) {
      // A missing file is passed over here; other read failures and metadata errors name the file.
      if (base::Is(meta.error(), base::ErrNotExist)) continue;
      return base::Errorf("диаризация: модель {} не подходит: {}", m.path, meta.error());
    }
    if (base::Error e = m.check(*meta)) return base::Errorf("диаризация: модель {} не подходит: {}", m.path, e);
  }
  return {};
}

}  // namespace diarize

#include "vad/model_check.h"

#include <fmt/ranges.h>

#include <algorithm>
#include <set>

#include "base/files.h"

namespace vad {

namespace {

// Protocol buffer wire format: each field is a varint key (number << 3 |
// type) followed by a varint, 8 or 4 fixed bytes, or a length-prefixed body.
enum WireType { kVarint = 0, kFixed64 = 1, kBytes = 2, kFixed32 = 5 };

struct Field {
  uint64_t number = 0;
  int type = 0;
  std::span<const uint8_t> body;  // for kBytes
};

class Reader {
 public:
  explicit Reader(std::span<const uint8_t> data) : data_(data) {}

  bool done() const { return pos_ == data_.size(); }

  // The next field; false when the data is malformed at this point.
  bool next(Field& f) {
    uint64_t key = 0;
    if (!varint(key)) return false;
    f.number = key >> 3;
    f.type = int(key & 7);
    if (f.number == 0) return false;
    uint64_t v = 0;
    switch (f.type) {
      case kVarint: return varint(v);
      case kFixed64: return skip(8);
      case kFixed32: return skip(4);
      case kBytes:
        if (!varint(v) || v > data_.size() - pos_) return false;
        f.body = data_.subspan(pos_, size_t(v));
        pos_ += size_t(v);
        return true;
      default: return false;  // groups are not used by ONNX
    }
  }

 private:
  bool varint(uint64_t& v) {
    v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (pos_ >= data_.size()) return false;
      uint8_t c = data_[pos_++];
      v |= uint64_t(c & 0x7f) << shift;
      if (!(c & 0x80)) return true;
    }
    return false;
  }
  bool skip(size_t n) {
    if (n > data_.size() - pos_) return false;
    pos_ += n;
    return true;
  }

  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

// Field numbers of the ONNX messages read here.
constexpr uint64_t kModelIrVersion = 1, kModelGraph = 7, kModelOpset = 8;
constexpr uint64_t kGraphInitializer = 5, kGraphInput = 11, kGraphOutput = 12;
constexpr uint64_t kValueInfoName = 1, kTensorName = 8;

// The string field `number` of a message; empty when absent.
bool stringField(std::span<const uint8_t> msg, uint64_t number, std::string& out) {
  Reader r(msg);
  Field f;
  while (!r.done()) {
    if (!r.next(f)) return false;
    if (f.number == number && f.type == kBytes) out.assign(f.body.begin(), f.body.end());
  }
  return true;
}

const base::Error errMalformed = base::Error::Sentinel("файл модели повреждён или не в формате ONNX");

}  // namespace

base::Result<ModelIO> readModelIO(std::span<const uint8_t> onnx) {
  Reader model(onnx);
  bool version = false, opset = false, graph = false;
  ModelIO io;
  std::vector<std::string> inputs;
  std::set<std::string> initialized;
  Field f;
  while (!model.done()) {
    if (!model.next(f)) return errMalformed;
    if (f.number == kModelIrVersion && f.type == kVarint) version = true;
    if (f.number == kModelOpset && f.type == kBytes) opset = true;
    if (f.number != kModelGraph) continue;
    if (f.type != kBytes) return errMalformed;
    graph = true;
    Reader g(f.body);
    Field gf;
    while (!g.done()) {
      if (!g.next(gf)) return errMalformed;
      if (gf.type != kBytes) continue;
      std::string name;
      switch (gf.number) {
        case kGraphInput:
          if (!stringField(gf.body, kValueInfoName, name)) return errMalformed;
          inputs.push_back(std::move(name));
          break;
        case kGraphOutput:
          if (!stringField(gf.body, kValueInfoName, name)) return errMalformed;
          io.outputs.push_back(std::move(name));
          break;
        case kGraphInitializer:
          if (!stringField(gf.body, kTensorName, name)) return errMalformed;
          initialized.insert(std::move(name));
          break;
        default: break;
      }
    }
  }
  if (!version || !opset || !graph) return errMalformed;
  // Inputs backed by an initializer have a value already; the runtime does
  // not count them as the network's inputs.
  for (auto& in : inputs) {
    if (!initialized.contains(in)) io.inputs.push_back(std::move(in));
  }
  return io;
}

bool isSileroLayout(const ModelIO& io) {
  using names = std::vector<std::string>;
  if (io.inputs.size() == 4 && io.outputs.size() == 3) {
    return io.inputs == names{"input", "sr", "h", "c"} && io.outputs == names{"output", "hn", "cn"};
  }
  if (io.inputs == names{"x", "h", "c"} && io.outputs == names{"prob", "new_h", "new_c"}) return true;
  return io.inputs.size() == 3 && io.outputs.size() == 2;
}

base::Error checkModel(const std::string& path) {
  // Only a regular file is read: a FIFO in place of the model cannot hang it.
  std::string data = TRY(base::ReadFile(path));
  auto io = readModelIO(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
  if (!io) return io.error();
  if (!isSileroLayout(*io)) {
    return base::Error::New(fmt::format("не модель Silero VAD: входы {}, выходы {}", fmt::join(io->inputs, ", "),
                                        fmt::join(io->outputs, ", ")));
  }
  return {};
}

}  // namespace vad

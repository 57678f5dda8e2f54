/*
 * Checks readModelIO and isSileroLayout against the two shipped Silero models, against protocol
 * buffer bytes built by hand, and against bare lists of input and output names. The hand-made
 * models come from a small encoder: varint writes base-128 integers, field wraps a body as a
 * length-delimited field, and cat joins pieces, so each bad case is a valid model with a few raw
 * bytes changed or appended.
 */
#include "vad/model_check.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/testing/files.h"

namespace vad {
namespace {

using names = std::vector<std::string>;
using bytes = std::vector<uint8_t>;

bytes readFile(const std::string& path) {
  const std::string text = base::testing::ReadText(path);
  return bytes(text.begin(), text.end());
}

// A minimal protocol buffer encoder for hand-made models.
void varint(bytes& out, uint64_t v) {
  // Low seven bits first, with the high bit set while more follow: 300 becomes 0xAC 0x02, and the
  // do-while still writes one byte for zero.
  do {
    uint8_t b = v & 0x7f;
    v >>= 7;
    out.push_back(v ? b | 0x80 : b);
  } while (v);
}
bytes field(uint64_t number, const bytes& body) {
  bytes out;
  // Wire type 2 is length-delimited; field 7, for example, gives the key byte 0x3A.
  varint(out, number << 3 | 2);
  varint(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}
bytes field(uint64_t number, const std::string& s) { return field(number, bytes(s.begin(), s.end())); }
bytes cat(std::initializer_list<bytes> parts) {
  bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
const bytes irVersion = {0x08, 0x08};          // field 1 = 8
// 0x10 is the key of field 2 with varint type, followed by the value 17.
const bytes opset = field(8, bytes{0x10, 17});  // version 17
bytes valueInfo(const std::string& name) { return field(1, name); }

TEST(ReadModelIO, ShippedSileroModels) {
  struct Case {
    const char* file;
    names inputs, outputs;
  } cases[] = {
      {"silero_vad_legacy.onnx", {"input", "sr", "h", "c"}, {"output", "hn", "cn"}},
      {"silero_vad_v5.onnx", {"input", "state", "sr"}, {"output", "stateN"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto data = readFile(std::string(SILERO_DIR) + "/" + c.file);
    auto io = readModelIO(data);
    ASSERT_TRUE(io) << io.error().message();
    EXPECT_EQ(io->inputs, c.inputs);
    EXPECT_EQ(io->outputs, c.outputs);
    EXPECT_TRUE(isSileroLayout(*io));

    // A download cut short anywhere is refused.
    for (size_t cut : {size_t(1), size_t(16), data.size() / 2, data.size() - 1}) {
      EXPECT_FALSE(readModelIO(std::span(data).first(cut))) << "cut at " << cut;
    }
  }
}

TEST(ReadModelIO, HandMadeModels) {
  // Graph fields 11, 5 and 12 are inputs, an initializer with its name in field 8, and outputs,
  // the field numbers readModelIO reads.
  const bytes graph = field(7, cat({field(11, valueInfo("x")), field(11, valueInfo("w")),
                                    field(5, field(8, "w")),  // initializer named w
                                    field(12, valueInfo("prob"))}));
  auto io = readModelIO(cat({irVersion, graph, opset}));
  ASSERT_TRUE(io) << io.error().message();
  EXPECT_EQ(io->inputs, names{"x"}) << "an input with an initializer is not the network's input";
  EXPECT_EQ(io->outputs, names{"prob"});

  // In the raw cases, 0x3A opens field 7 with length 127 and only one byte after it; 0x02 is a key
  // with field number 0; 0x0B has wire type 3, a group; 0x08 0xFF leaves a varint without its last
  // byte; inside the graph, 0x5A opens field 11 with length 5 and only one byte after it.
  struct Bad {
    const char* what;
    bytes data;
  } bad[] = {
      {"empty", {}},
      {"text", bytes{'<', 'h', 't', 'm', 'l', '>'}},
      {"no graph", cat({irVersion, opset})},
      {"no opset", cat({irVersion, graph})},
      {"no version", cat({graph, opset})},
      {"length past the end", cat({irVersion, opset, bytes{0x3a, 0x7f, 0x00}})},
      {"field number 0", cat({irVersion, graph, opset, bytes{0x02, 0x00}})},
      {"group wire type", cat({irVersion, graph, opset, bytes{0x0b}})},
      {"unterminated varint", cat({irVersion, graph, opset, bytes{0x08, 0xff}})},
      {"malformed graph field", cat({irVersion, field(7, bytes{0x5a, 0x05, 0x0a}), opset})},
  };
  for (const auto& b : bad) EXPECT_FALSE(readModelIO(b.data)) << b.what;
}

TEST(IsSileroLayout, TheToolkitsVariants) {
  // The four-input, three-output branch demands exact names, so reordered v4 names fail there; v5
  // names pass only through the final count check of three inputs and two outputs, which also
  // rejects the single-name and empty lists and the next_h names.
  struct Case {
    names inputs, outputs;
    bool ok;
  } cases[] = {
      {{"input", "sr", "h", "c"}, {"output", "hn", "cn"}, true},   // upstream v4
      {{"input", "h", "c", "sr"}, {"output", "hn", "cn"}, false},  // v4 counts, other order
      {{"x", "h", "c"}, {"prob", "new_h", "new_c"}, true},         // the toolkit's own v4 export
      {{"x", "h", "c"}, {"prob", "next_h", "next_c"}, false},
      {{"input", "state", "sr"}, {"output", "stateN"}, true},      // v5
      {{"audio"}, {"logits"}, false},
      {{}, {}, false},
  };
  // The input count is streamed so a failing case can be told apart.
  for (const auto& c : cases) EXPECT_EQ(isSileroLayout({c.inputs, c.outputs}), c.ok) << c.inputs.size();
}

}  // namespace
}  // namespace vad

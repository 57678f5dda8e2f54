/*
 * Builds test audio. Byte helpers assemble little-endian RIFF/WAVE files, WriteWav stores float
 * samples as 16-bit mono PCM, and Synth turns timed words into sine tones for the generated test
 * models to recognise. The word-to-tone table is read once from the models folder's vocabulary and
 * tones.txt, and every later Synth call shares it.
 */
#include "test_audio.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <numbers>
#include <sstream>
#include <stdexcept>

#include "base/testing/files.h"

namespace asr::testing {

// Low byte first, as WAV fields are little-endian.
std::string LE16(uint16_t v) { return std::string{char(v & 0xff), char(v >> 8)}; }
std::string LE32(uint32_t v) { return LE16(uint16_t(v & 0xffff)) + LE16(uint16_t(v >> 16)); }

std::string Chunk(const std::string& id, const std::string& body, bool padded) {
  std::string s = id + LE32(uint32_t(body.size())) + body;
  // An odd body gets one pad byte when padded is set, while the size field still gives the
  // unpadded length.
  if (body.size() % 2 == 1 && padded) s += '\0';
  return s;
}

// The declared length is written as given, so the header can disagree with the body.
std::string ChunkWithLength(const std::string& id, uint32_t length, const std::string& body) {
  return id + LE32(length) + body;
}

// block is bytes per sample frame (1 channel of 16 bits gives 2), and the byte rate is rate ×
// block, 32000 at 16000 Hz.
std::string FmtBody(int format, int channels, int rate, int bits) {
  int block = channels * bits / 8;
  return LE16(uint16_t(format)) + LE16(uint16_t(channels)) + LE32(uint32_t(rate)) +
         LE32(uint32_t(rate * block)) + LE16(uint16_t(block)) + LE16(uint16_t(bits));
}

std::string Int16Body(const std::vector<int16_t>& samples) {
  std::string s;
  for (int16_t v : samples) s += LE16(uint16_t(v));
  return s;
}

// The RIFF size counts the "WAVE" tag plus all chunks, but not the first eight bytes.
std::string Riff(const std::string& chunks) { return "RIFF" + LE32(uint32_t(4 + chunks.size())) + "WAVE" + chunks; }

void WriteWav(const std::string& path, const PCM& pcm, int rate) {
  std::vector<int16_t> s(pcm.size());
  for (size_t i = 0; i < pcm.size(); i++) {
    // Samples are clamped to [-1, 1] and scaled by 32767, so 1.0 becomes 32767 and -1.0 becomes
    // -32767.
    s[i] = int16_t(std::lround(std::clamp(pcm[i], -1.0f, 1.0f) * 32767.0f));
  }
  base::testing::WriteText(path, Riff(Chunk("fmt ", FmtBody(1, 1, rate, 16)) + Chunk("data", Int16Body(s))));
}

std::string ModelsDir(const std::string& mode) { return std::string(RECH_BINARY_DIR) + "/asr_models/" + mode; }

namespace {

// Token text -> FFT bin of its tone, from the generated model folder.
const std::map<std::string, int>& toneTable() {
  static const auto* table = [] {
    auto* m = new std::map<std::string, int>;
    std::map<int, std::string> byID;
    std::ifstream voc(ModelsDir() + "/v3_e2e_rnnt_vocab.txt");
    std::string line;
    while (std::getline(voc, line)) {
      // The id follows the last space, and the leading ▁ word mark is removed so the table is
      // keyed by plain words.
      auto sp = line.rfind(' ');
      std::string tok = line.substr(0, sp);
      if (tok.rfind("\u2581", 0) == 0) tok = tok.substr(std::string("\u2581").size());
      byID[std::stoi(line.substr(sp + 1))] = tok;
    }
    std::ifstream tones(ModelsDir() + "/tones.txt");
    int id, k;
    while (tones >> id >> k) (*m)[byID.at(id)] = k;
    if (m->empty()) throw std::runtime_error("test models missing in " + ModelsDir());
    return m;
  }();
  return *table;
}

}  // namespace

PCM Synth(const std::vector<Word>& words, double seconds) {
  // The track starts silent; each word overwrites its span with a sine of amplitude 0.5 at bin ×
  // 50 Hz, cut at the track end.
  PCM pcm(size_t(std::lround(seconds * sampleRate)), 0.0f);
  for (const auto& w : words) {
    auto it = toneTable().find(w.text);
    if (it == toneTable().end()) throw std::runtime_error("no tone for " + w.text);
    size_t a = size_t(std::lround(w.start * sampleRate));
    size_t b = std::min(pcm.size(), size_t(std::lround((w.start + w.dur) * sampleRate)));
    for (size_t i = a; i < b; i++) {
      pcm[i] = float(0.5 * std::sin(2.0 * std::numbers::pi * it->second * 50.0 * double(i) / sampleRate));
    }
  }
  return pcm;
}

// Each word lasts dur, and the next starts dur + gap later.
std::vector<Word> Say(const std::string& text, double start, double dur, double gap) {
  std::vector<Word> out;
  std::istringstream in(text);
  std::string w;
  double t = start;
  while (in >> w) {
    out.push_back({w, t, dur});
    t += dur + gap;
  }
  return out;
}

// Same clamping and scaling as WriteWav, without writing a file.
std::vector<int16_t> ToS16(const PCM& pcm) {
  std::vector<int16_t> out(pcm.size());
  for (size_t i = 0; i < pcm.size(); ++i) {
    out[i] = static_cast<int16_t>(std::lround(std::clamp(pcm[i], -1.0f, 1.0f) * 32767.0f));
  }
  return out;
}

}  // namespace asr::testing

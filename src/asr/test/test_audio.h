// Audio and file fixtures for the recognition tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "asr/wav.h"

namespace asr::testing {

// Little-endian building blocks of RIFF files.
std::string LE16(uint16_t v);
std::string LE32(uint32_t v);
// A chunk: id, declared length (the body's size unless given), body and,
// for an odd length, the pad byte unless padded is false.
std::string Chunk(const std::string& id, const std::string& body, bool padded = true);
std::string ChunkWithLength(const std::string& id, uint32_t length, const std::string& body);
std::string FmtBody(int format, int channels, int rate, int bits);
std::string Int16Body(const std::vector<int16_t>& samples);
std::string Riff(const std::string& chunks);

// A mono 16-bit file of pcm at rate.
void WriteWav(const std::string& path, const PCM& pcm, int rate = sampleRate);

// The small test models built beside the tests; mode names how the encoder
// reports its length.
std::string ModelsDir(const std::string& mode = "shape");

// A word of synthetic speech: its token's tone from start for dur seconds.
// Times should lie on the 40 ms grid of encoder frames.
struct Word {
  std::string text;
  double start;
  double dur = 0.2;
};
// Silence of the given length with the words' tones in it.
PCM Synth(const std::vector<Word>& words, double seconds);
// Words of text one after the other from start, each dur long with gap
// seconds of silence after it.
std::vector<Word> Say(const std::string& text, double start, double dur = 0.2, double gap = 0.2);
// 16-bit samples of pcm (clipped to ±1), for playing through PulseAudio.
std::vector<int16_t> ToS16(const PCM& pcm);

}  // namespace asr::testing

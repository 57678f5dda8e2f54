// The few speech toolkit declarations the detector uses, written from the
// library's published record layouts for version 1.13.7 (x86-64). Records
// are passed by address, so every size and offset is checked here.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vad::toolkit {

// Laid out in the toolkit's field order: the 8-byte pointer puts threshold at offset 8, the five
// 4-byte fields end at 28, and pointer alignment pads the record to 32.
struct SileroVadModelConfig {
  const char* model;
  float threshold;
  float min_silence_duration;
  float min_speech_duration;
  int32_t window_size;
  float max_speech_duration;
};

// The Silero record fills 0 to 32, sample_rate, num_threads, provider and debug run from 32 to 52,
// four bytes of padding follow, and the second detector record at 56 adds 32 more, giving 88.
struct VadModelConfig {
  SileroVadModelConfig silero_vad;
  int32_t sample_rate;
  int32_t num_threads;
  const char* provider;
  int32_t debug;
  SileroVadModelConfig ten_vad;  // same layout; left empty
};

// Four bytes of padding after start put samples at 8; n at 16 is padded out to a 24-byte record.
struct SpeechSegment {
  int32_t start;
  float* samples;
  int32_t n;
};

// Declared without a body, so it is only usable through pointers, as every function type below
// uses it.
struct VoiceActivityDetector;  // opaque

// A compiler or platform that lays these records out differently stops the build here, instead of
// handing the library fields at the wrong offsets.
static_assert(sizeof(SileroVadModelConfig) == 32);
static_assert(offsetof(SileroVadModelConfig, threshold) == 8);
static_assert(offsetof(SileroVadModelConfig, window_size) == 20);
static_assert(offsetof(SileroVadModelConfig, max_speech_duration) == 24);
static_assert(sizeof(VadModelConfig) == 88);
static_assert(offsetof(VadModelConfig, sample_rate) == 32);
static_assert(offsetof(VadModelConfig, num_threads) == 36);
static_assert(offsetof(VadModelConfig, provider) == 40);
static_assert(offsetof(VadModelConfig, debug) == 48);
static_assert(offsetof(VadModelConfig, ten_vad) == 56);
static_assert(sizeof(SpeechSegment) == 24);
static_assert(offsetof(SpeechSegment, samples) == 8);
static_assert(offsetof(SpeechSegment, n) == 16);

extern "C" {
using CreateFn = const VoiceActivityDetector*(const VadModelConfig* config, float bufferSeconds);
using DestroyFn = void(const VoiceActivityDetector*);
using AcceptWaveformFn = void(const VoiceActivityDetector*, const float* samples, int32_t n);
using EmptyFn = int32_t(const VoiceActivityDetector*);
using FrontFn = const SpeechSegment*(const VoiceActivityDetector*);
using PopFn = void(const VoiceActivityDetector*);
using ClearFn = void(const VoiceActivityDetector*);
using DestroySegmentFn = void(const SpeechSegment*);
using ResetFn = void(const VoiceActivityDetector*);
using FlushFn = void(const VoiceActivityDetector*);
using DetectedFn = int32_t(const VoiceActivityDetector*);
}

}  // namespace vad::toolkit

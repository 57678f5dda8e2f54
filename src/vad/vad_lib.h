// The speech toolkit's voice detector functions, looked up by name in an
// open library of the expected version.
#pragma once

#include <string>

#include "base/result.h"
#include "platform/sherpa_lib.h"
#include "vad/binding.h"

namespace vad {

struct vadFuncs {
  toolkit::CreateFn* create = nullptr;
  toolkit::DestroyFn* destroy = nullptr;
  toolkit::AcceptWaveformFn* acceptWaveform = nullptr;
  toolkit::EmptyFn* empty = nullptr;
  toolkit::FrontFn* front = nullptr;
  toolkit::PopFn* pop = nullptr;
  toolkit::ClearFn* clear = nullptr;
  toolkit::DestroySegmentFn* destroySegment = nullptr;
  toolkit::ResetFn* reset = nullptr;
  toolkit::FlushFn* flush = nullptr;
  toolkit::DetectedFn* detected = nullptr;
};

// Locates and opens the library with the "vad: " error texts.
base::Result<platform::SherpaLib> openLibrary(const std::string& libDir);

// Looks up all eleven functions; the first missing one is the error.
base::Result<vadFuncs> resolveVadFuncs(const platform::SherpaLib& lib);

}  // namespace vad

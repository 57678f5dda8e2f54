/*
 * Locates and opens the toolkit library, then binds the eleven voice detector functions by name
 * into a vadFuncs. Any error from these steps comes back with "vad: " in front of it.
 */
#include "vad/vad_lib.h"

namespace vad {

base::Result<platform::SherpaLib> openLibrary(const std::string& libDir) {
  auto path = platform::ResolveSherpaLib(libDir);
  // A failure to locate the library and a failure to open it both get the same prefix.
  if (!path) return base::Errorf("vad: {}", path.error());
  auto lib = platform::SherpaLib::Open(*path, "VAD выключен");
  if (!lib) return base::Errorf("vad: {}", lib.error());
  return lib;
}

base::Result<vadFuncs> resolveVadFuncs(const platform::SherpaLib& lib) {
  vadFuncs f;
  // Every Bind in the list runs before the loop starts, so all lookups are attempted.
  for (auto e : {
           lib.Bind(f.create, "SherpaOnnxCreateVoiceActivityDetector"),
           lib.Bind(f.destroy, "SherpaOnnxDestroyVoiceActivityDetector"),
           lib.Bind(f.acceptWaveform, "SherpaOnnxVoiceActivityDetectorAcceptWaveform"),
           lib.Bind(f.empty, "SherpaOnnxVoiceActivityDetectorEmpty"),
           lib.Bind(f.front, "SherpaOnnxVoiceActivityDetectorFront"),
           lib.Bind(f.pop, "SherpaOnnxVoiceActivityDetectorPop"),
           lib.Bind(f.clear, "SherpaOnnxVoiceActivityDetectorClear"),
           lib.Bind(f.destroySegment, "SherpaOnnxDestroySpeechSegment"),
           lib.Bind(f.reset, "SherpaOnnxVoiceActivityDetectorReset"),
           lib.Bind(f.flush, "SherpaOnnxVoiceActivityDetectorFlush"),
           lib.Bind(f.detected, "SherpaOnnxVoiceActivityDetectorDetected"),
       }) {
    // A set error marks a failure, and the first one in list order is the one returned.
    if (e) return base::Errorf("vad: {}", e);
  }
  return f;
}

}  // namespace vad

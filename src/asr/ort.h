// The small part of the ONNX Runtime C API the recogniser uses, declared
// here and bound at run time: the library is found with dlopen and its
// function table requested for API version 22. Every entry is a function
// pointer at a fixed slot of that table; newer runtimes only append slots.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/result.h"

namespace asr::ort {

struct OrtEnv;
struct OrtStatus;
struct OrtMemoryInfo;
struct OrtSession;
struct OrtSessionOptions;
struct OrtValue;
struct OrtRunOptions;
struct OrtTensorTypeAndShapeInfo;
struct OrtAllocator;

inline constexpr uint32_t kApiVersion = 22;

// Graph optimisation levels.
enum GraphOptimization : int { kDisableAll = 0, kEnableBasic = 1, kEnableExtended = 2, kEnableAll = 99 };

// Element types (the ONNX data type numbers).
enum ElementType : int { kFloat = 1, kInt32 = 6, kInt64 = 7 };

struct Api {
  const char* (*GetErrorMessage)(const OrtStatus*);
  OrtStatus* (*CreateEnv)(int level, const char* logid, OrtEnv** out);
  OrtStatus* (*CreateSession)(const OrtEnv*, const char* path, const OrtSessionOptions*, OrtSession** out);
  OrtStatus* (*Run)(OrtSession*, const OrtRunOptions*, const char* const* inNames, const OrtValue* const* in,
                    size_t inCount, const char* const* outNames, size_t outCount, OrtValue** out);
  OrtStatus* (*CreateSessionOptions)(OrtSessionOptions** out);
  OrtStatus* (*DisableCpuMemArena)(OrtSessionOptions*);
  OrtStatus* (*SetSessionGraphOptimizationLevel)(OrtSessionOptions*, int level);
  OrtStatus* (*SetIntraOpNumThreads)(OrtSessionOptions*, int n);
  OrtStatus* (*SetInterOpNumThreads)(OrtSessionOptions*, int n);
  OrtStatus* (*AddSessionConfigEntry)(OrtSessionOptions*, const char* key, const char* value);
  OrtStatus* (*CreateTensorWithDataAsOrtValue)(const OrtMemoryInfo*, void* data, size_t bytes,
                                               const int64_t* shape, size_t rank, int type, OrtValue** out);
  OrtStatus* (*IsTensor)(const OrtValue*, int* out);
  OrtStatus* (*GetTensorMutableData)(OrtValue*, void** out);
  OrtStatus* (*GetTensorElementType)(const OrtTensorTypeAndShapeInfo*, int* out);
  OrtStatus* (*GetDimensionsCount)(const OrtTensorTypeAndShapeInfo*, size_t* out);
  OrtStatus* (*GetDimensions)(const OrtTensorTypeAndShapeInfo*, int64_t* dims, size_t n);
  OrtStatus* (*GetTensorShapeElementCount)(const OrtTensorTypeAndShapeInfo*, size_t* out);
  OrtStatus* (*GetTensorTypeAndShape)(const OrtValue*, OrtTensorTypeAndShapeInfo** out);
  OrtStatus* (*CreateCpuMemoryInfo)(int allocType, int memType, OrtMemoryInfo** out);
  OrtStatus* (*SessionGetInputName)(const OrtSession*, size_t index, OrtAllocator*, char** out);
  OrtStatus* (*SessionGetOutputName)(const OrtSession*, size_t index, OrtAllocator*, char** out);
  OrtStatus* (*AllocatorFree)(OrtAllocator*, void* p);
  OrtStatus* (*GetAllocatorWithDefaultOptions)(OrtAllocator** out);
  void (*ReleaseStatus)(OrtStatus*);
  void (*ReleaseMemoryInfo)(OrtMemoryInfo*);
  void (*ReleaseSession)(OrtSession*);
  void (*ReleaseValue)(OrtValue*);
  void (*ReleaseTensorTypeAndShapeInfo)(OrtTensorTypeAndShapeInfo*);
  void (*ReleaseSessionOptions)(OrtSessionOptions*);

  OrtEnv* env = nullptr;
  OrtMemoryInfo* cpu = nullptr;  // plain CPU memory for input tensors
};

// Loads the library at path, binds the table and creates the process-wide
// environment. The error texts are the loader's and the runtime's own.
base::Result<const Api*> Load(const std::string& path);

// Turns a status into an error and releases it; success for nullptr.
base::Error Check(const Api& api, OrtStatus* st);

// The name of a session's input or output `index`.
base::Result<std::string> InputName(const Api& api, const OrtSession* s, size_t index);
base::Result<std::string> OutputName(const Api& api, const OrtSession* s, size_t index);

}  // namespace asr::ort

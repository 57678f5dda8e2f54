/*
 * Binds the runtime's C API at run time. Load opens the library and asks OrtGetApiBase for the
 * table of kApiVersion. It copies each needed function pointer from its slot into a heap Api. Then
 * it creates the environment and the CPU memory description kept in that Api. Check turns each
 * returned status into an error and frees it. InputName and OutputName use the default allocator
 * to fetch a name, copy it and free it.
 */
#include "asr/ort.h"

#include <dlfcn.h>

#include "base/result.h"

namespace asr::ort {
namespace {

// Mirrors the leading two pointers of the structure OrtGetApiBase returns; the field order must
// match it.
struct ApiBase {
  const void* (*GetApi)(uint32_t version);
  const char* (*GetVersionString)();
};

// Table slots of the functions in Api, fixed since API version 5 (session
// configuration entries since version 3).
enum Slot : size_t {
  kGetErrorMessage = 2,
  kCreateEnv = 3,
  kCreateSession = 7,
  kRun = 9,
  kCreateSessionOptions = 10,
  kDisableCpuMemArena = 19,
  kSetSessionGraphOptimizationLevel = 23,
  kSetIntraOpNumThreads = 24,
  kSetInterOpNumThreads = 25,
  kCreateTensorWithDataAsOrtValue = 49,
  kIsTensor = 50,
  kGetTensorMutableData = 51,
  kGetTensorElementType = 60,
  kGetDimensionsCount = 61,
  kGetDimensions = 62,
  kSessionGetInputName = 36,
  kSessionGetOutputName = 37,
  kGetTensorShapeElementCount = 64,
  kGetTensorTypeAndShape = 65,
  kCreateCpuMemoryInfo = 69,
  kAllocatorFree = 76,
  kGetAllocatorWithDefaultOptions = 78,
  kReleaseStatus = 93,
  kReleaseMemoryInfo = 94,
  kReleaseSession = 95,
  kReleaseValue = 96,
  kReleaseTensorTypeAndShapeInfo = 99,
  kReleaseSessionOptions = 100,
  kAddSessionConfigEntry = 130,
};

// Reads the table as an array of untyped pointers. The const_cast drops const so the entry can be
// reinterpret_cast to F's function-pointer type. A wrong slot number binds a different function
// without any error.
template <typename F>
void bind(F& fn, const void* table, size_t slot) {
  const void* const* slots = static_cast<const void* const*>(table);
  fn = reinterpret_cast<F>(const_cast<void*>(slots[slot]));
}

// kLogWarning is the logging level passed to CreateEnv; the other two are the allocator and memory
// types for CreateCpuMemoryInfo.
constexpr int kLogWarning = 2;
constexpr int kDeviceAllocator = 0;
constexpr int kMemTypeDefault = 0;

}  // namespace

base::Error Check(const Api& api, OrtStatus* st) {
  if (!st) return {};
  // The message is copied before ReleaseStatus, because the text belongs to the status.
  std::string msg = api.GetErrorMessage(st);
  api.ReleaseStatus(st);
  return base::Error::New(std::move(msg));
}

namespace {

template <typename Get>
base::Result<std::string> nameOf(const Api& api, Get get, const OrtSession* s, size_t index) {
  OrtAllocator* alloc = nullptr;
  TRY(Check(api, api.GetAllocatorWithDefaultOptions(&alloc)));
  char* name = nullptr;
  TRY(Check(api, (api.*get)(s, index, alloc, &name)));
  // A null name gives an empty string.
  std::string out = name ? name : "";
  // The name is freed with the allocator that produced it. An error from freeing is dropped,
  // because the copy is already made.
  if (name) (void)Check(api, api.AllocatorFree(alloc, name));
  return out;
}

}  // namespace

base::Result<std::string> InputName(const Api& api, const OrtSession* s, size_t index) {
  return nameOf(api, &Api::SessionGetInputName, s, index);
}

base::Result<std::string> OutputName(const Api& api, const OrtSession* s, size_t index) {
  return nameOf(api, &Api::SessionGetOutputName, s, index);
}

base::Result<const Api*> Load(const std::string& path) {
  // The library stays loaded for the life of the process, like the table
  // and the environment taken from it.
  void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    // dlerror's text is preferred; the fallback names the path when it has none.
    const char* e = ::dlerror();
    return base::Error::New(e ? e : ("dlopen " + path));
  }
  auto getBase = reinterpret_cast<const ApiBase* (*)()>(::dlsym(h, "OrtGetApiBase"));
  if (!getBase) {
    const char* e = ::dlerror();
    return base::Error::New(e ? e : (path + ": OrtGetApiBase not found"));
  }
  const ApiBase* b = getBase();
  // A null base also ends here, so the table is never asked for through a missing base.
  const void* table = b ? b->GetApi(kApiVersion) : nullptr;
  if (!table) {
    return base::Error::New(fmt::format("onnxruntime {}: API version {} is not supported",
                                        b && b->GetVersionString ? b->GetVersionString() : "?", kApiVersion));
  }
  // On success this Api is never deleted; callers keep the pointer for the process's life.
  auto* api = new Api{};
  bind(api->GetErrorMessage, table, kGetErrorMessage);
  bind(api->CreateEnv, table, kCreateEnv);
  bind(api->CreateSession, table, kCreateSession);
  bind(api->Run, table, kRun);
  bind(api->CreateSessionOptions, table, kCreateSessionOptions);
  bind(api->DisableCpuMemArena, table, kDisableCpuMemArena);
  bind(api->SetSessionGraphOptimizationLevel, table, kSetSessionGraphOptimizationLevel);
  bind(api->SetIntraOpNumThreads, table, kSetIntraOpNumThreads);
  bind(api->SetInterOpNumThreads, table, kSetInterOpNumThreads);
  bind(api->AddSessionConfigEntry, table, kAddSessionConfigEntry);
  bind(api->CreateTensorWithDataAsOrtValue, table, kCreateTensorWithDataAsOrtValue);
  bind(api->IsTensor, table, kIsTensor);
  bind(api->GetTensorMutableData, table, kGetTensorMutableData);
  bind(api->GetTensorElementType, table, kGetTensorElementType);
  bind(api->GetDimensionsCount, table, kGetDimensionsCount);
  bind(api->GetDimensions, table, kGetDimensions);
  bind(api->GetTensorShapeElementCount, table, kGetTensorShapeElementCount);
  bind(api->GetTensorTypeAndShape, table, kGetTensorTypeAndShape);
  bind(api->CreateCpuMemoryInfo, table, kCreateCpuMemoryInfo);
  bind(api->SessionGetInputName, table, kSessionGetInputName);
  bind(api->SessionGetOutputName, table, kSessionGetOutputName);
  bind(api->AllocatorFree, table, kAllocatorFree);
  bind(api->GetAllocatorWithDefaultOptions, table, kGetAllocatorWithDefaultOptions);
  bind(api->ReleaseStatus, table, kReleaseStatus);
  bind(api->ReleaseMemoryInfo, table, kReleaseMemoryInfo);
  bind(api->ReleaseSession, table, kReleaseSession);
  bind(api->ReleaseValue, table, kReleaseValue);
  bind(api->ReleaseTensorTypeAndShapeInfo, table, kReleaseTensorTypeAndShapeInfo);
  bind(api->ReleaseSessionOptions, table, kReleaseSessionOptions);

  // The environment can only be created after binding, since CreateEnv comes from the table. Each
  // failure deletes the Api before returning the runtime's error.
  if (auto err = Check(*api, api->CreateEnv(kLogWarning, "rechevik", &api->env))) {
    delete api;
    return err;
  }
  if (auto err = Check(*api, api->CreateCpuMemoryInfo(kDeviceAllocator, kMemTypeDefault, &api->cpu))) {
    delete api;
    return err;
  }
  // Returned as const so that callers cannot rebind entries or replace env and cpu.
  return static_cast<const Api*>(api);
}

}  // namespace asr::ort

// ONNX Runtime is built without sanitizers and keeps process-wide state
// (its environment and thread pools) that it never frees; those blocks are
// not ours to fix. Suppress leaks reported inside the library only.
extern "C" const char* __lsan_default_suppressions() { return "leak:libonnxruntime.so\n"; }

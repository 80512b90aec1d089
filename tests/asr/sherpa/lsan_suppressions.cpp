// ONNX Runtime keeps a CPU description for the life of the process; under the
// leak checker that shows as a leak that is not ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libonnxruntime.so\n"; }

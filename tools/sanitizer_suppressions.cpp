// Linked into the programs and tests that run the banner server or draw
// terminal art. cpp-httplib and chafa come as system libraries built
// without ThreadSanitizer: their own atomics (the guard of a function-local
// static, GLib's thread pool) are invisible to it, so it reports races
// inside them that are ordered by exactly those atomics. Only reports with
// a frame in those libraries (and in GLib, whose thread pool chafa draws
// with) are dropped.
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_suppressions() {
  return "race:libcpp-httplib.so\n"
         "race:libchafa.so\n"
         "race:libglib-2.0.so\n";
}
#endif

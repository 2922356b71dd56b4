// What the sanitizers leave out in the desktop tests, which run the
// system's GTK, GLib, fontconfig and WebKit, built without them.
//
// AddressSanitizer: the font library and WebKit's script engine keep
// caches for the whole life of the process and never free them; those
// allocations, made inside the two libraries, are not reported as leaks.
//
// ThreadSanitizer sees these libraries only through their calls to the C
// library (memcpy, malloc, locks), never their own atomics, so it reports
// races inside them that are ordered by exactly those atomics: calls made
// from inside them are not watched. Our own code is still watched in full.
#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n"
         "leak:libjavascriptcoregtk-4.1.so\n";
}
#endif

#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libwebkit2gtk-4.1.so\n"
         "called_from_lib:libjavascriptcoregtk-4.1.so\n"
         "called_from_lib:libfontconfig.so\n";
}
#endif

// Options and suppressions of the sanitizer builds (`make asan`, `make tsan`),
// compiled into every program of those builds. Several tests start the engine
// executable with a clean environment, so settings passed through
// ASAN_OPTIONS or TSAN_OPTIONS would not reach it; built in, they apply to
// every process alike. The environment variables still override the options.
//
// Suppressions name third-party code only, each with the reason it is not a
// fault of ours. Our own code is never suppressed: a finding in it is a bug.

extern "C" {

#if defined(__SANITIZE_ADDRESS__)
__attribute__((used, visibility("default"))) const char* __asan_default_options() {
  return "detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1";
}

__attribute__((used, visibility("default"))) const char* __lsan_default_suppressions() {
  return
      // glibc's newlocale() builds the locale search path from LOCPATH with
      // argz_add_sep and never frees it; the comma-locale tests set LOCPATH to
      // a locale they compile themselves. (glibc has no frame pointers, so the
      // allocating glibc frame is the one that can be matched.)
      "leak:__argz_add_sep\n"
      // fontconfig keeps its configuration and pattern caches until exit; GTK
      // loads it when the desktop controller window opens.
      "leak:libfontconfig.so\n";
}
#endif

#if defined(__SANITIZE_THREAD__)
__attribute__((used, visibility("default"))) const char* __tsan_default_options() {
  return "second_deadlock_stack=1";
}

__attribute__((used, visibility("default"))) const char* __tsan_default_suppressions() {
  return
      // Pango initialises fontconfig on a GLib worker thread ("[pango] FcInit")
      // while GTK reads the same configuration on the main thread; the two
      // are ordered by GLib and fontconfig locks in code built without TSan,
      // which cannot see them. Reached only when the desktop controller
      // window opens (desktop host tests on Xvfb).
      "race:libfontconfig.so\n";
}
#endif

__attribute__((used, visibility("default"))) const char* __ubsan_default_options() {
  return "print_stacktrace=1:halt_on_error=1";
}

}  // extern "C"

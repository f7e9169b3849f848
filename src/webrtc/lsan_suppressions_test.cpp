// LeakSanitizer's suppressions for this test binary. GLib allocates a few buffers in its library
// constructors (run by the dynamic loader when libglib is loaded) and keeps them for the
// process's lifetime by design; nothing frees them, so LeakSanitizer reports them at exit. Only
// allocations made under the loader's initialisation are suppressed: a leak in our code or in
// GStreamer after start-up is still reported.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:_dl_init\n";
}

// LeakSanitizer's suppressions for this test binary. GLib leaks on purpose: its quark table
// (16 KiB blocks, first made by a library constructor when libglib loads) is replaced by a larger
// copy when GStreamer registers more quarks, and the old block is never freed so that lookups
// can stay lock-free. The allocation stack LeakSanitizer keeps (fast unwinding) holds only GLib's
// frames and GLib is stripped, so the suppression names the library: a leak whose allocation
// stack passes through libglib is not reported. Our own code allocates nothing through GLib that
// it keeps (every GStreamer object and string it gets is released where it is used).
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libglib-2.0.so\n";
}

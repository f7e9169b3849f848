// Edge coverage for AFL++ from GCC's -fsanitize-coverage=trace-pc hook. GCC calls the hook at
// the start of every basic block; the edge from the previous block to this one is counted in
// AFL++'s shared map, the way AFL++'s classic instrumentation does. The map, the fork server and
// the persistent loop come from AFL++'s own runtime (afl-compiler-rt.o, libAFLDriver.a). This
// file itself is built without the hook.
#include <cstdint>

extern "C" {
extern uint8_t* __afl_area_ptr;

namespace {
// AFL++'s default map size; a larger one only thins the collisions of a bigger program.
constexpr uintptr_t kMapMask = 0xffff;
thread_local uintptr_t prevBlock = 0;
}  // namespace

__attribute__((no_sanitize_address, no_sanitize("undefined"))) void __sanitizer_cov_trace_pc() {
  auto pc = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  uintptr_t block = ((pc ^ (pc >> 15)) * 0x9E3779B1u) & kMapMask;
  __afl_area_ptr[(block ^ prevBlock) & kMapMask]++;
  prevBlock = block >> 1;
}
}

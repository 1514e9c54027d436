// Reports what the start-up code set up: initialised, zeroed and over-aligned thread-local data.
#include "platform/stderr.h"

#include <cstdint>

using rt::print;

thread_local uint32_t seven = 7;
alignas(64) thread_local char bytes[3] = {1, 2, 3};
thread_local uint64_t zero;

void main() {
  uintptr_t tp;
  asm("mov %%fs:0, %0" : "=r"(tp)); // the control block's first word points at itself
  unsigned aligned = reinterpret_cast<uintptr_t>(&bytes) % 64 == 0;
  unsigned self = tp == reinterpret_cast<uintptr_t>(__builtin_thread_pointer());
  print<"{d} {d} {d} {d} {d}\n">(seven, static_cast<unsigned>(bytes[2]),
                                 static_cast<unsigned>(zero), aligned, self);
}

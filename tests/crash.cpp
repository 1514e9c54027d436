// One fatal error per build (CRASH_<case>), on the program's own start-up code.
#include "platform/panic.h"
#include "platform/stderr.h"
#include "platform/sys.h"

#include <cstdint>
#include <linux/mman.h>

using rt::print;

#if defined(CRASH_recursion)
#pragma GCC diagnostic ignored "-Winfinite-recursion" // the point of this case
[[gnu::noinline]] unsigned deep(unsigned n) {
  volatile char pad[512];
  pad[0] = static_cast<char>(n);
  return deep(n + 1) + static_cast<unsigned>(pad[0]); // not a tail call: every level keeps a frame
}
#endif

#if defined(CRASH_inreport)
static rt::Result<size_t> failingDrain(rt::Writer&, const rt::Piece*, size_t) {
  rt::panic("drain failed");
}
#endif

void main() {
#if defined(CRASH_null)
  (void)*static_cast<volatile int*>(nullptr);
#elif defined(CRASH_recursion)
  (void)deep(0);
#elif defined(CRASH_illegal)
  __builtin_trap();
#elif defined(CRASH_divide)
  volatile unsigned zero = 0;
  volatile unsigned quotient = 7u / zero;
  (void)quotient;
#elif defined(CRASH_bus)
  // A shared mapping of a file with no bytes: touching it is past the file's end.
  sys::Result fd = sys::call(__NR_memfd_create, reinterpret_cast<long>("crash"), 0);
  sys::Result m = sys::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, static_cast<int>(fd.value()), 0);
  (void)*reinterpret_cast<volatile char*>(m.value());
#elif defined(CRASH_inprint)
  // The value's bytes cannot be read: the fault comes while the line is half formatted.
  print<"{d} {s}\n">(7u, rt::Piece{reinterpret_cast<const char*>(8), 5});
#elif defined(CRASH_inreport)
  static constexpr rt::Writer::VTable broken{failingDrain, rt::Writer::unimplementedSendFile,
                                             rt::Writer::defaultFlush, rt::Writer::defaultRebase};
  rt::stderr_writer.interface.vtable = &broken;
  rt::panic("first");
#else
#error "no crash case"
#endif
  print<"not reached\n">();
}

// Format texts the formatter must refuse when the program is built: each case is compiled on its
// own and must fail; FORMAT_ACCEPTED is the same source with a text that must compile.
#include "platform/writer.h"

#include <cstdint>

const char name[] = "world";

rt::Result<void> attempt(rt::Writer& w) {
  [[maybe_unused]] uint32_t v = 42;
#if defined(FORMAT_ACCEPTED)
  return w.print<"{d} {s} {x}\n">(v, rt::text<name>, v);
#elif defined(FORMAT_UNKNOWN_SPECIFIER)
  return w.print<"{q}\n">(v);
#elif defined(FORMAT_UNCLOSED)
  return w.print<"{d">(v);
#elif defined(FORMAT_STRAY_CLOSE)
  return w.print<"}">();
#elif defined(FORMAT_LONG_SPECIFIER)
  return w.print<"{dd}">(v);
#elif defined(FORMAT_EMPTY_PLACEHOLDER)
  return w.print<"{}">(v);
#elif defined(FORMAT_TOO_FEW_VALUES)
  return w.print<"{d} {s}\n">(v);
#elif defined(FORMAT_TOO_MANY_VALUES)
  return w.print<"{d}\n">(v, v);
#elif defined(FORMAT_SIGNED_VALUE)
  return w.print<"{d}\n">(-1);
#else
#error "no case chosen"
#endif
}

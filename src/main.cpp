/*
 * Prints a counter before and after one checked increment.
 */
#include "platform/panic.h"
#include "platform/stderr.h"

#include <cstdint>

using rt::print;

uint32_t x = 42;
const char name[] = "world";

void main() {
  print<"{d} {s}\n">(x, rt::text<name>);
  uint32_t next;
  // At 4294967295, next wraps to 0.
  if (__builtin_add_overflow(x, 1u, &next)) rt::panicOverflow();
  x = next;
  print<"{d}\n">(x);
}

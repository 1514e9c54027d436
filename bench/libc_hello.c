/* The same two lines through the C library's formatted print, linked statically. */
#include <stdio.h>
#include <stdlib.h>

unsigned x = 42;
const char name[] = "world";

int main(void) {
  fprintf(stderr, "%u %s\n", x, name);
  if (__builtin_add_overflow(x, 1u, &x)) abort();
  fprintf(stderr, "%u\n", x);
  return 0;
}

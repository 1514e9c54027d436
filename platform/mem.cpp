// What the compiler may call for copies and fills in freestanding code.
#include <cstddef>

// Without this the compiler would recognise each loop below as the function it is in.
#define NO_CALLS [[gnu::optimize("no-tree-loop-distribute-patterns")]]

extern "C" {

NO_CALLS void* memcpy(void* d, const void* s, size_t n) {
  auto* p = static_cast<unsigned char*>(d);
  auto* q = static_cast<const unsigned char*>(s);
  for (; n >= 8; n -= 8, p += 8, q += 8) __builtin_memcpy(p, q, 8); // one load, one store
  while (n--) *p++ = *q++;
  return d;
}

NO_CALLS void* memmove(void* d, const void* s, size_t n) {
  auto* p = static_cast<unsigned char*>(d);
  auto* q = static_cast<const unsigned char*>(s);
  if (p < q)
    while (n--) *p++ = *q++;
  else
    while (n--) p[n] = q[n];
  return d;
}

NO_CALLS void* memset(void* d, int c, size_t n) {
  auto* p = static_cast<unsigned char*>(d);
  while (n--) *p++ = static_cast<unsigned char>(c);
  return d;
}

NO_CALLS int memcmp(const void* a, const void* b, size_t n) {
  auto* p = static_cast<const unsigned char*>(a);
  auto* q = static_cast<const unsigned char*>(b);
  for (; n--; ++p, ++q)
    if (*p != *q) return *p - *q;
  return 0;
}
}

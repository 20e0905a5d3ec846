// The image's memcpy, memset, memmove and memcmp. There is no C library in the image, yet
// the compiler emits calls to these four for block copies, fills and comparisons. The copies
// and fills are string instructions in inline assembly, so the compiler cannot recognise
// them as copy loops and turn them back into calls to themselves.
#include <stddef.h>
#include <stdint.h>

extern "C" {

void *memcpy(void *destination, const void *source, size_t length) {
  void *d = destination;
  asm volatile("rep movsb" : "+D"(d), "+S"(source), "+c"(length) : : "memory");
  return destination;
}

void *memmove(void *destination, const void *source, size_t length) {
  const uintptr_t d = reinterpret_cast<uintptr_t>(destination);
  const uintptr_t s = reinterpret_cast<uintptr_t>(source);
  if (length == 0 || d == s) return destination;
  if (d < s || d - s >= length) return memcpy(destination, source, length);
  // The destination starts inside the source: copy from the last byte down, then restore
  // the direction flag the ABI expects clear.
  void *dEnd = static_cast<uint8_t *>(destination) + length - 1;
  const void *sEnd = static_cast<const uint8_t *>(source) + length - 1;
  asm volatile("std\n\trep movsb\n\tcld" : "+D"(dEnd), "+S"(sEnd), "+c"(length) : : "memory");
  return destination;
}

void *memset(void *block, int value, size_t length) {
  void *p = block;
  asm volatile("rep stosb" : "+D"(p), "+c"(length) : "a"(value) : "memory");
  return block;
}

int memcmp(const void *a, const void *b, size_t length) {
  // Volatile reads keep this loop a loop: it is never folded into a call to memcmp/bcmp.
  const volatile uint8_t *x = static_cast<const uint8_t *>(a);
  const volatile uint8_t *y = static_cast<const uint8_t *>(b);
  for (size_t i = 0; i < length; ++i) {
    const uint8_t p = x[i], q = y[i];
    if (p != q) return p < q ? -1 : 1;
  }
  return 0;
}

}  // extern "C"

/*
 * Replaces the C allocation functions for the whole program, forwards to glibc's own __libc_ entry
 * points, and keeps a running total of heap bytes with its high-water mark. Add and Sub count
 * malloc_usable_size, not the size asked for, so that freeing a block subtracts exactly what
 * allocating it added.
 */
#include "bench/memtrack.h"

#include <malloc.h>

#include <atomic>
#include <cerrno>
#include <cstddef>

extern "C" {
void* __libc_malloc(size_t);
void __libc_free(void*);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
}

namespace {
std::atomic<long long> current{0}, peak{0};

void Add(void* p) {
  if (!p) return;
  const long long now = current.fetch_add(static_cast<long long>(malloc_usable_size(p)), std::memory_order_relaxed) +
                        static_cast<long long>(malloc_usable_size(p));
  long long seen = peak.load(std::memory_order_relaxed);
  // A failed exchange reloads seen, so a thread gives up once another has stored a peak at least
  // as high.
  while (now > seen && !peak.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
  }
}
void Sub(void* p) {
  if (p) current.fetch_sub(static_cast<long long>(malloc_usable_size(p)), std::memory_order_relaxed);
}
}  // namespace

extern "C" {
void* malloc(size_t n) {
  void* p = __libc_malloc(n);
  Add(p);
  return p;
}
void free(void* p) {
  Sub(p);
  __libc_free(p);
}
void* calloc(size_t n, size_t size) {
  void* p = __libc_calloc(n, size);
  Add(p);
  return p;
}
void* realloc(void* old, size_t n) {
  // Measured before the call, since old may be gone after it. If resizing to a nonzero n fails,
  // old is still allocated and is counted again.
  Sub(old);
  void* p = __libc_realloc(old, n);
  Add(p ? p : (n ? old : nullptr));
  return p;
}
void* memalign(size_t alignment, size_t n) {
  void* p = __libc_memalign(alignment, n);
  Add(p);
  return p;
}
void* aligned_alloc(size_t alignment, size_t n) { return memalign(alignment, n); }
int posix_memalign(void** out, size_t alignment, size_t n) {
  void* p = memalign(alignment, n);
  if (!p) return ENOMEM;
  *out = p;
  return 0;
}
}

namespace memtrack {
long long Current() { return current.load(); }
long long Peak() { return peak.load(); }
void ResetPeak() { peak.store(current.load()); }
}  // namespace memtrack

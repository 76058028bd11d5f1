/*
 * Replaces the global operator new and delete with malloc-based ones that count allocations per
 * thread while armed. An AllocationCounter arms the counting for its scope and reports the
 * difference from the total it saw at construction.
 */
#include "sonvex-audio/dsp/alloc_count_testing.hpp"

#include <cstdlib>
#include <new>

namespace {

thread_local bool armed = false;
thread_local std::size_t allocations = 0;

void* allocate(std::size_t size) {
  if (armed && std::getenv("SONVEX_ALLOC_TRAP")) __builtin_trap();
  if (armed) ++allocations;
  // malloc(0) may return null, which would look like a failure, so an empty request asks for one
  // byte.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  if (armed) ++allocations;
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  if (armed) ++allocations;
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new(std::size_t size, std::align_val_t align) {
  if (armed) ++allocations;
  auto alignment = static_cast<std::size_t>(align);
  // aligned_alloc wants a multiple of the alignment: 100 bytes at 64 become (100 + 63) / 64 * 64 =
  // 128.
  std::size_t rounded = (size + alignment - 1) / alignment * alignment;
  if (void* p = std::aligned_alloc(alignment, rounded == 0 ? alignment : rounded)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size, std::align_val_t align) { return operator new(size, align); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace sonvex_audio::testing {

// The running total is never reset and the previous armed state is kept, so counters nest: the
// outer one also sees what the inner one counted.
AllocationCounter::AllocationCounter() : start_(allocations), was_armed_(armed) { armed = true; }

AllocationCounter::~AllocationCounter() { armed = was_armed_; }

// The total is thread-local, so this must be called on the constructing thread.
std::size_t AllocationCounter::count() const noexcept { return allocations - start_; }

}  // namespace sonvex_audio::testing

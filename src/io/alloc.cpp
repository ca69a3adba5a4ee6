// The core's allocation functions, with a per-thread countdown that tests use
// to make the Nth allocation fail.
#include <cstdlib>

#include "io/io.h"

namespace {
thread_local long fail_after = -1;  // < 0: never fail
thread_local bool fail_forever = false;
thread_local unsigned long alloc_count = 0;
thread_local long alloc_live = 0;
thread_local size_t alloc_largest = 0;

bool should_fail(size_t bytes) {
    ++alloc_count;
    if (bytes > alloc_largest) alloc_largest = bytes;
    if (fail_after < 0) return false;
    if (fail_after > 0) {
        --fail_after;
        return false;
    }
    if (!fail_forever) fail_after = -1;
    return true;
}

void *counted(void *p) {
    if (p) ++alloc_live;
    return p;
}
}  // namespace

void *quorl_malloc(size_t n) { return should_fail(n) ? nullptr : counted(std::malloc(n)); }
void *quorl_calloc(size_t n, size_t size) {
    // A product that wraps is reported as the largest request there is.
    const size_t bytes = size && n > SIZE_MAX / size ? SIZE_MAX : n * size;
    return should_fail(bytes) ? nullptr : counted(std::calloc(n, size));
}
void quorl_free(void *p) noexcept {
    if (p) --alloc_live;
    std::free(p);
}

void quorl_test_fail_alloc_after(long n, bool forever) {
    fail_after = n;
    fail_forever = forever;
    alloc_count = 0;
    alloc_live = 0;
    alloc_largest = 0;
}
unsigned long quorl_test_alloc_count() { return alloc_count; }
long quorl_test_alloc_live() { return alloc_live; }
size_t quorl_test_alloc_largest() { return alloc_largest; }

// The core's allocation functions, with a per-thread countdown that tests use
// to make the Nth allocation fail.
#include <cstdlib>

#include "io/io.h"

namespace {
thread_local long fail_after = -1;  // < 0: never fail
thread_local bool fail_forever = false;
thread_local unsigned long alloc_count = 0;

bool should_fail() {
    ++alloc_count;
    if (fail_after < 0) return false;
    if (fail_after > 0) {
        --fail_after;
        return false;
    }
    if (!fail_forever) fail_after = -1;
    return true;
}
}  // namespace

void *quorl_malloc(size_t n) { return should_fail() ? nullptr : std::malloc(n); }
void *quorl_calloc(size_t n, size_t size) { return should_fail() ? nullptr : std::calloc(n, size); }
void quorl_free(void *p) noexcept { std::free(p); }

void quorl_test_fail_alloc_after(long n, bool forever) {
    fail_after = n;
    fail_forever = forever;
    alloc_count = 0;
}
unsigned long quorl_test_alloc_count() { return alloc_count; }

// Allocator hooks and the helpers shared by the containers.
#include "qtools.h"

#include <cstdlib>
#include <cstring>

#include "tolv.h"

void* util_malloc_or_abort(size_t n) {
    void* p = malloc(n);
    if (!p) tolv_abort_oom();
    return p;
}

void* util_calloc_or_abort(size_t n) {
    void* p = calloc(1, n);
    if (!p) tolv_abort_oom();
    return p;
}

void* util_realloc_or_abort(void* ptr, size_t n) {
    void* p = realloc(ptr, n);
    if (!p) tolv_abort_oom();
    return p;
}

// Shared by every container; qtools_set_allocators replaces all four together.
static qtools_malloc_fn hook_malloc = util_malloc_or_abort;
static qtools_calloc_fn hook_calloc = util_calloc_or_abort;
static qtools_realloc_fn hook_realloc = util_realloc_or_abort;
static qtools_free_fn hook_free = free;

void qtools_set_allocators(qtools_malloc_fn m, qtools_calloc_fn c, qtools_realloc_fn r, qtools_free_fn f) {
    hook_malloc = m;
    hook_calloc = c;
    hook_realloc = r;
    hook_free = f;
}

void* qtools_malloc(size_t n) { return hook_malloc(n); }
void* qtools_calloc(size_t n) { return hook_calloc(n); }
void* qtools_realloc(void* p, size_t n) { return hook_realloc(p, n); }
void qtools_free(void* p) { hook_free(p); }

uint64_t qtools_next_pow2(uint64_t n) {
    // The shifts copy the highest set bit into every lower bit, then + 1 carries past it: 5 gives
    // 7 then 8, and 8 gives 15 then 16; an n with bit 63 set wraps to 0.
    n |= n >> 1;
    n |= n >> 2;
    n |= n >> 4;
    n |= n >> 8;
    n |= n >> 16;
    n |= n >> 32;  // no effect below 2^32; keeps 64-bit sizes from wrapping early
    return n + 1;
}

uint32_t qtools_hash_cstr(const void* text) {
    uint32_t h = 0;
    for (const char* s = static_cast<const char*>(text); *s; s++)
        h = h * 65599u + static_cast<uint32_t>(static_cast<int8_t>(*s));
    return h;
}

int qtools_eq_cstr(const void* a, const void* b) {
    // Both texts must be terminated; strcmp reads until the first difference or terminator.
    return strcmp(static_cast<const char*>(a), static_cast<const char*>(b)) == 0;
}

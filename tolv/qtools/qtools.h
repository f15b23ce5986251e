// Utility containers of the parameter parser (qarray, qstr, qhash): the
// allocator hooks they all allocate through and their shared helpers.
#pragma once

#include <cstddef>
#include <cstdint>

typedef void* (*qtools_malloc_fn)(size_t n);
typedef void* (*qtools_calloc_fn)(size_t n);  // one zeroed element of n bytes
typedef void* (*qtools_realloc_fn)(void* p, size_t n);
typedef void (*qtools_free_fn)(void* p);

// The runtime's allocators, ending the process through tolv_abort_oom when one
// fails: the hooks the library installs, and the hooks before any installation.
void* util_malloc_or_abort(size_t n);
void* util_calloc_or_abort(size_t n);  // one zeroed element of n bytes
void* util_realloc_or_abort(void* p, size_t n);

// Installs the four process-wide hooks. Until a first installation the
// containers use the runtime's functions and end the process through
// tolv_abort_oom when one fails, so no container ever sees a failed allocation.
void qtools_set_allocators(qtools_malloc_fn m, qtools_calloc_fn c, qtools_realloc_fn r, qtools_free_fn f);

// Allocation through the installed hooks.
void* qtools_malloc(size_t n);
void* qtools_calloc(size_t n);
void* qtools_realloc(void* p, size_t n);
void qtools_free(void* p);

// Smallest power of two strictly greater than n (0 gives 1, 8 gives 16).
uint64_t qtools_next_pow2(uint64_t n);
// h = h * 65599 + c over the bytes c of text, taken as signed 8-bit values.
uint32_t qtools_hash_cstr(const void* text);
// 1 when both texts hold the same bytes, else 0.
int qtools_eq_cstr(const void* a, const void* b);

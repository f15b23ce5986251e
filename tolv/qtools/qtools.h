// Utility containers of the parameter parser and the allocator hooks they use.
#pragma once

#include <cstddef>
#include <cstdint>

typedef void* (*qtools_malloc_fn)(size_t n);
typedef void* (*qtools_calloc_fn)(size_t n);
typedef void* (*qtools_realloc_fn)(void* p, size_t n);
typedef void (*qtools_free_fn)(void* p);

void qtools_set_allocators(qtools_malloc_fn m, qtools_calloc_fn c, qtools_realloc_fn r, qtools_free_fn f);

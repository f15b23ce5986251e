// qarray: a growable array of pointers; slots come in 4 or a power of two above 4.
#pragma once

#include <cstdint>

struct qarray {
    uint64_t alloc_size;  // pointer slots allocated
    uint64_t size;        // elements in use
    void** data;
};

typedef void (*qarray_elem_fn)(void* elem);

void qarray_init(qarray* self);
void qarray_grow(qarray* self, uint64_t min_len);
// Stores elem at pos, growing as needed; slots skipped over become null.
void qarray_set(qarray* self, int64_t pos, void* elem);
void qarray_push(qarray* self, void* elem);
// Calls fn on every element (null for skipped slots), then empties the array.
void qarray_clear_with(qarray* self, qarray_elem_fn fn);
void qarray_clean(qarray* self);

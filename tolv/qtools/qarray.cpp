// Growable pointer array on the qtools allocator hooks.
#include "qarray.h"

#include <cstddef>

#include "check.h"
#include "qtools.h"

void qarray_init(qarray* self) {
    self->alloc_size = 0;
    self->size = 0;
    self->data = nullptr;
}

void qarray_grow(qarray* self, uint64_t min_len) {
    self->alloc_size = min_len <= 3 ? 4 : qtools_next_pow2(min_len);
    TOLV_ASSERT(self->alloc_size >= min_len);
    // Keeps the byte count below from wrapping.
    TOLV_ASSERT(self->alloc_size <= SIZE_MAX / sizeof(void*));
    self->data = static_cast<void**>(qtools_realloc(self->data, self->alloc_size * sizeof(void*)));
}

void qarray_set(qarray* self, int64_t pos, void* elem) {
    TOLV_ASSERT(pos >= 0);
    uint64_t len = static_cast<uint64_t>(pos) + 1;
    if (self->alloc_size < len) qarray_grow(self, len);
    // Null in the slots skipped over, so that qarray_clear_with never sees garbage.
    for (uint64_t i = self->size; i < static_cast<uint64_t>(pos); i++) self->data[i] = nullptr;
    if (self->size < len) self->size = len;
    self->data[pos] = elem;
}

void qarray_push(qarray* self, void* elem) {
    qarray_set(self, static_cast<int64_t>(self->size), elem);
}

void qarray_clear_with(qarray* self, qarray_elem_fn fn) {
    for (uint64_t i = 0; i < self->size; i++) fn(self->data[i]);
    self->size = 0;
}

void qarray_clean(qarray* self) {
    if (!self) return;
    qtools_free(self->data);
    qarray_init(self);
}

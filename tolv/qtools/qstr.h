// qstr: a growable byte string, always terminated; buffers of 8 or a power of two above 8.
#pragma once

#include <cstdarg>
#include <cstdint>

struct qstr {
    int32_t mlen;  // bytes allocated for buf
    int32_t slen;  // text length without the terminator
    char* buf;     // buf[slen] is 0
};

void qstr_init(qstr* self);
qstr* qstr_new(void);
// Frees the buffer and the object; null is allowed (element destructor of qarray_clear_with).
void qstr_free(void* self);
void qstr_clean(qstr* self);
void qstr_grow(qstr* self, int32_t min_slen);
// Copies len bytes, which need not be terminated.
void qstr_set_buf(qstr* self, const char* bytes, int32_t len);
// Null sets the empty text.
void qstr_set_cstr(qstr* self, const char* text);
void qstr_set(qstr* self, const qstr* other);
// Returns vsnprintf's result for the appended text.
int qstr_append_vformat(qstr* self, const char* format, va_list args);
int qstr_set_format(qstr* self, const char* format, ...) __attribute__((format(printf, 2, 3)));

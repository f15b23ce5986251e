// Growable string on the qtools allocator hooks.
#include "qstr.h"

#include <cstdio>
#include <cstring>

#include "check.h"
#include "qtools.h"

void qstr_init(qstr* self) {
    self->slen = 0;
    // Eight bytes hold up to seven characters and the terminator.
    self->mlen = 8;
    self->buf = static_cast<char*>(qtools_malloc(8));
    self->buf[0] = 0;
}

qstr* qstr_new(void) {
    qstr* self = static_cast<qstr*>(qtools_malloc(sizeof(qstr)));
    qstr_init(self);
    return self;
}

// Takes void* so it fits qarray_elem_fn.
void qstr_free(void* self) {
    if (!self) return;
    qtools_free(static_cast<qstr*>(self)->buf);
    qtools_free(self);
}

void qstr_clean(qstr* self) {
    if (!self) return;
    qtools_free(self->buf);
    self->buf = nullptr;
    self->mlen = self->slen = 0;
}

void qstr_grow(qstr* self, int32_t min_slen) {
    TOLV_ASSERT(min_slen >= 0);
    // The buffer must exceed min_slen to hold the terminator: at mlen 8, a min_slen of 8 grows to
    // next_pow2(8) = 16.
    if (min_slen < self->mlen) return;
    // Past 2^30 the power of two no longer fits: mlen wraps and the check below stops.
    self->mlen = min_slen <= 7 ? 8 : static_cast<int32_t>(qtools_next_pow2(static_cast<uint64_t>(min_slen)));
    TOLV_ASSERT(self->mlen > min_slen);
    self->buf = static_cast<char*>(qtools_realloc(self->buf, static_cast<size_t>(self->mlen)));
}

void qstr_set_buf(qstr* self, const char* bytes, int32_t len) {
    qstr_grow(self, len);
    // memmove, since bytes may lie inside buf, as with qstr_set of a string onto itself; qstr_grow
    // did not move buf then, because slen < mlen.
    if (len) memmove(self->buf, bytes, static_cast<size_t>(len));
    self->buf[len] = 0;
    self->slen = len;
}

void qstr_set_cstr(qstr* self, const char* text) {
    if (!text) text = "";
    size_t len = strlen(text);
    TOLV_ASSERT(len <= INT32_MAX);
    qstr_set_buf(self, text, static_cast<int32_t>(len));
}

void qstr_set(qstr* self, const qstr* other) {
    qstr_set_buf(self, other->buf, other->slen);
}

int qstr_append_vformat(qstr* self, const char* format, va_list args) {
    va_list a1, a2;
    va_copy(a1, args);
    // This first pass, on a copy of args, only measures the text, since a va_list is consumed once
    // read.
    int n = vsnprintf(nullptr, 0, format, a1);
    va_end(a1);
    if (n < 0) return n;  // encoding error: the text stays as it was
    TOLV_ASSERT(n <= INT32_MAX - self->slen);
    qstr_grow(self, self->slen + n);
    va_copy(a2, args);
    // Size n + 1 covers the terminator; qstr_grow left mlen above slen + n.
    int r = vsnprintf(self->buf + self->slen, static_cast<size_t>(n) + 1, format, a2);
    va_end(a2);
    self->slen += n;
    return r;
}

int qstr_set_format(qstr* self, const char* format, ...) {
    // Empties the text but keeps the buffer, so a failed format leaves an empty string.
    self->slen = 0;
    self->buf[0] = 0;
    va_list args;
    va_start(args, format);
    int r = qstr_append_vformat(self, format, args);
    va_end(args);
    return r;
}

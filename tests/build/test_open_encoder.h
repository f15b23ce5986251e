// Opens an encoder of this build the way the front end does: kernels and
// allocators, parameter string, size, clamp, measure, a zeroed block, create.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>

#include "enc.h"

namespace TOLV_NS {

// On success *mem holds the calloc'ed block (free it after enc_free) and *md
// the encoder; a failure is reported to the running test.
inline bool test_open_encoder(tolv_enc_params* p, const char* text, int w, int h, void** mem,
                              tolv_main_data** md) {
    tolv_init_kernels(1);
    tolv_set_util_allocators();
    char* err = nullptr;
    tolv_parse_param_string(p, text, &err);
    if (err) {
        ADD_FAILURE() << err;
        free(err);
        return false;
    }
    p->build = build_index;
    p->width = w;
    p->height = h;
    tolv_clamp_params(p);
    enc_measure(p);
    if (p->mem_size == 0) return false;
    *mem = calloc(1, size_t(p->mem_size));
    const char* error = nullptr;
    void* handle = nullptr;
    if (enc_create(p, *mem, &handle, &error) != 0) {
        ADD_FAILURE() << (error ? error : "create failed");
        return false;
    }
    *md = static_cast<tolv_main_data*>(handle);
    return true;
}

}  // namespace TOLV_NS

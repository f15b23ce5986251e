// What the once-compiled sources call in each build: the api_table entries
// and the kernel-table fill functions.
#pragma once

#include "tolv.h"

// Declares, inside the namespace given as ns, the same encoder entry points, the kernel table kt
// (an incomplete type here) and its portable fill function, so each build's symbols have one
// signature and differ only by namespace.
#define TOLV_DECLARE_BUILD_ENTRIES(ns)                                               \
    namespace ns {                                                                   \
    void enc_measure(tolv_enc_params* params);                                       \
    int enc_create(const tolv_enc_params* params, void* mem, void** handle,          \
                   const char** error);                                              \
    void enc_free(void* md);                                                         \
    int enc_encode_request(void* md, tolv_enc_req* req);                             \
    int enc_stream_conformance(const void* md, int* level_idc);                      \
    struct tolv_kernel_tables;                                                       \
    extern tolv_kernel_tables kt;                                                    \
    void kernel_fill_portable(tolv_kernel_tables* t);                                \
    }

// One expansion per build namespace; the macro is undefined right after, so it serves only these
// two declarations.
TOLV_DECLARE_BUILD_ENTRIES(tolv_lbd)
TOLV_DECLARE_BUILD_ENTRIES(tolv_hbd)

#undef TOLV_DECLARE_BUILD_ENTRIES

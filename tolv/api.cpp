// The library interface: forwards measure, create, destroy and encode to the
// build chosen by the parameter block or the encoder's first byte.
#include <cstdio>
#include <cstdlib>

#include "builds.h"
#include "check.h"
#include "params.h"
#include "qtools/qtools.h"
#include "tolv.h"

tolv_api_row api_table[2];

void tolv_assert_fail(const char* expr, const char* file, int line) {
    fprintf(stderr, "%s:%d: assertion failed: %s\n", file, line, expr);
    fflush(stderr);
    abort();
}

void tolv_abort_oom(void) {
    // Standard output may carry the stream.
    fputs("tolv encoder out of memory.\n", stderr);
    fflush(stderr);
    abort();
}

void tolv_set_util_allocators(void) {
    qtools_set_allocators(util_malloc_or_abort, util_calloc_or_abort, util_realloc_or_abort, free);
}

// The row of the build a parameter block names; null before tolv_init_kernels.
static const tolv_api_row* api_row(const tolv_enc_params* params) {
    const tolv_api_row* row = &api_table[params->build ? 1 : 0];
    return row->measure && row->create ? row : nullptr;
}

void tolv_measure_encoder(tolv_enc_params* params) {
    if (!params) return;
    const tolv_api_row* row = api_row(params);
    if (!row) {
        // Nothing can be laid out yet: the sizes of a block that cannot be.
        params->mem_size = 0;
        params->bs_size = 0;
        return;
    }
    row->measure(params);
}

int tolv_create_encoder(const tolv_enc_params* params, void* mem, void** handle, const char** error) {
    const char* error_sink;
    if (!error) error = &error_sink;
    if (handle) *handle = nullptr;
    if (!params) {
        *error = "no parameter block";
        return 1;
    }
    const tolv_api_row* rowp = api_row(params);
    if (!rowp) {
        *error = "the library is not initialised (call tolv_init_kernels first)";
        return 1;
    }
    const tolv_api_row& row = *rowp;
    if (const char* msg = param_check_picture_size(params)) {
        *error = msg;
        return 1;
    }
    // The block and the output buffers were sized by the caller's measure:
    // parameters that need more (measured for a smaller picture, say) are
    // refused. Parameters that cannot be laid out measure as 0 and get
    // create's own message.
    tolv_enc_params need = *params;
    row.measure(&need);
    if (need.mem_size != 0 && (params->mem_size < need.mem_size || params->bs_size < need.bs_size)) {
        *error = "the encoder block or the output buffer size is smaller than these parameters "
                 "need (measure them again)";
        return 1;
    }
    return row.create(params, mem, handle, error);
}

int tolv_encode(void* handle, tolv_enc_req* req) {
    if (!handle) {
        if (req) req->error = "no encoder";
        return TOLV_ERROR;
    }
    uint8_t build = *static_cast<const uint8_t*>(handle);
    return api_table[build].encode(handle, req);
}

int tolv_stream_conformance(const void* handle, int* level_idc) {
    if (!handle) return TOLV_LEVEL_NO_ENCODER;
    uint8_t build = *static_cast<const uint8_t*>(handle);
    return build ? tolv_hbd::enc_stream_conformance(handle, level_idc)
                 : tolv_lbd::enc_stream_conformance(handle, level_idc);
}

void tolv_destroy_encoder(void* handle) {
    if (!handle) return;
    uint8_t build = *static_cast<const uint8_t*>(handle);
    api_table[build].destroy(handle);
}

void tolv_free_params(tolv_enc_params* params) {
    if (!params) return;
    free(params->yuv_dump);
    free(params->hm_gop);
    params->yuv_dump = nullptr;
    params->hm_gop = nullptr;
}

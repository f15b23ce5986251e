// TEMPORARY: stand-in encoder entries until the memory layout and the frame
// driver exist; they keep the interface's call order runnable.
#include "bitdepth.h"
#include "tolv.h"

namespace TOLV_NS {

struct standin_md {
    uint8_t build;
};

void enc_measure(tolv_enc_params* params) {
    params->mem_size = sizeof(standin_md) + 64;
    params->bs_size = 4096;
}

int enc_create(const tolv_enc_params* params, void* mem, void** handle, const char** error) {
    (void)params;
    auto addr = (reinterpret_cast<uintptr_t>(mem) + 63) & ~uintptr_t(63);
    auto* md = reinterpret_cast<standin_md*>(addr);
    md->build = build_index;
    *handle = md;
    *error = nullptr;
    return 0;
}

void enc_free(void* md) { (void)md; }

int enc_encode_request(void* md, tolv_enc_req* req) {
    (void)md;
    (void)req;
    return 1;
}

}  // namespace TOLV_NS

// libFuzzer target: the parameter string and the life of an encoder without
// pictures. Input: byte 0 bit 0 the build, bytes 1-2 and 3-4 the picture
// width and height (little endian, see picture_side), then the parameter
// string.
// The string is parsed (also past an error: whatever block the parser leaves
// must clamp, measure and create safely), clamped, measured, and an encoder
// is created in a zeroed block of mem_size bytes (up to max_mem) and destroyed.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "tolv.h"

namespace {

// Larger blocks are skipped: they are slow to lay out under the sanitizers
// and say little new (1920x1080 needs some 57 MB).
const uint64_t max_mem = 64ull << 20;

void init_once() {
    static bool done = false;
    if (done) return;
    tolv_init_kernels(0);
    tolv_set_util_allocators();
    done = true;
}

// Picture sides: 1..256 (fast) unless the two top bits are set, then 1..16384.
int32_t picture_side(int v) {
    return (v & 0xc000) == 0xc000 ? 1 + (v & 0x3fff) : 1 + (v & 0xff);
}

// The two paths would make create open files: removed.
void drop_paths(tolv_enc_params* p) {
    free(p->yuv_dump);
    free(p->hm_gop);
    p->yuv_dump = nullptr;
    p->hm_gop = nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    init_once();
    if (size < 5) return 0;
    char* text = static_cast<char*>(malloc(size - 5 + 1));
    memcpy(text, data + 5, size - 5);
    text[size - 5] = '\0';

    tolv_enc_params p;
    memset(&p, 0, sizeof p);
    char* perr = nullptr;
    tolv_parse_param_string(&p, text, &perr);
    free(text);
    free(perr);
    drop_paths(&p);
    p.build = int8_t(data[0] & 1);
    p.width = picture_side(data[1] | data[2] << 8);
    p.height = picture_side(data[3] | data[4] << 8);
    tolv_clamp_params(&p);
    tolv_measure_encoder(&p);
    if (p.mem_size == 0 || p.mem_size > max_mem) {
        tolv_free_params(&p);
        return 0;
    }
    // The block is not zeroed beyond mem_size: ASan catches a write past it.
    void* mem = calloc(1, size_t(p.mem_size));
    if (mem) {
        void* enc = nullptr;
        const char* cerr = nullptr;
        int r = tolv_create_encoder(&p, mem, &enc, &cerr);
        if (r != 0 && !cerr) abort();  // a refusal always says why
        // As the front end does: destroy whatever handle create wrote.
        if (enc) tolv_destroy_encoder(enc);
        free(mem);
    }
    tolv_free_params(&p);
    return 0;
}

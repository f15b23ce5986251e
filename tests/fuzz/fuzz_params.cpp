// libFuzzer target: the parameter string and the life of an encoder without
// pictures. Input: byte 0 bit 0 the build, bytes 1-2 and 3-4 the picture
// width and height (little endian, see picture_side), then the parameter
// string.
// The string is parsed (also past an error: whatever block the parser leaves
// must clamp, measure and create safely, and its message is printable ASCII),
// clamped and measured, and create
// must refuse a missing block and a block one byte smaller than measured
// without touching either. Creating an encoder costs about its block size
// (zeroing and checking the block, the motion-search planes), so only small
// blocks (up to max_create_mem) get an encoder, created and destroyed in one
// block kept for the whole run: zeroed again after each use, with everything
// past mem_size poisoned so that AddressSanitizer catches a write beyond it.
// That keeps the bounded run at thousands of inputs a second.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <sanitizer/asan_interface.h>

#include "tolv.h"

namespace {

const uint64_t max_create_mem = 4ull << 20;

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

// Create must refuse with a message and a null handle, before it touches the block.
void expect_refused(const tolv_enc_params* p, void* mem) {
    int dummy;
    void* enc = &dummy;
    const char* cerr = nullptr;
    if (tolv_create_encoder(p, mem, &enc, &cerr) == 0 || !cerr || enc) abort();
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
    // A message shows control bytes and bytes of multi-byte characters escaped.
    for (const char* c = perr; c && *c; c++)
        if (static_cast<unsigned char>(*c) < 0x20 || static_cast<unsigned char>(*c) >= 0x7f) abort();
    free(perr);
    drop_paths(&p);
    p.build = int8_t(data[0] & 1);
    p.width = picture_side(data[1] | data[2] << 8);
    p.height = picture_side(data[3] | data[4] << 8);
    tolv_clamp_params(&p);
    tolv_measure_encoder(&p);
    // Both sizes or none.
    if ((p.mem_size == 0) != (p.bs_size == 0)) abort();
    if (p.mem_size == 0) {
        tolv_free_params(&p);
        return 0;
    }
    expect_refused(&p, nullptr);
    // One byte short: refused, so the 64-byte block is never written.
    alignas(64) static uint8_t tiny[64];
    p.mem_size--;
    expect_refused(&p, tiny);
    p.mem_size++;
    if (p.mem_size > max_create_mem) {
        tolv_free_params(&p);
        return 0;
    }
    static uint8_t* block = static_cast<uint8_t*>(calloc(1, max_create_mem));
    if (!block) abort();
    const size_t n = size_t(p.mem_size);
    ASAN_POISON_MEMORY_REGION(block + n, max_create_mem - n);
    void* enc = nullptr;
    const char* cerr = nullptr;
    int r = tolv_create_encoder(&p, block, &enc, &cerr);
    if (r != 0 && !cerr) abort();  // a refusal always says why
    // As the front end does: destroy whatever handle create wrote.
    if (enc) tolv_destroy_encoder(enc);
    memset(block, 0, n);
    ASAN_UNPOISON_MEMORY_REGION(block + n, max_create_mem - n);
    tolv_free_params(&p);
    return 0;
}

// libFuzzer target: encoding a few small pictures with fuzzed parameters.
//
// Input: byte 0: bit 0 the build, bits 1-2 the number of pictures - 1 (1..4),
// bits 3-5 the bit depth of the high-bit-depth build (8..12); bytes 1 and 2
// the width and height (8..96, even, from the remainders by 45), and the
// quotient of byte 2 by 45, modulo 4, the size of the length prefixes of a
// second output descriptor (0: none); byte 3 the length L of the parameter
// string that follows; the rest are the samples, repeated as needed. Large
// pictures get fewer pictures (see the budget below).
//
// Built as fuzz_create (TOLV_FUZZ_UNCLAMPED), the parameter block goes to
// create as a careless caller leaves it: not clamped (unless byte 0 bit 6),
// then patched byte by byte, and with a GOP file of fuzzed text (byte 0
// bit 7). After the parameter string: a byte K, then K % 8 patches of three
// bytes (offset, little endian, modulo the block; value), applied to any
// member but the picture size, the build, the measured sizes and the paths;
// with bit 7 two bytes G (little endian, modulo 2048) and G bytes of GOP file
// text; then the samples. Width and height are 1..64 (odd ones included),
// and the prefix size is byte 2 divided by 64.
// A GOP file is taken only for a group of the lookahead length + 1 pictures:
// unclamped, "bframes" leaves the lookahead at 0, so GOP seeds set bit 6.
// Create may refuse the block, always with a message; what it takes must
// encode and decode like any other block.
//
// Every encode call must succeed, but one whose NAL units are too long for
// the second descriptor's prefixes: it must leave both descriptors empty,
// and a call without a picture with the first descriptor alone must then
// give the access unit. When libde265 is at hand (TOLV_FUZZ_DE265)
// each access unit is decoded: no decoding error, one decoded picture per
// source picture, each equal to the encoder's reconstruction, which the
// library dumps into an anonymous memory file (no file is written).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "tolv.h"

#if TOLV_FUZZ_DE265
#include <libde265/de265.h>
#endif

namespace {

#if TOLV_FUZZ_UNCLAMPED
// Patched lookahead lengths ask for hundreds of source pictures: zeroing such
// blocks would cost more than coding the pictures.
const uint64_t max_mem = 32ull << 20;
#else
const uint64_t max_mem = 256ull << 20;
#endif

[[noreturn]] void fail(const char* what, const char* detail) {
    fprintf(stderr, "fuzz_encode: %s%s%s\n", what, detail ? ": " : "", detail ? detail : "");
    abort();
}

void init_once() {
    static bool done = false;
    if (done) return;
    tolv_init_kernels(0);
    tolv_set_util_allocators();
    done = true;
}

// The source picture: three planes of 16-bit or 8-bit samples, each large
// enough for 4:4:4 so that any chroma format the parameters ask for fits.
struct source {
    uint8_t* planes[3];
    int32_t stride;  // bytes, all planes
};

// depth[0] luma, depth[1] chroma.
void fill_source(source* s, int w, int h, int bps, const int depth_of[2], const uint8_t* bytes,
                 size_t n, size_t* pos, int picture) {
    for (int c = 0; c < 3; c++) {
        const int depth = depth_of[c != 0];
        const int max = (1 << depth) - 1;
        for (int y = 0; y < h; y++) {
            for (int x = 0; x < w; x++) {
                // Without sample bytes: a moving gradient.
                int v = n ? bytes[(*pos)++ % n] : (x * 3 + y * 2 + picture * 5 + c * 40) & 255;
                if (bps == 2) {
                    v = (v << (depth - 8)) | (v >> (16 - depth));
                    uint16_t sv = uint16_t(v > max ? max : v);
                    memcpy(s->planes[c] + int64_t(y) * s->stride + 2 * x, &sv, 2);
                } else {
                    s->planes[c][int64_t(y) * s->stride + x] = uint8_t(v);
                }
            }
        }
    }
}

#if TOLV_FUZZ_DE265
// Decoded pictures are kept in the layout of the dump and compared with it
// once the encoder is drained (only then is the dump complete).
struct checker {
    de265_decoder_context* dec;
    int nb_pictures;   // decoded so far
    int max_pictures;
    uint8_t* decoded;  // max_pictures pictures in the dump's layout
    int64_t picture_bytes;
    int w, h, bps, hs, vs, chroma;
};

// Takes every picture libde265 has ready, then decodes on until it waits for
// input or has finished. A picture is read with de265_peek_next_picture and
// taken off the output queue with de265_release_next_picture, once: a release
// after de265_get_next_picture (which already takes the picture off) would
// drop the picture behind it, and a flush can queue several at once.
void check_pictures(checker* k) {
    for (;;) {
        int more = 0;
        de265_error e = de265_decode(k->dec, &more);
        for (de265_error wn; (wn = de265_get_warning(k->dec)) != DE265_OK;)
            fail("libde265 warning", de265_get_error_text(wn));
        int taken = 0;
        while (const de265_image* img = de265_peek_next_picture(k->dec)) {
            taken++;
            const int idx = k->nb_pictures++;
            if (idx >= k->max_pictures) fail("libde265 decoded more pictures than were coded", nullptr);
            uint8_t* d = k->decoded + idx * k->picture_bytes;
            for (int c = 0; c < (k->chroma ? 3 : 1); c++) {
                const int pw = c ? k->w >> k->hs : k->w, ph = c ? k->h >> k->vs : k->h;
                if (de265_get_image_width(img, c) != pw || de265_get_image_height(img, c) != ph)
                    fail("decoded picture size differs", nullptr);
                // 8-bit pictures come as bytes, the 16-bit build dumps them widened.
                const int dbps = de265_get_bits_per_pixel(img, c) > 8 ? 2 : 1;
                if (dbps > k->bps) fail("decoded samples wider than the build's", nullptr);
                int stride = 0;
                const uint8_t* p = de265_get_image_plane(img, c, &stride);
                for (int y = 0; y < ph; y++) {
                    const uint8_t* row = p + int64_t(y) * stride;
                    uint8_t* to = d + int64_t(y) * pw * k->bps;
                    if (dbps == k->bps) {
                        memcpy(to, row, size_t(pw) * k->bps);
                    } else {
                        for (int x = 0; x < pw; x++) {
                            const uint16_t v = row[x];
                            memcpy(to + 2 * x, &v, 2);
                        }
                    }
                }
                d += int64_t(pw) * ph * k->bps;
            }
            de265_release_next_picture(k->dec);
        }
        // A full picture buffer waits for pictures to be taken: decoding goes
        // on once some were, and is stuck when none were ready.
        if (e == DE265_ERROR_IMAGE_BUFFER_FULL && more && taken) continue;
        if (e != DE265_OK && e != DE265_ERROR_WAITING_FOR_INPUT_DATA)
            fail("libde265 decoding error", de265_get_error_text(e));
        if (!more || e == DE265_ERROR_WAITING_FOR_INPUT_DATA) break;
    }
}

void push_access_unit(checker* k, const tolv_bs_out* o) {
    if (o->format == 1) {
        int64_t at = 0;
        while (at + o->prefix_size <= o->len) {
            int64_t n = 0;
            for (int i = 0; i < o->prefix_size; i++) n = n << 8 | o->buf[at + i];
            at += o->prefix_size;
            if (n > o->len - at) fail("length prefix past the access unit", nullptr);
            if (de265_push_NAL(k->dec, o->buf + at, int(n), 0, nullptr) != DE265_OK)
                fail("libde265 refused a NAL unit", nullptr);
            at += n;
        }
        if (at != o->len) fail("access unit ends inside a length prefix", nullptr);
    } else if (de265_push_data(k->dec, o->buf, o->len, 0, nullptr) != DE265_OK) {
        fail("libde265 refused the data", nullptr);
    }
    // No end-of-frame mark: libde265 would flush its reorder buffer there
    // and output pictures in decoding order.
    check_pictures(k);
}
#endif

// With TOLV_FUZZ_SAVE=<dir>, the stream and the dump of each input are kept
// there (stream.hevc, rec.yuv) to look at a finding with other tools.
void save(const char* name, const uint8_t* data, size_t n, bool append) {
    const char* dir = getenv("TOLV_FUZZ_SAVE");
    if (!dir) return;
    char path[512];
    snprintf(path, sizeof path, "%s/%s", dir, name);
    if (FILE* f = fopen(path, append ? "ab" : "wb")) {
        fwrite(data, 1, n, f);
        fclose(f);
    }
}

// An anonymous file for the reconstruction dump, named through /proc.
int dump_fd = -1;
char dump_path[64];

#if TOLV_FUZZ_UNCLAMPED
// The members a patch may not touch: what the harness sizes its planes and
// buffers by, what measure writes, and the two paths.
bool patchable(size_t off) {
    struct span { size_t at, n; };
    const span kept[] = {
        {offsetof(tolv_enc_params, mem_size), sizeof(uint64_t)},
        {offsetof(tolv_enc_params, bs_size), sizeof(int32_t)},
        {offsetof(tolv_enc_params, build), sizeof(int8_t)},
        {offsetof(tolv_enc_params, width), sizeof(int32_t)},
        {offsetof(tolv_enc_params, height), sizeof(int32_t)},
        {offsetof(tolv_enc_params, yuv_dump), sizeof(char*)},
        {offsetof(tolv_enc_params, hm_gop), sizeof(char*)},
    };
    for (const span& k : kept)
        if (off >= k.at && off < k.at + k.n) return false;
    return true;
}

// The GOP file text goes to a file of this process.
char gop_path[] = "/tmp/fuzz_create_gop_XXXXXX";
int gop_fd = -1;
#endif

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    init_once();
    if (size < 4) return 0;
    const int build = data[0] & 1;
    int nb_pictures = 1 + ((data[0] >> 1) & 3);
    const int depth = build ? 8 + ((data[0] >> 3) & 7) % 5 : 8;
#if TOLV_FUZZ_UNCLAMPED
    const int w = 1 + data[1] % 64;
    const int h = 1 + data[2] % 64;
#else
    const int w = 8 + 2 * (data[1] % 45);
    const int h = 8 + 2 * (data[2] % 45);
#endif
    // Fast executions: at most 64 x 64 luma samples over all pictures.
    while (nb_pictures > 1 && w * h * nb_pictures > 64 * 64) nb_pictures--;
    // The rest of byte 2 (its quotient by the height's modulus), modulo 4:
    // length prefixes of that many bytes in a second descriptor (0: none).
#if TOLV_FUZZ_UNCLAMPED
    const int short_prefix = data[2] / 64 % 4;
#else
    const int short_prefix = data[2] / 45 % 4;
#endif
    const size_t len = data[3] < size - 4 ? data[3] : size - 4;
    char text[256];
    memcpy(text, data + 4, len);
    text[len] = '\0';
    const uint8_t* bytes = data + 4 + len;
    size_t nb_bytes = size - 4 - len;
#if TOLV_FUZZ_UNCLAMPED
    // The patches and the GOP file text, taken from the front of the samples.
    auto take = [&](size_t n) {
        const uint8_t* at = bytes;
        n = n < nb_bytes ? n : nb_bytes;
        bytes += n;
        nb_bytes -= n;
        return at;
    };
    struct patch { size_t off; uint8_t v; } patches[8];
    int nb_patches = nb_bytes ? *take(1) % 8 : 0;
    for (int i = 0; i < nb_patches; i++) {
        if (nb_bytes < 3) {
            nb_patches = i;
            break;
        }
        const uint8_t* b = take(3);
        patches[i] = {size_t(b[0] | b[1] << 8) % sizeof(tolv_enc_params), b[2]};
    }
    const uint8_t* gop_text = nullptr;
    size_t gop_len = 0;
    if ((data[0] & 0x80) && nb_bytes >= 2) {
        const uint8_t* b = take(2);
        gop_len = size_t(b[0] | b[1] << 8) % 2048;
        gop_text = take(gop_len);
        gop_len = size_t(bytes - gop_text);
    }
#endif

    tolv_enc_params p;
    memset(&p, 0, sizeof p);
    char* perr = nullptr;
    tolv_parse_param_string(&p, text, &perr);
    free(perr);
    free(p.yuv_dump);
    free(p.hm_gop);
    p.yuv_dump = p.hm_gop = nullptr;
    p.build = int8_t(build);
    p.width = w;
    p.height = h;
    if (build) p.bit_depth[0] = p.bit_depth[1] = int8_t(depth);
    if (p.fps_num <= 0) p.fps_num = 30;  // the front end refuses a frame rate of 0
#if TOLV_FUZZ_UNCLAMPED
    if (data[0] & 0x40) tolv_clamp_params(&p);
    for (int i = 0; i < nb_patches; i++)
        if (patchable(patches[i].off)) reinterpret_cast<uint8_t*>(&p)[patches[i].off] = patches[i].v;
    if (gop_text) {
        if (gop_fd < 0) {
            gop_fd = mkstemp(gop_path);
            if (gop_fd < 0) fail("mkstemp failed", nullptr);
        }
        if (ftruncate(gop_fd, 0) != 0 || pwrite(gop_fd, gop_text, gop_len, 0) != ssize_t(gop_len))
            fail("cannot write the GOP file", nullptr);
        p.hm_gop = strdup(gop_path);
    }
    // Samples of the depths the block names, where the build holds them.
    int depths[2] = {depth, depth};
    for (int c = 0; c < 2; c++)
        if (build && p.bit_depth[c] >= 8 && p.bit_depth[c] <= 16) depths[c] = p.bit_depth[c];
#else
    tolv_clamp_params(&p);
    const int depths[2] = {depth, depth};
#endif
#if TOLV_FUZZ_DE265
    if (dump_fd < 0) {
        dump_fd = memfd_create("fuzz_encode_dump", 0);
        if (dump_fd < 0) fail("memfd_create failed", nullptr);
        snprintf(dump_path, sizeof dump_path, "/proc/self/fd/%d", dump_fd);
    }
    p.yuv_dump = strdup(dump_path);
#endif
    tolv_measure_encoder(&p);
    if (p.mem_size == 0 || p.mem_size > max_mem) {
        tolv_free_params(&p);
        return 0;
    }
    void* mem = calloc(1, size_t(p.mem_size));
    uint8_t* bs = static_cast<uint8_t*>(malloc(size_t(p.bs_size > 0 ? p.bs_size : 1)));
    void* enc = nullptr;
    const char* cerr = nullptr;
    if (!mem || !bs || tolv_create_encoder(&p, mem, &enc, &cerr) != 0) {
        if (mem && bs && !cerr) fail("create refused without a message", nullptr);
        if (enc) tolv_destroy_encoder(enc);
        free(mem);
        free(bs);
        tolv_free_params(&p);
        return 0;
    }

    const int bps = build ? 2 : 1;
    source s;
    s.stride = w * bps;
    for (int c = 0; c < 3; c++) s.planes[c] = static_cast<uint8_t*>(malloc(size_t(s.stride) * h));

#if TOLV_FUZZ_DE265
    checker k;
    memset(&k, 0, sizeof k);
    k.dec = de265_new_decoder();
    k.w = w;
    k.h = h;
    k.bps = bps;
    k.chroma = p.chroma_format != 0;
    k.hs = p.chroma_format == 1 || p.chroma_format == 2;
    k.vs = p.chroma_format == 1;
    {
        // The dump always holds two chroma planes (4:0:0 too).
        const int64_t luma = int64_t(w) * h;
        k.picture_bytes = (luma + 2 * (luma >> (k.hs + k.vs))) * bps;
        k.max_pictures = nb_pictures;
        k.decoded = static_cast<uint8_t*>(calloc(size_t(nb_pictures), size_t(k.picture_bytes)));
    }
#endif

    // A second descriptor with short length prefixes, where the input asks
    // for one: a NAL unit too long for them fails the call, and the access
    // unit waits for a call without a picture with the first one alone.
    tolv_bs_out outs[2];
    memset(outs, 0, sizeof outs);
    tolv_bs_out& out = outs[0];
    std::vector<uint8_t> short_buf(short_prefix ? size_t(p.bs_size) : 0);
    outs[1].buf = short_buf.data();
    outs[1].format = 1;
    outs[1].prefix_size = int8_t(short_prefix);
    outs[1].emit_vps = outs[1].emit_pps = outs[1].emit_sps = 1;
    out.buf = bs;
    out.format = int8_t(p.format == 1);  // as the front end does: start codes unless "avc"
    out.prefix_size = 4;
    out.emit_vps = out.emit_pps = out.emit_sps = 1;
    tolv_src_frame src;
    memset(&src, 0, sizeof src);
    tolv_enc_req req;
    memset(&req, 0, sizeof req);
    req.outs = outs;
    req.nb_outs = short_prefix ? 2 : 1;

    size_t pos = 0;
    int nb_units = 0;
    for (int i = 0; i <= nb_pictures; i++) {
        for (;;) {
            out.len = 0;
            if (i < nb_pictures) {
                fill_source(&s, w, h, bps, depths, bytes, nb_bytes, &pos, i);
                for (int c = 0; c < 3; c++) {
                    src.planes[c] = s.planes[c];
                    src.strides[c] = s.stride;
                }
                src.timestamp = int64_t(i) * 33333333;
                src.duration = 33333333;
                req.src = &src;
            } else {
                req.src = nullptr;
            }
            int r = tolv_encode(enc, &req);
            if (r == TOLV_WAITING) {
                if (!short_prefix) fail("an access unit waited for 4-byte length prefixes", req.error);
                if (outs[0].len || outs[1].len) fail("a failed call wrote an access unit", nullptr);
                tolv_enc_req alone = req;
                alone.src = nullptr;
                alone.nb_outs = 1;
                r = tolv_encode(enc, &alone);
                if (r != TOLV_OK) fail("the waiting access unit did not come", alone.error);
            }
            if (r == TOLV_OK) {
                if (out.len <= 0 || out.len > p.bs_size) fail("access unit of a bad length", nullptr);
                save("stream.hevc", out.buf, size_t(out.len), nb_units > 0);
                nb_units++;
#if TOLV_FUZZ_DE265
                push_access_unit(&k, &out);
#endif
            } else if (r != TOLV_NO_OUTPUT) {
                fail("encode failed", req.error);
            }
            // A picture is one call; the drain repeats until nothing comes.
            if (i < nb_pictures || r != TOLV_OK) break;
        }
    }
    if (nb_units != nb_pictures) fail("not one access unit per picture", nullptr);

#if TOLV_FUZZ_DE265
    de265_flush_data(k.dec);
    // The dump is complete once the encoder is drained.
    check_pictures(&k);
    if (k.nb_pictures != nb_pictures) fail("libde265 decoded fewer pictures than were coded", nullptr);
    const int64_t want = k.picture_bytes * nb_pictures;
    uint8_t* dump = static_cast<uint8_t*>(malloc(size_t(want)));
    if (lseek(dump_fd, 0, SEEK_END) != want || pread(dump_fd, dump, size_t(want), 0) != want)
        fail("the dump does not hold one picture per source picture", nullptr);
    save("rec.yuv", dump, size_t(want), false);
    save("decoded.yuv", k.decoded, size_t(want), false);
    for (int i = 0; i < nb_pictures; i++) {
        const int64_t luma = int64_t(w) * h * bps;
        const uint8_t* a = dump + i * k.picture_bytes;
        const uint8_t* b = k.decoded + i * k.picture_bytes;
        // Chroma of a 4:0:0 stream is not decoded: only luma is compared.
        const int64_t n = k.chroma ? k.picture_bytes : luma;
        if (memcmp(a, b, size_t(n))) {
            int64_t at = 0;
            while (a[at] == b[at]) at++;
            char where[96];
            snprintf(where, sizeof where, "picture %d, byte %lld (%s)", i, (long long)at,
                     at < luma ? "luma" : "chroma");
            fail("decoded picture differs from the reconstruction", where);
        }
    }
    de265_free_decoder(k.dec);
    free(k.decoded);
    free(dump);
#endif

    tolv_destroy_encoder(enc);
    free(mem);
    free(bs);
    for (int c = 0; c < 3; c++) free(s.planes[c]);
    tolv_free_params(&p);
    return 0;
}

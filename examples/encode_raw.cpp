// encode_raw: encodes raw 8-bit 4:2:0 video with libtolv.
//
// usage: encode_raw <width> <height> <in.yuv> <out.hevc> [params]
//
// <in.yuv> holds whole pictures one after the other, each a Y plane of
// width x height bytes followed by the U and the V plane of (width/2) x
// (height/2) bytes. <out.hevc> receives an HEVC elementary stream. [params] is
// an encoder parameter string such as "qp=30 bframes=2" (the same syntax as
// tolvcli -p); without it the default quality preset applies.
//
// The program shows the whole life of an encoder through the public interface
// alone, in the order the library expects:
//   1. tolv_init_kernels, tolv_set_util_allocators (once per process);
//   2. tolv_set_default_params, tolv_parse_param_string, the picture size,
//      tolv_clamp_params, tolv_measure_encoder;
//   3. a zeroed memory block of mem_size bytes, an output buffer of bs_size
//      bytes, tolv_create_encoder;
//   4. tolv_encode once per picture, then without a picture until it stops
//      returning TOLV_OK (the encoder holds pictures back for reordering and
//      lookahead);
//   5. tolv_destroy_encoder, free the block, tolv_free_params.
// It returns 0 on success and 1 on any error.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <tolv.h>

namespace {

// Everything main acquires. The destructor releases what is still held when
// main returns early on an error, in the same order as the success path.
struct resources {
    FILE* in = nullptr;
    FILE* out = nullptr;
    tolv_enc_params params{};  // zeroed: tolv_free_params is safe at any time
    void* mem = nullptr;       // the encoder's memory block
    void* encoder = nullptr;   // the encoder, inside mem

    ~resources() {
        if (encoder) tolv_destroy_encoder(encoder);
        free(mem);
        tolv_free_params(&params);
        if (in) fclose(in);
        if (out) fclose(out);
    }
};

int fail(const char* what, const char* detail = nullptr) {
    if (detail)
        fprintf(stderr, "encode_raw: %s: %s\n", what, detail);
    else
        fprintf(stderr, "encode_raw: %s\n", what);
    return 1;
}

// Reads one picture into pic. Returns 1 for a picture, 0 at the end of the
// file, -1 on a read error or a truncated last picture.
int read_picture(FILE* in, std::vector<uint8_t>& pic) {
    const size_t got = fread(pic.data(), 1, pic.size(), in);
    if (got == pic.size()) return 1;
    if (got == 0 && feof(in)) return 0;
    return -1;
}

// One tolv_encode call; writes the access unit it returns. src is null to
// drain. Returns the result code, or -1 when the output could not be written.
int encode_one(resources& r, tolv_enc_req& req, tolv_src_frame* src, const char* out_path) {
    req.src = src;
    req.outs[0].len = 0;
    const int result = tolv_encode(r.encoder, &req);
    switch (result) {
    case TOLV_OK:
        if (req.outs[0].len > 0 &&
            fwrite(req.outs[0].buf, size_t(req.outs[0].len), 1, r.out) != 1) {
            fail(out_path, strerror(errno));
            return -1;
        }
        break;
    case TOLV_NO_OUTPUT:
        break;
    case TOLV_ERROR:
    case TOLV_ERROR_ALT:
    case TOLV_WAITING:  // 4-byte length prefixes express every NAL unit
        fail("encoding error", req.error ? req.error : "unknown error");
        break;
    case TOLV_ABORT:
        fail("the encoder aborted");
        break;
    default:
        fail("unexpected result of tolv_encode");
        break;
    }
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5 || argc > 6) {
        fprintf(stderr, "usage: encode_raw <width> <height> <in.yuv> <out.hevc> [params]\n");
        return 1;
    }
    const int width = atoi(argv[1]), height = atoi(argv[2]);
    const char* in_path = argv[3];
    const char* out_path = argv[4];
    const char* param_text = argc == 6 ? argv[5] : "";
    if (width <= 0 || height <= 0 || width % 2 || height % 2)
        return fail("width and height must be positive and even");

    resources r;
    r.in = fopen(in_path, "rb");
    if (!r.in) return fail(in_path, strerror(errno));
    r.out = fopen(out_path, "wb");
    if (!r.out) return fail(out_path, strerror(errno));

    // 1. Process-wide set-up: pick the kernels for this processor (0: use
    // AVX2 where present) and let the library use malloc/free.
    tolv_init_kernels(0);
    tolv_set_util_allocators();

    // 2. Parameters: the defaults, then the string, then the picture size.
    // tolv_clamp_params brings every field into its range; after it,
    // tolv_measure_encoder writes the sizes of the memory block and of one
    // output buffer.
    tolv_set_default_params(&r.params);
    char* param_error = nullptr;
    tolv_parse_param_string(&r.params, param_text, &param_error);
    if (param_error) {
        fail("parameter error", param_error);
        free(param_error);
        return 1;
    }
    r.params.width = width;
    r.params.height = height;
    tolv_clamp_params(&r.params);
    if (r.params.build != 0 || r.params.chroma_format != 1)
        return fail("this example reads 8-bit 4:2:0 pictures only");
    if (r.params.fps_num <= 0) return fail("parameter error", "the frame rate must be positive");
    tolv_measure_encoder(&r.params);

    // 3. The encoder lives in one zeroed block the caller owns. A block size
    // of 0 means the parameters cannot be laid out; tolv_create_encoder then
    // says why, so it is called anyway.
    r.mem = calloc(1, r.params.mem_size ? size_t(r.params.mem_size) : 1);
    std::vector<uint8_t> bitstream(r.params.bs_size > 0 ? size_t(r.params.bs_size) : 1);
    if (!r.mem) return fail("out of memory");
    const char* create_error = nullptr;
    if (tolv_create_encoder(&r.params, r.mem, &r.encoder, &create_error) != 0) {
        r.encoder = nullptr;
        return fail("cannot create the encoder", create_error ? create_error : "unknown error");
    }

    // One picture buffer, its three planes back to back as in the file.
    const size_t luma = size_t(width) * size_t(height), chroma = luma / 4;
    std::vector<uint8_t> pic(luma + 2 * chroma);
    tolv_src_frame src{};
    src.planes[0] = pic.data();
    src.planes[1] = pic.data() + luma;
    src.planes[2] = pic.data() + luma + chroma;
    src.strides[0] = width;
    src.strides[1] = src.strides[2] = width / 2;
    // Timestamps and durations are in nanoseconds.
    const int64_t duration = int64_t(1000000000) * r.params.fps_den / r.params.fps_num;

    // Each call returns at most one access unit, with its parameter sets in
    // front of key pictures, in the stream format the parameters ask for
    // (start codes, or 4-byte length prefixes with format=avc).
    tolv_bs_out out{};
    out.buf = bitstream.data();
    out.format = int8_t(r.params.format);
    out.prefix_size = 4;
    out.emit_vps = out.emit_sps = out.emit_pps = 1;
    tolv_enc_req req{};
    req.outs = &out;
    req.nb_outs = 1;

    // 4. Encode every picture of the file...
    long pictures = 0;
    for (;;) {
        const int got = read_picture(r.in, pic);
        if (got < 0) return fail(in_path, ferror(r.in) ? strerror(errno) : "truncated last picture");
        if (got == 0) break;
        src.timestamp = pictures * duration;
        src.duration = duration;
        const int result = encode_one(r, req, &src, out_path);
        if (result != TOLV_OK && result != TOLV_NO_OUTPUT) return 1;
        pictures++;
    }
    if (pictures == 0) return fail(in_path, "no picture in the file");
    // ...then drain what the encoder still holds.
    for (;;) {
        const int result = encode_one(r, req, nullptr, out_path);
        if (result == TOLV_NO_OUTPUT) break;
        if (result != TOLV_OK) return 1;
    }

    // 5. Release the encoder, its block and the parameters (strings the
    // parser allocated), then make sure the whole stream reached the file.
    tolv_destroy_encoder(r.encoder);
    r.encoder = nullptr;
    free(r.mem);
    r.mem = nullptr;
    tolv_free_params(&r.params);
    const bool write_failed = fclose(r.out) != 0;
    r.out = nullptr;
    if (write_failed) return fail(out_path, strerror(errno));
    printf("encode_raw: %ld pictures of %dx%d written to %s\n", pictures, width, height, out_path);
    return 0;
}

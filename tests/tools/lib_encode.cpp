// Encodes a raw 4:2:0 file through the public interface with the request
// fields the command-line program does not reach: forced key and IDR
// pictures, the chroma QP offset, any length-prefix size. End-to-end tests
// decode what it writes.
//
// usage: lib_encode -w WxH -c frames [-p params] [-s prefix size] [-r prefix size]
//                   [-q chroma qp offset] [-k key list] [-i idr list] [-b bit depth]
//                   <in.yuv> <out.hevc>
// Lists are comma-separated picture indices. With -s the output uses
// length prefixes of that size (the parameter "format" is ignored). With -r
// every request carries a second descriptor with length prefixes of that
// size: where a NAL unit is too long for them, the request must return
// TOLV_WAITING with no output in either descriptor, and a call without a
// picture with the output descriptor alone then takes the waiting access
// unit; at least one must wait. With -b
// the 16-bit sample build codes at that bit depth the 8-bit input scaled up
// (samples << (bit depth - 8)).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "tolv.h"

namespace {

std::set<long> parse_list(const char* s) {
    std::set<long> r;
    while (*s) {
        char* end;
        r.insert(strtol(s, &end, 10));
        s = *end == ',' ? end + 1 : end;
        if (end == s && *s) break;
    }
    return r;
}

int fail(const char* what) {
    fprintf(stderr, "lib_encode: %s\n", what);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    int width = 0, height = 0, frames = 0, prefix = 0, refused = 0, cqp = 0, depth = 0;
    const char* params = "";
    std::set<long> keys, idrs;
    int i = 1;
    for (; i + 1 < argc && argv[i][0] == '-'; i += 2) {
        const char* v = argv[i + 1];
        switch (argv[i][1]) {
        case 'w': sscanf(v, "%dx%d", &width, &height); break;
        case 'c': frames = atoi(v); break;
        case 'p': params = v; break;
        case 's': prefix = atoi(v); break;
        case 'r': refused = atoi(v); break;
        case 'q': cqp = atoi(v); break;
        case 'k': keys = parse_list(v); break;
        case 'i': idrs = parse_list(v); break;
        case 'b': depth = atoi(v); break;
        default: return fail("unknown option");
        }
    }
    if (argc - i != 2 || width <= 0 || height <= 0 || frames <= 0) return fail("bad arguments");
    FILE* in = fopen(argv[i], "rb");
    FILE* out = fopen(argv[i + 1], "wb");
    if (!in || !out) return fail("cannot open the files");

    tolv_init_kernels(0);
    tolv_set_util_allocators();
    tolv_enc_params p{};
    tolv_set_default_params(&p);
    char* perr = nullptr;
    tolv_parse_param_string(&p, params, &perr);
    if (perr) return fail(perr);
    p.width = width;
    p.height = height;
    p.chroma_qp_offset = int8_t(cqp);
    if (depth) {
        p.build = 1;
        p.bit_depth[0] = p.bit_depth[1] = int8_t(depth);
    }
    tolv_clamp_params(&p);
    tolv_measure_encoder(&p);
    if (p.mem_size == 0) return fail("parameters cannot be laid out");
    void* mem = calloc(1, size_t(p.mem_size));
    std::vector<uint8_t> bs(size_t(p.bs_size));
    void* enc = nullptr;
    const char* cerr = nullptr;
    if (!mem || tolv_create_encoder(&p, mem, &enc, &cerr) != 0) return fail(cerr ? cerr : "create");

    const size_t luma = size_t(width) * height, chroma = luma / 4;
    std::vector<uint8_t> pic(luma + 2 * chroma);
    std::vector<uint16_t> deep(depth ? pic.size() : 0);
    tolv_src_frame src{};
    const int bytes = depth ? 2 : 1;
    uint8_t* base = depth ? reinterpret_cast<uint8_t*>(deep.data()) : pic.data();
    src.planes[0] = base;
    src.planes[1] = base + luma * bytes;
    src.planes[2] = base + (luma + chroma) * bytes;
    src.strides[0] = width * bytes;
    src.strides[1] = src.strides[2] = width / 2 * bytes;
    tolv_bs_out o{};
    o.buf = bs.data();
    o.format = int8_t(prefix ? 1 : 0);
    o.prefix_size = int8_t(prefix ? prefix : 4);
    o.emit_vps = o.emit_sps = o.emit_pps = 1;
    tolv_enc_req req{};
    req.outs = &o;
    req.nb_outs = 1;

    std::vector<uint8_t> short_buf(refused ? bs.size() : 0);
    int status = 0, waited = 0;
    for (long n = 0;; n++) {
        const bool with_picture = n < frames;
        if (with_picture) {
            if (fread(pic.data(), 1, pic.size(), in) != pic.size()) {
                rewind(in);
                if (fread(pic.data(), 1, pic.size(), in) != pic.size()) return fail("short input");
            }
            for (size_t k = 0; k < deep.size(); k++) deep[k] = uint16_t(pic[k] << (depth - 8));
            src.timestamp = n;
            src.duration = 1;
            req.src = &src;
            req.force_key = uint8_t(keys.count(n));
            req.force_idr = uint8_t(idrs.count(n));
        } else {
            req.src = nullptr;
            req.force_key = req.force_idr = 0;
        }
        o.len = 0;
        int r;
        if (refused) {
            tolv_bs_out outs[2] = {o, o};
            outs[1].buf = short_buf.data();
            outs[1].format = 1;
            outs[1].prefix_size = int8_t(refused);
            tolv_enc_req both = req;
            both.outs = outs;
            both.nb_outs = 2;
            both.error = nullptr;
            r = tolv_encode(enc, &both);
            if (r == TOLV_WAITING) {
                if (outs[0].len || outs[1].len) return fail("a failed request wrote an access unit");
                waited++;
                tolv_enc_req alone = req;
                alone.src = nullptr;
                alone.force_key = alone.force_idr = 0;
                r = tolv_encode(enc, &alone);
                if (r != TOLV_OK) return fail("the waiting access unit did not come");
                req.error = alone.error;
            } else {
                req.error = both.error;
                o.len = outs[0].len;
            }
        } else {
            r = tolv_encode(enc, &req);
        }
        if (r == TOLV_OK) {
            if (o.len > 0 && fwrite(o.buf, size_t(o.len), 1, out) != 1) return fail("write");
        } else if (r != TOLV_NO_OUTPUT) {
            fprintf(stderr, "lib_encode: encode error: %s\n", req.error ? req.error : "unknown");
            status = 1;
            break;
        } else if (!with_picture) {
            break;
        }
    }
    if (refused && !waited && !status) status = fail("no access unit waited for the short length prefix");
    tolv_destroy_encoder(enc);
    free(mem);
    tolv_free_params(&p);
    fclose(in);
    if (fclose(out) != 0) return fail("close");
    return status;
}

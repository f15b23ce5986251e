// A probe of the motion searches: a distortion function (and SAD and
// averaging kernels of one width class for the fast path) that works out
// which vector each block it is handed belongs to, records it and returns
// the cost a synthetic surface gives that vector. Blocks read in place from a
// registered plane are known by their address; interpolated blocks by their
// samples, among the predictions registered for the vectors a test expects.
// A test runs the search through the probe and a plain model of the search
// rules on the same surface, and compares the two sequences of vectors.
#pragma once

#include "bitdepth.h"

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "kernel.h"
#include "pixel.h"
#include "thread.h"

namespace TOLV_NS {
namespace {

// Quarter-sample vector of a recorded block the probe could not identify.
constexpr tolv_mv PROBE_UNKNOWN{-32768, -32768};

struct me_probe {
    struct plane {
        const pixel *lo, *hi;  // the allocation
        const pixel* origin;   // sample (0, 0)
        int stride, margin;
        int half_x, half_y;  // 1 for a horizontal or vertical half-sample plane
    };
    std::vector<plane> planes;
    int pu_x = 0, pu_y = 0, width = 8, height = 8;
    std::function<int32_t(tolv_mv)> surface;
    std::vector<tolv_mv> seen;
    std::unordered_map<std::string, tolv_mv> predicted;
    const pixel* avg_dst = nullptr;  // the last average and its vector
    tolv_mv avg_mv{};

    static std::string key(const pixel* b, int stride, int w, int h) {
        const size_t row = size_t(w) * sizeof(pixel);
        std::string k(row * size_t(h), '\0');
        for (int y = 0; y < h; y++) memcpy(&k[row * size_t(y)], b + int64_t(y) * stride, row);
        return k;
    }

    // The 8-tap prediction (default rounding) of the PU at mv from the plane
    // with origin o, remembered as mv's block.
    void add_prediction(const pixel* o, int stride, tolv_mv mv, int bd) {
        alignas(64) int16_t tmp[64 * 64];
        alignas(64) pixel out[64 * 64];
        const pixel* src = o + int64_t(pu_y + (mv.y >> 2)) * stride + pu_x + (mv.x >> 2);
        pixel_interp_luma_s16(src, stride, tmp, 64, width, height, mv.x & 3, mv.y & 3, bd);
        pixel_pred_uni(tmp, 64, out, 64, width, height, bd);
        predicted.emplace(key(out, 64, width, height), mv);
    }
    void add_predictions_around(const pixel* o, int stride, const std::vector<tolv_mv>& mvs, int r,
                                int bd) {
        for (const tolv_mv& m : mvs)
            for (int dy = -r; dy <= r; dy++)
                for (int dx = -r; dx <= r; dx++)
                    add_prediction(o, stride, tolv_mv{int16_t(m.x + dx), int16_t(m.y + dy)}, bd);
    }

    bool locate(const pixel* b, tolv_mv* mv) const {
        for (const plane& p : planes) {
            if (b < p.lo || b >= p.hi) continue;
            const int64_t off = b - p.origin;
            const int64_t row = (off + p.margin) >= 0 ? (off + p.margin) / p.stride
                                                      : -((p.stride - 1 - off - p.margin) / p.stride);
            const int64_t col = off - row * p.stride;
            *mv = tolv_mv{int16_t(4 * (col - pu_x) + 2 * p.half_x), int16_t(4 * (row - pu_y) + 2 * p.half_y)};
            return true;
        }
        return false;
    }

    int32_t measure(const pixel* b, int stride) {
        tolv_mv mv = PROBE_UNKNOWN;
        if (b == avg_dst) {
            mv = avg_mv;
        } else if (!locate(b, &mv)) {
            const auto it = predicted.find(key(b, stride, width, height));
            if (it != predicted.end()) mv = it->second;
        }
        seen.push_back(mv);
        return mv == PROBE_UNKNOWN ? 0 : surface(mv);
    }
};

me_probe* active_probe = nullptr;

int probe_dist(const pixel*, int, const pixel* b, int b_stride, int, int, int) {
    return active_probe->measure(b, b_stride);
}
int probe_sad(const pixel*, int, const pixel* ref, int ref_stride, tolv_packed_size) {
    return active_probe->measure(ref, ref_stride);
}
void probe_sad3(int* out, const pixel*, int, const pixel* const* refs, int ref_stride, tolv_packed_size) {
    for (int i = 0; i < 3; i++) out[i] = active_probe->measure(refs[i], ref_stride);
}
void probe_sad4(int* out, const pixel*, int, const pixel* const* refs, int ref_stride, tolv_packed_size) {
    for (int i = 0; i < 4; i++) out[i] = active_probe->measure(refs[i], ref_stride);
}
// The average of two stored half-grid blocks is the block of the vector
// halfway between them.
void probe_avg(pixel* dst, const pixel* a, int, const pixel* b, int, tolv_packed_size) {
    tolv_mv ma, mb;
    me_probe* p = active_probe;
    p->avg_dst = dst;
    p->avg_mv = p->locate(a, &ma) && p->locate(b, &mb)
                    ? tolv_mv{int16_t((ma.x + mb.x) / 2), int16_t((ma.y + mb.y) / 2)}
                    : PROBE_UNKNOWN;
}

// Each pair as its average (a block given twice as itself).
void probe_sad4_avg(int* out, const pixel*, int, const pixel* const* a, const pixel* const* b,
                    int ref_stride, tolv_packed_size size) {
    static pixel sink[1];
    for (int i = 0; i < 4; i++) {
        if (a[i] == b[i]) {
            out[i] = active_probe->measure(a[i], ref_stride);
            continue;
        }
        probe_avg(sink, a[i], ref_stride, b[i], ref_stride, size);
        out[i] = active_probe->measure(sink, ref_stride);
    }
}

// Installs the probe in the context's distortion functions and in the table
// kernels of the PU's width class for as long as it lives.
struct probe_scope {
    tolv_me_ctx* ctx;
    int cls;
    tolv_dist_fn dist[2];
    tolv_sad_fn sad;
    tolv_sad_multi_fn sad3, sad4;
    tolv_avg_fn avg;
    tolv_sad4_avg_fn sad4_avg;
    probe_scope(me_probe* p, tolv_me_ctx* c) : ctx(c), cls(packed_class(c->luma_size)) {
        active_probe = p;
        dist[0] = c->dist[0], dist[1] = c->dist[1];
        sad = kt.sad[cls], sad3 = kt.sad3[cls], sad4 = kt.sad4[cls], avg = kt.avg[cls];
        sad4_avg = kt.sad4_avg[cls];
        c->dist[0] = c->dist[1] = probe_dist;
        kt.sad[cls] = probe_sad, kt.sad3[cls] = probe_sad3, kt.sad4[cls] = probe_sad4;
        kt.avg[cls] = probe_avg;
        kt.sad4_avg[cls] = probe_sad4_avg;
    }
    ~probe_scope() {
        ctx->dist[0] = dist[0], ctx->dist[1] = dist[1];
        kt.sad[cls] = sad, kt.sad3[cls] = sad3, kt.sad4[cls] = sad4, kt.avg[cls] = avg;
        kt.sad4_avg[cls] = sad4_avg;
        active_probe = nullptr;
    }
};

// Synthetic cost surface over quarter-sample vectors: a tilted bowl around
// target (slopes ax, ay per quarter sample), plus noise below noise + 1 from
// a hash of the vector, divided by q (q > 1 makes ties common).
struct bowl {
    tolv_mv target;
    int ax, ay, noise, q;
    uint32_t seed;
    int32_t operator()(tolv_mv v) const {
        const int dx = v.x - target.x, dy = v.y - target.y;
        uint32_t h = (uint32_t(uint16_t(v.x)) << 16 | uint16_t(v.y)) ^ (seed * 0x9E3779B9u);
        h ^= h >> 15, h *= 0x2C1B3C6Du, h ^= h >> 12, h *= 0x297A2D39u, h ^= h >> 15;
        const int n = noise ? int(h % uint32_t(noise + 1)) : 0;
        return (ax * (dx < 0 ? -dx : dx) + ay * (dy < 0 ? -dy : dy) + n) / q;
    }
};

// The vectors as text, for a readable failure.
inline std::string mv_list(const std::vector<tolv_mv>& v) {
    std::string s;
    for (const tolv_mv& m : v) {
        s += '(';
        s += std::to_string(m.x);
        s += ',';
        s += std::to_string(m.y);
        s += ") ";
    }
    return s;
}

}  // namespace
}  // namespace TOLV_NS

// Intra prediction: reference samples, their smoothing, the 35 predictors and
// the most probable modes.
#include "bitdepth.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>

#include "check.h"
#include "enc.h"
#include "enc_geom.h"
#include "intra.h"
#include "kernel.h"

namespace TOLV_NS {

namespace {

inline int floor_log2(unsigned v) { return std::bit_width(v) - 1; }

inline void check_log2(int log2_size) { TOLV_ASSERT(log2_size >= 2 && log2_size <= 5); }

inline void check_bit_depth(int bit_depth) {
    TOLV_ASSERT(bit_depth >= 8 && bit_depth <= int(8 * sizeof(pixel)));
}

// H.265 8.4.4.2.5, kept incrementally: vert[x] holds the vertical terms of row y
template <int L>
void pred_planar_n(pixel* pred, const pixel* s) {
    constexpr int n = 1 << L;
    const pixel* above = s + INTRA_NBUF_ABOVE;
    const pixel* left = s + INTRA_NBUF_LEFT;
    const int top_right = above[n], bottom_left = left[n];
    int vert[n], step[n];
    for (int x = 0; x < n; x++) {
        vert[x] = (n - 1) * above[x] + bottom_left + n;
        step[x] = bottom_left - above[x];
    }
    for (int y = 0; y < n; y++) {
        pixel* row = pred + y * n;
        const int l = left[y], h0 = (n - 1) * l + top_right, dh = top_right - l;
        for (int x = 0; x < n; x++) row[x] = pixel((vert[x] + h0 + x * dh) >> (L + 1));
        for (int x = 0; x < n; x++) vert[x] += step[x];
    }
}

// H.265 8.4.4.2.6 (DC), with the edge filter of luma blocks below 32x32
template <int L>
void pred_dc_n(pixel* pred, const pixel* s, int edge_filters) {
    constexpr int n = 1 << L;
    const pixel* above = s + INTRA_NBUF_ABOVE;
    const pixel* left = s + INTRA_NBUF_LEFT;
    int sum = n;
    for (int i = 0; i < n; i++) sum += above[i] + left[i];
    const int dc = sum >> (L + 1);
    for (int i = 0; i < n * n; i++) pred[i] = pixel(dc);
    if (L < 5 && edge_filters) {
        const int dc3 = 3 * dc + 2;
        pred[0] = pixel((above[0] + 2 * dc + left[0] + 2) >> 2);
        for (int x = 1; x < n; x++) pred[x] = pixel((above[x] + dc3) >> 2);
        for (int y = 1; y < n; y++) pred[y * n] = pixel((left[y] + dc3) >> 2);
    }
}

// The rows of an angular prediction from the main reference, written
// transposed (pred[x * N + y]) when T is set; with the edge filter of the pure
// vertical and horizontal directions where edge is set.
template <int L, bool T>
void angular_rows(pixel* pred, const pixel* ref, const pixel* side, int angle, int edge,
                  int bit_depth) {
    constexpr int n = 1 << L;
    // a zero fraction gives the plain copy, so no branch per sample
    for (int y = 0; y < n; y++) {
        const int pos = (y + 1) * angle, f = pos & 31;
        const pixel* r = ref + (pos >> 5) + 1;
        for (int x = 0; x < n; x++) {
            int v;
            if (sizeof(pixel) == 1 && L == 2) {
                // 8-bit sums stay below 32 * 255 + 16: 16 bits hold them
                // exactly, which lets the 4-sample rows run on narrow lanes
                v = uint16_t((32 - f) * r[x] + f * r[x + 1] + 16) >> 5;
            } else {
                // (32 - f) * a + f * b + 16 >> 5 with one product
                v = r[x] + ((f * (r[x + 1] - r[x]) + 16) >> 5);
            }
            pred[T ? x * n + y : y * n + x] = pixel(v);
        }
    }
    if (edge) {
        const int max = (1 << bit_depth) - 1;
        for (int y = 0; y < n; y++)
            pred[T ? y : y * n] = pixel(std::clamp(ref[1] + ((side[y + 1] - ref[0]) >> 1), 0, max));
    }
}

// H.265 8.4.4.2.6 (angular). Modes 2..17 are predicted as vertical ones on the
// exchanged references and transposed, so one loop serves both: 4x4 blocks
// write the transposed rows directly, larger ones (whose rows vectorise)
// transpose at the end.
template <int L>
void pred_angular_n(pixel* pred, const pixel* s, int bit_depth, int edge_filters, int mode) {
    constexpr int n = 1 << L;
    alignas(64) pixel store[128];
    pixel* ref = store + 32;  // main reference, indices -n .. 2n + 1
    const pixel* side;        // side[k], k >= 1: k-th sample of the other reference
    const int horizontal = mode < 18;
    if (horizontal) {
        ref[0] = s[INTRA_NBUF_CORNER];
        memcpy(ref + 1, s + INTRA_NBUF_LEFT, 2 * n * sizeof(pixel));
        side = s;
    } else {
        memcpy(ref, s, (2 * n + 1) * sizeof(pixel));
        side = s + INTRA_NBUF_LEFT - 1;
    }
    // the steepest angle reads one sample further with weight 0
    ref[2 * n + 1] = ref[2 * n];
    const int angle = intra_pred_angle_table[mode];
    const int last = (n * angle) >> 5;
    if (last < -1) {
        const int inv = intra_inv_angle_table[mode - 11];
        for (int x = last; x < 0; x++) ref[x] = side[(x * inv + 128) >> 8];
    }
    const int edge = L < 5 && edge_filters && angle == 0;
    if (L == 2 && horizontal) {
        angular_rows<L, true>(pred, ref, side, angle, edge, bit_depth);
        return;
    }
    angular_rows<L, false>(pred, ref, side, angle, edge, bit_depth);
    if (horizontal) {
        for (int y = 0; y < n; y++)
            for (int x = y + 1; x < n; x++) std::swap(pred[y * n + x], pred[x * n + y]);
    }
}

using planar_fn = void (*)(pixel* pred, const pixel* s);
using dc_fn = void (*)(pixel* pred, const pixel* s, int edge_filters);
using angular_fn = void (*)(pixel* pred, const pixel* s, int bit_depth, int edge_filters,
                            int mode);

// by log2 size - 2
constexpr planar_fn planar_fns[4] = {pred_planar_n<2>, pred_planar_n<3>, pred_planar_n<4>,
                                     pred_planar_n<5>};
constexpr dc_fn dc_fns[4] = {pred_dc_n<2>, pred_dc_n<3>, pred_dc_n<4>, pred_dc_n<5>};
constexpr angular_fn angular_fns[4] = {pred_angular_n<2>, pred_angular_n<3>, pred_angular_n<4>,
                                       pred_angular_n<5>};

}  // namespace

void intra_avail_init(uint8_t* avail, int ctb_size) {
    // 8 is below the standard's CTB sizes but the parameter clamp allows it
    TOLV_ASSERT(ctb_size == 8 || ctb_size == 16 || ctb_size == 32 || ctb_size == 64);
    const unsigned n = unsigned(ctb_size) >> 2;
    for (unsigned y4 = 0; y4 < n; y4++) {
        for (unsigned x4 = 0; x4 < n; x4++) {
            // z-scan order: the row above is coded up to the end of the square of
            // side 2^a whose lower half holds the block; the column to the left down
            // to the end of the square of side 2^b left of it
            const unsigned a = 1 + std::countr_zero(y4 | n);
            const unsigned above = (1u << a) - (x4 & ((1u << a) - 1));
            const unsigned b = std::countr_zero(x4 | n);
            const unsigned left = (1u << b) - (y4 & ((1u << b) - 1));
            avail[y4 * n + x4] = uint8_t((floor_log2(left) + 2) << 4 | (floor_log2(above) + 2));
        }
    }
}

void intra_ref_counts(int* nb_above, int* nb_left, const uint8_t* avail, int ctb_size,
                      int ctb_flags, int extent_x, int extent_y, int comp, int x, int y) {
    const int c = comp != 0;
    const int lx = x << c, ly = y << c;
    TOLV_ASSERT(unsigned(lx) < unsigned(ctb_size) && unsigned(ly) < unsigned(ctb_size));
    const int a = avail[(ly >> 2) * (ctb_size >> 2) + (lx >> 2)];
    int above = 0, left = 0;
    if (ly > 0 || (ctb_flags & CTB_ABOVE))
        above = std::max(0, std::min(1 << (a & 15), extent_x - lx)) >> c;
    if (lx > 0 || (ctb_flags & CTB_LEFT))
        left = std::max(0, std::min(1 << (a >> 4), extent_y - ly)) >> c;
    *nb_above = above;
    *nb_left = left;
}

namespace {

// The runs of references: dst[0..2N) from the first count (1..2N) samples of
// the row above or the column to the left, the rest repeating the last one.
// The usual counts N and 2N are straight-line copies; the others (picture
// edges) take the general loops out of line.
template <int K>
inline void fill_run(pixel* dst, pixel v) {
    for (int i = 0; i < K; i++) dst[i] = v;
}

template <int K>
inline void copy_col(pixel* dst, const pixel* col, ptrdiff_t stride) {
#pragma GCC unroll 16
    for (int i = 0; i < K; i++) dst[i] = col[i * stride];
}

[[gnu::noinline]] void gather_row_any(pixel* dst, const pixel* row, int count, int total) {
    for (int i = 0; i < count; i++) dst[i] = row[i];
    for (int i = count; i < total; i++) dst[i] = dst[count - 1];
}

[[gnu::noinline]] void gather_col_any(pixel* dst, const pixel* col, ptrdiff_t stride, int count,
                                      int total) {
    for (int i = 0; i < count; i++) dst[i] = col[i * stride];
    for (int i = count; i < total; i++) dst[i] = dst[count - 1];
}

template <int N>
inline void gather_row(pixel* dst, const pixel* row, int count) {
    if (count == 2 * N) {
        memcpy(dst, row, 2 * N * sizeof(pixel));
    } else if (count == N) {
        memcpy(dst, row, N * sizeof(pixel));
        fill_run<N>(dst + N, dst[N - 1]);
    } else {
        gather_row_any(dst, row, count, 2 * N);
    }
}

template <int N>
inline void gather_col(pixel* dst, const pixel* col, ptrdiff_t stride, int count) {
    if (count == 2 * N) {
        copy_col<2 * N>(dst, col, stride);
    } else if (count == N) {
        copy_col<N>(dst, col, stride);
        fill_run<N>(dst + N, dst[N - 1]);
    } else {
        gather_col_any(dst, col, stride, count, 2 * N);
    }
}

// H.265 8.4.4.2.2 for references available from the block's edges onward;
// the counts are within 0..2N
template <int N>
inline void gather_plane_n(pixel* s, const pixel* blk, int stride, int nb_above, int nb_left,
                           int bit_depth) {
    pixel* above = s + INTRA_NBUF_ABOVE;
    pixel* left = s + INTRA_NBUF_LEFT;
    const pixel* row = blk - stride;
    const pixel* col = blk - 1;
    if (nb_above && nb_left) {
        gather_row<N>(above, row, nb_above);
        gather_col<N>(left, col, stride, nb_left);
        // with both sides present the corner block is always coded
        s[INTRA_NBUF_CORNER] = row[-1];
    } else if (nb_above) {
        gather_row<N>(above, row, nb_above);
        s[INTRA_NBUF_CORNER] = above[0];
        fill_run<2 * N>(left, above[0]);
    } else if (nb_left) {
        gather_col<N>(left, col, stride, nb_left);
        s[INTRA_NBUF_CORNER] = left[0];
        fill_run<2 * N>(above, left[0]);
    } else {
        const pixel mid = pixel(1 << (bit_depth - 1));
        s[INTRA_NBUF_CORNER] = mid;
        fill_run<2 * N>(above, mid);
        fill_run<2 * N>(left, mid);
    }
}

using gather_fn = void (*)(pixel* s, const pixel* blk, int stride, int nb_above, int nb_left,
                           int bit_depth);
// by log2 size - 2
constexpr gather_fn gather_fns[4] = {gather_plane_n<4>, gather_plane_n<8>, gather_plane_n<16>,
                                     gather_plane_n<32>};

}  // namespace

void intra_gather_plane(tolv_intra_nbuf* nbuf, const pixel* blk, int stride, int n, int nb_above,
                        int nb_left, int bit_depth) {
    TOLV_ASSERT(n == 4 || n == 8 || n == 16 || n == 32);
    check_bit_depth(bit_depth);
    const int n2 = 2 * n;
    gather_fns[std::countr_zero(unsigned(n)) - 2](nbuf->s, blk, stride, std::clamp(nb_above, 0, n2),
                                                  std::clamp(nb_left, 0, n2), bit_depth);
}

void intra_filter_neighbours(tolv_intra_nbuf* dst, const tolv_intra_nbuf* src, int n,
                             int bit_depth, int strong) {
    TOLV_ASSERT(n == 4 || n == 8 || n == 16 || n == 32);
    TOLV_ASSERT(dst != src);
    check_bit_depth(bit_depth);
    const pixel* p = src->s;
    pixel* q = dst->s;
    const int n2 = 2 * n;
    const int corner = p[INTRA_NBUF_CORNER];
    const pixel* above = p + INTRA_NBUF_ABOVE;
    const pixel* left = p + INTRA_NBUF_LEFT;
    // H.265 8.4.4.2.3: bilinear smoothing of flat 32x32 references
    if (strong && n == 32) {
        const int top = above[63], bottom = left[63];
        const int limit = 1 << (bit_depth - 5);
        if (std::abs(corner + top - 2 * above[31]) < limit &&
            std::abs(corner + bottom - 2 * left[31]) < limit) {
            q[INTRA_NBUF_CORNER] = pixel(corner);
            for (int i = 1; i < 64; i++) {
                q[INTRA_NBUF_ABOVE - 1 + i] = pixel(((64 - i) * corner + i * top + 32) >> 6);
                q[INTRA_NBUF_LEFT - 1 + i] = pixel(((64 - i) * corner + i * bottom + 32) >> 6);
            }
            q[INTRA_NBUF_ABOVE + 63] = pixel(top);
            q[INTRA_NBUF_LEFT + 63] = pixel(bottom);
            return;
        }
    }
    pixel* qa = q + INTRA_NBUF_ABOVE;
    pixel* ql = q + INTRA_NBUF_LEFT;
    q[INTRA_NBUF_CORNER] = pixel((above[0] + 2 * corner + left[0] + 2) >> 2);
    qa[0] = pixel((corner + 2 * above[0] + above[1] + 2) >> 2);
    ql[0] = pixel((corner + 2 * left[0] + left[1] + 2) >> 2);
    for (int i = 1; i < n2 - 1; i++) {
        qa[i] = pixel((above[i - 1] + 2 * above[i] + above[i + 1] + 2) >> 2);
        ql[i] = pixel((left[i - 1] + 2 * left[i] + left[i + 1] + 2) >> 2);
    }
    qa[n2 - 1] = above[n2 - 1];
    ql[n2 - 1] = left[n2 - 1];
}

void intra_pred_planar(pixel* pred, const tolv_intra_nbuf* nbuf, int log2_size) {
    check_log2(log2_size);
    kt.intra_planar[log2_size - 2](pred, nbuf->s);
}

void intra_pred_dc(pixel* pred, const tolv_intra_nbuf* nbuf, int log2_size, int edge_filters) {
    check_log2(log2_size);
    kt.intra_dc[log2_size - 2](pred, nbuf->s, edge_filters);
}

void intra_pred_angular(pixel* pred, const tolv_intra_nbuf* nbuf, int log2_size, int bit_depth,
                        int edge_filters, int mode) {
    check_log2(log2_size);
    TOLV_ASSERT(mode >= 2 && mode < NB_INTRA_MODES);
    kt.intra_angular[log2_size - 2](pred, nbuf->s, bit_depth, edge_filters, mode);
}

void intra_fill_kernels(tolv_kernel_tables* t) {
    for (int k = 0; k < 4; k++) {
        t->intra_angular[k] = angular_fns[k];
        t->intra_planar[k] = planar_fns[k];
        t->intra_dc[k] = dc_fns[k];
    }
}

void intra_pred(pixel* pred, const tolv_intra_nbuf* nbuf, int log2_size, int bit_depth, int mode,
                int edge_filters) {
    if (mode == INTRA_PLANAR)
        intra_pred_planar(pred, nbuf, log2_size);
    else if (mode == INTRA_DC)
        intra_pred_dc(pred, nbuf, log2_size, edge_filters);
    else
        intra_pred_angular(pred, nbuf, log2_size, bit_depth, edge_filters, mode);
}

void intra_mpm_from_candidates(tolv_mpm_list* mpm, int cand_a, int cand_b) {
    // H.265 8.4.2; anything outside 0..34 (the PCM mark 35) counts as DC
    const int a = unsigned(cand_a) < NB_INTRA_MODES ? cand_a : INTRA_DC;
    const int b = unsigned(cand_b) < NB_INTRA_MODES ? cand_b : INTRA_DC;
    int* m = mpm->mode;
    if (a == b) {
        if (a < 2) {
            m[0] = INTRA_PLANAR;
            m[1] = INTRA_DC;
            m[2] = INTRA_VER;
        } else {
            m[0] = a;
            m[1] = 2 + ((a + 29) % 32);
            m[2] = 2 + ((a - 2 + 1) % 32);
        }
        return;
    }
    m[0] = a;
    m[1] = b;
    if (a != INTRA_PLANAR && b != INTRA_PLANAR)
        m[2] = INTRA_PLANAR;
    else if (a != INTRA_DC && b != INTRA_DC)
        m[2] = INTRA_DC;
    else
        m[2] = INTRA_VER;
}

void intra_gather_neighbours(const tolv_enc_thread* thread, tolv_intra_nbuf* nbuf, int from_rec,
                             int comp, int n, int x, int y) {
    const tolv_main_data* md = thread->md;
    const tolv_frame* f = thread->frame;
    TOLV_ASSERT(unsigned(comp) < 3);
    int above, left;
    intra_ref_counts(&above, &left, md->intra_avail, md->ctb_size, thread->ctb_flags,
                     thread->intra_extent_x, thread->intra_extent_y, comp, x, y);
    const int c = comp != 0;
    const pixel* plane = !from_rec ? f->src_planes[comp]
                         : comp    ? f->rec_chroma[comp - 1]
                                   : f->rec_planes[0];
    const int stride = thread->stride;
    const pixel* blk =
        plane + ptrdiff_t(y + (thread->ctb_py >> c)) * stride + (thread->ctb_px >> c) + x;
    // intra_gather_plane without its second check and dispatch (the counts
    // are never negative here)
    const int n2 = 2 * n, bd = md->bit_depth[c];
    above = std::min(above, n2);
    left = std::min(left, n2);
    switch (n) {
    case 4: gather_plane_n<4>(nbuf->s, blk, stride, above, left, bd); break;
    case 8: gather_plane_n<8>(nbuf->s, blk, stride, above, left, bd); break;
    case 16: gather_plane_n<16>(nbuf->s, blk, stride, above, left, bd); break;
    case 32: gather_plane_n<32>(nbuf->s, blk, stride, above, left, bd); break;
    default: intra_gather_plane(nbuf, blk, stride, n, above, left, bd); break;
    }
}

void intra_predict_block(const tolv_enc_thread* thread, pixel* pred, int comp, int log2_size,
                         int mode, int x, int y) {
    const tolv_main_data* md = thread->md;
    const int n = 1 << log2_size, bit_depth = md->bit_depth[comp != 0];
    int edge_filters, smooth, strong;
    intra_filter_flags(&edge_filters, &smooth, &strong, comp, log2_size, mode,
                       (md->flags & ENC_SMOOTH_INTRA) != 0);
    alignas(64) tolv_intra_nbuf nb[2];
    intra_gather_neighbours(thread, &nb[0], 1, comp, n, x, y);
    if (smooth) intra_filter_neighbours(&nb[1], &nb[0], n, bit_depth, strong);
    intra_pred(pred, &nb[smooth ? 1 : 0], log2_size, bit_depth, mode, edge_filters);
}

namespace {

// H.265 8.4.2 candidate of the 4x4 neighbour (x4, y4): its PU's mode when the
// covering node is present and intra, else DC (PCM, 35, is mapped to DC later).
int mpm_candidate(const tolv_enc_thread* thread, int x4, int y4) {
    int node, pu;
    enc_nbr_map_get(thread, x4, y4, &node, &pu);
    const tolv_cb* nb = &thread->cb[node < NB_CB_NODES ? node : CB_SENTINEL];
    if ((nb->flags & (CB_PRESENT | CB_INTRA)) != (CB_PRESENT | CB_INTRA)) return INTRA_DC;
    return nb->luma_mode[pu];
}

}  // namespace

void intra_get_mpm(const tolv_enc_thread* thread, const tolv_cb* cb, int pu_idx,
                   tolv_mpm_list* mpm) {
    const int mode = cb->luma_mode[1] == -1 ? PART_2Nx2N : PART_NxN;
    TOLV_ASSERT(pu_idx >= 0 && pu_idx < part_count_table[mode]);
    int size[2], offset[2];
    enc_part_rect_4x4(size, offset, mode, pu_idx, 1 << cb->log2_size);
    const int x4 = (cb->x >> 2) + offset[0], y4 = (cb->y >> 2) + offset[1];
    const int a = mpm_candidate(thread, x4 - 1, y4);
    // an above neighbour outside the CTB row counts as DC
    const int b = y4 > 0 ? mpm_candidate(thread, x4, y4 - 1) : INTRA_DC;
    intra_mpm_from_candidates(mpm, a, b);
}

}  // namespace TOLV_NS

// In-loop deblocking filter: boundary strengths, the luma and chroma edge
// filters and the two passes over a frame.
#include "bitdepth.h"

#include <cstdlib>
#include <utility>

#include "check.h"
#include "deblock.h"
#include "enc.h"
#include "enc_cbinfo.h"

namespace TOLV_NS {

// H.265 Table 8-12 beta', by Q.
const uint8_t deblock_beta_table[52] = {
     0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  6,  7,  8,  9,
    10, 11, 12, 13, 14, 15, 16, 17, 18, 20, 22, 24, 26, 28, 30, 32, 34, 36, 38, 40,
    42, 44, 46, 48, 50, 52, 54, 56, 58, 60, 62, 64,
};

// H.265 Table 8-12 tC', by Q.
const uint8_t deblock_tc_table[54] = {
     0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  1,  1,
     1,  1,  1,  1,  1,  1,  1,  2,  2,  2,  2,  3,  3,  3,  3,  4,  4,  4,  5,  5,
     6,  6,  7,  8,  9, 10, 11, 13, 14, 16, 18, 20, 22, 24,
};

namespace {

inline int clip3(int lo, int hi, int v) { return v < lo ? lo : v > hi ? hi : v; }

// Vectors at least one integer sample apart in x or y.
inline bool mv_far(tolv_mv a, tolv_mv b) {
    return std::abs(a.x - b.x) >= 4 || std::abs(a.y - b.y) >= 4;
}

inline int ref_identity(const uint8_t ref_ids[2][17], int list, int ref_idx) {
    // Indices outside -1..15 cannot come from a coded block; treat them as unused.
    unsigned i = unsigned(ref_idx + 1);
    return i < 17 ? int(ref_ids[list][i]) : int(DEBLOCK_NO_REF);
}

// QpC of H.265 Table 8-10 for any qPi (no clipping: the deblocking index
// qPi = qPL + cQpPicOffset is not clipped, H.265 8.7.2.5.5).
inline int chroma_qp_of_qpi(int qpi) {
    static const uint8_t mid[14] = {29, 30, 31, 32, 33, 33, 34, 34, 35, 35, 36, 36, 37, 37};
    return qpi < 30 ? qpi : qpi <= 43 ? mid[qpi - 30] : qpi - 6;
}

}  // namespace

// ---------------------------------------------------------------------------
// Boundary strength (H.265 8.7.2.4)

int deblock_motion_strength(const int8_t ref_p[2], const tolv_mv mv_p[2], const int8_t ref_q[2],
                            const tolv_mv mv_q[2], const uint8_t ref_ids[2][17]) {
    // Each side's (picture, vector) pairs ordered by picture, so that the
    // comparison does not depend on which list refers to a picture.
    int p0 = ref_identity(ref_ids, 0, ref_p[0]), p1 = ref_identity(ref_ids, 1, ref_p[1]);
    int q0 = ref_identity(ref_ids, 0, ref_q[0]), q1 = ref_identity(ref_ids, 1, ref_q[1]);
    tolv_mv vp0 = mv_p[0], vp1 = mv_p[1], vq0 = mv_q[0], vq1 = mv_q[1];
    if (p1 < p0) {
        std::swap(p0, p1);
        std::swap(vp0, vp1);
    }
    if (q1 < q0) {
        std::swap(q0, q1);
        std::swap(vq0, vq1);
    }
    // Different pictures or a different number of vectors.
    if (p0 != q0 || p1 != q1) return 1;
    if (p0 == DEBLOCK_NO_REF) return 0;  // no motion on either side
    if (p0 == p1) {
        // Both sides predict twice from one picture: the vectors must differ
        // in the straight and in the crossed pairing.
        bool straight = mv_far(vp0, vq0) || mv_far(vp1, vq1);
        bool crossed = mv_far(vp0, vq1) || mv_far(vp1, vq0);
        return straight && crossed;
    }
    // One vector each, or two different pictures: compare per picture.
    return mv_far(vp0, vq0) || (p1 != DEBLOCK_NO_REF && mv_far(vp1, vq1));
}

int deblock_strength(int dir, uint16_t edge_p, uint16_t edge_q, uint8_t flags_p, uint8_t flags_q,
                     const int8_t ref_p[2], const tolv_mv mv_p[2], const int8_t ref_q[2],
                     const tolv_mv mv_q[2], const uint8_t ref_ids[2][17]) {
    if ((edge_p | edge_q) & EDGE_INTRA) return 2;
    const uint16_t tu_bit = dir == DEBLOCK_HOR ? EDGE_TU_TOP : EDGE_TU_LEFT;
    if ((edge_q & tu_bit) && ((flags_p | flags_q) & BF_CODED_Y)) return 1;
    return deblock_motion_strength(ref_p, mv_p, ref_q, mv_q, ref_ids);
}

// ---------------------------------------------------------------------------
// Edge segments

void deblock_mirror4(pixel b[4][4]) {
    for (int k = 0; k < 4; k++) {
        std::swap(b[k][0], b[k][3]);
        std::swap(b[k][1], b[k][2]);
    }
}

namespace {

// Row k of a block is plane[k * along + i * across]: along the edge is down
// for vertical edges and right for horizontal ones, so the horizontal case is
// the transposed copy. P is read and written mirrored, p0 first. The
// direction is a template argument so that the strides are constants.
template <int DIR>
inline void load_lines(deblock_buf* buf, const pixel* p, const pixel* q, ptrdiff_t stride) {
    const ptrdiff_t along = DIR == DEBLOCK_HOR ? 1 : stride;
    const ptrdiff_t across = DIR == DEBLOCK_HOR ? stride : 1;
    for (int k = 0; k < 4; k++)
        for (int i = 0; i < 4; i++) {
            buf->p[k][i] = p[k * along + (3 - i) * across];
            buf->q[k][i] = q[k * along + i * across];
        }
}

template <int DIR>
inline void store_lines(const deblock_buf* buf, pixel* p, pixel* q, ptrdiff_t stride) {
    const ptrdiff_t along = DIR == DEBLOCK_HOR ? 1 : stride;
    const ptrdiff_t across = DIR == DEBLOCK_HOR ? stride : 1;
    for (int k = 0; k < 4; k++)
        for (int i = 0; i < 4; i++) {
            p[k * along + (3 - i) * across] = buf->p[k][i];
            q[k * along + i * across] = buf->q[k][i];
        }
}

}  // namespace

void deblock_load(deblock_buf* buf, int px, int py, int qx, int qy, const pixel* plane,
                  int stride, int dir) {
    const pixel* p = plane + ptrdiff_t(py) * stride + px;
    const pixel* q = plane + ptrdiff_t(qy) * stride + qx;
    if (dir == DEBLOCK_HOR)
        load_lines<DEBLOCK_HOR>(buf, p, q, stride);
    else
        load_lines<DEBLOCK_VER>(buf, p, q, stride);
}

void deblock_store(const deblock_buf* buf, int px, int py, int qx, int qy, pixel* plane,
                   int stride, int dir) {
    pixel* p = plane + ptrdiff_t(py) * stride + px;
    pixel* q = plane + ptrdiff_t(qy) * stride + qx;
    if (dir == DEBLOCK_HOR)
        store_lines<DEBLOCK_HOR>(buf, p, q, stride);
    else
        store_lines<DEBLOCK_VER>(buf, p, q, stride);
}

int deblock_luma_lines(deblock_buf* buf, int beta, int tc, int max_val) {
    pixel (*P)[4] = buf->p;
    pixel (*Q)[4] = buf->q;
    // H.265 8.7.2.5.3: second differences of lines 0 and 3.
    const int dp0 = std::abs(P[0][2] - 2 * P[0][1] + P[0][0]);
    const int dp3 = std::abs(P[3][2] - 2 * P[3][1] + P[3][0]);
    const int dq0 = std::abs(Q[0][2] - 2 * Q[0][1] + Q[0][0]);
    const int dq3 = std::abs(Q[3][2] - 2 * Q[3][1] + Q[3][0]);
    if (dp0 + dq0 + dp3 + dq3 >= beta) return 0;

    // H.265 8.7.2.5.6 on lines 0 and 3.
    auto strong_line = [&](int k, int dpq) {
        return 2 * dpq < (beta >> 2) &&
               std::abs(P[k][3] - P[k][0]) + std::abs(Q[k][0] - Q[k][3]) < (beta >> 3) &&
               std::abs(P[k][0] - Q[k][0]) < ((5 * tc + 1) >> 1);
    };
    if (strong_line(0, dp0 + dq0) && strong_line(3, dp3 + dq3)) {
        // H.265 8.7.2.5.7, dE 2.
        const int tc2 = 2 * tc;
        for (int k = 0; k < 4; k++) {
            const int p0 = P[k][0], p1 = P[k][1], p2 = P[k][2], p3 = P[k][3];
            const int q0 = Q[k][0], q1 = Q[k][1], q2 = Q[k][2], q3 = Q[k][3];
            P[k][0] = pixel(clip3(p0 - tc2, p0 + tc2, (p2 + 2 * p1 + 2 * p0 + 2 * q0 + q1 + 4) >> 3));
            P[k][1] = pixel(clip3(p1 - tc2, p1 + tc2, (p2 + p1 + p0 + q0 + 2) >> 2));
            P[k][2] = pixel(clip3(p2 - tc2, p2 + tc2, (2 * p3 + 3 * p2 + p1 + p0 + q0 + 4) >> 3));
            Q[k][0] = pixel(clip3(q0 - tc2, q0 + tc2, (p1 + 2 * p0 + 2 * q0 + 2 * q1 + q2 + 4) >> 3));
            Q[k][1] = pixel(clip3(q1 - tc2, q1 + tc2, (p0 + q0 + q1 + q2 + 2) >> 2));
            Q[k][2] = pixel(clip3(q2 - tc2, q2 + tc2, (p0 + q0 + q1 + 3 * q2 + 2 * q3 + 4) >> 3));
        }
        return 2;
    }

    // H.265 8.7.2.5.7, dE 1: the per-line condition selects results instead
    // of branching.
    const int side = (beta + (beta >> 1)) >> 3;
    const bool dep = dp0 + dp3 < side, deq = dq0 + dq3 < side;
    const int tc10 = 10 * tc, tch = tc >> 1;
    for (int k = 0; k < 4; k++) {
        const int p0 = P[k][0], p1 = P[k][1], p2 = P[k][2];
        const int q0 = Q[k][0], q1 = Q[k][1], q2 = Q[k][2];
        int delta = (9 * (q0 - p0) - 3 * (q1 - p1) + 8) >> 4;
        const bool on = std::abs(delta) < tc10;
        delta = clip3(-tc, tc, delta);
        const int np0 = clip3(0, max_val, p0 + delta);
        const int nq0 = clip3(0, max_val, q0 - delta);
        const int np1 = clip3(0, max_val, p1 + clip3(-tch, tch, (((p2 + p0 + 1) >> 1) - p1 + delta) >> 1));
        const int nq1 = clip3(0, max_val, q1 + clip3(-tch, tch, (((q2 + q0 + 1) >> 1) - q1 - delta) >> 1));
        P[k][0] = pixel(on ? np0 : p0);
        Q[k][0] = pixel(on ? nq0 : q0);
        P[k][1] = pixel(on && dep ? np1 : p1);
        Q[k][1] = pixel(on && deq ? nq1 : q1);
    }
    return 1;
}

namespace {

// The chroma filter of one line: p0 and q0 from p1 .. q1.
inline void chroma_line(pixel* p0, pixel* q0, int p1, int q1, int tc, int max_val) {
    const int a = *p0, b = *q0;
    const int delta = clip3(-tc, tc, ((b - a) * 4 + p1 - q1 + 4) >> 3);
    *p0 = pixel(clip3(0, max_val, a + delta));
    *q0 = pixel(clip3(0, max_val, b - delta));
}

// The segment of four lines that starts at (x, y) on the edge at x (vertical)
// or y (horizontal): P's block begins 4 samples before the edge.
template <int DIR>
inline int luma_segment(pixel* plane, ptrdiff_t stride, int x, int y, int beta, int tc, int max_val) {
    pixel* q = plane + y * stride + x;
    pixel* p = q - (DIR == DEBLOCK_HOR ? 4 * stride : 4);
    deblock_buf buf;
    load_lines<DIR>(&buf, p, q, stride);
    const int de = deblock_luma_lines(&buf, beta, tc, max_val);
    if (de) store_lines<DIR>(&buf, p, q, stride);
    return de;
}

// The chroma filter reads p1 .. q1 and writes p0 and q0 only: in place.
template <int DIR>
inline void chroma_segment(pixel* plane, ptrdiff_t stride, int x, int y, int tc, int max_val) {
    const ptrdiff_t along = DIR == DEBLOCK_HOR ? 1 : stride;
    const ptrdiff_t across = DIR == DEBLOCK_HOR ? stride : 1;
    pixel* q = plane + y * stride + x;
    for (int k = 0; k < 4; k++, q += along)
        chroma_line(q - across, q, q[-2 * across], q[across], tc, max_val);
}

}  // namespace

int deblock_luma_segment(pixel* plane, int stride, int x, int y, int dir, int beta, int tc,
                         int max_val) {
    return dir == DEBLOCK_HOR ? luma_segment<DEBLOCK_HOR>(plane, stride, x, y, beta, tc, max_val)
                              : luma_segment<DEBLOCK_VER>(plane, stride, x, y, beta, tc, max_val);
}

int deblock_luma_ver(pixel* plane, int stride, int x, int y, int beta, int tc, int max_val) {
    return luma_segment<DEBLOCK_VER>(plane, stride, x, y, beta, tc, max_val);
}

int deblock_luma_hor(pixel* plane, int stride, int x, int y, int beta, int tc, int max_val) {
    return luma_segment<DEBLOCK_HOR>(plane, stride, x, y, beta, tc, max_val);
}

void deblock_chroma_segment(pixel* plane, int stride, int x, int y, int dir, int tc, int max_val) {
    if (dir == DEBLOCK_HOR)
        chroma_segment<DEBLOCK_HOR>(plane, stride, x, y, tc, max_val);
    else
        chroma_segment<DEBLOCK_VER>(plane, stride, x, y, tc, max_val);
}

// ---------------------------------------------------------------------------
// Picture

// One pass over the edges of one direction. Edges of a direction are 8
// samples apart and a filter reads 4 and writes at most 3 samples on each
// side, so no edge of a pass sees another's output and the segments can go
// in raster order, which keeps the rows in the cache.
template <int DIR>
static void deblock_pass(const deblock_pic* pic) {
    constexpr int dir = DIR;
    const int w = pic->width, h = pic->height, stride = pic->stride;
    const int w8 = w >> 3, w4 = w >> 2;
    // The 8-bit build filters 8-bit samples whatever the description says.
    const int bd_y = TOLV_HBD ? clip3(8, 16, pic->bit_depth[0]) : 8;
    const int bd_c = TOLV_HBD ? clip3(8, 16, pic->bit_depth[1]) : 8;
    const int max_y = (1 << bd_y) - 1, max_c = (1 << bd_c) - 1;
    const int scale_y = 1 << (bd_y - 8), scale_c = 1 << (bd_c - 8);
    constexpr bool hor = DIR == DEBLOCK_HOR;
    const uint16_t filter_bit = hor ? EDGE_FILTER_TOP : EDGE_FILTER_LEFT;
    // From Q's map entries to P's: one block up or one block left.
    const int d8 = hor ? w8 : 1, d4 = hor ? w4 : 1;
    // Vertical edges lie at x = 8, 16, ... in segments of 4 rows; horizontal
    // edges at y = 8, 16, ... in segments of 4 columns. Picture edges are not filtered.
    const int x0 = hor ? 0 : 8, dx = hor ? 4 : 8;
    const int y0 = hor ? 8 : 0, dy = hor ? 8 : 4;
    pixel* const luma = pic->planes[0];
    // the table's luma filter, the portable one where the tables are not
    // filled (pictures deblocked before any kernel initialisation)
    const tolv_deblock_luma_fn luma_filter =
        kt.deblock_luma[DIR] ? kt.deblock_luma[DIR] : hor ? deblock_luma_hor : deblock_luma_ver;

    for (int y = y0; y < h; y += dy) {
        const uint16_t* erow = pic->edge_map + (y >> 3) * w8;
        const int8_t* qrow = pic->qp_map + (y >> 3) * w8;
        const int r4 = (y >> 2) * w4;
        for (int x = x0; x < w; x += dx) {
            const int i8 = x >> 3;
            const uint16_t eq = erow[i8];
            if (!(eq & filter_bit)) continue;
            const int iq = r4 + (x >> 2), ip = iq - d4;
            const int bs = deblock_strength(dir, erow[i8 - d8], eq, pic->block_flags[ip],
                                            pic->block_flags[iq], pic->ref_idx_map + 2 * ip,
                                            pic->mv_map + 2 * ip, pic->ref_idx_map + 2 * iq,
                                            pic->mv_map + 2 * iq, pic->ref_ids);
            if (!bs) continue;
            // H.265 8.7.2.5.3
            const int qpl = (qrow[i8 - d8] + qrow[i8] + 1) >> 1;
            const int beta = deblock_beta_table[clip3(0, 51, qpl + pic->beta_offset)] * scale_y;
            const int tc =
                deblock_tc_table[clip3(0, 53, qpl + 2 * (bs - 1) + pic->tc_offset)] * scale_y;
            luma_filter(luma, stride, x, y, beta, tc, max_y);

            // H.265 8.7.2.5.5 (4:2:0): chroma edges lie on the 8x8 chroma grid,
            // and the strength at every 8th luma line covers 4 chroma lines.
            if (bs != 2 || !pic->chroma) continue;
            if (((hor ? y : x) & 15) != 0 || ((hor ? x : y) & 7) != 0) continue;
            for (int c = 0; c < 2; c++) {
                const int qpc = chroma_qp_of_qpi(qpl + pic->chroma_qp_offset[c]);
                const int tcc = deblock_tc_table[clip3(0, 53, qpc + 2 + pic->tc_offset)] * scale_c;
                if (tcc) chroma_segment<DIR>(pic->planes[1 + c], stride, x >> 1, y >> 1, tcc, max_c);
            }
        }
    }
}

void deblock_picture(const deblock_pic* pic) {
    TOLV_ASSERT(pic->width % 8 == 0 && pic->height % 8 == 0);
    // H.265 8.7.2: every vertical edge of the picture, then every horizontal
    // edge on the output of the first pass.
    deblock_pass<DEBLOCK_VER>(pic);
    deblock_pass<DEBLOCK_HOR>(pic);
}

void deblock_frame(tolv_enc_thread* thread) {
    const tolv_main_data* md = thread->md;
    const tolv_frame* f = thread->frame;
    deblock_map_ref_ids(thread);

    deblock_pic pic;
    pic.planes[0] = f->rec_planes[0];
    pic.planes[1] = f->rec_chroma[0];
    pic.planes[2] = f->rec_chroma[1];
    pic.stride = thread->stride;
    pic.width = md->coded_width;
    pic.height = md->coded_height;
    pic.chroma = md->chroma_format == 1;
    pic.edge_map = f->edge_map;
    pic.block_flags = f->block_flags;
    pic.qp_map = f->qp_map;
    pic.ref_idx_map = f->ref_idx_map;
    pic.mv_map = f->mv_map;
    pic.ref_ids = thread->deblock_ref_id_map;
    // The PPS carries the offsets as pps_beta_offset_div2 = beta_offset >> 1
    // and pps_tc_offset_div2 = tc_offset >> 1 (the slices do not override
    // them); a decoder applies twice those values.
    pic.beta_offset = (md->beta_offset >> 1) * 2;
    pic.tc_offset = (md->tc_offset >> 1) * 2;
    // The PPS signals the one chroma QP offset for both components.
    pic.chroma_qp_offset[0] = md->chroma_qp_offset;
    pic.chroma_qp_offset[1] = md->chroma_qp_offset;
    pic.bit_depth[0] = md->bit_depth[0];
    pic.bit_depth[1] = md->bit_depth[1];
    deblock_picture(&pic);
}

}  // namespace TOLV_NS

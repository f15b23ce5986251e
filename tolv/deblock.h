// In-loop deblocking filter of a reconstructed frame (H.265 8.7.2): boundary
// strengths from the frame's block-information maps and motion field, then
// every vertical edge of the 8x8 grid, then every horizontal one, each edge
// segment gathered into a small buffer of lines across the edge so that one
// filter serves both directions.
#pragma once

#include "bitdepth.h"
#include "thread.h"

namespace TOLV_NS {

// H.265 Table 8-12: beta' by Q = 0..51 and tC' by Q = 0..53.
extern const uint8_t deblock_beta_table[52];
extern const uint8_t deblock_tc_table[54];

// Edge direction: vertical edges are filtered across rows, horizontal ones
// across columns.
enum deblock_dir { DEBLOCK_VER = 0, DEBLOCK_HOR = 1 };

// One edge segment of four lines. Row k is line k along the edge; p[k][i] is
// p_i (p[k][0] next to the edge, p[k][3] farthest from it), q[k][i] is q_i.
struct deblock_buf {
    pixel p[4][4];
    pixel q[4][4];
};

// Everything the filter reads for one picture; deblock_frame fills it from the
// thread's frame, tests and the benchmark fill it directly.
struct deblock_pic {
    pixel* planes[3];                 // Y, Cb, Cr at their first coded sample
    int32_t stride;                   // samples, all three planes
    int32_t width, height;            // coded luma size, multiples of 8
    int32_t chroma;                   // 1: filter the 4:2:0 chroma planes; 0: luma only
    const uint16_t* edge_map;         // per 8x8 block, rows of width / 8
    const uint8_t* block_flags;       // per 4x4 block, rows of width / 4
    const int8_t* qp_map;             // per 8x8 block
    const int8_t* ref_idx_map;        // two per 4x4 block (list 0, list 1), -1 not used
    const tolv_mv* mv_map;            // two per 4x4 block
    const uint8_t (*ref_ids)[17];     // [list][ref idx + 1] picture identity, 16 none
    int32_t beta_offset, tc_offset;   // as a decoder applies them: 2 x the signalled div2 values
    int32_t chroma_qp_offset[2];      // cQpPicOffset of Cb and Cr as the PPS signals it
    int32_t bit_depth[2];             // luma, chroma (the 8-bit build always uses 8)
};

// ---- Whole frame ----

// Deblocks the thread's current frame in place: builds the thread's
// deblock_ref_id_map, then filters Y, Cb and Cr of the reconstructed picture.
void deblock_frame(tolv_enc_thread* thread);
// The filter of deblock_frame on a described picture (both passes, all planes).
void deblock_picture(const deblock_pic* pic);

// ---- Boundary strength (H.265 8.7.2.4) ----

// Strength from motion alone: ref_p / ref_q are the two reference indices of
// the 4x4 blocks at p0 and q0 (-1 not used), mv_p / mv_q their two vectors;
// ref_ids turns a reference index into a picture identity. 0 or 1.
int deblock_motion_strength(const int8_t ref_p[2], const tolv_mv mv_p[2], const int8_t ref_q[2],
                            const tolv_mv mv_q[2], const uint8_t ref_ids[2][17]);
// Strength 0, 1 or 2 of an edge segment that is marked for filtering, from
// the 8x8 edge-map entries and 4x4 block flags of both sides and their motion.
int deblock_strength(int dir, uint16_t edge_p, uint16_t edge_q, uint8_t flags_p, uint8_t flags_q,
                     const int8_t ref_p[2], const tolv_mv mv_p[2], const int8_t ref_q[2],
                     const tolv_mv mv_q[2], const uint8_t ref_ids[2][17]);

// ---- One edge segment ----

// Reverses the sample order within each row (what deblock_load does to P's rows).
void deblock_mirror4(pixel b[4][4]);
// Gathers the 4x4 blocks P (top-left at px, py) and Q (at qx, qy) of a plane
// into buf: for horizontal edges transposed, so that every row is one line
// across the edge, and with P's rows mirrored so that p0 comes first.
void deblock_load(deblock_buf* buf, int px, int py, int qx, int qy, const pixel* plane,
                  int stride, int dir);
// The inverse of deblock_load: writes both blocks back, P's rows mirrored
// back and, for horizontal edges, transposed back.
void deblock_store(const deblock_buf* buf, int px, int py, int qx, int qy, pixel* plane,
                   int stride, int dir);

// Luma decisions and filters of the four lines of buf (H.265 8.7.2.5.3,
// 8.7.2.5.6, 8.7.2.5.7) with beta and tC already scaled to the bit depth and
// samples clipped to 0..max_val. Returns 0 (not filtered), 1 (normal) or 2 (strong).
int deblock_luma_lines(deblock_buf* buf, int beta, int tc, int max_val);

// The luma segment of four lines starting at (x, y) on the edge at x
// (vertical) or y (horizontal); returns what deblock_luma_lines returns.
int deblock_luma_segment(pixel* plane, int stride, int x, int y, int dir, int beta, int tc,
                         int max_val);
// The same for one direction each (tolv_deblock_luma_fn, the portable kernels
// of the table slots that deblock_picture calls).
int deblock_luma_ver(pixel* plane, int stride, int x, int y, int beta, int tc, int max_val);
int deblock_luma_hor(pixel* plane, int stride, int x, int y, int beta, int tc, int max_val);
// The chroma segment of four lines at chroma position (x, y), likewise.
void deblock_chroma_segment(pixel* plane, int stride, int x, int y, int dir, int tc, int max_val);

}  // namespace TOLV_NS

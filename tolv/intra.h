// Intra prediction of one transform block (reference gathering with
// substitution, smoothing, planar/DC/angular prediction) and the most probable
// luma modes of a prediction unit.
#pragma once

#include "bitdepth.h"

#include <algorithm>
#include <cstdlib>

#include "check.h"

namespace TOLV_NS {

struct tolv_enc_thread;
struct tolv_cb;
struct tolv_kernel_tables;

enum {
    INTRA_PLANAR = 0,
    INTRA_DC = 1,
    INTRA_HOR = 10,
    INTRA_VER = 26,
    INTRA_PCM = 35,  // luma mode of a PCM node; counts as DC as a neighbour
    NB_INTRA_MODES = 35,
};

// Layout of tolv_intra_nbuf for a block of side N (4..32): the corner at 0,
// the row above (and above-right) at 1..2N, the column to the left (and
// below-left) at 65..64+2N whatever N is.
enum {
    INTRA_NBUF_CORNER = 0,
    INTRA_NBUF_ABOVE = 1,
    INTRA_NBUF_LEFT = 65,
    INTRA_NBUF_SIZE = 129,
};

// Reference samples of one block; a filtered copy, where one is made, is a
// second buffer directly behind the first (tolv_intra_nbuf nb[2]).
struct tolv_intra_nbuf {
    pixel s[INTRA_NBUF_SIZE];
};

// The three most probable luma modes in candModeList order.
struct tolv_mpm_list {
    int mode[3];
};

// H.265 Table 8-4: intraPredAngle by mode (0 for planar and DC); constant
// expressions, so the AVX2 predictors can derive their shuffle tables at compile time.
inline constexpr int8_t intra_pred_angle_table[NB_INTRA_MODES] = {
    0,   0,                                         // planar, DC
    32,  26,  21,  17,  13,  9,   5,   2,   0,      // 2..10
    -2,  -5,  -9,  -13, -17, -21, -26, -32,         // 11..18
    -26, -21, -17, -13, -9,  -5,  -2,  0,           // 19..26
    2,   5,   9,   13,  17,  21,  26,  32,          // 27..34
};
// H.265 Table 8-5: invAngle of modes 11..25 (index mode - 11; Round(8192 / intraPredAngle)).
inline constexpr int16_t intra_inv_angle_table[15] = {
    -4096, -1638, -910, -630, -482, -390, -315, -256,
    -315,  -390,  -482, -630, -910, -1638, -4096,
};
// intraHorVerDistThres by log2 size - 3 (H.265 8.4.4.2.3); 4x4 blocks are never smoothed.
inline constexpr uint8_t intra_smooth_threshold_table[3] = {7, 1, 0};

// Builds the per-CTB availability table of the 4x4 luma blocks (CTB sizes 8 to 64): (ctb_size / 4)^2
// bytes in raster order; low nibble log2 of the samples readable in the row above
// from the block's left edge, high nibble the same for the column to its left.
void intra_avail_init(uint8_t* avail, int ctb_size);

// Reference counts (in samples of the component) of the block at (x, y) of the
// component relative to the CTB: avail is the table of intra_avail_init,
// ctb_flags the CTB's neighbour flags (2 above, 8 left), extent_x and extent_y
// the luma samples readable right of and below the CTB origin.
void intra_ref_counts(int* nb_above, int* nb_left, const uint8_t* avail, int ctb_size,
                      int ctb_flags, int extent_x, int extent_y, int comp, int x, int y);

// Whether the smoothing of a block may be the bilinear one: 32x32 with
// strong_enabled.
constexpr int intra_strong_smoothing(int log2_size, int strong_enabled) {
    return log2_size == 5 && strong_enabled != 0;
}
// edge_filters: DC/horizontal/vertical edge filters apply; smooth: the references
// are filtered; strong: the filter may be the bilinear one (N 32 with strong_enabled).
// Constant, so that the analysis, which asks for every mode it tries, can tabulate it.
constexpr void intra_filter_flags(int* edge_filters, int* smooth, int* strong, int comp,
                                  int log2_size, int mode, int strong_enabled) {
    TOLV_ASSERT(log2_size >= 2 && log2_size <= 5);
    const int luma = comp == 0;
    int filter = 0;
    // H.265 8.4.4.2.3: never for DC or 4x4 blocks; chroma is not filtered in 4:2:0
    if (luma && log2_size > 2 && mode != INTRA_DC) {
        const int ver = mode < INTRA_VER ? INTRA_VER - mode : mode - INTRA_VER;
        const int hor = mode < INTRA_HOR ? INTRA_HOR - mode : mode - INTRA_HOR;
        const int dist = ver < hor ? ver : hor;
        filter = dist > intra_smooth_threshold_table[log2_size - 3];
    }
    *edge_filters = luma && log2_size < 5;
    *smooth = filter;
    *strong = intra_strong_smoothing(log2_size, strong_enabled);
}
// 4x4 DST and coefficient scan (0 diagonal, 1 horizontal, 2 vertical) of an intra block;
// log2_size is the block's size in its own component.
constexpr void intra_tb_scan_flags(int* use_dst, int* scan_idx, int comp, int log2_size, int mode) {
    // H.265 7.4.9.11 (scanIdx) and 8.6.4.2 (DST for intra luma 4x4)
    int scan = 0;
    if (log2_size == 2 || (log2_size == 3 && comp == 0)) {
        if (mode >= 6 && mode <= 14)
            scan = 2;
        else if (mode >= 22 && mode <= 30)
            scan = 1;
    }
    *use_dst = comp == 0 && log2_size == 2;
    *scan_idx = scan;
}

// Fills nbuf from a plane: blk is the block's top-left sample, nb_above and
// nb_left the available samples (0..2N) of the row above and the column to the
// left, counted from the block's edges; the rest is substituted (H.265 8.4.4.2.2).
// The corner is read only when both counts are non-zero.
void intra_gather_plane(tolv_intra_nbuf* nbuf, const pixel* blk, int stride, int n, int nb_above,
                        int nb_left, int bit_depth);
// Writes the [1 2 1] filtered copy of src, or the bilinear one when strong is set,
// N is 32 and both flatness tests pass (H.265 8.4.4.2.3).
void intra_filter_neighbours(tolv_intra_nbuf* dst, const tolv_intra_nbuf* src, int n,
                             int bit_depth, int strong);

// Predictors: pred is N x N with row stride N. Edge filters are applied only
// below 32x32 (the caller passes them for luma only).
void intra_pred_planar(pixel* pred, const tolv_intra_nbuf* nbuf, int log2_size);
void intra_pred_dc(pixel* pred, const tolv_intra_nbuf* nbuf, int log2_size, int edge_filters);
void intra_pred_angular(pixel* pred, const tolv_intra_nbuf* nbuf, int log2_size, int bit_depth,
                        int edge_filters, int mode);
// Writes the portable planar, DC and angular predictors into t.
void intra_fill_kernels(tolv_kernel_tables* t);
// 0 planar, 1 DC, otherwise angular.
void intra_pred(pixel* pred, const tolv_intra_nbuf* nbuf, int log2_size, int bit_depth, int mode,
                int edge_filters);

// candModeList from the left (a) and above (b) candidates (H.265 8.4.2).
void intra_mpm_from_candidates(tolv_mpm_list* mpm, int cand_a, int cand_b);

// The per-thread forms: positions in samples of the component relative to the CTB.

// Fills nbuf for the block at (x, y) from the current frame's reconstructed
// planes (from_rec 1) or source planes (0), with the CTB's availability.
void intra_gather_neighbours(const tolv_enc_thread* thread, tolv_intra_nbuf* nbuf, int from_rec,
                             int comp, int n, int x, int y);
// The reconstruction's prediction of one transform block: reconstructed
// references, smoothing as decided (strong with the smooth-intra flag), edge
// filters for luma below 32x32, the component's bit depth.
void intra_predict_block(const tolv_enc_thread* thread, pixel* pred, int comp, int log2_size,
                         int mode, int x, int y);
// Most probable modes of PU pu_idx (0 for 2Nx2N, 0..3 for NxN) of the node cb,
// from the CTB neighbour map.
void intra_get_mpm(const tolv_enc_thread* thread, const tolv_cb* cb, int pu_idx,
                   tolv_mpm_list* mpm);

}  // namespace TOLV_NS

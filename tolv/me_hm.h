// HM-style motion estimation ("hm-me"): a test-zone search on full samples
// (expanding diamonds around the predictor, a raster scan of the window when
// the best point lies far away, a star refinement with a two-point search),
// measured by SAD plus MV cost, then nine-point half- and quarter-sample
// refinements on interpolated blocks, measured by SATD (or SAD). It runs in
// the per-thread motion-estimation context after the predictor choice; the
// caller saves the context before and restores it afterwards.
//
// During the search src[0] and refs[0].comp[0] are plane origins (sample
// (0, 0)), not PU positions, bounds holds the window in full samples and
// refs[0].hm_mv the best vector (full samples in the integer search, quarter
// samples after it).
#pragma once

#include "bitdepth.h"
#include "thread.h"

namespace TOLV_NS {

// Search range in full samples.
constexpr int HM_ME_RANGE = 64;
// The plane copies of B pictures in tolv_main_data::hm_me_planes: reference
// list l, index i at l * 16 + i (the padded plane from 72 rows above and 72
// samples left of its origin), the source luma plane at HM_ME_SRC_PLANE.
constexpr int HM_ME_PAD = 72;
constexpr int HM_ME_SRC_PLANE = 32;

// floor(sqrt(lambda) x 65536), saturated to 32 bits.
int32_t hm_lambda_me(double lambda);

// Prepares the context for a search of reference ref_idx of list: metric,
// range, weights (wp is cleared and used for both lists), lambda_me, the
// source and reference planes (for B pictures the heap copies, refreshed at
// the first search of each frame).
void hm_setup(tolv_enc_thread* t, const tolv_cb* cb, int list, int ref_idx, tolv_wp_params* wp);

// Clamps a quarter-sample vector to the picture extended by margin full
// samples around the coding block (16-bit saturated).
void hm_clip_mv(const tolv_enc_thread* t, const tolv_cb* cb, int16_t mv[2], int margin);

// The window of range full samples around the quarter-sample centre, each
// corner clipped with margin 7, into ctx->bounds in full samples.
void hm_set_search_window(tolv_enc_thread* t, const tolv_cb* cb, const int16_t centre[2], int range);

// (lambda_me x (L(dx) + L(dy))) >> 16 of (x << shift, y << shift) against
// pred, L the signed exp-Golomb code length.
int32_t hm_mv_cost(int x, int y, tolv_mv pred, int32_t lambda_me, int shift);

// The search against refs[0] from the predictor pred: the vector in
// refs[0].hm_mv (quarter samples), the cost in *cost and best_cost.
void hm_search_ref(tolv_enc_thread* t, const tolv_cb* cb, tolv_mv pred, int32_t* cost);

// The integer test-zone search from refs[0].hm_mv (full samples).
void hm_tz_search(tolv_me_ctx* ctx);

}  // namespace TOLV_NS

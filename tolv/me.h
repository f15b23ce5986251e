// Motion estimation: the context of the PU under search (geometry, source and
// reference pointers, bounds), motion-vector costs and the distortion of
// given motion, the measure the coding-block decision uses for merge
// candidates.
#pragma once

#include "bitdepth.h"
#include "thread.h"

namespace TOLV_NS {

struct tolv_main_data;

// Cost of "no vector yet"; every real cost is far below it.
constexpr int32_t ME_NO_VECTOR = 0x18000000;
// "algo" bit 10: the fast motion-search path.
constexpr uint64_t ALGO_FAST_ME = 0x400;

// Once per per-thread context at create: bit depths, chroma shifts, stride,
// stage table, the distortion functions, the owning context.
void me_setup_context(tolv_main_data* md, tolv_enc_thread* thread, tolv_me_ctx* ctx);
// Per CTB: the vector bounds of the search and their packed forms.
void me_set_bounds(tolv_me_ctx* ctx, const int16_t bounds[4]);
// Per PU: geometry and source pointers; the PU's neighbour motion into thread->nbrs.
void me_setup_pu(tolv_enc_thread* thread, const tolv_cb* cb, int pu);
// Points refs[slot] at the reference entry's planes at the PU.
void me_set_ref(tolv_me_ctx* ctx, const tolv_ref_entry* ref, int slot);
void me_set_predictor(tolv_me_ctx* ctx, tolv_mv pred, int list);
// (lambda x exp-Golomb lengths of the difference from refs[list].pred) >> 8
int32_t me_mv_cost(const tolv_me_ctx* ctx, tolv_mv mv, int list);
// Luma distortion of refs[0] at mv (metric of the context).
int32_t me_luma_dist(tolv_me_ctx* ctx, tolv_mv mv);
// Chroma distortion of component comp (1 Cb, 2 Cr) of refs[0] at mv.
int32_t me_chroma_dist(tolv_me_ctx* ctx, tolv_mv mv, int comp);
// Fast-path luma SAD of refs[0] at mv from the stored half-sample planes.
int32_t me_luma_dist_fast(tolv_me_ctx* ctx, tolv_mv mv);
// Distortion of the given PU motion (one or two lists), for merge candidates;
// vectors are clamped to the CTB's motion-compensation bounds first.
int32_t me_pu_dist(tolv_enc_thread* thread, const tolv_pu_motion* motion);

// Nearest full-sample position of a quarter-sample component, halves upward
// (16-bit arithmetic): -3 -> -4, -2 -> 0, 2 -> 4, 5 -> 4, 6 -> 8.
inline int16_t me_round_to_fpel(int16_t v) { return int16_t((v + 2) & ~3); }

// Range test of both components in one 32-bit word, against the packed bounds
// of me_set_bounds: mv is packed as (y << 16) + (x AND 0x7FFF); bit 14 of the
// two differences carries the x comparisons, bit 31 the y comparisons.
// Non-zero when mv is outside. The x field borrows from the y field, so a
// vector on row max y with a negative x fails while max x is not negative.
inline uint32_t me_out_of_range(const tolv_me_ctx* ctx, tolv_mv mv) {
    const uint32_t v = (uint32_t(uint16_t(mv.y)) << 16) + (uint32_t(uint16_t(mv.x)) & 0x7FFF);
    return ((ctx->bounds_hi - v) | (v + ctx->bounds_lo)) & 0x80004000u;
}

// ---- The motion search (the caller's calling order: me_setup_pu; per list
// and reference me_set_ref, me_pick_mvp_by_dist, me_set_predictor, best
// vector and cost, me_search, me_pick_mvp_by_cost) ----

// Full cost of mv against refs[0]: MV cost + luma distortion (+ Cb and Cr
// distortion when chroma is set).
int32_t me_cost_at(tolv_mv mv, tolv_me_ctx* ctx);
// Sets metric; the index (0 or 1, 1 only when strictly lower) of the predictor
// whose position clipped to the bounds has the lower luma distortion, which
// goes to *dist.
int me_pick_mvp_by_dist(const tolv_mv amvp[2], tolv_me_ctx* ctx, int metric, int32_t* dist);
// The three-stage search from start; result in refs[0].mv and best_cost.
void me_search(tolv_me_ctx* ctx, tolv_mv start);
// The predictor index that makes the result cheapest with the two
// predictor-flag costs; rewrites best_cost with it.
int me_pick_mvp_by_cost(const tolv_mv amvp[2], const uint16_t flag_cost[2], tolv_me_ctx* ctx);
// Cost of a bi-predictive pair against refs[0] and refs[1].
int32_t me_bi_cost(tolv_mv mv0, tolv_mv mv1, tolv_me_ctx* ctx);

// The stage patterns (tolv_me_search_fn): scale 2 full, 1 half, 0 quarter samples.
void me_search_dia(int count, int scale, tolv_me_ctx* ctx);
void me_search_xdia(int count, int scale, tolv_me_ctx* ctx);
void me_search_hex(int count, int scale, tolv_me_ctx* ctx);
void me_search_square(int count, int scale, tolv_me_ctx* ctx);

}  // namespace TOLV_NS

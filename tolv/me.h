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

}  // namespace TOLV_NS

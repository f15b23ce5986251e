// Inter prediction: the motion data of a frame (POC scale factors, the
// collocated choice and cache), the merge and AMVP candidate lists of a
// prediction unit, and the motion-compensation drivers that predict a coding
// block from its reference planes.
#pragma once

#include "bitdepth.h"
#include "thread.h"

namespace TOLV_NS {

struct tolv_wp_params;

// The one weight record every reference entry points at: all zero, so the
// default (unweighted) prediction always runs.
extern const tolv_wp_params inter_no_weights;

// ---- Motion data and candidate lists ----

// Per P or B frame, after its reference lists are set: POC distances and
// scale factors, col_sel (frame and context), list orders, the collocated
// frame's scale factors; resets the collocated cache. Nothing for I frames.
void inter_setup_poc_scales(tolv_enc_thread* thread);
// Per CTB before its analysis: the collocated motion around the CTB.
void inter_load_col_cache(tolv_enc_thread* thread);
// The five spatial neighbours (B2, B1, B0, A1, A0) and the temporal candidate of PU pu_idx.
void inter_get_neighbours(const tolv_enc_thread* thread, const tolv_cb* cb, int pu_idx,
                          tolv_mv_neighbours* nbrs);
// One collocated cache cell for both target lists; non-zero when it holds motion.
int inter_get_col_motion(const tolv_enc_thread* thread, int col, int row, tolv_pu_motion* out);
// Distance scaling of a vector by tb and tx (H.265 8.5.3.2.8).
tolv_mv inter_scale_mv(tolv_mv mv, int tb, int tx);
// The two predictors of list `list` and reference index ref_idx.
void inter_get_amvp(const tolv_enc_thread* thread, const tolv_cb* cb,
                    const tolv_mv_neighbours* nbrs, int ref_idx, int list, tolv_amvp_list* amvp);
// Merge list of PU pu_idx (nb_merge entries): spatial, temporal, combined
// bi-predictive and zero candidates.
void inter_get_merge_list(const tolv_enc_thread* thread, const tolv_cb* cb, int pu_idx,
                          const tolv_mv_neighbours* nbrs, tolv_pu_motion* list);

// ---- Motion compensation ----

// Predicts every PU of the CB into dst (the CB's top-left), component 0 Y,
// 1 Cb, 2 Cr; vectors are clamped to the CTB's mc_bounds for the prediction.
void inter_predict_cb(tolv_enc_thread* thread, const tolv_cb* cb, pixel* dst, int dst_stride,
                      int comp);
// One PU: src_off is the PU's top-left offset in the component's planes,
// mv the clamped vector, size the PU's packed size (with bit depth and class).
void inter_mc_luma_uni(tolv_enc_thread* thread, pixel* dst, int dst_stride,
                       const tolv_ref_entry* ref, tolv_mv mv, tolv_packed_size size,
                       int64_t src_off);
void inter_mc_chroma_uni(tolv_enc_thread* thread, pixel* dst, int dst_stride,
                         const tolv_ref_entry* ref, tolv_mv mv, tolv_packed_size size,
                         int64_t src_off, int comp);
void inter_mc_luma_bi(tolv_enc_thread* thread, pixel* dst, int dst_stride,
                      const tolv_ref_entry* ref0, const tolv_ref_entry* ref1, tolv_mv mv0,
                      tolv_mv mv1, tolv_packed_size size, int64_t src_off);
void inter_mc_chroma_bi(tolv_enc_thread* thread, pixel* dst, int dst_stride,
                        const tolv_ref_entry* ref0, const tolv_ref_entry* ref1, tolv_mv mv0,
                        tolv_mv mv1, tolv_packed_size size, int64_t src_off, int comp);

}  // namespace TOLV_NS

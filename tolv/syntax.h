// CTU syntax writer: turns the decisions that the analysis and the
// reconstruction left for one CTB (coding-block nodes, tree bytes, transform-
// block and sub-block records) into the CABAC bins of coding_quadtree,
// coding_unit, prediction_unit, transform_tree and residual_coding (H.265
// 7.3.8), emitted through the bin-coder slots of the context's engine.
#pragma once

#include "bitdepth.h"

#include <cstdint>

namespace TOLV_NS {

struct tolv_enc_thread;
struct tolv_cb;
struct tolv_cabac_bs;
struct tolv_mv;

// tolv_cb::pu_info: merge index in bits 0-2 (PU_NOT_MERGED: motion coded
// against a predictor), the predictor flags of list 0 and list 1 in bits 3 and 4.
enum {
    PU_MERGE_MASK = 0x07,
    PU_NOT_MERGED = 5,
    PU_MVP_L0 = 0x08,
    PU_MVP_L1 = 0x10,
};

// Flags of syntax_write_tt: cbf_luma is coded at the node's leaves (else it is
// inferred 1), and cbf_cb / cbf_cr may be coded (the parent's chroma flags).
enum {
    TT_CODE_CBF_Y = 0x01,
    TT_MAY_CBF_CB = 0x02,
    TT_MAY_CBF_CR = 0x04,
};

// The whole CTB: rewinds the tree and record cursors, then node 0. This is
// the writer that bs_encode_ctb runs (bs_ctu_writer_fn).
void syntax_write_ctb(tolv_enc_thread* thread);
// coding_quadtree and coding_unit of a node and its subtree, depth first in
// z-order. Sets or clears CB_SKIP on each leaf as it is coded (a merged 2Nx2N
// inter CB without residual is coded as skipped); later CBs read it as context.
void syntax_write_cu(tolv_enc_thread* thread, tolv_cb* node);
// transform_tree of one tree byte (and its subtrees) with the residual_coding
// of its transform units: flags as above, depth_limit the CB's
// max_transform_hierarchy_depth (intra or inter), log2_size of this node,
// blk_idx its position 0..3 under its parent.
void syntax_write_tt(tolv_enc_thread* thread, const tolv_cb* node, int flags, int depth_limit,
                     int log2_size, int blk_idx);
// Steps the cursor over one transform tree (a byte, and four subtrees when it has TT_SPLIT).
void syntax_skip_tt(uint8_t** tt_cur);

// Parts of the above, exposed for their tests.

// residual_coding of the transform block whose record is at tb_cur; c_idx 0
// luma, 1 Cb, 2 Cr; log2_size as the tree gives it (the record must agree).
// Advances the record, sub-block and level cursors.
void syntax_write_residual(tolv_enc_thread* thread, int c_idx, int log2_size);
// The motion data of a non-merged PU: inter_pred_idc (B slices), then per list
// in use ref_idx, mvd_coding of mv - mvp[list] and the predictor flag.
void syntax_write_pu_motion(tolv_enc_thread* thread, const tolv_cb* node, int pu,
                            const tolv_mv mvp[2]);
// part_mode of an inter CU and its prediction units (merge_flag, then
// merge_idx or the motion data against the PU's predictors): everything
// between pred_mode_flag and rqt_root_cbf. The analysis costs a partition by
// running it through a counting bin coder.
void syntax_write_inter_pus(tolv_enc_thread* thread, const tolv_cb* node);
// mvd_coding of (dx, dy), 16-bit wrapped differences.
void syntax_write_mvd(tolv_cabac_bs* cbs, int dx, int dy);
// merge_idx with nb_merge candidates.
void syntax_write_merge_idx(tolv_cabac_bs* cbs, int merge_idx, int nb_merge);

}  // namespace TOLV_NS

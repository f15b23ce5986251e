// Per-CTB analysis: the coding-block quadtree, intra partition and mode
// decisions and the transform trees of one CTB, chosen by rate-distortion
// cost (full RDO) or by SAD/SATD plus fixed syntax costs (fast path), with a
// save stack that puts back samples, tree bytes and context states between
// alternatives. The analysis leaves the CABAC engine exactly as it found it.
#pragma once

#include "bitdepth.h"

#include <cstdint>

#include "thread.h"

namespace TOLV_NS {

// A transform depth range {lo, hi} counted from the root of the tree being
// decided: a node at depth d may be a leaf when d >= lo and may split when d < hi.
struct tolv_depth_range {
    int lo, hi;
};

// ---- CTB entry ----

// Decides the current CTB into its coding-block nodes and tree bytes; the
// engine cbs is byte-identical before and after. Always returns 1.
int analyze_ctb(tolv_enc_thread* thread);

// ---- Save stack (the thread's stack; mask says what the records cover) ----

void analyze_stack_push(tolv_enc_thread* thread);
void analyze_stack_pop(tolv_enc_thread* thread);
// The block at the node's position plus (dx, dy), w x h luma samples;
// remembers tt_cur and, with STACK_CTX, saves the context states.
void analyze_stack_begin_cb_block(tolv_enc_thread* thread, const tolv_cb* node, int dx, int dy,
                                  int w, int h);
void analyze_stack_begin_cb(tolv_enc_thread* thread, const tolv_cb* node);
void analyze_stack_save_contexts(tolv_enc_thread* thread);
void analyze_stack_load_contexts(tolv_enc_thread* thread);
// tt_cur back to the block start and, with STACK_CTX, the saved states; samples stay.
void analyze_stack_rewind(tolv_enc_thread* thread);
void analyze_stack_store_best(tolv_enc_thread* thread);
void analyze_stack_restore_best(tolv_enc_thread* thread);
void analyze_stack_store_best_rewind(tolv_enc_thread* thread);
// Keeps cost, mode and the node's motion when cost < best_cost (strictly),
// storing the state when the mask is not 0; rewinds in either case.
void analyze_keep_best(tolv_enc_thread* thread, const tolv_cb* node, int64_t cost, int mode);

// ---- Coding-block decision ----

// The depth range of a tree rooted at log2 size t with depth limit max_depth.
tolv_depth_range analyze_depth_range(const tolv_enc_thread* thread, int t, int max_depth);
// Decides node and its subtree and marks it in the neighbour map; returns its
// cost (0 for a node outside the picture).
int64_t analyze_cb(tolv_enc_thread* thread, tolv_cb* node);
// Decides the transform trees and chroma modes of a decided subtree again with
// full RDO (mask 31, no_rdo 0, tt_cur at the subtree's first tree byte).
void analyze_second_pass(tolv_enc_thread* thread, tolv_cb* node);

// ---- Caches of the analysis (analyze_cache.h) ----

// Starts every cache afresh for the next CTB: the fast-path costs, the
// references and luma trials of an intra search (off between searches), the
// trials at the search origins, the chroma trials and the inter trials.
void analyze_caches_next_ctb(tolv_enc_thread* thread);

// ---- Intra trials and their reuse (analyze_intra_reuse.cpp) ----

// The fast-path cost of a block, computed once per CTB (positions in samples
// of the component relative to the CTB); a block not yet known goes to miss.
int analyze_fast_tb_cost_miss(tolv_enc_thread* thread, int comp, int log2_size, int mode, int px,
                              int py, int blk);
inline int analyze_fast_tb_cost(tolv_enc_thread* thread, int comp, int log2_size, int mode, int px,
                                int py) {
    const int c = comp != 0;
    const int base = analysis_grid_base[comp][log2_size - 2];
    TOLV_ASSERT(base >= 0 && mode >= 0 && mode < FAST_MEMO_MODES);
    const int blk = base + (py >> log2_size) * ((64 >> c) >> log2_size) + (px >> log2_size);
    tolv_fast_tb_memo* memo = &thread->caches.fast_memo;
    if (memo->stamp[blk] != memo->ctb_stamp) {
        memo->stamp[blk] = memo->ctb_stamp;
        memo->known[blk] = 0;
    } else if (memo->known[blk] >> mode & 1) {
        return memo->cost[blk][mode];
    }
    return analyze_fast_tb_cost_miss(thread, comp, log2_size, mode, px, py, blk);
}

// The full-RDO cost of an intra transform block (analyze_intra_tb) at (px,
// py), samples of the component relative to the CTB.
int64_t analyze_intra_tb_rdo(tolv_enc_thread* thread, int* cbf, int mode, int comp, int log2_size,
                             int px, int py, int tt_depth);
// Intra searches: while the luma search of a partition or the chroma search of
// a CB runs, the references of the blocks at its origin (comps: bit c for
// component c; cb_x, cb_y the origin's luma position in the CTB) are gathered
// once per size; the search writes samples only inside its block.
void analyze_intra_refs_begin(tolv_enc_thread* thread, int comps, int cb_x, int cb_y);
void analyze_intra_refs_end(tolv_enc_thread* thread, int comps);
// The luma search's trials of its own block (x, y luma samples in the CTB):
// recorded from begin, reused for the same mode (and, with RDOQ, the same
// states) after reuse, off after end. keep: the modes whose trials must stay,
// read only while every slot is used (analyze_intra_memo_full), when a new
// trial replaces an old one.
void analyze_intra_memo_begin(tolv_enc_thread* thread, int x, int y, int log2_size, int tt_depth);
void analyze_intra_memo_keep(tolv_enc_thread* thread, uint64_t modes);
inline bool analyze_intra_memo_full(const tolv_enc_thread* thread) {
    return thread->caches.intra_memo.used == INTRA_TRIAL_SLOTS;
}
void analyze_intra_memo_reuse(tolv_enc_thread* thread);
void analyze_intra_memo_end(tolv_enc_thread* thread);
// Whether the chroma block at (x, y) of the CB at node lies at the origin of
// the running chroma search (both components).
inline bool analyze_at_chroma_origin(const tolv_enc_thread* thread, const tolv_cb* node, int x,
                                     int y) {
    const tolv_intra_ref_cache* rc = &thread->caches.intra_refs;
    const uint32_t key = intra_origin_key((node->x >> 1) + x, (node->y >> 1) + y);
    return rc->origin[1] == key && rc->origin[2] == key;
}

// analyze_intra_tb in full RDO for the 4x4 chroma block at (x, y) of the CB
// at node, the origin of the running chroma search: a trial that comes again
// with its mode, depth, references and chroma states equal to a kept one
// leaves what that one left; it is coded and kept otherwise.
int64_t analyze_chroma_origin_tb(tolv_enc_thread* thread, const tolv_cb* node, int* cbf, int mode,
                                 int comp, int x, int y, int tt_depth);

// ---- Transform-tree decision (positions relative to the CB, in samples of the component) ----

// Predicts, codes (full RDO) and costs one intra transform block; cb_x, cb_y
// are the CB's luma position in the CTB, tt_depth the block's transform depth
// in the CB (RDOQ prices its coded block flag with it).
int64_t analyze_intra_tb(tolv_enc_thread* thread, int cb_x, int cb_y, int* cbf, int mode, int comp,
                         int log2_size, int x, int y, int tt_depth);
// Intra luma transform tree with a fixed mode, recursive; writes its tree bytes.
int64_t analyze_tt_rdo(tolv_enc_thread* thread, const tolv_cb* node, int mode,
                       tolv_depth_range range, int depth, int log2_size, int x, int y);
// Costs the chroma blocks of the luma tree at tt_cur for one chroma mode;
// *cbf gets bit 0 Cb, bit 1 Cr. The 4x4 block at the origin of a chroma
// search (analyze_intra_refs_begin) is coded once per mode, transform depth,
// references and chroma context states within a CTB: a trial with all of
// them equal to a kept one takes its outcome.
int64_t analyze_intra_chroma_tt(tolv_enc_thread* thread, const tolv_cb* node, int* cbf,
                                int chroma_mode, int depth, int chroma_log2, int x, int y);

// Inter trees cost their blocks with full RDO in both paths; the CB's
// prediction is in the reconstructed planes and the trials write no samples.

// analyze_inter_tb_code with code 1 for the block at (px, py) of the CTB, in
// samples of the component: a trial with the same prediction samples (and,
// with RDOQ, depth and context states) as an earlier one of the CTB takes its
// outcome, and its residual estimate where the states it reads are the same.
int64_t analyze_inter_tb_coded(tolv_enc_thread* thread, int* cbf, int comp, int log2_size, int px,
                               int py, int tt_depth);
// Costs one inter transform block coded (code 1, reconstructed into a scratch
// block) or as the prediction alone (code 0); tt_depth as for analyze_intra_tb.
int64_t analyze_inter_tb_code(tolv_enc_thread* thread, int cb_x, int cb_y, int* cbf, int code,
                              int comp, int log2_size, int x, int y, int tt_depth);
// analyze_inter_tb_code with code 1, and with "nullify-inter-tb" also the
// block without coefficients; the cheaper with its cbf bin wins.
int64_t analyze_inter_tb(tolv_enc_thread* thread, const tolv_cb* node, int* cbf, int comp,
                         int depth, int log2_size, int x, int y);
// Inter transform tree, recursive; *cbf gets TT_CBF_Y | TT_CBF_CB | TT_CBF_CR
// of the subtree; child is the node's index among its siblings.
int64_t analyze_inter_tt_rdo(tolv_enc_thread* thread, const tolv_cb* node, int* cbf,
                             tolv_depth_range range, int depth, int child, int log2_size, int x,
                             int y);
// The inter depth range of a CB (a CB not 2Nx2N with inter depth 0 splits once).
tolv_depth_range analyze_inter_depth_range(const tolv_enc_thread* thread, const tolv_cb* node);
// The CB's coded inter tree with its depth-0 chroma flags and, when asked,
// rqt_root_cbf; the infinite cost when it codes nothing.
int64_t analyze_inter_tt(tolv_enc_thread* thread, const tolv_cb* node, int with_root_cbf);
// Coded residual against none (ties to none); the tree bytes of the winner stay.
int64_t analyze_inter_residual(tolv_enc_thread* thread, const tolv_cb* node);
// ---- Inter partitions ----

// Tries inter partition mode `mode` (0..2, 4..7) with its motion searches and
// per-PU merge trials and offers it to analyze_keep_best; base_cost is the
// cost of the flags in front of it (cu_skip_flag 0, pred_mode_flag inter).
void analyze_inter_partition(tolv_enc_thread* thread, tolv_cb* node, int mode, int64_t base_cost);
// Motion search of PU pu against reference ref of list `list`: the best vector
// stays in the motion-estimation context, the predictors and the chosen index
// in amvp and mvp_idx; returns the search's best cost.
int32_t analyze_inter_pu(tolv_enc_thread* thread, const tolv_cb* node, int pu, int list, int ref);
// Merge candidates with the same reference indices and the same vectors in
// the lists they use (a candidate equal to its predecessor is not tried).
bool analyze_same_merge_motion(const tolv_pu_motion* a, const tolv_pu_motion* b);

// Motion-compensates the CB's PUs for Y, Cb and Cr into the frame's
// reconstructed planes at the CB.
void analyze_inter_predict(tolv_enc_thread* thread, const tolv_cb* node);
// Writes the tree bytes of an inter CB without residual and returns the cost
// of its prediction.
int64_t analyze_inter_no_residual(tolv_enc_thread* thread, const tolv_cb* node);

// ---- Intra mode search ----

// Chooses luma_mode[part] of the partition of log2 size log2_size at (x, y)
// in the CB; writes its tree bytes and returns its cost with the mode bits.
int64_t analyze_intra_luma_mode(tolv_enc_thread* thread, tolv_cb* node, tolv_depth_range range,
                                int part, int log2_size, int x, int y);
// Chooses chroma_mode over the CB's luma tree starting at tree_start.
int64_t analyze_chroma_mode(tolv_enc_thread* thread, tolv_cb* node, uint8_t* tree_start);

}  // namespace TOLV_NS

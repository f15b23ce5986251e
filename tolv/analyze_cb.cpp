// The coding-block decision: per node of the CTB's quadtree the split trial
// against the unsplit alternatives, and for an unsplit CB the inter
// candidates (merge with coded residual, skip) in P and B pictures against
// the intra NxN and 2Nx2N trials; the second pass that decides the transform
// trees and chroma modes of a decided tree again with full RDO.
#include "bitdepth.h"

#include "analyze.h"

#include <cstring>

#include "analyze_cost.h"
#include "check.h"
#include "enc.h"
#include "enc_geom.h"
#include "inter.h"
#include "me.h"
#include "rec.h"

namespace TOLV_NS {

namespace {

constexpr uint64_t ALGO_SECOND_PASS = 0x800;

// Rate cost of one context-coded bin, converted alone.
int64_t bin_rate(tolv_enc_thread* t, int ctx, int bin) {
    t->cbs.bits = 0;
    analyze_cost_bin(&t->cbs, ctx, bin);
    return analyze_rate_cost(t->lambda_q8, t->cbs.bits);
}

// The left and above nodes of a CB from the neighbour map (the sentinel when
// unavailable). H.265 9.3.4.2.2
void cb_neighbours(const tolv_enc_thread* t, const tolv_cb* node, const tolv_cb** left,
                   const tolv_cb** above) {
    int n, pu;
    const int x4 = node->x >> 2, y4 = node->y >> 2;
    enc_nbr_map_get(t, x4 - 1, y4, &n, &pu);
    *left = &t->cb[n];
    enc_nbr_map_get(t, x4, y4 - 1, &n, &pu);
    *above = &t->cb[n];
}

// ctxInc of split_cu_flag: neighbours of a smaller size.
int split_ctx_inc(const tolv_enc_thread* t, const tolv_cb* node) {
    const tolv_cb *left, *above;
    cb_neighbours(t, node, &left, &above);
    return (left->log2_size < node->log2_size) + (above->log2_size < node->log2_size);
}

// ctxInc of cu_skip_flag: skipped neighbours.
int skip_ctx_inc(const tolv_enc_thread* t, const tolv_cb* node) {
    const tolv_cb *left, *above;
    cb_neighbours(t, node, &left, &above);
    return ((left->flags & CB_SKIP) != 0) + ((above->flags & CB_SKIP) != 0);
}

// Marks the CB as intra with no motion.
void set_intra_motion(tolv_cb* node) {
    for (int p = 0; p < 2; p++) {
        for (int l = 0; l < 2; l++) {
            node->mv[p][l] = tolv_mv{0, 0};
            node->ref_idx[p][l] = -1;
        }
        node->pu_info[p] = 5;
    }
}

// The intra decision of an unsplit CB whose tree bytes start at tree_start:
// NxN (at the minimum CB size) against 2Nx2N, ties to 2Nx2N. Returns the cost
// with the prediction-mode header; the winner's state is current.
int64_t intra_decision(tolv_enc_thread* t, tolv_cb* node, uint8_t* tree_start) {
    const tolv_main_data* md = t->md;
    const bool full = !t->no_rdo;
    const int s = node->log2_size;
    const tolv_fast_bit_costs& fc = t->fast_costs;

    analyze_stack_push(t);
    node->flags |= CB_INTRA;
    set_intra_motion(node);
    int64_t hdr;
    if (full) {
        hdr = 0;
        if (t->frame->coded_kind != 0) {
            t->cbs.bits = 0;
            analyze_cost_bin(&t->cbs, CTX_cu_skip_flag + skip_ctx_inc(t, node), 0);
            analyze_cost_bin(&t->cbs, CTX_pred_mode_flag, 1);
            hdr = analyze_rate_cost(t->lambda_q8, t->cbs.bits);
        }
    } else {
        hdr = fc.pred_mode[1] + fc.skip[skip_ctx_inc(t, node)][0];
    }

    const uint32_t mask = t->stack.mask;
    // luma searches keep luma samples, tree bytes and contexts; chroma
    // searches chroma samples and contexts
    const uint32_t luma_mask = (mask & ~uint32_t(STACK_CB | STACK_CR | STACK_TT)) | STACK_TT;
    const uint32_t chroma_mask = mask & ~uint32_t(STACK_Y | STACK_TT);
    const bool with_chroma = full || t->fast_chroma;

    // NxN at the minimum CB size, when its partitions are not below the
    // smallest transform (H.265 7.3.8.5: part_mode NxN needs log2CbSize > MinTbLog2SizeY).
    int64_t nxn = COST_INFINITE;
    int8_t nxn_modes[4] = {};
    int8_t nxn_chroma = 0;
    if (s == md->cb_range[0] && s - 1 >= t->log2_min_tb) {
        analyze_stack_begin_cb(t, node);
        *t->cursors.tt_cur++ = TT_SPLIT | TT_CBF_Y | TT_CBF_CB | TT_CBF_CR;
        node->luma_mode[1] = 0;
        node->part_mode = PART_NxN;
        enc_mark_cb_parts(t, node);
        const tolv_depth_range range = analyze_depth_range(t, s - 1, t->max_tt_depth_intra);
        const int64_t part = full ? bin_rate(t, CTX_part_mode, 0) : int64_t(fc.intra_part[0]);
        analyze_stack_push(t);
        t->stack.mask = luma_mask;
        const int h = 1 << (s - 1);
        int64_t luma = 0;
        for (int p = 0; p < 4; p++)
            luma += analyze_intra_luma_mode(t, node, range, p, s - 1, (p & 1) * h, (p >> 1) * h);
        t->stack.mask = chroma_mask;
        const int64_t chroma = with_chroma ? analyze_chroma_mode(t, node, tree_start) : 0;
        nxn = part + luma + chroma;
        analyze_stack_pop(t);
        for (int p = 0; p < 4; p++) nxn_modes[p] = node->luma_mode[p];
        nxn_chroma = node->chroma_mode;
        t->stack.mask = mask;
        analyze_stack_store_best_rewind(t);
    }

    node->luma_mode[1] = -1;
    node->part_mode = PART_2Nx2N;
    const tolv_depth_range range = analyze_depth_range(t, s, t->max_tt_depth_intra);
    int64_t part;
    if (full)
        part = s == md->cb_range[0] ? bin_rate(t, CTX_part_mode, 1) : 0;
    else
        part = fc.intra_part[1];
    analyze_stack_push(t);
    t->stack.mask = luma_mask;
    const int64_t luma = analyze_intra_luma_mode(t, node, range, 0, s, 0, 0);
    t->stack.mask = chroma_mask;
    const int64_t chroma = with_chroma ? analyze_chroma_mode(t, node, tree_start) : 0;
    const int64_t two_n = part + luma + chroma;
    analyze_stack_pop(t);
    t->stack.mask = mask;

    int64_t cost = two_n;
    if (nxn < two_n) {
        analyze_stack_restore_best(t);
        for (int p = 0; p < 4; p++) node->luma_mode[p] = nxn_modes[p];
        node->chroma_mode = nxn_chroma;
        node->part_mode = PART_NxN;
        cost = nxn;
    }
    analyze_stack_pop(t);
    return cost + hdr;
}

// The analysis reconstructs one CB at a time: its records start at the
// buffers' starts (the final reconstruction writes them all again).
void rewind_records(tolv_enc_thread* t) {
    t->cursors.tb_cur = t->tb_buf;
    t->cursors.sb_cur = t->sb_buf;
    t->cursors.level_cur = t->level_buf[0];
}

// Fast path, inter winner: the prediction into the planes and its transform
// tree decided with full RDO; the engine and its states come back afterwards.
void reconstruct_fast_inter(tolv_enc_thread* t, tolv_cb* node) {
    analyze_inter_predict(t, node);
    alignas(tolv_cabac_bs) uint8_t saved_engine[sizeof(tolv_cabac_bs)];
    memcpy(saved_engine, &t->cbs, sizeof saved_engine);
    const uint32_t mask = t->stack.mask;
    t->stack.mask = STACK_TT | STACK_CTX;
    analyze_stack_push(t);
    int cbf;
    analyze_inter_tt_rdo(t, node, &cbf, analyze_inter_depth_range(t, node), 0, 0, node->log2_size,
                         0, 0);
    analyze_stack_pop(t);
    t->stack.mask = mask;
    memcpy(&t->cbs, saved_engine, sizeof saved_engine);
}

// The inter decision of an unsplit CB in a P or B picture: every merge
// candidate with its coded residual and as a skipped CB (full RDO), or by its
// distortion and fixed costs (fast path), then the searched partitions.
// The best candidate is kept through analyze_keep_best; its state is stored
// as the unsplit frame's best and the frame rewound. Returns its cost.
int64_t inter_decision(tolv_enc_thread* t, tolv_cb* node) {
    const tolv_main_data* md = t->md;
    const bool full = !t->no_rdo;
    const tolv_fast_bit_costs& fc = t->fast_costs;
    uint8_t* const ctx = t->cbs.contexts;

    analyze_stack_begin_cb(t, node);
    const uint32_t mask = t->stack.mask;
    t->stack.mask = mask & ~uint32_t(STACK_Y | STACK_CB | STACK_CR);
    analyze_stack_push(t);
    node->flags &= uint8_t(~CB_INTRA);

    // cu_skip_flag 1 for the skipped candidates; cu_skip_flag 0 and
    // pred_mode_flag 0 in front of every coded one.
    const int skip_ctx = CTX_cu_skip_flag + skip_ctx_inc(t, node);
    int64_t cost_skip1, cost_hdr;
    uint8_t skip_state_after1 = 0, pred_mode_state = 0;
    if (full) {
        const uint8_t skip_state = ctx[skip_ctx];
        cost_skip1 = bin_rate(t, skip_ctx, 1);
        skip_state_after1 = ctx[skip_ctx];
        ctx[skip_ctx] = skip_state;
        pred_mode_state = ctx[CTX_pred_mode_flag];
        t->cbs.bits = 0;
        analyze_cost_bin(&t->cbs, skip_ctx, 0);
        analyze_cost_bin(&t->cbs, CTX_pred_mode_flag, 0);
        cost_hdr = analyze_rate_cost(t->lambda_q8, t->cbs.bits);
    } else {
        cost_skip1 = fc.skip[skip_ctx - CTX_cu_skip_flag][1];
        cost_hdr = fc.pred_mode[0] + fc.skip[skip_ctx - CTX_cu_skip_flag][0];
    }
    if (t->stack.mask) analyze_stack_begin_cb(t, node);
    t->best_cost = COST_INFINITE;

    // part_mode 2Nx2N and merge_flag 1: their states are stored only with a
    // coded merge candidate (a skipped CB codes neither).
    int64_t cost_merge;
    uint8_t part_state_after = 0, merge_flag_state_after = 0;
    if (full) {
        const uint8_t part_state = ctx[CTX_part_mode], merge_flag_state = ctx[CTX_merge_flag];
        t->cbs.bits = 0;
        analyze_cost_bin(&t->cbs, CTX_part_mode, 1);
        analyze_cost_bin(&t->cbs, CTX_merge_flag, 1);
        cost_merge = analyze_rate_cost(t->lambda_q8, t->cbs.bits);
        part_state_after = ctx[CTX_part_mode];
        merge_flag_state_after = ctx[CTX_merge_flag];
        ctx[CTX_part_mode] = part_state;
        ctx[CTX_merge_flag] = merge_flag_state;
    } else {
        cost_merge = fc.inter_part_min[0];
    }
    cost_merge += cost_hdr;
    node->part_mode = PART_2Nx2N;
    node->pu_info[1] = 5;
    node->ref_idx[1][0] = node->ref_idx[1][1] = -1;
    node->mv[1][0] = node->mv[1][1] = tolv_mv{0, 0};

    if (full) {
        inter_get_neighbours(t, node, 0, &t->nbrs);
    } else {
        t->me_ctx.metric = uint8_t(t->dist_metric);
        me_setup_pu(t, node, 0);
    }
    tolv_pu_motion cands[5] = {};
    inter_get_merge_list(t, node, 0, &t->nbrs, cands);

    const int nb_merge = md->nb_merge;
    for (int i = 0; i < nb_merge; i++) {
        const tolv_pu_motion& c = cands[i];
        if (i > 0 && analyze_same_merge_motion(&c, &cands[i - 1])) continue;
        node->pu_info[0] = uint8_t(i);
        for (int l = 0; l < 2; l++) {
            node->ref_idx[0][l] = int8_t(c.ref_idx[l]);
            node->mv[0][l] = c.mv[l];
        }
        if (!full) {
            const int32_t cost = int32_t(fc.merge[i] + cost_merge + me_pu_dist(t, &c));
            analyze_keep_best(t, node, cost, PART_2Nx2N);
            continue;
        }
        analyze_inter_predict(t, node);
        // merge_idx: a truncated unary code, its first bin context coded
        t->cbs.bits = 0;
        if (nb_merge > 1) {
            analyze_cost_bin(&t->cbs, CTX_merge_idx, i > 0);
            if (i > 0 && nb_merge > 2) analyze_cost_bypass(&t->cbs, i == nb_merge - 1 ? i - 1 : i);
        }
        const int64_t idx_cost = analyze_rate_cost(t->lambda_q8, t->cbs.bits);
        const uint8_t merge_idx_state = ctx[CTX_merge_idx];

        analyze_stack_push(t);
        const int64_t coded = analyze_inter_tt(t, node, 0);
        analyze_stack_pop(t);
        if (coded >= COST_INFINITE) {
            if (t->stack.mask) analyze_stack_rewind(t);
        } else {
            ctx[CTX_part_mode] = part_state_after;
            ctx[CTX_merge_flag] = merge_flag_state_after;
            analyze_keep_best(t, node, coded + cost_merge + idx_cost, PART_2Nx2N);
        }
        const int64_t no_residual = analyze_inter_no_residual(t, node);
        ctx[CTX_merge_idx] = merge_idx_state;
        analyze_keep_best(t, node, no_residual + idx_cost + cost_skip1, -1);
    }

    // The searched partitions; inter NxN is never tried, the asymmetric
    // modes only above the minimum CB size.
    for (int mode : {PART_2Nx2N, PART_2NxN, PART_Nx2N})
        analyze_inter_partition(t, node, mode, cost_hdr);
    if (node->log2_size > md->cb_range[0] && (md->flags & ENC_AMP))
        for (int mode : {PART_2NxnU, PART_2NxnD, PART_nLx2N, PART_nRx2N})
            analyze_inter_partition(t, node, mode, cost_hdr);

    if (t->stack.mask) analyze_stack_restore_best(t);
    memcpy(node->mv, t->best_mv, sizeof node->mv);
    memcpy(node->ref_idx, t->best_ref_idx, sizeof node->ref_idx);
    memcpy(node->pu_info, t->best_pu_info, sizeof node->pu_info);
    if (t->best_mode == -1) {
        node->part_mode = PART_2Nx2N;
        node->flags |= CB_SKIP;
        if (full) {
            // a skipped CB codes cu_skip_flag 1 and no pred_mode_flag
            ctx[skip_ctx] = skip_state_after1;
            ctx[CTX_pred_mode_flag] = pred_mode_state;
        }
    } else {
        node->flags &= uint8_t(~CB_SKIP);
        node->part_mode = int8_t(t->best_mode);
    }
    const int64_t cost = t->best_cost;
    analyze_stack_pop(t);
    t->stack.mask = mask;
    analyze_stack_store_best_rewind(t);
    return cost;
}

}  // namespace

tolv_depth_range analyze_depth_range(const tolv_enc_thread* t, int log2_root, int max_depth) {
    int lo = log2_root - t->log2_max_tb;
    if (lo < 0) lo = 0;
    int hi = log2_root - t->log2_min_tb;
    if (max_depth < hi) hi = max_depth;
    if (hi < lo) hi = lo;
    return {lo, hi};
}

int64_t analyze_cb(tolv_enc_thread* t, tolv_cb* node) {
    if (!(node->flags & CB_PRESENT)) return 0;
    const bool full = !t->no_rdo;
    const int s = node->log2_size, m = t->md->cb_range[0];
    const bool may_stay = !(node->flags & CB_MUST_SPLIT);
    if (!may_stay && s <= m) {
        // the template never makes a node that must split below the minimum size
        node->flags &= uint8_t(~CB_SPLIT);
        return COST_INFINITE;
    }
    const bool began = may_stay && s > m;
    if (began) analyze_stack_begin_cb(t, node);

    int64_t split = COST_INFINITE;
    int inc = 0;
    if (s > m) {
        inc = split_ctx_inc(t, node);
        int64_t flag = 0;
        if (may_stay)
            flag = full ? bin_rate(t, CTX_split_cu_flag + inc, 1) : t->fast_costs.split[inc][1];
        analyze_stack_push(t);
        split = flag;
        for (int k = 0; k < 4; k++) split += analyze_cb(t, &t->cb[node->first_child + k]);
        analyze_stack_pop(t);
    }

    int64_t unsplit = COST_INFINITE;
    if (may_stay) {
        if (began) analyze_stack_store_best_rewind(t);
        int64_t flag0 = 0;
        if (s > m)
            flag0 = full ? bin_rate(t, CTX_split_cu_flag + inc, 0) : t->fast_costs.split[inc][0];
        analyze_stack_push(t);
        uint8_t* const tree_start = t->cursors.tt_cur;

        int64_t inter = COST_INFINITE;
        tolv_cb inter_node{};
        // P and B pictures always have references; a picture without any
        // (the driver codes it as I) has no inter alternative.
        if (t->frame->coded_kind != 0 && t->nb_refs[0] > 0) {
            inter = inter_decision(t, node);
            inter_node = *node;
        }
        const int64_t intra = intra_decision(t, node, tree_start);
        if (inter < intra) {
            analyze_stack_restore_best(t);
            // the intra trials overwrote the node's modes and motion
            *node = inter_node;
            node->flags &= uint8_t(~CB_INTRA);
            t->cursors.tt_cur = tree_start;
            if (!(t->md->algo & ALGO_SECOND_PASS)) {
                if (full) {
                    rewind_records(t);
                    rec_inter_cb(t, node);
                } else {
                    reconstruct_fast_inter(t, node);
                }
            }
            unsplit = inter;
        } else {
            node->flags &= uint8_t(~CB_SKIP);
            if (!full && !t->fast_chroma && !(t->md->algo & ALGO_SECOND_PASS))
                analyze_chroma_mode(t, node, tree_start);
            unsplit = intra;
        }
        unsplit += flag0;
        analyze_stack_pop(t);
    }

    if (!may_stay || split < unsplit) {
        if (began) analyze_stack_restore_best(t);
        node->flags |= CB_SPLIT;
        enc_mark_cb_tree_parts(t, node);
        return split;
    }
    node->flags &= uint8_t(~CB_SPLIT);
    enc_mark_cb_parts(t, node);
    return unsplit;
}

int64_t analyze_inter_no_residual(tolv_enc_thread* t, const tolv_cb* node) {
    const int s = node->log2_size;
    // the largest transform is 32x32, so a 64x64 tree splits once
    if (s == 6) *t->cursors.tt_cur++ = TT_SPLIT;
    for (int k = 0; k < (s == 6 ? 4 : 1); k++) *t->cursors.tt_cur++ = 0;
    int cbf;
    int64_t cost = 0;
    for (int comp = 0; comp < 3; comp++)
        cost +=
            analyze_inter_tb_code(t, node->x, node->y, &cbf, 0, comp, comp ? s - 1 : s, 0, 0, 0);
    return cost;
}

void analyze_second_pass(tolv_enc_thread* t, tolv_cb* node) {
    if (!(node->flags & CB_PRESENT)) return;
    if (node->flags & CB_SPLIT) {
        for (int k = 0; k < 4; k++) analyze_second_pass(t, &t->cb[node->first_child + k]);
        return;
    }
    if (!(node->flags & CB_INTRA)) {
        analyze_inter_predict(t, node);
        uint8_t* const tree_start = t->cursors.tt_cur;
        analyze_inter_residual(t, node);
        t->cursors.tt_cur = tree_start;
        rewind_records(t);
        rec_inter_cb(t, node);
        return;
    }
    uint8_t* const tree_start = t->cursors.tt_cur;
    const int s = node->log2_size;
    if (node->luma_mode[1] == -1) {
        analyze_tt_rdo(t, node, node->luma_mode[0],
                       analyze_depth_range(t, s, t->max_tt_depth_intra), 0, s, 0, 0);
    } else {
        *t->cursors.tt_cur++ = TT_SPLIT | TT_CBF_Y | TT_CBF_CB | TT_CBF_CR;
        const tolv_depth_range range = analyze_depth_range(t, s - 1, t->max_tt_depth_intra);
        const int h = 1 << (s - 1);
        for (int p = 0; p < 4; p++)
            analyze_tt_rdo(t, node, node->luma_mode[p], range, 0, s - 1, (p & 1) * h, (p >> 1) * h);
    }
    analyze_chroma_mode(t, node, tree_start);
}

void analyze_inter_predict(tolv_enc_thread* t, const tolv_cb* node) {
    const tolv_frame* f = t->frame;
    inter_predict_cb(t, node, f->rec_planes[0] + enc_ctb_plane_offset(t, 0, node->x, node->y),
                     t->stride, 0);
    for (int c = 1; c <= 2; c++)
        inter_predict_cb(t, node,
                         f->rec_chroma[c - 1] + enc_ctb_plane_offset(t, 1, node->x >> 1, node->y >> 1),
                         t->stride, c);
}

}  // namespace TOLV_NS

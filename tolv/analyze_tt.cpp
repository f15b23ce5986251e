// The transform-tree decision: costing of one intra transform block (coded and
// reconstructed in full RDO, predicted from the source in the fast path), the
// recursive intra luma tree with split trials, the chroma blocks of a decided
// luma tree for one chroma mode, and the inter transform tree of a predicted
// CB with its coded-block flags and the choice of residual against none.
#include "bitdepth.h"

#include "analyze.h"

#include <cstring>

#include "analyze_cost.h"
#include "analyze_residual_ctx.h"
#include "check.h"
#include "enc.h"
#include "enc_geom.h"
#include "intra.h"
#include "kernel.h"
#include "pixel.h"
#include "rec.h"

namespace TOLV_NS {

namespace {

// Rate cost of one context-coded bin, converted alone.
int64_t bin_rate(tolv_enc_thread* t, int ctx, int bin) {
    // The accumulator is cleared first, so the returned cost covers this one bin only and any bits
    // gathered before are dropped.
    t->cbs.bits = 0;
    analyze_cost_bin(&t->cbs, ctx, bin);
    return analyze_rate_cost(t->lambda_q8, t->cbs.bits);
}

// analyze_intra_tb, inlined into its callers in this file.
[[gnu::always_inline]] inline int64_t intra_tb_cost(tolv_enc_thread* t, int cb_x, int cb_y,
                                                    int* cbf, int mode, int comp, int log2_size,
                                                    int x, int y, int tt_depth) {
    // c is 0 for luma and 1 for chroma; the CB origin is halved for chroma, e.g. cb_x 32 with x 4
    // gives chroma px 16 + 4 = 20.
    const int c = comp != 0;
    const int px = (cb_x >> c) + x, py = (cb_y >> c) + y;
    // The fast path codes nothing and reports cbf 1 for every block, so its callers always see
    // residual there.
    if (t->no_rdo) {
        *cbf = 1;
        return analyze_fast_tb_cost(t, comp, log2_size, mode, px, py);
    }
    return analyze_intra_tb_rdo(t, cbf, mode, comp, log2_size, px, py, tt_depth);
}

}  // namespace

int64_t analyze_intra_tb(tolv_enc_thread* t, int cb_x, int cb_y, int* cbf, int mode, int comp,
                         int log2_size, int x, int y, int tt_depth) {
    // The exported form of the same cost, for callers outside this file.
    return intra_tb_cost(t, cb_x, cb_y, cbf, mode, comp, log2_size, x, y, tt_depth);
}

int64_t analyze_tt_rdo(tolv_enc_thread* t, const tolv_cb* node, int mode, tolv_depth_range range,
                       int depth, int log2_size, int x, int y) {
    const bool full = !t->no_rdo;
    // A split is allowed below range.hi and a leaf at or above range.lo; only when both are
    // allowed is split_transform_flag coded and costed.
    const bool split_ok = depth < range.hi, leaf_ok = depth >= range.lo;
    const bool both = split_ok && leaf_ok;
    // The best outcome is only kept when two trials compete and the stack mask is set.
    const bool save = both && t->stack.mask != 0;
    // The context falls with the size: a 32x32 node uses offset 0, an 8x8 node offset 2.
    const int ctx = CTX_split_transform_flag + 5 - log2_size;
    if (save) analyze_stack_begin_cb_block(t, node, x, y, 1 << log2_size, 1 << log2_size);

    int64_t split = COST_INFINITE;
    if (split_ok) {
        // A split halves the size, so a 4x4 node must never reach here.
        TOLV_ASSERT(log2_size > 2);
        *t->cursors.tt_cur++ = TT_SPLIT | TT_CBF_Y | TT_CBF_CB | TT_CBF_CR;
        // With one choice forced, the flag is inferred and costs nothing.
        int64_t flag = 0;
        if (both)
            flag = full ? bin_rate(t, ctx, 1) : t->fast_costs.split_transform[5 - log2_size][1];
        analyze_stack_push(t);
        const int h = 1 << (log2_size - 1);
        split = flag;
        for (int i = 0; i < 4; i++)
            split += analyze_tt_rdo(t, node, mode, range, depth + 1, log2_size - 1, x + (i & 1) * h,
                                    y + (i >> 1) * h);
        analyze_stack_pop(t);
        // With the leaf ruled out the split result stands, and no leaf byte follows.
        if (!leaf_ok) return split;
    } else if (!leaf_ok) {
        // Neither choice allowed: the tree is unusable at this depth range.
        return COST_INFINITE;
    }

    // The split trial's result is stored before the leaf trial, and put back below if the split
    // turns out cheaper.
    if (save) analyze_stack_store_best_rewind(t);
    *t->cursors.tt_cur++ = TT_CBF_Y | TT_CBF_CB | TT_CBF_CR;
    // The leaf byte follows the split subtree's bytes, which the restore below keeps when the
    // split wins.
    int64_t leaf = 0;
    if (both) leaf = full ? bin_rate(t, ctx, 0) : t->fast_costs.split_transform[5 - log2_size][0];
    int cbf;
    // The transform depth is the CB's log2 size minus the block's, e.g. an 8x8 leaf in a 32x32 CB
    // is at depth 2.
    leaf += intra_tb_cost(t, node->x, node->y, &cbf, mode, 0, log2_size, x, y,
                             node->log2_size - log2_size);
    // cbf_luma uses context offset 1 at the tree root and 0 below it; the fast path instead adds a
    // fixed cost of two chroma flags.
    if (full)
        leaf += bin_rate(t, CTX_cbf_luma + (log2_size == node->log2_size ? 1 : 0), cbf);
    else
        leaf += 2 * t->fast_costs.chroma_cbf;

    // Ties go to the leaf, whose state is left in place.
    if (split < leaf) {
        if (save) analyze_stack_restore_best(t);
        return split;
    }
    return leaf;
}

// ---- Chroma blocks of a luma tree ----

int64_t analyze_intra_chroma_tt(tolv_enc_thread* t, const tolv_cb* node, int* cbf, int chroma_mode,
                                int depth, int chroma_log2, int x, int y) {
    // Walks the bytes the luma tree wrote, in the same pre-order, so one byte is consumed per luma
    // node.
    const uint8_t byte = *t->cursors.tt_cur++;
    if (byte & TT_SPLIT) {
        // At an 8x8 luma node split into 4x4s the chroma stays 4x4: the four child bytes are
        // skipped and the block is costed below at this node.
        if (chroma_log2 == 2) {
            // four 4x4 luma blocks share one 4x4 chroma block per component
            t->cursors.tt_cur += 4;
        } else {
            const int h = 1 << (chroma_log2 - 1);
            // Each pairs entry holds the Cb flag in bit 0 and the Cr flag in bit 1; any is their
            // union.
            int pairs[4], any = 0;
            int64_t cost = 0;
            for (int i = 0; i < 4; i++) {
                cost += analyze_intra_chroma_tt(t, node, &pairs[i], chroma_mode, depth + 1,
                                                chroma_log2 - 1, x + (i & 1) * h, y + (i >> 1) * h);
                any |= pairs[i];
            }
            // Children's flags are only costed for a component some child codes, and only in full
            // RDO.
            if (any && !t->no_rdo) {
                // the children's flags under their parent's (H.265 7.3.8.8)
                const int ctx = CTX_cbf_chroma + depth + 1;
                t->cbs.bits = 0;
                for (int i = 0; i < 4; i++) {
                    if (any & 1) analyze_cost_bin(&t->cbs, ctx, pairs[i] & 1);
                    if (any & 2) analyze_cost_bin(&t->cbs, ctx, pairs[i] >> 1);
                }
                cost += analyze_rate_cost(t->lambda_q8, t->cbs.bits);
            }
            *cbf = any;
            return cost;
        }
    }
    // the depth of the luma node that carries them (an 8x8 one for 4x4 chroma)
    const int tt_depth = node->log2_size - 1 - chroma_log2;
    int cbf_cb, cbf_cr;
    int64_t cost;
    // In full RDO the 4x4 chroma block at the search's origin goes through
    // analyze_chroma_origin_tb instead of a fresh trial.
    if (chroma_log2 == 2 && !t->no_rdo && analyze_at_chroma_origin(t, node, x, y)) {
        // full RDO keeps the trials of the block at the search's origin
        cost = analyze_chroma_origin_tb(t, node, &cbf_cb, chroma_mode, 1, x, y, tt_depth);
        cost += analyze_chroma_origin_tb(t, node, &cbf_cr, chroma_mode, 2, x, y, tt_depth);
    } else {
        cost = intra_tb_cost(t, node->x, node->y, &cbf_cb, chroma_mode, 1, chroma_log2, x, y,
                             tt_depth);
        cost += intra_tb_cost(t, node->x, node->y, &cbf_cr, chroma_mode, 2, chroma_log2, x, y,
                              tt_depth);
    }
    *cbf = cbf_cb | cbf_cr << 1;
    return cost;
}

// ---- Inter trees ----

int64_t analyze_inter_tb_code(tolv_enc_thread* t, int cb_x, int cb_y, int* cbf, int code, int comp,
                              int log2_size, int x, int y, int tt_depth) {
    const tolv_frame* f = t->frame;
    const int c = comp != 0, n = 1 << log2_size, bd = t->md->bit_depth[c];
    const int px = (cb_x >> c) + x, py = (cb_y >> c) + y;
    // A nonzero code takes the coded trial with its reuse; otherwise only the distortion of the
    // prediction alone is costed.
    if (code) return analyze_inter_tb_coded(t, cbf, comp, log2_size, px, py, tt_depth);
    const int off = enc_ctb_plane_offset(t, c, px, py);
    // The prediction sits in the frame's reconstruction plane, so its SSD against the source is
    // the cost of sending no residual.
    const uint64_t ssd = pixel_block_ssd((c ? f->rec_chroma[comp - 1] : f->rec_planes[0]) + off, t->stride,
                                         f->src_planes[comp] + off, t->stride, n, n, bd);
    *cbf = 0;
    return c ? analyze_chroma_dist_cost(ssd, t->chroma_dist_weight) : analyze_luma_dist_cost(ssd);
}

namespace {

// The coded trial of an inter block against the block without residual, the
// coded-block flag weighed from the current state; out of line, so that the
// usual path (only the coded trial) sets up no frame for it.
[[gnu::noinline]] int64_t inter_tb_or_none(tolv_enc_thread* t, const tolv_cb* node, int* cbf,
                                           int comp, int depth, int log2_size, int x, int y,
                                           int tt_depth) {
    const int c = comp != 0;
    const bool save = t->stack.mask != 0;
    analyze_stack_push(t);
    if (save)
        analyze_stack_begin_cb_block(t, node, x << c, y << c, 1 << (log2_size + c),
                                     1 << (log2_size + c));
    const int64_t coded =
        analyze_inter_tb_code(t, node->x, node->y, cbf, 1, comp, log2_size, x, y, tt_depth);
    // A coded trial that left no residual has nothing to weigh against, so it is returned as is.
    if (!*cbf) {
        analyze_stack_pop(t);
        return coded;
    }
    // The coded trial is stored before the residual-free trial runs, and put back if it wins.
    if (save) analyze_stack_store_best_rewind(t);
    int zero_cbf;
    const int64_t zero =
        analyze_inter_tb_code(t, node->x, node->y, &zero_cbf, 0, comp, log2_size, x, y, tt_depth);
    // the flag is weighed from the current state, which stays
    const int ctx = c ? CTX_cbf_chroma + depth : CTX_cbf_luma + (depth == 0 ? 1 : 0);
    // Both flag costs join only the comparison; the returned cost leaves the flag out.
    const int64_t with1 =
        coded + analyze_rate_cost(t->lambda_q8, analyze_bin_bits(&t->cbs, ctx, 1));
    const int64_t with0 = zero + analyze_rate_cost(t->lambda_q8, analyze_bin_bits(&t->cbs, ctx, 0));
    int64_t cost;
    // Ties go to sending no residual.
    if (with1 < with0) {
        if (save) analyze_stack_restore_best(t);
        cost = coded;
    } else {
        *cbf = 0;
        cost = zero;
    }
    analyze_stack_pop(t);
    return cost;
}

}  // namespace

int64_t analyze_inter_tb(tolv_enc_thread* t, const tolv_cb* node, int* cbf, int comp, int depth,
                         int log2_size, int x, int y) {
    const int c = comp != 0;
    // the depth of the luma node that carries the block (an 8x8 one for 4x4 chroma)
    const int tt_depth = node->log2_size - c - log2_size;
    // Only with nullify_inter_tb does a block weigh its coded trial against none; otherwise the
    // coded trial stands.
    if (t->nullify_inter_tb)
        return inter_tb_or_none(t, node, cbf, comp, depth, log2_size, x, y, tt_depth);
    return analyze_inter_tb_coded(t, cbf, comp, log2_size, (node->x >> c) + x, (node->y >> c) + y,
                                  tt_depth);
}

int64_t analyze_inter_tt_rdo(tolv_enc_thread* t, const tolv_cb* node, int* cbf,
                             tolv_depth_range range, int depth, int child, int log2_size, int x,
                             int y) {
    const bool split_ok = depth < range.hi, leaf_ok = depth >= range.lo;
    const bool both = split_ok && leaf_ok;
    const bool save = both && t->stack.mask != 0;
    const int ctx = CTX_split_transform_flag + 5 - log2_size;
    if (save) analyze_stack_begin_cb_block(t, node, x, y, 1 << log2_size, 1 << log2_size);

    int64_t split = COST_INFINITE;
    int split_flags = 0;
    if (split_ok) {
        TOLV_ASSERT(log2_size > 2);
        // The byte is taken before the children's bytes and filled once their flags are known.
        uint8_t* byte = t->cursors.tt_cur++;
        split = both ? bin_rate(t, ctx, 1) : 0;
        analyze_stack_push(t);
        const int h = 1 << (log2_size - 1);
        int pairs[4], luma = 0, chroma = 0;
        for (int i = 0; i < 4; i++) {
            int f;
            split += analyze_inter_tt_rdo(t, node, &f, range, depth + 1, i, log2_size - 1,
                                          x + (i & 1) * h, y + (i >> 1) * h);
            luma |= f & TT_CBF_Y;
            pairs[i] = (f >> 1) & 3;
            chroma |= pairs[i];
        }
        analyze_stack_pop(t);
        // Only the fourth 4x4 child codes the 8x8 node's chroma, so its flags become the parent's
        // and no child flags are costed.
        if (log2_size == 3) {
            // the fourth 4x4 child carries the chroma of the 8x8 node
            chroma = pairs[3];
        } else if (chroma) {
            // the children's flags under their parent's (H.265 7.3.8.8)
            const int cctx = CTX_cbf_chroma + depth + 1;
            t->cbs.bits = 0;
            for (int i = 0; i < 4; i++) {
                if (chroma & 1) analyze_cost_bin(&t->cbs, cctx, pairs[i] & 1);
                if (chroma & 2) analyze_cost_bin(&t->cbs, cctx, pairs[i] >> 1);
            }
            split += analyze_rate_cost(t->lambda_q8, t->cbs.bits);
        }
        // Flags are packed with luma in bit 0, Cb in bit 1 and Cr in bit 2, matching leaf_flags
        // below.
        split_flags = luma | chroma << 1;
        *byte = uint8_t(TT_SPLIT | split_flags);
        if (!leaf_ok) {
            // An infinite split reports no coded flags.
            if (split >= COST_INFINITE) {
                *cbf = 0;
                return COST_INFINITE;
            }
            *cbf = split_flags;
            return split;
        }
    } else if (!leaf_ok) {
        *cbf = 0;
        return COST_INFINITE;
    }

    if (save) analyze_stack_store_best_rewind(t);
    uint8_t* byte = t->cursors.tt_cur++;
    int64_t leaf = both ? bin_rate(t, ctx, 0) : 0;
    int cbf_y, cbf_cb = 0, cbf_cr = 0;
    leaf += analyze_inter_tb(t, node, &cbf_y, 0, depth, log2_size, x, y);
    // A 4x4 leaf carries chroma only as the fourth child; cl is then 2, and e.g. child 3 at (4, 4)
    // gives cx = cy = 0, the 8x8 node's chroma origin.
    if (log2_size > 2 || child == 3) {
        const int cl = log2_size > 2 ? log2_size - 1 : 2;
        const int cx = (x >> 1) & ~3, cy = (y >> 1) & ~3;
        leaf += analyze_inter_tb(t, node, &cbf_cb, 1, depth, cl, cx, cy);
        leaf += analyze_inter_tb(t, node, &cbf_cr, 2, depth, cl, cx, cy);
    }
    // at the root, cbf_luma is inferred unless a chroma block codes (H.265 7.3.8.8)
    if (depth > 0)
        leaf += bin_rate(t, CTX_cbf_luma, cbf_y);
    else if (cbf_cb | cbf_cr)
        leaf += bin_rate(t, CTX_cbf_luma + 1, cbf_y);
    const int leaf_flags = cbf_y | cbf_cb << 1 | cbf_cr << 2;
    *byte = uint8_t(leaf_flags);

    // Ties go to the leaf, whose byte and state stay.
    if (leaf <= split) {
        *cbf = leaf_flags;
        return leaf;
    }
    if (save) analyze_stack_restore_best(t);
    *cbf = split_flags;
    return split;
}

tolv_depth_range analyze_inter_depth_range(const tolv_enc_thread* t, const tolv_cb* node) {
    tolv_depth_range r = analyze_depth_range(t, node->log2_size, t->max_tt_depth_inter);
    // H.265 7.4.9.8 interSplitFlag
    if (t->max_tt_depth_inter == 0 && node->part_mode != PART_2Nx2N) {
        if (r.lo < 1) r.lo = 1;
        if (r.hi < 1) r.hi = 1;
    }
    return r;
}

int64_t analyze_inter_tt(tolv_enc_thread* t, const tolv_cb* node, int with_root_cbf) {
    int flags;
    int64_t cost = analyze_inter_tt_rdo(t, node, &flags, analyze_inter_depth_range(t, node), 0, 0,
                                        node->log2_size, 0, 0);
    // A tree that codes no flag is rejected here; sending no residual is weighed by
    // analyze_inter_residual instead.
    if (!flags) return COST_INFINITE;
    if (with_root_cbf) cost += bin_rate(t, CTX_rqt_root_cbf, 1);
    // The root's Cb and Cr flags are costed with context offset 0.
    t->cbs.bits = 0;
    analyze_cost_bin(&t->cbs, CTX_cbf_chroma, (flags & TT_CBF_CB) != 0);
    analyze_cost_bin(&t->cbs, CTX_cbf_chroma, (flags & TT_CBF_CR) != 0);
    return cost + analyze_rate_cost(t->lambda_q8, t->cbs.bits);
}

int64_t analyze_inter_residual(tolv_enc_thread* t, const tolv_cb* node) {
    analyze_stack_begin_cb(t, node);
    analyze_stack_push(t);
    const int64_t coded = analyze_inter_tt(t, node, 1);
    analyze_stack_pop(t);
    // An infinite coded cost stores nothing; the stack is only rewound.
    if (coded >= COST_INFINITE)
        analyze_stack_rewind(t);
    else
        analyze_stack_store_best_rewind(t);
    // The residual-free choice pays rqt_root_cbf 0, while the coded tree above already paid for 1.
    const int64_t none = analyze_inter_no_residual(t, node) + bin_rate(t, CTX_rqt_root_cbf, 0);
    // Ties go to no residual.
    if (coded < none) {
        analyze_stack_restore_best(t);
        return coded;
    }
    return none;
}

}  // namespace TOLV_NS

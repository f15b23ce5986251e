// Inter partition trials: per prediction unit a motion search against every
// active reference of every list, the choice of list or bi-prediction and a
// merge candidate where it is cheaper; then the whole partition is costed
// (full RDO: residual decision and the CABAC bits of its syntax; fast path:
// the fixed syntax costs) and offered to the inter decision's keep-best.
#include "bitdepth.h"

#include "analyze.h"

#include "analyze_cost.h"
#include "enc.h"
#include "enc_geom.h"
#include "inter.h"
#include "me.h"
#include "me_hm.h"
#include "pixel.h"
#include "syntax.h"

namespace TOLV_NS {

namespace {

// Two merge candidates code the same motion: the same reference indices and,
// for the lists in use, the same vectors.
bool same_merge_motion(const tolv_pu_motion& a, const tolv_pu_motion& b) {
    for (int l = 0; l < 2; l++) {
        if (a.ref_idx[l] != b.ref_idx[l]) return false;
        if (a.ref_idx[l] >= 0 && !(a.mv[l] == b.mv[l])) return false;
    }
    return true;
}

// The bits of the partition's syntax (part_mode and the PUs) through a
// counting coder, so the model codes exactly the writer's bins, advancing
// the live context states.
uint64_t partition_syntax_bits(tolv_enc_thread* t, const tolv_cb* node) {
    const tolv_bin_coder saved = t->cbs.coder;
    analyze_fill_count_coder(&t->cbs.coder);
    t->cbs.bits = 0;
    syntax_write_inter_pus(t, node);
    t->cbs.coder = saved;
    return t->cbs.bits;
}

}  // namespace

bool analyze_same_merge_motion(const tolv_pu_motion* a, const tolv_pu_motion* b) {
    return same_merge_motion(*a, *b);
}

int32_t analyze_inter_pu(tolv_enc_thread* t, const tolv_cb* node, int pu, int list, int ref) {
    (void)pu;
    tolv_me_ctx* ctx = &t->me_ctx;
    me_set_ref(ctx, &t->ref_list[list][ref], 0);
    inter_get_amvp(t, node, &t->nbrs, ref, list, &t->amvp);
    int32_t dist;
    const int j = me_pick_mvp_by_dist(t->amvp.mv, ctx, 0, &dist);
    me_set_predictor(ctx, t->amvp.mv[j], 0);
    ctx->refs[0].mv = t->amvp.mv[j];
    ctx->best_cost = me_mv_cost(ctx, t->amvp.mv[j], 0) + dist;
    if (t->hm_me) {
        // The HM-style search runs on a copy of the context; only its vector
        // and cost come back.
        const tolv_me_ctx saved = *ctx;
        tolv_wp_params no_weights{};
        hm_setup(t, node, list, ref, &no_weights);
        ctx->metric = uint8_t(t->dist_metric);
        int32_t cost;
        hm_search_ref(t, node, ctx->refs[0].pred, &cost);
        const tolv_mv mv{ctx->refs[0].hm_mv[0], ctx->refs[0].hm_mv[1]};
        *ctx = saved;
        ctx->refs[0].mv = mv;
        ctx->best_cost = cost;
    } else {
        me_search(ctx, t->amvp.mv[j]);
    }
    t->mvp_idx[0] = int8_t(me_pick_mvp_by_cost(t->amvp.mv, t->fast_costs.mvp_flag, ctx));
    return ctx->best_cost;
}

void analyze_inter_partition(tolv_enc_thread* t, tolv_cb* node, int mode, int64_t base_cost) {
    const tolv_main_data* md = t->md;
    const tolv_fast_bit_costs& fc = t->fast_costs;
    tolv_me_ctx* ctx = &t->me_ctx;
    const int s = node->log2_size, m = md->cb_range[0];
    node->part_mode = int8_t(mode);
    // PU 1 finds PU 0 as its neighbour through the map.
    enc_mark_cb_parts(t, node);
    const int n = part_count_table[mode];
    // 8x4 and 4x8 PUs are never bi-predicted (H.265 7.4.9.6).
    const bool may_bi = t->nb_lists == 2 && !(s == 3 && mode != PART_2Nx2N);

    int64_t total = 0;
    for (int p = 0; p < n; p++) {
        me_setup_pu(t, node, p);
        int32_t best[2] = {ME_NO_VECTOR, ME_NO_VECTOR};
        for (int l = 0; l < 2; l++) {
            // a list the search does not fill leaves no stale motion behind
            node->ref_idx[p][l] = -1;
            node->mv[p][l] = tolv_mv{0, 0};
        }
        for (int l = 0; l < t->nb_lists; l++)
            for (int r = 0; r < t->nb_refs[l]; r++) {
                const int32_t c = analyze_inter_pu(t, node, p, l, r) + fc.ref_idx[l][r];
                if (c < best[l]) {
                    best[l] = c;
                    node->mv[p][l] = ctx->refs[0].mv;
                    node->ref_idx[p][l] = int8_t(r);
                    t->amvp_best[l][0] = t->amvp.mv[0];
                    t->amvp_best[l][1] = t->amvp.mv[1];
                    t->mvp_best[l] = t->mvp_idx[0];
                }
            }
        const int lx = best[1] < best[0] ? 1 : 0;
        int32_t cost = best[lx];
        if (cost >= ME_NO_VECTOR) return;  // no list has a vector: nothing to offer

        bool bi = false;
        if (may_bi && best[0] < ME_NO_VECTOR && best[1] < ME_NO_VECTOR) {
            ctx->metric = uint8_t(t->dist_metric);
            for (int l = 0; l < 2; l++) {
                me_set_ref(ctx, &t->ref_list[l][node->ref_idx[p][l]], l);
                me_set_predictor(ctx, t->amvp_best[l][t->mvp_best[l]], l);
            }
            const int32_t cbi = me_bi_cost(node->mv[p][0], node->mv[p][1], ctx);
            if (cbi < cost) {
                bi = true;
                node->pu_info[p] = uint8_t(t->mvp_best[0] << 3 | t->mvp_best[1] << 4 | PU_NOT_MERGED);
                cost = cbi;
            }
        }
        if (!bi) {
            node->ref_idx[p][1 - lx] = -1;
            node->mv[p][1 - lx] = tolv_mv{0, 0};
            node->pu_info[p] = uint8_t(t->mvp_best[lx] << (3 + lx) | PU_NOT_MERGED);
        }
        cost += fc.merge_flag0;

        if (mode != PART_2Nx2N) {
            ctx->metric = uint8_t(t->dist_metric);
            tolv_pu_motion cands[5] = {};
            inter_get_merge_list(t, node, p, &t->nbrs, cands);
            for (int i = 0; i < md->nb_merge; i++) {
                if (i > 0 && same_merge_motion(cands[i], cands[i - 1])) continue;
                const int32_t c = me_pu_dist(t, &cands[i]) + fc.merge[i];
                if (c < cost) {
                    node->pu_info[p] = uint8_t(i);
                    for (int l = 0; l < 2; l++) {
                        node->ref_idx[p][l] = int8_t(cands[i].ref_idx[l]);
                        node->mv[p][l] = cands[i].mv[l];
                    }
                    cost = c;
                }
            }
        }
        total += cost;
    }
    if (n == 1) {
        node->pu_info[1] = PU_NOT_MERGED;
        node->ref_idx[1][0] = node->ref_idx[1][1] = -1;
        node->mv[1][0] = node->mv[1][1] = tolv_mv{0, 0};
    }

    int64_t cost;
    if (!t->no_rdo) {
        analyze_inter_predict(t, node);
        analyze_stack_push(t);
        const int64_t residual = analyze_inter_residual(t, node);
        analyze_stack_pop(t);
        cost = residual + base_cost + analyze_rate_cost(t->lambda_q8, partition_syntax_bits(t, node));
    } else {
        cost = total + base_cost + (s == m ? fc.inter_part_min[mode] : fc.inter_part[mode]);
    }
    analyze_keep_best(t, node, cost, mode);
}

}  // namespace TOLV_NS

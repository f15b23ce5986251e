// The intra mode search: for one partition a coarse pass over candidate luma
// modes, optional refinement of the best angular mode (bisection, line, walk
// or unit steps), and with the kept best three a final pass with full
// transform-tree costs; then the chroma mode of the CB over its luma tree.
#include "bitdepth.h"

#include "analyze.h"

#include "analyze_cost.h"
#include "check.h"
#include "enc.h"
#include "intra.h"

namespace TOLV_NS {

namespace {

// "algo" bits of the search.
constexpr uint64_t ALGO_SEVEN = 0x1;        // 7 coarse candidates, 15 unit steps, 3 bisections
constexpr uint64_t ALGO_STEP1 = 0x2;        // refinement by unit steps
constexpr uint64_t ALGO_KEEP3 = 0x4;        // coarse pass, keep three, final pass
constexpr uint64_t ALGO_LINE = 0x8;         // refinement on a line
constexpr uint64_t ALGO_WALK = 0x10;        // refinement by a walk
constexpr uint64_t ALGO_REFINE = 0x20;      // refine the best angular candidate
constexpr uint64_t ALGO_FINAL_ONE = 0x800;  // the final pass takes only the best kept mode

constexpr int8_t coarse5[5] = {0, 1, 2, 18, 34};
constexpr int8_t coarse7[7] = {0, 1, 2, 10, 18, 26, 34};

struct mode_cost {
    int64_t cost;
    int mode;
};

// One partition's search: what every evaluation of a mode needs.
struct luma_search {
    tolv_enc_thread* t;
    tolv_cb* node;
    tolv_depth_range range;
    int part, log2_size, x, y;
    bool full;                           // full RDO, else the fast path
    bool save;                           // the stack mask is not 0
    bool coarse;                         // "algo" bit 2: coarse costs outside the final pass
    bool memo;                           // coarse trials are recorded for the final pass
    const mode_cost* kept;               // with "algo" bit 2: the three kept entries
    tolv_mpm_list mpm;                   // the partition's most probable modes
    uint16_t fast_bits[NB_INTRA_MODES];  // fast path: mode bits by rank
};

// Bit m set for each mode m held by the three kept entries.
uint64_t kept_modes(const mode_cost* kept) {
    uint64_t m = 0;
    for (int i = 0; i < 3; i++)
        if (kept[i].cost != COST_LIST_START) m |= uint64_t(1) << kept[i].mode;
    return m;
}

// Mode bits plus the coarse cost (one prediction over the partition) or the
// full transform-tree decision.
int64_t eval_mode(luma_search* ls, int mode, bool coarse) {
    tolv_enc_thread* t = ls->t;
    int64_t cost;
    if (ls->full) {
        ls->node->luma_mode[ls->part] = int8_t(mode);
        t->cbs.bits = 0;
        if (mode == ls->mpm.mode[0]) {
            analyze_cost_bin(&t->cbs, CTX_prev_intra_luma_pred_flag, 1);
            analyze_cost_bypass(&t->cbs, 1);
        } else if (mode == ls->mpm.mode[1] || mode == ls->mpm.mode[2]) {
            analyze_cost_bin(&t->cbs, CTX_prev_intra_luma_pred_flag, 1);
            analyze_cost_bypass(&t->cbs, 2);
        } else {
            analyze_cost_bin(&t->cbs, CTX_prev_intra_luma_pred_flag, 0);
            analyze_cost_bypass(&t->cbs, 5);
        }
        cost = analyze_rate_cost(t->lambda_q8, t->cbs.bits);
    } else {
        cost = ls->fast_bits[mode];
    }
    if (coarse) {
        int cbf;
        // the kept entries' trials must stay recorded for the final pass
        if (ls->memo && analyze_intra_memo_full(t))
            analyze_intra_memo_keep(t, kept_modes(ls->kept));
        if (ls->log2_size == 6) {
            for (int i = 0; i < 4; i++)
                cost += analyze_intra_tb(t, ls->node->x, ls->node->y, &cbf, mode, 0, 5,
                                         ls->x + (i & 1) * 32, ls->y + (i >> 1) * 32,
                                         ls->node->log2_size - 5);
        } else {
            cost += analyze_intra_tb(t, ls->node->x, ls->node->y, &cbf, mode, 0, ls->log2_size,
                                     ls->x, ls->y, ls->node->log2_size - ls->log2_size);
        }
    } else {
        analyze_stack_push(t);
        cost += analyze_tt_rdo(t, ls->node, mode, ls->range, 0, ls->log2_size, ls->x, ls->y);
        analyze_stack_pop(t);
    }
    return cost;
}

// The refiners' cost of a mode: coarse with "algo" bit 2 (no state kept),
// otherwise full, storing a new best and rewinding afterwards.
struct refiner {
    luma_search* ls;
    mode_cost best;

    int64_t cost(int mode) {
        const int64_t c = eval_mode(ls, mode, ls->coarse);
        if (!ls->coarse && ls->save) {
            if (c < best.cost) analyze_stack_store_best(ls->t);
            analyze_stack_rewind(ls->t);
        }
        return c;
    }
    // cost(mode), and the mode becomes the best when strictly cheaper.
    int64_t try_best(int mode) {
        const int64_t c = cost(mode);
        if (c < best.cost) best = {c, mode};
        return c;
    }
};

// Bisection between the best and the second best, at most rounds midpoints.
mode_cost refine_bisect(luma_search* ls, mode_cost best, mode_cost second, int rounds) {
    refiner r{ls, best};
    for (int i = 0; i < rounds; i++) {
        const int m = (r.best.mode + second.mode) >> 1;
        // a midpoint equal to either end changes neither
        if (m == r.best.mode || m == second.mode) break;
        const mode_cost old = r.best;
        const int64_t c = r.try_best(m);
        if (r.best.mode == m)
            second = old;
        else if (c < second.cost)
            second = {c, m};
        else
            break;
    }
    return r.best;
}

// Three points between best and second, then the midpoint next to the cheapest.
mode_cost refine_line(luma_search* ls, mode_cost best, mode_cost second) {
    refiner r{ls, best};
    const int b = best.mode, s = second.mode;
    const int p2 = (b + s) >> 1, p3 = (p2 + s) >> 1, p1 = (b + p2) >> 1;
    const int pts[5] = {b, p1, p2, p3, s};
    int64_t costs[5] = {best.cost, 0, 0, 0, second.cost};
    int i = 0;
    int64_t run = best.cost;
    for (int k = 1; k <= 3; k++) {
        costs[k] = r.try_best(pts[k]);
        if (costs[k] < run) {
            run = costs[k];
            i = k;
        }
    }
    const int j = i == 0 ? 1 : costs[i - 1] < costs[i + 1] ? i - 1 : i + 1;
    const int m = (pts[i] + pts[j]) >> 1;
    // a midpoint equal to a point already costed is not cheaper than the best
    if (m != pts[i] && m != pts[j]) r.try_best(m);
    return r.best;
}

// Up to four unit steps from the best toward the second best.
mode_cost refine_walk(luma_search* ls, mode_cost best, mode_cost second) {
    refiner r{ls, best};
    const int d = best.mode < second.mode ? 1 : -1;
    const int m1 = best.mode + d, m2 = m1 + d, m3 = m2 + d, m4 = m3 + d;
    const int64_t c1 = r.try_best(m1);
    if (c1 >= best.cost) return best;
    const int64_t c4 = r.cost(m4);
    if (c4 < c1) {
        r.best = {c4, m4};
        r.try_best(m3);
    } else {
        r.try_best(m2);  // m1 stays on equal cost
    }
    return r.best;
}

bool is_candidate(const int8_t* cands, int nb, int mode) {
    for (int i = 0; i < nb; i++)
        if (cands[i] == mode) return true;
    return false;
}

// Unit steps around the one best mode: the cheaper neighbour, then onward
// while each next mode is cheaper. Coarse candidates already costed are not
// cheaper than the best and end the walk.
mode_cost refine_step1(luma_search* ls, mode_cost best, int steps, const int8_t* cands, int nb) {
    refiner r{ls, best};
    const int b = best.mode;
    // b - 1 first, so that it stays the best on a tie with b + 1
    if (b > 2) r.try_best(b - 1);
    if (b < 34) r.try_best(b + 1);
    if (r.best.mode == b) return best;
    const int dir = r.best.mode < b ? -1 : 1;
    for (int k = 0; k < steps; k++) {
        const int m = r.best.mode + dir;
        if (m < 2 || m > 34 || is_candidate(cands, nb, m)) break;
        const mode_cost before = r.best;
        r.try_best(m);
        if (r.best.cost == before.cost && r.best.mode == before.mode) break;
    }
    return r.best;
}

// Inserts c into the three kept entries by strict comparison (an equal cost
// goes after the entry it equals); the last entry falls out.
void keep3_insert(mode_cost kept[3], mode_cost c) {
    for (int i = 0; i < 3; i++) {
        if (c.cost < kept[i].cost) {
            for (int j = 2; j > i; j--) kept[j] = kept[j - 1];
            kept[i] = c;
            return;
        }
    }
}

bool keep3_has(const mode_cost kept[3], int mode) {
    return kept[0].mode == mode || kept[1].mode == mode || kept[2].mode == mode;
}

// Unit steps around the first kept entry with coarse costs, merged into the
// three kept entries.
void refine_step1_kept(luma_search* ls, mode_cost kept[3], int steps) {
    const int b = kept[0].mode;
    mode_cost nb[2];
    int n = 0;
    if (b > 2) nb[n++] = {eval_mode(ls, b - 1, true), b - 1};
    if (b < 34) nb[n++] = {eval_mode(ls, b + 1, true), b + 1};
    if (n == 2 && (nb[1].cost < nb[0].cost)) {
        const mode_cost tmp = nb[0];
        nb[0] = nb[1];
        nb[1] = tmp;
    }
    for (int i = 0; i < n; i++) keep3_insert(kept, nb[i]);
    if (kept[0].mode == b) return;
    const int dir = kept[0].mode < b ? -1 : 1;
    for (int k = 0; k < steps; k++) {
        const int m = kept[0].mode + dir;
        // a mode already kept is not cheaper than the first entry
        if (m < 2 || m > 34 || keep3_has(kept, m)) break;
        const mode_cost c = {eval_mode(ls, m, true), m};
        keep3_insert(kept, c);
        if (kept[0].mode != m) break;
    }
}

// The second mode of the refiners from the coarse costs by candidate position.
mode_cost coarse_second(int best, const int64_t* costs, bool seven) {
    if (!seven) {
        // positions: 0 planar, 1 DC, 2 -> 2, 3 -> 18, 4 -> 34
        if (best == 18)
            return costs[4] < costs[2] ? mode_cost{costs[4], 34} : mode_cost{costs[2], 2};
        return {costs[3], 18};
    }
    // positions: 2 -> 2, 3 -> 10, 4 -> 18, 5 -> 26, 6 -> 34
    switch (best) {
        case 2: return {costs[3], 10};
        case 10: return costs[2] <= costs[4] ? mode_cost{costs[2], 2} : mode_cost{costs[4], 18};
        case 18: return costs[3] <= costs[5] ? mode_cost{costs[3], 10} : mode_cost{costs[5], 26};
        case 26: return costs[6] < costs[4] ? mode_cost{costs[6], 34} : mode_cost{costs[4], 18};
        default: return {costs[5], 26};
    }
}

}  // namespace

int64_t analyze_intra_luma_mode(tolv_enc_thread* t, tolv_cb* node, tolv_depth_range range, int part,
                                int log2_size, int x, int y) {
    const uint64_t algo = t->md->algo;
    const bool seven = (algo & ALGO_SEVEN) != 0;
    const bool step1 = (algo & ALGO_STEP1) != 0;

    luma_search ls;
    ls.t = t;
    ls.node = node;
    ls.range = range;
    ls.part = part;
    ls.log2_size = log2_size;
    ls.x = x;
    ls.y = y;
    ls.full = !t->no_rdo;
    ls.save = t->stack.mask != 0;
    ls.coarse = (algo & ALGO_KEEP3) != 0;
    // The final pass's tree has a leaf at the partition itself, which codes
    // a kept coarse trial again; a 64x64 partition is coarse-costed in four
    // blocks that read each other's reconstruction, so it is not recorded.
    ls.memo = ls.full && ls.coarse && log2_size <= 5 && range.lo == 0;

    int8_t all_modes[NB_INTRA_MODES];
    const int8_t* cands;
    int nb;
    if (t->all_intra) {
        for (int m = 0; m < NB_INTRA_MODES; m++) all_modes[m] = int8_t(m);
        cands = all_modes;
        nb = NB_INTRA_MODES;
    } else {
        cands = seven ? coarse7 : coarse5;
        nb = seven ? 7 : 5;
    }

    if (ls.save) analyze_stack_begin_cb_block(t, node, x, y, 1 << log2_size, 1 << log2_size);
    // the search writes samples only inside the partition
    if (ls.full) analyze_intra_refs_begin(t, 1, node->x + x, node->y + y);
    if (ls.memo)
        analyze_intra_memo_begin(t, node->x + x, node->y + y, log2_size,
                                 node->log2_size - log2_size);
    // the most probable modes do not change while this partition is searched
    intra_get_mpm(t, node, part, &ls.mpm);
    if (!ls.full) {
        const tolv_fast_bit_costs& fc = t->fast_costs;
        for (int m = 0; m < NB_INTRA_MODES; m++) ls.fast_bits[m] = fc.non_mpm;
        for (int i = 0; i < 3; i++) ls.fast_bits[ls.mpm.mode[i]] = fc.mpm[i];
    }

    // Coarse pass.
    mode_cost best = {COST_INFINITE, 0};
    mode_cost kept[3] = {{COST_LIST_START, 0}, {COST_LIST_START, 0}, {COST_LIST_START, 0}};
    ls.kept = kept;
    int64_t costs[NB_INTRA_MODES];
    for (int i = 0; i < nb; i++) {
        const int m = cands[i];
        const int64_t c = eval_mode(&ls, m, ls.coarse);
        costs[i] = c;
        if (c < best.cost) {
            best = {c, m};
            if (!ls.coarse && ls.save) analyze_stack_store_best(t);
        }
        if (ls.coarse)
            keep3_insert(kept, {c, m});
        else if (ls.save)
            analyze_stack_rewind(t);
    }

    // Refinement of the best angular mode.
    if (!t->all_intra && (algo & ALGO_REFINE) && best.mode > 1) {
        if (!step1) {
            const mode_cost second = coarse_second(best.mode, costs, seven);
            mode_cost refined;
            if (algo & ALGO_LINE)
                refined = refine_line(&ls, best, second);
            else if (algo & ALGO_WALK)
                refined = refine_walk(&ls, best, second);
            else
                refined = refine_bisect(&ls, best, second, seven ? 3 : 4);
            best = refined;
            // With coarse costs the refined mode joins the kept entries, so
            // that the final pass weighs it with the others.
            if (ls.coarse && !keep3_has(kept, best.mode)) keep3_insert(kept, best);
        } else if (ls.coarse) {
            refine_step1_kept(&ls, kept, seven ? 15 : 7);
        } else {
            best = refine_step1(&ls, best, seven ? 15 : 7, cands, nb);
        }
    }

    // Final pass over the kept entries with full costs.
    if (ls.coarse) {
        // The coarse pass advanced the states without rewinding; every final
        // candidate starts from the block's own states.
        if (ls.save) analyze_stack_rewind(t);
        if (ls.memo) analyze_intra_memo_reuse(t);
        best = {COST_LIST_START, 0};
        const int nb_final = (algo & ALGO_FINAL_ONE) ? 1 : 3;
        for (int i = 0; i < nb_final; i++) {
            const int64_t c = eval_mode(&ls, kept[i].mode, false);
            if (c < best.cost) {
                best = {c, kept[i].mode};
                if (ls.save) analyze_stack_store_best(t);
            }
            if (ls.save) analyze_stack_rewind(t);
        }
    }

    if (ls.memo) analyze_intra_memo_end(t);
    if (ls.full) analyze_intra_refs_end(t, 1);
    if (ls.save) analyze_stack_restore_best(t);
    node->luma_mode[part] = int8_t(best.mode);
    return best.cost;
}

int64_t analyze_chroma_mode(tolv_enc_thread* t, tolv_cb* node, uint8_t* tree_start) {
    const bool full = !t->no_rdo, save = t->stack.mask != 0;
    const int luma = node->luma_mode[0];
    const tolv_fast_bit_costs& fc = t->fast_costs;
    if (save) analyze_stack_begin_cb(t, node);
    // the search writes chroma samples only inside the CB
    if (full) analyze_intra_refs_begin(t, 6, node->x, node->y);
    // the derived mode, then planar, vertical, horizontal and DC, each
    // replaced by 34 when it equals the luma mode (H.265 8.4.3)
    int cands[5] = {luma, INTRA_PLANAR, INTRA_VER, INTRA_HOR, INTRA_DC};
    for (int k = 1; k < 5; k++)
        if (cands[k] == luma) cands[k] = 34;

    mode_cost best = {COST_INFINITE, luma};
    for (int k = 0; k < 5; k++) {
        int64_t cost;
        if (full) {
            t->cbs.bits = 0;
            analyze_cost_bin(&t->cbs, CTX_intra_chroma_pred_mode, k != 0);
            if (k) analyze_cost_bypass(&t->cbs, 2);
            cost = analyze_rate_cost(t->lambda_q8, t->cbs.bits);
        } else {
            cost = k ? fc.chroma_other : fc.chroma_dm;
        }
        t->cursors.tt_cur = tree_start;
        int cbf;
        cost += analyze_intra_chroma_tt(t, node, &cbf, cands[k], 0, node->log2_size - 1, 0, 0);
        if (full) {
            t->cbs.bits = 0;
            analyze_cost_bin(&t->cbs, CTX_cbf_chroma, cbf & 1);
            analyze_cost_bin(&t->cbs, CTX_cbf_chroma, cbf >> 1);
            cost += analyze_rate_cost(t->lambda_q8, t->cbs.bits);
        }
        if (cost < best.cost) {
            best = {cost, cands[k]};
            if (save) analyze_stack_store_best(t);
        }
        if (save) analyze_stack_rewind(t);
    }
    if (full) analyze_intra_refs_end(t, 6);
    if (save) analyze_stack_restore_best(t);
    node->chroma_mode = int8_t(best.mode);
    return best.cost;
}

}  // namespace TOLV_NS

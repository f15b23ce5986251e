// Motion data of a frame and the candidate lists of a prediction unit: POC
// distances and scale factors, the collocated choice and its per-CTB cache,
// spatial and temporal neighbours, the merge list (H.265 8.5.3.2.2-8.5.3.2.5)
// and the two AMVP predictors (H.265 8.5.3.2.6-8.5.3.2.8).
#include "bitdepth.h"

#include "inter.h"

#include <cstdlib>

#include "check.h"
#include "enc.h"
#include "enc_geom.h"
#include "pixel.h"

namespace TOLV_NS {

const tolv_wp_params inter_no_weights = {};

namespace {

// col_sel bits
enum : uint8_t {
    COL_REF_MASK = 0x0F,
    COL_FROM_L1 = 0x10,   // collocated picture from list 1
    COL_BACKWARD = 0x20,  // some active reference follows the current frame
};

int clip3(int lo, int hi, int v) { return v < lo ? lo : v > hi ? hi : v; }

// td clipped to -128..127 and tx = (16384 + |td| / 2) / td (H.265 8.5.3.2.8).
// A zero distance cannot occur (no frame references itself); it gives tx 0
// rather than a division by zero.
void poc_td_tx(int64_t d, int* td, int* tx) {
    const int c = d < -128 ? -128 : d > 127 ? 127 : int(d);
    *td = c;
    *tx = c ? (16384 + (std::abs(c) >> 1)) / c : 0;
}

bool uses_tmv(const tolv_enc_thread* t) { return (t->tool_flags[0] & ENC_TMV) != 0; }

const tolv_frame* col_frame(const tolv_enc_thread* t) {
    return t->ref_list[(t->col_sel & COL_FROM_L1) ? 1 : 0][t->col_sel & COL_REF_MASK].frame;
}

void set_no_motion(tolv_pu_motion* m) {
    m->mv[0] = m->mv[1] = tolv_mv{0, 0};
    m->ref_idx[0] = m->ref_idx[1] = -1;
}

bool has_motion(const tolv_pu_motion* m) { return m->ref_idx[0] >= 0 || m->ref_idx[1] >= 0; }

// Same reference indices and the same vectors for the lists in use.
bool same_motion(const tolv_pu_motion* a, const tolv_pu_motion* b) {
    for (int l = 0; l < 2; l++) {
        if (a->ref_idx[l] != b->ref_idx[l]) return false;
        if (a->ref_idx[l] >= 0 && a->mv[l] != b->mv[l]) return false;
    }
    return true;
}

// Bit 4 of col_sel with an HM GOP file: the collocated picture comes from
// list 0 when the nearest following reference has a smaller QP offset than
// the nearest preceding one, else from list 1.
bool hm_col_from_l1(const tolv_main_data* md, const tolv_hm_gop_entry* g) {
    const int len = md->nb_hm_gop;
    if (len <= 0) return true;
    int right = -1, left = 1;
    for (int i = 0; i < g->nb_refs && i < 17; i++) {
        const int d = g->ref_deltas[i];
        if (d > 0 && (right < 0 || d < right)) right = d;
        if (d < 0 && (left > 0 || d > left)) left = d;
    }
    if (right > 0) right += g->poc - 1;
    if (left < 0) {
        left += g->poc - 1;
        while (left < 0) left += len;
    }
    auto qp_offset_of = [&](int poc) {
        for (int i = 0; i < len; i++)
            if (md->hm_gop[i].poc == poc) return md->hm_gop[i].qp_offset;
        return 0;
    };
    const int left_qp = qp_offset_of(left % len + 1);
    if (right > 0 && qp_offset_of(right % len + 1) < left_qp) return false;
    return true;
}

// The distance scaling of H.265 8.5.3.2.8 applied to a collocated vector for
// target list `list`, reference `ref`; unscaled when both POC distances agree.
tolv_mv temporal_mv(const tolv_enc_thread* t, const tolv_pu_motion* col, int list, int ref) {
    const int cref = col->ref_idx[list] & 15, clist = (col->ref_idx[list] >> 4) & 1;
    const tolv_frame* cf = col_frame(t);
    const int64_t d_col = cf->order - cf->list_orders[clist][cref];
    const int64_t d_cur = t->frame->order - t->ref_list[list][ref].frame->order;
    const tolv_mv mv = col->mv[list];
    if (d_col == d_cur) return mv;
    return inter_scale_mv(mv, t->poc_scale.td[ref][list], t->poc_scale.col_tx[cref][clist]);
}

// The five spatial neighbours and the temporal candidate of the PU at (x, y),
// size w x h, in 4x4 units relative to the CTB.
void gather_neighbours(const tolv_enc_thread* t, const tolv_cb* cb, int x, int y, int w, int h,
                       tolv_mv_neighbours* nbrs) {
    const int pos[5][2] = {{x - 1, y - 1}, {x + w - 1, y - 1}, {x + w, y - 1},
                           {x - 1, y + h - 1}, {x - 1, y + h}};
    for (int k = 0; k < 5; k++) {
        tolv_pu_motion* m = &nbrs->pu[k];
        int node, pu;
        enc_nbr_map_get(t, pos[k][0], pos[k][1], &node, &pu);
        const tolv_cb* nd = &t->cb[node < NB_CB_NODES ? node : CB_SENTINEL];
        if ((nd->flags & (CB_PRESENT | CB_INTRA)) != CB_PRESENT || nd->z_idx > cb->z_idx) {
            set_no_motion(m);
            continue;
        }
        TOLV_ASSERT(pu < 2);  // inter CBs have at most two PUs
        for (int l = 0; l < 2; l++) {
            m->ref_idx[l] = nd->ref_idx[pu][l];
            m->mv[l] = m->ref_idx[l] >= 0 ? nd->mv[pu][l] : tolv_mv{0, 0};
        }
    }

    tolv_pu_motion* col = &nbrs->pu[NBR_COL];
    set_no_motion(col);
    if (!uses_tmv(t) || t->nb_lists == 0) return;
    const tolv_main_data* md = t->md;
    // Bottom-right first (the row below the CTB is never loaded, so such a
    // PU falls back to the centre), then the centre.
    if (t->ctb_px + 4 * (x + w) < md->coded_width && t->ctb_py + 4 * (y + h) < md->coded_height &&
        inter_get_col_motion(t, (x + w) >> 2, (y + h) >> 2, col))
        return;
    inter_get_col_motion(t, (x + (w >> 1)) >> 2, (y + (h >> 1)) >> 2, col);
}

}  // namespace

void inter_setup_poc_scales(tolv_enc_thread* thread) {
    tolv_enc_thread* t = thread;
    tolv_frame* f = t->frame;
    if (f->coded_kind == 0) return;
    const tolv_main_data* md = t->md;
    tolv_poc_scale* ps = &t->poc_scale;

    bool backward = false;
    for (int l = 0; l < 2; l++)
        for (int i = 0; i < 16; i++) {
            int td = 0, tx = 0;
            const bool active = l < t->nb_lists && i < t->nb_refs[l];
            if (active) {
                const int64_t ref_order = t->ref_list[l][i].frame->order;
                poc_td_tx(f->order - ref_order, &td, &tx);
                if (ref_order > f->order) backward = true;
            }
            ps->td[i][l] = int16_t(td);
            ps->tx[i][l] = int16_t(tx);
            ps->col_tx[i][l] = 0;
            f->list_orders[l][i] = active ? t->ref_list[l][i].frame->order : -1;
        }
    for (tolv_col_cell& c : t->col_cache.cell) c.ref_idx[0] = c.ref_idx[1] = -1;

    uint8_t col_sel = 0;
    if (uses_tmv(t)) {
        if (f->coded_kind == 2 && md->hm_gop_mode && f->hm_entry && hm_col_from_l1(md, f->hm_entry))
            col_sel |= COL_FROM_L1;
        // H.265 8.5.3.2.9: the collocated vector follows collocated_from_l0_flag
        // unless no reference of either list follows the current picture; this
        // holds for P frames as well.
        if (backward) col_sel |= COL_BACKWARD;
    }
    f->col_sel = col_sel;
    t->col_sel = col_sel;
    if (!uses_tmv(t)) return;

    const tolv_frame* cf = col_frame(t);
    if (!cf) return;
    for (int l = 0; l < 2; l++)
        for (int j = 0; j < cf->nb_list_refs[l] && j < 16; j++) {
            const int64_t delta_poc = cf->order - cf->list_orders[l][j];
            TOLV_ASSERT(delta_poc != 0);
            int td, tx;
            poc_td_tx(delta_poc, &td, &tx);
            ps->col_tx[j][l] = int16_t(tx);
        }
}

void inter_load_col_cache(tolv_enc_thread* thread) {
    tolv_enc_thread* t = thread;
    if (!uses_tmv(t) || t->nb_lists == 0) return;
    const tolv_main_data* md = t->md;
    const int S = md->ctb_size, X = t->ctb_px, Y = t->ctb_py;
    const int W = md->coded_width, H = md->coded_height;
    const int cols = X + S < W ? S / 16 + 1 : S / 16 - ((X + S - W) >> 4);
    const int rows = Y + S <= H ? S / 16 : S / 16 - ((Y + S - H) >> 4);
    for (tolv_col_cell& c : t->col_cache.cell) c.ref_idx[0] = c.ref_idx[1] = -1;
    const tolv_frame* cf = col_frame(t);
    const int w4 = W >> 2;
    for (int r = 0; r < rows; r++)
        for (int c = 0; c < cols; c++) {
            const ptrdiff_t e4 = ptrdiff_t((Y + 16 * r) >> 2) * w4 + ((X + 16 * c) >> 2);
            tolv_col_cell* cell = &t->col_cache.cell[r * 5 + c];
            for (int l = 0; l < 2; l++) {
                cell->ref_idx[l] = cf->ref_idx_map[2 * e4 + l];
                cell->mv[l] = cell->ref_idx[l] >= 0 ? cf->mv_map[2 * e4 + l] : tolv_mv{0, 0};
            }
        }
}

void inter_get_neighbours(const tolv_enc_thread* thread, const tolv_cb* cb, int pu_idx,
                          tolv_mv_neighbours* nbrs) {
    int size[2], off[2];
    enc_part_rect_4x4(size, off, cb->part_mode, pu_idx, 1 << cb->log2_size);
    gather_neighbours(thread, cb, (cb->x >> 2) + off[0], (cb->y >> 2) + off[1], size[0], size[1],
                      nbrs);
}

int inter_get_col_motion(const tolv_enc_thread* thread, int col, int row, tolv_pu_motion* out) {
    const tolv_col_cell* cell = &thread->col_cache.cell[row * 5 + col];
    const uint8_t sel = thread->col_sel;
    for (int L = 0; L < 2; L++) {
        // H.265 8.5.3.2.9: with a backward reference the list named by
        // collocated_from_l0_flag, else the target list, when the block uses it.
        const int first = (sel & COL_BACKWARD) ? ((sel & COL_FROM_L1) ? 0 : 1) : L;
        const int read = cell->ref_idx[first] >= 0 ? first : 1 - first;
        if (cell->ref_idx[read] < 0) {
            out->ref_idx[L] = -1;
            out->mv[L] = tolv_mv{0, 0};
        } else {
            out->ref_idx[L] = int16_t(cell->ref_idx[read] | read << 4);
            out->mv[L] = cell->mv[read];
        }
    }
    return has_motion(out) ? 1 : 0;
}

tolv_mv inter_scale_mv(tolv_mv mv, int tb, int tx) {
    const int f = clip3(-4096, 4095, (tb * tx + 32) >> 6);
    auto comp = [f](int c) {
        const int p = f * c;
        return int16_t(clip3(-32768, 32767, (p + (p < 0 ? 1 : 0) + 127) >> 8));
    };
    return tolv_mv{comp(mv.x), comp(mv.y)};
}

void inter_get_amvp(const tolv_enc_thread* thread, const tolv_cb* cb,
                    const tolv_mv_neighbours* nbrs, int ref_idx, int list, tolv_amvp_list* amvp) {
    (void)cb;
    const tolv_enc_thread* t = thread;
    const int X = list, Y = 1 - list;
    const tolv_frame* target = t->ref_list[X][ref_idx].frame;
    const int lists[2] = {X, Y};

    // The candidate's vector as a predictor of the target: unscaled when it
    // already refers to the target picture (H.265 8.5.3.2.7).
    auto scaled = [&](const tolv_pu_motion* n, int l) {
        if (t->ref_list[l][n->ref_idx[l]].frame == target) return n->mv[l];
        return inter_scale_mv(n->mv[l], t->poc_scale.td[ref_idx][X],
                              t->poc_scale.tx[n->ref_idx[l]][l]);
    };
    // First of the neighbours (list X, then Y) whose picture is the target.
    auto find_unscaled = [&](const int* idx, int count, tolv_mv* mv) {
        for (int k = 0; k < count; k++)
            for (int l : lists) {
                const tolv_pu_motion* n = &nbrs->pu[idx[k]];
                if (n->ref_idx[l] >= 0 && t->ref_list[l][n->ref_idx[l]].frame == target) {
                    *mv = n->mv[l];
                    return true;
                }
            }
        return false;
    };
    // First of the neighbours (list X, then Y) with any motion, scaled.
    auto find_scaled = [&](const int* idx, int count, tolv_mv* mv) {
        for (int k = 0; k < count; k++)
            for (int l : lists) {
                const tolv_pu_motion* n = &nbrs->pu[idx[k]];
                if (n->ref_idx[l] >= 0) {
                    *mv = scaled(n, l);
                    return true;
                }
            }
        return false;
    };

    static const int left_idx[2] = {NBR_A0, NBR_A1};
    static const int above_idx[3] = {NBR_B0, NBR_B1, NBR_B2};
    tolv_mv mvp[2] = {};
    int n = 0;
    tolv_mv mv;
    const bool left = has_motion(&nbrs->pu[NBR_A0]) || has_motion(&nbrs->pu[NBR_A1]);
    if (left) {
        if (!find_unscaled(left_idx, 2, &mv)) find_scaled(left_idx, 2, &mv);
        mvp[n++] = mv;
        if (find_unscaled(above_idx, 3, &mv)) mvp[n++] = mv;
    } else {
        if (find_unscaled(above_idx, 3, &mv)) mvp[n++] = mv;
        if (find_scaled(above_idx, 3, &mv)) mvp[n++] = mv;
    }
    if (n == 2 && mvp[0] == mvp[1]) n = 1;
    if (n < 2) {
        mvp[1] = tolv_mv{0, 0};
        const tolv_pu_motion* col = &nbrs->pu[NBR_COL];
        if (col->ref_idx[X] >= 0) mvp[n++] = temporal_mv(t, col, X, ref_idx);
    }
    amvp->mv[0] = mvp[0];
    amvp->mv[1] = mvp[1];
}

void inter_get_merge_list(const tolv_enc_thread* thread, const tolv_cb* cb, int pu_idx,
                          const tolv_mv_neighbours* nbrs, tolv_pu_motion* list) {
    const tolv_enc_thread* t = thread;
    const tolv_main_data* md = t->md;
    const int n = md->nb_merge, pml = md->pml;
    const int s = 1 << cb->log2_size;
    int mode = cb->part_mode;
    const bool small = s == 8 && mode != PART_2Nx2N;  // 8x4 and 4x8 PUs

    // H.265 8.5.3.2.2: with a parallel merge level above 4x4 every PU of an
    // 8x8 CB shares the list of the CB as one 2Nx2N PU.
    tolv_mv_neighbours shared;
    if (small && pml > 2) {
        gather_neighbours(t, cb, cb->x >> 2, cb->y >> 2, 2, 2, &shared);
        nbrs = &shared;
        mode = PART_2Nx2N;
        pu_idx = 0;
    }
    int size[2], off[2];
    enc_part_rect(size, off, mode, pu_idx, s);
    const int px = t->ctb_px + cb->x + off[0], py = t->ctb_py + cb->y + off[1];
    const int w = size[0], h = size[1];

    // Spatial candidates (H.265 8.5.3.2.3): a neighbour passes with motion
    // outside the PU's merge estimation region and not excluded by the
    // second-PU rule; it is taken when it passed and is not pruned. Pruning
    // compares against neighbours that passed, whether taken or not.
    const int nb_pos[NB_MV_NBRS - 1][2] = {
        {px - 1, py - 1}, {px + w - 1, py - 1}, {px + w, py - 1}, {px - 1, py + h - 1}, {px - 1, py + h}};
    bool passed[NB_MV_NBRS - 1];
    for (int k = 0; k < NB_MV_NBRS - 1; k++) {
        const bool same_region =
            (px >> pml) == (nb_pos[k][0] >> pml) && (py >> pml) == (nb_pos[k][1] >> pml);
        passed[k] = has_motion(&nbrs->pu[k]) && !same_region;
    }
    const bool second = pu_idx == 1;
    if (second && (mode == PART_Nx2N || mode == PART_nLx2N || mode == PART_nRx2N))
        passed[NBR_A1] = false;
    if (second && (mode == PART_2NxN || mode == PART_2NxnU || mode == PART_2NxnD))
        passed[NBR_B1] = false;
    auto pruned = [&](int k, int against) {
        return passed[against] && same_motion(&nbrs->pu[k], &nbrs->pu[against]);
    };
    bool take[NB_MV_NBRS - 1];
    take[NBR_A1] = passed[NBR_A1];
    take[NBR_B1] = passed[NBR_B1] && !pruned(NBR_B1, NBR_A1);
    take[NBR_B0] = passed[NBR_B0] && !pruned(NBR_B0, NBR_B1);
    take[NBR_A0] = passed[NBR_A0] && !pruned(NBR_A0, NBR_A1);
    take[NBR_B2] = passed[NBR_B2] && !pruned(NBR_B2, NBR_A1) && !pruned(NBR_B2, NBR_B1);

    int count = 0;
    static const int order[5] = {NBR_A1, NBR_B1, NBR_B0, NBR_A0, NBR_B2};
    for (int k : order) {
        if (count == n) break;
        if (k == NBR_B2 && count == 4) break;
        if (take[k]) list[count++] = nbrs->pu[k];
    }

    const bool bslice = t->nb_lists == 2;
    const tolv_pu_motion* col = &nbrs->pu[NBR_COL];
    if (count < n && has_motion(col)) {
        tolv_pu_motion* c = &list[count++];
        set_no_motion(c);
        for (int l = 0; l < (bslice ? 2 : 1); l++)
            if (col->ref_idx[l] >= 0) {
                c->ref_idx[l] = 0;
                c->mv[l] = temporal_mv(t, col, l, 0);
            }
    }

    // Combined bi-predictive candidates (H.265 8.5.3.2.4).
    if (bslice && count >= 2 && count < n) {
        static const uint8_t l0_idx[12] = {0, 1, 0, 2, 1, 2, 0, 3, 1, 3, 2, 3};
        static const uint8_t l1_idx[12] = {1, 0, 2, 0, 2, 1, 3, 0, 3, 1, 3, 2};
        const int orig = count;
        for (int i = 0; i < orig * (orig - 1) && count < n; i++) {
            const tolv_pu_motion* a = &list[l0_idx[i]];
            const tolv_pu_motion* b = &list[l1_idx[i]];
            if (a->ref_idx[0] < 0 || b->ref_idx[1] < 0) continue;
            if (t->ref_list[0][a->ref_idx[0]].frame == t->ref_list[1][b->ref_idx[1]].frame &&
                a->mv[0] == b->mv[1])
                continue;
            tolv_pu_motion* c = &list[count++];
            c->mv[0] = a->mv[0];
            c->ref_idx[0] = a->ref_idx[0];
            c->mv[1] = b->mv[1];
            c->ref_idx[1] = b->ref_idx[1];
        }
    }

    // Zero candidates (H.265 8.5.3.2.5).
    const int nb_zero_refs =
        bslice ? (t->nb_refs[0] < t->nb_refs[1] ? t->nb_refs[0] : t->nb_refs[1]) : t->nb_refs[0];
    for (int z = 0; count < n; z++) {
        tolv_pu_motion* c = &list[count++];
        set_no_motion(c);
        c->ref_idx[0] = int16_t(z < nb_zero_refs ? z : 0);
        if (bslice) c->ref_idx[1] = c->ref_idx[0];
    }

    // 8x4 and 4x8 PUs are never bi-predicted (H.265 8.5.3.2.2).
    if (small)
        for (int i = 0; i < n; i++)
            if (list[i].ref_idx[0] >= 0 && list[i].ref_idx[1] >= 0) {
                list[i].ref_idx[1] = -1;
                list[i].mv[1] = tolv_mv{0, 0};
            }
}

}  // namespace TOLV_NS

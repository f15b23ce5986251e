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
    t->cbs.bits = 0;
    analyze_cost_bin(&t->cbs, ctx, bin);
    return analyze_rate_cost(t->lambda_q8, t->cbs.bits);
}

void reset_record_cursors(tolv_enc_thread* t) {
    t->cursors.tb_cur = t->tb_buf;
    t->cursors.sb_cur = t->sb_buf;
    t->cursors.level_cur = t->level_buf[0];
}

// SAD or SATD of an n x n prediction (stride n) against the source block.
int fast_distortion(const tolv_enc_thread* t, const pixel* src, const pixel* pred, int n,
                    int bit_depth) {
    if (t->dist_metric) return pixel_block_satd(src, t->stride, pred, n, n, n, bit_depth);
#if TOLV_HBD
    return pixel_sad_block(src, t->stride, pred, n, n, n, 0, bit_depth);
#else
    (void)bit_depth;
    return kt.sad[kernel_width_class_table[n]](src, t->stride, pred, n, kernel_pack_size(n, n));
#endif
}

// First memo block of each component and log2 size - 2, on the grid of the
// largest CTB (64 luma, 32 chroma samples per side).
constexpr int16_t memo_base[3][4] = {{0, 256, 320, 336}, {340, 404, 420, -1}, {424, 488, 504, -1}};

// The fast-path cost of a block not yet known in this CTB: predicted from the
// source references and kept in the memo. Out of line, so that the memo hits,
// the common case, do not pay for its prediction buffer.
[[gnu::noinline]] int fast_tb_cost_miss(tolv_enc_thread* t, int comp, int log2_size, int mode,
                                        int px, int py, int blk) {
    const int c = comp != 0, bit_depth = t->md->bit_depth[c];
    const pixel* src = t->frame->src_planes[comp] + enc_ctb_plane_offset(t, c, px, py);
    tolv_fast_tb_memo* memo = &t->fast_memo;
    // source references, no smoothing, no edge filters; the source does not
    // change within the CTB, so they stay good for every mode of the block
    const int n = 1 << log2_size;
    const int slot =
        comp * FAST_MEMO_REFS + ((px >> log2_size) & 1) + 2 * ((py >> log2_size) & 1);
    tolv_intra_nbuf* nb = &memo->refs[slot];
    const uint32_t key = uint32_t(comp) << 24 | uint32_t(log2_size) << 16 | uint32_t(py) << 8 |
                         uint32_t(px);
    if (memo->refs_stamp[slot] != memo->ctb_stamp || memo->refs_key[slot] != key) {
        intra_gather_neighbours(t, nb, 0, comp, n, px, py);
        memo->refs_stamp[slot] = memo->ctb_stamp;
        memo->refs_key[slot] = key;
    }
    alignas(64) pixel pred[32 * 32];
    intra_pred(pred, nb, log2_size, bit_depth, mode, 0);
    const int cost = fast_distortion(t, src, pred, n, bit_depth);
    memo->cost[blk][mode] = cost;
    memo->known[blk] |= uint64_t(1) << mode;
    return cost;
}

// The fast-path cost of a block, computed once per CTB.
inline int fast_tb_cost(tolv_enc_thread* t, int comp, int log2_size, int mode, int px, int py) {
    const int c = comp != 0;
    const int base = memo_base[comp][log2_size - 2];
    TOLV_ASSERT(base >= 0 && mode >= 0 && mode < FAST_MEMO_MODES);
    const int blk = base + (py >> log2_size) * ((64 >> c) >> log2_size) + (px >> log2_size);
    tolv_fast_tb_memo* memo = &t->fast_memo;
    if (memo->stamp[blk] != memo->ctb_stamp) {
        memo->stamp[blk] = memo->ctb_stamp;
        memo->known[blk] = 0;
    } else if (memo->known[blk] >> mode & 1) {
        return memo->cost[blk][mode];
    }
    return fast_tb_cost_miss(t, comp, log2_size, mode, px, py, blk);
}

// A search origin (component samples in the CTB) as tolv_intra_ref_cache keeps it.
constexpr uint32_t origin_key(int x, int y) { return 1u << 31 | uint32_t(y) << 16 | uint32_t(x); }

// The block of a luma trial memo as tolv_intra_trial_memo keeps it (never 0).
constexpr uint32_t memo_block_key(int x, int y, int log2_size, int tt_depth) {
    return uint32_t(x) | uint32_t(y) << 8 | uint32_t(log2_size) << 16 | uint32_t(tt_depth) << 24;
}

// The references of a block with its smoothing: those of the cache where the
// block lies at a search's origin, else gathered (and filtered) into local.
const tolv_intra_nbuf* block_refs(tolv_enc_thread* t, tolv_intra_nbuf local[2], int comp,
                                  int log2_size, int px, int py, int smooth, int strong, int bd) {
    tolv_intra_ref_cache* rc = &t->intra_refs;
    const int n = 1 << log2_size, k = log2_size - 2;
    if (rc->origin[comp] == origin_key(px, py)) {
        tolv_intra_nbuf* raw = &rc->refs[comp][k];
        if (!(rc->have[comp] >> k & 1)) {
            intra_gather_neighbours(t, raw, 1, comp, n, px, py);
            rc->have[comp] |= uint8_t(1 << k);
        }
        if (!smooth) return raw;
        // only luma is smoothed, and strong follows from the size alone
        TOLV_ASSERT(comp == 0);
        tolv_intra_nbuf* f = &rc->smoothed[k];
        if (!(rc->have_smooth >> k & 1)) {
            intra_filter_neighbours(f, raw, n, bd, strong);
            rc->have_smooth |= uint8_t(1 << k);
        }
        return f;
    }
    intra_gather_neighbours(t, &local[0], 1, comp, n, px, py);
    if (!smooth) return &local[0];
    intra_filter_neighbours(&local[1], &local[0], n, bd, strong);
    return &local[1];
}

// Record cursors over a trial's own records.
tolv_tt_cursors trial_cursors(const tolv_enc_thread* t, tolv_intra_trial* e) {
    tolv_tt_cursors c = t->cursors;
    c.tb_cur = &e->tb;
    c.sb_cur = e->sb;
    c.level_cur = e->levels[0];
    return c;
}

constexpr int TRIAL_CTX_BYTES = int(sizeof(tolv_intra_trial::contexts));

// The kept trial of mode at the memo's block (a mode has one slot at most) if
// the live states would code it alike (RDOQ reads them), or null.
tolv_intra_trial* trial_find(tolv_enc_thread* t, int mode, bool rdoq) {
    tolv_intra_trial_memo* memo = &t->intra_memo;
    const int i = memo->slot_of[mode];
    if (i < 0) return nullptr;
    tolv_intra_trial* e = &memo->slot[i];
    if (rdoq && memcmp(e->contexts, t->cbs.contexts + INTRA_TRIAL_CTX_FIRST, TRIAL_CTX_BYTES) != 0)
        return nullptr;
    return e;
}

// The slot for a new trial of mode, which then holds it: the one of the same
// mode, else the first empty one (the used slots come first), else the oldest
// whose mode need not stay.
tolv_intra_trial* trial_slot(tolv_intra_trial_memo* memo, int mode) {
    int i = memo->slot_of[mode];
    if (i < 0) {
        if (memo->used < INTRA_TRIAL_SLOTS) {
            i = memo->used++;
        } else {
            for (int j = 0; j < INTRA_TRIAL_SLOTS; j++)
                if (!(memo->keep >> memo->mode[j] & 1) && (i < 0 || memo->age[j] < memo->age[i]))
                    i = j;
            TOLV_ASSERT(i >= 0);
            memo->slot_of[memo->mode[i]] = -1;
        }
        memo->slot_of[mode] = int8_t(i);
        memo->mode[i] = int8_t(mode);
    }
    memo->age[i] = memo->clock++;
    return &memo->slot[i];
}

// The cost of a recorded trial: its distortion and the rate of its records
// from the live states, which advance as the estimate goes.
int64_t trial_cost(tolv_enc_thread* t, tolv_intra_trial* e, int* cbf) {
    *cbf = e->cbf;
    int64_t rate = 0;
    if (e->cbf) {
        tolv_tt_cursors c = trial_cursors(t, e);
        rate = analyze_rate_cost(t->lambda_q8, estimate_residual_bits(&t->cbs, &c, 0));
    }
    return analyze_luma_dist_cost(e->ssd) + rate;
}

// ---- Trials at the search origins (tolv_origin_trials) ----

constexpr int8_t origin_set_first[4] = {0, 4, 7, 9};

// The slot of mode for a luma block of log2 size at (px, py), or null where
// the block is not at the luma search's origin or no larger CB begins there.
uint8_t* origin_slot(tolv_enc_thread* t, int log2_size, int px, int py, int mode) {
    if (t->intra_refs.origin[0] != origin_key(px, py)) return nullptr;
    const int ctb_log2 = __builtin_ctz(unsigned(t->md->ctb_size));
    const unsigned a = unsigned(px | py);
    const int align = a ? __builtin_ctz(a) : ctb_log2;
    const int align_log2 = align < ctb_log2 ? align : ctb_log2;
    if (align_log2 <= log2_size) return nullptr;
    const int set = origin_set_first[log2_size - 2] + align_log2 - log2_size - 1;
    TOLV_ASSERT(set < ORIGIN_TRIAL_SETS && origin_trial_set_log2(set) == log2_size);
    return t->origin_trials.data + origin_trial_set_at(set) +
           mode * origin_trial_slot_bytes(log2_size);
}

// The references of a slot: the corner and the row above, then the left column.
bool origin_same_refs(const uint8_t* slot, const tolv_intra_nbuf* raw, int n) {
    const pixel* kept = reinterpret_cast<const pixel*>(slot + origin_trial_refs_at());
    return memcmp(kept, raw->s, size_t(2 * n + 1) * sizeof(pixel)) == 0 &&
           memcmp(kept + 2 * n + 1, raw->s + INTRA_NBUF_LEFT, size_t(2 * n) * sizeof(pixel)) == 0;
}

// The kept trial of the slot where it was coded at this origin, in this CTB,
// from the same references.
bool origin_hit(const tolv_enc_thread* t, const uint8_t* slot, const tolv_intra_nbuf* raw,
                int px, int py, int n) {
    const tolv_origin_trial* h = reinterpret_cast<const tolv_origin_trial*>(slot);
    return h->stamp != 0 && h->stamp == t->fast_memo.ctb_stamp && h->x == px && h->y == py &&
           origin_same_refs(slot, raw, n);
}

// Keeps a trial just coded into the frame's plane (its records at the
// buffers' starts, the cursors behind them) in its slot, unless its records
// do not fit.
void origin_keep(tolv_enc_thread* t, uint8_t* slot, const tolv_intra_nbuf* raw, int log2_size,
                 int px, int py, int cbf, const pixel* rec, uint64_t ssd) {
    tolv_origin_trial* h = reinterpret_cast<tolv_origin_trial*>(slot);
    const int n = 1 << log2_size;
    const int nb_sb = cbf ? int(t->cursors.sb_cur - t->sb_buf) : 0;
    const int nb_lv = cbf ? int(t->cursors.level_cur - t->level_buf[0]) / 16 : 0;
    if (nb_sb > origin_trial_sb_cap(log2_size) || nb_lv > origin_trial_lv_cap(log2_size)) {
        h->stamp = 0;
        return;
    }
    h->stamp = t->fast_memo.ctb_stamp;
    h->x = int8_t(px);
    h->y = int8_t(py);
    h->cbf = uint8_t(cbf);
    h->nb_sb = uint16_t(nb_sb);
    h->nb_lv = uint8_t(nb_lv);
    h->ssd = ssd;
    pixel* refs = reinterpret_cast<pixel*>(slot + origin_trial_refs_at());
    memcpy(refs, raw->s, size_t(2 * n + 1) * sizeof(pixel));
    memcpy(refs + 2 * n + 1, raw->s + INTRA_NBUF_LEFT, size_t(2 * n) * sizeof(pixel));
    pixel_copy_block(reinterpret_cast<pixel*>(slot + origin_trial_rec_at(log2_size)), n, rec,
                     t->stride, n, n);
    if (cbf) {
        h->tb = t->tb_buf[0];
        memcpy(slot + origin_trial_sb_at(log2_size), t->sb_buf,
               size_t(nb_sb) * sizeof(tolv_subblock_record));
        memcpy(slot + origin_trial_lv_at(log2_size), t->level_buf[0], size_t(nb_lv) * 32);
    }
}

// A kept trial as the trial it stands for: its reconstruction into the
// frame's plane, its records into the buffers; returns its coded block flag.
int origin_take(tolv_enc_thread* t, const uint8_t* slot, int log2_size, pixel* rec) {
    const tolv_origin_trial* h = reinterpret_cast<const tolv_origin_trial*>(slot);
    const int n = 1 << log2_size;
    pixel_copy_block(rec, t->stride, reinterpret_cast<const pixel*>(slot + origin_trial_rec_at(log2_size)),
                     n, n, n);
    if (h->cbf) {
        t->tb_buf[0] = h->tb;
        memcpy(t->sb_buf, slot + origin_trial_sb_at(log2_size),
               size_t(h->nb_sb) * sizeof(tolv_subblock_record));
        memcpy(t->level_buf[0], slot + origin_trial_lv_at(log2_size), size_t(h->nb_lv) * 32);
    }
    return h->cbf;
}

}  // namespace

void analyze_intra_refs_begin(tolv_enc_thread* t, int comps, int cb_x, int cb_y) {
    tolv_intra_ref_cache* rc = &t->intra_refs;
    for (int c = 0; c < 3; c++) {
        if (!(comps >> c & 1)) continue;
        rc->origin[c] = c ? origin_key(cb_x >> 1, cb_y >> 1) : origin_key(cb_x, cb_y);
        rc->have[c] = 0;
        if (!c) rc->have_smooth = 0;
    }
}

void analyze_intra_refs_end(tolv_enc_thread* t, int comps) {
    for (int c = 0; c < 3; c++)
        if (comps >> c & 1) t->intra_refs.origin[c] = 0;
}

void analyze_intra_memo_begin(tolv_enc_thread* t, int x, int y, int log2_size, int tt_depth) {
    tolv_intra_trial_memo* memo = &t->intra_memo;
    TOLV_ASSERT(log2_size >= 2 && log2_size <= 5);
    memo->phase = 1;
    memo->block = memo_block_key(x, y, log2_size, tt_depth);
    memo->keep = 0;
    memo->used = 0;
    memset(memo->slot_of, -1, sizeof memo->slot_of);
}

void analyze_intra_memo_keep(tolv_enc_thread* t, uint64_t modes) { t->intra_memo.keep = modes; }

void analyze_intra_memo_reuse(tolv_enc_thread* t) { t->intra_memo.phase = 2; }

void analyze_intra_memo_end(tolv_enc_thread* t) {
    t->intra_memo.phase = 0;
    t->intra_memo.block = 0;
}

void analyze_fast_memo_next_ctb(tolv_enc_thread* t) {
    tolv_fast_tb_memo* memo = &t->fast_memo;
    if (++memo->ctb_stamp == 0) {
        // after 2^32 CTBs: no stamp may look current
        memset(memo->stamp, 0, sizeof memo->stamp);
        memset(memo->refs_stamp, 0, sizeof memo->refs_stamp);
        memo->ctb_stamp = 1;
        // the kept origin trials carry the stamp too
        for (int set = 0; set < ORIGIN_TRIAL_SETS; set++) {
            const int log2 = origin_trial_set_log2(set);
            for (int m = 0; m < NB_INTRA_MODES; m++)
                reinterpret_cast<tolv_origin_trial*>(t->origin_trials.data + origin_trial_set_at(set) +
                                                     m * origin_trial_slot_bytes(log2))
                    ->stamp = 0;
        }
    }
}

namespace {

// What intra_filter_flags (but strong: intra_strong_smoothing) and
// intra_tb_scan_flags tell of a block, by luma 0 or chroma 1, log2 size - 2 and
// mode: bit 0 the edge filters, bit 1 smoothing, bit 2 the DST, bits 3 and 4
// the scan.
struct intra_tb_flag_table {
    uint8_t f[2][4][NB_INTRA_MODES];
};

constexpr intra_tb_flag_table make_intra_tb_flags() {
    intra_tb_flag_table tab{};
    for (int c = 0; c < 2; c++)
        for (int k = 0; k < 4; k++)
            for (int m = 0; m < NB_INTRA_MODES; m++) {
                int edge = 0, smooth = 0, strong = 0, dst = 0, scan = 0;
                intra_filter_flags(&edge, &smooth, &strong, c, k + 2, m, 0);
                intra_tb_scan_flags(&dst, &scan, c, k + 2, m);
                tab.f[c][k][m] = uint8_t(edge | smooth << 1 | dst << 2 | scan << 3);
            }
    return tab;
}

constexpr intra_tb_flag_table intra_tb_flags = make_intra_tb_flags();

// The full-RDO cost of an intra transform block (analyze_intra_tb): out of line,
// so that the fast path's memo hits do not pay for its buffers.
[[gnu::noinline]] int64_t intra_tb_rdo(tolv_enc_thread* t, int* cbf, int mode, int comp,
                                       int log2_size, int px, int py, int tt_depth) {
    const tolv_main_data* md = t->md;
    const tolv_frame* f = t->frame;
    const int c = comp != 0, n = 1 << log2_size, bd = md->bit_depth[c];
    const int off = enc_ctb_plane_offset(t, c, px, py);
    const pixel* src = f->src_planes[comp] + off;

    tolv_intra_trial_memo* memo = &t->intra_memo;
    // (the memo's block is 0 while it is off)
    const bool at_memo =
        comp == 0 && memo->block == memo_block_key(px, py, log2_size, tt_depth);
    if (at_memo && memo->phase == 2) {
        // the same block, mode and references as a recorded trial: only the
        // rate can differ
        if (tolv_intra_trial* e = trial_find(t, mode, (md->flags & ENC_RDOQ) != 0)) {
            pixel* rec = f->rec_planes[0] + off;
            pixel_copy_block(rec, t->stride, e->rec, n, n, n);
            return trial_cost(t, e, cbf);
        }
    }

    alignas(64) tolv_intra_nbuf nb[2];
    alignas(64) pixel pred[32 * 32];
    TOLV_ASSERT(log2_size >= 2 && log2_size <= 5 && mode >= 0 && mode < NB_INTRA_MODES);
    const unsigned flags = intra_tb_flags.f[c][log2_size - 2][mode];
    const int edge_filters = flags & 1, smooth = flags >> 1 & 1;
    const int strong = intra_strong_smoothing(log2_size, (md->flags & ENC_SMOOTH_INTRA) != 0);
    const tolv_intra_nbuf* refs = block_refs(t, nb, comp, log2_size, px, py, smooth, strong, bd);
    // a luma block at the search's origin (its raw references in the cache)
    // without RDOQ: a kept trial there with the same references is this one
    uint8_t* slot = nullptr;
    const tolv_intra_nbuf* raw = nullptr;
    if (comp == 0 && !(md->flags & ENC_RDOQ) && !(at_memo && memo->phase == 1)) {
        slot = origin_slot(t, log2_size, px, py, mode);
        if (slot) {
            raw = &t->intra_refs.refs[0][log2_size - 2];
            if (origin_hit(t, slot, raw, px, py, n)) {
                const uint64_t kept_ssd = reinterpret_cast<const tolv_origin_trial*>(slot)->ssd;
                reset_record_cursors(t);
                *cbf = origin_take(t, slot, log2_size, f->rec_planes[0] + off);
                int64_t rate = 0;
                if (*cbf)
                    rate = analyze_rate_cost(t->lambda_q8,
                                             estimate_residual_bits(&t->cbs, &t->cursors, 0));
                return analyze_luma_dist_cost(kept_ssd) + rate;
            }
        }
    }
    intra_pred(pred, refs, log2_size, bd, mode, edge_filters);
    const int use_dst = flags >> 2 & 1, scan_idx = flags >> 3;

    if (at_memo && memo->phase == 1) {
        // a trial of the search's own block: coded into its slot as rec_tb
        // codes it, the frame's plane left alone (the final pass writes it)
        tolv_intra_trial* e = trial_slot(memo, mode);
        tolv_rec_params rp;
        rec_init_params(&rp, t, 0, log2_size, tt_depth);
        tolv_tt_cursors cur = trial_cursors(t, e);
        rp.src = src;
        rp.pred = pred;
        rp.pred_stride = n;
        rp.rec = e->rec;
        rp.rec_stride = n;
        rp.tt_cursors = &cur;
        rp.use_dst = uint8_t(use_dst);
        rp.scan_idx = uint8_t(scan_idx);
        rp.no_residual = 0;
        rp.cbf_explicit = 1;
        if (rp.rdoq)
            memcpy(e->contexts, t->cbs.contexts + INTRA_TRIAL_CTX_FIRST, TRIAL_CTX_BYTES);
        e->cbf = uint8_t(rec_code_tb(&rp));
        e->ssd = pixel_block_ssd(e->rec, n, src, t->stride, n, n, bd);
        return trial_cost(t, e, cbf);
    }

    // quantised as the final reconstruction will (RDOQ where it is on, at the
    // block's depth), so that the decision and the intra neighbours of later
    // trials see the levels that get coded
    reset_record_cursors(t);
    *cbf = rec_tb(t, pred, n, comp, log2_size, use_dst, scan_idx, 0, px, py, tt_depth, 1);
    const pixel* rec = (c ? f->rec_chroma[comp - 1] : f->rec_planes[0]) + off;
    const uint64_t ssd = pixel_block_ssd(rec, t->stride, src, t->stride, n, n, bd);
    if (slot) origin_keep(t, slot, raw, log2_size, px, py, *cbf, rec, ssd);
    reset_record_cursors(t);
    int64_t rate = 0;
    if (*cbf)
        rate = analyze_rate_cost(t->lambda_q8, estimate_residual_bits(&t->cbs, &t->cursors, comp));

    const int64_t dist =
        c ? analyze_chroma_dist_cost(ssd, t->chroma_dist_weight) : analyze_luma_dist_cost(ssd);
    return dist + rate;
}

// analyze_intra_tb, inlined into its callers in this file.
[[gnu::always_inline]] inline int64_t intra_tb_cost(tolv_enc_thread* t, int cb_x, int cb_y,
                                                    int* cbf, int mode, int comp, int log2_size,
                                                    int x, int y, int tt_depth) {
    const int c = comp != 0;
    const int px = (cb_x >> c) + x, py = (cb_y >> c) + y;
    if (t->no_rdo) {
        *cbf = 1;
        return fast_tb_cost(t, comp, log2_size, mode, px, py);
    }
    return intra_tb_rdo(t, cbf, mode, comp, log2_size, px, py, tt_depth);
}

}  // namespace

int64_t analyze_intra_tb(tolv_enc_thread* t, int cb_x, int cb_y, int* cbf, int mode, int comp,
                         int log2_size, int x, int y, int tt_depth) {
    return intra_tb_cost(t, cb_x, cb_y, cbf, mode, comp, log2_size, x, y, tt_depth);
}

int64_t analyze_tt_rdo(tolv_enc_thread* t, const tolv_cb* node, int mode, tolv_depth_range range,
                       int depth, int log2_size, int x, int y) {
    const bool full = !t->no_rdo;
    const bool split_ok = depth < range.hi, leaf_ok = depth >= range.lo;
    const bool both = split_ok && leaf_ok;
    const bool save = both && t->stack.mask != 0;
    const int ctx = CTX_split_transform_flag + 5 - log2_size;
    if (save) analyze_stack_begin_cb_block(t, node, x, y, 1 << log2_size, 1 << log2_size);

    int64_t split = COST_INFINITE;
    if (split_ok) {
        TOLV_ASSERT(log2_size > 2);
        *t->cursors.tt_cur++ = TT_SPLIT | TT_CBF_Y | TT_CBF_CB | TT_CBF_CR;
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
        if (!leaf_ok) return split;
    } else if (!leaf_ok) {
        return COST_INFINITE;
    }

    if (save) analyze_stack_store_best_rewind(t);
    *t->cursors.tt_cur++ = TT_CBF_Y | TT_CBF_CB | TT_CBF_CR;
    int64_t leaf = 0;
    if (both) leaf = full ? bin_rate(t, ctx, 0) : t->fast_costs.split_transform[5 - log2_size][0];
    int cbf;
    leaf += intra_tb_cost(t, node->x, node->y, &cbf, mode, 0, log2_size, x, y,
                             node->log2_size - log2_size);
    if (full)
        leaf += bin_rate(t, CTX_cbf_luma + (log2_size == node->log2_size ? 1 : 0), cbf);
    else
        leaf += 2 * t->fast_costs.chroma_cbf;

    if (split < leaf) {
        if (save) analyze_stack_restore_best(t);
        return split;
    }
    return leaf;
}

// ---- Chroma trials at the origin of the chroma mode search ----

namespace {

static_assert(RESIDUAL_CTX_WORDS[1] == CHROMA_TRIAL_CTX_WORDS &&
              RESIDUAL_CTX_CHROMA_BYTES < 8 * CHROMA_TRIAL_CTX_WORDS);

// The live states a chroma trial at depth tt_depth reads, packed: the chroma
// residual states (the estimate's, and RDOQ's with its coded block flag's).
void chroma_trial_states(uint64_t* out, const uint8_t* contexts, int tt_depth) {
    gather_residual_contexts<1>(out, contexts);
    reinterpret_cast<uint8_t*>(out)[RESIDUAL_CTX_CHROMA_BYTES] = contexts[CTX_cbf_chroma + tt_depth];
}

// The references a 4x4 prediction reads: the corner and the 8 samples above
// lie together, the 8 to the left after them.
constexpr int REFS_ABOVE = 9;

bool same_refs(const pixel* kept, const tolv_intra_nbuf* nb) {
    return !memcmp(kept, nb->s + INTRA_NBUF_CORNER, REFS_ABOVE * sizeof(pixel)) &&
           !memcmp(kept + REFS_ABOVE, nb->s + INTRA_NBUF_LEFT,
                   (CHROMA_TRIAL_REFS - REFS_ABOVE) * sizeof(pixel));
}

// A 4x4 block between the plane and a packed copy (to the plane with to_plane).
void copy_4x4(pixel* plane, int stride, pixel* packed, bool to_plane) {
    for (int r = 0; r < 4; r++) {
        if (to_plane)
            memcpy(plane + r * stride, packed + 4 * r, 4 * sizeof(pixel));
        else
            memcpy(packed + 4 * r, plane + r * stride, 4 * sizeof(pixel));
    }
}

// analyze_intra_tb for the 4x4 chroma block at (x, y) of the CB at node, the
// origin of the running chroma search, whose references stay with the search:
// a trial that comes again with its mode, depth, references and states equal
// to a kept one leaves what that one left; it is coded and kept otherwise.
int64_t chroma_tb_at_origin(tolv_enc_thread* t, const tolv_cb* node, int* cbf, int mode,
                            int comp, int x, int y, int tt_depth) {
    const int px = (node->x >> 1) + x, py = (node->y >> 1) + y;
    tolv_chroma_trial_memo* m = &t->chroma_memo;
    if (m->x != px || m->y != py) {
        // kept trials of another block are never taken
        m->x = int8_t(px);
        m->y = int8_t(py);
        m->count[0] = m->count[1] = 0;
        m->next[0] = m->next[1] = 0;
    }
    // the search's cached references, which analyze_intra_tb takes too (a
    // block at the origin never gathers into the local buffers)
    const tolv_intra_nbuf* refs = block_refs(t, nullptr, comp, 2, px, py, 0, 0, 0);
    uint8_t* const contexts = t->cbs.contexts;
    chroma_trial_states(m->probe, contexts, tt_depth);
    pixel* rec = t->frame->rec_chroma[comp - 1] + enc_ctb_plane_offset(t, 1, px, py);
    const int c = comp - 1;
    for (int i = 0; i < m->count[c]; i++) {
        tolv_chroma_trial* e = &m->slot[c][i];
        if (e->mode != mode || e->tt_depth != tt_depth || !same_refs(e->refs, refs) ||
            !same_words<1>(e->ctx_in, m->probe))
            continue;
        copy_4x4(rec, t->stride, e->rec, true);
        t->cursors.tb_cur = t->tb_buf + e->tb_used;
        t->cursors.sb_cur = t->sb_buf + e->sb_used;
        t->cursors.level_cur = t->level_buf[e->lv_used];
        if (e->cbf) {
            scatter_spans<1>(contexts, reinterpret_cast<const uint8_t*>(e->ctx_out));
            t->cbs.bits = e->bits;
        }
        *cbf = e->cbf;
        return e->cost;
    }

    const int64_t cost = intra_tb_cost(t, node->x, node->y, cbf, mode, comp, 2, x, y, tt_depth);
    tolv_chroma_trial* e;
    if (m->count[c] < CHROMA_TRIAL_SLOTS) {
        e = &m->slot[c][m->count[c]++];
    } else {
        e = &m->slot[c][m->next[c]];
        m->next[c] = uint8_t((m->next[c] + 1) % CHROMA_TRIAL_SLOTS);
    }
    e->mode = int8_t(mode);
    e->tt_depth = int8_t(tt_depth);
    e->cbf = uint8_t(*cbf);
    e->cost = cost;
    memcpy(e->refs, refs->s + INTRA_NBUF_CORNER, REFS_ABOVE * sizeof(pixel));
    memcpy(e->refs + REFS_ABOVE, refs->s + INTRA_NBUF_LEFT,
           (CHROMA_TRIAL_REFS - REFS_ABOVE) * sizeof(pixel));
    memcpy(e->ctx_in, m->probe, sizeof e->ctx_in);
    if (*cbf) {
        e->bits = t->cbs.bits;
        gather_residual_contexts<1>(e->ctx_out, contexts);
    }
    e->tb_used = uint8_t(t->cursors.tb_cur - t->tb_buf);
    e->sb_used = uint16_t(t->cursors.sb_cur - t->sb_buf);
    e->lv_used = uint16_t((t->cursors.level_cur - t->level_buf[0]) / 16);
    copy_4x4(rec, t->stride, e->rec, false);
    return cost;
}

// Whether the chroma block at (x, y) of the CB at node lies at the origin of
// the running chroma search (both components).
inline bool at_chroma_origin(const tolv_enc_thread* t, const tolv_cb* node, int x, int y) {
    const tolv_intra_ref_cache* rc = &t->intra_refs;
    const uint32_t key = origin_key((node->x >> 1) + x, (node->y >> 1) + y);
    return rc->origin[1] == key && rc->origin[2] == key;
}

}  // namespace

void analyze_chroma_memo_next_ctb(tolv_enc_thread* t) {
    tolv_chroma_trial_memo* m = &t->chroma_memo;
    m->x = m->y = -1;
    m->count[0] = m->count[1] = 0;
}

int64_t analyze_intra_chroma_tt(tolv_enc_thread* t, const tolv_cb* node, int* cbf, int chroma_mode,
                                int depth, int chroma_log2, int x, int y) {
    const uint8_t byte = *t->cursors.tt_cur++;
    if (byte & TT_SPLIT) {
        if (chroma_log2 == 2) {
            // four 4x4 luma blocks share one 4x4 chroma block per component
            t->cursors.tt_cur += 4;
        } else {
            const int h = 1 << (chroma_log2 - 1);
            int pairs[4], any = 0;
            int64_t cost = 0;
            for (int i = 0; i < 4; i++) {
                cost += analyze_intra_chroma_tt(t, node, &pairs[i], chroma_mode, depth + 1,
                                                chroma_log2 - 1, x + (i & 1) * h, y + (i >> 1) * h);
                any |= pairs[i];
            }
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
    if (chroma_log2 == 2 && !t->no_rdo && at_chroma_origin(t, node, x, y)) {
        // full RDO keeps the trials of the block at the search's origin
        cost = chroma_tb_at_origin(t, node, &cbf_cb, chroma_mode, 1, x, y, tt_depth);
        cost += chroma_tb_at_origin(t, node, &cbf_cr, chroma_mode, 2, x, y, tt_depth);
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
    if (code) return analyze_inter_tb_coded(t, cbf, comp, log2_size, px, py, tt_depth);
    const int off = enc_ctb_plane_offset(t, c, px, py);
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
    if (!*cbf) {
        analyze_stack_pop(t);
        return coded;
    }
    if (save) analyze_stack_store_best_rewind(t);
    int zero_cbf;
    const int64_t zero =
        analyze_inter_tb_code(t, node->x, node->y, &zero_cbf, 0, comp, log2_size, x, y, tt_depth);
    // the flag is weighed from the current state, which stays
    const int ctx = c ? CTX_cbf_chroma + depth : CTX_cbf_luma + (depth == 0 ? 1 : 0);
    const int64_t with1 =
        coded + analyze_rate_cost(t->lambda_q8, analyze_bin_bits(&t->cbs, ctx, 1));
    const int64_t with0 = zero + analyze_rate_cost(t->lambda_q8, analyze_bin_bits(&t->cbs, ctx, 0));
    int64_t cost;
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
        split_flags = luma | chroma << 1;
        *byte = uint8_t(TT_SPLIT | split_flags);
        if (!leaf_ok) {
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
    if (!flags) return COST_INFINITE;
    if (with_root_cbf) cost += bin_rate(t, CTX_rqt_root_cbf, 1);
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
    if (coded >= COST_INFINITE)
        analyze_stack_rewind(t);
    else
        analyze_stack_store_best_rewind(t);
    const int64_t none = analyze_inter_no_residual(t, node) + bin_rate(t, CTX_rqt_root_cbf, 0);
    if (coded < none) {
        analyze_stack_restore_best(t);
        return coded;
    }
    return none;
}

}  // namespace TOLV_NS

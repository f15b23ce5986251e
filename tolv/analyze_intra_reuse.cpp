// Reuse of intra trials within a CTB: the fast-path cost cache, the
// references at the origin of a mode search, the coded luma trials of a
// search's own block and those at the search origins, and the chroma trials
// at the origin of a chroma search (their state in analyze_cache.h); with the
// full-RDO coding of one intra transform block, which consults them. Each
// cache keys a trial by all it reads, so that a trial taken from one codes
// and costs as the trial coded afresh would.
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

// ---- Fast-path cost cache ----

namespace {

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

// The fast-path cost of a block not yet known in this CTB: predicted from the
// source references and kept in the memo. Out of line, so that the memo hits,
// the common case, do not pay for its prediction buffer.
}  // namespace

[[gnu::noinline]] int analyze_fast_tb_cost_miss(tolv_enc_thread* t, int comp, int log2_size,
                                                int mode, int px, int py, int blk) {
    const int c = comp != 0, bit_depth = t->md->bit_depth[c];
    const pixel* src = t->frame->src_planes[comp] + enc_ctb_plane_offset(t, c, px, py);
    tolv_fast_tb_memo* memo = &t->caches.fast_memo;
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

// ---- References at the search origins and coded luma trials ----

namespace {

// The block of a luma trial memo as tolv_intra_trial_memo keeps it (never 0).
constexpr uint32_t memo_block_key(int x, int y, int log2_size, int tt_depth) {
    return uint32_t(x) | uint32_t(y) << 8 | uint32_t(log2_size) << 16 | uint32_t(tt_depth) << 24;
}

// The references of a block with its smoothing: those of the cache where the
// block lies at a search's origin, else gathered (and filtered) into local.
const tolv_intra_nbuf* block_refs(tolv_enc_thread* t, tolv_intra_nbuf local[2], int comp,
                                  int log2_size, int px, int py, int smooth, int strong, int bd) {
    tolv_intra_ref_cache* rc = &t->caches.intra_refs;
    const int n = 1 << log2_size, k = log2_size - 2;
    if (rc->origin[comp] == intra_origin_key(px, py)) {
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
    tolv_intra_trial_memo* memo = &t->caches.intra_memo;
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
    if (t->caches.intra_refs.origin[0] != intra_origin_key(px, py)) return nullptr;
    const int ctb_log2 = __builtin_ctz(unsigned(t->md->ctb_size));
    const unsigned a = unsigned(px | py);
    const int align = a ? __builtin_ctz(a) : ctb_log2;
    const int align_log2 = align < ctb_log2 ? align : ctb_log2;
    if (align_log2 <= log2_size) return nullptr;
    const int set = origin_set_first[log2_size - 2] + align_log2 - log2_size - 1;
    TOLV_ASSERT(set < ORIGIN_TRIAL_SETS && origin_trial_set_log2(set) == log2_size);
    return origin_trial_slot(&t->caches.origin_trials, set, log2_size, mode);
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
    return h->stamp != 0 && h->stamp == t->caches.origin_trials.ctb_stamp && h->x == px && h->y == py &&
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
    h->stamp = t->caches.origin_trials.ctb_stamp;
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
    tolv_intra_ref_cache* rc = &t->caches.intra_refs;
    for (int c = 0; c < 3; c++) {
        if (!(comps >> c & 1)) continue;
        rc->origin[c] = c ? intra_origin_key(cb_x >> 1, cb_y >> 1) : intra_origin_key(cb_x, cb_y);
        rc->have[c] = 0;
        if (!c) rc->have_smooth = 0;
    }
}

void analyze_intra_refs_end(tolv_enc_thread* t, int comps) {
    for (int c = 0; c < 3; c++)
        if (comps >> c & 1) t->caches.intra_refs.origin[c] = 0;
}

void analyze_intra_memo_begin(tolv_enc_thread* t, int x, int y, int log2_size, int tt_depth) {
    tolv_intra_trial_memo* memo = &t->caches.intra_memo;
    TOLV_ASSERT(log2_size >= 2 && log2_size <= 5);
    memo->phase = 1;
    memo->block = memo_block_key(x, y, log2_size, tt_depth);
    memo->keep = 0;
    memo->used = 0;
    memset(memo->slot_of, -1, sizeof memo->slot_of);
}

void analyze_intra_memo_keep(tolv_enc_thread* t, uint64_t modes) { t->caches.intra_memo.keep = modes; }

void analyze_intra_memo_reuse(tolv_enc_thread* t) { t->caches.intra_memo.phase = 2; }

void analyze_intra_memo_end(tolv_enc_thread* t) {
    t->caches.intra_memo.phase = 0;
    t->caches.intra_memo.block = 0;
}

void analyze_caches_next_ctb(tolv_enc_thread* t) {
    tolv_analysis_caches* k = &t->caches;
    // fast-path costs and their references: a new stamp
    tolv_fast_tb_memo* memo = &k->fast_memo;
    if (++memo->ctb_stamp == 0) {
        // after 2^32 CTBs: no stamp may look current
        memset(memo->stamp, 0, sizeof memo->stamp);
        memset(memo->refs_stamp, 0, sizeof memo->refs_stamp);
        memo->ctb_stamp = 1;
    }
    // references and luma trials of a search: bounded by the search, off between searches
    TOLV_ASSERT(!k->intra_refs.origin[0] && !k->intra_refs.origin[1] && !k->intra_refs.origin[2]);
    TOLV_ASSERT(k->intra_memo.phase == 0 && k->intra_memo.block == 0);
    // trials at the search origins: a new stamp
    tolv_origin_trials* ot = &k->origin_trials;
    if (++ot->ctb_stamp == 0) {
        for (int set = 0; set < ORIGIN_TRIAL_SETS; set++)
            for (int m = 0; m < NB_INTRA_MODES; m++)
                reinterpret_cast<tolv_origin_trial*>(origin_trial_slot(ot, set, origin_trial_set_log2(set), m))
                    ->stamp = 0;
        ot->ctb_stamp = 1;
    }
    // chroma trials: none kept, at no block
    tolv_chroma_trial_memo* cm = &k->chroma_memo;
    cm->x = cm->y = -1;
    cm->count[0] = cm->count[1] = 0;
    // inter trials: the arena empty
    tolv_tb_reuse* r = &k->tb_reuse;
    r->used = 0;
    memset(r->head, 0xFF, sizeof r->head);
}

// ---- Full-RDO coding of an intra transform block ----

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

}  // namespace

// Out of line, so that the fast path's memo hits do not pay for its buffers.
[[gnu::noinline]] int64_t analyze_intra_tb_rdo(tolv_enc_thread* t, int* cbf, int mode, int comp,
                                               int log2_size, int px, int py, int tt_depth) {
    const tolv_main_data* md = t->md;
    const tolv_frame* f = t->frame;
    const int c = comp != 0, n = 1 << log2_size, bd = md->bit_depth[c];
    const int off = enc_ctb_plane_offset(t, c, px, py);
    const pixel* src = f->src_planes[comp] + off;

    tolv_intra_trial_memo* memo = &t->caches.intra_memo;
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
            raw = &t->caches.intra_refs.refs[0][log2_size - 2];
            if (origin_hit(t, slot, raw, px, py, n)) {
                const uint64_t kept_ssd = reinterpret_cast<const tolv_origin_trial*>(slot)->ssd;
                rec_reset_record_cursors(t);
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
    rec_reset_record_cursors(t);
    *cbf = rec_tb(t, pred, n, comp, log2_size, use_dst, scan_idx, 0, px, py, tt_depth, 1);
    const pixel* rec = (c ? f->rec_chroma[comp - 1] : f->rec_planes[0]) + off;
    const uint64_t ssd = pixel_block_ssd(rec, t->stride, src, t->stride, n, n, bd);
    if (slot) origin_keep(t, slot, raw, log2_size, px, py, *cbf, rec, ssd);
    rec_reset_record_cursors(t);
    int64_t rate = 0;
    if (*cbf)
        rate = analyze_rate_cost(t->lambda_q8, estimate_residual_bits(&t->cbs, &t->cursors, comp));

    const int64_t dist =
        c ? analyze_chroma_dist_cost(ssd, t->chroma_dist_weight) : analyze_luma_dist_cost(ssd);
    return dist + rate;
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

}  // namespace


int64_t analyze_chroma_origin_tb(tolv_enc_thread* t, const tolv_cb* node, int* cbf, int mode,
                                 int comp, int x, int y, int tt_depth) {
    const int px = (node->x >> 1) + x, py = (node->y >> 1) + y;
    tolv_chroma_trial_memo* m = &t->caches.chroma_memo;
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

    const int64_t cost = analyze_intra_tb_rdo(t, cbf, mode, comp, 2, px, py, tt_depth);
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

}  // namespace TOLV_NS

// Frame encode driver: one call per source picture (or without one, to drain);
// a frame released by the lookahead is coded completely within the call and
// leaves as one access unit in every output descriptor of the request.
#include "bitdepth.h"

#include "enc_frame.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "bs_nal.h"
#include "cabac.h"
#include "check.h"
#include "deblock.h"
#include "enc_cbinfo.h"
#include "enc_geom.h"
#include "inter.h"
#include "me.h"
#include "la.h"
#include "rc.h"
#include "rec.h"
#include "syntax.h"

namespace TOLV_NS {

namespace {

bool is_reference(const tolv_frame* f) { return (f->flags & FRAME_REF) != 0; }

// The most references one picture may use itself.
constexpr int max_used_refs = 8;

// The references that a P or B picture marks used by itself, as a mask (bit
// i for f->refs[i]). A picture may use at most 8 (NumPicTotalCurr, H.265
// 7.4.7.1): all of them up to 8, else the 8 nearest in output order, a past
// one before a future one at the same distance; the others stay in the
// reference set for later pictures only. The lists are made of the used
// references and may hold fewer of them (a GOP entry's active count).
uint32_t nearest_refs_used(const tolv_frame* f) {
    const int64_t o = f->order;
    uint32_t used = (1u << f->nb_refs) - 1;
    for (int n = f->nb_refs; n > max_used_refs; n--) {
        int far = -1;
        int64_t far_d = -1;
        for (int i = 0; i < f->nb_refs; i++) {
            if (!(used >> i & 1)) continue;
            const int64_t r = f->refs[i]->order;
            const int64_t d = r < o ? o - r : r - o;
            if (d > far_d || (d == far_d && r > o)) far = i, far_d = d;
        }
        used &= ~(1u << far);
    }
    return used;
}

// Scale of the QP ramp that P pictures take with RDOQ (enc_setup_frame_qp).
constexpr double RDOQ_P_LAMBDA_SCALE = 0.4;

// File offset of picture `order` of the reconstruction dump (the layout of
// enc_dump_yuv_frame).
int64_t dump_offset(const tolv_main_data* md, int64_t order) {
    const int64_t luma = int64_t(md->src_width) * md->src_height;
    const int64_t picture = luma + ((2 * luma) >> (md->chroma_shift[0] + md->chroma_shift[1]));
    return order * picture * int64_t(sizeof(pixel));
}

// Calls without a picture until the lookahead releases a frame. Every frame
// inside the lookahead is released after at most a bounded number of drain
// steps (its length plus both delays), so a longer run is a broken invariant.
tolv_frame* drain_one(tolv_main_data* md) {
    const int limit = 2 * (md->la.la_len + md->la_delay) + 8;
    for (int i = 0; i < limit; i++) {
        tolv_frame* f = la_enqueue(md, nullptr);
        if (f) return f;
    }
    TOLV_ASSERT(!"the lookahead releases no frame while it holds frames");
    return nullptr;
}

// Steps 1-2 of the coding of one CTB: position, schedule, bounds and plane origins.
void setup_ctb(tolv_enc_thread* t, const tolv_ctb_entry* e) {
    const tolv_main_data* md = t->md;
    const tolv_frame* f = t->frame;
    const int ctb = md->ctb_size;
    t->ctb_x = e->ctb_x;
    t->ctb_y = e->ctb_y;
    t->ctb_addr = int32_t(e->ctb_y) * md->ctb_cols + e->ctb_x;
    t->ctb_px = int32_t(e->ctb_x) * ctb;
    t->ctb_py = int32_t(e->ctb_y) * ctb;
    memcpy(t->mc_bounds, e->mc_bounds, sizeof t->mc_bounds);
    t->ctb_sched_flags = e->ctb_sched_flags;
    t->ctb_flags = e->ctb_flags;
    me_set_bounds(&t->me_ctx, e->me_bounds);

    const int64_t stride = t->stride;
    const int64_t luma_off = t->ctb_py * stride + t->ctb_px;
    for (int i = 0; i < 4; i++) t->ctb_rec_luma[i] = f->rec_planes[i] + luma_off;
    const int hs = md->chroma_shift[0], vs = md->chroma_shift[1];
    const int64_t chroma_off = (t->ctb_px >> hs) + ((t->ctb_py * stride) >> vs);
    for (int i = 0; i < 2; i++) t->ctb_rec_chroma[i] = f->rec_chroma[i] + chroma_off;

    const int wc = md->coded_width, hc = md->coded_height;
    t->intra_extent_x = wc - t->ctb_px < 2 * ctb ? wc - t->ctb_px : 2 * ctb;
    t->intra_extent_y = hc - t->ctb_py < ctb ? hc - t->ctb_py : ctb;
}

// Step 10: every CTB of the picture's segment through analysis,
// reconstruction, syntax and the block-information maps. Returns nullptr, or
// the error that stopped the picture.
const char* code_ctbs(tolv_enc_thread* t) {
    tolv_frame* f = t->frame;
    const tolv_ctb_layout* layout = f->ctb_layout;
    const tolv_ctb_segment* seg = &layout->segments[0];
    t->ctb_idx = seg->first_ctb;
    uint8_t* data = bs_setup_segment_buffer(t, t->bs_area, seg->first_ctb, seg->nb_ctbs);
    bs_init_segment_out(&t->seg_out, data);
    cabac_init_engine(&t->cbs, t->cabac_out);

    for (int n = 0; n < seg->nb_ctbs; n++) {
        const tolv_ctb_entry* e = &layout->entries[t->ctb_idx];
        setup_ctb(t, e);
        for (auto& row : t->nb_map)
            for (int16_t& cell : row) cell = CB_SENTINEL;
        enc_load_ctb_nbrs(t);
        inter_load_col_cache(t);
        enc_setup_cb_template(t);

        const uint8_t sched = e->ctb_sched_flags;
        if (sched & CTB_INIT_CTX) cabac_init_contexts(&t->cbs, f->coded_kind, f->qp);
        if (sched & CTB_LOAD_CTX) cabac_load_contexts(&t->cbs, &t->wpp_store);
        if (t->new_slice) bs_begin_slice_record(t, (sched & CTB_NEW_SLICE_REC) ? 1 : 0);

        if (analyze_ctb(t)) rec_ctb(t);

        tolv_segment_out so = t->seg_out;
        const int end_slice = (sched & CTB_END_SLICE) != 0;
        const int end_sub = (sched & CTB_END_SUBSTREAM) != 0;
        if (bs_encode_ctb(t, &so, end_slice, end_sub, syntax_write_ctb) != 0)
            return "the coded picture does not fit its slice data buffer";
        bs_next_substream(t, &so, end_slice, end_sub);
        t->seg_out = so;
        if (sched & CTB_SAVE_CTX) cabac_save_contexts(&t->cbs, &t->wpp_store);

        t->cursors.tt_cur = t->tt_buf;
        enc_store_cb_info(t, &t->cb[0]);
        enc_store_qp_map(t);
        t->ctb_idx++;
    }
    return nullptr;
}

// Step 12: pool bookkeeping, deblocking, dump and the reference planes.
void finish_frame(tolv_main_data* md, tolv_enc_thread* t, tolv_frame* f) {
    md->nb_busy--;
    tolv_frame* prev = md->last_coded[0];
    if (prev) {
        prev->state &= ~uint32_t(FSTATE_LAST_CODED);
        enc_pool_release_frame(md, prev);
    }
    f->state |= FSTATE_CODED | FSTATE_LAST_CODED;
    md->last_coded[0] = f;
    // A non-reference frame's reconstructed picture goes back to its pool
    // here; its samples stay intact until the next call takes it.
    enc_pool_release_frame(md, f);

    if (f->flags & FRAME_DEBLOCK) deblock_frame(t);
    if (md->yuv_dump) {
        const pixel* planes[3] = {f->rec_planes[0], f->rec_chroma[0], f->rec_chroma[1]};
        // The seek also flushes the previous picture, so a full disk shows
        // here at the latest; a dump that cannot seek (a pipe) cannot be
        // written at all. A failed write leaves the stream's error flag.
        errno = 0;
        if (fseeko(md->yuv_dump, off_t(dump_offset(md, f->order)), SEEK_SET) != 0) {
            enc_dump_failed(md, errno);
        } else {
            enc_dump_yuv_frame(md->yuv_dump, planes, f->order, md->stride, md->src_width,
                               md->src_height, md->chroma_shift[0], md->chroma_shift[1]);
            if (ferror(md->yuv_dump)) enc_dump_failed(md, errno);
        }
    }
    if (is_reference(f)) {
        pixel_pad_frame(t);
        if (md->flags & ENC_HPEL_PLANES) pixel_build_hpel_planes(t);
    }
}

}  // namespace

void enc_derive_ref_set(tolv_main_data* md, tolv_frame* f) {
    tolv_frame* p = md->last_coded[0];
    const int64_t o = f->order;
    tolv_frame* cand[17];
    bool kept[17];
    int n = 0;

    // Candidates: the references of the last coded frame in ascending order
    // number, with that frame itself at its place when it is a reference.
    if (o != 0 && p && (p->nb_refs > 0 || is_reference(p))) {
        bool inserted = !is_reference(p);
        for (int i = 0; i < p->nb_refs; i++) {
            if (!inserted && p->refs[i]->order > p->order) {
                cand[n++] = p;
                inserted = true;
            }
            cand[n++] = p->refs[i];
        }
        if (!inserted) cand[n++] = p;
    }
    for (int i = 0; i < n; i++) kept[i] = true;

    if (f->flags & FRAME_IDR) {
        for (int i = 0; i < n; i++) kept[i] = false;
    } else if (n > 0 && (cand[n - 1]->flags & (FRAME_CRA | FRAME_IDR)) && cand[n - 1]->order < o) {
        // A frame after a CRA or IDR picture in output order references
        // nothing before it, its leading pictures included.
        for (int i = 0; i < n - 1; i++) kept[i] = false;
    } else if (!(md->hm_gop_mode && f->hm_entry) && n > md->ref) {
        // Frames without a GOP entry keep the newest "ref" references.
        kept[0] = false;
    }
    if (md->hm_gop_mode && f->hm_entry && !(f->flags & FRAME_IDR)) {
        const tolv_hm_gop_entry* g = f->hm_entry;
        for (int i = 0; i < n; i++) {
            if (!kept[i]) continue;
            bool match = false;
            for (int k = 0; k < g->nb_refs && k < 17; k++)
                if (o + g->ref_deltas[k] == cand[i]->order) match = true;
            kept[i] = match;
        }
    }
    // Random access at the last IRAP picture (H.265 8.3.2): a CRA picture
    // keeps nothing that precedes an earlier IRAP picture, and a trailing
    // picture nothing that precedes its own IRAP picture, in output or in
    // decoding order. Both pictures follow the last IRAP picture coded in
    // output order, and both rules come to dropping the pictures shown
    // before it, since every picture coded before an IRAP picture is also
    // shown before it. Leading pictures keep their sets: a RASL picture may
    // use pictures from before its CRA picture, and a RADL picture follows an
    // IDR picture, which keeps nothing.
    if (n > 0) {
        // The last IRAP picture coded: the last CRA or IDR picture up to p,
        // p included, which bs_assign_poc recorded in p->key_order.
        const int64_t key = p->key_order;
        if (o > key)
            for (int i = 0; i < n; i++)
                if (cand[i]->order < key) kept[i] = false;
    }

    int nb = 0, nb_past = 0;
    for (int i = 0; i < n; i++) {
        tolv_frame* c = cand[i];
        if (kept[i] && nb < 16) {
            f->refs[nb++] = c;
            if (c->order < o) nb_past++;
            continue;
        }
        c->state &= ~uint32_t(FSTATE_REF);
        if (c->state & FSTATE_CODED) enc_pool_release_frame(md, c);
    }
    for (int i = nb; i < 16; i++) f->refs[i] = nullptr;
    f->nb_refs = int8_t(nb);
    f->nb_past_refs = int8_t(nb_past);
    f->nb_future_refs = int8_t(nb - nb_past);
}

void enc_setup_frame_qp(tolv_enc_thread* t, tolv_frame* f, int rc_qp) {
    const tolv_main_data* md = t->md;
    double d = rc_qp;
    double a;
    bool flat = false;  // a P or B picture with the flat factor 1
    if (f->coded_kind == 0) {
        const double x = 0.05 * md->bframes;
        a = x > 0.5 ? 0.285 : 0.57 * (1.0 - x);
    } else if (md->hm_gop_mode && f->hm_entry) {
        a = f->hm_entry->qp_factor;
        d += f->hm_entry->qp_offset;
    } else {
        a = 1.0;
        flat = true;
    }
    const double r = std::floor(d + 0.5);
    f->qp = int8_t(r < 0.0 ? 0 : r > 51.0 ? 51 : int(r));
    t->qp = f->qp;
    t->chroma_qp = int8_t(md->chroma_qp[f->qp]);

    double lambda = a * std::pow(2.0, (d - 12.0) / 3.0);
    const double s = (d - 12.0) / 6.0;
    const double ramp = s < 2.0 ? 2.0 : s > 4.0 ? 4.0 : s;
    if (f->order % (int64_t(md->bframes) + 1) != 0) {
        lambda *= ramp;
    } else if (flat && (md->flags & ENC_RDOQ)) {
        // The plain quantiser's fixed dead zone zeroes small inter residuals
        // whatever the lambda; RDOQ keeps every level that pays for itself at
        // the lambda it is given, and the flat factor of P pictures is then
        // too large at low QPs and too small at high ones. With RDOQ they
        // take the QP ramp of the pictures between anchors, scaled to 0.8 at
        // QP 24 and below, 1.07 at QP 28, 1.33 at QP 32 and 1.6 from QP 36.
        lambda *= RDOQ_P_LAMBDA_SCALE * ramp;
    }
    const double w = std::pow(2.0, double(t->qp - t->chroma_qp) / 3.0);
    t->lambda = lambda;
    t->chroma_lambda = lambda / w;
    t->chroma_dist_weight = w;
}

void enc_setup_ref_lists(tolv_enc_thread* t, tolv_frame* f) {
    const tolv_main_data* md = t->md;
    t->nb_lists = 0;
    t->nb_refs[0] = t->nb_refs[1] = 0;
    f->nb_lists = 0;
    f->nb_list_refs[0] = f->nb_list_refs[1] = 0;
    f->used_refs = 0;
    if (f->coded_kind == 0) return;

    const uint32_t used = nearest_refs_used(f);
    f->used_refs = uint16_t(used);

    // Order A: past references closest first, then future ones closest
    // first; order B: the future ones first. Both hold the used references only.
    tolv_frame* order_a[16];
    tolv_frame* order_b[16];
    int np = 0, nf = 0;
    for (int i = f->nb_past_refs - 1; i >= 0; i--)
        if (used >> i & 1) order_a[np++] = f->refs[i];
    for (int i = f->nb_past_refs; i < f->nb_refs; i++)
        if (used >> i & 1) order_b[nf++] = f->refs[i];
    for (int i = 0; i < nf; i++) order_a[np + i] = order_b[i];
    for (int i = 0; i < np; i++) order_b[nf + i] = order_a[i];

    const int nb = np + nf;
    int n0, n1;
    if (md->hm_gop_mode && f->hm_entry) {
        int n = f->hm_entry->nb_active < nb ? f->hm_entry->nb_active : nb;
        n0 = n1 = n;
    } else if (f->coded_kind == 1) {
        n0 = nb;
        n1 = 0;
    } else {
        n0 = np > 1 ? np : 1;
        n1 = nf > 1 ? nf : 1;
    }
    if (f->coded_kind == 1) n1 = 0;
    if (n0 > nb) n0 = nb;
    if (n1 > nb) n1 = nb;

    t->nb_lists = f->coded_kind == 2 ? 2 : 1;
    t->nb_refs[0] = int8_t(n0);
    t->nb_refs[1] = int8_t(n1);
    const int nl[2] = {n0, n1};
    tolv_frame* const* src[2] = {order_a, order_b};
    for (int l = 0; l < 2; l++)
        for (int i = 0; i < 16; i++) {
            tolv_ref_entry* e = &t->ref_list[l][i];
            if (i >= nl[l]) {
                memset(e, 0, sizeof *e);
                continue;
            }
            tolv_frame* r = src[l][i];
            e->frame = r;
            for (int j = 0; j < 4; j++) e->planes[j] = r->rec_planes[j];
            e->planes[4] = r->rec_chroma[0];
            e->planes[5] = r->rec_chroma[1];
            e->me_planes = r->me_planes;
            // No weighted prediction is ever applied or signalled.
            e->wp = &inter_no_weights;
        }
    f->nb_lists = t->nb_lists;
    f->nb_list_refs[0] = int8_t(n0);
    f->nb_list_refs[1] = int8_t(n1);
    inter_setup_poc_scales(t);
}

void enc_setup_cb_template(tolv_enc_thread* t) {
    const tolv_main_data* md = t->md;
    const int log2_ctb = md->cb_range[1], log2_min = md->cb_range[0];
    const int ctb = 1 << log2_ctb;
    const int wc = md->coded_width - t->ctb_px, hc = md->coded_height - t->ctb_py;
    int b = 0;
    for (int g = log2_ctb; g >= log2_min; g--) {
        const int n = ctb >> g;
        for (int j = 0; j < n; j++)
            for (int i = 0; i < n; i++) {
                const int z = enc_z_index(i, j);
                tolv_cb* cb = &t->cb[b + z];
                memset(cb, 0, sizeof *cb);
                cb->log2_size = int8_t(g);
                cb->x = int8_t(i << g);
                cb->y = int8_t(j << g);
                // Below the last level the index is never followed.
                cb->first_child = g > log2_min ? int8_t(b + n * n + 4 * z) : int8_t(0);
                cb->z_idx = enc_z_index((i << g) >> 3, (j << g) >> 3);
                const int x0 = i << g, y0 = j << g, s = 1 << g;
                if (x0 >= wc || y0 >= hc) cb->flags = 0;
                else if (g == log2_min || (x0 + s <= wc && y0 + s <= hc)) cb->flags = CB_PRESENT;
                else cb->flags = CB_PRESENT | CB_MUST_SPLIT | CB_SPLIT;
            }
        b += n * n;
    }
}

void enc_dump_yuv_frame(FILE* file, const pixel* const planes[3], int64_t index, int stride,
                        int width, int height, int hs, int vs) {
    const int64_t luma = int64_t(width) * height;
    const int64_t picture = luma + ((2 * luma) >> (hs + vs));
    const int64_t pos = index * picture * int64_t(sizeof(pixel));
    if (fseeko(file, off_t(pos), SEEK_SET) != 0) return;
    for (int y = 0; y < height; y++)
        fwrite(planes[0] + int64_t(y) * stride, sizeof(pixel), size_t(width), file);
    for (int c = 1; c < 3; c++)
        for (int y = 0; y < height >> vs; y++)
            fwrite(planes[c] + int64_t(y) * stride, sizeof(pixel), size_t(width >> hs), file);
}

void enc_dump_failed(tolv_main_data* md, int err) {
    if (md->failure) return;
    snprintf(md->dump_failure, sizeof md->dump_failure, "cannot write the YUV dump file %s: %s",
             md->yuv_dump_path, strerror(err ? err : EIO));
    md->failure = md->dump_failure;
}

namespace {

// The messages of a coded access unit that waits (tolv.h quotes them).
const char* const access_unit_waits =
    "a NAL unit is longer than its length prefix can express: the access unit waits for a call "
    "without a picture";
const char* const picture_behind_waiting =
    "an access unit waits for a call without a picture (a NAL unit was longer than its length prefix)";

// The access unit of the coded frame f into the request's descriptors, then
// the frame's end: rate control, pools, deblocking, dump, reference planes.
// When a NAL unit is longer than a descriptor's length prefix can express,
// nothing of the frame's end is done: it waits in md->waiting, as coded, for
// a call that can take it, and the stream loses nothing.
int output_frame(tolv_main_data* md, tolv_enc_thread* t, tolv_frame* f, tolv_enc_req* req) {
    md->cur_req = req;
    if (bs_write_frame_nals(md, f, t->bs_area)) {
        md->waiting = f;
        md->cur_req = nullptr;
        req->error = access_unit_waits;
        return TOLV_WAITING;
    }
    md->waiting = nullptr;
    rc_frame_done(t);
    finish_frame(md, t, f);
    md->cur_req = nullptr;
    if (md->failure) {
        // The access unit is complete, but the dump misses this picture.
        req->error = md->failure;
        return TOLV_ERROR;
    }
    return 0;
}

}  // namespace

int enc_encode_request(void* handle, tolv_enc_req* req) {
    auto* md = static_cast<tolv_main_data*>(handle);
    // Without a request there is nowhere to put an access unit, nor a message.
    if (!req) return TOLV_ERROR;
    if (md->failure) {
        req->error = md->failure;
        return TOLV_ERROR;
    }
    // Every access unit must reach the caller (the first one carries the
    // parameter sets): a request that could not take one is refused before
    // anything is coded, and the encoder stays as it was.
    if (!req->outs || req->nb_outs <= 0) {
        req->error = "the request has no output descriptor";
        return TOLV_ERROR;
    }
    for (int i = 0; i < req->nb_outs; i++) {
        if (!req->outs[i].buf) {
            req->error = "an output descriptor has no buffer";
            return TOLV_ERROR;
        }
        if (const char* e = bs_check_out(&req->outs[i])) {
            req->error = e;
            return TOLV_ERROR;
        }
    }
    // Every plane is read, each chroma plane too.
    if (req->src)
        for (const void* plane : req->src->planes)
            if (!plane) {
                req->error = "the source picture has a null plane";
                return TOLV_ERROR;
            }
    if (tolv_frame* w = md->waiting) {
        // One access unit per call: the waiting one goes first, and a
        // picture would have to wait behind it.
        if (req->src) {
            req->error = picture_behind_waiting;
            return TOLV_ERROR;
        }
        return output_frame(md, md->threads[md->nb_busy - 1], w, req);
    }
    tolv_frame* f;
    if (req->src) {
        md->cur_req = req;
        f = la_enqueue(md, la_take_source_frame(md, req));
    } else {
        // Draining: nothing is touched once the lookahead is empty, except
        // that the dump's buffered pictures must reach the file now, while
        // a failure can still be reported.
        if (md->nb_la_frames == 0) {
            if (md->yuv_dump && fflush(md->yuv_dump) != 0) {
                enc_dump_failed(md, errno);
                req->error = md->failure;
                return TOLV_ERROR;
            }
            return 1;
        }
        md->cur_req = req;
        f = drain_one(md);
    }
    if (!f) {
        md->cur_req = nullptr;
        return 1;
    }

    if (is_reference(f)) f->state |= FSTATE_REF;
    else f->state &= ~uint32_t(FSTATE_REF);
    const tolv_frame* p = md->last_coded[0];
    enc_derive_ref_set(md, f);

    enc_attach_rec_picture(md, f);
    tolv_enc_thread* t = md->threads[md->nb_busy];
    md->nb_busy++;
    t->frame = f;
    // A frame left without references (an inconsistent GOP, or a GOP whose
    // references all precede the frame's IRAP picture) is coded as an I
    // frame rather than with empty reference lists.
    f->coded_kind = f->nb_refs == 0 ? 0 : f->kind;
    t->tool_flags[0] = t->tool_flags[1] = md->flags;
    if ((md->flags & ENC_DEBLOCK) && ((md->flags & ENC_DEBLOCK_ALL) || is_reference(f)))
        f->flags |= FRAME_DEBLOCK;
    else
        f->flags &= ~uint32_t(FRAME_DEBLOCK);

    enc_setup_frame_qp(t, f, rc_frame_qp(t, p));
    enc_setup_ref_lists(t, f);

    if (const char* failure = code_ctbs(t)) {
        md->failure = failure;
        md->cur_req = nullptr;
        req->error = failure;
        return TOLV_ERROR;
    }
    return output_frame(md, t, f, req);
}

}  // namespace TOLV_NS

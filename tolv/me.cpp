// Motion estimation: context set-up per encoder, CTB and PU, motion-vector
// costs from exp-Golomb code lengths, and the distortion of a vector or of a
// PU's whole motion against the reference planes.
#include "bitdepth.h"

#include "me.h"

#include <bit>

#include "check.h"
#include "enc.h"
#include "enc_geom.h"
#include "inter.h"
#include "kernel.h"
#include "pixel.h"

namespace TOLV_NS {

namespace {

// SAD over every row of the block.
int me_sad(const pixel* a, int a_stride, const pixel* b, int b_stride, int width, int height,
           int bit_depth) {
    return pixel_sad_block(a, a_stride, b, b_stride, width, height, 0, bit_depth);
}

// Length of d as a signed exp-Golomb code (H.265 9.3.3.5 with k = 0 applied
// to the mapped value 2|d| or 2|d| - 1).
inline int se_length(int32_t d) {
    if (d == 0) return 1;
    const uint32_t u = d > 0 ? uint32_t(2 * int64_t(d)) : uint32_t(-2 * int64_t(d) + 1);
    return 1 + 2 * (31 - std::countl_zero(u));
}

inline int16_t clip16(int v, int lo, int hi) { return int16_t(v < lo ? lo : v > hi ? hi : v); }

// A vector kept inside [min, max] of bounds (min x, min y, max x, max y).
inline tolv_mv clamp_mv(tolv_mv mv, const int16_t b[4]) {
    return tolv_mv{clip16(mv.x, b[0], b[2]), clip16(mv.y, b[1], b[3])};
}

inline const tolv_wp_weight* weight_of(const tolv_me_ref* r, int comp) {
    return r->wp && r->wp->comp[comp].weighted ? &r->wp->comp[comp] : nullptr;
}

// Component size of the PU.
inline void comp_size(const tolv_me_ctx* ctx, int comp, int* w, int* h) {
    *w = comp ? ctx->pu_width >> ctx->chroma_shift[0] : ctx->pu_width;
    *h = comp ? ctx->pu_height >> ctx->chroma_shift[1] : ctx->pu_height;
}

// Interpolates component comp of refs[slot] at mv into 14-bit intermediates
// (stride 64): quarter-sample luma, eighth-sample 4:2:0 chroma.
void me_interp_block(const tolv_me_ctx* ctx, int slot, int comp, tolv_mv mv, int16_t* out) {
    const int sx = comp ? ctx->chroma_shift[0] : 0, sy = comp ? ctx->chroma_shift[1] : 0;
    const int ix = mv.x >> (2 + sx), iy = mv.y >> (2 + sy);
    const int fx = mv.x & ((4 << sx) - 1), fy = mv.y & ((4 << sy) - 1);
    int w, h;
    comp_size(ctx, comp, &w, &h);
    const pixel* src = ctx->refs[slot].comp[comp] + int64_t(iy) * ctx->stride + ix;
    if (comp == 0)
        pixel_interp_luma_s16(src, ctx->stride, out, 64, w, h, fx, fy, ctx->bit_depth[0]);
    else
        pixel_interp_chroma_s16(src, ctx->stride, out, 64, w, h, fx, fy, ctx->bit_depth[1]);
}

// Uni-prediction of component comp from refs[0] into out (stride 64).
void me_predict_uni(const tolv_me_ctx* ctx, int comp, tolv_mv mv, pixel* out) {
    alignas(64) int16_t tmp[64 * 64];
    me_interp_block(ctx, 0, comp, mv, tmp);
    int w, h;
    comp_size(ctx, comp, &w, &h);
    const int bd = ctx->bit_depth[comp != 0];
    if (const tolv_wp_weight* wt = weight_of(&ctx->refs[0], comp))
        pixel_pred_uni_weighted(tmp, 64, out, 64, w, h, wt, bd);
    else
        pixel_pred_uni(tmp, 64, out, 64, w, h, bd);
}

// Bi-prediction of component comp from refs[0] at mv0 and refs[1] at mv1.
void me_predict_bi(const tolv_me_ctx* ctx, int comp, tolv_mv mv0, tolv_mv mv1, pixel* out) {
    alignas(64) int16_t tmp0[64 * 64];
    alignas(64) int16_t tmp1[64 * 64];
    me_interp_block(ctx, 0, comp, mv0, tmp0);
    me_interp_block(ctx, 1, comp, mv1, tmp1);
    int w, h;
    comp_size(ctx, comp, &w, &h);
    const int bd = ctx->bit_depth[comp != 0];
    const tolv_wp_weight* w0 = weight_of(&ctx->refs[0], comp);
    const tolv_wp_weight* w1 = weight_of(&ctx->refs[1], comp);
    if (w0 || w1) {
        static const tolv_wp_weight unweighted = {0, 0, 0, 0};
        // An unweighted side of a weighted pair takes weight 1 at denominator 0.
        tolv_wp_weight d0 = w0 ? *w0 : unweighted, d1 = w1 ? *w1 : unweighted;
        if (!w0) d0.weight = int16_t(1 << d1.log2_denom), d0.log2_denom = d1.log2_denom;
        if (!w1) d1.weight = int16_t(1 << d0.log2_denom);
        pixel_pred_bi_weighted(tmp0, tmp1, 64, out, 64, w, h, &d0, &d1, bd);
    } else {
        pixel_pred_bi(tmp0, tmp1, 64, out, 64, w, h, bd);
    }
}

int32_t comp_dist(const tolv_me_ctx* ctx, int comp, const pixel* pred) {
    int w, h;
    comp_size(ctx, comp, &w, &h);
    return ctx->dist[ctx->metric](ctx->src[comp], ctx->stride, pred, 64, w, h,
                                  ctx->bit_depth[comp != 0]);
}

// The luma block of refs[0] at mv on the fast path: whole- and half-sample
// positions in place from one stored plane, quarter positions as the rounded
// average of two (H.265-free approximation of the 8-tap filter). buf holds
// pu_width x pu_height samples; *stride receives the result's stride.
const pixel* me_get_subpel_ref(const tolv_me_ctx* ctx, tolv_mv mv, pixel* buf, int* stride) {
    const int xf = mv.x & 3, yf = mv.y & 3;
    const int64_t s = ctx->stride;
    const int64_t b = (mv.x >> 2) + int64_t(mv.y >> 2) * s;
    const pixel* const* p = ctx->refs[0].planes;
    const pixel *F = p[0] + b, *H = p[1] + b, *V = p[2] + b, *D = p[3] + b;
    if (!(xf & 1) && !(yf & 1)) {
        *stride = int(s);
        return xf ? (yf ? D : H) : (yf ? V : F);
    }
    const pixel *a, *c;
    switch (yf << 2 | xf) {
    case 0 << 2 | 1: a = F, c = H; break;
    case 0 << 2 | 3: a = H, c = F + 1; break;
    case 1 << 2 | 0: a = F, c = V; break;
    case 1 << 2 | 1: a = H, c = V; break;
    case 1 << 2 | 2: a = H, c = D; break;
    case 1 << 2 | 3: a = H, c = V + 1; break;
    case 2 << 2 | 1: a = V, c = D; break;
    case 2 << 2 | 3: a = D, c = V + 1; break;
    case 3 << 2 | 0: a = F + s, c = V; break;
    case 3 << 2 | 1: a = H + s, c = V; break;
    case 3 << 2 | 2: a = H + s, c = D; break;
    default: a = H + s, c = V + 1; break;
    }
    kt.avg[packed_class(ctx->luma_size)](buf, a, int(s), c, int(s), ctx->luma_size);
    *stride = ctx->pu_width;
    return buf;
}

}  // namespace

void me_setup_context(tolv_main_data* md, tolv_enc_thread* thread, tolv_me_ctx* ctx) {
    ctx->thr = thread;
    ctx->stride = md->stride;
    ctx->stage = &md->me_stage;
    ctx->bit_depth[0] = md->bit_depth[0];
    ctx->bit_depth[1] = md->bit_depth[1];
    ctx->chroma_shift[0] = md->chroma_shift[0];
    ctx->chroma_shift[1] = md->chroma_shift[1];
    ctx->dist[0] = me_sad;
    ctx->dist[1] = pixel_satd_block;
    ctx->best_cost = ME_NO_VECTOR;
}

void me_set_bounds(tolv_me_ctx* ctx, const int16_t bounds[4]) {
    for (int i = 0; i < 4; i++) ctx->bounds[i] = bounds[i];
    // Packed forms for a range test of both components in one 32-bit word.
    ctx->bounds_lo = (uint32_t(-int32_t(bounds[0])) & 0x7FFF) - (uint32_t(int32_t(bounds[1])) << 16);
    ctx->bounds_hi = (uint32_t(int32_t(bounds[2])) & 0x7FFF) + (uint32_t(int32_t(bounds[3])) << 16);
}

void me_setup_pu(tolv_enc_thread* thread, const tolv_cb* cb, int pu) {
    tolv_me_ctx* ctx = &thread->me_ctx;
    int size[2], off[2];
    enc_part_rect(size, off, cb->part_mode, pu, 1 << cb->log2_size);
    ctx->pu_x = int16_t(thread->ctb_px + cb->x + off[0]);
    ctx->pu_y = int16_t(thread->ctb_py + cb->y + off[1]);
    ctx->pu_width = int16_t(size[0]);
    ctx->pu_height = int16_t(size[1]);
    ctx->luma_offset = ctx->pu_y * ctx->stride + ctx->pu_x;
    ctx->chroma_offset = (ctx->pu_y >> 1) * ctx->stride + (ctx->pu_x >> 1);
    ctx->luma_size = kernel_pack_size(size[0], size[1]);
    const tolv_frame* f = thread->frame;
    ctx->src[0] = f->src_planes[0] + ctx->luma_offset;
    ctx->src[1] = f->src_planes[1] + ctx->chroma_offset;
    ctx->src[2] = f->src_planes[2] + ctx->chroma_offset;
    inter_get_neighbours(thread, cb, pu, &thread->nbrs);
}

void me_set_ref(tolv_me_ctx* ctx, const tolv_ref_entry* ref, int slot) {
    tolv_me_ref* r = &ctx->refs[slot];
    r->wp = ref->wp;
    for (int i = 0; i < 4; i++) r->planes[i] = ref->planes[i] + ctx->luma_offset;
    for (int i = 4; i < 6; i++) r->planes[i] = ref->planes[i] + ctx->chroma_offset;
    r->comp[0] = r->planes[0];
    r->comp[1] = r->planes[4];
    r->comp[2] = r->planes[5];
}

void me_set_predictor(tolv_me_ctx* ctx, tolv_mv pred, int list) { ctx->refs[list].pred = pred; }

int32_t me_mv_cost(const tolv_me_ctx* ctx, tolv_mv mv, int list) {
    const tolv_mv p = ctx->refs[list].pred;
    const int bits = se_length(int32_t(mv.x) - p.x) + se_length(int32_t(mv.y) - p.y);
    return int32_t((int64_t(ctx->lambda) * bits) >> 8);
}

int32_t me_luma_dist(tolv_me_ctx* ctx, tolv_mv mv) {
    if ((mv.x & 3) || (mv.y & 3) || weight_of(&ctx->refs[0], 0)) {
        alignas(64) pixel pred[64 * 64];
        me_predict_uni(ctx, 0, mv, pred);
        return comp_dist(ctx, 0, pred);
    }
    const pixel* ref = ctx->refs[0].comp[0] + (mv.x >> 2) + int64_t(mv.y >> 2) * ctx->stride;
    return ctx->dist[ctx->metric](ctx->src[0], ctx->stride, ref, ctx->stride, ctx->pu_width,
                                  ctx->pu_height, ctx->bit_depth[0]);
}

int32_t me_chroma_dist(tolv_me_ctx* ctx, tolv_mv mv, int comp) {
    alignas(64) pixel pred[64 * 64];
    me_predict_uni(ctx, comp, mv, pred);
    return comp_dist(ctx, comp, pred);
}

int32_t me_luma_dist_fast(tolv_me_ctx* ctx, tolv_mv mv) {
    tolv_enc_thread* t = ctx->thr;
    uint8_t* const top = t->scratch_top;
    const int64_t bytes = ((int64_t(ctx->pu_width) * ctx->pu_height + 63) & ~int64_t(63)) *
                          int64_t(sizeof(pixel));
    TOLV_ASSERT(top + bytes <= t->scratch + SCRATCH_BYTES);
    t->scratch_top = top + bytes;
    int stride;
    const pixel* ref = me_get_subpel_ref(ctx, mv, reinterpret_cast<pixel*>(top), &stride);
    const int d = kt.sad[packed_class(ctx->luma_size)](ctx->src[0], ctx->stride, ref, stride,
                                                       ctx->luma_size);
    t->scratch_top = top;
    return d;
}

int32_t me_pu_dist(tolv_enc_thread* thread, const tolv_pu_motion* motion) {
    tolv_me_ctx* ctx = &thread->me_ctx;
    // The candidate's prediction is that of its vectors clamped to the CTB's
    // motion-compensation bounds, and the clamped read stays inside the
    // padded planes.
    const tolv_mv mv0 = clamp_mv(motion->mv[0], thread->mc_bounds);
    const tolv_mv mv1 = clamp_mv(motion->mv[1], thread->mc_bounds);
    const int r0 = motion->ref_idx[0], r1 = motion->ref_idx[1];
    TOLV_ASSERT(r0 >= 0 || r1 >= 0);
    if (r0 >= 0 && r1 >= 0) {
        me_set_ref(ctx, &thread->ref_list[0][r0], 0);
        me_set_ref(ctx, &thread->ref_list[1][r1], 1);
        alignas(64) pixel pred[64 * 64];
        int32_t d = 0;
        for (int c = 0; c < (ctx->chroma ? 3 : 1); c++) {
            me_predict_bi(ctx, c, mv0, mv1, pred);
            d += comp_dist(ctx, c, pred);
        }
        return d;
    }
    const int l = r0 >= 0 ? 0 : 1;
    const tolv_mv mv = l ? mv1 : mv0;
    me_set_ref(ctx, &thread->ref_list[l][l ? r1 : r0], 0);
    if (thread->md->algo & ALGO_FAST_ME) return me_luma_dist_fast(ctx, mv);
    int32_t d = me_luma_dist(ctx, mv);
    if (ctx->chroma) d += me_chroma_dist(ctx, mv, 1) + me_chroma_dist(ctx, mv, 2);
    return d;
}

}  // namespace TOLV_NS

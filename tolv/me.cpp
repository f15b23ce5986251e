// Motion estimation: context set-up per encoder, CTB and PU, motion-vector
// costs from exp-Golomb code lengths, the distortion of a vector or of a PU's
// whole motion against the reference planes, and the three-stage motion
// search (full, half and quarter samples) with its exact stage patterns and
// the fast path of "algo" bit 10.
#include "bitdepth.h"

#include "me.h"

#include <algorithm>
#include <array>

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
    return pixel_block_sad(a, a_stride, b, b_stride, width, height, bit_depth);
}

int me_satd(const pixel* a, int a_stride, const pixel* b, int b_stride, int width, int height,
            int bit_depth) {
    return pixel_block_satd(a, a_stride, b, b_stride, width, height, bit_depth);
}

// Length of d as a signed exp-Golomb code (H.265 9.3.3.5 with k = 0 applied
// to the mapped value 2|d| or 2|d| - 1).
[[gnu::noinline, gnu::cold]] int se_length_slow(int32_t d) {
    const uint32_t u = d > 0 ? uint32_t(2 * int64_t(d)) : uint32_t(-2 * int64_t(d) + 1);
    return 1 + 2 * (31 ^ __builtin_clz(u));
}

// The lengths of the differences a search meets, |d| < 1024 quarter samples,
// from a table.
constexpr int SE_TABLE_HALF = 1024;
constexpr std::array<uint8_t, 2 * SE_TABLE_HALF> se_table = [] {
    std::array<uint8_t, 2 * SE_TABLE_HALF> t{};
    for (int i = 0; i < 2 * SE_TABLE_HALF; i++) {
        const int d = i - SE_TABLE_HALF;
        const uint32_t u = d > 0 ? uint32_t(2 * d) : uint32_t(1 - 2 * d);
        int n = 0;
        while (u >> (n + 1)) n++;
        t[size_t(i)] = uint8_t(1 + 2 * n);
    }
    return t;
}();

inline int se_length(int32_t d) {
    const uint32_t i = uint32_t(d + SE_TABLE_HALF);
    return i < uint32_t(2 * SE_TABLE_HALF) ? se_table[i] : se_length_slow(d);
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
    if (comp == 0 && !weight_of(&ctx->refs[0], 0) &&
        pixel_luma_uni_direct(out, 64, ctx->refs[0].comp[0] + int64_t(mv.y >> 2) * ctx->stride +
                                           (mv.x >> 2),
                              ctx->stride, ctx->pu_width, ctx->pu_height, mv.x & 3, mv.y & 3, tmp))
        return;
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
// average of two neighbouring stored positions (cheaper than the 8-tap
// filter, and close to it). *a and *c receive the two blocks to average
// (the same block twice where the position is stored), at ctx->stride.
void subpel_pair(const tolv_me_ctx* ctx, tolv_mv mv, const pixel** a, const pixel** c) {
    // By yf << 2 | xf: the stored planes (0 full, 1 horizontal, 2 vertical,
    // 3 diagonal half-sample) of the two blocks, bit 2 set where the first one
    // is a row lower and the second one a sample to the right.
    static constexpr uint8_t pair[16][2] = {
        {0, 0}, {0, 1}, {1, 1}, {1, 4},  // yf 0
        {0, 2}, {1, 2}, {1, 3}, {1, 6},  // yf 1
        {2, 2}, {2, 3}, {3, 3}, {3, 6},  // yf 2
        {4, 2}, {5, 2}, {5, 3}, {5, 6},  // yf 3
    };
    const int64_t s = ctx->stride;
    const int64_t b = (mv.x >> 2) + int64_t(mv.y >> 2) * s;
    const pixel* const* p = ctx->refs[0].planes;
    const uint8_t* e = pair[(mv.y & 3) << 2 | (mv.x & 3)];
    *a = p[e[0] & 3] + b + (e[0] & 4 ? s : 0);
    *c = p[e[1] & 3] + b + (e[1] >> 2);
}

// The stored plane sample block of half-grid position (px, py) (both even): the
// whole-sample plane or one of the three half-sample planes.
inline const pixel* hpel_block(const tolv_me_ctx* ctx, int px, int py) {
    return ctx->refs[0].planes[((px & 2) >> 1) + (py & 2)] + (px >> 2) +
           int64_t(py >> 2) * ctx->stride;
}

// Takes a block of pu_width x pu_height samples (a multiple of 64) from the
// per-thread scratch stack; the caller gives it back by restoring scratch_top.
pixel* take_block_scratch(tolv_me_ctx* ctx) {
    tolv_enc_thread* t = ctx->thr;
    uint8_t* const top = t->scratch_top;
    const int64_t bytes = ((int64_t(ctx->pu_width) * ctx->pu_height + 63) & ~int64_t(63)) *
                          int64_t(sizeof(pixel));
    TOLV_ASSERT(top + bytes <= t->scratch + SCRATCH_BYTES);
    t->scratch_top = top + bytes;
    return reinterpret_cast<pixel*>(top);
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
    ctx->dist[1] = me_satd;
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
    r->me_planes = uint8_t(ref->me_planes | 1);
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

namespace {

// The distortion of an interpolated luma block, out of line: its block on the
// stack would make every call of me_luma_dist pay for the frame.
[[gnu::noinline]] int32_t interpolated_luma_dist(tolv_me_ctx* ctx, tolv_mv mv) {
    alignas(64) pixel pred[64 * 64];
    me_predict_uni(ctx, 0, mv, pred);
    return comp_dist(ctx, 0, pred);
}

}  // namespace

int32_t me_luma_dist(tolv_me_ctx* ctx, tolv_mv mv) {
    const int phase = ((mv.x & 2) >> 1) + (mv.y & 2);
    if (((mv.x | mv.y) & 1) || !(ctx->refs[0].me_planes >> phase & 1) ||
        weight_of(&ctx->refs[0], 0))
        return interpolated_luma_dist(ctx, mv);
    // Whole- and half-sample positions read the reference's stored plane of
    // their phase where it holds the samples me_predict_uni would make.
    return ctx->dist[ctx->metric](ctx->src[0], ctx->stride, hpel_block(ctx, mv.x, mv.y),
                                  ctx->stride, ctx->pu_width, ctx->pu_height, ctx->bit_depth[0]);
}

int32_t me_chroma_dist(tolv_me_ctx* ctx, tolv_mv mv, int comp) {
    alignas(64) pixel pred[64 * 64];
    me_predict_uni(ctx, comp, mv, pred);
    return comp_dist(ctx, comp, pred);
}

int32_t me_luma_dist_fast(tolv_me_ctx* ctx, tolv_mv mv) {
    const tolv_sad_fn sad = kt.sad[packed_class(ctx->luma_size)];
    const pixel *a, *c;
    subpel_pair(ctx, mv, &a, &c);
    // a stored position is read in place and needs no scratch block
    if (a == c) return sad(ctx->src[0], ctx->stride, a, ctx->stride, ctx->luma_size);
    uint8_t* const top = ctx->thr->scratch_top;
    pixel* buf = take_block_scratch(ctx);
    kt.avg[packed_class(ctx->luma_size)](buf, a, ctx->stride, c, ctx->stride, ctx->luma_size);
    const int d = sad(ctx->src[0], ctx->stride, buf, ctx->pu_width, ctx->luma_size);
    ctx->thr->scratch_top = top;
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

// ---- The motion search ----

int32_t me_cost_at(tolv_mv mv, tolv_me_ctx* ctx) {
    int32_t c = me_mv_cost(ctx, mv, 0) + me_luma_dist(ctx, mv);
    if (ctx->chroma) c += me_chroma_dist(ctx, mv, 1) + me_chroma_dist(ctx, mv, 2);
    return c;
}

namespace {

struct mv_offset {
    int8_t x, y;
};

// Pattern offsets, in units of the stage's step.
const mv_offset cross_offsets[4] = {{0, -1}, {0, 1}, {-1, 0}, {1, 0}};
const mv_offset diagonal_offsets[4] = {{-1, 1}, {1, 1}, {-1, -1}, {1, -1}};
const mv_offset hexagon_offsets[6] = {{-2, 0}, {-1, 2}, {1, 2}, {2, 0}, {1, -2}, {-1, -2}};
const mv_offset square_offsets[8] = {{0, -1}, {0, 1},  {-1, 0}, {1, 0},
                                     {-1, -1}, {-1, 1}, {1, -1}, {1, 1}};

inline tolv_mv mv_add(tolv_mv a, int dx, int dy) {
    return tolv_mv{int16_t(a.x + dx), int16_t(a.y + dy)};
}

inline bool fast_me(const tolv_me_ctx* ctx) { return (ctx->thr->md->algo & ALGO_FAST_ME) != 0; }

inline void keep_if_better(tolv_me_ctx* ctx, tolv_mv mv, int32_t cost) {
    if (cost < ctx->best_cost) {
        ctx->best_cost = cost;
        ctx->refs[0].mv = mv;
    }
}

// Tries centre + (offset << scale) for each offset in order; a strictly lower
// cost becomes the best, so equal costs keep the earlier vector. The centre
// stays fixed for the pass.
void me_test_offsets(tolv_me_ctx* ctx, tolv_mv centre, const mv_offset* offsets, int n,
                     int scale) {
#if !TOLV_HBD
    // Whole- and half-sample candidates by SAD on luma alone, read in place:
    // their distortions four at a time through one kernel call, then the
    // costs in order as below.
    const int step = 1 << scale;
    if (scale >= 1 && !((centre.x | centre.y) & 1) && ctx->dist[ctx->metric] == me_sad &&
        !ctx->chroma && !weight_of(&ctx->refs[0], 0) &&
        (scale == 2 ? !((centre.x | centre.y) & 3) : ctx->refs[0].me_planes == 0xF)) {
        const tolv_sad_multi_fn sad4 = kt.sad4[packed_class(ctx->luma_size)];
        for (int i = 0; i < n; i += 4) {
            const int k = std::min(4, n - i);
            tolv_mv mv[4];
            const pixel* p[4];
            for (int j = 0; j < 4; j++) {
                const mv_offset o = offsets[i + std::min(j, k - 1)];
                mv[j] = mv_add(centre, o.x * step, o.y * step);
                p[j] = hpel_block(ctx, mv[j].x, mv[j].y);
            }
            int sad[4];
            sad4(sad, ctx->src[0], ctx->stride, p, ctx->stride, ctx->luma_size);
            for (int j = 0; j < k; j++) keep_if_better(ctx, mv[j], me_mv_cost(ctx, mv[j], 0) + sad[j]);
        }
        return;
    }
#endif
    for (int i = 0; i < n; i++) {
        const tolv_mv mv = mv_add(centre, offsets[i].x * (1 << scale), offsets[i].y * (1 << scale));
        keep_if_better(ctx, mv, me_cost_at(mv, ctx));
    }
}

// At most count passes of the offsets around the best; a pass that leaves
// the best unchanged ends the descent, and so does a new best outside the bounds.
void me_descend(tolv_me_ctx* ctx, const mv_offset* offsets, int n, int count, int scale) {
    for (int i = 0; i < count; i++) {
        const tolv_mv centre = ctx->refs[0].mv;
        me_test_offsets(ctx, centre, offsets, n, scale);
        if (ctx->refs[0].mv == centre || me_out_of_range(ctx, ctx->refs[0].mv)) break;
    }
}

// Largest block me_interp_pred produces: a 64x64 PU plus one row and column.
enum { ME_PRED_STRIDE = 66, ME_PRED_ROWS = 65 };

// The luma block of (pu_width + extra_w) x (pu_height + extra_h) samples of
// refs[0] at mv, finished (uni-prediction rounding) into out, stride 66.
// The interpolation kernel takes at most 64x64, so a 65-wide or 65-high
// block is made of up to four tiles.
void me_interp_pred(const tolv_me_ctx* ctx, pixel* out, tolv_mv mv, int extra_w, int extra_h) {
    alignas(64) int16_t tmp[ME_PRED_STRIDE * ME_PRED_ROWS];
    const int w = ctx->pu_width + extra_w, h = ctx->pu_height + extra_h;
    TOLV_ASSERT(w <= ME_PRED_STRIDE && h <= ME_PRED_ROWS);
    const int64_t s = ctx->stride;
    const pixel* src = ctx->refs[0].comp[0] + (mv.x >> 2) + int64_t(mv.y >> 2) * s;
    if (!weight_of(&ctx->refs[0], 0) &&
        pixel_luma_uni_direct(out, ME_PRED_STRIDE, src, int(s), w, h, mv.x & 3, mv.y & 3, tmp))
        return;
    for (int y0 = 0; y0 < h; y0 += 64)
        for (int x0 = 0; x0 < w; x0 += 64)
            pixel_interp_luma_s16(src + y0 * s + x0, int(s), tmp + y0 * ME_PRED_STRIDE + x0,
                                  ME_PRED_STRIDE, std::min(64, w - x0), std::min(64, h - y0),
                                  mv.x & 3, mv.y & 3, ctx->bit_depth[0]);
    if (const tolv_wp_weight* wt = weight_of(&ctx->refs[0], 0))
        pixel_pred_uni_weighted(tmp, ME_PRED_STRIDE, out, ME_PRED_STRIDE, w, h, wt,
                                ctx->bit_depth[0]);
    else
        pixel_pred_uni(tmp, ME_PRED_STRIDE, out, ME_PRED_STRIDE, w, h, ctx->bit_depth[0]);
}

// Candidate mv whose luma prediction is the block at pred (stride 66).
void me_test_pred(tolv_me_ctx* ctx, tolv_mv mv, const pixel* pred) {
    const int32_t d = ctx->dist[ctx->metric](ctx->src[0], ctx->stride, pred, ME_PRED_STRIDE,
                                             ctx->pu_width, ctx->pu_height, ctx->bit_depth[0]);
    keep_if_better(ctx, mv, me_mv_cost(ctx, mv, 0) + d);
}

// ---- The fast path ("algo" bit 10) ----

inline int32_t fpel_value(const tolv_me_ctx* ctx, int sad, int x, int y) {
    return sad + me_mv_cost(ctx, tolv_mv{int16_t(4 * x), int16_t(4 * y)}, 0);
}

// Index (0 the centre, else 1 + i) of the minimum of value x mult + index:
// equal values go to the lower index, the centre first.
int pick_min(int32_t centre, const int32_t* values, int n, int mult) {
    int64_t best = int64_t(centre) * mult;
    int win = 0;
    for (int i = 0; i < n; i++) {
        const int64_t key = int64_t(values[i]) * mult + i + 1;
        if (key < best) best = key, win = i + 1;
    }
    return win;
}

// Hexagon search on the full-sample plane from the best vector (on the
// full-sample grid), then a square around its last centre. Luma SAD through
// the three- and four-reference kernels, plus the MV cost.
void me_fast_fpel_search(tolv_me_ctx* ctx) {
    // Direction table: entry d is the step of hexagon point d (1..6), with
    // the wrap-around entries 0 and 7; a move in direction d measures the
    // three new points next_point[d] .. next_point[d] + 2.
    static const int8_t dir_step[8][2] = {{-1, -2}, {-2, 0}, {-1, 2}, {1, 2},
                                          {2, 0},   {1, -2}, {-1, -2}, {-2, 0}};
    static const int8_t next_point[8] = {5, 0, 1, 2, 3, 4, 5, 0};
    const int64_t s = ctx->stride;
    const pixel* const ref = ctx->refs[0].planes[0];
    const pixel* const src = ctx->src[0];
    const tolv_packed_size size = ctx->luma_size;
    const int cls = packed_class(size);
    auto at = [&](int x, int y) { return ref + int64_t(y) * s + x; };

    int x = ctx->refs[0].mv.x >> 2, y = ctx->refs[0].mv.y >> 2;
    int32_t value = ctx->best_cost;
    int sad[8];
    int32_t v[8];
    const pixel* p[4];

    // First step: the six hexagon points.
    for (int k = 0; k < 2; k++) {
        for (int j = 0; j < 3; j++)
            p[j] = at(x + dir_step[1 + 3 * k + j][0], y + dir_step[1 + 3 * k + j][1]);
        kt.sad3[cls](sad + 3 * k, src, int(s), p, int(s), size);
    }
    for (int n = 0; n < 6; n++)
        v[n] = fpel_value(ctx, sad[n], x + dir_step[n + 1][0], y + dir_step[n + 1][1]);
    int win = pick_min(value, v, 6, 8);
    if (win) {
        x += dir_step[win][0];
        y += dir_step[win][1];
        value = v[win - 1];
        int dir = win;
        for (int step = 0; step < 15; step++) {
            if (me_out_of_range(ctx, tolv_mv{int16_t(4 * x), int16_t(4 * y)})) break;
            const int first = next_point[dir];
            for (int j = 0; j < 3; j++)
                p[j] = at(x + dir_step[first + j][0], y + dir_step[first + j][1]);
            kt.sad3[cls](sad, src, int(s), p, int(s), size);
            for (int j = 0; j < 3; j++)
                v[j] = fpel_value(ctx, sad[j], x + dir_step[first + j][0],
                                  y + dir_step[first + j][1]);
            const int j = pick_min(value, v, 3, 8);
            if (!j) break;
            dir = first + j - 1;
            x += dir_step[dir][0];
            y += dir_step[dir][1];
            value = v[j - 1];
        }
    }

    // Final square around the centre, which may lie one step outside the bounds.
    for (int k = 0; k < 2; k++) {
        for (int j = 0; j < 4; j++)
            p[j] = at(x + square_offsets[4 * k + j].x, y + square_offsets[4 * k + j].y);
        kt.sad4[cls](sad + 4 * k, src, int(s), p, int(s), size);
    }
    for (int n = 0; n < 8; n++)
        v[n] = fpel_value(ctx, sad[n], x + square_offsets[n].x, y + square_offsets[n].y);
    win = pick_min(value, v, 8, 16);
    if (win) {
        x += square_offsets[win - 1].x;
        y += square_offsets[win - 1].y;
        value = v[win - 1];
    }
    ctx->best_cost = value;
    ctx->refs[0].mv = tolv_mv{int16_t(4 * x), int16_t(4 * y)};
}

// One four-point pass around (*x, *y) with value *value on the half grid:
// the four blocks in place through one four-reference SAD. Moves the centre
// to the winner.
void fast_hpel_pass(tolv_me_ctx* ctx, const mv_offset* offsets, int* x, int* y, int32_t* value) {
    const pixel* p[4];
    int sad[4];
    int32_t v[4];
    for (int j = 0; j < 4; j++) p[j] = hpel_block(ctx, *x + 2 * offsets[j].x, *y + 2 * offsets[j].y);
    kt.sad4[packed_class(ctx->luma_size)](sad, ctx->src[0], ctx->stride, p, ctx->stride,
                                          ctx->luma_size);
    for (int j = 0; j < 4; j++) {
        const tolv_mv mv{int16_t(*x + 2 * offsets[j].x), int16_t(*y + 2 * offsets[j].y)};
        v[j] = sad[j] + me_mv_cost(ctx, mv, 0);
    }
    if (const int win = pick_min(*value, v, 4, 8)) {
        *x += 2 * offsets[win - 1].x;
        *y += 2 * offsets[win - 1].y;
        *value = v[win - 1];
    }
}

// Two four-point passes on the stored half-sample planes: diagonal, then
// cross. The vector the stage started with comes back when it stays cheaper.
void me_fast_hpel_refine(tolv_me_ctx* ctx) {
    const tolv_mv start = ctx->refs[0].mv;
    const int32_t start_cost = ctx->best_cost;
    int x = start.x & ~1, y = start.y & ~1;
    int32_t value = start_cost;
    if ((start.x | start.y) & 1) {
        const int sad = kt.sad[packed_class(ctx->luma_size)](
            ctx->src[0], ctx->stride, hpel_block(ctx, x, y), ctx->stride, ctx->luma_size);
        value = sad + me_mv_cost(ctx, tolv_mv{int16_t(x), int16_t(y)}, 0);
    }
    fast_hpel_pass(ctx, diagonal_offsets, &x, &y, &value);
    fast_hpel_pass(ctx, cross_offsets, &x, &y, &value);
    ctx->best_cost = value;
    ctx->refs[0].mv = tolv_mv{int16_t(x), int16_t(y)};
    if (start_cost < ctx->best_cost) {
        ctx->best_cost = start_cost;
        ctx->refs[0].mv = start;
    }
}

// One four-point pass of quarter-sample offsets, the four candidates of
// subpel_pair measured through one SAD against averaged references.
void fast_qpel_pass(tolv_me_ctx* ctx, const mv_offset* offsets, tolv_mv* centre, int32_t* value) {
    const pixel *a[4], *b[4];
    int sad[4];
    int32_t v[4];
    for (int j = 0; j < 4; j++) subpel_pair(ctx, mv_add(*centre, offsets[j].x, offsets[j].y), &a[j], &b[j]);
    kt.sad4_avg[packed_class(ctx->luma_size)](sad, ctx->src[0], ctx->stride, a, b, ctx->stride,
                                              ctx->luma_size);
    for (int j = 0; j < 4; j++)
        v[j] = sad[j] + me_mv_cost(ctx, mv_add(*centre, offsets[j].x, offsets[j].y), 0);
    if (const int win = pick_min(*value, v, 4, 8)) {
        *centre = mv_add(*centre, offsets[win - 1].x, offsets[win - 1].y);
        *value = v[win - 1];
    }
}

// Two four-point passes at quarter-sample offsets: diagonal, then cross.
void me_fast_qpel_refine(tolv_me_ctx* ctx) {
    tolv_mv centre = ctx->refs[0].mv;
    int32_t value = ctx->best_cost;
    fast_qpel_pass(ctx, diagonal_offsets, &centre, &value);
    fast_qpel_pass(ctx, cross_offsets, &centre, &value);
    ctx->refs[0].mv = centre;
    ctx->best_cost = value;
}

// Metric and chroma of a stage; a change re-costs the best vector with them.
void me_enter_stage(tolv_me_ctx* ctx, uint8_t code) {
    if (code == ctx->chroma + 2 * ctx->metric) return;
    ctx->metric = uint8_t(code >> 1);
    ctx->chroma = uint8_t(code & 1);
    ctx->best_cost = me_cost_at(ctx->refs[0].mv, ctx);
}

}  // namespace

// ---- The stage patterns ----

void me_search_dia(int count, int scale, tolv_me_ctx* ctx) {
    me_descend(ctx, cross_offsets, 4, count, scale);
}

void me_search_xdia(int, int scale, tolv_me_ctx* ctx) {
    me_test_offsets(ctx, ctx->refs[0].mv, diagonal_offsets, 4, scale);
    me_test_offsets(ctx, ctx->refs[0].mv, cross_offsets, 4, scale);
}

void me_search_hex(int count, int scale, tolv_me_ctx* ctx) {
    me_descend(ctx, hexagon_offsets, 6, count, scale);
    me_test_offsets(ctx, ctx->refs[0].mv, square_offsets, 8, scale);
}

void me_search_square(int, int scale, tolv_me_ctx* ctx) {
    TOLV_ASSERT(scale == 0 || scale == 1);
    const tolv_mv best = ctx->refs[0].mv;
    const tolv_mv c = scale == 0 ? tolv_mv{int16_t(best.x & ~1), int16_t(best.y & ~1)}
                                 : tolv_mv{me_round_to_fpel(best.x), me_round_to_fpel(best.y)};
    if (!(c == best)) keep_if_better(ctx, c, me_cost_at(c, ctx));
    // Where the stored half-sample planes serve every candidate, they are read in place.
    if (scale == 0 || ctx->chroma ||
        (ctx->refs[0].me_planes == 0xF && !weight_of(&ctx->refs[0], 0))) {
        me_test_offsets(ctx, c, square_offsets, 8, scale);
        return;
    }
    // Half-sample steps around a full-sample centre: the eight candidates
    // come, in the order of square_offsets, from three interpolated blocks
    // one sample larger than the PU (rows and columns one sample apart).
    alignas(64) pixel v[ME_PRED_STRIDE * ME_PRED_ROWS];   // c + (0, -2), one extra row
    alignas(64) pixel h[ME_PRED_STRIDE * ME_PRED_ROWS];   // c + (-2, 0), one extra column
    alignas(64) pixel d[ME_PRED_STRIDE * ME_PRED_ROWS];   // c + (-2, -2), both
    me_interp_pred(ctx, v, mv_add(c, 0, -2), 0, 1);
    me_interp_pred(ctx, h, mv_add(c, -2, 0), 1, 0);
    me_interp_pred(ctx, d, mv_add(c, -2, -2), 1, 1);
    const int row = ME_PRED_STRIDE;
    me_test_pred(ctx, mv_add(c, 0, -2), v);
    me_test_pred(ctx, mv_add(c, 0, 2), v + row);
    me_test_pred(ctx, mv_add(c, -2, 0), h);
    me_test_pred(ctx, mv_add(c, 2, 0), h + 1);
    me_test_pred(ctx, mv_add(c, -2, -2), d);
    me_test_pred(ctx, mv_add(c, -2, 2), d + row);
    me_test_pred(ctx, mv_add(c, 2, -2), d + 1);
    me_test_pred(ctx, mv_add(c, 2, 2), d + row + 1);
}

// ---- The driver and the choices around it ----

void me_search(tolv_me_ctx* ctx, tolv_mv start) {
    const tolv_me_stage* st = ctx->stage;
    const bool fast = fast_me(ctx);
    ctx->metric = uint8_t(st->code[0] >> 1);
    ctx->chroma = uint8_t(st->code[0] & 1);

    // A start the caller has costed keeps its cost; a clipped one is costed afresh.
    const tolv_mv clipped = clamp_mv(start, ctx->bounds);
    if (!(clipped == ctx->refs[0].mv)) {
        ctx->best_cost = ME_NO_VECTOR;
        keep_if_better(ctx, clipped, me_cost_at(clipped, ctx));
    }
    const tolv_mv saved_mv = ctx->refs[0].mv;
    const int32_t saved_cost = ctx->best_cost;

    // The full-sample stage starts from the nearest full-sample vector,
    // costed and kept whether dearer or not, and the zero vector.
    const tolv_mv rounded{me_round_to_fpel(saved_mv.x), me_round_to_fpel(saved_mv.y)};
    ctx->refs[0].mv = rounded;
    ctx->best_cost = me_cost_at(rounded, ctx);
    const tolv_mv zero{0, 0};
    if (!(rounded == zero)) keep_if_better(ctx, zero, me_cost_at(zero, ctx));

    if (fast)
        me_fast_fpel_search(ctx);
    else
        st->search[0](st->count[0], 2, ctx);
    if (saved_cost < ctx->best_cost) {
        ctx->best_cost = saved_cost;
        ctx->refs[0].mv = saved_mv;
    }

    me_enter_stage(ctx, st->code[1]);
    if (fast)
        me_fast_hpel_refine(ctx);
    else
        st->search[1](st->count[1], 1, ctx);

    me_enter_stage(ctx, st->code[2]);
    if (fast)
        me_fast_qpel_refine(ctx);
    else
        st->search[2](st->count[2], 0, ctx);
}

int me_pick_mvp_by_dist(const tolv_mv amvp[2], tolv_me_ctx* ctx, int metric, int32_t* dist) {
    ctx->metric = uint8_t(metric);
    const bool fast = fast_me(ctx);
    int32_t d[2];
    for (int i = 0; i < 2; i++) {
        const tolv_mv mv = clamp_mv(amvp[i], ctx->bounds);
        d[i] = fast ? me_luma_dist_fast(ctx, mv) : me_luma_dist(ctx, mv);
    }
    const int idx = d[1] < d[0];
    *dist = d[idx];
    return idx;
}

int me_pick_mvp_by_cost(const tolv_mv amvp[2], const uint16_t flag_cost[2], tolv_me_ctx* ctx) {
    const tolv_mv mv = ctx->refs[0].mv;
    const int32_t base = ctx->best_cost - me_mv_cost(ctx, mv, 0);
    int32_t c[2];
    for (int i = 0; i < 2; i++) {
        ctx->refs[0].pred = amvp[i];
        c[i] = me_mv_cost(ctx, mv, 0) + flag_cost[i];
    }
    const int idx = c[1] < c[0];
    // The chosen predictor stays the one MV costs of list 0 are measured against.
    ctx->refs[0].pred = amvp[idx];
    ctx->best_cost = base + c[idx];
    return idx;
}

int32_t me_bi_cost(tolv_mv mv0, tolv_mv mv1, tolv_me_ctx* ctx) {
    int32_t cost = me_mv_cost(ctx, mv0, 0) + me_mv_cost(ctx, mv1, 1);
    // As for merge candidates the prediction is that of the vectors clamped to
    // the CTB's motion-compensation bounds: the HM-style search settles up
    // to 7 samples beyond the picture plus a CTB, where an unclamped
    // interpolation would read past the padded planes.
    const tolv_mv c0 = clamp_mv(mv0, ctx->thr->mc_bounds), c1 = clamp_mv(mv1, ctx->thr->mc_bounds);
    alignas(64) pixel pred[64 * 64];
    for (int c = 0; c < (ctx->chroma ? 3 : 1); c++) {
        me_predict_bi(ctx, c, c0, c1, pred);
        cost += comp_dist(ctx, c, pred);
    }
    return cost;
}

}  // namespace TOLV_NS

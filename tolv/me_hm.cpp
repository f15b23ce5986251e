// HM-style motion estimation: set-up (plane copies of B pictures), window
// and clipping, MV costs, the integer test-zone search and the half- and
// quarter-sample refinements.
#include "bitdepth.h"

#include "me_hm.h"

#include <bit>
#include <climits>
#include <cmath>
#include <cstring>

#include "enc.h"
#include "me.h"
#include "pixel.h"

namespace TOLV_NS {

namespace {

// Clamps to the int16_t range, e.g. 40000 becomes 32767, so quarter-sample sums and window corners
// stay storable in 16-bit vectors.
inline int16_t sat16(int64_t v) {
    return int16_t(v < INT16_MIN ? INT16_MIN : v > INT16_MAX ? INT16_MAX : v);
}

// Length of d as a signed exp-Golomb code: 1 for 0, else 1 + 2 floor(log2 u)
// with u = 2d (d > 0) or -2d + 1 (d < 0).
inline int se_length(int64_t d) {
    // For d = 3, u = 6 and floor(log2 6) = 2, so the length is 5. For d = -1, u = 3, so the length
    // is 3.
    if (d == 0) return 1;
    const uint64_t u = d > 0 ? uint64_t(2 * d) : uint64_t(-2 * d + 1);
    // u is never zero here, so countl_zero is below 64.
    return 1 + 2 * (63 - std::countl_zero(u));
}

// bounds is {x0, y0, x1, y1}, inclusive, in full samples. A coordinate equal to the centre's is
// not checked, so a horizontal move is judged by x alone.
inline bool in_window(const tolv_me_ctx* ctx, int cx, int cy, int x, int y) {
    const int16_t* b = ctx->bounds;
    if (x != cx && (x < b[0] || x > b[2])) return false;
    if (y != cy && (y < b[1] || y > b[3])) return false;
    return true;
}

// Measures the full-sample vector (x, y): SAD of the PU against the reference
// (dist[0], the SAD over every row) plus the MV cost; keeps it when strictly
// cheaper.
void tz_test_point(tolv_me_ctx* ctx, int x, int y, int dir, int dist) {
    tolv_hm_me_ctx* hm = &ctx->hm;
    // The source advances by hm->src_stride and the reference by ctx->stride. hm_setup sets both
    // from md->stride.
    const pixel* src = ctx->src[0] + int64_t(ctx->pu_y) * hm->src_stride + ctx->pu_x;
    const pixel* ref = ctx->refs[0].comp[0] + int64_t(ctx->pu_y + y) * ctx->stride + ctx->pu_x + x;
    // Shift 2 scales the full-sample vector to quarter units before it is compared with pred.
    const int32_t cost = ctx->dist[0](src, hm->src_stride, ref, ctx->stride, ctx->pu_width,
                                      ctx->pu_height, ctx->bit_depth[0]) +
                         hm_mv_cost(x, y, ctx->refs[0].pred, hm->lambda_me, 2);
    // The strict comparison keeps the earliest tested point on equal costs.
    if (cost < ctx->best_cost) {
        ctx->refs[0].hm_mv[0] = int16_t(x);
        ctx->refs[0].hm_mv[1] = int16_t(y);
        ctx->best_cost = cost;
        hm->best_direction = int16_t(dir);
        hm->best_distance = int16_t(dist);
        // Resetting idle_count tells the expanding loop in hm_tz_search that this diamond found
        // something.
        hm->idle_count = 0;
    }
}

// A point of a pattern around (cx, cy), skipped when a coordinate in which
// it moves lies outside the window.
inline void tz_pattern_point(tolv_me_ctx* ctx, int cx, int cy, int x, int y, int dir, int dist) {
    if (in_window(ctx, cx, cy, x, y)) tz_test_point(ctx, x, y, dir, dist);
}

void tz_diamond(tolv_me_ctx* ctx, int x, int y, int d) {
    // Counted before the points are tested. Any improvement resets it, so it reaches 3 only after
    // three diamonds in a row find nothing.
    ctx->hm.idle_count++;
    // Four points: up, left, right and down carry directions 2, 4, 5 and 7 at distance 1.
    if (d == 1) {
        tz_pattern_point(ctx, x, y, x, y - 1, 2, 1);
        tz_pattern_point(ctx, x, y, x - 1, y, 4, 1);
        tz_pattern_point(ctx, x, y, x + 1, y, 5, 1);
        tz_pattern_point(ctx, x, y, x, y + 1, 7, 1);
    } else if (d <= 8) {
        // The diagonals sit at half distance and are recorded with distance h. For d = 4 they are
        // (±2, ±2) with distance 2.
        const int h = d / 2;
        tz_pattern_point(ctx, x, y, x, y - d, 2, d);
        tz_pattern_point(ctx, x, y, x - h, y - h, 1, h);
        tz_pattern_point(ctx, x, y, x + h, y - h, 3, h);
        tz_pattern_point(ctx, x, y, x - d, y, 4, d);
        tz_pattern_point(ctx, x, y, x + d, y, 5, d);
        tz_pattern_point(ctx, x, y, x - h, y + h, 6, h);
        tz_pattern_point(ctx, x, y, x + h, y + h, 8, h);
        tz_pattern_point(ctx, x, y, x, y + d, 7, d);
    } else {
        // Four axis points plus twelve points on the diamond's edges, all with direction 0, so no
        // two-point search follows them. For d = 16, q = 4, the edge points are (±4, ±12), (±8,
        // ±8) and (±12, ±4).
        const int q = d / 4;
        tz_pattern_point(ctx, x, y, x, y - d, 0, d);
        tz_pattern_point(ctx, x, y, x - d, y, 0, d);
        tz_pattern_point(ctx, x, y, x + d, y, 0, d);
        tz_pattern_point(ctx, x, y, x, y + d, 0, d);
        for (int i = 1; i <= 3; i++) {
            const int e = d - i * q;
            tz_pattern_point(ctx, x, y, x - i * q, y - e, 0, d);
            tz_pattern_point(ctx, x, y, x + i * q, y - e, 0, d);
            tz_pattern_point(ctx, x, y, x - i * q, y + e, 0, d);
            tz_pattern_point(ctx, x, y, x + i * q, y + e, 0, d);
        }
    }
}

// Two points around the best vector, on the side of the last improvement.
void tz_two_point(tolv_me_ctx* ctx) {
    static const int8_t offsets[9][4] = {
        {0, 0, 0, 0},   {-1, 0, 0, -1}, {-1, -1, 1, -1}, {0, -1, 1, 0}, {-1, 1, -1, -1},
        {1, -1, 1, 1},  {-1, 0, 0, 1},  {-1, 1, 1, 1},   {1, 0, 0, 1},
    };
    const int dir = ctx->hm.best_direction;
    // Direction 0 comes from the start, the raster and the wide diamonds. It gives no side to
    // search, so nothing is tested.
    if (dir <= 0 || dir > 8) return;
    const int x = ctx->refs[0].hm_mv[0], y = ctx->refs[0].hm_mv[1];
    const int8_t* o = offsets[dir];
    // An improvement here records distance 2, which makes the star loop in hm_tz_search run
    // another round around the new vector.
    tz_pattern_point(ctx, x, y, x + o[0], y + o[1], 0, 2);
    tz_pattern_point(ctx, x, y, x + o[2], y + o[3], 0, 2);
}

// The 3 x 3 blocks around the best vector plus *off at step s (quarter
// samples), each predicted at its vector clipped with margin 4. Block
// 3j + i at grid + (3j + i) * 64 * 64, stride 64.
void interp_grid(tolv_enc_thread* t, const tolv_cb* cb, pixel* grid, const int off[2], int s) {
    tolv_me_ctx* ctx = &t->me_ctx;
    // Sized 64 x 64, the largest PU these blocks hold.
    alignas(64) int16_t tmp[64 * 64];
    const int w = ctx->pu_width, h = ctx->pu_height, bd = ctx->bit_depth[0];
    for (int j = 0; j < 3; j++)
        for (int i = 0; i < 3; i++) {
            // In quarter samples, i and j in 0..2 give offsets -s, 0 and +s. With s = 2 and off
            // (0, 0), block 0 lies at (-2, -2) and block 4 at the centre.
            int16_t v[2] = {sat16(int64_t(ctx->refs[0].hm_mv[0]) + off[0] + s * (i - 1)),
                            sat16(int64_t(ctx->refs[0].hm_mv[1]) + off[1] + s * (j - 1))};
            // Clipping can move several neighbouring blocks onto the same vector.
            hm_clip_mv(t, cb, v, 4);
            // >> 2 floors, and & 3 keeps the fraction, including for negatives. For -3, the
            // integer part is -1 and the fraction is 1.
            const pixel* src = ctx->refs[0].comp[0] + int64_t(ctx->pu_y + (v[1] >> 2)) * ctx->stride +
                               ctx->pu_x + (v[0] >> 2);
            pixel* out = grid + (3 * j + i) * 64 * 64;
            // A nonzero return means the block is already written, so the two-step interpolation
            // is skipped.
            if (pixel_luma_uni_direct(out, 64, src, ctx->stride, w, h, v[0] & 3, v[1] & 3, tmp))
                continue;
            pixel_interp_luma_s16(src, ctx->stride, tmp, 64, w, h, v[0] & 3, v[1] & 3, bd);
            pixel_pred_uni(tmp, 64, out, 64, w, h, bd);
        }
}

// The cheapest of the nine points of the step's table (the first on equal
// costs), measured by dist[metric] (SATD or SAD); *off moves to it. Returns
// its cost.
int32_t subpel_refine(tolv_me_ctx* ctx, const pixel* grid, int off[2], int s) {
    static const int8_t half[9][2] = {{0, 0},  {0, -1}, {0, 1},  {-1, 0}, {1, 0},
                                      {-1, -1}, {1, -1}, {-1, 1}, {1, 1}};
    static const int8_t quarter[9][2] = {{0, 0},  {0, -1}, {0, 1},  {-1, -1}, {1, -1},
                                         {-1, 0}, {1, 0},  {-1, 1}, {1, 1}};
    // Both tables hold the same nine offsets but in different orders, and the order decides ties.
    const int8_t(*table)[2] = s == 2 ? half : quarter;
    const tolv_hm_me_ctx* hm = &ctx->hm;
    const pixel* src = ctx->src[0] + int64_t(ctx->pu_y) * hm->src_stride + ctx->pu_x;
    const int w = ctx->pu_width, h = ctx->pu_height, bd = ctx->bit_depth[0];
    int32_t best = INT32_MAX;
    int win = 0;
    for (int k = 0; k < 9; k++) {
        const int px = table[k][0], py = table[k][1];
        // Block index 3(py + 1) + (px + 1) matches interp_grid's 3j + i. For example, (1, -1) is
        // block 2.
        const pixel* blk = grid + (3 * (py + 1) + (px + 1)) * 64 * 64;
        // Index 1 is used when metric is nonzero. hm_setup sets metric to 1.
        const int32_t d = ctx->dist[ctx->metric != 0](src, hm->src_stride, blk, 64, w, h, bd);
        // Shift 0, because the vector is already in quarter samples.
        const int32_t c = d + hm_mv_cost(ctx->refs[0].hm_mv[0] + off[0] + s * px,
                                         ctx->refs[0].hm_mv[1] + off[1] + s * py,
                                         ctx->refs[0].pred, hm->lambda_me, 0);
        // A strict comparison, so (0, 0), listed first, is kept when another point only ties it.
        if (c < best) {
            best = c;
            win = k;
        }
    }
    off[0] += s * table[win][0];
    off[1] += s * table[win][1];
    // Replaces the integer search's best_cost even when this cost is higher.
    ctx->best_cost = best;
    return best;
}

int32_t subpel_search(tolv_enc_thread* t, const tolv_cb* cb, int off[2]) {
    tolv_me_ctx* ctx = &t->me_ctx;
    alignas(64) pixel grid[9 * 64 * 64];
    // Half-sample refinement moves off by 0 or ±2 per axis, then quarter-sample refinement by 0 or
    // ±1 more. The result is within -3..3.
    off[0] = off[1] = 0;
    interp_grid(t, cb, grid, off, 2);
    subpel_refine(ctx, grid, off, 2);
    // The grid is rebuilt around the half-sample winner at step 1.
    interp_grid(t, cb, grid, off, 1);
    return subpel_refine(ctx, grid, off, 1);
}

// Copies of the source and of every active reference's padded luma plane,
// once per B frame.
void refresh_plane_copies(tolv_enc_thread* t) {
    tolv_main_data* md = t->md;
    const tolv_frame* f = t->frame;
    // Keyed by frame order, so the copies are made at most once for each order value.
    if (md->hm_me_order == f->order) return;
    md->hm_me_order = f->order;
    const int64_t stride = md->stride, hc = md->coded_height;
    memcpy(md->hm_me_planes[HM_ME_SRC_PLANE], f->src_planes[0], size_t(hc * stride) * sizeof(pixel));
    // At most 16 references per list, at index l * 16 + i, the same place hm_setup reads them
    // from.
    for (int l = 0; l < 2; l++)
        for (int i = 0; i < t->nb_refs[l] && i < 16; i++)
            memcpy(md->hm_me_planes[l * 16 + i],
                   t->ref_list[l][i].planes[0] - HM_ME_PAD * stride - HM_ME_PAD,
                   size_t((hc + 2 * HM_ME_PAD) * stride) * sizeof(pixel));
}

}  // namespace

int32_t hm_lambda_me(double lambda) {
    // Q16 fixed point, with a negative lambda read as 0. Lambda 4 gives 2 × 65536 = 131072.
    const double v = std::floor(std::sqrt(lambda > 0.0 ? lambda : 0.0) * 65536.0);
    return v >= double(INT32_MAX) ? INT32_MAX : int32_t(v);
}

void hm_setup(tolv_enc_thread* t, const tolv_cb* cb, int list, int ref_idx, tolv_wp_params* wp) {
    (void)cb;
    tolv_me_ctx* ctx = &t->me_ctx;
    tolv_main_data* md = t->md;
    ctx->chroma = 0;
    ctx->metric = 1;
    ctx->hm.range = HM_ME_RANGE;
    wp->comp[0].weighted = 0;
    ctx->refs[0].wp = wp;
    ctx->refs[1].wp = wp;
    ctx->hm.lambda_me = hm_lambda_me(t->lambda);
    ctx->stride = md->stride;
    ctx->hm.src_stride = md->stride;
    // Kind 2 reads the plane copies. Any other kind reads the frame and reference planes directly.
    if (t->frame->coded_kind == 2) {
        refresh_plane_copies(t);
        ctx->src[0] = md->hm_me_planes[HM_ME_SRC_PLANE];
        // Steps past the padding so the pointer marks the plane's sample (0, 0).
        ctx->refs[0].comp[0] = md->hm_me_planes[list * 16 + ref_idx] + HM_ME_PAD * int64_t(md->stride) + HM_ME_PAD;
    } else {
        ctx->src[0] = t->frame->src_planes[0];
        ctx->refs[0].comp[0] = t->ref_list[list][ref_idx].planes[0];
    }
}

void hm_clip_mv(const tolv_enc_thread* t, const tolv_cb* cb, int16_t mv[2], int margin) {
    const tolv_main_data* md = t->md;
    const int64_t s = md->ctb_size;
    const int64_t pos[2] = {int64_t(t->ctb_px) + cb->x, int64_t(t->ctb_py) + cb->y};
    const int64_t size[2] = {md->src_width, md->src_height};
    for (int c = 0; c < 2; c++) {
        int64_t v = mv[c];
        // For ctb_size 64, pos 128, margin 7 and width 1920: lo = -(64 + 7 + 128) × 4 = -796 and
        // hi = (1920 + 7 - 128) × 4 = 7196.
        const int64_t lo = -(s + margin + pos[c]) * 4, hi = (size[c] + margin - pos[c]) * 4;
        if (v < lo) v = lo;
        if (v > hi) v = hi;
        mv[c] = sat16(v);
    }
}

void hm_set_search_window(tolv_enc_thread* t, const tolv_cb* cb, const int16_t centre[2], int range) {
    int16_t lo[2], hi[2];
    for (int c = 0; c < 2; c++) {
        // The factor 4 converts the full-sample range to quarter samples.
        lo[c] = sat16(int64_t(centre[c]) - 4 * int64_t(range));
        hi[c] = sat16(int64_t(centre[c]) + 4 * int64_t(range));
    }
    // Each corner is clipped on its own, before conversion.
    hm_clip_mv(t, cb, lo, 7);
    hm_clip_mv(t, cb, hi, 7);
    int16_t* b = t->me_ctx.bounds;
    // The shift floors, so -796 becomes -199.
    b[0] = int16_t(lo[0] >> 2);
    b[1] = int16_t(lo[1] >> 2);
    b[2] = int16_t(hi[0] >> 2);
    b[3] = int16_t(hi[1] >> 2);
}

int32_t hm_mv_cost(int x, int y, tolv_mv pred, int32_t lambda_me, int shift) {
    const int64_t dx = int64_t(x) * (int64_t(1) << shift) - pred.x;
    const int64_t dy = int64_t(y) * (int64_t(1) << shift) - pred.y;
    // For x = 3 with shift 2 against pred (10, 0): dx = 2 (length 5) and dy = 0 (length 1). With
    // lambda_me 131072, the cost is (131072 × 6) >> 16 = 12.
    const int64_t c = (int64_t(lambda_me) * (se_length(dx) + se_length(dy))) >> 16;
    return c > INT32_MAX ? INT32_MAX : int32_t(c);
}

void hm_tz_search(tolv_me_ctx* ctx) {
    tolv_hm_me_ctx* hm = &ctx->hm;
    const int range = hm->range;
    // Tests the predictor's vector, then the zero vector. best_cost is reset beforehand by
    // hm_search_ref.
    tz_test_point(ctx, ctx->refs[0].hm_mv[0], ctx->refs[0].hm_mv[1], 0, 0);
    tz_test_point(ctx, 0, 0, 0, 0);

    // First search: expanding diamonds until three in a row find nothing.
    const int sx = ctx->refs[0].hm_mv[0], sy = ctx->refs[0].hm_mv[1];
    int d = 1;
    // Distances 1, 2, 4 and so on up to range; with range 64 that is at most seven diamonds.
    for (; d <= range; d *= 2) {
        tz_diamond(ctx, sx, sy, d);
        if (hm->idle_count > 2) break;
    }
    // When the loop is not cut short, this is the first power of two beyond range, e.g. 128.
    const int last_d = d;

    if (hm->best_distance == 1) {
        hm->best_distance = 0;
        tz_two_point(ctx);
    }
    // Far from the start: a raster of the whole window, every fifth sample.
    if (hm->best_distance > 5) {
        hm->best_distance = 5;
        const int16_t* b = ctx->bounds;
        // Raster hits record last_d, which is at least 1, so the star loop continues.
        for (int y = b[1]; y <= b[3]; y += 5)
            for (int x = b[0]; x <= b[2]; x += 5) tz_test_point(ctx, x, y, 0, last_d);
    }
    // Star refinement around each new best vector.
    while (hm->best_distance > 0) {
        const int cx = ctx->refs[0].hm_mv[0], cy = ctx->refs[0].hm_mv[1];
        hm->best_distance = 0;
        hm->best_direction = 0;
        // Every distance is tested, with no idle stop, around the centre fixed for this round.
        for (int e = 1; e <= range; e *= 2) tz_diamond(ctx, cx, cy, e);
        if (hm->best_distance == 1) {
            hm->best_distance = 0;
            if (hm->best_direction != 0) tz_two_point(ctx);
        }
    }
}

void hm_search_ref(tolv_enc_thread* t, const tolv_cb* cb, tolv_mv pred, int32_t* cost) {
    tolv_me_ctx* ctx = &t->me_ctx;
    int16_t p[2] = {pred.x, pred.y};
    // The predictor is clipped in quarter samples first, so the window is centred on the clipped
    // vector.
    hm_clip_mv(t, cb, p, 7);
    hm_set_search_window(t, cb, p, ctx->hm.range);
    // The integer search starts from the predictor's full-sample part.
    ctx->refs[0].hm_mv[0] = int16_t(p[0] >> 2);
    ctx->refs[0].hm_mv[1] = int16_t(p[1] >> 2);
    ctx->best_cost = ME_NO_VECTOR;
    ctx->hm.best_distance = 0;
    ctx->hm.best_direction = 0;
    ctx->hm.idle_count = 0;
    hm_tz_search(ctx);
    // Back to quarter samples for the sub-sample refinement.
    ctx->refs[0].hm_mv[0] = int16_t(ctx->refs[0].hm_mv[0] * 4);
    ctx->refs[0].hm_mv[1] = int16_t(ctx->refs[0].hm_mv[1] * 4);
    int off[2];
    *cost = subpel_search(t, cb, off);
    // sat16 keeps the refined vector within 16 bits.
    ctx->refs[0].hm_mv[0] = sat16(int64_t(ctx->refs[0].hm_mv[0]) + off[0]);
    ctx->refs[0].hm_mv[1] = sat16(int64_t(ctx->refs[0].hm_mv[1]) + off[1]);
}

}  // namespace TOLV_NS

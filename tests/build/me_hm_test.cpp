// HM-style motion search: lambda_me, MV costs, clipping and window limits at
// the picture edges as tables; searches on a synthetic source that is a real
// encoder's padded reference picture moved by a known vector; and on B
// pictures the heap plane copies, which must give the result of the frame's
// own planes and be refreshed once per frame. Last, the sequence of vectors
// the search measures on scripted cost surfaces, against its rules written
// out in the test.
#include "test_rng.h"
#include "bitdepth.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "enc.h"
#include "enc_geom.h"
#include "me.h"
#include "me_hm.h"
#include "me_probe.h"
#include "pixel.h"
#include "test_open_encoder.h"

namespace TOLV_NS {
namespace {

TEST(HmMe, LambdaMe) {
    const struct {
        double lambda;
        int32_t expected;
    } cases[] = {{36.48, 395828}, {0.0, 0}, {1.0, 65536}, {2.0, 92681}, {-4.0, 0}, {1e30, INT32_MAX}};
    for (const auto& c : cases) EXPECT_EQ(hm_lambda_me(c.lambda), c.expected) << c.lambda;
}

TEST(HmMe, MvCost) {
    const struct {
        int x, y;
        tolv_mv pred;
        int32_t lambda_me;
        int shift, expected;
    } cases[] = {
        {0, 0, {0, 0}, 65536, 2, 2},                 // two 1-bit codes
        {1, 0, {0, 0}, 65536, 2, 8},                 // dx 4: u 8, 7 bits
        {-3, 0, {1, 0}, 395828, 0, 48},              // dx -4: u 9, 7 bits; (395828 x 8) >> 16
        {5, -2, {5, -2}, 395828, 0, 12},             // (395828 x 2) >> 16
        {-1, 1, {-4, 4}, 395828, 2, 12},             // full samples x 4 against the predictor
        // 38 bits at the largest lambda_me: a 64-bit product.
        {32767, 0, {-32768, 0}, INT32_MAX, 2, 1245183},
    };
    for (const auto& c : cases)
        EXPECT_EQ(hm_mv_cost(c.x, c.y, c.pred, c.lambda_me, c.shift), c.expected) << c.x << "," << c.y;
}

// ---- An encoder with a reference picture ----

// Noise blurred four times by a 9-sample box, stretched to the sample range:
// the distortion falls towards the true vector over many samples.
std::vector<int> smooth_texture(int w, int h, uint64_t seed, int bd) {
    uint64_t s = seed * 0x9E3779B97F4A7C15ull + 1;
    const int maxv = (1 << bd) - 1;
    std::vector<int> v(size_t(w) * h);
    for (int& x : v) {
        s ^= s << 13, s ^= s >> 7, s ^= s << 17;
        x = int((s >> 16) % uint64_t(maxv + 1));
    }
    for (int pass = 0; pass < 4; pass++) {
        std::vector<int> o(v.size());
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) {
                int sum = 0;
                for (int k = -4; k <= 4; k++)
                    sum += pass & 1 ? v[size_t(y) * w + std::clamp(x + k, 0, w - 1)]
                                    : v[size_t(std::clamp(y + k, 0, h - 1)) * w + x];
                o[size_t(y) * w + x] = sum / 9;
            }
        v.swap(o);
    }
    const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    const int a = *lo, range = std::max(1, *hi - *lo);
    for (int& x : v) x = (x - a) * maxv / range;
    return v;
}

// 192 x 128 (3 x 2 CTBs of 64; 10-bit samples in the deeper build), the
// current frame with its source picture and two reference frames with
// reconstructed pictures of their own texture, padded.
struct hm_bench {
    static constexpr int W = 192, H = 128;
    tolv_enc_params p{};
    void* mem = nullptr;
    tolv_main_data* md = nullptr;
    tolv_enc_thread* t = nullptr;
    tolv_frame* cur = nullptr;
    tolv_frame* refs[2] = {};
    tolv_cb cb{};

    ~hm_bench() {
        if (md) enc_free(md);
        free(mem);
        tolv_free_params(&p);
    }

    bool open() {
        if (!test_open_encoder(&p, TOLV_HBD ? "ref=2 bit-depth=10,10,10,10" : "ref=2", W, H, &mem, &md))
            return false;
        t = md->threads[0];
        cur = static_cast<tolv_frame*>(enc_pool_take(md, POOL_FRAME));
        enc_attach_src_picture(md, cur);
        cur->order = 5;
        t->frame = cur;
        const int s = md->stride;
        for (int r = 0; r < 2; r++) {
            tolv_frame* f = refs[r] = static_cast<tolv_frame*>(enc_pool_take(md, POOL_FRAME));
            enc_attach_rec_picture(md, f);
            const std::vector<int> tex = smooth_texture(W, H, 7 + r, md->bit_depth[0]);
            for (int y = 0; y < H; y++)
                for (int x = 0; x < W; x++) f->rec_planes[0][size_t(y) * s + x] = pixel(tex[size_t(y) * W + x]);
            pixel_pad_picture(f->rec_planes[0], f->rec_chroma[0], f->rec_chroma[1], s, W, H);
        }
        for (int l = 0; l < 2; l++) {
            tolv_ref_entry* e = &t->ref_list[l][0];
            e->frame = refs[l];
            for (int j = 0; j < 4; j++) e->planes[j] = refs[l]->rec_planes[j];
            e->planes[4] = refs[l]->rec_chroma[0];
            e->planes[5] = refs[l]->rec_chroma[1];
        }
        t->lambda = 36.48;
        return true;
    }

    // P (kind 1, list 0) or B (kind 2, one reference in each list).
    void set_kind(int kind) {
        cur->coded_kind = uint8_t(kind);
        t->nb_lists = kind == 2 ? 2 : 1;
        t->nb_refs[0] = 1;
        t->nb_refs[1] = kind == 2 ? 1 : 0;
    }

    // The frame driver's CTB set-up, then the PU; cb_x, cb_y inside the CTB.
    void setup_pu(int ctb_addr, int cb_x, int cb_y, int log2_size, int part_mode, int pu) {
        const tolv_ctb_entry* e = &cur->ctb_layout->entries[ctb_addr];
        t->ctb_px = e->ctb_x * md->ctb_size;
        t->ctb_py = e->ctb_y * md->ctb_size;
        me_set_bounds(&t->me_ctx, e->me_bounds);
        for (int i = 0; i < 4; i++) t->mc_bounds[i] = e->mc_bounds[i];
        cb = tolv_cb{};
        cb.x = int8_t(cb_x), cb.y = int8_t(cb_y);
        cb.log2_size = int8_t(log2_size);
        cb.part_mode = int8_t(part_mode);
        me_setup_pu(t, &cb, pu);
    }

    // The PU of the source: reference list l predicted at mv (the standard's
    // 8-tap interpolation from the padded plane).
    void fill_source(tolv_mv mv, int l) {
        const tolv_me_ctx& c = t->me_ctx;
        const int s = md->stride, w = c.pu_width, h = c.pu_height;
        alignas(64) int16_t tmp[64 * 64];
        const pixel* ref = refs[l]->rec_planes[0] + int64_t(c.pu_y + (mv.y >> 2)) * s + c.pu_x + (mv.x >> 2);
        pixel_interp_luma_s16(ref, s, tmp, 64, w, h, mv.x & 3, mv.y & 3, md->bit_depth[0]);
        pixel_pred_uni(tmp, 64, cur->src_planes[0] + int64_t(c.pu_y) * s + c.pu_x, s, w, h,
                       md->bit_depth[0]);
    }

    // The per-PU driver's calls: saved context, set-up, metric, search, restore.
    tolv_mv search(int list, tolv_mv pred, int metric, int32_t* cost) {
        tolv_me_ctx* ctx = &t->me_ctx;
        me_set_ref(ctx, &t->ref_list[list][0], 0);
        me_set_predictor(ctx, pred, 0);
        const tolv_me_ctx saved = *ctx;
        tolv_wp_params wp{};
        wp.comp[0].weighted = 1;
        hm_setup(t, &cb, list, 0, &wp);
        EXPECT_EQ(wp.comp[0].weighted, 0);
        EXPECT_EQ(ctx->hm.lambda_me, 395828);
        ctx->metric = uint8_t(metric);
        hm_search_ref(t, &cb, ctx->refs[0].pred, cost);
        EXPECT_EQ(ctx->best_cost, *cost);
        const tolv_mv mv{ctx->refs[0].hm_mv[0], ctx->refs[0].hm_mv[1]};
        *ctx = saved;
        return mv;
    }
};

std::string mv_text(tolv_mv m) { return std::to_string(m.x) + "," + std::to_string(m.y); }

TEST(HmMe, ClipAndWindowAtPictureEdges) {
    hm_bench b;
    ASSERT_TRUE(b.open());
    // 192 x 128, CTB 64: the vector may reach (S + m + X) samples left of
    // the coding block at X and (W' + m - X) to the right.
    const struct {
        int ctb, cb_x, cb_y;
        int16_t centre[2];
        int16_t clip7[2], clip4[2];
        int16_t window[4];
    } cases[] = {
        {0, 0, 0, {0, 0}, {0, 0}, {0, 0}, {-64, -64, 64, 64}},
        {0, 0, 0, {-200, -100}, {-200, -100}, {-200, -100}, {-71, -71, 14, 39}},
        {0, 0, 0, {-400, -300}, {-284, -284}, {-272, -272}, {-71, -71, -36, -11}},
        // X = 160, Y = 96: left reach 231, right 39 (clipped to 156 quarter samples).
        {5, 32, 32, {40, 30}, {40, 30}, {40, 30}, {-54, -57, 39, 39}},
        {5, 32, 32, {800, 600}, {156, 156}, {144, 144}, {39, 39, 39, 39}},
        // Saturated corners: x raised to its minimum, then lowered to the maximum.
        {0, 0, 0, {32767, -32768}, {796, -284}, {784, -272}, {199, -71, 199, -71}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.ctb) + " " + std::to_string(c.centre[0]) + "," +
                     std::to_string(c.centre[1]));
        b.setup_pu(c.ctb, c.cb_x, c.cb_y, 5, PART_2Nx2N, 0);
        int16_t v[2] = {c.centre[0], c.centre[1]};
        hm_clip_mv(b.t, &b.cb, v, 7);
        EXPECT_EQ(v[0], c.clip7[0]);
        EXPECT_EQ(v[1], c.clip7[1]);
        int16_t u[2] = {c.centre[0], c.centre[1]};
        hm_clip_mv(b.t, &b.cb, u, 4);
        EXPECT_EQ(u[0], c.clip4[0]);
        EXPECT_EQ(u[1], c.clip4[1]);
        // The window clips its own corners (rounded toward minus infinity).
        hm_set_search_window(b.t, &b.cb, c.centre, HM_ME_RANGE);
        for (int i = 0; i < 4; i++) EXPECT_EQ(b.t->me_ctx.bounds[i], c.window[i]) << i;
    }
}

struct shift_case {
    const char* name;
    int8_t ctb, cb_x, cb_y, log2_size, part_mode, pu;
    tolv_mv truth, pred;
};

const shift_case shift_cases[] = {
    {"quarter_near", 0, 16, 16, 4, PART_2Nx2N, 0, {13, -7}, {0, 0}},
    {"half_from_predictor", 1, 32, 0, 5, PART_2NxN, 1, {-22, 18}, {-16, 20}},
    {"far_raster", 4, 0, 0, 5, PART_2Nx2N, 0, {-150, 94}, {0, 0}},
    {"far_diagonal", 1, 0, 32, 5, PART_Nx2N, 1, {121, -83}, {8, 8}},
    // The window lies around the clipped predictor, far from the zero vector:
    // only the sub-sample steps move from there.
    {"predictor_outside", 2, 16, 16, 4, PART_2Nx2N, 0, {2, -3}, {-3000, 2500}},
    {"top_left_margin", 0, 0, 0, 4, PART_2Nx2N, 0, {-25, -14}, {0, 0}},
    {"bottom_right_margin", 5, 48, 48, 4, PART_2Nx2N, 0, {23, 17}, {4, 4}},
    {"small_8x8", 3, 8, 40, 3, PART_2Nx2N, 0, {-9, 15}, {-16, 16}},
    {"amp_64", 4, 0, 0, 6, PART_nLx2N, 1, {18, -11}, {0, 0}},
};

// Every case finds the vector the source was moved by, at no distortion, so
// its cost is the MV cost alone (against the unclipped predictor), with
// SATD and with SAD refinements, in P pictures.
TEST(HmMe, RecoversKnownShifts) {
    hm_bench b;
    ASSERT_TRUE(b.open());
    b.set_kind(1);
    for (const shift_case& c : shift_cases) {
        b.setup_pu(c.ctb, c.cb_x, c.cb_y, c.log2_size, c.part_mode, c.pu);
        b.fill_source(c.truth, 0);
        for (const int metric : {1, 0}) {
            SCOPED_TRACE(std::string(c.name) + " metric " + std::to_string(metric));
            int32_t cost = -1;
            EXPECT_EQ(mv_text(b.search(0, c.pred, metric, &cost)), mv_text(c.truth));
            EXPECT_EQ(cost, hm_mv_cost(c.truth.x, c.truth.y, c.pred, 395828, 0));
        }
    }
}

// On B pictures the search reads the heap copies: the same vectors and costs
// as on the frame's own planes, for both lists; the copies are the planes'
// samples and are made at the first search of a frame only.
TEST(HmMe, BPictureCopiesMatchTheFramePlanes) {
    hm_bench b;
    ASSERT_TRUE(b.open());
    const size_t stride = size_t(b.md->stride), hc = size_t(b.md->coded_height);
    for (const shift_case& c : shift_cases)
        for (int l = 0; l < 2; l++) {
            SCOPED_TRACE(std::string(c.name) + " list " + std::to_string(l));
            b.setup_pu(c.ctb, c.cb_x, c.cb_y, c.log2_size, c.part_mode, c.pu);
            b.fill_source(c.truth, l);
            int32_t cost_p = -1, cost_b = -2;
            b.set_kind(1);
            const tolv_mv mv_p = b.search(l, c.pred, 1, &cost_p);
            b.set_kind(2);
            b.md->hm_me_order = -1;  // the source changed: a fresh copy
            const tolv_mv mv_b = b.search(l, c.pred, 1, &cost_b);
            EXPECT_EQ(mv_text(mv_b), mv_text(mv_p));
            EXPECT_EQ(cost_b, cost_p);
            EXPECT_EQ(mv_text(mv_b), mv_text(c.truth));
        }

    EXPECT_EQ(b.md->hm_me_order, b.cur->order);
    EXPECT_EQ(memcmp(b.md->hm_me_planes[HM_ME_SRC_PLANE], b.cur->src_planes[0],
                     hc * stride * sizeof(pixel)), 0);
    for (int l = 0; l < 2; l++)
        EXPECT_EQ(memcmp(b.md->hm_me_planes[l * 16],
                         b.refs[l]->rec_planes[0] - HM_ME_PAD * stride - HM_ME_PAD,
                         (hc + 2 * HM_ME_PAD) * stride * sizeof(pixel)),
                  0)
            << l;

    // A later search of the same frame finds the copies ready; the next frame refreshes them.
    pixel* src = b.cur->src_planes[0];
    src[0] = pixel(src[0] ^ 1);
    tolv_wp_params wp{};
    hm_setup(b.t, &b.cb, 0, 0, &wp);
    EXPECT_NE(b.md->hm_me_planes[HM_ME_SRC_PLANE][0], src[0]);
    EXPECT_EQ(b.t->me_ctx.src[0], b.md->hm_me_planes[HM_ME_SRC_PLANE]);
    EXPECT_EQ(b.t->me_ctx.refs[0].comp[0],
              b.md->hm_me_planes[0] + HM_ME_PAD * stride + HM_ME_PAD);
    b.cur->order++;
    hm_setup(b.t, &b.cb, 1, 0, &wp);
    EXPECT_EQ(b.md->hm_me_planes[HM_ME_SRC_PLANE][0], src[0]);
    EXPECT_EQ(b.md->hm_me_order, b.cur->order);
    EXPECT_EQ(b.t->me_ctx.refs[0].comp[0],
              b.md->hm_me_planes[16] + HM_ME_PAD * stride + HM_ME_PAD);
}

// ---- The search rules, point by point ----

// The rules of the search written out plainly: the sequence of vectors it
// measures (quarter samples; integer points as full samples x 4, sub-sample
// points at the vector their block is predicted at) on a cost surface, with
// no MV cost. It also counts what each case exercised.
struct hm_rules {
    int X = 0, Y = 0, S = 0, W = 0, H = 0;  // coding block position, CTB size, picture size
    std::function<int32_t(tolv_mv)> surface;
    std::vector<tolv_mv> seen;
    int win[4] = {};
    int range = 64;
    int bx = 0, by = 0, best_distance = 0, best_direction = 0, idle = 0;
    int32_t best = 0x18000000;
    // what the case exercised
    unsigned two_point_dirs = 0;
    int rasters = 0, idle_stops = 0, skipped = 0, grid_clipped = 0, centre_ties = 0;

    int clip(int v, int pos, int size, int m) const {
        const int lo = -(S + m + pos) * 4, hi = (size + m - pos) * 4;
        return std::min(std::max(v, lo), hi);
    }
    void test(int x, int y, int dir, int dist) {
        const tolv_mv v{int16_t(4 * x), int16_t(4 * y)};
        seen.push_back(v);
        const int32_t c = surface(v);
        if (c < best) best = c, bx = x, by = y, best_direction = dir, best_distance = dist, idle = 0;
    }
    // Skipped when a coordinate that moves from the centre leaves the window.
    void point(int cx, int cy, int x, int y, int dir, int dist) {
        if ((x != cx && (x < win[0] || x > win[2])) || (y != cy && (y < win[1] || y > win[3]))) {
            skipped++;
            return;
        }
        test(x, y, dir, dist);
    }
    void diamond(int x, int y, int d) {
        idle++;
        if (d == 1) {
            point(x, y, x, y - 1, 2, 1);
            point(x, y, x - 1, y, 4, 1);
            point(x, y, x + 1, y, 5, 1);
            point(x, y, x, y + 1, 7, 1);
        } else if (d <= 8) {
            const int h = d / 2;
            point(x, y, x, y - d, 2, d);
            point(x, y, x - h, y - h, 1, h);
            point(x, y, x + h, y - h, 3, h);
            point(x, y, x - d, y, 4, d);
            point(x, y, x + d, y, 5, d);
            point(x, y, x - h, y + h, 6, h);
            point(x, y, x + h, y + h, 8, h);
            point(x, y, x, y + d, 7, d);
        } else {
            const int q = d / 4;
            point(x, y, x, y - d, 0, d);
            point(x, y, x - d, y, 0, d);
            point(x, y, x + d, y, 0, d);
            point(x, y, x, y + d, 0, d);
            for (int i = 1; i <= 3; i++) {
                const int e = d - i * q;
                point(x, y, x - i * q, y - e, 0, d);
                point(x, y, x + i * q, y - e, 0, d);
                point(x, y, x - i * q, y + e, 0, d);
                point(x, y, x + i * q, y + e, 0, d);
            }
        }
    }
    void two_point() {
        static const int table[9][4] = {{0, 0, 0, 0},   {-1, 0, 0, -1}, {-1, -1, 1, -1},
                                        {0, -1, 1, 0},  {-1, 1, -1, -1}, {1, -1, 1, 1},
                                        {-1, 0, 0, 1},  {-1, 1, 1, 1},  {1, 0, 0, 1}};
        const int d = best_direction;
        if (d == 0) return;
        two_point_dirs |= 1u << d;
        const int x = bx, y = by;
        point(x, y, x + table[d][0], y + table[d][1], 0, 2);
        point(x, y, x + table[d][2], y + table[d][3], 0, 2);
    }
    // Returns the vector (quarter samples); the cost in *cost.
    tolv_mv search(tolv_mv pred, int32_t* cost) {
        const int px = clip(pred.x, X, W, 7), py = clip(pred.y, Y, H, 7);
        win[0] = clip(px - 4 * range, X, W, 7) >> 2;
        win[1] = clip(py - 4 * range, Y, H, 7) >> 2;
        win[2] = clip(px + 4 * range, X, W, 7) >> 2;
        win[3] = clip(py + 4 * range, Y, H, 7) >> 2;
        bx = px >> 2, by = py >> 2;
        test(bx, by, 0, 0);
        test(0, 0, 0, 0);
        const int sx = bx, sy = by;
        int d = 1;
        for (; d <= range; d *= 2) {
            diamond(sx, sy, d);
            if (idle > 2) {
                idle_stops++;
                break;
            }
        }
        if (best_distance == 1) {
            best_distance = 0;
            two_point();
        }
        if (best_distance > 5) {
            best_distance = 5;
            rasters++;
            for (int y = win[1]; y <= win[3]; y += 5)
                for (int x = win[0]; x <= win[2]; x += 5) test(x, y, 0, d);
        }
        while (best_distance > 0) {
            const int cx = bx, cy = by;
            best_distance = best_direction = 0;
            for (int e = 1; e <= range; e *= 2) diamond(cx, cy, e);
            if (best_distance == 1) {
                best_distance = 0;
                two_point();
            }
        }
        // Half, then quarter samples: nine points each, the centre first and
        // winning ties; each block predicted at its vector clipped with margin 4.
        static const int half[9][2] = {{0, 0}, {0, -1}, {0, 1}, {-1, 0}, {1, 0}, {-1, -1}, {1, -1}, {-1, 1}, {1, 1}};
        static const int quarter[9][2] = {{0, 0}, {0, -1}, {0, 1}, {-1, -1}, {1, -1}, {-1, 0}, {1, 0}, {-1, 1}, {1, 1}};
        int vx = 4 * bx, vy = 4 * by;
        for (const int s : {2, 1}) {
            const int(*t)[2] = s == 2 ? half : quarter;
            int32_t c0 = 0;
            int w = 0;
            for (int k = 0; k < 9; k++) {
                const int ux = vx + s * t[k][0], uy = vy + s * t[k][1];
                const tolv_mv v{int16_t(clip(ux, X, W, 4)), int16_t(clip(uy, Y, H, 4))};
                grid_clipped += v.x != ux || v.y != uy;
                seen.push_back(v);
                const int32_t c = surface(v);
                if (k == 0 || c < c0) c0 = c, w = k;
                else if (c == c0 && w == 0) centre_ties++;
            }
            vx += s * t[w][0], vy += s * t[w][1];
            *cost = c0;
        }
        return tolv_mv{int16_t(vx), int16_t(vy)};
    }
};

struct hm_rule_case {
    const char* name;
    int8_t ctb, cb_x, cb_y;
    tolv_mv pred;
    bowl surface;
};

// Targets next to the predictor in each of the eight directions lead to the
// two-point search of that direction; a target at the predictor to the stop
// after three idle diamonds; a target on a diagonal of the distance-8
// diamond to no raster, far targets to the raster; flat plateaus to ties
// everywhere; corner blocks to clipped windows, the zero vector outside the
// window (diamonds around it test the points inside in the coordinate that
// moves) and clipped sub-sample grids.
const hm_rule_case hm_rule_cases[] = {
    {"idle_stop", 1, 24, 32, {40, -20}, {{41, -19}, 40, 40, 0, 1, 1}},
    {"up", 1, 24, 32, {40, -20}, {{41, -23}, 40, 40, 0, 1, 2}},
    {"left", 1, 24, 32, {40, -20}, {{37, -19}, 40, 40, 0, 1, 3}},
    {"right", 1, 24, 32, {40, -20}, {{45, -19}, 40, 40, 0, 1, 4}},
    {"down", 1, 24, 32, {40, -20}, {{41, -15}, 40, 40, 0, 1, 5}},
    {"up_left", 1, 24, 32, {40, -20}, {{37, -23}, 40, 40, 0, 1, 6}},
    {"up_right", 1, 24, 32, {40, -20}, {{45, -23}, 40, 40, 0, 1, 7}},
    {"down_left", 1, 24, 32, {40, -20}, {{37, -15}, 40, 40, 0, 1, 8}},
    {"down_right", 1, 24, 32, {40, -20}, {{45, -15}, 40, 40, 0, 1, 9}},
    {"diagonal_4", 1, 24, 32, {40, -20}, {{57, -3}, 40, 40, 0, 1, 19}},
    {"far_raster", 1, 24, 32, {0, 0}, {{-150, 94}, 8, 6, 40, 1, 10}},
    {"far_axis_8", 4, 8, 8, {20, 20}, {{20 + 32, 22}, 30, 50, 0, 1, 11}},
    {"noisy", 4, 40, 16, {-30, 12}, {{-70, 40}, 5, 4, 300, 1, 12}},
    {"noisy_star", 2, 0, 48, {44, -60}, {{10, 10}, 3, 3, 200, 1, 13}},
    {"plateaus", 3, 16, 8, {-4, 4}, {{30, -20}, 4, 4, 20, 64, 14}},
    {"flat", 1, 24, 32, {12, 12}, {{0, 0}, 0, 0, 0, 1, 15}},
    {"corner_zero_outside", 0, 0, 0, {-300, -268}, {{0, 0}, 20, 20, 0, 1, 16}},
    {"corner_window", 0, 0, 0, {-120, -80}, {{-600, -600}, 10, 10, 30, 1, 17}},
    {"edge_grid_clipped", 5, 56, 56, {0, 0}, {{400, 300}, 10, 10, 0, 1, 18}},
};

// Each case's measured vectors, in order, and its result are those of the
// rules on the same surface; together the cases exercise every rule.
TEST(HmMe, SearchRulesOnScriptedSurfaces) {
    hm_bench b;
    ASSERT_TRUE(b.open());
    b.set_kind(1);
    // Noise over the whole padded plane, margins too: every block is unique.
    pixel* const origin = b.refs[0]->rec_planes[0];
    const pixel* const lo = origin - b.md->plane_origin[0] / int(sizeof(pixel));
    const pixel* const hi = lo + b.md->plane_bytes[0] / int(sizeof(pixel));
    tolv_test::rng r(99);
    for (pixel* p = const_cast<pixel*>(lo); p < hi; p++) *p = pixel(r.below(1 << b.md->bit_depth[0]));

    hm_rules total;
    for (const hm_rule_case& c : hm_rule_cases) {
        SCOPED_TRACE(c.name);
        b.setup_pu(c.ctb, c.cb_x, c.cb_y, 3, PART_2Nx2N, 0);
        tolv_me_ctx* ctx = &b.t->me_ctx;
        me_set_ref(ctx, &b.t->ref_list[0][0], 0);
        me_set_predictor(ctx, c.pred, 0);
        const tolv_me_ctx saved = *ctx;
        tolv_wp_params wp{};
        hm_setup(b.t, &b.cb, 0, 0, &wp);
        ctx->hm.lambda_me = 0;

        hm_rules m;
        m.X = b.t->ctb_px + b.cb.x, m.Y = b.t->ctb_py + b.cb.y, m.S = b.md->ctb_size;
        m.W = b.md->src_width, m.H = b.md->src_height;
        m.surface = c.surface;
        int32_t want_cost = -1;
        const tolv_mv want = m.search(c.pred, &want_cost);

        me_probe probe;
        probe.planes.push_back({lo, hi, origin, b.md->stride, PIXEL_LUMA_MARGIN, 0, 0});
        probe.pu_x = ctx->pu_x, probe.pu_y = ctx->pu_y;
        probe.width = ctx->pu_width, probe.height = ctx->pu_height;
        probe.surface = c.surface;
        probe.add_predictions_around(origin, b.md->stride, m.seen, 0, b.md->bit_depth[0]);
        int32_t cost = -1;
        {
            probe_scope scope(&probe, ctx);
            hm_search_ref(b.t, &b.cb, ctx->refs[0].pred, &cost);
        }
        EXPECT_EQ(mv_list(probe.seen), mv_list(m.seen));
        EXPECT_EQ(mv_text({ctx->refs[0].hm_mv[0], ctx->refs[0].hm_mv[1]}), mv_text(want));
        EXPECT_EQ(cost, want_cost);
        *ctx = saved;

        total.two_point_dirs |= m.two_point_dirs;
        total.rasters += m.rasters, total.idle_stops += m.idle_stops, total.skipped += m.skipped;
        total.grid_clipped += m.grid_clipped, total.centre_ties += m.centre_ties;
    }
    EXPECT_EQ(total.two_point_dirs, 0x1FEu);
    EXPECT_GT(total.rasters, 0);
    EXPECT_GT(total.idle_stops, 0);
    EXPECT_GT(total.skipped, 0);
    EXPECT_GT(total.grid_clipped, 0);
    EXPECT_GT(total.centre_ties, 0);
}

}  // namespace
}  // namespace TOLV_NS

// The motion search: MV costs, full-sample rounding and the packed range
// test, then searches on synthetic pictures whose source is the reference
// moved by a known vector, for every stage pattern, both metrics, chroma on
// and off and the fast path, with PUs at the picture edges. The reference
// planes are separate allocations of exactly the padded extent; under
// AddressSanitizer every sample between one padded row and the next is
// poisoned too, so a read outside the margins stops the test. Last, the
// sequence of vectors each search measures on scripted cost surfaces, against
// the search rules written out in the test.
#include "test_rng.h"
#include "bitdepth.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "enc.h"
#include "enc_geom.h"
#include "me.h"
#include "me_probe.h"
#include "pixel.h"
#include "test_open_encoder.h"
#include "thread.h"

#if defined(__SANITIZE_ADDRESS__)
#define ME_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ME_TEST_ASAN 1
#endif
#endif
#ifdef ME_TEST_ASAN
#include <sanitizer/asan_interface.h>
#define ME_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define ME_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define ME_POISON(p, n) ((void)(p), (void)(n))
#define ME_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace TOLV_NS {
namespace {

// ---- MV costs, rounding, range test ----

struct mv_cost_case {
    tolv_mv mv, pred;
    int bits;
};
const mv_cost_case mv_cost_cases[] = {
    {{0, 0}, {0, 0}, 2},
    {{37, -5}, {37, -5}, 2},
    {{1, 0}, {0, 0}, 4},    // +1: u = 2, 3 bits
    {{0, -1}, {0, 0}, 4},   // -1: u = 3, 3 bits
    {{2, 0}, {0, 0}, 6},    // u = 4: 5 bits
    {{-2, 0}, {0, 0}, 6},   // u = 5: 5 bits
    {{0, 3}, {0, 0}, 6},    // u = 6
    {{4, -4}, {0, 0}, 14},  // u = 8: 7 bits; u = 9: 7 bits
    {{-100, 60}, {20, -4}, 30},  // d = -120: u = 241, d = 64: u = 128; 15 bits each
    // The largest differences of two 16-bit components: u = 131070 and 131071, 33 bits each.
    {{32767, -32768}, {-32768, 32767}, 66},
};

TEST(MeCost, ExpGolombLengthsTimesLambda) {
    tolv_me_ctx ctx{};
    for (const int32_t lambda : {256, 300, 4663, 1 << 30}) {
        ctx.lambda = lambda;
        for (const mv_cost_case& c : mv_cost_cases) {
            me_set_predictor(&ctx, c.pred, 1);
            SCOPED_TRACE(std::to_string(c.mv.x) + "," + std::to_string(c.mv.y));
            EXPECT_EQ(me_mv_cost(&ctx, c.mv, 1), int32_t((int64_t(lambda) * c.bits) >> 8));
        }
    }
}

TEST(MeRound, FullSampleNearestHalvesUpward) {
    const int16_t cases[][2] = {{-3, -4}, {-2, 0}, {-1, 0}, {0, 0},  {1, 0},       {2, 4},
                                {5, 4},   {6, 8},  {-6, -4}, {-7, -8}, {-484, -484}, {486, 488}};
    for (const auto& c : cases) EXPECT_EQ(me_round_to_fpel(c[0]), c[1]) << c[0];
}

struct range_case {
    int16_t bounds[4];
    tolv_mv mv;
    bool inside;
};
const range_case range_cases[] = {
    {{-248, -248, 400, 200}, {0, 0}, true},
    {{-248, -248, 400, 200}, {-248, -248}, true},
    {{-248, -248, 400, 200}, {400, 199}, true},
    {{-248, -248, 400, 200}, {4, 200}, true},
    {{-248, -248, 400, 200}, {-4, 199}, true},
    {{-248, -248, 400, 200}, {-249, 0}, false},
    {{-248, -248, 400, 200}, {401, 0}, false},
    {{-248, -248, 400, 200}, {0, 201}, false},
    {{-248, -248, 400, 200}, {0, -249}, false},
    {{-248, -248, 400, 200}, {-400, 500}, false},
    // On row max y a negative x borrows from the y field while max x is not negative.
    {{-248, -248, 400, 200}, {-4, 200}, false},
    {{-484, -484, 0, 8}, {-1, 8}, false},
    // With a negative max x the x field does not borrow.
    {{-400, -400, -8, 100}, {-12, 100}, true},
    {{-400, -400, -8, 100}, {-4, 0}, false},
};

TEST(MeRange, PackedBoundsTest) {
    tolv_me_ctx ctx{};
    for (const range_case& c : range_cases) {
        me_set_bounds(&ctx, c.bounds);
        EXPECT_EQ(me_out_of_range(&ctx, c.mv) == 0, c.inside)
            << c.mv.x << "," << c.mv.y << " in " << c.bounds[0] << ".." << c.bounds[2] << ", "
            << c.bounds[1] << ".." << c.bounds[3];
    }
}

// ---- Synthetic pictures ----

using rng = tolv_test::rng;

// H.265 8.5.3.3.3: luma and chroma interpolation filter coefficients.
const int luma_taps[4][8] = {{0, 0, 0, 64, 0, 0, 0, 0},
                             {-1, 4, -10, 58, 17, -5, 1, 0},
                             {-1, 4, -11, 40, 40, -11, 4, -1},
                             {0, 1, -5, 17, 58, -10, 4, -1}};
const int chroma_taps[8][4] = {{0, 64, 0, 0},     {-2, 58, 10, -2}, {-4, 54, 16, -2},
                               {-6, 46, 28, -4},  {-4, 36, 36, -4}, {-4, 28, 46, -6},
                               {-2, 16, 54, -4},  {-2, 10, 58, -2}};

// One predicted sample of a w x h picture at (xq, yq) in 1/(1 << log2_frac)
// samples: the separable filter with reference coordinates clipped to the
// picture (H.265 8.5.3.3.3), then the default weighted rounding (8.5.3.3.4.2).
template <int TAPS>
int predict_sample(const std::vector<int>& pic, int w, int h, int xq, int yq, int log2_frac,
                   const int (*taps)[TAPS], int bd) {
    const int mask = (1 << log2_frac) - 1;
    const int xi = xq >> log2_frac, yi = yq >> log2_frac, xf = xq & mask, yf = yq & mask;
    const int half = TAPS / 2 - 1;
    auto at = [&](int x, int y) {
        return pic[size_t(std::clamp(y, 0, h - 1)) * w + std::clamp(x, 0, w - 1)];
    };
    const int shift1 = bd - 8, shift3 = 14 - bd;
    int64_t v;
    if (xf == 0 && yf == 0) {
        v = int64_t(at(xi, yi)) << shift3;
    } else if (yf == 0) {
        v = 0;
        for (int i = 0; i < TAPS; i++) v += taps[xf][i] * at(xi + i - half, yi);
        v >>= shift1;
    } else if (xf == 0) {
        v = 0;
        for (int i = 0; i < TAPS; i++) v += taps[yf][i] * at(xi, yi + i - half);
        v >>= shift1;
    } else {
        v = 0;
        for (int n = 0; n < TAPS; n++) {
            int64_t t = 0;
            for (int i = 0; i < TAPS; i++) t += taps[xf][i] * at(xi + i - half, yi + n - half);
            v += taps[yf][n] * (t >> shift1);
        }
        v >>= 6;
    }
    const int64_t r = (v + (int64_t(1) << (shift3 - 1))) >> shift3;
    return int(std::clamp<int64_t>(r, 0, (1 << bd) - 1));
}

enum texture { RANDOM, SMOOTH, ADVERSARIAL };

// Sample values of a w x h plane: uniform noise, or noise blurred twice by a
// 9-sample box (smooth, so that the distortion falls towards the true vector
// over several samples), stretched to the sample range.
std::vector<int> make_texture(int w, int h, texture tex, uint64_t seed, int bd) {
    rng r(seed);
    const int maxv = (1 << bd) - 1;
    std::vector<int> v(size_t(w) * h);
    for (int& s : v) s = r.below(maxv + 1);
    if (tex == RANDOM) return v;
    if (tex == ADVERSARIAL) {
        // the (1/2, 1/2) intermediate at x, y = 3 (mod 8) reaches its
        // maximum, beyond the signed 16-bit range
        static const int sign[8] = {-1, 1, -1, 1, 1, -1, 1, -1};
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) v[size_t(y) * w + x] = sign[x & 7] == sign[y & 7] ? maxv : 0;
        return v;
    }
    for (int pass = 0; pass < 4; pass++) {
        std::vector<int> o(v.size());
        const bool horizontal = pass & 1;
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) {
                int sum = 0;
                for (int k = -4; k <= 4; k++) {
                    const int xx = horizontal ? std::clamp(x + k, 0, w - 1) : x;
                    const int yy = horizontal ? y : std::clamp(y + k, 0, h - 1);
                    sum += v[size_t(yy) * w + xx];
                }
                o[size_t(y) * w + x] = sum / 9;
            }
        v.swap(o);
    }
    const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    const int a = *lo, range = std::max(1, *hi - *lo);
    for (int& s : v) s = (s - a) * maxv / range;
    return v;
}

// A padded plane of its own allocation: the padded rows are exactly the
// allocation, and the samples between the end of one padded row and the
// start of the next are poisoned.
struct padded_plane {
    int width = 0, height = 0, margin = 0, stride = 0;
    std::vector<pixel> mem;
    pixel* origin = nullptr;

    void init(int w, int h, int m, int s) {
        width = w, height = h, margin = m, stride = s;
        mem.assign(size_t(h + 2 * m) * s, pixel(0));
        origin = mem.data() + size_t(m) * s + m;
    }
    void poison() {
        for (int r = 0; r < height + 2 * margin; r++)
            ME_POISON(mem.data() + size_t(r) * stride + width + 2 * margin,
                      sizeof(pixel) * size_t(stride - width - 2 * margin));
    }
    ~padded_plane() {
        if (!mem.empty()) ME_UNPOISON(mem.data(), mem.size() * sizeof(pixel));
    }
};

const int32_t test_lambda = 4 << 8;  // 4 cost units per MV bit

// An encoder of 192 x 128 (3 x 2 CTBs of 64; 10-bit samples by default in
// the deeper build) with its per-thread context,
// a source frame from its pool and a reference picture of separate padded
// planes with their half-sample planes.
struct me_bench {
    static constexpr int W = 192, H = 128;
    tolv_enc_params p{};
    void* mem = nullptr;
    tolv_main_data* md = nullptr;
    tolv_enc_thread* t = nullptr;
    tolv_frame* f = nullptr;
    padded_plane planes[6];
    std::vector<int> ref_samples[3];  // the unpadded reference picture
    tolv_ref_entry ref{};
    tolv_wp_params no_weights{};
    int bd = 8;

    ~me_bench() {
        if (md) enc_free(md);
        free(mem);
        tolv_free_params(&p);
    }

    bool open(texture tex, uint64_t seed, bool deep = TOLV_HBD) {
        if (!test_open_encoder(&p, deep ? "ref=1 bit-depth=10,10,10,10" : "ref=1", W, H, &mem, &md))
            return false;
        EXPECT_EQ(md->ctb_size, 64);
        EXPECT_EQ(md->coded_width, W);
        t = md->threads[0];
        bd = md->bit_depth[0];
        f = static_cast<tolv_frame*>(enc_pool_take(md, POOL_FRAME));
        enc_attach_src_picture(md, f);
        t->frame = f;
        const int s = md->stride;
        for (int i = 0; i < 6; i++) {
            if (i < 4)
                planes[i].init(W, H, PIXEL_LUMA_MARGIN, s);
            else
                planes[i].init(W / 2, H / 2, PIXEL_CHROMA_MARGIN, s);
        }
        for (int c = 0; c < 3; c++) {
            const int w = c ? W / 2 : W, h = c ? H / 2 : H;
            ref_samples[c] = make_texture(w, h, tex, seed * 3 + uint64_t(c), bd);
            pixel* o = planes[c ? 3 + c : 0].origin;
            for (int y = 0; y < h; y++)
                for (int x = 0; x < w; x++) o[size_t(y) * s + x] = pixel(ref_samples[c][size_t(y) * w + x]);
        }
        pixel_pad_picture(planes[0].origin, planes[4].origin, planes[5].origin, s, W, H);
        pixel* hp[4] = {planes[0].origin, planes[1].origin, planes[2].origin, planes[3].origin};
        std::vector<int16_t> scratch(size_t(8 * (((W + 15) & ~15) + 32)));
        pixel_build_hpel(hp, s, W, H, scratch.data(), bd);
        for (padded_plane& pl : planes) pl.poison();
        for (int i = 0; i < 6; i++) ref.planes[i] = planes[i].origin;
        ref.wp = &no_weights;
        t->me_ctx.lambda = test_lambda;
        return true;
    }

    // The stage table as create derives it from "fpel", "hpel", "qpel" and "chroma-me".
    void set_stages(const int8_t pattern[3], const int16_t count[3], const int8_t metric[3],
                    bool chroma, bool fast) {
        static const tolv_me_search_fn fns[4] = {me_search_dia, me_search_xdia, me_search_hex,
                                                 me_search_square};
        for (int i = 0; i < 3; i++) {
            md->me_stage.code[i] = uint8_t(2 * metric[i] + (i == 2 && chroma));
            md->me_stage.count[i] = count[i];
            md->me_stage.search[i] = fns[pattern[i]];
        }
        md->algo = fast ? ALGO_FAST_ME : 0;
    }

    // The CTB set-up of the frame driver, then the PU; cb_x, cb_y inside the CTB.
    void setup_pu(int ctb_addr, int cb_x, int cb_y, int log2_size, int part_mode, int pu) {
        const tolv_ctb_entry* e = &f->ctb_layout->entries[ctb_addr];
        t->ctb_px = e->ctb_x * md->ctb_size;
        t->ctb_py = e->ctb_y * md->ctb_size;
        me_set_bounds(&t->me_ctx, e->me_bounds);
        for (int i = 0; i < 4; i++) t->mc_bounds[i] = e->mc_bounds[i];
        tolv_cb cb{};
        cb.x = int8_t(cb_x), cb.y = int8_t(cb_y);
        cb.log2_size = int8_t(log2_size);
        cb.part_mode = int8_t(part_mode);
        me_setup_pu(t, &cb, pu);
    }

    // The source of the PU: the reference moved by mv (luma quarter, chroma
    // eighth samples of 4:2:0).
    void fill_source(tolv_mv mv) {
        const tolv_me_ctx& c = t->me_ctx;
        for (int comp = 0; comp < 3; comp++) {
            const int sh = comp != 0;
            const int w = W >> sh, h = H >> sh;
            const int x0 = c.pu_x >> sh, y0 = c.pu_y >> sh;
            for (int y = 0; y < c.pu_height >> sh; y++)
                for (int x = 0; x < c.pu_width >> sh; x++) {
                    int v;
                    if (comp == 0)
                        v = predict_sample<8>(ref_samples[0], w, h, 4 * (x0 + x) + mv.x,
                                              4 * (y0 + y) + mv.y, 2, luma_taps, bd);
                    else
                        v = predict_sample<4>(ref_samples[comp], w, h, 8 * (x0 + x) + mv.x,
                                              8 * (y0 + y) + mv.y, 3, chroma_taps, bd);
                    f->src_planes[comp][size_t(y0 + y) * md->stride + x0 + x] = pixel(v);
                }
        }
    }

    // The coding-block decision's calls for one reference: predictor choice
    // by distortion, the caller's best vector and cost, the search. The
    // scratch stack must come back as it was.
    tolv_mv search(const tolv_mv amvp[2]) {
        tolv_me_ctx* ctx = &t->me_ctx;
        t->scratch_top = t->scratch;
        me_set_ref(ctx, &ref, 0);
        int32_t d = -1;
        const int i = me_pick_mvp_by_dist(amvp, ctx, 0, &d);
        me_set_predictor(ctx, amvp[i], 0);
        ctx->refs[0].mv = amvp[i];
        ctx->best_cost = me_mv_cost(ctx, amvp[i], 0) + d;
        me_search(ctx, amvp[i]);
        EXPECT_EQ(t->scratch_top, t->scratch);
        return ctx->refs[0].mv;
    }
};

std::string mv_text(tolv_mv m) { return std::to_string(m.x) + "," + std::to_string(m.y); }

struct pu_spec {
    int8_t ctb, cb_x, cb_y, log2_size, part_mode, pu;
};

struct search_case {
    const char* name;
    int8_t pattern[3];  // 0 dia, 1 xdia, 2 hex, 3 square
    int16_t count[3];
    texture tex;
    pu_spec pu;
    tolv_mv truth;      // the source is the reference moved by this vector
    tolv_mv start;      // the predictor the search starts from
};

constexpr int8_t DIA = 0, XDIA = 1, HEX = 2, SQUARE = 3;

// Each case has its stage under test in reach of the start; the other stages
// close the remaining distance. On random texture the distortion does not
// fall towards the true vector, so there the start is its nearest whole sample.
const search_case search_cases[] = {
    // Full-sample stage.
    {"fpel_dia", {DIA, XDIA, XDIA}, {16, 1, 1}, SMOOTH, {0, 16, 16, 4, PART_2Nx2N, 0}, {28, -20}, {16, -4}},
    {"fpel_dia_count1", {DIA, XDIA, XDIA}, {1, 1, 1}, SMOOTH, {0, 16, 16, 4, PART_2Nx2N, 0}, {29, -18}, {24, -16}},
    {"fpel_xdia", {XDIA, XDIA, XDIA}, {0, 1, 1}, SMOOTH, {1, 32, 0, 5, PART_2NxN, 1}, {-22, 13}, {-30, 5}},
    {"fpel_hex", {HEX, XDIA, XDIA}, {16, 1, 1}, SMOOTH, {4, 0, 32, 5, PART_2Nx2N, 0}, {-30, 19}, {-10, 3}},
    {"fpel_hex_count2", {HEX, XDIA, XDIA}, {2, 1, 1}, SMOOTH, {2, 8, 8, 3, PART_2Nx2N, 0}, {-17, 26}, {-4, 22}},
    // Half-sample stage, from a full-sample search that ends next to the truth.
    {"hpel_dia", {HEX, DIA, XDIA}, {16, 2, 1}, SMOOTH, {0, 32, 32, 4, PART_nLx2N, 1}, {18, 22}, {8, 20}},
    {"hpel_xdia", {HEX, XDIA, XDIA}, {16, 1, 1}, SMOOTH, {3, 16, 16, 4, PART_2Nx2N, 0}, {-26, -14}, {-24, -8}},
    {"hpel_hex", {HEX, HEX, XDIA}, {16, 3, 1}, RANDOM, {1, 0, 32, 4, PART_2NxnU, 0}, {10, -30}, {12, -24}},
    {"hpel_square", {HEX, SQUARE, XDIA}, {16, 0, 1}, SMOOTH, {2, 0, 0, 5, PART_2Nx2N, 0}, {-14, 34}, {-8, 40}},
    // Quarter-sample stage.
    {"qpel_dia", {HEX, XDIA, DIA}, {16, 1, 2}, SMOOTH, {4, 16, 0, 4, PART_2Nx2N, 0}, {13, -7}, {8, -8}},
    {"qpel_xdia", {DIA, XDIA, XDIA}, {16, 1, 0}, SMOOTH, {0, 0, 32, 5, PART_2NxN, 0}, {-11, 25}, {-4, 24}},
    {"qpel_hex", {HEX, XDIA, HEX}, {16, 1, 4}, SMOOTH, {5, 32, 32, 4, PART_2Nx2N, 0}, {-9, 15}, {-16, 16}},
    {"qpel_square_random", {HEX, SQUARE, SQUARE}, {16, 0, 0}, RANDOM, {1, 8, 40, 3, PART_2Nx2N, 0}, {23, -25}, {24, -24}},
    {"qpel_square", {HEX, SQUARE, SQUARE}, {16, 0, 0}, SMOOTH, {1, 8, 40, 3, PART_2Nx2N, 0}, {23, -25}, {16, -16}},
    // The PU at the picture's corners: content moved in from the margins.
    {"top_left_edge", {HEX, SQUARE, SQUARE}, {16, 0, 0}, SMOOTH, {0, 0, 0, 4, PART_2Nx2N, 0}, {-25, -14}, {-8, 0}},
    {"bottom_right_edge", {HEX, XDIA, HEX}, {16, 1, 2}, SMOOTH, {5, 48, 48, 4, PART_2Nx2N, 0}, {23, 17}, {4, 4}},
    {"bottom_right_64", {HEX, SQUARE, XDIA}, {16, 0, 1}, SMOOTH, {5, 0, 0, 6, PART_2Nx2N, 0}, {18, 11}, {0, 0}},
    {"top_right_64", {DIA, SQUARE, SQUARE}, {16, 0, 0}, SMOOTH, {2, 0, 0, 6, PART_2Nx2N, 0}, {21, -17}, {8, -8}},
};

const int8_t metrics_sad[3] = {0, 0, 0};
const int8_t metrics_satd[3] = {1, 1, 1};
const int8_t metrics_mixed[3] = {0, 1, 1};

// Every configuration finds the vector the source was moved by, with the
// cost of that vector under the last stage's metric and chroma setting.
TEST(MeSearch, StagePatternsRecoverTheMotion) {
    for (const search_case& sc : search_cases) {
        me_bench b;
        ASSERT_TRUE(b.open(sc.tex, 7));
        const pu_spec& pu = sc.pu;
        b.setup_pu(pu.ctb, pu.cb_x, pu.cb_y, pu.log2_size, pu.part_mode, pu.pu);
        b.fill_source(sc.truth);
        for (const int8_t* metric : {metrics_sad, metrics_satd, metrics_mixed})
            for (const bool chroma : {false, true}) {
                SCOPED_TRACE(std::string(sc.name) + " metric " + std::to_string(metric[0]) +
                             std::to_string(metric[2]) + (chroma ? " chroma" : ""));
                b.set_stages(sc.pattern, sc.count, metric, chroma, false);
                const tolv_mv amvp[2] = {sc.start, sc.start};
                const tolv_mv got = b.search(amvp);
                EXPECT_EQ(mv_text(got), mv_text(sc.truth));
                tolv_me_ctx* ctx = &b.t->me_ctx;
                EXPECT_EQ(ctx->chroma, chroma);
                EXPECT_EQ(ctx->metric, metric[2]);
                EXPECT_EQ(ctx->best_cost, me_mv_cost(ctx, sc.truth, 0));  // no distortion
            }
    }
}

// Whole- and half-sample candidates read the stored planes in place only
// where these hold the samples the search would interpolate: the diagonal
// plane keeps exact values where the search's 16-bit intermediate wraps.
TEST(MeSearch, StoredPlanesReadOnlyWhereTheyEqualThePrediction) {
    for (const texture tex : {RANDOM, ADVERSARIAL}) {
        me_bench b;
        ASSERT_TRUE(b.open(tex, 11));
        const pixel* hp[4] = {b.planes[0].origin, b.planes[1].origin, b.planes[2].origin,
                              b.planes[3].origin};
        const uint8_t mask = pixel_hpel_me_planes(hp, b.md->stride, me_bench::W, me_bench::H, b.bd);
        EXPECT_EQ(mask, tex == RANDOM ? 0xF : 0x7);
        b.setup_pu(1, 8, 16, 4, PART_2Nx2N, 0);
        b.fill_source(tolv_mv{3, -5});
        tolv_me_ctx* ctx = &b.t->me_ctx;
        for (int metric = 0; metric < 2; metric++) {
            ctx->metric = uint8_t(metric);
            for (int y = -10; y <= 10; y += 2)
                for (int x = -10; x <= 10; x += 2) {
                    SCOPED_TRACE("texture " + std::to_string(tex) + " metric " +
                                 std::to_string(metric) + " mv " + std::to_string(x) + "," +
                                 std::to_string(y));
                    const tolv_mv mv{int16_t(x), int16_t(y)};
                    b.ref.me_planes = 0;
                    me_set_ref(ctx, &b.ref, 0);
                    const int32_t want = me_luma_dist(ctx, mv);
                    b.ref.me_planes = mask;
                    me_set_ref(ctx, &b.ref, 0);
                    ASSERT_EQ(me_luma_dist(ctx, mv), want);
                }
        }
    }
}

// The fast path recovers whole- and half-sample motion exactly; quarter
// positions come from averaged planes, so within a quarter sample. At 8-bit
// depth in both builds: in the deeper build the fast path's table kernels
// return unscaled sums while the centre's cost comes from the exact path's
// distortion at 8-bit scale, so above 8 bits the two are not comparable.
TEST(MeSearch, FastPathRecoversTheMotion) {
    struct fast_case {
        const char* name;
        texture tex;
        pu_spec pu;
        tolv_mv truth, start;
        int tolerance;
    };
    const fast_case cases[] = {
        {"whole", SMOOTH, {0, 16, 16, 4, PART_2Nx2N, 0}, {36, -28}, {20, -12}, 0},
        {"whole_far", SMOOTH, {4, 0, 0, 5, PART_2Nx2N, 0}, {-60, 44}, {-36, 28}, 0},
        {"half", RANDOM, {1, 32, 16, 4, PART_Nx2N, 1}, {-18, 30}, {-16, 28}, 0},
        {"half_diagonal", SMOOTH, {2, 0, 32, 5, PART_2NxN, 1}, {-30, -10}, {-8, -4}, 0},
        {"quarter", RANDOM, {3, 8, 8, 3, PART_2Nx2N, 0}, {13, -23}, {12, -24}, 1},
        {"quarter_12_wide", RANDOM, {5, 16, 16, 4, PART_nRx2N, 0}, {-7, 9}, {-4, 4}, 1},
        {"top_left_edge", SMOOTH, {0, 0, 0, 4, PART_2Nx2N, 0}, {-22, -16}, {0, 0}, 0},
        {"bottom_right_64", SMOOTH, {5, 0, 0, 6, PART_2Nx2N, 0}, {20, 14}, {0, 0}, 0},
    };
    for (const fast_case& fc : cases) {
        me_bench b;
        ASSERT_TRUE(b.open(fc.tex, 11, false));
        b.setup_pu(fc.pu.ctb, fc.pu.cb_x, fc.pu.cb_y, fc.pu.log2_size, fc.pu.part_mode, fc.pu.pu);
        b.fill_source(fc.truth);
        const int8_t pattern[3] = {HEX, XDIA, XDIA};
        const int16_t count[3] = {16, 1, 1};
        // the quarter stage's metric and chroma only change the centre's cost
        for (const int8_t* metric : {metrics_sad, metrics_mixed})
            for (const bool chroma : {false, true}) {
                SCOPED_TRACE(std::string(fc.name) + " metric " + std::to_string(metric[2]) +
                             (chroma ? " chroma" : ""));
                b.set_stages(pattern, count, metric, chroma, true);
                const tolv_mv amvp[2] = {fc.start, fc.start};
                const tolv_mv got = b.search(amvp);
                EXPECT_LE(std::abs(got.x - fc.truth.x), fc.tolerance) << mv_text(got);
                EXPECT_LE(std::abs(got.y - fc.truth.y), fc.tolerance) << mv_text(got);
                if (fc.tolerance == 0) {
                    EXPECT_EQ(b.t->me_ctx.best_cost, me_mv_cost(&b.t->me_ctx, fc.truth, 0));
                }
            }
    }
}

// Iteration counts: "dia" with count 0 searches nothing, "hex" with count 0
// only its final eight points; a start cheaper than the whole-sample stage's
// result comes back after that stage.
TEST(MeSearch, CountsAndTheRestoredStart) {
    struct count_case {
        const char* name;
        int8_t pattern[3];
        int16_t count[3];
        tolv_mv truth, start, expect;
    };
    const count_case cases[] = {
        {"dia_0", {DIA, DIA, DIA}, {0, 0, 0}, {24, 8}, {20, 8}, {20, 8}},
        {"hex_0_one_step", {HEX, DIA, DIA}, {0, 0, 0}, {24, 8}, {20, 8}, {24, 8}},
        {"hex_0_two_steps", {HEX, DIA, DIA}, {0, 0, 0}, {28, 8}, {20, 8}, {24, 8}},
        {"hex_1_two_steps", {HEX, DIA, DIA}, {1, 0, 0}, {28, 8}, {20, 8}, {28, 8}},
        {"rounded_start_dearer", {DIA, DIA, DIA}, {0, 0, 0}, {21, 7}, {21, 7}, {21, 7}},
        {"xdia_ignores_count", {XDIA, DIA, DIA}, {0, 0, 0}, {28, 12}, {20, 8}, {28, 12}},
    };
    me_bench b;
    ASSERT_TRUE(b.open(SMOOTH, 3));
    b.setup_pu(0, 16, 16, 4, PART_2Nx2N, 0);
    const int8_t metric[3] = {0, 0, 0};
    for (const count_case& cc : cases) {
        SCOPED_TRACE(cc.name);
        b.fill_source(cc.truth);
        b.set_stages(cc.pattern, cc.count, metric, false, false);
        const tolv_mv amvp[2] = {cc.start, cc.start};
        EXPECT_EQ(mv_text(b.search(amvp)), mv_text(cc.expect));
    }
}

// Reach beyond the bounds: the source is the reference moved 3.25 samples
// past the bounds of a corner CTB, so every stage presses outwards. Each
// pattern set, the fast path and the largest PU must stay within the bounds
// plus the patterns' reach past them (3 + 1.5 + 0.75 samples on the exact
// path, 3 + 1 + 0.5 on the fast path) and read nothing outside the padded
// planes.
TEST(MeSearch, ReadsStayInsideTheMarginsAtTheBounds) {
    struct corner {
        int ctb, dir_x, dir_y;
    };
    const corner corners[] = {{0, -1, -1}, {2, 1, -1}, {3, -1, 1}, {5, 1, 1}};
    struct config {
        int8_t pattern[3];
        int16_t count[3];
        bool fast;
    };
    const config configs[] = {
        {{HEX, HEX, HEX}, {16, 16, 16}, false},
        {{XDIA, SQUARE, SQUARE}, {16, 16, 16}, false},
        {{DIA, XDIA, DIA}, {16, 16, 16}, false},
        {{HEX, XDIA, XDIA}, {16, 1, 1}, true},
    };
    me_bench b;
    ASSERT_TRUE(b.open(RANDOM, 1));
    for (const corner& c : corners)
        for (const int log2 : {6, 4}) {
            const int in = 64 - (1 << log2);
            const int cb_x = c.dir_x > 0 ? in : 0, cb_y = c.dir_y > 0 ? in : 0;
            b.setup_pu(c.ctb, cb_x, cb_y, log2, PART_2Nx2N, 0);
            const tolv_me_ctx* ctx = &b.t->me_ctx;
            const int16_t* bd = ctx->bounds;
            const tolv_mv truth{int16_t((c.dir_x > 0 ? bd[2] : bd[0]) + 13 * c.dir_x),
                                int16_t((c.dir_y > 0 ? bd[3] : bd[1]) + 13 * c.dir_y)};
            b.fill_source(truth);
            for (const config& cf : configs)
                for (const bool chroma : {false, true}) {
                    SCOPED_TRACE("CTB " + std::to_string(c.ctb) + " size " +
                                 std::to_string(1 << log2) + " pattern " +
                                 std::to_string(cf.pattern[0]) + (cf.fast ? " fast" : "") +
                                 (chroma ? " chroma" : ""));
                    const int8_t metric[3] = {0, 0, 1};
                    b.set_stages(cf.pattern, cf.count, metric, chroma, cf.fast);
                    const tolv_mv amvp[2] = {truth, truth};
                    const tolv_mv got = b.search(amvp);
                    const int reach = cf.fast ? 18 : 21;
                    EXPECT_GE(got.x, bd[0] - reach) << mv_text(got);
                    EXPECT_LE(got.x, bd[2] + reach) << mv_text(got);
                    EXPECT_GE(got.y, bd[1] - reach) << mv_text(got);
                    EXPECT_LE(got.y, bd[3] + reach) << mv_text(got);
                    if (log2 == 6 && cf.pattern[0] == HEX && !cf.fast) {
                        EXPECT_TRUE(me_out_of_range(ctx, got)) << mv_text(got);
                    }
                }
        }
}

// Predictor choices keep index 0 on equal values; the cost choice rewrites
// best_cost for the chosen predictor and flag cost. A bi-predictive pair of
// the true vector on both lists has no distortion.
TEST(MeChoice, PredictorsAndBiCost) {
    me_bench b;
    ASSERT_TRUE(b.open(RANDOM, 5));
    b.setup_pu(1, 16, 0, 4, PART_2Nx2N, 0);
    const tolv_mv truth{-21, 14};
    b.fill_source(truth);
    const int8_t pattern[3] = {HEX, XDIA, XDIA};
    const int16_t count[3] = {16, 1, 1};
    const int8_t metric[3] = {0, 0, 0};
    b.set_stages(pattern, count, metric, true, false);
    tolv_me_ctx* ctx = &b.t->me_ctx;
    me_set_ref(ctx, &b.ref, 0);
    b.t->scratch_top = b.t->scratch;
    for (const bool fast : {false, true}) {
        b.md->algo = fast ? ALGO_FAST_ME : 0;
        const tolv_mv near{-20, 12};
        int32_t d = -1;
        const tolv_mv same[2] = {near, near};
        EXPECT_EQ(me_pick_mvp_by_dist(same, ctx, 0, &d), 0);
        const tolv_mv two[2] = {{-48, 40}, truth};
        EXPECT_EQ(me_pick_mvp_by_dist(two, ctx, 1, &d), 1);
        EXPECT_EQ(ctx->metric, 1);
        if (!fast) {
            EXPECT_EQ(d, 0);
        }
        EXPECT_EQ(b.t->scratch_top, b.t->scratch);
    }

    ctx->metric = 0;
    ctx->chroma = 1;
    me_set_predictor(ctx, {0, 0}, 0);
    ctx->refs[0].mv = truth;
    const int32_t dist = me_cost_at(truth, ctx) - me_mv_cost(ctx, truth, 0);
    const tolv_mv preds[2] = {{-20, 12}, truth};
    const uint16_t flags_equal[2] = {5, 5};
    // differences (-1, 2) against (0, 0): predictor 1 is cheaper
    ctx->best_cost = me_mv_cost(ctx, truth, 0) + dist;
    EXPECT_EQ(me_pick_mvp_by_cost(preds, flags_equal, ctx), 1);
    EXPECT_EQ(ctx->best_cost, dist + 2 * test_lambda / 256 + 5);
    const tolv_mv tied[2] = {{-20, 14}, {-22, 14}};  // differences of -1 and +1
    ctx->best_cost = me_mv_cost(ctx, truth, 0) + dist;
    EXPECT_EQ(me_pick_mvp_by_cost(tied, flags_equal, ctx), 0);
    const uint16_t flags_second[2] = {40, 0};
    ctx->best_cost = me_mv_cost(ctx, truth, 0) + dist;
    EXPECT_EQ(me_pick_mvp_by_cost(tied, flags_second, ctx), 1);
    EXPECT_EQ(ctx->best_cost, dist + 4 * test_lambda / 256);

    me_set_ref(ctx, &b.ref, 1);
    me_set_predictor(ctx, truth, 0);
    me_set_predictor(ctx, {-20, 14}, 1);
    EXPECT_EQ(me_bi_cost(truth, truth, ctx), (2 + 4) * test_lambda / 256);
    EXPECT_GT(me_bi_cost(truth, {-20, 14}, ctx), (2 + 2) * test_lambda / 256);
}

// ---- The search rules, point by point ----

// The rules of the three-stage search written out plainly: the sequence of
// vectors it measures on a cost surface (no MV cost), and its result. It
// also counts what each case exercised.
struct native_rules {
    std::function<int32_t(tolv_mv)> surface;
    std::vector<tolv_mv> seen;
    int16_t b[4] = {};
    int8_t pattern[3] = {};
    int16_t count[3] = {};
    uint8_t code[3] = {};
    bool fast = false;
    tolv_mv mv{};
    int32_t cost = 0;
    int metric = 0, chroma = 0;
    // what the case exercised
    int range_stops = 0, unchanged_stops = 0, count_stops = 0, hex_limit = 0, restores = 0,
        hpel_restores = 0, hpel_odd = 0, recosts = 0;

    static tolv_mv add(tolv_mv a, int x, int y) { return tolv_mv{int16_t(a.x + x), int16_t(a.y + y)}; }
    int32_t measure(tolv_mv v) {
        seen.push_back(v);
        return surface(v);
    }
    void keep(tolv_mv v) {
        const int32_t c = measure(v);
        if (c < cost) cost = c, mv = v;
    }
    // Both components in one word: 15-bit x fields borrow from the y field.
    bool outside(tolv_mv v) const {
        const uint32_t lo = (uint32_t(-int32_t(b[0])) & 0x7FFF) - (uint32_t(int32_t(b[1])) << 16);
        const uint32_t hi = (uint32_t(int32_t(b[2])) & 0x7FFF) + (uint32_t(int32_t(b[3])) << 16);
        const uint32_t p = (uint32_t(uint16_t(v.y)) << 16) + (uint32_t(uint16_t(v.x)) & 0x7FFF);
        return (((hi - p) | (p + lo)) & 0x80004000u) != 0;
    }
    void pass(tolv_mv c, const int (*o)[2], int n, int scale) {
        for (int i = 0; i < n; i++) keep(add(c, o[i][0] << scale, o[i][1] << scale));
    }
    void descend(const int (*o)[2], int n, int cnt, int scale) {
        for (int i = 0; i < cnt; i++) {
            const tolv_mv c = mv;
            pass(c, o, n, scale);
            if (mv == c) {
                unchanged_stops++;
                return;
            }
            if (outside(mv)) {
                range_stops++;
                return;
            }
        }
        count_stops += cnt > 0;
    }
    void run_pattern(int stage, int scale) {
        static const int cross[4][2] = {{0, -1}, {0, 1}, {-1, 0}, {1, 0}};
        static const int diag[4][2] = {{-1, 1}, {1, 1}, {-1, -1}, {1, -1}};
        static const int hexagon[6][2] = {{-2, 0}, {-1, 2}, {1, 2}, {2, 0}, {1, -2}, {-1, -2}};
        static const int square[8][2] = {{0, -1}, {0, 1}, {-1, 0}, {1, 0}, {-1, -1}, {-1, 1}, {1, -1}, {1, 1}};
        switch (pattern[stage]) {
        case 0: descend(cross, 4, count[stage], scale); break;
        case 1:
            pass(mv, diag, 4, scale);
            pass(mv, cross, 4, scale);
            break;
        case 2:
            descend(hexagon, 6, count[stage], scale);
            pass(mv, square, 8, scale);
            break;
        default: {
            const tolv_mv c = scale == 0 ? tolv_mv{int16_t(mv.x & ~1), int16_t(mv.y & ~1)}
                                         : tolv_mv{int16_t((mv.x + 2) & ~3), int16_t((mv.y + 2) & ~3)};
            if (!(c == mv)) keep(c);
            pass(c, square, 8, scale);
        }
        }
    }
    // Index of the least (value, number) with the centre as number 0.
    static int least(int32_t centre, const int32_t* v, int n) {
        int w = 0;
        int32_t best = centre;
        for (int i = 0; i < n; i++)
            if (v[i] < best) best = v[i], w = i + 1;
        return w;
    }
    void fast_fpel() {
        static const int T[8][2] = {{-1, -2}, {-2, 0}, {-1, 2}, {1, 2}, {2, 0}, {1, -2}, {-1, -2}, {-2, 0}};
        static const int N[8] = {5, 0, 1, 2, 3, 4, 5, 0};
        static const int hexagon[6][2] = {{-2, 0}, {-1, 2}, {1, 2}, {2, 0}, {1, -2}, {-1, -2}};
        static const int square[8][2] = {{0, -1}, {0, 1}, {-1, 0}, {1, 0}, {-1, -1}, {-1, 1}, {1, -1}, {1, 1}};
        int x = mv.x >> 2, y = mv.y >> 2;
        int32_t value = cost, v[8];
        auto at = [&](int px, int py) { return measure(tolv_mv{int16_t(4 * px), int16_t(4 * py)}); };
        for (int n = 0; n < 6; n++) v[n] = at(x + hexagon[n][0], y + hexagon[n][1]);
        int w = least(value, v, 6);
        if (w) {
            x += hexagon[w - 1][0], y += hexagon[w - 1][1], value = v[w - 1];
            int dir = w, moves = 0;
            for (; moves < 15; moves++) {
                if (outside(tolv_mv{int16_t(4 * x), int16_t(4 * y)})) {
                    range_stops++;
                    break;
                }
                for (int j = 0; j < 3; j++) v[j] = at(x + T[N[dir] + j][0], y + T[N[dir] + j][1]);
                const int j = least(value, v, 3);
                if (!j) break;
                dir = N[dir] + j - 1;
                x += T[dir][0], y += T[dir][1], value = v[j - 1];
            }
            hex_limit += moves == 15;
        }
        for (int n = 0; n < 8; n++) v[n] = at(x + square[n][0], y + square[n][1]);
        w = least(value, v, 8);
        if (w) x += square[w - 1][0], y += square[w - 1][1], value = v[w - 1];
        cost = value;
        mv = tolv_mv{int16_t(4 * x), int16_t(4 * y)};
    }
    // Two four-point passes, diagonal then cross, at step s around c.
    void fast_passes(tolv_mv* c, int32_t* value, int s) {
        static const int diag[4][2] = {{-1, 1}, {1, 1}, {-1, -1}, {1, -1}};
        static const int cross[4][2] = {{0, -1}, {0, 1}, {-1, 0}, {1, 0}};
        for (const auto* o : {diag, cross}) {
            int32_t v[4];
            for (int j = 0; j < 4; j++) v[j] = measure(add(*c, s * o[j][0], s * o[j][1]));
            if (const int w = least(*value, v, 4)) *c = add(*c, s * o[w - 1][0], s * o[w - 1][1]), *value = v[w - 1];
        }
    }
    void fast_hpel() {
        const tolv_mv start = mv;
        const int32_t start_cost = cost;
        tolv_mv c{int16_t(mv.x & ~1), int16_t(mv.y & ~1)};
        int32_t value = cost;
        if (!(c == mv)) {
            hpel_odd++;
            value = measure(c);
        }
        fast_passes(&c, &value, 2);
        mv = c, cost = value;
        if (start_cost < cost) mv = start, cost = start_cost, hpel_restores++;
    }
    void fast_qpel() { fast_passes(&mv, &cost, 1); }
    void enter(uint8_t c) {
        if (c == chroma + 2 * metric) return;
        metric = c >> 1, chroma = c & 1;
        recosts++;
        cost = measure(mv);
    }
    // The caller has left its vector and cost in mv and cost.
    void search(tolv_mv start) {
        metric = code[0] >> 1, chroma = code[0] & 1;
        const tolv_mv clipped{std::clamp(start.x, b[0], b[2]), std::clamp(start.y, b[1], b[3])};
        if (!(clipped == mv)) {
            cost = ME_NO_VECTOR;
            keep(clipped);
        }
        const tolv_mv saved = mv;
        const int32_t saved_cost = cost;
        mv = tolv_mv{int16_t((mv.x + 2) & ~3), int16_t((mv.y + 2) & ~3)};
        cost = measure(mv);
        if (!(mv == tolv_mv{0, 0})) keep(tolv_mv{0, 0});  // the rounded start may be the zero vector
        fast ? fast_fpel() : run_pattern(0, 2);
        if (saved_cost < cost) mv = saved, cost = saved_cost, restores++;
        enter(code[1]);
        fast ? fast_hpel() : run_pattern(1, 1);
        enter(code[2]);
        fast ? fast_qpel() : run_pattern(2, 0);
    }
};

struct native_rule_case {
    const char* name;
    int8_t pattern[3];
    int16_t count[3];
    int8_t metric[3];
    bool fast;
    tolv_mv start;
    int32_t caller_extra;  // the caller's cost is the surface's at the start plus this
    int16_t bounds[4];
    bowl surface;
};

// Bounds of +-10 (x) and +-8 (y) samples, and wider ones for long descents.
#define NB {-40, -32, 40, 32}
#define WB {-192, -64, 192, 64}
const native_rule_case native_rule_cases[] = {
    {"dia_unchanged", {DIA, XDIA, XDIA}, {16, 1, 1}, {0, 0, 0}, false, {4, -4}, 0, NB, {{22, -13}, 6, 5, 3, 1, 1}},
    {"dia_count", {DIA, DIA, DIA}, {2, 3, 2}, {0, 0, 0}, false, {0, 4}, 0, NB, {{-37, 30}, 6, 5, 0, 1, 2}},
    {"dia_range", {DIA, XDIA, DIA}, {16, 1, 4}, {0, 0, 0}, false, {8, 8}, 0, NB, {{400, -150}, 6, 5, 0, 1, 3}},
    {"dia_count0_hex_count0", {DIA, HEX, HEX}, {0, 0, 3}, {0, 0, 0}, false, {8, -8}, 0, NB, {{-9, 3}, 4, 7, 9, 1, 4}},
    {"hex_descent", {HEX, HEX, HEX}, {16, 2, 2}, {0, 0, 0}, false, {-4, 0}, 0, WB, {{-150, 41}, 5, 5, 2, 1, 5}},
    {"hex_range_borrow", {HEX, XDIA, XDIA}, {16, 1, 1}, {0, 0, 0}, false, {0, 0}, 0, {-40, -32, 40, 8}, {{-60, 400}, 5, 5, 0, 1, 6}},
    {"hex_count2", {HEX, XDIA, DIA}, {2, 1, 16}, {0, 0, 0}, false, {4, 4}, 0, WB, {{-90, -35}, 4, 4, 6, 1, 7}},
    {"square_sub", {HEX, SQUARE, SQUARE}, {16, 0, 0}, {0, 0, 0}, false, {5, -7}, 0, NB, {{23, -25}, 7, 9, 8, 1, 8}},
    {"xdia_all", {XDIA, XDIA, XDIA}, {0, 1, 1}, {0, 0, 0}, false, {-3, 6}, 0, NB, {{-18, 9}, 8, 8, 4, 1, 9}},
    {"hpel_dia_qpel_hex", {XDIA, DIA, HEX}, {1, 16, 3}, {0, 0, 0}, false, {2, 2}, 0, NB, {{17, -11}, 9, 9, 0, 1, 10}},
    {"metric_switches", {HEX, XDIA, SQUARE}, {4, 1, 1}, {0, 1, 0}, false, {6, 6}, 0, NB, {{-7, 13}, 6, 6, 5, 1, 11}},
    {"restore_start", {HEX, XDIA, XDIA}, {16, 1, 1}, {1, 1, 1}, false, {5, -3}, 0, NB, {{5, -3}, 50, 50, 0, 1, 12}},
    {"caller_cost_stands", {DIA, XDIA, XDIA}, {16, 1, 1}, {0, 0, 0}, false, {-6, 10}, -200, NB, {{20, 20}, 5, 5, 0, 1, 13}},
    {"start_clipped", {DIA, XDIA, XDIA}, {16, 1, 1}, {0, 0, 0}, false, {-90, 70}, 0, NB, {{-30, 20}, 5, 5, 3, 1, 14}},
    {"plateaus", {HEX, SQUARE, DIA}, {16, 0, 4}, {0, 0, 0}, false, {3, 3}, 0, NB, {{-22, 14}, 4, 4, 6, 16, 15}},
    {"square_odd_centres", {HEX, SQUARE, SQUARE}, {16, 0, 0}, {0, 0, 0}, false, {7, -5}, 0, NB, {{7, -5}, 60, 60, 0, 1, 23}},
    {"qpel_square_odd_centre", {HEX, XDIA, SQUARE}, {16, 1, 0}, {0, 0, 0}, false, {-5, 3}, 0, NB, {{-5, 3}, 60, 60, 0, 1, 24}},
    {"flat_tie_keeps_rounded", {DIA, XDIA, XDIA}, {16, 1, 1}, {0, 0, 0}, false, {3, 5}, 0, NB, {{0, 0}, 0, 0, 0, 1, 25}},
    {"zero_wins", {DIA, XDIA, XDIA}, {16, 1, 1}, {0, 0, 0}, false, {30, -26}, 0, NB, {{0, 0}, 9, 9, 0, 1, 16}},
    // The fast path
    {"fast_15_moves", {HEX, XDIA, XDIA}, {16, 1, 1}, {0, 0, 0}, true, {0, 0}, 0, WB, {{-190, 3}, 5, 5, 0, 1, 17}},
    {"fast_range", {HEX, XDIA, XDIA}, {16, 1, 1}, {0, 0, 0}, true, {0, 0}, 0, NB, {{-150, -90}, 5, 5, 0, 1, 18}},
    {"fast_flat", {HEX, XDIA, XDIA}, {16, 1, 1}, {0, 0, 0}, true, {4, 4}, 0, NB, {{0, 0}, 0, 0, 0, 1, 19}},
    {"fast_noisy", {HEX, XDIA, XDIA}, {16, 1, 1}, {0, 0, 0}, true, {-4, 8}, 0, WB, {{61, -27}, 3, 3, 40, 1, 20}},
    {"fast_hpel_restore", {HEX, XDIA, XDIA}, {16, 1, 1}, {0, 0, 0}, true, {7, -5}, 0, NB, {{7, -5}, 60, 60, 0, 1, 21}},
    {"fast_hpel_tie_keeps_result", {HEX, XDIA, XDIA}, {16, 1, 1}, {0, 0, 0}, true, {3, 5}, -20, NB, {{2, 6}, 10, 10, 0, 1, 26}},
    {"fast_plateaus", {HEX, XDIA, XDIA}, {16, 1, 1}, {0, 1, 1}, true, {-5, 2}, 0, WB, {{41, 33}, 4, 4, 5, 24, 22}},
};
#undef NB
#undef WB

// Each case's measured vectors, in order, and its result are those of the
// rules on the same surface; together the cases exercise every stop and
// restore rule.
TEST(MeSearch, RulesOnScriptedSurfaces) {
    me_bench b;
    ASSERT_TRUE(b.open(RANDOM, 5));
    b.setup_pu(4, 16, 16, 3, PART_2Nx2N, 0);  // 8 x 8 at (80, 80)
    tolv_me_ctx* ctx = &b.t->me_ctx;
    me_set_ref(ctx, &b.ref, 0);
    ctx->lambda = 0;
    native_rules total;
    for (const native_rule_case& c : native_rule_cases) {
        SCOPED_TRACE(c.name);
        b.set_stages(c.pattern, c.count, c.metric, false, c.fast);
        me_set_bounds(ctx, c.bounds);
        native_rules m;
        m.surface = c.surface;
        for (int i = 0; i < 3; i++) {
            m.pattern[i] = c.pattern[i], m.count[i] = c.count[i], m.code[i] = uint8_t(2 * c.metric[i]);
            m.b[i] = c.bounds[i];
        }
        m.b[3] = c.bounds[3];
        m.fast = c.fast;
        m.mv = c.start, m.cost = c.surface(c.start) + c.caller_extra;
        m.search(c.start);

        me_probe probe;
        for (int i = 0; i < 4; i++) {
            const padded_plane& pl = b.planes[i];
            probe.planes.push_back({pl.mem.data(), pl.mem.data() + pl.mem.size(), pl.origin, pl.stride,
                                    pl.margin, i & 1, i >> 1});
        }
        probe.pu_x = ctx->pu_x, probe.pu_y = ctx->pu_y;
        probe.width = ctx->pu_width, probe.height = ctx->pu_height;
        probe.surface = c.surface;
        probe.add_predictions_around(b.planes[0].origin, b.planes[0].stride, m.seen, 0, b.bd);
        b.t->scratch_top = b.t->scratch;
        ctx->refs[0].mv = c.start;
        ctx->best_cost = c.surface(c.start) + c.caller_extra;
        {
            probe_scope scope(&probe, ctx);
            me_search(ctx, c.start);
        }
        EXPECT_EQ(mv_list(probe.seen), mv_list(m.seen));
        EXPECT_EQ(mv_text(ctx->refs[0].mv), mv_text(m.mv));
        EXPECT_EQ(ctx->best_cost, m.cost);
        EXPECT_EQ(b.t->scratch_top, b.t->scratch);

        total.range_stops += m.range_stops, total.unchanged_stops += m.unchanged_stops;
        total.count_stops += m.count_stops, total.hex_limit += m.hex_limit;
        total.restores += m.restores, total.hpel_restores += m.hpel_restores;
        total.hpel_odd += m.hpel_odd, total.recosts += m.recosts;
    }
    EXPECT_GT(total.range_stops, 1);
    EXPECT_GT(total.unchanged_stops, 0);
    EXPECT_GT(total.count_stops, 0);
    EXPECT_GT(total.hex_limit, 0);
    EXPECT_GT(total.restores, 0);
    EXPECT_GT(total.hpel_restores, 0);
    EXPECT_GT(total.hpel_odd, 0);
    EXPECT_GT(total.recosts, 1);
}

}  // namespace
}  // namespace TOLV_NS

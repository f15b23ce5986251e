// Rate control: constant QP, the initial average-bit-rate QP, bounds, the
// I-frame rule and the reaction of the statistics to the bits produced.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>

#include "bitdepth.h"
#include "enc.h"
#include "rc.h"

namespace TOLV_NS {
namespace {

// Lets the unique_ptr members release the blocks that the constructor obtains with calloc, so free
// matches the allocator.
struct free_deleter {
    void operator()(void* p) const { free(p); }
};

// Just the members rate control reads: picture size, CTB count, the thread
// with its frame and the request with its first output descriptor.
class rc_bench {
public:
    // calloc zeroes both blocks, so every member that rate control reads and is not set here
    // starts at zero. The order matters: defaults, then the picture size, then the test's setup,
    // then rc_init, so that rc_init sees the overrides.
    rc_bench(int w, int h, int ctb, void (*setup)(tolv_enc_params*)) {
        md_mem.reset(calloc(1, sizeof(tolv_main_data)));
        th_mem.reset(calloc(1, sizeof(tolv_enc_thread)));
        md = static_cast<tolv_main_data*>(md_mem.get());
        th = static_cast<tolv_enc_thread*>(th_mem.get());
        th->md = md;
        md->src_width = w, md->src_height = h;
        // Picture size in CTBs, rounded up on each axis. For example, 352x288 with 64-sample CTBs
        // gives (415/64)*(351/64) = 6*5 = 30.
        md->nb_ctbs = ((w + ctb - 1) / ctb) * ((h + ctb - 1) / ctb);
        tolv_set_default_params(&params);
        params.width = w, params.height = h;
        // setup is a plain function pointer, so the tests pass captureless lambdas and hand them
        // values through static variables.
        setup(&params);
        rc_init(md, &params);
        // Only out.len is filled in per frame. rc_frame_done takes it as the access-unit size in
        // bytes: 1000 bytes count as 8000 bits in TargetBitsFromDuration.
        out.buf = nullptr;
        req.outs = &out;
        req.nb_outs = 1;
        md->cur_req = &req;
    }

    // Codes one frame of the kind whose access unit is `bytes` long; returns its QP.
    int frame(int kind, int64_t bytes, int64_t duration = 33333333) {
        // The four slots are reused in turn, so `last` never aliases the slot being filled.
        tolv_frame* f = &frames[next++ % 4];
        f->kind = f->coded_kind = uint8_t(kind);
        f->duration = duration;
        th->frame = f;
        // The previous coded frame is passed in, null for the first frame, so the QP can follow
        // the prior frame.
        int qp = rc_frame_qp(th, last);
        f->qp = int8_t(qp);
        // The size must be set after the QP is chosen and before rc_frame_done reads it.
        out.len = int32_t(bytes);
        EXPECT_EQ(rc_frame_done(th), 0);
        last = f;
        return qp;
    }

    tolv_enc_params params{};
    std::unique_ptr<void, free_deleter> md_mem, th_mem;
    tolv_main_data* md;
    tolv_enc_thread* th;
    tolv_bs_out out{};
    tolv_enc_req req{};
    // A ring of reusable frame records, indexed by next % 4.
    tolv_frame frames[4]{};
    tolv_frame* last = nullptr;
    int next = 0;
};

// The bytes a frame of complexity c (bits at qscale 1) costs at this QP.
int64_t model_bytes(double c, int qp) { return int64_t(c / (0.85 * std::pow(2.0, (qp - 12) / 6.0)) / 8); }

TEST(RateControl, ConstantQpOnEveryFrameWithoutStatistics) {
    for (int qp : {30, 0, 51, 22}) {
        SCOPED_TRACE(qp);
        // The value is static because the lambda below cannot capture it and still convert to the
        // setup pointer.
        static int want;
        want = qp;
        // rc = 0 selects constant QP, which takes its value straight from params.qp.
        rc_bench rc(352, 288, 64, [](tolv_enc_params* p) { p->rc = 0, p->qp = int8_t(want); });
        EXPECT_EQ(rc.md->rc.method, RC_CQP);
        // Kinds cycle through 0, 1 and 2, and sizes grow from 1000 to 56000 bytes, yet the QP
        // never moves.
        for (int i = 0; i < 12; i++) EXPECT_EQ(rc.frame(i % 3, 1000 + 5000 * i), qp);
        // In constant-QP mode rc_frame_done leaves every statistic untouched.
        EXPECT_EQ(rc.md->nb_coded, 0);
        EXPECT_EQ(rc.md->rc.qscale_count, 0);
        EXPECT_EQ(rc.md->rc.total_bits, 0);
    }
}

// kbps is in kilobits per second, which rc_init scales by 1000 (500 becomes a bps of 500000).
// expect is the initial QP after clamping to the bounds.
struct init_case {
    const char* name;
    int w, h;
    int64_t kbps;
    int qp_min, qp_max;
    int fps_num, fps_den;
    int expect;
};

// When the unclamped QP falls outside the bounds, the expected value sits on a bound. hd1080 at
// 500k reaches 51, and with bounds 20..40 it becomes 40. cif at 500k drops from 23 to a maximum of
// 20 or rises to a minimum of 25.
const init_case init_cases[] = {
    {"hd720_2000k", 1280, 720, 2000, 0, 51, 30, 1, 30},
    {"cif_500k", 352, 288, 500, 0, 51, 30, 1, 23},
    {"hd1080_500k_clamped", 1920, 1080, 500, 0, 51, 30, 1, 51},
    {"hd1080_500k_bounds", 1920, 1080, 500, 20, 40, 30, 1, 40},
    {"cif_500k_raised_to_min", 352, 288, 500, 25, 40, 30, 1, 25},
    {"cif_500k_lowered_to_max", 352, 288, 500, 0, 20, 30, 1, 20},
    // x = 60 / 30 x 6.08256 = 12.16512: v = 10^(1.0851 x 0.32 + 1.19) = 34.5
    {"cif_500k_60fps", 352, 288, 500, 0, 51, 60, 1, 29},
    // fps 30000/1001: x = 6.0765; v = 27.59
    {"cif_500k_ntsc", 352, 288, 500, 0, 51, 30000, 1001, 23},
};

class RateControlInit : public testing::TestWithParam<init_case> {};

TEST_P(RateControlInit, InitialQpWithinBounds) {
    // This is static for the same reason as in the constant-QP test: the setup lambda must not
    // capture.
    static init_case c;
    c = GetParam();
    rc_bench rc(c.w, c.h, 64, [](tolv_enc_params* p) {
        p->rc = 1, p->bitrate = c.kbps, p->qp_bounds[0] = int8_t(c.qp_min);
        p->qp_bounds[1] = int8_t(c.qp_max), p->fps_num = c.fps_num, p->fps_den = c.fps_den;
    });
    // rc_init sets base_qp before any frame is coded.
    EXPECT_EQ(rc.md->base_qp, c.expect);
    // The first frame takes the initial QP, whatever its kind.
    EXPECT_EQ(rc.frame(0, 4000), c.expect);
    // Average-bit-rate mode counts each finished frame, unlike constant QP.
    EXPECT_EQ(rc.md->nb_coded, 1);
}

// Each instance is named by the case's name field.
INSTANTIATE_TEST_SUITE_P(Sizes, RateControlInit, testing::ValuesIn(init_cases),
                         [](const testing::TestParamInfo<init_case>& i) { return i.param.name; });

TEST(RateControl, BitrateRangeNormalised) {
    struct range_case { int64_t lo, hi, want_lo, want_hi; };
    static range_case c;
    // A bound of 0 falls back to the target on both sides, and -1 gives half and double the
    // target. Positive bounds are in kbps. A reversed pair such as 1000,200 falls back to the
    // target.
    for (range_case rcase : {range_case{0, 0, 500000, 500000}, range_case{-1, -1, 250000, 1000000},
                             range_case{100, 10000, 100000, 10000000},
                             range_case{1000, 200, 500000, 500000},
                             range_case{500, 500, 500000, 500000}}) {
        SCOPED_TRACE(testing::Message() << rcase.lo << "," << rcase.hi);
        c = rcase;
        rc_bench rc(352, 288, 64, [](tolv_enc_params* p) {
            p->rc = 1, p->bitrate = 500, p->bitrate_range[0] = c.lo, p->bitrate_range[1] = c.hi;
        });
        // 500 kbps stored as 500000 bits per second.
        EXPECT_EQ(rc.md->rc.bps, 500000);
        EXPECT_EQ(rc.md->rc.min_bps, c.want_lo);
        EXPECT_EQ(rc.md->rc.max_bps, c.want_hi);
    }
}

TEST(RateControl, TargetBitsFromDuration) {
    rc_bench rc(352, 288, 64, [](tolv_enc_params* p) { p->rc = 1, p->bitrate = 2000; });
    // Target bits are bps times duration in nanoseconds over 1e9, truncated: 2000000 * 33333333 /
    // 1e9 = 66666.6 gives 66666, and one second gives 2000000.
    rc.frame(0, 1000, 33333333);
    EXPECT_EQ(rc.last->target_bits, 66666);
    rc.frame(1, 1000, 1000000000);
    EXPECT_EQ(rc.last->target_bits, 2000000);
    EXPECT_EQ(rc.md->rc.total_target, 66666 + 2000000);
    // Two frames of 1000 bytes make 2 * 8000 bits.
    EXPECT_EQ(rc.md->rc.total_bits, 2 * 8000);
}

// The second frame is predicted from the size of the first; a stream over its
// budget is pushed to a higher QP than the same stream on budget.
TEST(RateControl, OverBudgetRaisesQp) {
    auto run = [](double over) {
        rc_bench rc(352, 288, 64, [](tolv_enc_params* p) { p->rc = 1, p->bitrate = 500; });
        int qp = 0;
        // The per-frame budget in bytes is 500000/30/8 = 2083 after integer division, scaled by
        // `over`; at 1.1 each frame costs 2291 bytes.
        for (int i = 0; i < 20; i++) qp = rc.frame(1, int64_t(500000 / 30 / 8 * over));
        return qp;
    };
    int even = run(1.0), over = run(1.1), far_over = run(3.0), under = run(0.3);
    EXPECT_GT(over, even);
    EXPECT_GT(far_over, over);
    EXPECT_LT(under, even);
}

TEST(RateControl, ExactlyTenPercentOverGivesHigherQscale) {
    auto make = [] {
        auto rc = std::make_unique<rc_bench>(352, 288, 64, [](tolv_enc_params* p) {
            p->rc = 1, p->bitrate = 500;
        });
        for (int i = 0; i < 10; i++) rc->frame(1, 500000 / 30 / 8);
        return rc;
    };
    auto a = make(), b = make();
    // The running totals are overwritten so the two benches differ only in a 10% excess of bits
    // over target.
    a->md->rc.total_bits = a->md->rc.total_target;
    b->md->rc.total_bits = b->md->rc.total_target + b->md->rc.total_target / 10;
    tolv_frame fa{}, fb{};
    fa.kind = fa.coded_kind = fb.kind = fb.coded_kind = 1;
    fa.duration = fb.duration = 33333333;
    a->th->frame = &fa;
    b->th->frame = &fb;
    // Only rc_frame_qp is called here, without rc_frame_done; the test then reads the qscale it
    // stored in each frame.
    int qa = rc_frame_qp(a->th, a->last), qb = rc_frame_qp(b->th, b->last);
    EXPECT_GT(fb.qscale, fa.qscale * 1.03f);
    // A higher qscale may still round to the same QP, so only ordering is required.
    EXPECT_GE(qb, qa);
}

// A synthetic coder whose frame sizes follow the QP: rate control converges
// to the target rate, stays within the bounds, and I frames repeat the QP of
// the frame before them.
TEST(RateControl, AbrFollowsModelWithinBoundsAndRepeatsQpForIFrames) {
    struct sim_case { const char* name; double cplx; int qp_min, qp_max; bool converges; };
    // This is static so the captureless setup lambda can read the case.
    static sim_case c;
    const sim_case cases[] = {
        {"moderate", 1.0e5, 0, 51, true},  // settles near QP 28
        {"easy", 2.0e4, 0, 51, true},      // settles near QP 14
        {"bounded_hard", 1.0e9, 20, 40, false},
        {"bounded_easy", 1.0e2, 20, 40, false},
    };
    for (const sim_case& sc : cases) {
        SCOPED_TRACE(sc.name);
        c = sc;
        rc_bench rc(352, 288, 64, [](tolv_enc_params* p) {
            p->rc = 1, p->bitrate = 500, p->qp_bounds[0] = int8_t(c.qp_min);
            p->qp_bounds[1] = int8_t(c.qp_max);
        });
        int prev = -1;
        int64_t bits = 0;
        for (int i = 0; i < 120; i++) {
            // Every 12th frame is kind 0, every other third frame is kind 1 and the rest are kind
            // 2, with complexity weights 3, 1 and 0.6.
            int kind = i % 12 == 0 ? 0 : i % 3 == 0 ? 1 : 2;
            double cx = sc.cplx * (kind == 0 ? 3.0 : kind == 1 ? 1.0 : 0.6);
            // The bench is driven by hand instead of rc.frame, so the frame size can depend on the
            // QP just chosen.
            tolv_frame* f = &rc.frames[rc.next % 4];
            f->coded_kind = f->kind = uint8_t(kind);
            f->duration = 33333333;
            rc.th->frame = f;
            int qp = rc_frame_qp(rc.th, rc.last);
            EXPECT_GE(qp, sc.qp_min);
            EXPECT_LE(qp, sc.qp_max);
            if (kind == 0 && i > 0) {
                EXPECT_EQ(qp, prev) << "frame " << i;
            }
            f->qp = int8_t(qp);
            rc.out.len = int32_t(model_bytes(cx, qp));
            rc_frame_done(rc.th);
            rc.last = f;
            rc.next++;
            prev = qp;
            // Only frames 60 to 119 are counted, once the controller has had time to settle.
            if (i >= 60) bits += 8 * rc.out.len;
        }
        // In the bounded cases the QP is pinned at a bound, so the target rate cannot be reached
        // and only the bounds are checked.
        if (sc.converges) {
            double rate = double(bits) / 2.0;  // 60 frames = 2 s
            EXPECT_NEAR(rate, 500000.0, 0.15 * 500000.0);
        }
    }
}

// Parameters the parameter block does not clamp must not derail rate control.
TEST(RateControl, DegenerateParametersKeepQpValid) {
    struct bad_case { const char* name; int64_t kbps; int fps_num; int conv_min; int qmin, qmax; };
    static bad_case c;
    const bad_case cases[] = {
        {"zero_bitrate", 0, 30, 10, 0, 51},
        {"negative_bitrate", -100, 30, 10, 0, 51},
        {"zero_fps", 500, 0, 10, 0, 51},
        {"negative_conv_min", 500, 30, -1000, 0, 51},
        {"reversed_bounds", 500, 30, 10, 40, 20},
        {"bounds_outside", 500, 30, 10, -20, 90},
    };
    for (const bad_case& bc : cases) {
        SCOPED_TRACE(bc.name);
        c = bc;
        rc_bench rc(352, 288, 64, [](tolv_enc_params* p) {
            p->rc = 1, p->bitrate = c.kbps, p->fps_num = c.fps_num, p->lt_conv_min = c.conv_min;
            p->qp_bounds[0] = int8_t(c.qmin), p->qp_bounds[1] = int8_t(c.qmax);
        });
        // Reversed or out-of-range bounds must still leave a usable range.
        EXPECT_LE(rc.md->rc.qp_min, rc.md->rc.qp_max);
        for (int i = 0; i < 30; i++) {
            // Every tenth frame is kind 0, and every fourth frame produces zero bytes, which
            // exercises empty access units.
            int qp = rc.frame(i % 10 ? 1 : 0, i % 4 ? 20000 : 0);
            EXPECT_GE(qp, 0);
            EXPECT_LE(qp, 51);
            EXPECT_GE(qp, rc.md->rc.qp_min);
            EXPECT_LE(qp, rc.md->rc.qp_max);
        }
        // Zero-byte frames and degenerate inputs must not produce NaN or infinite statistics.
        EXPECT_TRUE(std::isfinite(rc.md->rc.cplx[1]));
        EXPECT_TRUE(std::isfinite(rc.md->rc.qscale_sum));
    }
}

}  // namespace
}  // namespace TOLV_NS

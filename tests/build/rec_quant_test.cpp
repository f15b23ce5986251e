// Quantisation, dequantisation and transform-block coding against the
// standard's scaling process (H.265 8.6.3) and plain formulas.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "guarded_plane.h"
#include "bitdepth.h"
#include "rec.h"
#include "thread.h"
#include "tolv.h"

namespace TOLV_NS {
namespace rec_oracle {  // the transcriptions in rec_transform_test.cpp
std::vector<int> forward(const std::vector<int>& res, int n, bool dst, int bit_depth);
std::vector<int> inverse(const std::vector<int>& d, int n, bool dst, int bit_depth, int* clips);
std::vector<int> reconstruct(const std::vector<int>& pred, const std::vector<int>& r,
                             int bit_depth);
}  // namespace rec_oracle

namespace {

#if TOLV_HBD
const int bit_depths[] = {8, 9, 10, 11, 12, 14};
#else
const int bit_depths[] = {8};
#endif

// Largest Qp' of H.265 8.6.1 at a bit depth: 51 + QpBdOffset.
int max_qp(int bd) { return 51 + 6 * (bd - 8); }

const int level_scale[6] = {40, 45, 51, 57, 64, 72};                   // H.265 8.6.3
const int quant_scale[6] = {26214, 23302, 20560, 18396, 16384, 14564};  // the encoder's

// H.265 8.6.3 with flat scaling (m = 16) and the v1 bdShift = BitDepth + Log2(nTbS) - 5.
int scale_level(int level, int qp, int log2_size, int bd) {
    const int bd_shift = bd + log2_size - 5;
    const int64_t v = ((int64_t(level) * 16 * level_scale[qp % 6] << (qp / 6)) +
                       (int64_t(1) << (bd_shift - 1))) >> bd_shift;
    return int(std::clamp<int64_t>(v, -32768, 32767));
}

// The plain quantiser: magnitude (|c| x mult + add) >> shift, at most 32767, sign of c.
int quantise(int c, int64_t mult, int64_t add, int shift) {
    const int64_t m = std::min<int64_t>(((c < 0 ? -int64_t(c) : c) * mult + add) >> shift, 32767);
    return int(c < 0 ? -m : m);
}

struct quant_params {
    int mult, add, shift;
};

// What the transform-block coder passes for a QP, size, frame kind and bit depth.
quant_params quant_for(int qp, int log2_size, bool intra, int bd) {
    const int shift = 29 + qp / 6 - bd - log2_size;
    return {quant_scale[qp % 6], (intra ? 171 : 85) << (shift - 9), shift};
}
quant_params dequant_for(int qp, int log2_size, int bd) {
    const int shift = bd + log2_size - 9;
    return {level_scale[qp % 6] << (qp / 6), 1 << (shift - 1), shift};
}

TEST(RecTables, QuantScales) {
    for (int i = 0; i < 6; i++) {
        EXPECT_EQ(quant_scale_table[i], quant_scale[i]);
        EXPECT_EQ(dequant_scale_table[i], level_scale[i]);
    }
}

// Every 16-bit coefficient at a few QPs, random ones at all others.
TEST(RecQuant, EqualsTheFormula) {
    std::mt19937 rng(1234);
    std::vector<int16_t> all(65536);
    for (int i = 0; i < 65536; i++) all[i] = int16_t(i - 32768);
    for (int bd : bit_depths)
        for (int log2_size = 2; log2_size <= 5; log2_size++)
            for (int qp = 0; qp <= max_qp(bd); qp++)
                for (bool intra : {true, false}) {
                    const quant_params q = quant_for(qp, log2_size, intra, bd);
                    SCOPED_TRACE(testing::Message() << "bit depth " << bd << " size "
                                                    << (1 << log2_size) << " qp " << qp
                                                    << (intra ? " intra" : " inter"));
                    const int n = 1 << log2_size, count = n * n;
                    const bool exhaustive = qp % 10 == 0 || qp == max_qp(bd);
                    std::vector<int16_t> in = exhaustive ? all : std::vector<int16_t>(count);
                    if (!exhaustive)
                        for (int16_t& c : in) c = int16_t(rng());
                    std::vector<int16_t> out(count);
                    for (size_t b = 0; b < in.size(); b += count) {
                        std::fill(out.begin(), out.end(), int16_t(0x5555));
                        const int any = rec_quant(out.data(), in.data() + b, n, q.mult, q.add, q.shift);
                        bool want_any = false;
                        for (int i = 0; i < count; i++) {
                            const int want = quantise(in[b + i], q.mult, q.add, q.shift);
                            want_any |= want != 0;
                            ASSERT_EQ(out[i], want) << "coefficient " << in[b + i];
                        }
                        ASSERT_EQ(any, want_any ? 1 : 0);
                    }
                }
}

// The rounding offsets: a coefficient quantises to 1 from 1 - 171/512 of a step
// on in I frames and from 1 - 85/512 in P and B frames; -c gives -level.
TEST(RecQuant, RoundingThresholds) {
    struct threshold_case {
        const char* name;
        int qp, log2_size;
        bool intra;
    };
    static const threshold_case cases[] = {
        {"qp30_8x8_intra", 30, 3, true},  {"qp30_8x8_inter", 30, 3, false},
        {"qp0_32x32_intra", 0, 5, true},  {"qp0_32x32_inter", 0, 5, false},
        {"qp51_4x4_intra", 51, 2, true},  {"qp51_4x4_inter", 51, 2, false},
        {"qp22_16x16_intra", 22, 4, true}, {"qp37_16x16_inter", 37, 4, false},
    };
    for (const threshold_case& t : cases) {
        SCOPED_TRACE(t.name);
        const quant_params q = quant_for(t.qp, t.log2_size, t.intra, 8);
        const int64_t step = int64_t(1) << q.shift;
        // least |c| with |c| x mult >= (1 - offset / 512) of a step
        const int64_t reach = step - step * (t.intra ? 171 : 85) / 512;
        const int c1 = int((reach + q.mult - 1) / q.mult);
        ASSERT_LT(c1, 32767);
        const int n = 1 << t.log2_size;
        std::vector<int16_t> in(n * n, 0), out(n * n);
        const int16_t probes[4] = {int16_t(c1), int16_t(c1 - 1), int16_t(-c1), int16_t(-(c1 - 1))};
        const int want[4] = {1, 0, -1, 0};
        for (int p = 0; p < 4; p++) {
            in[n * n - 1] = probes[p];
            const int any = rec_quant(out.data(), in.data(), n, q.mult, q.add, q.shift);
            EXPECT_EQ(out[n * n - 1], want[p]) << "coefficient " << probes[p];
            EXPECT_EQ(any, want[p] != 0);
        }
    }
}

// Levels beyond the 16-bit range are clamped to magnitude 32767, never wrapped;
// -32768 gives -32767 like +32768 would give +32767.
TEST(RecQuant, ClampsLevels) {
    struct clamp_case {
        const char* name;
        int mult, add, shift;
        int16_t c;
        int16_t want;
    };
    static const clamp_case cases[] = {
        {"bd12_qp0_32x32_max", 26214, 171 << 3, 12, 32767, 32767},
        {"bd12_qp0_32x32_min", 26214, 171 << 3, 12, -32768, -32767},
        {"bd12_qp0_32x32_neg", 26214, 171 << 3, 12, -32767, -32767},
        {"bd12_qp0_32x32_mid", 26214, 171 << 3, 12, 20000, 32767},
        {"just_below", 16384, 0, 14, 32767, 32767},
        {"exactly_32768", 16384, 0, 14, -32768, -32767},
        {"no_clamp", 16384, 0, 15, -32768, -16384},
        {"bd8_qp0_4x4_min", 26214, 171 << 10, 19, -32768, -1638},
    };
    for (const clamp_case& t : cases) {
        SCOPED_TRACE(t.name);
        int16_t in[16] = {}, out[16];
        in[5] = t.c;
        EXPECT_EQ(rec_quant(out, in, 4, t.mult, t.add, t.shift), 1);
        EXPECT_EQ(out[5], t.want);
    }
}

// H.265 8.6.3 exactly, for every 16-bit level, QP and size, saturation included.
TEST(RecDequant, EqualsTheStandardScaling) {
    std::vector<int16_t> all(65536);
    for (int i = 0; i < 65536; i++) all[i] = int16_t(i - 32768);
    std::vector<int16_t> out(1024);
    for (int bd : bit_depths)
        for (int log2_size = 2; log2_size <= 5; log2_size++)
            for (int qp = 0; qp <= max_qp(bd); qp++) {
                SCOPED_TRACE(testing::Message() << "bit depth " << bd << " size "
                                                << (1 << log2_size) << " qp " << qp);
                const quant_params q = dequant_for(qp, log2_size, bd);
                const int n = 1 << log2_size, count = n * n;
                for (size_t b = 0; b < all.size(); b += count) {
                    rec_dequant(out.data(), all.data() + b, n, q.mult, q.add, q.shift);
                    for (int i = 0; i < count; i++)
                        ASSERT_EQ(out[i], scale_level(all[b + i], qp, log2_size, bd))
                            << "level " << all[b + i];
                }
            }
}

// Worked values (8-bit): dequantisation multipliers, shifts and offsets.
TEST(RecDequant, WorkedValues) {
    struct dq_case {
        const char* name;
        int qp, log2_size, mult, shift, add;
    };
    static const dq_case cases[] = {
        {"qp30_8x8", 30, 3, 1280, 2, 2},
        {"qp51_4x4", 51, 2, 14592, 1, 1},
        {"qp0_32x32", 0, 5, 40, 4, 8},
    };
    for (const dq_case& t : cases) {
        SCOPED_TRACE(t.name);
        const quant_params q = dequant_for(t.qp, t.log2_size, 8);
        EXPECT_EQ(q.mult, t.mult);
        EXPECT_EQ(q.shift, t.shift);
        EXPECT_EQ(q.add, t.add);
        // a level of 1 dequantises as the standard's scaling does
        int16_t l[16] = {1, -1, 7, -7};
        int16_t c[16];
        rec_dequant(c, l, 4, t.mult, t.add, t.shift);
        for (int i = 0; i < 4; i++) EXPECT_EQ(c[i], scale_level(l[i], t.qp, t.log2_size, 8));
    }
}

// ---- transform-block coding ----

using plane = guarded_plane;

// A zeroed encoding context whose scratch the transform kernels may use.
std::unique_ptr<tolv_enc_thread, void (*)(void*)> thread_ctx{nullptr, free};

class RecCodeTb : public testing::Test {
protected:
    void SetUp() override {
        tolv_init_kernels(0);
        ASSERT_NE(kt.fwd_transform[TX_DCT4], nullptr) << "the kernel tables lack the rec kernels";
        ASSERT_NE(kt.quant[0], nullptr) << "the kernel tables lack the rec kernels";
        if (!thread_ctx) {
            thread_ctx.reset(static_cast<tolv_enc_thread*>(calloc(1, sizeof(tolv_enc_thread))));
            thread_ctx->scratch_top = thread_ctx->scratch;
        }
    }
};

tolv_rec_params params_for(plane& src, plane& pred, plane& rec, int log2_size, bool dst, int qp,
                           int bd, bool intra) {
    tolv_rec_params rp = {};
    rp.thr = thread_ctx.get();
    rp.src = src.at(0, 0);
    rp.src_stride = src.stride;
    rp.pred = pred.at(0, 0);
    rp.pred_stride = pred.stride;
    rp.rec = rec.at(0, 0);
    rp.rec_stride = rec.stride;
    rp.log2_size = uint8_t(log2_size);
    rp.use_dst = dst;
    rp.qp = uint8_t(qp);
    rp.bit_depth = uint8_t(bd);
    rp.intra_frame = intra;
    rp.cbf_explicit = intra;
    rec_set_quant(&rp);
    return rp;
}

std::vector<int> random_block(std::mt19937& rng, int n, int lo, int hi) {
    std::uniform_int_distribution<int> d(lo, hi);
    std::vector<int> v(n * n);
    for (int& x : v) x = d(rng);
    return v;
}

TEST_F(RecCodeTb, WorkedQuantParameters) {
    struct param_case {
        const char* name;
        int qp, log2_size, bd;
        bool intra;
        int shift, mult, add;
        bool rdoq;  // RDOQ's quantiser rounds to nearest
    };
    static const param_case cases[] = {
        {"qp30_8x8_I", 30, 3, 8, true, 23, 26214, 171 << 14, false},
        {"qp30_8x8_rdoq", 30, 3, 8, true, 23, 26214, 1 << 22, true},
        {"qp51_4x4_P_rdoq", 51, 2, 8, false, 27, 18396, 1 << 26, true},
        {"qp30_8x8_P", 30, 3, 8, false, 23, 26214, 85 << 14, false},
        {"qp0_32x32_I", 0, 5, 8, true, 16, 26214, 171 << 7, false},
        {"qp51_4x4_P", 51, 2, 8, false, 27, 18396, 85 << 18, false},
#if TOLV_HBD
        {"qp0_32x32_bd12", 0, 5, 12, true, 12, 26214, 171 << 3, false},
        {"qp75_4x4_bd12", 75, 2, 12, false, 27, 18396, 85 << 18, false},
        {"qp0_32x32_bd14", 0, 5, 14, false, 10, 26214, 85 << 1, false},
#endif
    };
    for (const param_case& t : cases) {
        SCOPED_TRACE(t.name);
        // the quantiser follows from the parameters alone: the planes stay empty
        const int n = 1 << t.log2_size;
        plane src(n), pred(n), rec(n);
        tolv_rec_params rp = params_for(src, pred, rec, t.log2_size, false, t.qp, t.bd, t.intra);
        rp.rdoq = t.rdoq;
        rec_set_quant(&rp);
        EXPECT_EQ(rp.quant_shift, t.shift);
        EXPECT_EQ(rp.quant_mult, t.mult);
        EXPECT_EQ(rp.quant_add, t.add);
    }
}

// The reconstruction is what a decoder makes of the quantised levels: the
// encoder's forward transform and quantiser, then H.265 8.6.3, 8.6.4.2, 8.6.2, 8.6.7.
TEST_F(RecCodeTb, ReconstructsAsTheDecoder) {
    std::mt19937 rng(31337);
    for (int bd : bit_depths)
        for (int log2_size = 2; log2_size <= 5; log2_size++)
            for (bool dst : {false, true}) {
                if (dst && log2_size != 2) continue;
                for (int qp : {0, 12, 22, 30, 37, 45, 51, max_qp(bd)})
                    for (bool intra : {true, false})
                        for (int amp : {4, 40, (1 << bd) - 1}) {
                            SCOPED_TRACE(testing::Message()
                                         << "bit depth " << bd << " size " << (1 << log2_size)
                                         << (dst ? " dst" : "") << " qp " << qp
                                         << (intra ? " I" : " P") << " amplitude " << amp);
                            const int n = 1 << log2_size, maxv = (1 << bd) - 1;
                            std::vector<int> pv = random_block(rng, n, 0, maxv), sv(n * n), res(n * n);
                            for (int i = 0; i < n * n; i++) {
                                sv[i] = std::clamp(pv[i] + int(rng() % (2 * amp + 1)) - amp, 0, maxv);
                                res[i] = sv[i] - pv[i];
                            }
                            const quant_params q = quant_for(qp, log2_size, intra, bd);
                            std::vector<int> c = rec_oracle::forward(res, n, dst, bd);
                            std::vector<int> d(n * n);
                            bool coded = false;
                            for (int i = 0; i < n * n; i++) {
                                const int l = quantise(c[i], q.mult, q.add, q.shift);
                                coded |= l != 0;
                                d[i] = scale_level(l, qp, log2_size, bd);
                            }
                            const std::vector<int> want =
                                coded ? rec_oracle::reconstruct(
                                            pv, rec_oracle::inverse(d, n, dst, bd, nullptr), bd)
                                      : pv;
                            plane src(n), pred(n), rec(n);
                            src.set(sv);
                            pred.set(pv);
                            tolv_rec_params rp = params_for(src, pred, rec, log2_size, dst, qp, bd, intra);
                            ASSERT_EQ(rec_code_tb(&rp), coded ? 1 : 0);
                            ASSERT_EQ(rec.get(), want);
                            ASSERT_TRUE(rec.guards_intact());
                        }
            }
}

// No residual: the prediction is copied and nothing is transformed or quantised.
TEST_F(RecCodeTb, NoResidualCopiesThePrediction) {
    std::mt19937 rng(2);
    for (int log2_size = 2; log2_size <= 5; log2_size++) {
        SCOPED_TRACE(log2_size);
        const int n = 1 << log2_size;
        plane pred(n), rec(n), src(n);
        const std::vector<int> pv = random_block(rng, n, 0, 255);
        pred.set(pv);
        tolv_rec_params rp = params_for(src, pred, rec, log2_size, false, 30, 8, true);
        rp.src = nullptr;
        rp.no_residual = 1;
        // no quantiser either: one that would fail every level
        rp.quant_mult = rp.quant_shift = rp.dequant_mult = rp.dequant_shift = -1;
        EXPECT_EQ(rec_code_tb(&rp), 0);
        EXPECT_EQ(rec.get(), pv);
        EXPECT_TRUE(rec.guards_intact());
    }
}

// A residual whose levels all quantise to zero leaves exactly the prediction.
TEST_F(RecCodeTb, ZeroLevelsLeaveThePrediction) {
    std::mt19937 rng(6);
    for (int log2_size = 2; log2_size <= 5; log2_size++) {
        SCOPED_TRACE(log2_size);
        const int n = 1 << log2_size;
        plane src(n), pred(n), rec(n);
        std::vector<int> pv = random_block(rng, n, 10, 245), sv = pv;
        for (int& v : sv) v += int(rng() % 3) - 1;
        src.set(sv);
        pred.set(pv);
        tolv_rec_params rp = params_for(src, pred, rec, log2_size, false, 51, 8, false);
        EXPECT_EQ(rec_code_tb(&rp), 0);
        EXPECT_EQ(rec.get(), pv);
        EXPECT_EQ(rp.quant_shift, 29 + 8 - 8 - log2_size);
    }
}

TEST_F(RecCodeTb, RequiresADestination) {
    plane src(4), pred(4), rec(4);
    tolv_rec_params rp = params_for(src, pred, rec, 2, false, 30, 8, true);
    rp.rec = nullptr;
    EXPECT_DEATH(rec_code_tb(&rp), "rp->rec");
}

}  // namespace
}  // namespace TOLV_NS

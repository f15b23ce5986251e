// Rate-distortion-optimised quantisation: properties of the levels and of the
// hidden signs on random blocks of every size and QP, its rates against the
// analysis's bit-cost model, and the charging of coded blocks to the contexts.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "analyze_cost.h"
#include "bitdepth.h"
#include "cabac.h"
#include "rec.h"
#include "thread.h"

namespace TOLV_NS {
namespace {

const int quant_scale[6] = {26214, 23302, 20560, 18396, 16384, 14564};

void random_states(uint8_t* states, std::mt19937& rng) {
    for (int i = 0; i < CABAC_NB_CTX; i++) states[i] = uint8_t(rng() % 126);  // pStateIdx 0..62
}

// One block for rec_rdoq with the quantiser set-up of rec_code_tb at 8 bits.
struct rdoq_block {
    uint8_t ctx[CABAC_NB_CTX];
    tolv_tb_record record{};
    tolv_tt_cursors cursors{};
    tolv_rec_params rp{};
    std::vector<int16_t> coeffs, levels;

    rdoq_block(int log2, int qp, int comp, int scan_idx, int sign_hiding, std::mt19937& rng) {
        random_states(ctx, rng);
        cursors.tb_cur = &record;
        record.sign_hidden = ~uint64_t(0);  // rec_rdoq must write it
        rp.tt_cursors = &cursors;
        rp.contexts = ctx;
        rp.comp = uint8_t(comp);
        rp.log2_size = uint8_t(log2);
        rp.scan_idx = uint8_t(scan_idx);
        rp.sign_hiding = uint8_t(sign_hiding);
        rp.qp = uint8_t(qp);
        rp.bit_depth = 8;
        rp.cbf_explicit = uint8_t(rng() & 1);
        rp.tt_depth = uint8_t(comp ? rng() % 4 : rng() % 5);
        rp.quant_shift = 29 + qp / 6 - 8 - log2;
        rp.quant_mult = quant_scale[qp % 6];
        rp.quant_add = 1 << (rp.quant_shift - 1);
        // the frame-level lambda of an I or P picture, chroma lambdas a little lower
        rp.lambda = (rng() & 1 ? 0.57 : 1.0) * std::pow(2.0, (qp - 12) / 3.0) / (comp ? 1.3 : 1.0);
        coeffs.assign(size_t(1) << 2 * log2, 0);
        levels.assign(coeffs.size(), 0x7777);
    }
    int n() const { return 1 << rp.log2_size; }
    // The rounded level of rec_rdoq's set-up.
    int max_level(int c) const {
        const int64_t m = ((c < 0 ? -int64_t(c) : c) * rp.quant_mult + rp.quant_add) >> rp.quant_shift;
        return int(m < 32767 ? m : 32767);
    }
    int run() { return rec_rdoq(&rp, levels.data(), coeffs.data()); }
};

// Coefficients shaped like residual transforms: magnitudes in quantiser steps
// falling off with frequency, random signs, some blocks with saturated values.
void fill_coeffs(rdoq_block& b, std::mt19937& rng) {
    const int n = b.n();
    const double step = std::ldexp(1.0, b.rp.quant_shift) / b.rp.quant_mult;
    const int kind = rng() % 8;
    std::exponential_distribution<double> ex(1.0);
    for (int y = 0; y < n; y++)
        for (int x = 0; x < n; x++) {
            double m;
            if (kind == 0) m = 32767.0 * (rng() % 3 == 0);                     // saturated
            else if (kind == 1) m = step * 0.7 * ex(rng) / (1 + x + y);         // mostly zeros and ones
            else m = step * ex(rng) * (kind * 2.0) / (1.0 + 0.5 * (x + y));
            const int64_t v = std::llround(m);
            const int c = int(v > 32767 ? 32767 : v);
            b.coeffs[y * n + x] = int16_t(rng() & 1 ? -c - (c == 32767 && rng() % 2) : c);
        }
}

const int sweep_qps[] = {0, 4, 12, 22, 30, 37, 45, 51};

// Visits random blocks of every size, scan, component and sweep QP.
template <class F>
void for_random_blocks(int sign_hiding, int per_case, F&& check) {
    std::mt19937 rng(0x5eed0 + sign_hiding);
    for (int log2 = 2; log2 <= 5; log2++)
        for (int scan_idx = 0; scan_idx < (log2 <= 3 ? 3 : 1); scan_idx++)
            for (int comp = 0; comp < 3; comp++)
                for (int qp : sweep_qps)
                    for (int t = 0; t < per_case; t++) {
                        rdoq_block b(log2, qp, comp, scan_idx, sign_hiding, rng);
                        fill_coeffs(b, rng);
                        SCOPED_TRACE(testing::Message() << "log2 " << log2 << " scan " << scan_idx
                                                        << " comp " << comp << " qp " << qp << " #" << t);
                        const int cbf = b.run();
                        check(b, cbf);
                    }
}

TEST(Rdoq, AllZeroMaximaGiveZeros) {
    std::mt19937 rng(7);
    for (int log2 = 2; log2 <= 5; log2++)
        for (int qp = 0; qp <= 51; qp++) {
            SCOPED_TRACE(testing::Message() << "log2 " << log2 << " qp " << qp);
            rdoq_block b(log2, qp, int(rng() % 3), 0, 1, rng);
            // the largest magnitude that still rounds to 0
            const int64_t top = ((int64_t(1) << (b.rp.quant_shift - 1)) - 1) / b.rp.quant_mult;
            const int lim = int(top < 32767 ? top : 32767);
            for (int16_t& c : b.coeffs) c = int16_t(int(rng() % (2 * lim + 1)) - lim);
            b.coeffs[rng() % b.coeffs.size()] = int16_t(rng() & 1 ? lim : -lim);
            EXPECT_EQ(b.run(), 0);
            for (int16_t l : b.levels) ASSERT_EQ(l, 0);
        }
}

// Every level has its coefficient's sign (a zero coefficient may only gain
// +1 from sign hiding) and at most the rounded level, plus 1 with sign hiding;
// the result is the coded block flag; without sign hiding no sign is hidden.
TEST(Rdoq, LevelsKeepSignsAndStayNearRounding) {
    for (int sdh = 0; sdh < 2; sdh++) {
        int coded = 0, below = 0;
        for_random_blocks(sdh, 3, [&](rdoq_block& b, int cbf) {
            int any = 0;
            for (size_t k = 0; k < b.coeffs.size(); k++) {
                const int c = b.coeffs[k], l = b.levels[k], m = b.max_level(c);
                any |= l;
                below += (l < 0 ? -l : l) < m;
                if (c < 0) ASSERT_LE(l, 0) << k;
                else ASSERT_GE(l, 0) << k;
                ASSERT_LE(l < 0 ? -l : l, m + sdh) << k;
            }
            ASSERT_EQ(cbf, any != 0);
            coded += cbf;
            if (!sdh && cbf) {
                EXPECT_EQ(b.record.sign_hidden, 0u);
            }
            const double q = b.rp.quant_mult;
            EXPECT_DOUBLE_EQ(b.rp.rdoq_err_scale, std::ldexp(1.0, 2 * b.rp.log2_size + 1) / (q * q));
        });
        // the sweep exercises both outcomes and levels lowered by the rate
        EXPECT_GT(coded, 100);
        EXPECT_GT(below, 1000);
    }
}

// The decoder infers the first sign of a sub-block from the parity of its
// level sum when its first and last non-zero levels in scan order lie more
// than 3 positions apart (H.265 7.3.8.11, 7.4.9.11): exactly those sub-blocks
// are marked, and their parity is odd exactly when that level is negative.
// Against the same block without sign hiding, each sub-block differs in at
// most one level, by 1.
TEST(Rdoq, HiddenSignsMatchTheDecodersInference) {
    int hidden = 0, plain = 0, adjusted = 0;
    for_random_blocks(1, 3, [&](rdoq_block& b, int cbf) {
        rdoq_block ref = b;
        ref.cursors.tb_cur = &ref.record;
        ref.rp.tt_cursors = &ref.cursors;
        ref.rp.contexts = ref.ctx;
        ref.rp.sign_hiding = 0;
        ASSERT_EQ(ref.run(), cbf);
        if (!cbf) return;
        const int n = b.n(), sides = n / 4;
        std::vector<int> changed(size_t(sides) * sides, 0);
        for (int k = 0; k < n * n; k++) {
            const int d = b.levels[k] - ref.levels[k];
            ASSERT_LE(d < 0 ? -d : d, 1) << k;
            changed[(k / n / 4) * sides + k % n / 4] += d != 0;
        }
        for (int c : changed) {
            ASSERT_LE(c, 1);
            adjusted += c;
        }
        const uint8_t* in_sb = coeff_scan_table.data() + COEFF_SCAN_SUBBLOCK + 16 * b.rp.scan_idx;
        for (int r = 0; r < sides * sides; r++) {
            const int x0 = 4 * (r % sides), y0 = 4 * (r / sides);
            int first = -1, last = -1, sum = 0, first_level = 0;
            for (int f = 0; f < 16; f++) {
                const int pos = in_sb[15 - f];  // the scan tables run backwards
                const int l = b.levels[(y0 + (pos >> 2)) * n + x0 + (pos & 3)];
                if (!l) continue;
                if (first < 0) first = f, first_level = l;
                last = f;
                sum += l < 0 ? -l : l;
            }
            const bool expect = first >= 0 && last - first >= 4;
            ASSERT_EQ((b.record.sign_hidden >> r & 1) != 0, expect) << "sub-block " << r;
            if (expect) {
                ASSERT_EQ(sum & 1, first_level < 0 ? 1 : 0) << "sub-block " << r;
                hidden++;
            } else if (first >= 0) {
                plain++;
            }
        }
    });
    EXPECT_GT(hidden, 500);
    EXPECT_GT(plain, 100);
    EXPECT_GT(adjusted, 200);
}

// Records of the levels at a fresh area: one transform block.
struct record_area {
    tolv_tb_record tb[2];
    tolv_subblock_record sb[80];
    uint16_t lv[80][16];
    tolv_tt_cursors start() { return tolv_tt_cursors{nullptr, tb, sb, lv[0]}; }
};

// A state whose MPS is 0 and stays put when a 0 is coded: every zero
// significance and sub-block flag then costs the same, whatever their number.
constexpr uint8_t ZERO_FIXED_STATE = 2 * 62;

// A block with one non-zero level costs the model exactly RDOQ's
// last-position rate, its level rate and sign, and the zero flags before it;
// a second level in the same 4x4 block costs RDOQ's level rate in the
// greater1 state, greater2 index and Rice parameter the first one leaves.
TEST(Rdoq, RatesAgreeWithTheBitCostModel) {
    std::mt19937 rng(11);
    const uint32_t zero_bits = cabac_entropy_bits[ZERO_FIXED_STATE];
    auto some_level = [&]() {
        const int r = int(rng() % 4);
        return r == 0 ? 1 + int(rng() % 3) : r == 1 ? 1 + int(rng() % 30) : 1 + int(rng() % 5000);
    };
    for (int log2 = 2; log2 <= 5; log2++)
        for (int scan_idx = 0; scan_idx < 3; scan_idx++)
            for (int comp = 0; comp < 2; comp++) {
                SCOPED_TRACE(testing::Message() << "log2 " << log2 << " scan " << scan_idx << " comp " << comp);
                const int n = 1 << log2, sides = n / 4, nb_sb = sides * sides;
                const uint8_t* sb_scan = coeff_scan_table.data() + scan_offset_table[3 * (log2 - 2) + scan_idx];
                const uint8_t* in_sb = coeff_scan_table.data() + COEFF_SCAN_SUBBLOCK + 16 * scan_idx;
                for (int i = 0; i < nb_sb; i++)
                    for (int p = 0; p < 16; p++) {
                        uint8_t ctx[CABAC_NB_CTX];
                        random_states(ctx, rng);
                        memset(ctx + CTX_sig_coeff_flag, ZERO_FIXED_STATE, 42);
                        memset(ctx + CTX_coded_sub_block_flag, ZERO_FIXED_STATE, 4);
                        const int r = sb_scan[i], pos = in_sb[p];
                        int x = 4 * (r % sides) + (pos & 3), y = 4 * (r / sides) + (pos >> 2);
                        const int level = some_level();
                        std::vector<int16_t> lv(size_t(n) * n, 0);
                        lv[y * n + x] = int16_t(rng() & 1 ? -level : level);

                        uint32_t rate_x[10], rate_y[10];
                        rec_last_prefix_rates(ctx, comp, log2, rate_x, rate_y);
                        if (scan_idx == 2) std::swap(x, y);
                        // the prefix of a coordinate: the last group starting at or before it (H.265 7.4.9.11)
                        auto group = [](int v) {
                            auto start = [](int g) { return g < 4 ? g : (2 + (g & 1)) << ((g >> 1) - 1); };
                            int g = 0;
                            while (g < 9 && start(g + 1) <= v) g++;
                            return g;
                        };
                        const int gx = group(x), gy = group(y);
                        const int suffix = (gx > 3 ? (gx >> 1) - 1 : 0) + (gy > 3 ? (gy >> 1) - 1 : 0);
                        const bool dc = i == nb_sb - 1;
                        const int zeros = 15 - p + (dc ? 0 : nb_sb - 2 - i + 16);
                        const int ctx_set = !comp && !dc ? 2 : 0;
                        const uint64_t want =
                            rate_x[gx] + rate_y[gy] + uint64_t(suffix + 1) * CABAC_BYPASS_BITS +
                            uint64_t(zeros) * zero_bits +
                            rec_level_rate(ctx, level, CTX_coeff_abs_level_greater1_flag + 16 * comp + 4 * ctx_set + 1,
                                           CTX_coeff_abs_level_greater2_flag + 4 * comp + ctx_set, 0, 0, 0);

                        record_area area;
                        tolv_tt_cursors cur = area.start();
                        rec_record_tb(&cur, lv.data(), log2, scan_idx, 1);
                        tolv_cabac_bs cbs{};
                        memcpy(cbs.contexts, ctx, sizeof ctx);
                        cur = area.start();
                        ASSERT_EQ(estimate_residual_bits(&cbs, &cur, comp), want) << "sub-block " << i << " p " << p;
                    }
            }

    // Two levels: forward positions 1 and 0 of a 4x4 block (a first, then b).
    for (int t = 0; t < 3000; t++) {
        const int comp = int(rng() % 2), scan_idx = int(rng() % 3);
        uint8_t ctx[CABAC_NB_CTX];
        random_states(ctx, rng);
        const int a = some_level(), b = some_level();
        const uint8_t* in_sb = coeff_scan_table.data() + COEFF_SCAN_SUBBLOCK + 16 * scan_idx;
        int16_t lv[16] = {};
        lv[in_sb[14]] = int16_t(rng() & 1 ? -a : a);
        lv[0] = int16_t(rng() & 1 ? -b : b);
        int x = in_sb[14] & 3, y = in_sb[14] >> 2;
        if (scan_idx == 2) std::swap(x, y);
        uint32_t rate_x[10], rate_y[10];
        rec_last_prefix_rates(ctx, comp, 2, rate_x, rate_y);
        const int g1 = CTX_coeff_abs_level_greater1_flag + 16 * comp;
        const int g2 = CTX_coeff_abs_level_greater2_flag + 4 * comp;
        const uint64_t want = rate_x[x] + rate_y[y] + cabac_entropy_bits[ctx[CTX_sig_coeff_flag + 27 * comp] ^ 1] +
                              rec_level_rate(ctx, a, g1 + 1, g2, 0, 0, 0) +
                              rec_level_rate(ctx, b, g1 + (a > 1 ? 0 : 2), g2, a > 3 ? 1 : 0, 1, a > 1) +
                              2 * CABAC_BYPASS_BITS;
        record_area area;
        tolv_tt_cursors cur = area.start();
        rec_record_tb(&cur, lv, 2, scan_idx, 1);
        tolv_cabac_bs cbs{};
        memcpy(cbs.contexts, ctx, sizeof ctx);
        cur = area.start();
        ASSERT_EQ(estimate_residual_bits(&cbs, &cur, comp), want) << "levels " << a << ", " << b;
    }
}

// Charging a block adds its coded block flag and, when coded, the model's
// residual bits to the accumulator, advances the states as the model does and
// leaves the cursors past the block's records.
TEST(RdoqUpdateTbRate, ChargesFlagAndResidual) {
    auto t = std::make_unique<tolv_enc_thread>();
    std::mt19937 rng(5);
    for (int trial = 0; trial < 200; trial++) {
        const int comp = int(rng() % 3), log2 = 2 + int(rng() % 4), cbf = trial % 4 != 0;
        const int depth = int(rng() % (comp ? 4 : 5));
        SCOPED_TRACE(testing::Message() << "comp " << comp << " log2 " << log2 << " depth " << depth);
        const int n = 1 << log2;
        std::vector<int16_t> lv(size_t(n) * n, 0);
        for (int16_t& l : lv)
            if (rng() % 5 == 0) l = int16_t(int(rng() % 9) - 4);
        lv[rng() % lv.size()] = 7;
        rec_reset_tt_cursors(t.get());
        t->cursors.tb_cur->sign_hidden = 0;
        if (cbf) rec_record_tb(&t->cursors, lv.data(), log2, 0, 1);
        const tolv_tt_cursors end = t->cursors;

        random_states(t->cbs.contexts, rng);
        t->cbs.bits = 777;
        tolv_cabac_bs model{};
        memcpy(model.contexts, t->cbs.contexts, sizeof model.contexts);
        const int flag_ctx = comp ? CTX_cbf_chroma + depth : CTX_cbf_luma + (depth == 0);
        uint64_t want = 777 + analyze_bin_bits(&model, flag_ctx, cbf);
        analyze_cost_bin(&model, flag_ctx, cbf);
        rec_reset_tt_cursors(t.get());
        if (cbf) {
            tolv_tt_cursors cur = t->cursors;
            want += estimate_residual_bits(&model, &cur, comp);
        }
        rec_update_tb_rate(t.get(), cbf, comp, depth);
        EXPECT_EQ(t->cbs.bits, want);
        EXPECT_EQ(memcmp(t->cbs.contexts, model.contexts, sizeof model.contexts), 0);
        EXPECT_EQ(t->cursors.tb_cur, end.tb_cur);
        EXPECT_EQ(t->cursors.sb_cur, end.sb_cur);
        EXPECT_EQ(t->cursors.level_cur, end.level_cur);
    }
}

}  // namespace
}  // namespace TOLV_NS

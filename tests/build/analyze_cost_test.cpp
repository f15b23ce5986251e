// The bit-cost model of the analysis: the entropy table against the CABAC
// probability model, the bit-counting coder against the real engine, the
// residual estimate against a plain transcription of H.265 residual_coding,
// the rate and distortion costs, lambda in integer units and the fixed costs
// of the fast path.
#include <gtest/gtest.h>

#include "bitdepth.h"

#include "analyze_cost.h"
#include "cabac.h"
#include "enc.h"
#include "rec.h"
#include "syntax.h"
#include "thread.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace TOLV_NS {
namespace {

// ---- The entropy table ----

struct entropy_case {
    // pStateIdx of the context, 0 to 63. The mps and lps fields are the table's expected costs in
    // 1/32768 of a bit, the unit in which one bypass bin costs 32768.
    int state;
    uint32_t mps, lps;
};

// Entry 2 × state holds the MPS cost and 2 × state + 1 holds the LPS cost. A context byte, 2 ×
// pStateIdx + valMps, XORed with the coded bin therefore lands directly on the right entry.
TEST(EntropyBits, SpotValues) {
    static const entropy_case cases[] = {
        {0, 31523, 34297},   {1, 29856, 36028},   {15, 12368, 69525},  {16, 11597, 72194},
        {31, 5006, 108707},  {32, 4689, 111640},  {47, 2077, 148855},  {48, 1993, 150758},
        {62, 954, 185123},   {63, 268, 245691},
    };
    for (const entropy_case& c : cases) {
        SCOPED_TRACE(c.state);
        // indexed by state byte XOR bin: valMps 0 and 1 give the same pair
        EXPECT_EQ(cabac_entropy_bits[2 * c.state], c.mps);
        EXPECT_EQ(cabac_entropy_bits[2 * c.state + 1], c.lps);
        // With valMps 1 the state byte is 2 × state + 1; XOR with a 1 bin gives the even MPS
        // entry, and XOR with a 0 bin, on the next line, leaves the odd LPS entry.
        EXPECT_EQ(cabac_entropy_bits[(2 * c.state + 1) ^ 1], c.mps);
        EXPECT_EQ(cabac_entropy_bits[(2 * c.state + 1) ^ 0], c.lps);
    }
}

// The table is -log2 of the symbol probabilities of the CABAC state machine
// (pLPS = 0.5 alpha^s, alpha = (0.01875 / 0.5)^(1/63)) to within 5%; the
// terminating state 63 has the fixed LPS range 2 of the coder's ranges 256..510.
TEST(EntropyBits, FollowsStateProbabilities) {
    // alpha is the per-state factor by which pLPS shrinks, from 0.5 at state 0 to 0.01875 at state
    // 63. Worked example: at state 0, p = 0.5, so both ideal costs are 32768. The table's 31523
    // and 34297 give ratios of 0.962 and 1.047, both inside the 5% bound.
    const double alpha = std::pow(0.01875 / 0.5, 1.0 / 63);
    for (int s = 0; s < 64; s++) {
        SCOPED_TRACE(s);
        double mps = 0, lps = 0;
        if (s < 63) {
            const double p = 0.5 * std::pow(alpha, s);
            mps = -std::log2(1 - p) * 32768;
            lps = -std::log2(p) * 32768;
        } else {
            // State 63 has no probability of its own. Its costs are averaged over the 255 range
            // values r = 256..510, each with an LPS range of 2. The LPS probability is then 2/r
            // and the MPS probability (r − 2)/r.
            for (int r = 256; r <= 510; r++) {
                mps += -std::log2((r - 2.0) / r) * 32768 / 255;
                lps += -std::log2(2.0 / r) * 32768 / 255;
            }
        }
        EXPECT_NEAR(cabac_entropy_bits[2 * s] / mps, 1.0, 0.05);
        EXPECT_NEAR(cabac_entropy_bits[2 * s + 1] / lps, 1.0, 0.05);
        // Neighbouring states must be ordered: each step up makes the even MPS entry cheaper and
        // the odd LPS entry dearer.
        if (s > 0) {
            EXPECT_LT(cabac_entropy_bits[2 * s], cabac_entropy_bits[2 * s - 2]);
            EXPECT_GT(cabac_entropy_bits[2 * s + 1], cabac_entropy_bits[2 * s - 1]);
        }
    }
}

// ---- The bit-counting coder against the engine ----

struct count_case {
    const char* name;
    int nb_ctx;          // contexts used, from CTX_sig_coeff_flag
    double p_one;        // probability of a 1 bin
    int bypass_every;    // one bypass bin after every n context-coded bins (0: none)
    int init_qp;
};

// The counted bits of a long bin sequence match the bytes the engine writes for
// it, and both leave the same context states.
TEST(CountCoder, MatchesEngine) {
    static const count_case cases[] = {
        {"skewed", 4, 0.05, 0, 30},
        {"balanced", 8, 0.5, 0, 22},
        {"mixed_bypass", 6, 0.2, 3, 37},
        {"heavy", 2, 0.97, 5, 0},
        {"qp51", 16, 0.3, 0, 51},
    };
    // Output buffer of the real engine, shared by the cases; cabac_init_engine is called on it
    // again for each case.
    std::vector<uint32_t> buf(CABAC_BUF_WORDS);
    for (const count_case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both coders start zeroed. enc gets the real coder, contexts initialised at the case's
        // QP, and the engine. cnt copies enc's context states before its coder is replaced by the
        // counting one, so both begin from identical states.
        tolv_cabac_bs enc{}, cnt{};
        cabac_fill_coder(&enc.coder);
        cabac_init_contexts(&enc, 1, c.init_qp);
        cabac_init_engine(&enc, buf.data());
        memcpy(cnt.contexts, enc.contexts, sizeof cnt.contexts);
        analyze_fill_count_coder(&cnt.coder);
        // Snapshot of the counting coder's raw output state, compared after the loop to show that
        // counting leaves it untouched.
        const tolv_cabac_raw raw_before = cnt.raw;
        // A fixed seed keeps the bin sequence, and with it the expected sizes, reproducible.
        std::mt19937 rng(7);
        std::bernoulli_distribution one(c.p_one);
        for (int i = 0; i < 20000; i++) {
            // Each bin goes to one of nb_ctx consecutive significance contexts chosen at random.
            // The same context and bin go to both coders, so their states must stay in step.
            const int ctx = CTX_sig_coeff_flag + int(rng() % unsigned(c.nb_ctx)), b = one(rng);
            enc.coder.encode_bin(&enc, ctx, b);
            cnt.coder.encode_bin(&cnt, ctx, b);
            // i = 0 also takes this branch. Each time, three bypass bits and then one single
            // bypass bin follow, exercising both bypass entry points of each coder.
            if (c.bypass_every && i % c.bypass_every == 0) {
                const uint32_t v = rng() & 7;
                enc.coder.encode_bypass_bits(&enc, v, 3);
                cnt.coder.encode_bypass_bits(&cnt, v, 3);
                enc.coder.encode_bypass(&enc, int(v & 1));
                cnt.coder.encode_bypass(&cnt, int(v & 1));
            }
        }
        // Flushing writes out the pending bits, so the byte count covers the whole sequence.
        cabac_flush(&enc);
        EXPECT_EQ(memcmp(enc.contexts, cnt.contexts, sizeof enc.contexts), 0);
        EXPECT_EQ(memcmp(&raw_before, &cnt.raw, sizeof raw_before), 0);
        // Bytes written times eight. Counted bits are in 1/32768 of a bit, hence the division on
        // the next line.
        const double coded = 8.0 * double(enc.raw.cur - enc.raw.start);
        const double counted = double(cnt.bits) / 32768;
        // The two totals must agree within 1% over 20000 context bins plus the bypass bins.
        EXPECT_NEAR(counted / coded, 1.0, 0.01) << coded << " coded, " << counted << " counted";
    }
}

// Worked costs: one bypass bin is 0x8000, one bit. Five bypass bits are 5 × 0x8000 = 0x28000,
// bringing the total to 0x30000. A zero-length call adds nothing.
TEST(CountCoder, BypassAndTerminatingBins) {
    tolv_cabac_bs cbs{};
    analyze_fill_count_coder(&cbs.coder);
    cbs.coder.encode_bypass(&cbs, 1);
    EXPECT_EQ(cbs.bits, 0x8000u);
    cbs.coder.encode_bypass_bits(&cbs, 0x1F, 5);
    EXPECT_EQ(cbs.bits, 0x8000u + 0x28000u);
    cbs.coder.encode_bypass_bits(&cbs, 0, 0);
    EXPECT_EQ(cbs.bits, 0x30000u);
    // Cleared so the terminating 0 bin is seen alone. Its 268 equals the MPS entry of state 63 in
    // the table.
    cbs.bits = 0;
    cbs.coder.encode_term0(&cbs);
    EXPECT_EQ(cbs.bits, 268u);
}

// analyze_bin_bits only reads the cost of a bin in a context. analyze_cost_bin adds that cost to
// bits and moves the state as the engine would.
TEST(BitCost, AdvancesAndPeeks) {
    tolv_cabac_bs cbs{};
    // A context byte is 2 × pStateIdx + valMps, so 21 here.
    cbs.contexts[CTX_split_cu_flag] = 2 * 10 + 1;  // pStateIdx 10, valMps 1
    // bin 1 equals valMps, so this is the MPS cost of state 10; bin 0 on the next line is its LPS
    // cost. The state byte is checked unchanged afterwards.
    EXPECT_EQ(analyze_bin_bits(&cbs, CTX_split_cu_flag, 1), 16708u);
    EXPECT_EQ(analyze_bin_bits(&cbs, CTX_split_cu_flag, 0), 57371u);
    EXPECT_EQ(cbs.contexts[CTX_split_cu_flag], 21);
    analyze_cost_bin(&cbs, CTX_split_cu_flag, 1);  // MPS: pStateIdx 11
    // The LPS cost is taken at state 11 (59703) before the move, and transIdxLps of 11 is 9,
    // giving byte 2 × 9 + 1.
    analyze_cost_bin(&cbs, CTX_split_cu_flag, 0);  // LPS at 11: pStateIdx 9
    EXPECT_EQ(cbs.bits, 16708u + 59703u);
    EXPECT_EQ(cbs.contexts[CTX_split_cu_flag], 2 * 9 + 1);
    // At pStateIdx 0 an LPS costs 34297 and transIdxLps keeps the state at 0, but valMps flips, so
    // the byte becomes 1.
    cbs.contexts[CTX_cu_skip_flag] = 0;            // pStateIdx 0, valMps 0: an LPS flips valMps
    analyze_cost_bin(&cbs, CTX_cu_skip_flag, 1);
    EXPECT_EQ(cbs.contexts[CTX_cu_skip_flag], 1);
    // Two bypass bins add 2 × 32768 = 0x10000 and touch no context.
    analyze_cost_bypass(&cbs, 2);
    EXPECT_EQ(cbs.bits, 16708u + 59703u + 34297u + 0x10000u);
}

// ---- Rate and distortion costs, lambda ----

struct rate_case {
    // lambda times 256; bits are in 1/32768 of a bit; cost is the expected result.
    int32_t lambda_q8;
    uint64_t bits;
    int64_t cost;
};

// The expected costs fit lambda_q8 × bits >> 18, which is 32 cost units per bit at lambda 1, the
// same scale as luma distortion. Worked example: 512 × 98304 = 50331648, and >> 18 gives 192. Bits
// above INT32_MAX are taken as INT32_MAX.
TEST(RdCost, Rate) {
    static const rate_case cases[] = {
        {256, 32768, 32},                 // lambda 1, one bit: 32 x 1 x 1
        {512, 3 * 32768, 192},            // lambda 2, three bits
        {1, 1, 0},                        // rounds toward minus infinity
        {0, 1u << 30, 0},
        {1000, 262144, 1000},
        {2147483391, 1u << 20, int64_t(2147483391) << 2},
        {256, uint64_t(1) << 40, int64_t(INT32_MAX) * 256 >> 18},  // bits saturate
    };
    for (const rate_case& c : cases) {
        SCOPED_TRACE(c.bits);
        EXPECT_EQ(analyze_rate_cost(c.lambda_q8, c.bits), c.cost);
    }
}

// Luma distortion is SSD × 32, with no clamp even at 2^40. For chroma, a product too large for the
// cost type, or a NaN weight, gives COST_INFINITE.
TEST(RdCost, Distortion) {
    EXPECT_EQ(analyze_luma_dist_cost(0), 0);
    EXPECT_EQ(analyze_luma_dist_cost(12345), 12345 * 32);
    EXPECT_EQ(analyze_luma_dist_cost(uint64_t(1) << 40), int64_t(1) << 45);
    // chroma: weight 1.0 gives exactly SSD << 5; other weights truncate
    EXPECT_EQ(analyze_chroma_dist_cost(12345, 1.0), 12345 * 32);
    EXPECT_EQ(analyze_chroma_dist_cost(3, std::pow(2.0, 1.0 / 3)), 120);  // 120.95
    EXPECT_EQ(analyze_chroma_dist_cost(1000, 1.5), 48000);
    EXPECT_EQ(analyze_chroma_dist_cost(uint64_t(1) << 44, 1e9), COST_INFINITE);
    EXPECT_EQ(analyze_chroma_dist_cost(5, std::nan("")), COST_INFINITE);
    // A sum of up to three infinite costs stays below COST_LIST_START.
    EXPECT_LT(3 * COST_INFINITE, COST_LIST_START);
}

struct lambda_case {
    const char* name;
    double lambda;
    // q8 is lambda × 256 and sqrt_q8 is √lambda × 256, each rounded by adding 0.5 and truncating.
    int32_t q8, sqrt_q8;
};

// Worked example: 57.91 × 256 = 14824.96 rounds to 14825, and √57.91 × 256 = 1948.1 gives 1948.
// Negative, NaN and minus-infinite lambdas give 0. LAMBDA_MAX and anything larger, infinity
// included, give 2147483392 (8388607 × 256) and 741455.
TEST(RdCost, LambdaUnits) {
    static const lambda_case cases[] = {
        {"zero", 0.0, 0, 0},
        {"two", 2.0, 512, 362},                          // sqrt 2 x 256 = 362.04
        {"one", 1.0, 256, 256},
        {"half_up", 0.5 / 256, 1, 11},                   // 0.5 + 0.5 truncates to 1
        {"qp37", 57.91, 14825, 1948},
        {"negative", -3.0, 0, 0},
        {"nan", std::nan(""), 0, 0},
        {"largest", LAMBDA_MAX, 2147483392, 741455},
        {"huge", 1e300, 2147483392, 741455},
        {"infinite", HUGE_VAL, 2147483392, 741455},
        {"minus_infinite", -HUGE_VAL, 0, 0},
    };
    for (const lambda_case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(analyze_lambda_q8(c.lambda), c.q8);
        EXPECT_EQ(analyze_sqrt_lambda_q8(c.lambda), c.sqrt_q8);
    }
}

// ---- Fast-mode syntax costs ----

struct fast_fill_case {
    const char* name;
    // kind 0 is the intra case, where every inter-only cost is 0; 1 and 2 are the P and B cases
    // named in the table.
    int kind, log2_min_cb, amp, nb_merge, nb_lists;
    int8_t nb_refs[2];
    uint16_t merge[5];
    // Expected ref_idx costs for each list; entries past a list's count, and list 1 in a P case,
    // are 0.
    uint16_t ref_idx0[4], ref_idx1[4];
    // Expected inter_part_min[2]: the cases give 4096 where log2_min_cb is 3 and 19451 otherwise.
    uint16_t part_min2;
    // Expected inter_part by mode. With amp 0 only modes 0 to 2 are costed; with amp 1, modes 1 to
    // 3 cost 6144 and modes 4 to 7 cost 8192.
    uint16_t part[8];
};

// The expected values count 2048 per bin. Merge index i costs 2048 × (1 + min(i + 1, nb_merge −
// 1)), so five candidates give 4096 for index 0 and 10240 for indices 3 and 4. Reference r costs
// 2048 × min(r + 1, nb_refs − 1), so a single reference costs nothing.
TEST(FastCosts, Fill) {
    static const fast_fill_case cases[] = {
        {"p_merge5_refs4", 1, 3, 0, 5, 1, {4, 0}, {4096, 6144, 8192, 10240, 10240},
         {2048, 4096, 6144, 6144}, {0, 0, 0, 0}, 4096, {2048, 4096, 4096, 0, 0, 0, 0, 0}},
        {"b_merge2_refs2_1", 2, 4, 1, 2, 2, {2, 1}, {4096, 4096, 0, 0, 0},
         {2048, 2048, 0, 0}, {0, 0, 0, 0}, 19451, {2048, 6144, 6144, 6144, 8192, 8192, 8192, 8192}},
        {"b_merge1_refs3", 2, 3, 1, 1, 2, {3, 3}, {2048, 0, 0, 0, 0},
         {2048, 4096, 4096, 0}, {2048, 4096, 4096, 0}, 4096,
         {2048, 6144, 6144, 6144, 8192, 8192, 8192, 8192}},
        {"p_merge3_list1_unused", 1, 5, 0, 3, 1, {1, 4}, {4096, 6144, 6144, 0, 0},
         {0, 0, 0, 0}, {0, 0, 0, 0}, 19451, {2048, 4096, 4096, 0, 0, 0, 0, 0}},
        {"i_frame", 0, 3, 1, 5, 2, {4, 4}, {0, 0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, 0,
         {0, 0, 0, 0, 0, 0, 0, 0}},
        // out-of-range counts are taken as the nearest valid ones
        {"merge0_refs17", 1, 3, 0, 0, 3, {17, -2}, {2048, 0, 0, 0, 0},
         {2048, 4096, 6144, 8192}, {0, 0, 0, 0}, 4096, {2048, 4096, 4096, 0, 0, 0, 0, 0}},
        {"merge9", 1, 3, 0, 9, 1, {1, 0}, {4096, 6144, 8192, 10240, 10240}, {0, 0, 0, 0},
         {0, 0, 0, 0}, 4096, {2048, 4096, 4096, 0, 0, 0, 0, 0}},
    };
    for (const fast_fill_case& c : cases) {
        SCOPED_TRACE(c.name);
        tolv_fast_bit_costs fc;
        // Filling with 0xA5 first means any checked field the fill function leaves unwritten
        // fails, instead of passing as zero.
        memset(&fc, 0xA5, sizeof fc);
        analyze_fill_fast_costs(&fc, c.kind, c.log2_min_cb, c.amp, c.nb_merge, c.nb_lists,
                                c.nb_refs);
        // Inter-only syntax costs one bin (2048) in the P and B cases and 0 in the intra case.
        const bool inter = c.kind != 0;
        const uint16_t ib = inter ? 2048 : 0;
        for (int i = 0; i < 3; i++) {
            for (int b = 0; b < 2; b++) {
                EXPECT_EQ(fc.split[i][b], 2048);
                EXPECT_EQ(fc.skip[i][b], ib);
                EXPECT_EQ(fc.split_transform[i][b], 2048);
            }
        }
        EXPECT_EQ(fc.pred_mode[0], ib);
        EXPECT_EQ(fc.pred_mode[1], ib);
        EXPECT_EQ(fc.intra_part[0], 2048);
        EXPECT_EQ(fc.intra_part[1], 2048);
        EXPECT_EQ(fc.inter_part_min[0], ib);
        EXPECT_EQ(fc.inter_part_min[1], 2 * ib);
        EXPECT_EQ(fc.inter_part_min[2], c.part_min2);
        for (int m = 0; m < 8; m++) EXPECT_EQ(fc.inter_part[m], c.part[m]) << "mode " << m;
        EXPECT_EQ(fc.mpm[0], 4096);
        EXPECT_EQ(fc.mpm[1], 6144);
        EXPECT_EQ(fc.mpm[2], 6144);
        EXPECT_EQ(fc.non_mpm, 12288);
        EXPECT_EQ(fc.chroma_dm, 2048);
        EXPECT_EQ(fc.chroma_other, 6144);
        for (int i = 0; i < 5; i++) EXPECT_EQ(fc.merge[i], c.merge[i]) << "merge " << i;
        EXPECT_EQ(fc.merge_flag0, ib);
        EXPECT_EQ(fc.mvp_flag[0], ib);
        EXPECT_EQ(fc.mvp_flag[1], ib);
        for (int r = 0; r < 4; r++) {
            EXPECT_EQ(fc.ref_idx[0][r], c.ref_idx0[r]) << "ref " << r;
            EXPECT_EQ(fc.ref_idx[1][r], c.ref_idx1[r]) << "ref " << r;
        }
        EXPECT_EQ(fc.chroma_cbf, 2048);
    }
}

TEST(FastCosts, SixteenReferences) {
    tolv_fast_bit_costs fc;
    const int8_t refs[2] = {16, 16};
    // A B case with two lists of 16 references. Index r costs r + 1 bins up to index 14, and the
    // last index, 15, also costs 15 bins, as a truncated unary code ends without a closing bin.
    analyze_fill_fast_costs(&fc, 2, 3, 0, 5, 2, refs);
    for (int l = 0; l < 2; l++) {
        EXPECT_EQ(fc.ref_idx[l][0], 2048);
        for (int r = 1; r < 15; r++) EXPECT_EQ(fc.ref_idx[l][r], 2048 * (r + 1));
        EXPECT_EQ(fc.ref_idx[l][15], 2048 * 15);
    }
}

struct fast_scale_case {
    int32_t sqrt_lambda_q8;
    uint16_t in, out;
};

// The expected values fit (in × sqrt_lambda_q8 + 2^18) >> 19, clamped to 0..65535. At 1024 (lambda
// 16), 19451 × 1024 = 19917824 is 37.99 × 2^19, so the result is 38. At 384, 2048 gives exactly
// 1.5, which rounds up to 2. A negative factor gives 0.
TEST(FastCosts, Scale) {
    static const fast_scale_case cases[] = {
        {0, 19451, 0},       {0, 2048, 0},        {256, 2048, 1},     {256, 4096, 2},
        {256, 6144, 3},      {256, 12288, 6},     {256, 19451, 9},    {1024, 2048, 4},
        {1024, 6144, 12},    {1024, 19451, 38},   {362, 2048, 1},     {384, 2048, 2},  // 1.5 rounds up
        {741455, 30720, 43445},                  // the largest lambda keeps to 16 bits
        {-256, 2048, 0},     {INT32_MAX, 30720, 65535},
    };
    for (const fast_scale_case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.sqrt_lambda_q8 << " x " << c.in);
        // Zero-initialised, so untouched fields must stay 0; split[0][1] checks that zero scales
        // to zero.
        tolv_fast_bit_costs fc{};
        fc.split[0][0] = c.in;
        fc.chroma_cbf = c.in;
        fc.ref_idx[1][15] = c.in;
        analyze_scale_fast_costs(&fc, c.sqrt_lambda_q8);
        EXPECT_EQ(fc.split[0][0], c.out);
        EXPECT_EQ(fc.chroma_cbf, c.out);
        EXPECT_EQ(fc.ref_idx[1][15], c.out);
        EXPECT_EQ(fc.split[0][1], 0);
    }
}

// The frame's kind, minimum CB size, "amp", "nb-merge", lists and lambda.
TEST(FastCosts, InitFromThread) {
    auto t = std::make_unique<tolv_enc_thread>();
    auto md = std::make_unique<tolv_main_data>();
    auto f = std::make_unique<tolv_frame>();
    t->md = md.get();
    t->frame = f.get();
    md->cb_range[0] = 4;
    md->cb_range[1] = 6;
    md->flags = ENC_AMP;
    md->nb_merge = 3;
    f->coded_kind = 1;
    f->kind = 0;  // the coded kind decides
    t->nb_lists = 1;
    t->nb_refs[0] = 2;
    t->nb_refs[1] = 3;
    t->sqrt_lambda_q8 = 1024;
    // sqrt_lambda_q8 1024 divides each cost by 512 with rounding: 2048 → 4, 6144 → 12, 12288 → 24
    // and 19451 → 38. The last value is the inter_part_min[2] that Fill gives when the minimum
    // size is not 3. Three merge candidates give 8, 12 and 12; two list-0 references give 4 and 4;
    // list 1 of the one-list P frame costs 0.
    analyze_init_fast_costs(t.get());
    const tolv_fast_bit_costs& fc = t->fast_costs;
    EXPECT_EQ(fc.split[2][1], 4);
    EXPECT_EQ(fc.skip[0][0], 4);
    EXPECT_EQ(fc.inter_part_min[2], 38);
    EXPECT_EQ(fc.inter_part[1], 12);
    EXPECT_EQ(fc.inter_part[5], 16);
    EXPECT_EQ(fc.merge[0], 8);
    EXPECT_EQ(fc.merge[1], 12);
    EXPECT_EQ(fc.merge[2], 12);
    EXPECT_EQ(fc.ref_idx[0][0], 4);
    EXPECT_EQ(fc.ref_idx[0][1], 4);
    EXPECT_EQ(fc.ref_idx[1][0], 0);
    EXPECT_EQ(fc.non_mpm, 24);

    // Intra coded kind with sqrt_lambda_q8 256, a division by 2048: inter costs become 0,
    // intra_part goes from 2048 to 1 and chroma_other from 6144 to 3.
    f->coded_kind = 0;
    t->sqrt_lambda_q8 = 256;
    analyze_init_fast_costs(t.get());
    EXPECT_EQ(fc.skip[1][1], 0);
    EXPECT_EQ(fc.pred_mode[1], 0);
    EXPECT_EQ(fc.merge[0], 0);
    EXPECT_EQ(fc.intra_part[0], 1);
    EXPECT_EQ(fc.chroma_other, 3);
}

// ---- Residual estimate ----

// H.265 Table 9-47, transIdxLps; transIdxMps is pStateIdx + 1 up to 62.
const uint8_t ref_trans_lps[64] = {
    0,  0,  1,  2,  2,  4,  4,  5,  6,  7,  8,  9,  9,  11, 11, 12, 13, 13, 15, 15, 16, 16,
    18, 18, 19, 19, 21, 21, 22, 22, 23, 24, 24, 25, 26, 26, 27, 27, 28, 29, 29, 30, 30, 30,
    31, 32, 32, 33, 33, 33, 34, 34, 35, 35, 35, 36, 36, 36, 37, 37, 37, 38, 38, 63};

// Costs bins from context states kept as pStateIdx and valMps.
struct ref_coder {
    // Per-context pStateIdx and valMps held apart, as the standard states them, rather than packed
    // into the encoder's byte.
    int p[CABAC_NB_CTX], mps[CABAC_NB_CTX];
    uint64_t bits = 0;

    // Unpacks 2 × pStateIdx + valMps. store packs it back, so the states compare byte for byte
    // with the estimate's contexts.
    void load(const uint8_t* states) {
        for (int i = 0; i < CABAC_NB_CTX; i++) p[i] = states[i] >> 1, mps[i] = states[i] & 1;
    }
    void store(uint8_t* states) const {
        for (int i = 0; i < CABAC_NB_CTX; i++) states[i] = uint8_t(p[i] << 1 | mps[i]);
    }
    void bin(int ctx, int b) {
        // Same indexing as the encoder: the even entry for an MPS, the odd one for an LPS.
        bits += cabac_entropy_bits[2 * p[ctx] + (b != mps[ctx])];
        if (b == mps[ctx]) {
            // transIdxMps: one step up, held at 62 so state 63 is never entered.
            p[ctx] = std::min(p[ctx] + 1, 62);
        } else {
            // An LPS at pStateIdx 0 swaps valMps before the LPS transition.
            if (p[ctx] == 0) mps[ctx] = 1 - mps[ctx];
            p[ctx] = ref_trans_lps[p[ctx]];
        }
    }
    // Each bypass bin costs exactly one bit.
    void bypass(int n) { bits += uint64_t(n) * 32768; }
};

// H.265 6.5.3 to 6.5.5: forward scan positions (x, y) of an s x s grid.
void ref_scan(int s, int scan_idx, int (*xy)[2]) {
    // Scan 0 is up-right diagonal, 1 horizontal and 2 vertical; xy must hold s × s entries.
    int i = 0;
    if (scan_idx == 0) {
        // Each diagonal d starts at x 0, y d and steps up and to the right, keeping only positions
        // inside the grid. For s 4 the order begins (0,0), (0,1), (1,0), (0,2), (1,1), (2,0).
        int x = 0, y = 0;
        while (i < s * s) {
            while (y >= 0) {
                if (x < s && y < s) xy[i][0] = x, xy[i][1] = y, i++;
                y--, x++;
            }
            // After walking diagonal d, x is d + 1, which becomes the next diagonal's starting
            // row.
            y = x, x = 0;
        }
    } else {
        for (int a = 0; a < s; a++)
            for (int b = 0; b < s; b++) {
                // Horizontal: a is the row and b runs along x. Vertical swaps the two roles.
                xy[i][0] = scan_idx == 1 ? b : a;
                xy[i][1] = scan_idx == 1 ? a : b;
                i++;
            }
    }
}

// H.265 9.3.3: truncated Rice prefix, then 4 ones and exp-Golomb of order k + 1.
int ref_remaining_bins(int v, int k) {
    // Below 4 << k: v >> k prefix ones, a closing zero, then k suffix bits. Worked example: k 1, v
    // 5 gives 2 + 1 + 1 = 4 bins.
    const int c_max = 4 << k;
    if (v < c_max) return (v >> k) + 1 + k;
    int s = v - c_max, n = 4;
    int e = k + 1;
    // Past the prefix limit: four ones, then exp-Golomb of order k + 1 on v − c_max, where each
    // extra one removes 2^e and raises e. Worked example: k 0, v 4 gives s 0, which fits e 1 at
    // once, so 4 + 1 + 1 = 6 bins.
    for (;;) {
        if (s >= (1 << e)) {
            n++;
            s -= 1 << e;
            e++;
        } else {
            return n + 1 + e;
        }
    }
}

// H.265 7.3.8.11 residual_coding of an N x N block of levels (raster order),
// without transform skip; hidden: sub-blocks by raster index whose first sign is
// conveyed by parity. Context selection of 9.3.4.2.3 to 9.3.4.2.7.
void ref_residual(ref_coder& cc, const int16_t* lv, int log2, int c_idx, int scan_idx,
                  uint64_t hidden) {
    // ctxIdxMap of 9.3.4.2.5, indexed by (y << 2) + x and used only for 4 × 4 blocks.
    static const int ctx_idx_map[16] = {0, 1, 4, 5, 2, 3, 4, 5, 6, 6, 8, 8, 7, 7, 8, 8};
    // sbs is the number of sub-blocks per side. sub holds the sub-block scan and pos the scan
    // inside a 4 × 4 sub-block.
    const int n_sz = 1 << log2, sbs = 1 << (log2 - 2);
    int sub[64][2], pos[16][2];
    ref_scan(sbs, scan_idx, sub);
    ref_scan(4, scan_idx, pos);
    auto level = [&](int x, int y) { return int(lv[y * n_sz + x]); };

    // Walks the scan backwards from its final position to the first non-zero level. This needs at
    // least one such level, which make_levels ensures.
    int last_sub = sbs * sbs - 1, last_pos = 16, xc, yc;
    do {
        if (last_pos == 0) last_pos = 16, last_sub--;
        last_pos--;
        xc = 4 * sub[last_sub][0] + pos[last_pos][0];
        yc = 4 * sub[last_sub][1] + pos[last_pos][1];
    } while (level(xc, yc) == 0);
    int coded_last[2] = {xc, yc};
    // The vertical scan codes the last position with x and y swapped.
    if (scan_idx == 2) std::swap(coded_last[0], coded_last[1]);

    // last_sig_coeff_{x,y}_prefix and _suffix (7.4.9.11 inverted)
    const int c_max = 2 * log2 - 1;
    // Context offset and shift for the last-position prefixes. Luma 8 × 8 gets offset 3 and shift
    // 1; chroma uses offset 15 and shift log2 − 2.
    const int off = c_idx ? 15 : 3 * (log2 - 2) + ((log2 - 1) >> 2);
    const int shift = c_idx ? log2 - 2 : (log2 + 1) >> 2;
    int suffix_bins = 0;
    for (int k = 0; k < 2; k++) {
        const int v = coded_last[k];
        int prefix = 0;
        // Takes the largest prefix whose smallest value is at most v. Those values for prefixes 0
        // to 9 are 0, 1, 2, 3, 4, 6, 8, 12, 16, 24, so v 7 gives prefix 5 and one suffix bin.
        for (int q = 0; q <= 9; q++) {
            const int min_v = q < 4 ? q : (1 << ((q >> 1) - 1)) * (2 + (q & 1));
            if (min_v <= v) prefix = q;
        }
        const int base = k ? CTX_last_sig_coeff_y_prefix : CTX_last_sig_coeff_x_prefix;
        // Unary prefix, with a closing 0 unless it reaches c_max; bin b uses context offset + (b
        // >> shift).
        for (int b = 0; b < prefix; b++) cc.bin(base + off + (b >> shift), 1);
        if (prefix < c_max) cc.bin(base + off + (prefix >> shift), 0);
        if (prefix > 3) suffix_bins += (prefix >> 1) - 1;
    }
    // Both suffixes follow both prefixes, so their bypass bins are added once, after the loop.
    cc.bypass(suffix_bins);

    // csbf is indexed [x][y] by sub-block. The last and DC sub-blocks are set to 1 without a flag.
    int csbf[8][8] = {};
    bool first_gt1_sb = true;
    int g1_ctx_set = 0, g1_ctx = 1, g1_last_flag = 0;
    // Sub-blocks are coded from the last one back to the DC.
    for (int i = last_sub; i >= 0; i--) {
        const int xs = sub[i][0], ys = sub[i][1];
        int infer_dc = 0;
        // coded_sub_block_flag is sent only strictly between the DC and last sub-blocks. Its
        // context is 1 when the right or lower neighbour is coded, plus 2 for chroma. Once it is
        // sent, the DC significance may be inferred, which infer_dc tracks.
        if (i < last_sub && i > 0) {
            int coded = 0;
            for (int n = 0; n < 16; n++) coded |= level(4 * xs + pos[n][0], 4 * ys + pos[n][1]) != 0;
            int ctx = 0;
            if (xs < sbs - 1) ctx += csbf[xs + 1][ys];
            if (ys < sbs - 1) ctx += csbf[xs][ys + 1];
            cc.bin(CTX_coded_sub_block_flag + std::min(ctx, 1) + (c_idx ? 2 : 0), coded);
            csbf[xs][ys] = coded;
            infer_dc = 1;
        } else {
            csbf[xs][ys] = 1;
        }
        int sig[16] = {}, abs_lv[16] = {};
        for (int n = 0; n < 16; n++) {
            abs_lv[n] = std::abs(level(4 * xs + pos[n][0], 4 * ys + pos[n][1]));
            sig[n] = abs_lv[n] != 0;
        }
        // The last position is known to be significant, so flags start one scan position before
        // it.
        for (int n = i == last_sub ? last_pos - 1 : 15; n >= 0; n--) {
            const int x = 4 * xs + pos[n][0], y = 4 * ys + pos[n][1];
            // An uncoded sub-block sends no flags. Position 0 is skipped while infer_dc is still
            // set, that is, when the sub-block flag was sent and no earlier significance flag was
            // 1.
            if (!(csbf[xs][ys] && (n > 0 || !infer_dc))) continue;
            int sc;
            if (log2 == 2) {
                sc = ctx_idx_map[(y << 2) + x];
            } else if (x + y == 0) {
                sc = 0;
            } else {
                // prev holds the right neighbour's flag in bit 0 and the lower neighbour's in bit
                // 1, and selects a pattern over the position inside the sub-block.
                int prev = 0;
                if (xs < sbs - 1) prev += csbf[xs + 1][ys];
                if (ys < sbs - 1) prev += csbf[xs][ys + 1] << 1;
                const int xp = x & 3, yp = y & 3;
                if (prev == 0) sc = xp + yp == 0 ? 2 : xp + yp < 3 ? 1 : 0;
                else if (prev == 1) sc = yp == 0 ? 2 : yp == 1 ? 1 : 0;
                else if (prev == 2) sc = xp == 0 ? 2 : xp == 1 ? 1 : 0;
                else sc = 2;
                // Luma adds 3 outside the first sub-block, then 9 or 15 for 8 × 8 by scan and 21
                // for larger blocks. Chroma adds 9 or 12 and is then placed 27 contexts on.
                if (c_idx == 0) {
                    if (xs > 0 || ys > 0) sc += 3;
                    sc += log2 == 3 ? (scan_idx == 0 ? 9 : 15) : 21;
                } else {
                    sc += log2 == 3 ? 9 : 12;
                }
            }
            cc.bin(CTX_sig_coeff_flag + (c_idx ? 27 + sc : sc), sig[n]);
            if (sig[n]) infer_dc = 0;
        }

        int gt1[16] = {}, gt2[16] = {};
        int first_sig = 16, nb_gt1 = 0, last_gt1_pos = -1;
        bool first_in_sb = true;
        for (int n = 15; n >= 0; n--) {
            if (!sig[n]) continue;
            // Only the first eight significant coefficients of a sub-block, in reverse scan, get a
            // greater1 flag.
            if (nb_gt1 < 8) {
                // 9.3.4.2.6
                if (first_in_sb) {
                    // At a sub-block's first greater1 flag, the context set is 0 for the DC
                    // sub-block or chroma and 2 otherwise. One is added when the previous
                    // sub-block's greater1 context had fallen to 0 or its final flag was 1.
                    g1_ctx_set = (i == 0 || c_idx > 0) ? 0 : 2;
                    int last_ctx;
                    if (first_gt1_sb) {
                        last_ctx = 1;
                    } else {
                        last_ctx = g1_ctx;
                        if (last_ctx > 0) last_ctx = g1_last_flag ? 0 : last_ctx + 1;
                    }
                    if (last_ctx == 0) g1_ctx_set++;
                    g1_ctx = 1;
                    first_in_sb = false;
                    first_gt1_sb = false;
                } else if (g1_ctx > 0) {
                    // Within a sub-block the context rises by one per 0 flag and stays at 0 once a
                    // 1 flag has been coded; the index caps it at 3.
                    g1_ctx = g1_last_flag ? 0 : g1_ctx + 1;
                }
                gt1[n] = abs_lv[n] > 1;
                cc.bin(CTX_coeff_abs_level_greater1_flag + g1_ctx_set * 4 + std::min(3, g1_ctx) +
                           (c_idx ? 16 : 0),
                       gt1[n]);
                g1_last_flag = gt1[n];
                nb_gt1++;
                // The first coefficient above 1 in reverse scan is the only one that gets a
                // greater2 flag.
                if (gt1[n] && last_gt1_pos == -1) last_gt1_pos = n;
            }
            // Ends as the lowest significant scan position, whose sign is the one parity can hide.
            first_sig = n;
        }
        if (last_gt1_pos != -1) {
            gt2[last_gt1_pos] = abs_lv[last_gt1_pos] > 2;
            cc.bin(CTX_coeff_abs_level_greater2_flag + g1_ctx_set + (c_idx ? 4 : 0),
                   gt2[last_gt1_pos]);
        }
        // hidden is indexed by the sub-block's raster position, ys × sbs + xs.
        const bool sign_hidden = hidden >> (ys * sbs + xs) & 1;
        for (int n = 15; n >= 0; n--)
            if (sig[n] && (!sign_hidden || n != first_sig)) cc.bypass(1);
        int nb_sig = 0, last_abs = 0, last_rice = 0;
        bool first_rem = true;
        for (int n = 15; n >= 0; n--) {
            if (!sig[n]) continue;
            const int base = 1 + gt1[n] + gt2[n];
            // A remainder is coded when baseLevel reaches its cap: 3 for the coefficient with the
            // greater2 flag, 2 for the others among the first eight, 1 after those. It is coded
            // even when the remainder is 0.
            if (base == (nb_sig < 8 ? (n == last_gt1_pos ? 3 : 2) : 1)) {
                // The Rice parameter restarts at 0 in each sub-block. It rises by one, up to 4,
                // after a coded level above 3 × 2^rice. Worked example: a level of 20 at rice 0
                // makes the next rice 1.
                const int rice =
                    first_rem ? 0 : std::min(last_rice + (last_abs > 3 * (1 << last_rice) ? 1 : 0), 4);
                cc.bypass(ref_remaining_bins(abs_lv[n] - base, rice));
                last_abs = abs_lv[n];
                last_rice = rice;
                first_rem = false;
            }
            nb_sig++;
        }
    }
}

enum level_gen {
    GEN_DC,           // only the block's top-left coefficient
    GEN_CORNER,       // only the bottom-right coefficient
    GEN_LOW,          // a few coefficients in the top-left sub-block only
    GEN_SPARSE,       // about one in eight coefficients, small levels
    GEN_DENSE,        // every coefficient, levels up to a few hundred
    GEN_NO_GT1,       // every sub-block full: eight levels 1 then levels above 1
    GEN_ISOLATED,     // sub-blocks coded only by their first coefficient
    GEN_CHECKER,      // alternate sub-blocks coded
    GEN_EXTREME,      // levels of +-32767 and -32768 among small ones
    GEN_TOP_ROW,      // the top row's right end and a few near the DC: x and y of the last differ
};

struct residual_case {
    const char* name;
    // comp 0 is luma and 1 and 2 are the chroma components; scan_idx 0 is diagonal, 1 horizontal,
    // 2 vertical.
    int log2, comp, scan_idx;
    level_gen gen;
    uint32_t seed;
    int hide;         // mark sub-blocks with a sign hidden by parity
};

// Sizes 4 to 32, all three components and all three scans, some with sign hiding marked.
// ConsecutiveBlocks picks entries by index, so reordering changes that test.
const residual_case residual_cases[] = {
    {"y4_dc", 2, 0, 0, GEN_DC, 1, 0},
    {"y4_corner", 2, 0, 0, GEN_CORNER, 2, 0},
    {"y4_dense_hor", 2, 0, 1, GEN_DENSE, 3, 0},
    {"y4_dense_ver", 2, 0, 2, GEN_DENSE, 4, 1},
    {"y4_no_gt1", 2, 0, 0, GEN_NO_GT1, 5, 0},
    {"cb4_sparse", 2, 1, 0, GEN_SPARSE, 6, 0},
    {"cr4_no_gt1_ver", 2, 2, 2, GEN_NO_GT1, 7, 0},
    {"y8_low", 3, 0, 0, GEN_LOW, 8, 0},
    {"y8_corner", 3, 0, 0, GEN_CORNER, 9, 0},
    {"y8_sparse_hor", 3, 0, 1, GEN_SPARSE, 10, 0},
    {"y8_dense_ver", 3, 0, 2, GEN_DENSE, 11, 1},
    {"y8_isolated", 3, 0, 0, GEN_ISOLATED, 12, 0},
    {"cb8_dense", 3, 1, 0, GEN_DENSE, 13, 0},
    {"cr8_sparse_hor", 3, 2, 1, GEN_SPARSE, 14, 1},
    {"y16_sparse", 4, 0, 0, GEN_SPARSE, 15, 0},
    {"y16_checker", 4, 0, 0, GEN_CHECKER, 16, 1},
    {"y16_isolated", 4, 0, 0, GEN_ISOLATED, 17, 0},
    {"y16_no_gt1", 4, 0, 0, GEN_NO_GT1, 18, 0},
    {"cb16_dense", 4, 1, 0, GEN_DENSE, 19, 1},
    {"cr16_corner", 4, 2, 0, GEN_CORNER, 20, 0},
    {"y32_sparse", 5, 0, 0, GEN_SPARSE, 21, 0},
    {"y32_dense", 5, 0, 0, GEN_DENSE, 22, 1},
    {"y32_extreme", 5, 0, 0, GEN_EXTREME, 23, 0},
    {"y32_dc", 5, 0, 0, GEN_DC, 24, 0},
    {"y32_checker", 5, 0, 0, GEN_CHECKER, 25, 0},
    {"cb32_low", 5, 1, 0, GEN_LOW, 26, 0},
    {"y8_extreme_ver", 3, 0, 2, GEN_EXTREME, 27, 0},
    {"y4_top_row_ver", 2, 0, 2, GEN_TOP_ROW, 28, 0},
    {"y8_top_row_ver", 3, 0, 2, GEN_TOP_ROW, 29, 0},
    {"cb8_top_row_ver", 3, 1, 2, GEN_TOP_ROW, 30, 0},
    {"y8_top_row_hor", 3, 0, 1, GEN_TOP_ROW, 31, 0},
    {"y32_top_row", 5, 0, 0, GEN_TOP_ROW, 32, 0},
};

// Levels come in raster order with row length n. All randomness comes from rng, so each case is
// reproducible from its seed.
std::vector<int16_t> make_levels(const residual_case& c, std::mt19937& rng) {
    const int n = 1 << c.log2, sbs = n / 4;
    std::vector<int16_t> lv(size_t(n * n), 0);
    auto sgn = [&](int v) { return int16_t(rng() & 1 ? -v : v); };
    // Magnitude 1 with chance 9/16, 2 with 4/16, 3 with 2/16, otherwise 4 to 23.
    auto small = [&]() {
        const unsigned r = rng() % 16;
        return r < 9 ? 1 : r < 13 ? 2 : r < 15 ? 3 : 4 + int(rng() % 20);
    };
    int pos[16][2];
    ref_scan(4, c.scan_idx, pos);
    switch (c.gen) {
    case GEN_DC: lv[0] = sgn(1 + int(rng() % 3)); break;
    case GEN_CORNER: lv[size_t(n * n - 1)] = sgn(1); break;
    case GEN_LOW:
        for (int y = 0; y < 4; y++)
            for (int x = 0; x < 4; x++)
                if (rng() % 3 == 0) lv[size_t(y * n + x)] = sgn(small());
        lv[1] = sgn(2);
        break;
    case GEN_SPARSE:
        for (auto& v : lv)
            if (rng() % 8 == 0) v = sgn(small());
        break;
    case GEN_DENSE:
        // Magnitudes are 1 to 400 for about one level in four and 1 to 4 otherwise.
        for (auto& v : lv) v = sgn(1 + int(rng() % (rng() % 4 == 0 ? 400 : 4)));
        break;
    // Scan positions 8 to 15 are coded first in reverse scan and use all eight greater1 flags as
    // 0. The larger levels at positions 0 to 7 are then coded wholly as remainders above base 1.
    case GEN_NO_GT1:
        // the last eight positions of each sub-block's scan hold level 1
        for (int ys = 0; ys < sbs; ys++)
            for (int xs = 0; xs < sbs; xs++)
                for (int k = 0; k < 16; k++)
                    lv[size_t((4 * ys + pos[k][1]) * n + 4 * xs + pos[k][0])] =
                        sgn(k >= 8 ? 1 : 2 + int(rng() % 30));
        break;
    // Each chosen sub-block holds only its top-left level, which is scan position 0 in all three
    // scans. Its flag is sent as 1 while its DC significance is inferred.
    case GEN_ISOLATED:
        for (int ys = 0; ys < sbs; ys++)
            for (int xs = 0; xs < sbs; xs++)
                if ((xs + ys) % 2 == 0) lv[size_t(4 * ys * n + 4 * xs)] = sgn(small());
        lv[size_t(n * n - 1)] = sgn(1);  // the last sub-block is coded anyway
        break;
    case GEN_CHECKER:
        for (int ys = 0; ys < sbs; ys++)
            for (int xs = 0; xs < sbs; xs++)
                if ((xs + ys) % 2 == 1)
                    for (int k = 0; k < 16; k++)
                        if (rng() % 2) lv[size_t((4 * ys + k / 4) * n + 4 * xs + k % 4)] = sgn(small());
        break;
    case GEN_EXTREME:
        for (auto& v : lv)
            if (rng() % 6 == 0) v = sgn(small());
        // Extreme levels at the DC, at (1, 1) and at x 3 in row n/2.
        lv[0] = -32768;
        lv[size_t(n + 1)] = 32767;
        lv[size_t(n * n / 2 + 3)] = -32767;
        break;
    // Puts the last position at the top row's right end, so under the vertical scan the coded x
    // and y differ from the raster ones.
    case GEN_TOP_ROW:
        lv[size_t(n - 1)] = sgn(small());
        lv[size_t(n + 1)] = sgn(small());
        lv[2] = sgn(small());
        break;
    }
    // ref_residual needs a non-zero level to find the last position, so an all-zero draw gets a DC
    // of 1.
    if (std::all_of(lv.begin(), lv.end(), [](int16_t v) { return v == 0; })) lv[0] = 1;
    return lv;
}

// Sub-blocks (raster) with at least two non-zero levels whose first and last
// in scan are more than three positions apart, as sign hiding marks them.
uint64_t hidden_mask(const residual_case& c, const std::vector<int16_t>& lv) {
    const int n = 1 << c.log2, sbs = n / 4;
    int pos[16][2];
    ref_scan(4, c.scan_idx, pos);
    uint64_t mask = 0;
    for (int ys = 0; ys < sbs; ys++)
        for (int xs = 0; xs < sbs; xs++) {
            int first = -1, last = -1;
            for (int k = 0; k < 16; k++)
                if (lv[size_t((4 * ys + pos[k][1]) * n + 4 * xs + pos[k][0])]) {
                    if (first < 0) first = k;
                    last = k;
                }
            // Bit ys × sbs + xs, the raster index ref_residual reads.
            if (first >= 0 && last - first > 3) mask |= uint64_t(1) << (ys * sbs + xs);
        }
    return mask;
}

// Record buffers of one CTB's worth of transform blocks.
struct record_area {
    // Room for 8 transform-block records, 160 sub-block records and 16 levels for each sub-block
    // record.
    std::vector<tolv_tb_record> tb = std::vector<tolv_tb_record>(8);
    std::vector<tolv_subblock_record> sb = std::vector<tolv_subblock_record>(160);
    std::vector<uint16_t> lv = std::vector<uint16_t>(160 * 16);
    // Cursors at the start of each buffer, with the first one left null.
    tolv_tt_cursors start() { return tolv_tt_cursors{nullptr, tb.data(), sb.data(), lv.data()}; }
};

// Valid but random starting states, drawn from the caller's generator so each case stays
// reproducible.
void random_states(uint8_t* states, std::mt19937& rng) {
    for (int i = 0; i < CABAC_NB_CTX; i++) states[i] = uint8_t(rng() % 126);  // pStateIdx 0..62
}

// The estimate costs exactly the bins of the standard's residual coding of the
// same levels, leaves the same context states, and consumes exactly the
// records of its block.
TEST(ResidualBits, MatchesResidualCoding) {
    // Each case's levels are recorded once, then estimated from three starting context sets. Each
    // run is checked against ref_residual started from the same states.
    for (const residual_case& c : residual_cases) {
        SCOPED_TRACE(c.name);
        std::mt19937 rng(c.seed);
        const std::vector<int16_t> lv = make_levels(c, rng);
        const uint64_t hidden = c.hide ? hidden_mask(c, lv) : 0;
        record_area area;
        tolv_tt_cursors cur = area.start();
        // The sign-hidden mask is placed on the transform-block record before the levels are
        // recorded.
        cur.tb_cur->sign_hidden = hidden;
        rec_record_tb(&cur, lv.data(), c.log2, c.scan_idx, !c.hide);
        const tolv_tt_cursors end = cur;

        for (int init = 0; init < 3; init++) {
            SCOPED_TRACE(init);
            tolv_cabac_bs cbs{};
            // Passes 0 and 1 use cabac_init_contexts with arguments 0 and 2 at QP 26 and 40; pass
            // 2 uses random states.
            if (init < 2) cabac_init_contexts(&cbs, init * 2, init ? 40 : 26);
            else random_states(cbs.contexts, rng);
            ref_coder ref;
            ref.load(cbs.contexts);
            ref_residual(ref, lv.data(), c.log2, c.comp, c.scan_idx, hidden);
            uint8_t want[CABAC_NB_CTX];
            ref.store(want);

            // Rewound so every pass reads the same records.
            cur = area.start();
            cbs.bits = 12345;  // the estimate starts from zero
            const uint64_t bits = estimate_residual_bits(&cbs, &cur, c.comp);
            EXPECT_EQ(bits, ref.bits);
            // cbs.bits ends equal to this block's bits alone, not 12345 plus them.
            EXPECT_EQ(cbs.bits, ref.bits);
            for (int i = 0; i < CABAC_NB_CTX; i++) EXPECT_EQ(cbs.contexts[i], want[i]) << "context " << i;
            // The cursors must stop just past this block's records, where recording left them.
            EXPECT_EQ(cur.tb_cur, end.tb_cur);
            EXPECT_EQ(cur.sb_cur, end.sb_cur);
            EXPECT_EQ(cur.level_cur, end.level_cur);
        }
    }
}

// The estimate advances the context states exactly as the CTU syntax writer
// does when it codes the same records through the bit-counting coder, counts
// the same bits and consumes the same records.
TEST(ResidualBits, MatchesSyntaxWriter) {
    // The thread's coder is the bit counter, so the syntax writer's output is measured in the same
    // units; md supplies the flags the writer reads.
    auto t = std::make_unique<tolv_enc_thread>();
    auto md = std::make_unique<tolv_main_data>();
    t->md = md.get();
    analyze_fill_count_coder(&t->cbs.coder);
    for (const residual_case& c : residual_cases) {
        SCOPED_TRACE(c.name);
        // The seed offset gives different levels from the previous test.
        std::mt19937 rng(c.seed + 1000);
        const std::vector<int16_t> lv = make_levels(c, rng);
        const uint64_t hidden = c.hide ? hidden_mask(c, lv) : 0;
        // signs are hidden only with sign hiding and RDOQ on
        md->flags = c.hide ? ENC_SIGN_HIDING | ENC_RDOQ : 0;
        record_area area;
        tolv_tt_cursors cur = area.start();
        cur.tb_cur->sign_hidden = hidden;
        rec_record_tb(&cur, lv.data(), c.log2, c.scan_idx, !c.hide);

        for (int init = 0; init < 2; init++) {
            SCOPED_TRACE(init);
            tolv_cabac_bs est{};
            if (init == 0) cabac_init_contexts(&est, 2, 33);
            else random_states(est.contexts, rng);
            // Writer and estimate start from identical states and from the same records.
            memcpy(t->cbs.contexts, est.contexts, sizeof est.contexts);
            t->cbs.bits = 0;
            t->cursors = area.start();
            syntax_write_residual(t.get(), c.comp, c.log2);

            cur = area.start();
            // The estimate's count must equal the writer's counted bits exactly.
            EXPECT_EQ(estimate_residual_bits(&est, &cur, c.comp), t->cbs.bits);
            for (int i = 0; i < CABAC_NB_CTX; i++)
                EXPECT_EQ(est.contexts[i], t->cbs.contexts[i]) << "context " << i;
            EXPECT_EQ(cur.tb_cur, t->cursors.tb_cur);
            EXPECT_EQ(cur.sb_cur, t->cursors.sb_cur);
            EXPECT_EQ(cur.level_cur, t->cursors.level_cur);
        }
    }
}

// Blocks recorded back to back are estimated one after the other from the cursors.
TEST(ResidualBits, ConsecutiveBlocks) {
    record_area area;
    tolv_tt_cursors cur = area.start();
    // Cases 15, 12 and 5: a 16 × 16 luma checker, an 8 × 8 Cb dense and a 4 × 4 Cb sparse block,
    // so both size and component change between blocks.
    const residual_case* blocks[3] = {&residual_cases[15], &residual_cases[12], &residual_cases[5]};
    std::vector<int16_t> lv[3];
    for (int k = 0; k < 3; k++) {
        std::mt19937 rng(blocks[k]->seed);
        lv[k] = make_levels(*blocks[k], rng);
        // Each call appends after the previous block's records.
        rec_record_tb(&cur, lv[k].data(), blocks[k]->log2, blocks[k]->scan_idx, 1);
    }
    const tolv_tt_cursors end = cur;
    tolv_cabac_bs cbs{};
    cabac_init_contexts(&cbs, 1, 32);
    ref_coder ref;
    ref.load(cbs.contexts);
    cur = area.start();
    for (int k = 0; k < 3; k++) {
        SCOPED_TRACE(blocks[k]->name);
        // Bits restart for each block, but the context states carry over, as they do in the
        // estimate.
        ref.bits = 0;
        ref_residual(ref, lv[k].data(), blocks[k]->log2, blocks[k]->comp, blocks[k]->scan_idx, 0);
        EXPECT_EQ(estimate_residual_bits(&cbs, &cur, blocks[k]->comp), ref.bits);
    }
    uint8_t want[CABAC_NB_CTX];
    ref.store(want);
    // After all three blocks, the context states must match as a whole.
    EXPECT_EQ(memcmp(cbs.contexts, want, sizeof want), 0);
    EXPECT_EQ(cur.tb_cur, end.tb_cur);
    EXPECT_EQ(cur.sb_cur, end.sb_cur);
    EXPECT_EQ(cur.level_cur, end.level_cur);
}

// A 4x4 block with only its DC: the two last-position prefixes as one 0 bin
// each, one greater1 flag, the sign; no significance or sub-block flags.
TEST(ResidualBits, DcOnlyWorkedByHand) {
    int16_t lv[16] = {};
    lv[0] = -1;
    record_area area;
    tolv_tt_cursors cur = area.start();
    rec_record_tb(&cur, lv, 2, 0, 1);
    tolv_cabac_bs cbs{};
    // Every context starts at pStateIdx 20 with valMps equal to the index's parity. Even contexts
    // see a 0 bin as MPS and odd ones see it as LPS.
    for (int i = 0; i < CABAC_NB_CTX; i++) cbs.contexts[i] = uint8_t(2 * 20 + (i & 1));
    uint8_t before[CABAC_NB_CTX];
    memcpy(before, cbs.contexts, sizeof before);
    cur = area.start();
    const uint64_t bits = estimate_residual_bits(&cbs, &cur, 0);
    // x prefix 0 on 42, y prefix 0 on 60 (valMps 0: MPS), greater1 0 on 125 (valMps 1: LPS)
    EXPECT_EQ(bits, 9253u + 9253u + 81736u + 32768u);
    // Only the three coded contexts may change.
    for (int i = 0; i < CABAC_NB_CTX; i++) {
        const bool used = i == 42 || i == 60 || i == 125;
        if (!used) {
            EXPECT_EQ(cbs.contexts[i], before[i]) << "context " << i;
        }
    }
    // The MPS at state 20 moves to 21. The LPS on 125 moves to transIdxLps[20] = 16 and keeps
    // valMps 1.
    EXPECT_EQ(cbs.contexts[42], 2 * 21);
    EXPECT_EQ(cbs.contexts[125], 2 * 16 + 1);
}

// The last coefficient in the DC sub-block of an 8x8 block: no coded_sub_block_flag.
TEST(ResidualBits, LastInDcSubBlockCostsNoSubBlockFlag) {
    // comp 0 is luma and 1 is chroma, whose sub-block flag contexts are 2 higher.
    for (int comp = 0; comp < 2; comp++) {
        SCOPED_TRACE(comp);
        int16_t lv[64] = {};
        lv[0] = 3;
        // Level at (2, 1), still inside the first 4 × 4 sub-block, so the last sub-block is the DC
        // one and it is the only one visited.
        lv[8 + 2] = -1;
        record_area area;
        tolv_tt_cursors cur = area.start();
        rec_record_tb(&cur, lv, 3, 0, 1);
        tolv_cabac_bs cbs{};
        cabac_init_contexts(&cbs, 0, 30);
        uint8_t before[CABAC_NB_CTX];
        memcpy(before, cbs.contexts, sizeof before);
        cur = area.start();
        estimate_residual_bits(&cbs, &cur, comp);
        // All four coded_sub_block_flag contexts, luma and chroma, must be untouched.
        for (int i = CTX_coded_sub_block_flag; i < CTX_coded_sub_block_flag + 4; i++)
            EXPECT_EQ(cbs.contexts[i], before[i]);
    }
}

}  // namespace
}  // namespace TOLV_NS

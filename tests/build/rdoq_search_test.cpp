// Rate-distortion-optimised quantisation judged by what it decides: its levels
// against an exhaustive search of the same cost over every combination of the
// candidate levels of small blocks, and the level that sign hiding changes
// against the cheapest change worked out here. The costs are transcribed
// here from the residual syntax, reading only the fractional bit table and the
// context states as data.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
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
const int level_scale[6] = {40, 45, 51, 57, 64, 72};
constexpr int BYPASS = 32768;  // one bypass bin in 1/32768 bit

// Context numbers of the residual syntax.
constexpr int SIG = 82, GT1 = 124, GT2 = 148, CSBF = 78, LAST_X = 42, LAST_Y = 60;

// Reverse scan (entry 0 is the last forward position) of a 4x4 grid, as
// raster indices; scan 0 up-right diagonal, 1 horizontal, 2 vertical.
std::vector<int> reverse_scan4(int scan_idx) {
    std::vector<int> fwd;
    if (scan_idx == 1) {
        for (int i = 0; i < 16; i++) fwd.push_back(i);
    } else if (scan_idx == 2) {
        for (int x = 0; x < 4; x++)
            for (int y = 0; y < 4; y++) fwd.push_back(y * 4 + x);
    } else {
        for (int d = 0; d < 7; d++)
            for (int y = d; y >= 0; y--)
                if (y < 4 && d - y < 4) fwd.push_back(y * 4 + d - y);
    }
    return std::vector<int>(fwd.rbegin(), fwd.rend());
}
// The same for the 2x2 sub-block grid of an 8x8 block (the diagonal and the
// vertical scan agree on it).
std::vector<int> reverse_scan2(int scan_idx) {
    return scan_idx == 1 ? std::vector<int>{3, 2, 1, 0} : std::vector<int>{3, 1, 2, 0};
}

// One transform block of 4x4 or 8x8 with its quantiser and context states.
struct block {
    int log2 = 2, scan_idx = 0, comp = 0, qp = 30, cbf_ctx = 31;
    int shift = 0, mult = 0;
    double lambda = 1.0;
    uint8_t ctx[CABAC_NB_CTX];
    std::vector<int16_t> coeffs;

    int n() const { return 1 << log2; }
    uint32_t bits(int c, int b) const { return cabac_entropy_bits[ctx[c] ^ unsigned(b)]; }
    int max_level(int c) const {
        const int64_t z = int64_t(c < 0 ? -c : c) * mult;
        const int64_t m = (z + (int64_t(1) << (shift - 1))) >> shift;
        return int(m < 32767 ? m : 32767);
    }
    // Squared error of the level's dequantised value against the
    // coefficient, in the 1/32768-bit scale the rates are in (the transform
    // gain of 2^(2 log2 - 14) times 2^15).
    double dist(int c, int level) const {
        const double deq = double(level) * std::ldexp(1.0, shift) / mult;
        const double e = std::fabs(double(c)) - deq;
        return e * e * std::ldexp(1.0, 2 * log2 + 1);
    }
    // Raster index in the block of raster position pos4 of sub-block sb.
    int raster(int sb, int pos4) const {
        const int side = n() / 4;
        return (4 * (sb / side) + pos4 / 4) * n() + 4 * (sb % side) + pos4 % 4;
    }
};

// Bins of coeff_abs_level_remaining for value v with Rice parameter r: a
// truncated unary prefix of up to 4, then an Exp-Golomb suffix of order r + 1.
int remaining_bins(int v, int r) {
    if (v < (4 << r)) return (v >> r) + 1 + r;
    int x = v - (4 << r), k = r + 1, ones = 0;
    while (x >= (1 << k)) {
        x -= 1 << k;
        k++;
        ones++;
    }
    return 4 + ones + 1 + k;
}

// sigCtx of a coefficient (x, y) of the block, sub-block neighbours coded
// flags given.
int sig_ctx(const block& b, int x, int y, int right, int below) {
    if (b.log2 == 2) {
        static const int map[16] = {0, 1, 4, 5, 2, 3, 4, 5, 6, 6, 8, 8, 7, 7, 8, 8};
        return map[y * 4 + x];
    }
    if (x == 0 && y == 0) return 0;
    const int xp = x & 3, yp = y & 3, prev = right + 2 * below;
    int s = prev == 0   ? (xp + yp == 0 ? 2 : xp + yp < 3 ? 1 : 0)
            : prev == 1 ? (yp == 0 ? 2 : yp == 1 ? 1 : 0)
            : prev == 2 ? (xp == 0 ? 2 : xp == 1 ? 1 : 0)
                        : 2;
    if (b.comp == 0 && (x >> 2 || y >> 2)) s += 3;
    return s + (b.comp ? 9 : b.scan_idx == 0 ? 9 : 15);
}

// Rate of one last_sig_coeff prefix value g of a coordinate: g ones then a
// terminating zero unless g is the largest, the states of a context moving
// along as the engine would code them.
uint32_t prefix_rate(const block& b, int base, int g) {
    const int shift = b.comp ? b.log2 - 2 : (b.log2 + 1) >> 2;
    const int off = b.comp ? 15 : 3 * (b.log2 - 2) + ((b.log2 - 1) >> 2);
    uint8_t st[CABAC_NB_CTX];
    memcpy(st, b.ctx, sizeof st);
    uint32_t r = 0;
    auto bin = [&](int j, int v) {
        uint8_t& s = st[base + off + (j >> shift)];
        r += cabac_entropy_bits[s ^ unsigned(v)];
        s = cabac_next_state[2 * s + v];
    };
    for (int j = 0; j < g; j++) bin(j, 1);
    if (g < 2 * b.log2 - 1) bin(g, 0);
    return r;
}

int last_group(int v) {
    static const int g[8] = {0, 1, 2, 3, 4, 4, 5, 5};
    return v < 8 ? g[v] : v < 12 ? 6 : 7;
}

// Rate of the last position at raster index k of the block: both prefixes and
// their suffix bins.
int64_t last_rate(const block& b, int k) {
    int x = k % b.n(), y = k / b.n();
    if (b.scan_idx == 2) std::swap(x, y);
    const int gx = last_group(x), gy = last_group(y);
    return int64_t(prefix_rate(b, LAST_X, gx)) + prefix_rate(b, LAST_Y, gy) +
           BYPASS * ((gx > 3 ? (gx >> 1) - 1 : 0) + (gy > 3 ? (gy >> 1) - 1 : 0));
}

// Cost of the absolute levels (raster order) of the block: distortion plus
// lambda times the Q15 rate of the coded block flag and the residual syntax,
// every context-coded bin at the state it has on entry (as the quantiser
// estimates it), the last-position prefixes excepted.
double block_cost(const block& b, const int* lv) {
    const int n = b.n(), count = n * n, side = n / 4, nb_sb = side * side, ch = b.comp != 0;
    double d = 0;
    int last_sb = -1, last_p = -1;
    const std::vector<int> in = reverse_scan4(b.scan_idx);
    const std::vector<int> sbs = side == 1 ? std::vector<int>{0} : reverse_scan2(b.scan_idx);
    for (int k = 0; k < count; k++) d += b.dist(b.coeffs[k], lv[k]);
    for (int i = 0; i < nb_sb && last_sb < 0; i++)
        for (int p = 0; p < 16; p++)
            if (lv[b.raster(sbs[i], in[p])]) {
                last_sb = i;
                last_p = p;
                break;
            }
    if (last_sb < 0) return d + b.lambda * b.bits(b.cbf_ctx, 0);

    double rate = b.bits(b.cbf_ctx, 1) + last_rate(b, b.raster(sbs[last_sb], in[last_p]));
    std::vector<int> coded(nb_sb, 0);
    int prev_g1 = -1;  // greater1 state left by the last sub-block with levels
    for (int i = last_sb; i < nb_sb; i++) {
        const int sb = sbs[i], sx = sb % side, sy = sb / side;
        const bool dc = i == nb_sb - 1;
        const int right = sx + 1 < side ? coded[sb + 1] : 0;
        const int below = sy + 1 < side ? coded[sb + side] : 0;
        int nz = 0;
        for (int p = 0; p < 16; p++) nz += lv[b.raster(sb, in[p])] != 0;
        coded[sb] = nz > 0;
        bool flag_sent = false;
        if (i != last_sb && !dc) {
            rate += b.bits(CSBF + 2 * ch + (right | below), nz > 0);
            flag_sent = true;
            if (!nz) continue;
        }
        // significance flags after the last position
        for (int p = i == last_sb ? last_p + 1 : 0; p < 16; p++) {
            const int k = b.raster(sb, in[p]);
            if (p == 15 && flag_sent && nz == 1 && lv[k]) break;  // inferred
            rate += b.bits(SIG + 27 * ch + sig_ctx(b, k % n, k / n, right, below), lv[k] != 0);
        }
        if (!nz) continue;
        const int ctx_set = (ch == 0 && !dc ? 2 : 0) + (prev_g1 == 0 ? 1 : 0);
        int g1 = 1, t = 0, first_gt1 = -1, rice = 0;
        for (int p = 0; p < 16; p++) {
            const int a = lv[b.raster(sb, in[p])];
            if (!a) continue;
            rate += BYPASS;  // sign
            int thr = 1;
            if (t < 8) {
                rate += b.bits(GT1 + 16 * ch + 4 * ctx_set + g1, a > 1);
                g1 = a > 1 ? 0 : g1 > 0 && g1 < 3 ? g1 + 1 : g1;
                thr = 2;
                if (a > 1 && first_gt1 < 0) {
                    first_gt1 = t;
                    rate += b.bits(GT2 + 4 * ch + ctx_set, a > 2);
                    thr = 3;
                }
            }
            if (a >= thr) {
                rate += BYPASS * remaining_bins(a - thr, rice);
                if (a > (3 << rice) && rice < 4) rice++;
            }
            t++;
        }
        prev_g1 = g1;
    }
    return d + b.lambda * rate;
}

// Runs the quantiser on the block, absolute levels out.
std::vector<int> run_rdoq(const block& b, int sign_hiding, std::vector<int16_t>* signed_out = nullptr,
                          uint64_t* hidden = nullptr) {
    tolv_tb_record record{};
    tolv_tt_cursors cursors{};
    cursors.tb_cur = &record;
    tolv_rec_params rp{};
    uint8_t ctx[CABAC_NB_CTX];
    memcpy(ctx, b.ctx, sizeof ctx);
    rp.tt_cursors = &cursors;
    rp.contexts = ctx;
    rp.comp = uint8_t(b.comp);
    rp.log2_size = uint8_t(b.log2);
    rp.scan_idx = uint8_t(b.scan_idx);
    rp.sign_hiding = uint8_t(sign_hiding);
    rp.qp = uint8_t(b.qp);
    rp.bit_depth = 8;
    // the coded block flag of an intra block at depth 0 (make_block's cbf_ctx)
    rp.cbf_explicit = 1;
    rp.tt_depth = 0;
    rp.quant_shift = b.shift;
    rp.quant_mult = b.mult;
    rp.quant_add = 1 << (b.shift - 1);
    rp.lambda = b.lambda;
    std::vector<int16_t> out(b.coeffs.size());
    rec_rdoq(&rp, out.data(), b.coeffs.data());
    std::vector<int> a(out.size());
    for (size_t k = 0; k < out.size(); k++) a[k] = out[k] < 0 ? -out[k] : out[k];
    if (signed_out) *signed_out = out;
    if (hidden) *hidden = record.sign_hidden;
    return a;
}

block make_block(std::mt19937& rng, int log2, int qp, double lambda_factor) {
    block b;
    b.log2 = log2;
    b.qp = qp;
    b.comp = int(rng() % 2);
    b.cbf_ctx = b.comp ? 32 : 31;  // intra luma or chroma at depth 0, as run_rdoq sets it
    b.scan_idx = int(rng() % 3);
    b.shift = 29 + qp / 6 - 8 - log2;
    b.mult = quant_scale[qp % 6];
    b.lambda = lambda_factor * 0.57 * std::pow(2.0, (qp - 12) / 3.0);
    // states of moderate skew, as adapted contexts mostly are
    for (int i = 0; i < CABAC_NB_CTX; i++) b.ctx[i] = uint8_t(rng() % 64);
    b.coeffs.assign(size_t(1) << 2 * log2, 0);
    return b;
}

// Puts about `count` coefficients of a few quantiser steps at random places
// of the given sub-blocks (raster indices), the rest below half a step.
void scatter(block& b, std::mt19937& rng, const std::vector<int>& sbs, int count) {
    const double step = std::ldexp(1.0, b.shift) / b.mult;
    std::exponential_distribution<double> ex(0.9);
    for (int t = 0; t < count; t++) {
        const int sb = sbs[rng() % sbs.size()], pos = int(rng() % 16);
        const double m = step * (0.35 + ex(rng));
        const int c = int(std::min(std::llround(m), 32767LL));
        b.coeffs[b.raster(sb, pos)] = int16_t(rng() & 1 ? -c : c);
    }
    for (int16_t& c : b.coeffs)
        if (c == 0 && rng() % 3 == 0) c = int16_t((rng() & 1 ? 1 : -1) * int(step * 0.45 * (rng() % 100) / 100.0));
}

// The least cost over every combination of the candidates 0, maxLevel - 1
// and maxLevel of each coefficient.
double exhaustive(const block& b) {
    const int count = b.n() * b.n();
    std::vector<int> idx, cand[3], lv(count, 0);
    for (int k = 0; k < count; k++) {
        const int m = b.max_level(b.coeffs[k]);
        if (!m) continue;
        idx.push_back(k);
        std::vector<int> c = {0};
        if (m >= 2) c.push_back(m - 1);
        c.push_back(m);
        for (int j = 0; j < 3; j++) cand[j].push_back(j < int(c.size()) ? c[j] : -1);
    }
    const int nv = int(idx.size());
    std::vector<int> pick(nv, 0);
    double best = HUGE_VAL;
    for (;;) {
        for (int v = 0; v < nv; v++) lv[idx[v]] = cand[pick[v]][v];
        best = std::min(best, block_cost(b, lv.data()));
        int v = 0;
        while (v < nv) {
            if (++pick[v] < 3 && cand[pick[v]][v] >= 0) break;
            pick[v++] = 0;
        }
        if (v == nv) break;
    }
    return best;
}

struct search_stats {
    int blocks = 0, optimal = 0;
    double gap = 0, gain = 0, worst = 0;  // sums over the blocks, worst gap in bits
};

// RDOQ's levels against the exhaustive optimum on random blocks.
search_stats search_blocks(int log2, int per_case, uint32_t seed) {
    std::mt19937 rng(seed);
    search_stats s;
    for (int qp : {22, 27, 32, 37})
        for (double lf : {0.5, 1.0, 2.0, 4.0})
            for (int t = 0; t < per_case; t++) {
                block b = make_block(rng, log2, qp, lf);
                if (log2 == 2) {
                    scatter(b, rng, {0}, 2 + int(rng() % 6));
                } else {
                    // one to three of the four sub-blocks, a handful of levels
                    std::vector<int> sbs;
                    for (int sb = 0; sb < 4; sb++)
                        if (rng() % 2) sbs.push_back(sb);
                    if (sbs.empty()) sbs.push_back(int(rng() % 4));
                    scatter(b, rng, sbs, 2 + int(rng() % 5));
                    // a lone small level elsewhere: a sub-block worth emptying
                    const double step = std::ldexp(1.0, b.shift) / b.mult;
                    const int c = int(step * (0.5 + 0.8 * (rng() % 100) / 100.0));
                    b.coeffs[b.raster(int(rng() % 4), int(rng() % 16))] = int16_t(rng() & 1 ? -c : c);
                }
                int nv = 0;
                for (int16_t c : b.coeffs) nv += b.max_level(c) != 0;
                if (nv == 0 || nv > 8) continue;
                const std::vector<int> got = run_rdoq(b, 0);
                std::vector<int> rounded(b.coeffs.size());
                for (size_t k = 0; k < rounded.size(); k++) {
                    const int m = b.max_level(b.coeffs[k]);
                    EXPECT_TRUE(got[k] == 0 || got[k] == m || got[k] == m - 1)
                        << "level " << got[k] << " for rounded " << m;
                    rounded[k] = m;
                }
                const double best = exhaustive(b);
                const double mine = block_cost(b, got.data());
                const double round = block_cost(b, rounded.data());
                EXPECT_GE(mine, best * (1 - 1e-9));
                const double gap_bits = (mine - best) / b.lambda / BYPASS;
                s.blocks++;
                s.optimal += gap_bits < 1e-6;
                s.gap += mine - best;
                s.gain += round - best;
                s.worst = std::max(s.worst, gap_bits);
            }
    return s;
}

// Nearly every block gets the optimum, and the total loss against it is a
// small part of what plain rounding loses. The quantiser decides greedily (a
// level above 1 ends its search for the last position, a sub-block is emptied
// without looking at the contexts of the later ones), so a few blocks miss it.
TEST(RdoqSearch, LevelsMatchTheExhaustiveOptimum) {
    struct row {
        int log2, per_case;
        uint32_t seed;
        int min_blocks, optimal_percent;
        double gap_share;  // most of plain rounding's loss that RDOQ may keep
    };
    const row rows[] = {
        {2, 120, 0x4a4a, 1500, 86, 0.045},  // 4x4 blocks of 2 to 8 levels
        {3, 50, 0x8b8b, 600, 84, 0.036},    // sparse 8x8 blocks
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << "log2 " << r.log2);
        const search_stats s = search_blocks(r.log2, r.per_case, r.seed);
        EXPECT_GT(s.blocks, r.min_blocks);
        EXPECT_GE(s.optimal, s.blocks * r.optimal_percent / 100) << s.optimal << " of " << s.blocks;
        EXPECT_LT(s.gap, r.gap_share * s.gain) << s.gap << " against " << s.gain;
        EXPECT_LT(s.worst, 60.0);
    }
}

// A sub-block that RDOQ empties hands the greater1 state of the sub-block
// before it on to the next one, as the syntax does; deciding the next one
// with the state of the emptied sub-block picks the wrong level. An 8x8 luma
// block in horizontal scan: a large level in the last sub-block (greater1
// state 0 after it), a lone 1 in the next one that a costly
// coded_sub_block_flag empties, then a sub-block whose level of 1.5 steps is
// best a 1 with the greater1 contexts that follow state 0 and is decided
// otherwise with those that follow the emptied sub-block.
TEST(RdoqSearch, EmptiedSubBlockKeepsTheGreater1StateBeforeIt) {
    block b;
    b.log2 = 3;
    b.qp = 32;
    b.comp = 0;
    b.cbf_ctx = 31;
    b.scan_idx = 1;
    b.shift = 29 + b.qp / 6 - 8 - b.log2;
    b.mult = quant_scale[b.qp % 6];
    b.lambda = 4 * 0.57 * std::pow(2.0, (b.qp - 12) / 3.0);
    memset(b.ctx, 0, sizeof b.ctx);  // one bit a bin
    const uint8_t cheap0 = 124, cheap1 = 125;  // pStateIdx 62 with MPS 0 or 1
    b.ctx[CSBF + 1] = cheap0;          // coded_sub_block_flag 1 costs about 7 bits
    b.ctx[GT1 + 4 * 3 + 1] = cheap0;   // set 3 (after greater1 state 0): a 1 is cheap
    b.ctx[GT1 + 4 * 2 + 1] = cheap1;   // set 2 (after state 1 to 3): a 1 is dear
    b.ctx[GT2 + 2] = cheap0;
    b.ctx[GT2 + 3] = cheap0;
    const double step = std::ldexp(1.0, b.shift) / b.mult;
    b.coeffs.assign(64, 0);
    auto put = [&](int sb, int pos4, double steps) {
        b.coeffs[b.raster(sb, pos4)] = int16_t(std::lround(steps * step));
    };
    put(3, 0, 3.3);   // last sub-block: a large level
    put(2, 5, 1.0);   // a lone 1, emptied
    put(1, 14, 1.5);  // the decision, first in reverse scan of its sub-block
    put(1, 0, 3.3);   // keeps that sub-block coded

    const std::vector<int> got = run_rdoq(b, 0);
    EXPECT_EQ(got[b.raster(2, 5)], 0) << "the lone 1 is not emptied";
    EXPECT_EQ(got[b.raster(1, 14)], 1);
    EXPECT_NEAR(block_cost(b, got.data()), exhaustive(b), 1e-6 * exhaustive(b));
}

// Q15 rate of an absolute level without its sign and significance flag, in
// the contexts of its position: greater1 and greater2 flags where coded and
// the bins of the remaining value.
int64_t level_rate(const block& b, int level, int g1, int g2, int rice, int c1_idx, int c2_idx) {
    const int base = c1_idx > 7 ? 1 : c2_idx < 1 ? 3 : 2;
    if (level < base) return level == 0 ? 0 : level == 1 ? b.bits(g1, 0) : b.bits(g1, 1) + b.bits(g2, 0);
    int64_t r = int64_t(remaining_bins(level - base, rice)) * BYPASS;
    if (c1_idx <= 7) {
        r += b.bits(g1, 1);
        if (c2_idx < 1) r += b.bits(g2, 1);
    }
    return r;
}

// Sign hiding on levels that the quantiser leaves at their rounded values:
// for every sub-block whose first and last levels lie at least 4 positions
// apart and whose level sum has the wrong parity, the one change by 1 of least
// cost (rate change minus the scaled distortion gain; removing a level of 1
// saves its sign and flag, and the block's last one moves the last position
// back), the first met from the end winning ties; a new
// level before the first one must carry the hidden sign. Returns the levels
// and the mask of hidden signs expected.
std::vector<int16_t> hide_signs(const block& b, const std::vector<int16_t>& lv, uint64_t* hidden) {
    const int n = b.n(), side = n / 4, nb_sb = side * side, ch = b.comp != 0;
    const std::vector<int> in = reverse_scan4(b.scan_idx);
    const std::vector<int> sbs = side == 1 ? std::vector<int>{0} : reverse_scan2(b.scan_idx);
    const int per = b.qp / 6, ls = level_scale[b.qp % 6];
    const int64_t rd_factor = int64_t(double(ls) * ls * std::ldexp(1.0, 2 * per) / b.lambda * 0.0625 + 0.5);
    std::vector<int16_t> out = lv;
    *hidden = 0;
    // the rate increments and distortion offsets at each position, in the
    // contexts the levels leave when they are chosen from the last one back
    const int count = n * n;
    std::vector<int64_t> inc_up(count, 0), inc_down(count, 0), sig_delta(count, 0), delta_u(count, 0);
    std::vector<int64_t> sig_rate(count, 0);  // of the flag the level sends
    std::vector<int> coded(nb_sb, 0);
    bool seen_last = false;
    int prev_g1 = 1;
    for (int i = 0; i < nb_sb; i++) {
        const int sb = sbs[i], sx = sb % side, sy = sb / side;
        const bool dc = i == nb_sb - 1;
        const int right = sx + 1 < side ? coded[sb + 1] : 0;
        const int below = sy + 1 < side ? coded[sb + side] : 0;
        const int ctx_set = (ch == 0 && !dc ? 2 : 0) + (prev_g1 == 0 ? 1 : 0);
        int g1 = 1, c1_idx = 0, c2_idx = 0, rice = 0;
        bool any = false;
        for (int p = 0; p < 16; p++) {
            const int k = b.raster(sb, in[p]), a = lv[k] < 0 ? -lv[k] : lv[k];
            const bool is_last = !seen_last && a;
            if (!seen_last && !a) continue;
            seen_last = true;
            const int g1c = GT1 + 16 * ch + 4 * ctx_set + g1, g2c = GT2 + 4 * ch + ctx_set;
            const int sc = SIG + 27 * ch + sig_ctx(b, k % n, k / n, right, below);
            sig_delta[k] = is_last ? 0 : int64_t(b.bits(sc, 1)) - b.bits(sc, 0);
            sig_rate[k] = is_last ? 0 : b.bits(sc, a != 0);
            const int64_t z = int64_t(b.coeffs[k] < 0 ? -b.coeffs[k] : b.coeffs[k]) * b.mult;
            delta_u[k] = (z - (int64_t(a) << b.shift)) >> (b.shift - 8);
            if (a) {
                const int64_t here = level_rate(b, a, g1c, g2c, rice, c1_idx, c2_idx);
                inc_up[k] = level_rate(b, a + 1, g1c, g2c, rice, c1_idx, c2_idx) - here;
                inc_down[k] = level_rate(b, a - 1, g1c, g2c, rice, c1_idx, c2_idx) - here;
                any = true;
                if (c1_idx < 8) {
                    g1 = a > 1 ? 0 : g1 > 0 && g1 < 3 ? g1 + 1 : g1;
                    c1_idx++;
                }
                if (a > 1) c2_idx = 1;
                if (a > (3 << rice) && rice < 4) rice++;
            } else {
                inc_up[k] = b.bits(g1c, 0);
            }
        }
        coded[sb] = any;
        if (any) prev_g1 = g1;
    }

    int last_cg = -1;
    for (int i = 0; i < nb_sb; i++) {
        const int sb = sbs[i];
        auto at = [&](int fwd) { return b.raster(sb, in[15 - fwd]); };
        int first = -1, last = -1, sum = 0;
        for (int f = 0; f < 16; f++) {
            const int v = out[at(f)];
            if (!v) continue;
            if (first < 0) first = f;
            last = f;
            sum += v < 0 ? -v : v;
        }
        if (last < 0) continue;
        if (last_cg < 0) last_cg = 1;
        if (last - first >= 4) {
            *hidden |= uint64_t(1) << sb;
            const int sign = out[at(first)] < 0;
            if ((sum & 1) != sign) {
                int64_t best = INT64_MAX;
                int best_f = -1, change = 0;
                for (int f = last_cg == 1 ? last : 15; f >= 0; f--) {
                    const int k = at(f), a = out[k] < 0 ? -out[k] : out[k];
                    int64_t cost;
                    int ch1 = 1;
                    if (a) {
                        const int64_t up = inc_up[k] - rd_factor * delta_u[k];
                        int64_t down = inc_down[k] + rd_factor * delta_u[k];
                        if (a == 1) down -= BYPASS + sig_delta[k];
                        if (a == 1 && last_cg == 1 && f == last) {
                            // the last position moves back to the previous level,
                            // whose flag and those of the zeros passed are not sent
                            int prev = f - 1;
                            while (!out[at(prev)]) prev--;
                            down += last_rate(b, at(prev)) - last_rate(b, k);
                            for (int q = prev; q < f; q++) down -= sig_rate[at(q)];
                        }
                        if (up < down) {
                            cost = up;
                        } else {
                            cost = a == 1 && f == first ? INT64_MAX : down;
                            ch1 = -1;
                        }
                    } else {
                        cost = BYPASS + inc_up[k] + sig_delta[k] - rd_factor * std::abs(delta_u[k]);
                        if (f < first && (b.coeffs[k] < 0) != sign) cost = INT64_MAX;
                    }
                    if (cost < best) {
                        best = cost;
                        best_f = f;
                        change = ch1;
                    }
                }
                const int k = at(best_f);
                out[k] = int16_t(b.coeffs[k] < 0 ? out[k] - change : out[k] + change);
                first = -1;
                for (int f = 0; f < 16; f++)
                    if (out[at(f)]) {
                        if (first < 0) first = f;
                        last = f;
                    }
                if (last - first <= 3) *hidden &= ~(uint64_t(1) << sb);
            }
        }
        if (last_cg == 1) last_cg = 0;
    }
    return out;
}

// Where the quantiser keeps every rounded level, its sign hiding must make
// exactly the change worked out above in each sub-block of the wrong parity.
TEST(RdoqSignHiding, ParityFixIsTheCheapestChange) {
    std::mt19937 rng(0x51d);
    int checked = 0, fixed = 0, lowered = 0, raised = 0, new_levels = 0;
    for (int t = 0; t < 20000 && checked < 2500; t++) {
        const int log2 = 2 + int(rng() % 2), qp = 22 + int(rng() % 16);
        block b = make_block(rng, log2, qp, 0.3 + 0.7 * (rng() % 100) / 100.0);
        const double step = std::ldexp(1.0, b.shift) / b.mult;
        // levels at about a whole number of steps, some exactly, some off by
        // up to 0.3 of a step either way
        const unsigned sparse = 2 + rng() % 4;  // 1 in sparse of the places keep a zero level
        for (size_t k = 0; k < b.coeffs.size(); k++) {
            if (rng() % sparse != 0) {
                // below half a step: a level of 0 that sign hiding may raise
                const int c = int(step * 0.45 * (rng() % 101) / 100.0);
                b.coeffs[k] = int16_t(rng() & 1 ? -c : c);
                continue;
            }
            const int l = rng() % 3 ? 1 : 2 + int(rng() % 6);
            const double off = rng() % 4 == 0 ? 0.0 : 0.6 * (rng() % 101) / 100.0 - 0.3;
            const int c = int(std::lround((l + off) * step));
            b.coeffs[k] = int16_t(rng() & 1 ? -c : c);
        }
        std::vector<int16_t> plain, got;
        uint64_t plain_hidden = 0, got_hidden = 0;
        run_rdoq(b, 0, &plain, &plain_hidden);
        bool rounded = true;
        for (size_t k = 0; k < plain.size(); k++) {
            const int m = b.max_level(b.coeffs[k]);
            rounded &= (plain[k] < 0 ? -plain[k] : plain[k]) == m;
        }
        if (!rounded) continue;
        run_rdoq(b, 1, &got, &got_hidden);
        uint64_t want_hidden;
        const std::vector<int16_t> want = hide_signs(b, plain, &want_hidden);
        checked++;
        for (size_t k = 0; k < want.size(); k++) {
            const int d = std::abs(want[k]) - std::abs(plain[k]);
            fixed += d != 0;
            lowered += d < 0;
            raised += d > 0;
            new_levels += d > 0 && plain[k] == 0;
        }
        ASSERT_EQ(got, want) << "block " << t << " log2 " << log2 << " qp " << qp;
        ASSERT_EQ(got_hidden, want_hidden) << "block " << t;
    }
    EXPECT_GT(checked, 2000);
    EXPECT_GT(lowered, 200);
    EXPECT_GT(raised, 200);
    EXPECT_GT(new_levels, 20);
    EXPECT_GT(fixed, 1000);
}

}  // namespace
}  // namespace TOLV_NS

// Plain quantisation and dequantisation, and the coding of one transform
// block: transform, quantise, dequantise and reconstruct against the prediction.
#include "bitdepth.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "analyze_cost.h"
#include "cabac.h"
#include "check.h"
#include "rec.h"
#include "thread.h"

namespace TOLV_NS {

// The arguments never overlap; saying so, and the fixed inner count (blocks
// hold a multiple of 16 values), let the compiler vectorise at -O2.
static int quant_block(int16_t* __restrict levels, const int16_t* __restrict coeffs, int count,
                       uint32_t mult, uint32_t add, int shift) {
    int any = 0;
    for (int b = 0; b < count; b += 16) {
        for (int k = 0; k < 16; k++) {
            const int c = coeffs[b + k];
            // |c| <= 2^15 and mult < 2^15, so the sum stays below 2^32
            const uint32_t mag = uint32_t(c < 0 ? -c : c) * mult + add;
            // magnitude at most 32767: -c quantises to -level, and every magnitude fits 16 bits
            const int l = int(std::min(mag >> shift, 32767u));
            const int v = c < 0 ? -l : l;
            levels[b + k] = int16_t(v);
            any |= v;
        }
    }
    return any;
}

int rec_quant(int16_t* levels, const int16_t* coeffs, int size, int mult, int add, int shift) {
    return quant_block(levels, coeffs, size * size, uint32_t(mult), uint32_t(add), shift) != 0;
}

static void dequant_block(int16_t* __restrict coeffs, const int16_t* __restrict levels,
                          int count, int lo, int hi, int mult, int add, int shift) {
    for (int b = 0; b < count; b += 16) {
        for (int k = 0; k < 16; k++) {
            int l = levels[b + k];
            l = l < lo ? lo : l > hi ? hi : l;
            const int v = (l * mult + add) >> shift;
            coeffs[b + k] = int16_t(v < -32768 ? -32768 : v > 32767 ? 32767 : v);
        }
    }
}

// H.265 8.6.3 with m = 16 folded into mult and shift. At high bit depths
// QP / 6 reaches 14 and |l| x mult passes 2^31, so the levels are first clamped
// to lo..hi: the results saturate beyond them and the products stay in 32 bits.
// Needs mult > 0, shift <= 15 and |add| < 2^20.
void rec_dequant(int16_t* coeffs, const int16_t* levels, int size, int mult, int add,
                 int shift) {
    TOLV_ASSERT(mult > 0 && shift >= 0 && shift <= 15);
    // hi: the least level giving 32767; lo: the greatest giving -32768 (floor division)
    const int64_t top = (int64_t(32767) << shift) - add;
    const int64_t bottom = -(int64_t(32767) << shift) - 1 - add;
    const int64_t hi = top <= 0 ? 0 : (top + mult - 1) / mult;
    const int64_t lo = bottom >= 0 ? bottom / mult : -((-bottom + mult - 1) / mult);
    dequant_block(coeffs, levels, size * size, int(std::max<int64_t>(lo, -32768)),
                  int(std::min<int64_t>(hi, 32767)), mult, add, shift);
}

// ---- Rate-distortion-optimised quantisation ----

namespace {

inline uint32_t bin_bits(const uint8_t* ctx, int c, int b) {
    return cabac_entropy_bits[ctx[c] ^ unsigned(b)];
}

// Bypass bins of the suffix of a last_sig_coeff prefix value.
inline int last_suffix_len(int g) { return g > 3 ? (g >> 1) - 1 : 0; }

}  // namespace

uint32_t rec_level_rate(const uint8_t* ctx, int level, int g1_ctx, int g2_ctx, int rice,
                        int c1_idx, int c2_idx) {
    // baseLevel of H.265 7.3.8.11: 1 + greater1 flag + greater2 flag where coded
    const int base = c1_idx > 7 ? 1 : c2_idx < 1 ? 3 : 2;
    if (level < base) {
        if (level == 0) return 0;
        if (level == 1) return bin_bits(ctx, g1_ctx, 0);
        if (level == 2) return bin_bits(ctx, g1_ctx, 1) + bin_bits(ctx, g2_ctx, 0);
        TOLV_ASSERT(0);
        return 0;
    }
    uint32_t r = analyze_remaining_bins(uint32_t(level - base), rice) * CABAC_BYPASS_BITS;
    if (c1_idx <= 7) {
        r += bin_bits(ctx, g1_ctx, 1);
        if (c2_idx < 1) r += bin_bits(ctx, g2_ctx, 1);
    }
    return r;
}

void rec_last_prefix_rates(const uint8_t* ctx, int chroma, int log2_size, uint32_t rate_x[10],
                           uint32_t rate_y[10]) {
    const int base = CTX_last_sig_coeff_x_prefix +
                     (chroma ? 15 : 3 * (log2_size - 2) + ((log2_size - 1) >> 2));
    const int shift = chroma ? log2_size - 2 : (log2_size + 1) >> 2;
    const int c_max = 2 * log2_size - 1;
    for (int k = 0; k < 2; k++) {
        uint32_t* out = k ? rate_y : rate_x;
        const int b = base + 18 * k;
        // Bins of one prefix share contexts (two or four per context in the
        // larger blocks); the states advance along the prefix as they will
        // when it is coded, on a copy.
        uint8_t st[5];
        for (int j = 0; j <= (c_max >> shift); j++) st[j] = ctx[b + j];
        uint32_t ones = 0;  // the first v bins, all 1
        for (int v = 0; v <= c_max; v++) {
            uint8_t& s = st[v >> shift];
            out[v] = ones + (v < c_max ? cabac_entropy_bits[s ^ 0u] : 0);
            ones += cabac_entropy_bits[s ^ 1u];
            s = cabac_next_state[2 * s + 1];
        }
    }
}

namespace {

// One block's RDOQ: its geometry and the per-coefficient and per-sub-block
// results that each step leaves for the next. Raster-indexed arrays are
// written from the last rounded level on (scaled magnitudes and rounded
// levels everywhere); sub-block arrays by reverse scan index.
struct rdoq_block {
    const uint8_t* ctx;
    int log2, size, u, side, nb_sb, dc_sb, count, scan_idx, chroma;
    int shift;
    int64_t add, mult;
    double lambda, err_scale;
    const uint8_t* sb_scan;   // sub-block scan, raster indices
    const uint8_t* origin;    // sub-block origins as offsets / 4
    const uint8_t* pos_scan;  // positions inside a sub-block
    int last_sb, last_p;      // the last rounded level
    double total_uncoded;     // uncoded distortion from the last rounded level on
    double base_cost;         // cost of the decided levels with the last position at the block's start
    uint64_t coded_raster;    // sub-blocks holding a non-zero level
    uint32_t rate_x[10], rate_y[10];  // last_sig_coeff prefix rates
    int32_t z[32 * 32], abs_level[32 * 32];
    double d0[32 * 32], dist[32 * 32];
    int32_t rate[32 * 32], sig_rate[32 * 32], delta_u[32 * 32];
    int32_t inc_up[32 * 32], inc_down[32 * 32], sig_delta[32 * 32];
    int32_t sb_flag_rate[64];  // rate of the decided coded_sub_block_flag (0 where inferred)
};

// Raster index of position pos_scan[p] of the sub-block that starts at blk.
inline int coeff_at(const rdoq_block& b, int blk, int p) {
    const int pos = b.pos_scan[p];
    return blk + (pos >> 2) * b.size + (pos & 3);
}

// Q15 rate of last_sig_coeff_{x,y} for raster position pos of the sub-block at raster index r.
inline int32_t last_pos_rate(const rdoq_block& b, int r, int pos) {
    int x = ((r & (b.side - 1)) << 2) + (pos & 3), y = ((r >> b.u) << 2) + (pos >> 2);
    if (b.scan_idx == 2) std::swap(x, y);
    const int gx = residual_last_group[x], gy = residual_last_group[y];
    return int32_t(b.rate_x[gx] + b.rate_y[gy]) +
           int32_t(CABAC_BYPASS_BITS) * (last_suffix_len(gx) + last_suffix_len(gy));
}

void rdoq_setup(rdoq_block* b, const tolv_rec_params* rp) {
    b->ctx = rp->contexts;
    b->log2 = rp->log2_size;
    b->size = 1 << b->log2;
    b->u = b->log2 - 2;
    b->side = 1 << b->u;
    b->nb_sb = 1 << 2 * b->u;
    b->dc_sb = b->nb_sb - 1;
    b->count = b->size * b->size;
    b->scan_idx = rp->scan_idx;
    b->chroma = rp->comp != 0;
    TOLV_ASSERT(b->ctx && b->log2 >= 2 && b->log2 <= 5 && b->scan_idx <= 2);
    b->shift = rp->quant_shift;
    b->add = rp->quant_add;
    b->mult = rp->quant_mult;
    TOLV_ASSERT(b->shift >= 9 && b->shift <= 30 && b->mult > 0);
    b->lambda = rp->lambda;
    b->sb_scan = coeff_scan_table.data() + scan_offset_table[3 * b->u + b->scan_idx];
    b->origin = b->sb_scan + 256;
    b->pos_scan = coeff_scan_table.data() + COEFF_SCAN_SUBBLOCK + 16 * b->scan_idx;
    b->err_scale = double(int64_t(1) << (2 * b->log2 + 1)) / double(b->mult * b->mult);
}

// Scaled magnitudes and rounded levels. Many blocks the analysis tries round
// to nothing, so these come first, in 32 bits (Z < 2^30 and add <= 2^29), and
// the rest is skipped for them. Returns whether any level rounds above 0.
bool rdoq_scale_and_round(rdoq_block* b, const int16_t* coeffs) {
    const uint32_t m32 = uint32_t(b->mult), a32 = uint32_t(b->add);
    const int shift = b->shift;
    uint32_t top = 0;
    for (int k = 0; k < b->count; k++) {
        const int c = coeffs[k];
        const uint32_t zk = uint32_t(c < 0 ? -c : c) * m32;
        const uint32_t l = std::min((zk + a32) >> shift, 32767u);
        b->z[k] = int32_t(zk);
        b->abs_level[k] = int32_t(l);
        top |= l;
    }
    return top != 0;
}

// The last rounded level in scan order. Every candidate leaves what lies
// before it uncoded, so its distortion is common to all costs and is left out
// of them, and nothing there is looked at again. Sub-blocks without a level
// are passed over row by row.
void rdoq_find_last_rounded(rdoq_block* b) {
    const int size = b->size;
    int last_sb = -1, last_p = -1;
    for (int i = 0; i < b->nb_sb && last_sb < 0; i++) {
        const int blk = 4 * b->origin[i];
        int32_t any = 0;
        for (int y = 0; y < 4; y++) {
            const int32_t* row = b->abs_level + blk + y * size;
            any |= row[0] | row[1] | row[2] | row[3];
        }
        if (!any) continue;
        for (int p = 0; p < 16; p++) {
            if (b->abs_level[coeff_at(*b, blk, p)]) {
                last_sb = i;
                last_p = p;
                break;
            }
        }
    }
    b->last_sb = last_sb;
    b->last_p = last_p;
}

// Level decisions, sub-block by sub-block in reverse scan from the last
// rounded level: per coefficient the cheapest of its rounded level, one less
// and (up to 2) zero, then per sub-block whether emptying it is cheaper. With
// hiding, keeps what sign hiding weighs when it changes a level by one.
void rdoq_decide_levels(rdoq_block* b, bool hiding) {
    const uint8_t* ctx = b->ctx;
    const int size = b->size, u = b->u, side = b->side, chroma = b->chroma, log2 = b->log2;
    const int shift = b->shift, last_sb = b->last_sb, last_p = b->last_p;
    const double lambda = b->lambda, err_scale = b->err_scale;
    const int nb_sb = b->nb_sb, dc_sb = b->dc_sb;
    const uint8_t* sb_scan = b->sb_scan;
    const uint8_t* origin = b->origin;
    const uint8_t* pos_scan = b->pos_scan;
    int32_t* z = b->z;
    int32_t* abs_level = b->abs_level;
    double* d0 = b->d0;
    double* dist = b->dist;
    int32_t* rate = b->rate;
    int32_t* sig_rate = b->sig_rate;
    int32_t* delta_u = b->delta_u;
    int32_t* inc_up = b->inc_up;
    int32_t* inc_down = b->inc_down;
    int32_t* sig_delta = b->sig_delta;
    int32_t* sb_flag_rate = b->sb_flag_rate;

    // sigCtx offset of H.265 9.3.4.2.5 outside the block's top-left coefficient
    const int size_off = u == 0 ? 0 : chroma ? (log2 == 3 ? 9 : 12)
                                              : log2 == 3 ? (b->scan_idx == 0 ? 9 : 15) : 21;
    const int sig_base = CTX_sig_coeff_flag + 27 * chroma;
    const int gt1_base = CTX_coeff_abs_level_greater1_flag + 16 * chroma;
    const int gt2_base = CTX_coeff_abs_level_greater2_flag + 4 * chroma;
    const int csbf_base = CTX_coded_sub_block_flag + 2 * chroma;

    double total_uncoded = 0.0, base_cost = 0.0;
    uint64_t coded_raster = 0;
    int prev_c1 = 1;  // greater1 state left by the last sub-block with levels
    for (int i = last_sb; i < nb_sb; i++) {
        const int r = sb_scan[i], sx = r & (side - 1), sy = r >> u;
        const bool is_dc = i == dc_sb;
        const int right = sx < side - 1 ? int(coded_raster >> (r + 1) & 1) : 0;
        const int below = sy < side - 1 ? int(coded_raster >> (r + side) & 1) : 0;
        const uint8_t* sig_tab = residual_sig_ctx[u == 0 ? 4 : right + 2 * below];
        const int sig_off = sig_base + size_off + (u && !chroma && !is_dc ? 3 : 0);
        const int ctx_set = (!chroma && !is_dc ? 2 : 0) + (prev_c1 == 0);
        const int g2 = gt2_base + ctx_set;
        const int blk = 4 * origin[i];
        int c1 = 1, c1_idx = 0, c2_idx = 0, rice = 0;
        // the sub-block's rate, distortion, uncoded distortion and non-zero
        // levels by reverse position
        int64_t sb_rate = 0;
        double sb_dist = 0.0, sb_d0 = 0.0;
        uint16_t sb_nz = 0;
        sb_flag_rate[i] = 0;
        for (int p = i == last_sb ? last_p : 0; p < 16; p++) {
            const int pos = pos_scan[p];
            const int k = blk + (pos >> 2) * size + (pos & 3);
            // the uncoded distortion, the square taken in doubles (Z reaches 2^30)
            const double zd = double(z[k]);
            d0[k] = zd * zd * err_scale;
            total_uncoded += d0[k];
            sb_d0 += d0[k];
            const int max_level = abs_level[k];
            const bool is_last = i == last_sb && p == last_p;
            const int g1 = gt1_base + 4 * ctx_set + c1;
            const int sig_ctx = u && is_dc && pos == 0 ? sig_base : sig_off + sig_tab[pos];
            const int32_t r0 = is_last ? 0 : int32_t(bin_bits(ctx, sig_ctx, 0));
            const int32_t s1 = is_last ? 0 : int32_t(bin_bits(ctx, sig_ctx, 1));
            int level = 0;
            int32_t lrate = r0, lsig = r0;
            double ldist = d0[k];
            if (max_level) {
                double best = HUGE_VAL;
                if (!is_last && max_level <= 2) best = d0[k] + lambda * r0;
                for (int l = max_level; l >= max_level - 1 && l >= 1; l--) {
                    const double e = double(z[k] - (int64_t(l) << shift));
                    const double d = e * e * err_scale;
                    const int32_t lr = int32_t(rec_level_rate(ctx, l, g1, g2, rice, c1_idx, c2_idx) +
                                               CABAC_BYPASS_BITS) + s1;
                    const double cost = d + lambda * lr;
                    if (cost < best) {
                        best = cost;
                        level = l;
                        lrate = lr;
                        ldist = d;
                        lsig = s1;
                    }
                }
            }
            abs_level[k] = level;
            dist[k] = ldist;
            rate[k] = lrate;
            sig_rate[k] = lsig;
            if (hiding) {
                // what sign hiding weighs when it changes this level by one
                delta_u[k] = int32_t((z[k] - (int64_t(level) << shift)) >> (shift - 8));
                sig_delta[k] = s1 - r0;
                if (level) {
                    // the chosen level's rate, without its sign and significance bins
                    const int32_t here = lrate - int32_t(CABAC_BYPASS_BITS) - s1;
                    inc_up[k] =
                        int32_t(rec_level_rate(ctx, level + 1, g1, g2, rice, c1_idx, c2_idx)) - here;
                    inc_down[k] =
                        int32_t(rec_level_rate(ctx, level - 1, g1, g2, rice, c1_idx, c2_idx)) - here;
                } else {
                    inc_up[k] = int32_t(bin_bits(ctx, g1, 0));
                    inc_down[k] = 0;
                }
            }
            base_cost += ldist + lambda * lrate;
            sb_rate += lrate;
            sb_dist += ldist;
            if (level) {
                coded_raster |= uint64_t(1) << r;
                sb_nz |= uint16_t(1u << p);
                // greater1 flags are coded for the first eight levels only
                if (c1_idx < 8) {
                    c1 = level > 1 ? 0 : c1 == 0 ? 0 : c1 < 3 ? c1 + 1 : 3;
                    c1_idx++;
                }
                if (level > 1) c2_idx = 1;
                if (level > (3 << rice) && rice < 4) rice++;
            }
        }
        // The greater1 state c1 passes to the next sub-block only from one that
        // keeps its levels, so it is taken after the decision to empty it.

        // coded_sub_block_flag: inferred for the DC sub-block and the last one
        const int csbf = csbf_base + (right | below);
        const int32_t f0 = int32_t(bin_bits(ctx, csbf, 0)), f1 = int32_t(bin_bits(ctx, csbf, 1));
        if (is_dc || i == last_sb) {
            if (sb_nz) prev_c1 = c1;
        } else if (!sb_nz) {
            // none of its significance flags is sent
            sb_flag_rate[i] = f0;
            base_cost += lambda * double(f0 - sb_rate);
        } else {
            if (sb_nz == 0x8000) {
                // a lone level at the first forward position: its flag is inferred
                const int k = coeff_at(*b, blk, 15);
                sb_rate -= sig_rate[k];
                base_cost -= lambda * sig_rate[k];
                rate[k] -= sig_rate[k];
                sig_rate[k] = 0;
            }
            const double coded_cost = lambda * double(sb_rate + f1) + sb_dist;
            const double zero_cost = lambda * f0 + sb_d0;
            base_cost += lambda * f1;
            sb_flag_rate[i] = f1;
            if (coded_cost > zero_cost) {
                coded_raster &= ~(uint64_t(1) << r);
                for (int p = 0; p < 16; p++) abs_level[coeff_at(*b, blk, p)] = 0;
                base_cost += zero_cost - coded_cost;
                sb_flag_rate[i] = f0;
            } else {
                prev_c1 = c1;
            }
        }
    }
    b->total_uncoded = total_uncoded;
    b->base_cost = base_cost;
    b->coded_raster = coded_raster;
}

// The cost of coding nothing, with the coded block flag 0 (rqt_root_cbf for
// the luma of an inter CB at depth 0); the flag's 1 goes to the base cost.
double rdoq_cbf_costs(rdoq_block* b, const tolv_rec_params* rp) {
    int cbf_ctx;
    if (b->chroma) {
        TOLV_ASSERT(rp->tt_depth <= 3);
        cbf_ctx = CTX_cbf_chroma + rp->tt_depth;
    } else {
        cbf_ctx = !rp->cbf_explicit && rp->tt_depth == 0 ? int(CTX_rqt_root_cbf)
                                                          : CTX_cbf_luma + (rp->tt_depth == 0);
    }
    const double none = b->total_uncoded + b->lambda * bin_bits(b->ctx, cbf_ctx, 0);
    b->base_cost += b->lambda * bin_bits(b->ctx, cbf_ctx, 1);
    return none;
}

// The last position, walking forward from the decided one while the levels
// passed are 1s that would be dropped; best_cost starts as the cost of
// coding nothing. Returns false when nothing beats it.
bool rdoq_choose_last(rdoq_block* b, double best_cost, int* best_sb_out, int* best_p_out) {
    rec_last_prefix_rates(b->ctx, b->chroma, b->log2, b->rate_x, b->rate_y);
    const double lambda = b->lambda;
    double base_cost = b->base_cost;
    int best_sb = -1, best_p = -1;
    for (int i = b->last_sb; i < b->nb_sb; i++) {
        base_cost -= lambda * b->sb_flag_rate[i];
        const int r = b->sb_scan[i];
        if (!(b->coded_raster >> r & 1)) continue;
        const int blk = 4 * b->origin[i];
        bool stop = false;
        for (int p = i == b->last_sb ? b->last_p : 0; p < 16 && !stop; p++) {
            const int pos = b->pos_scan[p];
            const int k = blk + (pos >> 2) * b->size + (pos & 3);
            if (!b->abs_level[k]) {
                base_cost -= lambda * b->rate[k];
                continue;
            }
            const int32_t last_rate = last_pos_rate(*b, r, pos);
            const double total = base_cost + lambda * double(last_rate - b->sig_rate[k]);
            if (total < best_cost) {
                best_cost = total;
                best_sb = i;
                best_p = p;
            }
            if (b->abs_level[k] > 1) {
                stop = true;
            } else {
                base_cost -= b->dist[k] + lambda * b->rate[k];
                base_cost += b->d0[k];
            }
        }
        if (stop) break;
    }
    *best_sb_out = best_sb;
    *best_p_out = best_p;
    return best_sb >= 0;
}

// Drops what lies after the chosen last position and gives the levels back
// their signs; returns the sum of the absolute levels.
int64_t rdoq_apply_last(rdoq_block* b, int best_sb, int best_p, int16_t* out,
                        const int16_t* coeffs) {
    for (int i = b->last_sb; i <= best_sb; i++) {
        const int blk = 4 * b->origin[i];
        const int end = i == best_sb ? best_p : 16;
        for (int p = 0; p < end; p++) b->abs_level[coeff_at(*b, blk, p)] = 0;
    }
    int64_t abs_sum = 0;
    for (int k = 0; k < b->count; k++) {
        abs_sum += b->abs_level[k];
        out[k] = int16_t(coeffs[k] < 0 ? -b->abs_level[k] : b->abs_level[k]);
    }
    return abs_sum;
}

// Sign data hiding (H.265 7.3.8.11: the first sign of a sub-block whose first
// and last non-zero levels lie more than 3 positions apart is the parity of
// its level sum); where the parity is wrong, the cheapest change of one level
// by 1 puts it right. Returns the sub-blocks whose sign is hidden, by raster index.
uint64_t rdoq_hide_signs(const rdoq_block* b, const tolv_rec_params* rp, int16_t* out,
                         const int16_t* coeffs) {
    const double lambda = b->lambda;
    const uint8_t* sb_scan = b->sb_scan;
    const uint8_t* pos_scan = b->pos_scan;
    const int32_t* sig_rate = b->sig_rate;
    const int32_t* delta_u = b->delta_u;
    const int32_t* inc_up = b->inc_up;
    const int32_t* inc_down = b->inc_down;
    const int32_t* sig_delta = b->sig_delta;
    uint64_t hidden = 0;
    const int per = rp->qp / 6, ls = dequant_scale_table[rp->qp % 6];
    // in 64 bits and doubles: 4^per passes 32 bits at high bit depths
    double f = double(ls) * double(ls) * std::ldexp(1.0, 2 * per) /
               (lambda > 1e-12 ? lambda : 1e-12) * 0.0625 + 0.5;
    if (!(f < 1e15)) f = 1e15;
    const int64_t rd_factor = int64_t(f);
    int last_cg = -1;
    for (int i = 0; i < b->nb_sb; i++) {
        const int blk = 4 * b->origin[i];
        auto at = [&](int fwd) { return coeff_at(*b, blk, 15 - fwd); };
        // Dropping the block's last level (forward position last of this
        // sub-block, a 1) moves the last position back to the previous
        // level: the change of the last-position rate, less the
        // significance flags no longer sent (the zeros passed and the new
        // last level's own). The sub-block's first level lies before it.
        auto last_drop_rate = [&](int sb, int last, int first) {
            int prev = last - 1;
            while (prev > first && !out[at(prev)]) prev--;
            int64_t d = int64_t(last_pos_rate(*b, sb_scan[sb], pos_scan[15 - prev])) -
                        last_pos_rate(*b, sb_scan[sb], pos_scan[15 - last]);
            for (int fwd = prev; fwd < last; fwd++) d -= sig_rate[at(fwd)];
            return d;
        };
        int first_nz = 16, last_nz = -1, sum = 0;
        for (int fwd = 0; fwd < 16; fwd++) {
            const int v = out[at(fwd)];
            if (!v) continue;
            if (first_nz == 16) first_nz = fwd;
            last_nz = fwd;
            sum += v < 0 ? -v : v;
        }
        if (last_nz < 0) continue;
        if (last_cg < 0) last_cg = 1;
        if (last_nz - first_nz >= 4) {
            hidden |= uint64_t(1) << sb_scan[i];
            const int sign_bit = out[at(first_nz)] < 0;
            if ((sum & 1) != sign_bit) {
                int64_t min_cost = INT64_MAX;
                int min_fwd = -1, change = 0;
                for (int fwd = last_cg == 1 ? last_nz : 15; fwd >= 0; fwd--) {
                    const int k = at(fwd);
                    const int a = out[k] < 0 ? -out[k] : out[k];
                    int64_t cost;
                    int ch;
                    if (a) {
                        const int64_t up = inc_up[k] - rd_factor * delta_u[k];
                        int64_t down = inc_down[k] + rd_factor * delta_u[k];
                        if (a == 1) {
                            down -= int64_t(CABAC_BYPASS_BITS) + sig_delta[k];
                            if (last_cg == 1 && fwd == last_nz)
                                down += last_drop_rate(i, last_nz, first_nz);
                        }
                        if (up < down) {
                            cost = up;
                            ch = 1;
                        } else {
                            ch = -1;
                            cost = fwd == first_nz && a == 1 ? INT64_MAX : down;
                        }
                    } else {
                        const int64_t du = delta_u[k] < 0 ? -delta_u[k] : delta_u[k];
                        cost = int64_t(CABAC_BYPASS_BITS) + inc_up[k] + sig_delta[k] - rd_factor * du;
                        ch = 1;
                        // a new first level carries the hidden sign
                        if (fwd < first_nz && int(coeffs[k] < 0) != sign_bit) cost = INT64_MAX;
                    }
                    if (cost < min_cost) {
                        min_cost = cost;
                        min_fwd = fwd;
                        change = ch;
                    }
                }
                TOLV_ASSERT(min_fwd >= 0);
                const int k = at(min_fwd);
                if (out[k] == 32767 || out[k] == -32767 || out[k] == -32768) change = -1;
                out[k] = int16_t(coeffs[k] >= 0 ? out[k] + change : out[k] - change);
                first_nz = 16;
                last_nz = -1;
                for (int fwd = 0; fwd < 16; fwd++) {
                    if (!out[at(fwd)]) continue;
                    if (first_nz == 16) first_nz = fwd;
                    last_nz = fwd;
                }
                if (last_nz - first_nz <= 3) hidden &= ~(uint64_t(1) << sb_scan[i]);
            }
        }
        if (last_cg == 1) last_cg = 0;
    }
    return hidden;
}

}  // namespace

int rec_rdoq(tolv_rec_params* rp, int16_t* out, const int16_t* coeffs) {
    tolv_tb_record* record = rp->tt_cursors ? rp->tt_cursors->tb_cur : nullptr;
    rdoq_block b;
    rdoq_setup(&b, rp);
    rp->rdoq_err_scale = b.err_scale;
    if (!rdoq_scale_and_round(&b, coeffs)) {
        memset(out, 0, sizeof(int16_t) * b.count);
        return 0;
    }
    rdoq_find_last_rounded(&b);
    rdoq_decide_levels(&b, rp->sign_hiding != 0);
    const double none_cost = rdoq_cbf_costs(&b, rp);
    int best_sb, best_p;
    if (!rdoq_choose_last(&b, none_cost, &best_sb, &best_p)) {
        memset(out, 0, sizeof(int16_t) * b.count);
        if (record) record->sign_hidden = 0;
        return 0;
    }
    const int64_t abs_sum = rdoq_apply_last(&b, best_sb, best_p, out, coeffs);
    const uint64_t hidden =
        rp->sign_hiding && abs_sum >= 2 ? rdoq_hide_signs(&b, rp, out, coeffs) : 0;
    if (record) record->sign_hidden = hidden;
    return 1;
}

namespace {

// The prediction as the reconstruction of a block without residual; the row
// length is a constant of each size, so that every row is a few plain moves.
template <int N>
void copy_rows(pixel* dst, int dst_stride, const pixel* src, int src_stride) {
    for (int y = 0; y < N; y++)
        memcpy(dst + y * dst_stride, src + y * src_stride, N * sizeof(pixel));
}

void copy_block(pixel* dst, int dst_stride, const pixel* src, int src_stride, int log2_size) {
    switch (log2_size) {
    case 2: copy_rows<4>(dst, dst_stride, src, src_stride); break;
    case 3: copy_rows<8>(dst, dst_stride, src, src_stride); break;
    case 4: copy_rows<16>(dst, dst_stride, src, src_stride); break;
    default: copy_rows<32>(dst, dst_stride, src, src_stride); break;
    }
}

}  // namespace

void rec_set_quant(tolv_rec_params* rp) {
    const int bit_depth = rp->bit_depth, log2_size = rp->log2_size;
    TOLV_ASSERT(bit_depth >= 8 && bit_depth <= (TOLV_HBD ? 14 : 8));
    TOLV_ASSERT(log2_size >= 2 && log2_size <= 5);
    // Qp' of H.265 8.6.1 goes up to 51 + QpBdOffset; above it the shifts leave 32 bits
    TOLV_ASSERT(rp->qp <= 51 + 6 * (bit_depth - 8));
    const int per = rp->qp / 6, rem = rp->qp % 6;
    rp->quant_shift = 29 + per - bit_depth - log2_size;
    rp->quant_mult = quant_scale_table[rem];
    // RDOQ starts from the levels rounded to nearest and decides the hidden signs.
    rp->quant_add = rp->rdoq ? 1 << (rp->quant_shift - 1)
                             : (rp->intra_frame ? 171 : 85) << (rp->quant_shift - 9);
    rp->dequant_shift = bit_depth + log2_size - 9;
    rp->dequant_mult = dequant_scale_table[rem] << per;
    rp->dequant_add = 1 << (rp->dequant_shift - 1);
}

int rec_code_tb(tolv_rec_params* rp) {
    TOLV_ASSERT(rp->rec);
    const int log2_size = rp->log2_size;
    const int slot = log2_size - 2 + 4 * rp->use_dst;
    // sizes 4 to 32, the DST at 4x4 only
    TOLV_ASSERT(unsigned(log2_size - 2) <= 3 && unsigned(slot) <= TX_DST4);
    if (!rp->no_residual) {
        const int n = 1 << log2_size, qslot = log2_size - 2;
        int16_t coeffs[32 * 32];
        int16_t levels[32 * 32];
#if TOLV_HBD
        // The table entries receive no bit depth; this build's tables hold only
        // portable kernels, so calling the bit-depth forms bypasses nothing.
        rec_fwd_transform(coeffs, rp->src, rp->src_stride, rp->pred, rp->pred_stride, slot,
                          rp->bit_depth);
#else
        // the kernels may use the context's scratch above its top
        int16_t* scratch = reinterpret_cast<int16_t*>(rp->thr->scratch_top);
        kt.fwd_transform[slot](coeffs, rp->src, rp->src_stride, rp->pred, rp->pred_stride,
                               scratch);
#endif
        const int cbf = rp->rdoq ? rec_rdoq(rp, levels, coeffs)
                                 : kt.quant[qslot](levels, coeffs, n, rp->quant_mult,
                                                   rp->quant_add, rp->quant_shift);
        if (cbf) {
            kt.dequant[qslot](coeffs, levels, n, rp->dequant_mult, rp->dequant_add,
                              rp->dequant_shift);
#if TOLV_HBD
            rec_inv_transform(rp->rec, rp->rec_stride, rp->pred, rp->pred_stride, coeffs, slot,
                              rp->bit_depth);
#else
            kt.inv_transform[slot](rp->rec, rp->rec_stride, rp->pred, rp->pred_stride, coeffs,
                                   scratch);
#endif
            // Without RDOQ no sign is hidden; RDOQ writes the block's sign-hidden mask itself.
            if (rp->tt_cursors)
                rec_record_tb(rp->tt_cursors, levels, log2_size, rp->scan_idx, !rp->rdoq);
            return 1;
        }
    }
    // no residual, or none left after quantisation: the prediction
    copy_block(rp->rec, rp->rec_stride, rp->pred, rp->pred_stride, log2_size);
    return 0;
}

}  // namespace TOLV_NS

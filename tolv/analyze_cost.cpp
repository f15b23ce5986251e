// The CABAC bit-cost model of the analysis: lambda in integer units, the
// bit-counting bin coder and the residual-coding estimate of one transform
// block, costed bin by bin from the live context states.
#include "bitdepth.h"

#include <array>
#include <cmath>
#include <utility>

#include "analyze_cost.h"
#include "check.h"
#include "rec.h"

namespace TOLV_NS {

namespace {

double clamp_lambda(double lambda) {
    if (!(lambda > 0.0)) return 0.0;  // also NaN
    return lambda < LAMBDA_MAX ? lambda : LAMBDA_MAX;
}

// The raster positions of a 4x4 sub-block in reverse scan order (the
// side-4 scans of coeff_scan_table): scan 0 up-right diagonal, 1 horizontal,
// 2 vertical. The last entry is always the sub-block's top-left position.
constexpr std::array<std::array<uint8_t, 16>, 3> build_reverse_scans() {
    std::array<std::array<uint8_t, 16>, 3> r{};
    for (int scan = 0; scan < 3; scan++) {
        int fwd[16] = {}, i = 0;
        if (scan == 0) {
            for (int d = 0; d < 7; d++)
                for (int y = d; y >= 0; y--)
                    if (y < 4 && d - y < 4) fwd[i++] = y * 4 + (d - y);
        } else {
            for (int a = 0; a < 4; a++)
                for (int b = 0; b < 4; b++) fwd[i++] = scan == 1 ? a * 4 + b : b * 4 + a;
        }
        for (int p = 0; p < 16; p++) r[size_t(scan)][size_t(p)] = uint8_t(fwd[15 - p]);
    }
    return r;
}
constexpr auto reverse_scans = build_reverse_scans();

// residual_sig_ctx rows by reverse scan position: [row][scan_idx][p], so that
// the significance loop reads one table entry per position.
constexpr std::array<std::array<std::array<uint8_t, 16>, 3>, 5> build_sig_ctx_by_scan() {
    std::array<std::array<std::array<uint8_t, 16>, 3>, 5> t{};
    for (int row = 0; row < 5; row++)
        for (int scan = 0; scan < 3; scan++)
            for (int p = 0; p < 16; p++)
                t[size_t(row)][size_t(scan)][size_t(p)] =
                    residual_sig_ctx[row][reverse_scans[size_t(scan)][size_t(p)]];
    return t;
}
constexpr auto sig_ctx_by_scan = build_sig_ctx_by_scan();

// The last position inside a 4x4 block by scan and reverse scan position:
// x | y << 2, the coordinates swapped for the vertical scan (H.265 7.4.9.11).
constexpr std::array<std::array<uint8_t, 16>, 3> build_last_4x4() {
    std::array<std::array<uint8_t, 16>, 3> t{};
    for (int scan = 0; scan < 3; scan++)
        for (int p = 0; p < 16; p++) {
            const int pos = reverse_scans[size_t(scan)][size_t(p)];
            t[size_t(scan)][size_t(p)] = uint8_t(scan == 2 ? (pos >> 2) | (pos & 3) << 2 : pos);
        }
    return t;
}
constexpr auto last_4x4 = build_last_4x4();

// Set bits of an 8-bit value (no library call where the processor's
// population count is not assumed).
inline int popcount8(unsigned v) {
    v = v - ((v >> 1) & 0x55u);
    v = (v & 0x33u) + ((v >> 2) & 0x33u);
    return int((v + (v >> 4)) & 0x0Fu);
}


// The level bins of one coded sub-block after its significance flags: the
// greater1 flags of the first eight coefficients (contexts gt1_ctx +
// greater1Ctx), the greater2 flag of the first one above 1 (gt2_ctx), the
// signs less the hidden one and coeff_abs_level_remaining, bypass bins counted
// into bypass. Returns greater1Ctx after the last greater1 flag, prev_state
// when there is none.
inline int cost_levels(uint8_t* ctx, uint64_t& bits, uint32_t& bypass,
                       const tolv_subblock_record& rec, const uint16_t* lv, int gt1_ctx,
                       int gt2_ctx, int sign_hidden, int prev_state) {
    const int m = rec.count_gt2 & 31;
    const int nb_gt1 = m < 8 ? m : 8;
    const unsigned gt1 = rec.gt1 & ((1u << nb_gt1) - 1);
    // greater1Ctx: 1, 2, 3, 3, ... up to the first flag 1, 0 after it
    for (int t = 0; t < nb_gt1; t++) {
        const int state = gt1 & ((1u << t) - 1) ? 0 : t < 2 ? t + 1 : 3;
        analyze_cost_bin_at(ctx, gt1_ctx + state, gt1 >> t & 1, bits);
    }
    const int gt2 = rec.count_gt2 >> 5 & 1;
    if (gt1) analyze_cost_bin_at(ctx, gt2_ctx, gt2, bits);

    // signs, the first one in scan order hidden by the parity when marked
    bypass += uint32_t(m - sign_hidden);

    // coeff_abs_level_remaining: the escaped coefficients that carry a
    // greater1 flag 1 come first in reverse scan; without any greater1 flag
    // 1 there are none (the greater2 flag is then 0 but absent).
    if (rec.escape) {
        int nb_esc_gt1 = popcount8(gt1) - (gt1 && !gt2);
        int rice = 0;
        int first_add = gt2;
        for (unsigned esc = rec.escape; esc; esc &= esc - 1) {
            const int p = __builtin_ctz(esc);
            const int level = lv[p];
            int base_level = 1 + first_add;
            first_add = 0;
            if (nb_esc_gt1 > 0) {
                base_level++;
                nb_esc_gt1--;
            }
            const int rem = level > base_level ? level - base_level : 0;
            bypass += analyze_remaining_bins(uint32_t(rem), rice);
            if (level > (3 << rice) && rice < 4) rice++;
        }
    }
    return !nb_gt1 ? prev_state : gt1 ? 0 : nb_gt1 < 2 ? nb_gt1 + 1 : 3;
}

}  // namespace

int32_t analyze_lambda_q8(double lambda) {
    return int32_t(clamp_lambda(lambda) * 256.0 + 0.5);
}

int32_t analyze_sqrt_lambda_q8(double lambda) {
    return int32_t(std::sqrt(clamp_lambda(lambda)) * 256.0 + 0.5);
}

// ---- Bit-counting bin coder ----

void analyze_count_bin(tolv_cabac_bs* cbs, int ctx, int bin) { analyze_cost_bin(cbs, ctx, bin); }

void analyze_count_bypass(tolv_cabac_bs* cbs, int) { cbs->bits += CABAC_BYPASS_BITS; }

void analyze_count_bypass_bits(tolv_cabac_bs* cbs, uint32_t, int n) {
    cbs->bits += uint64_t(n) * CABAC_BYPASS_BITS;
}

// The terminating bin is coded with an LPS range of 2, the range of pStateIdx 63.
void analyze_count_term0(tolv_cabac_bs* cbs) { cbs->bits += cabac_entropy_bits[126]; }

void analyze_fill_count_coder(tolv_bin_coder* coder) {
    coder->encode_bin = analyze_count_bin;
    coder->encode_bypass = analyze_count_bypass;
    coder->encode_bypass_bits = analyze_count_bypass_bits;
    coder->encode_term0 = analyze_count_term0;
}

// ---- Residual estimate ----

namespace {

// The bins of a 4x4 block (component class c: 0 luma, 1 chroma): one
// sub-block, the whole block. The last position's coordinates are their own
// prefixes (truncated unary, cMax 3, one context per bin), every position
// after the last one has a significance flag, and greater1Ctx starts from
// set 0.
inline uint64_t residual_bits_4x4(uint8_t* ctx, const tolv_tb_record* tb,
                                  tolv_tt_cursors* cursors, int c) {
    const int scan_idx = tb->scan_idx, hidden = int(tb->sign_hidden & 1);
    const tolv_subblock_record rec = *cursors->sb_cur++;
    uint64_t bits = 0;
    uint32_t bypass = 0;
    const int p0 = __builtin_ctz(rec.sig);
    const int last = last_4x4[size_t(scan_idx)][size_t(p0)];
    for (int k = 0; k < 2; k++) {
        const int g = k ? last >> 2 : last & 3;
        const int base = CTX_last_sig_coeff_x_prefix + 18 * k + (c ? 15 : 0);
        for (int j = 0; j < g; j++) analyze_cost_bin_at(ctx, base + j, 1, bits);
        if (g < 3) analyze_cost_bin_at(ctx, base + g, 0, bits);
    }
    const int sig_base = CTX_sig_coeff_flag + 27 * c;
    const uint8_t* sig_by_p = sig_ctx_by_scan[4][size_t(scan_idx)].data();
    for (int p = p0 + 1; p < 16; p++)
        analyze_cost_bin_at(ctx, sig_base + sig_by_p[p], rec.sig >> p & 1, bits);
    const int gt1_ctx = CTX_coeff_abs_level_greater1_flag + 16 * c;
    const int gt2_ctx = CTX_coeff_abs_level_greater2_flag + 4 * c;
    cost_levels(ctx, bits, bypass, rec, cursors->level_cur, gt1_ctx, gt2_ctx, hidden, 1);
    if (rec.escape) cursors->level_cur += 16;
    return bits + uint64_t(bypass) * CABAC_BYPASS_BITS;
}

// The bins of an 8x8 to 32x32 block, sub-block by sub-block in reverse scan.
// Kept out of line so that the frequent 4x4 blocks do not pay for its
// registers.
__attribute__((noinline)) uint64_t residual_bits_large(uint8_t* ctx, const tolv_tb_record* tbp,
                                                       tolv_tt_cursors* cursors, int c) {
    // A copy of the record: the context stores below could alias it.
    const tolv_tb_record tb = *tbp;
    const tolv_subblock_record* sb = cursors->sb_cur;
    const uint16_t* levels = cursors->level_cur;
    const int log2 = tb.log2_size, scan_idx = tb.scan_idx;
    uint64_t bits = 0;
    uint32_t bypass = 0;  // bypass bins, costed together at the end
    const int p0 = __builtin_ctz(sb->sig);
    const int sig_base = CTX_sig_coeff_flag + 27 * c;
    const int gt1_base = CTX_coeff_abs_level_greater1_flag + 16 * c;
    const int gt2_base = CTX_coeff_abs_level_greater2_flag + 4 * c;
    const int u = log2 - 2, nb_sb = 1 << 2 * u, dc_sb = nb_sb - 1;
    const uint8_t* sb_scan = coeff_scan_table.data() + scan_offset_table[3 * u + scan_idx];

    // Last significant coefficient: the lowest set bits of the masks, through
    // the reversed scans (H.265 7.4.9.11: swapped for the vertical scan).
    const int r0 = __builtin_ctzll(tb.coded_mask);
    const int sb_pos = sb_scan[r0], pos = reverse_scans[size_t(scan_idx)][size_t(p0)];
    int last_x = ((sb_pos & ((1 << u) - 1)) << 2) + (pos & 3);
    int last_y = ((sb_pos >> u) << 2) + (pos >> 2);
    if (scan_idx == 2) std::swap(last_x, last_y);

    // last_sig_coeff_{x,y}_prefix: truncated unary with cMax 2 log2 - 1 (9.3.4.2.3).
    const int prefix_off = c ? 15 : 3 * u + ((log2 - 1) >> 2);
    const int prefix_shift = c ? u : (log2 + 1) >> 2;
    const int c_max = 2 * log2 - 1;
    for (int k = 0; k < 2; k++) {
        const int g = residual_last_group[k ? last_y : last_x];
        const int base = CTX_last_sig_coeff_x_prefix + 18 * k + prefix_off;
        for (int j = 0; j < g; j++) analyze_cost_bin_at(ctx, base + (j >> prefix_shift), 1, bits);
        if (g < c_max) analyze_cost_bin_at(ctx, base + (g >> prefix_shift), 0, bits);
        if (g > 3) bypass += uint32_t((g >> 1) - 1);  // the suffix
    }

    const int csbf_ctx = CTX_coded_sub_block_flag + 2 * c;
    const uint64_t either_coded = tb.right_coded | tb.below_coded;
    // sigCtx offset outside the block's top-left coefficient, by component
    // and size, and 3 more for luma outside the DC sub-block
    const int sig_dc =
        sig_base + (c ? (log2 == 3 ? 9 : 12) : log2 == 3 ? (scan_idx == 0 ? 9 : 15) : 21);
    const int sig_ac = sig_dc + (c ? 0 : 3);
    const int set_ac = c ? 0 : 2;  // greater1 context set outside the DC sub-block
    int prev_gt1_state = 1;  // greater1Ctx left by the previous sub-block with greater1 flags

    for (int i = r0; i < nb_sb; i++) {
        const int r = sb_scan[i];  // raster position of the sub-block
        const bool is_dc = i == dc_sb;
        const int coded = int(tb.coded_mask >> i & 1) | is_dc;
        const bool csbf_costed = i != r0 && !is_dc;
        if (csbf_costed)
            analyze_cost_bin_at(ctx, csbf_ctx + int(either_coded >> r & 1), coded, bits);
        if (!coded) continue;

        const tolv_subblock_record rec = *sb++;
        const uint16_t* lv = levels;
        if (rec.escape) levels += 16;

        // sig_coeff_flag: positions after the last coefficient in reverse scan,
        // the first position inferred when it alone makes the sub-block coded.
        const int sig_row = int(tb.right_coded >> r & 1) | int(tb.below_coded >> r & 1) << 1;
        const int sig_off = is_dc ? sig_dc : sig_ac;
        // reverse scan position 15 is the sub-block's top-left coefficient:
        // inferred (as above) or, in the block's DC sub-block, at sigCtx 0
        const uint8_t* sig_by_p = sig_ctx_by_scan[size_t(sig_row)][size_t(scan_idx)].data();
        const unsigned sig = rec.sig;
        for (int p = i == r0 ? p0 + 1 : 0; p < 15; p++)
            analyze_cost_bin_at(ctx, sig_off + sig_by_p[p], int(sig >> p & 1), bits);
        if (!(csbf_costed && sig == 0x8000) && (i != r0 || p0 < 15))
            analyze_cost_bin_at(ctx, is_dc ? sig_base : sig_off + sig_by_p[15], int(sig >> 15),
                                bits);

        const int ctx_set = (is_dc ? 0 : set_ac) + (prev_gt1_state == 0);
        prev_gt1_state = cost_levels(ctx, bits, bypass, rec, lv, gt1_base + 4 * ctx_set,
                                     gt2_base + ctx_set, int(tb.sign_hidden >> r & 1),
                                     prev_gt1_state);
    }

    cursors->sb_cur = const_cast<tolv_subblock_record*>(sb);
    cursors->level_cur = const_cast<uint16_t*>(levels);
    return bits + uint64_t(bypass) * CABAC_BYPASS_BITS;
}

}  // namespace

// H.265 7.3.8.11 residual_coding with the context selection of 9.3.4.2.4 to
// 9.3.4.2.7, read from the records that the reconstruction writes.
uint64_t estimate_residual_bits(tolv_cabac_bs* cbs, tolv_tt_cursors* cursors, int comp) {
    const tolv_tb_record* tb = cursors->tb_cur++;
    TOLV_ASSERT(tb->log2_size >= 2 && tb->log2_size <= 5 && tb->scan_idx <= 2 && tb->coded_mask &&
                cursors->sb_cur->sig);
    const uint64_t bits = tb->log2_size == 2
                              ? residual_bits_4x4(cbs->contexts, tb, cursors, comp > 0)
                              : residual_bits_large(cbs->contexts, tb, cursors, comp > 0);
    cbs->bits = bits;
    return bits;
}

}  // namespace TOLV_NS

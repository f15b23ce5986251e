// The analysis's cost model: the CABAC bit-cost model (context-coded bins
// costed from their states, which advance as if the bins had been coded; bypass
// bins; the residual-coding bits of one transform block from its records), the
// bit-counting bin coder, the rate and distortion costs of full RDO, and the
// fixed syntax costs of the fast path.
#pragma once

#include "bitdepth.h"

#include <cstdint>

#include "cabac.h"
#include "cabac_entropy.h"
#include "thread.h"

namespace TOLV_NS {

// Costs are 32 x (distortion + lambda x bits), signed 64-bit.
// The cost of an alternative that is not allowed or codes nothing where
// something must be coded; sums of a few of them do not overflow.
constexpr int64_t COST_INFINITE = 0xC00000000000;
// The start of candidate lists that must begin above every real cost.
constexpr int64_t COST_LIST_START = 0x7FFFFFFFFFFFFFFF;

// The largest lambda the integer units hold: lambda x 256 + 0.5 stays below
// 2^31, so lambda_q8 x bits and every fast cost keep to their widths.
constexpr double LAMBDA_MAX = 8388607.0;

// lambda in 1/256, rounded to nearest; lambda is clamped to 0..LAMBDA_MAX first
// (NaN counts as 0).
int32_t analyze_lambda_q8(double lambda);
// sqrt(lambda) in 1/256, rounded to nearest, of the same clamped lambda.
int32_t analyze_sqrt_lambda_q8(double lambda);

// ---- Residual-coding tables shared by the bit-cost model and RDOQ ----

// The prefix value of last_sig_coeff_{x,y}_prefix for a coordinate 0..31 (the
// inverse of H.265 7.4.9.11's LastSignificantCoeffX derivation).
inline constexpr uint8_t residual_last_group[32] = {0, 1, 2, 3, 4, 4, 5, 5, 6, 6, 6, 6, 7, 7, 7, 7,
                                                    8, 8, 8, 8, 8, 8, 8, 8, 9, 9, 9, 9, 9, 9, 9, 9};

// sigCtx inside a 4x4 sub-block by raster position y * 4 + x (H.265 9.3.4.2.5):
// rows 0..3 the patterns by prevCsbf = right coded + 2 x below coded, row 4
// the ctxIdxMap of 4x4 transform blocks.
inline constexpr uint8_t residual_sig_ctx[5][16] = {
    {2, 1, 1, 0, 1, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0},
    {2, 2, 2, 2, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0},
    {2, 1, 0, 0, 2, 1, 0, 0, 2, 1, 0, 0, 2, 1, 0, 0},
    {2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2},
    {0, 1, 4, 5, 2, 3, 4, 5, 6, 6, 8, 8, 7, 7, 8, 8},
};

// ---- Bit-cost model: bits accumulate in cbs->bits, 1/32768 bit ----

// Costs a context-coded bin into bits and advances its state in contexts as
// the engine would.
inline void analyze_cost_bin_at(uint8_t* contexts, int ctx, int bin, uint64_t& bits) {
    const uint32_t e = cabac_bin_cost_next[2 * unsigned(contexts[ctx]) + unsigned(bin)];
    bits += e >> 8;
    contexts[ctx] = uint8_t(e);
}
// The same on the coder's states and bit accumulator.
inline void analyze_cost_bin(tolv_cabac_bs* cbs, int ctx, int bin) {
    analyze_cost_bin_at(cbs->contexts, ctx, bin, cbs->bits);
}

// Costs n bypass bins.
inline void analyze_cost_bypass(tolv_cabac_bs* cbs, int n) {
    cbs->bits += uint64_t(n) * CABAC_BYPASS_BITS;
}

// What a context-coded bin would cost from the current state, which stays.
inline uint32_t analyze_bin_bits(const tolv_cabac_bs* cbs, int ctx, int bin) {
    return cabac_entropy_bits[cbs->contexts[ctx] ^ unsigned(bin)];
}

// Bits of coeff_abs_level_remaining r with Rice parameter k (H.265 9.3.3):
// a truncated Rice prefix up to 4 << k, beyond it 4 ones and an exp-Golomb
// code of order k + 1. Shared with the level rates of RDOQ.
inline uint32_t analyze_remaining_bins(uint32_t r, int k) {
    if (r < (4u << k)) return (r >> k) + 1 + k;
    const uint32_t w = r - (4u << k) + (2u << k);
    return 2 * (31 - __builtin_clz(w)) + 4 - k;
}

// The bit-counting bin coder: tolv_bin_coder slots that cost every bin into
// cbs->bits (a terminating bin 0 at the MPS cost of pStateIdx 63) and advance
// the context states as the engine does, without touching its registers.
void analyze_count_bin(tolv_cabac_bs* cbs, int ctx, int bin);
void analyze_count_bypass(tolv_cabac_bs* cbs, int bin);
void analyze_count_bypass_bits(tolv_cabac_bs* cbs, uint32_t value, int n);
void analyze_count_term0(tolv_cabac_bs* cbs);
void analyze_fill_count_coder(tolv_bin_coder* coder);

// Residual-coding bits (1/32768 bit) of one transform block of component comp
// (0 Y, 1 Cb, 2 Cr) from its records at the cursors: the tolv_tb_record at
// tb_cur, its sub-block records and level arrays. Zeroes cbs->bits, costs every
// bin, advances the contexts it uses and leaves the cursors just behind the
// consumed records. Returns the count, which also stays in cbs->bits.
uint64_t estimate_residual_bits(tolv_cabac_bs* cbs, tolv_tt_cursors* cursors, int comp);

// ---- Rate and distortion costs ----

// (lambda_q8 x bits) >> 18 = 32 x lambda x bits, rounded toward minus
// infinity; bits above 2^31 - 1 count as 2^31 - 1.
inline int64_t analyze_rate_cost(int32_t lambda_q8, uint64_t bits) {
    const int32_t b = bits > uint64_t(INT32_MAX) ? INT32_MAX : int32_t(bits);
    return (int64_t(lambda_q8) * b) >> 18;
}

// SSD << 5.
inline int64_t analyze_luma_dist_cost(uint64_t ssd) { return int64_t(ssd << 5); }

// (SSD << 5) x weight, truncated; a product beyond COST_INFINITE (or NaN)
// becomes COST_INFINITE.
inline int64_t analyze_chroma_dist_cost(uint64_t ssd, double weight) {
    const double d = double(int64_t(ssd << 5)) * weight;
    return d < double(COST_INFINITE) ? int64_t(d) : COST_INFINITE;
}

// ---- Fixed syntax costs of the fast path ----

// Writes the unscaled costs (1/2048 bit) for a frame: kind 0 I, 1 P, 2 B; log2
// of the minimum CB size; amp 0 or 1; nb_merge merge candidates (taken as 1..5);
// nb_lists active lists (0..2) with nb_refs references each (0..16).
void analyze_fill_fast_costs(tolv_fast_bit_costs* fc, int kind, int log2_min_cb, int amp,
                             int nb_merge, int nb_lists, const int8_t nb_refs[2]);
// Scales every entry in place to (sqrt_lambda_q8 x v + 2^18) >> 19, that is
// sqrt(lambda) x bits rounded to nearest; results saturate to 0..65535.
void analyze_scale_fast_costs(tolv_fast_bit_costs* fc, int32_t sqrt_lambda_q8);
// Both for the thread's current frame, from its sqrt_lambda_q8: called at the
// first CTB of every frame.
void analyze_init_fast_costs(tolv_enc_thread* thread);

}  // namespace TOLV_NS

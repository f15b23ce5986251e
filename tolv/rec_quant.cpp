// Plain quantisation and dequantisation, and the coding of one transform
// block: transform, quantise, dequantise and reconstruct against the prediction.
#include "bitdepth.h"

#include <algorithm>
#include <cstring>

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

static void copy_block(pixel* dst, int dst_stride, const pixel* src, int src_stride, int n) {
    for (int y = 0; y < n; y++)
        memcpy(dst + y * dst_stride, src + y * src_stride, n * sizeof(pixel));
}

int rec_code_tb(tolv_rec_params* rp) {
    TOLV_ASSERT(rp->rec);
    const int log2_size = rp->log2_size;
    const int n = 1 << log2_size;
    TOLV_ASSERT(log2_size >= 2 && log2_size <= 5);
    if (rp->no_residual) {
        copy_block(rp->rec, rp->rec_stride, rp->pred, rp->pred_stride, n);
        return 0;
    }
    const int bit_depth = rp->bit_depth;
    TOLV_ASSERT(bit_depth >= 8 && bit_depth <= (TOLV_HBD ? 14 : 8));
    // Qp' of H.265 8.6.1 goes up to 51 + QpBdOffset; above it the shifts leave 32 bits
    TOLV_ASSERT(rp->qp <= 51 + 6 * (bit_depth - 8));
    TOLV_ASSERT(!rp->use_dst || log2_size == 2);
    const int slot = log2_size - 2 + 4 * rp->use_dst;
    const int qslot = log2_size - 2;

    int16_t coeffs[32 * 32];
    int16_t levels[32 * 32];
#if TOLV_HBD
    // The table entries receive no bit depth; this build's tables hold only
    // portable kernels, so calling the bit-depth forms bypasses nothing.
    rec_fwd_transform(coeffs, rp->src, rp->src_stride, rp->pred, rp->pred_stride, slot,
                      bit_depth);
#else
    // the kernels may use the context's scratch above its top
    int16_t* scratch = reinterpret_cast<int16_t*>(rp->thr->scratch_top);
    kt.fwd_transform[slot](coeffs, rp->src, rp->src_stride, rp->pred, rp->pred_stride, scratch);
#endif

    const int per = rp->qp / 6, rem = rp->qp % 6;
    rp->quant_shift = 29 + per - bit_depth - log2_size;
    rp->quant_mult = quant_scale_table[rem];
    // TEMPORARY: RDOQ and sign hiding join with rec_rdoq; until then only the plain quantiser.
    TOLV_ASSERT(!rp->rdoq);
    rp->quant_add = (rp->intra_frame ? 171 : 85) << (rp->quant_shift - 9);
    const int cbf =
        kt.quant[qslot](levels, coeffs, n, rp->quant_mult, rp->quant_add, rp->quant_shift);
    if (!cbf) {
        copy_block(rp->rec, rp->rec_stride, rp->pred, rp->pred_stride, n);
        return 0;
    }

    const int dq_shift = bit_depth + log2_size - 9;
    kt.dequant[qslot](coeffs, levels, n, dequant_scale_table[rem] << per, 1 << (dq_shift - 1),
                      dq_shift);
#if TOLV_HBD
    rec_inv_transform(rp->rec, rp->rec_stride, rp->pred, rp->pred_stride, coeffs, slot,
                      bit_depth);
#else
    kt.inv_transform[slot](rp->rec, rp->rec_stride, rp->pred, rp->pred_stride, coeffs, scratch);
#endif

    // Without RDOQ no sign is hidden; RDOQ writes the block's sign-hidden mask itself.
    if (rp->tt_cursors)
        rec_record_tb(rp->tt_cursors, levels, log2_size, rp->scan_idx, !rp->rdoq);
    return 1;
}

}  // namespace TOLV_NS

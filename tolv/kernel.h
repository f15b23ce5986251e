// Kernel tables: one table of pixel, transform and quantisation kernels per
// build, filled once at start-up (portable kernels, then AVX2 over the 8-bit
// slots the processor allows). Callers index them and never test the CPU.
#pragma once

#include "bitdepth.h"

namespace TOLV_NS {

// Width class of a block: widths 2,4,8,16,32,64 are classes 0-5, 6,12,24,48 are 6-9.
enum tolv_width_class : uint8_t {
    WC_2 = 0, WC_4, WC_8, WC_16, WC_32, WC_64, WC_6, WC_12, WC_24, WC_48,
    NB_WIDTH_CLASSES
};

// class of each width 0..64, 255 where a width has no class (never used as an index)
extern const uint8_t kernel_width_class_table[65];

// Block-size argument of the table kernels: class << 24 | bit depth << 16 | width << 8 | height.
using tolv_packed_size = uint32_t;

inline tolv_packed_size kernel_pack_size(int width, int height, int bit_depth = 0) {
    return uint32_t(kernel_width_class_table[width]) << 24 | uint32_t(bit_depth) << 16 |
           uint32_t(width) << 8 | uint32_t(height);
}
inline int packed_height(tolv_packed_size s) { return int(s & 0xFF); }
inline int packed_width(tolv_packed_size s) { return int((s >> 8) & 0xFF); }
inline int packed_bit_depth(tolv_packed_size s) { return int((s >> 16) & 0xFF); }
inline int packed_class(tolv_packed_size s) { return int(s >> 24); }

// Transform slot: log2(size) - 2 for the DCTs, 4 for the 4x4 DST.
enum tolv_tx_slot : uint8_t { TX_DCT4 = 0, TX_DCT8, TX_DCT16, TX_DCT32, TX_DST4, NB_TX_SLOTS };

typedef int (*tolv_sad_fn)(const pixel* src, int src_stride, const pixel* ref, int ref_stride,
                           tolv_packed_size size);
// out must hold four ints (AVX2 kernels also write the fourth, as zero)
typedef void (*tolv_sad_multi_fn)(int* out, const pixel* src, int src_stride,
                                  const pixel* const* refs, int ref_stride, tolv_packed_size size);
// out[i] = SAD of src against the rounded average (a + b + 1) >> 1 of the
// blocks at a[i] and b[i] (a[i] == b[i]: against that block), i = 0..3, all
// four pairs at ref_stride; heights even
typedef void (*tolv_sad4_avg_fn)(int* out, const pixel* src, int src_stride,
                                 const pixel* const* a, const pixel* const* b, int ref_stride,
                                 tolv_packed_size size);
// dst is a compact block (row stride = width): (a + b + 1) >> 1
typedef void (*tolv_avg_fn)(pixel* dst, const pixel* a, int a_stride, const pixel* b, int b_stride,
                            tolv_packed_size size);
// Finished samples of the luma 8-tap filter; frac = vertical quarter-sample
// fraction << 2 | horizontal fraction. The two-dimensional kernels use scratch
// (portable: width x (height + 7) values; AVX2: (height + 8) x 8).
typedef void (*tolv_interp_fn)(pixel* dst, int dst_stride, const pixel* src, int src_stride,
                               int frac, tolv_packed_size size, int16_t* scratch);
// coeffs: N x N row-major (row = vertical frequency) of the residual src - pred
typedef void (*tolv_fwd_transform_fn)(int16_t* coeffs, const pixel* src, int src_stride,
                                      const pixel* pred, int pred_stride, int16_t* scratch);
// inverse transform of coeffs added to pred, clipped, stored to dst
typedef void (*tolv_inv_transform_fn)(pixel* dst, int dst_stride, const pixel* pred,
                                      int pred_stride, const int16_t* coeffs, int16_t* scratch);
// returns 1 when any level is non-zero
typedef int (*tolv_quant_fn)(int16_t* levels, const int16_t* coeffs, int size, int mult, int add,
                             int shift);
typedef void (*tolv_dequant_fn)(int16_t* coeffs, const int16_t* levels, int size, int mult,
                                int add, int shift);

// Packs one coded 4x4 sub-block of levels (four rows of four at blk, row
// stride `stride`) in the reverse scan scan_idx inside the sub-block: writes
// the 16 absolute levels in that order to lv (0 where the level is 0) and
// returns sig | signs << 16 | escape << 32 | gt1 << 48 | count_gt2 << 56, the
// members of the sub-block's residual record in their order.
typedef uint64_t (*tolv_pack_subblock_fn)(uint16_t* lv, const int16_t* blk, int stride,
                                          int scan_idx);

// The luma deblocking of one edge segment of four lines starting at (x, y)
// on the edge at x (vertical) or y (horizontal), as deblock_luma_segment;
// returns 0 (not filtered), 1 (normal) or 2 (strong).
typedef int (*tolv_deblock_luma_fn)(pixel* plane, int stride, int x, int y, int beta, int tc,
                                    int max_val);

// Exact sum of squared differences of a whole block; the high-bit-depth
// build takes the bit depth from the packed size and reports at 8-bit scale.
typedef uint64_t (*tolv_ssd_fn)(const pixel* a, int a_stride, const pixel* b, int b_stride,
                                tolv_packed_size size);
// Hadamard SATD of a whole block, as pixel_satd_block (bit depth as above).
typedef int (*tolv_satd_fn)(const pixel* a, int a_stride, const pixel* b, int b_stride,
                            tolv_packed_size size);
// The half-sample planes of a row range, as pixel_filter_hpel_planes.
typedef void (*tolv_hpel_fn)(pixel* const planes[4], int stride, int width, int rows,
                             int16_t* scratch, int bit_depth);
// Angular intra prediction (modes 2..34) of an N x N block (row stride N) from
// the 129 reference samples of a tolv_intra_nbuf, as intra_pred_angular.
typedef void (*tolv_intra_angular_fn)(pixel* pred, const pixel* refs, int bit_depth,
                                      int edge_filters, int mode);
// Planar and DC intra prediction of an N x N block (row stride N) from the
// same references, as intra_pred_planar and intra_pred_dc.
typedef void (*tolv_intra_planar_fn)(pixel* pred, const pixel* refs);
typedef void (*tolv_intra_dc_fn)(pixel* pred, const pixel* refs, int edge_filters);

struct tolv_kernel_tables {
    tolv_sad_fn sad[NB_WIDTH_CLASSES];
    tolv_sad_multi_fn sad3[NB_WIDTH_CLASSES];
    tolv_sad_multi_fn sad4[NB_WIDTH_CLASSES];
    tolv_avg_fn avg[NB_WIDTH_CLASSES];
    tolv_sad4_avg_fn sad4_avg[NB_WIDTH_CLASSES];
    tolv_interp_fn interp_luma[NB_WIDTH_CLASSES][3 /* h, v, hv */];
    tolv_interp_fn interp_chroma[NB_WIDTH_CLASSES][3 /* h, v, hv */];
    // Two-dimensional luma positions (frac as above), any height: exactly
    // pixel_interp_luma_s16 into 16-bit intermediates (which can wrap there)
    // then pixel_pred_uni, as pixel_interp_luma_uni_hv; scratch is unused.
    tolv_interp_fn interp_luma_uni_hv[NB_WIDTH_CLASSES];
    tolv_ssd_fn ssd[NB_WIDTH_CLASSES];
    tolv_satd_fn satd[NB_WIDTH_CLASSES];
    tolv_hpel_fn hpel_planes;
    tolv_fwd_transform_fn fwd_transform[NB_TX_SLOTS];
    tolv_inv_transform_fn inv_transform[NB_TX_SLOTS];
    tolv_quant_fn quant[4 /* log2 size - 2 */];
    tolv_dequant_fn dequant[4 /* log2 size - 2 */];
    tolv_pack_subblock_fn pack_subblock;
    tolv_deblock_luma_fn deblock_luma[2 /* vertical, horizontal edges */];
    tolv_intra_angular_fn intra_angular[4 /* log2 size - 2 */];
    tolv_intra_planar_fn intra_planar[4 /* log2 size - 2 */];
    tolv_intra_dc_fn intra_dc[4 /* log2 size - 2 */];
};

// The build's global table, written only by tolv_init_kernels.
extern tolv_kernel_tables kt;

// Writes the portable kernel into every slot that has one; leaves the others null.
void kernel_fill_portable(tolv_kernel_tables* t);

}  // namespace TOLV_NS

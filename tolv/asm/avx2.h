// AVX2 kernels of the 8-bit build. Everything here is compiled with -mavx2
// and may run only after kernel_install_avx2 has been called, which the
// kernel initialisation does only when the processor check passes.
//
// The sources of tolv/asm/ call no inline function of the shared headers and
// use no standard-library template: an out-of-line copy of such a function
// compiled here could be the one the linker keeps for the portable code.
#pragma once

namespace tolv_lbd {
struct tolv_kernel_tables;
// Builds the kernels' constant tables and overwrites the 8-bit slots they cover.
void kernel_install_avx2(tolv_kernel_tables* t);
}  // namespace tolv_lbd

#if defined(TOLV_HBD) && !TOLV_HBD
#include "kernel.h"

namespace tolv_lbd {

// ---- Distortion, averaging, interpolation (avx2_pixel.cpp) ----

// W = 4, 8, 16, 32, 64; height even.
template <int W>
int kernel_sad_avx2(const pixel* src, int src_stride, const pixel* ref, int ref_stride,
                    tolv_packed_size size);
template <int W>
void kernel_sad3_avx2(int* out, const pixel* src, int src_stride, const pixel* const* refs,
                      int ref_stride, tolv_packed_size size);
template <int W>
void kernel_sad4_avx2(int* out, const pixel* src, int src_stride, const pixel* const* refs,
                      int ref_stride, tolv_packed_size size);
// W = 4, 8, 12, 16, 24, 32, 48, 64; any height.
template <int W>
void kernel_avg_avx2(pixel* dst, const pixel* a, int a_stride, const pixel* b, int b_stride,
                     tolv_packed_size size);
// Luma interpolation kernels (tolv_interp_fn) of W = 8 or 4 columns; the
// vertical and two-dimensional ones also W = 16: any multiple of 8 from 16
// columns, the width taken from the packed size.
#define TOLV_INTERP_KERNEL(name)                                                          \
    template <int W>                                                                      \
    void name(pixel* dst, int dst_stride, const pixel* src, int src_stride, int frac,     \
              tolv_packed_size size, int16_t* scratch);
// Heights: h multiple of 2, v multiple of 2, hv even.
TOLV_INTERP_KERNEL(kernel_interp_luma_h_avx2)
TOLV_INTERP_KERNEL(kernel_interp_luma_v_avx2)
TOLV_INTERP_KERNEL(kernel_interp_luma_hv_avx2)
// Any height: the interp_luma_uni_hv slot.
TOLV_INTERP_KERNEL(kernel_interp_luma_uni_hv_avx2)
#undef TOLV_INTERP_KERNEL
// The W = 4 kernels read nothing right of the filter's reach.

// ---- SSD, SATD and chroma interpolation (avx2_dist.cpp) ----

// W = 4, 8, 12, 16, 24, 32, 48, 64; any height.
template <int W>
uint64_t kernel_ssd_avx2(const pixel* a, int a_stride, const pixel* b, int b_stride,
                         tolv_packed_size size);
// The four-reference SAD against averaged references (tolv_sad4_avg_fn):
// W = 4, 8, 12, 16, 24, 32, 48, 64; height even.
template <int W>
void kernel_sad4_avg_avx2(int* out, const pixel* src, int src_stride, const pixel* const* a,
                          const pixel* const* b, int ref_stride, tolv_packed_size size);
// Any even width and height (2x2 tiling falls back to the portable kernel).
int kernel_satd_avx2(const pixel* a, int a_stride, const pixel* b, int b_stride,
                     tolv_packed_size size);
// W = 4 or 8 (then any multiple of 4 as columns of eight); KIND 0 horizontal,
// 1 vertical, 2 two-dimensional; any height.
template <int W, int KIND>
void kernel_interp_chroma_avx2(pixel* dst, int dst_stride, const pixel* src, int src_stride,
                               int frac, tolv_packed_size size, int16_t* scratch);

// Half-sample planes (tolv_hpel_fn), any width; reads what the portable kernel reads.
void kernel_filter_hpel_planes_avx2(pixel* const planes[4], int stride, int width, int rows,
                                    int16_t* scratch, int bit_depth);

// ---- Transforms and quantisation (avx2_transform.cpp) ----

void kernel_fwd_dct4_avx2(int16_t* coeffs, const pixel* src, int src_stride, const pixel* pred,
                          int pred_stride, int16_t* scratch);
void kernel_fwd_dct8_avx2(int16_t* coeffs, const pixel* src, int src_stride, const pixel* pred,
                          int pred_stride, int16_t* scratch);
void kernel_fwd_dct16_avx2(int16_t* coeffs, const pixel* src, int src_stride, const pixel* pred,
                           int pred_stride, int16_t* scratch);
void kernel_fwd_dct32_avx2(int16_t* coeffs, const pixel* src, int src_stride, const pixel* pred,
                           int pred_stride, int16_t* scratch);
void kernel_fwd_dst4_avx2(int16_t* coeffs, const pixel* src, int src_stride, const pixel* pred,
                          int pred_stride, int16_t* scratch);
void kernel_inv_dct4_avx2(pixel* dst, int dst_stride, const pixel* pred, int pred_stride,
                          const int16_t* coeffs, int16_t* scratch);
void kernel_inv_dct8_avx2(pixel* dst, int dst_stride, const pixel* pred, int pred_stride,
                          const int16_t* coeffs, int16_t* scratch);
void kernel_inv_dct16_avx2(pixel* dst, int dst_stride, const pixel* pred, int pred_stride,
                           const int16_t* coeffs, int16_t* scratch);
void kernel_inv_dct32_avx2(pixel* dst, int dst_stride, const pixel* pred, int pred_stride,
                           const int16_t* coeffs, int16_t* scratch);
void kernel_inv_dst4_avx2(pixel* dst, int dst_stride, const pixel* pred, int pred_stride,
                          const int16_t* coeffs, int16_t* scratch);
// 16 values, 32-bit arithmetic: exact for every input, like rec_quant.
int kernel_quant4_avx2(int16_t* levels, const int16_t* coeffs, int size, int mult, int add,
                       int shift);
// size x size values by one 16-bit multiply-add: exact when shift is 12..26,
// add is a multiple of 2^(shift - 12), add >> (shift - 12) and mult are below
// 32768 and no coefficient is -32768 (what the transform-block coder passes).
int kernel_quant_avx2(int16_t* levels, const int16_t* coeffs, int size, int mult, int add,
                      int shift);
// mult and add below 32768.
void kernel_dequant4_avx2(int16_t* coeffs, const int16_t* levels, int size, int mult, int add,
                          int shift);
void kernel_dequant_avx2(int16_t* coeffs, const int16_t* levels, int size, int mult, int add,
                         int shift);
// Fills the transforms' constant tables; kernel_install_avx2 calls it.
void kernel_transform_tables_avx2(void);

// ---- Coefficient records (avx2_coeff.cpp) ----

// The sub-block packer (tolv_pack_subblock_fn); reads the four rows of four levels only.
uint64_t kernel_pack_subblock_avx2(uint16_t* lv, const int16_t* blk, int stride, int scan_idx);

// ---- Deblocking (avx2_deblock.cpp) ----

// The luma segment filters (tolv_deblock_luma_fn) of vertical and horizontal
// edges; read and write only the samples p3 .. q3 of the four lines.
int kernel_deblock_luma_ver_avx2(pixel* plane, int stride, int x, int y, int beta, int tc,
                                 int max_val);
int kernel_deblock_luma_hor_avx2(pixel* plane, int stride, int x, int y, int beta, int tc,
                                 int max_val);

// ---- Intra prediction (avx2_intra.cpp) ----

// Angular (tolv_intra_angular_fn), planar (tolv_intra_planar_fn) and DC
// (tolv_intra_dc_fn) prediction of 4x4 to 32x32 blocks; read no reference
// sample past those the portable predictors read.
void kernel_intra_angular4_avx2(pixel* pred, const pixel* refs, int bit_depth, int edge_filters,
                                int mode);
void kernel_intra_angular8_avx2(pixel* pred, const pixel* refs, int bit_depth, int edge_filters,
                                int mode);
void kernel_intra_angular16_avx2(pixel* pred, const pixel* refs, int bit_depth, int edge_filters,
                                 int mode);
void kernel_intra_angular32_avx2(pixel* pred, const pixel* refs, int bit_depth, int edge_filters,
                                 int mode);
void kernel_intra_planar4_avx2(pixel* pred, const pixel* refs);
void kernel_intra_planar8_avx2(pixel* pred, const pixel* refs);
void kernel_intra_planar16_avx2(pixel* pred, const pixel* refs);
void kernel_intra_planar32_avx2(pixel* pred, const pixel* refs);
void kernel_intra_dc4_avx2(pixel* pred, const pixel* refs, int edge_filters);
void kernel_intra_dc8_avx2(pixel* pred, const pixel* refs, int edge_filters);
void kernel_intra_dc16_avx2(pixel* pred, const pixel* refs, int edge_filters);
void kernel_intra_dc32_avx2(pixel* pred, const pixel* refs, int edge_filters);

}  // namespace tolv_lbd
#endif

// Portable pixel kernels: plane padding and block copies, the half-sample
// planes of reference frames, averaging and luma interpolation (table slots),
// and the distortion kernels (SAD, SSD, SATD).
#pragma once

#include "bitdepth.h"
#include "kernel.h"

namespace TOLV_NS {

// Replicated margins of the padded planes, in samples on every side.
enum { PIXEL_LUMA_MARGIN = 72, PIXEL_CHROMA_MARGIN = 36 };

// The luma interpolation taps by quarter-sample fraction (row 0 the identity),
// applied at offsets -3 .. +4. H.265 8.5.3.3.3.1
extern const int8_t pixel_luma_taps[4][8];
// Sylvester-ordered Hadamard matrix: entry (r, c) = (-1)^popcount(r & c).
extern const int8_t pixel_hadamard8[8][8];

// ---- Padding and copies (all sizes in samples; strides count samples) ----

// For each of rows rows: n copies of *src at dst; both advance by stride per row.
void pixel_pad_horizontal(pixel* dst, const pixel* src, int stride, int rows, int n);
// Copies the n samples at src into rows successive rows from dst (src stays).
void pixel_pad_vertical(pixel* dst, const pixel* src, int stride, int rows, int n);
void pixel_copy_block(pixel* dst, int dst_stride, const pixel* src, int src_stride, int width,
                      int height);
void pixel_copy_block_s16(int16_t* dst, int dst_stride, const int16_t* src, int src_stride,
                          int width, int height);
// Source row i, column j goes to destination row j, column i.
void pixel_copy_transposed(pixel* dst, int dst_stride, const pixel* src, int src_stride, int width,
                           int height);
// Edge replication around the inclusive rectangle x0..x1, y0..y1: left and
// right first, then whole padded rows up and down, so corners take corner samples.
void pixel_pad_plane(pixel* plane, int stride, int x0, int x1, int y0, int y1, int left, int right,
                     int top, int bottom);
// Pads a picture's luma plane by 72 and its two 4:2:0 chroma planes by 36 on
// every side; width and height are the coded luma size, stride the luma stride.
void pixel_pad_picture(pixel* luma, pixel* cb, pixel* cr, int stride, int width, int height);

// ---- Half-sample planes ----

// planes: full-sample, horizontal (x + 1/2, y), vertical (x, y + 1/2) and
// diagonal (x + 1/2, y + 1/2) luma planes, each at the first position to
// compute. Fills width x rows values of the three half-sample planes, reading
// the full-sample plane 3 samples left / 4 right and 3 rows above / 4 below.
// Scratch: width int16 values in the 8-bit build, 8 x width in the
// high-bit-depth build (which also reads bit_depth; the 8-bit build ignores it).
void pixel_filter_hpel_planes(pixel* const planes[4], int stride, int width, int rows,
                              int16_t* scratch, int bit_depth);
// Computes and pads the three half-sample planes of a padded full-sample plane
// (planes at their origins; width, height the coded size): afterwards they cover
// the full plane's extent. Scratch as above with width = round16(width) + 32.
void pixel_build_hpel(pixel* const planes[4], int stride, int width, int height, int16_t* scratch,
                      int bit_depth);

// ---- Table kernels of averaging and interpolation (tolv_avg_fn, tolv_interp_fn) ----

void pixel_avg(pixel* dst, const pixel* a, int a_stride, const pixel* b, int b_stride,
               tolv_packed_size size);
void pixel_interp_luma_h(pixel* dst, int dst_stride, const pixel* src, int src_stride, int frac,
                         tolv_packed_size size, int16_t* scratch);
void pixel_interp_luma_v(pixel* dst, int dst_stride, const pixel* src, int src_stride, int frac,
                         tolv_packed_size size, int16_t* scratch);
void pixel_interp_luma_hv(pixel* dst, int dst_stride, const pixel* src, int src_stride, int frac,
                          tolv_packed_size size, int16_t* scratch);

// ---- Distortion ----

// Table kernels (tolv_sad_fn, tolv_sad_multi_fn): width and height from the packed size.
int pixel_sad(const pixel* src, int src_stride, const pixel* ref, int ref_stride,
              tolv_packed_size size);
// Writes out[0..2]; out[3] is left alone.
void pixel_sad3(int* out, const pixel* src, int src_stride, const pixel* const* refs,
                int ref_stride, tolv_packed_size size);
void pixel_sad4(int* out, const pixel* src, int src_stride, const pixel* const* refs,
                int ref_stride, tolv_packed_size size);

// Row-subsampled sums over rows 0, 2^n, 2 * 2^n, ... below height, scaled back
// by << n. The high-bit-depth build then shifts right by bit_depth - 8; the
// 8-bit build ignores bit_depth. SSDs are exact 64-bit sums.
int pixel_sad_block(const pixel* a, int a_stride, const pixel* b, int b_stride, int width,
                    int height, int n, int bit_depth);
uint64_t pixel_ssd_block(const pixel* a, int a_stride, const pixel* b, int b_stride, int width,
                         int height, int n, int bit_depth);
uint64_t pixel_ssd_block_s16(const int16_t* a, int a_stride, const int16_t* b, int b_stride,
                             int width, int height, int n, int bit_depth);
// Hadamard SATD of one N x N block, N = 2, 4 or 8, normalised by >> (N >> 2) with rounding.
int pixel_satd_nxn(const pixel* a, int a_stride, const pixel* b, int b_stride, int n);
// SATD of an even-sized block tiled by 8x8, else 4x4, else 2x2 (same bit-depth rule).
int pixel_satd_block(const pixel* a, int a_stride, const pixel* b, int b_stride, int width,
                     int height, int bit_depth);

}  // namespace TOLV_NS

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
// The built planes that hold exactly the motion search's uni-prediction of
// their phase (tolv_ref_entry::me_planes): the full and one-dimensional
// half-sample planes always, the diagonal one unless one of its samples has a
// two-dimensional intermediate (the sum >> 6) beyond 16 bits, which the
// search's prediction wraps where the stored plane does not. Such a sample is
// stored at the largest value, so only those are measured again.
uint8_t pixel_hpel_me_planes(const pixel* const planes[4], int stride, int width, int height,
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
// The uni-prediction of a two-dimensional luma position the way the motion
// search has it: pixel_interp_luma_s16 then pixel_pred_uni (up to 64x64;
// scratch unused, the intermediates stay on the stack).
void pixel_interp_luma_uni_hv(pixel* dst, int dst_stride, const pixel* src, int src_stride,
                              int frac, tolv_packed_size size, int16_t* scratch);

// ---- Interpolation into 14-bit intermediates and prediction rounding ----

// The chroma interpolation taps by eighth-sample fraction (row 0 the
// identity), applied at offsets -1 .. +2. H.265 8.5.3.3.3.2
extern const int8_t pixel_chroma_taps[8][4];

// Finished chroma samples (tolv_interp_fn signature; frac = yfrac << 3 | xfrac).
// The two-dimensional form uses width x (height + 3) scratch values.
void pixel_interp_chroma_h(pixel* dst, int dst_stride, const pixel* src, int src_stride, int frac,
                           tolv_packed_size size, int16_t* scratch);
void pixel_interp_chroma_v(pixel* dst, int dst_stride, const pixel* src, int src_stride, int frac,
                           tolv_packed_size size, int16_t* scratch);
void pixel_interp_chroma_hv(pixel* dst, int dst_stride, const pixel* src, int src_stride, int frac,
                            tolv_packed_size size, int16_t* scratch);

// 14-bit intermediates (dst counts int16 values; dst_stride in values). Same
// argument order as tolv_interp_fn with a 16-bit destination.
typedef void (*tolv_interp_s16_fn)(int16_t* dst, int dst_stride, const pixel* src, int src_stride,
                                   int frac, tolv_packed_size size, int16_t* scratch);
void pixel_interp_luma_h_s16(int16_t* dst, int dst_stride, const pixel* src, int src_stride,
                             int frac, tolv_packed_size size, int16_t* scratch);
void pixel_interp_luma_v_s16(int16_t* dst, int dst_stride, const pixel* src, int src_stride,
                             int frac, tolv_packed_size size, int16_t* scratch);
void pixel_interp_luma_hv_s16(int16_t* dst, int dst_stride, const pixel* src, int src_stride,
                              int frac, tolv_packed_size size, int16_t* scratch);
// The (1/2, 1/2)-type luma positions can exceed the signed 16-bit range (up
// to 33150 for 8-bit 0/255 content at (2, 2)), which the 16-bit form wraps;
// this form keeps the exact values for the bi-prediction average.
void pixel_interp_luma_hv_s32(int32_t* dst, int dst_stride, const pixel* src, int src_stride,
                              int frac, tolv_packed_size size, int16_t* scratch);
void pixel_interp_chroma_h_s16(int16_t* dst, int dst_stride, const pixel* src, int src_stride,
                               int frac, tolv_packed_size size, int16_t* scratch);
void pixel_interp_chroma_v_s16(int16_t* dst, int dst_stride, const pixel* src, int src_stride,
                               int frac, tolv_packed_size size, int16_t* scratch);
void pixel_interp_chroma_hv_s16(int16_t* dst, int dst_stride, const pixel* src, int src_stride,
                                int frac, tolv_packed_size size, int16_t* scratch);

// One filter pass into 16-bit values: sum >> shift, no rounding.
void pixel_filter8_h(const pixel* src, int src_stride, int16_t* dst, int dst_stride, int width,
                     int height, const int8_t* taps, int shift);
void pixel_filter8_v(const pixel* src, int src_stride, int16_t* dst, int dst_stride, int width,
                     int height, const int8_t* taps, int shift);
void pixel_filter8_v_s16(const int16_t* src, int src_stride, int16_t* dst, int dst_stride,
                         int width, int height, const int8_t* taps, int shift);
void pixel_filter4_h(const pixel* src, int src_stride, int16_t* dst, int dst_stride, int width,
                     int height, const int8_t* taps, int shift);
void pixel_filter4_v(const pixel* src, int src_stride, int16_t* dst, int dst_stride, int width,
                     int height, const int8_t* taps, int shift);
void pixel_filter4_v_s16(const int16_t* src, int src_stride, int16_t* dst, int dst_stride,
                         int width, int height, const int8_t* taps, int shift);

// Interpolation of any bit depth into intermediates; blocks up to 64x64 luma,
// 32x32 chroma (fixed local buffers).
void pixel_interp_luma_s16(const pixel* src, int src_stride, int16_t* dst, int dst_stride,
                           int width, int height, int xfrac, int yfrac, int bit_depth);
void pixel_interp_chroma_s16(const pixel* src, int src_stride, int16_t* dst, int dst_stride,
                             int width, int height, int xfrac, int yfrac, int bit_depth);
// sample << (14 - bit depth)
void pixel_copy_to_s16(int16_t* dst, int dst_stride, const pixel* src, int src_stride,
                       tolv_packed_size size);
// (i0 + i1 + 2^(14 - bd)) >> (15 - bd), clipped; bit depth from the packed size
void pixel_avg_s16(pixel* dst, int dst_stride, const int16_t* i0, const int16_t* i1, int i_stride,
                   tolv_packed_size size);
// The same with one or both intermediate blocks in 32 bits.
void pixel_avg_s16_s32(pixel* dst, int dst_stride, const int16_t* i0, const int32_t* i1,
                       int i_stride, tolv_packed_size size);
void pixel_avg_s32(pixel* dst, int dst_stride, const int32_t* i0, const int32_t* i1, int i_stride,
                   tolv_packed_size size);

// Weight of one colour component of a reference; offset in output samples.
struct tolv_wp_weight {
    uint8_t weighted;
    uint16_t log2_denom;
    int16_t weight;
    int16_t offset;
};
// Weight record of a reference: Y, Cb, Cr.
struct tolv_wp_params {
    tolv_wp_weight comp[3];
};

// The unweighted uni-prediction of a luma block straight from the table
// kernels when that gives exactly pixel_interp_luma_s16 then pixel_pred_uni:
// 8-bit samples, a width with a class, and an even height at a full-sample or
// one-dimensional position or any height at a two-dimensional one (a slot
// of its own that keeps the wrap of the 16-bit intermediates there).
// Returns 0, writing nothing, otherwise.
int pixel_luma_uni_direct(pixel* dst, int dst_stride, const pixel* src, int src_stride, int width,
                          int height, int xfrac, int yfrac, int16_t* scratch);

void pixel_pred_uni(const int16_t* src, int src_stride, pixel* dst, int dst_stride, int width,
                    int height, int bit_depth);
void pixel_pred_bi(const int16_t* i0, const int16_t* i1, int i_stride, pixel* dst, int dst_stride,
                   int width, int height, int bit_depth);
void pixel_pred_uni_weighted(const int16_t* src, int src_stride, pixel* dst, int dst_stride,
                             int width, int height, const tolv_wp_weight* w, int bit_depth);
void pixel_pred_bi_weighted(const int16_t* i0, const int16_t* i1, int i_stride, pixel* dst,
                            int dst_stride, int width, int height, const tolv_wp_weight* w0,
                            const tolv_wp_weight* w1, int bit_depth);

// ---- Distortion ----

// Table kernels (tolv_sad_fn, tolv_sad_multi_fn): width and height from the packed size.
int pixel_sad(const pixel* src, int src_stride, const pixel* ref, int ref_stride,
              tolv_packed_size size);
// Writes out[0..2]; out[3] is left alone.
void pixel_sad3(int* out, const pixel* src, int src_stride, const pixel* const* refs,
                int ref_stride, tolv_packed_size size);
void pixel_sad4(int* out, const pixel* src, int src_stride, const pixel* const* refs,
                int ref_stride, tolv_packed_size size);
// Table kernel tolv_sad4_avg_fn.
void pixel_sad4_avg(int* out, const pixel* src, int src_stride, const pixel* const* a,
                    const pixel* const* b, int ref_stride, tolv_packed_size size);

// Row-subsampled SAD over rows 0, 2^n, 2 * 2^n, ... below height, scaled back
// by << n. The high-bit-depth build then shifts right by bit_depth - 8; the
// 8-bit build ignores bit_depth.
int pixel_sad_block(const pixel* a, int a_stride, const pixel* b, int b_stride, int width,
                    int height, int n, int bit_depth);
// Table kernels (tolv_ssd_fn, tolv_satd_fn): the whole block, bit depth from
// the packed size in the high-bit-depth build (the same scale rule). SSDs
// are exact 64-bit sums.
uint64_t pixel_ssd(const pixel* a, int a_stride, const pixel* b, int b_stride,
                   tolv_packed_size size);
int pixel_satd(const pixel* a, int a_stride, const pixel* b, int b_stride, tolv_packed_size size);
// Hadamard SATD of one N x N block, N = 2, 4 or 8, normalised by >> (N >> 2) with rounding.
int pixel_satd_nxn(const pixel* a, int a_stride, const pixel* b, int b_stride, int n);
// SATD of an even-sized block tiled by 8x8, else 4x4, else 2x2 (same bit-depth rule).
int pixel_satd_block(const pixel* a, int a_stride, const pixel* b, int b_stride, int width,
                     int height, int bit_depth);

// Whole-block SAD, SSD and SATD through the kernel tables (widths with a
// class, even heights for the SAD and SATD); same results as the *_block
// kernels with n = 0.
inline int pixel_block_sad(const pixel* a, int a_stride, const pixel* b, int b_stride, int width,
                           int height, int bit_depth) {
#if TOLV_HBD
    return pixel_sad_block(a, a_stride, b, b_stride, width, height, 0, bit_depth);
#else
    (void)bit_depth;
    return kt.sad[kernel_width_class_table[width]](a, a_stride, b, b_stride,
                                                   kernel_pack_size(width, height));
#endif
}
inline uint64_t pixel_block_ssd(const pixel* a, int a_stride, const pixel* b, int b_stride,
                                int width, int height, int bit_depth) {
    return kt.ssd[kernel_width_class_table[width]](a, a_stride, b, b_stride,
                                                   kernel_pack_size(width, height, TOLV_HBD ? bit_depth : 0));
}
inline int pixel_block_satd(const pixel* a, int a_stride, const pixel* b, int b_stride, int width,
                            int height, int bit_depth) {
    return kt.satd[kernel_width_class_table[width]](a, a_stride, b, b_stride,
                                                    kernel_pack_size(width, height, TOLV_HBD ? bit_depth : 0));
}

}  // namespace TOLV_NS

// Averaging, luma and chroma interpolation (finished samples and 14-bit
// intermediates) and the rounding of intermediates to predicted samples.
#include "bitdepth.h"

#include <cstddef>

#include "check.h"
#include "pixel.h"

namespace TOLV_NS {

// H.265 8.5.3.3.3.1, luma interpolation filter coefficients fL by fraction.
const int8_t pixel_luma_taps[4][8] = {
    {0, 0, 0, 64, 0, 0, 0, 0},
    {-1, 4, -10, 58, 17, -5, 1, 0},
    {-1, 4, -11, 40, 40, -11, 4, -1},
    {0, 1, -5, 17, 58, -10, 4, -1},
};

// H.265 8.5.3.3.3.2, chroma interpolation filter coefficients fC by fraction.
const int8_t pixel_chroma_taps[8][4] = {
    {0, 64, 0, 0},    {-2, 58, 10, -2}, {-4, 54, 16, -2}, {-6, 46, 28, -4},
    {-4, 36, 36, -4}, {-4, 28, 46, -6}, {-2, 16, 54, -4}, {-2, 10, 58, -2},
};

namespace {

// The 8-bit build works at bit depth 8 whatever it is told.
inline int build_bit_depth(int bd) {
#if TOLV_HBD
    // The range 8..14 is asserted, and the depth is passed through unchanged.
    TOLV_ASSERT(bd >= 8 && bd <= 14);
    return bd;
#else
    (void)bd;
    return 8;
#endif
}

// The standard's shifts: the first pass drops sh1 = bit depth - 8 bits, the
// default uni-prediction rounding sh3 = 14 - bit depth (no rounding term at 14).
// H.265 8.5.3.3.3.1, 8.5.3.3.4.2
struct interp_round {
    // off3 is half of 2^sh3 (0 when sh3 is 0) and maxv is the largest sample value.
    int sh1, sh3, off3, maxv;
};

inline interp_round interp_round_of(tolv_packed_size size) {
    const int bd = build_bit_depth(TOLV_HBD ? packed_bit_depth(size) : 8);
    // Bit depth 10 gives sh1 = 2, sh3 = 4, off3 = 8, maxv = 1023; bit depth 8 gives 0, 6, 32, 255.
    return {bd - 8, 14 - bd, bd < 14 ? 1 << (13 - bd) : 0, (1 << bd) - 1};
}

// Clamps v to 0..maxv before it is narrowed to pixel.
inline pixel clip_sample(int v, int maxv) { return pixel(v < 0 ? 0 : v > maxv ? maxv : v); }

// N taps at offsets -(N/2 - 1) .. N/2 along step d (1 horizontal, the stride vertical).
template <int N, typename S>
inline int tap_sum(const S* p, ptrdiff_t d, const int8_t* c) {
    int s = 0;
    // For N = 8 the taps cover offsets -3..4 around p; for N = 4 they cover -1..2.
    for (int i = 0; i < N; i++) s += c[i] * p[(i - (N / 2 - 1)) * d];
    return s;
}

// One pass into intermediates: sum >> shift, no rounding.
template <int N, typename S, typename D>
inline void filter_pass(const S* src, int src_stride, ptrdiff_t d, D* dst, int dst_stride, int w,
                        int h, const int8_t* c, int shift) {
    for (int y = 0; y < h; y++, src += src_stride, dst += dst_stride)
        for (int x = 0; x < w; x++) dst[x] = D(tap_sum<N>(src + x, d, c) >> shift);
}

// One pass into finished samples: ((sum >> shift) + off3) >> sh3, clipped.
template <int N, typename S>
inline void sample_pass(const S* src, int src_stride, ptrdiff_t d, pixel* dst, int dst_stride,
                        int w, int h, const int8_t* c, int shift, const interp_round& rd) {
    for (int y = 0; y < h; y++, src += src_stride, dst += dst_stride)
        for (int x = 0; x < w; x++)
            dst[x] =
                clip_sample(((tap_sum<N>(src + x, d, c) >> shift) + rd.off3) >> rd.sh3, rd.maxv);
}

// First pass of a two-dimensional kernel: the horizontal filter over h + N - 1
// rows starting N/2 - 1 rows above, into tmp at stride w.
template <int N>
inline void first_pass(int16_t* tmp, const pixel* src, int src_stride, int w, int h,
                       const int8_t* cx, int sh1) {
    // The extra N - 1 rows give the vertical pass its full support, so tmp must hold w * (h + N -
    // 1) values; an 8x8 luma block needs 15 rows of 8.
    filter_pass<N>(src - (N / 2 - 1) * src_stride, src_stride, 1, tmp, w, w, h + N - 1, cx, sh1);
}

// Two-dimensional intermediates: first pass, then the vertical pass >> 6.
template <int N, typename D>
inline void interp_hv_inter(D* dst, int dst_stride, const pixel* src, int src_stride,
                            const int8_t* cx, const int8_t* cy, int w, int h, int sh1,
                            int16_t* tmp) {
    first_pass<N>(tmp, src, src_stride, w, h, cx, sh1);
    // The first N/2 - 1 rows of tmp are skipped so that the vertical taps centre on output row 0,
    // and the step w is tmp's row stride; the shift of 6 removes the second filter's gain of 64.
    filter_pass<N>(tmp + (N / 2 - 1) * w, w, w, dst, dst_stride, w, h, cy, 6);
}

// Two-dimensional samples: first pass, then the vertical pass rounded to samples.
template <int N>
inline void interp_hv_samples(pixel* dst, int dst_stride, const pixel* src, int src_stride,
                              const int8_t* cx, const int8_t* cy, tolv_packed_size size,
                              int16_t* tmp) {
    const interp_round rd = interp_round_of(size);
    const int w = packed_width(size), h = packed_height(size);
    first_pass<N>(tmp, src, src_stride, w, h, cx, rd.sh1);
    // The vertical pass reads the same tmp rows as interp_hv_inter but rounds and clips straight
    // to samples.
    sample_pass<N>(tmp + (N / 2 - 1) * w, w, w, dst, dst_stride, w, h, cy, 6, rd);
}

// (i0 + i1 + 2^(14 - bd)) >> (15 - bd), clipped: the default bi-prediction
// rounding over intermediates of any storage width. H.265 8.5.3.3.4.2
template <typename A, typename B>
inline void avg_inter(pixel* dst, int dst_stride, const A* i0, const B* i1, int i_stride, int w,
                      int h, int bd) {
    // At bit depth 8 the shift is 7 and off is 64, so two intermediates of 6400 give (12800 + 64)
    // >> 7 = 100.
    const int shift = 15 - bd, off = 1 << (14 - bd), maxv = (1 << bd) - 1;
    for (int y = 0; y < h; y++, dst += dst_stride, i0 += i_stride, i1 += i_stride)
        for (int x = 0; x < w; x++)
            dst[x] = clip_sample((int(i0[x]) + int(i1[x]) + off) >> shift, maxv);
}

}  // namespace

void pixel_avg(pixel* dst, const pixel* a, int a_stride, const pixel* b, int b_stride,
               tolv_packed_size size) {
    const int w = packed_width(size), h = packed_height(size);
    // dst is packed at stride w, and the average rounds half up.
    for (int y = 0; y < h; y++, dst += w, a += a_stride, b += b_stride)
        for (int x = 0; x < w; x++) dst[x] = pixel((a[x] + b[x] + 1) >> 1);
}

// ---- Finished samples ----

void pixel_interp_luma_h(pixel* dst, int dst_stride, const pixel* src, int src_stride, int frac,
                         tolv_packed_size size, int16_t* scratch) {
    (void)scratch;
    const interp_round rd = interp_round_of(size);
    // The low two bits of frac select the horizontal luma fraction; bits 2 and 3 select the
    // vertical one.
    sample_pass<8>(src, src_stride, 1, dst, dst_stride, packed_width(size), packed_height(size),
                   pixel_luma_taps[frac & 3], rd.sh1, rd);
}

void pixel_interp_luma_v(pixel* dst, int dst_stride, const pixel* src, int src_stride, int frac,
                         tolv_packed_size size, int16_t* scratch) {
    (void)scratch;
    const interp_round rd = interp_round_of(size);
    sample_pass<8>(src, src_stride, src_stride, dst, dst_stride, packed_width(size),
                   packed_height(size), pixel_luma_taps[(frac >> 2) & 3], rd.sh1, rd);
}

// Horizontal pass over height + 7 rows from 3 above into scratch (stride
// width), then the vertical pass; for 8 bits this is (sum + 2048) >> 12.
void pixel_interp_luma_hv(pixel* dst, int dst_stride, const pixel* src, int src_stride, int frac,
                          tolv_packed_size size, int16_t* scratch) {
    // scratch must hold width * (height + 7) values.
    interp_hv_samples<8>(dst, dst_stride, src, src_stride, pixel_luma_taps[frac & 3],
                         pixel_luma_taps[(frac >> 2) & 3], size, scratch);
}

void pixel_interp_chroma_h(pixel* dst, int dst_stride, const pixel* src, int src_stride, int frac,
                           tolv_packed_size size, int16_t* scratch) {
    (void)scratch;
    const interp_round rd = interp_round_of(size);
    // Chroma fractions use three bits each: bits 0..2 are horizontal and bits 3..5 vertical.
    sample_pass<4>(src, src_stride, 1, dst, dst_stride, packed_width(size), packed_height(size),
                   pixel_chroma_taps[frac & 7], rd.sh1, rd);
}

void pixel_interp_chroma_v(pixel* dst, int dst_stride, const pixel* src, int src_stride, int frac,
                           tolv_packed_size size, int16_t* scratch) {
    (void)scratch;
    const interp_round rd = interp_round_of(size);
    sample_pass<4>(src, src_stride, src_stride, dst, dst_stride, packed_width(size),
                   packed_height(size), pixel_chroma_taps[(frac >> 3) & 7], rd.sh1, rd);
}

void pixel_interp_chroma_hv(pixel* dst, int dst_stride, const pixel* src, int src_stride, int frac,
                            tolv_packed_size size, int16_t* scratch) {
    // scratch must hold width * (height + 3) values.
    interp_hv_samples<4>(dst, dst_stride, src, src_stride, pixel_chroma_taps[frac & 7],
                         pixel_chroma_taps[(frac >> 3) & 7], size, scratch);
}

// ---- 14-bit intermediates ----

void pixel_interp_luma_h_s16(int16_t* dst, int dst_stride, const pixel* src, int src_stride,
                             int frac, tolv_packed_size size, int16_t* scratch) {
    (void)scratch;
    // With fraction 0 the identity tap 64 gives src * 64 >> sh1 = src << (14 - bd), the same scale
    // as pixel_copy_to_s16.
    filter_pass<8>(src, src_stride, 1, dst, dst_stride, packed_width(size), packed_height(size),
                   pixel_luma_taps[frac & 3], interp_round_of(size).sh1);
}

void pixel_interp_luma_v_s16(int16_t* dst, int dst_stride, const pixel* src, int src_stride,
                             int frac, tolv_packed_size size, int16_t* scratch) {
    (void)scratch;
    filter_pass<8>(src, src_stride, src_stride, dst, dst_stride, packed_width(size),
                   packed_height(size), pixel_luma_taps[(frac >> 2) & 3],
                   interp_round_of(size).sh1);
}

void pixel_interp_luma_hv_s16(int16_t* dst, int dst_stride, const pixel* src, int src_stride,
                              int frac, tolv_packed_size size, int16_t* scratch) {
    interp_hv_inter<8>(dst, dst_stride, src, src_stride, pixel_luma_taps[frac & 3],
                       pixel_luma_taps[(frac >> 2) & 3], packed_width(size), packed_height(size),
                       interp_round_of(size).sh1, scratch);
}

// Same computation as the s16 form, written to an int32_t destination.
void pixel_interp_luma_hv_s32(int32_t* dst, int dst_stride, const pixel* src, int src_stride,
                              int frac, tolv_packed_size size, int16_t* scratch) {
    interp_hv_inter<8>(dst, dst_stride, src, src_stride, pixel_luma_taps[frac & 3],
                       pixel_luma_taps[(frac >> 2) & 3], packed_width(size), packed_height(size),
                       interp_round_of(size).sh1, scratch);
}

void pixel_interp_chroma_h_s16(int16_t* dst, int dst_stride, const pixel* src, int src_stride,
                               int frac, tolv_packed_size size, int16_t* scratch) {
    (void)scratch;
    filter_pass<4>(src, src_stride, 1, dst, dst_stride, packed_width(size), packed_height(size),
                   pixel_chroma_taps[frac & 7], interp_round_of(size).sh1);
}

void pixel_interp_chroma_v_s16(int16_t* dst, int dst_stride, const pixel* src, int src_stride,
                               int frac, tolv_packed_size size, int16_t* scratch) {
    (void)scratch;
    filter_pass<4>(src, src_stride, src_stride, dst, dst_stride, packed_width(size),
                   packed_height(size), pixel_chroma_taps[(frac >> 3) & 7],
                   interp_round_of(size).sh1);
}

void pixel_interp_chroma_hv_s16(int16_t* dst, int dst_stride, const pixel* src, int src_stride,
                                int frac, tolv_packed_size size, int16_t* scratch) {
    interp_hv_inter<4>(dst, dst_stride, src, src_stride, pixel_chroma_taps[frac & 7],
                       pixel_chroma_taps[(frac >> 3) & 7], packed_width(size), packed_height(size),
                       interp_round_of(size).sh1, scratch);
}

// ---- Single passes ----

void pixel_filter8_h(const pixel* src, int src_stride, int16_t* dst, int dst_stride, int width,
                     int height, const int8_t* taps, int shift) {
    // Thin wrappers: the caller supplies the taps and the shift, and no rounding is added.
    filter_pass<8>(src, src_stride, 1, dst, dst_stride, width, height, taps, shift);
}

void pixel_filter8_v(const pixel* src, int src_stride, int16_t* dst, int dst_stride, int width,
                     int height, const int8_t* taps, int shift) {
    filter_pass<8>(src, src_stride, src_stride, dst, dst_stride, width, height, taps, shift);
}

void pixel_filter8_v_s16(const int16_t* src, int src_stride, int16_t* dst, int dst_stride,
                         int width, int height, const int8_t* taps, int shift) {
    filter_pass<8>(src, src_stride, src_stride, dst, dst_stride, width, height, taps, shift);
}

void pixel_filter4_h(const pixel* src, int src_stride, int16_t* dst, int dst_stride, int width,
                     int height, const int8_t* taps, int shift) {
    filter_pass<4>(src, src_stride, 1, dst, dst_stride, width, height, taps, shift);
}

void pixel_filter4_v(const pixel* src, int src_stride, int16_t* dst, int dst_stride, int width,
                     int height, const int8_t* taps, int shift) {
    filter_pass<4>(src, src_stride, src_stride, dst, dst_stride, width, height, taps, shift);
}

void pixel_filter4_v_s16(const int16_t* src, int src_stride, int16_t* dst, int dst_stride,
                         int width, int height, const int8_t* taps, int shift) {
    filter_pass<4>(src, src_stride, src_stride, dst, dst_stride, width, height, taps, shift);
}

// ---- Interpolation of any position into intermediates ----

void pixel_interp_luma_s16(const pixel* src, int src_stride, int16_t* dst, int dst_stride,
                           int width, int height, int xfrac, int yfrac, int bit_depth) {
    // The limit keeps the two-dimensional case within tmp: 71 rows (64 + 7) at stride 64.
    TOLV_ASSERT(width <= 64 && height <= 64);
    const int bd = build_bit_depth(bit_depth), sh1 = bd - 8;
    if (xfrac == 0 && yfrac == 0) {
        for (int y = 0; y < height; y++, src += src_stride, dst += dst_stride)
            for (int x = 0; x < width; x++) dst[x] = int16_t(src[x] << (14 - bd));
    } else if (yfrac == 0) {
        // The table is indexed without masking, so xfrac and yfrac must lie in 0..3.
        pixel_filter8_h(src, src_stride, dst, dst_stride, width, height, pixel_luma_taps[xfrac],
                        sh1);
    } else if (xfrac == 0) {
        pixel_filter8_v(src, src_stride, dst, dst_stride, width, height, pixel_luma_taps[yfrac],
                        sh1);
    } else {
        int16_t tmp[71 * 64];
        // The horizontal pass starts 3 rows above and produces height + 7 rows at stride 64.
        pixel_filter8_h(src - 3 * src_stride, src_stride, tmp, 64, width, height + 7,
                        pixel_luma_taps[xfrac], sh1);
        // Starting at row 3 of tmp lines the vertical taps up with output row 0; the shift of 6
        // removes the second gain of 64.
        pixel_filter8_v_s16(tmp + 3 * 64, 64, dst, dst_stride, width, height,
                            pixel_luma_taps[yfrac], 6);
    }
}

void pixel_interp_chroma_s16(const pixel* src, int src_stride, int16_t* dst, int dst_stride,
                             int width, int height, int xfrac, int yfrac, int bit_depth) {
    // tmp holds 35 rows (32 + 3) at stride 32, one row of support above and two below.
    TOLV_ASSERT(width <= 32 && height <= 32);
    const int bd = build_bit_depth(bit_depth), sh1 = bd - 8;
    if (xfrac == 0 && yfrac == 0) {
        for (int y = 0; y < height; y++, src += src_stride, dst += dst_stride)
            for (int x = 0; x < width; x++) dst[x] = int16_t(src[x] << (14 - bd));
    } else if (yfrac == 0) {
        pixel_filter4_h(src, src_stride, dst, dst_stride, width, height, pixel_chroma_taps[xfrac],
                        sh1);
    } else if (xfrac == 0) {
        pixel_filter4_v(src, src_stride, dst, dst_stride, width, height, pixel_chroma_taps[yfrac],
                        sh1);
    } else {
        int16_t tmp[35 * 32];
        pixel_filter4_h(src - src_stride, src_stride, tmp, 32, width, height + 3,
                        pixel_chroma_taps[xfrac], sh1);
        // Row 1 of tmp matches the first output row, because the horizontal pass began one row
        // above.
        pixel_filter4_v_s16(tmp + 32, 32, dst, dst_stride, width, height, pixel_chroma_taps[yfrac],
                            6);
    }
}

void pixel_copy_to_s16(int16_t* dst, int dst_stride, const pixel* src, int src_stride,
                       tolv_packed_size size) {
    const int w = packed_width(size), h = packed_height(size);
    // The shift lifts samples to the 14-bit intermediate scale, 6 bits for 8-bit samples.
    const int shift = 14 - build_bit_depth(TOLV_HBD ? packed_bit_depth(size) : 8);
    for (int y = 0; y < h; y++, src += src_stride, dst += dst_stride)
        for (int x = 0; x < w; x++) dst[x] = int16_t(src[x] << shift);
}

// ---- Prediction rounding ----

void pixel_avg_s16(pixel* dst, int dst_stride, const int16_t* i0, const int16_t* i1, int i_stride,
                   tolv_packed_size size) {
    avg_inter(dst, dst_stride, i0, i1, i_stride, packed_width(size), packed_height(size),
              build_bit_depth(TOLV_HBD ? packed_bit_depth(size) : 8));
}

void pixel_avg_s16_s32(pixel* dst, int dst_stride, const int16_t* i0, const int32_t* i1,
                       int i_stride, tolv_packed_size size) {
    // Intermediates of mixed widths go through the same bi-prediction rounding.
    avg_inter(dst, dst_stride, i0, i1, i_stride, packed_width(size), packed_height(size),
              build_bit_depth(TOLV_HBD ? packed_bit_depth(size) : 8));
}

void pixel_avg_s32(pixel* dst, int dst_stride, const int32_t* i0, const int32_t* i1, int i_stride,
                   tolv_packed_size size) {
    avg_inter(dst, dst_stride, i0, i1, i_stride, packed_width(size), packed_height(size),
              build_bit_depth(TOLV_HBD ? packed_bit_depth(size) : 8));
}

void pixel_interp_luma_uni_hv(pixel* dst, int dst_stride, const pixel* src, int src_stride,
                              int frac, tolv_packed_size size, int16_t* scratch) {
    (void)scratch;
    // inter has a fixed 64x64 layout at stride 64, so the block must be at most 64 in each
    // dimension.
    alignas(32) int16_t inter[64 * 64];
    const int w = packed_width(size), h = packed_height(size);
    const int bd = build_bit_depth(TOLV_HBD ? packed_bit_depth(size) : 8);
    // frac is split into its horizontal (bits 0..1) and vertical (bits 2..3) fractions.
    pixel_interp_luma_s16(src, src_stride, inter, 64, w, h, frac & 3, (frac >> 2) & 3, bd);
    pixel_pred_uni(inter, 64, dst, dst_stride, w, h, bd);
}

// Returns 1 when the block was predicted here and 0 when the caller must use another path; the
// high-bit-depth build always returns 0.
int pixel_luma_uni_direct(pixel* dst, int dst_stride, const pixel* src, int src_stride, int width,
                          int height, int xfrac, int yfrac, int16_t* scratch) {
#if TOLV_HBD
    (void)dst, (void)dst_stride, (void)src, (void)src_stride, (void)width, (void)height;
    (void)xfrac, (void)yfrac, (void)scratch;
    return 0;
#else
    // widths 2 and 6 (chroma only) have no luma kernels
    if (width > 64 || height > 64) return 0;
    // A class of 255, WC_2 and WC_6 have no luma kernel here, so the block is declined.
    const int cls = kernel_width_class_table[width];
    if (cls == 255 || cls == WC_2 || cls == WC_6) return 0;
    if (xfrac && yfrac) {
        // The fractions are repacked as yfrac << 2 | xfrac; xfrac 1 and yfrac 3 give 13.
        kt.interp_luma_uni_hv[cls](dst, dst_stride, src, src_stride, yfrac << 2 | xfrac,
                                   kernel_pack_size(width, height), scratch);
        return 1;
    }
    // Odd heights are declined only for copies and one-direction kernels; the two-dimensional
    // kernel above accepts them.
    if (height & 1) return 0;
    if (!xfrac && !yfrac) {
        pixel_copy_block(dst, dst_stride, src, src_stride, width, height);
        return 1;
    }
    // Entry 0 is the horizontal-only kernel, used whenever xfrac is set; entry 1 is vertical-only.
    kt.interp_luma[cls][xfrac ? 0 : 1](
        dst, dst_stride, src, src_stride, yfrac << 2 | xfrac, kernel_pack_size(width, height),
        scratch);
    return 1;
#endif
}

void pixel_pred_uni(const int16_t* src, int src_stride, pixel* dst, int dst_stride, int width,
                    int height, int bit_depth) {
    const int bd = build_bit_depth(bit_depth), shift = 14 - bd, maxv = (1 << bd) - 1;
    // At bit depth 14 the shift is 0 and no rounding term is added; at bit depth 8, 6400 gives
    // (6400 + 32) >> 6 = 100.
    const int off = shift > 0 ? 1 << (shift - 1) : 0;
    for (int y = 0; y < height; y++, src += src_stride, dst += dst_stride)
        for (int x = 0; x < width; x++) dst[x] = clip_sample((src[x] + off) >> shift, maxv);
}

void pixel_pred_bi(const int16_t* i0, const int16_t* i1, int i_stride, pixel* dst, int dst_stride,
                   int width, int height, int bit_depth) {
    avg_inter(dst, dst_stride, i0, i1, i_stride, width, height, build_bit_depth(bit_depth));
}

// H.265 8.5.3.3.4.3, uni-directional explicit weighting.
void pixel_pred_uni_weighted(const int16_t* src, int src_stride, pixel* dst, int dst_stride,
                             int width, int height, const tolv_wp_weight* w, int bit_depth) {
    const int bd = build_bit_depth(bit_depth), maxv = (1 << bd) - 1;
    // Denominator 6 at bit depth 8 gives log2_wd = 12.
    const int log2_wd = w->log2_denom + 14 - bd;
    TOLV_ASSERT(log2_wd >= 0);
    const int64_t wt = w->weight, o = w->offset;
    const int64_t round = log2_wd > 0 ? int64_t(1) << (log2_wd - 1) : 0;
    for (int y = 0; y < height; y++, src += src_stride, dst += dst_stride)
        for (int x = 0; x < width; x++) {
            // Products are 64-bit; an intermediate of 6400 with weight 64 gives (409600 + 2048) >>
            // 12 = 100 before the offset.
            const int64_t v = ((src[x] * wt + round) >> log2_wd) + o;
            dst[x] = pixel(v < 0 ? 0 : v > maxv ? maxv : v);
        }
}

// H.265 8.5.3.3.4.3, bi-directional explicit weighting; log2_wd from the first reference.
void pixel_pred_bi_weighted(const int16_t* i0, const int16_t* i1, int i_stride, pixel* dst,
                            int dst_stride, int width, int height, const tolv_wp_weight* w0,
                            const tolv_wp_weight* w1, int bit_depth) {
    const int bd = build_bit_depth(bit_depth), maxv = (1 << bd) - 1;
    // Both weights use the first reference's denominator.
    const int log2_wd = w0->log2_denom + 14 - bd;
    TOLV_ASSERT(log2_wd >= 0);
    const int64_t a = w0->weight, b = w1->weight;
    // The offsets and the rounding 1 are scaled by 2^log2_wd, then everything is shifted by
    // log2_wd + 1; at bit depth 8, denominator 6, weights 64 and zero offsets, two 6400s give
    // (819200 + 4096) >> 13 = 100.
    const int64_t round = (int64_t(w0->offset) + w1->offset + 1) * (int64_t(1) << log2_wd);
    for (int y = 0; y < height; y++, dst += dst_stride, i0 += i_stride, i1 += i_stride)
        for (int x = 0; x < width; x++) {
            const int64_t v = (i0[x] * a + i1[x] * b + round) >> (log2_wd + 1);
            dst[x] = pixel(v < 0 ? 0 : v > maxv ? maxv : v);
        }
}

}  // namespace TOLV_NS

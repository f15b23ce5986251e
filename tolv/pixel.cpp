// Plane padding, block copies and the half-sample planes of reference frames.
#include "bitdepth.h"

#include <cstring>

#include "check.h"
#include "pixel.h"

namespace TOLV_NS {

void pixel_pad_horizontal(pixel* dst, const pixel* src, int stride, int rows, int n) {
    for (int r = 0; r < rows; r++, dst += stride, src += stride) {
        const pixel v = *src;
        for (int i = 0; i < n; i++) dst[i] = v;
    }
}

void pixel_pad_vertical(pixel* dst, const pixel* src, int stride, int rows, int n) {
    if (n <= 0) return;
    for (int r = 0; r < rows; r++, dst += stride) memcpy(dst, src, size_t(n) * sizeof(pixel));
}

namespace {

// Rows of a width fixed at compile time: a few plain moves each, no library call.
template <int W>
void copy_rows(pixel* dst, int dst_stride, const pixel* src, int src_stride, int height) {
    for (int y = 0; y < height; y++, dst += dst_stride, src += src_stride)
        memcpy(dst, src, W * sizeof(pixel));
}

}  // namespace

void pixel_copy_block(pixel* dst, int dst_stride, const pixel* src, int src_stride, int width,
                      int height) {
    switch (width) {
    case 4: copy_rows<4>(dst, dst_stride, src, src_stride, height); return;
    case 8: copy_rows<8>(dst, dst_stride, src, src_stride, height); return;
    case 16: copy_rows<16>(dst, dst_stride, src, src_stride, height); return;
    case 32: copy_rows<32>(dst, dst_stride, src, src_stride, height); return;
    case 64: copy_rows<64>(dst, dst_stride, src, src_stride, height); return;
    default: break;
    }
    if (width <= 0) return;
    for (int y = 0; y < height; y++, dst += dst_stride, src += src_stride)
        memcpy(dst, src, size_t(width) * sizeof(pixel));
}

void pixel_copy_block_s16(int16_t* dst, int dst_stride, const int16_t* src, int src_stride,
                          int width, int height) {
    if (width <= 0) return;
    for (int y = 0; y < height; y++, dst += dst_stride, src += src_stride)
        memcpy(dst, src, size_t(width) * sizeof(int16_t));
}

void pixel_copy_transposed(pixel* dst, int dst_stride, const pixel* src, int src_stride, int width,
                           int height) {
    for (int i = 0; i < height; i++, src += src_stride)
        for (int j = 0; j < width; j++) dst[j * dst_stride + i] = src[j];
}

void pixel_pad_plane(pixel* plane, int stride, int x0, int x1, int y0, int y1, int left, int right,
                     int top, int bottom) {
    const int rows = y1 - y0 + 1;
    pixel* first = plane + y0 * stride;
    pixel_pad_horizontal(first + x0 - left, first + x0, stride, rows, left);
    pixel_pad_horizontal(first + x1 + 1, first + x1, stride, rows, right);
    // Whole padded rows, so the corners take the corner samples.
    const int len = x1 - x0 + 1 + left + right;
    pixel* row0 = first + x0 - left;
    pixel* row1 = plane + y1 * stride + x0 - left;
    pixel_pad_vertical(row0 - top * stride, row0, stride, top, len);
    pixel_pad_vertical(row1 + stride, row1, stride, bottom, len);
}

void pixel_pad_picture(pixel* luma, pixel* cb, pixel* cr, int stride, int width, int height) {
    const int m = PIXEL_LUMA_MARGIN, c = PIXEL_CHROMA_MARGIN;
    pixel_pad_plane(luma, stride, 0, width - 1, 0, height - 1, m, m, m, m);
    const int cx1 = (width - 1) >> 1, cy1 = (height - 1) >> 1;
    pixel_pad_plane(cb, stride, 0, cx1, 0, cy1, c, c, c, c);
    pixel_pad_plane(cr, stride, 0, cx1, 0, cy1, c, c, c, c);
}

// The half-sample taps (-1, 4, -11, 40, 40, -11, 4, -1) at p[-3 d] .. p[4 d].
template <typename T>
static inline int hpel_sum(const T* p, int d) {
    return 40 * (p[0] + p[d]) - 11 * (p[-d] + p[2 * d]) + 4 * (p[-2 * d] + p[3 * d]) -
           (p[-3 * d] + p[4 * d]);
}

static inline pixel clip_sample(int v, int maxv) {
    return pixel(v < 0 ? 0 : v > maxv ? maxv : v);
}

#if !TOLV_HBD

// One pass over the rows: horizontal and vertical values and the vertical sums
// of a row, then the diagonal values of the row from its vertical sums.
// Filtering vertically first with one final rounding by 4096 gives exactly the
// standard's horizontal-then-vertical result for 8-bit samples. H.265 8.5.3.3.3.1
// The row loops take their planes as restrict pointers to separate rows, so
// that the compiler vectorises them (one plane row never overlaps another).
static void hpel_row_hv(const pixel* __restrict f, int stride, pixel* __restrict hp,
                        pixel* __restrict vp, int16_t* __restrict sums, int width) {
    for (int x = 0; x < width; x++) {
        // 16-bit sums as below
        const uint16_t pos = uint16_t(40 * (f[x] + f[x + 1]) + 4 * (f[x - 2] + f[x + 3]));
        const uint16_t neg = uint16_t(11 * (f[x - 1] + f[x + 2]) + (f[x - 3] + f[x + 4]));
        const int v = (uint16_t(pos + 6176 - neg) >> 6) - 96;
        hp[x] = pixel(v < 0 ? 0 : v > 255 ? 255 : v);
    }
    const pixel *__restrict m3 = f - 3 * stride, *__restrict m2 = f - 2 * stride,
                            *__restrict m1 = f - stride, *__restrict p1 = f + stride,
                            *__restrict p2 = f + 2 * stride, *__restrict p3 = f + 3 * stride,
                            *__restrict p4 = f + 4 * stride;
    for (int x = 0; x < width; x++) {
        // In 16 bits: the positive taps sum to at most 88 x 255, the negative
        // ones to at most 24 x 255, so s + 6176 (6176 = 96 x 64 + 32) lies in
        // 32..28616 and ((s + 6176) >> 6) - 96 = (s + 32) >> 6.
        const uint16_t pos = uint16_t(40 * (f[x] + p1[x]) + 4 * (m2[x] + p3[x]));
        const uint16_t neg = uint16_t(11 * (m1[x] + p2[x]) + (m3[x] + p4[x]));
        sums[x] = int16_t(pos - neg);
        const int v = (uint16_t(pos + 6176 - neg) >> 6) - 96;
        vp[x] = pixel(v < 0 ? 0 : v > 255 ? 255 : v);
    }
}

static void hpel_row_d(const int16_t* __restrict sums, pixel* __restrict dp, int width) {
    for (int x = 3; x < width - 4; x++)
        dp[x] = clip_sample((hpel_sum(sums + x, 1) + 2048) >> 12, 255);
}

void pixel_filter_hpel_planes(pixel* const planes[4], int stride, int width, int rows,
                              int16_t* scratch, int bit_depth) {
    (void)bit_depth;
    for (int r = 0; r < rows; r++) {
        hpel_row_hv(planes[0] + r * stride, stride, planes[1] + r * stride,
                    planes[2] + r * stride, scratch, width);
        hpel_row_d(scratch, planes[3] + r * stride, width);
    }
}

#else

// The high-bit-depth first pass drops bit_depth - 8 bits, so the diagonal plane
// must filter horizontally first, as the standard does: the scratch keeps the
// last eight rows of horizontal intermediates. H.265 8.5.3.3.3.1, 8.5.3.3.4.2
void pixel_filter_hpel_planes(pixel* const planes[4], int stride, int width, int rows,
                              int16_t* scratch, int bit_depth) {
    TOLV_ASSERT(bit_depth >= 8 && bit_depth <= 14);
    const int sh1 = bit_depth - 8, sh3 = 14 - bit_depth;
    const int off3 = sh3 > 0 ? 1 << (sh3 - 1) : 0;
    const int maxv = (1 << bit_depth) - 1;
    auto ring = [&](int r) { return scratch + ((r + 8) & 7) * width; };
    auto fill = [&](int r) {
        const pixel* f = planes[0] + r * stride;
        int16_t* h = ring(r);
        for (int x = 0; x < width; x++) h[x] = int16_t(hpel_sum(f + x, 1) >> sh1);
    };
    for (int r = -3; r < 4; r++) fill(r);
    for (int r = 0; r < rows; r++) {
        fill(r + 4);
        const pixel* f = planes[0] + r * stride;
        pixel* hp = planes[1] + r * stride;
        pixel* vp = planes[2] + r * stride;
        pixel* dp = planes[3] + r * stride;
        const int16_t* h[8];
        for (int i = 0; i < 8; i++) h[i] = ring(r + i - 3);
        for (int x = 0; x < width; x++) {
            hp[x] = clip_sample((h[3][x] + off3) >> sh3, maxv);
            vp[x] = clip_sample(((hpel_sum(f + x, stride) >> sh1) + off3) >> sh3, maxv);
            const int d = 40 * (h[3][x] + h[4][x]) - 11 * (h[2][x] + h[5][x]) +
                          4 * (h[1][x] + h[6][x]) - (h[0][x] + h[7][x]);
            dp[x] = clip_sample(((d >> 6) + off3) >> sh3, maxv);
        }
    }
}

#endif

void pixel_build_hpel(pixel* const planes[4], int stride, int width, int height, int16_t* scratch,
                      int bit_depth) {
    // Region x -16 .. round16(width) + 15, y -4 .. height + 2.
    const int region_width = ((width + 15) & ~15) + 32;
    pixel* region[4];
    for (int i = 0; i < 4; i++) region[i] = planes[i] - 16 - 4 * stride;
    kt.hpel_planes(region, stride, region_width, height + 7, scratch, bit_depth);
    // Keep x -8 .. width + 7, y -4 .. height + 2 and replicate them out to the
    // full plane's extent of 72 on every side.
    for (int i = 1; i < 4; i++)
        pixel_pad_plane(planes[i], stride, -8, width + 7, -4, height + 2, 64, 64, 68, 69);
}

uint8_t pixel_hpel_me_planes(const pixel* const planes[4], int stride, int width, int height,
                             int bit_depth) {
    const int bd = TOLV_HBD ? bit_depth : 8, sh1 = bd - 8, maxv = (1 << bd) - 1;
    // The stored region of pixel_build_hpel: x -8 .. width + 7, y -4 .. height + 2;
    // the rest of the plane repeats it.
    const int x0 = -8, x1 = width + 7;
    for (int y = -4; y <= height + 2; y++) {
        const pixel* d = planes[3] + int64_t(y) * stride;
        for (int x = x0; x <= x1; x++) {
            if constexpr (TOLV_HBD) {
                if (d[x] != maxv) continue;
            } else {
                const void* hit = memchr(d + x, maxv, size_t(x1 + 1 - x));
                if (!hit) break;
                x = int(static_cast<const pixel*>(hit) - d);
            }
            int h[8];
            for (int k = 0; k < 8; k++)
                h[k] = hpel_sum(planes[0] + int64_t(y - 3 + k) * stride + x, 1) >> sh1;
            const int v = hpel_sum(h + 3, 1) >> 6;
            if (v > 32767 || v < -32768) return 0x7;
        }
    }
    return 0xF;
}

}  // namespace TOLV_NS

// Averaging and luma interpolation kernels of the kernel tables.
#include "bitdepth.h"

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

namespace {

// The standard's shifts: the first pass drops sh1 = bit depth - 8 bits, the
// default uni-prediction rounding sh3 = 14 - bit depth (no rounding term at 14).
// H.265 8.5.3.3.3.1, 8.5.3.3.4.2
struct interp_round {
    int sh1, sh3, off3, maxv;
};

inline interp_round interp_round_of(tolv_packed_size size) {
#if TOLV_HBD
    const int bd = packed_bit_depth(size);
    TOLV_ASSERT(bd >= 8 && bd <= 14);
    return {bd - 8, 14 - bd, bd < 14 ? 1 << (13 - bd) : 0, (1 << bd) - 1};
#else
    (void)size;
    return {0, 6, 32, 255};
#endif
}

inline pixel clip_sample(int v, int maxv) { return pixel(v < 0 ? 0 : v > maxv ? maxv : v); }

inline int filter8(const pixel* p, int d, const int8_t* c) {
    int s = 0;
    for (int i = 0; i < 8; i++) s += c[i] * p[(i - 3) * d];
    return s;
}

}  // namespace

void pixel_avg(pixel* dst, const pixel* a, int a_stride, const pixel* b, int b_stride,
               tolv_packed_size size) {
    const int w = packed_width(size), h = packed_height(size);
    for (int y = 0; y < h; y++, dst += w, a += a_stride, b += b_stride)
        for (int x = 0; x < w; x++) dst[x] = pixel((a[x] + b[x] + 1) >> 1);
}

void pixel_interp_luma_h(pixel* dst, int dst_stride, const pixel* src, int src_stride, int frac,
                         tolv_packed_size size, int16_t* scratch) {
    (void)scratch;
    const interp_round rd = interp_round_of(size);
    const int w = packed_width(size), h = packed_height(size);
    const int8_t* c = pixel_luma_taps[frac & 3];
    for (int y = 0; y < h; y++, dst += dst_stride, src += src_stride)
        for (int x = 0; x < w; x++)
            dst[x] = clip_sample(((filter8(src + x, 1, c) >> rd.sh1) + rd.off3) >> rd.sh3, rd.maxv);
}

void pixel_interp_luma_v(pixel* dst, int dst_stride, const pixel* src, int src_stride, int frac,
                         tolv_packed_size size, int16_t* scratch) {
    (void)scratch;
    const interp_round rd = interp_round_of(size);
    const int w = packed_width(size), h = packed_height(size);
    const int8_t* c = pixel_luma_taps[(frac >> 2) & 3];
    for (int y = 0; y < h; y++, dst += dst_stride, src += src_stride)
        for (int x = 0; x < w; x++)
            dst[x] = clip_sample(((filter8(src + x, src_stride, c) >> rd.sh1) + rd.off3) >> rd.sh3,
                                 rd.maxv);
}

// Horizontal pass over height + 7 rows from 3 above into scratch (stride
// width), then the vertical pass; for 8 bits this is (sum + 2048) >> 12.
void pixel_interp_luma_hv(pixel* dst, int dst_stride, const pixel* src, int src_stride, int frac,
                          tolv_packed_size size, int16_t* scratch) {
    const interp_round rd = interp_round_of(size);
    const int w = packed_width(size), h = packed_height(size);
    const int8_t* cx = pixel_luma_taps[frac & 3];
    const int8_t* cy = pixel_luma_taps[(frac >> 2) & 3];
    const pixel* s = src - 3 * src_stride;
    for (int y = 0; y < h + 7; y++, s += src_stride)
        for (int x = 0; x < w; x++) scratch[y * w + x] = int16_t(filter8(s + x, 1, cx) >> rd.sh1);
    for (int y = 0; y < h; y++, dst += dst_stride) {
        const int16_t* t = scratch + (y + 3) * w;
        for (int x = 0; x < w; x++) {
            int v = 0;
            for (int i = 0; i < 8; i++) v += cy[i] * t[(i - 3) * w + x];
            dst[x] = clip_sample(((v >> 6) + rd.off3) >> rd.sh3, rd.maxv);
        }
    }
}

}  // namespace TOLV_NS

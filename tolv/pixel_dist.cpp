// Distortion kernels: SAD against one, three or four references, row-subsampled
// SAD and SSD, and Hadamard SATD.
#include "bitdepth.h"

#include "check.h"
#include "pixel.h"

namespace TOLV_NS {

// Row i, column j holds -1 raised to the number of set bits in i & j; for example, row 3 column 1
// is -1 because 3 & 1 = 1, and row 3 column 3 is +1 because 3 & 3 has two set bits.
const int8_t pixel_hadamard8[8][8] = {
    {1, 1, 1, 1, 1, 1, 1, 1},     {1, -1, 1, -1, 1, -1, 1, -1}, {1, 1, -1, -1, 1, 1, -1, -1},
    {1, -1, -1, 1, 1, -1, -1, 1}, {1, 1, 1, 1, -1, -1, -1, -1}, {1, -1, 1, -1, -1, 1, -1, 1},
    {1, 1, -1, -1, -1, -1, 1, 1}, {1, -1, -1, 1, -1, 1, 1, -1},
};

namespace {

// The high-bit-depth build reports the direct distortions at 8-bit scale.
inline int depth_shift(int bit_depth) {
#if TOLV_HBD
    TOLV_ASSERT(bit_depth >= 8 && bit_depth <= 14);
    // At bit depth 10 the shift is 2, so the totals of pixel_sad_block, ssd_rows and
    // pixel_satd_block are divided by 4; pixel_sad and its variants do not apply it.
    return bit_depth - 8;
#else
    (void)bit_depth;
    return 0;
#endif
}

// The difference is taken on ints, so an unsigned pixel type cannot wrap when b exceeds a.
inline int abs_diff(int a, int b) { return a > b ? a - b : b - a; }

}  // namespace

int pixel_sad(const pixel* src, int src_stride, const pixel* ref, int ref_stride,
              tolv_packed_size size) {
    // Width and height are unpacked from size; src and ref advance by their own strides, so the
    // two blocks may sit in buffers of different layout.
    const int w = packed_width(size), h = packed_height(size);
    int sum = 0;
    for (int y = 0; y < h; y++, src += src_stride, ref += ref_stride)
        for (int x = 0; x < w; x++) sum += abs_diff(src[x], ref[x]);
    return sum;
}

void pixel_sad3(int* out, const pixel* src, int src_stride, const pixel* const* refs,
                int ref_stride, tolv_packed_size size) {
    // Each reference gets its own full pass over src; refs must hold three pointers that share
    // ref_stride, and out three slots.
    for (int i = 0; i < 3; i++) out[i] = pixel_sad(src, src_stride, refs[i], ref_stride, size);
}

void pixel_sad4(int* out, const pixel* src, int src_stride, const pixel* const* refs,
                int ref_stride, tolv_packed_size size) {
    for (int i = 0; i < 4; i++) out[i] = pixel_sad(src, src_stride, refs[i], ref_stride, size);
}

void pixel_sad4_avg(int* out, const pixel* src, int src_stride, const pixel* const* a,
                    const pixel* const* b, int ref_stride, tolv_packed_size size) {
    // Each candidate i pairs a[i] with b[i], and src is compared with their average rounded half
    // up; samples 3 and 4 give (3 + 4 + 1) >> 1 = 4.
    const int w = packed_width(size), h = packed_height(size);
    for (int i = 0; i < 4; i++) {
        const pixel *s = src, *p = a[i], *q = b[i];
        int sum = 0;
        for (int y = 0; y < h; y++, s += src_stride, p += ref_stride, q += ref_stride)
            for (int x = 0; x < w; x++) sum += abs_diff(s[x], (p[x] + q[x] + 1) >> 1);
        out[i] = sum;
    }
}

int pixel_sad_block(const pixel* a, int a_stride, const pixel* b, int b_stride, int width,
                    int height, int n, int bit_depth) {
    const int shift = depth_shift(bit_depth);
    uint64_t sum = 0;
    // Only every 2^n-th row is summed; with n = 1 and height 8, rows 0, 2, 4 and 6 are read and
    // the total is later doubled to stand for all eight.
    const int step = 1 << n;
    for (int y = 0; y < height; y += step, a += a_stride * step, b += b_stride * step) {
        uint32_t row = 0;  // at most 64 x 65535
        for (int x = 0; x < width; x++) row += uint32_t(abs_diff(a[x], b[x]));
        sum += row;
    }
    // The subsampled total is scaled up by 2^n before the depth shift, so the bits the shift drops
    // are those of the full estimate.
    return int((sum << n) >> shift);
}

namespace {

uint64_t ssd_rows(const pixel* a, int a_stride, const pixel* b, int b_stride, int width,
                  int height, int bit_depth) {
    const int shift = depth_shift(bit_depth);
    uint64_t sum = 0;
    for (int y = 0; y < height; y++, a += a_stride, b += b_stride) {
        if constexpr (sizeof(pixel) == 1) {
            // 8-bit rows sum in 32 bits (255^2 x width stays below 2^31 for
            // any width below 33025): 16-bit differences squared and summed
            // pairwise, which the compiler vectorises as multiply-adds
            int32_t row = 0;
            for (int x = 0; x < width; x++) {
                // The difference of two 8-bit samples lies in -255..255, so it fits in int16_t.
                const int16_t d = int16_t(int(a[x]) - int(b[x]));
                row += int32_t(d) * int32_t(d);
            }
            // The row sum is a sum of squares, so widening it to uint64_t never sees a negative
            // value.
            sum += uint64_t(row);
        } else {
            for (int x = 0; x < width; x++) {
                // 16-bit samples use 64-bit products, because a difference of up to 65535 squared
                // exceeds the int32_t range.
                const int64_t d = int(a[x]) - int(b[x]);
                sum += uint64_t(d * d);
            }
        }
    }
    // The depth shift is applied once to the whole total rather than to each row.
    return sum >> shift;
}

}  // namespace

// T = H D H with the Sylvester-ordered Hadamard matrix, computed as in-place
// butterflies along the rows and then the columns (H is symmetric).
int pixel_satd_nxn(const pixel* a, int a_stride, const pixel* b, int b_stride, int n) {
    // The fixed 8x8 array and the butterflies need n to be a power of two no larger than 8, as
    // pixel_satd_block passes 2, 4 or 8.
    int d[8][8];
    for (int i = 0; i < n; i++, a += a_stride, b += b_stride)
        for (int j = 0; j < n; j++) d[i][j] = int(a[j]) - int(b[j]);
    // Each stage replaces the pair (p, q) that lies len apart with (p + q, p - q); the row [1, 2,
    // 3, 4] becomes [3, -1, 7, -1] and then [10, -2, -4, 0], which is the row times the Sylvester
    // 4x4 matrix.
    for (int len = 1; len < n; len <<= 1)
        for (int i = 0; i < n; i++)
            for (int j = 0; j < n; j += 2 * len)
                for (int k = j; k < j + len; k++) {
                    const int p = d[i][k], q = d[i][k + len];
                    d[i][k] = p + q;
                    d[i][k + len] = p - q;
                }
    // The same butterflies run down the columns of the row-transformed differences, which
    // completes H D H.
    for (int len = 1; len < n; len <<= 1)
        for (int i = 0; i < n; i += 2 * len)
            for (int k = i; k < i + len; k++)
                for (int j = 0; j < n; j++) {
                    const int p = d[k][j], q = d[k + len][j];
                    d[k][j] = p + q;
                    d[k + len][j] = p - q;
                }
    uint32_t sum = 0;  // at most 64 x 64 x 16383 for 14-bit samples
    for (int i = 0; i < n; i++)
        for (int j = 0; j < n; j++) sum += uint32_t(d[i][j] < 0 ? -d[i][j] : d[i][j]);
    // s is 0, 1 or 2 for n = 2, 4 or 8, so 4x4 sums are halved and 8x8 sums quartered, rounding
    // half up; a sum of 10 at n = 8 gives (10 + 2) >> 2 = 3.
    const int s = n >> 2;
    return int((sum + uint32_t(s)) >> s);
}

uint64_t pixel_ssd(const pixel* a, int a_stride, const pixel* b, int b_stride,
                   tolv_packed_size size) {
    return ssd_rows(a, a_stride, b, b_stride, packed_width(size), packed_height(size),
                    packed_bit_depth(size));
}

int pixel_satd(const pixel* a, int a_stride, const pixel* b, int b_stride, tolv_packed_size size) {
    return pixel_satd_block(a, a_stride, b, b_stride, packed_width(size), packed_height(size),
                            packed_bit_depth(size));
}

int pixel_satd_block(const pixel* a, int a_stride, const pixel* b, int b_stride, int width,
                     int height, int bit_depth) {
    TOLV_ASSERT(( width % 2 == 0) && (height % 2 == 0));
    const int shift = depth_shift(bit_depth);
    if (height <= 0) return 0;
    // The largest tile that divides both dimensions is chosen; 16x12 uses 4x4 tiles because 12 % 8
    // is not 0, and 24x6 uses 2x2.
    const int t = (width % 8 == 0 && height % 8 == 0)   ? 8
                  : (width % 4 == 0 && height % 4 == 0) ? 4
                                                        : 2;
    uint64_t sum = 0;
    for (int y = 0; y < height; y += t)
        for (int x = 0; x < width; x += t)
            sum += uint64_t(pixel_satd_nxn(a + y * a_stride + x, a_stride, b + y * b_stride + x,
                                           b_stride, t));
    return int(sum >> shift);
}

}  // namespace TOLV_NS

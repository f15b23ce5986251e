// Luma deblocking of one edge segment of four lines: the eight sample
// positions across the edge (p3 .. q3) as eight vectors of the four lines in
// 16-bit lanes, the decisions taken from lines 0 and 3 and the strong or
// normal filter computed for all four lines at once.
#include "bitdepth.h"

#include <immintrin.h>

#include <cstddef>

#include "asm/avx2.h"
#include "asm/avx2_util.h"

namespace tolv_lbd {

namespace {

using namespace avx2;

// The 4x4 byte transpose: byte 4a + b to 4b + a.
inline __m128i transpose4x4(__m128i v) {
    return _mm_shuffle_epi8(v, _mm_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15));
}

inline __m128i clip(__m128i v, __m128i lo, __m128i hi) {
    return _mm_min_epi16(_mm_max_epi16(v, lo), hi);
}

inline int lane(__m128i v, int k) {
    return k == 0 ? _mm_extract_epi16(v, 0) : _mm_extract_epi16(v, 3);
}

// c[0..7] = p3, p2, p1, p0, q0, q1, q2, q3 of lines 0..3 (lanes 0..3); as
// deblock_luma_lines, the samples clipped to 0..max_val.
[[gnu::always_inline]] inline int filter_lines(__m128i* c, int beta, int tc, int max_val) {
    const __m128i p3 = c[0], p2 = c[1], p1 = c[2], p0 = c[3];
    const __m128i q0 = c[4], q1 = c[5], q2 = c[6], q3 = c[7];
    const __m128i dp = _mm_abs_epi16(_mm_add_epi16(_mm_sub_epi16(p2, _mm_add_epi16(p1, p1)), p0));
    const __m128i dq = _mm_abs_epi16(_mm_add_epi16(_mm_sub_epi16(q2, _mm_add_epi16(q1, q1)), q0));
    const int dp0 = lane(dp, 0), dp3 = lane(dp, 3), dq0 = lane(dq, 0), dq3 = lane(dq, 3);
    if (dp0 + dq0 + dp3 + dq3 >= beta) return 0;

    const __m128i flat = _mm_add_epi16(_mm_abs_epi16(_mm_sub_epi16(p3, p0)),
                                       _mm_abs_epi16(_mm_sub_epi16(q0, q3)));
    const __m128i step = _mm_abs_epi16(_mm_sub_epi16(p0, q0));
    auto strong_line = [&](int k, int dpq) {
        return 2 * dpq < (beta >> 2) && lane(flat, k) < (beta >> 3) &&
               lane(step, k) < ((5 * tc + 1) >> 1);
    };
    if (strong_line(0, dp0 + dq0) && strong_line(3, dp3 + dq3)) {
        const __m128i tc2 = _mm_set1_epi16(int16_t(2 * tc));
        const __m128i four = _mm_set1_epi16(4), two = _mm_set1_epi16(2);
        const __m128i p0q0 = _mm_add_epi16(p0, q0);
        // p2 + 2 p1 + 2 p0 + 2 q0 + q1 + 4 >> 3
        __m128i t = _mm_add_epi16(_mm_add_epi16(p2, q1), _mm_slli_epi16(_mm_add_epi16(p1, p0q0), 1));
        c[3] = clip(_mm_srai_epi16(_mm_add_epi16(t, four), 3), _mm_sub_epi16(p0, tc2), _mm_add_epi16(p0, tc2));
        // p2 + p1 + p0 + q0 + 2 >> 2
        t = _mm_add_epi16(_mm_add_epi16(p2, p1), p0q0);
        c[2] = clip(_mm_srai_epi16(_mm_add_epi16(t, two), 2), _mm_sub_epi16(p1, tc2), _mm_add_epi16(p1, tc2));
        // 2 p3 + 3 p2 + p1 + p0 + q0 + 4 >> 3
        t = _mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(_mm_add_epi16(p3, p2), 1), p2), _mm_add_epi16(p1, p0q0));
        c[1] = clip(_mm_srai_epi16(_mm_add_epi16(t, four), 3), _mm_sub_epi16(p2, tc2), _mm_add_epi16(p2, tc2));
        // p1 + 2 p0 + 2 q0 + 2 q1 + q2 + 4 >> 3
        t = _mm_add_epi16(_mm_add_epi16(p1, q2), _mm_slli_epi16(_mm_add_epi16(q1, p0q0), 1));
        c[4] = clip(_mm_srai_epi16(_mm_add_epi16(t, four), 3), _mm_sub_epi16(q0, tc2), _mm_add_epi16(q0, tc2));
        // p0 + q0 + q1 + q2 + 2 >> 2
        t = _mm_add_epi16(_mm_add_epi16(q1, q2), p0q0);
        c[5] = clip(_mm_srai_epi16(_mm_add_epi16(t, two), 2), _mm_sub_epi16(q1, tc2), _mm_add_epi16(q1, tc2));
        // p0 + q0 + q1 + 3 q2 + 2 q3 + 4 >> 3
        t = _mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(_mm_add_epi16(q3, q2), 1), q2), _mm_add_epi16(q1, p0q0));
        c[6] = clip(_mm_srai_epi16(_mm_add_epi16(t, four), 3), _mm_sub_epi16(q2, tc2), _mm_add_epi16(q2, tc2));
        return 2;
    }

    const int side = (beta + (beta >> 1)) >> 3;
    const bool dep = dp0 + dp3 < side, deq = dq0 + dq3 < side;
    const __m128i vtc = _mm_set1_epi16(int16_t(tc)), ntc = _mm_set1_epi16(int16_t(-tc));
    const __m128i tch = _mm_set1_epi16(int16_t(tc >> 1)), ntch = _mm_set1_epi16(int16_t(-(tc >> 1)));
    const __m128i zero = _mm_setzero_si128(), top = _mm_set1_epi16(int16_t(max_val));
    const __m128i one = _mm_set1_epi16(1);
    // 9 (q0 - p0) - 3 (q1 - p1) + 8 >> 4
    const __m128i d0 = _mm_sub_epi16(q0, p0), d1 = _mm_sub_epi16(q1, p1);
    __m128i delta = _mm_sub_epi16(_mm_add_epi16(_mm_slli_epi16(d0, 3), d0),
                                  _mm_add_epi16(_mm_add_epi16(d1, d1), d1));
    delta = _mm_srai_epi16(_mm_add_epi16(delta, _mm_set1_epi16(8)), 4);
    const __m128i on = _mm_cmpgt_epi16(_mm_set1_epi16(int16_t(10 * tc)), _mm_abs_epi16(delta));
    delta = clip(delta, ntc, vtc);
    const __m128i np0 = clip(_mm_add_epi16(p0, delta), zero, top);
    const __m128i nq0 = clip(_mm_sub_epi16(q0, delta), zero, top);
    c[3] = _mm_blendv_epi8(p0, np0, on);
    c[4] = _mm_blendv_epi8(q0, nq0, on);
    if (dep) {
        // ((p2 + p0 + 1) >> 1) - p1 + delta >> 1, within +-tc / 2
        const __m128i m = _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(p2, p0), one), 1);
        const __m128i e = clip(_mm_srai_epi16(_mm_add_epi16(_mm_sub_epi16(m, p1), delta), 1), ntch, tch);
        c[2] = _mm_blendv_epi8(p1, clip(_mm_add_epi16(p1, e), zero, top), on);
    }
    if (deq) {
        const __m128i m = _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(q2, q0), one), 1);
        const __m128i e = clip(_mm_srai_epi16(_mm_sub_epi16(_mm_sub_epi16(m, q1), delta), 1), ntch, tch);
        c[5] = _mm_blendv_epi8(q1, clip(_mm_add_epi16(q1, e), zero, top), on);
    }
    return 1;
}

}  // namespace

// Vertical edge: line k is row y + k, samples x - 4 .. x + 3 in one 8-byte load.
int kernel_deblock_luma_ver_avx2(pixel* plane, int stride, int x, int y, int beta, int tc,
                                 int max_val) {
    const ptrdiff_t s = stride;
    pixel* p = plane + y * s + x - 4;
    const __m128i r0 = loadl(p), r1 = loadl(p + s), r2 = loadl(p + 2 * s), r3 = loadl(p + 3 * s);
    const __m128i a = _mm_unpacklo_epi32(r0, r1), b = _mm_unpacklo_epi32(r2, r3);
    // positions 0..3 and 4..7 of the four lines, position-major
    const __m128i lo = transpose4x4(_mm_unpacklo_epi64(a, b));
    const __m128i hi = transpose4x4(_mm_unpackhi_epi64(a, b));
    __m128i c[8] = {_mm_cvtepu8_epi16(lo), _mm_cvtepu8_epi16(_mm_srli_si128(lo, 4)),
                    _mm_cvtepu8_epi16(_mm_srli_si128(lo, 8)), _mm_cvtepu8_epi16(_mm_srli_si128(lo, 12)),
                    _mm_cvtepu8_epi16(hi), _mm_cvtepu8_epi16(_mm_srli_si128(hi, 4)),
                    _mm_cvtepu8_epi16(_mm_srli_si128(hi, 8)), _mm_cvtepu8_epi16(_mm_srli_si128(hi, 12))};
    const int de = filter_lines(c, beta, tc, max_val);
    if (!de) return 0;
    const __m128i olo = transpose4x4(_mm_packus_epi16(_mm_unpacklo_epi64(c[0], c[1]), _mm_unpacklo_epi64(c[2], c[3])));
    const __m128i ohi = transpose4x4(_mm_packus_epi16(_mm_unpacklo_epi64(c[4], c[5]), _mm_unpacklo_epi64(c[6], c[7])));
    const __m128i rows01 = _mm_unpacklo_epi32(olo, ohi), rows23 = _mm_unpackhi_epi32(olo, ohi);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p), rows01);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p + s), _mm_unpackhi_epi64(rows01, rows01));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p + 2 * s), rows23);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p + 3 * s), _mm_unpackhi_epi64(rows23, rows23));
    return de;
}

// Horizontal edge: line k is column x + k; position i is row y - 4 + i, four bytes.
int kernel_deblock_luma_hor_avx2(pixel* plane, int stride, int x, int y, int beta, int tc,
                                 int max_val) {
    const ptrdiff_t s = stride;
    pixel* p = plane + (y - 4) * s + x;
    __m128i c[8];
    for (int i = 0; i < 8; i++) c[i] = _mm_cvtepu8_epi16(_mm_cvtsi32_si128(load32(p + i * s)));
    const int de = filter_lines(c, beta, tc, max_val);
    if (!de) return 0;
    for (int i = 1; i < 7; i++) store32(p + i * s, _mm_cvtsi128_si32(_mm_packus_epi16(c[i], c[i])));
    return de;
}

}  // namespace tolv_lbd

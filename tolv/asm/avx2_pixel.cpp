// AVX2 distortion, averaging and luma interpolation kernels of the 8-bit
// build. Each returns exactly what the portable kernel of its table slot
// returns. None reads a sample of a block row beyond those the portable
// kernel reads, except the interpolation: one byte right of the filter's
// reach (16-byte loads from column -3; the four-column kernel none) and, in
// the two-dimensional kernels, nothing below it. Destinations are written exactly.
#include "bitdepth.h"

#include <immintrin.h>

#include <cstddef>

#include "asm/avx2.h"
#include "asm/avx2_util.h"

namespace tolv_lbd {

namespace {

using namespace avx2;

// Sum of the four 64-bit lanes (the SAD partial sums).
inline int hsum64(__m256i v) {
    __m128i s = _mm_add_epi64(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    s = _mm_add_epi64(s, _mm_unpackhi_epi64(s, s));
    return _mm_cvtsi128_si32(s);
}

// SAD of two rows (the block rows at p and p + stride) against a reference,
// added to acc as 64-bit partial sums.
template <int W>
inline __m256i sad_rows2(__m256i acc, const pixel* s, int ss, const pixel* r, int rs) {
    if constexpr (W == 4) {
        const __m128i a = _mm_unpacklo_epi32(_mm_cvtsi32_si128(load32(s)),
                                             _mm_cvtsi32_si128(load32(s + ss)));
        const __m128i b = _mm_unpacklo_epi32(_mm_cvtsi32_si128(load32(r)),
                                             _mm_cvtsi32_si128(load32(r + rs)));
        return _mm256_add_epi64(acc, _mm256_castsi128_si256(_mm_sad_epu8(a, b)));
    } else if constexpr (W == 8) {
        const __m128i a = _mm_unpacklo_epi64(loadl(s), loadl(s + ss));
        const __m128i b = _mm_unpacklo_epi64(loadl(r), loadl(r + rs));
        return _mm256_add_epi64(acc, _mm256_castsi128_si256(_mm_sad_epu8(a, b)));
    } else if constexpr (W == 16) {
        const __m256i a = pair128(loadu128(s), loadu128(s + ss));
        const __m256i b = pair128(loadu128(r), loadu128(r + rs));
        return _mm256_add_epi64(acc, _mm256_sad_epu8(a, b));
    } else {
        for (int x = 0; x < W; x += 32) {
            acc = _mm256_add_epi64(acc, _mm256_sad_epu8(loadu256(s + x), loadu256(r + x)));
            acc = _mm256_add_epi64(acc,
                                   _mm256_sad_epu8(loadu256(s + ss + x), loadu256(r + rs + x)));
        }
        return acc;
    }
}

// The 128-bit SAD above leaves the upper lane of its 256-bit accumulator
// undefined; W <= 8 accumulators are cleared there before the sum.
template <int W>
inline int sad_total(__m256i acc) {
    if constexpr (W <= 8) {
        __m128i s = _mm256_castsi256_si128(acc);
        s = _mm_add_epi64(s, _mm_unpackhi_epi64(s, s));
        return _mm_cvtsi128_si32(s);
    } else {
        return hsum64(acc);
    }
}

template <int W, int NR>
inline void sad_multi(int* out, const pixel* src, int ss, const pixel* const* refs, int rs,
                      int h) {
    // named accumulators: an array of them ends up on the stack, cleared by a
    // string instruction on every call
    __m256i a0 = _mm256_setzero_si256(), a1 = a0, a2 = a0, a3 = a0;
    const pixel *r0 = refs[0], *r1 = refs[1], *r2 = refs[2], *r3 = NR == 4 ? refs[3] : refs[2];
    for (int y = 0; y < h; y += 2) {
        a0 = sad_rows2<W>(a0, src, ss, r0, rs);
        a1 = sad_rows2<W>(a1, src, ss, r1, rs);
        a2 = sad_rows2<W>(a2, src, ss, r2, rs);
        if constexpr (NR == 4) a3 = sad_rows2<W>(a3, src, ss, r3, rs);
        r0 += 2 * rs, r1 += 2 * rs, r2 += 2 * rs, r3 += 2 * rs;
        src += 2 * ss;
    }
    out[0] = sad_total<W>(a0);
    out[1] = sad_total<W>(a1);
    out[2] = sad_total<W>(a2);
    out[3] = NR == 4 ? sad_total<W>(a3) : 0;
}

// Luma taps by fraction, as in pixel_luma_taps.
constexpr int8_t luma_taps[4][8] = {
    {0, 0, 0, 64, 0, 0, 0, 0},
    {-1, 4, -10, 58, 17, -5, 1, 0},
    {-1, 4, -11, 40, 40, -11, 4, -1},
    {0, 1, -5, 17, 58, -10, 4, -1},
};

// The tap pairs (2k, 2k + 1) of each fraction, broadcast: as the signed bytes
// of 16-bit lanes for the unsigned-by-signed multiply-add of samples (bytes),
// and as the 16-bit halves of 32-bit lanes for that of intermediates (words).
struct tap_pair_tables {
    int16_t bytes[4][4][16];
    int32_t words[4][4][8], swapped_words[4][4][8];
    constexpr tap_pair_tables() : bytes(), words(), swapped_words() {
        for (int f = 0; f < 4; f++)
            for (int k = 0; k < 4; k++) {
                const int8_t a = luma_taps[f][2 * k], b = luma_taps[f][2 * k + 1];
                for (int i = 0; i < 16; i++)
                    bytes[f][k][i] = int16_t(uint16_t(uint8_t(b)) << 8 | uint8_t(a));
                for (int i = 0; i < 8; i++)
                    words[f][k][i] = int32_t(uint32_t(uint16_t(b)) << 16 | uint16_t(a));
                for (int i = 0; i < 8; i++)
                    swapped_words[f][k][i] = int32_t(uint32_t(uint16_t(a)) << 16 | uint16_t(b));
            }
    }
};
alignas(32) constexpr tap_pair_tables tap_pairs{};

// The pairs of fraction f & 3.
inline const __m256i* byte_tap_pairs(int f) {
    return reinterpret_cast<const __m256i*>(tap_pairs.bytes[f & 3]);
}

inline const __m256i* word_tap_pairs(int f) {
    return reinterpret_cast<const __m256i*>(tap_pairs.words[f & 3]);
}

// The same with the two taps of each pair swapped.
inline const __m256i* swapped_word_tap_pairs(int f) {
    return reinterpret_cast<const __m256i*>(tap_pairs.swapped_words[f & 3]);
}

// Byte pairs (x + 2k, x + 2k + 1), x = 0..7, of a 16-byte row loaded from column -3.
alignas(32) constexpr int8_t hpair_shuffle[4][32] = {
    {0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8},
    {2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10,
     2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10},
    {4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12,
     4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12},
    {6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14,
     6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14},
};

// The same pairs for four columns (x = 4..7 repeat 0..3) of a row made of
// the eight bytes from column -3 and the eight from column 0, so that no byte
// right of the filter's reach (column 7) is read.
alignas(32) constexpr int8_t hpair_shuffle4[4][32] = {
    {0, 1, 1, 2, 2, 3, 3, 4, 0, 1, 1, 2, 2, 3, 3, 4,
     0, 1, 1, 2, 2, 3, 3, 4, 0, 1, 1, 2, 2, 3, 3, 4},
    {2, 3, 3, 4, 4, 5, 5, 6, 2, 3, 3, 4, 4, 5, 5, 6,
     2, 3, 3, 4, 4, 5, 5, 6, 2, 3, 3, 4, 4, 5, 5, 6},
    {4, 5, 5, 6, 6, 7, 7, 13, 4, 5, 5, 6, 6, 7, 7, 13,
     4, 5, 5, 6, 6, 7, 7, 13, 4, 5, 5, 6, 6, 7, 7, 13},
    {6, 7, 7, 13, 13, 14, 14, 15, 6, 7, 7, 13, 13, 14, 14, 15,
     6, 7, 7, 13, 13, 14, 14, 15, 6, 7, 7, 13, 13, 14, 14, 15},
};

// W = 8 or 4 columns.
template <int W = 8>
struct hfilter {
    // the constants are read where used: copies of them in the filter would be
    // built on the stack on every call
    const __m256i *shuf, *taps;
    explicit hfilter(int f)
        : shuf(reinterpret_cast<const __m256i*>(W == 8 ? hpair_shuffle : hpair_shuffle4)),
          taps(byte_tap_pairs(f)) {}
    // Exact horizontal 8-tap sums of eight (W = 4: four, repeated) samples of
    // the rows at p0 (low lane) and p1 (high lane), both pointing at column 0.
    __m256i sums(const pixel* p0, const pixel* p1) const {
        const __m256i r = W == 8 ? pair128(loadu128(p0 - 3), loadu128(p1 - 3))
                                 : pair128(_mm_unpacklo_epi64(loadl(p0 - 3), loadl(p0)),
                                           _mm_unpacklo_epi64(loadl(p1 - 3), loadl(p1)));
        const __m256i s0 = _mm256_maddubs_epi16(_mm256_shuffle_epi8(r, shuf[0]), taps[0]);
        const __m256i s1 = _mm256_maddubs_epi16(_mm256_shuffle_epi8(r, shuf[1]), taps[1]);
        const __m256i s2 = _mm256_maddubs_epi16(_mm256_shuffle_epi8(r, shuf[2]), taps[2]);
        const __m256i s3 = _mm256_maddubs_epi16(_mm256_shuffle_epi8(r, shuf[3]), taps[3]);
        return _mm256_add_epi16(_mm256_add_epi16(s0, s1), _mm256_add_epi16(s2, s3));
    }
};

// Stores the low W (8 or 4) bytes of each lane to two rows.
template <int W = 8>
inline void store_rows(pixel* d, int ds, __m256i v) {
    if constexpr (W == 4) {
        store32(d, _mm256_cvtsi256_si32(v));
        store32(d + ds, _mm_cvtsi128_si32(_mm256_extracti128_si256(v, 1)));
    } else {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(d), _mm256_castsi256_si128(v));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(d + ds), _mm256_extracti128_si256(v, 1));
    }
}

// (s + 32) >> 6 of 16-bit sums, exactly, as the rounding multiply-high by 2^9.
inline __m256i round6(__m256i s) { return _mm256_mulhrs_epi16(s, _mm256_set1_epi16(512)); }

// The same saturated to samples.
inline __m256i round6_samples(__m256i s) {
    const __m256i v = round6(s);
    return _mm256_packus_epi16(v, v);
}

// Rows j and j + 1 of W (8 or 4) samples in the two lanes.
template <int W>
inline __m256i vrows(const pixel* p, int s) {
    if constexpr (W == 4)
        return pair128(_mm_cvtsi32_si128(load32(p)), _mm_cvtsi32_si128(load32(p + s)));
    else
        return pair128(loadl(p), loadl(p + s));
}

// W = 8 or 4 columns of the two-dimensional luma filter, h rows (any count). The
// vertical sums are exact in 32 bits; EXACT rounds them straight to samples,
// WRAP as the intermediate path does: >> 6 kept to 16 bits (wrapping), then
// (v + 32) >> 6 clipped. The four-column kernels use it for the heights that
// luma_hv4 does not take; luma_hv8 and luma_hv16 (below) serve wider blocks.
template <int W, bool WRAP>
void luma_hv(pixel* dst, int dst_stride, const pixel* src, int src_stride, int frac, int h) {
    const hfilter<W> hf(frac & 3);
    const __m256i* c = word_tap_pairs(frac >> 2);
    // Intermediate row i is the horizontal sum of source row i - 3. For the
    // output rows y, y + 1: e[k] = rows (y + 2k, y + 2k + 1), o[k] = rows
    // (y + 2k + 1, y + 2k + 2), low and high lane.
    const pixel* p = src - 3 * src_stride;
    __m256i e[5], o[4];
    for (int k = 0; k < 4; k++) e[k] = hf.sums(p + 2 * k * src_stride, p + (2 * k + 1) * src_stride);
    for (int k = 0; k < 3; k++) o[k] = _mm256_permute2x128_si256(e[k], e[k + 1], 0x21);
    p += 8 * src_stride;
    const __m256i rnd = _mm256_set1_epi32(WRAP ? 0 : 2048);
    for (int y = 0; y < h; y += 2) {
        // the high lane of e[4] (source row y + 6) is never used: at the last
        // step it would lie below the filter's reach, so row y + 5 is
        // repeated; a last single row needs no part of e[4] (nor row y + 5)
        if (y + 1 < h)
            e[4] = hf.sums(p, y + 2 < h ? p + src_stride : p);
        else
            e[4] = e[3];
        p += 2 * src_stride;
        o[3] = _mm256_permute2x128_si256(e[3], e[4], 0x21);
        __m256i lo = rnd, hi = rnd;
        for (int k = 0; k < 4; k++) {
            lo = _mm256_add_epi32(lo, _mm256_madd_epi16(_mm256_unpacklo_epi16(e[k], o[k]), c[k]));
            hi = _mm256_add_epi32(hi, _mm256_madd_epi16(_mm256_unpackhi_epi16(e[k], o[k]), c[k]));
        }
        if constexpr (WRAP) {
            const __m256i r32 = _mm256_set1_epi32(32);
            lo = _mm256_srai_epi32(_mm256_slli_epi32(_mm256_srai_epi32(lo, 6), 16), 16);
            hi = _mm256_srai_epi32(_mm256_slli_epi32(_mm256_srai_epi32(hi, 6), 16), 16);
            lo = _mm256_srai_epi32(_mm256_add_epi32(lo, r32), 6);
            hi = _mm256_srai_epi32(_mm256_add_epi32(hi, r32), 6);
        } else {
            lo = _mm256_srai_epi32(lo, 12);
            hi = _mm256_srai_epi32(hi, 12);
        }
        const __m256i v = _mm256_packs_epi32(lo, hi);
        const __m256i out = _mm256_packus_epi16(v, v);
        if (y + 1 < h)
            store_rows<W>(dst, dst_stride, out);
        else if constexpr (W == 4)
            store32(dst, _mm256_cvtsi256_si32(out));
        else
            _mm_storel_epi64(reinterpret_cast<__m128i*>(dst), _mm256_castsi256_si128(out));
        dst += 2 * dst_stride;
        for (int k = 0; k < 4; k++) e[k] = e[k + 1];
        for (int k = 0; k < 3; k++) o[k] = o[k + 1];
    }
}

// ---- Two-dimensional kernels ----

// Byte pairs (x + 2k, x + 2k + 1) of a 16-byte row loaded from column -3 for
// the columns x in the order 0, 2, 4, 6, 1, 3, 5, 7: the vertical pass then
// gets the even columns in its low and the odd ones in its high products,
// and one blend of the two puts the 16-bit results back in column order.
alignas(32) constexpr int8_t hv_pair_shuffle[4][32] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 1, 2, 3, 4, 5, 6, 7, 8, 0, 1, 2, 3, 4, 5, 6, 7, 1, 2, 3, 4, 5, 6, 7, 8},
    {2, 3, 4, 5, 6, 7, 8, 9, 3, 4, 5, 6, 7, 8, 9, 10,
     2, 3, 4, 5, 6, 7, 8, 9, 3, 4, 5, 6, 7, 8, 9, 10},
    {4, 5, 6, 7, 8, 9, 10, 11, 5, 6, 7, 8, 9, 10, 11, 12,
     4, 5, 6, 7, 8, 9, 10, 11, 5, 6, 7, 8, 9, 10, 11, 12},
    {6, 7, 8, 9, 10, 11, 12, 13, 7, 8, 9, 10, 11, 12, 13, 14,
     6, 7, 8, 9, 10, 11, 12, 13, 7, 8, 9, 10, 11, 12, 13, 14},
};

// The horizontal pass of the two-dimensional kernels: exact 8-tap sums of
// eight columns (in the order above) per lane.
struct hv_hfilter {
    const __m256i *shuf, *taps;  // as in hfilter
    explicit hv_hfilter(int f)
        : shuf(reinterpret_cast<const __m256i*>(hv_pair_shuffle)), taps(byte_tap_pairs(f)) {}
    // Low lane from the 16 bytes at a, high lane from those at b (both column -3
    // of their eight columns).
    __m256i sums(const pixel* a, const pixel* b) const {
        const __m256i r = pair128(loadu128(a), loadu128(b));
        const __m256i s0 = _mm256_maddubs_epi16(_mm256_shuffle_epi8(r, shuf[0]), taps[0]);
        const __m256i s1 = _mm256_maddubs_epi16(_mm256_shuffle_epi8(r, shuf[1]), taps[1]);
        const __m256i s2 = _mm256_maddubs_epi16(_mm256_shuffle_epi8(r, shuf[2]), taps[2]);
        const __m256i s3 = _mm256_maddubs_epi16(_mm256_shuffle_epi8(r, shuf[3]), taps[3]);
        return _mm256_add_epi16(_mm256_add_epi16(s0, s1), _mm256_add_epi16(s2, s3));
    }
    // Two rows of eight columns (low and high lane), pointers at column 0.
    __m256i rows8(const pixel* p0, const pixel* p1) const { return sums(p0 - 3, p1 - 3); }
    // One row of sixteen columns, pointer at column 0.
    __m256i row16(const pixel* p) const { return sums(p - 3, p + 5); }
};

// Hides where p points: the interleaves stored for later rows are then read
// back as operands of the multiplies rather than carried along in registers,
// which costs a move of each per row and spills the taps.
inline void opaque(__m256i*& p) { asm("" : "+r"(p)); }

// The vertical sums of the even (lo) and odd (hi) columns to samples in
// column order, 16 bits each (saturated to 8 by the caller's pack). EXACT,
// whose sums carry the rounding term 2048, gives sum >> 12; WRAP gives what
// the intermediate path gives: sum >> 6 kept to 16 bits (wrapping), then
// (v + 32) >> 6, the latter exactly as the rounding multiply-high by 2^9.
template <bool WRAP>
inline __m256i hv_round(__m256i lo, __m256i hi) {
    if constexpr (WRAP) {
        const __m256i v = _mm256_blend_epi16(_mm256_srli_epi32(lo, 6), _mm256_slli_epi32(hi, 10),
                                             0xAA);
        return round6(v);
    } else {
        // the results lie well inside 16 bits; the high half of sum << 4 is sum >> 12
        return _mm256_blend_epi16(_mm256_srai_epi32(lo, 12), _mm256_slli_epi32(hi, 4), 0xAA);
    }
}

// Eight columns, h rows (any count). Intermediate row i is the horizontal sum
// of source row i - 3; e holds rows (2m, 2m + 1) in its lanes and o rows
// (2m + 1, 2m + 2); their interleave u[2m], u[2m + 1] feeds the vertical taps
// of the output rows 2m (low lane) and 2m + 1 (high lane). Each interleave
// serves four output row pairs from the buffer.
template <bool WRAP>
void luma_hv8(pixel* dst, int dst_stride, const pixel* src, int src_stride, int frac, int h) {
    const hv_hfilter hf(frac & 3);
    const __m256i* c = word_tap_pairs(frac >> 2);
    __m256i u[2 * (64 / 2 + 4)];
    const pixel* p = src - 3 * src_stride;
    __m256i e = hf.rows8(p, p + src_stride);
    for (int m = 0; m < 3; m++) {
        const __m256i n = hf.rows8(p + (2 * m + 2) * src_stride, p + (2 * m + 3) * src_stride);
        const __m256i o = _mm256_permute2x128_si256(e, n, 0x21);
        u[2 * m] = _mm256_unpacklo_epi16(e, o);
        u[2 * m + 1] = _mm256_unpackhi_epi16(e, o);
        e = n;
    }
    p += 8 * src_stride;
    __m256i* q = u;
    // n: intermediate rows y + 8, y + 9; rows: 2 or, at an odd end, 1
    const auto step = [&](__m256i n, int rows) {
        const __m256i o = _mm256_permute2x128_si256(e, n, 0x21);
        const __m256i l3 = _mm256_unpacklo_epi16(e, o), h3 = _mm256_unpackhi_epi16(e, o);
        q[6] = l3;
        q[7] = h3;
        e = n;
        __m256i lo = _mm256_add_epi32(_mm256_madd_epi16(q[0], c[0]), _mm256_madd_epi16(q[2], c[1]));
        __m256i hi = _mm256_add_epi32(_mm256_madd_epi16(q[1], c[0]), _mm256_madd_epi16(q[3], c[1]));
        lo = _mm256_add_epi32(lo, _mm256_add_epi32(_mm256_madd_epi16(q[4], c[2]),
                                                   _mm256_madd_epi16(l3, c[3])));
        hi = _mm256_add_epi32(hi, _mm256_add_epi32(_mm256_madd_epi16(q[5], c[2]),
                                                   _mm256_madd_epi16(h3, c[3])));
        if constexpr (!WRAP) {
            lo = _mm256_add_epi32(lo, _mm256_set1_epi32(2048));
            hi = _mm256_add_epi32(hi, _mm256_set1_epi32(2048));
        }
        const __m256i v = hv_round<WRAP>(lo, hi);
        const __m256i out = _mm256_packus_epi16(v, v);
        if (rows == 2)
            store_rows<8>(dst, dst_stride, out);
        else
            _mm_storel_epi64(reinterpret_cast<__m128i*>(dst), _mm256_castsi256_si128(out));
        dst += 2 * dst_stride;
        q += 2;
        opaque(q);
    };
    int y = 0;
    for (; y + 2 < h; y += 2, p += 2 * src_stride) step(hf.rows8(p, p + src_stride), 2);
    // the last pair: the high lane of n (row y + 9) is never used and would
    // lie below the filter's reach, so row y + 8 is repeated; a last single
    // row needs no part of n
    if (y + 1 < h)
        step(hf.rows8(p, p), 2);
    else
        step(e, 1);
}

// Four columns, h a multiple of 4: four intermediate rows per register, the
// low lane holding rows (4m, 4m + 1), the high one rows (4m + 2, 4m + 3),
// each pair interleaved column by column, which is the operand the vertical
// taps take. A lane's bytes are two rows of eight: from column -3 for the tap
// pairs 0 and 1, from column 0 for the pairs 2 and 3, so that nothing right
// of the filter's reach is read.
alignas(32) constexpr int8_t hv4_pair_shuffle[4][32] = {
    {0, 1, 8, 9, 1, 2, 9, 10, 2, 3, 10, 11, 3, 4, 11, 12,
     0, 1, 8, 9, 1, 2, 9, 10, 2, 3, 10, 11, 3, 4, 11, 12},
    {2, 3, 10, 11, 3, 4, 11, 12, 4, 5, 12, 13, 5, 6, 13, 14,
     2, 3, 10, 11, 3, 4, 11, 12, 4, 5, 12, 13, 5, 6, 13, 14},
    {1, 2, 9, 10, 2, 3, 10, 11, 3, 4, 11, 12, 4, 5, 12, 13,
     1, 2, 9, 10, 2, 3, 10, 11, 3, 4, 11, 12, 4, 5, 12, 13},
    {3, 4, 11, 12, 4, 5, 12, 13, 5, 6, 13, 14, 6, 7, 14, 15,
     3, 4, 11, 12, 4, 5, 12, 13, 5, 6, 13, 14, 6, 7, 14, 15},
};
// The output bytes of two rows, interleaved column by column, row after row.
alignas(16) constexpr int8_t hv4_row_split[16] = {0, 2, 4, 6, 1, 3, 5, 7,
                                                  8, 10, 12, 14, 9, 11, 13, 15};

// Eight bytes at a, then eight at b.
inline __m128i two_rows8(const pixel* a, const pixel* b) {
    int64_t v;
    __builtin_memcpy(&v, b, 8);
    return _mm_insert_epi64(loadl(a), v, 1);
}

// E[n] holds the interleaves of intermediate rows (4n, 4n + 1 | 4n + 2, 4n + 3),
// F[n] those of (4n + 2, 4n + 3 | 4n + 4, 4n + 5); the blends G[n], H[n] of
// the two hold the pairs starting at the odd rows 4n + 1, 4n + 3 and 4n + 3,
// 4n + 5 with their rows swapped, taken with the swapped taps. Output rows
// 4n and 4n + 2 come from E, F of n and n + 1, rows 4n + 1 and 4n + 3 from G, H.
template <bool WRAP>
void luma_hv4(pixel* dst, int dst_stride, const pixel* src, int src_stride, int frac, int h) {
    const __m256i* sh = reinterpret_cast<const __m256i*>(hv4_pair_shuffle);
    const __m256i* bt = byte_tap_pairs(frac);
    const __m256i* cw = word_tap_pairs(frac >> 2);
    const __m256i* cr = swapped_word_tap_pairs(frac >> 2);
    const ptrdiff_t s = src_stride;
    const auto rows4 = [&](const pixel* r, const pixel* last) {
        const __m256i a = pair128(two_rows8(r - 3, r + s - 3), two_rows8(r + 2 * s - 3, last - 3));
        const __m256i b = pair128(two_rows8(r, r + s), two_rows8(r + 2 * s, last));
        const __m256i s0 = _mm256_maddubs_epi16(_mm256_shuffle_epi8(a, sh[0]), bt[0]);
        const __m256i s1 = _mm256_maddubs_epi16(_mm256_shuffle_epi8(a, sh[1]), bt[1]);
        const __m256i s2 = _mm256_maddubs_epi16(_mm256_shuffle_epi8(b, sh[2]), bt[2]);
        const __m256i s3 = _mm256_maddubs_epi16(_mm256_shuffle_epi8(b, sh[3]), bt[3]);
        return _mm256_add_epi16(_mm256_add_epi16(s0, s1), _mm256_add_epi16(s2, s3));
    };
    const pixel* p = src - 3 * s;
    __m256i e0 = rows4(p, p + 3 * s), e1 = rows4(p + 4 * s, p + 7 * s);
    __m256i f0 = _mm256_permute2x128_si256(e0, e1, 0x21);
    __m256i g0 = _mm256_blend_epi16(e0, f0, 0x55), h0 = _mm256_blend_epi16(f0, e1, 0x55);
    p += 8 * s;
    const __m128i split = _mm_load_si128(reinterpret_cast<const __m128i*>(hv4_row_split));
    for (int y = 0; y < h; y += 4, p += 4 * s, dst += 4 * dst_stride) {
        // the last row of the last group lies below the filter's reach and
        // is never used: the row above it is repeated
        const __m256i e2 = rows4(p, y + 4 < h ? p + 3 * s : p + 2 * s);
        const __m256i f1 = _mm256_permute2x128_si256(e1, e2, 0x21);
        const __m256i g1 = _mm256_blend_epi16(e1, f1, 0x55), h1 = _mm256_blend_epi16(f1, e2, 0x55);
        __m256i even = _mm256_add_epi32(
            _mm256_add_epi32(_mm256_madd_epi16(e0, cw[0]), _mm256_madd_epi16(f0, cw[1])),
            _mm256_add_epi32(_mm256_madd_epi16(e1, cw[2]), _mm256_madd_epi16(f1, cw[3])));
        __m256i odd = _mm256_add_epi32(
            _mm256_add_epi32(_mm256_madd_epi16(g0, cr[0]), _mm256_madd_epi16(h0, cr[1])),
            _mm256_add_epi32(_mm256_madd_epi16(g1, cr[2]), _mm256_madd_epi16(h1, cr[3])));
        if constexpr (!WRAP) {
            even = _mm256_add_epi32(even, _mm256_set1_epi32(2048));
            odd = _mm256_add_epi32(odd, _mm256_set1_epi32(2048));
        }
        const __m256i v = hv_round<WRAP>(even, odd);
        const __m256i out = _mm256_packus_epi16(v, v);
        const __m128i r01 = _mm_shuffle_epi8(_mm256_castsi256_si128(out), split);
        const __m128i r23 = _mm_shuffle_epi8(_mm256_extracti128_si256(out, 1), split);
        store32(dst, _mm_cvtsi128_si32(r01));
        store32(dst + dst_stride, _mm_extract_epi32(r01, 1));
        store32(dst + 2 * dst_stride, _mm_cvtsi128_si32(r23));
        store32(dst + 3 * dst_stride, _mm_extract_epi32(r23, 1));
        e0 = e1, f0 = f1, g0 = g1, h0 = h1, e1 = e2;
    }
}

// Sixteen columns at a time (w a multiple of 8; a last eight by luma_hv8), h
// rows (any count), one intermediate row of sixteen per register. u[2i],
// u[2i + 1] interleave intermediate rows i and i + 1; output row y takes
// those of i = y, y + 2, y + 4, y + 6.
template <bool WRAP>
void luma_hv16(pixel* dst, int dst_stride, const pixel* src, int src_stride, int frac, int w,
               int h) {
    const hv_hfilter hf(frac & 3);
    // the taps in registers, as the interleaves are read from memory
    const __m256i* ct = word_tap_pairs(frac >> 2);
    const __m256i c[4] = {ct[0], ct[1], ct[2], ct[3]};
    __m256i u[2 * (64 + 6)];
    int x = 0;
    for (; x + 16 <= w; x += 16) {
        const pixel* p = src + x - 3 * src_stride;
        pixel* d = dst + x;
        __m256i e = hf.row16(p);
        for (int i = 0; i < 6; i++) {
            p += src_stride;
            const __m256i n = hf.row16(p);
            u[2 * i] = _mm256_unpacklo_epi16(e, n);
            u[2 * i + 1] = _mm256_unpackhi_epi16(e, n);
            e = n;
        }
        __m256i* q = u;
        const auto row = [&]() {
            p += src_stride;
            const __m256i n = hf.row16(p);
            const __m256i l3 = _mm256_unpacklo_epi16(e, n), h3 = _mm256_unpackhi_epi16(e, n);
            q[12] = l3;
            q[13] = h3;
            e = n;
            __m256i lo =
                _mm256_add_epi32(_mm256_madd_epi16(q[0], c[0]), _mm256_madd_epi16(q[4], c[1]));
            __m256i hi =
                _mm256_add_epi32(_mm256_madd_epi16(q[1], c[0]), _mm256_madd_epi16(q[5], c[1]));
            lo = _mm256_add_epi32(lo, _mm256_add_epi32(_mm256_madd_epi16(q[8], c[2]),
                                                       _mm256_madd_epi16(l3, c[3])));
            hi = _mm256_add_epi32(hi, _mm256_add_epi32(_mm256_madd_epi16(q[9], c[2]),
                                                       _mm256_madd_epi16(h3, c[3])));
            if constexpr (!WRAP) {
                lo = _mm256_add_epi32(lo, _mm256_set1_epi32(2048));
                hi = _mm256_add_epi32(hi, _mm256_set1_epi32(2048));
            }
            q += 2;
            opaque(q);
            return hv_round<WRAP>(lo, hi);
        };
        int y = 0;
        for (; y + 1 < h; y += 2, d += 2 * dst_stride) {
            const __m256i a = row(), b = row();
            const __m256i v = _mm256_permute4x64_epi64(_mm256_packus_epi16(a, b), 0xD8);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm256_castsi256_si128(v));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d + dst_stride),
                             _mm256_extracti128_si256(v, 1));
        }
        if (y < h) {
            const __m256i a = row();
            const __m256i v = _mm256_permute4x64_epi64(_mm256_packus_epi16(a, a), 0xD8);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm256_castsi256_si128(v));
        }
    }
    if (x < w) luma_hv8<WRAP>(dst + x, dst_stride, src + x, src_stride, frac, h);
}

}  // namespace

namespace {

// W x H, unrolled: the small square and half blocks without a loop.
template <int W, int H>
inline int sad_fixed(const pixel* src, int src_stride, const pixel* ref, int ref_stride) {
    __m256i acc = _mm256_setzero_si256();
    for (int y = 0; y < H; y += 2)
        acc = sad_rows2<W>(acc, src + y * src_stride, src_stride, ref + y * ref_stride, ref_stride);
    return sad_total<W>(acc);
}

}  // namespace

template <int W>
int kernel_sad_avx2(const pixel* src, int src_stride, const pixel* ref, int ref_stride,
                    tolv_packed_size size) {
    const int h = int(size & 0x7F);
    if constexpr (W <= 8) {
        if (h == 8) return sad_fixed<W, 8>(src, src_stride, ref, ref_stride);
        if (h == 4) return sad_fixed<W, 4>(src, src_stride, ref, ref_stride);
    }
    __m256i acc = _mm256_setzero_si256();
    for (int y = 0; y < h; y += 2) {
        acc = sad_rows2<W>(acc, src, src_stride, ref, ref_stride);
        src += 2 * src_stride;
        ref += 2 * ref_stride;
    }
    return sad_total<W>(acc);
}

template <int W>
void kernel_sad3_avx2(int* out, const pixel* src, int src_stride, const pixel* const* refs,
                      int ref_stride, tolv_packed_size size) {
    sad_multi<W, 3>(out, src, src_stride, refs, ref_stride, int(size & 0xFF));
}

template <int W>
void kernel_sad4_avx2(int* out, const pixel* src, int src_stride, const pixel* const* refs,
                      int ref_stride, tolv_packed_size size) {
    sad_multi<W, 4>(out, src, src_stride, refs, ref_stride, int(size & 0xFF));
}

template <int W>
void kernel_avg_avx2(pixel* dst, const pixel* a, int a_stride, const pixel* b, int b_stride,
                     tolv_packed_size size) {
    const int h = int(size & 0x7F);
    for (int y = 0; y < h; y++, dst += W, a += a_stride, b += b_stride) {
        int x = 0;
        for (; x + 32 <= W; x += 32)
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + x),
                                _mm256_avg_epu8(loadu256(a + x), loadu256(b + x)));
        if constexpr (W % 32 >= 16) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + x),
                             _mm_avg_epu8(loadu128(a + x), loadu128(b + x)));
            x += 16;
        }
        if constexpr (W % 16 >= 8) {
            _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + x),
                             _mm_avg_epu8(loadl(a + x), loadl(b + x)));
            x += 8;
        }
        if constexpr (W % 8 >= 4) {
            const __m128i v = _mm_avg_epu8(_mm_cvtsi32_si128(load32(a + x)),
                                           _mm_cvtsi32_si128(load32(b + x)));
            store32(dst + x, _mm_cvtsi128_si32(v));
        }
    }
}

template <int W>
void kernel_interp_luma_h_avx2(pixel* dst, int dst_stride, const pixel* src, int src_stride,
                               int frac, tolv_packed_size size, int16_t* scratch) {
    (void)scratch;
    const int h = int(size & 0x7F);
    const hfilter<W> hf(frac & 3);
    for (int y = 0; y < h; y += 2) {
        store_rows<W>(dst, dst_stride, round6_samples(hf.sums(src, src + src_stride)));
        src += 2 * src_stride;
        dst += 2 * dst_stride;
    }
}

namespace {

// W = 8 or 4 columns, h even. r(j) = source rows j - 3 and j - 2 in the two
// lanes; the byte interleave of r(j) and r(j + 1) feeds the taps of output
// rows j (low lane) and j + 1 (high lane). Each is made once and serves four
// output row pairs from the buffer.
template <int W>
void luma_v(pixel* dst, int dst_stride, const pixel* src, int src_stride, int frac, int h) {
    const __m256i* ct = byte_tap_pairs(frac >> 2);
    const __m256i c[4] = {ct[0], ct[1], ct[2], ct[3]};  // as in luma_hv16
    const pixel* p = src - 3 * src_stride;
    __m256i u[64 / 2 + 3];
    for (int j = 0; j < 6; j += 2)
        u[j / 2] = _mm256_unpacklo_epi8(vrows<W>(p + j * src_stride, src_stride),
                                        vrows<W>(p + (j + 1) * src_stride, src_stride));
    p += 6 * src_stride;
    __m256i* q = u;
    for (int y = 0; y < h; y += 2, p += 2 * src_stride, dst += 2 * dst_stride) {
        const __m256i l3 =
            _mm256_unpacklo_epi8(vrows<W>(p, src_stride), vrows<W>(p + src_stride, src_stride));
        q[3] = l3;
        const __m256i sum = _mm256_add_epi16(
            _mm256_add_epi16(_mm256_maddubs_epi16(q[0], c[0]), _mm256_maddubs_epi16(q[1], c[1])),
            _mm256_add_epi16(_mm256_maddubs_epi16(q[2], c[2]), _mm256_maddubs_epi16(l3, c[3])));
        store_rows<W>(dst, dst_stride, round6_samples(sum));
        q += 1;
        opaque(q);
    }
}

// Sixteen columns at a time (w a multiple of 8, a last eight by luma_v), h even. r(j) = source rows j - 3 and j - 2 in the two lanes; the
// byte interleaves of r(j) and r(j + 1), low and high columns, feed the taps
// of output rows j (low lane) and j + 1 (high lane). Each is made once and
// serves four output row pairs from the buffer.
void luma_v16(pixel* dst, int dst_stride, const pixel* src, int src_stride, int frac, int w,
              int h) {
    const __m256i* ct = byte_tap_pairs(frac >> 2);
    const __m256i c[4] = {ct[0], ct[1], ct[2], ct[3]};  // as in luma_hv16
    const ptrdiff_t s = src_stride;
    __m256i u[2 * (64 / 2 + 3)];
    int x = 0;
    for (; x + 16 <= w; x += 16) {
        const pixel* p = src + x - 3 * s;
        pixel* d = dst + x;
        const auto rows = [&](const pixel* r) { return pair128(loadu128(r), loadu128(r + s)); };
        for (int j = 0; j < 6; j += 2) {
            const __m256i a = rows(p + j * s), b = rows(p + (j + 1) * s);
            u[j] = _mm256_unpacklo_epi8(a, b);
            u[j + 1] = _mm256_unpackhi_epi8(a, b);
        }
        p += 6 * s;
        __m256i* q = u;
        for (int y = 0; y < h; y += 2, p += 2 * s, d += 2 * dst_stride) {
            const __m256i a = rows(p), b = rows(p + s);
            const __m256i l3 = _mm256_unpacklo_epi8(a, b), h3 = _mm256_unpackhi_epi8(a, b);
            q[6] = l3;
            q[7] = h3;
            __m256i lo = _mm256_add_epi16(_mm256_maddubs_epi16(q[0], c[0]),
                                          _mm256_maddubs_epi16(q[2], c[1]));
            __m256i hi = _mm256_add_epi16(_mm256_maddubs_epi16(q[1], c[0]),
                                          _mm256_maddubs_epi16(q[3], c[1]));
            lo = _mm256_add_epi16(lo, _mm256_add_epi16(_mm256_maddubs_epi16(q[4], c[2]),
                                                       _mm256_maddubs_epi16(l3, c[3])));
            hi = _mm256_add_epi16(hi, _mm256_add_epi16(_mm256_maddubs_epi16(q[5], c[2]),
                                                       _mm256_maddubs_epi16(h3, c[3])));
            const __m256i v = _mm256_packus_epi16(round6(lo), round6(hi));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm256_castsi256_si128(v));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d + dst_stride),
                             _mm256_extracti128_si256(v, 1));
            q += 2;
            opaque(q);
        }
    }
    if (x < w) luma_v<8>(dst + x, dst_stride, src + x, src_stride, frac, h);
}

}  // namespace

template <int W>
void kernel_interp_luma_v_avx2(pixel* dst, int dst_stride, const pixel* src, int src_stride,
                               int frac, tolv_packed_size size, int16_t* scratch) {
    (void)scratch;
    if constexpr (W == 16)
        luma_v16(dst, dst_stride, src, src_stride, frac, int((size >> 8) & 0xFF),
                 int(size & 0x7F));
    else
        luma_v<W>(dst, dst_stride, src, src_stride, frac, int(size & 0x7F));
}

// The two-dimensional kernel of a width class: exact (WRAP false) or with the
// intermediate wrapped to 16 bits (WRAP true, the uni-prediction's form).
template <int W, bool WRAP>
inline void luma_hv_of_width(pixel* dst, int dst_stride, const pixel* src, int src_stride,
                             int frac, tolv_packed_size size) {
    if constexpr (W == 4) {
        if (size & 3)
            luma_hv<4, WRAP>(dst, dst_stride, src, src_stride, frac, int(size & 0x7F));
        else
            luma_hv4<WRAP>(dst, dst_stride, src, src_stride, frac, int(size & 0x7F));
    }
    else if constexpr (W == 8)
        luma_hv8<WRAP>(dst, dst_stride, src, src_stride, frac, int(size & 0x7F));
    else
        luma_hv16<WRAP>(dst, dst_stride, src, src_stride, frac, int((size >> 8) & 0xFF),
                        int(size & 0x7F));
}

template <int W>
void kernel_interp_luma_hv_avx2(pixel* dst, int dst_stride, const pixel* src, int src_stride,
                                int frac, tolv_packed_size size, int16_t* scratch) {
    (void)scratch;  // the intermediate rows stay in registers and on the stack
    luma_hv_of_width<W, false>(dst, dst_stride, src, src_stride, frac, size);
}

template <int W>
void kernel_interp_luma_uni_hv_avx2(pixel* dst, int dst_stride, const pixel* src, int src_stride,
                                    int frac, tolv_packed_size size, int16_t* scratch) {
    (void)scratch;
    luma_hv_of_width<W, true>(dst, dst_stride, src, src_stride, frac, size);
}

#define TOLV_INTERP_INST(w)                                                                    \
    template void kernel_interp_luma_h_avx2<w>(pixel*, int, const pixel*, int, int,              \
                                               tolv_packed_size, int16_t*);                      \
    template void kernel_interp_luma_v_avx2<w>(pixel*, int, const pixel*, int, int,              \
                                               tolv_packed_size, int16_t*);                      \
    template void kernel_interp_luma_hv_avx2<w>(pixel*, int, const pixel*, int, int,             \
                                                tolv_packed_size, int16_t*);                     \
    template void kernel_interp_luma_uni_hv_avx2<w>(pixel*, int, const pixel*, int, int,         \
                                                    tolv_packed_size, int16_t*);
TOLV_INTERP_INST(4)
TOLV_INTERP_INST(8)
template void kernel_interp_luma_v_avx2<16>(pixel*, int, const pixel*, int, int,
                                            tolv_packed_size, int16_t*);
template void kernel_interp_luma_hv_avx2<16>(pixel*, int, const pixel*, int, int,
                                             tolv_packed_size, int16_t*);
template void kernel_interp_luma_uni_hv_avx2<16>(pixel*, int, const pixel*, int, int,
                                                 tolv_packed_size, int16_t*);

#define TOLV_SAD_WIDTHS(X) X(4) X(8) X(16) X(32) X(64)
#define TOLV_SAD_INST(w)                                                                      \
    template int kernel_sad_avx2<w>(const pixel*, int, const pixel*, int, tolv_packed_size); \
    template void kernel_sad3_avx2<w>(int*, const pixel*, int, const pixel* const*, int,      \
                                      tolv_packed_size);                                      \
    template void kernel_sad4_avx2<w>(int*, const pixel*, int, const pixel* const*, int,      \
                                      tolv_packed_size);
TOLV_SAD_WIDTHS(TOLV_SAD_INST)
#define TOLV_AVG_INST(w) \
    template void kernel_avg_avx2<w>(pixel*, const pixel*, int, const pixel*, int, tolv_packed_size);
TOLV_AVG_INST(4)
TOLV_AVG_INST(8)
TOLV_AVG_INST(12)
TOLV_AVG_INST(16)
TOLV_AVG_INST(24)
TOLV_AVG_INST(32)
TOLV_AVG_INST(48)
TOLV_AVG_INST(64)

}  // namespace tolv_lbd

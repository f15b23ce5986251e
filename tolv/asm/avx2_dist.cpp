// AVX2 sum of squared differences, Hadamard SATD, chroma interpolation and
// the half-sample planes of the 8-bit build. Each returns exactly what the portable kernel of its table
// slot returns and reads no sample the portable kernel does not read.
#include "bitdepth.h"

#include <immintrin.h>

#include <cstddef>

#include "asm/avx2.h"
#include "asm/avx2_util.h"
#include "pixel.h"

namespace tolv_lbd {

namespace {

using namespace avx2;

inline uint32_t hsum32(__m256i v) {
    __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xB1));
    return uint32_t(_mm_cvtsi128_si32(s));
}

// Squared differences of 16 bytes (two 8-byte halves or one 16-byte load) as
// eight 32-bit pair sums.
inline __m256i sq16(__m128i a, __m128i b) {
    const __m256i d = _mm256_sub_epi16(_mm256_cvtepu8_epi16(a), _mm256_cvtepu8_epi16(b));
    return _mm256_madd_epi16(d, d);
}

}  // namespace

namespace {

// Four rows of four samples as one 16-byte vector.
inline __m128i rows4x4(const pixel* p, int stride) {
    return _mm_setr_epi32(load32(p), load32(p + stride), load32(p + 2 * stride),
                          load32(p + 3 * stride));
}

// Two rows of eight samples as one 16-byte vector.
inline __m128i rows8x2(const pixel* p, int stride) {
    return _mm_unpacklo_epi64(loadl(p), loadl(p + stride));
}

// Any height: the rows in groups the width allows, then the rest one by one.
// Kept out of line so that the fixed sizes below enter with no set-up of it.
template <int W>
[[gnu::noinline]] uint64_t ssd_any_height(const pixel* a, int a_stride, const pixel* b,
                                          int b_stride, int h) {
    __m256i acc = _mm256_setzero_si256();
    if constexpr (W == 4) {
        int y = 0;
        for (; y + 4 <= h; y += 4, a += 4 * a_stride, b += 4 * b_stride)
            acc = _mm256_add_epi32(acc, sq16(rows4x4(a, a_stride), rows4x4(b, b_stride)));
        for (; y < h; y++, a += a_stride, b += b_stride)
            acc = _mm256_add_epi32(acc, sq16(_mm_cvtsi32_si128(load32(a)),
                                             _mm_cvtsi32_si128(load32(b))));
    } else if constexpr (W == 8) {
        int y = 0;
        for (; y + 2 <= h; y += 2, a += 2 * a_stride, b += 2 * b_stride)
            acc = _mm256_add_epi32(acc, sq16(rows8x2(a, a_stride), rows8x2(b, b_stride)));
        if (y < h) acc = _mm256_add_epi32(acc, sq16(loadl(a), loadl(b)));
    } else {
        for (int y = 0; y < h; y++, a += a_stride, b += b_stride) {
            int x = 0;
            for (; x + 16 <= W; x += 16)
                acc = _mm256_add_epi32(acc, sq16(loadu128(a + x), loadu128(b + x)));
            if constexpr (W % 16 == 8) acc = _mm256_add_epi32(acc, sq16(loadl(a + x), loadl(b + x)));
            if constexpr (W % 16 == 4 || W % 16 == 12) {
                if constexpr (W % 16 == 12) {
                    acc = _mm256_add_epi32(acc, sq16(loadl(a + x), loadl(b + x)));
                    x += 8;
                }
                acc = _mm256_add_epi32(acc, sq16(_mm_cvtsi32_si128(load32(a + x)),
                                                 _mm_cvtsi32_si128(load32(b + x))));
            }
        }
    }
    return hsum32(acc);
}

// 8 x H for the heights of square and half blocks, unrolled.
template <int H>
inline uint64_t ssd8_fixed(const pixel* a, int a_stride, const pixel* b, int b_stride) {
    __m256i acc = sq16(rows8x2(a, a_stride), rows8x2(b, b_stride));
    for (int y = 2; y < H; y += 2)
        acc = _mm256_add_epi32(acc, sq16(rows8x2(a + y * a_stride, a_stride),
                                         rows8x2(b + y * b_stride, b_stride)));
    return hsum32(acc);
}

}  // namespace

// A 64x64 block of 8-bit samples sums to at most 4096 x 65025 < 2^31, so the
// 32-bit lanes do not overflow. The 4x4, 8x4 and 8x8 blocks, most of the
// calls, take a path of their own without loop.
template <int W>
uint64_t kernel_ssd_avx2(const pixel* a, int a_stride, const pixel* b, int b_stride,
                         tolv_packed_size size) {
    const int h = int(size & 0x7F);
    if constexpr (W == 4) {
        if (h == 4) return hsum32(sq16(rows4x4(a, a_stride), rows4x4(b, b_stride)));
    } else if constexpr (W == 8) {
        if (h == 8) return ssd8_fixed<8>(a, a_stride, b, b_stride);
        if (h == 4) return ssd8_fixed<4>(a, a_stride, b, b_stride);
    }
    return ssd_any_height<W>(a, a_stride, b, b_stride, h);
}

namespace {

// ---- SATD ----

// Butterflies between registers: (x[i], x[i + len]) -> (sum, difference).
template <int N>
inline void butterflies(__m256i* x) {
    for (int len = 1; len < N; len <<= 1)
        for (int i = 0; i < N; i += 2 * len)
            for (int k = i; k < i + len; k++) {
                const __m256i p = x[k], q = x[k + len];
                x[k] = _mm256_add_epi16(p, q);
                x[k + len] = _mm256_sub_epi16(p, q);
            }
}

// Differences of an 8x8 tile as eight rows of 16-bit values, one tile per
// lane, and-ed with keep (which zeroes an unused lane).
inline void diff8x8(__m256i* d, const pixel* a0, const pixel* b0, const pixel* a1,
                    const pixel* b1, int a_stride, int b_stride, __m256i keep) {
    for (int i = 0; i < 8; i++) {
        const __m256i va = _mm256_cvtepu8_epi16(
            _mm_unpacklo_epi64(loadl(a0 + i * a_stride), loadl(a1 + i * a_stride)));
        const __m256i vb = _mm256_cvtepu8_epi16(
            _mm_unpacklo_epi64(loadl(b0 + i * b_stride), loadl(b1 + i * b_stride)));
        // cvtepu8 widens the 16 bytes across the lanes: tile 0 low, tile 1 high
        d[i] = _mm256_and_si256(_mm256_sub_epi16(va, vb), keep);
    }
}

// Transposes the 8x8 16-bit matrix in each lane.
inline void transpose8(__m256i* x) {
    __m256i t[8], u[8];
    for (int i = 0; i < 4; i++) {
        t[2 * i] = _mm256_unpacklo_epi16(x[2 * i], x[2 * i + 1]);
        t[2 * i + 1] = _mm256_unpackhi_epi16(x[2 * i], x[2 * i + 1]);
    }
    for (int i = 0; i < 2; i++)
        for (int j = 0; j < 2; j++) {
            u[4 * i + j] = _mm256_unpacklo_epi32(t[4 * i + j], t[4 * i + j + 2]);
            u[4 * i + j + 2] = _mm256_unpackhi_epi32(t[4 * i + j], t[4 * i + j + 2]);
        }
    for (int j = 0; j < 4; j++) {
        x[2 * j] = _mm256_unpacklo_epi64(u[j], u[j + 4]);
        x[2 * j + 1] = _mm256_unpackhi_epi64(u[j], u[j + 4]);
    }
}

// Sum of |coefficients| per lane, rounded and normalised per tile: (s + 2) >> 2.
inline uint32_t satd8_pair(const pixel* a0, const pixel* b0, const pixel* a1, const pixel* b1,
                           int a_stride, int b_stride, __m256i keep) {
    __m256i d[8];
    diff8x8(d, a0, b0, a1, b1, a_stride, b_stride, keep);
    butterflies<8>(d);
    transpose8(d);
    butterflies<8>(d);
    // |coefficient| <= 64 x 255 fits 16 bits; madd with ones sums pairs in 32 bits
    const __m256i ones = _mm256_set1_epi16(1);
    __m256i s = _mm256_setzero_si256();
    for (int i = 0; i < 8; i++) s = _mm256_add_epi32(s, _mm256_madd_epi16(_mm256_abs_epi16(d[i]), ones));
    // per-lane totals
    s = _mm256_add_epi32(s, _mm256_shuffle_epi32(s, 0x4E));
    s = _mm256_add_epi32(s, _mm256_shuffle_epi32(s, 0xB1));
    s = _mm256_srli_epi32(_mm256_add_epi32(s, _mm256_set1_epi32(2)), 2);
    return uint32_t(_mm256_cvtsi256_si32(s)) +
           uint32_t(_mm_cvtsi128_si32(_mm256_extracti128_si256(s, 1)));
}

// Four 4x4 tiles: row r of tile k in 16-bit values 4k .. 4k + 3 of d[r];
// keep zeroes the unused tiles.
inline uint32_t satd4_quad(const pixel* const* ta, const pixel* const* tb, int a_stride,
                           int b_stride, __m256i keep) {
    __m256i d[4];
    for (int r = 0; r < 4; r++) {
        const __m128i va = _mm_setr_epi32(load32(ta[0] + r * a_stride), load32(ta[1] + r * a_stride),
                                          load32(ta[2] + r * a_stride), load32(ta[3] + r * a_stride));
        const __m128i vb = _mm_setr_epi32(load32(tb[0] + r * b_stride), load32(tb[1] + r * b_stride),
                                          load32(tb[2] + r * b_stride), load32(tb[3] + r * b_stride));
        d[r] = _mm256_and_si256(
            _mm256_sub_epi16(_mm256_cvtepu8_epi16(va), _mm256_cvtepu8_epi16(vb)), keep);
    }
    butterflies<4>(d);  // along the columns
    // along the rows: neighbours, then pairs two apart
    const __m256i m1 = _mm256_setr_epi16(1, -1, 1, -1, 1, -1, 1, -1, 1, -1, 1, -1, 1, -1, 1, -1);
    const __m256i m2 = _mm256_setr_epi16(1, 1, -1, -1, 1, 1, -1, -1, 1, 1, -1, -1, 1, 1, -1, -1);
    __m256i acc = _mm256_setzero_si256();
    for (int r = 0; r < 4; r++) {
        __m256i x = d[r];
        __m256i sw = _mm256_shufflehi_epi16(_mm256_shufflelo_epi16(x, 0xB1), 0xB1);
        x = _mm256_add_epi16(_mm256_sign_epi16(x, m1), sw);
        sw = _mm256_shuffle_epi32(x, 0xB1);
        x = _mm256_add_epi16(_mm256_sign_epi16(x, m2), sw);
        acc = _mm256_add_epi16(acc, _mm256_abs_epi16(x));  // 4 x 16 x 255 at most
    }
    __m256i s = _mm256_madd_epi16(acc, _mm256_set1_epi16(1));
    s = _mm256_add_epi32(s, _mm256_shuffle_epi32(s, 0xB1));  // tile sums, twice each
    s = _mm256_srli_epi32(_mm256_add_epi32(s, _mm256_set1_epi32(1)), 1);
    return hsum32(s) >> 1;
}

}  // namespace

// Same tiling as pixel_satd_block: 8x8 where both sides allow, else 4x4, else
// the portable 2x2 kernel.
int kernel_satd_avx2(const pixel* a, int a_stride, const pixel* b, int b_stride,
                     tolv_packed_size size) {
    const int w = int((size >> 8) & 0xFF), h = int(size & 0xFF);
    uint32_t sum = 0;
    const __m256i all = _mm256_set1_epi32(-1);
    if (w % 8 == 0 && h % 8 == 0) {
        for (int y = 0; y < h; y += 8) {
            const pixel* ra = a + y * a_stride;
            const pixel* rb = b + y * b_stride;
            int x = 0;
            for (; x + 16 <= w; x += 16)
                sum += satd8_pair(ra + x, rb + x, ra + x + 8, rb + x + 8, a_stride, b_stride, all);
            // a last single tile: the second lane repeats it and is zeroed (adding 0)
            if (x < w)
                sum += satd8_pair(ra + x, rb + x, ra + x, rb + x, a_stride, b_stride,
                                  _mm256_setr_epi64x(-1, -1, 0, 0));
        }
        return int(sum);
    }
    if (w % 4 == 0 && h % 4 == 0) {
        const pixel* ta[4];
        const pixel* tb[4];
        int k = 0;
        for (int y = 0; y < h; y += 4)
            for (int x = 0; x < w; x += 4) {
                ta[k] = a + y * a_stride + x;
                tb[k] = b + y * b_stride + x;
                if (++k == 4) {
                    sum += satd4_quad(ta, tb, a_stride, b_stride, all);
                    k = 0;
                }
            }
        if (k) {
            // the unused tiles repeat the first one and are zeroed (adding 0)
            for (int i = k; i < 4; i++) ta[i] = ta[0], tb[i] = tb[0];
            const __m256i keep = _mm256_setr_epi64x(-1, k > 1 ? -1 : 0, k > 2 ? -1 : 0, 0);
            sum += satd4_quad(ta, tb, a_stride, b_stride, keep);
        }
        return int(sum);
    }
    return pixel_satd_block(a, a_stride, b, b_stride, w, h, 8);
}

namespace {

// ---- Chroma interpolation (4 taps at -1 .. +2) ----

// Horizontal sums of W = 4 or 8 columns of two rows, 16-bit (low lane row
// p0, high lane row p1; with W = 4 the upper four values are zero weight).
template <int W>
struct chroma_h {
    __m256i c[4];
    explicit chroma_h(const int8_t* t) {
        for (int k = 0; k < 4; k++) c[k] = _mm256_set1_epi16(t[k]);
    }
    static __m128i load(const pixel* p) {
        if constexpr (W == 4) return _mm_cvtsi32_si128(load32(p));
        else return loadl(p);
    }
    __m256i sums(const pixel* p0, const pixel* p1) const {
        __m256i s = _mm256_setzero_si256();
        for (int k = 0; k < 4; k++) {
            const __m256i v = _mm256_cvtepu8_epi16(_mm_unpacklo_epi64(load(p0 + k - 1), load(p1 + k - 1)));
            s = _mm256_add_epi16(s, _mm256_mullo_epi16(v, c[k]));
        }
        return s;
    }
};

// The two rows of finished samples in the lanes of v (16-bit, 0..255 after packus).
template <int W>
inline void store_rows(pixel* dst, int dst_stride, __m256i packed, bool second) {
    const __m128i lo = _mm256_castsi256_si128(packed), hi = _mm256_extracti128_si256(packed, 1);
    if constexpr (W == 4) {
        store32(dst, _mm_cvtsi128_si32(lo));
        if (second) store32(dst + dst_stride, _mm_cvtsi128_si32(hi));
    } else {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(dst), lo);
        if (second) _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + dst_stride), hi);
    }
}

// (v + 32) >> 6 clipped, for 16-bit sums (first pass only).
inline __m256i round6_pack(__m256i v) {
    const __m256i r = _mm256_srai_epi16(_mm256_add_epi16(v, _mm256_set1_epi16(32)), 6);
    return _mm256_packus_epi16(r, r);
}

template <int W>
void chroma_h_cols(pixel* dst, int dst_stride, const pixel* src, int src_stride, int frac, int h) {
    const chroma_h<W> hf(pixel_chroma_taps[frac & 7]);
    for (int y = 0; y < h; y += 2) {
        const bool second = y + 1 < h;
        const __m256i s = hf.sums(src, second ? src + src_stride : src);
        store_rows<W>(dst, dst_stride, round6_pack(s), second);
        src += 2 * src_stride;
        dst += 2 * dst_stride;
    }
}

template <int W>
void chroma_v_cols(pixel* dst, int dst_stride, const pixel* src, int src_stride, int frac, int h) {
    const int8_t* t = pixel_chroma_taps[(frac >> 3) & 7];
    __m256i c[4];
    for (int k = 0; k < 4; k++) c[k] = _mm256_set1_epi16(t[k]);
    for (int y = 0; y < h; y += 2) {
        const bool second = y + 1 < h;
        __m256i s = _mm256_setzero_si256();
        for (int k = 0; k < 4; k++) {
            const pixel* p0 = src + (k - 1) * src_stride;
            const pixel* p1 = second ? p0 + src_stride : p0;
            const __m256i v =
                _mm256_cvtepu8_epi16(_mm_unpacklo_epi64(chroma_h<W>::load(p0), chroma_h<W>::load(p1)));
            s = _mm256_add_epi16(s, _mm256_mullo_epi16(v, c[k]));
        }
        store_rows<W>(dst, dst_stride, round6_pack(s), second);
        src += 2 * src_stride;
        dst += 2 * dst_stride;
    }
}

// Vertical pass over the 16-bit first-pass rows, two output rows per step:
// e0 holds intermediate rows y - 1 (low lane) and y (high lane), e1 rows
// y + 1 and y + 2, e2 rows y + 3 and y + 4; source rows below h + 1 are never
// read (the row pointer stops there; those sums feed no stored sample).
template <int W>
void chroma_hv_cols(pixel* dst, int dst_stride, const pixel* src, int src_stride, int frac, int h) {
    const chroma_h<W> hf(pixel_chroma_taps[frac & 7]);
    const int8_t* ty = pixel_chroma_taps[(frac >> 3) & 7];
    const __m256i c01 = _mm256_set1_epi32(int32_t(uint32_t(uint16_t(ty[1])) << 16 | uint16_t(ty[0])));
    const __m256i c23 = _mm256_set1_epi32(int32_t(uint32_t(uint16_t(ty[3])) << 16 | uint16_t(ty[2])));
    const __m256i rnd = _mm256_set1_epi32(32);
    auto row = [&](int r) { return src + (r < h + 1 ? r : h + 1) * src_stride; };
    __m256i e0 = hf.sums(row(-1), row(0));
    __m256i e1 = hf.sums(row(1), row(2));
    for (int y = 0; y < h; y += 2) {
        const __m256i e2 = hf.sums(row(y + 3), row(y + 4));
        // taps 0..3 on rows y - 1 .. y + 2 (low lane) and y .. y + 3 (high lane)
        const __m256i a = e0, b = _mm256_permute2x128_si256(e0, e1, 0x21);
        const __m256i c = e1, d = _mm256_permute2x128_si256(e1, e2, 0x21);
        __m256i lo = _mm256_madd_epi16(_mm256_unpacklo_epi16(a, b), c01);
        __m256i hi = _mm256_madd_epi16(_mm256_unpackhi_epi16(a, b), c01);
        lo = _mm256_add_epi32(lo, _mm256_madd_epi16(_mm256_unpacklo_epi16(c, d), c23));
        hi = _mm256_add_epi32(hi, _mm256_madd_epi16(_mm256_unpackhi_epi16(c, d), c23));
        // ((s >> 6) + 32) >> 6: the rounding term goes in after the first shift
        lo = _mm256_srai_epi32(_mm256_add_epi32(_mm256_srai_epi32(lo, 6), rnd), 6);
        hi = _mm256_srai_epi32(_mm256_add_epi32(_mm256_srai_epi32(hi, 6), rnd), 6);
        const __m256i v = _mm256_packs_epi32(lo, hi);
        store_rows<W>(dst, dst_stride, _mm256_packus_epi16(v, v), y + 1 < h);
        dst += 2 * dst_stride;
        e0 = e1;
        e1 = e2;
    }
}

template <int W, int KIND>
inline void chroma_cols(pixel* dst, int dst_stride, const pixel* src, int src_stride, int frac,
                        int h) {
    if constexpr (KIND == 0) chroma_h_cols<W>(dst, dst_stride, src, src_stride, frac, h);
    else if constexpr (KIND == 1) chroma_v_cols<W>(dst, dst_stride, src, src_stride, frac, h);
    else chroma_hv_cols<W>(dst, dst_stride, src, src_stride, frac, h);
}

}  // namespace

// W = 4 or 8 columns; wider blocks in columns of eight (plus four).
// KIND 0 horizontal, 1 vertical, 2 both.
template <int W, int KIND>
void kernel_interp_chroma_avx2(pixel* dst, int dst_stride, const pixel* src, int src_stride,
                               int frac, tolv_packed_size size, int16_t* scratch) {
    (void)scratch;  // the intermediate rows stay in registers
    const int w = int((size >> 8) & 0xFF), h = int(size & 0xFF);
    for (int x = 0; x < w; x += W) {
        if constexpr (W == 8) {
            if (w - x == 4) {
                chroma_cols<4, KIND>(dst + x, dst_stride, src + x, src_stride, frac, h);
                break;
            }
        }
        chroma_cols<W, KIND>(dst + x, dst_stride, src + x, src_stride, frac, h);
    }
}

namespace {

// ---- Half-sample planes ----

// The half-sample taps (-1, 4, -11, 40, 40, -11, 4, -1) over eight rows of 16
// samples (p[k] the row or column at offset k - 3), in 16 bits: the positive
// taps sum to at most 88 x 255, the negative ones to at most 24 x 255.
inline __m256i hpel16(const __m256i* p) {
    const __m256i pos = _mm256_add_epi16(
        _mm256_mullo_epi16(_mm256_add_epi16(p[3], p[4]), _mm256_set1_epi16(40)),
        _mm256_slli_epi16(_mm256_add_epi16(p[1], p[6]), 2));
    const __m256i neg = _mm256_add_epi16(
        _mm256_mullo_epi16(_mm256_add_epi16(p[2], p[5]), _mm256_set1_epi16(11)),
        _mm256_add_epi16(p[0], p[7]));
    return _mm256_sub_epi16(pos, neg);
}

// (s + 32) >> 6 clipped, 16 samples in order.
inline __m128i hpel_round(__m256i s) {
    const __m256i r = _mm256_srai_epi16(_mm256_add_epi16(s, _mm256_set1_epi16(32)), 6);
    return _mm256_castsi256_si128(_mm256_permute4x64_epi64(_mm256_packus_epi16(r, r), 0x08));
}

// Horizontal and vertical half-sample values of 16 columns at x, and the
// vertical sums into sums.
inline void hpel_hv16(const pixel* f, int stride, pixel* hp, pixel* vp, int16_t* sums, int x) {
    __m256i p[8];
    for (int k = 0; k < 8; k++) p[k] = _mm256_cvtepu8_epi16(loadu128(f + x + k - 3));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(hp + x), hpel_round(hpel16(p)));
    for (int k = 0; k < 8; k++)
        p[k] = _mm256_cvtepu8_epi16(loadu128(f + x + (k - 3) * std::ptrdiff_t(stride)));
    const __m256i s = hpel16(p);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(sums + x), s);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(vp + x), hpel_round(s));
}

// Diagonal values of 16 columns at x from the vertical sums: the taps in 32
// bits, (sum + 2048) >> 12 clipped.
inline void hpel_d16(const int16_t* sums, pixel* dp, int x) {
    static const int16_t taps[4] = {40, -11, 4, -1};
    __m256i lo = _mm256_set1_epi32(2048), hi = lo;
    for (int k = 0; k < 4; k++) {
        // offsets -k and 1 + k share tap k
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(sums + x - k));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(sums + x + 1 + k));
        const __m256i t = _mm256_set1_epi16(taps[k]);
        lo = _mm256_add_epi32(lo, _mm256_madd_epi16(_mm256_unpacklo_epi16(a, b), t));
        hi = _mm256_add_epi32(hi, _mm256_madd_epi16(_mm256_unpackhi_epi16(a, b), t));
    }
    const __m256i v = _mm256_packs_epi32(_mm256_srai_epi32(lo, 12), _mm256_srai_epi32(hi, 12));
    const __m256i b = _mm256_permute4x64_epi64(_mm256_packus_epi16(v, v), 0x08);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dp + x), _mm256_castsi256_si128(b));
}

}  // namespace

// Widths of 16 and more (the last 16 columns overlap the previous ones where
// the width is not a multiple of 16); narrower ones take the portable kernel.
void kernel_filter_hpel_planes_avx2(pixel* const planes[4], int stride, int width, int rows,
                                    int16_t* scratch, int bit_depth) {
    if (width < 16) {
        pixel_filter_hpel_planes(planes, stride, width, rows, scratch, bit_depth);
        return;
    }
    for (int r = 0; r < rows; r++) {
        const pixel* f = planes[0] + std::ptrdiff_t(r) * stride;
        pixel* hp = planes[1] + std::ptrdiff_t(r) * stride;
        pixel* vp = planes[2] + std::ptrdiff_t(r) * stride;
        pixel* dp = planes[3] + std::ptrdiff_t(r) * stride;
        for (int x = 0;; x += 16) {
            if (x > width - 16) x = width - 16;
            hpel_hv16(f, stride, hp, vp, scratch, x);
            if (x == width - 16) break;
        }
        // diagonal columns 3 .. width - 5
        int x = 3;
        for (; x + 16 <= width - 4; x += 16) hpel_d16(scratch, dp, x);
        for (; x < width - 4; x++) {
            const int16_t* s = scratch + x;
            const int v = 40 * (s[0] + s[1]) - 11 * (s[-1] + s[2]) + 4 * (s[-2] + s[3]) -
                          (s[-3] + s[4]);
            const int d = (v + 2048) >> 12;
            dp[x] = pixel(d < 0 ? 0 : d > 255 ? 255 : d);
        }
    }
}

namespace {

// ---- SAD against averaged references ----

// Two block rows of W = 4 .. 64 samples (multiples of 4), the rows at p and
// p + s: the 32-column pieces one row per vector, a 16-column rest as both
// rows in one vector, an 8- and a 4-column rest as both rows in the low half
// of one (the rest of the vector zero).
template <int W>
struct rows2 {
    static constexpr int N32 = W / 32, NV = 2 * N32 + (W % 32 >= 16);
    static constexpr bool R8 = W % 16 >= 8, R4 = W % 8 >= 4;
    __m256i v[NV > 0 ? NV : 1];
    __m128i n8, n4;

    void load(const pixel* p, int s) {
        int x = 0, k = 0;
        for (; x + 32 <= W; x += 32) {
            v[k++] = loadu256(p + x);
            v[k++] = loadu256(p + s + x);
        }
        if constexpr (W % 32 >= 16) {
            v[k] = pair128(loadu128(p + x), loadu128(p + s + x));
            x += 16;
        }
        if constexpr (R8) {
            n8 = _mm_unpacklo_epi64(loadl(p + x), loadl(p + s + x));
            x += 8;
        }
        if constexpr (R4)
            n4 = _mm_unpacklo_epi32(_mm_cvtsi32_si128(load32(p + x)),
                                    _mm_cvtsi32_si128(load32(p + s + x)));
    }
    // The rounded average of the rows at a and b.
    void load_avg(const pixel* a, const pixel* b, int s) {
        rows2 o;
        load(a, s);
        o.load(b, s);
        for (int k = 0; k < NV; k++) v[k] = _mm256_avg_epu8(v[k], o.v[k]);
        if constexpr (R8) n8 = _mm_avg_epu8(n8, o.n8);
        if constexpr (R4) n4 = _mm_avg_epu8(n4, o.n4);
    }
};

// Adds the SAD of rows r against rows s: 64-bit partial sums, the full
// vectors into wide, the rests into narrow.
template <int W>
inline void add_sad(__m256i& wide, __m128i& narrow, const rows2<W>& s, const rows2<W>& r) {
    for (int k = 0; k < rows2<W>::NV; k++) wide = _mm256_add_epi64(wide, _mm256_sad_epu8(s.v[k], r.v[k]));
    if constexpr (rows2<W>::R8) narrow = _mm_add_epi64(narrow, _mm_sad_epu8(s.n8, r.n8));
    if constexpr (rows2<W>::R4) narrow = _mm_add_epi64(narrow, _mm_sad_epu8(s.n4, r.n4));
}

inline int sad_sum(__m256i wide, __m128i narrow) {
    __m128i s = _mm_add_epi64(_mm256_castsi256_si128(wide), _mm256_extracti128_si256(wide, 1));
    s = _mm_add_epi64(s, narrow);
    s = _mm_add_epi64(s, _mm_unpackhi_epi64(s, s));
    return _mm_cvtsi128_si32(s);
}

}  // namespace

// The source rows are loaded once for the four references; a reference
// given twice (a[i] == b[i]) averages with itself, which is the reference.
template <int W>
void kernel_sad4_avg_avx2(int* out, const pixel* src, int src_stride, const pixel* const* a,
                          const pixel* const* b, int ref_stride, tolv_packed_size size) {
    const int h = int(size & 0xFF);
    // named accumulators, as in the plain four-reference SAD
    __m256i w0 = _mm256_setzero_si256(), w1 = w0, w2 = w0, w3 = w0;
    __m128i n0 = _mm_setzero_si128(), n1 = n0, n2 = n0, n3 = n0;
    const pixel *a0 = a[0], *a1 = a[1], *a2 = a[2], *a3 = a[3];
    const pixel *b0 = b[0], *b1 = b[1], *b2 = b[2], *b3 = b[3];
    const std::ptrdiff_t step = 2 * std::ptrdiff_t(ref_stride);
    for (int y = 0; y < h; y += 2) {
        rows2<W> s, r;
        s.load(src, src_stride);
        r.load_avg(a0, b0, ref_stride);
        add_sad<W>(w0, n0, s, r);
        r.load_avg(a1, b1, ref_stride);
        add_sad<W>(w1, n1, s, r);
        r.load_avg(a2, b2, ref_stride);
        add_sad<W>(w2, n2, s, r);
        r.load_avg(a3, b3, ref_stride);
        add_sad<W>(w3, n3, s, r);
        src += 2 * std::ptrdiff_t(src_stride);
        a0 += step, a1 += step, a2 += step, a3 += step;
        b0 += step, b1 += step, b2 += step, b3 += step;
    }
    out[0] = sad_sum(w0, n0);
    out[1] = sad_sum(w1, n1);
    out[2] = sad_sum(w2, n2);
    out[3] = sad_sum(w3, n3);
}

#define TOLV_SSD_INST(w) \
    template uint64_t kernel_ssd_avx2<w>(const pixel*, int, const pixel*, int, tolv_packed_size);
TOLV_SSD_INST(4)
TOLV_SSD_INST(8)
TOLV_SSD_INST(12)
TOLV_SSD_INST(16)
TOLV_SSD_INST(24)
TOLV_SSD_INST(32)
TOLV_SSD_INST(48)
TOLV_SSD_INST(64)
#define TOLV_SAD4_AVG_INST(w)                                                                  \
    template void kernel_sad4_avg_avx2<w>(int*, const pixel*, int, const pixel* const*,        \
                                          const pixel* const*, int, tolv_packed_size);
TOLV_SAD4_AVG_INST(4)
TOLV_SAD4_AVG_INST(8)
TOLV_SAD4_AVG_INST(12)
TOLV_SAD4_AVG_INST(16)
TOLV_SAD4_AVG_INST(24)
TOLV_SAD4_AVG_INST(32)
TOLV_SAD4_AVG_INST(48)
TOLV_SAD4_AVG_INST(64)
#define TOLV_CHROMA_INST(w, k)                                                              \
    template void kernel_interp_chroma_avx2<w, k>(pixel*, int, const pixel*, int, int,     \
                                                  tolv_packed_size, int16_t*);
TOLV_CHROMA_INST(4, 0)
TOLV_CHROMA_INST(4, 1)
TOLV_CHROMA_INST(4, 2)
TOLV_CHROMA_INST(8, 0)
TOLV_CHROMA_INST(8, 1)
TOLV_CHROMA_INST(8, 2)

}  // namespace tolv_lbd

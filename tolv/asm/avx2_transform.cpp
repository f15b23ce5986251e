// AVX2 transforms, quantisation and dequantisation of the 8-bit build. They
// return exactly what the portable kernels of their table slots return:
// every pass sums in 32 bits (the sums are exact whatever their order), then
// rounds, shifts and saturates to 16 bits as the portable passes do (the
// forward passes never reach the saturation for 8-bit residuals).
//
// A pass computes out[v][h] = sum over n of A[v][n] x in[n][h] with the
// rows of `in` in 16-bit lanes: multiply-adds of interleaved row pairs
// (n, n + 1) with the broadcast matrix pair (A[v][n], A[v][n + 1]). The 2-D
// transforms alternate passes and transposes. No kernel reads a source,
// prediction or coefficient sample outside its block, and the scratch
// argument is not used: the intermediate blocks live on the stack.
#include "bitdepth.h"

#include <immintrin.h>

#include "asm/avx2.h"

namespace tolv_lbd {

extern const int8_t dct_matrix_table[32][32];
extern const int8_t dst_matrix[4][4];

namespace {

// Matrix pairs by size (log2 - 3: 8, 16, 32), forward and inverse:
// pairs[v][k] = A[v][2k] | A[v][2k + 1] << 16.
int32_t fwd_pairs8[8][4], inv_pairs8[8][4];
int32_t fwd_pairs16[16][8], inv_pairs16[16][8];
int32_t fwd_pairs32[32][16], inv_pairs32[32][16];
// 4-point constants: [kind: dct, dst][fwd, inv][4 vectors of 8 int32].
alignas(32) int32_t pairs4[2][2][4][8];

inline int32_t pair32(int a, int b) { return int32_t(uint32_t(uint16_t(a)) | uint32_t(b) << 16); }

inline __m256i loadu256(const void* p) {
    return _mm256_loadu_si256(static_cast<const __m256i*>(p));
}
inline __m128i loadu128(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
inline void storeu256(void* p, __m256i v) { _mm256_storeu_si256(static_cast<__m256i*>(p), v); }
inline void storeu128(void* p, __m128i v) { _mm_storeu_si128(static_cast<__m128i*>(p), v); }
inline int32_t load32(const void* p) {
    int32_t v;
    __builtin_memcpy(&v, p, 4);
    return v;
}
inline void store32(void* p, int32_t v) { __builtin_memcpy(p, &v, 4); }

// ---- Generic passes for N = 8, 16, 32 ----

template <int S>
inline __m256i round_shift(__m256i v) {
    return _mm256_srai_epi32(_mm256_add_epi32(v, _mm256_set1_epi32(1 << (S - 1))), S);
}

template <int N, int S>
void pass(int16_t* out, const int16_t* in, const int32_t (*pairs)[N / 2]) {
    if constexpr (N == 8) {
        __m256i p[4];
        for (int k = 0; k < 4; k++) {
            const __m128i a = loadu128(in + 16 * k), b = loadu128(in + 16 * k + 8);
            p[k] = _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_unpacklo_epi16(a, b)),
                                           _mm_unpackhi_epi16(a, b), 1);
        }
        for (int v = 0; v < 8; v += 2) {
            __m256i s0 = _mm256_setzero_si256(), s1 = s0;
            for (int k = 0; k < 4; k++) {
                s0 = _mm256_add_epi32(s0, _mm256_madd_epi16(p[k], _mm256_set1_epi32(pairs[v][k])));
                s1 = _mm256_add_epi32(s1,
                                      _mm256_madd_epi16(p[k], _mm256_set1_epi32(pairs[v + 1][k])));
            }
            const __m256i r = _mm256_packs_epi32(round_shift<S>(s0), round_shift<S>(s1));
            storeu256(out + 8 * v, _mm256_permute4x64_epi64(r, 0xD8));
        }
    } else {
        // column groups of 16; the unpack order is undone by the pack
        for (int x = 0; x < N; x += 16) {
            __m256i lo[N / 2], hi[N / 2];
            for (int k = 0; k < N / 2; k++) {
                const __m256i a = loadu256(in + 2 * k * N + x), b = loadu256(in + (2 * k + 1) * N + x);
                lo[k] = _mm256_unpacklo_epi16(a, b);
                hi[k] = _mm256_unpackhi_epi16(a, b);
            }
            for (int v = 0; v < N; v++) {
                __m256i s0 = _mm256_setzero_si256(), s1 = s0;
                for (int k = 0; k < N / 2; k++) {
                    const __m256i c = _mm256_set1_epi32(pairs[v][k]);
                    s0 = _mm256_add_epi32(s0, _mm256_madd_epi16(lo[k], c));
                    s1 = _mm256_add_epi32(s1, _mm256_madd_epi16(hi[k], c));
                }
                storeu256(out + v * N + x,
                          _mm256_packs_epi32(round_shift<S>(s0), round_shift<S>(s1)));
            }
        }
    }
}

// 8x8 block transpose of 16-bit values.
inline void transpose8(int16_t* dst, int ds, const int16_t* src, int ss) {
    __m128i a[8], t[8], u[8];
    for (int i = 0; i < 8; i++) a[i] = loadu128(src + i * ss);
    for (int i = 0; i < 4; i++) {
        t[2 * i] = _mm_unpacklo_epi16(a[2 * i], a[2 * i + 1]);
        t[2 * i + 1] = _mm_unpackhi_epi16(a[2 * i], a[2 * i + 1]);
    }
    for (int i = 0; i < 2; i++) {
        u[4 * i + 0] = _mm_unpacklo_epi32(t[4 * i], t[4 * i + 2]);
        u[4 * i + 1] = _mm_unpackhi_epi32(t[4 * i], t[4 * i + 2]);
        u[4 * i + 2] = _mm_unpacklo_epi32(t[4 * i + 1], t[4 * i + 3]);
        u[4 * i + 3] = _mm_unpackhi_epi32(t[4 * i + 1], t[4 * i + 3]);
    }
    for (int i = 0; i < 4; i++) {
        storeu128(dst + (2 * i) * ds, _mm_unpacklo_epi64(u[i], u[i + 4]));
        storeu128(dst + (2 * i + 1) * ds, _mm_unpackhi_epi64(u[i], u[i + 4]));
    }
}

template <int N>
inline void transpose(int16_t* dst, const int16_t* src) {
    for (int y = 0; y < N; y += 8)
        for (int x = 0; x < N; x += 8) transpose8(dst + x * N + y, N, src + y * N + x, N);
}

template <int N>
inline void residual(int16_t* res, const pixel* src, int ss, const pixel* pred, int ps) {
    for (int y = 0; y < N; y++, src += ss, pred += ps, res += N) {
        if constexpr (N == 8) {
            const __m128i s = _mm_cvtepu8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(src)));
            const __m128i p = _mm_cvtepu8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(pred)));
            storeu128(res, _mm_sub_epi16(s, p));
        } else {
            for (int x = 0; x < N; x += 16) {
                const __m256i s = _mm256_cvtepu8_epi16(loadu128(src + x));
                const __m256i p = _mm256_cvtepu8_epi16(loadu128(pred + x));
                storeu256(res + x, _mm256_sub_epi16(s, p));
            }
        }
    }
}

template <int N>
inline void reconstruct(pixel* dst, int ds, const pixel* pred, int ps, const int16_t* res) {
    for (int y = 0; y < N; y++, dst += ds, pred += ps, res += N) {
        if constexpr (N == 8) {
            const __m128i p = _mm_cvtepu8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(pred)));
            const __m128i v = _mm_add_epi16(p, loadu128(res));
            _mm_storel_epi64(reinterpret_cast<__m128i*>(dst), _mm_packus_epi16(v, v));
        } else {
            for (int x = 0; x < N; x += 16) {
                const __m256i v =
                    _mm256_add_epi16(_mm256_cvtepu8_epi16(loadu128(pred + x)), loadu256(res + x));
                const __m256i p = _mm256_permute4x64_epi64(_mm256_packus_epi16(v, v), 0x08);
                storeu128(dst + x, _mm256_castsi256_si128(p));
            }
        }
    }
}

// Forward: residual, transpose, pass (rows), transpose, pass (columns).
template <int N, int S1, int S2>
inline void fwd(int16_t* coeffs, const pixel* src, int ss, const pixel* pred, int ps,
                const int32_t (*pairs)[N / 2]) {
    alignas(32) int16_t a[N * N], b[N * N];
    residual<N>(a, src, ss, pred, ps);
    transpose<N>(b, a);
    pass<N, S1>(a, b, pairs);
    transpose<N>(b, a);
    pass<N, S2>(coeffs, b, pairs);
}

// Inverse: pass (columns), transpose, pass (rows), transpose, add to the prediction.
template <int N>
inline void inv(pixel* dst, int ds, const pixel* pred, int ps, const int16_t* coeffs,
                const int32_t (*pairs)[N / 2]) {
    alignas(32) int16_t a[N * N], b[N * N];
    pass<N, 7>(a, coeffs, pairs);
    transpose<N>(b, a);
    pass<N, 12>(a, b, pairs);
    transpose<N>(b, a);
    reconstruct<N>(dst, ds, pred, ps, b);
}

// ---- 4 points ----

// The pass of a 4x4 block from its row pairs: p01 holds (in[0][h], in[1][h])
// and p23 (in[2][h], in[3][h]) for h = 0..3; returns rows 0..3 of the result.
template <int S>
inline __m256i pass4(__m128i p01, __m128i p23, const int32_t (*c)[8]) {
    const __m256i a = _mm256_broadcastsi128_si256(p01), b = _mm256_broadcastsi128_si256(p23);
    const __m256i x01 = _mm256_add_epi32(_mm256_madd_epi16(a, loadu256(c[0])),
                                         _mm256_madd_epi16(b, loadu256(c[1])));
    const __m256i x23 = _mm256_add_epi32(_mm256_madd_epi16(a, loadu256(c[2])),
                                         _mm256_madd_epi16(b, loadu256(c[3])));
    const __m256i r = _mm256_packs_epi32(round_shift<S>(x01), round_shift<S>(x23));
    return _mm256_permute4x64_epi64(r, 0xD8);
}

// Row pairs of the transpose of a 4x4 block whose rows are the 16 values of
// v: (v[h][0], v[h][1]) and (v[h][2], v[h][3]), adjacent within its rows.
inline void pairs_of_transpose(__m256i v, __m128i* p01, __m128i* p23) {
    const __m128 a = _mm_castsi128_ps(_mm256_castsi256_si128(v));
    const __m128 b = _mm_castsi128_ps(_mm256_extracti128_si256(v, 1));
    *p01 = _mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
    *p23 = _mm_castps_si128(_mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
}

// Row pairs of a 4x4 block itself.
inline void pairs_of_rows(__m256i v, __m128i* p01, __m128i* p23) {
    const __m128i a = _mm256_castsi256_si128(v), b = _mm256_extracti128_si256(v, 1);
    *p01 = _mm_unpacklo_epi16(a, _mm_srli_si128(a, 8));
    *p23 = _mm_unpacklo_epi16(b, _mm_srli_si128(b, 8));
}

inline __m128i rows4x2(const pixel* p, int s) {
    return _mm_cvtepu8_epi16(_mm_unpacklo_epi32(_mm_cvtsi32_si128(load32(p)),
                                                _mm_cvtsi32_si128(load32(p + s))));
}

inline void fwd4(int16_t* coeffs, const pixel* src, int ss, const pixel* pred, int ps,
                 const int32_t (*c)[8]) {
    const __m128i r01 = _mm_sub_epi16(rows4x2(src, ss), rows4x2(pred, ps));
    const __m128i r23 = _mm_sub_epi16(rows4x2(src + 2 * ss, ss), rows4x2(pred + 2 * ps, ps));
    __m128i p01, p23;
    pairs_of_transpose(_mm256_inserti128_si256(_mm256_castsi128_si256(r01), r23, 1), &p01, &p23);
    const __m256i t = pass4<1>(p01, p23, c);  // the transpose of the first-pass block
    pairs_of_transpose(t, &p01, &p23);
    storeu256(coeffs, pass4<8>(p01, p23, c));
}

inline void inv4(pixel* dst, int ds, const pixel* pred, int ps, const int16_t* coeffs,
                 const int32_t (*c)[8]) {
    __m128i p01, p23;
    pairs_of_rows(loadu256(coeffs), &p01, &p23);
    const __m256i x = pass4<7>(p01, p23, c);  // the transpose of the first-pass block
    pairs_of_transpose(x, &p01, &p23);
    const __m256i y = pass4<12>(p01, p23, c);  // the transpose of the residual
    // transpose back: rows 0,1 and 2,3 of the residual
    const __m128i a = _mm256_castsi256_si128(y), b = _mm256_extracti128_si256(y, 1);
    const __m128i t0 = _mm_unpacklo_epi16(a, b), t1 = _mm_unpackhi_epi16(a, b);
    const __m128i res01 = _mm_unpacklo_epi16(t0, t1), res23 = _mm_unpackhi_epi16(t0, t1);
    const __m128i v01 = _mm_add_epi16(rows4x2(pred, ps), res01);
    const __m128i v23 = _mm_add_epi16(rows4x2(pred + 2 * ps, ps), res23);
    const __m128i o = _mm_packus_epi16(v01, v23);
    store32(dst, _mm_cvtsi128_si32(o));
    store32(dst + ds, _mm_extract_epi32(o, 1));
    store32(dst + 2 * ds, _mm_extract_epi32(o, 2));
    store32(dst + 3 * ds, _mm_extract_epi32(o, 3));
}

template <int N>
void fill_pairs(int32_t (*fwd_p)[N / 2], int32_t (*inv_p)[N / 2]) {
    for (int v = 0; v < N; v++)
        for (int k = 0; k < N / 2; k++) {
            const int8_t* r = dct_matrix_table[v * (32 / N)];
            fwd_p[v][k] = pair32(r[2 * k], r[2 * k + 1]);
            inv_p[v][k] = pair32(dct_matrix_table[2 * k * (32 / N)][v],
                                 dct_matrix_table[(2 * k + 1) * (32 / N)][v]);
        }
}

// c[0] = (A[0][0], A[0][1]) x 4 | (A[1][0], A[1][1]) x 4, c[1] the same of
// columns 2, 3; c[2], c[3] those of rows 2 and 3.
void fill_pairs4(int32_t (*c)[8], const int (&a)[4][4]) {
    for (int i = 0; i < 4; i++) {
        const int row = 2 * (i >> 1), col = 2 * (i & 1);
        for (int l = 0; l < 8; l++) {
            const int r = row + (l >> 2);
            c[i][l] = pair32(a[r][col], a[r][col + 1]);
        }
    }
}

}  // namespace

void kernel_transform_tables_avx2(void) {
    fill_pairs<8>(fwd_pairs8, inv_pairs8);
    fill_pairs<16>(fwd_pairs16, inv_pairs16);
    fill_pairs<32>(fwd_pairs32, inv_pairs32);
    int m[4][4], mt[4][4], d[4][4], dt[4][4];
    for (int i = 0; i < 4; i++)
        for (int j = 0; j < 4; j++) {
            m[i][j] = dct_matrix_table[8 * i][j];
            mt[j][i] = m[i][j];
            d[i][j] = dst_matrix[i][j];
            dt[j][i] = d[i][j];
        }
    fill_pairs4(pairs4[0][0], m);
    fill_pairs4(pairs4[0][1], mt);
    fill_pairs4(pairs4[1][0], d);
    fill_pairs4(pairs4[1][1], dt);
}

void kernel_fwd_dct4_avx2(int16_t* coeffs, const pixel* src, int src_stride, const pixel* pred,
                          int pred_stride, int16_t*) {
    fwd4(coeffs, src, src_stride, pred, pred_stride, pairs4[0][0]);
}
void kernel_fwd_dst4_avx2(int16_t* coeffs, const pixel* src, int src_stride, const pixel* pred,
                          int pred_stride, int16_t*) {
    fwd4(coeffs, src, src_stride, pred, pred_stride, pairs4[1][0]);
}
void kernel_fwd_dct8_avx2(int16_t* coeffs, const pixel* src, int src_stride, const pixel* pred,
                          int pred_stride, int16_t*) {
    fwd<8, 2, 9>(coeffs, src, src_stride, pred, pred_stride, fwd_pairs8);
}
void kernel_fwd_dct16_avx2(int16_t* coeffs, const pixel* src, int src_stride, const pixel* pred,
                           int pred_stride, int16_t*) {
    fwd<16, 3, 10>(coeffs, src, src_stride, pred, pred_stride, fwd_pairs16);
}
void kernel_fwd_dct32_avx2(int16_t* coeffs, const pixel* src, int src_stride, const pixel* pred,
                           int pred_stride, int16_t*) {
    fwd<32, 4, 11>(coeffs, src, src_stride, pred, pred_stride, fwd_pairs32);
}

void kernel_inv_dct4_avx2(pixel* dst, int dst_stride, const pixel* pred, int pred_stride,
                          const int16_t* coeffs, int16_t*) {
    inv4(dst, dst_stride, pred, pred_stride, coeffs, pairs4[0][1]);
}
void kernel_inv_dst4_avx2(pixel* dst, int dst_stride, const pixel* pred, int pred_stride,
                          const int16_t* coeffs, int16_t*) {
    inv4(dst, dst_stride, pred, pred_stride, coeffs, pairs4[1][1]);
}
void kernel_inv_dct8_avx2(pixel* dst, int dst_stride, const pixel* pred, int pred_stride,
                          const int16_t* coeffs, int16_t*) {
    inv<8>(dst, dst_stride, pred, pred_stride, coeffs, inv_pairs8);
}
void kernel_inv_dct16_avx2(pixel* dst, int dst_stride, const pixel* pred, int pred_stride,
                           const int16_t* coeffs, int16_t*) {
    inv<16>(dst, dst_stride, pred, pred_stride, coeffs, inv_pairs16);
}
void kernel_inv_dct32_avx2(pixel* dst, int dst_stride, const pixel* pred, int pred_stride,
                           const int16_t* coeffs, int16_t*) {
    inv<32>(dst, dst_stride, pred, pred_stride, coeffs, inv_pairs32);
}

// ---- Quantisation ----

namespace {

inline int quant16_exact(int16_t* levels, const int16_t* coeffs, __m256i m, __m256i a,
                         __m128i sh, __m256i* any) {
    const __m256i c = loadu256(coeffs);
    const __m256i mag = _mm256_abs_epi16(c);  // -32768 gives 0x8000, read as 32768 below
    const __m256i cap = _mm256_set1_epi32(32767);
    __m256i lo = _mm256_cvtepu16_epi32(_mm256_castsi256_si128(mag));
    __m256i hi = _mm256_cvtepu16_epi32(_mm256_extracti128_si256(mag, 1));
    lo = _mm256_min_epu32(_mm256_srl_epi32(_mm256_add_epi32(_mm256_mullo_epi32(lo, m), a), sh), cap);
    hi = _mm256_min_epu32(_mm256_srl_epi32(_mm256_add_epi32(_mm256_mullo_epi32(hi, m), a), sh), cap);
    const __m256i v = _mm256_sign_epi16(_mm256_permute4x64_epi64(_mm256_packs_epi32(lo, hi), 0xD8), c);
    storeu256(levels, v);
    *any = _mm256_or_si256(*any, v);
    return 0;
}

}  // namespace

int kernel_quant4_avx2(int16_t* levels, const int16_t* coeffs, int, int mult, int add,
                       int shift) {
    __m256i any = _mm256_setzero_si256();
    quant16_exact(levels, coeffs, _mm256_set1_epi32(mult), _mm256_set1_epi32(add),
                  _mm_cvtsi32_si128(shift), &any);
    return !_mm256_testz_si256(any, any);
}

int kernel_quant_avx2(int16_t* levels, const int16_t* coeffs, int size, int mult, int add,
                      int shift) {
    const int e = shift - 12;
    const __m256i k = _mm256_set1_epi16(int16_t(1 << e));
    const __m256i ma = _mm256_set1_epi32(pair32(mult, add >> e));
    const __m128i sh = _mm_cvtsi32_si128(shift);
    __m256i any = _mm256_setzero_si256();
    for (int i = 0, n = size * size; i < n; i += 16) {
        const __m256i c = loadu256(coeffs + i);
        const __m256i mag = _mm256_abs_epi16(c);
        const __m256i lo = _mm256_sra_epi32(_mm256_madd_epi16(_mm256_unpacklo_epi16(mag, k), ma), sh);
        const __m256i hi = _mm256_sra_epi32(_mm256_madd_epi16(_mm256_unpackhi_epi16(mag, k), ma), sh);
        const __m256i v = _mm256_sign_epi16(_mm256_packs_epi32(lo, hi), c);
        storeu256(levels + i, v);
        any = _mm256_or_si256(any, v);
    }
    return !_mm256_testz_si256(any, any);
}

namespace {

inline void dequant16(int16_t* coeffs, const int16_t* levels, __m256i ma, __m128i sh) {
    const __m256i l = loadu256(levels), one = _mm256_set1_epi16(1);
    const __m256i lo = _mm256_sra_epi32(_mm256_madd_epi16(_mm256_unpacklo_epi16(l, one), ma), sh);
    const __m256i hi = _mm256_sra_epi32(_mm256_madd_epi16(_mm256_unpackhi_epi16(l, one), ma), sh);
    storeu256(coeffs, _mm256_packs_epi32(lo, hi));
}

}  // namespace

void kernel_dequant4_avx2(int16_t* coeffs, const int16_t* levels, int, int mult, int add,
                          int shift) {
    dequant16(coeffs, levels, _mm256_set1_epi32(pair32(mult, add)), _mm_cvtsi32_si128(shift));
}

void kernel_dequant_avx2(int16_t* coeffs, const int16_t* levels, int size, int mult, int add,
                         int shift) {
    const __m256i ma = _mm256_set1_epi32(pair32(mult, add));
    const __m128i sh = _mm_cvtsi32_si128(shift);
    for (int i = 0, n = size * size; i < n; i += 16) dequant16(coeffs + i, levels + i, ma, sh);
}

}  // namespace tolv_lbd

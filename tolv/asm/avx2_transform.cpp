// AVX2 transforms, quantisation and dequantisation of the 8-bit build. They
// return exactly what the portable kernels of their table slots return:
// every pass sums in 32 bits (the sums are exact whatever their order), then
// rounds, shifts and saturates to 16 bits as the portable passes do (the
// forward passes never reach the saturation for 8-bit residuals).
//
// The 8-, 16- and 32-point passes work on the columns of a block, rows of
// 16-bit samples in the lanes, 16 columns at a time (8 for 8 points), and
// split the matrix into its even and odd rows (a partial butterfly):
//  - forward, on residuals (9 bits): the sums x[k] + x[N-1-k] and differences
//    x[k] - x[N-1-k] of every level fit 16 bits, so the odd rows of each level
//    are multiply-adds of interleaved pairs of differences with the matrix pairs;
//  - forward, on the first pass's output (16 bits): the first level multiplies
//    the pairs (x[k], x[N-1-k]) by (A[v][k], -A[v][k]) for the odd rows and by
//    (1, 1) for the 32-bit sums, whose levels then multiply in 32 bits; when
//    all values lie in [-16384, 16383] (the transpose between the passes
//    checks) the first level's sums and differences fit 16 bits and it works
//    as on residuals;
//  - inverse: the odd coefficient rows are multiply-added in pairs into the
//    odd half O[k], the even rows make the half-size inverse E[k], and the
//    outputs are E[k] + O[k] and E[k] - O[k] (in 32 bits), the rounding
//    constant entering once at the innermost level. For 16 and 32 points the
//    passes leave out the coefficient rows and columns past the last quarter
//    or half of the block that holds a nonzero coefficient.
// All sums stay below 2^28 in magnitude. The 2-D transforms alternate passes
// and transposes; the residual is transposed as it is formed and the
// inverse's last transpose feeds the reconstruction. The 4-point transforms
// keep their block in one register (see pass4_rows). No kernel reads a
// source, prediction or coefficient sample outside its block, and the scratch
// argument is not used: the intermediate blocks live on the stack.
#include "bitdepth.h"

#include <immintrin.h>

#include <cstddef>

#include "asm/avx2.h"

namespace tolv_lbd {

extern const int8_t dct_matrix_table[32][32];
extern const int8_t dst_matrix[4][4];

namespace {

// Broadcast constant vectors of the passes, M the size of the level.
struct transform_constants {
    // forward, 16-bit level: odd rows on (o[2m], o[2m + 1]): (A[2j + 1][2m], A[2j + 1][2m + 1])
    __m256i f32[16][8], f16[8][4], f8[4][2], f4[2][1];
    __m256i f2[2];  // (64, 64), (64, -64)
    // forward, first level of the 32-bit pass on (x[k], x[M - 1 - k]): (A[2j + 1][k], -A[2j + 1][k])
    __m256i p32[16][16], p16[8][8], p8[4][4];
    __m256i ones;  // (1, 1): the sums x[k] + x[M - 1 - k]
    // forward, 32-bit levels: A[2j + 1][k]
    __m256i m16[8][8], m8[4][4], m4[2][2];
    // inverse: odd coefficient rows on (c[4m + 1], c[4m + 3]): (A[4m + 1][k], A[4m + 3][k])
    __m256i i32[16][8], i16[8][4], i8[4][2], i4[2][1];
    __m256i rnd[13];  // 1 << (s - 1) for the shifts s (loaded, not built, by the passes)
};
transform_constants tc;

inline int32_t pair32(int a, int b) { return int32_t(uint32_t(uint16_t(a)) | uint32_t(b) << 16); }

// Element (v, k) of the M-point matrix.
inline int mat(int m, int v, int k) { return dct_matrix_table[v * (32 / m)][k]; }

template <int M> inline const __m256i* fwd16_odd() {
    if constexpr (M == 32) return tc.f32[0];
    else if constexpr (M == 16) return tc.f16[0];
    else if constexpr (M == 8) return tc.f8[0];
    else return tc.f4[0];
}
template <int M> inline const __m256i* fwd32_first() {
    if constexpr (M == 32) return tc.p32[0];
    else if constexpr (M == 16) return tc.p16[0];
    else return tc.p8[0];
}
template <int M> inline const __m256i* fwd32_odd() {
    if constexpr (M == 16) return tc.m16[0];
    else if constexpr (M == 8) return tc.m8[0];
    else return tc.m4[0];
}
template <int M> inline const __m256i* inv_odd() {
    if constexpr (M == 32) return tc.i32[0];
    else if constexpr (M == 16) return tc.i16[0];
    else if constexpr (M == 8) return tc.i8[0];
    else return tc.i4[0];
}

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

// ---- Rows of 16-bit samples: 16 columns in a __m256i, 8 in a __m128i ----
// A row type V has H = 2 or 1 vectors of 32-bit lanes per row.

template <class V> constexpr int halves = sizeof(V) / 16;
// The row of an N-point block.
template <int N> struct square_row_of { using type = __m256i; };
template <> struct square_row_of<8> { using type = __m128i; };
template <int N> using square_row = typename square_row_of<N>::type;

inline __m256i load_row(const int16_t* p, __m256i) { return loadu256(p); }
inline __m128i load_row(const int16_t* p, __m128i) { return loadu128(p); }
inline void store_row(int16_t* p, __m256i v) { storeu256(p, v); }
inline void store_row(int16_t* p, __m128i v) { storeu128(p, v); }
inline __m256i add16(__m256i a, __m256i b) { return _mm256_add_epi16(a, b); }
inline __m128i add16(__m128i a, __m128i b) { return _mm_add_epi16(a, b); }
inline __m256i sub16(__m256i a, __m256i b) { return _mm256_sub_epi16(a, b); }
inline __m128i sub16(__m128i a, __m128i b) { return _mm_sub_epi16(a, b); }

// The interleaved pairs (a[i], b[i]) of two rows in 32-bit lanes; store_row
// undoes their column order.
inline void make_pairs(__m256i a, __m256i b, __m256i* p) {
    p[0] = _mm256_unpacklo_epi16(a, b);
    p[1] = _mm256_unpackhi_epi16(a, b);
}
inline void make_pairs(__m128i a, __m128i b, __m256i* p) {
    p[0] = _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_unpacklo_epi16(a, b)),
                                   _mm_unpackhi_epi16(a, b), 1);
}

// Saturates the 32-bit sums s[0 .. H - 1] of a row to 16 bits and stores them.
template <int H>
inline void store_sums(int16_t* dst, const __m256i* s) {
    if constexpr (H == 2) {
        storeu256(dst, _mm256_packs_epi32(s[0], s[1]));
    } else {
        const __m256i r = _mm256_packs_epi32(s[0], s[0]);
        storeu128(dst, _mm256_castsi256_si128(_mm256_permute4x64_epi64(r, 0x08)));
    }
}

template <int S>
inline __m256i round_shift(__m256i v) {
    return _mm256_srai_epi32(_mm256_add_epi32(v, tc.rnd[S]), S);
}

template <int H, int S>
inline void store_rounded(int16_t* dst, __m256i* s) {
    for (int h = 0; h < H; h++) s[h] = round_shift<S>(s[h]);
    store_sums<H>(dst, s);
}

// The same of two rows (one pack for both of 8 columns).
template <int H>
inline void store_sums2(int16_t* a, int16_t* b, const __m256i* sa, const __m256i* sb) {
    if constexpr (H == 2) {
        store_sums<2>(a, sa);
        store_sums<2>(b, sb);
    } else {
        const __m256i r = _mm256_permute4x64_epi64(_mm256_packs_epi32(sa[0], sb[0]), 0xD8);
        storeu128(a, _mm256_castsi256_si128(r));
        storeu128(b, _mm256_extracti128_si256(r, 1));
    }
}

template <int H, int S>
inline void store_rounded2(int16_t* a, int16_t* b, __m256i* sa, __m256i* sb) {
    if constexpr (H == 2) {
        store_rounded<2, S>(a, sa);
        store_rounded<2, S>(b, sb);
        return;
    }
    for (int h = 0; h < H; h++) {
        sa[h] = round_shift<S>(sa[h]);
        sb[h] = round_shift<S>(sb[h]);
    }
    store_sums2<H>(a, b, sa, sb);
}

// Rows 2 j + 1 of out (row stride os) for j = j0 .. j0 + J - 1 from s[j - j0].
template <int H, int S, int J>
inline void store_odd_rows(int16_t* out, ptrdiff_t os, int j0, __m256i (*s)[H]) {
    static_assert(J % 2 == 0);
    for (int j = 0; j < J; j += 2)
        store_rounded2<H, S>(out + (2 * (j0 + j) + 1) * os, out + (2 * (j0 + j) + 3) * os, s[j], s[j + 1]);
}

// Block products: acc[j][h] = sum over k < K of mul(x[k][h], c[j * CS + k])
// for j < J, the accumulators in registers while the rows x stream past.
struct madd_op {
    __m256i operator()(__m256i a, __m256i b) const { return _mm256_madd_epi16(a, b); }
};
struct mullo_op {
    __m256i operator()(__m256i a, __m256i b) const { return _mm256_mullo_epi32(a, b); }
};

// Output blocks of this many rows keep the accumulators and a row in registers.
template <int H, int M> constexpr int block_rows = M < 8 / H ? M : 8 / H;

// An empty statement that needs v in a register: keeps the compiler from
// regrouping the sums of a product (which would need all terms at once).
inline void keep_in_register(__m256i& v) { asm("" : "+x"(v)); }

template <int J, int K, int H, class Op, int CS = K>
inline void block_product(__m256i (*acc)[H], const __m256i (*x)[H], const __m256i* c, Op mul) {
#pragma GCC unroll 8
    for (int j = 0; j < J; j++)
#pragma GCC unroll 2
        for (int h = 0; h < H; h++) acc[j][h] = mul(x[0][h], c[j * CS]);
#pragma GCC unroll 16
    for (int k = 1; k < K; k++) {
        __m256i r[H];
#pragma GCC unroll 2
        for (int h = 0; h < H; h++) {
            r[h] = x[k][h];
            keep_in_register(r[h]);
        }
#pragma GCC unroll 8
        for (int j = 0; j < J; j++)
#pragma GCC unroll 2
            for (int h = 0; h < H; h++) {
                acc[j][h] = _mm256_add_epi32(acc[j][h], mul(r[h], c[j * CS + k]));
                keep_in_register(acc[j][h]);
            }
    }
}

// ---- Forward passes ----

// Output rows 0, os, 2 os, .. of the M-point transform of 16-bit rows x whose
// level sums fit 16 bits.
// The first level of the M-point transform of 16-bit rows x whose sums and
// differences x[k] +- x[M - 1 - k] fit 16 bits: writes the odd output rows
// os, 3 os, .. and returns the sums in e.
template <class V, int M, int S, class Rows>
inline void narrow_level(int16_t* out, ptrdiff_t os, Rows x, V* e) {
    constexpr int H = halves<V>;
    V o[M / 2];
    for (int k = 0; k < M / 2; k++) {
        const V a = x(k), b = x(M - 1 - k);
        e[k] = add16(a, b);
        o[k] = sub16(a, b);
    }
    __m256i p[M / 4][H];
    for (int m = 0; m < M / 4; m++) make_pairs(o[2 * m], o[2 * m + 1], p[m]);
    constexpr int J = block_rows<H, M / 2>;
    for (int j0 = 0; j0 < M / 2; j0 += J) {
        __m256i s[J][H];
        block_product<J, M / 4, H>(s, p, fwd16_odd<M>() + j0 * (M / 4), madd_op());
        store_odd_rows<H, S, J>(out, os, j0, s);
    }
}

// Output rows 0, os, 2 os, .. of the M-point transform of 16-bit rows x whose
// level sums all fit 16 bits.
template <class V, int M, int S, class Rows>
inline void fdct_narrow(int16_t* out, ptrdiff_t os, Rows x) {
    constexpr int H = halves<V>;
    if constexpr (M == 2) {
        __m256i p[H], s[2][H];
        make_pairs(x(0), x(1), p);
        for (int v = 0; v < 2; v++)
            for (int h = 0; h < H; h++) s[v][h] = _mm256_madd_epi16(p[h], tc.f2[v]);
        store_rounded2<H, S>(out, out + os, s[0], s[1]);
    } else {
        V e[M / 2];
        narrow_level<V, M, S>(out, os, x, e);
        fdct_narrow<V, M / 2, S>(out, 2 * os, [&e](int k) { return e[k]; });
    }
}

// The same of 32-bit rows x[k][h].
template <int H, int M, int S>
inline void fdct_wide(int16_t* out, ptrdiff_t os, const __m256i (*x)[H]) {
    if constexpr (M == 2) {
        __m256i s[H], d[H];
        for (int h = 0; h < H; h++) {
            s[h] = _mm256_slli_epi32(_mm256_add_epi32(x[0][h], x[1][h]), 6);
            d[h] = _mm256_slli_epi32(_mm256_sub_epi32(x[0][h], x[1][h]), 6);
        }
        store_rounded2<H, S>(out, out + os, s, d);
    } else {
        __m256i e[M / 2][H], o[M / 2][H];
        for (int k = 0; k < M / 2; k++)
            for (int h = 0; h < H; h++) {
                e[k][h] = _mm256_add_epi32(x[k][h], x[M - 1 - k][h]);
                o[k][h] = _mm256_sub_epi32(x[k][h], x[M - 1 - k][h]);
            }
        constexpr int J = block_rows<H, M / 2>;
        for (int j0 = 0; j0 < M / 2; j0 += J) {
            __m256i s[J][H];
            block_product<J, M / 2, H>(s, o, fwd32_odd<M>() + j0 * (M / 2), mullo_op());
            store_odd_rows<H, S, J>(out, os, j0, s);
        }
        fdct_wide<H, M / 2, S>(out, 2 * os, e);
    }
}

// The same of any 16-bit rows x: the first level multiplies the pairs
// (x[k], x[M - 1 - k]), the others work in 32 bits.
template <class V, int M, int S, class Rows>
inline void fdct_any(int16_t* out, ptrdiff_t os, Rows x) {
    constexpr int H = halves<V>;
    __m256i p[M / 2][H];
    for (int k = 0; k < M / 2; k++) make_pairs(x(k), x(M - 1 - k), p[k]);
    constexpr int J = block_rows<H, M / 2>;
    for (int j0 = 0; j0 < M / 2; j0 += J) {
        __m256i s[J][H];
        block_product<J, M / 2, H>(s, p, fwd32_first<M>() + j0 * (M / 2), madd_op());
        store_odd_rows<H, S, J>(out, os, j0, s);
    }
    __m256i e[M / 2][H];
    for (int k = 0; k < M / 2; k++)
        for (int h = 0; h < H; h++) e[k][h] = _mm256_madd_epi16(p[k][h], tc.ones);
    fdct_wide<H, M / 2, S>(out, 2 * os, e);
}

// First pass: in holds N rows of N residual columns (9 bits).
template <class V, int N, int S>
void fwd_pass_narrow(int16_t* out, const int16_t* in) {
    constexpr int W = 8 * halves<V>;
    for (int x = 0; x < N; x += W)
        fdct_narrow<V, N, S>(out + x, N, [in, x](int n) { return load_row(in + n * N + x, V()); });
}

// Second pass: in holds N rows of N columns of 16-bit values; `small` that
// they all lie in [-16384, 16383], when the first level's sums and
// differences fit 16 bits.
template <class V, int N, int S>
void fwd_pass_wide(int16_t* out, const int16_t* in, bool small) {
    constexpr int W = 8 * halves<V>;
    for (int x = 0; x < N; x += W) {
        const auto rows = [in, x](int n) { return load_row(in + n * N + x, V()); };
        if (N > 8 && small) {
            V e[N / 2];
            narrow_level<V, N, S>(out + x, N, rows, e);
            fdct_any<V, N / 2, S>(out + x, 2 * N, [&e](int k) { return e[k]; });
        } else {
            fdct_any<V, N, S>(out + x, N, rows);
        }
    }
}

// ---- Inverse passes ----
// Of the M coefficient rows of a level only the first R may be nonzero: the
// products of the others are left out and they are not read.

// Row r of a level (rows at c + r * cs), zero from row R.
template <class V, int R>
inline V coeff_row(const int16_t* c, ptrdiff_t cs, int r) {
    return r < R ? load_row(c + r * cs, V()) : V();
}

// The odd half O[k] of the M-point inverse from rows 1, 3, .., combined with
// the even half e: sink(k, e[k] + O[k], e[k] - O[k]) for k < M / 2, the
// values of outputs k and M - 1 - k.
template <class V, int M, int R, class Sink>
inline void idct_odd(const int16_t* c, ptrdiff_t cs, const __m256i (*e)[halves<V>], Sink sink) {
    constexpr int H = halves<V>;
    constexpr int K = R < 2 ? 0 : (R + 2) / 4;  // the pairs (4m + 1, 4m + 3) with a row below R
    if constexpr (K == 0) {
        for (int k = 0; k < M / 2; k++) sink(k, e[k], e[k]);
    } else {
        __m256i p[K][H];
        for (int m = 0; m < K; m++)
            make_pairs(coeff_row<V, R>(c, cs, 4 * m + 1), coeff_row<V, R>(c, cs, 4 * m + 3), p[m]);
        constexpr int J = block_rows<H, M / 2>;
        for (int k0 = 0; k0 < M / 2; k0 += J) {
            __m256i o[J][H];
            block_product<J, K, H, madd_op, M / 4>(o, p, inv_odd<M>() + k0 * (M / 4), madd_op());
            for (int k = k0; k < k0 + J; k++) {
                __m256i s[H], d[H];
                for (int h = 0; h < H; h++) {
                    s[h] = _mm256_add_epi32(e[k][h], o[k - k0][h]);
                    d[h] = _mm256_sub_epi32(e[k][h], o[k - k0][h]);
                }
                sink(k, s, d);
            }
        }
    }
}

// x[k][h] = sum over v of A[v][k] c[v * cs] (+ the rounding constant), the
// M-point inverse of coefficient rows.
template <class V, int M, int R>
inline void idct_half(__m256i (*x)[halves<V>], const int16_t* c, ptrdiff_t cs, __m256i rnd) {
    constexpr int H = halves<V>;
    if constexpr (M == 2) {
        __m256i p[H];
        make_pairs(coeff_row<V, R>(c, cs, 0), coeff_row<V, R>(c, cs, 1), p);
        for (int h = 0; h < H; h++) {
            x[0][h] = _mm256_add_epi32(_mm256_madd_epi16(p[h], tc.f2[0]), rnd);
            x[1][h] = _mm256_add_epi32(_mm256_madd_epi16(p[h], tc.f2[1]), rnd);
        }
    } else {
        __m256i e[M / 2][H];
        idct_half<V, M / 2, (R + 1) / 2>(e, c, 2 * cs, rnd);
        idct_odd<V, M, R>(c, cs, e, [x](int k, const __m256i* s, const __m256i* d) {
            for (int h = 0; h < halves<V>; h++) {
                x[k][h] = s[h];
                x[M - 1 - k][h] = d[h];
            }
        });
    }
}

// out[n][h] = sat16((sum over v of A[v][n] in[v][h] + rnd) >> S) for the
// first G groups of columns, R rows of `in` possibly nonzero.
template <int N, int S, int R, int G>
void inv_pass(int16_t* out, const int16_t* in) {
    using V = square_row<N>;
    constexpr int H = N == 8 ? 1 : 2, W = 8 * H;
    const __m256i rnd = tc.rnd[S];
    for (int x = 0; x < G * W; x += W) {
        __m256i e[N / 2][H];
        idct_half<V, N / 2, (R + 1) / 2>(e, in + x, 2 * N, rnd);
        int16_t* o = out + x;
        idct_odd<V, N, R>(in + x, N, e, [o](int k, const __m256i* s, const __m256i* d) {
            constexpr int L = N == 8 ? 1 : 2;
            __m256i a[L], b[L];
            for (int h = 0; h < L; h++) {
                a[h] = _mm256_srai_epi32(s[h], S);
                b[h] = _mm256_srai_epi32(d[h], S);
            }
            store_sums2<L>(o + k * N, o + (N - 1 - k) * N, a, b);
        });
    }
}

using pass_fn = void (*)(int16_t* out, const int16_t* in);

// Bands of rows or columns: 0 the first quarter, 1 the first half, 2 all.
constexpr int band_size(int n, int band) { return n >> (2 - band); }
template <int N> constexpr int col_groups(int band) {
    return band_size(N, band) > 16 ? 2 : 1;  // groups of 16 columns
}

// The first passes by row band and column band (the columns of the column
// band's groups computed), the second passes by the column band of the
// coefficients, which are the rows of their input.
template <int N>
constexpr pass_fn inv_first[3][3] = {
    {inv_pass<N, 7, N / 4, col_groups<N>(0)>, inv_pass<N, 7, N / 4, col_groups<N>(1)>,
     inv_pass<N, 7, N / 4, col_groups<N>(2)>},
    {inv_pass<N, 7, N / 2, col_groups<N>(0)>, inv_pass<N, 7, N / 2, col_groups<N>(1)>,
     inv_pass<N, 7, N / 2, col_groups<N>(2)>},
    {inv_pass<N, 7, N, col_groups<N>(0)>, inv_pass<N, 7, N, col_groups<N>(1)>,
     inv_pass<N, 7, N, col_groups<N>(2)>}};
template <int N>
constexpr pass_fn inv_second[3] = {inv_pass<N, 12, N / 4, N / 16>, inv_pass<N, 12, N / 2, N / 16>,
                                   inv_pass<N, 12, N, N / 16>};

// The bands of the rows and of the columns that hold the nonzero
// coefficients (16 or 32 points).
template <int N>
inline void coeff_bands(const int16_t* c, int* row_band, int* col_band) {
    constexpr int P = N / 16;  // 16-value chunks of a row
    __m256i band[3][P];
    for (int b = 0; b < 3; b++)
        for (int q = 0; q < P; q++) band[b][q] = _mm256_setzero_si256();
#pragma GCC unroll 64
    for (int i = 0; i < N * N / 16; i++) {
        const int row = i * 16 / N, b = row < N / 4 ? 0 : row < N / 2 ? 1 : 2;
        band[b][i % P] = _mm256_or_si256(band[b][i % P], loadu256(c + 16 * i));
    }
    __m256i all[P], upper = band[2][0], middle = band[1][0];
    for (int q = 0; q < P; q++) all[q] = _mm256_or_si256(_mm256_or_si256(band[0][q], band[1][q]), band[2][q]);
    if constexpr (P == 2) {
        upper = _mm256_or_si256(upper, band[2][1]);
        middle = _mm256_or_si256(middle, band[1][1]);
    }
    *row_band = !_mm256_testz_si256(upper, upper) ? 2 : !_mm256_testz_si256(middle, middle) ? 1 : 0;
    // lanes of the columns from N / 2 and from N / 4 (of the first chunk)
    __m256i half, quarter;
    if constexpr (N == 16) {
        half = _mm256_setr_epi16(0, 0, 0, 0, 0, 0, 0, 0, -1, -1, -1, -1, -1, -1, -1, -1);
        quarter = _mm256_setr_epi16(0, 0, 0, 0, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    } else {
        half = _mm256_setzero_si256();
        quarter = _mm256_setr_epi16(0, 0, 0, 0, 0, 0, 0, 0, -1, -1, -1, -1, -1, -1, -1, -1);
    }
    const bool beyond_half = N == 32 ? !_mm256_testz_si256(all[P - 1], all[P - 1])
                                     : !_mm256_testz_si256(all[0], half);
    *col_band = beyond_half ? 2 : !_mm256_testz_si256(all[0], quarter) ? 1 : 0;
}

// ---- Transposes ----

inline __m256i unpacklo(__m256i a, __m256i b, int w) {
    return w == 16 ? _mm256_unpacklo_epi16(a, b) : w == 32 ? _mm256_unpacklo_epi32(a, b) : _mm256_unpacklo_epi64(a, b);
}
inline __m256i unpackhi(__m256i a, __m256i b, int w) {
    return w == 16 ? _mm256_unpackhi_epi16(a, b) : w == 32 ? _mm256_unpackhi_epi32(a, b) : _mm256_unpackhi_epi64(a, b);
}
inline __m128i unpacklo(__m128i a, __m128i b, int w) {
    return w == 16 ? _mm_unpacklo_epi16(a, b) : w == 32 ? _mm_unpacklo_epi32(a, b) : _mm_unpacklo_epi64(a, b);
}
inline __m128i unpackhi(__m128i a, __m128i b, int w) {
    return w == 16 ? _mm_unpackhi_epi16(a, b) : w == 32 ? _mm_unpackhi_epi32(a, b) : _mm_unpackhi_epi64(a, b);
}

// Transposes the 8x8 blocks of 16-bit values in each 128-bit lane of a[0..7].
template <class V>
inline void transpose8_lanes(V* a) {
    V t[8], u[8];
    for (int i = 0; i < 4; i++) {
        t[2 * i] = unpacklo(a[2 * i], a[2 * i + 1], 16);
        t[2 * i + 1] = unpackhi(a[2 * i], a[2 * i + 1], 16);
    }
    for (int i = 0; i < 2; i++) {
        u[4 * i + 0] = unpacklo(t[4 * i], t[4 * i + 2], 32);
        u[4 * i + 1] = unpackhi(t[4 * i], t[4 * i + 2], 32);
        u[4 * i + 2] = unpacklo(t[4 * i + 1], t[4 * i + 3], 32);
        u[4 * i + 3] = unpackhi(t[4 * i + 1], t[4 * i + 3], 32);
    }
    for (int i = 0; i < 4; i++) {
        a[2 * i] = unpacklo(u[i], u[i + 4], 64);
        a[2 * i + 1] = unpackhi(u[i], u[i + 4], 64);
    }
}

// Transposes the 16x16 block of rows a[0..15].
inline void transpose16(__m256i* a) {
    transpose8_lanes(a);
    transpose8_lanes(a + 8);
    for (int i = 0; i < 8; i++) {
        const __m256i lo = a[i], hi = a[i + 8];
        a[i] = _mm256_permute2x128_si256(lo, hi, 0x20);
        a[i + 8] = _mm256_permute2x128_si256(lo, hi, 0x31);
    }
}

// Square blocks of 8 (one __m128i a row) or 16 (one __m256i) rows.
inline void transpose_square(__m256i* a) { transpose16(a); }
inline void transpose_square(__m128i* a) { transpose8_lanes(a); }

// Transposes src into dst; returns whether all values lie in [-16384, 16383]
// if asked to (`Check`), true otherwise.
// Only the first Cols columns of src are read (a multiple of 16, or N).
template <int N, bool Check = false, int Cols = N>
inline bool transpose(int16_t* dst, const int16_t* src) {
    using V = square_row<N>;
    constexpr int B = N == 8 ? 8 : 16;
    const __m256i bias = _mm256_set1_epi16(0x4000);
    __m256i any = _mm256_setzero_si256();  // the sign bits of value + 16384
    for (int by = 0; by < N; by += B)
        for (int bx = 0; bx < Cols; bx += B) {
            V a[B];
            for (int i = 0; i < B; i++) a[i] = load_row(src + (by + i) * N + bx, V());
            if constexpr (Check && N > 8)
                for (int i = 0; i < B; i++) any = _mm256_or_si256(any, _mm256_add_epi16(a[i], bias));
            transpose_square(a);
            for (int i = 0; i < B; i++) store_row(dst + (bx + i) * N + by, a[i]);
        }
    return !Check || _mm256_testz_si256(any, _mm256_set1_epi16(int16_t(0x8000)));
}

// The residual src - pred, transposed: res[x * N + y].
template <int N>
inline void residual_transposed(int16_t* res, const pixel* src, int ss, const pixel* pred, int ps) {
    using V = square_row<N>;
    constexpr int B = N == 8 ? 8 : 16;
    for (int by = 0; by < N; by += B)
        for (int bx = 0; bx < N; bx += B) {
            V a[B];
            const pixel* s = src + by * ss + bx;
            const pixel* p = pred + by * ps + bx;
            for (int i = 0; i < B; i++, s += ss, p += ps) {
                if constexpr (N == 8)
                    a[i] = _mm_sub_epi16(_mm_cvtepu8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(s))),
                                         _mm_cvtepu8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
                else
                    a[i] = _mm256_sub_epi16(_mm256_cvtepu8_epi16(loadu128(s)),
                                            _mm256_cvtepu8_epi16(loadu128(p)));
            }
            transpose_square(a);
            for (int i = 0; i < B; i++) store_row(res + (bx + i) * N + by, a[i]);
        }
}

// dst = clip(pred + res^T), res holding the residual transposed.
template <int N>
inline void reconstruct_transposed(pixel* dst, int ds, const pixel* pred, int ps, const int16_t* res) {
    using V = square_row<N>;
    constexpr int B = N == 8 ? 8 : 16;
    for (int by = 0; by < N; by += B)
        for (int bx = 0; bx < N; bx += B) {
            V a[B];
            for (int i = 0; i < B; i++) a[i] = load_row(res + (bx + i) * N + by, V());
            transpose_square(a);
            const pixel* p = pred + by * ps + bx;
            pixel* d = dst + by * ds + bx;
            for (int i = 0; i < B; i += 2, p += 2 * ps, d += 2 * ds) {
                if constexpr (N == 8) {
                    const __m128i v0 = _mm_add_epi16(
                        _mm_cvtepu8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))), a[i]);
                    const __m128i v1 = _mm_add_epi16(
                        _mm_cvtepu8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + ps))), a[i + 1]);
                    const __m128i q = _mm_packus_epi16(v0, v1);
                    _mm_storel_epi64(reinterpret_cast<__m128i*>(d), q);
                    _mm_storel_epi64(reinterpret_cast<__m128i*>(d + ds), _mm_unpackhi_epi64(q, q));
                } else {
                    // rows i and i + 1 in the two halves of q
                    const __m256i v0 = _mm256_add_epi16(_mm256_cvtepu8_epi16(loadu128(p)), a[i]);
                    const __m256i v1 = _mm256_add_epi16(_mm256_cvtepu8_epi16(loadu128(p + ps)), a[i + 1]);
                    const __m256i q = _mm256_permute4x64_epi64(_mm256_packus_epi16(v0, v1), 0xD8);
                    storeu128(d, _mm256_castsi256_si128(q));
                    storeu128(d + ds, _mm256_extracti128_si256(q, 1));
                }
            }
        }
}

// Forward: transposed residual, pass (rows), transpose, pass (columns).
template <int N, int S1, int S2>
inline void fwd(int16_t* coeffs, const pixel* src, int ss, const pixel* pred, int ps) {
    using V = square_row<N>;
    alignas(32) int16_t a[N * N], b[N * N];
    residual_transposed<N>(a, src, ss, pred, ps);
    fwd_pass_narrow<V, N, S1>(b, a);
    const bool small = transpose<N, true>(a, b);
    fwd_pass_wide<V, N, S2>(coeffs, a, small);
}

// Inverse: pass (columns), transpose, pass (rows), transpose into the
// reconstruction, each pass leaving out the rows and columns of zeros.
template <int N>
inline void inv(pixel* dst, int ds, const pixel* pred, int ps, const int16_t* coeffs) {
    alignas(32) int16_t a[N * N], b[N * N];
    if constexpr (N == 8) {  // too small for the bands to pay
        inv_pass<8, 7, 8, 1>(a, coeffs);
        transpose<8>(b, a);
        inv_pass<8, 12, 8, 1>(a, b);
    } else {
        int rows, cols;
        coeff_bands<N>(coeffs, &rows, &cols);
        inv_first<N>[rows][cols](a, coeffs);
        if (N == 32 && cols < 2)
            transpose<N, false, 16>(b, a);
        else
            transpose<N>(b, a);
        inv_second<N>[cols](a, b);
    }
    reconstruct_transposed<N>(dst, ds, pred, ps, a);
}

// ---- 4 points ----
// A 4x4 block of 16-bit values in a __m256i, rows 0, 1 | 2, 3. Two forms of
// a pass out = M x in:
//  - by rows: out[u][y] = sum over x of M[u][x] in[y][x], multiply-adds of the
//    rows with (M[u][0], M[u][1]), (M[u][2], M[u][3]) and horizontal adds;
//  - by columns, from the pairs of rows (in[0][u], in[1][u]) | (in[2][u],
//    in[3][u]) and the same with the halves swapped: out[v][u] = sum over y of
//    M[v][y] in[y][u], two outputs a pair of multiply-adds.
// The first form's result, packed, is the pairs the second takes.

// 4 vectors of constants of each form for the matrices of the forward and
// the inverse passes: [dct, dst][forward by rows, forward by columns,
// inverse by columns, inverse by rows][4][8 pairs].
alignas(32) int32_t quad4[2][4][4][8];

// By rows: returns (out[u][0], out[u][1]) for u = 0..3 | (out[u][2], out[u][3]),
// rounded; in holds rows y = 0, 1 | 2, 3.
template <int S>
inline __m256i pass4_rows(__m256i in, const int32_t (*c)[8]) {
    const __m256i m0 = _mm256_madd_epi16(in, loadu256(c[0])), m1 = _mm256_madd_epi16(in, loadu256(c[1]));
    const __m256i m2 = _mm256_madd_epi16(in, loadu256(c[2])), m3 = _mm256_madd_epi16(in, loadu256(c[3]));
    // (out[0][y0], out[0][y1], out[1][y0], out[1][y1]) | the same of y2, y3
    const __m256i h01 = _mm256_hadd_epi32(m0, m1), h23 = _mm256_hadd_epi32(m2, m3);
    return _mm256_packs_epi32(round_shift<S>(h01), round_shift<S>(h23));
}

// By columns, from q = (in[0][u], in[1][u]) | (in[2][u], in[3][u]) for u = 0..3:
// returns the rounded rows out[0], out[2] | out[1], out[3].
template <int S>
inline __m256i pass4_cols(__m256i q, const int32_t (*c)[8]) {
    const __m256i qs = _mm256_permute4x64_epi64(q, 0x4E);
    const __m256i o01 = _mm256_add_epi32(_mm256_madd_epi16(q, loadu256(c[0])),
                                         _mm256_madd_epi16(qs, loadu256(c[1])));
    const __m256i o23 = _mm256_add_epi32(_mm256_madd_epi16(q, loadu256(c[2])),
                                         _mm256_madd_epi16(qs, loadu256(c[3])));
    return _mm256_packs_epi32(round_shift<S>(o01), round_shift<S>(o23));
}

// Rows r0, r1, r2, r3 of 4 samples at p as 16 bytes.
inline __m128i rows4(const pixel* p, int s, int r0, int r1, int r2, int r3) {
    __m128i v = _mm_cvtsi32_si128(load32(p + r0 * s));
    v = _mm_insert_epi32(v, load32(p + r1 * s), 1);
    v = _mm_insert_epi32(v, load32(p + r2 * s), 2);
    return _mm_insert_epi32(v, load32(p + r3 * s), 3);
}

inline void fwd4(int16_t* coeffs, const pixel* src, int ss, const pixel* pred, int ps,
                 const int32_t (*c)[4][8]) {
    const __m256i res = _mm256_sub_epi16(_mm256_cvtepu8_epi16(rows4(src, ss, 0, 1, 2, 3)),
                                         _mm256_cvtepu8_epi16(rows4(pred, ps, 0, 1, 2, 3)));
    const __m256i t = pass4_rows<1>(res, c[0]);
    const __m256i o = pass4_cols<8>(t, c[1]);  // rows 0, 2 | 1, 3
    storeu256(coeffs, _mm256_permute4x64_epi64(o, 0xD8));
}

inline void inv4(pixel* dst, int ds, const pixel* pred, int ps, const int16_t* coeffs,
                 const int32_t (*c)[4][8]) {
    const __m256i in = loadu256(coeffs);
    const __m256i q = _mm256_unpacklo_epi16(in, _mm256_bsrli_epi128(in, 8));
    const __m256i z = pass4_cols<7>(q, c[2]);  // rows 0, 2 | 1, 3 of the first pass
    // (res[0][x], res[2][x]) for x = 0..3 | the same of rows 1, 3
    const __m256i r = pass4_rows<12>(z, c[3]);
    const __m256i order = _mm256_setr_epi8(0, 1, 4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15,
                                           0, 1, 4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15);
    const __m256i v = _mm256_add_epi16(_mm256_cvtepu8_epi16(rows4(pred, ps, 0, 2, 1, 3)),
                                       _mm256_shuffle_epi8(r, order));
    const __m128i o = _mm_packus_epi16(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    store32(dst, _mm_cvtsi128_si32(o));
    store32(dst + 2 * ds, _mm_extract_epi32(o, 1));
    store32(dst + ds, _mm_extract_epi32(o, 2));
    store32(dst + 3 * ds, _mm_extract_epi32(o, 3));
}

// The constants of the passes by rows and by columns of the matrix m.
void fill_rows4(int32_t (*c)[8], const int (&m)[4][4]) {
    for (int u = 0; u < 4; u++)
        for (int l = 0; l < 8; l++) c[u][l] = pair32(m[u][2 * (l & 1)], m[u][2 * (l & 1) + 1]);
}
void fill_cols4(int32_t (*c)[8], const int (&m)[4][4]) {
    for (int i = 0; i < 4; i++)
        for (int l = 0; l < 8; l++) {
            // vector i: rows 2 (i / 2) | 2 (i / 2) + 1; i odd the swapped halves
            const int hi = l >> 2, row = 2 * (i >> 1) + hi, col = 2 * (hi ^ (i & 1));
            c[i][l] = pair32(m[row][col], m[row][col + 1]);
        }
}

// The constants of the M-point level.
template <int M>
void fill_level(__m256i* f, __m256i* p, __m256i* m, __m256i* inv) {
    for (int j = 0; j < M / 2; j++)
        for (int k = 0; k < M / 4; k++) {
            f[j * (M / 4) + k] = _mm256_set1_epi32(pair32(mat(M, 2 * j + 1, 2 * k), mat(M, 2 * j + 1, 2 * k + 1)));
            inv[j * (M / 4) + k] = _mm256_set1_epi32(pair32(mat(M, 4 * k + 1, j), mat(M, 4 * k + 3, j)));
        }
    for (int j = 0; j < M / 2; j++)
        for (int k = 0; k < M / 2; k++) {
            if (p) p[j * (M / 2) + k] = _mm256_set1_epi32(pair32(mat(M, 2 * j + 1, k), -mat(M, 2 * j + 1, k)));
            if (m) m[j * (M / 2) + k] = _mm256_set1_epi32(mat(M, 2 * j + 1, k));
        }
}

}  // namespace

void kernel_transform_tables_avx2(void) {
    fill_level<32>(tc.f32[0], tc.p32[0], nullptr, tc.i32[0]);
    fill_level<16>(tc.f16[0], tc.p16[0], tc.m16[0], tc.i16[0]);
    fill_level<8>(tc.f8[0], tc.p8[0], tc.m8[0], tc.i8[0]);
    fill_level<4>(tc.f4[0], nullptr, tc.m4[0], tc.i4[0]);
    tc.f2[0] = _mm256_set1_epi32(pair32(64, 64));
    tc.f2[1] = _mm256_set1_epi32(pair32(64, -64));
    tc.ones = _mm256_set1_epi32(pair32(1, 1));
    for (int sh = 1; sh < 13; sh++) tc.rnd[sh] = _mm256_set1_epi32(1 << (sh - 1));
    int m[4][4], mt[4][4], d[4][4], dt[4][4];
    for (int i = 0; i < 4; i++)
        for (int j = 0; j < 4; j++) {
            m[i][j] = dct_matrix_table[8 * i][j];
            mt[j][i] = m[i][j];
            d[i][j] = dst_matrix[i][j];
            dt[j][i] = d[i][j];
        }
    fill_rows4(quad4[0][0], m);
    fill_cols4(quad4[0][1], m);
    fill_cols4(quad4[0][2], mt);
    fill_rows4(quad4[0][3], mt);
    fill_rows4(quad4[1][0], d);
    fill_cols4(quad4[1][1], d);
    fill_cols4(quad4[1][2], dt);
    fill_rows4(quad4[1][3], dt);
}

void kernel_fwd_dct4_avx2(int16_t* coeffs, const pixel* src, int src_stride, const pixel* pred,
                          int pred_stride, int16_t*) {
    fwd4(coeffs, src, src_stride, pred, pred_stride, quad4[0]);
}
void kernel_fwd_dst4_avx2(int16_t* coeffs, const pixel* src, int src_stride, const pixel* pred,
                          int pred_stride, int16_t*) {
    fwd4(coeffs, src, src_stride, pred, pred_stride, quad4[1]);
}
void kernel_fwd_dct8_avx2(int16_t* coeffs, const pixel* src, int src_stride, const pixel* pred,
                          int pred_stride, int16_t*) {
    fwd<8, 2, 9>(coeffs, src, src_stride, pred, pred_stride);
}
void kernel_fwd_dct16_avx2(int16_t* coeffs, const pixel* src, int src_stride, const pixel* pred,
                           int pred_stride, int16_t*) {
    fwd<16, 3, 10>(coeffs, src, src_stride, pred, pred_stride);
}
void kernel_fwd_dct32_avx2(int16_t* coeffs, const pixel* src, int src_stride, const pixel* pred,
                           int pred_stride, int16_t*) {
    fwd<32, 4, 11>(coeffs, src, src_stride, pred, pred_stride);
}

void kernel_inv_dct4_avx2(pixel* dst, int dst_stride, const pixel* pred, int pred_stride,
                          const int16_t* coeffs, int16_t*) {
    inv4(dst, dst_stride, pred, pred_stride, coeffs, quad4[0]);
}
void kernel_inv_dst4_avx2(pixel* dst, int dst_stride, const pixel* pred, int pred_stride,
                          const int16_t* coeffs, int16_t*) {
    inv4(dst, dst_stride, pred, pred_stride, coeffs, quad4[1]);
}
void kernel_inv_dct8_avx2(pixel* dst, int dst_stride, const pixel* pred, int pred_stride,
                          const int16_t* coeffs, int16_t*) {
    inv<8>(dst, dst_stride, pred, pred_stride, coeffs);
}
void kernel_inv_dct16_avx2(pixel* dst, int dst_stride, const pixel* pred, int pred_stride,
                           const int16_t* coeffs, int16_t*) {
    inv<16>(dst, dst_stride, pred, pred_stride, coeffs);
}
void kernel_inv_dct32_avx2(pixel* dst, int dst_stride, const pixel* pred, int pred_stride,
                           const int16_t* coeffs, int16_t*) {
    inv<32>(dst, dst_stride, pred, pred_stride, coeffs);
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

// Portable forward and inverse transforms: the integer DCTs of 4 to 32 points
// and the 4x4 DST. The butterflies run over all lines of a block at once, so
// every inner loop walks contiguous lines and the compiler can vectorise it.
#include "bitdepth.h"

#include <algorithm>

#include "check.h"
#include "rec.h"

namespace TOLV_NS {

namespace {

// y[j * ys + i] = sum over n of M[j][n] x[n * L + i], i < L lines, for the
// S-point matrix of H.265 8.6.4.2: the even frequencies are the half-size
// transform of the mirrored sums, the odd ones the odd rows times the differences.
template <int S, int L>
inline void fdct_core(int32_t* y, int ys, const int32_t* x) {
    if constexpr (S == 1) {
        for (int i = 0; i < L; i++) y[i] = 64 * x[i];
    } else {
        constexpr int H = S / 2;
        int32_t e[H * L], o[H * L];
        for (int k = 0; k < H; k++)
            for (int i = 0; i < L; i++) {
                e[k * L + i] = x[k * L + i] + x[(S - 1 - k) * L + i];
                o[k * L + i] = x[k * L + i] - x[(S - 1 - k) * L + i];
            }
        fdct_core<H, L>(y, 2 * ys, e);
        for (int j = 1; j < S; j += 2) {
            const int8_t* m = dct_matrix_table[j * (32 / S)];
            int32_t* yj = y + j * ys;
            for (int i = 0; i < L; i++) yj[i] = m[0] * o[i];
            for (int k = 1; k < H; k++)
                for (int i = 0; i < L; i++) yj[i] += m[k] * o[k * L + i];
        }
    }
}

// x[n * L + i] = sum over j of M[j][n] c[j * cs + i]: the inverse of fdct_core,
// the odd rows giving the antisymmetric half and the half-size inverse the rest.
template <int S, int L, typename T>
inline void idct_core(int32_t* x, const T* c, int cs) {
    if constexpr (S == 1) {
        for (int i = 0; i < L; i++) x[i] = 64 * int32_t(c[i]);
    } else {
        constexpr int H = S / 2;
        int32_t e[H * L], o[H * L];
        idct_core<H, L>(e, c, 2 * cs);
        for (int k = 0; k < H; k++) {
            int32_t* ok = o + k * L;
            const T* c1 = c + cs;
            const int m1 = dct_matrix_table[32 / S][k];
            for (int i = 0; i < L; i++) ok[i] = m1 * int32_t(c1[i]);
            for (int j = 3; j < S; j += 2) {
                const T* cj = c + j * cs;
                const int m = dct_matrix_table[j * (32 / S)][k];
                for (int i = 0; i < L; i++) ok[i] += m * int32_t(cj[i]);
            }
        }
        for (int k = 0; k < H; k++)
            for (int i = 0; i < L; i++) {
                x[k * L + i] = e[k * L + i] + o[k * L + i];
                x[(S - 1 - k) * L + i] = e[k * L + i] - o[k * L + i];
            }
    }
}

// The DST-VII of 4x4 intra luma blocks is small enough to multiply out.
inline void fdst_core(int32_t* y, const int32_t* x) {
    for (int j = 0; j < 4; j++)
        for (int i = 0; i < 4; i++)
            y[j * 4 + i] = dst_matrix[j][0] * x[i] + dst_matrix[j][1] * x[4 + i] +
                           dst_matrix[j][2] * x[8 + i] + dst_matrix[j][3] * x[12 + i];
}

inline void idst_core(int32_t* x, const int16_t* c) {
    for (int n = 0; n < 4; n++)
        for (int i = 0; i < 4; i++)
            x[n * 4 + i] = dst_matrix[0][n] * c[i] + dst_matrix[1][n] * c[4 + i] +
                           dst_matrix[2][n] * c[8 + i] + dst_matrix[3][n] * c[12 + i];
}

inline int16_t clip16(int32_t v) { return int16_t(std::clamp(v, -32768, 32767)); }

// Forward pass: line i is in[i * N ..], result j goes to out[j * N + i], unclipped.
template <int N, bool DST>
inline void fwd_pass(int16_t* out, const int16_t* in, int shift) {
    int32_t t[N * N], y[N * N];
    for (int i = 0; i < N; i++)
        for (int n = 0; n < N; n++) t[n * N + i] = in[i * N + n];
    if constexpr (DST)
        fdst_core(y, t);
    else
        fdct_core<N, N>(y, N, t);
    const int32_t rnd = 1 << (shift - 1);
    for (int k = 0; k < N * N; k++) out[k] = int16_t((y[k] + rnd) >> shift);
}

// Inverse pass: line i is column i of in, its samples go to row i of out, clipped to 16 bits.
template <int N, bool DST>
inline void inv_pass(int16_t* out, const int16_t* in, int shift) {
    int32_t x[N * N];
    if constexpr (DST)
        idst_core(x, in);
    else
        idct_core<N, N>(x, in, N);
    const int32_t rnd = 1 << (shift - 1);
    for (int i = 0; i < N; i++)
        for (int n = 0; n < N; n++) out[i * N + n] = clip16((x[n * N + i] + rnd) >> shift);
}

inline void residual_diff(int16_t* res, const pixel* src, int src_stride, const pixel* pred,
                          int pred_stride, int n) {
    for (int y = 0; y < n; y++)
        for (int x = 0; x < n; x++)
            res[y * n + x] = int16_t(int(src[y * src_stride + x]) - int(pred[y * pred_stride + x]));
}

inline void add_residual(pixel* dst, int dst_stride, const pixel* pred, int pred_stride,
                         const int16_t* res, int n, int max_val) {
    for (int y = 0; y < n; y++)
        for (int x = 0; x < n; x++)
            dst[y * dst_stride + x] =
                pixel(std::clamp(int(pred[y * pred_stride + x]) + res[y * n + x], 0, max_val));
}

// The 4x4 DST of 8-bit blocks as plain scalar code: the constant matrix
// written out, every line multiplied in registers (the same exact sums).
constexpr int dst4[4][4] = {{29, 55, 74, 84}, {74, 74, 0, -74}, {84, -29, -74, 55},
                            {55, -84, 74, -29}};

// out[j * 4 + i] = (sum over n of dst4[j][n] x in[i * 4 + n] + rnd) >> shift
template <typename T>
inline void fdst4_pass(int16_t* out, const T* in, int shift) {
    const int rnd = 1 << (shift - 1);
    for (int i = 0; i < 4; i++) {
        const int x0 = in[4 * i], x1 = in[4 * i + 1], x2 = in[4 * i + 2], x3 = in[4 * i + 3];
        for (int j = 0; j < 4; j++)
            out[j * 4 + i] = int16_t(
                (dst4[j][0] * x0 + dst4[j][1] * x1 + dst4[j][2] * x2 + dst4[j][3] * x3 + rnd) >>
                shift);
    }
}

inline void fwd_dst4_scalar(int16_t* coeffs, const pixel* src, int src_stride, const pixel* pred,
                            int pred_stride, int bit_depth) {
    int r[16];
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 4; x++) r[y * 4 + x] = int(src[y * src_stride + x]) - int(pred[y * pred_stride + x]);
    int16_t tmp[16];
    fdst4_pass(tmp, r, 1 + bit_depth - 8);
    fdst4_pass(coeffs, tmp, 8);
}

// H.265 8.6.4.2 with the encoder's forward scaling: the first stage shifts by
// log2(N) - 1 + bit_depth - 8, the second by log2(N) + 6, so that coefficients
// carry the scale 2^(15 - bit_depth - log2(N)) the quantiser's shift assumes.
template <int LOG2, bool DST>
inline void fwd_entry(int16_t* coeffs, const pixel* src, int src_stride, const pixel* pred,
                      int pred_stride, int bit_depth) {
    constexpr int N = 1 << LOG2;
    int16_t res[N * N], tmp[N * N];
    residual_diff(res, src, src_stride, pred, pred_stride, N);
    fwd_pass<N, DST>(tmp, res, LOG2 - 1 + bit_depth - 8);
    fwd_pass<N, DST>(coeffs, tmp, LOG2 + 6);
}

// H.265 8.6.4.2 (vertical stage, shift 7, clip to 16 bits; horizontal stage)
// and 8.6.2 (bdShift = 20 - bit_depth), then the reconstruction of 8.6.7.
template <int LOG2, bool DST>
inline void inv_entry(pixel* dst, int dst_stride, const pixel* pred, int pred_stride,
                      const int16_t* coeffs, int bit_depth) {
    constexpr int N = 1 << LOG2;
    int16_t tmp[N * N], res[N * N];
    inv_pass<N, DST>(tmp, coeffs, 7);
    inv_pass<N, DST>(res, tmp, 20 - bit_depth);
    add_residual(dst, dst_stride, pred, pred_stride, res, N, (1 << bit_depth) - 1);
}

}  // namespace

void rec_fdct4_pass(int16_t* out, const int16_t* in, int shift) { fwd_pass<4, false>(out, in, shift); }
void rec_fdct8_pass(int16_t* out, const int16_t* in, int shift) { fwd_pass<8, false>(out, in, shift); }
void rec_fdct16_pass(int16_t* out, const int16_t* in, int shift) { fwd_pass<16, false>(out, in, shift); }
void rec_fdct32_pass(int16_t* out, const int16_t* in, int shift) { fwd_pass<32, false>(out, in, shift); }
void rec_fdst4_pass(int16_t* out, const int16_t* in, int shift) { fwd_pass<4, true>(out, in, shift); }
void rec_idct4_pass(int16_t* out, const int16_t* in, int shift) { inv_pass<4, false>(out, in, shift); }
void rec_idct8_pass(int16_t* out, const int16_t* in, int shift) { inv_pass<8, false>(out, in, shift); }
void rec_idct16_pass(int16_t* out, const int16_t* in, int shift) { inv_pass<16, false>(out, in, shift); }
void rec_idct32_pass(int16_t* out, const int16_t* in, int shift) { inv_pass<32, false>(out, in, shift); }
void rec_idst4_pass(int16_t* out, const int16_t* in, int shift) { inv_pass<4, true>(out, in, shift); }

void rec_fwd_dct4(int16_t* coeffs, const pixel* src, int src_stride, const pixel* pred,
                  int pred_stride, int16_t*) {
    fwd_entry<2, false>(coeffs, src, src_stride, pred, pred_stride, 8);
}
void rec_fwd_dct8(int16_t* coeffs, const pixel* src, int src_stride, const pixel* pred,
                  int pred_stride, int16_t*) {
    fwd_entry<3, false>(coeffs, src, src_stride, pred, pred_stride, 8);
}
void rec_fwd_dct16(int16_t* coeffs, const pixel* src, int src_stride, const pixel* pred,
                   int pred_stride, int16_t*) {
    fwd_entry<4, false>(coeffs, src, src_stride, pred, pred_stride, 8);
}
void rec_fwd_dct32(int16_t* coeffs, const pixel* src, int src_stride, const pixel* pred,
                   int pred_stride, int16_t*) {
    fwd_entry<5, false>(coeffs, src, src_stride, pred, pred_stride, 8);
}
void rec_fwd_dst4(int16_t* coeffs, const pixel* src, int src_stride, const pixel* pred,
                  int pred_stride, int16_t*) {
    fwd_dst4_scalar(coeffs, src, src_stride, pred, pred_stride, 8);
}

void rec_inv_dct4(pixel* dst, int dst_stride, const pixel* pred, int pred_stride,
                  const int16_t* coeffs, int16_t*) {
    inv_entry<2, false>(dst, dst_stride, pred, pred_stride, coeffs, 8);
}
void rec_inv_dct8(pixel* dst, int dst_stride, const pixel* pred, int pred_stride,
                  const int16_t* coeffs, int16_t*) {
    inv_entry<3, false>(dst, dst_stride, pred, pred_stride, coeffs, 8);
}
void rec_inv_dct16(pixel* dst, int dst_stride, const pixel* pred, int pred_stride,
                   const int16_t* coeffs, int16_t*) {
    inv_entry<4, false>(dst, dst_stride, pred, pred_stride, coeffs, 8);
}
void rec_inv_dct32(pixel* dst, int dst_stride, const pixel* pred, int pred_stride,
                   const int16_t* coeffs, int16_t*) {
    inv_entry<5, false>(dst, dst_stride, pred, pred_stride, coeffs, 8);
}
void rec_inv_dst4(pixel* dst, int dst_stride, const pixel* pred, int pred_stride,
                  const int16_t* coeffs, int16_t*) {
    inv_entry<2, true>(dst, dst_stride, pred, pred_stride, coeffs, 8);
}

// Deepest bit depth a build's samples hold here: the residual must fit 16 bits.
static constexpr int max_bit_depth = TOLV_HBD ? 14 : 8;

void rec_fwd_transform(int16_t* coeffs, const pixel* src, int src_stride, const pixel* pred,
                       int pred_stride, int slot, int bit_depth) {
    TOLV_ASSERT(bit_depth >= 8 && bit_depth <= max_bit_depth);
    switch (slot) {
    case TX_DCT4: fwd_entry<2, false>(coeffs, src, src_stride, pred, pred_stride, bit_depth); break;
    case TX_DCT8: fwd_entry<3, false>(coeffs, src, src_stride, pred, pred_stride, bit_depth); break;
    case TX_DCT16: fwd_entry<4, false>(coeffs, src, src_stride, pred, pred_stride, bit_depth); break;
    case TX_DCT32: fwd_entry<5, false>(coeffs, src, src_stride, pred, pred_stride, bit_depth); break;
    case TX_DST4: fwd_dst4_scalar(coeffs, src, src_stride, pred, pred_stride, bit_depth); break;
    default: TOLV_ASSERT(slot >= 0 && slot < NB_TX_SLOTS);
    }
}

void rec_inv_transform(pixel* dst, int dst_stride, const pixel* pred, int pred_stride,
                       const int16_t* coeffs, int slot, int bit_depth) {
    TOLV_ASSERT(bit_depth >= 8 && bit_depth <= max_bit_depth);
    switch (slot) {
    case TX_DCT4: inv_entry<2, false>(dst, dst_stride, pred, pred_stride, coeffs, bit_depth); break;
    case TX_DCT8: inv_entry<3, false>(dst, dst_stride, pred, pred_stride, coeffs, bit_depth); break;
    case TX_DCT16: inv_entry<4, false>(dst, dst_stride, pred, pred_stride, coeffs, bit_depth); break;
    case TX_DCT32: inv_entry<5, false>(dst, dst_stride, pred, pred_stride, coeffs, bit_depth); break;
    case TX_DST4: inv_entry<2, true>(dst, dst_stride, pred, pred_stride, coeffs, bit_depth); break;
    default: TOLV_ASSERT(slot >= 0 && slot < NB_TX_SLOTS);
    }
}

void rec_add_residual(pixel* dst, int dst_stride, const pixel* pred, int pred_stride,
                      const int16_t* res, int n, int bit_depth) {
    add_residual(dst, dst_stride, pred, pred_stride, res, n, (1 << bit_depth) - 1);
}

#if TOLV_HBD
void rec_residual_diff(int16_t* res, const pixel* src, int src_stride, const pixel* pred,
                       int pred_stride, int n) {
    residual_diff(res, src, src_stride, pred, pred_stride, n);
}
#endif

void rec_fill_kernels(tolv_kernel_tables* t) {
    t->fwd_transform[TX_DCT4] = rec_fwd_dct4;
    t->fwd_transform[TX_DCT8] = rec_fwd_dct8;
    t->fwd_transform[TX_DCT16] = rec_fwd_dct16;
    t->fwd_transform[TX_DCT32] = rec_fwd_dct32;
    t->fwd_transform[TX_DST4] = rec_fwd_dst4;
    t->inv_transform[TX_DCT4] = rec_inv_dct4;
    t->inv_transform[TX_DCT8] = rec_inv_dct8;
    t->inv_transform[TX_DCT16] = rec_inv_dct16;
    t->inv_transform[TX_DCT32] = rec_inv_dct32;
    t->inv_transform[TX_DST4] = rec_inv_dst4;
    for (int s = 0; s < 4; s++) {
        t->quant[s] = rec_quant;
        t->dequant[s] = rec_dequant;
    }
}

}  // namespace TOLV_NS

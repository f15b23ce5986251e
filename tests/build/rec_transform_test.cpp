// Transforms against plain matrix transcriptions of H.265 8.6.2 and 8.6.4.2.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "guarded_plane.h"
#include "bitdepth.h"
#include "rec.h"

namespace TOLV_NS {
namespace rec_oracle {

// H.265 8.6.4.2 transMatrix, columns 0..15 as the standard prints them
static const int trans_matrix_half[32][16] = {
    { 64,  64,  64,  64,  64,  64,  64,  64,  64,  64,  64,  64,  64,  64,  64,  64},
    { 90,  90,  88,  85,  82,  78,  73,  67,  61,  54,  46,  38,  31,  22,  13,   4},
    { 90,  87,  80,  70,  57,  43,  25,   9,  -9, -25, -43, -57, -70, -80, -87, -90},
    { 90,  82,  67,  46,  22,  -4, -31, -54, -73, -85, -90, -88, -78, -61, -38, -13},
    { 89,  75,  50,  18, -18, -50, -75, -89, -89, -75, -50, -18,  18,  50,  75,  89},
    { 88,  67,  31, -13, -54, -82, -90, -78, -46,  -4,  38,  73,  90,  85,  61,  22},
    { 87,  57,   9, -43, -80, -90, -70, -25,  25,  70,  90,  80,  43,  -9, -57, -87},
    { 85,  46, -13, -67, -90, -73, -22,  38,  82,  88,  54,  -4, -61, -90, -78, -31},
    { 83,  36, -36, -83, -83, -36,  36,  83,  83,  36, -36, -83, -83, -36,  36,  83},
    { 82,  22, -54, -90, -61,  13,  78,  85,  31, -46, -90, -67,   4,  73,  88,  38},
    { 80,   9, -70, -87, -25,  57,  90,  43, -43, -90, -57,  25,  87,  70,  -9, -80},
    { 78,  -4, -82, -73,  13,  85,  67, -22, -88, -61,  31,  90,  54, -38, -90, -46},
    { 75, -18, -89, -50,  50,  89,  18, -75, -75,  18,  89,  50, -50, -89, -18,  75},
    { 73, -31, -90, -22,  78,  67, -38, -90, -13,  82,  61, -46, -88,  -4,  85,  54},
    { 70, -43, -87,   9,  90,  25, -80, -57,  57,  80, -25, -90,  -9,  87,  43, -70},
    { 67, -54, -78,  38,  85, -22, -90,   4,  90,  13, -88, -31,  82,  46, -73, -61},
    { 64, -64, -64,  64,  64, -64, -64,  64,  64, -64, -64,  64,  64, -64, -64,  64},
    { 61, -73, -46,  82,  31, -88, -13,  90,  -4, -90,  22,  85, -38, -78,  54,  67},
    { 57, -80, -25,  90,  -9, -87,  43,  70, -70, -43,  87,   9, -90,  25,  80, -57},
    { 54, -85,  -4,  88, -46, -61,  82,  13, -90,  38,  67, -78, -22,  90, -31, -73},
    { 50, -89,  18,  75, -75, -18,  89, -50, -50,  89, -18, -75,  75,  18, -89,  50},
    { 46, -90,  38,  54, -90,  31,  61, -88,  22,  67, -85,  13,  73, -82,   4,  78},
    { 43, -90,  57,  25, -87,  70,   9, -80,  80,  -9, -70,  87, -25, -57,  90, -43},
    { 38, -88,  73,  -4, -67,  90, -46, -31,  85, -78,  13,  61, -90,  54,  22, -82},
    { 36, -83,  83, -36, -36,  83, -83,  36,  36, -83,  83, -36, -36,  83, -83,  36},
    { 31, -78,  90, -61,   4,  54, -88,  82, -38, -22,  73, -90,  67, -13, -46,  85},
    { 25, -70,  90, -80,  43,   9, -57,  87, -87,  57,  -9, -43,  80, -90,  70, -25},
    { 22, -61,  85, -90,  73, -38,  -4,  46, -78,  90, -82,  54, -13, -31,  67, -88},
    { 18, -50,  75, -89,  89, -75,  50, -18, -18,  50, -75,  89, -89,  75, -50,  18},
    { 13, -38,  61, -78,  88, -90,  85, -73,  54, -31,   4,  22, -46,  67, -82,  90},
    {  9, -25,  43, -57,  70, -80,  87, -90,  90, -87,  80, -70,  57, -43,  25,  -9},
    {  4, -13,  22, -31,  38, -46,  54, -61,  67, -73,  78, -82,  85, -88,  90, -90},
};

static const int dst_vii[4][4] = {
    {29, 55, 74, 84}, {74, 74, 0, -74}, {84, -29, -74, 55}, {55, -84, 74, -29}};

// Columns 16..31 mirror columns 15..0, negated in odd rows.
int trans_matrix(int k, int n) {
    return n < 16 ? trans_matrix_half[k][n] : (k % 2 ? -1 : 1) * trans_matrix_half[k][31 - n];
}

// Coefficient of basis function j at sample n of the n_size-point transform.
int basis(bool dst, int n_size, int j, int n) {
    return dst ? dst_vii[j][n] : trans_matrix(j * (32 / n_size), n);
}

static int log2_of(int n) { return n == 4 ? 2 : n == 8 ? 3 : n == 16 ? 4 : 5; }

static int64_t round_shift(int64_t v, int shift) { return (v + (int64_t(1) << (shift - 1))) >> shift; }

// The encoder's forward transform: the transposed matrix along rows with shift
// log2(N) - 1 + bit_depth - 8, then along columns with shift log2(N) + 6.
std::vector<int> forward(const std::vector<int>& res, int n, bool dst, int bit_depth) {
    const int s1 = log2_of(n) - 1 + bit_depth - 8, s2 = log2_of(n) + 6;
    std::vector<int64_t> t(n * n);
    for (int y = 0; y < n; y++)
        for (int h = 0; h < n; h++) {
            int64_t s = 0;
            for (int x = 0; x < n; x++) s += int64_t(basis(dst, n, h, x)) * res[y * n + x];
            t[y * n + h] = round_shift(s, s1);
        }
    std::vector<int> c(n * n);
    for (int v = 0; v < n; v++)
        for (int h = 0; h < n; h++) {
            int64_t s = 0;
            for (int y = 0; y < n; y++) s += int64_t(basis(dst, n, v, y)) * t[y * n + h];
            c[v * n + h] = int(round_shift(s, s2));
        }
    return c;
}

// H.265 8.6.4.2 and 8.6.2: d[y * n + x] holds the scaled coefficient of column x
// (horizontal frequency) and row y; returns the residual r. *clips counts the
// intermediate values that the 16-bit clip changed.
std::vector<int> inverse(const std::vector<int>& d, int n, bool dst, int bit_depth, int* clips) {
    std::vector<int64_t> g(n * n);
    for (int x = 0; x < n; x++)
        for (int y = 0; y < n; y++) {
            int64_t e = 0;  // step 1: column x, 1-D transform of d[x][0..n-1]
            for (int j = 0; j < n; j++) e += int64_t(basis(dst, n, j, y)) * d[j * n + x];
            int64_t v = (e + 64) >> 7;  // step 2
            int64_t c = std::clamp<int64_t>(v, -32768, 32767);
            if (clips && c != v) ++*clips;
            g[y * n + x] = c;
        }
    const int bd_shift = 20 - bit_depth;
    std::vector<int> r(n * n);
    for (int y = 0; y < n; y++)
        for (int x = 0; x < n; x++) {
            int64_t s = 0;  // step 3: row y, 1-D transform of g[0..n-1][y]
            for (int j = 0; j < n; j++) s += int64_t(basis(dst, n, j, x)) * g[y * n + j];
            r[y * n + x] = int(round_shift(s, bd_shift));
        }
    return r;
}

// H.265 8.6.7: recSamples = Clip1(predSamples + resSamples).
std::vector<int> reconstruct(const std::vector<int>& pred, const std::vector<int>& r,
                             int bit_depth) {
    std::vector<int> out(r.size());
    for (size_t i = 0; i < r.size(); i++)
        out[i] = int(std::clamp<int64_t>(int64_t(pred[i]) + r[i], 0, (1 << bit_depth) - 1));
    return out;
}

}  // namespace rec_oracle

namespace {

using namespace rec_oracle;

// Bit depths each build's transforms serve.
#if TOLV_HBD
const int bit_depths[] = {8, 9, 10, 11, 12, 14};
#else
const int bit_depths[] = {8};
#endif

struct slot_case {
    const char* name;
    int slot, n;
    bool dst;
    tolv_fwd_transform_fn fwd;
    tolv_inv_transform_fn inv;
    void (*fwd_pass)(int16_t*, const int16_t*, int);
    void (*inv_pass)(int16_t*, const int16_t*, int);
};

const slot_case slots[] = {
    {"dct4", TX_DCT4, 4, false, rec_fwd_dct4, rec_inv_dct4, rec_fdct4_pass, rec_idct4_pass},
    {"dct8", TX_DCT8, 8, false, rec_fwd_dct8, rec_inv_dct8, rec_fdct8_pass, rec_idct8_pass},
    {"dct16", TX_DCT16, 16, false, rec_fwd_dct16, rec_inv_dct16, rec_fdct16_pass, rec_idct16_pass},
    {"dct32", TX_DCT32, 32, false, rec_fwd_dct32, rec_inv_dct32, rec_fdct32_pass, rec_idct32_pass},
    {"dst4", TX_DST4, 4, true, rec_fwd_dst4, rec_inv_dst4, rec_fdst4_pass, rec_idst4_pass},
};

using plane = guarded_plane;

std::vector<int> random_block(std::mt19937& rng, int n, int lo, int hi) {
    std::uniform_int_distribution<int> d(lo, hi);
    std::vector<int> v(n * n);
    for (int& x : v) x = d(rng);
    return v;
}

// Coefficient patterns for the inverse transforms.
enum coeff_kind { CK_ZERO, CK_RANDOM, CK_SMALL, CK_EXTREME, CK_MAX, CK_MIN, CK_MATCHED, NB_CK };
const char* const coeff_kind_names[NB_CK] = {"zero", "random", "small", "extreme_random",
                                             "all_max", "all_min", "sign_matched"};

std::vector<int> coeff_block(coeff_kind k, std::mt19937& rng, int n, bool dst) {
    std::vector<int> v(n * n, 0);
    switch (k) {
    case CK_ZERO: break;
    case CK_RANDOM: v = random_block(rng, n, -32768, 32767); break;
    case CK_SMALL: v = random_block(rng, n, -600, 600); break;
    case CK_EXTREME:
        for (int& x : v) x = (rng() & 1) ? 32767 : -32768;
        break;
    case CK_MAX: v.assign(n * n, 32767); break;
    case CK_MIN: v.assign(n * n, -32768); break;
    case CK_MATCHED:
        // signs of the basis functions at sample 0 in both directions: every
        // product adds up, so the first stage leaves 16 bits and the clip acts
        for (int y = 0; y < n; y++)
            for (int x = 0; x < n; x++)
                v[y * n + x] = (basis(dst, n, y, 0) < 0) != (basis(dst, n, x, 0) < 0) ? -32768 : 32767;
        break;
    default: break;
    }
    return v;
}

std::vector<int16_t> to_s16(const std::vector<int>& v) { return std::vector<int16_t>(v.begin(), v.end()); }

std::string case_name(const slot_case& s, int bd, const char* what) {
    return std::string(s.name) + " bit depth " + std::to_string(bd) + " " + what;
}

TEST(RecTables, MatricesAreTheStandards) {
    for (int k = 0; k < 32; k++)
        for (int n = 0; n < 32; n++) {
            SCOPED_TRACE(testing::Message() << "row " << k << " column " << n);
            EXPECT_EQ(dct_matrix_table[k][n], trans_matrix(k, n));
        }
    for (int j = 0; j < 4; j++)
        for (int n = 0; n < 4; n++) EXPECT_EQ(dst_matrix[j][n], dst_vii[j][n]);
}

TEST(RecKernels, FillWritesTheTransformAndQuantSlotsOnly) {
    tolv_kernel_tables t = {};
    rec_fill_kernels(&t);
    for (const slot_case& s : slots) {
        SCOPED_TRACE(s.name);
        EXPECT_EQ(t.fwd_transform[s.slot], s.fwd);
        EXPECT_EQ(t.inv_transform[s.slot], s.inv);
    }
    for (int q = 0; q < 4; q++) {
        EXPECT_EQ(t.quant[q], rec_quant);
        EXPECT_EQ(t.dequant[q], rec_dequant);
    }
    for (int c = 0; c < NB_WIDTH_CLASSES; c++) {
        EXPECT_EQ(t.sad[c], nullptr);
        EXPECT_EQ(t.avg[c], nullptr);
        for (int k = 0; k < 3; k++) EXPECT_EQ(t.interp_luma[c][k], nullptr);
    }
}

// Inverse entries equal the decoder's residual and reconstruction exactly.
TEST(RecInverseTransform, EqualsTheStandard) {
    std::mt19937 rng(20240611);
    for (const slot_case& s : slots)
        for (int bd : bit_depths)
            for (int k = 0; k < NB_CK; k++)
                for (int pk = 0; pk < 3; pk++) {
                    const int maxv = (1 << bd) - 1;
                    static const char* const pred_names[] = {"random pred", "pred 0", "pred max"};
                    SCOPED_TRACE(case_name(s, bd, coeff_kind_names[k]) + ", " + pred_names[pk]);
                    const int n = s.n;
                    std::vector<int> d = coeff_block(coeff_kind(k), rng, n, s.dst);
                    std::vector<int> pv = pk == 0 ? random_block(rng, n, 0, maxv)
                                                  : std::vector<int>(n * n, pk == 1 ? 0 : maxv);
                    int clips = 0;
                    std::vector<int> want = reconstruct(pv, inverse(d, n, s.dst, bd, &clips), bd);
                    if (k == CK_MATCHED) {
                        EXPECT_GT(clips, 0) << "the pattern must reach the clip";
                    }
                    std::vector<int16_t> coeffs = to_s16(d);
                    const std::vector<int16_t> coeffs_before = coeffs;
                    plane pred(n), dst(n);
                    pred.set(pv);
                    rec_inv_transform(dst.at(0, 0), dst.stride, pred.at(0, 0), pred.stride,
                                      coeffs.data(), s.slot, bd);
                    EXPECT_EQ(dst.get(), want);
                    EXPECT_TRUE(dst.guards_intact());
                    EXPECT_EQ(coeffs, coeffs_before);
                    if (bd == 8) {
                        plane dst2(n);
                        int16_t scratch[2048];
                        s.inv(dst2.at(0, 0), dst2.stride, pred.at(0, 0), pred.stride, coeffs.data(),
                              scratch);
                        EXPECT_EQ(dst2.get(), want);
                        EXPECT_TRUE(dst2.guards_intact());
                    }
                }
}

// Every single coefficient at +-32767 and -32768, at every position of the small
// sizes and at random positions of the large ones.
TEST(RecInverseTransform, SingleCoefficients) {
    std::mt19937 rng(77);
    for (const slot_case& s : slots)
        for (int bd : bit_depths) {
            const int n = s.n;
            const int nb_pos = n <= 8 ? n * n : 48;
            for (int p = 0; p < nb_pos; p++)
                for (int value : {32767, -32768, -32767, 1, -1, 1000}) {
                    const int pos = n <= 8 ? p : int(rng() % (n * n));
                    SCOPED_TRACE(case_name(s, bd, "single") + " at " + std::to_string(pos) +
                                 " value " + std::to_string(value));
                    std::vector<int> d(n * n, 0);
                    d[pos] = value;
                    std::vector<int> pv = random_block(rng, n, 0, (1 << bd) - 1);
                    std::vector<int> want = reconstruct(pv, inverse(d, n, s.dst, bd, nullptr), bd);
                    std::vector<int16_t> coeffs = to_s16(d);
                    plane pred(n), dst(n);
                    pred.set(pv);
                    rec_inv_transform(dst.at(0, 0), dst.stride, pred.at(0, 0), pred.stride,
                                      coeffs.data(), s.slot, bd);
                    ASSERT_EQ(dst.get(), want);
                }
        }
}

// Forward entries: the encoder's scaled transpose, for every residual the
// samples allow (random, constant extremes, checkerboards, worst-case signs).
TEST(RecForwardTransform, EqualsTheMatrixDefinition) {
    std::mt19937 rng(4711);
    enum { R_RANDOM, R_POS, R_NEG, R_CHECKER, R_MATCHED, R_ZERO, NB_R };
    static const char* const names[NB_R] = {"random", "max", "minus_max", "checkerboard",
                                            "sign_matched", "zero"};
    for (const slot_case& s : slots)
        for (int bd : bit_depths)
            for (int r = 0; r < NB_R; r++)
                for (int rep = 0; rep < (r == R_RANDOM ? 8 : 1); rep++) {
                    SCOPED_TRACE(case_name(s, bd, names[r]));
                    const int n = s.n, maxv = (1 << bd) - 1;
                    std::vector<int> sv(n * n), pv(n * n);
                    for (int y = 0; y < n; y++)
                        for (int x = 0; x < n; x++) {
                            bool hi = false;
                            switch (r) {
                            case R_RANDOM: hi = false; break;
                            case R_POS: hi = true; break;
                            case R_NEG: hi = false; break;
                            case R_CHECKER: hi = (x + y) & 1; break;
                            case R_MATCHED: hi = basis(s.dst, n, 1, x) * basis(s.dst, n, 1, y) > 0; break;
                            default: break;
                            }
                            int& sp = sv[y * n + x];
                            int& pp = pv[y * n + x];
                            if (r == R_RANDOM) {
                                sp = int(rng() % (maxv + 1));
                                pp = int(rng() % (maxv + 1));
                            } else if (r == R_ZERO) {
                                sp = pp = int(rng() % (maxv + 1));
                            } else if (r == R_NEG) {
                                sp = 0, pp = maxv;
                            } else {
                                sp = hi ? maxv : 0;
                                pp = hi ? 0 : maxv;
                            }
                        }
                    std::vector<int> res(n * n);
                    for (int i = 0; i < n * n; i++) res[i] = sv[i] - pv[i];
                    const std::vector<int> want = forward(res, n, s.dst, bd);
                    for (int w : want) ASSERT_TRUE(w >= -32768 && w <= 32767);
                    plane src(n), pred(n);
                    src.set(sv);
                    pred.set(pv);
                    std::vector<int16_t> coeffs(n * n + 16, int16_t(0x7A7A));
                    rec_fwd_transform(coeffs.data(), src.at(0, 0), src.stride, pred.at(0, 0),
                                      pred.stride, s.slot, bd);
                    EXPECT_EQ(std::vector<int>(coeffs.begin(), coeffs.begin() + n * n), want);
                    for (int i = n * n; i < n * n + 16; i++) EXPECT_EQ(coeffs[i], int16_t(0x7A7A));
                    if (bd == 8) {
                        std::vector<int16_t> c2(n * n);
                        int16_t scratch[2048];
                        s.fwd(c2.data(), src.at(0, 0), src.stride, pred.at(0, 0), pred.stride, scratch);
                        EXPECT_EQ(std::vector<int>(c2.begin(), c2.end()), want);
                    }
                }
}

// A constant residual of 255 has only a DC coefficient, 32640 at every DCT size;
// the DST's DC is 29168; -255 gives the negated values.
TEST(RecForwardTransform, ConstantResidualWorkedValues) {
    for (const slot_case& s : slots)
        for (int sign : {1, -1}) {
            SCOPED_TRACE(std::string(s.name) + (sign > 0 ? " +255" : " -255"));
            const int n = s.n;
            plane src(n), pred(n);
            src.set(std::vector<int>(n * n, sign > 0 ? 255 : 0));
            pred.set(std::vector<int>(n * n, sign > 0 ? 0 : 255));
            std::vector<int16_t> c(n * n);
            int16_t scratch[2048];
            s.fwd(c.data(), src.at(0, 0), src.stride, pred.at(0, 0), pred.stride, scratch);
            EXPECT_EQ(c[0], sign * (s.dst ? 29168 : 32640));
            if (!s.dst) {
                for (int i = 1; i < n * n; i++) EXPECT_EQ(c[i], 0) << "at " << i;
            }
        }
}

// Forward then inverse gives back the residual up to rounding (a wrong shift
// would double or halve it); the DST and the
// 4-point DCT are different transforms of the same block.
TEST(RecForwardTransform, InverseUndoesForward) {
    std::mt19937 rng(99);
    for (const slot_case& s : slots)
        for (int bd : bit_depths) {
            SCOPED_TRACE(case_name(s, bd, "round trip"));
            const int n = s.n, maxv = (1 << bd) - 1;
            // the matrices are orthogonal to within 0.3%, so the error grows with the residual
            const int tolerance = 2 + maxv / 64;
            for (int rep = 0; rep < 8; rep++) {
                std::vector<int> sv = random_block(rng, n, 0, maxv), pv = random_block(rng, n, 0, maxv);
                plane src(n), pred(n), dst(n);
                src.set(sv);
                pred.set(pv);
                std::vector<int16_t> c(n * n);
                rec_fwd_transform(c.data(), src.at(0, 0), src.stride, pred.at(0, 0), pred.stride,
                                  s.slot, bd);
                rec_inv_transform(dst.at(0, 0), dst.stride, pred.at(0, 0), pred.stride, c.data(),
                                  s.slot, bd);
                std::vector<int> got = dst.get();
                for (int i = 0; i < n * n; i++) ASSERT_LE(std::abs(got[i] - sv[i]), tolerance) << "at " << i;
            }
        }
    std::vector<int> sv = random_block(rng, 4, 0, 255), pv = random_block(rng, 4, 0, 255);
    plane src(4), pred(4);
    src.set(sv);
    pred.set(pv);
    int16_t a[16], b[16], scratch[2048];
    rec_fwd_dct4(a, src.at(0, 0), src.stride, pred.at(0, 0), pred.stride, scratch);
    rec_fwd_dst4(b, src.at(0, 0), src.stride, pred.at(0, 0), pred.stride, scratch);
    EXPECT_NE(std::vector<int16_t>(a, a + 16), std::vector<int16_t>(b, b + 16));
}

// The one-dimensional passes: the forward pass reads line i from row i and
// writes result j to column i; the inverse reads column i and writes row i.
TEST(RecTransformPass, TransposedMatrixProducts) {
    std::mt19937 rng(5);
    for (const slot_case& s : slots)
        for (int shift : {1, 7, 12}) {
            SCOPED_TRACE(std::string(s.name) + " shift " + std::to_string(shift));
            const int n = s.n;
            // forward: inputs small enough that the unclipped results fit 16 bits
            const int amp = int(std::min<int64_t>(4095, (int64_t(32000) << shift) / (90 * n)));
            std::vector<int> in = random_block(rng, n, -amp, amp);
            std::vector<int16_t> in16 = to_s16(in), out(n * n);
            s.fwd_pass(out.data(), in16.data(), shift);
            for (int i = 0; i < n; i++)
                for (int j = 0; j < n; j++) {
                    int64_t sum = 0;
                    for (int k = 0; k < n; k++) sum += int64_t(basis(s.dst, n, j, k)) * in[i * n + k];
                    int64_t v = (sum + (int64_t(1) << (shift - 1))) >> shift;
                    EXPECT_EQ(out[j * n + i], v) << "line " << i << " result " << j;
                }
            // inverse: full-range inputs, clipped results
            in = random_block(rng, n, -32768, 32767);
            in16 = to_s16(in);
            s.inv_pass(out.data(), in16.data(), shift);
            for (int i = 0; i < n; i++)
                for (int j = 0; j < n; j++) {
                    int64_t sum = 0;
                    for (int k = 0; k < n; k++) sum += int64_t(basis(s.dst, n, k, j)) * in[k * n + i];
                    int64_t v = std::clamp<int64_t>((sum + (int64_t(1) << (shift - 1))) >> shift,
                                                    -32768, 32767);
                    EXPECT_EQ(out[i * n + j], v) << "line " << i << " sample " << j;
                }
        }
}

TEST(RecAddResidual, ClipsToTheSampleRange) {
    for (int bd : bit_depths) {
        SCOPED_TRACE(bd);
        const int maxv = (1 << bd) - 1;
        plane pred(4), dst(4);
        std::vector<int> pv = {0, 0, maxv, maxv, 1, maxv - 1, 7, 100, 0, maxv, 50, 50, 3, 3, 3, 3};
        std::vector<int16_t> res = {-1, 32767, 1, -32768, -1, 1, -7, 5, 0, 0, -51, -50, -3, -4, 10, 32000};
        pred.set(pv);
        rec_add_residual(dst.at(0, 0), dst.stride, pred.at(0, 0), pred.stride, res.data(), 4, bd);
        std::vector<int> want(16);
        for (int i = 0; i < 16; i++) want[i] = std::clamp(pv[i] + res[i], 0, maxv);
        EXPECT_EQ(dst.get(), want);
        EXPECT_TRUE(dst.guards_intact());
    }
}

#if TOLV_HBD
TEST(RecResidualDiff, SourceMinusPrediction) {
    plane src(8), pred(8);
    std::mt19937 rng(3);
    std::vector<int> sv = random_block(rng, 8, 0, 16383), pv = random_block(rng, 8, 0, 16383);
    sv[0] = 16383, pv[0] = 0, sv[1] = 0, pv[1] = 16383;
    src.set(sv);
    pred.set(pv);
    int16_t res[64];
    rec_residual_diff(res, src.at(0, 0), src.stride, pred.at(0, 0), pred.stride, 8);
    for (int i = 0; i < 64; i++) EXPECT_EQ(res[i], sv[i] - pv[i]);
}
#endif

}  // namespace
}  // namespace TOLV_NS

// AVX2 intra prediction in the 8-bit build: planar, DC and angular of every
// size, bit-exact with the portable predictors.
//
// Every predicted sample is a sum of two products of 8-bit samples with small
// weights, so one multiply-add of interleaved sample pairs (unsigned) and
// weight pairs (signed bytes) forms it in a 16-bit lane; the rounding shift is
// a rounding high multiply by a power of two. The shuffles that pick the pairs
// and the weights that go with them are derived from the angle tables at
// compile time:
// - 4x4 and 8x8 angular: the references a mode reads (at most 16 entries of
//   the main reference, projected side samples included) are gathered into
//   one register by two shuffles of two loads, and every output sample
//   (transposed for modes 2..17) has its pair of positions in it.
// - 16x16 and 32x32 angular: the main reference is built in a local copy
//   (the projected part by shuffles); vertical modes form each row from one
//   load at the row's offset, horizontal modes each row from per-column
//   offsets that stay fixed from row to row, so no transposition is needed.
// - planar: pairs (above[x], bottom-left) and (left[y], top-right) with the
//   weights of row and column.
// Loads of the reference buffer stay inside what the portable predictor
// reads (save in the local copy); the prediction is written exactly.
#include "bitdepth.h"

#include <immintrin.h>

#include "asm/avx2.h"
#include "asm/avx2_util.h"
#include "intra.h"

namespace tolv_lbd {

namespace {

using namespace avx2;

constexpr int ABOVE = INTRA_NBUF_ABOVE, LEFT = INTRA_NBUF_LEFT;

// Reached only when a table generator finds a layout it cannot hold: calling
// a non-constexpr function makes the constant evaluation, and the build, fail.
void table_layout_failed() {}

inline void store128(void* p, __m128i v) { _mm_storeu_si128(static_cast<__m128i*>(p), v); }
inline void store256(void* p, __m256i v) { _mm256_storeu_si256(static_cast<__m256i*>(p), v); }

// (v + 2^(k - 1)) >> k of non-negative 16-bit sums, as a rounding high multiply.
template <int K>
inline __m256i round_shift(__m256i v) {
    return _mm256_mulhrs_epi16(v, _mm256_set1_epi16(int16_t(1 << (15 - K))));
}

// The 16 bytes of the 16-bit lanes of v, low lane first.
inline __m128i pack_lanes(__m256i v) {
    return _mm_packus_epi16(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
}

// Rows a and b of 16 16-bit samples as 32 bytes in order.
inline __m256i pack_rows(__m256i a, __m256i b) {
    return _mm256_permute4x64_epi64(_mm256_packus_epi16(a, b), 0xD8);
}

// ---- angular: tables ----

struct angle_info {
    int angle, inv, horizontal;
};

constexpr angle_info angle_of(int mode) {
    return {intra_pred_angle_table[mode], mode >= 11 && mode <= 25 ? intra_inv_angle_table[mode - 11] : 0,
            mode < 18};
}

// Index in the reference buffer of entry i of the main reference (i from the
// first row's read start at -N + 1 to 2N).
constexpr int ref_source(const angle_info& a, int i) {
    if (i < 0) {
        const int k = (i * a.inv + 128) >> 8;  // side[k]
        return a.horizontal ? k : LEFT - 1 + k;
    }
    if (a.horizontal) return i == 0 ? 0 : LEFT - 1 + i;
    return i;
}

// 4x4 and 8x8: r = shuffle(load(refs + off_a), ma) | shuffle(load(refs +
// small_off_l), ml) holds the 16 entries of the main reference from the
// first one the mode reads; the two bytes of pairs at slot_of(o) are the
// positions in r of the samples output o interpolates, w their weights.
template <int N>
struct small_plan {
    alignas(32) uint8_t pairs[2 * N * N];
    alignas(32) int8_t w[2 * N * N];
    alignas(16) uint8_t ma[16];
    alignas(16) uint8_t ml[16];
    int off_a;
};

// The left references are loaded as the 16 bytes ending at the last one of a
// 4x4 block, or starting at the first one of an 8x8 block.
template <int N>
constexpr int small_off_l = N == 4 ? LEFT + 2 * N - 16 : LEFT;

// Byte of output sample o in the pair shuffles: 4x4 packs the two lanes of
// one register; 8x8 packs registers 0 and 1, 2 and 3 (lane by lane).
template <int N>
constexpr int slot_of(int o) {
    if (N == 4) return 2 * o;
    const int half = o / 32, rem = o % 32, lane = rem / 16, reg = 2 * half + (rem % 16) / 8;
    return reg * 32 + lane * 16 + 2 * (rem % 8);
}

template <int N>
constexpr small_plan<N> make_small_plan(int mode) {
    small_plan<N> p{};
    const angle_info a = angle_of(mode);
    int imin = 1 << 10, imax = -(1 << 10);
    for (int y = 0; y < N; y++) {
        const int pos = (y + 1) * a.angle, idx = pos >> 5, f = pos & 31;
        imin = idx + 1 < imin ? idx + 1 : imin;
        const int last = idx + N + (f ? 1 : 0);
        imax = last > imax ? last : imax;
    }
    if (imax - imin >= 16) table_layout_failed();
    // the above loads start at the corner unless a mode reads 16 entries past it
    int amin = 1 << 10, amax = -1;
    for (int i = imin; i <= imax; i++) {
        const int q = ref_source(a, i);
        if (q < LEFT) {
            amin = q < amin ? q : amin;
            amax = q > amax ? q : amax;
        }
    }
    p.off_a = amax >= 16 ? 1 : 0;
    if (amax >= 0 && (amin < p.off_a || amax >= p.off_a + 16)) table_layout_failed();
    for (int j = 0; j < 16; j++) {
        p.ma[j] = p.ml[j] = 0x80;
        const int i = imin + j;
        if (i > imax) continue;
        const int q = ref_source(a, i);
        if (q < LEFT) {
            p.ma[j] = uint8_t(q - p.off_a);
        } else {
            if (q - small_off_l<N> < 0 || q - small_off_l<N> >= 16) table_layout_failed();
            p.ml[j] = uint8_t(q - small_off_l<N>);
        }
    }
    for (int y = 0; y < N; y++) {
        const int pos = (y + 1) * a.angle, idx = pos >> 5, f = pos & 31;
        for (int x = 0; x < N; x++) {
            const int i = idx + 1 + x - imin;
            const int s = slot_of<N>(a.horizontal ? x * N + y : y * N + x);
            p.pairs[s] = uint8_t(i);
            p.pairs[s + 1] = uint8_t(f ? i + 1 : i);
            p.w[s] = int8_t(32 - f);
            p.w[s + 1] = int8_t(f);
        }
    }
    return p;
}

template <int N>
struct small_plans {
    small_plan<N> mode[33];  // modes 2..34
};

template <int N>
constexpr small_plans<N> make_small_plans() {
    small_plans<N> t{};
    for (int m = 2; m <= 34; m++) t.mode[m - 2] = make_small_plan<N>(m);
    return t;
}

template <int N>
constexpr small_plans<N> small_plan_table = make_small_plans<N>();

// Weight pairs (32 - f, f) by fraction f.
struct fraction_weights {
    alignas(32) int8_t w[32][32];
};

constexpr fraction_weights make_fraction_weights() {
    fraction_weights t{};
    for (int f = 0; f < 32; f++)
        for (int b = 0; b < 32; b += 2) {
            t.w[f][b] = int8_t(32 - f);
            t.w[f][b + 1] = int8_t(f);
        }
    return t;
}

constexpr fraction_weights fraction_w = make_fraction_weights();

// 16x16 and 32x32: the shuffles that place the projected side samples of
// modes 11..25 at main reference entries -N .. -1 (0x80 where none is read),
// from the N side samples side[1..N]: one register of 16 for N = 16, two
// (lanes of the entries -32..-17 and -16..-1, each from both halves) for 32.
template <int N>
struct projection_plan {
    alignas(32) uint8_t m[N == 16 ? 16 : 64];
};

template <int N>
constexpr projection_plan<N> make_projection_plan(int mode) {
    projection_plan<N> p{};
    for (uint8_t& v : p.m) v = 0x80;
    const angle_info a = angle_of(mode);
    const int first_read = ((N * a.angle) >> 5) + 1;  // the last row's read start
    for (int x = first_read; x < 0; x++) {
        const int k = (x * a.inv + 128) >> 8;
        if (k < 1 || k > N) table_layout_failed();
        const int e = x + N;  // entry in the store of entries -N .. -1
        if (N == 16) {
            p.m[e] = uint8_t(k - 1);
        } else {
            // lane e / 16 of the first mask reads side[1..16], of the second side[17..32]
            p.m[(k - 1) / 16 * 32 + e] = uint8_t((k - 1) % 16);
        }
    }
    return p;
}

template <int N>
struct projection_plans {
    projection_plan<N> mode[15];  // modes 11..25
};

template <int N>
constexpr projection_plans<N> make_projection_plans() {
    projection_plans<N> t{};
    for (int m = 11; m <= 25; m++) t.mode[m - 11] = make_projection_plan<N>(m);
    return t;
}

template <int N>
constexpr projection_plans<N> projection_table = make_projection_plans<N>();

// Horizontal modes of 16x16 and 32x32 as rows: column x of row y is the pair
// at entry y + c(x) of the main reference, c(x) = ((x + 1) * angle >> 5) + 1,
// with the column's fraction. Each lane of 8 columns loads 16 entries from y +
// base (the least c of its columns) and shuffles the pairs out of them.
template <int N>
struct row_plan {
    alignas(32) uint8_t pairs[2 * N];
    alignas(32) int8_t w[2 * N];
    int base[N / 8];
};

template <int N>
constexpr row_plan<N> make_row_plan(int mode) {
    row_plan<N> p{};
    const angle_info a = angle_of(mode);
    for (int lane = 0; lane < N / 8; lane++) {
        int base = 1 << 10;
        for (int x = 8 * lane; x < 8 * lane + 8; x++) {
            const int c = (((x + 1) * a.angle) >> 5) + 1;
            base = c < base ? c : base;
        }
        p.base[lane] = base;
        for (int x = 8 * lane; x < 8 * lane + 8; x++) {
            const int pos = (x + 1) * a.angle, c = (pos >> 5) + 1 - base, f = pos & 31;
            if (c < 0 || c + 1 >= 16) table_layout_failed();
            const int s = 2 * x;
            p.pairs[s] = uint8_t(c);
            p.pairs[s + 1] = uint8_t(f ? c + 1 : c);
            p.w[s] = int8_t(32 - f);
            p.w[s + 1] = int8_t(f);
        }
    }
    return p;
}

template <int N>
struct row_plans {
    row_plan<N> mode[16];  // modes 2..17
};

template <int N>
constexpr row_plans<N> make_row_plans() {
    row_plans<N> t{};
    for (int m = 2; m <= 17; m++) t.mode[m - 2] = make_row_plan<N>(m);
    return t;
}

template <int N>
constexpr row_plans<N> row_plan_table = make_row_plans<N>();

// ---- angular: predictors ----

// The edge filter of the pure horizontal and vertical directions (4x4 to
// 16x16): ref[1] + ((side[y + 1] - ref[0]) >> 1) clipped, into the first
// column of the vertical prediction or the first row of the horizontal one.
template <int N>
void angular_edge(pixel* pred, const pixel* s, int horizontal) {
    const pixel* side = horizontal ? s + ABOVE : s + LEFT;
    const __m128i raw = N == 4 ? _mm_cvtsi32_si128(load32(side)) : N == 8 ? loadl(side) : loadu128(side);
    __m256i v = _mm256_cvtepu8_epi16(raw);
    v = _mm256_srai_epi16(_mm256_sub_epi16(v, _mm256_set1_epi16(s[0])), 1);
    v = _mm256_add_epi16(v, _mm256_set1_epi16(horizontal ? s[LEFT] : s[ABOVE]));
    const __m128i e = pack_lanes(v);
    if (horizontal) {
        if (N == 4)
            store32(pred, _mm_cvtsi128_si32(e));
        else if (N == 8)
            _mm_storel_epi64(reinterpret_cast<__m128i*>(pred), e);
        else
            store128(pred, e);
        return;
    }
    alignas(16) pixel col[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(col), e);
    for (int y = 0; y < N; y++) pred[y * N] = col[y];
}

template <int N>
void angular_small(pixel* pred, const pixel* s, int edge_filters, int mode) {
    const small_plan<N>& p = small_plan_table<N>.mode[mode - 2];
    const __m128i above = loadu128(s + p.off_a), left = loadu128(s + small_off_l<N>);
    const __m128i r = _mm_or_si128(_mm_shuffle_epi8(above, loadu128(p.ma)),
                                   _mm_shuffle_epi8(left, loadu128(p.ml)));
    const __m256i rr = _mm256_broadcastsi128_si256(r);
    auto part = [&](int k) {
        const __m256i pairs = _mm256_shuffle_epi8(rr, loadu256(p.pairs + 32 * k));
        return round_shift<5>(_mm256_maddubs_epi16(pairs, loadu256(p.w + 32 * k)));
    };
    if constexpr (N == 4) {
        store128(pred, pack_lanes(part(0)));
    } else {
        store256(pred, _mm256_packus_epi16(part(0), part(1)));
        store256(pred + 32, _mm256_packus_epi16(part(2), part(3)));
    }
    if (edge_filters && (mode == INTRA_HOR || mode == INTRA_VER)) angular_edge<N>(pred, s, mode < 18);
}

// 16x16 and 32x32: the main reference in a local copy, entries -N .. 2N + 1
// (the loads of the rows reach 2N + 16).
template <int N>
void angular_big(pixel* pred, const pixel* s, int edge_filters, int mode) {
    alignas(32) pixel store[3 * N + 32];
    pixel* ref = store + N;
    const int horizontal = mode < 18;
    const pixel* side_first = horizontal ? s + ABOVE : s + LEFT;  // side[1..]
    if (horizontal) {
        ref[0] = s[0];
        for (int i = 0; i < 2 * N; i += 32) store256(ref + 1 + i, loadu256(s + LEFT + i));
    } else {
        for (int i = 0; i < 2 * N; i += 32) store256(ref + i, loadu256(s + i));
        ref[2 * N] = s[2 * N];
    }
    ref[2 * N + 1] = ref[2 * N];
    const int angle = intra_pred_angle_table[mode];
    if (((N * angle) >> 5) < -1) {
        // entries -N .. -1 from side[1..N] (those not read get zeros)
        if constexpr (N == 16) {
            const __m128i m = loadu128(projection_table<16>.mode[mode - 11].m);
            store128(ref - 16, _mm_shuffle_epi8(loadu128(side_first), m));
        } else {
            const uint8_t* m = projection_table<32>.mode[mode - 11].m;
            const __m256i lo = _mm256_broadcastsi128_si256(loadu128(side_first));
            const __m256i hi = _mm256_broadcastsi128_si256(loadu128(side_first + 16));
            store256(ref - 32, _mm256_or_si256(_mm256_shuffle_epi8(lo, loadu256(m)),
                                               _mm256_shuffle_epi8(hi, loadu256(m + 32))));
        }
    }

    if (horizontal) {
        const row_plan<N>& p = row_plan_table<N>.mode[mode - 2];
        const __m256i m0 = loadu256(p.pairs), w0 = loadu256(p.w);
        auto half = [&](const pixel* r, int l, __m256i m, __m256i w) {
            const __m256i v = pair128(loadu128(r + p.base[l]), loadu128(r + p.base[l + 1]));
            return round_shift<5>(_mm256_maddubs_epi16(_mm256_shuffle_epi8(v, m), w));
        };
        if constexpr (N == 16) {
            for (int y = 0; y < N; y += 2)
                store256(pred + y * N, pack_rows(half(ref + y, 0, m0, w0), half(ref + y + 1, 0, m0, w0)));
        } else {
            const __m256i m1 = loadu256(p.pairs + 32), w1 = loadu256(p.w + 32);
            for (int y = 0; y < N; y++)
                store256(pred + y * N, pack_rows(half(ref + y, 0, m0, w0), half(ref + y, 2, m1, w1)));
        }
    } else {
        // pairs (r[x], r[x + 1]) of 16 columns from 32 loaded bytes: quadwords 0, 1 | 1, 2
        const __m256i m = _mm256_setr_epi8(0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 0, 1, 1,
                                           2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8);
        auto part = [&](const pixel* r, int f) {
            const __m256i v = _mm256_permute4x64_epi64(loadu256(r), 0x94);
            return round_shift<5>(_mm256_maddubs_epi16(_mm256_shuffle_epi8(v, m), loadu256(fraction_w.w[f])));
        };
        int pos = 0;
        if constexpr (N == 16) {
            for (int y = 0; y < N; y += 2) {
                pos += angle;
                const __m256i a = part(ref + (pos >> 5) + 1, pos & 31);
                pos += angle;
                const __m256i b = part(ref + (pos >> 5) + 1, pos & 31);
                store256(pred + y * N, pack_rows(a, b));
            }
        } else {
            for (int y = 0; y < N; y++) {
                pos += angle;
                const pixel* r = ref + (pos >> 5) + 1;
                const int f = pos & 31;
                store256(pred + y * N, pack_rows(part(r, f), part(r + 16, f)));
            }
        }
    }
    if (N == 16 && edge_filters && angle == 0) angular_edge<16>(pred, s, horizontal);
}

// ---- planar ----

// Weights of the planar pairs, in the lane order of the predictors: 4x4 one
// register (rows 0, 1 | 2, 3), 8x8 four (rows 0 | 2, 1 | 3, 4 | 6, 5 | 7,
// so that packing registers 0 and 1, 2 and 3 gives rows in order).
struct planar_tables {
    // 4x4: pairs from above[0..3], top-right at 4, left[0..3] at 8, bottom-left at 12
    alignas(32) uint8_t vert_pairs4[32], hor_pairs4[32];
    alignas(32) int8_t vert_w4[32], hor_w4[32];
    // 8x8: (above[x], bottom-left) weights per register, (left[y], top-right)
    // pair shuffles per register, their weights (N - 1 - x, x + 1)
    alignas(32) int8_t vert_w8[4][32];
    alignas(32) uint8_t hor_pick8[4][32];
    alignas(32) int8_t hor_w8[32];
    // 16x16 and 32x32: column weights (N - 1 - x, x + 1), x = 0..N - 1
    alignas(32) int8_t hor_w16[32], hor_w32[64];
};

constexpr int planar_row8(int reg, int lane) { return (reg / 2) * 4 + lane * 2 + reg % 2; }

constexpr planar_tables make_planar_tables() {
    planar_tables t{};
    for (int o = 0; o < 16; o++) {
        const int y = o / 4, x = o % 4;
        t.vert_pairs4[2 * o] = uint8_t(x);
        t.vert_pairs4[2 * o + 1] = 12;
        t.vert_w4[2 * o] = int8_t(3 - y);
        t.vert_w4[2 * o + 1] = int8_t(y + 1);
        t.hor_pairs4[2 * o] = uint8_t(8 + y);
        t.hor_pairs4[2 * o + 1] = 4;
        t.hor_w4[2 * o] = int8_t(3 - x);
        t.hor_w4[2 * o + 1] = int8_t(x + 1);
    }
    for (int reg = 0; reg < 4; reg++)
        for (int lane = 0; lane < 2; lane++) {
            const int y = planar_row8(reg, lane);
            for (int x = 0; x < 8; x++) {
                const int b = lane * 16 + 2 * x;
                t.vert_w8[reg][b] = int8_t(7 - y);
                t.vert_w8[reg][b + 1] = int8_t(y + 1);
                t.hor_pick8[reg][b] = uint8_t(2 * y);
                t.hor_pick8[reg][b + 1] = uint8_t(2 * y + 1);
            }
        }
    for (int b = 0; b < 32; b += 2) {
        const int x = (b / 2) % 8;
        t.hor_w8[b] = int8_t(7 - x);
        t.hor_w8[b + 1] = int8_t(x + 1);
    }
    for (int x = 0; x < 16; x++) {
        t.hor_w16[2 * x] = int8_t(15 - x);
        t.hor_w16[2 * x + 1] = int8_t(x + 1);
    }
    for (int x = 0; x < 32; x++) {
        t.hor_w32[2 * x] = int8_t(31 - x);
        t.hor_w32[2 * x + 1] = int8_t(x + 1);
    }
    return t;
}

constexpr planar_tables planar_t = make_planar_tables();

void planar4(pixel* pred, const pixel* s) {
    // above[0..3], top-right | left[0..3], bottom-left
    const __m256i src = _mm256_broadcastsi128_si256(_mm_unpacklo_epi64(loadl(s + ABOVE), loadl(s + LEFT)));
    const __m256i v = _mm256_maddubs_epi16(_mm256_shuffle_epi8(src, loadu256(planar_t.vert_pairs4)),
                                           loadu256(planar_t.vert_w4));
    const __m256i h = _mm256_maddubs_epi16(_mm256_shuffle_epi8(src, loadu256(planar_t.hor_pairs4)),
                                           loadu256(planar_t.hor_w4));
    store128(pred, pack_lanes(round_shift<3>(_mm256_add_epi16(v, h))));
}

void planar8(pixel* pred, const pixel* s) {
    // pairs (above[x], bottom-left) and (left[y], top-right) of x, y = 0..7
    const __m128i a = _mm_unpacklo_epi8(loadl(s + ABOVE), _mm_set1_epi8(char(s[LEFT + 8])));
    const __m128i l = _mm_unpacklo_epi8(loadl(s + LEFT), _mm_set1_epi8(char(s[ABOVE + 8])));
    const __m256i va = _mm256_broadcastsi128_si256(a), vl = _mm256_broadcastsi128_si256(l);
    const __m256i hw = loadu256(planar_t.hor_w8);
    auto part = [&](int reg) {
        const __m256i v = _mm256_maddubs_epi16(va, loadu256(planar_t.vert_w8[reg]));
        const __m256i h =
            _mm256_maddubs_epi16(_mm256_shuffle_epi8(vl, loadu256(planar_t.hor_pick8[reg])), hw);
        return round_shift<4>(_mm256_add_epi16(v, h));
    };
    store256(pred, _mm256_packus_epi16(part(0), part(1)));
    store256(pred + 32, _mm256_packus_epi16(part(2), part(3)));
}

// 16x16 and 32x32 by rows: the vertical terms (N - 1 - y) * above[x] + (y + 1)
// * bottom-left kept incrementally, the horizontal ones from the row's pair
// (left[y], top-right).
template <int N, int L>
void planar_big(pixel* pred, const pixel* s) {
    const __m128i bl = _mm_set1_epi8(char(s[LEFT + N])), tr = _mm_set1_epi8(char(s[ABOVE + N]));
    alignas(32) uint16_t hpair[N];
    __m256i vert[N / 16], step[N / 16];
    for (int k = 0; k < N / 16; k++) {
        const __m128i ak = loadu128(s + ABOVE + 16 * k), lk = loadu128(s + LEFT + 16 * k);
        const __m256i pa = pair128(_mm_unpacklo_epi8(ak, bl), _mm_unpackhi_epi8(ak, bl));
        vert[k] = _mm256_maddubs_epi16(pa, _mm256_set1_epi16(int16_t(1 << 8 | (N - 1))));
        step[k] = _mm256_maddubs_epi16(pa, _mm256_set1_epi16(int16_t(1 << 8 | 0xFF)));
        store128(hpair + 16 * k, _mm_unpacklo_epi8(lk, tr));
        store128(hpair + 16 * k + 8, _mm_unpackhi_epi8(lk, tr));
    }
    const int8_t* hw = N == 16 ? planar_t.hor_w16 : planar_t.hor_w32;
    auto row = [&](int y, int k) {
        const __m256i h = _mm256_maddubs_epi16(_mm256_set1_epi16(int16_t(hpair[y])), loadu256(hw + 32 * k));
        const __m256i v = round_shift<L + 1>(_mm256_add_epi16(vert[k], h));
        vert[k] = _mm256_add_epi16(vert[k], step[k]);
        return v;
    };
    if constexpr (N == 16) {
        for (int y = 0; y < N; y += 2) {
            const __m256i a = row(y, 0);
            store256(pred + y * N, pack_rows(a, row(y + 1, 0)));
        }
    } else {
        for (int y = 0; y < N; y++) {
            const __m256i a = row(y, 0);
            store256(pred + y * N, pack_rows(a, row(y, 1)));
        }
    }
}

// ---- DC ----

template <int N>
void dc_avx2(pixel* pred, const pixel* s, int edge_filters) {
    const __m256i zero = _mm256_setzero_si256();
    int sum;
    if constexpr (N == 4) {
        const __m128i v = _mm_unpacklo_epi32(_mm_cvtsi32_si128(load32(s + ABOVE)),
                                             _mm_cvtsi32_si128(load32(s + LEFT)));
        sum = _mm_cvtsi128_si32(_mm_sad_epu8(v, _mm_setzero_si128()));
    } else if constexpr (N == 8) {
        const __m128i v = _mm_sad_epu8(_mm_unpacklo_epi64(loadl(s + ABOVE), loadl(s + LEFT)),
                                       _mm_setzero_si128());
        sum = _mm_cvtsi128_si32(_mm_add_epi32(v, _mm_unpackhi_epi64(v, v)));
    } else {
        __m256i v;
        if constexpr (N == 16)
            v = _mm256_sad_epu8(pair128(loadu128(s + ABOVE), loadu128(s + LEFT)), zero);
        else
            v = _mm256_add_epi64(_mm256_sad_epu8(loadu256(s + ABOVE), zero),
                                 _mm256_sad_epu8(loadu256(s + LEFT), zero));
        __m128i h = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
        sum = _mm_cvtsi128_si32(_mm_add_epi32(h, _mm_unpackhi_epi64(h, h)));
    }
    const int log2n = N == 4 ? 2 : N == 8 ? 3 : N == 16 ? 4 : 5;
    const int dc = (sum + N) >> (log2n + 1);
    const __m256i fill = _mm256_set1_epi8(char(dc));
    if constexpr (N == 4) {
        store128(pred, _mm256_castsi256_si128(fill));
    } else {
        for (int i = 0; i < N * N; i += 32) store256(pred + i, fill);
    }
    if (N == 32 || !edge_filters) return;
    // first row (above[x] + 3 dc + 2) >> 2, first column (left[y] + 3 dc + 2) >> 2,
    // the corner (above[0] + 2 dc + left[0] + 2) >> 2
    const __m256i dc3 = _mm256_set1_epi16(int16_t(3 * dc + 2));
    auto edge = [&](const pixel* side) {
        const __m128i raw =
            N == 4 ? _mm_cvtsi32_si128(load32(side)) : N == 8 ? loadl(side) : loadu128(side);
        return pack_lanes(_mm256_srli_epi16(_mm256_add_epi16(_mm256_cvtepu8_epi16(raw), dc3), 2));
    };
    const __m128i top = edge(s + ABOVE), col = edge(s + LEFT);
    if (N == 4)
        store32(pred, _mm_cvtsi128_si32(top));
    else if (N == 8)
        _mm_storel_epi64(reinterpret_cast<__m128i*>(pred), top);
    else
        store128(pred, top);
    alignas(16) pixel c[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(c), col);
    for (int y = 1; y < N; y++) pred[y * N] = c[y];
    pred[0] = pixel((s[ABOVE] + 2 * dc + s[LEFT] + 2) >> 2);
}

}  // namespace

void kernel_intra_angular4_avx2(pixel* pred, const pixel* refs, int, int edge_filters, int mode) {
    angular_small<4>(pred, refs, edge_filters, mode);
}

void kernel_intra_angular8_avx2(pixel* pred, const pixel* refs, int, int edge_filters, int mode) {
    angular_small<8>(pred, refs, edge_filters, mode);
}

void kernel_intra_angular16_avx2(pixel* pred, const pixel* refs, int, int edge_filters, int mode) {
    angular_big<16>(pred, refs, edge_filters, mode);
}

void kernel_intra_angular32_avx2(pixel* pred, const pixel* refs, int, int, int mode) {
    angular_big<32>(pred, refs, 0, mode);
}

void kernel_intra_planar4_avx2(pixel* pred, const pixel* refs) { planar4(pred, refs); }
void kernel_intra_planar8_avx2(pixel* pred, const pixel* refs) { planar8(pred, refs); }
void kernel_intra_planar16_avx2(pixel* pred, const pixel* refs) { planar_big<16, 4>(pred, refs); }
void kernel_intra_planar32_avx2(pixel* pred, const pixel* refs) { planar_big<32, 5>(pred, refs); }

void kernel_intra_dc4_avx2(pixel* pred, const pixel* refs, int edge_filters) {
    dc_avx2<4>(pred, refs, edge_filters);
}
void kernel_intra_dc8_avx2(pixel* pred, const pixel* refs, int edge_filters) {
    dc_avx2<8>(pred, refs, edge_filters);
}
void kernel_intra_dc16_avx2(pixel* pred, const pixel* refs, int edge_filters) {
    dc_avx2<16>(pred, refs, edge_filters);
}
void kernel_intra_dc32_avx2(pixel* pred, const pixel* refs, int edge_filters) {
    dc_avx2<32>(pred, refs, edge_filters);
}

}  // namespace tolv_lbd

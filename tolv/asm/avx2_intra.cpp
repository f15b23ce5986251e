// AVX2 angular intra prediction of 4x4 and 8x8 blocks in the 8-bit build.
// The main reference is built as the portable predictor builds it; each row
// is then one multiply-add of neighbouring sample pairs with the weights
// (32 - f, f), whose 16-bit sums are exact for 8-bit samples. Modes 2..17 are
// predicted as vertical ones on the exchanged references and transposed in
// registers. Reads only the reference samples the portable predictor reads
// (loads past the main reference stay inside the local copy); writes exactly
// the N x N prediction.
#include "bitdepth.h"

#include <immintrin.h>

#include "asm/avx2.h"
#include "asm/avx2_util.h"

namespace tolv_lbd {

// The angle tables of the portable predictors (intra_tables.cpp).
extern const int8_t intra_pred_angle_table[35];
extern const int16_t intra_inv_angle_table[15];

namespace {

using namespace avx2;

constexpr int NBUF_LEFT = 65;  // the left references in a tolv_intra_nbuf

// Row y of the prediction from the main reference as eight 16-bit values
// (the first N used).
inline __m128i angular_row(const pixel* ref, int angle, int y) {
    const int pos = (y + 1) * angle, f = pos & 31;
    const pixel* r = ref + (pos >> 5) + 1;
    const __m128i pairs = _mm_unpacklo_epi8(loadl(r), loadl(r + 1));
    const __m128i w = _mm_set1_epi16(int16_t(f << 8 | (32 - f)));
    const __m128i sum = _mm_maddubs_epi16(pairs, w);
    return _mm_srli_epi16(_mm_add_epi16(sum, _mm_set1_epi16(16)), 5);
}

template <int N>
void angular_avx2(pixel* pred, const pixel* s, int, int edge_filters, int mode) {
    alignas(32) pixel store[64];
    pixel* ref = store + 16;  // main reference, indices -N .. 2N + 1 (loads reach 2N + 8)
    const pixel* side;        // side[k], k >= 1: k-th sample of the other reference
    const int horizontal = mode < 18;
    if (horizontal) {
        ref[0] = s[0];
        __builtin_memcpy(ref + 1, s + NBUF_LEFT, 2 * N);
        side = s;
    } else {
        __builtin_memcpy(ref, s, 2 * N + 1);
        side = s + NBUF_LEFT - 1;
    }
    ref[2 * N + 1] = ref[2 * N];
    const int angle = intra_pred_angle_table[mode];
    const int last = (N * angle) >> 5;
    if (last < -1) {
        const int inv = intra_inv_angle_table[mode - 11];
        for (int x = last; x < 0; x++) ref[x] = side[(x * inv + 128) >> 8];
    }

    if constexpr (N == 4) {
        const __m128i r01 = _mm_unpacklo_epi64(angular_row(ref, angle, 0), angular_row(ref, angle, 1));
        const __m128i r23 = _mm_unpacklo_epi64(angular_row(ref, angle, 2), angular_row(ref, angle, 3));
        __m128i out = _mm_packus_epi16(r01, r23);
        if (horizontal)
            out = _mm_shuffle_epi8(out, _mm_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3,
                                                      7, 11, 15));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(pred), out);
    } else {
        __m128i rows[4];
        for (int i = 0; i < 4; i++)
            rows[i] = _mm_packus_epi16(angular_row(ref, angle, 2 * i),
                                       angular_row(ref, angle, 2 * i + 1));
        if (horizontal) {
            // 8x8 byte transpose: rows[i] holds rows 2i and 2i + 1
            __m128i x[4], y[4];
            for (int i = 0; i < 4; i++) x[i] = _mm_unpacklo_epi8(rows[i], _mm_srli_si128(rows[i], 8));
            y[0] = _mm_unpacklo_epi16(x[0], x[1]);
            y[1] = _mm_unpackhi_epi16(x[0], x[1]);
            y[2] = _mm_unpacklo_epi16(x[2], x[3]);
            y[3] = _mm_unpackhi_epi16(x[2], x[3]);
            rows[0] = _mm_unpacklo_epi32(y[0], y[2]);
            rows[1] = _mm_unpackhi_epi32(y[0], y[2]);
            rows[2] = _mm_unpacklo_epi32(y[1], y[3]);
            rows[3] = _mm_unpackhi_epi32(y[1], y[3]);
        }
        for (int i = 0; i < 4; i++)
            _mm_storeu_si128(reinterpret_cast<__m128i*>(pred + 16 * i), rows[i]);
    }

    // the edge filter of the pure horizontal and vertical directions: the
    // first column of the vertical prediction, the first row once transposed
    if (edge_filters && angle == 0) {
        for (int y = 0; y < N; y++) {
            int v = ref[1] + ((side[y + 1] - ref[0]) >> 1);
            v = v < 0 ? 0 : v > 255 ? 255 : v;
            pred[horizontal ? y : y * N] = pixel(v);
        }
    }
}

}  // namespace

void kernel_intra_angular4_avx2(pixel* pred, const pixel* refs, int bit_depth, int edge_filters,
                                int mode) {
    angular_avx2<4>(pred, refs, bit_depth, edge_filters, mode);
}

void kernel_intra_angular8_avx2(pixel* pred, const pixel* refs, int bit_depth, int edge_filters,
                                int mode) {
    angular_avx2<8>(pred, refs, bit_depth, edge_filters, mode);
}

}  // namespace tolv_lbd

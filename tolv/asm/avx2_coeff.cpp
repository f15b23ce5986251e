// AVX2 packing of coded 4x4 sub-blocks for the residual coder: the 16 levels
// of a sub-block put in reverse scan order with two in-lane byte shuffles, the
// record's masks taken from comparisons and compressed with pext and pdep.
#include "bitdepth.h"

#include <immintrin.h>

#include "asm/avx2.h"
#include "asm/avx2_util.h"

namespace tolv_lbd {

namespace {

using namespace avx2;

// Reverse scans inside a 4x4 sub-block as raster indices: up-right diagonal,
// horizontal, vertical (entry 0 the last position of the forward scan).
constexpr uint8_t reverse_scans[3][16] = {
    {15, 11, 14, 7, 10, 13, 3, 6, 9, 12, 2, 5, 8, 1, 4, 0},
    {15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0},
    {15, 11, 7, 3, 14, 10, 6, 2, 13, 9, 5, 1, 12, 8, 4, 0},
};

// Byte shuffles of the raster sub-block v = [rows 0-1 | rows 2-3] (same) and
// of its halves swapped (cross) whose or is the sub-block in reverse scan
// order; the second set gives the forward scan order. 0x80 clears a byte.
struct scan_shuffles {
    alignas(32) uint8_t same[2][3][32];
    alignas(32) uint8_t cross[2][3][32];
};

constexpr scan_shuffles build_shuffles() {
    scan_shuffles t{};
    for (int dir = 0; dir < 2; dir++)
        for (int s = 0; s < 3; s++)
            for (int p = 0; p < 16; p++) {
                const int r = reverse_scans[s][dir ? 15 - p : p];
                // output element p lies in lane p / 8; the same lane of v holds
                // raster elements 8 x lane .. 8 x lane + 7, the swapped one the others
                const bool here = (r >> 3) == (p >> 3);
                const int e = r & 7;
                for (int b = 0; b < 2; b++) {
                    t.same[dir][s][2 * p + b] = here ? uint8_t(2 * e + b) : 0x80;
                    t.cross[dir][s][2 * p + b] = here ? 0x80 : uint8_t(2 * e + b);
                }
            }
    return t;
}

constexpr scan_shuffles shuffles = build_shuffles();

inline __m256i gather(__m256i v, __m256i swapped, int dir, int scan_idx) {
    const __m256i a = _mm256_shuffle_epi8(v, _mm256_load_si256(
                                                 reinterpret_cast<const __m256i*>(shuffles.same[dir][scan_idx])));
    const __m256i b = _mm256_shuffle_epi8(swapped, _mm256_load_si256(
                                                       reinterpret_cast<const __m256i*>(shuffles.cross[dir][scan_idx])));
    return _mm256_or_si256(a, b);
}

// One bit per 16-bit element from a byte mask.
inline unsigned words(__m256i m) {
    return unsigned(_pext_u32(unsigned(_mm256_movemask_epi8(m)), 0xAAAAAAAAu));
}

}  // namespace

uint64_t kernel_pack_subblock_avx2(uint16_t* lv, const int16_t* blk, int stride,
                                   int scan_idx) {
    const __m128i rows01 = _mm_unpacklo_epi64(loadl(blk), loadl(blk + stride));
    const __m128i rows23 = _mm_unpacklo_epi64(loadl(blk + 2 * stride), loadl(blk + 3 * stride));
    const __m256i v = pair128(rows01, rows23);
    const __m256i swapped = pair128(rows23, rows01);
    const __m256i rev = gather(v, swapped, 0, scan_idx);
    const __m256i fwd = gather(v, swapped, 1, scan_idx);
    const __m256i zero = _mm256_setzero_si256();
    // |level| as unsigned 16 bits: -32768 becomes 32768
    const __m256i a = _mm256_abs_epi16(rev);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(lv), a);
    const unsigned sig = ~words(_mm256_cmpeq_epi16(rev, zero)) & 0xFFFF;
    const unsigned gt1_at = ~words(_mm256_cmpeq_epi16(_mm256_subs_epu16(a, _mm256_set1_epi16(1)), zero)) & 0xFFFF;
    const unsigned gt2_at = ~words(_mm256_cmpeq_epi16(_mm256_subs_epu16(a, _mm256_set1_epi16(2)), zero)) & 0xFFFF;
    // The signs in coding order, the first coded level's in the highest bit:
    // the forward order compresses them so.
    const unsigned sig_fwd = ~words(_mm256_cmpeq_epi16(fwd, zero)) & 0xFFFF;
    const unsigned signs = _pext_u32(words(fwd), sig_fwd);
    // greater1 flags for the first eight levels; the greater2 flag for the
    // first of those above 1
    const unsigned first8 = _pdep_u32(0xFFu, sig);
    const unsigned gt1_first8 = gt1_at & first8;
    const unsigned gt2_pos = gt1_first8 & (0u - gt1_first8);
    const unsigned gt1 = _pext_u32(gt1_at, sig) & 0xFFu;
    const unsigned gt2 = (gt2_at & gt2_pos) != 0;
    // escaped: past the first eight any level, among them any above 1 but the
    // first such, which escapes above 2
    const unsigned escape = (sig & ~first8) | (gt1_first8 & ~gt2_pos) | (gt2_at & gt2_pos);
    const unsigned count = unsigned(_mm_popcnt_u32(sig));
    return uint64_t(sig) | uint64_t(signs) << 16 | uint64_t(escape) << 32 | uint64_t(gt1) << 48 |
           uint64_t(count | gt2 << 5) << 56;
}

}  // namespace tolv_lbd

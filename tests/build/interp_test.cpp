// Interpolation into samples and 14-bit intermediates, and the rounding of
// intermediates to predicted samples, against a plain transcription of the
// standard's fractional sample interpolation and weighted sample prediction
// in unbounded arithmetic. The transcription is shared with inter_mc_test.cpp.
#include "bitdepth.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "kernel.h"
#include "interp_reference.h"
#include "pixel.h"
#include "tolv.h"

namespace TOLV_NS {

// ---------------------------------------------------------------------------
// The standard's fractional sample interpolation (H.265 8.5.3.3.3) and the
// default weighted sample prediction (8.5.3.3.4.2). Samples are read at
// base[y * stride + x]; with pic_w > 0 the coordinates are first clipped to
// the picture 0 .. pic_w - 1, 0 .. pic_h - 1 as the standard does.

namespace interp_ref {

// Luma 8-tap filters, one row per quarter-sample fraction 0 to 3. Tap i weighs the sample at
// offset i - 3, so the window spans -3 .. +4 around the position. Each row sums to 64: for row 2,
// -1 + 4 - 11 + 40 + 40 - 11 + 4 - 1 = 64. A flat input therefore comes out scaled by 64. Row 0 is
// the identity and is reached only by the separable loops.
const int fl[4][8] = {{0, 0, 0, 64, 0, 0, 0, 0},
                      {-1, 4, -10, 58, 17, -5, 1, 0},
                      {-1, 4, -11, 40, 40, -11, 4, -1},
                      {0, 1, -5, 17, 58, -10, 4, -1}};
// Chroma 4-tap filters, one row per eighth-sample fraction 0 to 7. Tap i weighs the sample at
// offset i - 1, so the window spans -1 .. +2. Every row sums to 64, for example -2 + 58 + 10 - 2.
const int fc[8][4] = {{0, 64, 0, 0},    {-2, 58, 10, -2}, {-4, 54, 16, -2}, {-6, 46, 28, -4},
                      {-4, 36, 36, -4}, {-4, 28, 46, -6}, {-2, 16, 54, -4}, {-2, 10, 58, -2}};

// With pic_w <= 0 nothing is clipped, and the read lands wherever the offset points. The tests
// pass 0, so every tap must fall inside the caller's margin. The index is formed in 64 bits, so y
// * stride cannot overflow int.
static int64_t fetch(const pixel* base, int stride, int pic_w, int pic_h, int x, int y) {
    if (pic_w > 0) {
        x = std::clamp(x, 0, pic_w - 1);
        y = std::clamp(y, 0, pic_h - 1);
    }
    return base[int64_t(y) * stride + x];
}

// predSampleLX of the luma sample at integer position (x, y) with fraction (xf, yf).
int64_t luma(const pixel* base, int stride, int pic_w, int pic_h, int x, int y, int xf, int yf,
             int bd) {
    // A filter pass adds 6 bits of gain, giving bd + 6 bits. shift1 brings that to 14 bits. shift2
    // removes the gain of the second pass in the two-dimensional case. shift3 lifts a full sample
    // to the same 14-bit scale. At 8 bits a flat 200 gives 200 << 6 = 12800 on every path.
    const int shift1 = bd - 8, shift2 = 6, shift3 = 14 - bd;
    auto a = [&](int i, int j) { return fetch(base, stride, pic_w, pic_h, x + i, y + j); };
    int64_t s = 0;
    // At a whole-sample position there is no filtering, only scaling to 14 bits.
    if (xf == 0 && yf == 0)
        return a(0, 0) << shift3;
    // When only xf is non-zero there is a single horizontal pass over row y.
    if (yf == 0) {
        for (int i = 0; i < 8; i++) s += fl[xf][i] * a(i - 3, 0);
        return s >> shift1;
    }
    // When only yf is non-zero there is a single vertical pass over column x.
    if (xf == 0) {
        for (int i = 0; i < 8; i++) s += fl[yf][i] * a(0, i - 3);
        return s >> shift1;
    }
    // Both fractions are non-zero here. Each of the 8 rows y - 3 .. y + 4 is filtered horizontally
    // and truncated by shift1, exactly as a 16-bit intermediate would be. The column of results is
    // then filtered vertically and shifted by 6. Right shifts of negative int64 values are
    // arithmetic. Flat 255 at 8 bits: b = 16320 per row, and s = 16320 * 64 >> 6 = 16320 = 255 <<
    // 6.
    for (int n = 0; n < 8; n++) {
        int64_t b = 0;
        for (int i = 0; i < 8; i++) b += fl[xf][i] * a(i - 3, n - 3);
        s += fl[yf][n] * (b >> shift1);
    }
    return s >> shift2;
}

// predSampleLX of the chroma sample at (x, y) with eighth-sample fraction (xf, yf).
int64_t chroma(const pixel* base, int stride, int pic_w, int pic_h, int x, int y, int xf, int yf,
               int bd) {
    // The shifts are the same as for luma, since the chroma taps also sum to 64.
    const int shift1 = bd - 8, shift2 = 6, shift3 = 14 - bd;
    auto a = [&](int i, int j) { return fetch(base, stride, pic_w, pic_h, x + i, y + j); };
    int64_t s = 0;
    if (xf == 0 && yf == 0)
        return a(0, 0) << shift3;
    if (yf == 0) {
        for (int i = 0; i < 4; i++) s += fc[xf][i] * a(i - 1, 0);
        return s >> shift1;
    }
    if (xf == 0) {
        for (int i = 0; i < 4; i++) s += fc[yf][i] * a(0, i - 1);
        return s >> shift1;
    }
    // The chroma window is 4 rows, y - 1 .. y + 2, each filtered horizontally before the vertical
    // pass.
    for (int n = 0; n < 4; n++) {
        int64_t b = 0;
        for (int i = 0; i < 4; i++) b += fc[xf][i] * a(i - 1, n - 1);
        s += fc[yf][n] * (b >> shift1);
    }
    return s >> shift2;
}

// Clips to 0 .. 2^bd - 1, the range of an output sample.
static int clip(int64_t v, int bd) { return int(std::clamp<int64_t>(v, 0, (1 << bd) - 1)); }

// Default weighted prediction, one list and two lists.
int uni(int64_t v, int bd) {
    // The 14-bit scale is removed with rounding to nearest. Halves round up, because offset1 is
    // half of 1 << shift1. At 14 bits shift1 is 0, so the offset is left at 0 to avoid a shift by
    // -1. At 8 bits, 12832 + 32 >> 6 gives 201.
    const int shift1 = 14 - bd;
    const int64_t offset1 = shift1 > 0 ? int64_t(1) << (shift1 - 1) : 0;
    return clip((v + offset1) >> shift1, bd);
}

int bi(int64_t v0, int64_t v1, int bd) {
    // shift2 = 15 - bd removes the 14-bit scale and halves the sum of two predictions in one
    // shift. It is at least 1 for bd <= 14, so offset2 is always defined. At 8 bits, 12800 + 12800
    // + 64 >> 7 gives 25664 >> 7 = 200.
    const int shift2 = 15 - bd;
    const int64_t offset2 = int64_t(1) << (shift2 - 1);
    return clip((v0 + v1 + offset2) >> shift2, bd);
}

}  // namespace interp_ref

namespace {

using interp_ref::rng;
using interp_ref::test_bit_depths;

// The widths include the non-power-of-two 12, 24 and 48, which kernels stepping by 8 or 16 columns
// must handle.
const int luma_widths[] = {4, 8, 12, 16, 24, 32, 48, 64};
const int luma_heights[] = {4, 8, 12, 64};
// The chroma sizes are the luma ones halved, down to 2-sample blocks.
const int chroma_widths[] = {2, 4, 6, 8, 12, 16, 24, 32};
const int chroma_heights[] = {2, 4, 6, 16, 32};

// Source content of a block, by position relative to the block's top-left.
enum content { RANDOM, CHECKERBOARD, STEP, NB_CONTENTS };
// Indexed by content for the trace text, in the enum's order.
const char* const content_names[] = {"random", "checkerboard", "step"};

// RANDOM draws once per call. The fill order of src_block therefore decides the content for a
// given seed. CHECKERBOARD swings between 0 and maxv at every step in both directions. STEP is
// maxv where exactly one of x >= 3 and y >= 2 holds, giving edges inside the block and in the
// margin.
int content_sample(content c, rng& r, int x, int y, int maxv) {
    switch (c) {
        case RANDOM:
            return r.below(maxv + 1);
        case CHECKERBOARD:
            return (x + y) & 1 ? maxv : 0;
        default:
            return (x >= 3) != (y >= 2) ? maxv : 0;  // sharp edges: over- and undershoot
    }
}

// A source block with 8 samples of margin, stride wider than the block.
struct src_block {
    // Eight samples cover the 3 before and 4 after that the luma taps read, and the 1 and 2 that
    // the chroma taps read.
    static constexpr int margin = 8;
    int stride;
    std::vector<pixel> buf;
    src_block(int w, int h, content c, int bd, uint64_t seed)
        : stride(w + 2 * margin + 5), buf(size_t(stride) * (h + 2 * margin)) {
        rng r(seed);
        for (int y = -margin; y < h + margin; y++)
            for (int x = -margin; x < w + margin; x++)
                *at(x, y) = pixel(content_sample(c, r, x, y, (1 << bd) - 1));
    }
    // Coordinates are block-relative and may go down to -margin on both axes.
    pixel* at(int x, int y) { return buf.data() + (y + margin) * stride + margin + x; }
};

// A destination block inside a guard frame of 2 values.
template <typename D>
struct dst_block {
    // This filler is written around the block, and its survival is checked after the kernel runs.
    static constexpr D guard = D(0x5A5A & 0x7FFF);
    int w, h, stride;
    std::vector<D> buf;
    dst_block(int w_, int h_)
        : w(w_), h(h_), stride(w_ + 7), buf(size_t(stride) * (h_ + 4), guard) {}
    D* at(int x, int y) { return buf.data() + (y + 2) * stride + 2 + x; }
    // Every cell of every row outside the w x h block is checked, including the right-hand columns
    // out to stride - 3.
    bool guards_intact() {
        for (int y = -2; y < h + 2; y++)
            for (int x = -2; x < stride - 2; x++)
                if ((x < 0 || y < 0 || x >= w || y >= h) && *at(x, y) != guard)
                    return false;
        return true;
    }
};

// Runs a kernel on one block and compares every value with want(x, y); the
// destination frame and the scratch beyond scratch_len must stay untouched.
template <typename D, typename Run, typename Want>
void check_kernel(int w, int h, int scratch_len, Run run, Want want) {
    // The steps run in this order: the kernel, the scratch tail, the guard frame, then the values.
    // An ASSERT inside this helper returns only from the helper, so the caller's loops continue
    // after a failure.
    dst_block<D> dst(w, h);
    // Only the 32 entries past scratch_len are checked for their fill. With scratch_len 0, a
    // kernel that should need no scratch must not write it at all.
    std::vector<int16_t> scratch(size_t(scratch_len) + 32, int16_t(0x1234));
    run(dst.at(0, 0), dst.stride, scratch.data());
    for (size_t i = size_t(scratch_len); i < scratch.size(); i++)
        ASSERT_EQ(scratch[i], 0x1234) << "scratch overrun";
    ASSERT_TRUE(dst.guards_intact()) << "write outside the block";
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            ASSERT_EQ(int64_t(*dst.at(x, y)), want(x, y)) << "at " << x << "," << y;
}

std::string trace(int w, int h, int xf, int yf, int bd, content c) {
    return std::to_string(w) + "x" + std::to_string(h) + " frac " + std::to_string(xf) + "," +
           std::to_string(yf) + " bit depth " + std::to_string(bd) + " " + content_names[c];
}

// ---------------------------------------------------------------------------
// Interpolation kernels

TEST(InterpLuma, IntermediateKernelsEqualStandard) {
    // Indexed by the kind computed in the loop: 0 horizontal, 1 vertical, 2 both.
    static const tolv_interp_s16_fn kinds[3] = {pixel_interp_luma_h_s16, pixel_interp_luma_v_s16,
                                                pixel_interp_luma_hv_s16};
    for (int bd : test_bit_depths)
        for (int w : luma_widths)
            for (int h : luma_heights)
                for (int c = 0; c < NB_CONTENTS; c++) {
                    // The seed mixes size, content and bit depth, so each combination has its own
                    // repeatable content.
                    src_block src(w, h, content(c), bd, uint64_t(w * 1000 + h * 10 + c + bd * 7));
                    const pixel* s = src.at(0, 0);
                    // These kernels receive width, height and bit depth as this one packed value
                    // instead of three arguments.
                    const tolv_packed_size size = kernel_pack_size(w, h, bd);
                    // The low 2 bits are xf and the high 2 bits are yf. For example, frac 9 gives
                    // xf 1 and yf 2.
                    for (int frac = 0; frac < 16; frac++) {
                        const int xf = frac & 3, yf = frac >> 2;
                        SCOPED_TRACE(trace(w, h, xf, yf, bd, content(c)));
                        // pic_w 0 turns clipping off, so the reference reads the same margin
                        // samples the kernel does.
                        auto want = [&](int x, int y) {
                            return interp_ref::luma(s, src.stride, 0, 0, x, y, xf, yf, bd);
                        };
                        // The generic entry point takes xf and yf separately and is checked at all
                        // 16 positions, including the whole-sample one.
                        check_kernel<int16_t>(
                            w, h, 0,
                            [&](int16_t* d, int ds, int16_t*) {
                                pixel_interp_luma_s16(s, src.stride, d, ds, w, h, xf, yf, bd);
                            },
                            want);
                        // At the whole-sample position the copy kernel must equal the scaled
                        // sample. None of the separable kernels is called there.
                        if (frac == 0) {
                            check_kernel<int16_t>(
                                w, h, 0,
                                [&](int16_t* d, int ds, int16_t*) {
                                    pixel_copy_to_s16(d, ds, s, src.stride, size);
                                },
                                want);
                            continue;
                        }
                        // Because frac is non-zero here, yf == 0 implies xf != 0 and a
                        // horizontal-only pass.
                        const int kind = yf == 0 ? 0 : xf == 0 ? 1 : 2;
                        // The two-dimensional kernels need a horizontal pass over h + 7 rows (3
                        // above, 4 below) to feed the vertical taps. Hence w * (h + 7) scratch
                        // entries. The one-dimensional kinds get 0, so any scratch write by them
                        // fails.
                        const int scratch_len = kind == 2 ? w * (h + 7) : 0;
                        check_kernel<int16_t>(
                            w, h, scratch_len,
                            [&](int16_t* d, int ds, int16_t* t) {
                                kinds[kind](d, ds, s, src.stride, frac, size, t);
                            },
                            want);
                        // The 32-bit form is checked only for the two-dimensional kind, against
                        // the same unbounded reference.
                        if (kind == 2)
                            check_kernel<int32_t>(
                                w, h, scratch_len,
                                [&](int32_t* d, int ds, int16_t* t) {
                                    pixel_interp_luma_hv_s32(d, ds, s, src.stride, frac, size, t);
                                },
                                want);
                    }
                }
}

TEST(InterpChroma, SampleAndIntermediateKernelsEqualStandard) {
    static const tolv_interp_fn sample_kinds[3] = {pixel_interp_chroma_h, pixel_interp_chroma_v,
                                                   pixel_interp_chroma_hv};
    static const tolv_interp_s16_fn inter_kinds[3] = {
        pixel_interp_chroma_h_s16, pixel_interp_chroma_v_s16, pixel_interp_chroma_hv_s16};
    for (int bd : test_bit_depths)
        for (int w : chroma_widths)
            for (int h : chroma_heights)
                for (int c = 0; c < NB_CONTENTS; c++) {
                    src_block src(w, h, content(c), bd, uint64_t(w * 1000 + h * 10 + c + bd * 7));
                    const pixel* s = src.at(0, 0);
                    const tolv_packed_size size = kernel_pack_size(w, h, bd);
                    // The low 3 bits are xf and the high 3 bits are yf. For example, frac 19 gives
                    // xf 3 and yf 2.
                    for (int frac = 0; frac < 64; frac++) {
                        const int xf = frac & 7, yf = frac >> 3;
                        SCOPED_TRACE(trace(w, h, xf, yf, bd, content(c)));
                        auto want = [&](int x, int y) {
                            return interp_ref::chroma(s, src.stride, 0, 0, x, y, xf, yf, bd);
                        };
                        check_kernel<int16_t>(
                            w, h, 0,
                            [&](int16_t* d, int ds, int16_t*) {
                                pixel_interp_chroma_s16(s, src.stride, d, ds, w, h, xf, yf, bd);
                            },
                            want);
                        // At the whole-sample position only the generic 16-bit form is checked.
                        if (frac == 0)
                            continue;
                        const int kind = yf == 0 ? 0 : xf == 0 ? 1 : 2;
                        // The vertical 4 taps need 1 row above and 2 below, so the horizontal pass
                        // covers h + 3 rows.
                        const int scratch_len = kind == 2 ? w * (h + 3) : 0;
                        check_kernel<int16_t>(
                            w, h, scratch_len,
                            [&](int16_t* d, int ds, int16_t* t) {
                                inter_kinds[kind](d, ds, s, src.stride, frac, size, t);
                            },
                            want);
                        // The sample form must match the intermediate rounded by default
                        // uni-prediction, not a separately rounded filter result.
                        check_kernel<pixel>(
                            w, h, scratch_len,
                            [&](pixel* d, int ds, int16_t* t) {
                                sample_kinds[kind](d, ds, s, src.stride, frac, size, t);
                            },
                            [&](int x, int y) { return int64_t(interp_ref::uni(want(x, y), bd)); });
                    }
                }
}

// Content that drives the (1/2, 1/2) luma value to its maximum at x, y = 3
// (mod 8): the maximum where the two taps of a product have the same sign, 0
// elsewhere. The exact value exceeds the signed 16-bit range at every bit depth.
void fill_adversarial(src_block& src, int w, int h, int maxv) {
    // Holds the sign of each half-sample luma tap, by index. For output x = 3, the window reads
    // columns 0 .. 7, so column x & 7 meets tap x & 7. The same holds vertically.
    static const int sign[8] = {-1, 1, -1, 1, 1, -1, 1, -1};
    for (int y = -src_block::margin; y < h + src_block::margin; y++)
        for (int x = -src_block::margin; x < w + src_block::margin; x++)
            *src.at(x, y) = pixel(sign[x & 7] == sign[y & 7] ? maxv : 0);
}

TEST(InterpLuma, HalfHalfBeyondSixteenBitsIsExactIn32Bits) {
    for (int bd : test_bit_depths) {
        SCOPED_TRACE(bd);
        // 2 << 2 | 2 is 10, which is xf 2 and yf 2 in the 4-bit fraction code.
        const int w = 16, h = 8, frac = 2 << 2 | 2;
        // The random fill is overwritten entirely, margins included, by fill_adversarial.
        src_block src(w, h, RANDOM, bd, 1);
        fill_adversarial(src, w, h, (1 << bd) - 1);
        const pixel* s = src.at(0, 0);
        auto want = [&](int x, int y) {
            return interp_ref::luma(s, src.stride, 0, 0, x, y, 2, 2, bd);
        };
        if (bd == 8) {
            // A row with a positive vertical tap gives (4 + 40 + 40 + 4) * 255 = 22440. A row with
            // a negative tap gives -(1 + 11 + 11 + 1) * 255 = -6120. The vertical pass yields 88 *
            // 22440 + 24 * 6120 = 2121600, and >> 6 gives 33150.
            EXPECT_EQ(want(3, 3), 33150);
        }
        // Guarantees at every tested bit depth that the 32-bit kernel is fed a value a 16-bit
        // intermediate could not hold.
        ASSERT_GT(want(3, 3), 32767);
        const tolv_packed_size size = kernel_pack_size(w, h, bd);
        check_kernel<int32_t>(
            w, h, w * (h + 7),
            [&](int32_t* d, int ds, int16_t* t) {
                pixel_interp_luma_hv_s32(d, ds, s, src.stride, frac, size, t);
            },
            want);
        // The sample form rounds straight to samples and is exact too.
        check_kernel<pixel>(
            w, h, w * (h + 7),
            [&](pixel* d, int ds, int16_t* t) {
                pixel_interp_luma_hv(d, ds, s, src.stride, frac, size, t);
            },
            [&](int x, int y) { return int64_t(interp_ref::uni(want(x, y), bd)); });
    }
}

// The direct uni-prediction takes the 8-bit full-sample and one-dimensional
// positions of blocks with a width class and an even height, and the
// two-dimensional ones of any height (the table kernels, AVX2 where allowed),
// and gives the samples of the intermediate path there; it declines
// everything else.
TEST(InterpLuma, DirectUniPredictionEqualsIntermediatesRounded) {
    // The kernel set is initialised before the direct path is called.
    tolv_init_kernels(0);
    for (int bd : test_bit_depths)
        for (int w : {4, 8, 12, 16, 24, 32, 48, 64, 6, 65})
            for (int h : {2, 3, 4, 8, 12, 64, 65})
                for (int c = 0; c < NB_CONTENTS; c++) {
                    src_block src(w, h, content(c), bd, uint64_t(w * 1000 + h * 10 + c + bd * 7));
                    const pixel* s = src.at(0, 0);
                    for (int frac = 0; frac < 16; frac++) {
                        const int xf = frac & 3, yf = frac >> 2;
                        SCOPED_TRACE(trace(w, h, xf, yf, bd, content(c)));
                        std::vector<int16_t> inter(64 * 64);
                        // Mirrors the rule above. Only 8-bit builds without high bit depth take a
                        // block, and only if it is at most 64 x 64 and not 6 wide. Its height must
                        // be even unless both fractions are non-zero. For example, 12 x 3 at xf 1,
                        // yf 0 is declined, while 12 x 3 at xf 1, yf 2 is taken.
                        const bool taken = bd == 8 && !TOLV_HBD && w <= 64 && w != 6 &&
                                           (h % 2 == 0 || (xf && yf)) && h <= 64;
                        if (taken) {
                            // The reference intermediates, at stride 64, are computed only where
                            // the direct path should answer.
                            pixel_interp_luma_s16(s, src.stride, inter.data(), 64, w, h, xf, yf, bd);
                        }
                        int done = -1;
                        check_kernel<pixel>(
                            w, h, 0,
                            [&](pixel* d, int ds, int16_t*) {
                                // 72 rows of 64 entries, more than the 64 * (64 + 7) a
                                // two-dimensional pass over the largest taken block spans.
                                std::vector<int16_t> scratch(72 * 64);
                                // a declined call leaves the destination as it is
                                done = pixel_luma_uni_direct(d, ds, s, src.stride, w, h, xf, yf,
                                                             scratch.data());
                                // A declined call must leave the guard filler in the block. The
                                // block is then zeroed so that the comparison with want, which is
                                // 0 when declined, passes.
                                if (!done) {
                                    for (int y = 0; y < h; y++)
                                        for (int x = 0; x < w; x++) ASSERT_EQ(d[y * ds + x], dst_block<pixel>::guard);
                                    for (int y = 0; y < h; y++)
                                        for (int x = 0; x < w; x++) d[y * ds + x] = 0;
                                }
                            },
                            [&](int x, int y) -> int64_t {
                                // Declined blocks expect the zeros written above.
                                if (!taken) return 0;
                                pixel v;
                                // Each expected sample is one intermediate rounded by
                                // pixel_pred_uni on a 1 x 1 block.
                                pixel_pred_uni(&inter[y * 64 + x], 64, &v, 1, 1, 1, bd);
                                return v;
                            });
                        // done starts at -1, so a run that never assigned it fails here as well.
                        ASSERT_EQ(done, int(taken));
                    }
                }
}

TEST(InterpChroma, UniformBlockKeepsItsValue) {
    for (int bd : test_bit_depths) {
        // Taps summing to 64 keep a flat level exactly, so every fraction must return v itself.
        // The 14-bit form must return v << (14 - bd).
        const int v = (1 << bd) - 1 - 37;
        src_block src(8, 4, RANDOM, bd, 2);
        // The fill covers the margins too, so every tap reads v.
        std::fill(src.buf.begin(), src.buf.end(), pixel(v));
        for (int frac = 1; frac < 64; frac++) {
            SCOPED_TRACE(frac);
            pixel dst[8 * 4];
            // 8 * 7 is w * (h + 3), the two-dimensional chroma scratch for an 8 x 4 block.
            int16_t inter[8 * 4], scratch[8 * 7];
            // The two-dimensional kernel is called for every non-zero fraction, including the
            // purely horizontal and purely vertical ones.
            pixel_interp_chroma_hv(dst, 8, src.at(0, 0), src.stride, frac,
                                   kernel_pack_size(8, 4, bd), scratch);
            pixel_interp_chroma_s16(src.at(0, 0), src.stride, inter, 8, 8, 4, frac & 7, frac >> 3,
                                    bd);
            for (int i = 0; i < 8 * 4; i++) {
                ASSERT_EQ(dst[i], v);
                ASSERT_EQ(inter[i], v << (14 - bd));
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Prediction rounding

// Random intermediates over the whole 16-bit range (both clips are reached),
// and 32-bit ones a little beyond it.
template <typename T>
std::vector<T> random_intermediates(rng& r, size_t n) {
    std::vector<T> v(n);
    // A 16-bit value takes the low 16 bits of a draw as signed, spanning -32768 .. 32767, so both
    // clips of uni and bi are reached. A 32-bit value spans -20000 .. 39999, past the 16-bit
    // maximum.
    for (T& x : v) x = sizeof(T) == 2 ? T(int16_t(r.next())) : T(int(r.below(60000)) - 20000);
    return v;
}

TEST(InterpRounding, DefaultUniAndBiEqualStandard) {
    // The sizes include widths of 2, 6, 12, 24 and 48, not only powers of two.
    const int sizes[][2] = {{2, 2}, {6, 4}, {8, 8}, {12, 16}, {24, 4}, {48, 64}, {64, 64}};
    for (int bd : test_bit_depths)
        for (const auto& sz : sizes) {
            // The intermediate stride is w + 3, so a kernel must step by the stride and not by w.
            const int w = sz[0], h = sz[1], is = w + 3;
            SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) + " bit depth " +
                         std::to_string(bd));
            rng r(uint64_t(w * 100 + h + bd));
            const size_t n = size_t(is) * h;
            const std::vector<int16_t> a = random_intermediates<int16_t>(r, n),
                                       b = random_intermediates<int16_t>(r, n);
            const std::vector<int32_t> a32 = random_intermediates<int32_t>(r, n),
                                       b32 = random_intermediates<int32_t>(r, n);
            const tolv_packed_size size = kernel_pack_size(w, h, bd);
            // The returned lambda holds p and q by reference. It is used only while this
            // iteration's vectors are alive.
            auto bi_of = [&](const auto& p, const auto& q) {
                return [&](int x, int y) {
                    return int64_t(interp_ref::bi(p[y * is + x], q[y * is + x], bd));
                };
            };
            check_kernel<pixel>(
                w, h, 0,
                [&](pixel* d, int ds, int16_t*) { pixel_pred_uni(a.data(), is, d, ds, w, h, bd); },
                [&](int x, int y) { return int64_t(interp_ref::uni(a[y * is + x], bd)); });
            check_kernel<pixel>(
                w, h, 0,
                [&](pixel* d, int ds, int16_t*) {
                    pixel_pred_bi(a.data(), b.data(), is, d, ds, w, h, bd);
                },
                bi_of(a, b));
            // The packed-size averaging kernel must equal default bi-prediction.
            check_kernel<pixel>(
                w, h, 0,
                [&](pixel* d, int ds, int16_t*) {
                    pixel_avg_s16(d, ds, a.data(), b.data(), is, size);
                },
                bi_of(a, b));
            check_kernel<pixel>(
                w, h, 0,
                [&](pixel* d, int ds, int16_t*) {
                    // Mixed widths: the first input is 16-bit and the second 32-bit, sharing one
                    // stride.
                    pixel_avg_s16_s32(d, ds, a.data(), b32.data(), is, size);
                },
                bi_of(a, b32));
            // Both inputs are 32-bit. Values up to 39999 check that nothing is narrowed to 16 bits
            // on the way.
            check_kernel<pixel>(
                w, h, 0,
                [&](pixel* d, int ds, int16_t*) {
                    pixel_avg_s32(d, ds, a32.data(), b32.data(), is, size);
                },
                bi_of(a32, b32));
        }
}

// A copied intermediate is s << (14 - bd). Uni rounding undoes that exactly, and so does bi of the
// same intermediate twice. At 8 bits, s = 100 gives 6400. Then (6400 + 32) >> 6 = 100, and (12800
// + 64) >> 7 = 100.
TEST(InterpRounding, WholeSampleBlockRoundTrips) {
    for (int bd : test_bit_depths) {
        const int w = 12, h = 6;
        src_block src(w, h, RANDOM, bd, 3);
        int16_t inter[w * h];
        pixel out[w * h], out_bi[w * h];
        pixel_copy_to_s16(inter, w, src.at(0, 0), src.stride, kernel_pack_size(w, h, bd));
        pixel_pred_uni(inter, w, out, w, w, h, bd);
        pixel_pred_bi(inter, inter, w, out_bi, w, w, h, bd);
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) {
                ASSERT_EQ(out[y * w + x], *src.at(x, y));
                ASSERT_EQ(out_bi[y * w + x], *src.at(x, y));
            }
    }
}

// Explicit weighting (H.265 8.5.3.3.4.3), offsets in output samples.
TEST(InterpRounding, ExplicitWeightsEqualStandard) {
    // One weighting setup: the denominator's log2, plus a weight and an offset for each list.
    struct weight_case {
        uint16_t log2_denom;
        int16_t w0, o0, w1, o1;
    };
    // The cases are: unit weights with no denominator; weight 64 over 64; mixed weights and
    // offsets; the weight and offset extremes -128 and 127; and a negative weight with a small
    // denominator.
    const weight_case cases[] = {
        {0, 1, 0, 1, 0},           {6, 64, 0, 64, 0},     {5, 40, -7, 23, 12},
        {7, -128, 127, 127, -128}, {2, 3, 100, -2, -100},
    };
#if TOLV_HBD
    // In high bit depth builds, 10 and 14 bits are tried as well. At 14 bits with denominator 0
    // the uni formula takes its branch without rounding.
    const int bds[] = {8, 10, 14};  // at 14 bits and log2_denom 0, log2_wd is 0
#else
    const int bds[] = {8};
#endif
    for (int bd : bds)
        for (const weight_case& c : cases) {
            const int w = 8, h = 4;
            SCOPED_TRACE("bit depth " + std::to_string(bd) + " log2_denom " +
                         std::to_string(c.log2_denom));
            rng r(uint64_t(c.log2_denom * 31 + bd));
            const std::vector<int16_t> a = random_intermediates<int16_t>(r, w * h),
                                       b = random_intermediates<int16_t>(r, w * h);
            // The first member is 1 for both lists. The other members come from the case.
            const tolv_wp_weight w0{1, c.log2_denom, c.w0, c.o0}, w1{1, c.log2_denom, c.w1, c.o1};
            // log2_wd adds the 14-bit scale to the denominator. For example, denominator 5 at 8
            // bits gives 11.
            const int log2_wd = c.log2_denom + 14 - bd, maxv = (1 << bd) - 1;
            auto clip = [&](int64_t v) { return std::clamp<int64_t>(v, 0, maxv); };
            check_kernel<pixel>(
                w, h, 0,
                [&](pixel* d, int ds, int16_t*) {
                    pixel_pred_uni_weighted(a.data(), w, d, ds, w, h, &w0, bd);
                },
                [&](int x, int y) {
                    const int64_t v = a[y * w + x];
                    // With log2_wd 11, v = 6400, weight 40 and offset -7: (256000 + 1024) >> 11 =
                    // 125, and 125 - 7 = 118.
                    return log2_wd >= 1
                               ? clip(((v * c.w0 + (int64_t(1) << (log2_wd - 1))) >> log2_wd) +
                                      c.o0)
                               : clip(v * c.w0 + c.o0);
                });
            check_kernel<pixel>(
                w, h, 0,
                [&](pixel* d, int ds, int16_t*) {
                    pixel_pred_bi_weighted(a.data(), b.data(), w, d, ds, w, h, &w0, &w1, bd);
                },
                [&](int x, int y) {
                    const int64_t v0 = a[y * w + x], v1 = b[y * w + x];
                    // Both offsets are shifted up by log2_wd and added before the common shift by
                    // log2_wd + 1. Their sum is therefore halved with rounding along with the
                    // weighted samples.
                    return clip((v0 * c.w0 + v1 * c.w1 + ((int64_t(c.o0) + c.o1 + 1) << log2_wd)) >>
                                (log2_wd + 1));
                });
        }
}

}  // namespace
}  // namespace TOLV_NS

// The AVX2 kernels against the portable kernels of their table slots: every
// width class, every height of the kernel's row step, every fraction; random
// and extreme samples and coefficients at random strides. Sources end just
// before an unreadable page at the distance the kernels may read past a
// block (avx2.h); destinations and scratch are surrounded by canaries.
// Quantisation and dequantisation are swept over every coefficient or level,
// QP and size. Compiled for the 8-bit build only.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "test_rng.h"
#include "asm/avx2.h"
#include "kernel.h"
#include "kernel_cpu.h"
#include "rec.h"

namespace {

using namespace tolv_lbd;

// Bytes past the last sample a kernel needs, in a block row (and rows below
// the block, for the interpolation) that the AVX2 kernels may read.
constexpr int SAD_READ_PAST = 0, AVG_READ_PAST = 0, TX_READ_PAST = 0;
constexpr int INTERP_READ_PAST = 1;  // 16-byte loads from column -3 of 8 columns
constexpr int SSD_READ_PAST = 0, SATD_READ_PAST = 0, CHROMA_READ_PAST = 0;

using rng = tolv_test::rng;

// An area whose end touches a PROT_NONE page.
struct guarded_area {
    size_t size = 0, page = 0;
    uint8_t* base = nullptr;
    explicit guarded_area(size_t bytes) {
        page = size_t(sysconf(_SC_PAGESIZE));
        size = (bytes + page - 1) / page * page;
        void* p = mmap(nullptr, size + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                       -1, 0);
        if (p == MAP_FAILED) abort();
        base = static_cast<uint8_t*>(p);
        mprotect(base + size, page, PROT_NONE);
    }
    ~guarded_area() { munmap(base, size + page); }
    guarded_area(const guarded_area&) = delete;
    guarded_area& operator=(const guarded_area&) = delete;
    // The start of `bytes` bytes that end at the guard page.
    uint8_t* tail(size_t bytes) { return base + size - bytes; }
};

enum pattern { RANDOM, ZEROS, FULL, EXTREMES, NB_PATTERNS };

inline uint8_t sample(rng& r, int pat) {
    switch (pat) {
    case ZEROS: return 0;
    case FULL: return 255;
    case EXTREMES: return (r.next() & 1) ? 255 : 0;
    default: return uint8_t(r.next());
    }
}

// A block of w x h samples at `stride` whose reads reach `left` samples left,
// `top` rows up, `right` samples right of the last column (read past
// included) and `bottom` rows down; the last byte read lies before the guard.
uint8_t* place_block(guarded_area& g, rng& r, int pat, int w, int h, int stride, int left,
                     int right, int top, int bottom) {
    const size_t span = size_t(top + h + bottom - 1) * stride + left + w + right;
    uint8_t* start = g.tail(span);
    for (size_t i = 0; i < span; i++) start[i] = sample(r, pat);
    return start + size_t(top) * stride + left;
}

bool have_avx2() { return kernel_cpu_level(kernel_read_cpu()) == CPU_LEVEL_AVX2; }

struct tables {
    tolv_kernel_tables c{}, a{};
    tables() {
        kernel_fill_portable(&c);
        a = c;
        kernel_install_avx2(&a);
    }
};

#define REQUIRE_AVX2() \
    if (!have_avx2()) GTEST_SKIP() << "no AVX2"

const int pixel_classes[] = {WC_4, WC_8, WC_16, WC_32, WC_64, WC_12, WC_24, WC_48};
const int class_width[NB_WIDTH_CLASSES] = {2, 4, 8, 16, 32, 64, 6, 12, 24, 48};

constexpr uint8_t CANARY = 0xA5;

TEST(AsmKernels, TablesHoldAvx2WhereExpected) {
    REQUIRE_AVX2();
    tables t;
    for (int c : pixel_classes) {
        EXPECT_NE(t.a.sad[c], t.c.sad[c]) << c;
        EXPECT_NE(t.a.sad3[c], t.c.sad3[c]) << c;
        EXPECT_NE(t.a.sad4[c], t.c.sad4[c]) << c;
        EXPECT_NE(t.a.avg[c], t.c.avg[c]) << c;
        EXPECT_NE(t.a.sad4_avg[c], t.c.sad4_avg[c]) << c;
        for (int k = 0; k < 3; k++) EXPECT_NE(t.a.interp_luma[c][k], t.c.interp_luma[c][k]) << c;
        EXPECT_NE(t.a.interp_luma_uni_hv[c], t.c.interp_luma_uni_hv[c]) << c;
    }
    for (int c : pixel_classes) {
        EXPECT_NE(t.a.ssd[c], t.c.ssd[c]) << c;
        EXPECT_NE(t.a.satd[c], t.c.satd[c]) << c;
        for (int k = 0; k < 3; k++) EXPECT_NE(t.a.interp_chroma[c][k], t.c.interp_chroma[c][k]) << c;
    }
    for (int c : {WC_2, WC_6}) {
        EXPECT_EQ(t.a.sad[c], t.c.sad[c]);
        EXPECT_EQ(t.a.ssd[c], t.c.ssd[c]);
        EXPECT_EQ(t.a.satd[c], t.c.satd[c]);
        for (int k = 0; k < 3; k++) EXPECT_EQ(t.a.interp_chroma[c][k], t.c.interp_chroma[c][k]);
        EXPECT_EQ(t.a.sad3[c], nullptr);
        EXPECT_EQ(t.a.avg[c], nullptr);
        EXPECT_EQ(t.a.sad4_avg[c], nullptr);
        EXPECT_EQ(t.a.interp_luma[c][2], nullptr);
    }
    for (int s = 0; s < NB_TX_SLOTS; s++) {
        EXPECT_NE(t.a.fwd_transform[s], t.c.fwd_transform[s]);
        EXPECT_NE(t.a.inv_transform[s], t.c.inv_transform[s]);
    }
    for (int s = 0; s < 4; s++) {
        EXPECT_NE(t.a.quant[s], t.c.quant[s]);
        EXPECT_NE(t.a.dequant[s], t.c.dequant[s]);
    }
    EXPECT_NE(t.a.pack_subblock, t.c.pack_subblock);
    for (int d = 0; d < 2; d++) EXPECT_NE(t.a.deblock_luma[d], t.c.deblock_luma[d]);
    for (int s = 0; s < 4; s++) {
        EXPECT_NE(t.a.intra_angular[s], t.c.intra_angular[s]);
        EXPECT_NE(t.a.intra_planar[s], t.c.intra_planar[s]);
        EXPECT_NE(t.a.intra_dc[s], t.c.intra_dc[s]);
    }
}

// Intra prediction of every size: planar, DC and every angular mode, with and
// without edge filters, every pattern and random references, and references
// of a few levels with small steps (the smoothed look, where neighbouring
// samples are close and fractions matter). The last reference sample the
// predictors may read (the end of the left column, 2N samples) lies just
// before an unreadable page, and the prediction is surrounded by canaries.
TEST(AsmKernels, IntraPredMatchesPortable) {
    REQUIRE_AVX2();
    tables t;
    guarded_area g(1 << 12);
    rng r(7);
    constexpr int SMOOTH = NB_PATTERNS;
    for (int log2 = 2; log2 <= 5; log2++) {
        const int n = 1 << log2;
        // corner, 2N above at 1.., 2N left at 65..
        const int span = 65 + 2 * n;
        const int reps = log2 < 4 ? 40 : 12;
        for (int mode = 0; mode <= 34; mode++)
            for (int edge = 0; edge <= 1; edge++)
                for (int pat = 0; pat <= SMOOTH; pat++)
                    for (int rep = 0; rep < (pat == RANDOM || pat == SMOOTH ? reps : 4); rep++) {
                        SCOPED_TRACE(testing::Message() << "n " << n << " mode " << mode << " edge "
                                                        << edge << " pattern " << pat);
                        uint8_t* refs = g.tail(span);
                        int level = int(r.next() & 255);
                        for (int i = 0; i < span; i++) {
                            if (pat != SMOOTH) {
                                refs[i] = sample(r, pat);
                                continue;
                            }
                            level = std::clamp(level + int(r.next() % 7) - 3, 0, 255);
                            refs[i] = uint8_t(level);
                        }
                        uint8_t out_a[32 + 1024 + 32], out_c[1024];
                        memset(out_a, CANARY, sizeof out_a);
                        uint8_t* pa = out_a + 32;
                        const int k = log2 - 2;
                        if (mode == 0) {
                            t.a.intra_planar[k](pa, refs);
                            t.c.intra_planar[k](out_c, refs);
                        } else if (mode == 1) {
                            t.a.intra_dc[k](pa, refs, edge);
                            t.c.intra_dc[k](out_c, refs, edge);
                        } else {
                            t.a.intra_angular[k](pa, refs, 8, edge, mode);
                            t.c.intra_angular[k](out_c, refs, 8, edge, mode);
                        }
                        ASSERT_EQ(memcmp(pa, out_c, size_t(n * n)), 0);
                        for (int i = 0; i < 32; i++) ASSERT_EQ(out_a[i], CANARY);
                        for (int i = 32 + n * n; i < int(sizeof out_a); i++)
                            ASSERT_EQ(out_a[i], CANARY);
                    }
    }
}

TEST(AsmKernels, SadMatchesPortable) {
    REQUIRE_AVX2();
    tables t;
    guarded_area gs(1 << 16), gr[4] = {guarded_area(1 << 16), guarded_area(1 << 16),
                                        guarded_area(1 << 16), guarded_area(1 << 16)};
    rng r(1);
    for (int c : pixel_classes) {
        const int w = class_width[c];
        for (int h = 2; h <= 64; h += 2)
            for (int pat = 0; pat < NB_PATTERNS; pat++) {
                SCOPED_TRACE(testing::Message() << "w " << w << " h " << h << " pattern " << pat);
                const int ss = w + r.range(0, 40), rs = w + r.range(0, 40);
                // all-0 against all-255 and the reverse
                const int rpat = pat == ZEROS ? FULL : pat == FULL ? ZEROS : pat;
                const uint8_t* src = place_block(gs, r, pat, w, h, ss, 0, SAD_READ_PAST, 0, 0);
                const uint8_t* refs[4];
                for (int i = 0; i < 4; i++)
                    refs[i] = place_block(gr[i], r, rpat, w, h, rs, 0, SAD_READ_PAST, 0, 0);
                const tolv_packed_size size = kernel_pack_size(w, h);
                ASSERT_EQ(t.a.sad[c](src, ss, refs[0], rs, size),
                          t.c.sad[c](src, ss, refs[0], rs, size));
                int o3a[4] = {-1, -1, -1, -1}, o3c[4] = {-1, -1, -1, -1};
                t.a.sad3[c](o3a, src, ss, refs, rs, size);
                t.c.sad3[c](o3c, src, ss, refs, rs, size);
                for (int i = 0; i < 3; i++) ASSERT_EQ(o3a[i], o3c[i]);
                ASSERT_EQ(o3a[3], 0);
                int o4a[4], o4c[4];
                t.a.sad4[c](o4a, src, ss, refs, rs, size);
                t.c.sad4[c](o4c, src, ss, refs, rs, size);
                for (int i = 0; i < 4; i++) ASSERT_EQ(o4a[i], o4c[i]);
            }
    }
}

// The SAD against averaged references: every width class, every even height,
// every pattern (the references with ZEROS and FULL swapped, or each pair
// mixed: one block all 0, the other all 255), pairs of two blocks and pairs
// of one block given twice; every block ends at its own guard page.
TEST(AsmKernels, Sad4AvgMatchesPortable) {
    REQUIRE_AVX2();
    tables t;
    guarded_area gs(1 << 16);
    guarded_area ga[4] = {guarded_area(1 << 16), guarded_area(1 << 16), guarded_area(1 << 16),
                          guarded_area(1 << 16)};
    guarded_area gb[4] = {guarded_area(1 << 16), guarded_area(1 << 16), guarded_area(1 << 16),
                          guarded_area(1 << 16)};
    rng r(11);
    for (int c : pixel_classes) {
        const int w = class_width[c];
        for (int h = 2; h <= 64; h += 2)
            for (int pat = 0; pat <= NB_PATTERNS; pat++) {
                SCOPED_TRACE(testing::Message() << "w " << w << " h " << h << " pattern " << pat);
                const bool mixed = pat == NB_PATTERNS;
                const int spat = mixed ? RANDOM : pat;
                const int rpat = pat == ZEROS ? FULL : pat == FULL ? ZEROS : spat;
                const int ss = w + r.range(0, 40), rs = w + r.range(0, 40);
                const uint8_t* src = place_block(gs, r, spat, w, h, ss, 0, SAD_READ_PAST, 0, 0);
                const uint8_t *a[4], *b[4];
                for (int i = 0; i < 4; i++) {
                    a[i] = place_block(ga[i], r, mixed ? ZEROS : rpat, w, h, rs, 0, SAD_READ_PAST, 0, 0);
                    b[i] = place_block(gb[i], r, mixed ? FULL : rpat, w, h, rs, 0, SAD_READ_PAST, 0, 0);
                }
                // pair 2 is one block twice, in the first half of the cases
                if (h <= 32) b[2] = a[2];
                const tolv_packed_size size = kernel_pack_size(w, h);
                int oa[4] = {-1, -1, -1, -1}, oc[4] = {-2, -2, -2, -2};
                t.a.sad4_avg[c](oa, src, ss, a, b, rs, size);
                t.c.sad4_avg[c](oc, src, ss, a, b, rs, size);
                for (int i = 0; i < 4; i++) ASSERT_EQ(oa[i], oc[i]) << i;
            }
    }
}

// Two blocks of every width class, every height from 1 to 64 and every
// pattern (the second with ZEROS and FULL swapped), at random strides with
// read_past columns readable beyond them, handed to check(class, w, h, a,
// a stride, b, b stride); stops at the first fatal failure.
template <typename F>
void for_each_block_pair(uint64_t seed, int read_past, F&& check) {
    guarded_area ga(1 << 16), gb(1 << 16);
    rng r(seed);
    for (int c : pixel_classes) {
        const int w = class_width[c];
        for (int h = 1; h <= 64; h++)
            for (int pat = 0; pat < NB_PATTERNS; pat++) {
                SCOPED_TRACE(testing::Message() << "w " << w << " h " << h << " pattern " << pat);
                const int as = w + r.range(0, 40), bs = w + r.range(0, 40);
                const int bpat = pat == ZEROS ? FULL : pat == FULL ? ZEROS : pat;
                const uint8_t* a = place_block(ga, r, pat, w, h, as, 0, read_past, 0, 0);
                const uint8_t* b = place_block(gb, r, bpat, w, h, bs, 0, read_past, 0, 0);
                check(c, w, h, a, as, b, bs);
                if (testing::Test::HasFatalFailure()) return;
            }
    }
}

TEST(AsmKernels, AvgMatchesPortable) {
    REQUIRE_AVX2();
    tables t;
    std::vector<uint8_t> da(64 * 64 + 128), dc(64 * 64 + 128);
    for_each_block_pair(2, AVG_READ_PAST, [&](int c, int w, int h, const uint8_t* a, int as,
                                              const uint8_t* b, int bs) {
        memset(da.data(), CANARY, da.size());
        memset(dc.data(), CANARY, dc.size());
        t.a.avg[c](da.data() + 64, a, as, b, bs, kernel_pack_size(w, h));
        t.c.avg[c](dc.data() + 64, a, as, b, bs, kernel_pack_size(w, h));
        ASSERT_EQ(da, dc);
    });
}

// One interpolation slot array against the portable one: every width class
// and kind, heights from h_step by h_step, every fraction (frac_bits per
// direction); taps samples reached, read_past beyond. Above 8 rows only the
// fractions with (f + h) % keep == 0 run; kinds below first_kind are skipped.
void check_interp(tolv_interp_fn (*ka)[3], tolv_interp_fn (*kc)[3], int taps, int frac_bits,
                  int h_step, int keep, int read_past, uint64_t seed, int first_kind = 0) {
    guarded_area gs(1 << 16);
    rng r(seed);
    constexpr int DS = 80, DROWS = 66;
    std::vector<uint8_t> da(DS * DROWS), dc(DS * DROWS);
    std::vector<int16_t> scratch(72 * 64 + 64);
    const int fmask = (1 << frac_bits) - 1, before = taps / 2 - 1, after = taps / 2;
    for (int c : pixel_classes) {
        const int w = class_width[c];
        for (int kind = first_kind; kind < 3; kind++)
            for (int h = h_step; h <= 64; h += h_step)
                for (int f = 1; f < 1 << 2 * frac_bits; f++) {
                    const int fx = f & fmask, fy = f >> frac_bits;
                    if ((kind == 0) != (fy == 0) || (kind == 1) != (fx == 0)) continue;
                    if (h > 8 && (f + h) % keep) continue;
                    for (int pat = 0; pat < NB_PATTERNS; pat++) {
                        if (pat == ZEROS) continue;  // as dull as FULL
                        SCOPED_TRACE(testing::Message() << "w " << w << " h " << h << " kind "
                                                        << kind << " frac " << f << " pat " << pat);
                        const int ss = w + taps - 1 + read_past + r.range(0, 30);
                        const uint8_t* src = place_block(gs, r, pat, w, h, ss, before,
                                                         after + read_past, before, after);
                        memset(da.data(), CANARY, da.size());
                        memset(dc.data(), CANARY, dc.size());
                        const tolv_packed_size size = kernel_pack_size(w, h);
                        ka[c][kind](da.data() + DS + 8, DS, src, ss, f, size, scratch.data());
                        kc[c][kind](dc.data() + DS + 8, DS, src, ss, f, size, scratch.data());
                        ASSERT_EQ(da, dc);
                    }
                }
    }
}

// The luma kernels of widths 4 and 12 read nothing right of the filter's
// reach: a run with sources ending right there (the other classes on the
// portable kernels, which read no more).
void check_interp_narrow(tolv_interp_fn (*ka)[3], tolv_interp_fn (*kc)[3], int h_step, int keep,
                         uint64_t seed, int first_kind) {
    tolv_interp_fn na[NB_WIDTH_CLASSES][3];
    for (int c = 0; c < NB_WIDTH_CLASSES; c++)
        for (int k = 0; k < 3; k++) na[c][k] = c == WC_4 || c == WC_12 ? ka[c][k] : kc[c][k];
    check_interp(na, kc, 8, 2, h_step, keep, 0, seed, first_kind);
}

TEST(AsmKernels, InterpolationMatchesPortable) {
    REQUIRE_AVX2();
    tables t;
    check_interp(t.a.interp_luma, t.c.interp_luma, 8, 2, 2, 1, INTERP_READ_PAST, 3);
    check_interp_narrow(t.a.interp_luma, t.c.interp_luma, 2, 1, 4, 0);
}

// The two-dimensional uni-prediction slot (kind 2 of arrays that hold it
// there): every height, a third of the fractions above 8 rows.
TEST(AsmKernels, UniHvInterpolationMatchesPortable) {
    REQUIRE_AVX2();
    tables t;
    tolv_interp_fn ka[NB_WIDTH_CLASSES][3] = {}, kc[NB_WIDTH_CLASSES][3] = {};
    for (int c = 0; c < NB_WIDTH_CLASSES; c++) {
        ka[c][2] = t.a.interp_luma_uni_hv[c];
        kc[c][2] = t.c.interp_luma_uni_hv[c];
    }
    check_interp(ka, kc, 8, 2, 1, 3, INTERP_READ_PAST, 11, 2);
    check_interp_narrow(ka, kc, 1, 3, 13, 2);
}

// Samples of 255 where the product of the half-sample taps' signs in both
// directions is positive and 0 elsewhere drive the vertical sums of every
// eighth output sample beyond 16 bits: the intermediates wrap, the portable
// slot gives 0 there (255 unwrapped) and the AVX2 one must agree everywhere.
TEST(AsmKernels, UniHvInterpolationKeepsTheWrapOfIntermediates) {
    REQUIRE_AVX2();
    tables t;
    guarded_area gs(1 << 16);
    rng r(12);
    constexpr int DS = 80, DROWS = 66;
    static const int sign[8] = {-1, 1, -1, 1, 1, -1, 1, -1};  // taps at offsets -3 .. 4
    std::vector<uint8_t> da(DS * DROWS), dc(DS * DROWS);
    for (int c : pixel_classes) {
        const int w = class_width[c];
        for (int h : {1, 2, 7, 8, 33, 64}) {
            SCOPED_TRACE(testing::Message() << "w " << w << " h " << h);
            const int ss = w + 8 + INTERP_READ_PAST + r.range(0, 30);
            uint8_t* src = place_block(gs, r, ZEROS, w, h, ss, 3, 4 + INTERP_READ_PAST, 3, 4);
            for (int y = -3; y < h + 4; y++)
                for (int x = -3; x <= w + 4; x++)
                    src[y * ss + x] = sign[(x + 3) & 7] * sign[(y + 3) & 7] > 0 ? 255 : 0;
            memset(da.data(), CANARY, da.size());
            memset(dc.data(), CANARY, dc.size());
            const tolv_packed_size size = kernel_pack_size(w, h);
            t.a.interp_luma_uni_hv[c](da.data() + DS + 8, DS, src, ss, 10, size, nullptr);
            t.c.interp_luma_uni_hv[c](dc.data() + DS + 8, DS, src, ss, 10, size, nullptr);
            ASSERT_EQ(dc[DS + 8], 0);
            ASSERT_EQ(da, dc);
        }
    }
}

// SSD at every height, SATD at every even height (so every tiling: 8x8, 4x4
// and the 2x2 fallback), each against its portable slot.
TEST(AsmKernels, SsdAndSatdMatchPortable) {
    REQUIRE_AVX2();
    tables t;
    static_assert(SATD_READ_PAST == SSD_READ_PAST);
    for_each_block_pair(6, SSD_READ_PAST, [&](int c, int w, int h, const uint8_t* a, int as,
                                              const uint8_t* b, int bs) {
        const tolv_packed_size size = kernel_pack_size(w, h);
        ASSERT_EQ(t.a.ssd[c](a, as, b, bs, size), t.c.ssd[c](a, as, b, bs, size));
        if (h % 2) return;
        ASSERT_EQ(t.a.satd[c](a, as, b, bs, size), t.c.satd[c](a, as, b, bs, size));
    });
}

// Chroma: the widths 4 .. 32 it has and the wider ones the kernels also
// take, every height, a fifth of the fractions above 8 rows.
TEST(AsmKernels, ChromaInterpolationMatchesPortable) {
    REQUIRE_AVX2();
    tables t;
    check_interp(t.a.interp_chroma, t.c.interp_chroma, 4, 3, 1, 5, CHROMA_READ_PAST, 7);
}

// The half-sample planes: widths below 16 (the portable fallback), multiples
// of 16 and the widths between (overlapping last columns), several row
// counts; the full-sample plane ends at the guard page where its last read lies.
TEST(AsmKernels, HpelPlanesMatchPortable) {
    REQUIRE_AVX2();
    tables t;
    ASSERT_NE(t.a.hpel_planes, t.c.hpel_planes);
    guarded_area gs(1 << 17);
    rng r(8);
    const int widths[] = {1, 8, 15, 16, 17, 22, 23, 24, 31, 32, 39, 48, 63, 80, 176, 208};
    for (int w : widths)
        for (int rows : {1, 2, 5})
            for (int pat = 0; pat < NB_PATTERNS; pat++) {
                SCOPED_TRACE(testing::Message() << "w " << w << " rows " << rows << " pat " << pat);
                const int stride = w + 7 + r.range(0, 20);
                pixel* full = place_block(gs, r, pat, w, rows, stride, 3, 4, 3, 4);
                const size_t plane = size_t(rows) * stride;
                std::vector<pixel> oa(3 * plane, CANARY), oc(3 * plane, CANARY);
                std::vector<int16_t> sa(w + 16, 0x5A5A), sc(w + 16, 0x5A5A);
                pixel* pa[4] = {full, oa.data(), oa.data() + plane, oa.data() + 2 * plane};
                pixel* pc[4] = {full, oc.data(), oc.data() + plane, oc.data() + 2 * plane};
                t.a.hpel_planes(pa, stride, w, rows, sa.data(), 8);
                t.c.hpel_planes(pc, stride, w, rows, sc.data(), 8);
                ASSERT_EQ(oa, oc);
                for (int i = w; i < w + 16; i++) ASSERT_EQ(sa[i], 0x5A5A) << "scratch " << i;
            }
}

// Fills src and pred of an n x n block for one of the residual patterns.
void residual_pattern(rng& r, int pat, uint8_t* s, uint8_t* p, int n, int ss, int ps) {
    for (int y = 0; y < n; y++)
        for (int x = 0; x < n; x++) {
            uint8_t a, b;
            switch (pat) {
            case 0: a = uint8_t(r.next()), b = uint8_t(r.next()); break;
            case 1: a = 255, b = 0; break;
            case 2: a = 0, b = 255; break;
            case 3: a = (r.next() & 1) ? 255 : 0, b = 255 - a; break;  // extreme residuals
            default: a = uint8_t(128 + r.range(-8, 8)), b = uint8_t(128 + r.range(-8, 8)); break;
            }
            s[y * ss + x] = a;
            p[y * ps + x] = b;
        }
}

TEST(AsmKernels, ForwardTransformsMatchPortable) {
    REQUIRE_AVX2();
    tables t;
    guarded_area gs(1 << 16), gp(1 << 16);
    rng r(4);
    std::vector<int16_t> ca(32 * 32 + 32), cc(32 * 32 + 32), scratch(4096);
    for (int slot = 0; slot < NB_TX_SLOTS; slot++) {
        const int n = 4 << (slot & 3);
        for (int it = 0; it < 3000; it++) {
            const int pat = it < 4 ? it + 1 : (it & 1) ? 0 : 3 + (it & 2);
            const int ss = n + r.range(0, 40), ps = n + r.range(0, 40);
            uint8_t* s = gs.tail(size_t(n - 1) * ss + n + TX_READ_PAST);
            uint8_t* p = gp.tail(size_t(n - 1) * ps + n + TX_READ_PAST);
            residual_pattern(r, pat, s, p, n, ss, ps);
            std::fill(ca.begin(), ca.end(), int16_t(0x5A5A));
            std::fill(cc.begin(), cc.end(), int16_t(0x5A5A));
            t.a.fwd_transform[slot](ca.data() + 16, s, ss, p, ps, scratch.data());
            t.c.fwd_transform[slot](cc.data() + 16, s, ss, p, ps, scratch.data());
            ASSERT_EQ(ca, cc) << "slot " << slot << " iteration " << it;
            if (pat == 1) {
                ASSERT_EQ(ca[16], slot == TX_DST4 ? 29168 : 32640);
            }
            if (pat == 2) {
                ASSERT_EQ(ca[16], slot == TX_DST4 ? -29168 : -32640);
            }
        }
    }
}

// Constant residuals at the limits of the AVX2 forward passes' 16-bit sums
// (128 and -128 give first-pass values of +-16384), their neighbours and the
// largest, over the whole block or one level in the upper or left half and
// another in the rest.
TEST(AsmKernels, ForwardTransformsAtTheSumLimits) {
    REQUIRE_AVX2();
    tables t;
    guarded_area gs(1 << 16), gp(1 << 16);
    rng r(6);
    const int levels[] = {127, 128, 129, -127, -128, -129, 255, -255, 0};
    std::vector<int16_t> ca(32 * 32 + 32), cc(32 * 32 + 32), scratch(4096);
    for (int slot = 0; slot < NB_TX_SLOTS; slot++) {
        const int n = 4 << (slot & 3);
        for (int a : levels)
            for (int b : levels)
                for (int shape = 0; shape < 3; shape++) {
                    const int ss = n + r.range(0, 40), ps = n + r.range(0, 40);
                    uint8_t* s = gs.tail(size_t(n - 1) * ss + n + TX_READ_PAST);
                    uint8_t* p = gp.tail(size_t(n - 1) * ps + n + TX_READ_PAST);
                    for (int y = 0; y < n; y++)
                        for (int x = 0; x < n; x++) {
                            const bool first = shape == 0 || (shape == 1 ? y < n / 2 : x < n / 2);
                            const int v = first ? a : b;
                            const int pv = v >= 0 ? r.range(0, 255 - v) : r.range(-v, 255);
                            p[y * ps + x] = uint8_t(pv);
                            s[y * ss + x] = uint8_t(pv + v);
                        }
                    std::fill(ca.begin(), ca.end(), int16_t(0x5A5A));
                    std::fill(cc.begin(), cc.end(), int16_t(0x5A5A));
                    t.a.fwd_transform[slot](ca.data() + 16, s, ss, p, ps, scratch.data());
                    t.c.fwd_transform[slot](cc.data() + 16, s, ss, p, ps, scratch.data());
                    ASSERT_EQ(ca, cc) << "slot " << slot << " residuals " << a << ", " << b
                                      << " shape " << shape;
                }
    }
}

TEST(AsmKernels, InverseTransformsMatchPortable) {
    REQUIRE_AVX2();
    tables t;
    guarded_area gp(1 << 16), gc(1 << 12);
    rng r(5);
    constexpr int DS = 48;
    std::vector<uint8_t> da(DS * 34), dc(DS * 34);
    std::vector<int16_t> coeffs(32 * 32), scratch(4096);
    const int16_t extremes[] = {-32768, 32767, 0, -32767, 1, -1};
    for (int slot = 0; slot < NB_TX_SLOTS; slot++) {
        const int n = 4 << (slot & 3);
        // the nonzero coefficients confined to the first rows and columns
        // (the AVX2 passes leave out the rest): at most 1, 2, n / 4, n / 4 + 1,
        // n / 2, n / 2 + 1 or n of them
        const int limits[] = {1, 2, n / 4, n / 4 + 1, n / 2, n / 2 + 1, n};
        for (int it = 0; it < 3000; it++) {
            const int kind = it % 7;
            const int rows = limits[(it / 7) % 7], cols = limits[(it / 49) % 7];
            for (int k = 0; k < n * n; k++) {
                switch (kind) {
                case 6:
                    coeffs[k] = int16_t(k / n < rows && k % n < cols ? extremes[r.next() % 6] : 0);
                    if (k == (rows - 1) * n + cols - 1) coeffs[k] = int16_t(r.range(1, 32767));
                    break;
                case 0: coeffs[k] = int16_t(r.next()); break;
                case 1: coeffs[k] = extremes[r.next() % 6]; break;
                case 2: coeffs[k] = int16_t((r.next() & 7) ? 0 : r.range(-600, 600)); break;
                case 3: coeffs[k] = int16_t((k * 7 + it) & 1 ? 32767 : -32768); break;
                case 4: coeffs[k] = int16_t(it & 8 ? 32767 : -32768); break;
                default: coeffs[k] = int16_t(r.range(-64, 64)); break;
                }
            }
            const int ps = n + r.range(0, 40);
            uint8_t* p = gp.tail(size_t(n - 1) * ps + n + TX_READ_PAST);
            uint8_t dummy[32 * 40];
            residual_pattern(r, it % 5 == 0 ? 1 + (it & 1) : 0, dummy, p, n, n, ps);
            memset(da.data(), CANARY, da.size());
            memset(dc.data(), CANARY, dc.size());
            // the coefficients end at the guard page
            int16_t* c = reinterpret_cast<int16_t*>(gc.tail(sizeof(int16_t) * n * n));
            memcpy(c, coeffs.data(), sizeof(int16_t) * n * n);
            t.a.inv_transform[slot](da.data() + DS + 8, DS, p, ps, c, scratch.data());
            t.c.inv_transform[slot](dc.data() + DS + 8, DS, p, ps, c, scratch.data());
            ASSERT_EQ(da, dc) << "slot " << slot << " iteration " << it;
        }
    }
}

// Every coefficient -32767..32767, through blocks of the slot's size.
TEST(AsmKernels, QuantSweepMatchesPortable) {
    REQUIRE_AVX2();
    tables t;
    std::vector<int16_t> all(65536), la(1024 + 32), lc(1024 + 32);
    for (int i = 0; i < 65535; i++) all[i] = int16_t(i - 32767);
    all[65535] = 0;
    for (int slot = 0; slot < 4; slot++) {
        const int log2 = slot + 2, n = 1 << log2, count = n * n;
        for (int qp = 0; qp <= 51; qp++)
            for (int intra = 0; intra < 2; intra++) {
                const int shift = 29 + qp / 6 - 8 - log2;
                const int mult = quant_scale_table[qp % 6];
                const int add = (intra ? 171 : 85) << (shift - 9);
                for (int b = 0; b < 65536; b += count) {
                    std::fill(la.begin(), la.end(), int16_t(0x5A5A));
                    std::fill(lc.begin(), lc.end(), int16_t(0x5A5A));
                    const int ra = t.a.quant[slot](la.data() + 16, &all[b], n, mult, add, shift);
                    const int rc = t.c.quant[slot](lc.data() + 16, &all[b], n, mult, add, shift);
                    ASSERT_EQ(ra, rc) << "size " << n << " qp " << qp << " block " << b;
                    ASSERT_EQ(la, lc) << "size " << n << " qp " << qp << " block " << b;
                }
                // all zero, and one coefficient just large enough for level 1
                std::vector<int16_t> z(count, 0);
                ASSERT_EQ(t.a.quant[slot](la.data(), z.data(), n, mult, add, shift), 0);
                const int64_t least = ((int64_t(1) << shift) - add + mult - 1) / mult;
                if (least <= 32767) {
                    z[count - 1] = int16_t(-least);
                    ASSERT_EQ(t.a.quant[slot](la.data(), z.data(), n, mult, add, shift), 1);
                    ASSERT_EQ(la[count - 1], -1);
                    z[count - 1] = int16_t(1 - least);
                    ASSERT_EQ(t.a.quant[slot](la.data(), z.data(), n, mult, add, shift), 0);
                }
            }
    }
}

// The 4x4 quantiser is exact for any 16-bit coefficient and any offset the
// rate-distortion path uses too.
TEST(AsmKernels, Quant4ExactEverywhere) {
    REQUIRE_AVX2();
    tables t;
    std::vector<int16_t> all(65536);
    for (int i = 0; i < 65536; i++) all[i] = int16_t(i - 32768);
    int16_t la[16], lc[16];
    for (int qp = 0; qp <= 51; qp++) {
        const int shift = 29 + qp / 6 - 8 - 2, mult = quant_scale_table[qp % 6];
        for (const int add : {1 << (shift - 1), 171 << (shift - 9), 0}) {
            for (int b = 0; b < 65536; b += 16) {
                ASSERT_EQ(t.a.quant[0](la, &all[b], 4, mult, add, shift),
                          t.c.quant[0](lc, &all[b], 4, mult, add, shift));
                ASSERT_EQ(0, memcmp(la, lc, sizeof la)) << "qp " << qp << " block " << b;
            }
        }
    }
}

// Every level -32768..32767, including the saturation at both ends.
TEST(AsmKernels, DequantSweepMatchesPortable) {
    REQUIRE_AVX2();
    tables t;
    std::vector<int16_t> all(65536), ca(1024 + 32), cc(1024 + 32);
    for (int i = 0; i < 65536; i++) all[i] = int16_t(i - 32768);
    for (int slot = 0; slot < 4; slot++) {
        const int log2 = slot + 2, n = 1 << log2, count = n * n;
        const int shift = 8 + log2 - 9;
        for (int qp = 0; qp <= 51; qp++) {
            const int mult = dequant_scale_table[qp % 6] << (qp / 6);
            for (int b = 0; b < 65536; b += count) {
                std::fill(ca.begin(), ca.end(), int16_t(0x5A5A));
                std::fill(cc.begin(), cc.end(), int16_t(0x5A5A));
                t.a.dequant[slot](ca.data() + 16, &all[b], n, mult, 1 << (shift - 1), shift);
                t.c.dequant[slot](cc.data() + 16, &all[b], n, mult, 1 << (shift - 1), shift);
                ASSERT_EQ(ca, cc) << "size " << n << " qp " << qp << " block " << b;
            }
        }
    }
}

// Sub-block packing: every scan, levels random over 16 bits, sparse small
// levels (every mix of greater1, greater2 and escapes within and past the
// first eight), extremes, single levels at every position; the four rows end
// at the guard page, the 16 output levels lie between canaries.
TEST(AsmKernels, PackSubblockMatchesPortable) {
    REQUIRE_AVX2();
    tables t;
    guarded_area g(1 << 16);
    rng r(14);
    const int16_t extremes[] = {-32768, 32767, 0, 1, -1, 2, -2, 3, -3, -32767};
    for (int scan_idx = 0; scan_idx < 3; scan_idx++)
        for (int it = 0; it < 20000; it++) {
            const int kind = it % 5, stride = 4 + r.range(0, 40);
            int16_t* blk = reinterpret_cast<int16_t*>(g.tail(size_t(3 * stride + 4) * 2));
            for (int y = 0; y < 4; y++)
                for (int x = 0; x < 4; x++) {
                    int16_t& v = blk[y * stride + x];
                    switch (kind) {
                    case 0: v = int16_t(r.next()); break;
                    case 1: v = int16_t((r.next() & 3) ? 0 : r.range(-4, 4)); break;
                    case 2: v = int16_t(r.range(-3, 3)); break;
                    case 3: v = extremes[r.next() % 10]; break;
                    default: v = int16_t(y * 4 + x == it / 5 % 17 ? extremes[r.next() % 10] : 0); break;
                    }
                }
            uint16_t la[20], lc[20];
            for (int k = 0; k < 20; k++) la[k] = lc[k] = 0x5A5A;
            const uint64_t ra = t.a.pack_subblock(la + 2, blk, stride, scan_idx);
            const uint64_t rc = t.c.pack_subblock(lc + 2, blk, stride, scan_idx);
            ASSERT_EQ(ra, rc) << "scan " << scan_idx << " iteration " << it;
            ASSERT_EQ(0, memcmp(la, lc, sizeof la)) << "scan " << scan_idx << " iteration " << it;
        }
}

// Luma deblocking of one segment, both directions: two sides of nearly flat
// samples with a step between them and noise of every amplitude, so that
// the strong, the normal and no filter all occur, under random beta and tC
// (0 and the largest of the tables included) and sample clips; the last
// sample read ends at the guard page, the whole area is compared.
TEST(AsmKernels, DeblockLumaMatchesPortable) {
    REQUIRE_AVX2();
    tables t;
    guarded_area g(1 << 16);
    rng r(15);
    const int noise[] = {0, 1, 2, 3, 5, 9, 40, 256};
    for (int dir = 0; dir < 2; dir++) {
        int seen[3] = {0, 0, 0};
        for (int it = 0; it < 40000; it++) {
            const int stride = 16 + r.range(0, 40);
            // the area from row 0: the 8 rows y - 4 .. y + 3 of a horizontal edge at
            // y = 4 or the 4 rows of a vertical one, up to column x + 3 (x = 8)
            const int rows = dir ? 8 : 4, x = 8, y = dir ? 4 : 0;
            const size_t bytes = size_t(rows - 1) * stride + x + 4;
            uint8_t* plane = g.tail(bytes);
            const int base = r.range(0, 255), step = r.range(-40, 40);
            const int amp = noise[r.next() % 8], pat = it % 7;
            for (size_t i = 0; i < bytes; i++) {
                const int col = int(i % stride), row = int(i / stride);
                const bool q_side = dir ? row >= y : col >= x;
                int v = base + (q_side ? step : 0) + (amp ? int(r.next() % amp) - amp / 2 : 0);
                if (pat == 6) v = (r.next() & 1) ? 255 : 0;
                plane[i] = uint8_t(v < 0 ? 0 : v > 255 ? 255 : v);
            }
            std::vector<uint8_t> copy(plane, plane + bytes), before(copy);
            const int beta = it % 11 == 0 ? 64 : it % 13 == 0 ? 0 : r.range(0, 64);
            const int tc = it % 17 == 0 ? 24 : it % 19 == 0 ? 0 : r.range(0, 24);
            const int max_val = it % 5 == 0 ? r.range(128, 255) : 255;
            const int da = t.a.deblock_luma[dir](plane, stride, x, y, beta, tc, max_val);
            const int dc = t.c.deblock_luma[dir](copy.data(), stride, x, y, beta, tc, max_val);
            ASSERT_EQ(da, dc) << "dir " << dir << " iteration " << it;
            ASSERT_EQ(0, memcmp(plane, copy.data(), bytes)) << "dir " << dir << " iteration " << it;
            seen[da]++;
        }
        for (int k = 0; k < 3; k++) EXPECT_GT(seen[k], 100) << "dir " << dir << " dE " << k;
    }
}

}  // namespace

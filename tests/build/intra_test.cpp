// Intra prediction against a plain transcription of H.265 8.4.4.2, the
// availability table against z-scan availability (H.265 6.4.1), and the most
// probable modes against H.265 8.4.2.
#include "bitdepth.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "enc.h"
#include "enc_geom.h"
#include "intra.h"
#include "thread.h"

namespace TOLV_NS {
namespace {

// TOLV_TEST_SEED overrides the fixed default seed. It is parsed with base 0, so decimal, 0x hex
// and leading-zero octal all work. A string with no digits gives 0. Each test prints its seed in
// its trace so a failure can be rerun.
unsigned test_seed() {
    const char* s = getenv("TOLV_TEST_SEED");
    return s ? unsigned(strtoul(s, nullptr, 0)) : 20240601u;
}

// ---------------------------------------------------------------------------
// Oracle: H.265 8.4.4.2.2 to 8.4.4.2.6, written out as the standard reads.

struct std_refs {
    // n is the block size. 65 entries hold the corner and 2n = 64 samples for n up to 32.
    int n;
    int left[65];  // p[-1][y] at y + 1; index 0 is p[-1][-1]
    int top[65];   // p[x][-1] at x + 1; index 0 unused
    // Any x < 0 selects the left array, so p(-1, -1) is left[0]. top[0] is never reached.
    int& p(int x, int y) { return x < 0 ? left[y + 1] : top[x + 1]; }
};

// available(x, y) tells whether p[x][y] may be read (x = -1 or y = -1)
template <typename avail_fn>
std_refs std_gather(const std::vector<int>& plane, int stride, int bx, int by, int n,
                    avail_fn available, int bit_depth) {
    // Zero-initialised, so unavailable entries hold 0 until substitution fills them.
    std_refs r{};
    r.n = n;
    bool any = false;
    // The left column runs from y = -1 (the corner) to 2n - 1, all read from column bx - 1 of the
    // plane.
    for (int y = -1; y < 2 * n; y++)
        if (available(-1, y)) any = true, r.p(-1, y) = plane[(by + y) * stride + bx - 1];
    for (int x = 0; x < 2 * n; x++)
        if (available(x, -1)) any = true, r.p(x, -1) = plane[(by - 1) * stride + bx + x];
    // 8.4.4.2.2
    if (!any) {
        for (int y = -1; y < 2 * n; y++) r.p(-1, y) = 1 << (bit_depth - 1);
        for (int x = 0; x < 2 * n; x++) r.p(x, -1) = 1 << (bit_depth - 1);
        return r;
    }
    // If the bottom-most left sample is missing, it takes the first available one found going up
    // the left column, then rightward along the top.
    if (!available(-1, 2 * n - 1)) {
        bool found = false;
        for (int y = 2 * n - 1; y >= -1 && !found; y--)
            if (available(-1, y)) r.p(-1, 2 * n - 1) = r.p(-1, y), found = true;
        for (int x = 0; x < 2 * n && !found; x++)
            if (available(x, -1)) r.p(-1, 2 * n - 1) = r.p(x, -1), found = true;
    }
    // Then each missing left entry copies the one below it, and each missing top entry copies the
    // one on its left. At x = 0 that is the corner. Every gap thus holds the nearest earlier
    // available value in this scan.
    for (int y = 2 * n - 2; y >= -1; y--)
        if (!available(-1, y)) r.p(-1, y) = r.p(-1, y + 1);
    for (int x = 0; x < 2 * n; x++)
        if (!available(x, -1)) r.p(x, -1) = r.p(x - 1, -1);
    return r;
}

// avail_above / avail_left: how many samples from the block's edge are available;
// the corner is available when both sides are (as in a z-scan order picture).
std_refs std_gather_counts(const std::vector<int>& plane, int stride, int bx, int by, int n,
                           int avail_above, int avail_left, int bit_depth) {
    // The counts describe prefixes: left samples 0 .. avail_left - 1 and top samples 0 ..
    // avail_above - 1. The corner needs both counts positive.
    auto available = [&](int x, int y) {
        if (x < 0 && y < 0) return avail_above > 0 && avail_left > 0;
        if (x < 0) return y < avail_left;
        return x < avail_above;
    };
    return std_gather(plane, stride, bx, by, n, available, bit_depth);
}

// 8.4.4.2.3 (invoked for luma only)
std_refs std_filter(std_refs p, int c_idx, int mode, int strong_flag, int bit_depth) {
    const int n = p.n;
    int filter_flag = 0;
    // min_dist is the distance of the mode from horizontal 10 or vertical 26. The thresholds are 7
    // at size 8, 1 at 16 and 0 at 32. At size 8, mode 2 (distance 8) is filtered and mode 3
    // (distance 7) is not. Planar (distance 10) is filtered from size 8 up. DC never is.
    if (c_idx == 0 && mode != 1 && n != 4) {
        const int min_dist = std::min(std::abs(mode - 26), std::abs(mode - 10));
        const int thres = n == 8 ? 7 : n == 16 ? 1 : 0;
        filter_flag = min_dist > thres;
    }
    if (!filter_flag) return p;
    std_refs f = p;
    // Strong smoothing needs the flag, luma and size 32. Both sides must also be nearly linear:
    // corner + far end - 2 * middle must stay below 1 << (bd - 5), which is 8 at 8 bits.
    const int bi_int = strong_flag == 1 && c_idx == 0 && n == 32 &&
                       std::abs(p.p(-1, -1) + p.p(2 * n - 1, -1) - 2 * p.p(n - 1, -1)) <
                           (1 << (bit_depth - 5)) &&
                       std::abs(p.p(-1, -1) + p.p(-1, 2 * n - 1) - 2 * p.p(-1, n - 1)) <
                           (1 << (bit_depth - 5));
    // Strong smoothing replaces each side by linear interpolation between the corner and that
    // side's far end, with weights summing to 64. At y = 31, (32 * corner + 32 * end + 32) >> 6 is
    // their rounded mean.
    if (bi_int) {
        f.p(-1, -1) = p.p(-1, -1);
        for (int y = 0; y <= 62; y++)
            f.p(-1, y) = ((63 - y) * p.p(-1, -1) + (y + 1) * p.p(-1, 63) + 32) >> 6;
        f.p(-1, 63) = p.p(-1, 63);
        for (int x = 0; x <= 62; x++)
            f.p(x, -1) = ((63 - x) * p.p(-1, -1) + (x + 1) * p.p(63, -1) + 32) >> 6;
        f.p(63, -1) = p.p(63, -1);
    } else {
        // Otherwise a [1 2 1] / 4 filter runs along both sides, and the two far ends are kept.
        // Reads come from the unfiltered p, so each output sees original neighbours. At y = 0 and
        // at x = 0, the "previous" tap is the corner.
        f.p(-1, -1) = (p.p(-1, 0) + 2 * p.p(-1, -1) + p.p(0, -1) + 2) >> 2;
        for (int y = 0; y <= 2 * n - 2; y++)
            f.p(-1, y) = (p.p(-1, y + 1) + 2 * p.p(-1, y) + p.p(-1, y - 1) + 2) >> 2;
        f.p(-1, 2 * n - 1) = p.p(-1, 2 * n - 1);
        for (int x = 0; x <= 2 * n - 2; x++)
            f.p(x, -1) = (p.p(x - 1, -1) + 2 * p.p(x, -1) + p.p(x + 1, -1) + 2) >> 2;
        f.p(2 * n - 1, -1) = p.p(2 * n - 1, -1);
    }
    return f;
}

// 8.4.4.2.4 to 8.4.4.2.6; result as pred[y * n + x]
std::vector<int> std_predict(std_refs p, int c_idx, int mode, int bit_depth) {
    // Indexed by mode. Planar and DC (0 and 1) do not use it, and horizontal 10 and vertical 26
    // have angle 0.
    static const int angle_of[35] = {0,   0,   32,  26,  21,  17,  13,  9,   5,   2,  0,  -2,
                                     -5,  -9,  -13, -17, -21, -26, -32, -26, -21, -17, -13, -9,
                                     -5,  -2,  0,   2,   5,   9,   13,  17,  21,  26,  32};
    // Non-zero only for modes 11 to 25, the negative angles. The later entries are zero by
    // aggregate initialisation. For example, mode 18 (angle -32) has -256.
    static const int inv_of[35] = {0,    0,    0,    0,    0,     0,     0,    0,    0,
                                   0,    0,    -4096, -1638, -910, -630, -482, -390, -315,
                                   -256, -315, -390, -482, -630, -910, -1638, -4096};
    const int n = p.n;
    // k is log2 n, so >> (k + 1) divides by 2n.
    int k = 0;
    while ((1 << k) < n) k++;
    std::vector<int> s(n * n);
    auto at = [&](int x, int y) -> int& { return s[y * n + x]; };
    auto clip1 = [&](int v) { return std::clamp(v, 0, (1 << bit_depth) - 1); };
    // Each planar sample blends the left and top reference at its row and column with the
    // top-right and bottom-left corners. For n = 4 with all references 100: (4 * 100 + 4 * 100 +
    // 4) >> 3 = 100.
    if (mode == 0) {
        for (int y = 0; y < n; y++)
            for (int x = 0; x < n; x++)
                at(x, y) = ((n - 1 - x) * p.p(-1, y) + (x + 1) * p.p(n, -1) +
                            (n - 1 - y) * p.p(x, -1) + (y + 1) * p.p(-1, n) + n) >>
                           (k + 1);
        return s;
    }
    if (mode == 1) {
        // n is the rounding term for the division by 2n. For n = 4 with the top at 100 and the
        // left at 60: (4 + 400 + 240) >> 3 = 80.
        int sum = n;
        for (int i = 0; i < n; i++) sum += p.p(i, -1) + p.p(-1, i);
        const int dc = sum >> (k + 1);
        for (int y = 0; y < n; y++)
            for (int x = 0; x < n; x++) at(x, y) = dc;
        // Luma below 32 smooths the first row and column towards their neighbours, and the corner
        // sample gets both.
        if (c_idx == 0 && n < 32) {
            at(0, 0) = (p.p(-1, 0) + 2 * dc + p.p(0, -1) + 2) >> 2;
            for (int x = 1; x < n; x++) at(x, 0) = (p.p(x, -1) + 3 * dc + 2) >> 2;
            for (int y = 1; y < n; y++) at(0, y) = (p.p(-1, y) + 3 * dc + 2) >> 2;
        }
        return s;
    }
    const int angle = angle_of[mode];
    int ref_store[3 * 64 + 1];
    // ref points 64 entries into the store, so negative indices down to -64 and positive ones up
    // to 128 stay inside it.
    int* ref = ref_store + 64;
    // Modes 18 and above predict from the top row, with ref[0] being the corner.
    if (mode >= 18) {
        for (int x = 0; x <= n; x++) ref[x] = p.p(-1 + x, -1);
        if (angle < 0) {
            // With a negative angle, the left column is projected onto negative indices through
            // the inverse angle. For n = 8 and mode 18, (8 * -32) >> 5 = -8. Then x = -1 maps to
            // (256 + 128) >> 8 = 1, which is p(-1, 0).
            if ((n * angle) >> 5 < -1)
                for (int x = (n * angle) >> 5; x <= -1; x++)
                    ref[x] = p.p(-1, -1 + ((x * inv_of[mode] + 128) >> 8));
        } else {
            for (int x = n + 1; x <= 2 * n; x++) ref[x] = p.p(-1 + x, -1);
        }
        for (int y = 0; y < n; y++) {
            // idx is the whole-sample step and fact the 1/32 fraction for this row. With angle 26,
            // row 0 gives idx 0, fact 26, and row 1 gives 52, that is idx 1, fact 20.
            const int idx = ((y + 1) * angle) >> 5, fact = ((y + 1) * angle) & 31;
            for (int x = 0; x < n; x++)
                at(x, y) = fact ? ((32 - fact) * ref[x + idx + 1] + fact * ref[x + idx + 2] + 16) >> 5
                                : ref[x + idx + 1];
        }
        // Pure vertical luma below 32 shifts the first column by half the left gradient. The
        // result is clipped, since the sum can leave the sample range.
        if (mode == 26 && c_idx == 0 && n < 32)
            for (int y = 0; y < n; y++) at(0, y) = clip1(p.p(0, -1) + ((p.p(-1, y) - p.p(-1, -1)) >> 1));
    } else {
        // Horizontal modes mirror the vertical case: the reference comes from the left column, and
        // the outer loop runs over columns.
        for (int x = 0; x <= n; x++) ref[x] = p.p(-1, -1 + x);
        if (angle < 0) {
            if ((n * angle) >> 5 < -1)
                for (int x = (n * angle) >> 5; x <= -1; x++)
                    ref[x] = p.p(-1 + ((x * inv_of[mode] + 128) >> 8), -1);
        } else {
            for (int x = n + 1; x <= 2 * n; x++) ref[x] = p.p(-1, -1 + x);
        }
        for (int x = 0; x < n; x++) {
            const int idx = ((x + 1) * angle) >> 5, fact = ((x + 1) * angle) & 31;
            for (int y = 0; y < n; y++)
                at(x, y) = fact ? ((32 - fact) * ref[y + idx + 1] + fact * ref[y + idx + 2] + 16) >> 5
                                : ref[y + idx + 1];
        }
        // Pure horizontal luma below 32 adjusts the first row by half the top gradient.
        if (mode == 10 && c_idx == 0 && n < 32)
            for (int x = 0; x < n; x++) at(x, 0) = clip1(p.p(-1, 0) + ((p.p(x, -1) - p.p(-1, -1)) >> 1));
    }
    return s;
}

// ---------------------------------------------------------------------------

enum sample_kind { SAMPLES_RANDOM, SAMPLES_SMOOTH, SAMPLES_EXTREME };

struct avail_pattern {
    const char* name;
    // A value of 8 means 2N samples. -1 draws a fresh count from 0 .. 2N on each trial.
    int above, left;  // in units of N / 4 samples; -1 random 0..2N samples
};

// Counts of 5 units reach past the block into part of the above-right samples. "none" exercises
// the mid-level fill.
const avail_pattern avail_patterns[] = {
    {"none", 0, 0},         {"above_only", 8, 0},    {"left_only", 0, 8},
    {"both_full", 8, 8},    {"both_half", 4, 4},     {"above_half_left_full", 4, 8},
    {"above_full_left_half", 8, 4}, {"above_partial_left_none", 5, 0},
    {"random", -1, -1},     {"random2", -1, -1},     {"random3", -1, -1},
};

std::vector<int> bit_depths_of_build() {
    // One-byte pixel builds run only 8 bits. Two-byte builds run every depth up to 14.
    if (sizeof(pixel) == 1) return {8};
    return {8, 10, 12, 14};
}

// Fills a plane around the block: random, a flat gradient with noise (so that the
// flatness tests of strong smoothing pass and fail), or 0/max extremes.
void fill_plane(std::vector<int>& plane, int w, int h, sample_kind kind, int bit_depth,
                std::mt19937& rng) {
    const int max = (1 << bit_depth) - 1;
    std::uniform_int_distribution<int> any(0, max);
    // The gradient and noise parameters are drawn for every kind, so the sequence of draws does
    // not depend on which branch fills the samples.
    const int base = any(rng), gx = int(rng() % 5) - 2, gy = int(rng() % 5) - 2;
    // The noise amplitude is 1 << max(0, bd - 7 - r) for r in 0 .. 2. At 8 bits that is 2 or 1.
    const int noise = 1 << std::max(0, bit_depth - 7 - int(rng() % 3));
    for (int y = 0; y < h; y++) {
        for (int x = 0; x < w; x++) {
            int v;
            if (kind == SAMPLES_RANDOM)
                v = any(rng);
            else if (kind == SAMPLES_SMOOTH)
                v = base + gx * x + gy * y + int(rng() % (2 * noise + 1)) - noise;
            else
                v = (rng() & 1) ? max : 0;
            plane[y * w + x] = std::clamp(v, 0, max);
        }
    }
}

TEST(IntraPred, MatchesStandardProcess) {
    tolv_init_kernels(0);  // the angular predictors are table kernels
    const unsigned seed = test_seed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    const char* kind_names[] = {"random", "smooth", "extreme"};
    // These count which outcome of the flatness tests a strong-enabled 32x32 luma case took.
    int nb_strong = 0, nb_strong_fallback = 0;
    for (int bit_depth : bit_depths_of_build()) {
        for (int log2_size = 2; log2_size <= 5; log2_size++) {
            const int n = 1 << log2_size;
            // Four samples of margin put the corner and the top and left lines inside the plane.
            // 2n + 4 beyond them covers the above-right and below-left reach.
            const int margin = 4, w = margin + 2 * n + 4, h = margin + 2 * n + 4;
            std::vector<int> plane(w * h);
            std::vector<pixel> plane_px(w * h);
            for (const avail_pattern& ap : avail_patterns) {
                for (int kind = 0; kind < 3; kind++) {
                    for (int trial = 0; trial < 3; trial++) {
                        fill_plane(plane, w, h, sample_kind(kind), bit_depth, rng);
                        for (int i = 0; i < w * h; i++) plane_px[i] = pixel(plane[i]);
                        // Fixed patterns scale their units by n / 4. Random ones draw 0 .. 2n.
                        const int above = ap.above < 0 ? int(rng() % (2 * n + 1)) : ap.above * n / 4;
                        const int left = ap.left < 0 ? int(rng() % (2 * n + 1)) : ap.left * n / 4;
                        const pixel* blk = plane_px.data() + margin * w + margin;

                        // guard entries around the buffers catch stray writes
                        tolv_intra_nbuf nb[4];
                        // A 0xA5 byte fill reads back as pixel(0xA5A5) at either pixel width.
                        // nb[0] and nb[3] detect writes before the gathered buffer and past the
                        // filtered one. nb[2] receives the filter output.
                        memset(nb, 0xA5, sizeof(nb));
                        // The gather reads the block's top and left lines through the row stride
                        // w, limited to the given counts.
                        intra_gather_plane(&nb[1], blk, w, n, above, left, bit_depth);
                        const std_refs refs = std_gather_counts(plane, w, margin, margin, n, above,
                                                                left, bit_depth);
                        for (int i = 0; i < INTRA_NBUF_SIZE; i++)
                            ASSERT_EQ(nb[0].s[i], pixel(0xA5A5)) << "write before the buffer";
                        std::string where = std::string("bd ") + std::to_string(bit_depth) +
                                            " N " + std::to_string(n) + " " + ap.name + " " +
                                            kind_names[kind] + " above " + std::to_string(above) +
                                            " left " + std::to_string(left);
                        SCOPED_TRACE(where);
                        {
                            // Layout: s[0] is the corner, then 2n samples from INTRA_NBUF_ABOVE
                            // and 2n from INTRA_NBUF_LEFT.
                            std_refs r = refs;
                            ASSERT_EQ(nb[1].s[0], r.p(-1, -1)) << "corner";
                            for (int i = 0; i < 2 * n; i++) {
                                ASSERT_EQ(nb[1].s[INTRA_NBUF_ABOVE + i], r.p(i, -1)) << "above " << i;
                                ASSERT_EQ(nb[1].s[INTRA_NBUF_LEFT + i], r.p(-1, i)) << "left " << i;
                            }
                        }
                        // Component 0 is luma and 1 is chroma. The oracle distinguishes only these
                        // two.
                        for (int comp = 0; comp < 2; comp++) {
                            for (int strong_enabled = 0; strong_enabled < 2; strong_enabled++) {
                                for (int mode = 0; mode < NB_INTRA_MODES; mode++) {
                                    int edge, smooth, strong;
                                    // The library decides the flags itself. The oracle decides
                                    // independently through std_filter, so a wrong flag shows up
                                    // as wrong samples.
                                    intra_filter_flags(&edge, &smooth, &strong, comp, log2_size,
                                                       mode, strong_enabled);
                                    // The filtered copy and the guard after it are refilled for
                                    // every mode, so an earlier mode's output cannot hide a
                                    // missing write.
                                    memset(&nb[2], 0xA5, 2 * sizeof(tolv_intra_nbuf));
                                    if (smooth)
                                        intra_filter_neighbours(&nb[2], &nb[1], n, bit_depth, strong);
                                    // 64 extra entries past the n * n block catch overruns.
                                    std::vector<pixel> pred(n * n + 64, pixel(0x5A5A));
                                    intra_pred(pred.data(), smooth ? &nb[2] : &nb[1], log2_size,
                                               bit_depth, mode, edge);
                                    const std_refs f = std_filter(refs, comp, mode, strong_enabled,
                                                                  bit_depth);
                                    const std::vector<int> want = std_predict(f, comp, mode, bit_depth);
                                    for (int i = 0; i < n * n; i++)
                                        ASSERT_EQ(int(pred[i]), want[i])
                                            << "comp " << comp << " strong_enabled " << strong_enabled
                                            << " mode " << mode << " x " << i % n << " y " << i / n;
                                    for (int i = n * n; i < n * n + 64; i++)
                                        ASSERT_EQ(pred[i], pixel(0x5A5A)) << "write past the block";
                                    for (int i = 0; i < INTRA_NBUF_SIZE; i++)
                                        ASSERT_EQ(nb[3].s[i], pixel(0xA5A5)) << "write past the copy";
                                    // The branch is classified from the unfiltered references with
                                    // the oracle's own flatness test.
                                    if (smooth && strong && comp == 0) {
                                        std_refs r = refs;
                                        const int lim = 1 << (bit_depth - 5);
                                        const bool flat =
                                            std::abs(r.p(-1, -1) + r.p(63, -1) - 2 * r.p(31, -1)) < lim &&
                                            std::abs(r.p(-1, -1) + r.p(-1, 63) - 2 * r.p(-1, 31)) < lim;
                                        (flat ? nb_strong : nb_strong_fallback)++;
                                    }
                                }
                            }
                        }
                    }
                }
            }
        }
    }
    // both outcomes of the flatness tests were exercised
    EXPECT_GT(nb_strong, 0);
    EXPECT_GT(nb_strong_fallback, 0);
}

// The flatness tests of strong smoothing at and around their limit.
TEST(IntraPred, StrongSmoothingLimit) {
    std::mt19937 rng(test_seed());
    for (int bit_depth : bit_depths_of_build()) {
        // lim is the strict bound of the flatness test, so a deviation of exactly +-lim must fail
        // it and +-(lim - 1) must pass. mid is the half level.
        const int lim = 1 << (bit_depth - 5), mid = 1 << (bit_depth - 1);
        for (int dev_above : {-lim - 1, -lim, -lim + 1, 0, lim - 1, lim, lim + 1}) {
            for (int dev_left : {-lim, lim - 1, lim}) {
                SCOPED_TRACE("bd " + std::to_string(bit_depth) + " deviations " +
                             std::to_string(dev_above) + " " + std::to_string(dev_left));
                tolv_intra_nbuf nb[2];
                std_refs r{};
                r.n = 32;
                for (int i = 0; i < 64; i++) {
                    // The sides are noisy by at most 4 around mid, small enough to leave the two
                    // far ends in range.
                    r.p(i, -1) = mid + int(rng() % 9) - 4;
                    r.p(-1, i) = mid + int(rng() % 9) - 4;
                }
                r.p(-1, -1) = mid;
                // corner + last - 2 * middle = deviation
                r.p(63, -1) = 2 * r.p(31, -1) - mid + dev_above;
                r.p(-1, 63) = 2 * r.p(-1, 31) - mid + dev_left;
                // The buffer is filled directly, without a gather, for a 32x32 block: 64 samples
                // per side.
                nb[0].s[0] = pixel(r.p(-1, -1));
                for (int i = 0; i < 64; i++) {
                    nb[0].s[INTRA_NBUF_ABOVE + i] = pixel(r.p(i, -1));
                    nb[0].s[INTRA_NBUF_LEFT + i] = pixel(r.p(-1, i));
                }
                intra_filter_neighbours(&nb[1], &nb[0], 32, bit_depth, 1);
                // Planar at size 32 always passes the filter test (distance 10 > 0), so only the
                // flatness decides between strong and normal smoothing.
                std_refs f = std_filter(r, 0, INTRA_PLANAR, 1, bit_depth);
                ASSERT_EQ(nb[1].s[0], f.p(-1, -1));
                for (int i = 0; i < 64; i++) {
                    ASSERT_EQ(nb[1].s[INTRA_NBUF_ABOVE + i], f.p(i, -1)) << "above " << i;
                    ASSERT_EQ(nb[1].s[INTRA_NBUF_LEFT + i], f.p(-1, i)) << "left " << i;
                }
            }
        }
    }
}

// The edge filters are the standard's for blocks below 32x32 only, whatever the caller asks.
TEST(IntraPred, EdgeFiltersOnlyBelow32) {
    tolv_init_kernels(0);  // the angular predictors are table kernels
    std::mt19937 rng(test_seed());
    tolv_intra_nbuf nb;
    // Random 8-bit references make the edge adjustments change at least one sample of the 16x16
    // block.
    for (pixel& v : nb.s) v = pixel(rng() & 255);
    for (int mode : {INTRA_DC, INTRA_HOR, INTRA_VER}) {
        SCOPED_TRACE("mode " + std::to_string(mode));
        std::vector<pixel> with(32 * 32), without(32 * 32);
        // log2 5 is 32x32. The edge argument must make no difference there but must change the
        // 16x16 result.
        intra_pred(with.data(), &nb, 5, 8, mode, 1);
        intra_pred(without.data(), &nb, 5, 8, mode, 0);
        EXPECT_EQ(with, without);
        intra_pred(with.data(), &nb, 4, 8, mode, 1);
        intra_pred(without.data(), &nb, 4, 8, mode, 0);
        EXPECT_NE(with, without);
    }
}

// ---------------------------------------------------------------------------
// Availability: the per-CTB table with the CTB flags and extents against the
// standard's z-scan availability (6.4.1) in a picture of CTBs in raster order.

struct zscan_picture {
    // wc and hc are the picture size in luma samples, ctb is the CTB size, and cols is the number
    // of CTB columns.
    int wc, hc, ctb;
    int cols;
    // MinTbAddrZs of the 4x4 block containing luma sample (x, y)
    long addr(int x, int y) const {
        // The address is the CTB's raster index times the 4x4 blocks per CTB, plus the Morton
        // interleave of the 4x4 coordinates: x bits go to even positions, y bits to odd. For
        // example, (1, 1) gives 3 and (2, 0) gives 4. Five bits cover CTBs up to 128.
        const int cx = x / ctb, cy = y / ctb;
        const int x4 = (x % ctb) >> 2, y4 = (y % ctb) >> 2;
        long z = 0;
        for (int b = 0; b < 5; b++) z |= long((x4 >> b) & 1) << (2 * b) | long((y4 >> b) & 1) << (2 * b + 1);
        return (long(cy) * cols + cx) * (ctb / 4) * (ctb / 4) + z;
    }
    // A neighbour is available only inside the picture and strictly earlier in z-scan order. A
    // sample in the current 4x4 block has the same address and is not available.
    bool available(int xcur, int ycur, int xn, int yn) const {
        if (xn < 0 || yn < 0 || xn >= wc || yn >= hc) return false;
        return addr(xn, yn) < addr(xcur, ycur);
    }
};

TEST(IntraRefs, AvailabilityMatchesZScan) {
    struct pic_case {
        int wc, hc, ctb;
    };
    static const pic_case cases[] = {
        {64, 64, 16},  {72, 40, 16},  {200, 136, 32}, {96, 96, 32},
        {136, 72, 64}, {208, 200, 64}, {64, 64, 64},  {8, 8, 16},
        {40, 24, 8},  // 8x8 CTBs: allowed by the parameters, below the standard's sizes
    };
    for (const pic_case& pc : cases) {
        SCOPED_TRACE(std::to_string(pc.wc) + "x" + std::to_string(pc.hc) + " ctb " + std::to_string(pc.ctb));
        // The CTB column count is rounded up, so a partial last column is counted.
        zscan_picture pic{pc.wc, pc.hc, pc.ctb, (pc.wc + pc.ctb - 1) / pc.ctb};
        std::vector<uint8_t> avail(size_t(pc.ctb / 4) * (pc.ctb / 4));
        // The table has one byte per 4x4 block of the CTB.
        intra_avail_init(avail.data(), pc.ctb);
        for (int py = 0; py < pc.hc; py += pc.ctb) {
            for (int px = 0; px < pc.wc; px += pc.ctb) {
                // The four bits follow the same conditions enter_ctb uses. Above-right needs the
                // CTB row above and a next CTB column inside the picture width.
                const int flags = (py > 0 ? 2 : 0) | (px > 0 ? 8 : 0) | (px > 0 && py > 0 ? 1 : 0) |
                                  (py > 0 && px + pc.ctb < pc.wc ? 4 : 0);
                // The top line may reach at most two CTBs to the right and the left line one CTB
                // down, each cut at the picture edge.
                const int ext_x = std::min(pc.wc - px, 2 * pc.ctb);
                const int ext_y = std::min(pc.hc - py, pc.ctb);
                for (int comp = 0; comp < 2; comp++) {
                    const int c = comp;
                    // Chroma blocks stop one size below luma. 31 - __builtin_clz gives
                    // floor(log2(ctb)).
                    for (int log2 = 2; log2 <= std::min(5, (31 - __builtin_clz(pc.ctb)) - c); log2++) {
                        const int n = 1 << log2;
                        // chroma 4x4 blocks sit at 8x8 luma positions
                        for (int y = 0; y < (pc.ctb >> c); y += n) {
                            for (int x = 0; x < (pc.ctb >> c); x += n) {
                                const int lx = px + (x << c), ly = py + (y << c);
                                if (lx >= pc.wc || ly >= pc.hc) continue;
                                int above, left;
                                intra_ref_counts(&above, &left, avail.data(), pc.ctb, flags, ext_x,
                                                 ext_y, comp, x, y);
                                // z-scan availability per sample; must be a prefix of each side
                                int want_above = 0, want_left = 0;
                                bool gap = false;
                                // Each of the 2n neighbour samples is tested in luma coordinates,
                                // stepping by 2 for chroma. Any sample after a gap that tests
                                // available breaks the prefix assumption of the counts.
                                for (int i = 0; i < 2 * n; i++) {
                                    const bool a = pic.available(lx, ly, lx + (i << c), ly - 1);
                                    if (a && gap) ADD_FAILURE() << "above availability not a prefix";
                                    if (a) want_above++; else gap = true;
                                }
                                gap = false;
                                for (int i = 0; i < 2 * n; i++) {
                                    const bool a = pic.available(lx, ly, lx - 1, ly + (i << c));
                                    if (a && gap) ADD_FAILURE() << "left availability not a prefix";
                                    if (a) want_left++; else gap = true;
                                }
                                const bool corner = pic.available(lx, ly, lx - 1, ly - 1);
                                // The library count may run beyond 2n, so only its clamp is
                                // compared.
                                ASSERT_EQ(std::min(above, 2 * n), want_above)
                                    << "ctb " << px << "," << py << " comp " << comp << " N " << n
                                    << " at " << x << "," << y;
                                ASSERT_EQ(std::min(left, 2 * n), want_left)
                                    << "ctb " << px << "," << py << " comp " << comp << " N " << n
                                    << " at " << x << "," << y;
                                // The corner must follow the rule that std_gather_counts assumes.
                                ASSERT_EQ(corner, want_above > 0 && want_left > 0)
                                    << "corner at " << lx << "," << ly;
                            }
                        }
                    }
                }
            }
        }
    }
}

// Worked rows of the table for a 64x64 CTB.
TEST(IntraRefs, AvailTableEntries) {
    struct entry_case {
        const char* name;
        int x4, y4;
        uint8_t value;
    };
    static const entry_case cases[] = {
        {"ctb_origin", 0, 0, 0x67},       // above 32 units = 128 samples, left 16 units = 64
        {"top_row_second", 1, 0, 0x26},   // above 31 units, rounded down to 64 samples; left 1
        {"inner_odd", 1, 1, 0x22},        // one unit on each side
        {"top_row_middle", 8, 0, 0x56},   // above 24 units (to 64 samples), left 8 units
        {"left_column_last", 0, 15, 0x23},  // above 2 units, left 1 unit down to the CTB bottom
    };
    // For a 64x64 CTB, 16 x 16 entries, indexed y4 * 16 + x4.
    std::vector<uint8_t> avail(16 * 16);
    intra_avail_init(avail.data(), 64);
    for (const entry_case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(int(avail[c.y4 * 16 + c.x4]), int(c.value));
    }
}

// ---------------------------------------------------------------------------

TEST(IntraFlags, FilterAndScan) {
    struct flag_case {
        const char* name;
        int comp, log2, mode, strong_enabled;
        int edge, smooth, strong, dst, scan;
    };
    // The cases require the following. The edge flag is 1 for luma below 32 and 0 for chroma and
    // luma 32. dst is 1 only for luma 4x4. The scan is 2 for modes near horizontal (6, 10, 14) and
    // 1 for modes near vertical (22, 26, 30), at luma 4 and 8 and chroma 4, and 0 otherwise.
    // Strong is set only at luma 32 with it enabled.
    static const flag_case cases[] = {
        {"luma4_planar_never_smoothed", 0, 2, 0, 1, 1, 0, 0, 1, 0},
        {"luma4_mode2", 0, 2, 2, 1, 1, 0, 0, 1, 0},
        {"luma4_mode10_vertical_scan", 0, 2, 10, 0, 1, 0, 0, 1, 2},
        {"luma4_mode26_horizontal_scan", 0, 2, 26, 0, 1, 0, 0, 1, 1},
        {"luma8_planar", 0, 3, 0, 0, 1, 1, 0, 0, 0},
        {"luma8_dc", 0, 3, 1, 0, 1, 0, 0, 0, 0},
        {"luma8_mode2", 0, 3, 2, 0, 1, 1, 0, 0, 0},
        {"luma8_mode3", 0, 3, 3, 0, 1, 0, 0, 0, 0},
        {"luma8_mode6", 0, 3, 6, 0, 1, 0, 0, 0, 2},
        {"luma8_mode14", 0, 3, 14, 0, 1, 0, 0, 0, 2},
        {"luma8_mode22", 0, 3, 22, 0, 1, 0, 0, 0, 1},
        {"luma8_mode30", 0, 3, 30, 0, 1, 0, 0, 0, 1},
        {"luma8_mode18", 0, 3, 18, 0, 1, 1, 0, 0, 0},
        {"luma16_mode12", 0, 4, 12, 1, 1, 1, 0, 0, 0},
        {"luma16_mode11", 0, 4, 11, 1, 1, 0, 0, 0, 0},
        {"luma32_mode11", 0, 5, 11, 1, 0, 1, 1, 0, 0},
        {"luma32_mode10", 0, 5, 10, 1, 0, 0, 1, 0, 0},
        {"luma32_planar_no_strong", 0, 5, 0, 0, 0, 1, 0, 0, 0},
        {"chroma4_mode26_horizontal_scan", 1, 2, 26, 0, 0, 0, 0, 0, 1},
        {"chroma4_mode10_vertical_scan", 2, 2, 10, 0, 0, 0, 0, 0, 2},
        {"chroma8_mode26_diagonal", 1, 3, 26, 0, 0, 0, 0, 0, 0},
        {"chroma16_planar_unsmoothed", 1, 4, 0, 1, 0, 0, 0, 0, 0},
        {"luma16_mode26_diagonal", 0, 4, 26, 0, 1, 0, 0, 0, 0},
    };
    for (const flag_case& c : cases) {
        SCOPED_TRACE(c.name);
        int edge, smooth, strong, dst, scan;
        intra_filter_flags(&edge, &smooth, &strong, c.comp, c.log2, c.mode, c.strong_enabled);
        intra_tb_scan_flags(&dst, &scan, c.comp, c.log2, c.mode);
        EXPECT_EQ(edge, c.edge);
        EXPECT_EQ(smooth, c.smooth);
        EXPECT_EQ(strong, c.strong);
        EXPECT_EQ(dst, c.dst);
        EXPECT_EQ(scan, c.scan);
    }
}

TEST(IntraTables, SpotCheck) {
    // The angle table is indexed by mode.
    EXPECT_EQ(intra_pred_angle_table[2], 32);
    EXPECT_EQ(intra_pred_angle_table[10], 0);
    EXPECT_EQ(intra_pred_angle_table[15], -17);
    EXPECT_EQ(intra_pred_angle_table[18], -32);
    EXPECT_EQ(intra_pred_angle_table[26], 0);
    EXPECT_EQ(intra_pred_angle_table[33], 26);
    // the standard's rounded values, not 8192 / angle truncated (-481 for -17)
    EXPECT_EQ(intra_inv_angle_table[15 - 11], -482);
    EXPECT_EQ(intra_inv_angle_table[21 - 11], -482);
    EXPECT_EQ(intra_inv_angle_table[18 - 11], -256);
    EXPECT_EQ(intra_inv_angle_table[11 - 11], -4096);
    EXPECT_EQ(intra_inv_angle_table[25 - 11], -4096);
}

// ---------------------------------------------------------------------------
// Most probable modes

TEST(IntraMpm, Cases) {
    struct mpm_case {
        const char* name;
        int a, b;
        int want[3];
    };
    // Equal angular candidates add their two neighbours with wrap-around inside 2 .. 33: for 2
    // that gives 33 and 3. A 35 candidate must act as DC.
    static const mpm_case cases[] = {
        {"equal_2", 2, 2, {2, 33, 3}},
        {"equal_3", 3, 3, {3, 2, 4}},
        {"equal_34", 34, 34, {34, 33, 3}},
        {"equal_26", 26, 26, {26, 25, 27}},
        {"planar_dc", 0, 1, {0, 1, 26}},
        {"dc_planar", 1, 0, {1, 0, 26}},
        {"dc_dc", 1, 1, {0, 1, 26}},
        {"planar_planar", 0, 0, {0, 1, 26}},
        {"angular_pair", 10, 26, {10, 26, 0}},
        {"planar_angular", 0, 18, {0, 18, 1}},
        {"angular_dc", 7, 1, {7, 1, 0}},
        {"pcm_counts_as_dc", 35, 1, {0, 1, 26}},
        {"pcm_and_angular", 5, 35, {5, 1, 0}},
    };
    for (const mpm_case& c : cases) {
        SCOPED_TRACE(c.name);
        tolv_mpm_list m;
        intra_mpm_from_candidates(&m, c.a, c.b);
        EXPECT_EQ(m.mode[0], c.want[0]);
        EXPECT_EQ(m.mode[1], c.want[1]);
        EXPECT_EQ(m.mode[2], c.want[2]);
    }
}

// Every candidate pair against 8.4.2 as the standard writes it.
TEST(IntraMpm, MatchesDerivation) {
    // Only modes 0 .. 34 are covered here, so the 35 case is left to the table above.
    for (int a = 0; a < 35; a++) {
        for (int b = 0; b < 35; b++) {
            int want[3];
            if (b == a) {
                if (a < 2) {
                    want[0] = 0, want[1] = 1, want[2] = 26;
                } else {
                    want[0] = a;
                    // For a = 26: 2 + 55 % 32 = 25 and 2 + 25 % 32 = 27. For a = 34 the wrap gives
                    // 33 and 3.
                    want[1] = 2 + ((a + 29) % 32);
                    want[2] = 2 + ((a - 2 + 1) % 32);
                }
            } else {
                want[0] = a, want[1] = b;
                // The third mode is planar unless taken, then DC unless taken, then vertical 26.
                // For example, 0 and 18 give 1.
                want[2] = (a != 0 && b != 0) ? 0 : (a != 1 && b != 1) ? 1 : 26;
            }
            tolv_mpm_list m;
            intra_mpm_from_candidates(&m, a, b);
            ASSERT_EQ(m.mode[0], want[0]) << a << "," << b;
            ASSERT_EQ(m.mode[1], want[1]) << a << "," << b;
            ASSERT_EQ(m.mode[2], want[2]) << a << "," << b;
            // the three modes are distinct
            ASSERT_TRUE(m.mode[0] != m.mode[1] && m.mode[1] != m.mode[2] && m.mode[0] != m.mode[2]);
        }
    }
}

// ---------------------------------------------------------------------------
// The per-thread forms on a picture of several CTBs.

struct picture_fixture {
    int wc, hc, ctb, stride, bit_depth[2];
    // 80 samples of margin around every plane, filled with junk.
    static constexpr int margin = 80;
    std::unique_ptr<tolv_main_data> md{new tolv_main_data()};
    std::unique_ptr<tolv_enc_thread> t{new tolv_enc_thread()};
    std::unique_ptr<tolv_frame> f{new tolv_frame()};
    // Planes 0 to 2 are source and 3 to 5 reconstructed. Chroma planes are half size in both
    // directions but share the luma stride.
    std::vector<pixel> store[6];      // source Y, Cb, Cr, reconstructed Y, Cb, Cr with margins
    std::vector<int> value[6];        // the same inside the coded picture, for the oracle
    zscan_picture pic;

    picture_fixture(int wc_, int hc_, int ctb_, int bd_luma, int bd_chroma, bool smooth,
                    std::mt19937& rng)
        : wc(wc_), hc(hc_), ctb(ctb_), stride(wc_ + 2 * margin), bit_depth{bd_luma, bd_chroma},
          pic{wc_, hc_, ctb_, (wc_ + ctb_ - 1) / ctb_} {
        md->ctb_size = int8_t(ctb);
        md->bit_depth[0] = int8_t(bd_luma);
        md->bit_depth[1] = int8_t(bd_chroma);
        intra_avail_init(md->intra_avail, ctb);
        t->md = md.get();
        t->frame = f.get();
        t->stride = stride;
        for (int p = 0; p < 6; p++) {
            const int c = p % 3 != 0, w = wc >> c, h = hc >> c;
            const int max = (1 << bit_depth[c]) - 1;
            store[p].resize(size_t(stride) * (h + 2 * margin));
            // Random values outside the picture make any read beyond it disagree with the oracle,
            // which never uses them.
            for (pixel& v : store[p]) v = pixel(rng() & max);  // junk outside the picture
            value[p].resize(size_t(w) * h);
            const int base = int(rng() & max);
            for (int y = 0; y < h; y++) {
                for (int x = 0; x < w; x++) {
                    // Smooth content, base + (x + y) / 8 +- 1, lets the strong-smoothing flatness
                    // tests pass at size 32.
                    int v = smooth ? std::clamp(base + (x + y) / 8 + int(rng() % 3) - 1, 0, max)
                                   : int(rng() & max);
                    value[p][y * w + x] = v;
                    store[p][size_t(y + margin) * stride + margin + x] = pixel(v);
                }
            }
        }
        // The frame is given the interior origins. Reconstructed chroma goes through its own pair
        // of pointers.
        for (int p = 0; p < 3; p++) f->src_planes[p] = origin(p);
        f->rec_planes[0] = origin(3);
        f->rec_chroma[0] = origin(4);
        f->rec_chroma[1] = origin(5);
    }
    pixel* origin(int p) { return store[p].data() + size_t(margin) * stride + margin; }

    // the frame driver's per-CTB members
    void enter_ctb(int px, int py) {
        t->ctb_px = px;
        t->ctb_py = py;
        t->ctb_flags = uint8_t((py > 0 ? CTB_ABOVE : 0) | (px > 0 ? CTB_LEFT : 0) |
                               (px > 0 && py > 0 ? CTB_ABOVE_LEFT : 0) |
                               (py > 0 && px + ctb < wc ? CTB_ABOVE_RIGHT : 0));
        // These are the same extents as in AvailabilityMatchesZScan: up to two CTBs across and one
        // down, cut at the picture edge.
        t->intra_extent_x = std::min(wc - px, 2 * ctb);
        t->intra_extent_y = std::min(hc - py, ctb);
    }

    // oracle references of the block at (x, y) of component comp, relative to the CTB
    std_refs oracle_refs(int plane, int comp, int n, int x, int y) {
        const int c = comp != 0;
        // The block position is in component samples. Availability is asked in luma positions, so
        // each chroma coordinate is doubled, including the neighbour's.
        const int bx = (t->ctb_px >> c) + x, by = (t->ctb_py >> c) + y;
        auto available = [&](int dx, int dy) {
            return pic.available(bx << c, by << c, (bx + dx) << c, (by + dy) << c);
        };
        // The oracle reads the int copy with the component's row width wc >> c, not the padded
        // stride.
        return std_gather(value[plane], wc >> c, bx, by, n, available, bit_depth[c]);
    }
};

struct ctx_case {
    const char* name;
    int wc, hc, ctb, bd_luma, bd_chroma;
    bool smooth;
};

std::vector<ctx_case> ctx_cases() {
    std::vector<ctx_case> v = {
        {"pic200x136_ctb32", 200, 136, 32, 8, 8, false},
        {"pic136x72_ctb64", 136, 72, 64, 8, 8, false},
        {"pic72x40_ctb16_smooth", 72, 40, 16, 8, 8, true},
        {"pic136x136_ctb64_smooth", 136, 136, 64, 8, 8, true},
    };
    // Two-byte pixel builds add a 10-bit case and a mixed 12-bit luma, 10-bit chroma case.
    if (sizeof(pixel) == 2) {
        v.push_back({"pic200x136_ctb32_bd10", 200, 136, 32, 10, 10, false});
        v.push_back({"pic136x136_ctb64_bd12_10_smooth", 136, 136, 64, 12, 10, true});
    }
    return v;
}

TEST(IntraRefs, GatherFromContext) {
    const unsigned seed = test_seed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    for (const ctx_case& cc : ctx_cases()) {
        SCOPED_TRACE(cc.name);
        picture_fixture fx(cc.wc, cc.hc, cc.ctb, cc.bd_luma, cc.bd_chroma, cc.smooth, rng);
        for (int py = 0; py < cc.hc; py += cc.ctb) {
            for (int px = 0; px < cc.wc; px += cc.ctb) {
                fx.enter_ctb(px, py);
                for (int comp = 0; comp < 3; comp++) {
                    const int c = comp != 0;
                    for (int from_rec = 0; from_rec < 2; from_rec++) {
                        const int plane = comp + 3 * from_rec;
                        // Sizes run from 4 up to 32 or the component's CTB size.
                        for (int n = 4; n <= std::min(32, cc.ctb >> c); n *= 2) {
                            for (int y = 0; y < (cc.ctb >> c); y += n) {
                                for (int x = 0; x < (cc.ctb >> c); x += n) {
                                    // Blocks whose top-left luma sample lies outside the picture
                                    // are skipped. Blocks cut by the right or bottom edge are
                                    // still tested.
                                    if (((px >> c) + x) << c >= cc.wc || ((py >> c) + y) << c >= cc.hc)
                                        continue;
                                    tolv_intra_nbuf nb;
                                    // plane = comp + 3 * from_rec picks the value array matching
                                    // what from_rec selects.
                                    intra_gather_neighbours(fx.t.get(), &nb, from_rec, comp, n, x, y);
                                    std_refs r = fx.oracle_refs(plane, comp, n, x, y);
                                    const std::string at = "ctb " + std::to_string(px) + "," +
                                                           std::to_string(py) + " comp " +
                                                           std::to_string(comp) + " rec " +
                                                           std::to_string(from_rec) + " N " +
                                                           std::to_string(n) + " at " +
                                                           std::to_string(x) + "," + std::to_string(y);
                                    ASSERT_EQ(nb.s[0], r.p(-1, -1)) << at << " corner";
                                    for (int i = 0; i < 2 * n; i++) {
                                        ASSERT_EQ(nb.s[INTRA_NBUF_ABOVE + i], r.p(i, -1)) << at << " above " << i;
                                        ASSERT_EQ(nb.s[INTRA_NBUF_LEFT + i], r.p(-1, i)) << at << " left " << i;
                                    }
                                }
                            }
                        }
                    }
                }
            }
        }
    }
}

TEST(IntraPred, PredictBlockFromContext) {
    tolv_init_kernels(0);  // the angular predictors are table kernels
    const unsigned seed = test_seed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    for (const ctx_case& cc : ctx_cases()) {
        for (int smooth_intra = 0; smooth_intra < 2; smooth_intra++) {
            SCOPED_TRACE(std::string(cc.name) + " smooth-intra " + std::to_string(smooth_intra));
            picture_fixture fx(cc.wc, cc.hc, cc.ctb, cc.bd_luma, cc.bd_chroma, cc.smooth, rng);
            // The smooth-intra flag here is the strong_enabled input of the oracle's filter.
            fx.md->flags = smooth_intra ? uint32_t(ENC_SMOOTH_INTRA) : 0u;
            for (int py = 0; py < cc.hc; py += cc.ctb) {
                for (int px = 0; px < cc.wc; px += cc.ctb) {
                    fx.enter_ctb(px, py);
                    for (int comp = 0; comp < 3; comp++) {
                        const int c = comp != 0;
                        for (int log2 = 2; log2 <= std::min(5, 31 - __builtin_clz(cc.ctb >> c)); log2++) {
                            const int n = 1 << log2;
                            for (int trial = 0; trial < 6; trial++) {
                                // Six random block positions, aligned to n, per size and
                                // component.
                                const int x = int(rng() % ((cc.ctb >> c) / n)) * n;
                                const int y = int(rng() % ((cc.ctb >> c) / n)) * n;
                                if (((px >> c) + x) << c >= cc.wc || ((py >> c) + y) << c >= cc.hc)
                                    continue;
                                const int mode = int(rng() % NB_INTRA_MODES);
                                std::vector<pixel> pred(n * n);
                                intra_predict_block(fx.t.get(), pred.data(), comp, log2, mode, x, y);
                                // The expectation is built from the reconstructed planes 3 to 5.
                                const std_refs r = fx.oracle_refs(3 + comp, comp, n, x, y);
                                // Picks the luma or chroma bit depth without a branch.
                                const int bd = cc.bd_luma * (comp == 0) + cc.bd_chroma * (comp != 0);
                                const std::vector<int> want = std_predict(
                                    std_filter(r, comp, mode, smooth_intra, bd), comp, mode, bd);
                                for (int i = 0; i < n * n; i++)
                                    ASSERT_EQ(int(pred[i]), want[i])
                                        << "ctb " << px << "," << py << " comp " << comp << " N " << n
                                        << " at " << x << "," << y << " mode " << mode << " sample "
                                        << i % n << "," << i / n;
                            }
                        }
                    }
                }
            }
        }
    }
}

// Most probable modes from the neighbour map of a 64x64 CTB.
TEST(IntraMpm, FromNeighbourMap) {
    enum nbr_kind { NONE, INTRA, INTER, HIDDEN_INTRA };  // HIDDEN_INTRA: intra but not present
    struct nbr_spec {
        nbr_kind kind;
        int mode, pu;  // luma mode and the PU index the map gives
    };
    struct mpm_ctx_case {
        const char* name;
        int x, y, log2;
        // Four luma modes, one per PU. modes[1] = -1 marks a single PU.
        int8_t modes[4];  // modes[1] -1: 2Nx2N
        int pu;
        nbr_spec left, above;
        int want[3];
    };
    // At y = 0 the above neighbour lies in the CTB row above and is not used, so it counts as DC:
    // equal_26 becomes {26, 1, 0}. At x = 0 the left CTB's neighbour is used.
    static const mpm_ctx_case cases[] = {
        {"both_intra", 16, 16, 4, {0, -1, 0, 0}, 0, {INTRA, 10, 0}, {INTRA, 26, 0}, {10, 26, 0}},
        {"left_inter", 16, 16, 4, {0, -1, 0, 0}, 0, {INTER, 10, 0}, {INTRA, 26, 0}, {1, 26, 0}},
        {"both_pcm", 16, 16, 4, {0, -1, 0, 0}, 0, {INTRA, 35, 0}, {INTRA, 35, 0}, {0, 1, 26}},
        {"left_not_present", 16, 16, 4, {0, -1, 0, 0}, 0, {HIDDEN_INTRA, 7, 0}, {INTRA, 2, 0}, {1, 2, 0}},
        {"left_unavailable", 16, 16, 4, {0, -1, 0, 0}, 0, {NONE, 0, 0}, {INTRA, 34, 0}, {1, 34, 0}},
        {"above_outside_ctb_row", 16, 0, 4, {0, -1, 0, 0}, 0, {INTRA, 26, 0}, {INTRA, 26, 0}, {26, 1, 0}},
        {"left_ctb_equal", 0, 16, 4, {0, -1, 0, 0}, 0, {INTRA, 18, 0}, {INTRA, 18, 0}, {18, 17, 19}},
        {"left_ctb_second_pu", 0, 32, 5, {0, -1, 0, 0}, 0, {INTRA, 22, 1}, {INTRA, 22, 0}, {22, 21, 23}},
        {"nxn_pu0", 8, 8, 3, {3, 7, 20, 30}, 0, {INTRA, 9, 0}, {INTRA, 12, 0}, {9, 12, 0}},
        {"nxn_pu1", 8, 8, 3, {3, 7, 20, 30}, 1, {INTRA, 9, 0}, {INTRA, 12, 0}, {3, 12, 0}},
        {"nxn_pu2", 8, 8, 3, {3, 7, 20, 30}, 2, {INTRA, 9, 0}, {INTRA, 12, 0}, {9, 3, 0}},
        {"nxn_pu3", 8, 8, 3, {3, 7, 20, 30}, 3, {INTRA, 9, 0}, {INTRA, 12, 0}, {20, 7, 0}},
        {"nxn_ctb_corner_pu0", 0, 0, 3, {2, 2, 5, 6}, 0, {NONE, 0, 0}, {NONE, 0, 0}, {0, 1, 26}},
        {"nxn_ctb_corner_pu1", 0, 0, 3, {2, 2, 5, 6}, 1, {NONE, 0, 0}, {NONE, 0, 0}, {2, 1, 0}},
        {"nxn_ctb_corner_pu2", 0, 0, 3, {2, 2, 5, 6}, 2, {NONE, 0, 0}, {NONE, 0, 0}, {1, 2, 0}},
        {"nxn_ctb_corner_pu3", 0, 0, 3, {2, 2, 5, 6}, 3, {NONE, 0, 0}, {NONE, 0, 0}, {5, 2, 0}},
    };
    std::unique_ptr<tolv_enc_thread> t(new tolv_enc_thread());
    for (const mpm_ctx_case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every map cell is reset to the sentinel entry, whose size and index are set below.
        for (auto& row : t->nb_map)
            for (int16_t& cell : row) cell = CB_SENTINEL;
        memset(static_cast<void*>(t->cb), 0, sizeof(t->cb));
        t->cb[CB_SENTINEL].log2_size = 6;
        t->cb[CB_SENTINEL].z_idx = 127;
        // cb[1] is the present intra CB under test. enc_mark_cb_parts records its PUs in the map,
        // so neighbours inside it resolve to its own modes.
        tolv_cb* cb = &t->cb[1];
        cb->x = int8_t(c.x);
        cb->y = int8_t(c.y);
        cb->log2_size = int8_t(c.log2);
        memcpy(cb->luma_mode, c.modes, 4);
        cb->flags = CB_PRESENT | CB_INTRA;
        enc_mark_cb_parts(t.get(), cb);
        // the neighbours of the queried PU's top-left 4x4 block
        const int half4 = (1 << c.log2) >> 3;
        // PUs 1 and 3 sit in the right half, and 2 and 3 in the lower half. For nxn_pu3 at (8, 8),
        // x4 = 2 + 1 = 3 and y4 = 3.
        const int x4 = (c.x >> 2) + (c.modes[1] == -1 ? 0 : (c.pu & 1) * half4);
        const int y4 = (c.y >> 2) + (c.modes[1] == -1 ? 0 : (c.pu >> 1) * half4);
        const nbr_spec* specs[2] = {&c.left, &c.above};
        for (int side = 0; side < 2; side++) {
            const nbr_spec& s = *specs[side];
            // neighbours inside the CB are its own PUs, recorded above
            if (s.kind == NONE || (side ? y4 - 1 >= (c.y >> 2) : x4 - 1 >= (c.x >> 2))) continue;
            const int node = CB_NBR_FIRST + side;
            tolv_cb* nb = &t->cb[node];
            nb->log2_size = 3;
            nb->z_idx = -1;
            // INTRA sets present and intra, INTER only present, HIDDEN_INTRA only intra.
            nb->flags = s.kind == INTRA ? uint8_t(CB_PRESENT | CB_INTRA)
                        : s.kind == INTER ? uint8_t(CB_PRESENT)
                                          : uint8_t(CB_INTRA);
            // The mode goes to the PU index the map cell will name, so PU 1 of a left neighbour
            // supplies its second mode.
            nb->luma_mode[s.pu] = int8_t(s.mode);
            // The map is addressed from [1][1], so a neighbour at x4 - 1 or y4 - 1 = -1, in the
            // CTB to the left or above, stays inside the array.
            enc_nbr_map_set(&t->nb_map[1][1], side ? x4 : x4 - 1, side ? y4 - 1 : y4, node, s.pu);
        }
        tolv_mpm_list m;
        intra_get_mpm(t.get(), cb, c.pu, &m);
        EXPECT_EQ(m.mode[0], c.want[0]);
        EXPECT_EQ(m.mode[1], c.want[1]);
        EXPECT_EQ(m.mode[2], c.want[2]);
    }
}

}  // namespace
}  // namespace TOLV_NS

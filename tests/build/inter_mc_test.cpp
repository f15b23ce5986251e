// Motion-compensation drivers on padded reference pictures with their
// half-sample planes, against the standard's inter prediction of each PU
// (fractional interpolation with edge clipping, default weighting) computed
// from the unclamped vectors.
#include "bitdepth.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "enc.h"
#include "enc_geom.h"
#include "inter.h"
#include "kernel.h"
#include "pixel.h"
#include "thread.h"
#include "tolv.h"
#include "interp_reference.h"

namespace TOLV_NS {


namespace {

// Lets unique_ptr<void> release the calloc'd thread and main-data blocks with free.
struct free_deleter {
    void operator()(void* p) const { free(p); }
};

using interp_ref::rng;
using interp_ref::test_bit_depths;

// Selects how make_picture fills the luma plane: noise from the seeded rng, or the fixed pattern
// of adversarial_sample.
enum content { RANDOM, ADVERSARIAL };

// Luma content of the adversarial picture: the (1/2, 1/2) value at x, y = 3
// (mod 8) reaches its maximum, beyond the signed 16-bit range.
int adversarial_sample(int x, int y, int maxv) {
    // The sample is maxv where the signs at x mod 8 and y mod 8 agree and 0 otherwise; e.g. x 3
    // and y 3 both map to 1 and give maxv, while x 3 and y 0 give 0.
    static const int sign[8] = {-1, 1, -1, 1, 1, -1, 1, -1};
    return sign[x & 7] == sign[y & 7] ? maxv : 0;
}

struct mv_pair {
    int8_t ref0, ref1;  // -1 = list not used
    tolv_mv mv0, mv1;
};

// pu1 defaults to both lists unused, so 2Nx2N cases pass only pu0; x and y are offsets from the
// CTB origin set by set_ctb.
tolv_cb make_cb(int x, int y, int log2_size, int part_mode, mv_pair pu0,
                mv_pair pu1 = {-1, -1, {}, {}}) {
    tolv_cb cb{};
    cb.x = int8_t(x), cb.y = int8_t(y);
    cb.log2_size = int8_t(log2_size);
    cb.part_mode = int8_t(part_mode);
    const mv_pair pus[2] = {pu0, pu1};
    for (int pu = 0; pu < 2; pu++) {
        cb.ref_idx[pu][0] = pus[pu].ref0, cb.ref_idx[pu][1] = pus[pu].ref1;
        cb.mv[pu][0] = pus[pu].mv0, cb.mv[pu][1] = pus[pu].mv1;
    }
    return cb;
}

// A per-thread context over two padded 128 x 64 reference pictures: picture 0
// random, picture 1 adversarial luma (random chroma). List 0 index 0 and list
// 1 index 0 are picture 0 and 1; list 0 index 1 is picture 1, list 1 index 1
// picture 0.
class mc_bench {
public:
    static constexpr int W = 128, H = 64;
    int bd, stride;

    // The stride rounds W + 207 down to a multiple of 64: 128 + 207 = 335 gives 320, room for the
    // 128-column left offset, the picture and padding.
    explicit mc_bench(int bd_) : bd(bd_), stride((W + 207) & ~63) {
        // calloc zeroes both structures, so every field not set in this constructor is 0.
        th_mem.reset(calloc(1, sizeof(tolv_enc_thread)));
        md_mem.reset(calloc(1, sizeof(tolv_main_data)));
        th = static_cast<tolv_enc_thread*>(th_mem.get());
        md = static_cast<tolv_main_data*>(md_mem.get());
        md->bit_depth[0] = md->bit_depth[1] = int8_t(bd);
        th->md = md;
        th->stride = stride;
        for (int k = 0; k < 2; k++) make_picture(k, k ? ADVERSARIAL : RANDOM);
        // Indexing pics by list ^ i gives the crossed mapping of the class comment; only the plane
        // pointers are copied, so both lists share one picture's samples and a write through
        // plane() is seen by both entries naming that picture.
        for (int i = 0; i < 2; i++)
            for (int list = 0; list < 2; list++) {
                tolv_ref_entry& e = th->ref_list[list][i];
                memcpy(e.planes, pics[list ^ i].planes, sizeof e.planes);
                // All four entries point at the zeroed weights; the oracle compares against
                // default weighting.
                e.wp = &no_weights;
            }
        // Bounds must be set before any prediction, as predict reads them from the thread.
        set_ctb(0, 0);
    }

    pixel* plane(int list, int idx, int k) { return th->ref_list[list][idx].planes[k]; }

    // CTB origin and its bounds, as the frame set-up derives them.
    void set_ctb(int px, int py) {
        // Bounds are in quarter samples relative to the CTB origin; at px 64 they are -524 and
        // 264, at px 0 -268 and 520.
        th->ctb_px = px, th->ctb_py = py;
        th->mc_bounds[0] = int16_t(-4 * (67 + px));
        th->mc_bounds[1] = int16_t(-4 * (67 + py));
        th->mc_bounds[2] = int16_t(4 * (W + 2 - px));
        th->mc_bounds[3] = int16_t(4 * (H + 2 - py));
    }

    // The prediction of one component of the CB through inter_predict_cb, into
    // a block with a guard frame; the scratch stack must come back as it was.
    std::vector<int> predict(const tolv_cb& cb, int comp) {
        // n halves for chroma; ds = n + 8 leaves 2 guard columns left and 6 right, with one guard
        // row above and below; at n 16 the buffer is 24 x 18.
        const int n = (1 << cb.log2_size) >> (comp != 0), ds = n + 8;
        const pixel guard = pixel(0x5A);
        std::vector<pixel> out(size_t(ds) * (n + 2), guard);
        // 256 scratch bytes are filled with 0xA5 and the top placed above them, so any write below
        // the top or a top not restored is reported.
        const int below = 256;
        memset(th->scratch, 0xA5, below);
        th->scratch_top = th->scratch + below;
        inter_predict_cb(th, &cb, out.data() + ds + 2, ds, comp);
        EXPECT_EQ(th->scratch_top, th->scratch + below) << "scratch top not restored";
        for (int i = 0; i < below; i++)
            if (th->scratch[i] != 0xA5) {
                ADD_FAILURE() << "write below the scratch top";
                break;
            }
        std::vector<int> v(size_t(n) * n);
        // Every guard sample is checked for change, and the n x n interior is copied row-major
        // into the result.
        for (int y = -1; y <= n; y++)
            for (int x = -2; x < ds - 2; x++) {
                const pixel p = out[size_t(y + 1) * ds + x + 2];
                if (x >= 0 && y >= 0 && x < n && y < n)
                    v[size_t(y) * n + x] = p;
                else if (p != guard) {
                    ADD_FAILURE() << "write outside the block at " << x << "," << y;
                    return v;
                }
            }
        return v;
    }

    // The standard's prediction of the CB from the unclamped vectors.
    std::vector<int> oracle(const tolv_cb& cb, int comp, int64_t* max_inter = nullptr) {
        // Initialising to -1 makes any sample no PU writes show up as a mismatch.
        const int s = comp != 0, n = (1 << cb.log2_size) >> s;
        std::vector<int> v(size_t(n) * n, -1);
        for (int pu = 0; pu < part_count_table[cb.part_mode]; pu++) {
            int size[2], off[2];
            // enc_part_rect gives the PU's size and offset inside the CB at the component's block
            // size n.
            enc_part_rect(size, off, cb.part_mode, pu, n);
            // Absolute position: CTB origin plus CB offset, halved for chroma, plus the PU offset.
            const int xpb = ((th->ctb_px + cb.x) >> s) + off[0];
            const int ypb = ((th->ctb_py + cb.y) >> s) + off[1];
            for (int y = 0; y < size[1]; y++)
                for (int x = 0; x < size[0]; x++) {
                    int64_t p[2];
                    int nl = 0;
                    for (int list = 0; list < 2; list++) {
                        const int r = cb.ref_idx[pu][list];
                        if (r < 0)
                            continue;
                        const tolv_mv m = cb.mv[pu][list];
                        const pixel* base = plane(list, r, s ? 3 + comp : 0);
                        // Luma vectors are quarter samples and chroma eighths; the arithmetic
                        // shift floors negatives, so luma -3 gives integer -1 with fraction 1, and
                        // chroma -3 gives -1 with fraction 5.
                        p[nl] =
                            s ? interp_ref::chroma(base, stride, W / 2, H / 2, xpb + (m.x >> 3) + x,
                                                   ypb + (m.y >> 3) + y, m.x & 7, m.y & 7, bd)
                              : interp_ref::luma(base, stride, W, H, xpb + (m.x >> 2) + x,
                                                 ypb + (m.y >> 2) + y, m.x & 3, m.y & 3, bd);
                        // The largest single-list intermediate is tracked so a test can prove its
                        // case passes the 16-bit range.
                        if (max_inter && p[nl] > *max_inter)
                            *max_inter = p[nl];
                        nl++;
                    }
                    // Two used lists are averaged by bi, one goes through uni.
                    v[size_t(off[1] + y) * n + off[0] + x] =
                        nl == 2 ? interp_ref::bi(p[0], p[1], bd) : interp_ref::uni(p[0], bd);
                }
        }
        return v;
    }

    // Stops at the first mismatching sample, which also skips the remaining components.
    void expect_oracle(const tolv_cb& cb) {
        for (int comp = 0; comp < 3; comp++) {
            SCOPED_TRACE("component " + std::to_string(comp));
            const std::vector<int> got = predict(cb, comp), want = oracle(cb, comp);
            const int n = (1 << cb.log2_size) >> (comp != 0);
            for (size_t i = 0; i < got.size(); i++)
                if (got[i] != want[i]) {
                    ADD_FAILURE() << "at " << i % n << "," << i / n << ": " << got[i]
                                  << " instead of " << want[i];
                    return;
                }
        }
    }

private:
    // Owns six plane buffers; planes point past the margins into them, with 0 to 3 luma and 4 and
    // 5 chroma.
    struct picture {
        std::vector<pixel> mem[6];
        pixel* planes[6];
    };

    void make_picture(int k, content c) {
        const int maxv = (1 << bd) - 1;
        picture& p = pics[k];
        for (int i = 0; i < 6; i++) {
            const bool luma = i < 4;
            // Luma planes carry PIXEL_LUMA_MARGIN rows above and below, chroma
            // PIXEL_CHROMA_MARGIN, each with 256 spare samples.
            const int rows = luma ? H + 2 * PIXEL_LUMA_MARGIN : H / 2 + 2 * PIXEL_CHROMA_MARGIN;
            p.mem[i].assign(size_t(rows) * stride + 256, pixel(0));
            p.planes[i] = p.mem[i].data() + (luma ? PIXEL_LUMA_MARGIN * stride + 128
                                                  : PIXEL_CHROMA_MARGIN * stride + 64);
        }
        // Seeding by picture and bit depth makes each bench's content repeatable.
        rng r(uint64_t(k * 10 + bd));
        // Only plane 0 of the luma is filled; planes 1 to 3 are built from it by pixel_build_hpel
        // after the picture is padded.
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++)
                p.planes[0][y * stride + x] =
                    pixel(c == ADVERSARIAL ? adversarial_sample(x, y, maxv) : r.below(maxv + 1));
        for (int i = 4; i < 6; i++)
            for (int y = 0; y < H / 2; y++)
                for (int x = 0; x < W / 2; x++)
                    p.planes[i][y * stride + x] = pixel(r.below(maxv + 1));
        pixel_pad_picture(p.planes[0], p.planes[4], p.planes[5], stride, W, H);
        // At W 128 the hpel scratch holds 8 * (128 + 32) = 1280 values.
        std::vector<int16_t> scratch(size_t(8 * (((W + 15) & ~15) + 32)));
        pixel_build_hpel(p.planes, stride, W, H, scratch.data(), bd);
    }

    // The unique_ptrs own the calloc'd blocks; th and md are typed views of them.
    std::unique_ptr<void, free_deleter> th_mem, md_mem;
    tolv_enc_thread* th;
    tolv_main_data* md;
    picture pics[2];
    tolv_wp_params no_weights{};
};

class InterMc : public ::testing::Test {
protected:
    // Kernels are initialised before each test, as the predictors run through them.
    void SetUp() override { tolv_init_kernels(0); }
};

// Formats a vector as "x,y" for trace messages.
std::string mv_name(tolv_mv m) {
    std::string s = std::to_string(m.x);
    s += ",";
    s += std::to_string(m.y);
    return s;
}

// ---------------------------------------------------------------------------

// Uni-prediction at whole and half positions copies the stored planes: after
// the planes are overwritten with noise, the prediction shows that noise at
// the position the vector names.
TEST_F(InterMc, WholeAndHalfPositionsCopyTheStoredPlanes) {
    // Each case names the stored plane and whole-sample shift a vector must read; e.g. (-10, 14)
    // is -3 and 3 whole samples with half fractions in both, which the case maps to plane 3.
    struct plane_case {
        tolv_mv mv;
        int plane, dx, dy;
    };
    const plane_case cases[] = {
        {{0, 0}, 0, 0, 0}, {{8, -4}, 0, 2, -1},   {{6, 0}, 1, 1, 0},
        {{0, 6}, 2, 0, 1}, {{-2, -2}, 3, -1, -1}, {{-10, 14}, 3, -3, 3},
    };
    for (int bd : test_bit_depths) {
        mc_bench b(bd);
        rng r(5);
        // All four luma planes of picture 0 are overwritten around the block, breaking the
        // half-sample relation, so a match proves a copy, not filtering.
        for (int k = 0; k < 4; k++) {
            pixel* p = b.plane(0, 0, k);
            for (int y = -8; y < 40; y++)
                for (int x = -8; x < 40; x++) p[y * b.stride + x] = pixel(r.below(1 << bd));
        }
        for (const plane_case& c : cases) {
            SCOPED_TRACE("bit depth " + std::to_string(bd) + " mv " + mv_name(c.mv));
            // The 16 x 16 CB at (8, 16) with shifts from -3 to 3 reads x 5 to 26 and y 15 to 34,
            // inside the noise area.
            const tolv_cb cb = make_cb(8, 16, 4, PART_2Nx2N, {0, -1, c.mv, {}});
            const std::vector<int> got = b.predict(cb, 0);
            const pixel* src = b.plane(0, 0, c.plane) + (16 + c.dy) * b.stride + 8 + c.dx;
            for (int y = 0; y < 16; y++)
                for (int x = 0; x < 16; x++)
                    ASSERT_EQ(got[y * 16 + x], src[y * b.stride + x]) << x << "," << y;
        }
    }
}

// Whole CBs, all three components, against the standard's prediction.
TEST_F(InterMc, CodingBlocksEqualStandardPrediction) {
    struct cb_case {
        const char* name;
        int ctb_x, x, y, log2_size, part_mode;
        mv_pair pu0, pu1;
    };
    const mv_pair none{-1, -1, {}, {}};
    // Vectors of plus or minus 32000 lie far beyond the bounds, so these cases match only if the
    // bounded prediction gives the same samples as the oracle's edge clipping of the unclamped
    // vector.
    const cb_case cases[] = {
        {"uni (8,-4): chroma vertical half", 0, 16, 8, 4, PART_2Nx2N, {0, -1, {8, -4}, {}}, none},
        {"uni (6,0)", 0, 16, 8, 4, PART_2Nx2N, {0, -1, {6, 0}, {}}, none},
        {"uni (1,0) interpolates", 0, 16, 8, 4, PART_2Nx2N, {0, -1, {1, 0}, {}}, none},
        {"uni quarter both", 64, 32, 0, 5, PART_2Nx2N, {-1, 0, {}, {-3, 5}}, none},
        {"uni list 1 diagonal", 0, 0, 32, 5, PART_2Nx2N, {-1, 1, {}, {-6, -6}}, none},
        {"bi two pictures", 0, 8, 8, 3, PART_2Nx2N, {0, 0, {5, -7}, {2, 2}}, none},
        {"bi full and half", 64, 0, 0, 6, PART_2Nx2N, {1, 1, {0, 0}, {2, 0}}, none},
        {"2NxN uni then bi", 0, 16, 16, 4, PART_2NxN, {-1, 0, {}, {3, 1}}, {0, 1, {1, 2}, {-9, 6}}},
        {"Nx2N bi then uni, chroma 2 wide",
         64,
         8,
         24,
         3,
         PART_Nx2N,
         {0, 0, {13, -1}, {-2, 7}},
         {1, -1, {4, 4}, {}}},
        {"nLx2N", 64, 32, 32, 5, PART_nLx2N, {0, 1, {-1, -1}, {22, 9}}, {1, -1, {7, -13}, {}}},
        {"2NxnD", 0, 0, 0, 5, PART_2NxnD, {0, -1, {-300, -300}, {}}, {0, 0, {1, 1}, {3, 3}}},
        {"far outside, uni", 64, 0, 0, 6, PART_2Nx2N, {0, -1, {-32000, 32000}, {}}, none},
        {"far outside, bi",
         0,
         32,
         32,
         5,
         PART_2Nx2N,
         {1, 1, {32000, -32000}, {-31999, -31001}},
         none},
    };
    for (int bd : test_bit_depths) {
        mc_bench b(bd);
        for (const cb_case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", bit depth " + std::to_string(bd));
            // Each case resets the CTB origin and with it the bounds.
            b.set_ctb(c.ctb_x, 0);
            b.expect_oracle(make_cb(c.x, c.y, c.log2_size, c.part_mode, c.pu0, c.pu1));
        }
    }
}

// A vector beyond the CTB's bounds predicts what the bound itself predicts.
TEST_F(InterMc, VectorBeyondTheBoundsPredictsTheBound) {
    for (int bd : test_bit_depths) {
        mc_bench b(bd);
        for (int ctb_x : {0, 64}) {
            b.set_ctb(ctb_x, 0);
            // These repeat set_ctb's bounds at py 0; each pair lands wholly outside the picture on
            // one side, e.g. at CTB x 0 the CB at x 16 with bound_lo reads x -51 to -36.
            const tolv_mv bound_lo{int16_t(-4 * (67 + ctb_x)), int16_t(-4 * 67)};
            const tolv_mv bound_hi{int16_t(4 * (mc_bench::W + 2 - ctb_x)),
                                   int16_t(4 * (mc_bench::H + 2))};
            const tolv_mv far_lo{-30001, -29999}, far_hi{30002, 29998};
            const tolv_cb pairs[][2] = {
                {make_cb(16, 0, 4, PART_2Nx2N, {0, -1, far_lo, {}}),
                 make_cb(16, 0, 4, PART_2Nx2N, {0, -1, bound_lo, {}})},
                {make_cb(32, 32, 5, PART_2Nx2N, {0, 1, far_hi, far_lo}),
                 make_cb(32, 32, 5, PART_2Nx2N, {0, 1, bound_hi, bound_lo})},
            };
            for (const auto& p : pairs)
                for (int comp = 0; comp < 3; comp++) {
                    SCOPED_TRACE("bit depth " + std::to_string(bd) + " CTB x " +
                                 std::to_string(ctb_x) + " component " + std::to_string(comp));
                    EXPECT_EQ(b.predict(p[0], comp), b.predict(p[1], comp));
                }
        }
    }
}

// Both lists on the same picture with the same vector give that picture's
// uni-predicted block, also where the (1/2, 1/2) intermediates exceed 16 bits.
TEST_F(InterMc, SamePictureTwiceGivesItsBlock) {
    // The vectors mix whole, half and quarter positions on both axes.
    const tolv_mv mvs[] = {{8, -4}, {6, 0}, {1, 3}, {2, 2}, {-5, -2}, {10, -6}};
    for (int bd : test_bit_depths) {
        mc_bench b(bd);
        for (const tolv_mv m : mvs) {
            SCOPED_TRACE("bit depth " + std::to_string(bd) + " mv " + mv_name(m));
            // list 0 index 1 and list 1 index 0 are both the adversarial picture
            const tolv_cb bi = make_cb(16, 16, 4, PART_2Nx2N, {1, 0, m, m});
            // The uni block reads list 1 index 0 alone, the same picture and vector as both halves
            // of bi.
            const tolv_cb uni = make_cb(16, 16, 4, PART_2Nx2N, {-1, 0, {}, m});
            for (int comp = 0; comp < 3; comp++)
                EXPECT_EQ(b.predict(bi, comp), b.predict(uni, comp));
        }
    }
}

// The bi-prediction average of two (1/2, 1/2) positions on the adversarial
// picture, whose intermediates pass 32767, is the standard's exact result.
TEST_F(InterMc, BiAtHalfHalfBeyondSixteenBitsIsExact) {
    for (int bd : test_bit_depths) {
        SCOPED_TRACE(bd);
        mc_bench b(bd);
        // Both vectors are half-half: 34 and -30 have fraction 2, like 2, on the adversarial
        // picture.
        const tolv_cb cb = make_cb(16, 16, 4, PART_2Nx2N, {1, 0, {2, 2}, {34, -30}});
        int64_t max_inter = 0;
        const std::vector<int> want = b.oracle(cb, 0, &max_inter);
        // Without intermediates above 32767 the comparison would not test the wide case.
        ASSERT_GT(max_inter, 32767);
        EXPECT_EQ(b.predict(cb, 0), want);
        // One (1/2, 1/2) position with a one-dimensional one.
        const tolv_cb mixed = make_cb(16, 16, 4, PART_2Nx2N, {1, 0, {2, 2}, {1, 0}});
        EXPECT_EQ(b.predict(mixed, 0), b.oracle(mixed, 0));
    }
}

}  // namespace
}  // namespace TOLV_NS

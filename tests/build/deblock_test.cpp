// Deblocking: the beta' and tC' tables, boundary strengths from a table of
// cases, one-segment luma and chroma filtering and whole pictures against a
// plain transcription of H.265 8.7.2 (8.7.2.4 and 8.7.2.5.3 to 8.7.2.5.8),
// and the wiring of deblock_frame to a frame and its parameters.
#include "test_rng.h"
#include "bitdepth.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "deblock.h"
#include "enc.h"
#include "enc_cbinfo.h"
#include "pixel.h"
#include "thread.h"

namespace TOLV_NS {
namespace {

// seeds offset by 7, as the cases were written with
struct rng : tolv_test::rng {
    // Every test in this file builds its generator through this type, so changing the second
    // argument changes every random case, and with it how often each branch counted by the
    // coverage checks is reached.
    explicit rng(uint64_t seed) : tolv_test::rng(seed, 7) {}
};

#if TOLV_HBD
// Tests loop over these depths and scale 8-bit sample values by u = 1 << (bd - 8), so 10-bit cases
// use the same shapes four times larger.
const int bit_depths[] = {8, 10};
#else
const int bit_depths[] = {8};
#endif

// ---------------------------------------------------------------------------
// The oracle: H.265 8.7.2 written out plainly

int Clip3(int x, int y, int z) { return z < x ? x : z > y ? y : z; }

// Table 8-12. beta' follows its closed form; tC' is transcribed.
int beta_prime(int q) { return q < 16 ? 0 : q <= 28 ? q - 10 : 2 * q - 38; }
// Indexed by Q in 0..53, the clip range luma_thresholds and chroma_tc apply. The first eighteen
// entries are 0, so any Q below 18 gives tC 0 and leaves the segment unchanged by normal and
// chroma filtering.
const int tc_prime[54] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                          1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4,
                          4, 4, 5, 5, 6, 6, 7, 8, 9, 10, 11, 13, 14, 16, 18, 20, 22, 24};

// Table 8-10 (ChromaArrayType 1).
int qpc_of(int qpi) {
    // Covers qPi 30..43, 14 entries, indexed by qPi - 30. For example qPi 35 reads mid[5] = 33,
    // qPi 29 passes through unchanged and qPi 44 gives 38.
    static const int mid[14] = {29, 30, 31, 32, 33, 33, 34, 34, 35, 35, 36, 36, 37, 37};
    if (qpi < 30) return qpi;
    if (qpi > 43) return qpi - 6;
    return mid[qpi - 30];
}

// p_i,k and q_i,k of the edge segment whose first q0 sample is at (x0, y0).
struct edge_samples {
    // Origin of the plane, so x0 and y0 are picture coordinates and negative offsets reach into
    // test_plane's margin.
    pixel* plane;
    int stride, x0, y0;
    // True for a vertical edge, where line k is row y0 + k and samples run along the row; false
    // for a horizontal edge, where line k is column x0 + k.
    bool vertical;
    // i counts away from the edge with i = 0 the sample next to it, k the line along it. For a
    // vertical edge at x0 = 8, p(0, k) is column 7 and p(3, k) column 4. Returns a reference so
    // the oracle can write filtered values back.
    pixel& p(int i, int k) const {
        return vertical ? plane[(y0 + k) * stride + x0 - i - 1] : plane[(y0 - i - 1) * stride + x0 + k];
    }
    // Mirror of p on the Q side: q(0, k) is the sample at (x0, y0 + k) itself for a vertical edge,
    // q(3, k) three samples further right.
    pixel& q(int i, int k) const {
        return vertical ? plane[(y0 + k) * stride + x0 + i] : plane[(y0 + i) * stride + x0 + k];
    }
};

// What the oracle decided for a luma segment.
struct luma_outcome {
    // dE is 0 for no filtering, 1 for normal and 2 for strong; dEp and dEq are 1 when normal
    // filtering may also change p1 or q1.
    int dE = 0, dEp = 0, dEq = 0;
    // Only counted when dE is 1; the luma test sums it to prove the per-line skip branch is
    // reached.
    int lines_skipped = 0;  // normal filtering: lines with |delta| >= 10 tC
};

// 8.7.2.5.3 (beta and tC)
void luma_thresholds(int QpQ, int QpP, int bS, int beta_div2, int tc_div2, int BitDepthY,
                     int* beta, int* tC) {
    // qPL is the rounded mean of the two QPs, e.g. 27 and 30 give 29. The beta offset enters
    // doubled, and Q is clipped to 0..51 because beta_prime is defined on 52 values.
    const int qPL = (QpQ + QpP + 1) >> 1;
    int Q = Clip3(0, 51, qPL + (beta_div2 << 1));
    *beta = beta_prime(Q) * (1 << (BitDepthY - 8));
    // bS 2 adds 2 to the tC index, so intra edges get a larger tC than bS 1 at the same QP. The
    // clip to 0..53 keeps the index inside tc_prime.
    Q = Clip3(0, 53, qPL + 2 * (bS - 1) + (tc_div2 << 1));
    *tC = tc_prime[Q] * (1 << (BitDepthY - 8));
}

// 8.7.2.5.6
int dsam(int dpq, int p0, int p3, int q0, int q3, int beta, int tC) {
    // Three tests for one line, all required: the curvature (passed in already doubled) below beta
    // / 4, each side flat from p3 to p0 within beta / 8, and the step p0 to q0 below 2.5 tC
    // rounded. With tC 4 the step bound is (5 * 4 + 1) >> 1 = 10.
    return dpq < (beta >> 2) && std::abs(p3 - p0) + std::abs(q0 - q3) < (beta >> 3) &&
                   std::abs(p0 - q0) < ((5 * tC + 1) >> 1)
               ? 1
               : 0;
}

// 8.7.2.5.3 decisions, then 8.7.2.5.7 for k = 0..3 (8.7.2.5.2 luma part).
luma_outcome ref_luma_segment(const edge_samples& e, int beta, int tC, int BitDepthY) {
    luma_outcome o;
    const int dp0 = std::abs(e.p(2, 0) - 2 * e.p(1, 0) + e.p(0, 0));
    const int dp3 = std::abs(e.p(2, 3) - 2 * e.p(1, 3) + e.p(0, 3));
    const int dq0 = std::abs(e.q(2, 0) - 2 * e.q(1, 0) + e.q(0, 0));
    const int dq3 = std::abs(e.q(2, 3) - 2 * e.q(1, 3) + e.q(0, 3));
    const int dpq0 = dp0 + dq0, dpq3 = dp3 + dq3, dp = dp0 + dp3, dq = dq0 + dq3;
    const int d = dpq0 + dpq3;
    // With beta 0 no d can pass, so QP below 16 with no offset never filters luma. The dSam, dEp
    // and dEq values are only worked out when the segment is filtered at all.
    if (d < beta) {
        const int dSam0 = dsam(2 * dpq0, e.p(0, 0), e.p(3, 0), e.q(0, 0), e.q(3, 0), beta, tC);
        const int dSam3 = dsam(2 * dpq3, e.p(0, 3), e.p(3, 3), e.q(0, 3), e.q(3, 3), beta, tC);
        o.dE = 1;
        // Strong filtering needs both sampled lines to qualify; one flat line and one textured
        // line gives normal filtering.
        if (dSam0 == 1 && dSam3 == 1) o.dE = 2;
        // The side threshold is 3/16 of beta: with beta 64 it is (64 + 32) >> 3 = 12, so dp must
        // be 11 or less for p1 to be changed.
        if (dp < (beta + (beta >> 1)) >> 3) o.dEp = 1;
        if (dq < (beta + (beta >> 1)) >> 3) o.dEq = 1;
    }
    // An unfiltered segment returns before any sample is read again or written.
    if (o.dE == 0) return o;
    const int maxv = (1 << BitDepthY) - 1;
    auto Clip1Y = [&](int x) { return Clip3(0, maxv, x); };
    // Each line copies its eight samples into p and q before writing, so every output of a line is
    // computed from unfiltered inputs even though pf and qf are written back in place.
    for (int k = 0; k < 4; k++) {
        int p[4], q[4], pf[3], qf[3];
        for (int i = 0; i < 4; i++) p[i] = e.p(i, k), q[i] = e.q(i, k);
        int nDp, nDq;
        if (o.dE == 2) {
            // Strong filtering changes three samples each side, each clipped to within 2 tC of its
            // input. No Clip1Y is needed because each value is a rounded weighted mean of in-range
            // samples.
            pf[0] = Clip3(p[0] - 2 * tC, p[0] + 2 * tC, (p[2] + 2 * p[1] + 2 * p[0] + 2 * q[0] + q[1] + 4) >> 3);
            pf[1] = Clip3(p[1] - 2 * tC, p[1] + 2 * tC, (p[2] + p[1] + p[0] + q[0] + 2) >> 2);
            pf[2] = Clip3(p[2] - 2 * tC, p[2] + 2 * tC, (2 * p[3] + 3 * p[2] + p[1] + p[0] + q[0] + 4) >> 3);
            qf[0] = Clip3(q[0] - 2 * tC, q[0] + 2 * tC, (p[1] + 2 * p[0] + 2 * q[0] + 2 * q[1] + q[2] + 4) >> 3);
            qf[1] = Clip3(q[1] - 2 * tC, q[1] + 2 * tC, (p[0] + q[0] + q[1] + q[2] + 2) >> 2);
            qf[2] = Clip3(q[2] - 2 * tC, q[2] + 2 * tC, (p[0] + q[0] + q[1] + 3 * q[2] + 2 * q[3] + 4) >> 3);
            nDp = nDq = 3;
        } else {
            // Example: p0 100, q0 110, p1 98, q1 112 give (90 - 42 + 8) >> 4 = 3, which then
            // passes the 10 tC test for any tC of 1 or more.
            int delta = (9 * (q[0] - p[0]) - 3 * (q[1] - p[1]) + 8) >> 4;
            // A line whose delta reaches 10 tC is taken as a real edge and left untouched while
            // the other lines of the segment may still be filtered.
            if (std::abs(delta) < tC * 10) {
                delta = Clip3(-tC, tC, delta);
                pf[0] = Clip1Y(p[0] + delta);
                qf[0] = Clip1Y(q[0] - delta);
                if (o.dEp == 1) {
                    // The p1 correction is clipped to half of tC, so at tC 1 the bound is 0 and p1
                    // is rewritten but not changed.
                    const int deltap = Clip3(-(tC >> 1), tC >> 1, (((p[2] + p[0] + 1) >> 1) - p[1] + delta) >> 1);
                    pf[1] = Clip1Y(p[1] + deltap);
                }
                if (o.dEq == 1) {
                    const int deltaq = Clip3(-(tC >> 1), tC >> 1, (((q[2] + q[0] + 1) >> 1) - q[1] - delta) >> 1);
                    qf[1] = Clip1Y(q[1] + deltaq);
                }
                // One sample per side is always written here, two when the side flag allows; pf[1]
                // and qf[1] are only read when they were set.
                nDp = o.dEp + 1;
                nDq = o.dEq + 1;
            } else {
                nDp = nDq = 0;
                o.lines_skipped++;
            }
        }
        // Only the first nDp and nDq entries are stored, so the skipped case (0) writes nothing
        // and strong filtering writes three per side.
        for (int i = 0; i < nDp; i++) e.p(i, k) = pixel(pf[i]);
        for (int i = 0; i < nDq; i++) e.q(i, k) = pixel(qf[i]);
    }
    return o;
}

// 8.7.2.5.5 for one chroma segment of four lines.
void ref_chroma_segment(const edge_samples& e, int tC, int BitDepthC) {
    // Chroma filtering has no decision step: every line of a chosen segment is filtered, and only
    // p0 and q0 change.
    const int maxv = (1 << BitDepthC) - 1;
    for (int k = 0; k < 4; k++) {
        const int p0 = e.p(0, k), p1 = e.p(1, k), q0 = e.q(0, k), q1 = e.q(1, k);
        // Example: p0 100, q0 108, p1 100, q1 108 give (32 + 100 - 108 + 4) >> 3 = 3, then clipped
        // to at most tC each way.
        const int delta = Clip3(-tC, tC, ((((q0 - p0) << 2) + p1 - q1 + 4) >> 3));
        e.p(0, k) = pixel(Clip3(0, maxv, p0 + delta));
        e.q(0, k) = pixel(Clip3(0, maxv, q0 - delta));
    }
}

int chroma_tc(int QpQ, int QpP, int cQpPicOffset, int tc_div2, int BitDepthC) {
    // The chroma QP comes from the luma QP mean plus the picture offset, mapped through Table
    // 8-10; QpQ = QpP = 40 gives qPi 40 and QpC 36.
    const int QpC = qpc_of(((QpQ + QpP + 1) >> 1) + cQpPicOffset);
    // The bS term is fixed at 2 because chroma is only filtered on bS 2 edges, so the index is
    // always QpC + 2 plus the doubled offset.
    const int Q = Clip3(0, 53, QpC + 2 * (2 - 1) + (tc_div2 << 1));
    return tc_prime[Q] * (1 << (BitDepthC - 8));
}

// The motion of the prediction block at a 4x4 position: the pictures used
// (identity by the reference id table) and their vectors.
struct pb_motion {
    // 1 or 2 here, since every inter block built by the tests uses at least one list.
    int nb;        // number of motion vectors
    // Picture identities after mapping through the reference id table, so equal values mean the
    // same picture whichever list and index named it.
    int pic[2];    // in list order of the used lists
    // Entries at index nb and above are left from value initialisation and never compared.
    tolv_mv mv[2];
};

// Only the per-component difference counts: (2, 1) and (-2, 4) are far because x differs by 4,
// while (0, 0) and (3, -3) are not.
bool far(tolv_mv a, tolv_mv b) { return std::abs(a.x - b.x) >= 4 || std::abs(a.y - b.y) >= 4; }

// 8.7.2.4, the conditions in the order the clause lists them.
int ref_bs(bool intra, bool transform_edge_with_coeffs, const pb_motion& P, const pb_motion& Q) {
    // The checks run in priority order: an intra side gives 2 regardless of coefficients or
    // motion, and coefficients on a transform edge give 1 regardless of motion.
    if (intra) return 2;
    if (transform_edge_with_coeffs) return 1;
    // Different reference pictures or a different number of motion vectors
    // (which list a picture is used from does not matter).
    if (P.nb != Q.nb) return 1;
    if (P.nb == 1) {
        if (P.pic[0] != Q.pic[0]) return 1;
        return far(P.mv[0], Q.mv[0]) ? 1 : 0;
    }
    // The picture sets are compared as unordered pairs, so P using pictures 0 and 1 matches Q
    // using 1 and 0.
    const bool same_set = (P.pic[0] == Q.pic[0] && P.pic[1] == Q.pic[1]) ||
                          (P.pic[0] == Q.pic[1] && P.pic[1] == Q.pic[0]);
    if (!same_set) return 1;
    if (P.pic[0] != P.pic[1]) {
        // Two different pictures: compare the vectors that refer to the same picture.
        if (P.pic[0] == Q.pic[0]) return far(P.mv[0], Q.mv[0]) || far(P.mv[1], Q.mv[1]) ? 1 : 0;
        return far(P.mv[0], Q.mv[1]) || far(P.mv[1], Q.mv[0]) ? 1 : 0;
    }
    // Both vectors of both sides refer to one picture.
    const bool a = far(P.mv[0], Q.mv[0]) || far(P.mv[1], Q.mv[1]);
    const bool b = far(P.mv[0], Q.mv[1]) || far(P.mv[1], Q.mv[0]);
    return a && b ? 1 : 0;
}

// ---------------------------------------------------------------------------
// Pictures for the tests

// A plane with a margin of guard samples; stride in samples.
struct test_plane {
    // w and h are the picture size in samples, margin the guard band on every side and stride the
    // samples per buffer row.
    int w, h, margin, stride;
    std::vector<pixel> buf;
    test_plane(int w_, int h_, int margin_ = 8) : w(w_), h(h_), margin(margin_) {
        // The stride is 5 wider than the padded width, so it is never equal to w or to w + 2 *
        // margin and a routine that assumed either would address the wrong rows.
        stride = w + 2 * margin + 5;
        // Zero-filled; tests that want stray writes to show refill buf with random values before
        // use.
        buf.assign(size_t(stride) * size_t(h + 2 * margin), 0);
    }
    // Skipping margin rows and columns lets edge_samples and the filters use offsets down to
    // -margin without leaving buf.
    pixel* origin() { return buf.data() + margin * stride + margin; }
    const pixel* origin() const { return buf.data() + margin * stride + margin; }
};

// The maps of a picture and its reference ids, for deblock_pic and the oracle.
struct test_maps {
    // Picture size in luma samples; w and h are expected to be multiples of 8.
    int w, h;
    // One entry per 8x8 block, holding EDGE_* bits that describe its left and top edges.
    std::vector<uint16_t> edge;
    // One entry per 4x4 block; the deblocking code is expected to read only BF_CODED_Y from it.
    std::vector<uint8_t> flags;
    // qp has one entry per 8x8 block. ref has two entries per 4x4 block, list 0 then list 1, with
    // -1 meaning the list is unused.
    std::vector<int8_t> qp, ref;
    // Vectors laid out like ref; entries of unused lists hold arbitrary values.
    std::vector<tolv_mv> mv;
    // ref_ids[list][ref + 1] is the picture identity of a reference index, with column 0 standing
    // for ref -1 and the rest covering refs 0..15.
    uint8_t ref_ids[2][17];
    // All maps start unfiltered, at QP 30 and with no list used; tests then overwrite the entries
    // they need.
    test_maps(int w_, int h_) : w(w_), h(h_) {
        edge.assign(size_t(w / 8) * (h / 8), 0);
        flags.assign(size_t(w / 4) * (h / 4), 0);
        qp.assign(edge.size(), 30);
        ref.assign(flags.size() * 2, -1);
        mv.assign(flags.size() * 2, tolv_mv{0, 0});
        // list 0: ref 0 picture 0, ref 1 picture 1; list 1: ref 0 picture 1,
        // ref 1 picture 0; ref 2 of both lists picture 2.
        for (auto& l : ref_ids)
            for (auto& v : l) v = DEBLOCK_NO_REF;
        ref_ids[0][1] = 0, ref_ids[0][2] = 1, ref_ids[0][3] = 2;
        ref_ids[1][1] = 1, ref_ids[1][2] = 0, ref_ids[1][3] = 2;
    }
    // Builds the oracle's view of one 4x4 block: used lists in order, each with its mapped picture
    // and vector, so a block using only list 1 has nb 1 and its data in slot 0.
    pb_motion motion(int x4, int y4) const {
        pb_motion m{};
        const size_t i = size_t(y4) * (w / 4) + x4;
        for (int l = 0; l < 2; l++) {
            const int r = ref[2 * i + l];
            if (r < 0) continue;
            // r + 1 because column 0 of ref_ids is reserved for ref -1.
            m.pic[m.nb] = ref_ids[l][r + 1];
            m.mv[m.nb] = mv[2 * i + l];
            m.nb++;
        }
        return m;
    }
};

// The whole of 8.7.2 for a picture described by its maps: edge flags and
// strengths of every 8x8-grid segment, vertical edges of the picture, then
// horizontal ones, luma and 4:2:0 chroma.
void ref_deblock_picture(test_plane& Y, test_plane& Cb, test_plane& Cr, const test_maps& m,
                         int beta_div2, int tc_div2, int bd_y, int bd_c) {
    // The vertical pass runs over the whole picture before the horizontal one, so horizontal
    // filtering reads samples already changed by vertical filtering.
    const int w8 = m.w / 8, w4 = m.w / 4;
    for (int pass = 0; pass < 2; pass++) {
        const bool vertical = pass == 0;
        // bS at each luma position (x, y) of the 8x8 grid's edges, per 4 lines.
        std::vector<int> bS(size_t(m.w) * m.h, 0);
        for (int y = 0; y < m.h; y++)
            for (int x = 0; x < m.w; x++) {
                // Only positions on the 8-sample grid at the start of a 4-line segment are
                // strength positions, and the picture border (x or y 0) is never an edge.
                if (vertical ? (x % 8 || y % 4 || x == 0) : (y % 8 || x % 4 || y == 0)) continue;
                // (xp, yp) is the last sample on the P side, one left of or one above (x, y).
                const int xp = vertical ? x - 1 : x, yp = vertical ? y : y - 1;
                // Whether the edge is filtered and whether it is a transform edge come from the Q
                // block's flags only; the P block contributes only its intra bit.
                const uint16_t eq = m.edge[(y / 8) * w8 + x / 8], ep = m.edge[(yp / 8) * w8 + xp / 8];
                const bool edge_flag = eq & (vertical ? EDGE_FILTER_LEFT : EDGE_FILTER_TOP);
                if (!edge_flag) continue;
                const bool intra = (eq | ep) & EDGE_INTRA;
                const bool tu = eq & (vertical ? EDGE_TU_LEFT : EDGE_TU_TOP);
                // Coefficients on either side count, read from the 4x4 blocks that hold the two
                // samples next to the edge.
                const bool coeffs = (m.flags[(y / 4) * w4 + x / 4] | m.flags[(yp / 4) * w4 + xp / 4]) & BF_CODED_Y;
                bS[size_t(y) * m.w + x] = ref_bs(intra, tu && coeffs, m.motion(xp / 4, yp / 4), m.motion(x / 4, y / 4));
            }
        // Both QPs come from the 8x8 blocks that hold the samples on either side of the segment's
        // first line.
        auto qp_at = [&](int x, int y) { return int(m.qp[(y / 8) * w8 + x / 8]); };
        // Luma: edge by edge, segment by segment along it.
        for (int e = 8; e < (vertical ? m.w : m.h); e += 8)
            for (int s = 0; s < (vertical ? m.h : m.w); s += 4) {
                const int x = vertical ? e : s, y = vertical ? s : e;
                const int b = bS[size_t(y) * m.w + x];
                if (b == 0) continue;
                const int QpQ = qp_at(x, y), QpP = vertical ? qp_at(x - 1, y) : qp_at(x, y - 1);
                int beta, tC;
                luma_thresholds(QpQ, QpP, b, beta_div2, tc_div2, bd_y, &beta, &tC);
                ref_luma_segment({Y.origin(), Y.stride, x, y, vertical}, beta, tC, bd_y);
            }
        // Chroma: edges on the chroma 8x8 grid, segments of 4 chroma lines
        // governed by bS at the corresponding luma position.
        for (int e = 8; e < (vertical ? m.w : m.h) / 2; e += 8)
            for (int s = 0; s < (vertical ? m.h : m.w) / 2; s += 4) {
                const int xc = vertical ? e : s, yc = vertical ? s : e;
                // Doubling maps a chroma position to the luma sample of the same place, whose bS
                // and QPs govern the chroma segment.
                const int x = xc * 2, y = yc * 2;
                // Chroma is filtered only where bS is 2, i.e. where a side is intra.
                if (bS[size_t(y) * m.w + x] != 2) continue;
                const int QpQ = qp_at(x, y), QpP = vertical ? qp_at(x - 1, y) : qp_at(x, y - 1);
                // The chroma QP offset is fixed at 0; Cb and Cr share the same tC.
                const int tC = chroma_tc(QpQ, QpP, 0, tc_div2, bd_c);
                ref_chroma_segment({Cb.origin(), Cb.stride, xc, yc, vertical}, tC, bd_c);
                ref_chroma_segment({Cr.origin(), Cr.stride, xc, yc, vertical}, tC, bd_c);
            }
    }
}

// Points a deblock_pic at the test's planes and maps without copying them; the planes share the Y
// stride, which is why the picture tests give Cb and Cr the Y stride before calling it.
deblock_pic describe(test_plane& Y, test_plane& Cb, test_plane& Cr, const test_maps& m,
                     int beta_div2, int tc_div2, int bd_y, int bd_c) {
    deblock_pic pic{};
    pic.planes[0] = Y.origin();
    pic.planes[1] = Cb.origin();
    pic.planes[2] = Cr.origin();
    pic.stride = Y.stride;
    pic.width = m.w;
    pic.height = m.h;
    pic.chroma = 1;
    pic.edge_map = m.edge.data();
    pic.block_flags = m.flags.data();
    pic.qp_map = m.qp.data();
    pic.ref_idx_map = m.ref.data();
    pic.mv_map = m.mv.data();
    pic.ref_ids = m.ref_ids;
    // The picture description takes the offsets as signalled (doubled), while the oracle takes the
    // halved values, e.g. beta_div2 3 becomes 6.
    pic.beta_offset = beta_div2 * 2;
    pic.tc_offset = tc_div2 * 2;
    pic.bit_depth[0] = bd_y;
    pic.bit_depth[1] = bd_c;
    return pic;
}

// First difference between two planes of the same geometry, margins included.
std::string plane_diff(const test_plane& got, const test_plane& want) {
    // Rows and columns run over the whole buffer, margins and the five extra stride columns
    // included, so a write outside the picture is reported as well as a wrong sample inside.
    for (int y = -got.margin; y < got.h + got.margin; y++)
        for (int x = -got.margin; x < got.stride - got.margin; x++) {
            const size_t i = size_t(y + got.margin) * got.stride + size_t(x + got.margin);
            if (got.buf[i] != want.buf[i]) {
                char msg[64];
                // Coordinates are relative to the picture origin, so a report with a negative x or
                // y, or one at or beyond w or h, points at a guard sample.
                snprintf(msg, sizeof msg, "(%d, %d): %d != %d", x, y, int(got.buf[i]), int(want.buf[i]));
                return msg;
            }
        }
    // An empty string means the planes are identical; tests compare against it or against its
    // opposite.
    return "";
}

// ---------------------------------------------------------------------------
// Tables

TEST(DeblockTables, BetaAndTcEqualTable812) {
    // beta is checked on its 52 entries and tC on its 54, the ranges luma_thresholds clips to.
    for (int q = 0; q < 52; q++) EXPECT_EQ(deblock_beta_table[q], beta_prime(q)) << "Q " << q;
    for (int q = 0; q < 54; q++) EXPECT_EQ(deblock_tc_table[q], tc_prime[q]) << "Q " << q;
    // A few entries read off the standard's table directly.
    EXPECT_EQ(deblock_beta_table[15], 0);
    EXPECT_EQ(deblock_beta_table[16], 6);
    EXPECT_EQ(deblock_beta_table[29], 20);
    EXPECT_EQ(deblock_beta_table[51], 64);
    EXPECT_EQ(deblock_tc_table[17], 0);
    EXPECT_EQ(deblock_tc_table[18], 1);
    EXPECT_EQ(deblock_tc_table[47], 13);
    EXPECT_EQ(deblock_tc_table[53], 24);
}

// ---------------------------------------------------------------------------
// Boundary strength

struct side {
    // edge holds the EDGE_* bits of the side's 8x8 block, flags its 4x4 block flags, ref and mv
    // one entry per list.
    uint16_t edge;
    uint8_t flags;
    int8_t ref[2];
    tolv_mv mv[2];
};

struct bs_case {
    const char* name;
    // DEBLOCK_VER or DEBLOCK_HOR; it decides which of the Q side's filter and transform bits
    // apply.
    int dir;
    side p, q;
    // The expected strength, which the same loop checks against the oracle as well as the code
    // under test.
    int bs;
};

// A transform edge must also carry the filter bit, since edge_flag in the oracle is checked first.
constexpr uint16_t V_TU = EDGE_FILTER_LEFT | EDGE_TU_LEFT;  // transform edge, vertical pass
constexpr uint16_t V_PU = EDGE_FILTER_LEFT;                 // prediction edge only
constexpr uint16_t H_TU = EDGE_FILTER_TOP | EDGE_TU_TOP;
constexpr uint8_t CODED = BF_CODED_Y;
constexpr tolv_mv Z{0, 0};
// Placed only in lists with ref -1, or in the other list of a uni-predicted block, so a row passes
// only if unused vectors are ignored.
constexpr tolv_mv FAR{100, -100};  // garbage in an unused list

// Reference ids of test_maps: list 0 ref 0 = picture 0, ref 1 = picture 1;
// list 1 ref 0 = picture 1, ref 1 = picture 0; ref 2 of both = picture 2.
const bs_case bs_cases[] = {
    {"intra_p", DEBLOCK_VER, {EDGE_INTRA, 0, {-1, -1}, {Z, Z}}, {V_PU, 0, {0, -1}, {Z, Z}}, 2},
    {"intra_q", DEBLOCK_VER, {0, 0, {0, -1}, {Z, Z}}, {V_PU | EDGE_INTRA, 0, {-1, -1}, {Z, Z}}, 2},
    {"intra_both_horizontal", DEBLOCK_HOR, {EDGE_INTRA, 0, {-1, -1}, {Z, Z}}, {EDGE_FILTER_TOP | EDGE_INTRA, CODED, {-1, -1}, {Z, Z}}, 2},
    {"tu_coded_p", DEBLOCK_VER, {0, CODED, {0, -1}, {Z, Z}}, {V_TU, 0, {0, -1}, {Z, Z}}, 1},
    {"tu_coded_q", DEBLOCK_VER, {0, 0, {0, -1}, {Z, Z}}, {V_TU, CODED, {0, -1}, {Z, Z}}, 1},
    {"tu_coded_horizontal", DEBLOCK_HOR, {0, CODED, {0, -1}, {Z, Z}}, {H_TU, 0, {0, -1}, {Z, Z}}, 1},
    {"tu_uncoded_same_motion", DEBLOCK_VER, {0, 0, {0, -1}, {Z, Z}}, {V_TU, 0, {0, -1}, {Z, Z}}, 0},
    {"pu_edge_coded_same_motion", DEBLOCK_VER, {0, CODED, {0, -1}, {Z, Z}}, {V_PU, CODED, {0, -1}, {Z, Z}}, 0},
    {"tu_bit_of_other_direction", DEBLOCK_VER, {0, CODED, {0, -1}, {Z, Z}}, {V_PU | EDGE_TU_TOP, CODED, {0, -1}, {Z, Z}}, 0},
    {"tu_bit_of_p_ignored", DEBLOCK_VER, {EDGE_TU_LEFT, CODED, {0, -1}, {Z, Z}}, {V_PU, CODED, {0, -1}, {Z, Z}}, 0},
    {"one_ref_mv_3_-3", DEBLOCK_VER, {0, 0, {0, -1}, {Z, Z}}, {V_PU, 0, {0, -1}, {{3, -3}, Z}}, 0},
    {"one_ref_mv_4_0", DEBLOCK_VER, {0, 0, {0, -1}, {Z, Z}}, {V_PU, 0, {0, -1}, {{4, 0}, Z}}, 1},
    {"one_ref_mv_0_-4", DEBLOCK_VER, {0, 0, {0, -1}, {Z, Z}}, {V_PU, 0, {0, -1}, {{0, -4}, Z}}, 1},
    {"one_ref_mv_-4_3", DEBLOCK_HOR, {0, 0, {0, -1}, {{2, 1}, Z}}, {EDGE_FILTER_TOP, 0, {0, -1}, {{-2, 4}, Z}}, 1},
    {"same_picture_other_list", DEBLOCK_VER, {0, 0, {0, -1}, {{5, 5}, Z}}, {V_PU, 0, {-1, 1}, {FAR, {6, 4}}}, 0},
    {"same_picture_other_list_far", DEBLOCK_VER, {0, 0, {0, -1}, {{5, 5}, Z}}, {V_PU, 0, {-1, 1}, {FAR, {9, 5}}}, 1},
    {"different_picture", DEBLOCK_VER, {0, 0, {0, -1}, {Z, Z}}, {V_PU, 0, {1, -1}, {Z, Z}}, 1},
    {"different_picture_list1", DEBLOCK_VER, {0, 0, {-1, 0}, {FAR, Z}}, {V_PU, 0, {-1, 1}, {FAR, Z}}, 1},
    {"unused_list_vectors_ignored", DEBLOCK_VER, {0, 0, {0, -1}, {Z, FAR}}, {V_PU, 0, {0, -1}, {Z, {-50, 7}}}, 0},
    {"uni_vs_bi", DEBLOCK_VER, {0, 0, {0, -1}, {Z, Z}}, {V_PU, 0, {0, 0}, {Z, Z}}, 1},
    {"bi_vs_uni_same_picture_twice", DEBLOCK_VER, {0, 0, {0, 1}, {Z, Z}}, {V_PU, 0, {0, -1}, {Z, Z}}, 1},
    {"bi_two_pictures_same", DEBLOCK_VER, {0, 0, {0, 0}, {{1, 2}, {-8, 9}}}, {V_PU, 0, {0, 0}, {{1, 2}, {-8, 9}}}, 0},
    {"bi_two_pictures_swapped_lists", DEBLOCK_VER, {0, 0, {0, 0}, {{1, 2}, {-8, 9}}}, {V_PU, 0, {1, 1}, {{-8, 9}, {1, 2}}}, 0},
    {"bi_two_pictures_swapped_far", DEBLOCK_VER, {0, 0, {0, 0}, {{1, 2}, {-8, 9}}}, {V_PU, 0, {1, 1}, {{-8, 13}, {1, 2}}}, 1},
    {"bi_two_pictures_list_order_not_picture", DEBLOCK_VER, {0, 0, {0, 0}, {{1, 2}, {-8, 9}}}, {V_PU, 0, {1, 1}, {{1, 2}, {-8, 9}}}, 1},
    {"bi_two_pictures_other_set", DEBLOCK_VER, {0, 0, {0, 0}, {Z, Z}}, {V_PU, 0, {0, 2}, {Z, Z}}, 1},
    {"bi_one_picture_straight", DEBLOCK_VER, {0, 0, {0, 1}, {{0, 0}, {16, 0}}}, {V_PU, 0, {0, 1}, {{1, 1}, {17, -1}}}, 0},
    {"bi_one_picture_crossed", DEBLOCK_VER, {0, 0, {0, 1}, {{0, 0}, {16, 0}}}, {V_PU, 0, {0, 1}, {{16, 0}, {0, 0}}}, 0},
    {"bi_one_picture_other_lists_crossed", DEBLOCK_VER, {0, 0, {0, 1}, {{0, 0}, {16, 0}}}, {V_PU, 0, {0, 1}, {{15, 3}, {-3, 0}}}, 0},
    {"bi_one_picture_neither", DEBLOCK_VER, {0, 0, {0, 1}, {{0, 0}, {16, 0}}}, {V_PU, 0, {0, 1}, {{0, 0}, {12, 0}}}, 1},
    {"bi_one_picture_both_far", DEBLOCK_HOR, {0, 0, {2, 2}, {{0, 0}, {0, 0}}}, {EDGE_FILTER_TOP, 0, {2, 2}, {{0, 4}, {0, 4}}}, 1},
    {"bi_one_picture_one_far_each_pairing", DEBLOCK_VER, {0, 0, {2, 2}, {{0, 0}, {8, 0}}}, {V_PU, 0, {2, 2}, {{0, 0}, {4, 0}}}, 1},
};

TEST(DeblockStrength, Cases) {
    // Only the maps' reference id table is used; the maps themselves stay at their defaults.
    const test_maps m(8, 8);
    for (const bs_case& c : bs_cases) {
        SCOPED_TRACE(c.name);
        // The strength comes from the P and Q edge and block flags, their refs and vectors, and
        // the shared id table, with the direction selecting which edge bits apply.
        EXPECT_EQ(deblock_strength(c.dir, c.p.edge, c.q.edge, c.p.flags, c.q.flags, c.p.ref, c.p.mv,
                                   c.q.ref, c.q.mv, m.ref_ids),
                  c.bs);
        // The oracle agrees with the expectation, so the rows mean what they say.
        auto motion = [&](const side& s) {
            pb_motion pm{};
            for (int l = 0; l < 2; l++)
                if (s.ref[l] >= 0) pm.pic[pm.nb] = m.ref_ids[l][s.ref[l] + 1], pm.mv[pm.nb++] = s.mv[l];
            return pm;
        };
        // The transform bit is taken from Q and for the pass's own direction only, the behaviour
        // rows tu_bit_of_p_ignored and tu_bit_of_other_direction pin down.
        const bool tu = c.q.edge & (c.dir == DEBLOCK_HOR ? EDGE_TU_TOP : EDGE_TU_LEFT);
        EXPECT_EQ(ref_bs((c.p.edge | c.q.edge) & EDGE_INTRA, tu && ((c.p.flags | c.q.flags) & CODED),
                         motion(c.p), motion(c.q)),
                  c.bs);
    }
}

// Random motion against the oracle: symmetric in P and Q, blind to the unused lists.
TEST(DeblockStrength, RandomMotionAgainstOracle) {
    // Refs drawn here stay small enough for the mapped entries of the id table.
    const test_maps m(8, 8);
    rng r(11);
    int counts[2] = {0, 0};
    for (int t = 0; t < 20000; t++) {
        int8_t ref[2][2];
        tolv_mv mv[2][2];
        for (int s = 0; s < 2; s++) {
            // Redrawn until at least one list is used, since a block predicted from no list has no
            // motion to compare.
            do {
                ref[s][0] = int8_t(r.range(-1, 2));
                ref[s][1] = int8_t(r.range(-1, 2));
            } while (ref[s][0] < 0 && ref[s][1] < 0);
            for (int l = 0; l < 2; l++) mv[s][l] = {int16_t(r.range(-6, 6)), int16_t(r.range(-6, 6))};
        }
        // Often Q repeats P's motion, perhaps from the other lists, with small
        // changes to the vectors, so that both strengths are common.
        if (r.below(4) != 0) {
            const int swap = r.below(2);
            for (int l = 0; l < 2; l++) {
                const int8_t rp = ref[0][l];
                // list 0 ref 0 and list 1 ref 1 name picture 0, list 0 ref 1 and list 1 ref 0 picture 1
                ref[1][swap ? 1 - l : l] = swap && rp >= 0 && rp < 2 ? int8_t(1 - rp) : rp;
                // Vectors move by small amounts around P's, so some stay near and some become far,
                // giving both outcomes.
                mv[1][swap ? 1 - l : l] = {int16_t(mv[0][l].x + r.range(-4, 4)), int16_t(mv[0][l].y + r.range(-4, 4))};
            }
        }
        pb_motion pm[2];
        for (int s = 0; s < 2; s++) {
            pm[s] = {};
            for (int l = 0; l < 2; l++)
                if (ref[s][l] >= 0) pm[s].pic[pm[s].nb] = m.ref_ids[l][ref[s][l] + 1], pm[s].mv[pm[s].nb++] = mv[s][l];
        }
        const int want = ref_bs(false, false, pm[0], pm[1]);
        const int got = deblock_motion_strength(ref[0], mv[0], ref[1], mv[1], m.ref_ids);
        ASSERT_EQ(got, want) << "trial " << t;
        // Calling again with P and Q swapped must give the same strength, since the oracle does
        // not depend on which side is which.
        ASSERT_EQ(deblock_motion_strength(ref[1], mv[1], ref[0], mv[0], m.ref_ids), want);
        counts[want]++;
    }
    // Both strengths must have been seen often, so the agreement above covers each branch.
    EXPECT_GT(counts[0], 1000);
    EXPECT_GT(counts[1], 1000);
}

// ---------------------------------------------------------------------------
// One edge segment

// Content of the eight samples across the edge on four lines.
enum content_kind {
    CONTENT_UNIFORM,      // any sample values
    CONTENT_SMOOTH,       // flat sides with a small step: strong filtering
    CONTENT_STEP,         // ramps with a larger step: normal filtering
    CONTENT_ONE_SIDE,     // one side flat, the other textured: dEp / dEq variants
    CONTENT_LINE_MIX,     // steps that differ per line: lines on and off in normal filtering
    CONTENT_CLIPPING,     // near 0 or the maximum: clipping of the normal filter
};

struct content_row {
    const char* name;
    content_kind kind;
};
const content_row content_rows[] = {
    {"uniform", CONTENT_UNIFORM},   {"smooth", CONTENT_SMOOTH},     {"step", CONTENT_STEP},
    {"one_side", CONTENT_ONE_SIDE}, {"line_mix", CONTENT_LINE_MIX}, {"clipping", CONTENT_CLIPPING},
};

// Fills the segment's p and q samples (lines 0..3) of a plane.
void fill_segment(const edge_samples& e, content_kind kind, rng& r, int bd) {
    // u scales the 8-bit amplitudes below, so the shapes and the decisions they reach stay the
    // same at 10 bits, where beta and tC are also scaled.
    const int maxv = (1 << bd) - 1, u = 1 << (bd - 8);
    auto put = [&](pixel& s, int v) { s = pixel(Clip3(0, maxv, v)); };
    const int amp_scale[] = {0, 1, 2, 3, 5, 8, 12, 20};
    auto amp = [&]() { return amp_scale[r.below(8)] * u; };
    // Clipping content starts within 6u of 0 or of the maximum, so filtered values would overflow
    // without Clip1Y; other content keeps 16u away from both ends.
    const int base = kind == CONTENT_CLIPPING ? (r.below(2) ? r.range(0, 6 * u) : maxv - r.range(0, 6 * u))
                                              : r.range(16 * u, maxv - 16 * u);
    int step = 0, slope_p = 0, slope_q = 0, noise_p = 0, noise_q = 0;
    switch (kind) {
    case CONTENT_UNIFORM: break;
    // A step of at most 6u between flat sides, small enough for the strong decision at mid and
    // high QPs.
    case CONTENT_SMOOTH: step = r.range(-6, 6) * u; noise_p = noise_q = r.below(2) * u; break;
    case CONTENT_STEP:
    case CONTENT_CLIPPING:
        step = r.range(-40, 40) * u; slope_p = r.range(-3, 3) * u; slope_q = r.range(-3, 3) * u;
        noise_p = amp() / 2; noise_q = amp() / 2;
        break;
    case CONTENT_ONE_SIDE:
        step = r.range(-24, 24) * u;
        noise_p = amp(); noise_q = amp();
        // One side is made flat or nearly so while the other keeps its noise, so dEp and dEq come
        // out differently.
        if (r.below(2)) noise_p = r.below(2) * u; else noise_q = r.below(2) * u;
        break;
    case CONTENT_LINE_MIX: slope_p = r.range(-2, 2) * u; slope_q = r.range(-2, 2) * u; break;
    }
    for (int k = 0; k < 4; k++) {
        // CONTENT_LINE_MIX draws a new step for every line, so within one segment some lines
        // exceed 10 tC and are skipped while others are filtered.
        const int line_step = kind == CONTENT_LINE_MIX ? r.range(-100, 100) * u : step;
        for (int i = 0; i < 4; i++) {
            if (kind == CONTENT_UNIFORM) {
                put(e.p(i, k), r.range(0, maxv));
                put(e.q(i, k), r.range(0, maxv));
                continue;
            }
            // The sides sit half a step below and above base, moving away from the edge by their
            // slope with each sample, plus per-sample noise.
            put(e.p(i, k), base - line_step / 2 - slope_p * (i + 1) + (noise_p ? r.range(-noise_p, noise_p) : 0));
            put(e.q(i, k), base + line_step / 2 + slope_q * (i + 1) + (noise_q ? r.range(-noise_q, noise_q) : 0));
        }
    }
}

// deblock_load is the plain (vertical edges) or transposed (horizontal
// edges) copy of both blocks with P's rows mirrored; deblock_store puts the
// lines back where they came from and touches nothing else.
TEST(DeblockSegment, LoadAndStoreGeometry) {
    rng r(3);
    for (int dir : {DEBLOCK_VER, DEBLOCK_HOR}) {
        SCOPED_TRACE(dir == DEBLOCK_HOR ? "horizontal" : "vertical");
        test_plane pl(16, 16);
        for (pixel& s : pl.buf) s = pixel(r.below(256));
        // For vertical edges Q starts at (8, 4), for horizontal ones at (4, 8); P's block at (4,
        // 4) lies directly before Q in either case.
        const int qx = dir == DEBLOCK_VER ? 8 : 4, qy = dir == DEBLOCK_VER ? 4 : 8;
        const int px = 4, py = 4;  // P ends where Q starts, in either direction
        pixel* o = pl.origin();
        deblock_buf want;
        if (dir == DEBLOCK_VER) {
            pixel_copy_block(&want.p[0][0], 4, o + py * pl.stride + px, pl.stride, 4, 4);
            pixel_copy_block(&want.q[0][0], 4, o + qy * pl.stride + qx, pl.stride, 4, 4);
        } else {
            pixel_copy_transposed(&want.p[0][0], 4, o + py * pl.stride + px, pl.stride, 4, 4);
            pixel_copy_transposed(&want.q[0][0], 4, o + qy * pl.stride + qx, pl.stride, 4, 4);
        }
        // Mirroring each P line puts p0 in column 0, so both halves of the buffer count outward
        // from the edge, as the next loop checks sample by sample.
        deblock_mirror4(want.p);
        deblock_buf got;
        // deblock_load takes both block positions, the plane and the direction; the result is
        // compared as raw bytes with the expected buffer.
        deblock_load(&got, px, py, qx, qy, o, pl.stride, dir);
        EXPECT_EQ(memcmp(&got, &want, sizeof got), 0);
        // p0 of line k is the sample next to the edge.
        const edge_samples e{o, pl.stride, qx, qy, dir == DEBLOCK_VER};
        for (int k = 0; k < 4; k++)
            for (int i = 0; i < 4; i++) {
                EXPECT_EQ(got.p[k][i], e.p(i, k));
                EXPECT_EQ(got.q[k][i], e.q(i, k));
            }
        // Stored lines land on the samples they were loaded from.
        test_plane before = pl;
        for (int k = 0; k < 4; k++)
            for (int i = 0; i < 4; i++) got.p[k][i] = pixel(k * 4 + i), got.q[k][i] = pixel(100 + k * 4 + i);
        deblock_store(&got, px, py, qx, qy, o, pl.stride, dir);
        const edge_samples b{before.origin(), before.stride, qx, qy, dir == DEBLOCK_VER};
        for (int k = 0; k < 4; k++)
            for (int i = 0; i < 4; i++) b.p(i, k) = pixel(k * 4 + i), b.q(i, k) = pixel(100 + k * 4 + i);
        EXPECT_EQ(plane_diff(pl, before), "");
    }
}

// QP pairs span the beta threshold at 16, unequal sides so that qPL rounding matters, and the top
// of the range where clipping to 51 and 53 applies.
const int qp_pairs[][2] = {{15, 15}, {16, 18}, {17, 17}, {22, 22}, {27, 30}, {32, 32},
                           {37, 36}, {42, 42}, {47, 51}, {51, 51}};
// Offsets as halved values, up to plus and minus 6, covering both clip limits of the table
// indices.
const int offset_pairs[][2] = {{0, 0}, {3, -2}, {-3, 4}, {6, 6}, {-6, -6}};

TEST(DeblockSegment, LumaAgainstOracle) {
    int outcomes[3] = {0, 0, 0}, side_flags[4] = {0, 0, 0, 0}, skipped_lines = 0;
    for (int bd : bit_depths)
        for (const content_row& row : content_rows)
            for (int dir : {DEBLOCK_VER, DEBLOCK_HOR}) {
                SCOPED_TRACE(std::string(row.name) + (dir == DEBLOCK_HOR ? " horizontal" : " vertical") +
                             " bd " + std::to_string(bd));
                // The seed depends on bit depth, content and direction, so each combination draws
                // its own stream.
                rng r(uint64_t(bd * 100 + row.kind * 10 + dir));
                for (int t = 0; t < 400; t++) {
                    const int* qps = qp_pairs[r.below(10)];
                    const int* offs = offset_pairs[r.below(5)];
                    const int bs = r.range(1, 2);
                    test_plane got(16, 16), want(16, 16);
                    // Random values everywhere, margins included, so a stray write almost surely
                    // changes a sample and plane_diff reports it.
                    for (pixel& s : got.buf) s = pixel(r.below(1 << bd));
                    // Vertical segments sit on column 8 starting at row 0, 4, 8 or 12; horizontal
                    // ones on row 8 starting at one of those columns.
                    const int x = dir == DEBLOCK_VER ? 8 : 4 * r.below(4);
                    const int y = dir == DEBLOCK_VER ? 4 * r.below(4) : 8;
                    fill_segment({got.origin(), got.stride, x, y, dir == DEBLOCK_VER}, row.kind, r, bd);
                    want.buf = got.buf;
                    int beta, tc;
                    luma_thresholds(qps[0], qps[1], bs, offs[0], offs[1], bd, &beta, &tc);
                    const luma_outcome o =
                        ref_luma_segment({want.origin(), want.stride, x, y, dir == DEBLOCK_VER}, beta, tc, bd);
                    // The code under test takes the maximum sample value rather than the bit
                    // depth, and returns its dE decision, which must match the oracle's before the
                    // samples are compared.
                    const int de = deblock_luma_segment(got.origin(), got.stride, x, y, dir, beta, tc, (1 << bd) - 1);
                    ASSERT_EQ(de, o.dE) << "trial " << t << " beta " << beta << " tc " << tc;
                    const std::string diff = plane_diff(got, want);
                    ASSERT_EQ(diff, "") << "trial " << t << " beta " << beta << " tc " << tc << " dE " << o.dE;
                    outcomes[o.dE]++;
                    // side_flags is indexed dEp * 2 + dEq, so each combination of the two side
                    // decisions has its own counter.
                    if (o.dE == 1) side_flags[o.dEp * 2 + o.dEq]++, skipped_lines += o.lines_skipped;
                }
            }
    // Every branch of the decisions was exercised.
    EXPECT_GT(outcomes[0], 100);
    EXPECT_GT(outcomes[1], 100);
    EXPECT_GT(outcomes[2], 100);
    for (int i = 0; i < 4; i++) EXPECT_GT(side_flags[i], 20) << "dEp " << i / 2 << " dEq " << i % 2;
    EXPECT_GT(skipped_lines, 20);
}

TEST(DeblockSegment, ChromaAgainstOracle) {
    for (int bd : bit_depths)
        for (const content_row& row : content_rows)
            for (int dir : {DEBLOCK_VER, DEBLOCK_HOR}) {
                SCOPED_TRACE(std::string(row.name) + (dir == DEBLOCK_HOR ? " horizontal" : " vertical") +
                             " bd " + std::to_string(bd));
                rng r(uint64_t(bd * 100 + row.kind * 10 + dir + 5000));
                for (int t = 0; t < 300; t++) {
                    const int* qps = qp_pairs[r.below(10)];
                    // Only the tC offset matters for chroma; the beta offset is not drawn.
                    const int tc_div2 = offset_pairs[r.below(5)][1];
                    test_plane got(16, 16), want(16, 16);
                    for (pixel& s : got.buf) s = pixel(r.below(1 << bd));
                    const int x = dir == DEBLOCK_VER ? 8 : 4 * r.below(4);
                    const int y = dir == DEBLOCK_VER ? 4 * r.below(4) : 8;
                    fill_segment({got.origin(), got.stride, x, y, dir == DEBLOCK_VER}, row.kind, r, bd);
                    want.buf = got.buf;
                    // Chroma tC is computed as for bS 2, so the test does not draw a strength.
                    const int tc = chroma_tc(qps[0], qps[1], 0, tc_div2, bd);
                    ref_chroma_segment({want.origin(), want.stride, x, y, dir == DEBLOCK_VER}, tc, bd);
                    deblock_chroma_segment(got.origin(), got.stride, x, y, dir, tc, (1 << bd) - 1);
                    ASSERT_EQ(plane_diff(got, want), "") << "trial " << t << " tc " << tc;
                }
            }
}

// Crafted single segments with a known outcome (8-bit values scaled to the bit depth).
struct crafted_case {
    const char* name;
    int p[4], q[4];   // p0..p3, q0..q3 on all four lines
    int qp, bs;
    // Scaling by u multiplies the curvature and step tests by 4 but beta >> 3 by more; at QP 16
    // beta is 6, so 8-bit beta >> 3 is 0 and the flatness test can never pass, while at 10 bits it
    // is 3.
    int de[2];        // expected decision at bit depth 8 and 10 (beta >> 3 scales)
};
// qp_16 at 10 bits: beta 24, tC 1 * 4 = 4, step 8 below (5 * 4 + 1) >> 1 = 10 and flat sides, so
// strong; at 8 bits the same row is normal. flat_step_too_high_for_strong at QP 37 bS 1 has tC 4,
// and a 30 step fails the bound 10.
const crafted_case crafted_cases[] = {
    {"flat_step_strong", {100, 100, 100, 100}, {104, 104, 104, 104}, 37, 2, {2, 2}},
    {"flat_step_too_high_for_strong", {100, 100, 100, 100}, {130, 130, 130, 130}, 37, 1, {1, 1}},
    {"textured_not_filtered", {100, 140, 90, 150}, {110, 60, 120, 70}, 37, 2, {0, 0}},
    {"low_qp_beta_zero", {100, 100, 100, 100}, {104, 104, 104, 104}, 15, 2, {0, 0}},
    {"qp_16_beta_6_strong_only_scaled", {100, 100, 100, 100}, {102, 102, 102, 102}, 16, 2, {1, 2}},
    {"ramp_normal_both_sides", {100, 98, 96, 94}, {110, 112, 114, 116}, 32, 1, {1, 1}},
};

TEST(DeblockSegment, CraftedDecisions) {
    for (int bd : bit_depths)
        for (const crafted_case& c : crafted_cases) {
            SCOPED_TRACE(std::string(c.name) + " bd " + std::to_string(bd));
            const int u = 1 << (bd - 8);
            test_plane got(16, 16), want(16, 16);
            // A vertical edge at column 8 whose segment covers rows 4 to 7.
            const edge_samples e{got.origin(), got.stride, 8, 4, true};
            for (int k = 0; k < 4; k++)
                for (int i = 0; i < 4; i++) e.p(i, k) = pixel(c.p[i] * u), e.q(i, k) = pixel(c.q[i] * u);
            want.buf = got.buf;
            int beta, tc;
            luma_thresholds(c.qp, c.qp, c.bs, 0, 0, bd, &beta, &tc);
            const luma_outcome o = ref_luma_segment({want.origin(), want.stride, 8, 4, true}, beta, tc, bd);
            const int de = c.de[bd == 8 ? 0 : 1];
            // The oracle must reach the row's expected branch first, so a failure here points at
            // the row rather than the code under test.
            ASSERT_EQ(o.dE, de) << "the row does not reach its branch";
            EXPECT_EQ(deblock_luma_segment(got.origin(), got.stride, 8, 4, DEBLOCK_VER, beta, tc, (1 << bd) - 1), de);
            EXPECT_EQ(plane_diff(got, want), "");
        }
}

// ---------------------------------------------------------------------------
// Whole pictures

struct picture_case {
    const char* name;
    int w, h;
    // Percentages compared against a draw below 100.
    int intra_pct, coded_pct;  // share of intra 8x8 blocks and coded 4x4 blocks
    int qp_lo, qp_hi;
    int beta_div2, tc_div2;
    // Noisy blocks add up to 4u of per-sample noise, which moves more segments away from strong
    // filtering.
    int content;               // 0 blocky (flat 8x8 blocks), 1 noisy blocks
};
const picture_case picture_cases[] = {
    {"mixed_64x48", 64, 48, 30, 40, 28, 40, 0, 0, 0},
    {"mostly_inter_64x48", 64, 48, 5, 20, 30, 45, 0, 0, 1},
    {"all_intra_48x32", 48, 32, 100, 0, 20, 51, 0, 0, 0},
    {"offsets_80x40", 80, 40, 40, 40, 25, 38, 3, -2, 0},
    {"negative_offsets_64x32", 64, 32, 40, 40, 35, 51, -4, 5, 1},
    {"width_8", 8, 40, 100, 0, 30, 40, 0, 0, 0},
    {"height_8", 40, 8, 100, 0, 30, 40, 0, 0, 0},
    {"8x8", 8, 8, 100, 0, 30, 40, 0, 0, 0},
    {"width_24_height_16", 24, 16, 60, 30, 30, 45, 1, 1, 0},
};

// Random maps and blocky content for a picture case.
void make_picture(const picture_case& c, rng& r, int bd_y, int bd_c, test_maps& m, test_plane& Y,
                  test_plane& Cb, test_plane& Cr) {
    // Each 8x8 block draws its intra bit, edge kind and QP, then its four 4x4 blocks draw flags
    // and motion.
    const int w8 = c.w / 8, w4 = c.w / 4;
    for (int by = 0; by < c.h / 8; by++)
        for (int bx = 0; bx < w8; bx++) {
            uint16_t e = 0;
            if (r.below(100) < c.intra_pct) e |= EDGE_INTRA;
            // Prediction edges set only filter bits; transform edges also set the transform bit,
            // so uncoded transform edges and coded prediction edges both occur.
            const int kind = r.below(4);  // 0 no edges, 1 prediction edges, 2-3 transform edges
            if (kind == 1) e |= (r.below(2) ? EDGE_FILTER_LEFT : 0) | (r.below(2) ? EDGE_FILTER_TOP : 0);
            if (kind >= 2) e |= (r.below(4) ? EDGE_FILTER_LEFT | EDGE_TU_LEFT : 0) | (r.below(4) ? EDGE_FILTER_TOP | EDGE_TU_TOP : 0);
            m.edge[by * w8 + bx] = e;
            m.qp[by * w8 + bx] = int8_t(r.range(c.qp_lo, c.qp_hi));
            for (int j = 0; j < 4; j++) {
                const int i4 = (by * 2 + j / 2) * w4 + bx * 2 + j % 2;
                // The coded bit is ORed into random low bits, so the flags carry other content
                // besides the bit that matters for strength.
                m.flags[i4] = uint8_t(r.below(64) | (r.below(100) < c.coded_pct ? BF_CODED_Y : 0));
                if (e & EDGE_INTRA) {
                    m.ref[2 * i4] = m.ref[2 * i4 + 1] = -1;
                    // Intra blocks get ref -1 with arbitrary vectors; their strength is 2 before
                    // motion is looked at.
                    m.mv[2 * i4] = m.mv[2 * i4 + 1] = tolv_mv{int16_t(r.range(-99, 99)), 7};
                    continue;
                }
                do {
                    m.ref[2 * i4] = int8_t(r.range(-1, 2));
                    m.ref[2 * i4 + 1] = int8_t(r.range(-1, 2));
                } while (m.ref[2 * i4] < 0 && m.ref[2 * i4 + 1] < 0);
                for (int l = 0; l < 2; l++) m.mv[2 * i4 + l] = {int16_t(r.range(-5, 5)), int16_t(r.range(-5, 5))};
            }
        }
    // Blocks of flat or noisy content with small steps between them, and guard samples.
    auto fill = [&](test_plane& pl, int block, int bd) {
        const int maxv = (1 << bd) - 1, u = 1 << (bd - 8);
        for (pixel& s : pl.buf) s = pixel(r.below(maxv + 1));
        // One more level per row and column than whole blocks, so sizes not divisible by the block
        // size still have a level for their last partial block.
        std::vector<int> level(size_t((pl.w / block + 1) * (pl.h / block + 1)));
        for (int& v : level) v = r.range(60, 190) * u;
        for (int y = 0; y < pl.h; y++)
            for (int x = 0; x < pl.w; x++) {
                // Each sample is its block's level plus a random per-sample term growing with the
                // distance into the block, plus noise for noisy cases, giving steps at block
                // borders.
                const int v = level[(y / block) * (pl.w / block + 1) + x / block] + (x % block) * r.range(-1, 1) * u +
                              (c.content ? r.range(-4, 4) * u : 0);
                pl.origin()[y * pl.stride + x] = pixel(Clip3(0, maxv, v));
            }
    };
    // Chroma blocks are 4 samples wide, so every chroma block border lies on a luma 8x8 border but
    // only every other one on the chroma 8 grid.
    fill(Y, 8, bd_y);
    fill(Cb, 4, bd_c);
    fill(Cr, 4, bd_c);
}

TEST(DeblockPicture, AgainstOracle) {
    for (int bd : bit_depths)
        for (const picture_case& c : picture_cases) {
            SCOPED_TRACE(std::string(c.name) + " bd " + std::to_string(bd));
            // Seeded by bit depth and picture size, so each case and depth has its own maps.
            rng r(uint64_t(bd) * 977 + uint64_t(c.w * 13 + c.h));
            for (int t = 0; t < 40; t++) {
                test_maps m(c.w, c.h);
                // Y, Cb and Cr share one stride as the encoder's planes do.
                test_plane Y(c.w, c.h), Cb(c.w / 2, c.h / 2), Cr(c.w / 2, c.h / 2);
                // The constructor sized the chroma buffers for their own stride, so they are
                // reallocated for the Y stride and the new rows.
                Cb.stride = Cr.stride = Y.stride;
                Cb.buf.assign(size_t(Y.stride) * (Cb.h + 2 * Cb.margin), 0);
                Cr.buf.assign(size_t(Y.stride) * (Cr.h + 2 * Cr.margin), 0);
                make_picture(c, r, bd, bd, m, Y, Cb, Cr);
                test_plane Yw = Y, Cbw = Cb, Crw = Cr;
                ref_deblock_picture(Yw, Cbw, Crw, m, c.beta_div2, c.tc_div2, bd, bd);
                // Unfiltered copies for checking afterwards that filtering changed something.
                const test_plane Y0 = Y, Cb0 = Cb;
                const deblock_pic pic = describe(Y, Cb, Cr, m, c.beta_div2, c.tc_div2, bd, bd);
                deblock_picture(&pic);
                ASSERT_EQ(plane_diff(Y, Yw), "") << "luma, trial " << t;
                ASSERT_EQ(plane_diff(Cb, Cbw), "") << "Cb, trial " << t;
                ASSERT_EQ(plane_diff(Cr, Crw), "") << "Cr, trial " << t;
                // Only the first trial of a larger picture checks for a change, as a guard against
                // a case whose settings never filter.
                if (c.w > 8 && c.h > 8 && t == 0) {
                    // The rows are strong enough to change the picture.
                    EXPECT_NE(plane_diff(Y, Y0), "");
                    if (c.intra_pct >= 30 && c.w >= 32) {
                        EXPECT_NE(plane_diff(Cb, Cb0), "");
                    }
                }
                // An 8x8 picture has no edge inside it, since edges start at 8 and must be below
                // the size, so nothing may change.
                if (c.w == 8 && c.h == 8) {
                    EXPECT_EQ(plane_diff(Y, Y0), "");
                }
            }
        }
}

// An all-intra picture with a step at every 8x8 block edge: chroma changes only
// across the edges on the 16-sample luma grid, luma at every edge.
TEST(DeblockPicture, IntraChromaOnSixteenGrid) {
    for (int bd : bit_depths) {
        SCOPED_TRACE("bd " + std::to_string(bd));
        const int u = 1 << (bd - 8);
        test_maps m(32, 32);
        // Every block is intra with transform edges on the left only, so the horizontal pass finds
        // no filtered edge.
        for (uint16_t& e : m.edge) e = EDGE_INTRA | EDGE_FILTER_LEFT | EDGE_TU_LEFT;  // vertical edges only
        test_plane Y(32, 32), Cb(16, 16), Cr(16, 16);
        Cb.stride = Cr.stride = Y.stride;
        Cb.buf.assign(size_t(Y.stride) * (16 + 16), 0);
        Cr.buf.assign(size_t(Y.stride) * (16 + 16), 0);
        for (int y = 0; y < 32; y++)
            for (int x = 0; x < 32; x++) Y.origin()[y * Y.stride + x] = pixel((100 + 6 * (x / 8)) * u);
        for (int y = 0; y < 16; y++)
            for (int x = 0; x < 16; x++) {
                // Chroma steps at every 4 chroma columns, i.e. at every luma 8x8 border, so
                // columns 4 and 12 have a step that must stay unfiltered.
                Cb.origin()[y * Y.stride + x] = pixel((100 + 6 * (x / 4)) * u);
                Cr.origin()[y * Y.stride + x] = pixel((150 - 6 * (x / 4)) * u);
            }
        const test_plane Y0 = Y, Cb0 = Cb, Cr0 = Cr;
        const deblock_pic pic = describe(Y, Cb, Cr, m, 0, 0, bd, bd);
        deblock_picture(&pic);
        for (int x = 8; x < 32; x += 8) {  // every luma edge changed on every line
            for (int y = 0; y < 32; y++)
                EXPECT_NE(Y.origin()[y * Y.stride + x], Y0.origin()[y * Y.stride + x]) << x << ", " << y;
        }
        for (int y = 0; y < 16; y++)
            for (int xc = 0; xc < 16; xc++) {
                const size_t i = size_t(y) * Y.stride + xc;
                // Chroma columns 4 and 12 match luma edges 8 and 24, which are off the chroma 8
                // grid; only the p0 and q0 samples at chroma column 8 may change.
                const bool at_edge = xc == 7 || xc == 8;  // the luma edge at x = 16
                EXPECT_EQ(Cb.origin()[i] != Cb0.origin()[i], at_edge) << "Cb " << xc << ", " << y;
                EXPECT_EQ(Cr.origin()[i] != Cr0.origin()[i], at_edge) << "Cr " << xc << ", " << y;
            }
    }
}

// qPL below 16 gives beta 0 (luma never filtered), below 18 tC 0 for chroma.
TEST(DeblockPicture, LowQpLeavesSamples) {
    struct row {
        int qp;
        bool luma_changes, chroma_changes;
    };
    // QP 15 gives qPL 15, beta 0 and a chroma tC index of 17, both zero; QP 16 gives beta 6 and tC
    // index 18, the first non-zero entry.
    const row rows[] = {{14, false, false}, {15, false, false}, {16, true, true}, {17, true, true}};
    for (int bd : bit_depths)
        for (const row& w : rows) {
            SCOPED_TRACE("qp " + std::to_string(w.qp) + " bd " + std::to_string(bd));
            const int u = 1 << (bd - 8);
            test_maps m(32, 32);
            // Intra with both edge bits, so every internal edge in both passes has bS 2.
            for (uint16_t& e : m.edge) e = EDGE_INTRA | EDGE_FILTER_LEFT | EDGE_FILTER_TOP;
            for (int8_t& q : m.qp) q = int8_t(w.qp);
            test_plane Y(32, 32), Cb(16, 16), Cr(16, 16);
            Cb.stride = Cr.stride = Y.stride;
            Cb.buf.assign(size_t(Y.stride) * 32, 0);
            Cr.buf.assign(size_t(Y.stride) * 32, 0);
            for (int y = 0; y < 32; y++)
                for (int x = 0; x < 32; x++) Y.origin()[y * Y.stride + x] = pixel((100 + 2 * ((x / 8 + y / 8) & 1)) * u);
            for (int y = 0; y < 16; y++)
                for (int x = 0; x < 16; x++) {
                    Cb.origin()[y * Y.stride + x] = pixel((100 + 8 * ((x / 8 + y / 8) & 1)) * u);
                    Cr.origin()[y * Y.stride + x] = pixel((90 + 8 * ((x / 8 + y / 8) & 1)) * u);
                }
            const test_plane Y0 = Y, Cb0 = Cb, Cr0 = Cr;
            const deblock_pic pic = describe(Y, Cb, Cr, m, 0, 0, bd, bd);
            deblock_picture(&pic);
            EXPECT_EQ(plane_diff(Y, Y0) != "", w.luma_changes);
            EXPECT_EQ(plane_diff(Cb, Cb0) != "", w.chroma_changes);
            EXPECT_EQ(plane_diff(Cr, Cr0) != "", w.chroma_changes);
        }
}

// ---------------------------------------------------------------------------
// deblock_frame on a frame of an encoder context

struct frame_fixture {
    // Each object is default-constructed and owned by the fixture, so the raw pointers the test
    // hands around stay valid for one row.
    std::unique_ptr<tolv_main_data> md{new tolv_main_data()};
    std::unique_ptr<tolv_enc_thread> thread{new tolv_enc_thread()};
    // Three reference frames, used only for their identity through the reference lists.
    std::unique_ptr<tolv_frame> frame{new tolv_frame()}, ref_frames[3];
};

TEST(DeblockFrame, UsesFramePlanesMapsAndSignalledOffsets) {
    struct row {
        const char* name;
        int beta_offset, tc_offset;  // parameter block values
        int beta_div2, tc_div2;      // what the picture parameter set carries
    };
    // Each row's halved values are the parameter offsets rounded down, e.g. 5 gives 2 and -3 gives
    // -2, which deblock_frame must reproduce to match the oracle.
    const row rows[] = {{"zero", 0, 0, 0, 0}, {"odd_positive", 3, 5, 1, 2}, {"odd_negative", -3, -5, -2, -3},
                        {"even", 6, -6, 3, -3}};
    // The same size as mixed_64x48 with a wider QP range, and offsets left at 0 because the rows
    // supply them.
    const picture_case c = {"frame_64x48", 64, 48, 30, 40, 26, 42, 0, 0, 0};
    for (int bd : bit_depths)
        for (const row& w : rows) {
            SCOPED_TRACE(std::string(w.name) + " bd " + std::to_string(bd));
            // Seeded by bit depth and offsets, so each row gets different maps and content.
            rng r(uint64_t(bd * 31 + w.beta_offset * 7 + w.tc_offset));
            frame_fixture fx;
            tolv_main_data* md = fx.md.get();
            tolv_enc_thread* t = fx.thread.get();
            tolv_frame* f = fx.frame.get();
            md->coded_width = c.w;
            md->coded_height = c.h;
            md->chroma_format = 1;
            md->beta_offset = int8_t(w.beta_offset);
            md->tc_offset = int8_t(w.tc_offset);
            // Luma and chroma depths are equal here; the oracle is called with the same value for
            // both.
            md->bit_depth[0] = md->bit_depth[1] = int8_t(bd);

            test_maps m(c.w, c.h);
            test_plane Y(c.w, c.h), Cb(c.w / 2, c.h / 2), Cr(c.w / 2, c.h / 2);
            Cb.stride = Cr.stride = Y.stride;
            Cb.buf.assign(size_t(Y.stride) * (Cb.h + 2 * Cb.margin), 0);
            Cr.buf.assign(size_t(Y.stride) * (Cr.h + 2 * Cr.margin), 0);
            make_picture(c, r, bd, bd, m, Y, Cb, Cr);

            // Reference set of three pictures; lists that reach them as
            // test_maps' reference ids describe.
            for (int i = 0; i < 3; i++) {
                fx.ref_frames[i].reset(new tolv_frame());
                f->refs[i] = fx.ref_frames[i].get();
            }
            f->nb_refs = 3;
            t->nb_lists = 2;
            t->nb_refs[0] = t->nb_refs[1] = 3;
            // List 0 names frames 0, 1, 2 and list 1 names 1, 0, 2, the same pictures test_maps'
            // id table gives each ref index, so the oracle's strengths hold for the frame.
            t->ref_list[0][0].frame = f->refs[0];
            t->ref_list[0][1].frame = f->refs[1];
            t->ref_list[0][2].frame = f->refs[2];
            t->ref_list[1][0].frame = f->refs[1];
            t->ref_list[1][1].frame = f->refs[0];
            t->ref_list[1][2].frame = f->refs[2];
            // The map deblock_frame works with starts filled with a byte value that is not 0, so
            // matching the oracle depends on deblock_frame filling the entries it uses.
            memset(t->deblock_ref_id_map, 0xEE, sizeof t->deblock_ref_id_map);

            t->md = md;
            t->frame = f;
            // The thread carries the one stride used for luma and both chroma planes, matching the
            // planes' shared Y stride.
            t->stride = Y.stride;
            f->rec_planes[0] = Y.origin();
            f->rec_chroma[0] = Cb.origin();
            f->rec_chroma[1] = Cr.origin();
            // The frame's maps point at the test's arrays, so deblock_frame and the oracle read
            // the same edge, flag, QP, ref and vector data.
            f->edge_map = m.edge.data();
            f->block_flags = m.flags.data();
            f->qp_map = m.qp.data();
            f->ref_idx_map = m.ref.data();
            f->mv_map = m.mv.data();

            // The oracle takes the halved offsets from the row, while deblock_frame reads the
            // signalled ones from md.
            test_plane Yw = Y, Cbw = Cb, Crw = Cr;
            ref_deblock_picture(Yw, Cbw, Crw, m, w.beta_div2, w.tc_div2, bd, bd);
            deblock_frame(t);
            EXPECT_EQ(plane_diff(Y, Yw), "");
            EXPECT_EQ(plane_diff(Cb, Cbw), "");
            EXPECT_EQ(plane_diff(Cr, Crw), "");
        }
}

}  // namespace
}  // namespace TOLV_NS

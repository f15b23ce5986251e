// Motion data and candidate lists: the POC scale table, the collocated choice
// and cache, and the merge and AMVP lists against a plain transcription of
// H.265 8.5.3.2 over random neighbourhoods.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bitdepth.h"
#include "enc.h"
#include "enc_geom.h"
#include "inter.h"
#include "pixel.h"

namespace TOLV_NS {
namespace {

// ---------------------------------------------------------------------------
// Reference derivation, H.265 8.5.3.2, from plain inputs.

using vec = std::array<int, 2>;

// Motion of one PU in the spec's terms. operator== compares all six fields, so two motions match
// only if unused lists hold ri -1 and a zero vector on both sides.
struct mot {
    bool pf[2];   // predFlagL0, predFlagL1
    int ri[2];    // refIdxL0, refIdxL1 (-1 when the flag is 0)
    vec mv[2];    // zero when the flag is 0
};

bool operator==(const mot& a, const mot& b) {
    return a.pf[0] == b.pf[0] && a.pf[1] == b.pf[1] && a.ri[0] == b.ri[0] && a.ri[1] == b.ri[1] &&
           a.mv[0] == b.mv[0] && a.mv[1] == b.mv[1];
}

int clip3(int lo, int hi, int v) { return v < lo ? lo : v > hi ? hi : v; }
int sign(int v) { return v > 0 ? 1 : v < 0 ? -1 : 0; }

// 8.5.3.2.8 scaling: td from the candidate's POC distance, tb from the target's.
vec scale_ref(vec mv, int poc_d_cand, int poc_d_target) {
    // td is never zero here: rand_list and rand_world never give a reference the POC of the
    // picture that uses it, so every distance passed in is non-zero.
    const int td = clip3(-128, 127, poc_d_cand), tb = clip3(-128, 127, poc_d_target);
    // Division truncates toward zero. For example, td = 3 gives 16385 / 3 = 5461, and td = -3
    // gives -5461.
    const int tx = (16384 + (std::abs(td) >> 1)) / td;
    // Equal distances do not always give 256. With td = tb = 72, tx is 228 and (72 * 228 + 32) >>
    // 6 = 257, so callers skip the scaling when the distances match.
    const int dsf = clip3(-4096, 4095, (tb * tx + 32) >> 6);
    vec r;
    // The magnitude is rounded and the sign is put back, so the result is symmetric. For example,
    // dsf 128 turns mv 3 into (384 + 127) >> 8 = 1 and mv -3 into -1. The result is then clipped
    // to the int16 range.
    for (int i = 0; i < 2; i++)
        r[i] = clip3(-32768, 32767, sign(dsf * mv[i]) * ((std::abs(dsf * mv[i]) + 127) >> 8));
    return r;
}

enum { P2Nx2N, P2NxN, PNx2N, PNxN, P2NxnU, P2NxnD, PnLx2N, PnRx2N };

// Table 7-10 rectangles: x, y, w, h of PU pu of a CB of size s.
std::array<int, 4> pu_rect(int part, int pu, int s) {
    // For s = 16, q is 4. P2NxnU PU 1 is then {0, 4, 16, 12}, and PnRx2N PU 0 is {0, 0, 12, 16}.
    const int q = s / 4, hf = s / 2;
    switch (part) {
    case P2NxN: return {0, pu * hf, s, hf};
    case PNx2N: return {pu * hf, 0, hf, s};
    case P2NxnU: return pu ? std::array<int, 4>{0, q, s, 3 * q} : std::array<int, 4>{0, 0, s, q};
    case P2NxnD: return pu ? std::array<int, 4>{0, 3 * q, s, q} : std::array<int, 4>{0, 0, s, 3 * q};
    case PnLx2N: return pu ? std::array<int, 4>{q, 0, 3 * q, s} : std::array<int, 4>{0, 0, q, s};
    case PnRx2N: return pu ? std::array<int, 4>{3 * q, 0, q, s} : std::array<int, 4>{0, 0, 3 * q, s};
    default: return {0, 0, s, s};
    }
}

// One random situation: slice, pictures, block, neighbourhood, collocated motion.
struct world {
    // b gives a slice with two reference lists, and tmvp enables temporal candidates.
    bool b, tmvp;
    int ctb_log2, W, H, ctb_x, ctb_y;   // picture size and CTB origin, luma samples
    int cb_x, cb_y, cb_log2, part, pu;  // CB in picture coordinates
    // pml is used as the shift of the merge estimation region; max_merge is drawn from 1 to 5.
    int pml, max_merge;
    int cur_poc;
    int nref[2];
    // POCs are distinct within a list and never equal cur_poc. List 1 may repeat POCs from list 0.
    int ref_poc[2][16];
    bool col_from_l0;                   // collocated_from_l0_flag; collocated_ref_idx 0
    int col_nref[2];
    // These are the POCs of the collocated picture's own references. They are never equal to its
    // own POC or to cur_poc.
    int col_ref_poc[2][16];
    // Spatial neighbourhood, 8x8 cells around the CTB (cell (r, c) covers the 8x8
    // block at column c - 1, row r - 1 of the CTB), each with two PUs; every 4x4
    // block names its PU. decoded: available as 6.4.1 would say.
    bool decoded[10][10], intra[10][10];
    // Each cell holds two PU motions; pu4 chooses which one a given 4x4 block belongs to.
    mot cell_mot[10][10][2];
    // This covers 4x4 columns and rows -2 to 17 relative to the CTB origin, two per cell.
    int pu4[20][20];                    // [y4 + 2][x4 + 2]
    mot cur_pu0;                        // PU 0 of the current CB
    // Collocated picture motion, one per 16x16 area from the CTB origin: [row][col].
    bool col_has[5][5];
    // There are four rows inside the CTB, plus a fifth column to the right, because the
    // bottom-right candidate may fall in the next CTB of the same row.
    mot col_mot[5][5];

    // The collocated picture is entry 0 of list 0 when col_from_l0 is set, and entry 0 of list 1
    // otherwise.
    int col_poc() const { return ref_poc[col_from_l0 ? 0 : 1][0]; }
};

// Transcribes the spec derivation, reading only the world, so it shares no code with the encoder
// path it is compared against.
struct reference {
    const world& w;

    // 6.4.2 availability and the motion of the PU covering (x, y).
    bool spatial(int x, int y, mot* m) const {
        // Inside the current CB only PU 0 is coded. Such positions arise only for PU 1, e.g. B1 of
        // the lower 2NxN PU, which merge reads and then discards.
        const int s = 1 << w.cb_log2;
        if (x >= w.cb_x && x < w.cb_x + s && y >= w.cb_y && y < w.cb_y + s) {
            EXPECT_EQ(w.pu, 1);  // only the second PU looks into its own CB
            *m = w.cur_pu0;
            return true;
        }
        // Right shift of a negative value rounds down here. So x = ctb_x - 1 gives x4 = -1 and c =
        // 0, the cell column left of the CTB.
        const int x4 = (x - w.ctb_x) >> 2, y4 = (y - w.ctb_y) >> 2;
        const int r = (y4 >> 1) + 1, c = (x4 >> 1) + 1;
        // Cells that are not yet coded, lie outside the picture, or are intra count as
        // unavailable.
        if (!w.decoded[r][c] || w.intra[r][c]) return false;
        *m = w.cell_mot[r][c][w.pu4[y4 + 2][x4 + 2]];
        return true;
    }

    // 8.5.3.2.9 for the colPb covering (x, y), already rounded to the 16x16 grid.
    bool col_motion(int x, int y, int ref_idx, int X, vec* out) const {
        // The position is already on the 16 grid. r stays inside the CTB rows because temporal
        // keeps the bottom-right point in the same CTB row, while c may equal the CTB width / 16.
        const int r = (y - w.ctb_y) >> 4, c = (x - w.ctb_x) >> 4;
        EXPECT_TRUE(r >= 0 && r < (1 << w.ctb_log2) / 16 && c >= 0 && c <= (1 << w.ctb_log2) / 16);
        if (!w.col_has[r][c]) return false;
        const mot& m = w.col_mot[r][c];
        // NoBackwardPredFlag: it is cleared by any reference in the lists in use whose POC is
        // above the current one. For P only list 0 is checked.
        bool no_backward = true;
        for (int l = 0; l < (w.b ? 2 : 1); l++)
            for (int i = 0; i < w.nref[l]; i++)
                if (w.ref_poc[l][i] - w.cur_poc > 0) no_backward = false;
        int list;
        // A one-list colPb uses that list. A bi colPb uses the target list X when there is no
        // backward reference, and otherwise the list opposite to collocated_from_l0.
        if (!m.pf[0]) list = 1;
        else if (!m.pf[1]) list = 0;
        else if (no_backward) list = X;
        else list = w.col_from_l0 ? 1 : 0;
        const vec mv_col = m.mv[list];
        // col_diff uses the collocated picture's own reference list, while cur_diff uses the
        // current list X.
        const int col_diff = w.col_poc() - w.col_ref_poc[list][m.ri[list]];
        const int cur_diff = w.cur_poc - w.ref_poc[X][ref_idx];
        *out = col_diff == cur_diff ? mv_col : scale_ref(mv_col, col_diff, cur_diff);
        return true;
    }

    // 8.5.3.2.8 temporal luma motion vector prediction.
    bool temporal(int xp, int yp, int pw, int ph, int ref_idx, int X, vec* out) const {
        if (!w.tmvp) return false;
        const int xbr = xp + pw, ybr = yp + ph;
        // The bottom-right point is used only if it stays in the current CTB row and inside the
        // picture. For example, with ctb_log2 5, yp 16 and ph 16, ybr is 32, so 16 >> 5 = 0 and 32
        // >> 5 = 1 differ, and the centre is used instead.
        if ((yp >> w.ctb_log2) == (ybr >> w.ctb_log2) && ybr < w.H && xbr < w.W &&
            col_motion((xbr >> 4) << 4, (ybr >> 4) << 4, ref_idx, X, out))
            return true;
        // The centre is also the fallback when the bottom-right block exists but has no stored
        // motion.
        const int xc = xp + (pw >> 1), yc = yp + (ph >> 1);
        return col_motion((xc >> 4) << 4, (yc >> 4) << 4, ref_idx, X, out);
    }

    static bool same(const mot& a, const mot& b) { return a == b; }

    // 8.5.3.2.2 - 8.5.3.2.5: the first max_merge merge candidates.
    std::vector<mot> merge() const {
        const int ncb = 1 << w.cb_log2;
        const auto rc = pu_rect(w.part, w.pu, ncb);
        int xp = w.cb_x + rc[0], yp = w.cb_y + rc[1], pw = rc[2], ph = rc[3], part_idx = w.pu;
        const int orig_w = pw, orig_h = ph;
        // When pml > 2 and the CB is 8x8, every PU shares the 2Nx2N list with part index 0. orig_w
        // and orig_h keep the real PU size for the 8x4 rule below.
        if (w.pml > 2 && ncb == 8) {
            xp = w.cb_x, yp = w.cb_y, pw = ph = ncb;
            part_idx = 0;
        }
        const int L = w.pml;
        // A neighbour in the same merge estimation region is unavailable. For example, with L = 4,
        // xp 16 and x 15 give 1 and 0, so the neighbour is allowed.
        auto region = [&](int xn, int yn) { return (xp >> L) == (xn >> L) && (yp >> L) == (yn >> L); };

        mot a1, b1, b0, a0, b2;
        bool av_a1 = spatial(xp - 1, yp + ph - 1, &a1);
        // A1 of the second PU of a vertical split lies in PU 0. Taking it would rebuild the 2Nx2N
        // motion, so it is dropped; B1 is dropped for horizontal splits in the same way.
        if (region(xp - 1, yp + ph - 1) ||
            ((w.part == PNx2N || w.part == PnLx2N || w.part == PnRx2N) && part_idx == 1))
            av_a1 = false;
        const bool f_a1 = av_a1;
        bool av_b1 = spatial(xp + pw - 1, yp - 1, &b1);
        if (region(xp + pw - 1, yp - 1) ||
            ((w.part == P2NxN || w.part == P2NxnU || w.part == P2NxnD) && part_idx == 1))
            av_b1 = false;
        // Pruning compares only the spec's pairs. It tests the other neighbour's availability
        // av_*, not whether that neighbour was added to the list.
        const bool f_b1 = av_b1 && !(av_a1 && same(a1, b1));
        bool av_b0 = spatial(xp + pw, yp - 1, &b0);
        if (region(xp + pw, yp - 1)) av_b0 = false;
        const bool f_b0 = av_b0 && !(av_b1 && same(b1, b0));
        bool av_a0 = spatial(xp - 1, yp + ph, &a0);
        if (region(xp - 1, yp + ph)) av_a0 = false;
        const bool f_a0 = av_a0 && !(av_a1 && same(a1, a0));
        bool av_b2 = spatial(xp - 1, yp - 1, &b2);
        if (region(xp - 1, yp - 1)) av_b2 = false;
        // B2 is tried only while fewer than four of A1, B1, B0 and A0 were added; the bool sum
        // counts them.
        const bool f_b2 = av_b2 && !(av_a1 && same(a1, b2)) && !(av_b1 && same(b1, b2)) &&
                          f_a0 + f_a1 + f_b0 + f_b1 != 4;

        vec c0{}, c1{};
        // Temporal merge always targets reference index 0 in each list, and list 1 only in B
        // slices. Unused lists get ri -1 and a zero vector so that operator== can match them.
        const bool fl0 = temporal(xp, yp, pw, ph, 0, 0, &c0);
        const bool fl1 = w.b && temporal(xp, yp, pw, ph, 0, 1, &c1);
        mot col{{fl0, fl1}, {fl0 ? 0 : -1, fl1 ? 0 : -1}, {fl0 ? c0 : vec{}, fl1 ? c1 : vec{}}};

        std::vector<mot> list;
        if (f_a1) list.push_back(a1);
        if (f_b1) list.push_back(b1);
        if (f_b0) list.push_back(b0);
        if (f_a0) list.push_back(a0);
        if (f_b2) list.push_back(b2);
        if (fl0 || fl1) list.push_back(col);

        // 8.5.3.2.4
        const int orig = int(list.size());
        // Combined candidates are built only for B, with at least two originals and room left in
        // the list.
        if (w.b && orig > 1 && orig < w.max_merge) {
            // Each pair of entries gives the L0 source and the L1 source for one combination
            // index.
            static const int l0i[12] = {0, 1, 0, 2, 1, 2, 0, 3, 1, 3, 2, 3};
            static const int l1i[12] = {1, 0, 2, 0, 2, 1, 3, 0, 3, 1, 3, 2};
            for (int comb = 0;;) {
                const mot l0 = list[l0i[comb]], l1 = list[l1i[comb]];
                // Same picture means same POC, so the same picture reached through different
                // indices in the two lists still counts as a duplicate.
                if (l0.pf[0] && l1.pf[1] &&
                    (w.ref_poc[0][l0.ri[0]] != w.ref_poc[1][l1.ri[1]] || l0.mv[0] != l1.mv[1]))
                    list.push_back(mot{{true, true}, {l0.ri[0], l1.ri[1]}, {l0.mv[0], l1.mv[1]}});
                comb++;
                // The loop stops after all orig * (orig - 1) ordered pairs or when the list is
                // full. For example, orig = 3 tries six pairs, which use indices 0 to 2 only.
                if (comb == orig * (orig - 1) || int(list.size()) == w.max_merge) break;
            }
        }
        // 8.5.3.2.5
        const int num_ref = w.b ? std::min(w.nref[0], w.nref[1]) : w.nref[0];
        for (int zero = 0; int(list.size()) < w.max_merge; zero++) {
            const int r = zero < num_ref ? zero : 0;
            list.push_back(w.b ? mot{{true, true}, {r, r}, {}} : mot{{true, false}, {r, -1}, {}});
        }
        // Four spatial candidates plus the temporal one can exceed max_merge (which may be 1), so
        // the list is cut.
        list.resize(size_t(w.max_merge));
        // 8.5.3.2.2: no bi-prediction for 8x4 and 4x8
        for (mot& m : list)
            if (m.pf[0] && m.pf[1] && orig_w + orig_h == 12) {
                m.pf[1] = false;
                m.ri[1] = -1;
                m.mv[1] = vec{};
            }
        return list;
    }

    // 8.5.3.2.6 - 8.5.3.2.7: the two predictors of list X, reference ref_idx.
    std::array<vec, 2> amvp(int X, int ref_idx) const {
        const int Y = 1 - X;
        const auto rc = pu_rect(w.part, w.pu, 1 << w.cb_log2);
        const int xp = w.cb_x + rc[0], yp = w.cb_y + rc[1], pw = rc[2], ph = rc[3];
        // References are matched by POC, so equal pictures under different indices count as the
        // same target.
        const int target = w.ref_poc[X][ref_idx];
        auto poc = [&](int list, int idx) { return w.ref_poc[list][idx]; };

        // A0 is scanned before A1.
        const int pa[2][2] = {{xp - 1, yp + ph}, {xp - 1, yp + ph - 1}};  // A0, A1
        mot ma[2];
        bool ava[2];
        for (int k = 0; k < 2; k++) ava[k] = spatial(pa[k][0], pa[k][1], &ma[k]);
        // isScaledFlag depends only on A0 or A1 being available, whatever motion they hold.
        const bool is_scaled = ava[0] || ava[1];
        bool fa = false;
        vec mva{};
        // The first pass takes the first A with a vector to the target picture, checking list X
        // and then list Y, with no scaling.
        for (int k = 0; k < 2; k++) {
            if (!ava[k] || fa) continue;
            if (ma[k].pf[X] && poc(X, ma[k].ri[X]) == target) mva = ma[k].mv[X], fa = true;
            else if (ma[k].pf[Y] && poc(Y, ma[k].ri[Y]) == target) mva = ma[k].mv[Y], fa = true;
        }
        // If that pass finds nothing, the second pass takes the first available A with any motion,
        // and scales it when its picture differs from the target.
        for (int k = 0; k < 2 && !fa; k++) {
            if (!ava[k]) continue;
            int ref_poc = 0;
            if (ma[k].pf[X]) mva = ma[k].mv[X], ref_poc = poc(X, ma[k].ri[X]), fa = true;
            else if (ma[k].pf[Y]) mva = ma[k].mv[Y], ref_poc = poc(Y, ma[k].ri[Y]), fa = true;
            if (fa && ref_poc != target) mva = scale_ref(mva, w.cur_poc - ref_poc, w.cur_poc - target);
        }

        // B0, B1 and B2 are scanned in that order, first without scaling.
        const int pb[3][2] = {{xp + pw, yp - 1}, {xp + pw - 1, yp - 1}, {xp - 1, yp - 1}};  // B0 B1 B2
        mot mb[3];
        bool avb[3];
        for (int k = 0; k < 3; k++) avb[k] = spatial(pb[k][0], pb[k][1], &mb[k]);
        bool fb = false;
        vec mvb{};
        for (int k = 0; k < 3; k++) {
            if (!avb[k] || fb) continue;
            if (mb[k].pf[X] && poc(X, mb[k].ri[X]) == target) mvb = mb[k].mv[X], fb = true;
            else if (mb[k].pf[Y] && poc(Y, mb[k].ri[Y]) == target) mvb = mb[k].mv[Y], fb = true;
        }
        // When no A position was available, an unscaled B predictor also becomes the A predictor.
        if (!is_scaled && fb) mva = mvb, fa = true;
        // B is searched again with scaling only when no A position was available. When A exists, B
        // is never scaled.
        if (!is_scaled) {
            fb = false;
            for (int k = 0; k < 3 && !fb; k++) {
                if (!avb[k]) continue;
                int ref_poc = 0;
                if (mb[k].pf[X]) mvb = mb[k].mv[X], ref_poc = poc(X, mb[k].ri[X]), fb = true;
                else if (mb[k].pf[Y]) mvb = mb[k].mv[Y], ref_poc = poc(Y, mb[k].ri[Y]), fb = true;
                if (fb && ref_poc != target)
                    mvb = scale_ref(mvb, w.cur_poc - ref_poc, w.cur_poc - target);
            }
        }

        vec mvc{};
        bool fc = false;
        // The temporal predictor is needed only when there are fewer than two distinct spatial
        // predictors. It uses the given list and reference index.
        if (!(fa && fb && mva != mvb)) fc = temporal(xp, yp, pw, ph, ref_idx, X, &mvc);
        std::vector<vec> list;
        if (fa) list.push_back(mva);
        if (fb) list.push_back(mvb);
        // An A and B pair with equal vectors counts once. The list is then padded with zero
        // vectors to two entries.
        if (fa && fb && mva == mvb) list.pop_back();
        if (fc) list.push_back(mvc);
        list.resize(2, vec{});
        return {list[0], list[1]};
    }
};

// ---------------------------------------------------------------------------
// The encoder's context for a world.

enum { CUR_NODE = 100, CUR_Z = 1000 };

// Builds the encoder thread state from one world: the neighbour CB nodes, the neighbour map, the
// collocated cache and the frames keyed by POC.
struct bench {
    std::unique_ptr<tolv_main_data> md{new tolv_main_data()};
    std::unique_ptr<tolv_enc_thread> t{new tolv_enc_thread()};
    std::map<int, std::unique_ptr<tolv_frame>> frames;  // by order

    // Frames are created on first use, so a POC that appears in both lists, or as the collocated
    // picture, maps to one frame object.
    tolv_frame* frame(int order) {
        auto& f = frames[order];
        if (!f) {
            f.reset(new tolv_frame());
            f->order = order;
        }
        return f.get();
    }

    void setup(const world& w, std::mt19937& rng) {
        frames.clear();
        tolv_enc_thread* th = t.get();
        // The memset also clears the sentinel node, so its two fields are set afterwards.
        memset(static_cast<void*>(th->cb), 0, sizeof th->cb);
        th->cb[CB_SENTINEL].z_idx = 127;
        th->cb[CB_SENTINEL].log2_size = 6;
        md->ctb_size = int8_t(1 << w.ctb_log2);
        md->coded_width = w.W;
        md->coded_height = w.H;
        md->nb_merge = uint8_t(w.max_merge);
        md->pml = uint8_t(w.pml);
        // ENC_TMV is the only flag that is set, and it follows tmvp. Both tool flag slots get the
        // same value.
        md->flags = w.tmvp ? uint32_t(ENC_TMV) : 0u;
        th->md = md.get();
        th->tool_flags[0] = th->tool_flags[1] = md->flags;
        th->ctb_px = w.ctb_x;
        th->ctb_py = w.ctb_y;

        // Collocated from list 1 only through an HM GOP (entry POC 2, deltas -1
        // and +2: the QP offsets of entries 1 and 4 decide).
        md->hm_gop_mode = w.b;
        // Entries have POCs 1 to 4, and the offsets of entries 0 and 3 decide the HM choice. When
        // col_from_l0 is false the right offset is larger, which the CollocatedChoice rows show
        // selects list 1 (0x10). When it is true the right offset is smaller, and list 0 is kept.
        md->nb_hm_gop = 4;
        for (int i = 0; i < 4; i++) md->hm_gop[i] = tolv_hm_gop_entry{};
        for (int i = 0; i < 4; i++) md->hm_gop[i].poc = i + 1;
        md->hm_gop[0].qp_offset = w.col_from_l0 ? 2 : 1;
        md->hm_gop[3].qp_offset = w.col_from_l0 ? 1 : 2;
        tolv_hm_gop_entry* g = &md->hm_gop[1];
        g->kind = 2;
        g->nb_refs = 2;
        g->ref_deltas[0] = -1;
        g->ref_deltas[1] = 2;

        // The current frame points at entry 1 (POC 2), whose deltas reach entries 0 and 3.
        tolv_frame* cur = frame(w.cur_poc);
        cur->coded_kind = cur->kind = uint8_t(w.b ? 2 : 1);
        cur->hm_entry = g;
        th->frame = cur;
        th->nb_lists = int8_t(w.b ? 2 : 1);
        for (int l = 0; l < 2; l++) {
            th->nb_refs[l] = int8_t(w.nref[l]);
            for (int i = 0; i < 16; i++) {
                th->ref_list[l][i] = tolv_ref_entry{};
                // Entries beyond nref stay default and hold no frame.
                if (i < w.nref[l]) th->ref_list[l][i].frame = frame(w.ref_poc[l][i]);
            }
        }
        // col_poc is an entry of a reference list, so frame() returns that same reference frame.
        // Its own lists are filled here for the scale set-up.
        tolv_frame* col = frame(w.col_poc());
        for (int l = 0; l < 2; l++) {
            col->nb_list_refs[l] = int8_t(w.col_nref[l]);
            for (int i = 0; i < 16; i++) col->list_orders[l][i] = i < w.col_nref[l] ? w.col_ref_poc[l][i] : -1;
        }
        inter_setup_poc_scales(th);
        // Bit 0x10 of col_sel must mean list 1 exactly when TMV is on and the picture is not taken
        // from list 0. A failure here is fatal and ends the loop in the caller.
        ASSERT_EQ((th->col_sel & 0x10) != 0, w.tmvp && !w.col_from_l0);

        // Unused lists carry garbage vectors, which nothing may read.
        auto garbage = [&] { return tolv_mv{int16_t(rng()), int16_t(rng())}; };
        // The cells filled here match the bounds that reference::col_motion checks. Every other
        // cell gets ref_idx -1 in both lists.
        const int n16 = (1 << w.ctb_log2) / 16;
        for (int r = 0; r < 5; r++)
            for (int c = 0; c < 5; c++) {
                tolv_col_cell* cell = &th->col_cache.cell[r * 5 + c];
                const bool filled = r < n16 && c <= n16 && w.col_has[r][c];
                for (int l = 0; l < 2; l++) {
                    const bool used = filled && w.col_mot[r][c].pf[l];
                    cell->ref_idx[l] = int8_t(used ? w.col_mot[r][c].ri[l] : -1);
                    cell->mv[l] = used ? tolv_mv{int16_t(w.col_mot[r][c].mv[l][0]),
                                                 int16_t(w.col_mot[r][c].mv[l][1])}
                                       : garbage();
                }
            }

        // Writes one PU. An unused list gets -1 and a random vector, so any read of it would show
        // up as a mismatch.
        auto put = [&](tolv_cb* nd, int pu, const mot& m) {
            for (int l = 0; l < 2; l++) {
                nd->ref_idx[pu][l] = int8_t(m.pf[l] ? m.ri[l] : -1);
                nd->mv[pu][l] = m.pf[l] ? tolv_mv{int16_t(m.mv[l][0]), int16_t(m.mv[l][1])} : garbage();
            }
        };
        // By default each cell uses node r * 10 + c, which stays below CUR_NODE.
        int cell_node[10][10];
        for (int r = 0; r < 10; r++)
            for (int c = 0; c < 10; c++) {
                const int n = r * 10 + c;
                tolv_cb* nd = &th->cb[n];
                for (int p = 0; p < 2; p++) put(nd, p, w.cell_mot[r][c][p]);
                cell_node[r][c] = n;
                if (w.decoded[r][c]) {
                    nd->flags = uint8_t(CB_PRESENT | (w.intra[r][c] ? CB_INTRA : 0));
                    // A decoded cell gets an order index below CUR_Z, or -1 in about a third of
                    // cases.
                    nd->z_idx = rng() % 3 ? int32_t(rng() % CUR_Z) : -1;
                } else {
                    // not yet coded, outside the picture or the sentinel
                    switch (rng() % 3) {
                    case 0: cell_node[r][c] = CB_SENTINEL; break;
                    case 1: nd->flags = 0; nd->z_idx = int32_t(rng() % CUR_Z); break;
                    default:
                        nd->flags = uint8_t(CB_PRESENT | (rng() % 4 ? 0 : CB_INTRA));
                        nd->z_idx = int32_t(CUR_Z + 1 + rng() % 100);
                    }
                }
            }
        for (int y4 = -2; y4 < 18; y4++)
            for (int x4 = -2; x4 < 18; x4++) {
                // This uses the same cell and PU mapping as reference::spatial, for every 4x4
                // position from -2 to 17.
                const int r = (y4 >> 1) + 1, c = (x4 >> 1) + 1;
                enc_nbr_map_set(&th->nb_map[1][1], x4, y4, cell_node[r][c], w.pu4[y4 + 2][x4 + 2]);
            }

        tolv_cb* cb = &th->cb[CUR_NODE];
        cb->log2_size = int8_t(w.cb_log2);
        // The position is stored relative to the CTB origin.
        cb->x = int8_t(w.cb_x - w.ctb_x);
        cb->y = int8_t(w.cb_y - w.ctb_y);
        cb->part_mode = int8_t(w.part);
        cb->z_idx = CUR_Z;
        cb->flags = CB_PRESENT;
        put(cb, 0, w.cur_pu0);
        // PU 1 gets a fixed L0 motion that reference::spatial never returns.
        put(cb, 1, mot{{true, false}, {0, -1}, {vec{11, 11}, vec{}}});
        // Called once the CB's size, position, partition, order index and motion are in place.
        enc_mark_cb_parts(th, cb);
    }
};

int rand_delta(std::mt19937& rng, bool future) {
    int d;
    // The three ranges are 1 to 8, 64 to 80 and 100 to 349. The last range exceeds 127 so the
    // distance clip is reached. At 72, td = tb gives a factor of 257.
    switch (rng() % 3) {
    case 0: d = 1 + int(rng() % 8); break;
    case 1: d = 64 + int(rng() % 17); break;  // around 72, where td = tb scaling drifts
    default: d = 100 + int(rng() % 250); break;
    }
    return future ? -d : d;  // current - reference
}

int rand_comp(std::mt19937& rng) {
    // Three times in four the component is small, from -16 to 16.
    if (rng() % 4) return int(rng() % 33) - 16;
    // Otherwise the magnitude is 16000 to 32767, so scaled vectors can hit the int16 clip.
    const int v = 16000 + int(rng() % 16768);
    return rng() % 2 ? v : -v;
}

mot rand_mot(std::mt19937& rng, bool b, const int nref[2]) {
    mot m{};
    // P slices draw only L0 motion.
    const int kind = b ? int(rng() % 3) : 0;  // 0 L0, 1 L1, 2 bi
    m.pf[0] = kind != 1;
    m.pf[1] = kind != 0;
    for (int l = 0; l < 2; l++) {
        m.ri[l] = m.pf[l] ? int(rng() % unsigned(nref[l])) : -1;
        if (m.pf[l]) m.mv[l] = vec{rand_comp(rng), rand_comp(rng)};
    }
    return m;
}

// Distinct POCs for one list; with share, list-1 entries may repeat list-0 pictures.
void rand_list(std::mt19937& rng, int cur, int n, bool future_bias, const int* share, int nshare,
               int* out) {
    // Draws repeat until n values are distinct and none equals cur.
    for (int i = 0; i < n;) {
        int p;
        // One draw in three reuses a list-0 POC, so the same picture can sit under different
        // indices in the two lists.
        if (share && nshare && rng() % 3 == 0) p = share[rng() % unsigned(nshare)];
        else p = cur - rand_delta(rng, future_bias ? rng() % 4 != 0 : rng() % 4 == 0);
        bool dup = p == cur;
        for (int j = 0; j < i; j++) dup |= out[j] == p;
        if (!dup) out[i++] = p;
    }
}

world rand_world(std::mt19937& rng) {
    world w{};
    w.b = rng() % 2;
    w.tmvp = rng() % 4 != 0;
    // CTB sizes are 16, 32 or 64.
    w.ctb_log2 = 4 + int(rng() % 3);
    const int S = 1 << w.ctb_log2;
    // For S = 16 this gives 8 * (3 + k) with k from 0 to 3, so 24 to 48. The picture is always
    // wider and taller than one CTB and a multiple of 8.
    w.W = 8 * (S / 8 + 1 + int(rng() % unsigned(S / 4)));
    w.H = 8 * (S / 8 + 1 + int(rng() % unsigned(S / 4)));
    // The draw repeats until the CB fits inside the picture, since the last CTB row and column may
    // be partial.
    for (;;) {
        w.ctb_x = S * int(rng() % unsigned((w.W + S - 1) / S));
        w.ctb_y = S * int(rng() % unsigned((w.H + S - 1) / S));
        // CB sizes run from 8 up to half the CTB size.
        w.cb_log2 = 3 + int(rng() % unsigned(w.ctb_log2 - 2));
        const int s = 1 << w.cb_log2;
        w.cb_x = w.ctb_x + s * int(rng() % unsigned(S / s));
        w.cb_y = w.ctb_y + s * int(rng() % unsigned(S / s));
        if (w.cb_x + s <= w.W && w.cb_y + s <= w.H) break;
    }
    static const int modes8[3] = {P2Nx2N, P2NxN, PNx2N};
    static const int modes[7] = {P2Nx2N, P2NxN, PNx2N, P2NxnU, P2NxnD, PnLx2N, PnRx2N};
    // An 8x8 CB draws no asymmetric partitions.
    w.part = w.cb_log2 == 3 ? modes8[rng() % 3] : modes[rng() % 7];
    w.pu = w.part == P2Nx2N ? 0 : int(rng() % 2);
    // pml runs from 2 up to ctb_log2.
    w.pml = 2 + int(rng() % unsigned(w.ctb_log2 - 1));
    w.max_merge = 1 + int(rng() % 5);

    w.cur_poc = 1000 + int(rng() % 100);
    w.nref[0] = 1 + int(rng() % 4);
    w.nref[1] = w.b ? 1 + int(rng() % 4) : 0;
    rand_list(rng, w.cur_poc, w.nref[0], false, nullptr, 0, w.ref_poc[0]);
    rand_list(rng, w.cur_poc, w.nref[1], true, w.ref_poc[0], w.nref[0], w.ref_poc[1]);
    // A P slice always takes the collocated picture from list 0.
    w.col_from_l0 = !w.b || rng() % 2;
    const int colp = w.col_poc();
    w.col_nref[0] = 1 + int(rng() % 4);
    // List 0 of the collocated picture has at least one entry, while list 1 may be empty.
    w.col_nref[1] = int(rng() % 5);
    for (int l = 0; l < 2; l++)
        for (int i = 0; i < w.col_nref[l];) {
            const int p = colp - rand_delta(rng, rng() % 3 == 0);
            // Excluding colp and cur_poc keeps every collocated distance non-zero.
            bool dup = p == colp || p == w.cur_poc;
            for (int j = 0; j < i; j++) dup |= w.col_ref_poc[l][j] == p;
            if (!dup) w.col_ref_poc[l][i++] = p;
        }

    // A few motions shared between neighbours, so that pruning has work.
    mot palette[3];
    for (mot& m : palette) m = rand_mot(rng, w.b, w.nref);
    // Three draws in five reuse a palette motion.
    auto pick = [&] { return rng() % 5 < 3 ? palette[rng() % 3] : rand_mot(rng, w.b, w.nref); };
    // One world in ten has no decoded neighbours at all.
    const bool empty = rng() % 10 == 0;
    const int decoded_pct = 40 + int(rng() % 50);
    for (int r = 0; r < 10; r++)
        for (int c = 0; c < 10; c++) {
            const int x = w.ctb_x + 8 * (c - 1), y = w.ctb_y + 8 * (r - 1);
            const bool inside = x >= 0 && y >= 0 && x < w.W && y < w.H;
            // Cells outside the picture are never decoded. Intra is drawn for every cell but
            // matters only for decoded ones.
            w.decoded[r][c] = !empty && inside && int(rng() % 100) < decoded_pct;
            w.intra[r][c] = rng() % 6 == 0;
            for (int p = 0; p < 2; p++) w.cell_mot[r][c][p] = pick();
        }
    for (auto& row : w.pu4)
        for (int& p : row) p = int(rng() % 2);
    w.cur_pu0 = pick();

    int col_kinds = 0;  // lists the collocated picture has
    if (w.col_nref[0]) col_kinds |= 1;
    if (w.col_nref[1]) col_kinds |= 2;
    for (int r = 0; r < 5; r++)
        for (int c = 0; c < 5; c++) {
            w.col_has[r][c] = rng() % 4 != 0;
            mot& m = w.col_mot[r][c];
            m = mot{};
            // At least one list flag is set. The loop always ends because col_nref[0] is at least
            // 1.
            do {
                m.pf[0] = col_kinds & 1 && rng() % 2;
                m.pf[1] = col_kinds & 2 && rng() % 2;
            } while (!m.pf[0] && !m.pf[1]);
            for (int l = 0; l < 2; l++) {
                m.ri[l] = m.pf[l] ? int(rng() % unsigned(w.col_nref[l])) : -1;
                if (m.pf[l]) m.mv[l] = vec{rand_comp(rng), rand_comp(rng)};
            }
        }
    return w;
}

// The flag comes from ref_idx >= 0. Vectors are copied as they are, so an encoder list left
// non-zero when unused fails the comparison.
mot from_pu(const tolv_pu_motion& p) {
    mot m{};
    for (int l = 0; l < 2; l++) {
        m.pf[l] = p.ref_idx[l] >= 0;
        m.ri[l] = p.ref_idx[l];
        m.mv[l] = vec{p.mv[l].x, p.mv[l].y};  // unused lists must be zero
    }
    return m;
}

std::string describe(const mot& m) {
    char buf[96];
    snprintf(buf, sizeof buf, "L0(%d: %d,%d) L1(%d: %d,%d)", m.ri[0], m.mv[0][0], m.mv[0][1], m.ri[1],
             m.mv[1][0], m.mv[1][1]);
    return buf;
}

TEST(InterCandidates, MergeAndAmvpMatchTheReferenceDerivation) {
    // With a fixed seed, a failure repeats, and the traced case number locates it.
    std::mt19937 rng(20240611);
    bench bn;
    int temporal = 0, bi = 0;
    for (int it = 0; it < 30000; it++) {
        const world w = rand_world(rng);
        bn.setup(w, rng);
        // Stops after a fatal assertion inside setup, such as the col_sel check.
        if (HasFatalFailure()) return;
        SCOPED_TRACE(testing::Message()
                     << "case " << it << (w.b ? " B" : " P") << " ctb " << (1 << w.ctb_log2) << " cb "
                     << (1 << w.cb_log2) << " at " << w.cb_x << "," << w.cb_y << " part " << w.part << " pu "
                     << w.pu << " pml " << w.pml << " n " << w.max_merge << " tmvp " << w.tmvp);
        const reference ref{w};
        const tolv_cb* cb = &bn.t->cb[CUR_NODE];
        tolv_mv_neighbours nb;
        // Neighbours are gathered once and shared by the merge and AMVP calls.
        inter_get_neighbours(bn.t.get(), cb, w.pu, &nb);

        // Five entries cover the largest max_merge that rand_world draws.
        tolv_pu_motion list[5];
        inter_get_merge_list(bn.t.get(), cb, w.pu, &nb, list);
        const std::vector<mot> want = ref.merge();
        for (int i = 0; i < w.max_merge; i++) {
            const mot got = from_pu(list[i]);
            ASSERT_TRUE(got == want[size_t(i)])
                << "merge " << i << ": got " << describe(got) << " want " << describe(want[size_t(i)]);
            bi += got.pf[0] && got.pf[1];
        }

        // AMVP is checked for every list in use and every reference index.
        for (int X = 0; X < (w.b ? 2 : 1); X++)
            for (int r = 0; r < w.nref[X]; r++) {
                tolv_amvp_list amvp;
                inter_get_amvp(bn.t.get(), cb, &nb, r, X, &amvp);
                const auto wa = ref.amvp(X, r);
                for (int k = 0; k < 2; k++)
                    ASSERT_EQ((vec{amvp.mv[k].x, amvp.mv[k].y}), wa[size_t(k)])
                        << "amvp list " << X << " ref " << r << " slot " << k;
            }
        // Counts cases where the collocated neighbour slot holds motion in either list.
        temporal += nb.pu[NBR_COL].ref_idx[0] >= 0 || nb.pu[NBR_COL].ref_idx[1] >= 0;
    }
    // the draw reaches the interesting paths often
    EXPECT_GT(temporal, 10000);
    EXPECT_GT(bi, 10000);
}

// ---------------------------------------------------------------------------
// Per-frame set-up.

struct frame_bench {
    // Unlike bench, every make call creates a new frame, even for a repeated order.
    std::unique_ptr<tolv_main_data> md{new tolv_main_data()};
    std::unique_ptr<tolv_enc_thread> t{new tolv_enc_thread()};
    std::vector<std::unique_ptr<tolv_frame>> frames;

    tolv_frame* make(int64_t order) {
        frames.emplace_back(new tolv_frame());
        frames.back()->order = order;
        return frames.back().get();
    }
    // Current frame at order 1000 with the given distances (current - reference) per list.
    tolv_frame* setup(int kind, uint32_t flags, const std::vector<int>& l0, const std::vector<int>& l1) {
        t->md = md.get();
        t->tool_flags[0] = t->tool_flags[1] = md->flags = flags;
        tolv_frame* f = make(1000);
        f->coded_kind = f->kind = uint8_t(kind);
        t->frame = f;
        t->nb_lists = int8_t(kind == 2 ? 2 : 1);
        const std::vector<int>* lists[2] = {&l0, &l1};
        for (int l = 0; l < 2; l++) {
            t->nb_refs[l] = int8_t(lists[l]->size());
            // A distance d gives a reference at order 1000 - d.
            for (size_t i = 0; i < lists[l]->size(); i++) t->ref_list[l][i].frame = make(1000 - (*lists[l])[i]);
        }
        return f;
    }
};

TEST(InterPocScale, DistancesClipAndScaleFactors) {
    struct row { int d, td, tx; };
    // For example, -200 clips to -128 and (16384 + 64) / -128 = -128. 200 clips to 127 and 16447 /
    // 127 = 129.
    const row rows[] = {{-200, -128, -128}, {200, 127, 129}, {-3, -3, -5461}, {3, 3, 5461},
                        {72, 72, 228},      {-128, -128, -128}, {127, 127, 129}, {1, 1, 16384}};
    std::vector<int> d;
    for (const row& r : rows) d.push_back(r.d);
    frame_bench fb;
    // The collocated picture (list 0, index 0) has the same distances in its own list 1.
    tolv_frame* f = fb.setup(1, ENC_TMV, d, {});
    tolv_frame* col = fb.t->ref_list[0][0].frame;
    // The collocated picture's list 1 has the same distances from its own order, while its list 0
    // is left empty, so col_tx[i][0] must stay 0.
    col->nb_list_refs[1] = int8_t(d.size());
    for (size_t i = 0; i < d.size(); i++) col->list_orders[1][i] = col->order - d[i];
    inter_setup_poc_scales(fb.t.get());
    for (size_t i = 0; i < d.size(); i++) {
        SCOPED_TRACE(rows[i].d);
        EXPECT_EQ(fb.t->poc_scale.td[i][0], rows[i].td);
        EXPECT_EQ(fb.t->poc_scale.tx[i][0], rows[i].tx);
        EXPECT_EQ(fb.t->poc_scale.col_tx[i][1], rows[i].tx);
        EXPECT_EQ(fb.t->poc_scale.col_tx[i][0], 0);
        EXPECT_EQ(f->list_orders[0][i], 1000 - rows[i].d);
    }
    // Slots past the references, and every slot of the unused list 1, must read -1.
    for (size_t i = d.size(); i < 16; i++) EXPECT_EQ(f->list_orders[0][i], -1);
    for (int i = 0; i < 16; i++) EXPECT_EQ(f->list_orders[1][i], -1);
}

TEST(InterPocScale, CollocatedChoice) {
    struct row {
        const char* name;
        int kind;
        uint32_t flags;
        std::vector<int> l0, l1;
        bool hm;
        int qp_left, qp_right;  // QP offsets of the GOP entries behind the nearest references
        int col_sel;
    };
    // Expected col_sel: 0x20 when ENC_TMV is set and some reference has a negative distance, plus
    // 0x10 in HM mode when the right offset is not smaller than the left; otherwise 0.
    const row rows[] = {
        {"P past", 1, ENC_TMV, {1, 2}, {}, false, 0, 0, 0x00},
        {"P with a future reference", 1, ENC_TMV, {1, -2}, {}, false, 0, 0, 0x20},
        {"B low delay", 2, ENC_TMV, {1, 2}, {2, 1}, false, 0, 0, 0x00},
        {"B future in list 1", 2, ENC_TMV, {1}, {-1}, false, 0, 0, 0x20},
        {"B future only in list 0", 2, ENC_TMV, {-1}, {1}, false, 0, 0, 0x20},
        {"B without TMV", 2, 0, {1}, {-1}, false, 0, 0, 0x00},
        {"B HM right offset smaller", 2, ENC_TMV, {1}, {-1}, true, 3, 1, 0x20},
        {"B HM right offset equal", 2, ENC_TMV, {1}, {-1}, true, 2, 2, 0x30},
        {"B HM right offset larger", 2, ENC_TMV, {1}, {-1}, true, 1, 3, 0x30},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        frame_bench fb;
        tolv_main_data* md = fb.md.get();
        md->hm_gop_mode = r.hm;
        // Eight entries with POCs 1 to 8.
        md->nb_hm_gop = 8;
        for (int i = 0; i < 8; i++) md->hm_gop[i].poc = i + 1;
        // Entry POC 4, deltas -2 and +4: left 4 - 2 - 1 = 1 (entry POC 2), right
        // 4 + 4 - 1 = 7 (entry POC 8).
        md->hm_gop[1].qp_offset = r.qp_left;
        md->hm_gop[7].qp_offset = r.qp_right;
        tolv_hm_gop_entry* g = &md->hm_gop[3];
        g->nb_refs = 3;
        g->ref_deltas[0] = -2;
        g->ref_deltas[1] = 4;
        g->ref_deltas[2] = 6;
        tolv_frame* f = fb.setup(r.kind, r.flags, r.l0, r.l1);
        f->hm_entry = g;
        // Both values start at 0xFF, so rows expecting 0 prove that each field was written.
        f->col_sel = 0xFF;
        fb.t->col_sel = 0xFF;
        inter_setup_poc_scales(fb.t.get());
        EXPECT_EQ(f->col_sel, r.col_sel);
        EXPECT_EQ(fb.t->col_sel, r.col_sel);
    }
}

TEST(InterPocScale, IntraFrameIsLeftAlone) {
    frame_bench fb;
    // Kind 0 has no references, and the call must leave both the choice and the list orders
    // untouched.
    tolv_frame* f = fb.setup(0, ENC_TMV, {}, {});
    f->col_sel = 0x55;
    f->list_orders[0][0] = 77;
    inter_setup_poc_scales(fb.t.get());
    EXPECT_EQ(f->col_sel, 0x55);
    EXPECT_EQ(f->list_orders[0][0], 77);
}

// ---------------------------------------------------------------------------
// Collocated cache.

TEST(InterColCache, HoldsTheTopLeftBlockOfEach16x16InsideThePicture) {
    const int W = 200, H = 136;  // neither a multiple of 16 nor of the CTB sizes
    // Grid of 50 x 34 4x4 blocks.
    const int w4 = W / 4, h4 = H / 4;
    // Each block has two entries, interleaved by list at 2 * e + l.
    std::vector<int8_t> ri(size_t(2 * w4 * h4));
    std::vector<tolv_mv> mv(ri.size());
    for (int y = 0; y < h4; y++)
        for (int x = 0; x < w4; x++) {
            const size_t e = size_t(y * w4 + x);
            // every block differs; list 1 unused on some, both on others
            ri[2 * e] = int8_t((x + y) % 3 - 1);
            ri[2 * e + 1] = int8_t((x * 7 + y) % 4 - 1);
            mv[2 * e] = tolv_mv{int16_t(x), int16_t(y)};
            mv[2 * e + 1] = tolv_mv{int16_t(-x), int16_t(1000 + y)};
        }
    // Every CTB size, every CTB origin and both collocated lists are covered.
    for (int S : {16, 32, 64})
        for (int Y = 0; Y < H; Y += S)
            for (int X = 0; X < W; X += S)
                for (int from_l1 = 0; from_l1 < 2; from_l1++) {
                    SCOPED_TRACE(testing::Message() << "ctb " << S << " at " << X << "," << Y << " l1 " << from_l1);
                    frame_bench fb;
                    fb.md->ctb_size = int8_t(S);
                    fb.md->coded_width = W;
                    fb.md->coded_height = H;
                    // The list-0 reference sits at order 999 and the list-1 reference at 1001;
                    // from_l1 picks which one gets the maps.
                    fb.setup(2, ENC_TMV, {1}, {-1});
                    tolv_frame* col = fb.t->ref_list[from_l1][0].frame;
                    col->ref_idx_map = ri.data();
                    col->mv_map = mv.data();
                    // Bit 0x10 selects list 1, matching the ColMotionFollowsTheBackwardRule rows.
                    fb.t->col_sel = uint8_t(from_l1 << 4);
                    fb.t->ctb_px = X;
                    fb.t->ctb_py = Y;
                    // Presetting 5 exposes any cell the load fails to write.
                    for (tolv_col_cell& c : fb.t->col_cache.cell) c.ref_idx[0] = c.ref_idx[1] = 5;
                    inter_load_col_cache(fb.t.get());
                    for (int r = 0; r < 5; r++)
                        for (int c = 0; c < 5; c++) {
                            const tolv_col_cell& cell = fb.t->col_cache.cell[r * 5 + c];
                            const int x = X + 16 * c, y = Y + 16 * r;
                            // For example, with S = 32 and X = 192, column 0 (x 192) is filled,
                            // and column 1 (x 208, beyond W = 200) must be -1.
                            const bool filled = r < S / 16 && c <= S / 16 && x < W && y < H;
                            for (int l = 0; l < 2; l++) {
                                if (!filled) {
                                    EXPECT_EQ(cell.ref_idx[l], -1) << r << "," << c;
                                    continue;
                                }
                                // Each filled cell must hold the top-left 4x4 block of its 16x16
                                // area.
                                const size_t e = size_t((y / 4) * w4 + x / 4);
                                EXPECT_EQ(cell.ref_idx[l], ri[2 * e + l]) << r << "," << c;
                                if (ri[2 * e + l] >= 0) EXPECT_EQ(cell.mv[l], mv[2 * e + l]);
                                else EXPECT_EQ(cell.mv[l], (tolv_mv{0, 0}));
                            }
                        }
                }
}

TEST(InterColCache, ColMotionFollowsTheBackwardRule) {
    // cell with both lists (refs 2 and 3), cell with list 1 only, empty cell
    struct row { uint8_t col_sel; int want0[2], want1[2]; };  // {ref | list << 4, mv.x} per target list
    const row rows[] = {
        {0x00, {2, 10}, {0x13, 20}},         // no backward reference: the target list
        {0x20, {0x13, 20}, {0x13, 20}},      // backward, collocated from list 0: list 1
        {0x30, {2, 10}, {2, 10}},            // backward, collocated from list 1: list 0
    };
    for (const row& r : rows) {
        SCOPED_TRACE(int(r.col_sel));
        frame_bench fb;
        tolv_enc_thread* t = fb.t.get();
        t->col_sel = r.col_sel;
        tolv_col_cell* c = t->col_cache.cell;
        // Cell 0 has both lists (refs 2 and 3), cell 1 has list 1 only with ref 1, and cell 2 has
        // no motion.
        c[0] = tolv_col_cell{{tolv_mv{10, 1}, tolv_mv{20, 2}}, {2, 3}};
        c[1] = tolv_col_cell{{tolv_mv{30, 3}, tolv_mv{40, 4}}, {-1, 1}};
        c[2] = tolv_col_cell{{tolv_mv{50, 5}, tolv_mv{60, 6}}, {-1, -1}};
        tolv_pu_motion m;
        ASSERT_TRUE(inter_get_col_motion(t, 0, 0, &m));
        EXPECT_EQ(m.ref_idx[0], r.want0[0]);
        EXPECT_EQ(m.mv[0].x, r.want0[1]);
        EXPECT_EQ(m.ref_idx[1], r.want1[0]);
        EXPECT_EQ(m.mv[1].x, r.want1[1]);
        ASSERT_TRUE(inter_get_col_motion(t, 1, 0, &m));
        // A list-1-only cell gives list 1, ref 1 (0x11) to both targets, whatever col_sel holds.
        EXPECT_EQ(m.ref_idx[0], 0x11);
        EXPECT_EQ(m.ref_idx[1], 0x11);
        EXPECT_EQ(m.mv[0], (tolv_mv{40, 4}));
        // An empty cell returns false and still sets both reference indices to -1.
        EXPECT_FALSE(inter_get_col_motion(t, 2, 0, &m));
        EXPECT_EQ(m.ref_idx[0], -1);
        EXPECT_EQ(m.ref_idx[1], -1);
    }
}

TEST(InterScaleMv, MatchesTheDistanceScaling) {
    std::mt19937 rng(7);
    for (int i = 0; i < 200000; i++) {
        // td = 0 is replaced by 1 to keep the tx division defined.
        int td = int(rng() % 256) - 128;
        if (td == 0) td = 1;
        const int tb = int(rng() % 256) - 128;
        const vec v{rand_comp(rng), rand_comp(rng)};
        const int tx = (16384 + (std::abs(td) >> 1)) / td;
        // The function under check takes tb and the precomputed tx instead of td.
        const tolv_mv got = inter_scale_mv(tolv_mv{int16_t(v[0]), int16_t(v[1])}, tb, tx);
        ASSERT_EQ((vec{got.x, got.y}), scale_ref(v, td, tb)) << td << " " << tb;
    }
}

}  // namespace
}  // namespace TOLV_NS

// Frame encode driver: frame QP and lambdas, reference sets and lists, the
// coding-block template, the reconstruction dump, and whole encodes through
// the build's encode entry (results, draining, reference sets over a sequence
// and at random-access points).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bs_nal.h"
#include "enc.h"
#include "enc_frame.h"
#include "test_open_encoder.h"
#include "test_temp_file.h"

namespace TOLV_NS {
namespace {

// An encoder of this build, made as the front end makes one, with one output
// descriptor and one source picture of a fixed pattern.
struct test_encoder {
    tolv_enc_params p{};
    void* mem = nullptr;
    tolv_main_data* md = nullptr;
    std::vector<uint8_t> bs;
    tolv_bs_out out{};
    tolv_enc_req req{};
    tolv_src_frame src{};
    std::vector<pixel> planes[3];
    int width = 0, height = 0;

    bool open(const char* text, int w, int h) {
        if (!test_open_encoder(&p, text, w, h, &mem, &md)) return false;
        bs.resize(size_t(p.bs_size));
        out.buf = bs.data();
        out.format = int8_t(p.format);
        out.prefix_size = 4;
        out.emit_vps = out.emit_sps = out.emit_pps = 1;
        req.outs = &out;
        req.nb_outs = 1;
        width = w;
        height = h;
        for (int c = 0; c < 3; c++) {
            const int pw = c ? w >> 1 : w, ph = c ? h >> 1 : h;
            planes[c].resize(size_t(pw) * ph);
            src.planes[c] = planes[c].data();
            src.strides[c] = int32_t(pw * sizeof(pixel));
        }
        return true;
    }

    // One call with a picture (a gradient that moves with n) or without.
    int encode(bool with_picture, int n = 0) {
        if (with_picture) {
            for (int c = 0; c < 3; c++) {
                const int pw = c ? width >> 1 : width;
                for (size_t i = 0; i < planes[c].size(); i++)
                    planes[c][i] = pixel((int(i % pw) * 3 + int(i / pw) * 5 + n * 7 + c * 40) & 255);
            }
            src.timestamp = n;
            src.duration = 1;
            req.src = &src;
        } else {
            req.src = nullptr;
        }
        out.len = 0;
        return enc_encode_request(md, &req);
    }

    ~test_encoder() {
        if (md) enc_free(md);
        free(mem);
        tolv_free_params(&p);
    }
};

// ---- Frame QP and lambda ----

struct lambda_case {
    const char* name;
    const char* params;
    int kind;
    int64_t order;
    int rc_qp;
    int hm_qp_offset;     // with an HM GOP entry when hm_qp_factor > 0
    double hm_qp_factor;
    int qp;               // expected frame QP
    double lambda;        // expected lambda
};

const lambda_case lambda_cases[] = {
    {"first_I_qp30", "qp=30", 0, 0, 30, 0, 0, 30, 36.48},
    {"I_bframes3", "bframes=3", 0, 0, 30, 0, 0, 30, 0.4845 * 64},
    {"I_bframes16", "bframes=16", 0, 0, 30, 0, 0, 30, 0.285 * 64},
    {"I_bframes10_at_half", "bframes=10", 0, 0, 30, 0, 0, 30, 0.285 * 64},
    {"P_order5_bframes3", "bframes=3", 1, 5, 30, 0, 0, 30, 64.0 * 3.0},
    {"B_order6_bframes3", "bframes=3", 2, 6, 30, 0, 0, 30, 64.0 * 3.0},
    {"P_order8_bframes3", "bframes=3", 1, 8, 30, 0, 0, 30, 64.0},
    {"P_order1_qp20_factor_floor", "bframes=1", 1, 1, 21, 0, 0, 21, 8.0 * 2.0},
    {"P_order1_qp40_factor_cap", "bframes=1", 1, 1, 39, 0, 0, 39, 512.0 * 4.0},
    {"hm_P_offset2_factor04", "bframes=3", 1, 4, 30, 2, 0.4, 32, 0.4 * 101.59366732596474},
    {"hm_qp_clamped_lambda_not", "bframes=0", 1, 3, 50, 3, 1.0, 51, std::exp2(41.0 / 3.0)},
    // With RDOQ, P pictures take 0.4 x the QP ramp; I pictures, the pictures
    // between anchors and HM GOP entries keep their factors.
    {"P_rdoq_qp22_ramp_floor", "rdoq=1", 1, 1, 22, 0, 0, 22, 0.4 * 2.0 * std::exp2(10.0 / 3.0)},
    {"P_rdoq_qp32", "rdoq=1", 1, 2, 32, 0, 0, 32, 0.4 * (20.0 / 6.0) * std::exp2(20.0 / 3.0)},
    {"P_rdoq_qp40_ramp_cap", "rdoq=1", 1, 3, 40, 0, 0, 40, 0.4 * 4.0 * std::exp2(28.0 / 3.0)},
    {"P_anchor_rdoq_bframes3", "bframes=3 rdoq=1", 1, 8, 30, 0, 0, 30, 0.4 * 3.0 * 64.0},
    {"I_rdoq", "rdoq=1", 0, 0, 30, 0, 0, 30, 36.48},
    {"B_order5_rdoq_bframes3", "bframes=3 rdoq=1", 2, 5, 30, 0, 0, 30, 64.0 * 3.0},
    {"hm_P_rdoq_factor04", "bframes=3 rdoq=1", 1, 4, 30, 2, 0.4, 32, 0.4 * 101.59366732596474},
};

TEST(FrameQpLambda, WorkedValues) {
    for (const lambda_case& c : lambda_cases) {
        SCOPED_TRACE(c.name);
        test_encoder e;
        ASSERT_TRUE(e.open(c.params, 64, 64));
        tolv_enc_thread* t = e.md->threads[0];
        tolv_frame f{};
        tolv_hm_gop_entry g{};
        f.kind = f.coded_kind = uint8_t(c.kind);
        f.order = c.order;
        if (c.hm_qp_factor > 0) {
            g.qp_offset = c.hm_qp_offset;
            g.qp_factor = c.hm_qp_factor;
            f.hm_entry = &g;
            e.md->hm_gop_mode = 1;
        }
        t->frame = &f;
        enc_setup_frame_qp(t, &f, c.rc_qp);
        EXPECT_EQ(f.qp, c.qp);
        EXPECT_EQ(t->qp, c.qp);
        EXPECT_NEAR(t->lambda, c.lambda, c.lambda * 1e-12);
        // Chroma QP from the table, its weight and the chroma lambda.
        EXPECT_EQ(t->chroma_qp, int(e.md->chroma_qp[c.qp]));
        const double w = std::pow(2.0, (c.qp - t->chroma_qp) / 3.0);
        EXPECT_NEAR(t->chroma_dist_weight, w, w * 1e-12);
        EXPECT_NEAR(t->chroma_lambda, c.lambda / w, c.lambda * 1e-12);
    }
}

TEST(FrameQpLambda, ChromaWeightAboveQp30) {
    // QP 40 maps to chroma QP 36 (H.265 Table 8-10): weight 2^(4/3).
    test_encoder e;
    ASSERT_TRUE(e.open("qp=40", 64, 64));
    tolv_enc_thread* t = e.md->threads[0];
    tolv_frame f{};
    t->frame = &f;
    enc_setup_frame_qp(t, &f, 40);
    EXPECT_EQ(t->chroma_qp, 36);
    EXPECT_NEAR(t->chroma_dist_weight, std::pow(2.0, 4.0 / 3.0), 1e-12);
    EXPECT_NEAR(t->lambda, 0.57 * std::pow(2.0, 28.0 / 3.0), 1e-9);
}

// ---- Reference sets from hand-made frames ----

// Flags of the pictures as the lookahead leaves them.
constexpr uint32_t IDR = FRAME_KEY | FRAME_IDR, CRA = FRAME_KEY | FRAME_CRA, REF = FRAME_REF;

// A picture coded before the frame whose reference set is derived.
struct ref_set_pic {
    int64_t order;
    uint32_t flags;
};

struct ref_set_case {
    const char* name;
    int ref;
    // The pictures coded before the frame, in coding order from IDR picture
    // 0, as the encoder codes them; the last one is p, the last coded frame.
    std::vector<ref_set_pic> coded;
    std::vector<int64_t> p_refs;       // orders of p's references, ascending
    int64_t order;
    uint32_t flags;
    std::vector<int> hm_deltas;        // with an HM GOP entry when not empty
    std::vector<int64_t> expect;       // orders of the kept references
    int expect_past;
};

// ref=2 bframes=15 key-frame-spacing=3 and the GOP of 16 entries 16 {-16},
// then p {-p, 16 - p} for p = 1 to 15 (no references), coded up to `last`:
// CRA picture 16, 1 to 15, then CRA picture 17, the first of a group cut
// short (by the end of the input or a forced key picture), not a reference
// either, and the pictures after it.
std::vector<ref_set_pic> flat_16_coded_to(int64_t last) {
    std::vector<ref_set_pic> s = {{0, IDR | REF}, {16, CRA | REF}};
    for (int64_t o = 1; o < 16; o++) s.push_back({o, 0});
    s.push_back({17, CRA});
    for (int64_t o = 18; o <= last; o++) s.push_back({o, 0});
    return s;
}

// Each row is a state the encoder reaches; the parameters (and GOP entries:
// POC, then deltas) that code the pictures before the frame are given above it.
const ref_set_case ref_set_cases[] = {
    {"first_frame", 1, {}, {}, 0, IDR | REF, {}, {}, 0},
    // 19 keeps nothing from before CRA 17 and is no reference; a key picture
    // forced at 20 cuts the group to 17, 18 and 19
    {"p_without_refs_not_ref", 2, flat_16_coded_to(19), {}, 20, CRA | REF, {}, {}, 0},
    // ref=1, ref=2, ref=3
    {"p_ref_joins", 1, {{0, IDR | REF}}, {}, 1, REF, {}, {0}, 1},
    {"ref2_drops_oldest", 2, {{0, IDR | REF}, {1, REF}, {2, REF}}, {0, 1}, 3, REF, {}, {1, 2}, 2},
    {"ref3_keeps_all", 3, {{0, IDR | REF}, {1, REF}, {2, REF}}, {0, 1}, 3, REF, {}, {0, 1, 2}, 3},
    // ref=2 bframes=1: 0 2 1 4 3 6 5
    {"b_after_anchor", 2, {{0, IDR | REF}, {2, REF}, {1, 0}, {4, REF}}, {0, 2}, 3, 0, {}, {2, 4}, 1},
    {"nonref_b_passes_its_refs", 2, {{0, IDR | REF}, {2, REF}, {1, 0}, {4, REF}, {3, 0}}, {2, 4}, 6, REF, {},
     {2, 4}, 2},
    // ref=3 bframes=3 and the GOP 4 {-4}, 2 {-2, 2}, 1 {-1, 1, 3}, 3 {-1, 1}: 0 4 2 1 3
    {"p_inserted_by_order", 3, {{0, IDR | REF}, {4, REF}, {2, REF}}, {0, 4}, 1, 0, {-1, 1, 3}, {0, 2, 4}, 1},
    // ref=2 key-frame-type=1 key-frame-spacing=3
    {"idr_keeps_none", 2, {{0, IDR | REF}, {1, REF}, {2, REF}}, {0, 1}, 3, IDR | REF, {}, {}, 0},
    // ref=2 key-frame-spacing=4
    {"after_cra_only_cra", 2, {{0, IDR | REF}, {1, REF}, {2, REF}, {3, REF}, {4, CRA | REF}}, {2, 3}, 5, REF, {},
     {4}, 1},
    // ref=2 bframes=1 key-frame-spacing=4: 0 2 1 4 (CRA) 3 6 5
    {"after_cra_through_b", 2, {{0, IDR | REF}, {2, REF}, {1, 0}, {4, CRA | REF}, {3, 0}}, {2, 4}, 6, REF, {},
     {4}, 1},
    {"leading_b_keeps_anchor_and_cra", 2, {{0, IDR | REF}, {2, REF}, {1, 0}, {4, CRA | REF}}, {0, 2}, 3, 0, {},
     {2, 4}, 1},
    // A trailing picture drops the leading pictures of its IDR picture too.
    // Only GOP entries make leading pictures references: ref=4 bframes=3
    // key-frame-type=1 key-frame-spacing=4 and the GOP 4 {-4}, 2 {-2, 2},
    // 1 {-2, -1, 1, 3}, 3 {-1, 1} code 0 4 (IDR) 2 1 3 5 (the end of the
    // input cuts the second group to 5); with 1 {-3, -1, 1, 3} picture 3 is
    // no reference and passes leading picture 2 on.
    {"after_idr_drops_leading", 4, {{0, IDR | REF}, {4, IDR | REF}, {2, REF}, {1, 0}, {3, REF}}, {2, 4}, 5, 0,
     {-2, -1, 1, 3}, {4}, 1},
    {"after_idr_drops_leading_passed_on", 4, {{0, IDR | REF}, {4, IDR | REF}, {2, REF}, {1, 0}, {3, 0}}, {2, 4},
     5, 0, {-3, -1, 1, 3}, {4}, 1},
    // ref=4 bframes=3 and the P entries 1 {-1, -5}, 2 {-1, -2}, 3 {-1, -3}, 4 {-1, -4}
    {"hm_deltas_filter", 4,
     {{0, IDR | REF}, {1, REF}, {2, REF}, {3, REF}, {4, REF}, {5, REF}, {6, REF}, {7, REF}}, {4, 6}, 8, REF,
     {-1, -4}, {4, 7}, 2},
    // Nothing shown before the last CRA picture stays for a later CRA
    // picture (2, a leading picture of CRA 4: ref=4 bframes=3
    // key-frame-spacing=4, the GOP 4 {-4}, 2 {-2, 2}, 1 {-1, 1}, 3 {-1, 1}
    // and a key picture forced at 5) or a trailing one (16, before CRA 17).
    {"cra_drops_leading_of_earlier_cra", 4, {{0, IDR | REF}, {4, CRA | REF}, {2, REF}, {1, 0}, {3, 0}}, {2}, 5,
     CRA | REF, {}, {}, 0},
    {"trailing_drops_before_its_cra", 2, flat_16_coded_to(17), {16}, 18, 0, {-2, 14}, {}, 0},
};

// Codes c.coded as the encoder hands the pictures to the access-unit writer,
// each after the one before it: bs_assign_poc gives each its POC, irap_order
// and key_order. p, the last one, holds the references c.p_refs, which must
// be reference pictures coded before it. Returns p, or nullptr without
// pictures or when the row is not a state the encoder reaches.
tolv_frame* code_pictures_before(tolv_main_data* md, std::vector<tolv_frame>& frames, const ref_set_case& c) {
    std::vector<int64_t> coded_orders;
    tolv_frame* p = nullptr;
    for (const ref_set_pic& s : c.coded) {
        if (coded_orders.empty() && (s.order != 0 || !(s.flags & FRAME_IDR))) {
            ADD_FAILURE() << "the first picture coded is IDR picture 0";
            return nullptr;
        }
        if (s.order < 0 || size_t(s.order) >= frames.size() || frames[size_t(s.order)].state) {
            ADD_FAILURE() << "order " << s.order << " out of range or coded twice";
            return nullptr;
        }
        tolv_frame* fr = &frames[size_t(s.order)];
        fr->order = s.order;
        fr->flags = s.flags;
        fr->state = FSTATE_CODED;
        md->last_coded[0] = p;
        bs_assign_poc(md, fr);
        coded_orders.push_back(s.order);
        p = fr;
    }
    md->last_coded[0] = p;
    if (!p) return nullptr;
    p->state |= FSTATE_LAST_CODED | ((p->flags & FRAME_REF) ? uint32_t(FSTATE_REF) : 0);
    for (size_t i = 0; i < c.p_refs.size(); i++) {
        const int64_t o = c.p_refs[i];
        const bool before = std::find(coded_orders.begin(), coded_orders.end() - 1, o) != coded_orders.end() - 1;
        if (!before || !(frames[size_t(o)].flags & FRAME_REF) || (i > 0 && o <= c.p_refs[i - 1])) {
            ADD_FAILURE() << "p cannot hold " << o << ": its references are reference pictures coded before it, "
                          << "in ascending order";
            return nullptr;
        }
        tolv_frame* r = &frames[size_t(o)];
        r->state |= FSTATE_REF;
        p->refs[i] = r;
    }
    p->nb_refs = int8_t(c.p_refs.size());
    return p;
}

TEST(RefSet, Derivation) {
    for (const ref_set_case& c : ref_set_cases) {
        SCOPED_TRACE(c.name);
        test_encoder e;
        ASSERT_TRUE(e.open(("ref=" + std::to_string(c.ref)).c_str(), 64, 64));
        tolv_main_data* md = e.md;
        std::vector<tolv_frame> frames(20);  // pool-less: releasing them returns nothing
        tolv_frame* p = code_pictures_before(md, frames, c);
        ASSERT_EQ(p == nullptr, c.coded.empty());
        tolv_hm_gop_entry g{};
        tolv_frame f{};
        f.order = c.order;
        f.flags = c.flags;
        if (!c.hm_deltas.empty()) {
            md->hm_gop_mode = 1;
            g.nb_refs = int(c.hm_deltas.size());
            for (size_t i = 0; i < c.hm_deltas.size(); i++) g.ref_deltas[i] = c.hm_deltas[i];
            f.hm_entry = &g;
        }
        enc_derive_ref_set(md, &f);
        std::vector<int64_t> got;
        for (int i = 0; i < f.nb_refs; i++) got.push_back(f.refs[i]->order);
        EXPECT_EQ(got, c.expect);
        EXPECT_EQ(f.nb_past_refs, c.expect_past);
        EXPECT_EQ(f.nb_future_refs, f.nb_refs - c.expect_past);
        // Every candidate that was not kept has lost its reference state.
        std::vector<tolv_frame*> cands(p ? p->refs : nullptr, p ? p->refs + p->nb_refs : nullptr);
        if (p && (p->flags & FRAME_REF)) cands.push_back(p);
        for (tolv_frame* cf : cands) {
            bool kept = false;
            for (int i = 0; i < f.nb_refs; i++) kept |= f.refs[i] == cf;
            EXPECT_EQ((cf->state & FSTATE_REF) != 0, kept) << "order " << cf->order;
        }
        md->last_coded[0] = nullptr;
    }
}

// ---- Reference lists ----

struct ref_list_case {
    const char* name;
    int kind;
    int64_t order;
    std::vector<int64_t> refs;   // ascending
    int hm_active;               // > 0: with an HM GOP entry
    std::vector<int64_t> l0, l1;
    std::vector<int64_t> used;   // the references the picture uses itself
};

const ref_list_case ref_list_cases[] = {
    // an I picture keeps its references for later pictures but uses none
    {"I_no_lists", 0, 4, {2, 3}, 0, {}, {}, {}},
    {"P_closest_first", 1, 4, {1, 2, 3}, 0, {3, 2, 1}, {}, {1, 2, 3}},
    {"B_past_and_future", 2, 2, {0, 1, 4, 8}, 0, {1, 0}, {4, 8}, {0, 1, 4, 8}},
    {"B_future_only", 2, 3, {4}, 0, {4}, {4}, {4}},
    {"B_past_only", 2, 3, {0, 2}, 0, {2, 0}, {2}, {0, 2}},
    {"B_one_each", 2, 3, {2, 4}, 0, {2}, {4}, {2, 4}},
    {"hm_P_active2", 1, 4, {1, 2, 3}, 2, {3, 2}, {}, {1, 2, 3}},
    {"hm_B_active2", 2, 2, {0, 4, 8}, 2, {0, 4}, {4, 8}, {0, 4, 8}},
    {"hm_B_active_above_refs", 2, 2, {0, 4}, 4, {0, 4}, {4, 0}, {0, 4}},
    // at most 8 references used by the picture: the nearest ones, a past one
    // before a future one at the same distance; the lists take only those
    {"P_eight_all_used", 1, 9, {1, 2, 3, 4, 5, 6, 7, 8}, 0, {8, 7, 6, 5, 4, 3, 2, 1}, {}, {1, 2, 3, 4, 5, 6, 7, 8}},
    {"P_nine_nearest_eight", 1, 10, {1, 2, 3, 4, 5, 6, 7, 8, 9}, 0, {9, 8, 7, 6, 5, 4, 3, 2}, {},
     {2, 3, 4, 5, 6, 7, 8, 9}},
    {"P_sixteen_nearest_eight", 1, 16, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, 0,
     {15, 14, 13, 12, 11, 10, 9, 8}, {}, {8, 9, 10, 11, 12, 13, 14, 15}},
    {"B_ten_tie_past_first", 2, 8, {2, 3, 4, 5, 6, 7, 9, 10, 11, 13}, 0, {7, 6, 5, 4, 3}, {9, 10, 11},
     {3, 4, 5, 6, 7, 9, 10, 11}},
    {"hm_B_twelve_active4", 2, 6, {0, 1, 2, 3, 4, 5, 7, 8, 9, 10, 11, 12}, 4, {5, 4, 3, 2}, {7, 8, 9, 10},
     {2, 3, 4, 5, 7, 8, 9, 10}},
};

TEST(RefLists, Orders) {
    for (const ref_list_case& c : ref_list_cases) {
        SCOPED_TRACE(c.name);
        test_encoder e;
        ASSERT_TRUE(e.open("ref=4 bframes=2", 64, 64));
        tolv_enc_thread* t = e.md->threads[0];
        std::vector<tolv_frame> frames(16);
        tolv_frame f{};
        f.kind = f.coded_kind = uint8_t(c.kind);
        f.order = c.order;
        for (size_t i = 0; i < c.refs.size(); i++) {
            tolv_frame* r = &frames[i];
            r->order = c.refs[i];
            for (int j = 0; j < 4; j++) r->rec_planes[j] = reinterpret_cast<pixel*>(0x1000 * (i + 1) + 0x10 * j);
            r->rec_chroma[0] = reinterpret_cast<pixel*>(0x1000 * (i + 1) + 0x100);
            r->rec_chroma[1] = reinterpret_cast<pixel*>(0x1000 * (i + 1) + 0x200);
            f.refs[i] = r;
            f.nb_past_refs = int8_t(f.nb_past_refs + (r->order < c.order));
        }
        f.nb_refs = int8_t(c.refs.size());
        f.nb_future_refs = int8_t(f.nb_refs - f.nb_past_refs);
        tolv_hm_gop_entry g{};
        if (c.hm_active > 0) {
            e.md->hm_gop_mode = 1;
            g.nb_active = c.hm_active;
            f.hm_entry = &g;
        }
        t->frame = &f;
        enc_setup_ref_lists(t, &f);
        const std::vector<int64_t>* want[2] = {&c.l0, &c.l1};
        EXPECT_EQ(t->nb_lists, c.kind == 0 ? 0 : c.kind == 1 ? 1 : 2);
        EXPECT_EQ(f.nb_lists, t->nb_lists);
        for (int l = 0; l < 2; l++) {
            std::vector<int64_t> got;
            for (int i = 0; i < t->nb_refs[l]; i++) {
                const tolv_ref_entry& r = t->ref_list[l][i];
                got.push_back(r.frame->order);
                for (int j = 0; j < 4; j++) EXPECT_EQ(r.planes[j], r.frame->rec_planes[j]);
                EXPECT_EQ(r.planes[4], r.frame->rec_chroma[0]);
                EXPECT_EQ(r.planes[5], r.frame->rec_chroma[1]);
            }
            EXPECT_EQ(got, *want[l]) << "list " << l;
            EXPECT_EQ(f.nb_list_refs[l], t->nb_refs[l]);
        }
        std::vector<int64_t> used;
        for (int i = 0; i < f.nb_refs; i++)
            if (f.used_refs >> i & 1) used.push_back(f.refs[i]->order);
        EXPECT_EQ(used, c.used);
    }
}

// ---- Transform sizes the stream can carry ----

struct tb_case {
    const char* name;
    const char* params;
    int tb[2], depth[2];
};

// H.265 7.4.3.2.1: MinTb < MinCb, MaxTb <= min(CTB, 32), depths up to CTB - MinTb.
const tb_case tb_cases[] = {
    {"defaults", "qp=30", {2, 5}, {4, 4}},
    {"ctb16_max_tb_lowered", "cb-range=3,4", {2, 4}, {2, 2}},
    {"min_tb_below_min_cb", "cb-range=3,5 tb-range=3,3 tb-depth=2,1", {2, 3}, {2, 1}},
    {"min_cb16_min_tb8_kept", "cb-range=4,5 tb-range=3,3 tb-depth=0,0", {3, 3}, {0, 0}},
    {"both_above_ctb", "cb-range=4,4 tb-range=5,5", {3, 4}, {0, 0}},
};

TEST(CreateTransformSizes, CodableRanges) {
    for (const tb_case& c : tb_cases) {
        SCOPED_TRACE(c.name);
        test_encoder e;
        ASSERT_TRUE(e.open(c.params, 64, 64));
        EXPECT_EQ(e.md->tb_range[0], c.tb[0]);
        EXPECT_EQ(e.md->tb_range[1], c.tb[1]);
        EXPECT_EQ(e.md->tb_depth[0], c.depth[0]);
        EXPECT_EQ(e.md->tb_depth[1], c.depth[1]);
    }
}

// ---- Coding-block template ----

TEST(CbTemplate, PictureEdgeAndNumbering) {
    // 80x72 with 64x64 CTBs and 8x8 minimum CBs: the second CTB of the first
    // row has 16 columns and 64 rows inside the picture.
    test_encoder e;
    ASSERT_TRUE(e.open("cb-range=3,6", 80, 72));
    tolv_enc_thread* t = e.md->threads[0];
    t->ctb_px = 64;
    t->ctb_py = 0;
    enc_setup_cb_template(t);
    const tolv_cb* cb = t->cb;
    struct node_case {
        int idx, log2, x, y, first_child, z_idx;
        uint8_t flags;
    };
    const node_case nodes[] = {
        {0, 6, 0, 0, 1, 0, CB_PRESENT | CB_MUST_SPLIT | CB_SPLIT},
        {1, 5, 0, 0, 5, 0, CB_PRESENT | CB_MUST_SPLIT | CB_SPLIT},
        {2, 5, 32, 0, 9, 16, 0},
        {3, 5, 0, 32, 13, 32, CB_PRESENT | CB_MUST_SPLIT | CB_SPLIT},
        {5, 4, 0, 0, 21, 0, CB_PRESENT},
        {6, 4, 16, 0, 25, 4, 0},
        {7, 4, 0, 16, 29, 8, CB_PRESENT},
        {21, 3, 0, 0, 0, 0, CB_PRESENT},
        {22, 3, 8, 0, 0, 1, CB_PRESENT},
        {25, 3, 16, 0, 0, 4, 0},
        {84, 3, 56, 56, 0, 63, 0},
    };
    for (const node_case& n : nodes) {
        SCOPED_TRACE(n.idx);
        EXPECT_EQ(cb[n.idx].log2_size, n.log2);
        EXPECT_EQ(cb[n.idx].x, n.x);
        EXPECT_EQ(cb[n.idx].y, n.y);
        if (n.log2 > 3) {
            EXPECT_EQ(cb[n.idx].first_child, n.first_child);
        }
        EXPECT_EQ(cb[n.idx].z_idx, n.z_idx);
        EXPECT_EQ(cb[n.idx].flags, n.flags);
    }
    // The bottom CTB row (8 rows inside): 8x8 nodes of its first row present.
    t->ctb_px = 0;
    t->ctb_py = 64;
    enc_setup_cb_template(t);
    EXPECT_EQ(cb[0].flags, CB_PRESENT | CB_MUST_SPLIT | CB_SPLIT);
    EXPECT_EQ(cb[21].flags, CB_PRESENT);
    EXPECT_EQ(cb[23].flags, 0);  // (0, 8)
}

// ---- Reconstruction dump ----

TEST(YuvDump, PositionAndArea) {
    // 352x288 4:2:0: picture n at byte 152064 x n (two bytes per sample in the
    // high-bit-depth build); only the source area of each plane is written.
    const int w = 352, h = 288, stride = 512;
    std::vector<pixel> plane[3];
    for (int c = 0; c < 3; c++) {
        plane[c].assign(size_t(stride) * (h + 8), pixel(0));
        for (size_t i = 0; i < plane[c].size(); i++) {
            const int x = int(i % stride);
            plane[c][i] = pixel(x >= (c ? w / 2 : w) ? 0xEE : (i * 7 + c) & 0x7F);
        }
    }
    const pixel* planes[3] = {plane[0].data(), plane[1].data(), plane[2].data()};
    FILE* file = tmpfile();
    ASSERT_NE(file, nullptr);
    enc_dump_yuv_frame(file, planes, 2, stride, w, h, 1, 1);
    enc_dump_yuv_frame(file, planes, 0, stride, w, h, 1, 1);
    enc_dump_yuv_frame(file, planes, -1, stride, w, h, 1, 1);  // the seek fails: nothing
    fflush(file);
    const long pic = 152064L * long(sizeof(pixel));
    fseek(file, 0, SEEK_END);
    ASSERT_EQ(ftell(file), 3 * pic);
    std::vector<pixel> data(size_t(3 * 152064));
    rewind(file);
    ASSERT_EQ(fread(data.data(), sizeof(pixel), data.size(), file), data.size());
    fclose(file);
    for (int n : {0, 2}) {
        SCOPED_TRACE(n);
        const pixel* d = data.data() + n * 152064;
        for (int y = 0; y < h; y += 37)
            for (int x = 0; x < w; x += 13) ASSERT_EQ(d[y * w + x], plane[0][size_t(y) * stride + x]);
        for (int c = 1; c < 3; c++) {
            const pixel* dc = d + w * h + (c - 1) * (w / 2) * (h / 2);
            for (int y = 0; y < h / 2; y += 11)
                for (int x = 0; x < w / 2; x += 7)
                    ASSERT_EQ(dc[y * (w / 2) + x], plane[c][size_t(y) * stride + x]);
        }
        for (int i = 0; i < 152064; i++) ASSERT_NE(d[i], pixel(0xEE)) << i;
    }
    for (int i = 152064; i < 2 * 152064; i++) ASSERT_EQ(data[size_t(i)], pixel(0)) << i;
}

// ---- Whole encodes ----

TEST(EncodeRequest, ResultsAndDraining) {
    // Two B frames: the anchors wait for their B frames in the lookahead.
    test_encoder e;
    ASSERT_TRUE(e.open("deblock=0 bframes=2 ref=1", 64, 48));
    int outputs = 0, empties = 0;
    for (int n = 0; n < 7; n++) {
        const int r = e.encode(true, n);
        ASSERT_TRUE(r == 0 || r == 1) << r;
        if (r == 0) {
            outputs++;
            EXPECT_GT(e.out.len, 0);
        } else {
            empties++;
        }
    }
    EXPECT_GT(empties, 0);
    int r;
    while ((r = e.encode(false)) == 0) {
        outputs++;
        EXPECT_GT(e.out.len, 0);
    }
    EXPECT_EQ(r, 1);
    EXPECT_EQ(outputs, 7);
    for (int i = 0; i < 3; i++) EXPECT_EQ(e.encode(false), 1);
    // After destroy a drain call still finds the lookahead empty and touches nothing.
    enc_free(e.md);
    EXPECT_EQ(e.encode(false), 1);
    EXPECT_EQ(e.md->yuv_dump, nullptr);
}

// Failures of a picture come back as results, never as corrupt output: a
// descriptor with an impossible prefix size is refused before coding (a
// one-byte prefix is not: this picture's NAL units fit it), and a picture
// whose slice data outgrows its buffer stops at the buffer's end. Every call
// after that failure reports the same error.
TEST(EncodeRequest, FailuresAreResults) {
    {
        test_encoder e;
        ASSERT_TRUE(e.open("qp=45", 16, 16));
        e.out.format = 1;
        for (int size : {0, 5}) {
            e.out.prefix_size = int8_t(size);
            EXPECT_EQ(e.encode(true), TOLV_ERROR);
            EXPECT_STREQ(e.req.error, "length prefix size outside 1..4");
        }
        e.out.prefix_size = 1;
        const int r = e.encode(true);
        EXPECT_EQ(r, TOLV_OK) << "the refused calls took no picture " << (e.req.error ? e.req.error : "");
        EXPECT_GT(e.out.len, 0);
    }
    {
        test_encoder e;
        ASSERT_TRUE(e.open("qp=0", 64, 64));
        // Noise at QP 0 against a slice data area cut to 1000 bytes: the rest
        // of the real area must stay untouched.
        uint8_t* area = e.md->threads[0]->bs_area;
        const int64_t real = int64_t(e.md->nb_ctbs) * e.md->ctb_bytes;
        memset(area, 0xA5, size_t(real));
        e.md->ctb_bytes = 1000;
        uint32_t x = 12345;
        for (auto& plane : e.planes)
            for (pixel& v : plane) v = pixel((x = x * 1103515245u + 12345u) >> 24);
        e.req.src = &e.src;
        EXPECT_EQ(enc_encode_request(e.md, &e.req), TOLV_ERROR);
        EXPECT_STREQ(e.req.error, "the coded picture does not fit its slice data buffer");
        for (int64_t i = 1000; i < real; i++) ASSERT_EQ(area[i], 0xA5) << "written at " << i;
        EXPECT_EQ(e.encode(false), TOLV_ERROR);
    }
}

TEST(EncodeRequest, DrainWithoutPictures) {
    test_encoder e;
    ASSERT_TRUE(e.open("deblock=0", 64, 48));
    EXPECT_EQ(e.encode(false), 1);
    EXPECT_EQ(e.encode(false), 1);
    EXPECT_EQ(e.encode(true, 0), 0);  // no lookahead, no B frames: out at once
    EXPECT_EQ(e.encode(false), 1);
}

struct sequence_case {
    const char* name;
    const char* params;
    int frames;
    // expected reference orders by frame order, in ascending order
    std::vector<std::vector<int64_t>> refs;
    std::vector<int> kinds;  // expected coded kind by frame order
};

const sequence_case sequence_cases[] = {
    {"ref2_p_only", "deblock=0 ref=2", 6,
     {{}, {0}, {0, 1}, {1, 2}, {2, 3}, {3, 4}}, {0, 1, 1, 1, 1, 1}},
    {"cra_p_only", "deblock=0 ref=2 key-frame-spacing=3", 6,
     {{}, {0}, {0, 1}, {1, 2}, {3}, {3, 4}}, {0, 1, 1, 0, 1, 1}},
    {"cra_with_leading_b", "deblock=0 ref=2 bframes=1 key-frame-spacing=4", 8,
     {{}, {0, 2}, {0}, {2, 4}, {0, 2}, {4, 6}, {4}, {4, 6}}, {0, 2, 1, 2, 0, 2, 1, 1}},
    {"ref0_all_intra", "deblock=0 ref=0", 3, {{}, {}, {}}, {0, 0, 0}},
};

TEST(EncodeRequest, ReferenceSetsOverSequences) {
    for (const sequence_case& c : sequence_cases) {
        SCOPED_TRACE(c.name);
        test_encoder e;
        ASSERT_TRUE(e.open(c.params, 64, 48));
        std::vector<std::vector<int64_t>> got(size_t(c.frames));
        std::vector<int> kinds(size_t(c.frames), -1);
        auto record = [&] {
            const tolv_frame* f = e.md->last_coded[0];
            ASSERT_NE(f, nullptr);
            ASSERT_LT(f->order, c.frames);
            for (int i = 0; i < f->nb_refs; i++) got[size_t(f->order)].push_back(f->refs[i]->order);
            kinds[size_t(f->order)] = f->coded_kind;
            EXPECT_EQ(e.out.kind, f->coded_kind);
        };
        for (int n = 0; n < c.frames; n++)
            if (e.encode(true, n) == 0) record();
        while (e.encode(false) == 0) record();
        for (int n = 0; n < c.frames; n++) {
            SCOPED_TRACE(n);
            EXPECT_EQ(got[size_t(n)], c.refs[size_t(n)]);
            EXPECT_EQ(kinds[size_t(n)], c.kinds[size_t(n)]);
        }
    }
}

// ---- Reference sets at random-access points ----

// The entries of a GOP file, numbered as they are added.
struct gop_text {
    std::string text;
    int nb = 0;
    void add(char type, int poc, const std::vector<int>& deltas) {
        std::ostringstream s;
        s << "Frame" << ++nb << ": " << type << " " << poc << " 1 0.5 0 0 0 " << (deltas.size() < 2 ? 1 : 2)
          << " " << deltas.size();
        for (int d : deltas) s << " " << d;
        text += s.str() + "\n";
    }
    // A dyadic hierarchy of the positions between lo and hi: the middle one,
    // referring to both ends, then each half the same way.
    void hierarchy(int lo, int hi) {
        const int mid = (lo + hi) / 2;
        if (mid == lo) return;
        add('B', mid, {lo - mid, hi - mid});
        hierarchy(lo, mid);
        hierarchy(mid, hi);
    }
};

struct coded_pic {
    int64_t order;
    int nal;                      // NAL unit type of its slice
    std::vector<int64_t> refs;    // order numbers of its reference picture set
    uint32_t used;                // bit i: refs[i] is used by the picture itself
};

// The NAL unit type of the first slice of an access unit with start codes.
int slice_nal_type(const uint8_t* au, int len) {
    for (int i = 2; i + 1 < len; i++)
        if (au[i] == 1 && au[i - 1] == 0 && au[i - 2] == 0 && (au[i + 1] >> 1) < 32) return au[i + 1] >> 1;
    return -1;
}

// What breaks the rules of the reference picture sets at random-access
// points (H.265 8.3.2) in a sequence in decoding order, or an empty string:
// a CRA picture holds no picture that precedes an earlier IRAP picture in
// output or decoding order, a trailing picture none that precedes its IRAP
// picture, a RADL picture uses no RASL picture and none coded before its
// IRAP picture, and an IDR picture holds none. Also that leading pictures
// (coded after their IRAP picture, shown before it) carry a leading NAL unit
// type and no others do.
std::string rps_fault(const std::vector<coded_pic>& seq) {
    std::ostringstream s;
    std::map<int64_t, size_t> pos;  // order number -> position in decoding order
    std::vector<size_t> iraps;
    auto is_irap = [](int nal) { return nal >= 16 && nal <= 23; };
    for (size_t j = 0; j < seq.size(); j++) {
        const coded_pic& c = seq[j];
        const bool irap = is_irap(c.nal);
        if (!irap && iraps.empty()) {
            s << c.order << " before any IRAP picture; ";
            continue;
        }
        const size_t key = irap ? j : iraps.back();
        if (c.nal == NAL_IDR_W_RADL && !c.refs.empty()) s << "IDR " << c.order << " holds references; ";
        const bool leading = c.order < seq[key].order;
        if (!irap && leading != (c.nal >= NAL_RADL_N && c.nal <= NAL_RASL_N + 1))
            s << c.order << " of key " << seq[key].order << " has NAL type " << c.nal << "; ";
        for (size_t i = 0; i < c.refs.size(); i++) {
            const auto it = pos.find(c.refs[i]);
            if (it == pos.end()) {
                s << c.order << " holds " << c.refs[i] << ", not coded before it; ";
                continue;
            }
            const size_t r = it->second;
            auto precedes = [&](size_t k) { return seq[r].order < seq[k].order || r < k; };
            bool fault = false;
            if (c.nal == NAL_CRA)
                for (size_t k : iraps) fault |= precedes(k);
            else if (c.nal <= NAL_TRAIL_R)
                fault = precedes(key);
            else if (c.nal <= NAL_RADL_N + 1 && (c.used >> i & 1))
                fault = seq[r].nal == NAL_RASL_N || seq[r].nal == NAL_RASL_N + 1 || r < key;
            if (fault) s << "NAL type " << c.nal << " " << c.order << " holds " << c.refs[i] << "; ";
        }
        pos[c.order] = j;
        if (irap) iraps.push_back(j);
    }
    return s.str();
}

// Every reference picture set obeys the rules at CRA and IDR pictures
// wherever key pictures fall: GOP files (hierarchies of 4, 8 and 16
// pictures, one with a key picture inside each group, one coded from its
// last picture down, a flat one, a low-delay one) and the B runs without a
// file, with CRA and IDR key pictures (plain I key pictures are no
// random-access points) at several spacings, groups cut short by forced
// key pictures (one after the group, two in a row, two inside groups) and
// by the end of the input.
TEST(EncodeRequest, ReferenceSetsAtRandomAccessPoints) {
    struct gop_case {
        const char* name;
        int n;    // pictures per group
        int ref;
        gop_text gop;
    };
    std::vector<gop_case> gops;
    for (int n : {4, 8, 16}) {
        gop_case g{"", n, 2, {}};
        // The 16-picture hierarchy's first entry keeps two references.
        g.gop.add('B', n, n == 16 ? std::vector<int>{-16, -32} : std::vector<int>{-n});
        g.gop.hierarchy(0, n);
        g.name = n == 4 ? "hierarchy_4" : n == 8 ? "hierarchy_8" : "hierarchy_16";
        gops.push_back(g);
    }
    gops.push_back({"key_inside_8", 8, 2, {}});
    for (int half : {0, 4}) {
        gops.back().gop.add('B', half + 4, {-4, -8});
        gops.back().gop.hierarchy(half, half + 4);
    }
    gops.push_back({"downwards_8", 8, 2, {}});
    gops.back().gop.add('B', 8, {-8});
    for (int p = 7; p >= 1; p--) gops.back().gop.add('B', p, {-p, 1});
    gops.push_back({"flat_16", 16, 2, {}});
    gops.back().gop.add('B', 16, {-16});
    for (int p = 1; p < 16; p++) gops.back().gop.add('B', p, {-p, 16 - p});
    gops.push_back({"low_delay_4", 4, 4, {}});
    for (int p = 1; p <= 4; p++) gops.back().gop.add('P', p, {-1, -2, -3, -4});
    gops.push_back({"no_file_b3", 4, 2, {}});

    for (const gop_case& g : gops) {
        const int n = g.n;
        std::string params = "quality=0 fpel=dia,1,sad hpel=dia,0,sad qpel=dia,0,sad bframes=" + std::to_string(n - 1) + " ref=" + std::to_string(g.ref);
        if (!g.gop.text.empty()) params += " hm-gop=" + write_file(g.name, g.gop.text);
        const std::vector<std::set<int>> forced_sets = {{}, {n + 1}, {n, n + 1}, {n / 2 + 1, n + 2}};
        for (int type : {0, 1})
            for (int spacing : {0, 1, 3})
                for (const std::set<int>& forced : forced_sets) {
                    std::ostringstream name;
                    name << g.name << " key-frame-type=" << type << " key-frame-spacing=" << spacing << " forced";
                    for (int k : forced) name << " " << k;
                    SCOPED_TRACE(name.str());
                    test_encoder e;
                    ASSERT_TRUE(e.open((params + " key-frame-type=" + std::to_string(type) +
                                        " key-frame-spacing=" + std::to_string(spacing))
                                           .c_str(),
                                       16, 16));
                    std::vector<coded_pic> seq;
                    auto record = [&] {
                        const tolv_frame* f = e.md->last_coded[0];
                        coded_pic c{f->order, slice_nal_type(e.out.buf, e.out.len), {}, f->used_refs};
                        for (int i = 0; i < f->nb_refs; i++) c.refs.push_back(f->refs[i]->order);
                        seq.push_back(c);
                    };
                    const int frames = n + n / 2 + 4;
                    for (int i = 0; i < frames; i++) {
                        e.req.force_key = uint8_t(forced.count(i));
                        if (e.encode(true, i) == 0) record();
                    }
                    e.req.force_key = 0;
                    while (e.encode(false) == 0) record();
                    ASSERT_EQ(int(seq.size()), frames);
                    EXPECT_EQ(rps_fault(seq), "");
                }
    }
}

}  // namespace
}  // namespace TOLV_NS

// Block-information maps: the edge map (kind, CB size, transform and
// prediction edges), the block flag map (intra modes, coded luma), the motion
// field and the QP map written after a CTB, for CB layouts drawn by hand.
#include "bitdepth.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "enc.h"
#include "enc_cbinfo.h"
#include "enc_geom.h"
#include "thread.h"

namespace TOLV_NS {
namespace {

constexpr uint16_t EDGE_GUARD = 0xA5A5;
constexpr uint8_t BF_GUARD = 0x6A;  // mode 42 with BF_CODED_Y: inter CBs keep bits 0-5
constexpr int8_t QP_GUARD = -7;

int ilog2(int v) { return 31 - __builtin_clz(unsigned(v)); }

struct cb_spec {
    int x, y, log2;
    uint8_t flags;       // CB_INTRA, CB_SKIP
    int part;            // inter partition mode
    int8_t modes[4];     // intra luma modes, modes[1] -1 for 2Nx2N
    tolv_mv mv[2][2];    // [PU][list]
    int8_t ref[2][2];
    std::vector<uint8_t> bytes;
};

struct map_case {
    const char* name;
    int wc, hc, ctb, px, py;
    bool deblock;
    std::vector<cb_spec> cbs;
    int consumed;                 // tree bytes read
    std::vector<uint16_t> edge;   // the CTB's 8x8 entries inside the picture, row by row
    std::vector<uint8_t> flags;   // its 4x4 entries inside the picture, row by row
};

struct map_fixture {
    int wc, hc, ctb;
    std::unique_ptr<tolv_main_data> md{new tolv_main_data()};
    std::unique_ptr<tolv_frame> f{new tolv_frame()};
    std::unique_ptr<tolv_enc_thread> t{new tolv_enc_thread()};
    std::vector<uint16_t> edge;
    std::vector<uint8_t> bflags;
    std::vector<int8_t> ref_idx, qp;
    std::vector<tolv_mv> mv;

    map_fixture(int wc_, int hc_, int ctb_, int px, int py)
        : wc(wc_), hc(hc_), ctb(ctb_), edge(size_t(wc_ / 8) * (hc_ / 8), EDGE_GUARD),
          bflags(size_t(wc_ / 4) * (hc_ / 4), BF_GUARD), ref_idx(2 * bflags.size(), 9),
          qp(edge.size(), QP_GUARD), mv(2 * bflags.size(), tolv_mv{77, 77}) {
        md->ctb_size = int8_t(ctb);
        md->coded_width = wc;
        md->coded_height = hc;
        f->edge_map = edge.data();
        f->block_flags = bflags.data();
        f->ref_idx_map = ref_idx.data();
        f->mv_map = mv.data();
        f->qp_map = qp.data();
        f->qp = 31;
        t->md = md.get();
        t->frame = f.get();
        t->ctb_px = px;
        t->ctb_py = py;
        build_template();
    }
    int level_base(int g) {
        int b = 0;
        for (int h = ilog2(ctb); h > g; h--) b += (ctb >> h) * (ctb >> h);
        return b;
    }
    // The frame driver's coding-block template, 8x8 minimum CBs.
    void build_template() {
        for (int g = ilog2(ctb); g >= 3; g--) {
            const int n = ctb >> g, b = level_base(g), s = 1 << g;
            for (int j = 0; j < n; j++)
                for (int i = 0; i < n; i++) {
                    const int z = enc_z_index(i, j);
                    tolv_cb& nd = t->cb[b + z];
                    nd = tolv_cb{};
                    nd.log2_size = int8_t(g);
                    nd.x = int8_t(i * s);
                    nd.y = int8_t(j * s);
                    nd.first_child = int8_t(b + n * n + 4 * z);
                    const int x = t->ctb_px + i * s, y = t->ctb_py + j * s;
                    if (x >= wc || y >= hc) nd.flags = 0;
                    else if (g == 3 || (x + s <= wc && y + s <= hc)) nd.flags = CB_PRESENT;
                    else nd.flags = CB_PRESENT | CB_MUST_SPLIT | CB_SPLIT;
                }
        }
    }
    tolv_cb* node_at(int x, int y, int log2) {
        return &t->cb[level_base(log2) + enc_z_index(x >> log2, y >> log2)];
    }
    size_t nb_bytes = 0;
    void add(const cb_spec& c) {
        for (int g = ilog2(ctb); g > c.log2; g--) node_at(c.x, c.y, g)->flags |= CB_SPLIT;
        tolv_cb* nd = node_at(c.x, c.y, c.log2);
        nd->flags |= c.flags;
        nd->part_mode = int8_t(c.part);
        memcpy(nd->luma_mode, c.modes, 4);
        memcpy(nd->mv, c.mv, sizeof c.mv);
        memcpy(nd->ref_idx, c.ref, sizeof c.ref);
        memcpy(t->tt_buf + nb_bytes, c.bytes.data(), c.bytes.size());
        nb_bytes += c.bytes.size();
        t->tt_buf[nb_bytes] = 0xEE;  // whatever follows the CTB's tree bytes
    }
};

// The PU of an inter CB covering the 4x4 block at (x4, y4) of the CB, from the
// partition shapes in quarters of the CB size.
int pu_at(int mode, int s, int x4, int y4) {
    const int qx = 16 * x4 / s, qy = 16 * y4 / s;  // quarter the block starts in
    switch (mode) {
    case PART_2NxN: return qy >= 2;
    case PART_Nx2N: return qx >= 2;
    case PART_2NxnU: return qy >= 1;
    case PART_2NxnD: return qy >= 3;
    case PART_nLx2N: return qx >= 1;
    case PART_nRx2N: return qx >= 3;
    default: return 0;
    }
}

// Edge entries of a 64x64 CB: kind bits everywhere, transform marks on its outer edges.
std::vector<uint16_t> cb64_edges(uint16_t kind) {
    std::vector<uint16_t> v(64, kind);
    for (int i = 0; i < 8; i++) {
        v[i] |= EDGE_FILTER_TOP | EDGE_TU_TOP;
        v[8 * i] |= EDGE_FILTER_LEFT | EDGE_TU_LEFT;
    }
    return v;
}

const tolv_mv MV_A{5, -3}, MV_B{-8, 2}, MV_C{4, 4}, MV_0{0, 0};
const int8_t N1 = -1;

std::vector<map_case> map_cases() {
    // the four 8x8 CBs of a 16x16 CTB: NxN intra with an 8x8 tree split into
    // 4x4, intra without residual, inter with luma residual, skipped inter
    const std::vector<cb_spec> quad = {
        {0, 0, 3, CB_INTRA, 0, {1, 2, 3, 4}, {}, {}, {0x0F, 0x01, 0x00, 0x00, 0x01}},
        {8, 0, 3, CB_INTRA, 0, {0, N1}, {}, {}, {0x00}},
        {0, 8, 3, 0, PART_2Nx2N, {}, {{MV_A, MV_0}}, {{0, N1}, {N1, N1}}, {0x01}},
        {8, 8, 3, CB_SKIP, PART_2Nx2N, {}, {{MV_B, MV_C}}, {{1, 0}, {N1, N1}}, {0x00}},
    };
    return {
        {"intra16_2Nx2N", 48, 48, 16, 16, 16, true,
         {{0, 0, 4, CB_INTRA, 0, {26, N1}, {}, {}, {0x07}}}, 1,
         {0x7B, 0x2B, 0x53, 0x03},
         std::vector<uint8_t>(16, 26 | BF_CODED_Y)},
        {"tt16_split_into_8x8", 48, 48, 16, 16, 16, true,
         {{0, 0, 4, CB_INTRA, 0, {26, N1}, {}, {}, {0x09, 0x01, 0x00, 0x00, 0x01}}}, 5,
         {0x7B, 0x7B, 0x7B, 0x7B},
         {0x5A, 0x5A, 26, 26, 0x5A, 0x5A, 26, 26, 26, 26, 0x5A, 0x5A, 26, 26, 0x5A, 0x5A}},
        {"quad_8x8_cbs", 32, 32, 16, 0, 16, true, quad, 8,
         {0x79, 0x79, 0x78, 0x178},
         {1 | 0x40, 2, 0, 0, 3, 4 | 0x40, 0, 0, 0x6A, 0x6A, 0x2A, 0x2A, 0x6A, 0x6A, 0x2A, 0x2A}},
        {"quad_8x8_cbs_no_deblock", 32, 32, 16, 0, 16, false, quad, 0,
         {0x01, 0x01, 0x00, 0x100},
         {1, 2, 0, 0, 3, 4, 0, 0, 0x6A, 0x6A, 0x6A, 0x6A, 0x6A, 0x6A, 0x6A, 0x6A}},
        // nLx2N at 32x32: the second PU starts at x 8, on the 8x8 grid
        {"inter32_nLx2N", 64, 64, 32, 0, 0, true,
         {{0, 0, 5, 0, PART_nLx2N, {}, {{MV_C, MV_0}, {MV_0, MV_B}}, {{0, N1}, {N1, 0}}, {0x01}}}, 1,
         {0x7C, 0x3C, 0x2C, 0x2C, 0x54, 0x14, 0x04, 0x04,
          0x54, 0x14, 0x04, 0x04, 0x54, 0x14, 0x04, 0x04},
         std::vector<uint8_t>(64, 0x6A)},
        // 2NxnU at 32x32: the second PU's top edge at y 8
        {"inter32_2NxnU", 64, 64, 32, 32, 0, true,
         {{0, 0, 5, 0, PART_2NxnU, {}, {{MV_A, MV_0}, {MV_B, MV_0}}, {{0, N1}, {1, N1}}, {0x00}}}, 1,
         {0x7C, 0x2C, 0x2C, 0x2C, 0x5C, 0x0C, 0x0C, 0x0C,
          0x54, 0x04, 0x04, 0x04, 0x54, 0x04, 0x04, 0x04},
         std::vector<uint8_t>(64, 0x2A)},
        // nLx2N at 16x16: the second PU is 12 wide, its edge at x 4 is off the grid
        {"inter16_nLx2N_off_grid", 48, 48, 16, 0, 0, true,
         {{0, 0, 4, 0, PART_nLx2N, {}, {{MV_C, MV_0}, {MV_A, MV_0}}, {{0, N1}, {0, N1}}, {0x00}}}, 1,
         {0x7A, 0x2A, 0x52, 0x02},
         std::vector<uint8_t>(16, 0x2A)},
        {"inter16_nRx2N_off_grid", 48, 48, 16, 16, 0, true,
         {{0, 0, 4, 0, PART_nRx2N, {}, {{MV_C, MV_0}, {MV_A, MV_0}}, {{0, N1}, {0, N1}}, {0x00}}}, 1,
         {0x7A, 0x2A, 0x52, 0x02},
         std::vector<uint8_t>(16, 0x2A)},
        {"inter16_2NxnD_off_grid", 48, 48, 16, 0, 32, true,
         {{0, 0, 4, 0, PART_2NxnD, {}, {{MV_C, MV_0}, {MV_A, MV_B}}, {{0, N1}, {0, 1}}, {0x00}}}, 1,
         {0x7A, 0x2A, 0x52, 0x02},
         std::vector<uint8_t>(16, 0x2A)},
        // 2NxN at 32x32: the second PU's top edge at y 16
        {"inter32_2NxN", 64, 64, 32, 0, 32, true,
         {{0, 0, 5, 0, PART_2NxN, {}, {{MV_A, MV_0}, {MV_B, MV_0}}, {{0, N1}, {1, N1}}, {0x00}}}, 1,
         {0x7C, 0x2C, 0x2C, 0x2C, 0x54, 0x04, 0x04, 0x04,
          0x5C, 0x0C, 0x0C, 0x0C, 0x54, 0x04, 0x04, 0x04},
         std::vector<uint8_t>(64, 0x2A)},
        // a skipped 64x64 CB: one tree byte, outer edges, BF_CODED_Y cleared in all 256 blocks
        {"skip64", 64, 64, 64, 0, 0, true,
         {{0, 0, 6, CB_SKIP, PART_2Nx2N, {}, {{MV_A, MV_0}}, {{0, N1}, {N1, N1}}, {0x00}}}, 1,
         cb64_edges(0x106), std::vector<uint8_t>(256, 0x2A)},
        // a 64x64 inter CB without residual: its five tree bytes are stepped over by structure
        {"inter64_no_residual", 128, 64, 64, 64, 0, true,
         {{0, 0, 6, 0, PART_2Nx2N, {}, {{MV_B, MV_0}}, {{0, N1}, {N1, N1}}, {0x08, 0, 0, 0, 0}}}, 5,
         cb64_edges(0x006), std::vector<uint8_t>(256, 0x2A)},
        // a 64x64 inter CB with residual in one 32x32 block
        {"inter64_coded", 64, 64, 64, 0, 0, true,
         {{0, 0, 6, 0, PART_2Nx2N, {}, {{MV_B, MV_0}}, {{0, N1}, {N1, N1}}, {0x09, 0, 0x01, 0, 0}}}, 5,
         [] {
             std::vector<uint16_t> v = cb64_edges(0x006);
             for (int i = 0; i < 8; i++) {
                 v[32 + i] |= EDGE_FILTER_TOP | EDGE_TU_TOP;
                 v[8 * i + 4] |= EDGE_FILTER_LEFT | EDGE_TU_LEFT;
             }
             return v;
         }(),
         [] {
             std::vector<uint8_t> v(256, 0x2A);
             for (int r = 0; r < 8; r++)
                 for (int c = 8; c < 16; c++) v[r * 16 + c] = 0x6A;
             return v;
         }()},
        // a CTB at the picture's bottom-right corner: 16 x 8 of it lie inside
        {"picture_edge_ctb", 48, 40, 32, 32, 32, true,
         {{0, 0, 3, CB_INTRA, 0, {10, N1}, {}, {}, {0x01}},
          {8, 0, 3, CB_INTRA, 0, {11, N1}, {}, {}, {0x00}}}, 2,
         {0x79, 0x79},
         {0x4A, 0x4A, 11, 11, 0x4A, 0x4A, 11, 11}},
    };
}

TEST(CbInfo, MapsOfCbLayouts) {
    for (const map_case& c : map_cases()) {
        SCOPED_TRACE(c.name);
        map_fixture fx(c.wc, c.hc, c.ctb, c.px, c.py);
        if (c.deblock) fx.f->flags |= FRAME_DEBLOCK;
        for (const cb_spec& s : c.cbs) fx.add(s);
        fx.t->cursors.tt_cur = fx.t->tt_buf;
        enc_store_cb_info(fx.t.get(), &fx.t->cb[0]);
        EXPECT_EQ(fx.t->cursors.tt_cur - fx.t->tt_buf, c.consumed) << "tree bytes consumed";

        const int w8 = c.wc / 8, w4 = c.wc / 4;
        const int cols8 = std::min(c.ctb, c.wc - c.px) / 8, rows8 = std::min(c.ctb, c.hc - c.py) / 8;
        ASSERT_EQ(c.edge.size(), size_t(cols8 * rows8));
        ASSERT_EQ(c.flags.size(), size_t(4 * cols8 * rows8));
        for (int y = 0; y < c.hc / 8; y++)
            for (int x = 0; x < w8; x++) {
                const int cx = x - c.px / 8, cy = y - c.py / 8;
                const bool in = cx >= 0 && cy >= 0 && cx < cols8 && cy < rows8;
                ASSERT_EQ(fx.edge[y * w8 + x], in ? c.edge[cy * cols8 + cx] : EDGE_GUARD)
                    << "edge entry " << x << "," << y;
            }
        for (int y = 0; y < c.hc / 4; y++)
            for (int x = 0; x < w4; x++) {
                const int cx = x - c.px / 4, cy = y - c.py / 4;
                const bool in = cx >= 0 && cy >= 0 && cx < 2 * cols8 && cy < 2 * rows8;
                ASSERT_EQ(int(fx.bflags[y * w4 + x]), in ? c.flags[cy * 2 * cols8 + cx] : BF_GUARD)
                    << "block flags " << x << "," << y;
            }
        // motion field: inter CBs their PU's motion, intra CBs -1, -1 and untouched vectors
        std::vector<bool> covered(fx.bflags.size());
        for (const cb_spec& s : c.cbs) {
            const int sz = 1 << s.log2;
            for (int y4 = 0; y4 < sz / 4; y4++)
                for (int x4 = 0; x4 < sz / 4; x4++) {
                    const size_t e = size_t((c.py + s.y) / 4 + y4) * w4 + (c.px + s.x) / 4 + x4;
                    covered[e] = true;
                    const int pu = pu_at(s.part, sz, x4, y4);
                    for (int l = 0; l < 2; l++) {
                        SCOPED_TRACE(testing::Message() << "4x4 " << x4 << "," << y4 << " list " << l);
                        if (s.flags & CB_INTRA) {
                            EXPECT_EQ(fx.ref_idx[2 * e + l], -1);
                            EXPECT_EQ(fx.mv[2 * e + l], (tolv_mv{77, 77}));
                        } else {
                            EXPECT_EQ(fx.ref_idx[2 * e + l], s.ref[pu][l]);
                            EXPECT_EQ(fx.mv[2 * e + l], s.mv[pu][l]);
                        }
                    }
                }
        }
        for (size_t e = 0; e < covered.size(); e++) {
            if (covered[e]) continue;
            ASSERT_EQ(fx.ref_idx[2 * e], 9) << "motion outside the CBs " << e;
        }
    }
}

TEST(CbInfo, QpMapCoversTheCtbInsideThePicture) {
    struct qp_case {
        const char* name;
        int wc, hc, ctb, px, py;
    };
    static const qp_case cases[] = {
        {"whole_ctb", 96, 64, 32, 32, 32},
        {"right_edge", 72, 64, 32, 64, 0},
        {"corner", 48, 40, 32, 32, 32},
        {"ctb64_first", 64, 64, 64, 0, 0},
    };
    for (const qp_case& c : cases) {
        SCOPED_TRACE(c.name);
        map_fixture fx(c.wc, c.hc, c.ctb, c.px, c.py);
        enc_store_qp_map(fx.t.get());
        const int w8 = c.wc / 8;
        for (int y = 0; y < c.hc / 8; y++)
            for (int x = 0; x < w8; x++) {
                const bool in = x * 8 >= c.px && x * 8 < c.px + c.ctb && y * 8 >= c.py &&
                                y * 8 < c.py + c.ctb;
                ASSERT_EQ(fx.qp[y * w8 + x], in ? 31 : QP_GUARD) << x << "," << y;
            }
    }
}

TEST(CbInfo, ReferenceIdentitiesForDeblocking) {
    map_fixture fx(64, 64, 64, 0, 0);
    tolv_frame a, b, c;
    fx.f->refs[0] = &a;
    fx.f->refs[1] = &b;
    fx.f->refs[2] = &c;
    fx.f->nb_refs = 3;
    tolv_enc_thread* t = fx.t.get();
    memset(t->deblock_ref_id_map, 0x55, sizeof t->deblock_ref_id_map);
    t->nb_lists = 2;
    t->nb_refs[0] = 2;
    t->nb_refs[1] = 1;
    t->ref_list[0][0].frame = &c;
    t->ref_list[0][1].frame = &a;
    t->ref_list[1][0].frame = &b;
    deblock_map_ref_ids(t);
    EXPECT_EQ(t->deblock_ref_id_map[0][0], 16);
    EXPECT_EQ(t->deblock_ref_id_map[0][1], 2);
    EXPECT_EQ(t->deblock_ref_id_map[0][2], 0);
    EXPECT_EQ(t->deblock_ref_id_map[1][0], 16);
    EXPECT_EQ(t->deblock_ref_id_map[1][1], 1);
    // the same picture in both lists has the same identity
    t->ref_list[1][0].frame = &c;
    deblock_map_ref_ids(t);
    EXPECT_EQ(t->deblock_ref_id_map[1][1], t->deblock_ref_id_map[0][1]);
}

}  // namespace
}  // namespace TOLV_NS

// Block geometry: PU rectangles of every partition mode, z-order, the CTB
// neighbour map and the neighbour nodes loaded from the stored block maps.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

#include "bitdepth.h"
#include "enc.h"
#include "enc_geom.h"

namespace TOLV_NS {
namespace {

// Hand-drawn PU rectangle in samples of a 16x16 block. The tests scale it to a coding block of
// size cb by multiplying by cb/16, or by cb/64 for 4x4-block units.
struct rect { int w, h, x, y; };

// The partitions of a 16x16 block, drawn by hand.
const std::vector<rect> modes16[NB_PART_MODES] = {
    {{16, 16, 0, 0}},
    {{16, 8, 0, 0}, {16, 8, 0, 8}},
    {{8, 16, 0, 0}, {8, 16, 8, 0}},
    {{8, 8, 0, 0}, {8, 8, 8, 0}, {8, 8, 0, 8}, {8, 8, 8, 8}},
    {{16, 4, 0, 0}, {16, 12, 0, 4}},
    {{16, 12, 0, 0}, {16, 4, 0, 12}},
    {{4, 16, 0, 0}, {12, 16, 4, 0}},
    {{12, 16, 0, 0}, {4, 16, 12, 0}},
};

// For each mode, the PU count must match part_count_table. Both rectangle functions must then
// agree with the scaled hand drawing at every CB size. Example: the second PU of mode 4 at cb 32
// is 32x24 at (0, 8) in samples, and 8x6 at (0, 2) in 4x4 blocks.
TEST(Geometry, PartitionRectanglesOfEveryMode) {
    for (int m = 0; m < NB_PART_MODES; m++) {
        SCOPED_TRACE(m);
        // This is an ASSERT because a count mismatch would make the loops below index past the end
        // of modes16[m].
        ASSERT_EQ(part_count_table[m], modes16[m].size());
        for (int cb : {8, 16, 32, 64})
            for (size_t pu = 0; pu < modes16[m].size(); pu++) {
                const rect& r = modes16[m][pu];
                int size[2], off[2];
                enc_part_rect(size, off, m, int(pu), cb);
                // Multiplying before dividing keeps the scaling exact in samples for every size
                // tested. In 4x4 units the division truncates: a 4-sample strip at cb 8 gives
                // 4*8/64 = 0 blocks.
                EXPECT_EQ(size[0], r.w * cb / 16);
                EXPECT_EQ(size[1], r.h * cb / 16);
                EXPECT_EQ(off[0], r.x * cb / 16);
                EXPECT_EQ(off[1], r.y * cb / 16);
                enc_part_rect_4x4(size, off, m, int(pu), cb);
                EXPECT_EQ(size[0], r.w * cb / 64);
                EXPECT_EQ(size[1], r.h * cb / 64);
                EXPECT_EQ(off[0], r.x * cb / 64);
                EXPECT_EQ(off[1], r.y * cb / 64);
            }
        // part_rect_table holds four PU slots per mode. Slots past the mode's PU count must keep a
        // zero size.
        for (int pu = int(modes16[m].size()); pu < 4; pu++) {
            EXPECT_EQ(part_rect_table[m][pu][0], 0);
            EXPECT_EQ(part_rect_table[m][pu][1], 0);
        }
    }
}

// Counts how many PUs cover each sample of the block. Every sample must be hit exactly once, so
// the PUs may neither overlap nor leave a gap. Example: nLx2N at cb 8 is 2 + 6 = 8 columns wide.
TEST(Geometry, PartitionsTileTheBlock) {
    for (int m = 0; m < NB_PART_MODES; m++)
        for (int cb : {8, 16, 32, 64}) {
            SCOPED_TRACE(testing::Message() << "mode " << m << " size " << cb);
            // Indexed as y * cb + x over the block's own samples, so PU offsets must stay inside
            // 0..cb-1.
            std::vector<int> hits(cb * cb, 0);
            for (int pu = 0; pu < part_count_table[m]; pu++) {
                int size[2], off[2];
                enc_part_rect(size, off, m, pu, cb);
                for (int y = off[1]; y < off[1] + size[1]; y++)
                    for (int x = off[0]; x < off[0] + size[0]; x++) hits[y * cb + x]++;
            }
            for (int h : hits) ASSERT_EQ(h, 1);
        }
}

// Spot checks of the asymmetric modes. At cb 16, 2NxnU PU 0 is a 4x1 strip of 4x4 blocks and PU 1
// is 4x3 from block row 1. At cb 8, the nLx2N left PU is 2 samples wide, which truncates to zero
// 4x4 columns.
TEST(Geometry, EdgeRectangles4x4) {
    int size[2], off[2];
    enc_part_rect_4x4(size, off, PART_2NxnU, 0, 16);
    EXPECT_EQ((std::vector<int>{size[0], size[1], off[0], off[1]}), (std::vector<int>{4, 1, 0, 0}));
    enc_part_rect_4x4(size, off, PART_2NxnU, 1, 16);
    EXPECT_EQ((std::vector<int>{size[0], size[1], off[0], off[1]}), (std::vector<int>{4, 3, 0, 1}));
    enc_part_rect(size, off, PART_2NxnU, 1, 16);
    EXPECT_EQ((std::vector<int>{size[0], size[1], off[0], off[1]}), (std::vector<int>{16, 12, 0, 4}));
    enc_part_rect(size, off, PART_nLx2N, 0, 8);
    EXPECT_EQ(size[0], 2);
    enc_part_rect_4x4(size, off, PART_nLx2N, 0, 8);
    EXPECT_EQ(size[0], 0);
}

// Quadrant by quadrant: top-left, top-right, bottom-left, bottom-right.
int z_oracle(int x, int y, int n) {
    // A 1x1 square has only index 0, which ends the recursion.
    if (n == 1) return 0;
    // q numbers the quadrant 0..3 in the order above, and q*h*h counts the samples of the earlier
    // quadrants. Example: (3, 1) in n 4 gives h 2 and q 1, so 4 + z_oracle(1, 1, 2) = 4 + 3 = 7.
    // That equals the bits of y and x interleaved with x in the lower place.
    int h = n / 2, q = (x >= h) + 2 * (y >= h);
    return q * h * h + z_oracle(x % h, y % h, h);
}

// The first four checks fix x as the lower interleaved bit. The loops compare against the
// recursive oracle at several square sizes. Because the oracle's answer for a coordinate does not
// depend on n, this also requires enc_z_index to take no size argument.
TEST(Geometry, ZOrderInterleavesXBelowY) {
    EXPECT_EQ(enc_z_index(0, 0), 0);
    EXPECT_EQ(enc_z_index(1, 0), 1);
    EXPECT_EQ(enc_z_index(0, 1), 2);
    EXPECT_EQ(enc_z_index(1, 1), 3);
    for (int n : {2, 4, 8, 16, 64})
        for (int y = 0; y < n; y++)
            for (int x = 0; x < n; x++) ASSERT_EQ(enc_z_index(x, y), z_oracle(x, y, n)) << x << "," << y;
}

// Lets unique_ptr own memory from calloc and release it with free rather than delete.
struct free_deleter {
    void operator()(void* p) const { free(p); }
};

// A per-thread context with the frame maps of a Wc x Hc picture, CTB 64.
class nbr_bench {
public:
    // w8 and w4 are the picture width in 8x8 and 4x4 blocks. Both contexts come from calloc, so
    // every field starts zeroed. The stride of 512 is what CtbPlaneOffset expects. The edge map
    // holds one entry per 8x8 block. The flag map holds one per 4x4 block, and the ref and mv maps
    // hold two per 4x4 block, one per list. th->frame and the frame maps point into this object's
    // own members, so they live only as long as this object.
    nbr_bench(int wc, int hc) : w8(wc / 8), w4(wc / 4) {
        md_mem.reset(calloc(1, sizeof(tolv_main_data)));
        th_mem.reset(calloc(1, sizeof(tolv_enc_thread)));
        md = static_cast<tolv_main_data*>(md_mem.get());
        th = static_cast<tolv_enc_thread*>(th_mem.get());
        md->coded_width = wc, md->coded_height = hc, md->ctb_size = 64;
        th->md = md;
        th->frame = &frame;
        th->stride = 512;
        edge.assign(size_t(w8) * (hc / 8), 0);
        bflags.assign(size_t(w4) * (hc / 4), 0);
        refs.assign(size_t(2) * w4 * (hc / 4), 0);
        mvs.assign(size_t(2) * w4 * (hc / 4), tolv_mv{});
        frame.edge_map = edge.data();
        frame.block_flags = bflags.data();
        frame.ref_idx_map = refs.data();
        frame.mv_map = mvs.data();
        clear_map();
    }

    // CB_SENTINEL in every cell marks every neighbour and block as unavailable before a test
    // writes into the map.
    void clear_map() {
        for (auto& row : th->nb_map)
            for (int16_t& c : row) c = CB_SENTINEL;
    }

    // Motion of one 4x4 block. store writes r0 and r1 into its two reference entries and m0 and m1
    // into its two motion-vector entries.
    struct motion { int8_t r0, r1; tolv_mv m0, m1; };

    // Stores a coded block as the block-information writer would: per 8x8 its
    // kind and size, per 4x4 its motion (inter) or luma mode (intra).
    void store(int x, int y, int size, bool intra, bool skip,
               const std::function<motion(int, int)>& mot,
               const std::function<int(int, int)>& mode = nullptr) {
        // lg is log2(size / 8): 8 gives 0, 16 gives 1, 32 gives 2 and 64 gives 3.
        int lg = 0;
        while ((8 << lg) < size) lg++;
        // Each 8x8 entry packs intra in bit 0, lg from bit 1 and skip in 0x100. Example: a 32x32
        // intra block that is not skipped stores 1 | 2 << 1 = 5. x, y and size must be multiples
        // of 8.
        for (int j = y / 8; j < (y + size) / 8; j++)
            for (int i = x / 8; i < (x + size) / 8; i++)
                edge[j * w8 + i] = uint16_t((intra ? 1 : 0) | lg << 1 | (skip ? 0x100 : 0));
        // The callbacks get the 4x4 block's sample offset inside the coded block, so a partition
        // can be drawn by position.
        for (int j = y / 4; j < (y + size) / 4; j++)
            for (int i = x / 4; i < (x + size) / 4; i++) {
                int e = j * w4 + i;
                // Intra blocks store their luma mode in the flag map and -1 in both reference
                // entries, and leave the motion vectors as they were.
                if (intra) {
                    bflags[e] = uint8_t(mode(i * 4 - x, j * 4 - y));
                    refs[2 * e] = refs[2 * e + 1] = -1;
                } else {
                    motion m = mot(i * 4 - x, j * 4 - y);
                    refs[2 * e] = m.r0, refs[2 * e + 1] = m.r1;
                    mvs[2 * e] = m.m0, mvs[2 * e + 1] = m.m1;
                }
            }
    }

    // Places the thread at CTB (cx, cy) and sets the availability flags. Above-left needs a CTB to
    // the left and above. Above-right needs a row above and a column to the right, so cx 2 of 3
    // columns gets no above-right flag. The map is cleared so each load starts from sentinels.
    void at_ctb(int cx, int cy, int cols, int rows) {
        th->ctb_px = cx * 64, th->ctb_py = cy * 64;
        th->ctb_flags = uint8_t((cx > 0 && cy > 0 ? CTB_ABOVE_LEFT : 0) | (cy > 0 ? CTB_ABOVE : 0) |
                                (cy > 0 && cx < cols - 1 ? CTB_ABOVE_RIGHT : 0) |
                                (cx > 0 ? CTB_LEFT : 0));
        (void)rows;
        clear_map();
    }

    // node_at and pu_at each return one of the two outputs of enc_nbr_map_get for the 4x4 block
    // (x4, y4) relative to the CTB.
    int node_at(int x4, int y4) const {
        int node, pu;
        enc_nbr_map_get(th, x4, y4, &node, &pu);
        return node;
    }
    int pu_at(int x4, int y4) const {
        int node, pu;
        enc_nbr_map_get(th, x4, y4, &node, &pu);
        return pu;
    }

    int w8, w4;
    std::unique_ptr<void, free_deleter> md_mem, th_mem;
    tolv_main_data* md;
    tolv_enc_thread* th;
    tolv_frame frame{};
    std::vector<uint16_t> edge;
    std::vector<uint8_t> bflags;
    std::vector<int8_t> refs;
    std::vector<tolv_mv> mvs;
};

// Cells are 8x8, and base is &map[1][1], so row 0 and column 0 hold the above and left neighbours.
// Column 9 holds the above-right neighbour. The expected cells follow column = floor(x4 / 2) + 1
// and row = floor(y4 / 2) + 1. Example: (3, 5) gives column 2 and row 3, and (16, -1) gives column
// 9 of row 0.
TEST(NeighbourMap, CellAddressing) {
    struct cell_case { int x4, y4, row, col; };
    const cell_case cases[] = {{-1, -1, 0, 0}, {15, -1, 0, 8}, {16, -1, 0, 9}, {-1, 15, 8, 0},
                               {0, 0, 1, 1},   {3, 5, 3, 2},   {-1, 0, 1, 0},  {0, -1, 0, 1}};
    int16_t map[10][10];
    for (const cell_case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.x4 << "," << c.y4);
        EXPECT_EQ(enc_nbr_map_cell(&map[1][1], c.x4, c.y4), &map[c.row][c.col]);
    }
}

// The expected cell values show the layout: the node in the low 8 bits, then 2 bits of PU index
// per 4x4 block at bit 8 + 2 * ((x4 & 1) + 2 * (y4 & 1)).
TEST(NeighbourMap, SetKeepsTheOtherPuIndicesOfTheCell) {
    nbr_bench b(128, 128);
    int16_t* base = &b.th->nb_map[1][1];
    // The four 4x4 blocks of cell (2, 3): x4 4..5, y4 2..3.
    enc_nbr_map_set(base, 4, 2, 17, 1);
    enc_nbr_map_set(base, 5, 2, 17, 2);
    enc_nbr_map_set(base, 4, 3, 17, 3);
    enc_nbr_map_set(base, 5, 3, 17, 0);
    EXPECT_EQ(b.pu_at(4, 2), 1);
    EXPECT_EQ(b.pu_at(5, 2), 2);
    EXPECT_EQ(b.pu_at(4, 3), 3);
    EXPECT_EQ(b.pu_at(5, 3), 0);
    // Cell (row 2, column 3) holds x4 4..5 and y4 2..3. Block (5, 3) sets PU 0, so bits 14..15
    // stay clear.
    EXPECT_EQ(uint16_t(b.th->nb_map[2][3]), 17 | 1 << 8 | 2 << 10 | 3 << 12);
    // A new node keeps the indices it does not set; the neighbours are untouched.
    enc_nbr_map_set(base, 5, 3, 99, 3);
    // Setting PU 3 sets bit 15, which makes the int16_t cell negative. The comparison is therefore
    // done as uint16_t. The node byte is replaced for the whole cell.
    EXPECT_EQ(uint16_t(b.th->nb_map[2][3]), 99 | 1 << 8 | 2 << 10 | 3 << 12 | 3 << 14);
    EXPECT_EQ(b.node_at(4, 2), 99);
    EXPECT_EQ(b.th->nb_map[2][2], CB_SENTINEL);
    EXPECT_EQ(b.th->nb_map[2][4], CB_SENTINEL);
    EXPECT_EQ(b.node_at(-1, -1), CB_SENTINEL);
}

// The PU of a 4x4 block is the hand-drawn rectangle holding its top-left sample.
int pu_oracle(int mode, int size, int x, int y) {
    for (size_t i = 0; i < modes16[mode].size(); i++) {
        const rect& r = modes16[mode][i];
        int rx = r.x * size / 16, ry = r.y * size / 16, rw = r.w * size / 16, rh = r.h * size / 16;
        if (x >= rx && x < rx + rw && y >= ry && y < ry + rh) return int(i);
    }
    return -1;
}

// Marks CB 21 and scans its CTB plus the left and above borders. Cells inside the CB must carry
// node 21 and the PU from the oracle. Cells outside must keep the sentinel and read PU 0. Intra
// cases are given a part_mode that disagrees with their luma modes, so the test shows that
// part_mode is ignored for intra.
TEST(NeighbourMap, MarkCodingBlockParts) {
    struct mark_case { const char* name; int x, y, log2, flags, mode; int8_t lm1; };
    const mark_case cases[] = {
        {"inter_2NxnU_16", 16, 32, 4, CB_PRESENT, PART_2NxnU, 0},
        {"inter_nRx2N_32", 32, 0, 5, CB_PRESENT, PART_nRx2N, 0},
        {"inter_Nx2N_64", 0, 0, 6, CB_PRESENT, PART_Nx2N, 0},
        {"inter_2NxnD_16", 48, 48, 4, CB_PRESENT | CB_SKIP, PART_2NxnD, 0},
        {"intra_NxN_8", 8, 56, 3, CB_PRESENT | CB_INTRA, PART_2Nx2N, 7},
        {"intra_2Nx2N_32", 32, 32, 5, CB_PRESENT | CB_INTRA, PART_NxN, -1},
        {"inter_NxN_8", 56, 0, 3, CB_PRESENT, PART_NxN, 0},
    };
    for (const mark_case& c : cases) {
        SCOPED_TRACE(c.name);
        nbr_bench b(256, 256);
        tolv_cb* cb = &b.th->cb[21];
        cb->x = int8_t(c.x), cb->y = int8_t(c.y), cb->log2_size = int8_t(c.log2);
        cb->flags = uint8_t(c.flags), cb->part_mode = int8_t(c.mode);
        cb->luma_mode[1] = c.lm1;
        enc_mark_cb_parts(b.th, cb);
        // For intra, luma_mode[1] == -1 selects one 2Nx2N PU. Any other value selects four NxN
        // PUs.
        int mode = (c.flags & CB_INTRA) ? (c.lm1 == -1 ? PART_2Nx2N : PART_NxN) : c.mode;
        int s = 1 << c.log2;
        for (int y4 = -1; y4 < 17; y4++)
            for (int x4 = -1; x4 < 17; x4++) {
                // x and y are the 4x4 block's sample offset from the CB origin, so negative values
                // and values of s or more lie outside the CB.
                int x = x4 * 4 - c.x, y = y4 * 4 - c.y;
                bool inside = x >= 0 && x < s && y >= 0 && y < s;
                // The cell covers whole 8x8 blocks: x4 within the CB's 8x8 columns.
                ASSERT_EQ(b.node_at(x4, y4), inside ? 21 : CB_SENTINEL) << x4 << "," << y4;
                ASSERT_EQ(b.pu_at(x4, y4), inside ? pu_oracle(mode, s, x, y) : 0) << x4 << "," << y4;
            }
    }
}

// Every partition mode at every CB size and position of a CTB, over a map of
// arbitrary earlier contents: the marking equals setting each 4x4 block of
// each PU on its own, so blocks outside the PUs keep their PU indices.
TEST(NeighbourMap, MarkEqualsBlockByBlockSetting) {
    // Covers 4 sizes, every aligned position in the CTB (64 + 16 + 4 + 1) and 8 modes, 680 cases
    // in all, on one bench without clearing the map between cases.
    nbr_bench b(256, 256);
    uint32_t seed = 12345;
    // A linear congruential generator with a fixed seed, so the random map contents are the same
    // on every run.
    auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
    int16_t expect[10][10];
    for (int log2 = 3; log2 <= 6; log2++)
        for (int mode = 0; mode < NB_PART_MODES; mode++)
            for (int y = 0; y < 64; y += 1 << log2)
                for (int x = 0; x < 64; x += 1 << log2) {
                    SCOPED_TRACE(testing::Message() << log2 << " " << mode << " " << x << "," << y);
                    // The real map and the expected copy get the same random cells. Any cell the
                    // marking writes wrongly, or should have left alone, then differs.
                    for (int r = 0; r < 10; r++)
                        for (int c = 0; c < 10; c++)
                            expect[r][c] = b.th->nb_map[r][c] = int16_t(next() >> 8);
                    // The node index is the CB's position in th->cb, and varying it with x keeps
                    // consecutive cases from writing the same node value.
                    tolv_cb* cb = &b.th->cb[40 + (x >> 3)];
                    cb->x = int8_t(x), cb->y = int8_t(y), cb->log2_size = int8_t(log2);
                    cb->flags = CB_PRESENT, cb->part_mode = int8_t(mode);
                    const int node = int(cb - b.th->cb);
                    // The reference result sets each 4x4 block of each PU one at a time. A PU that
                    // rounds to zero 4x4 blocks sets nothing, so its blocks keep their random PU
                    // bits.
                    for (int i = 0; i < part_count_table[mode]; i++) {
                        int size[2], off[2];
                        enc_part_rect_4x4(size, off, mode, i, 1 << log2);
                        for (int r = 0; r < size[1]; r++)
                            for (int c = 0; c < size[0]; c++)
                                enc_nbr_map_set(&expect[1][1], (x >> 2) + off[0] + c,
                                                (y >> 2) + off[1] + r, node, i);
                    }
                    enc_mark_cb_parts(b.th, cb);
                    for (int r = 0; r < 10; r++)
                        for (int c = 0; c < 10; c++)
                            ASSERT_EQ(b.th->nb_map[r][c], expect[r][c]) << r << "," << c;
                }
}

// An 8x8 nLx2N CB at (8, 16) covers x4 2..3 and y4 4..5. PU 0 is 2 samples wide, which is 0 whole
// 4x4 columns, so it marks nothing.
TEST(NeighbourMap, MarkSkipsPusBelowFourSamples) {
    nbr_bench b(128, 128);
    tolv_cb* cb = &b.th->cb[30];
    cb->x = 8, cb->y = 16, cb->log2_size = 3, cb->flags = CB_PRESENT, cb->part_mode = PART_nLx2N;
    enc_mark_cb_parts(b.th, cb);
    // PU 1 (6 samples wide from x 2) covers (8 x 1) >> 4 = 0 .. 1 block: column 0 only.
    EXPECT_EQ(b.node_at(2, 4), 30);
    EXPECT_EQ(b.pu_at(2, 4), 1);
    EXPECT_EQ(b.pu_at(2, 5), 1);
    // x4 3 is in the same cell as x4 2 and so shares node 30. No PU covers it, so its PU bits keep
    // their cleared value, 0.
    EXPECT_EQ(b.pu_at(3, 4), 0);
    EXPECT_EQ(b.pu_at(3, 5), 0);
}

// Only nodes flagged CB_SPLIT are followed into first_child and the three entries after it. The
// expected leaves in z-order are 5..8 for the top-left quadrant, 2 for the top-right and the intra
// node 3 for the bottom-left. Node 4 has no CB_PRESENT flag, so its quadrant stays sentinel.
TEST(NeighbourMap, MarkTreeRecordsEveryLeafAndLeavesOutsideBlocksUnavailable) {
    nbr_bench b(128, 128);
    tolv_cb* cb = b.th->cb;
    // Root 64x64 split; child 0 split again into four 16x16; child 3 outside the picture.
    auto node = [&](int i, int x, int y, int lg, int flags, int first_child) {
        cb[i].x = int8_t(x), cb[i].y = int8_t(y), cb[i].log2_size = int8_t(lg);
        cb[i].flags = uint8_t(flags), cb[i].first_child = int8_t(first_child);
        cb[i].part_mode = PART_2Nx2N;
    };
    node(0, 0, 0, 6, CB_PRESENT | CB_SPLIT, 1);
    node(1, 0, 0, 5, CB_PRESENT | CB_SPLIT, 5);
    node(2, 32, 0, 5, CB_PRESENT, 9);
    node(3, 0, 32, 5, CB_PRESENT | CB_INTRA, 13);
    node(4, 32, 32, 5, 0, 17);
    node(5, 0, 0, 4, CB_PRESENT, 21);
    node(6, 16, 0, 4, CB_PRESENT, 25);
    node(7, 0, 16, 4, CB_PRESENT, 29);
    node(8, 16, 16, 4, CB_PRESENT, 33);
    // -1 makes the intra node a single 2Nx2N PU, as in MarkCodingBlockParts.
    cb[3].luma_mode[1] = -1;
    enc_mark_cb_tree_parts(b.th, &cb[0]);
    for (int y4 = 0; y4 < 16; y4++)
        for (int x4 = 0; x4 < 16; x4++) {
            int want = x4 >= 8 ? (y4 >= 8 ? CB_SENTINEL : 2)
                               : y4 >= 8 ? 3 : 5 + (x4 >= 4) + 2 * (y4 >= 4);
            ASSERT_EQ(b.node_at(x4, y4), want) << x4 << "," << y4;
        }
}

// Builds a motion vector from two ints, narrowing them to int16_t.
tolv_mv mv(int x, int y) { return tolv_mv{int16_t(x), int16_t(y)}; }

// Picture 136 x 128: three CTB columns (the last 8 samples wide), two rows.
class NeighbourLoad : public testing::Test {
protected:
    // CTB (1, 1) at (64, 64) is the CTB under test. The stored blocks sit on its borders: the
    // above-left block ends at sample (63, 63), the above CTB is one 64x64 block, and the
    // above-right block is the bottom-left 8x8 of CTB (2, 0). The left column from y 64 to 127 is
    // the 16x16 intra, then the 16x16 2NxnU, then the 32x32 block.
    NeighbourLoad() : b(136, 128) {
        using m = nbr_bench::motion;
        // Above-left CTB: a 32x32 intra block at (32, 32), mode 10.
        b.store(32, 32, 32, true, false, nullptr, [](int, int) { return 10; });
        // Above CTB: 64x64 Nx2N, left half (0 / -1, (4,-8)), right half (1 / -1, (0,0)).
        b.store(64, 0, 64, false, false, [](int x, int) {
            return x < 32 ? m{0, -1, mv(4, -8), mv(0, 0)} : m{1, -1, mv(0, 0), mv(0, 0)};
        });
        // Above-right CTB: 8x8 skipped blocks; the one at (128, 56) is bi-predicted.
        b.store(128, 56, 8, false, true, [](int, int) { return m{0, 0, mv(1, 2), mv(-3, 4)}; });
        // Left CTB, right column: 16x16 intra NxN (modes 1 2 / 3 4) at (48, 64) ...
        b.store(48, 64, 16, true, false, nullptr,
                [](int x, int y) { return 1 + (x >= 8) + 2 * (y >= 8); });
        // ... 16x16 inter 2NxnU at (48, 80): top 4 rows (0 / -1, (5,5)), rest (0 / -1, (6,6)) ...
        b.store(48, 80, 16, false, false, [](int, int y) {
            return y < 4 ? m{0, -1, mv(5, 5), mv(0, 0)} : m{0, -1, mv(6, 6), mv(0, 0)};
        });
        // ... and a 32x32 inter block at (32, 96).
        b.store(32, 96, 32, false, false, [](int, int) { return m{-1, 2, mv(0, 0), mv(7, -7)}; });
    }
    nbr_bench b;
};

// The expectations show loaded nodes numbered consecutively from 85 in the order above-left,
// above, above-right, then left from top to bottom. A loaded node has z_idx -1. Its PU data is
// indexed [pu][list], and a new PU starts wherever the stored motion or mode changes along the
// edge.
TEST_F(NeighbourLoad, NodesAlongAllFourEdges) {
    b.at_ctb(1, 1, 3, 2);
    enc_load_ctb_nbrs(b.th);
    const tolv_cb* cb = b.th->cb;

    // Above-left: node 85.
    EXPECT_EQ(b.node_at(-1, -1), 85);
    EXPECT_EQ(cb[85].log2_size, 5);
    EXPECT_EQ(cb[85].flags, CB_PRESENT | CB_INTRA);
    EXPECT_EQ(cb[85].luma_mode[0], 10);
    EXPECT_EQ(cb[85].z_idx, -1);

    // Above: one 64x64 node whose PU 1 starts at the ninth 4x4 block.
    EXPECT_EQ(cb[86].log2_size, 6);
    EXPECT_EQ(cb[86].flags, CB_PRESENT);
    EXPECT_EQ(cb[86].z_idx, -1);
    EXPECT_EQ(cb[86].ref_idx[0][0], 0);
    EXPECT_EQ(cb[86].ref_idx[0][1], -1);
    EXPECT_EQ(cb[86].mv[0][0], mv(4, -8));
    EXPECT_EQ(cb[86].ref_idx[1][0], 1);
    EXPECT_EQ(cb[86].mv[1][0], mv(0, 0));
    for (int x4 = 0; x4 < 16; x4++) {
        SCOPED_TRACE(x4);
        EXPECT_EQ(b.node_at(x4, -1), 86);
        EXPECT_EQ(b.pu_at(x4, -1), x4 >= 8 ? 1 : 0);
    }

    // Above-right: node 87, skipped, both lists.
    EXPECT_EQ(b.node_at(16, -1), 87);
    EXPECT_EQ(b.pu_at(16, -1), 0);
    EXPECT_EQ(cb[87].log2_size, 3);
    EXPECT_EQ(cb[87].flags, CB_PRESENT | CB_SKIP);
    EXPECT_EQ(cb[87].ref_idx[0][0], 0);
    EXPECT_EQ(cb[87].ref_idx[0][1], 0);
    EXPECT_EQ(cb[87].mv[0][0], mv(1, 2));
    EXPECT_EQ(cb[87].mv[0][1], mv(-3, 4));

    // Left: the intra block's second PU from its third row (modes of its right column).
    EXPECT_EQ(cb[88].flags, CB_PRESENT | CB_INTRA);
    EXPECT_EQ(cb[88].log2_size, 4);
    EXPECT_EQ(cb[88].luma_mode[0], 2);
    EXPECT_EQ(cb[88].luma_mode[1], 4);
    // The 2NxnU block: PU 1 from its second row.
    EXPECT_EQ(cb[89].mv[0][0], mv(5, 5));
    EXPECT_EQ(cb[89].mv[1][0], mv(6, 6));
    // The 32x32 block: one PU over 8 rows.
    EXPECT_EQ(cb[90].log2_size, 5);
    EXPECT_EQ(cb[90].ref_idx[0][0], -1);
    EXPECT_EQ(cb[90].ref_idx[0][1], 2);
    EXPECT_EQ(cb[90].mv[0][1], mv(7, -7));
    const int left_node[16] = {88, 88, 88, 88, 89, 89, 89, 89, 90, 90, 90, 90, 90, 90, 90, 90};
    // The 2NxnU block's PU 0 spans only its top 4 sample rows, so PU 1 starts at its second 4x4
    // row, y4 5.
    const int left_pu[16] = {0, 0, 1, 1, 0, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0};
    for (int y4 = 0; y4 < 16; y4++) {
        SCOPED_TRACE(y4);
        EXPECT_EQ(b.node_at(-1, y4), left_node[y4]);
        EXPECT_EQ(b.pu_at(-1, y4), left_pu[y4]);
    }
    // Nothing inside the CTB is touched.
    for (int r = 1; r < 10; r++)
        for (int c = 1; c < 10; c++) ASSERT_EQ(b.th->nb_map[r][c], CB_SENTINEL) << r << "," << c;
}

// Replaces the above CTB with two stacked halves. Only the bottom half, with motion (9, 9),
// appears in the loaded node, as one PU along the whole row.
TEST_F(NeighbourLoad, TwoRowPartitionAboveShowsItsLowerPuOnly) {
    using m = nbr_bench::motion;
    b.store(64, 0, 64, false, false, [](int, int y) {
        return y < 32 ? m{0, -1, mv(1, 1), mv(0, 0)} : m{0, -1, mv(9, 9), mv(0, 0)};
    });
    b.at_ctb(1, 1, 3, 2);
    enc_load_ctb_nbrs(b.th);
    EXPECT_EQ(b.th->cb[86].mv[0][0], mv(9, 9));
    for (int x4 = 0; x4 < 16; x4++) {
        EXPECT_EQ(b.node_at(x4, -1), 86);
        EXPECT_EQ(b.pu_at(x4, -1), 0);
    }
}

// Stores a 64x64 inter block in CTB (0, 0) and replaces CTB (1, 1) with a 64x64 intra block.
// Numbering still starts at 85 with the first available neighbour. In top_row that is the left
// CTB, and in right_edge the left CTB becomes 87.
TEST_F(NeighbourLoad, PictureEdgesStayUnavailable) {
    using m = nbr_bench::motion;
    b.store(0, 0, 64, false, false, [](int, int) { return m{0, -1, mv(2, 2), mv(0, 0)}; });
    b.store(64, 64, 64, true, false, nullptr, [](int, int) { return 26; });
    struct edge_case { const char* name; int cx, cy; int top[10]; int left[9]; };
    const int S = CB_SENTINEL;
    const edge_case cases[] = {
        // Top-left CTB: no neighbour at all.
        {"top_left", 0, 0, {S, S, S, S, S, S, S, S, S, S}, {S, S, S, S, S, S, S, S, S}},
        // Top row: only the left CTB (one 64x64 node).
        {"top_row", 1, 0, {S, S, S, S, S, S, S, S, S, S}, {S, 85, 85, 85, 85, 85, 85, 85, 85}},
        // Left column: above and above-right, nothing on the left.
        {"left_column", 0, 1, {S, 85, 85, 85, 85, 85, 85, 85, 85, 86},
         {S, S, S, S, S, S, S, S, S}},
        // Last column, 8 samples wide: the above row beyond the picture and the
        // missing above-right CTB stay unavailable.
        {"right_edge", 2, 1, {85, 86, S, S, S, S, S, S, S, S}, {85, 87, 87, 87, 87, 87, 87, 87, 87}},
    };
    for (const edge_case& c : cases) {
        SCOPED_TRACE(c.name);
        b.at_ctb(c.cx, c.cy, 3, 2);
        enc_load_ctb_nbrs(b.th);
        for (int col = 0; col < 10; col++) EXPECT_EQ(b.th->nb_map[0][col], c.top[col]) << col;
        // Only the low byte, the node, of each left cell is compared.
        for (int row = 0; row < 9; row++) EXPECT_EQ(b.th->nb_map[row][0] & 0xFF, c.left[row]) << row;
    }
}

// The offset is (y + ctb_py >> s) * 512 + (ctb_px >> s) + x, where plane 0 uses s 0 and plane 1
// halves the CTB position with the same stride. Example: plane 1 at (3, 5) gives 69 * 512 + 35 =
// 35363. Negative x and y reach the left and above neighbours.
TEST(Geometry, CtbPlaneOffset) {
    nbr_bench b(256, 256);
    b.th->ctb_px = 64, b.th->ctb_py = 128;
    EXPECT_EQ(enc_ctb_plane_offset(b.th, 0, 3, 5), (5 + 128) * 512 + 64 + 3);
    EXPECT_EQ(enc_ctb_plane_offset(b.th, 1, 3, 5), (5 + 64) * 512 + 32 + 3);
    EXPECT_EQ(enc_ctb_plane_offset(b.th, 1, -2, -1), (-1 + 64) * 512 + 32 - 2);
}

}  // namespace
}  // namespace TOLV_NS

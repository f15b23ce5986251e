// Reconstruction of transform trees: the coefficient scans against H.265
// 6.5.3 to 6.5.5, the transform-block and sub-block records against the
// residual_coding variables of H.265 7.3.8.11 recomputed from the levels, and
// whole CTBs against a decoder-order walk (H.265 7.3.8.8, 8.4.4.1) that
// predicts, quantises, scales (8.6.3) and inverse-transforms (8.6.4) each block.
#include "bitdepth.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "enc.h"
#include "enc_geom.h"
#include "intra.h"
#include "rec.h"
#include "thread.h"
#include "tolv.h"

namespace TOLV_NS {
namespace rec_oracle {  // the transcriptions in rec_transform_test.cpp
std::vector<int> forward(const std::vector<int>& res, int n, bool dst, int bit_depth);
std::vector<int> inverse(const std::vector<int>& d, int n, bool dst, int bit_depth, int* clips);
std::vector<int> reconstruct(const std::vector<int>& pred, const std::vector<int>& r,
                             int bit_depth);
}  // namespace rec_oracle

namespace {

// Reads the seed from TOLV_TEST_SEED when it is set, so a failing random run can be repeated.
// strtoul with base 0 accepts decimal, 0x-prefixed hex and 0-prefixed octal, and text it cannot
// parse gives seed 0.
unsigned test_seed() {
    const char* s = getenv("TOLV_TEST_SEED");
    return s ? unsigned(strtoul(s, nullptr, 0)) : 20240917u;
}

// ---------------------------------------------------------------------------
// Oracle: scans, records, quantisation.

// H.265 6.5.3 to 6.5.5 as orderings: the up-right diagonal runs along
// anti-diagonals x + y from bottom-left to top-right, the horizontal scan row
// by row, the vertical scan column by column. Returns raster indices y * s + x.
std::vector<int> std_scan(int s, int scan_idx) {
    std::vector<int> pos(s * s);
    for (int i = 0; i < s * s; i++) pos[i] = i;
    // The key is primary * 64 + secondary, and no coordinate here reaches 64 (sides are at most
    // 8), so the primary always decides first. Diagonal example for s = 4: raster 4 (x 0, y 1) has
    // key 64 and raster 1 (x 1, y 0) has key 65, so the order begins 0, 4, 1, 8, 5, 2.
    auto key = [&](int r) {
        const int x = r % s, y = r / s;
        return scan_idx == 0 ? (x + y) * 64 + x : scan_idx == 1 ? y * 64 + x : x * 64 + y;
    };
    // std::sort is not stable, but every raster index has a distinct key, so the order is fully
    // determined.
    std::sort(pos.begin(), pos.end(), [&](int a, int b) { return key(a) < key(b); });
    return pos;
}

// One sub-block's expected record. sig, escape and levels are indexed by reverse position p = 15 -
// k, with k the forward scan index inside the sub-block. gt1 has one bit per greater1 flag in
// coding order, and signs has one bit per significant coefficient. count_gt2 is the number of
// significant coefficients, plus 32 when the greater2 flag is 1.
struct sb_expect {
    uint16_t sig = 0, signs = 0, escape = 0;
    uint8_t gt1 = 0, count_gt2 = 0;
    int levels[16] = {};  // absolute levels by reverse position, read where sig is set
};

// One block's expected record. coded has bit j set for the j-th sub-block in reverse scan. right
// and below have bit sy * n + sx set when the sub-block right of or below raster sub-block (sx,
// sy) is coded. sbs lists the sub-block records in coding order.
struct tb_expect {
    int log2_size = 0, scan_idx = 0;
    uint64_t coded = 0, right = 0, below = 0;
    std::vector<sb_expect> sbs;
};

// The record of a block of levels (raster, N x N) from the variables of H.265
// 7.3.8.11: coded_sub_block_flag, sig_coeff_flag, the greater1 flags of the
// first eight significant coefficients, greater2 at lastGreater1ScanPos, the
// signs, and coeff_abs_level_remaining where baseLevel reaches its threshold.
tb_expect std_record(const std::vector<int>& lv, int log2_size, int scan_idx) {
    tb_expect e;
    e.log2_size = log2_size;
    e.scan_idx = scan_idx;
    // n is the number of 4x4 sub-blocks along a side: 1 for a 4x4 block, 8 for a 32x32 one.
    const int n_tb = 1 << log2_size, n = n_tb / 4;
    const std::vector<int> sb_scan = std_scan(n, scan_idx), in_scan = std_scan(4, scan_idx);
    // Maps a sub-block raster index on the n x n grid and a raster index inside the 4x4 sub-block
    // to a level of lv. For example, n 2, sbr 3, r 5 reads row 5, column 5 of the 8x8 block.
    auto at = [&](int sbr, int r) {
        return lv[((sbr / n) * 4 + r / 4) * n_tb + (sbr % n) * 4 + r % 4];
    };
    // A sub-block counts as coded when any of its 16 levels is non-zero. Its position does not
    // matter, so an all-zero sub-block is never coded.
    auto coded = [&](int sx, int sy) {
        for (int r = 0; r < 16; r++)
            if (at(sy * n + sx, r)) return true;
        return false;
    };
    for (int sy = 0; sy < n; sy++)
        for (int sx = 0; sx < n; sx++) {
            // Neighbour bits are set for every sub-block, coded or not. The last column gets no
            // right bit and the last row no below bit.
            if (sx + 1 < n && coded(sx + 1, sy)) e.right |= uint64_t(1) << (sy * n + sx);
            if (sy + 1 < n && coded(sx, sy + 1)) e.below |= uint64_t(1) << (sy * n + sx);
        }
    // Walks from the last sub-block in forward scan down to the DC one, which is the order the
    // records come out in. Sub-block i owns bit n*n-1-i, so the last sub-block in forward scan
    // owns bit 0.
    for (int i = n * n - 1; i >= 0; i--) {  // forward sub-block index i, from the last
        const int sbr = sb_scan[i];
        const bool c = coded(sbr % n, sbr / n);
        if (c) e.coded |= uint64_t(1) << (n * n - 1 - i);
        // An uncoded sub-block gets no record, except the DC sub-block (i 0). That one always gets
        // a record, all zero when it is empty.
        if (!c && i != 0) continue;
        sb_expect s;
        int num_sig = 0, num_gt1 = 0, last_gt1 = -1;
        bool greater1[16] = {};
        std::vector<int> sign_bits;
        // First pass, in reverse scan. num_gt1 counts the significant coefficients seen so far,
        // and only the first eight get a greater1 flag. last_gt1 keeps the scan index of the first
        // flagged one, the standard's lastGreater1ScanPos.
        for (int k = 15; k >= 0; k--) {
            const int v = at(sbr, in_scan[k]);
            if (!v) continue;
            const int a = std::abs(v), p = 15 - k;
            s.sig |= uint16_t(1 << p);
            s.levels[p] = a;
            sign_bits.push_back(v < 0);
            if (num_gt1 < 8) {
                greater1[k] = a > 1;
                if (greater1[k]) s.gt1 |= uint8_t(1 << num_gt1);
                num_gt1++;
                if (greater1[k] && last_gt1 == -1) last_gt1 = k;
            }
        }
        // The greater2 flag exists only for the coefficient at last_gt1, and it is 1 when that
        // magnitude exceeds 2.
        const bool greater2 = last_gt1 != -1 && std::abs(at(sbr, in_scan[last_gt1])) > 2;
        // Second pass, same order. base is what the flags already convey; an escape
        // (coeff_abs_level_remaining) follows exactly when base reaches the threshold. Magnitudes
        // 3 then 2 as the first two significant ones escape both: 3 = 3, then 2 = 2. A lone 2 at
        // last_gt1 has base 2, below threshold 3, so it does not escape. From the ninth
        // coefficient on, base 1 equals threshold 1, so those always escape.
        for (int k = 15; k >= 0; k--) {
            const int v = at(sbr, in_scan[k]);
            if (!v) continue;
            const int base = 1 + greater1[k] + (k == last_gt1 && greater2);
            const int threshold = num_sig < 8 ? (k == last_gt1 ? 3 : 2) : 1;
            if (base == threshold) s.escape |= uint16_t(1 << (15 - k));
            num_sig++;
        }
        const int m = int(sign_bits.size());
        // Sign bits were pushed in reverse scan, so the first one pushed lands in bit m-1. The
        // coefficient first in forward scan ends in bit 0. For example, minus then plus in reverse
        // scan gives 0b10.
        for (int t = 0; t < m; t++) s.signs |= uint16_t(sign_bits[t] << (m - 1 - t));
        // m is at most 16, so it stays below bit 5 and the greater2 bit 32 never overlaps the
        // count.
        s.count_gt2 = uint8_t(m | (greater2 ? 32 : 0));
        e.sbs.push_back(s);
    }
    return e;
}

// Compares the records from the buffer starts with the expected blocks and
// checks that the cursors end just behind them.
void expect_records(const tolv_enc_thread* t, const std::vector<tb_expect>& want) {
    // sb and lv are read cursors that advance through the sub-block buffer and level buffer side
    // by side. lv moves 16 entries only past sub-blocks with an escape, since only those store a
    // level array.
    const tolv_subblock_record* sb = t->sb_buf;
    const uint16_t* lv = t->level_buf[0];
    ASSERT_EQ(t->cursors.tb_cur - t->tb_buf, ptrdiff_t(want.size())) << "transform-block records";
    for (size_t b = 0; b < want.size(); b++) {
        SCOPED_TRACE("transform block " + std::to_string(b));
        const tolv_tb_record& r = t->tb_buf[b];
        const tb_expect& w = want[b];
        ASSERT_EQ(r.log2_size, w.log2_size);
        ASSERT_EQ(r.scan_idx, w.scan_idx);
        ASSERT_EQ(r.coded_mask, w.coded);
        ASSERT_EQ(r.right_coded, w.right);
        ASSERT_EQ(r.below_coded, w.below);
        // Every record must come out with sign_hidden zero.
        ASSERT_EQ(r.sign_hidden, 0u);
        for (size_t i = 0; i < w.sbs.size(); i++, sb++) {
            SCOPED_TRACE("sub-block record " + std::to_string(i));
            const sb_expect& s = w.sbs[i];
            ASSERT_LT(sb, t->cursors.sb_cur);
            ASSERT_EQ(sb->sig, s.sig);
            ASSERT_EQ(sb->signs, s.signs);
            ASSERT_EQ(sb->escape, s.escape);
            ASSERT_EQ(sb->gt1, s.gt1);
            ASSERT_EQ(sb->count_gt2, s.count_gt2);
            if (!s.escape) continue;
            // Levels are compared only at significant reverse positions; the other entries of a
            // level array are left unchecked.
            for (int p = 0; p < 16; p++) {
                if (s.sig >> p & 1) {
                    ASSERT_EQ(int(lv[p]), s.levels[p]) << "level at " << p;
                }
            }
            lv += 16;
        }
    }
    ASSERT_EQ(sb, t->cursors.sb_cur) << "sub-block records";
    ASSERT_EQ(lv, t->cursors.level_cur) << "level arrays";
}

// The encoder's plain quantiser: magnitude (|c| x scale + offset) >> shift, at most 32767.
int quantise(int c, int qp, int log2_size, int bd, bool intra_frame) {
    // Six multipliers indexed by qp % 6. qp / 6 enters through the shift, so every 6 steps of qp
    // doubles the quantiser step.
    static const int scale[6] = {26214, 23302, 20560, 18396, 16384, 14564};
    // Example: qp 22, bd 8, log2 3 give shift 21. With the intra offset, add = 171 << 12 = 700416,
    // and c 1000 gives (1000 * 16384 + 700416) >> 21 = 8.
    const int shift = 29 + qp / 6 - bd - log2_size;
    // The offset is 171/512 of a step (about a third) in intra frames and 85/512 (about a sixth)
    // otherwise.
    const int64_t add = int64_t(intra_frame ? 171 : 85) << (shift - 9);
    const int64_t m = std::min<int64_t>((std::abs(int64_t(c)) * scale[qp % 6] + add) >> shift, 32767);
    // The sign is put back on the magnitude, so rounding is symmetric about zero.
    return int(c < 0 ? -m : m);
}

// H.265 8.6.3 with flat scaling (m = 16), bdShift = BitDepth + Log2(nTbS) - 5.
int scale_level(int level, int qp, int log2_size, int bd) {
    // levelScale of 8.6.3; the flat scaling factor m is the 16 in the product below.
    static const int level_scale[6] = {40, 45, 51, 57, 64, 72};
    const int bd_shift = bd + log2_size - 5;
    // Continuing the quantiser example: level 8 at qp 22, bd 8, log2 3 has bd_shift 6. ((8 * 16 *
    // 64) << 3) + 32 = 65568, and >> 6 gives 1024, close to the coefficient 1000 it came from.
    const int64_t v = ((int64_t(level) * 16 * level_scale[qp % 6] << (qp / 6)) +
                       (int64_t(1) << (bd_shift - 1))) >> bd_shift;
    // The clamp keeps the result in the 16-bit coefficient range required by 8.6.3.
    return int(std::clamp<int64_t>(v, -32768, 32767));
}

// ---------------------------------------------------------------------------
// Scan tables.

TEST(RecScanTables, EqualTheStandardScansReversed) {
    // Side of the sub-block grid for blocks of 4, 8, 16 and 32 samples.
    const int sides[4] = {1, 2, 4, 8};
    for (int log2 = 2; log2 <= 5; log2++)
        for (int scan_idx = 0; scan_idx < 3; scan_idx++) {
            SCOPED_TRACE(testing::Message() << "size " << (1 << log2) << " scan " << scan_idx);
            const int s = sides[log2 - 2];
            // The offset table has three entries per block size, one per scan, in size order
            // starting from 4x4.
            const int off = scan_offset_table[3 * (log2 - 2) + scan_idx];
            const std::vector<int> fwd = std_scan(s, scan_idx);
            for (int j = 0; j < s * s; j++) {
                // Entry j is the j-th position of the reversed scan, so reading from the offset
                // walks from the last position back to DC.
                const int r = fwd[s * s - 1 - j];
                ASSERT_EQ(coeff_scan_table[off + j], r) << "entry " << j;
                // The second half of the table, 256 entries further on, holds for the same scan
                // position the sub-block's row times the block side 4 * s, plus its column.
                ASSERT_EQ(coeff_scan_table[256 + off + j], (r / s) * 4 * s + r % s) << "origin " << j;
            }
        }
    // worked values: the reversed 4x4 diagonal scan, the 8x8 grid's horizontal scan
    const int diag4[16] = {15, 11, 14, 7, 10, 13, 3, 6, 9, 12, 2, 5, 8, 1, 4, 0};
    // A 16x16 block's 4x4 sub-block grid uses the 4x4 diagonal scan, so its diagonal entries at
    // offset 192 equal the reversed 4x4 diagonal.
    for (int j = 0; j < 16; j++) EXPECT_EQ(coeff_scan_table[192 + j], diag4[j]);
    // In the 32x32 horizontal scan (offset 64), the first two entries are the sub-blocks in row 7
    // at columns 7 and 6, each row counting 32.
    EXPECT_EQ(coeff_scan_table[256 + 64 + 0], (7 << 5) | 7);
    EXPECT_EQ(coeff_scan_table[256 + 64 + 1], (7 << 5) | 6);
    // Largest grids come first: 64 entries per 32x32 scan, 16 per 16x16, 4 per 8x8 and 1 per 4x4.
    // Together they fill 255 of the 256 entries.
    const uint8_t offsets[12] = {252, 253, 254, 240, 244, 248, 192, 208, 224, 0, 64, 128};
    for (int i = 0; i < 12; i++) EXPECT_EQ(scan_offset_table[i], offsets[i]);
}

// ---------------------------------------------------------------------------
// Records of single blocks.

std::unique_ptr<tolv_enc_thread> new_thread() {
    // The thread is value-initialised, and its scratch_top is pointed at the start of its scratch
    // area.
    std::unique_ptr<tolv_enc_thread> t(new tolv_enc_thread());
    t->scratch_top = t->scratch;
    return t;
}

// Records lv as a single coded block at the start of freshly reset buffers.
void record(tolv_enc_thread* t, const std::vector<int>& lv, int log2, int scan) {
    std::vector<int16_t> in(lv.begin(), lv.end());
    rec_reset_tt_cursors(t);
    // Set to all ones so that the zero checked afterwards must have been written by rec_record_tb.
    t->tb_buf[0].sign_hidden = ~uint64_t(0);  // cleared for a plainly quantised block
    rec_record_tb(&t->cursors, in.data(), log2, scan, 1);
}

TEST(RecRecords, MatchTheResidualCodingVariables) {
    struct gen_case {
        const char* name;
        int density;  // per mille of non-zero levels
        int max;      // largest magnitude
    };
    static const gen_case gens[] = {
        {"sparse_ones", 40, 1},      {"sparse_small", 80, 3},    {"half_small", 500, 4},
        {"dense_large", 900, 2000},  {"full_mixed", 1000, 40},   {"last_corner", 0, 1},
        {"single_dc", 0, 1},         {"extreme", 300, 32767},
    };
    std::mt19937 rng(test_seed());
    auto t = new_thread();
    for (const gen_case& g : gens)
        for (int log2 = 2; log2 <= 5; log2++)
            for (int scan = 0; scan < 3; scan++)
                for (int trial = 0; trial < 12; trial++) {
                    SCOPED_TRACE(testing::Message() << g.name << " size " << (1 << log2)
                                                    << " scan " << scan << " trial " << trial);
                    const int n = 1 << log2;
                    std::vector<int> lv(n * n, 0);
                    // Each level is non-zero with probability density / 1000. Its magnitude is
                    // uniform on 1..max and its sign comes from a separate draw.
                    for (int& v : lv)
                        if (int(rng() % 1000) < g.density) {
                            const int a = 1 + int(rng() % g.max);
                            v = rng() & 1 ? -a : a;
                        }
                    // These two generators have density 0, so their only levels are the ones
                    // forced here. last_corner gets the bottom-right corner, with its sign
                    // alternating by trial; single_dc gets a DC level of 3 + trial.
                    if (!strcmp(g.name, "last_corner")) lv[n * n - 1] = trial % 2 ? -2 : 1;
                    if (!strcmp(g.name, "single_dc")) lv[0] = 3 + trial;
                    // An empty draw gets a single 1 in the middle, so every block handed over has
                    // a non-zero level.
                    if (std::all_of(lv.begin(), lv.end(), [](int v) { return v == 0; })) lv[n * n / 2] = 1;
                    record(t.get(), lv, log2, scan);
                    expect_records(t.get(), {std_record(lv, log2, scan)});
                }
}

TEST(RecRecords, WorkedBlocks) {
    struct worked_case {
        const char* name;
        int log2, scan;
        std::vector<std::pair<int, int>> levels;  // raster position, level
        uint64_t coded;
        int nb_sb;
        uint16_t sig, signs, escape;  // of the first sub-block record
        uint8_t gt1, count_gt2;
    };
    // In 8x8_bottom_right, raster 63 is the last diagonal position of its sub-block, giving sig
    // 0x0001. That sub-block is last in scan and owns coded bit 0. The DC sub-block still gets its
    // empty record.
    static const worked_case cases[] = {
        // a 4x4 block: one record, coded_mask 1, its only sub-block is the DC one
        {"4x4_dc_only", 2, 0, {{0, 1}}, 1, 1, 0x8000, 0, 0, 0, 1},
        // an 8x8 block coded only in its bottom-right sub-block: that record and a zero DC record
        {"8x8_bottom_right", 3, 0, {{63, -1}}, 1, 2, 0x0001, 1, 0, 0, 1},
        // first coefficient above 1 is 2: no greater2 flag and no escape
        {"first_gt1_is_2", 2, 0, {{0, 2}}, 1, 1, 0x8000, 0, 0, 1, 1},
        {"first_gt1_is_3", 2, 0, {{0, -3}}, 1, 1, 0x8000, 1, 0x8000, 1, 1 | 32},
        // signs: bit 0 the first coefficient in forward scan order (raster 0), bit 1 the last
        {"two_signs", 2, 0, {{0, -1}, {15, 1}}, 1, 1, 0x8001, 0x1, 0, 0, 2},
        {"two_signs_rev", 2, 0, {{0, 1}, {15, -1}}, 1, 1, 0x8001, 0x2, 0, 0, 2},
    };
    auto t = new_thread();
    for (const worked_case& c : cases) {
        SCOPED_TRACE(c.name);
        const int n = 1 << c.log2;
        std::vector<int> lv(n * n, 0);
        for (auto [pos, v] : c.levels) lv[pos] = v;
        record(t.get(), lv, c.log2, c.scan);
        EXPECT_EQ(t->tb_buf[0].coded_mask, c.coded);
        EXPECT_EQ(t->tb_buf[0].sign_hidden, 0u);
        ASSERT_EQ(t->cursors.sb_cur - t->sb_buf, c.nb_sb);
        EXPECT_EQ(t->sb_buf[0].sig, c.sig);
        EXPECT_EQ(t->sb_buf[0].signs, c.signs);
        EXPECT_EQ(t->sb_buf[0].escape, c.escape);
        EXPECT_EQ(t->sb_buf[0].gt1, c.gt1);
        EXPECT_EQ(t->sb_buf[0].count_gt2, c.count_gt2);
        // With two records, the second belongs to the empty DC sub-block and must be all zero.
        if (c.nb_sb == 2) {
            const tolv_subblock_record& z = t->sb_buf[1];
            EXPECT_EQ(z.sig | z.signs | z.escape | z.gt1 | z.count_gt2, 0);
        }
    }
}

// Nine or more non-zero coefficients: gt1 holds the first eight, every later one escapes.
TEST(RecRecords, NinthCoefficientOnwardsEscapes) {
    auto t = new_thread();
    // A horizontal 4x4 block: all levels are 1 except DC, which is 5. The first eight in reverse
    // scan are 1, so no greater1 bit is set and there is no greater2. The last eight escape, DC
    // included at reverse position 15.
    std::vector<int> lv(16, 1);
    lv[0] = 5;
    record(t.get(), lv, 2, 1);
    const tolv_subblock_record& s = t->sb_buf[0];
    EXPECT_EQ(s.sig, 0xFFFF);
    // 16 significant coefficients and no greater2 bit.
    EXPECT_EQ(s.count_gt2, 16);
    EXPECT_EQ(s.gt1, 0);
    EXPECT_EQ(s.escape, 0xFF00);  // reverse positions 8..15
    EXPECT_EQ(t->level_buf[0][15], 5);
}

// Levels of magnitude 32768 (-32768 from a quantiser that clips to 16 bits) stay whole.
TEST(RecRecords, LevelsOfMagnitude32768AreNotTruncated) {
    auto t = new_thread();
    std::vector<int16_t> lv(64, 0);
    // -32768 has magnitude 32768, which fits a uint16_t level array but not an int16_t.
    lv[0] = -32768;
    lv[9] = 32767;
    rec_reset_tt_cursors(t.get());
    rec_record_tb(&t->cursors, lv.data(), 3, 0, 1);
    ASSERT_EQ(t->cursors.level_cur - t->level_buf[0], 16);
    // diagonal scan of sub-block 0: raster 0 is reverse position 15, raster 9 (x 1, y 1) position 11
    EXPECT_EQ(t->level_buf[0][15], 32768u);
    EXPECT_EQ(t->level_buf[0][11], 32767u);
    // Raster 9 comes first in reverse scan and is positive; raster 0 is negative and takes bit 0.
    EXPECT_EQ(t->sb_buf[0].signs, 0x1);
}

// ---------------------------------------------------------------------------
// Whole CTBs.

struct leaf_spec {
    // The CB's position relative to the CTB and log2 of its side; bytes are its transform-tree
    // bytes in coding order.
    int x, y, log2;
    bool intra;
    int8_t modes[4];  // luma modes; modes[1] -1 for 2Nx2N
    int8_t chroma;
    std::vector<uint8_t> bytes;
};

struct ctb_case {
    const char* name;
    // wc, hc are the coded picture size; ctb is the CTB side and min_cb the smallest CB side; px,
    // py is the CTB's position in the picture.
    int wc, hc, ctb, min_cb, px, py;
    int qp, chroma_qp, kind;  // kind 0 I, 1 P
    int bd_luma, bd_chroma;
    bool flat;                // source all mid-grey
    std::vector<leaf_spec> leaves;
};

// Floor of log2, valid for v > 0.
int ilog2(int v) { return 31 - __builtin_clz(unsigned(v)); }

struct ctb_fixture {
    // Samples of margin on every side of every plane.
    static constexpr int margin = 80;
    int wc, hc, ctb, min_cb, stride;
    int bd[2];
    std::unique_ptr<tolv_main_data> md{new tolv_main_data()};
    std::unique_ptr<tolv_frame> f{new tolv_frame()}, of{new tolv_frame()};
    std::unique_ptr<tolv_enc_thread> t = new_thread();
    std::vector<pixel> store[9];  // source, reconstructed, oracle reconstructed (Y, Cb, Cr)

    explicit ctb_fixture(const ctb_case& c, std::mt19937& rng)
        : wc(c.wc), hc(c.hc), ctb(c.ctb), min_cb(c.min_cb), stride(c.wc + 2 * margin),
          bd{c.bd_luma, c.bd_chroma} {
        md->ctb_size = int8_t(ctb);
        md->bit_depth[0] = int8_t(bd[0]);
        md->bit_depth[1] = int8_t(bd[1]);
        md->coded_width = wc;
        md->coded_height = hc;
        intra_avail_init(md->intra_avail, ctb);
        for (int p = 0; p < 6; p++) {
            // c_ is 1 for the chroma planes (1, 2, 4, 5), which have half the rows; all nine
            // planes share one stride.
            const int c_ = p % 3 != 0, max = (1 << bd[c_]) - 1;
            store[p].resize(size_t(stride) * ((hc >> c_) + 2 * margin));
            // Only the source planes are flat in a flat case; the reconstructed planes start
            // random either way.
            for (pixel& v : store[p]) v = pixel(c.flat && p < 3 ? 1 << (bd[c_] - 1) : rng() & max);
        }
        // The oracle planes start as copies of the encoder's reconstructed planes, so both sides
        // read the same samples around the CTB.
        for (int p = 6; p < 9; p++) store[p] = store[p - 3];
        for (tolv_frame* fr : {f.get(), of.get()}) {
            // Both frames read the same source but write separate reconstructions.
            for (int p = 0; p < 3; p++) fr->src_planes[p] = origin(p);
            fr->coded_kind = uint8_t(c.kind);
            fr->kind = uint8_t(c.kind);
        }
        f->rec_planes[0] = origin(3);
        f->rec_chroma[0] = origin(4);
        f->rec_chroma[1] = origin(5);
        of->rec_planes[0] = origin(6);
        of->rec_chroma[0] = origin(7);
        of->rec_chroma[1] = origin(8);

        t->md = md.get();
        t->frame = f.get();
        t->stride = stride;
        t->ctb_px = c.px;
        t->ctb_py = c.py;
        // Neighbour availability follows from the CTB position. Above-right is only set when the
        // picture extends to the right of this CTB.
        t->ctb_flags = uint8_t((c.py > 0 ? CTB_ABOVE : 0) | (c.px > 0 ? CTB_LEFT : 0) |
                               (c.px > 0 && c.py > 0 ? CTB_ABOVE_LEFT : 0) |
                               (c.py > 0 && c.px + ctb < wc ? CTB_ABOVE_RIGHT : 0));
        // The available samples to the right reach at most two CTB widths, and both extents stop
        // at the picture edge.
        t->intra_extent_x = std::min(wc - c.px, 2 * ctb);
        t->intra_extent_y = std::min(hc - c.py, ctb);
        t->qp = int8_t(c.qp);
        t->chroma_qp = int8_t(c.chroma_qp);
        t->lambda = 40.0;
        t->chroma_lambda = 30.0;
        // Random context states let the CTB test detect any write rec_ctb makes to the CABAC
        // engine.
        for (uint8_t& s : t->cbs.contexts) s = uint8_t(rng());
        build_template();
        for (const leaf_spec& l : c.leaves) add_leaf(l);
    }
    pixel* origin(int p) { return store[p].data() + size_t(margin) * stride + margin; }

    // The frame driver's coding-block template: level by level, z-order inside a level.
    int level_base(int g) {
        // Index in t->cb of the first node of level g (side 1 << g), placed after all larger
        // levels. With a 32 CTB, levels 5, 4 and 3 start at 0, 1 and 5.
        int b = 0;
        for (int h = ilog2(ctb); h > g; h--) b += (ctb >> h) * (ctb >> h);
        return b;
    }
    void build_template() {
        for (int g = ilog2(ctb); g >= ilog2(min_cb); g--) {
            // n nodes per side at this level, each s samples wide, starting at index b.
            const int n = ctb >> g, b = level_base(g), s = 1 << g;
            for (int j = 0; j < n; j++)
                for (int i = 0; i < n; i++) {
                    const int z = enc_z_index(i, j);
                    tolv_cb& nd = t->cb[b + z];
                    nd = tolv_cb{};
                    nd.log2_size = int8_t(g);
                    nd.x = int8_t(i * s);
                    nd.y = int8_t(j * s);
                    // The children of node z are 4z..4z+3 of the next level, which starts right
                    // after this level's n*n nodes.
                    nd.first_child = int8_t(b + n * n + 4 * z);
                    // z_idx counts in 8x8 units within the CTB.
                    nd.z_idx = enc_z_index(i * s / 8, j * s / 8);
                    const int x = t->ctb_px + i * s, y = t->ctb_py + j * s;
                    // A node whose corner lies outside the picture is absent. A node crossing the
                    // right or bottom edge must split, except at the smallest CB size, where it
                    // stays present.
                    if (x >= wc || y >= hc) nd.flags = 0;
                    else if (g == ilog2(min_cb) || (x + s <= wc && y + s <= hc)) nd.flags = CB_PRESENT;
                    else nd.flags = CB_PRESENT | CB_MUST_SPLIT | CB_SPLIT;
                }
        }
    }
    tolv_cb* node_at(int x, int y, int log2) {
        // x, y are relative to the CTB; the z-index of the node's grid position picks it inside
        // its level.
        return &t->cb[level_base(log2) + enc_z_index(x >> log2, y >> log2)];
    }
    // End of the tree bytes appended so far; null until the first leaf.
    uint8_t* tt_end = nullptr;
    void add_leaf(const leaf_spec& l) {
        // Marks every ancestor split, from the CTB level down to the leaf's parent.
        for (int g = ilog2(ctb); g > l.log2; g--) node_at(l.x, l.y, g)->flags |= CB_SPLIT;
        tolv_cb* nd = node_at(l.x, l.y, l.log2);
        // An ASSERT in a void helper only returns from add_leaf; the constructor and the test go
        // on.
        ASSERT_TRUE(nd->flags & CB_PRESENT);
        if (l.intra) nd->flags |= CB_INTRA;
        memcpy(nd->luma_mode, l.modes, 4);
        nd->chroma_mode = l.chroma;
        // Bytes are appended in call order, so leaves must be added in the z-order the CTB is
        // walked in.
        if (!tt_end) tt_end = t->tt_buf;
        memcpy(tt_end, l.bytes.data(), l.bytes.size());
        tt_end += l.bytes.size();
    }
};

// The decoder's walk of one CB's transform tree on the oracle planes (H.265
// 7.3.8.8 and 7.3.8.10): luma then chroma per transform unit, the chroma of a
// split 8x8 node after its fourth 4x4 block with that node's flags. get_pred
// fills the prediction of a block; the expected tree byte goes to out.
struct oracle_walk {
    ctb_fixture& fx;
    const tolv_cb* cb;
    // in holds the leaf's tree bytes as given, out receives the expected bytes, and pos indexes
    // both.
    const uint8_t* in;
    uint8_t* out;
    int pos = 0;
    std::vector<tb_expect>& records;
    std::function<void(std::vector<pixel>&, int comp, int log2, int x, int y, int mode)> get_pred;

    // comp, log2 in the component, (x, y) in its samples relative to the CTB
    int code_tb(int comp, int log2, int x, int y, int mode, bool no_residual) {
        // c selects the chroma bit depth and plane; n is the block side in samples of the
        // component.
        const int c = comp != 0, n = 1 << log2, b = fx.bd[c];
        const bool intra = cb->flags & CB_INTRA;
        std::vector<pixel> pred(n * n);
        get_pred(pred, comp, log2, x, y, mode);
        const tolv_frame* of = fx.of.get();
        // Offset of the block in its component plane; the CTB position is halved for chroma.
        const int off = (y + (fx.t->ctb_py >> c)) * fx.stride + (fx.t->ctb_px >> c) + x;
        pixel* rec = (c ? of->rec_chroma[comp - 1] : of->rec_planes[0]) + off;
        const pixel* src = of->src_planes[comp] + off;
        // out_s starts as the prediction, so a block with no residual or only zero levels is
        // reconstructed as pure prediction.
        std::vector<int> p(pred.begin(), pred.end()), res(n * n), out_s = p;
        int cbf = 0;
        // H.265 7.4.9.11 scanIdx, 8.6.4.2 trType
        int scan = 0;
        // The scan depends on the intra mode only for 4x4 blocks and luma 8x8: modes 6..14 scan
        // vertically, 22..30 horizontally, the rest diagonally. Inter blocks always scan
        // diagonally.
        if (intra && (log2 == 2 || (log2 == 3 && comp == 0))) {
            if (mode >= 6 && mode <= 14) scan = 2;
            if (mode >= 22 && mode <= 30) scan = 1;
        }
        // The DST is used only for intra luma 4x4.
        const bool dst = intra && comp == 0 && log2 == 2;
        if (!no_residual) {
            for (int i = 0; i < n * n; i++) res[i] = int(src[(i / n) * fx.stride + i % n]) - p[i];
            // Adds 6 per bit above 8, for example qp 16 at 10 bits becomes 28.
            const int qp = (c ? fx.t->chroma_qp : fx.t->qp) + 6 * (b - 8);
            const std::vector<int> coeffs = rec_oracle::forward(res, n, dst, b);
            std::vector<int> lv(n * n), d(n * n);
            for (int i = 0; i < n * n; i++) {
                // The rounding offset follows the frame kind, not the block, so intra blocks in a
                // P frame get the smaller offset.
                lv[i] = quantise(coeffs[i], qp, log2, b, fx.f->coded_kind == 0);
                cbf |= lv[i] != 0;
                d[i] = scale_level(lv[i], qp, log2, b);
            }
            // Only a block with a non-zero level is inverse transformed and recorded.
            if (cbf) {
                out_s = rec_oracle::reconstruct(p, rec_oracle::inverse(d, n, dst, b, nullptr), b);
                records.push_back(std_record(lv, log2, scan));
            }
        }
        // Written back before the next block is predicted, because later intra blocks read these
        // samples.
        for (int i = 0; i < n * n; i++) rec[(i / n) * fx.stride + i % n] = pixel(out_s[i]);
        return cbf;
    }

    // returns the flags of the subtree (the chroma of 4x4 blocks included)
    int tree(int x0, int y0, int log2, int blk_idx, int x_base, int y_base, int parent) {
        // Each call consumes one byte, in pre-order, which is the order the bytes are stored in.
        const int i = pos++, byte = in[i];
        if (byte & TT_SPLIT) {
            const int h = 1 << (log2 - 1);
            int flags = 0;
            for (int k = 0; k < 4; k++)
                flags |= tree(x0 + (k & 1) * h, y0 + (k >> 1) * h, log2 - 1, k, x0, y0, byte);
            // The expected split byte is TT_SPLIT plus the OR of what the children really coded. A
            // flag that quantisation cleared below is therefore cleared here too.
            out[i] = uint8_t(TT_SPLIT | flags);
            return flags;
        }
        int mode = cb->luma_mode[0];
        if (cb->luma_mode[1] != -1) {  // NxN: the partition covering the block
            const int half = 1 << (cb->log2_size - 1);
            // For a 16x16 NxN CB at (16, 16), the block at (24, 16) lies in quadrant 1 and takes
            // modes[1].
            mode = cb->luma_mode[((y0 - cb->y) >= half) * 2 + ((x0 - cb->x) >= half)];
        }
        int flags = code_tb(0, log2, x0, y0, mode, !(byte & TT_CBF_Y));
        out[i] = uint8_t(flags);
        // Above 4x4 luma, each chroma block of half the size, at half the coordinates, follows the
        // luma block. Cb's cbf goes to bit 1 and Cr's to bit 2.
        if (log2 > 2) {
            for (int comp = 1; comp <= 2; comp++)
                flags |= code_tb(comp, log2 - 1, x0 / 2, y0 / 2, cb->chroma_mode,
                                 !(byte & (TT_CBF_Y << comp))) << comp;
            out[i] = uint8_t(flags);
        } else if (blk_idx == 3) {
            for (int comp = 1; comp <= 2; comp++)
                flags |= code_tb(comp, 2, x_base / 2, y_base / 2, cb->chroma_mode,
                                 !(parent & (TT_CBF_Y << comp))) << comp;
        }
        return flags;
    }
};

std::vector<ctb_case> ctb_cases() {
    const int8_t N1 = -1;
    // Fields in order: name, wc, hc, ctb, min_cb, px, py, qp, chroma_qp, kind, bd_luma, bd_chroma,
    // flat. Then come the leaves as x, y, log2, intra, luma modes, chroma mode and tree bytes.
    std::vector<ctb_case> v = {
        {"cb32_split_16", 96, 64, 32, 8, 32, 32, 22, 22, 0, 8, 8, false,
         {{0, 0, 5, true, {26, N1}, 10, {0x0F, 0x07, 0x07, 0x07, 0x07}}}},
        {"mixed_cbs_qp4", 96, 64, 32, 8, 32, 0, 4, 4, 0, 8, 8, false,
         {{0, 0, 4, true, {0, N1}, 0, {0x07}},
          {16, 0, 4, true, {18, N1}, 34, {0x0F, 0x07, 0x07, 0x07, 0x07}},
          {0, 16, 4, true, {10, N1}, 1, {0x0F, 0x0F, 0x07, 0x07, 0x07, 0x07, 0x07, 0x07, 0x07}},
          {16, 16, 3, true, {2, 34, 18, 6}, 26, {0x0F, 0x07, 0x07, 0x07, 0x07}},
          {24, 16, 3, true, {1, N1}, 1, {0x06}},
          {16, 24, 3, true, {9, N1}, 26, {0x0F, 0x07, 0x07, 0x07, 0x07}},
          {24, 24, 3, true, {30, N1}, 10, {0x05}}}},
        {"cb64_no_neighbours", 128, 64, 64, 8, 0, 0, 30, 29, 0, 8, 8, false,
         {{0, 0, 6, true, {26, N1}, 26, {0x0F, 0x07, 0x07, 0x0F, 0x07, 0x07, 0x07, 0x07, 0x07}}}},
        {"nxn16_inherited_modes", 48, 32, 16, 16, 16, 16, 18, 18, 0, 8, 8, false,
         {{0, 0, 4, true, {14, 1, 24, 33}, 4, {0x0F, 0x07, 0x0F, 0x07, 0x07, 0x07, 0x07, 0x07, 0x07}}}},
        {"picture_edge_ctb", 72, 40, 32, 8, 64, 32, 12, 12, 0, 8, 8, false,
         {{0, 0, 3, true, {22, N1}, 22, {0x0F, 0x07, 0x07, 0x07, 0x07}}}},
        {"flat_source_codes_nothing", 64, 64, 32, 8, 0, 0, 22, 22, 0, 8, 8, true,
         {{0, 0, 5, true, {1, N1}, 1, {0x0F, 0x07, 0x07, 0x07, 0x0F, 0x07, 0x07, 0x07, 0x07}}}},
        {"high_qp", 96, 64, 32, 8, 32, 32, 45, 40, 0, 8, 8, false,
         {{0, 0, 4, true, {3, N1}, 3, {0x0F, 0x07, 0x07, 0x07, 0x07}},
          {16, 0, 4, true, {0, N1}, 0, {0x07}},
          {0, 16, 4, true, {26, N1}, 26, {0x07}},
          {16, 16, 4, true, {10, N1}, 1, {0x0F, 0x0F, 0x07, 0x07, 0x07, 0x07, 0x07, 0x07, 0x07}}}},
        {"p_frame_intra", 96, 64, 32, 8, 32, 32, 27, 27, 1, 8, 8, false,
         {{0, 0, 5, true, {34, N1}, 0, {0x0F, 0x07, 0x0F, 0x07, 0x07, 0x07, 0x07, 0x07, 0x07}}}},
    };
    // With 16-bit pixels, copies of mixed_cbs_qp4 and cb64_no_neighbours also run at higher bit
    // depths; the first copy also moves to qp 16.
    if (sizeof(pixel) == 2) {
        ctb_case c = v[1];
        c.name = "mixed_cbs_bd10";
        c.bd_luma = c.bd_chroma = 10;
        c.qp = c.chroma_qp = 16;
        v.push_back(c);
        c = v[2];
        c.name = "cb64_bd12_10";
        c.bd_luma = 12;
        c.bd_chroma = 10;
        v.push_back(c);
    }
    return v;
}

class RecCtb : public testing::Test {
protected:
    void SetUp() override { tolv_init_kernels(0); }
};

TEST_F(RecCtb, EqualsTheDecoderWalk) {
    const unsigned seed = test_seed();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    for (const ctb_case& c : ctb_cases()) {
        SCOPED_TRACE(c.name);
        ctb_fixture fx(c, rng);
        const size_t nb_bytes = size_t(fx.tt_end - fx.t->tt_buf);
        // The given bytes are kept, because after rec_ctb tt_buf holds the bytes that are compared
        // with the oracle's.
        const std::vector<uint8_t> in(fx.t->tt_buf, fx.tt_end);
        // Snapshot for checking that rec_ctb leaves the CABAC engine as it was.
        const tolv_cabac_bs cbs_before = fx.t->cbs;

        rec_ctb(fx.t.get());

        // the oracle, in z-order of the leaves, on its own planes
        std::vector<uint8_t> want(nb_bytes);
        std::vector<tb_expect> records;
        // Pointing the thread at the oracle frame makes intra_predict_block read the oracle's
        // reconstruction; the frame is restored afterwards.
        fx.t->frame = fx.of.get();
        int pos = 0;
        // Leaves are walked in the order their bytes were appended, each from its own byte offset.
        for (const leaf_spec& l : c.leaves) {
            oracle_walk w{fx, fx.node_at(l.x, l.y, l.log2), in.data() + pos, want.data() + pos, 0,
                          records, {}};
            w.get_pred = [&](std::vector<pixel>& pred, int comp, int log2, int x, int y, int mode) {
                intra_predict_block(fx.t.get(), pred.data(), comp, log2, mode, x, y);
            };
            w.tree(l.x, l.y, l.log2, 0, l.x, l.y, 0);
            ASSERT_EQ(w.pos, int(l.bytes.size())) << "leaf " << l.x << "," << l.y;
            pos += w.pos;
        }
        fx.t->frame = fx.f.get();

        ASSERT_EQ(fx.t->cursors.tt_cur, fx.tt_end);
        for (size_t i = 0; i < nb_bytes; i++)
            ASSERT_EQ(int(fx.t->tt_buf[i]), int(want[i])) << "tree byte " << i;
        expect_records(fx.t.get(), records);
        for (int p = 0; p < 3; p++)
            ASSERT_TRUE(fx.store[3 + p] == fx.store[6 + p]) << "reconstructed plane " << p;
        ASSERT_EQ(memcmp(&fx.t->cbs, &cbs_before, sizeof cbs_before), 0) << "CABAC engine";
        // This CTB at (0, 0) has no neighbours, so its intra reference samples are the mid value;
        // a flat mid-grey source then leaves every residual at zero.
        if (c.flat) {
            EXPECT_TRUE(records.empty());
            for (size_t i = 0; i < nb_bytes; i++) EXPECT_EQ(fx.t->tt_buf[i] & 7, 0) << i;
        }
    }
}

// The record order of an 8x8 node split into 4x4 luma blocks: Y0..Y3, Cb, Cr,
// the chroma 4x4 at the node's chroma position.
TEST_F(RecCtb, SplitEightByEightOrder) {
    std::mt19937 rng(7);
    // A 32 CTB at (32, 32) at qp 0; only the 8x8 CB at (8, 8) splits into 4x4 blocks.
    ctb_case c = {"order", 64, 64, 32, 8, 32, 32, 0, 0, 0, 8, 8, false,
                  {{8, 8, 3, true, {5, -1}, 26, {0x0F, 0x07, 0x07, 0x07, 0x07}}}};
    // Each of the other fifteen 8x8 CBs gets a single zero byte, with no flag set.
    for (int x = 0; x < 32; x += 8)
        for (int y = 0; y < 32; y += 8)
            if (x != 8 || y != 8) c.leaves.push_back({x, y, 3, true, {1, -1}, 1, {0x00}});
    // add_leaf appends bytes in call order, so the leaves are sorted into the CTB's z-order first.
    std::sort(c.leaves.begin(), c.leaves.end(), [](const leaf_spec& a, const leaf_spec& b) {
        return enc_z_index(a.x / 8, a.y / 8) < enc_z_index(b.x / 8, b.y / 8);
    });
    ctb_fixture fx(c, rng);
    rec_ctb(fx.t.get());
    // QP 0 and random samples: every block is coded
    ASSERT_EQ(fx.t->cursors.tb_cur - fx.t->tb_buf, 6);
    // luma mode 5 scans diagonally, chroma mode 26 horizontally
    for (int i = 0; i < 6; i++) {
        EXPECT_EQ(fx.t->tb_buf[i].log2_size, 2);
        EXPECT_EQ(fx.t->tb_buf[i].scan_idx, i < 4 ? 0 : 1) << i;
    }
    const uint8_t* root = fx.t->tt_buf + 3;  // after the bytes of the leaves at (0,0), (8,0), (0,8)
    // Every block is coded, so the split byte keeps the flags it came with.
    EXPECT_EQ(*root, 0x0F);
}

// Inter trees: the prediction is given; a clear flag codes nothing.
struct inter_case {
    const char* name;
    // log2 is log2 of the CB side; x, y its corner inside the CTB.
    int log2, x, y;  // the CB in a 64x64 CTB
    std::vector<uint8_t> bytes;
    int qp;
};

TEST_F(RecCtb, InterTreeEqualsTheDecoderWalk) {
    static const inter_case cases[] = {
        {"cb16_mixed_flags", 4, 16, 0, {0x0F, 0x07, 0x01, 0x0E, 0x01, 0x00, 0x01, 0x07, 0x00}, 10},
        {"cb64_no_residual", 6, 0, 0, {0x08, 0x00, 0x00, 0x00, 0x00}, 22},
        {"cb32_leaf_split", 5, 32, 32, {0x0F, 0x07, 0x06, 0x00, 0x0F, 0x07, 0x07, 0x07, 0x07}, 4},
        {"cb8_leaf", 3, 8, 56, {0x07}, 0},
    };
    std::mt19937 rng(test_seed());
    for (const inter_case& ic : cases) {
        SCOPED_TRACE(ic.name);
        // A 128x128 P picture with a 64 CTB at (64, 64) and no leaves yet.
        ctb_case c = {ic.name, 128, 128, 64, 8, 64, 64, ic.qp, ic.qp, 1, 8, 8, false, {}};
        if (sizeof(pixel) == 2) c.bd_luma = c.bd_chroma = 10;
        ctb_fixture fx(c, rng);
        // An inter leaf; its luma and chroma modes go unused.
        leaf_spec l = {ic.x, ic.y, ic.log2, false, {0, -1}, 0, ic.bytes};
        fx.add_leaf(l);
        tolv_cb* nd = fx.node_at(ic.x, ic.y, ic.log2);
        std::vector<pixel> pred[3];
        for (int comp = 0; comp < 3; comp++) {
            // One 64x64 buffer per component, enough for the largest CB.
            pred[comp].resize(4096);
            // Chroma samples are also masked with bd_luma, which equals bd_chroma in every case
            // here.
            for (pixel& p : pred[comp]) p = pixel(rng() & ((1 << c.bd_luma) - 1));
        }
        const pixel* const planes[3] = {pred[0].data(), pred[1].data(), pred[2].data()};
        const std::vector<uint8_t> in = ic.bytes;
        rec_prepare_params(fx.t.get());  // as rec_ctb does first
        rec_reset_tt_cursors(fx.t.get());
        rec_inter_tt(fx.t.get(), nd, planes, ic.log2, 0, 0);

        std::vector<uint8_t> want(in.size());
        std::vector<tb_expect> records;
        fx.t->frame = fx.of.get();
        oracle_walk w{fx, nd, in.data(), want.data(), 0, records, {}};
        // Each prediction buffer is laid out per CB, with the CB's side in that component as its
        // stride. A block at (x, y) reads from its offset to the CB's corner, and the mode
        // argument is ignored.
        w.get_pred = [&](std::vector<pixel>& p, int comp, int log2, int x, int y, int) {
            const int c_ = comp != 0, stride = 1 << (ic.log2 - c_);
            const int bx = x - (ic.x >> c_), by = y - (ic.y >> c_);
            // i >> log2 is the row in the block and i & ((1 << log2) - 1) the column.
            for (int i = 0; i < (1 << 2 * log2); i++)
                p[i] = pred[comp][(by + (i >> log2)) * stride + bx + (i & ((1 << log2) - 1))];
        };
        w.tree(ic.x, ic.y, ic.log2, 0, ic.x, ic.y, 0);
        fx.t->frame = fx.f.get();

        // tt_cur must stop right after the CB's bytes.
        ASSERT_EQ(fx.t->cursors.tt_cur - fx.t->tt_buf, ptrdiff_t(in.size()));
        for (size_t i = 0; i < in.size(); i++)
            ASSERT_EQ(int(fx.t->tt_buf[i]), int(want[i])) << "tree byte " << i;
        expect_records(fx.t.get(), records);
        for (int p = 0; p < 3; p++)
            ASSERT_TRUE(fx.store[3 + p] == fx.store[6 + p]) << "reconstructed plane " << p;
    }
}

TEST(RecCtbDeath, PcmIsRefused) {
    // A CB with luma mode 35 must make rec_ctb exit with status 1; EXPECT_EXIT runs the call in a
    // child process.
    std::mt19937 rng(3);
    ctb_case c = {"pcm", 64, 64, 32, 8, 0, 0, 22, 22, 0, 8, 8, false,
                  {{0, 0, 5, true, {35, -1}, 0, {0x0F, 0x07, 0x07, 0x07, 0x07}}}};
    ctb_fixture fx(c, rng);
    EXPECT_EXIT(rec_ctb(fx.t.get()), testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace TOLV_NS

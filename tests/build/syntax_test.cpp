// Tests of the CTU syntax writer. A recording bin coder captures every bin the
// writer emits; the expected bins come from a plain transcription in this file
// of H.265 7.3.8 (coding_quadtree to residual_coding) and 9.3 (binarisations
// and ctxInc), run on the test's own description of each CTB: coefficient
// blocks in raster order, transform trees, luma modes, merge indices. The
// writer's inputs (nodes, tree bytes, records) are built from the same
// description. Finally random pictures go through the real engine and two
// installed decoders.
#include <gtest/gtest.h>

#include "bitdepth.h"

#include "bs_stream_fixture.h"
#include "cabac.h"
#include "enc.h"
#include "enc_geom.h"
#include "intra.h"
#include "rec.h"
#include "syntax.h"
#include "thread.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace TOLV_NS {
namespace {

using bs_test::aligned_box;

// ---- Bin recording ----

enum { EV_CTX = 0, EV_BYPASS = 1, EV_TERM = 2, EV_BAD = 3 };

// One recorded bin. kind is an EV_* value. ctx is the context index for EV_CTX and -1 for bypass
// and terminate bins; for EV_BAD it holds the bad bit count. bin is the bin value, or the raw
// value for EV_BAD. The defaulted == compares all three fields, so a bypass 1 never matches a
// context-coded 1.
struct bin_ev {
    int kind, ctx, bin;
    bool operator==(const bin_ev&) const = default;
};
using bins = std::vector<bin_ev>;

// The vector the recording callbacks append to. It must point at a live vector whenever a writer
// runs through recording_coder. Each test sets it just before the writer call and sets it back to
// null right after.
bins* g_rec = nullptr;

// The stream pointer is ignored: only the context index and the bin reach the record.
void rec_bin(tolv_cabac_bs*, int ctx, int bin) { g_rec->push_back({EV_CTX, ctx, bin}); }
void rec_bypass(tolv_cabac_bs*, int bin) { g_rec->push_back({EV_BYPASS, -1, bin}); }
// Splits an n-bit bypass value into n single bypass events, most significant bit first. A writer
// that emits bits in bulk and one that emits them one at a time therefore leave the same record.
// Example: v 5 with n 3 records b1 b0 b1.
void rec_bypass_bits(tolv_cabac_bs*, uint32_t v, int n) {
    // a value with bits above the n that are coded is a fault of the caller
    if (n < 0 || n > 32 || (n < 32 && (v >> n) != 0)) g_rec->push_back({EV_BAD, n, int(v)});
    // With n 0 the loop emits nothing, so a zero-length call leaves no trace unless the EV_BAD
    // check above fired.
    for (int i = n - 1; i >= 0; i--) g_rec->push_back({EV_BYPASS, -1, int((v >> i) & 1)});
}
// A terminating bin of value 0. Only the event kind is recorded.
void rec_term0(tolv_cabac_bs*) { g_rec->push_back({EV_TERM, -1, 0}); }

// The four callbacks fill the coder table by position, so their order must follow the member order
// of tolv_bin_coder: context bin, bypass bin, bypass bits, terminate.
const tolv_bin_coder recording_coder = {rec_bin, rec_bypass, rec_bypass_bits, rec_term0};

// Compact text of one event for failure messages. A context bin prints as "c<ctx>=<bin>", a bypass
// bin as "b<bin>", a terminate as "t", and a bad bulk call as "BAD(n,v)".
std::string ev_str(const bin_ev& e) {
    std::ostringstream s;
    if (e.kind == EV_CTX) s << "c" << e.ctx << "=" << e.bin;
    else if (e.kind == EV_BYPASS) s << "b" << e.bin;
    else if (e.kind == EV_TERM) s << "t";
    else s << "BAD(" << e.ctx << "," << e.bin << ")";
    return s.str();
}

::testing::AssertionResult same_bins(const bins& got, const bins& want) {
    // i ends at the first index where the sequences differ, or at the end of the shorter one. The
    // message then shows up to eight events on each side of i in both sequences, with the event at
    // i in brackets. Example: a mismatch at 20 prints events 12 to 27.
    size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i]) i++;
    if (i == got.size() && i == want.size()) return ::testing::AssertionSuccess();
    std::ostringstream s;
    s << "bins differ at " << i << " (got " << got.size() << ", want " << want.size() << ")\n  got: ";
    // For a mismatch in the first eight events the window starts at 0 instead of going negative.
    const size_t from = i > 8 ? i - 8 : 0;
    for (size_t k = from; k < got.size() && k < i + 8; k++) s << (k == i ? "[" : "") << ev_str(got[k]) << (k == i ? "] " : " ");
    s << "\n want: ";
    for (size_t k = from; k < want.size() && k < i + 8; k++) s << (k == i ? "[" : "") << ev_str(want[k]) << (k == i ? "] " : " ");
    return ::testing::AssertionFailure() << s.str();
}

// ---- Expected bins: binarisations of H.265 9.3.3 ----

struct emitter {
    // The expected events, built in the same form the recording coder produces, so same_bins can
    // compare them directly.
    bins ev;
    void ctx(int c, int b) { ev.push_back({EV_CTX, c, b}); }
    void byp(int b) { ev.push_back({EV_BYPASS, -1, b}); }
    void byp_all(const std::vector<int>& b) {
        for (int v : b) byp(v);
    }
};

// 9.3.3.2 truncated Rice
std::vector<int> bin_tr(unsigned v, unsigned cmax, int rice) {
    // Example: v 5, cMax 8, rice 1. The prefix value p is 2, below 8>>1 = 4, so the prefix is 1 1
    // 0. The one suffix bit holds 5 - 4 = 1, giving 1101 in all.
    std::vector<int> b;
    // p is the prefix value: v with its rice low bits dropped.
    const unsigned p = v >> rice;
    // Below the capped prefix the unary run ends with a 0. At the cap it is cMax>>rice ones with
    // no terminator. Example: v 2, cMax 2, rice 0 gives 1 1, which is how mpm_idx 2 is binarised.
    if (p < (cmax >> rice)) {
        for (unsigned i = 0; i < p; i++) b.push_back(1);
        b.push_back(0);
    } else {
        for (unsigned i = 0; i < (cmax >> rice); i++) b.push_back(1);
    }
    // The suffix exists only while v is below cMax. It holds the rice low bits of v, most
    // significant first.
    if (cmax > v && rice > 0)
        for (int i = rice - 1; i >= 0; i--) b.push_back(int(((v - (p << rice)) >> i) & 1));
    return b;
}

// 9.3.3.3 k-th order exp-Golomb
std::vector<int> bin_egk(unsigned v, int k) {
    // Each leading 1 takes 2^k off the value and raises k by one. The closing 0 is followed by the
    // k low bits of what is left. Example: v 3, k 1: 3 >= 2 gives 1, leaving 1 with k 2; then 1 <
    // 4 gives 0 and the two bits 01, so 1001.
    std::vector<int> b;
    unsigned abs_v = v;
    for (;;) {
        if (abs_v >= (1u << k)) {
            b.push_back(1);
            abs_v -= 1u << k;
            k++;
        } else {
            b.push_back(0);
            while (k--) b.push_back(int((abs_v >> k) & 1));
            break;
        }
    }
    return b;
}

// 9.3.3.5 fixed length
std::vector<int> bin_fl(unsigned v, int n) {
    std::vector<int> b;
    // n bits, most significant first. With n 0 the result is empty.
    for (int i = n - 1; i >= 0; i--) b.push_back(int((v >> i) & 1));
    return b;
}

// 9.3.3.11 coeff_abs_level_remaining
std::vector<int> bin_remaining(unsigned v, int rice) {
    // The prefix is a truncated Rice code with cMax = 4 << rice. When v is below cMax, that code
    // contains a 0 or a suffix. So exactly four ones means v reached cMax, and an exp-Golomb code
    // of order rice+1 of v - cMax follows. Example: v 5, rice 0 gives 1111, then EG1 of 1 = 01.
    const unsigned cmax = 4u << rice;
    std::vector<int> b = bin_tr(std::min(cmax, v), cmax, rice);
    if (b == std::vector<int>{1, 1, 1, 1}) {
        std::vector<int> s = bin_egk(v - cmax, rice + 1);
        b.insert(b.end(), s.begin(), s.end());
    }
    return b;
}

// ---- Scans (H.265 6.5.3 to 6.5.5) ----

struct xy {
    // A position inside a block: x is the column and y the row.
    int x, y;
};

// Scan 0 walks anti-diagonals, each from its bottom-left end up to the right, and drops positions
// outside the block. Scan 1 goes row by row and scan 2 column by column. Example: a 2x2 diagonal
// scan gives (0,0), (0,1), (1,0), (1,1).
std::vector<xy> scan_order(int blk, int scan_idx) {
    std::vector<xy> s;
    if (scan_idx == 0) {
        int x = 0, y = 0;
        bool stop = false;
        while (!stop) {
            while (y >= 0) {
                if (x < blk && y < blk) s.push_back({x, y});
                y--;
                x++;
            }
            // The next anti-diagonal starts at column 0 in the row one below the previous start.
            y = x;
            x = 0;
            // Each pass adds at most one anti-diagonal, so the walk stops once all blk*blk
            // positions are in the list.
            if (int(s.size()) >= blk * blk) stop = true;
        }
    } else if (scan_idx == 1) {
        for (int y = 0; y < blk; y++)
            for (int x = 0; x < blk; x++) s.push_back({x, y});
    } else {
        for (int x = 0; x < blk; x++)
            for (int y = 0; y < blk; y++) s.push_back({x, y});
    }
    return s;
}

// ---- residual_coding (H.265 7.3.8.11) with the ctxInc of 9.3.4.2.3 to 9.3.4.2.7 ----

const int ctx_idx_map[15] = {0, 1, 4, 5, 2, 3, 4, 5, 6, 6, 8, 8, 7, 7, 8};  // Table 9-41

// 4x4 blocks take the context straight from the position table. A DC position in a larger block
// gets 0. Elsewhere a pattern from the right and below coded_sub_block_flags and the position
// inside the sub-block picks 0 to 2, and offsets for size, scan and component are added. Example:
// luma 8x8, diagonal scan, (1,0) with no coded neighbours gives 1 + 9 = 10.
int sig_ctx_inc(int c_idx, int log2, int scan_idx, int xc, int yc, int csbf_right, int csbf_below) {
    int sig;
    if (log2 == 2) {
        sig = ctx_idx_map[(yc << 2) + xc];
    } else if (xc + yc == 0) {
        sig = 0;
    } else {
        // prev packs the two neighbour flags as right + 2*below; xp and yp are the position inside
        // its 4x4 sub-block.
        const int prev = csbf_right + 2 * csbf_below, xp = xc & 3, yp = yc & 3;
        if (prev == 0) sig = xp + yp == 0 ? 2 : xp + yp < 3 ? 1 : 0;
        else if (prev == 1) sig = yp == 0 ? 2 : yp == 1 ? 1 : 0;
        else if (prev == 2) sig = xp == 0 ? 2 : xp == 1 ? 1 : 0;
        else sig = 2;
        if (c_idx == 0) {
            // Luma positions outside the first sub-block add 3 to the pattern value.
            if ((xc >> 2) > 0 || (yc >> 2) > 0) sig += 3;
            if (log2 == 3) sig += scan_idx == 0 ? 9 : 15;
            else sig += 21;
        } else {
            sig += log2 == 3 ? 9 : 12;
        }
    }
    // Chroma contexts come after the 27 luma ones, so a chroma ctxInc is offset by 27.
    return c_idx == 0 ? sig : 27 + sig;
}

// Prefix and suffix of a last-position coordinate (inverse of 7.4.9.11's formula).
void last_prefix_suffix(int pos, int* prefix, int* suffix) {
    // Prefixes 0 to 3 stand for one position each. From prefix 4 on, each prefix covers a range
    // that starts at lo and spans n positions. Example: prefix 4 covers 4 and 5 and prefix 6
    // covers 8 to 11, so position 5 gives prefix 4 and suffix 1. Prefix 9 ends the search at
    // position 31.
    for (int p = 0; p < 10; p++) {
        const int lo = p < 4 ? p : (1 << ((p >> 1) - 1)) * (2 + (p & 1));
        const int n = p < 4 ? 1 : 1 << ((p >> 1) - 1);
        if (pos >= lo && pos < lo + n) {
            *prefix = p;
            *suffix = pos - lo;
            return;
        }
    }
    // Only a position beyond 31 gets here; it cannot occur in a block of at most 32 samples.
    ADD_FAILURE() << "position " << pos;
}

// The bins of one transform block; c holds the levels in raster order (row = y).
void oracle_residual(emitter& e, const std::vector<int16_t>& c, int log2, int c_idx, int scan_idx, bool sdh) {
    // n_tb is the block side in samples, n_sb its side in 4x4 sub-blocks.
    const int n_tb = 1 << log2, n_sb = 1 << (log2 - 2);
    const std::vector<xy> sb_scan = scan_order(n_sb, scan_idx), c_scan = scan_order(4, scan_idx);
    auto coef = [&](int x, int y) { return int(c[size_t(y * n_tb + x)]); };
    int last_sb = -1, last_pos = -1;
    // Searches backwards in scan order, sub-block by sub-block, for the last nonzero level. The
    // break leaves only the inner loop; the outer condition then stops once last_sb is set.
    for (int i = n_sb * n_sb - 1; i >= 0 && last_sb < 0; i--)
        for (int n = 15; n >= 0; n--)
            if (coef(sb_scan[i].x * 4 + c_scan[n].x, sb_scan[i].y * 4 + c_scan[n].y)) {
                last_sb = i, last_pos = n;
                break;
            }
    // ASSERT returns from this void function, so an all-zero block adds no bins beyond the
    // failure.
    ASSERT_GE(last_sb, 0) << "a coded block needs a level";
    int lx = sb_scan[last_sb].x * 4 + c_scan[last_pos].x, ly = sb_scan[last_sb].y * 4 + c_scan[last_pos].y;
    if (scan_idx == 2) std::swap(lx, ly);  // 7.4.9.11: the syntax holds them swapped
    int xp, xs, yp, ys;
    last_prefix_suffix(lx, &xp, &xs);
    last_prefix_suffix(ly, &yp, &ys);
    // Context offset and shift of the last-position prefixes. Luma uses 3*(log2-2) + ((log2-1)>>2)
    // and (log2+1)>>2; chroma uses 15 and log2-2. Example: luma 8x8 has offset 3 and shift 1, so
    // prefix bins 0 and 1 share a context, and so do bins 2 and 3.
    const int ctx_offset = c_idx == 0 ? 3 * (log2 - 2) + ((log2 - 1) >> 2) : 15;
    const int ctx_shift = c_idx == 0 ? (log2 + 1) >> 2 : log2 - 2;
    // The prefix cap is 2*log2 - 1: 3 for 4x4 and 9 for 32x32.
    const unsigned cmax = unsigned(log2 << 1) - 1;
    std::vector<int> b = bin_tr(unsigned(xp), cmax, 0);
    for (size_t i = 0; i < b.size(); i++) e.ctx(CTX_last_sig_coeff_x_prefix + ctx_offset + (int(i) >> ctx_shift), b[i]);
    b = bin_tr(unsigned(yp), cmax, 0);
    for (size_t i = 0; i < b.size(); i++) e.ctx(CTX_last_sig_coeff_y_prefix + ctx_offset + (int(i) >> ctx_shift), b[i]);
    // The fixed-length suffixes come only after both prefixes. Each has (prefix>>1)-1 bits, and a
    // prefix of 3 or less has none.
    if (xp > 3) e.byp_all(bin_fl(unsigned(xs), (xp >> 1) - 1));
    if (yp > 3) e.byp_all(bin_fl(unsigned(ys), (yp >> 1) - 1));

    // The coded_sub_block_flag of each sub-block, indexed [x][y] and bounded at 8x8 sub-blocks for
    // 32x32 blocks. In all three scans the right and below neighbours come later in forward order.
    // Walking in reverse therefore fills them before they are read.
    int csbf[8][8] = {};
    // The greater1 context state carries from one sub-block to the next within the same block.
    bool have_prev_g1 = false;  // an earlier coeff_abs_level_greater1_flag in this block
    int prev_g1_ctx = 0, prev_g1_flag = 0;
    for (int i = last_sb; i >= 0; i--) {
        const int xs_ = sb_scan[i].x, ys_ = sb_scan[i].y;
        const int right = xs_ < n_sb - 1 ? csbf[xs_ + 1][ys_] : 0;
        const int below = ys_ < n_sb - 1 ? csbf[xs_][ys_ + 1] : 0;
        bool infer_dc = false;
        // The flag is coded only for sub-blocks strictly between the first and the last; those two
        // are inferred coded. infer_dc starts true when the flag is coded: if none of positions 15
        // to 1 turns out significant, the DC significance is inferred 1.
        if (i < last_sb && i > 0) {
            int any = 0;
            for (int n = 0; n < 16; n++) any |= coef(xs_ * 4 + c_scan[n].x, ys_ * 4 + c_scan[n].y) != 0;
            csbf[xs_][ys_] = any;
            // The context is 1 when the right or below sub-block is coded and 0 otherwise, plus 2
            // for chroma.
            e.ctx(CTX_coded_sub_block_flag + std::min(right + below, 1) + (c_idx ? 2 : 0), any);
            infer_dc = true;
        } else {
            csbf[xs_][ys_] = 1;
        }
        int sig[16] = {};
        for (int n = 15; n >= 0; n--) {
            const int xc = xs_ * 4 + c_scan[n].x, yc = ys_ * 4 + c_scan[n].y;
            // Positions after the last one in the last sub-block carry nothing, and the last
            // position is significant by definition.
            if (i == last_sb && n > last_pos) continue;
            if (i == last_sb && n == last_pos) {
                sig[n] = 1;
            } else if (csbf[xs_][ys_] && (n > 0 || !infer_dc)) {
                sig[n] = coef(xc, yc) != 0;
                e.ctx(CTX_sig_coeff_flag + sig_ctx_inc(c_idx, log2, scan_idx, xc, yc, right, below), sig[n]);
                if (sig[n]) infer_dc = false;
            } else {
                // Otherwise significance is inferred: 1 only at DC of a coded sub-block with no
                // other significant position, and 0 elsewhere.
                sig[n] = csbf[xs_][ys_] && n == 0 && infer_dc;
            }
            // Guards the oracle itself: the inferred flags must agree with the levels the test
            // supplied.
            EXPECT_EQ(sig[n], coef(xc, yc) != 0) << "inconsistent test block";
        }
        int first_sig = 16, last_sig = -1, nb_g1 = 0, last_g1_pos = -1;
        int g1[16] = {}, g2[16] = {};
        bool first_in_sb = true;
        int ctx_set = 0, g1_ctx = 0;
        // Greater1 flags go to the first eight significant positions of a sub-block in reverse
        // scan; nb_g1 counts them.
        for (int n = 15; n >= 0; n--) {
            if (!sig[n]) continue;
            const int a = std::abs(coef(xs_ * 4 + c_scan[n].x, ys_ * 4 + c_scan[n].y));
            if (nb_g1 < 8) {
                g1[n] = a > 1;
                // ctxSet starts at 0 for the DC sub-block or any chroma block and at 2 otherwise.
                // It rises by one when the last greater1 flag of the block left lastGreater1Ctx 0.
                // Example: a luma non-DC sub-block whose previous flag was 1 at context 2 gets
                // ctxSet 3.
                if (first_in_sb) {
                    ctx_set = (i == 0 || c_idx > 0) ? 0 : 2;
                    int last_g1_ctx = 1;
                    if (have_prev_g1) {
                        last_g1_ctx = prev_g1_ctx;
                        if (last_g1_ctx > 0 && prev_g1_flag == 1) last_g1_ctx = 0;
                    }
                    if (last_g1_ctx == 0) ctx_set++;
                    g1_ctx = 1;
                    first_in_sb = false;
                } else if (g1_ctx > 0) {
                    g1_ctx = prev_g1_flag ? 0 : g1_ctx + 1;
                }
                // Context = 4*ctxSet + min(3, greater1Ctx), plus 16 for chroma.
                e.ctx(CTX_coeff_abs_level_greater1_flag + ctx_set * 4 + std::min(3, g1_ctx) + (c_idx ? 16 : 0), g1[n]);
                have_prev_g1 = true, prev_g1_ctx = g1_ctx, prev_g1_flag = g1[n];
                nb_g1++;
                // Only the first level above 1 in reverse scan gets a greater2 flag; last_g1_pos
                // marks it.
                if (g1[n] && last_g1_pos == -1) last_g1_pos = n;
            }
            // last_sig is the highest significant scan position and first_sig the lowest, both
            // within this sub-block.
            if (last_sig == -1) last_sig = n;
            first_sig = n;
        }
        // The sign is hidden when the first and last significant positions lie more than three
        // scan positions apart. Example: positions 12 and 8 are four apart, so the sign is hidden;
        // 11 and 8 are not.
        const bool sign_hidden = last_sig - first_sig > 3;
        if (last_g1_pos != -1) {
            g2[last_g1_pos] = std::abs(coef(xs_ * 4 + c_scan[last_g1_pos].x, ys_ * 4 + c_scan[last_g1_pos].y)) > 2;
            e.ctx(CTX_coeff_abs_level_greater2_flag + ctx_set + (c_idx ? 4 : 0), g2[last_g1_pos]);
        }
        // Signs go in reverse scan order as bypass bins, 1 for negative. With hiding, the sign at
        // the lowest significant position is left out.
        for (int n = 15; n >= 0; n--)
            if (sig[n] && (!sdh || !sign_hidden || n != first_sig))
                e.byp(coef(xs_ * 4 + c_scan[n].x, ys_ * 4 + c_scan[n].y) < 0);
        // last_abs and last_rice are declared per sub-block, so the Rice parameter restarts at 0
        // in each sub-block.
        int nb_sig = 0, last_abs = 0, last_rice = 0;
        bool first_rem = true;
        for (int n = 15; n >= 0; n--) {
            if (!sig[n]) continue;
            const int a = std::abs(coef(xs_ * 4 + c_scan[n].x, ys_ * 4 + c_scan[n].y));
            const int base = 1 + g1[n] + g2[n];
            // A remainder is coded when the base level reaches its cap. Within the first eight
            // significant positions the cap is 3 at the greater2 position and 2 elsewhere; after
            // them it is 1. Example: a level 2 whose greater1 flag is 1 at a non-greater2 slot
            // gets remainder 0, while a level 2 at the greater2 slot gets none.
            if (base == (nb_sig < 8 ? (n == last_g1_pos ? 3 : 2) : 1)) {
                if (first_rem) last_abs = 0, last_rice = 0;
                // The Rice parameter rises by one when the previous absolute level exceeded
                // 3*2^rice, and stops at 4. Example: after a level 7 coded with rice 0, 7 > 3, so
                // the next remainder uses rice 1.
                const int rice = std::min(last_rice + (last_abs > 3 * (1 << last_rice) ? 1 : 0), 4);
                e.byp_all(bin_remaining(unsigned(a - base), rice));
                last_abs = a, last_rice = rice, first_rem = false;
            }
            nb_sig++;
        }
    }
}

// ---- The records of a coded block, as the reconstruction leaves them ----

struct record_store {
    // One record per coded transform block.
    std::vector<tolv_tb_record> tb;
    // One record per coded sub-block, plus a zero record for an uncoded DC sub-block (see the end
    // of pack_levels).
    std::vector<tolv_subblock_record> sb;
    // Absolute levels of a sub-block in reverse scan order. An entry exists only for sub-blocks
    // with at least one escape.
    std::vector<std::array<uint16_t, 16>> lv;
    std::vector<std::pair<int, int>> order;  // (log2 size, comp) per block, for the cursor check
};

// The record layout written from the levels by this test; sign_hidden as RDOQ
// sets it when sign hiding is on (the decoder's rule of 7.3.8.11).
void pack_levels(record_store& rs, const std::vector<int16_t>& c, int log2, int scan_idx, bool sdh) {
    // nb is the number of sub-blocks; the 64-bit masks below hold one bit per sub-block, enough
    // for 8x8 sub-blocks.
    const int n_tb = 1 << log2, n_sb = 1 << (log2 - 2), nb = n_sb * n_sb;
    const std::vector<xy> sb_scan = scan_order(n_sb, scan_idx), c_scan = scan_order(4, scan_idx);
    tolv_tb_record tb{};
    tb.log2_size = uint8_t(log2);
    tb.scan_idx = uint8_t(scan_idx);
    auto any = [&](int xs, int ys) {
        for (int y = 0; y < 4; y++)
            for (int x = 0; x < 4; x++)
                if (c[size_t((ys * 4 + y) * n_tb + xs * 4 + x)]) return true;
        return false;
    };
    // right_coded and below_coded are indexed by raster sub-block index r = ys*n_sb + xs. A bit is
    // set when that sub-block's right or below neighbour holds any nonzero level.
    for (int ys = 0; ys < n_sb; ys++)
        for (int xs = 0; xs < n_sb; xs++) {
            const int r = ys * n_sb + xs;
            if (xs + 1 < n_sb && any(xs + 1, ys)) tb.right_coded |= uint64_t(1) << r;
            if (ys + 1 < n_sb && any(xs, ys + 1)) tb.below_coded |= uint64_t(1) << r;
        }
    // coded_mask bit k counts sub-blocks backwards from the end of the scan. Example: for an 8x8
    // diagonal block, k 0 is sub-block (1,1) and k 3 is the DC sub-block.
    for (int k = 0; k < nb; k++) {  // k: reverse sub-block index
        const xy s = sb_scan[nb - 1 - k];
        if (!any(s.x, s.y)) continue;
        tb.coded_mask |= uint64_t(1) << k;
        tolv_subblock_record r{};
        std::array<uint16_t, 16> lv{};
        int t = 0, first = -1, last = -1;
        bool seen_gt1 = false;
        uint32_t raw_signs = 0;
        // p is the reverse scan position: p 0 is scan position 15. The sig, escape and level
        // indices all use p.
        for (int p = 0; p < 16; p++) {
            const xy q = c_scan[15 - p];
            const int v = c[size_t((s.y * 4 + q.y) * n_tb + s.x * 4 + q.x)];
            if (!v) continue;
            const int a = std::abs(v);
            r.sig |= uint16_t(1 << p);
            // Signs are shifted in as levels appear in reverse scan. The first significant level
            // thus ends up in the highest of the t used bits and the last one in bit 0.
            raw_signs = raw_signs << 1 | (v < 0);
            int base = 1;
            // Mirrors the oracle's base levels. Among the first eight significant levels a flag
            // bit t goes into gt1 when the level exceeds 1. The first such level has base 3, and
            // its greater2 outcome goes into bit 5 of count_gt2.
            if (t < 8) {
                base = 2;
                if (a > 1) {
                    r.gt1 |= uint8_t(1 << t);
                    if (!seen_gt1) {
                        seen_gt1 = true;
                        base = 3;
                        r.count_gt2 |= uint8_t((a > 2) << 5);
                    }
                }
            }
            // escape marks a coded remainder: level >= base. Example: a level 1 among the first
            // eight has base 2 and no escape. A ninth level 1 has base 1 and escapes with
            // remainder 0.
            if (a >= base) r.escape |= uint16_t(1 << p);
            lv[size_t(p)] = uint16_t(a);
            if (last < 0) last = 15 - p;
            first = 15 - p;
            t++;
        }
        r.signs = uint16_t(raw_signs);
        // The low bits of count_gt2 hold the number of significant levels, at most 16, next to the
        // greater2 bit in bit 5.
        r.count_gt2 |= uint8_t(t);
        // Unlike coded_mask, sign_hidden is indexed by raster sub-block position.
        if (sdh && last - first > 3) tb.sign_hidden |= uint64_t(1) << (s.y * n_sb + s.x);
        rs.sb.push_back(r);
        if (r.escape) rs.lv.push_back(lv);
    }
    // If the DC sub-block (reverse index nb-1) holds no level, a zero record is still appended
    // after the others.
    if (!(tb.coded_mask >> (nb - 1) & 1)) rs.sb.push_back(tolv_subblock_record{});
    rs.tb.push_back(tb);
}

// The same through the reconstruction's recording step.
void pack_levels_rec(record_store& rs, const std::vector<int16_t>& c, int log2, int scan_idx, bool sdh) {
    // Static buffers sized for one 32x32 block: 64 sub-blocks of 16 levels. Each call overwrites
    // them.
    static tolv_tb_record tb[1];
    static tolv_subblock_record sb[64];
    static uint16_t lv[64][16];
    record_store mine;
    pack_levels(mine, c, log2, scan_idx, sdh);  // for the sign-hidden mask RDOQ would leave
    // The tree cursor is unused here. The block, sub-block and level cursors start at the buffers'
    // beginnings, and rec_record_tb advances them.
    tolv_tt_cursors cur{nullptr, tb, sb, lv[0]};
    // The hidden-sign mask goes into the block record before recording, since the recording step
    // receives it as an input.
    tb[0].sign_hidden = mine.tb[0].sign_hidden;
    rec_record_tb(&cur, c.data(), log2, scan_idx, 0);
    rs.tb.push_back(tb[0]);
    // How much was written is known only from how far the recorder moved each cursor.
    for (tolv_subblock_record* p = sb; p < cur.sb_cur; p++) rs.sb.push_back(*p);
    for (uint16_t* p = lv[0]; p < cur.level_cur; p += 16) {
        std::array<uint16_t, 16> a;
        std::copy(p, p + 16, a.begin());
        rs.lv.push_back(a);
    }
}

// Lets every check run with the test's own record layout and with the reconstruction's recorder
// against the same expected bins.
typedef void (*packer_fn)(record_store&, const std::vector<int16_t>&, int, int, bool);

// Copies the records into the context's buffers and rewinds the cursors.
void install_records(tolv_enc_thread* t, const record_store& rs, const std::vector<uint8_t>& tt) {
    // Each ASSERT returns on overflow before any buffer is touched.
    ASSERT_LE(rs.tb.size(), size_t(TT_NB_RECORDS));
    ASSERT_LE(rs.sb.size(), size_t(TT_NB_RECORDS));
    ASSERT_LE(rs.lv.size(), size_t(TT_NB_RECORDS));
    ASSERT_LE(tt.size(), size_t(TT_BUF_BYTES));
    std::copy(rs.tb.begin(), rs.tb.end(), t->tb_buf);
    std::copy(rs.sb.begin(), rs.sb.end(), t->sb_buf);
    for (size_t i = 0; i < rs.lv.size(); i++) std::copy(rs.lv[i].begin(), rs.lv[i].end(), t->level_buf[i]);
    std::copy(tt.begin(), tt.end(), t->tt_buf);
    // Rewinds the cursors so the writer reads from the start of the freshly copied buffers.
    rec_reset_tt_cursors(t);
}

// ---- A CTB as the test describes it ----

// Transform-tree node; positions in luma samples of the picture.
struct t_tt {
    // blk is the child's place 0..3 in z order under its parent (0 at the root). depth counts
    // transform splits from the CU.
    int x = 0, y = 0, log2 = 0, depth = 0, blk = 0;
    // 1 when the node has four children in kids.
    int split = 0;
    int cbf_y = 0;               // at a split node the OR of the subtree (the tree byte's bit)
    int cbf_cb = 0, cbf_cr = 0;  // coded values (log2 > 2); 0 at 4x4 luma nodes
    std::vector<int16_t> y_lv, cb_lv, cr_lv;  // luma at leaves, chroma where the chroma blocks sit
    // Scan indices for the node's luma block and for its chroma blocks (intra_scan values; 0 for
    // inter).
    int scan_y = 0, scan_c = 0;
    std::vector<t_tt> kids;
};

struct t_cu {
    // node is the CU's index in the thread's cb array as node_index computes it.
    int x = 0, y = 0, log2 = 0, node = 0;
    int intra = 0, nxn = 0;
    // Luma mode per PU in z order. Outside NxN all four equal mode[0].
    int mode[4] = {0, 0, 0, 0};
    int icpm = 4;                // intra_chroma_pred_mode 0..4
    int part = PART_2Nx2N;
    int merge[2] = {0, 0};       // every inter PU is merged (no predictor derivation here)
    // skip is set only for a 2Nx2N CU without residual. root_cbf 0 on any other inter CU means
    // rqt_root_cbf 0.
    int skip = 0, root_cbf = 1;
    t_tt tt;
};

struct t_ctb {
    int px = 0, py = 0;
    std::vector<t_cu> cus;       // z-order
    // cb indices of every coding-quadtree node that splits.
    std::vector<int> split_nodes;
};

// What a decoder knows of the picture so far, per 4x4 block.
struct pic_model {
    // Indexed by raster 4x4 block. Each CU sets its entries only once the oracle reaches it in
    // decode order.
    int w = 0, h = 0;
    std::vector<int8_t> coded, log2, skip, intra, mode;
    void reset(int w_, int h_) {
        w = w_, h = h_;
        const size_t n = size_t(w / 4) * size_t(h / 4);
        for (auto* v : {&coded, &log2, &skip, &intra, &mode}) v->assign(n, 0);
    }
    // Raster index of the 4x4 block holding sample (x, y).
    size_t at(int x, int y) const { return size_t((y >> 2) * (w >> 2) + (x >> 2)); }
    // A neighbour is available only inside the picture and once its block has been coded.
    bool avail(int x, int y) const { return x >= 0 && y >= 0 && x < w && y < h && coded[at(x, y)]; }
    template <class F>
    void each(int x0, int y0, int size, F f) {
        // Visits the 4x4 blocks of a square, clipped at the picture edges.
        for (int y = y0; y < y0 + size && y < h; y += 4)
            for (int x = x0; x < x0 + size && x < w; x += 4) f(at(x, y));
    }
};

// The four candidate modes of intra_chroma_pred_mode 0 to 3: planar, vertical, horizontal and DC.
const int chroma_cands[4] = {0, 26, 10, 1};

// The chroma prediction mode of an intra CU (8.4.3, 4:2:0); also the node's chroma_mode.
int chroma_mode_of(const t_cu& cu) {
    // Value 4 takes luma PU 0's mode. A candidate equal to that mode is replaced by 34. Example:
    // icpm 1 (mode 26) with luma mode 26 gives 34.
    if (cu.icpm == 4) return cu.mode[0];
    return chroma_cands[cu.icpm] == cu.mode[0] ? 34 : chroma_cands[cu.icpm];
}

// 7.4.9.11 scanIdx of an intra block; log2 is the block's size in its component.
int intra_scan(int log2, int c_idx, int mode) {
    // Mode-dependent scans apply only to 4x4 blocks and 8x8 luma. Modes 6 to 14 use the vertical
    // scan (2) and 22 to 30 the horizontal (1). Example: mode 10 gives 2 for 8x8 luma and 0 for
    // 8x8 chroma.
    if (log2 == 2 || (log2 == 3 && c_idx == 0)) {
        if (mode >= 6 && mode <= 14) return 2;
        if (mode >= 22 && mode <= 30) return 1;
    }
    return 0;
}

// Index of the first node at depth d of a quad tree stored level by level: 0, 1, 5, 21 for depths
// 0 to 3.
int level_start(int d) {
    int s = 0;
    for (int j = 0; j < d; j++) s += 1 << (2 * j);
    return s;
}

// The depth is the CTB log2 minus the block log2. Within that level the node sits at the z index
// of the block's position counted in units of its own size.
int node_index(const tolv_main_data* md, int px, int py, int x, int y, int log2) {
    return level_start(md->cb_range[1] - log2) + enc_z_index((x - px) >> log2, (y - py) >> log2);
}

// ---- Random CTBs ----

struct gen_ctx {
    // The generator shared by all CTBs of a run, so one seed fixes the whole sequence.
    std::mt19937* rng;
    const tolv_main_data* md;
    // Picture kind: 0 makes every CU intra.
    int kind;
    int p_split = 50, p_intra = 40;  // percent
};

int rnd(std::mt19937& r, int n) { return int(r() % unsigned(n)); }

int gen_magnitude(std::mt19937& r) {
    // 55% of draws give 1, 20% give 2, 10% give 3 to 5, 10% give 6 to 45, 4% give 46 to 3045 and
    // 1% give 3046 to 32767. The last range ends exactly at 3046 + 29721 = 32767.
    const int u = rnd(r, 1000);
    if (u < 550) return 1;
    if (u < 750) return 2;
    if (u < 850) return 3 + rnd(r, 3);
    if (u < 950) return 6 + rnd(r, 40);
    if (u < 990) return 46 + rnd(r, 3000);
    return 3046 + rnd(r, 32767 - 3046 + 1);
}

std::vector<int16_t> gen_levels(std::mt19937& r, int log2) {
    const int n = 1 << log2;
    std::vector<int16_t> c(size_t(n * n), 0);
    const int style = rnd(r, 5);
    // Five styles: one level, 1 to 4 levels, up to a third of the block, or one draw per position.
    // Draws may land on the same position, so count only bounds the number of nonzero levels.
    const int count = style == 0 ? 1 : style == 1 ? 1 + rnd(r, 4) : style == 2 ? 1 + rnd(r, n * n / 3 + 1) : n * n;
    // Half the time levels are confined to a top-left corner of random size, which moves the last
    // position around.
    const int reach = rnd(r, 2) ? n : 1 + rnd(r, n);
    for (int k = 0; k < count; k++) {
        const int x = rnd(r, reach), y = rnd(r, reach);
        int v = gen_magnitude(r);
        if (rnd(r, 2)) v = -v;
        // About one level in 600 is -32768, the most negative value the 16-bit level type holds.
        if (rnd(r, 600) == 0) v = -32768;
        c[size_t(y * n + x)] = int16_t(v);
    }
    // A coded block needs a level, so an all-zero draw gets a 1 at a random position.
    if (std::all_of(c.begin(), c.end(), [](int16_t v) { return v == 0; })) c[size_t(rnd(r, n * n))] = 1;
    return c;
}

int gen_mode(std::mt19937& r) {
    static const int common[4] = {0, 1, 26, 10};
    const int u = rnd(r, 6);
    // Four draws in six pick planar, DC, vertical or horizontal, which makes MPM hits common;
    // otherwise any of the 35 modes.
    return u < 4 ? common[u] : rnd(r, 35);
}

t_tt gen_tt(gen_ctx& g, const t_cu& cu, int x, int y, int log2, int depth, int blk, int may_cb, int may_cr) {
    std::mt19937& r = *g.rng;
    const tolv_main_data* md = g.md;
    t_tt n;
    n.x = x, n.y = y, n.log2 = log2, n.depth = depth, n.blk = blk;
    // An NxN intra CU adds one to the allowed depth, because its depth-0 split is forced.
    const int intra_split = cu.intra && cu.nxn;
    const int max_depth = cu.intra ? md->tb_depth[0] + intra_split : md->tb_depth[1];
    // With inter depth 0, a non-2Nx2N CU still splits once at depth 0 (the implicit split).
    const int inter_split = !cu.intra && md->tb_depth[1] == 0 && cu.part != PART_2Nx2N && depth == 0;
    // The split is random only where split_transform_flag is coded, a condition identical to
    // oracle_tt's. Elsewhere the node takes the inferred value: a split above the maximum size, at
    // depth 0 of NxN, or the implicit inter split.
    if (log2 <= md->tb_range[1] && log2 > md->tb_range[0] && depth < max_depth && !(intra_split && depth == 0))
        n.split = rnd(r, 2);
    else
        n.split = log2 > md->tb_range[1] || (intra_split && depth == 0) || inter_split;
    const int cmode = cu.intra ? chroma_mode_of(cu) : 0;
    const int half = 1 << (log2 - 1);
    if (n.split) {
        // A split 8x8 node holds the 4x4 chroma blocks for its four 4x4 luma children. Those
        // children inherit its cbfs and code no chroma flags of their own.
        if (log2 == 3) {
            n.cbf_cb = may_cb && rnd(r, 2);
            n.cbf_cr = may_cr && rnd(r, 2);
            n.scan_c = cu.intra ? intra_scan(2, 1, cmode) : 0;
            if (n.cbf_cb) n.cb_lv = gen_levels(r, 2);
            if (n.cbf_cr) n.cr_lv = gen_levels(r, 2);
        }
        for (int k = 0; k < 4; k++) {
            // For an 8x8 parent the children's chroma allowance is the parent's own flags;
            // otherwise the parent's allowance passes down. Either way a chroma cbf can only be 1
            // under a parent whose flag is 1.
            n.kids.push_back(gen_tt(g, cu, x + (k & 1) * half, y + (k >> 1) * half, log2 - 1, depth + 1, k,
                                    log2 == 3 ? n.cbf_cb : may_cb, log2 == 3 ? n.cbf_cr : may_cr));
            n.cbf_y |= n.kids.back().cbf_y;
            // Above 8x8 a split node's chroma cbfs and its cbf_y are the OR of its children's.
            if (log2 > 3) n.cbf_cb |= n.kids.back().cbf_cb, n.cbf_cr |= n.kids.back().cbf_cr;
        }
        return n;
    }
    // A leaf above 4x4 carries its own chroma blocks at half the luma size.
    if (log2 > 2) {
        n.cbf_cb = may_cb && rnd(r, 2);
        n.cbf_cr = may_cr && rnd(r, 2);
        n.scan_c = cu.intra ? intra_scan(log2 - 1, 1, cmode) : 0;
        if (n.cbf_cb) n.cb_lv = gen_levels(r, log2 - 1);
        if (n.cbf_cr) n.cr_lv = gen_levels(r, log2 - 1);
    }
    n.cbf_y = rnd(r, 2);
    if (!cu.intra && depth == 0 && !n.cbf_cb && !n.cbf_cr) n.cbf_y = 1;  // cbf_luma is inferred 1 there
    // In an NxN CU the leaf takes the luma mode of the quadrant it sits in.
    int mode = cu.mode[0];
    if (cu.nxn) {
        const int h = 1 << (cu.log2 - 1);
        mode = cu.mode[(y - cu.y >= h ? 2 : 0) + (x - cu.x >= h ? 1 : 0)];
    }
    n.scan_y = cu.intra ? intra_scan(log2, 0, mode) : 0;
    if (n.cbf_y) n.y_lv = gen_levels(r, log2);
    return n;
}

t_cu gen_cu(gen_ctx& g, int px, int py, int x, int y, int log2) {
    std::mt19937& r = *g.rng;
    const tolv_main_data* md = g.md;
    t_cu cu;
    cu.x = x, cu.y = y, cu.log2 = log2;
    cu.node = node_index(md, px, py, x, y, log2);
    cu.intra = g.kind == 0 || rnd(r, 100) < g.p_intra;
    if (cu.intra) {
        // NxN is drawn only at the minimum CU size, and only when the CU is larger than the
        // minimum transform size.
        cu.nxn = log2 == md->cb_range[0] && log2 > md->tb_range[0] && rnd(r, 2);
        for (int& m : cu.mode) m = gen_mode(r);
        if (!cu.nxn) cu.mode[1] = cu.mode[2] = cu.mode[3] = cu.mode[0];
        // Draws intra_chroma_pred_mode from 0 to 4, so the derived mode (4) comes up in one draw
        // of five.
        cu.icpm = rnd(r, 5);
        cu.tt = gen_tt(g, cu, x, y, log2, 0, 0, 1, 1);
        return cu;
    }
    // 2Nx2N is listed three times to weight it. The AMP shapes join only above the minimum CU size
    // and when AMP is enabled.
    std::vector<int> parts = {PART_2Nx2N, PART_2Nx2N, PART_2Nx2N, PART_2NxN, PART_Nx2N};
    if ((md->flags & ENC_AMP) && log2 > md->cb_range[0])
        parts.insert(parts.end(), {PART_2NxnU, PART_2NxnD, PART_nLx2N, PART_nRx2N});
    cu.part = parts[size_t(rnd(r, int(parts.size())))];
    cu.merge[0] = rnd(r, md->nb_merge);
    cu.merge[1] = rnd(r, md->nb_merge);
    // One inter CU in three has no residual. A 2Nx2N CU then becomes a skip CU; other shapes code
    // rqt_root_cbf 0.
    cu.root_cbf = rnd(r, 3) != 0;
    if (!cu.root_cbf) {
        cu.skip = cu.part == PART_2Nx2N;
        return cu;
    }
    // Redraws until the tree carries at least one cbf, so that rqt_root_cbf 1 goes with some
    // residual.
    do {
        cu.tt = gen_tt(g, cu, x, y, log2, 0, 0, 1, 1);
    } while (!(cu.tt.cbf_y | cu.tt.cbf_cb | cu.tt.cbf_cr));
    return cu;
}

void gen_cqt(gen_ctx& g, t_ctb& ctb, int x, int y, int log2) {
    const tolv_main_data* md = g.md;
    // Blocks that start outside the picture are not coded at all.
    if (x >= md->coded_width || y >= md->coded_height) return;
    const int size = 1 << log2, min_cb = md->cb_range[0];
    int split;
    // A block wholly inside the picture and above the minimum size splits at p_split percent. A
    // block crossing the edge splits whenever it is above the minimum size.
    if (x + size <= md->coded_width && y + size <= md->coded_height && log2 > min_cb)
        split = rnd(*g.rng, 100) < g.p_split;
    else
        split = log2 > min_cb;
    if (!split) {
        ctb.cus.push_back(gen_cu(g, ctb.px, ctb.py, x, y, log2));
        return;
    }
    ctb.split_nodes.push_back(node_index(md, ctb.px, ctb.py, x, y, log2));
    const int half = size >> 1;
    for (int k = 0; k < 4; k++) gen_cqt(g, ctb, x + (k & 1) * half, y + (k >> 1) * half, log2 - 1);
}

t_ctb gen_ctb(gen_ctx& g, int px, int py) {
    // The CTB's CUs come out in z order, the order the oracle later visits them.
    t_ctb ctb;
    ctb.px = px, ctb.py = py;
    gen_cqt(g, ctb, px, py, g.md->cb_range[1]);
    return ctb;
}

// ---- The writer's inputs from a description ----

// Neighbour nodes for the 8x8 cells left of and above the CTB, from the model:
// one node per cell, its four 4x4 blocks as PUs 0..3 with their luma modes.
void load_border(tolv_enc_thread* t, const pic_model& m, int px, int py) {
    // n is the number of 8x8 cells along one side of the CTB. The map is filled with CB_SENTINEL
    // first, so cells with no coded neighbour keep it.
    const int n = t->md->ctb_size >> 3;
    for (auto& row : t->nb_map)
        for (int16_t& c : row) c = CB_SENTINEL;
    int next = CB_NBR_FIRST;
    int16_t* base = &t->nb_map[1][1];
    // x4 and y4 count 4-sample units from the CTB's top-left; -2 is the 8x8 cell just outside.
    // Each available cell gets a fresh node from CB_NBR_FIRST with the four 4x4 luma modes the
    // model holds there.
    auto cell = [&](int x4, int y4) {  // top-left 4x4 of the cell, relative to the CTB
        const int x = px + 4 * x4, y = py + 4 * y4;
        if (!m.avail(x, y)) return;
        tolv_cb* nd = &t->cb[next];
        memset(static_cast<void*>(nd), 0, sizeof(*nd));
        nd->z_idx = -1;
        nd->log2_size = m.log2[m.at(x, y)];
        nd->flags = uint8_t(CB_PRESENT | (m.intra[m.at(x, y)] ? CB_INTRA : 0) | (m.skip[m.at(x, y)] ? CB_SKIP : 0));
        for (int k = 0; k < 4; k++) {
            nd->luma_mode[k] = m.mode[m.at(x + 4 * (k & 1), y + 4 * (k >> 1))];
            enc_nbr_map_set(base, x4 + (k & 1), y4 + (k >> 1), next, k);
        }
        next++;
    };
    // First the row of cells above the CTB, then the column to its left.
    for (int c = 0; c < n; c++) cell(2 * c, -2);
    for (int r = 0; r < n; r++) cell(-2, 2 * r);
}

void tt_bytes(std::vector<uint8_t>& out, const t_tt& n, int inter, int parent_chroma) {
    // One byte per node, depth first: the split flag, the luma cbf, and the chroma cbfs of nodes
    // above 4x4.
    int chroma = n.log2 > 2 ? (n.cbf_cb ? TT_CBF_CB : 0) | (n.cbf_cr ? TT_CBF_CR : 0) : 0;
    // a 4x4 inter leaf carries its parent's chroma flags on the fourth block, as the reconstruction writes it
    if (n.log2 == 2 && inter && n.blk == 3) chroma = parent_chroma;
    out.push_back(uint8_t((n.split ? TT_SPLIT : 0) | (n.cbf_y ? TT_CBF_Y : 0) | chroma));
    // A 4x4 inter node receives this node's chroma flags, so its fourth block can copy them.
    for (const t_tt& k : n.kids) tt_bytes(out, k, inter, chroma);
}

// The tree of an inter CU with rqt_root_cbf 0: forced splits down to the maximum transform size,
// every cbf 0. Example: a 64x64 CU with maximum size 32 gives five bytes.
void zero_tree(std::vector<uint8_t>& out, int log2, int max_tb) {
    out.push_back(log2 > max_tb ? TT_SPLIT : 0);
    if (log2 > max_tb)
        for (int k = 0; k < 4; k++) zero_tree(out, log2 - 1, max_tb);
}

// Records follow the writer's reading order. Each leaf's luma block comes first, then Cb, then Cr.
// A 4x4 luma leaf with blk 3 adds its parent's 4x4 chroma blocks.
void tt_records(record_store& rs, packer_fn pack, const t_tt& n, const t_tt* parent, bool sdh) {
    if (n.split) {
        for (const t_tt& k : n.kids) tt_records(rs, pack, k, &n, sdh);
        return;
    }
    if (n.cbf_y) pack(rs, n.y_lv, n.log2, n.scan_y, sdh), rs.order.push_back({n.log2, 0});
    const t_tt* c = n.log2 > 2 ? &n : n.blk == 3 ? parent : nullptr;
    // Chroma is half the luma size, except under 4x4 luma leaves, where it stays 4x4.
    const int log2_c = n.log2 > 2 ? n.log2 - 1 : 2;
    if (c && c->cbf_cb) pack(rs, c->cb_lv, log2_c, c->scan_c, sdh), rs.order.push_back({log2_c, 1});
    if (c && c->cbf_cr) pack(rs, c->cr_lv, log2_c, c->scan_c, sdh), rs.order.push_back({log2_c, 2});
}

// Nodes, neighbour map, tree bytes and records of a CTB, as the analysis and
// the reconstruction leave them for the writer.
void build_ctb(tolv_enc_thread* t, const t_ctb& ctb, const pic_model& m, packer_fn pack, bool sdh) {
    const tolv_main_data* md = t->md;
    const int lc = md->cb_range[1], lmin = md->cb_range[0];
    // Initialises every node of the full coding quadtree down to the minimum CU size, stored level
    // by level. A node's four children start at level_start(d+1) + 4z.
    for (int d = 0; d <= lc - lmin; d++) {
        const int log2 = lc - d, size = 1 << log2;
        for (int z = 0; z < (1 << (2 * d)); z++) {
            int cx = 0, cy = 0;
            // Splits the z index into column and row by taking alternate bits. Example: d 2, z 6
            // (binary 0110) gives cx 2 and cy 1.
            for (int b = 0; b < d; b++) cx |= ((z >> (2 * b)) & 1) << b, cy |= ((z >> (2 * b + 1)) & 1) << b;
            tolv_cb* n = &t->cb[level_start(d) + z];
            memset(static_cast<void*>(n), 0, sizeof(*n));
            n->log2_size = int8_t(log2);
            n->x = int8_t(cx << log2), n->y = int8_t(cy << log2);
            n->first_child = int8_t(d < lc - lmin ? level_start(d + 1) + 4 * z : 0);
            // z_idx counts in 8x8 units inside the CTB.
            n->z_idx = enc_z_index(n->x >> 3, n->y >> 3);
            n->luma_mode[1] = -1;
            n->ref_idx[0][0] = n->ref_idx[0][1] = n->ref_idx[1][0] = n->ref_idx[1][1] = -1;
            n->pu_info[0] = n->pu_info[1] = PU_NOT_MERGED;
            const int x = ctb.px + n->x, y = ctb.py + n->y;
            // Nodes outside the picture keep flags 0. A node crossing the right or bottom edge
            // above the minimum size is marked as a forced split.
            if (x < md->coded_width && y < md->coded_height) {
                n->flags = CB_PRESENT;
                if (log2 > lmin && (x + size > md->coded_width || y + size > md->coded_height))
                    n->flags |= CB_MUST_SPLIT | CB_SPLIT;
            }
        }
    }
    // The voluntary splits chosen by the generator.
    for (int s : ctb.split_nodes) t->cb[s].flags |= CB_SPLIT;
    for (const t_cu& cu : ctb.cus) {
        tolv_cb* n = &t->cb[cu.node];
        EXPECT_EQ(n->log2_size, cu.log2);
        if (cu.intra) {
            n->flags |= CB_INTRA;
            n->luma_mode[0] = int8_t(cu.mode[0]);
            if (cu.nxn)
                for (int k = 1; k < 4; k++) n->luma_mode[k] = int8_t(cu.mode[k]);
            n->chroma_mode = int8_t(chroma_mode_of(cu));
        } else {
            n->part_mode = int8_t(cu.part);
            n->pu_info[0] = uint8_t(cu.merge[0]);
            n->pu_info[1] = uint8_t(cu.merge[1]);
            // List-0 reference index 0 for both PUs.
            n->ref_idx[0][0] = n->ref_idx[1][0] = 0;
            // a stale skip mark must not survive: the writer decides it from the residual
            if (cu.root_cbf) n->flags |= CB_SKIP;
        }
    }
    t->cb[CB_SENTINEL] = tolv_cb{};
    t->cb[CB_SENTINEL].log2_size = 6;
    t->cb[CB_SENTINEL].z_idx = 127;
    // The border is read from the model before the oracle adds this CTB to it, so it holds only
    // earlier CTBs.
    load_border(t, m, ctb.px, ctb.py);
    // Runs once every node flag and the border are in place.
    enc_mark_cb_tree_parts(t, &t->cb[0]);

    std::vector<uint8_t> tt;
    record_store rs;
    // Tree bytes in CU z order. A skip CU gets one zero byte, an inter CU without residual a zero
    // tree, and every other CU its tree bytes and records.
    for (const t_cu& cu : ctb.cus) {
        if (cu.skip) tt.push_back(0);
        else if (!cu.intra && !cu.root_cbf) zero_tree(tt, cu.log2, md->tb_range[1]);
        else tt_bytes(tt, cu.tt, !cu.intra, 0), tt_records(rs, pack, cu.tt, nullptr, sdh);
    }
    install_records(t, rs, tt);
}

// ---- Expected bins of a CTB (7.3.8.4 to 7.3.8.10, 8.4.2, 9.3.4.2.2) ----

struct oracle_ctx {
    emitter* e;
    pic_model* m;
    const tolv_main_data* md;
    int kind;
    bool sdh;
    // Finds the CU that ends the quadtree at a given position and size, keyed by (x, y, log2).
    std::map<std::tuple<int, int, int>, const t_cu*> cu_at;
};

// The candidate is DC when the neighbour is unavailable or not intra. The above candidate is also
// DC when it lies in the CTB row above. Example: with 64-sample CTBs, a PU at y 64 has its above
// neighbour at 63, below 64, so DC.
int mpm_neighbour(const oracle_ctx& o, int y_pb, int x_nb, int y_nb, bool is_b) {
    const pic_model& m = *o.m;
    if (!m.avail(x_nb, y_nb) || !m.intra[m.at(x_nb, y_nb)]) return INTRA_DC;
    const int lc = o.md->cb_range[1];
    if (is_b && y_pb - 1 < ((y_pb >> lc) << lc)) return INTRA_DC;
    return m.mode[m.at(x_nb, y_nb)];
}

void oracle_tt(oracle_ctx& o, const t_cu& cu, const t_tt& n, const t_tt* parent, int parent_cb, int parent_cr) {
    emitter& e = *o.e;
    const tolv_main_data* md = o.md;
    const int log2 = n.log2, depth = n.depth;
    const int intra_split = cu.intra && cu.nxn;
    const int max_depth = cu.intra ? md->tb_depth[0] + intra_split : md->tb_depth[1];
    const int inter_split = !cu.intra && md->tb_depth[1] == 0 && cu.part != PART_2Nx2N && depth == 0;
    // split_transform_flag uses context 5 - log2. Where it is not coded, the description must hold
    // the inferred value.
    if (log2 <= md->tb_range[1] && log2 > md->tb_range[0] && depth < max_depth && !(intra_split && depth == 0))
        e.ctx(CTX_split_transform_flag + 5 - log2, n.split);
    else
        EXPECT_EQ(n.split, log2 > md->tb_range[1] || (intra_split && depth == 0) || inter_split);
    int cb = parent_cb, cr = parent_cr;  // 4x4 luma nodes: inferred from the parent (7.4.9.8)
    if (log2 > 2) {
        // A chroma cbf is coded at depth 0 or under a parent whose flag is 1. Cb and Cr share the
        // context of the node's depth.
        if (depth == 0 || parent_cb) e.ctx(CTX_cbf_chroma + depth, n.cbf_cb);
        if (depth == 0 || parent_cr) e.ctx(CTX_cbf_chroma + depth, n.cbf_cr);
        cb = n.cbf_cb, cr = n.cbf_cr;
    }
    if (n.split) {
        for (const t_tt& k : n.kids) oracle_tt(o, cu, k, &n, cb, cr);
        return;
    }
    // For an inter CU at depth 0 with both chroma cbfs 0, cbf_luma is inferred 1 and not coded.
    // Its context is 1 at depth 0 and 0 deeper.
    if (cu.intra || depth != 0 || cb || cr) e.ctx(CTX_cbf_luma + (depth == 0 ? 1 : 0), n.cbf_y);
    if (n.cbf_y) oracle_residual(e, n.y_lv, log2, 0, n.scan_y, o.sdh);
    if (log2 > 2) {
        if (cb) oracle_residual(e, n.cb_lv, log2 - 1, 1, n.scan_c, o.sdh);
        if (cr) oracle_residual(e, n.cr_lv, log2 - 1, 2, n.scan_c, o.sdh);
    } else if (n.blk == 3) {
        if (cb) oracle_residual(e, parent->cb_lv, 2, 1, parent->scan_c, o.sdh);
        if (cr) oracle_residual(e, parent->cr_lv, 2, 2, parent->scan_c, o.sdh);
    }
}

void oracle_merge_idx(oracle_ctx& o, int idx) {
    // A single candidate needs no index. Otherwise the index is truncated unary with cMax
    // nb_merge-1; only the first bin uses a context. Example: index 2 of 5 gives c1 b1 b0.
    if (o.md->nb_merge <= 1) return;
    const std::vector<int> b = bin_tr(unsigned(idx), unsigned(o.md->nb_merge - 1), 0);
    for (size_t i = 0; i < b.size(); i++) {
        if (i == 0) o.e->ctx(CTX_merge_idx, b[i]);
        else o.e->byp(b[i]);
    }
}

void oracle_cu(oracle_ctx& o, const t_cu& cu) {
    emitter& e = *o.e;
    pic_model& m = *o.m;
    const tolv_main_data* md = o.md;
    const int x0 = cu.x, y0 = cu.y, size = 1 << cu.log2;
    if (o.kind != 0) {
        const int cond_l = m.avail(x0 - 1, y0) && m.skip[m.at(x0 - 1, y0)];
        const int cond_a = m.avail(x0, y0 - 1) && m.skip[m.at(x0, y0 - 1)];
        e.ctx(CTX_cu_skip_flag + cond_l + cond_a, cu.skip);
    }
    // The CU is entered in the model before its PUs are handled. NxN PUs later in z order thus see
    // the earlier ones as available intra neighbours.
    m.each(x0, y0, size, [&](size_t i) {
        m.coded[i] = 1, m.log2[i] = int8_t(cu.log2), m.skip[i] = int8_t(cu.skip), m.intra[i] = int8_t(cu.intra);
    });
    if (cu.skip) {
        oracle_merge_idx(o, cu.merge[0]);
        return;
    }
    if (o.kind != 0) e.ctx(CTX_pred_mode_flag, cu.intra);
    if (cu.intra) {
        // For an intra CU part_mode is coded only at the minimum size, with bin 0 meaning NxN.
        if (cu.log2 == md->cb_range[0]) e.ctx(CTX_part_mode, cu.nxn ? 0 : 1);
        const int nb_pu = cu.nxn ? 4 : 1, pb = cu.nxn ? size / 2 : size;
        // code holds 0 to 2 for an MPM index, or 8 + rem_intra_luma_pred_mode.
        int code[4];
        for (int j = 0; j < nb_pu; j++) {
            const int xp = x0 + (j & 1) * pb, yp = y0 + (j >> 1) * pb;
            const int a = mpm_neighbour(o, yp, xp - 1, yp, false), b = mpm_neighbour(o, yp, xp, yp - 1, true);
            int list[3];
            // Example: both neighbours 10 give the list 10, 2 + (39 % 32) = 9 and 2 + (9 % 32) =
            // 11. Both planar or both DC give 0, 1, 26.
            if (a == b) {
                if (a < 2) list[0] = 0, list[1] = 1, list[2] = 26;
                else list[0] = a, list[1] = 2 + ((a + 29) % 32), list[2] = 2 + ((a - 2 + 1) % 32);
            } else {
                list[0] = a, list[1] = b;
                list[2] = a != 0 && b != 0 ? 0 : a != 1 && b != 1 ? 1 : 26;
            }
            const int mode = cu.mode[j];
            code[j] = -1;
            for (int k = 0; k < 3; k++)
                if (list[k] == mode) code[j] = k;
            if (code[j] < 0) {
                // rem_intra_luma_pred_mode: the value whose decoding (8.4.2 steps on the sorted list) gives mode
                std::sort(list, list + 3);
                // Inverts the decoder's step by brute force: each sorted candidate at or below the
                // running value pushes it up by one. Example: sorted {0, 1, 10} and mode 34 match
                // rem 31.
                for (int rem = 0; rem < 32; rem++) {
                    int v = rem;
                    for (int k = 0; k < 3; k++)
                        if (v >= list[k]) v++;
                    if (v == mode) code[j] = 8 + rem;
                }
            }
            e.ctx(CTX_prev_intra_luma_pred_flag, code[j] < 8);
            // Each PU's mode enters the model at once, so the next PU's candidates see it.
            m.each(xp, yp, pb, [&](size_t i) { m.mode[i] = int8_t(mode); });
        }
        // All prev_intra_luma_pred_flag bins come before any mpm_idx or rem_intra_luma_pred_mode
        // bins.
        for (int j = 0; j < nb_pu; j++) {
            if (code[j] < 8) e.byp_all(bin_tr(unsigned(code[j]), 2, 0));
            else e.byp_all(bin_fl(unsigned(code[j] - 8), 5));
        }
        // A bin 0 selects the derived chroma mode; otherwise a 1 follows with two bypass bits for
        // the candidate index.
        if (cu.icpm == 4) {
            e.ctx(CTX_intra_chroma_pred_mode, 0);
        } else {
            e.ctx(CTX_intra_chroma_pred_mode, 1);
            e.byp_all(bin_fl(unsigned(cu.icpm), 2));
        }
        oracle_tt(o, cu, cu.tt, nullptr, 1, 1);
        return;
    }
    // part_mode, Table 9-43, ctxInc of Table 9-41 (bin 2: 2 at the minimum size, else 3)
    static const std::map<int, const char*> above_min_amp = {{PART_2Nx2N, "1"},    {PART_2NxN, "011"},
                                                             {PART_Nx2N, "001"},   {PART_2NxnU, "0100"},
                                                             {PART_2NxnD, "0101"}, {PART_nLx2N, "0000"},
                                                             {PART_nRx2N, "0001"}};
    static const std::map<int, const char*> plain = {{PART_2Nx2N, "1"}, {PART_2NxN, "01"}, {PART_Nx2N, "00"}};
    static const std::map<int, const char*> at_min = {{PART_2Nx2N, "1"}, {PART_2NxN, "01"}, {PART_Nx2N, "001"}};
    // At the minimum size, Nx2N codes as 00 for 8x8 CUs and 001 for larger ones; AMP is not
    // offered at the minimum size.
    const bool min = cu.log2 == md->cb_range[0];
    const char* s = !min ? ((md->flags & ENC_AMP) ? above_min_amp : plain).at(cu.part)
                         : (cu.log2 == 3 ? plain : at_min).at(cu.part);
    for (int i = 0; s[i]; i++) {
        const int b = s[i] - '0';
        if (i < 2) e.ctx(CTX_part_mode + i, b);
        // The encoder numbers the contexts of ctxInc 2 and 3 the other way round;
        // both start from the same state in every init type and each serves one
        // bin only (see PartModeContextsShareInitValues).
        else if (i == 2) e.ctx(CTX_part_mode + (min ? 3 : 2), b);
        else e.byp(b);
    }
    // Each PU is merged: merge_flag 1, then its merge index.
    for (int pu = 0; pu < part_count_table[cu.part]; pu++) {
        e.ctx(CTX_merge_flag, 1);
        oracle_merge_idx(o, cu.merge[pu]);
    }
    // All PUs are merged, so a 2Nx2N CU here infers rqt_root_cbf 1; other shapes code it.
    if (cu.part != PART_2Nx2N) e.ctx(CTX_rqt_root_cbf, cu.root_cbf);
    if (cu.root_cbf) oracle_tt(o, cu, cu.tt, nullptr, 1, 1);
}

void oracle_cqt(oracle_ctx& o, int x0, int y0, int log2, int depth) {
    const tolv_main_data* md = o.md;
    pic_model& m = *o.m;
    const int size = 1 << log2, min_cb = md->cb_range[0];
    int split;
    auto it = o.cu_at.find({x0, y0, log2});
    // split_cu_flag is coded only for a block wholly inside the picture and above the minimum
    // size. Its context counts the left and above neighbours coded at a greater depth.
    if (x0 + size <= md->coded_width && y0 + size <= md->coded_height && log2 > min_cb) {
        // A block not listed as a CU must split.
        split = it == o.cu_at.end();
        const int cond_l = m.avail(x0 - 1, y0) && md->cb_range[1] - m.log2[m.at(x0 - 1, y0)] > depth;
        const int cond_a = m.avail(x0, y0 - 1) && md->cb_range[1] - m.log2[m.at(x0, y0 - 1)] > depth;
        o.e->ctx(CTX_split_cu_flag + cond_l + cond_a, split);
    } else {
        split = log2 > min_cb;
    }
    if (!split) {
        EXPECT_NE(it, o.cu_at.end());
        if (it != o.cu_at.end()) oracle_cu(o, *it->second);
        return;
    }
    const int half = size >> 1;
    for (int k = 0; k < 4; k++) {
        const int x1 = x0 + (k & 1) * half, y1 = y0 + (k >> 1) * half;
        // Quadrants starting outside the picture are skipped.
        if (x1 < md->coded_width && y1 < md->coded_height) oracle_cqt(o, x1, y1, log2 - 1, depth + 1);
    }
}

bins oracle_ctb(const t_ctb& ctb, pic_model& m, const tolv_main_data* md, int kind) {
    emitter e;
    // Signs are hidden only when both sign hiding and RDOQ are enabled, as in the other callers.
    oracle_ctx o{&e, &m, md, kind, (md->flags & ENC_SIGN_HIDING) && (md->flags & ENC_RDOQ), {}};
    for (const t_cu& cu : ctb.cus) o.cu_at[{cu.x, cu.y, cu.log2}] = &cu;
    oracle_cqt(o, ctb.px, ctb.py, md->cb_range[1], 0);
    return e.ev;
}

// The writer's bins for the CTB built in t.
bins record_ctb(tolv_enc_thread* t) {
    bins got;
    // The real coder is saved and restored, so the thread can code for real afterwards.
    const tolv_bin_coder saved = t->cbs.coder;
    t->cbs.coder = recording_coder;
    g_rec = &got;
    syntax_write_ctb(t);
    g_rec = nullptr;
    t->cbs.coder = saved;
    return got;
}

// The cursors end where the records end.
::testing::AssertionResult cursors_at_end(const tolv_enc_thread* t, size_t nb_tt, const record_store& rs) {
    // Each cursor must have moved exactly past what the test installed: tree bytes, block records,
    // sub-block records, and 16 levels per level entry.
    if (size_t(t->cursors.tt_cur - t->tt_buf) != nb_tt) return ::testing::AssertionFailure() << "tree cursor";
    if (size_t(t->cursors.tb_cur - t->tb_buf) != rs.tb.size()) return ::testing::AssertionFailure() << "tb cursor";
    if (size_t(t->cursors.sb_cur - t->sb_buf) != rs.sb.size()) return ::testing::AssertionFailure() << "sb cursor";
    if (size_t(t->cursors.level_cur - t->level_buf[0]) != 16 * rs.lv.size())
        return ::testing::AssertionFailure() << "level cursor";
    return ::testing::AssertionSuccess();
}

// ---- Benches ----

struct syn_cfg {
    // Shown in test names.
    const char* name;
    int w, h;                  // coded picture
    int log2_ctb, log2_min_cb;
    int tb_min, tb_max, depth_intra, depth_inter;
    int nb_merge;
    // Sign hiding takes effect only together with RDOQ.
    uint32_t flags;            // ENC_AMP, ENC_SIGN_HIDING | ENC_RDOQ
    int kind;                  // 0 I, 1 P, 2 B
};

struct syn_bench {
    aligned_box<tolv_main_data> md;
    aligned_box<tolv_enc_thread> t;
    aligned_box<tolv_frame> f;
    // The configuration fields become the main data, chroma format 1 is 4:2:0, and the frame kind
    // comes from kind. The thread gets the real coder; tests swap in the recording one where
    // needed.
    explicit syn_bench(const syn_cfg& c) {
        md->ctb_size = int8_t(1 << c.log2_ctb);
        md->coded_width = c.w, md->coded_height = c.h;
        md->src_width = c.w, md->src_height = c.h;
        md->cb_range[0] = int8_t(c.log2_min_cb), md->cb_range[1] = int8_t(c.log2_ctb);
        md->tb_range[0] = int8_t(c.tb_min), md->tb_range[1] = int8_t(c.tb_max);
        md->tb_depth[0] = int8_t(c.depth_intra), md->tb_depth[1] = int8_t(c.depth_inter);
        md->nb_merge = uint8_t(c.nb_merge);
        md->flags = c.flags;
        md->chroma_format = 1;
        f->kind = f->coded_kind = uint8_t(c.kind);
        t->md = md.get();
        t->frame = f.get();
        // One reference in each list unless a test sets other counts.
        t->nb_refs[0] = t->nb_refs[1] = 1;
        cabac_fill_coder(&t->cbs.coder);
    }
};

// ---- residual_coding ----

struct residual_case {
    // Shown in test names.
    const char* name;
    int log2, c_idx, scan;
    bool sdh;
    std::vector<std::array<int, 3>> coefs;  // x, y, level
    // fill computes a level for every position from its raster index.
    int fill;                               // 1: every position of the block, levels from the position
};

std::vector<int16_t> case_levels(const residual_case& rc) {
    const int n = 1 << rc.log2;
    std::vector<int16_t> c(size_t(n * n), 0);
    for (const auto& k : rc.coefs) c[size_t(k[1] * n + k[0])] = int16_t(k[2]);
    if (rc.fill)
        for (int i = 0; i < n * n; i++) c[size_t(i)] = int16_t((i % 7 == 3 ? -1 : 1) * (1 + (i * 37) % 23));
    return c;
}

const residual_case residual_cases[] = {
    {"dst4x4_luma_diag", 2, 0, 0, false, {{0, 0, 7}, {1, 0, -1}, {0, 2, 2}, {3, 1, 1}}, 0},
    {"luma4x4_hor", 2, 0, 1, false, {{3, 0, 1}, {0, 1, -3}, {2, 3, 1}}, 0},
    {"luma4x4_ver_swapped_last", 2, 0, 2, false, {{1, 3, -2}, {0, 0, 1}, {3, 0, 5}}, 0},
    {"luma4x4_all16", 2, 0, 0, false, {}, 1},
    {"luma8x8_diag_gap", 3, 0, 0, false, {{0, 0, 3}, {6, 5, -1}, {1, 1, 2}}, 0},
    {"luma8x8_only_bottom_right", 3, 0, 0, false, {{7, 7, 1}}, 0},
    {"luma8x8_hor", 3, 0, 1, false, {{7, 0, 2}, {0, 7, -1}, {4, 1, 1}, {2, 2, 40}}, 0},
    {"luma8x8_ver", 3, 0, 2, false, {{0, 6, 1}, {5, 0, -4}, {3, 3, 1}}, 0},
    {"luma16x16_mixed", 4, 0, 0, false, {{0, 0, 100}, {15, 0, 1}, {8, 9, -2}, {3, 12, 3}, {4, 4, 1}}, 0},
    {"luma32x32_last_far", 5, 0, 0, false, {{31, 31, -1}, {0, 0, 2000}, {16, 3, 1}, {5, 27, -30}}, 0},
    {"luma32x32_dense_large", 5, 0, 0, false, {{0, 0, -32768}, {1, 0, 32767}}, 1},
    {"chroma4x4_ver", 2, 1, 2, false, {{0, 3, 1}, {2, 1, -2}}, 0},
    {"chroma8x8", 3, 2, 0, false, {{7, 1, 1}, {0, 0, -9}}, 0},
    {"chroma16x16_all", 4, 1, 0, false, {}, 1},
    {"sign_hidden_luma16", 4, 0, 0, true, {{0, 0, 3}, {3, 0, -1}, {1, 2, 2}, {12, 12, -5}, {13, 12, 1}}, 0},
    {"sign_hidden_chroma8_all", 3, 2, 0, true, {}, 1},
    {"sign_not_hidden_three_apart", 2, 0, 0, true, {{0, 0, -1}, {2, 0, 1}}, 0},
};

class SyntaxResidual : public ::testing::TestWithParam<residual_case> {};

void check_residual(syn_bench& b, const std::vector<int16_t>& c, int log2, int c_idx, int scan, bool sdh,
                    packer_fn pack) {
    // The writer learns about sign hiding from the main data's flags, so they are set for each
    // block checked.
    b.md->flags = sdh ? uint32_t(ENC_SIGN_HIDING | ENC_RDOQ) : 0u;
    record_store rs;
    pack(rs, c, log2, scan, sdh);
    // Only residual data is written here, so no tree bytes are installed.
    install_records(b.t.get(), rs, {});
    emitter want;
    oracle_residual(want, c, log2, c_idx, scan, sdh);
    bins got;
    b.t->cbs.coder = recording_coder;
    g_rec = &got;
    syntax_write_residual(b.t.get(), c_idx, log2);
    g_rec = nullptr;
    EXPECT_TRUE(same_bins(got, want.ev));
    // Zero tree bytes are expected to be consumed.
    EXPECT_TRUE(cursors_at_end(b.t.get(), 0, rs));
}

TEST_P(SyntaxResidual, MatchesStandard) {
    const residual_case& rc = GetParam();
    syn_bench b({"r", 64, 64, 6, 3, 2, 5, 1, 1, 5, 0, 0});
    // Both packers must lead to the same bins as the transcription.
    check_residual(b, case_levels(rc), rc.log2, rc.c_idx, rc.scan, rc.sdh, pack_levels);
    check_residual(b, case_levels(rc), rc.log2, rc.c_idx, rc.scan, rc.sdh, pack_levels_rec);
}

INSTANTIATE_TEST_SUITE_P(Cases, SyntaxResidual, ::testing::ValuesIn(residual_cases),
                         [](const ::testing::TestParamInfo<residual_case>& i) { return std::string(i.param.name); });

TEST(SyntaxResidualBins, HandWorkedVertical4x4) {
    // One level 1 at (x 2, y 0) of a 4x4 luma block with the vertical scan:
    // last position coded as x 0, y 2; eight zero flags before it (forward
    // positions 7 to 0, contexts from ctxIdxMap); greater1 0; its sign.
    std::vector<int16_t> c(16, 0);
    // Raster index 2 is x 2, y 0.
    c[2] = -1;
    syn_bench b({"r", 64, 64, 6, 3, 2, 5, 1, 1, 5, 0, 0});
    record_store rs;
    pack_levels(rs, c, 2, 2, false);
    install_records(b.t.get(), rs, {});
    bins got;
    b.t->cbs.coder = recording_coder;
    g_rec = &got;
    syntax_write_residual(b.t.get(), 0, 2);
    g_rec = nullptr;
    const bins want = {{EV_CTX, 42, 0},                                   // last_sig_coeff_x_prefix 0
                       {EV_CTX, 60, 1}, {EV_CTX, 61, 1}, {EV_CTX, 62, 0},  // last_sig_coeff_y_prefix 2
                       {EV_CTX, 82 + 7, 0}, {EV_CTX, 82 + 6, 0}, {EV_CTX, 82 + 3, 0}, {EV_CTX, 82 + 1, 0},
                       {EV_CTX, 82 + 7, 0}, {EV_CTX, 82 + 6, 0}, {EV_CTX, 82 + 2, 0}, {EV_CTX, 82 + 0, 0},
                       {EV_CTX, 125, 0},                                  // greater1, ctxSet 0, greater1Ctx 1
                       {EV_BYPASS, -1, 1}};                               // negative
    EXPECT_TRUE(same_bins(got, want));
}

TEST(SyntaxResidualBins, RandomBlocksMatchStandard) {
    std::mt19937 rng(20240611);
    syn_bench b({"r", 64, 64, 6, 3, 2, 5, 1, 1, 5, 0, 0});
    for (int iter = 0; iter < 3000; iter++) {
        // 32x32 blocks are luma only, since 4:2:0 chroma reaches at most 16x16.
        const int log2 = 2 + rnd(rng, 4), c_idx = log2 == 5 ? 0 : rnd(rng, 3);
        // Mode-dependent scans occur only up to 8x8, so larger blocks use the diagonal scan.
        const int scan = log2 <= 3 ? rnd(rng, 3) : 0;
        const bool sdh = rnd(rng, 2);
        const std::vector<int16_t> c = gen_levels(rng, log2);
        SCOPED_TRACE("iteration " + std::to_string(iter) + " log2 " + std::to_string(log2) + " c_idx " +
                     std::to_string(c_idx) + " scan " + std::to_string(scan) + " sdh " + std::to_string(sdh));
        // Alternates the two packers from one iteration to the next.
        check_residual(b, c, log2, c_idx, scan, sdh, iter & 1 ? pack_levels_rec : pack_levels);
        // Stops at the first failing block so the trace points at it.
        if (HasFailure()) break;
    }
}

// ---- Motion data, merge_idx ----

TEST(SyntaxMvd, Cases) {
    struct mvd_case {
        const char* name;
        int dx, dy;
        bins want;
    };
    const mvd_case cases[] = {
        {"zero", 0, 0, {{EV_CTX, 36, 0}, {EV_CTX, 36, 0}}},
        {"one", 1, 0, {{EV_CTX, 36, 1}, {EV_CTX, 36, 0}, {EV_CTX, 37, 0}, {EV_BYPASS, -1, 0}}},
        {"two", 2, 0, {{EV_CTX, 36, 1}, {EV_CTX, 36, 0}, {EV_CTX, 37, 1}, {EV_BYPASS, -1, 0}, {EV_BYPASS, -1, 0},
                       {EV_BYPASS, -1, 0}}},
        {"five_and_minus_one", 5, -1,
         {{EV_CTX, 36, 1}, {EV_CTX, 36, 1}, {EV_CTX, 37, 1}, {EV_CTX, 37, 0}, {EV_BYPASS, -1, 1}, {EV_BYPASS, -1, 0},
          {EV_BYPASS, -1, 0}, {EV_BYPASS, -1, 1}, {EV_BYPASS, -1, 0}, {EV_BYPASS, -1, 1}}},
        // 32767 - (-32768) wraps to -1 in 16 bits, as the decoder's sum wraps back
        {"wrapped", 32767 - (-32768), 0, {{EV_CTX, 36, 1}, {EV_CTX, 36, 0}, {EV_CTX, 37, 0}, {EV_BYPASS, -1, 1}}},
    };
    syn_bench b({"m", 64, 64, 6, 3, 2, 5, 1, 1, 5, 0, 1});
    b.t->cbs.coder = recording_coder;
    for (const mvd_case& mc : cases) {
        SCOPED_TRACE(mc.name);
        bins got;
        g_rec = &got;
        syntax_write_mvd(&b.t->cbs, mc.dx, mc.dy);
        g_rec = nullptr;
        EXPECT_TRUE(same_bins(got, mc.want));
    }
    // Random differences against 7.3.8.9 with the EG1 binarisation of 9.3.3.3.
    std::mt19937 rng(7);
    for (int i = 0; i < 2000; i++) {
        // Random 16-bit values shifted right by 0 to 15 bits, spreading magnitudes from 0 up to
        // the full range.
        const int dx = int(int16_t(rng())) >> rnd(rng, 16), dy = int(int16_t(rng())) >> rnd(rng, 16);
        emitter e;
        const int d[2] = {dx, dy};
        // Both greater0 flags, then both greater1 flags, then each component's EG1 remainder and
        // sign.
        for (int k = 0; k < 2; k++) e.ctx(36, d[k] != 0);
        for (int k = 0; k < 2; k++)
            if (d[k]) e.ctx(37, std::abs(d[k]) > 1);
        for (int k = 0; k < 2; k++) {
            if (!d[k]) continue;
            if (std::abs(d[k]) > 1) e.byp_all(bin_egk(unsigned(std::abs(d[k]) - 2), 1));
            e.byp(d[k] < 0);
        }
        bins got;
        g_rec = &got;
        syntax_write_mvd(&b.t->cbs, dx, dy);
        g_rec = nullptr;
        ASSERT_TRUE(same_bins(got, e.ev)) << dx << " " << dy;
    }
}

TEST(SyntaxMergeIdx, Cases) {
    struct merge_case {
        const char* name;
        int idx, n;
        bins want;
    };
    const merge_case cases[] = {
        {"five_idx4", 4, 5, {{EV_CTX, 17, 1}, {EV_BYPASS, -1, 1}, {EV_BYPASS, -1, 1}, {EV_BYPASS, -1, 1}}},
        {"five_idx2", 2, 5, {{EV_CTX, 17, 1}, {EV_BYPASS, -1, 1}, {EV_BYPASS, -1, 0}}},
        {"five_idx0", 0, 5, {{EV_CTX, 17, 0}}},
        {"two_idx1", 1, 2, {{EV_CTX, 17, 1}}},
        {"three_idx1", 1, 3, {{EV_CTX, 17, 1}, {EV_BYPASS, -1, 0}}},
        {"one_candidate", 0, 1, {}},
    };
    syn_bench b({"m", 64, 64, 6, 3, 2, 5, 1, 1, 5, 0, 1});
    b.t->cbs.coder = recording_coder;
    for (const merge_case& mc : cases) {
        SCOPED_TRACE(mc.name);
        bins got;
        g_rec = &got;
        // The index is written against a candidate count, so one candidate yields no bins.
        syntax_write_merge_idx(&b.t->cbs, mc.idx, mc.n);
        g_rec = nullptr;
        EXPECT_TRUE(same_bins(got, mc.want));
    }
}

TEST(SyntaxPuMotion, Cases) {
    struct pu_case {
        const char* name;
        int kind, log2_ctb, log2, part, pu;
        int nb_refs[2];
        int ref[2];
        tolv_mv mv[2], mvp[2];
        int flags;  // pu_info predictor bits
        bins want;
    };
    const pu_case cases[] = {
        {"p_ref3_of4", 1, 6, 4, PART_2Nx2N, 0, {4, 1}, {3, -1}, {{5, -2}, {0, 0}}, {{0, 0}, {0, 0}}, PU_MVP_L0,
         {{EV_CTX, 23, 1}, {EV_CTX, 24, 1}, {EV_BYPASS, -1, 1},                    // ref_idx 3: 111
          {EV_CTX, 36, 1}, {EV_CTX, 36, 1}, {EV_CTX, 37, 1}, {EV_CTX, 37, 1},      // greater0, greater1
          {EV_BYPASS, -1, 1}, {EV_BYPASS, -1, 0}, {EV_BYPASS, -1, 0}, {EV_BYPASS, -1, 1}, {EV_BYPASS, -1, 0},
          {EV_BYPASS, -1, 0}, {EV_BYPASS, -1, 0}, {EV_BYPASS, -1, 1},               // 5: 1001 +, 2: 00 -
          {EV_CTX, 25, 1}}},
        {"p_ref2_of4_no_mvd", 1, 6, 4, PART_2Nx2N, 0, {4, 1}, {2, -1}, {{3, 3}, {0, 0}}, {{3, 3}, {0, 0}}, 0,
         {{EV_CTX, 23, 1}, {EV_CTX, 24, 1}, {EV_BYPASS, -1, 0}, {EV_CTX, 36, 0}, {EV_CTX, 36, 0}, {EV_CTX, 25, 0}}},
        {"b_8x8_2NxN_list1", 2, 6, 3, PART_2NxN, 1, {1, 1}, {-1, 0}, {{0, 0}, {1, 0}}, {{0, 0}, {0, 0}}, PU_MVP_L1,
         {{EV_CTX, 22, 1}, {EV_CTX, 36, 1}, {EV_CTX, 36, 0}, {EV_CTX, 37, 0}, {EV_BYPASS, -1, 0}, {EV_CTX, 25, 1}}},
        {"b_32_bi_depth1", 2, 6, 5, PART_Nx2N, 0, {2, 2}, {1, 0}, {{0, 0}, {0, -1}}, {{0, 0}, {0, 0}}, PU_MVP_L0,
         {{EV_CTX, 19, 1}, {EV_CTX, 23, 1}, {EV_CTX, 36, 0}, {EV_CTX, 36, 0}, {EV_CTX, 25, 1},
          {EV_CTX, 23, 0}, {EV_CTX, 36, 0}, {EV_CTX, 36, 1}, {EV_CTX, 37, 0}, {EV_BYPASS, -1, 1}, {EV_CTX, 25, 0}}},
        {"b_16_list1_depth2", 2, 6, 4, PART_2Nx2N, 0, {1, 3}, {-1, 1}, {{0, 0}, {0, 0}}, {{0, 0}, {0, 0}}, 0,
         {{EV_CTX, 20, 0}, {EV_CTX, 22, 1}, {EV_CTX, 23, 1}, {EV_CTX, 24, 0}, {EV_CTX, 36, 0}, {EV_CTX, 36, 0},
          {EV_CTX, 25, 0}}},
    };
    for (const pu_case& pc : cases) {
        SCOPED_TRACE(pc.name);
        syn_bench b({"m", 64, 64, pc.log2_ctb, 3, 2, 5, 1, 1, 5, 0, pc.kind});
        b.t->nb_refs[0] = int8_t(pc.nb_refs[0]), b.t->nb_refs[1] = int8_t(pc.nb_refs[1]);
        // A zeroed node carrying one PU's data at index pu. The predictors come in as a separate
        // argument.
        tolv_cb node{};
        node.log2_size = int8_t(pc.log2);
        node.part_mode = int8_t(pc.part);
        node.ref_idx[pc.pu][0] = int8_t(pc.ref[0]), node.ref_idx[pc.pu][1] = int8_t(pc.ref[1]);
        node.mv[pc.pu][0] = pc.mv[0], node.mv[pc.pu][1] = pc.mv[1];
        // The PU is marked as not merged, plus the case's predictor-selection bits.
        node.pu_info[pc.pu] = uint8_t(PU_NOT_MERGED | pc.flags);
        bins got;
        b.t->cbs.coder = recording_coder;
        g_rec = &got;
        syntax_write_pu_motion(b.t.get(), &node, pc.pu, pc.mvp);
        g_rec = nullptr;
        EXPECT_TRUE(same_bins(got, pc.want));
    }
}

TEST(SyntaxPartMode, ContextsShareInitValues) {
    // The writer swaps the contexts of part_mode ctxInc 2 and 3; that leaves the
    // stream as the standard's only while both start from the same state.
    for (int type = 1; type < 3; type++)
        EXPECT_EQ(cabac_init_values[size_t(type)][CTX_part_mode + 2], cabac_init_values[size_t(type)][CTX_part_mode + 3]);
}

// ---- Whole CTBs ----

void run_ctb(syn_bench& b, const t_ctb& ctb, pic_model& m, packer_fn pack, const bins* hand) {
    // Tree bytes and records are built again so the expected cursor ends are known; build_ctb has
    // already copied its own into the thread.
    tolv_enc_thread* t = b.t.get();
    const bool sdh = (b.md->flags & ENC_SIGN_HIDING) && (b.md->flags & ENC_RDOQ);
    build_ctb(t, ctb, m, pack, sdh);
    // the sizes the cursors must end at
    std::vector<uint8_t> tt;
    record_store rs;
    for (const t_cu& cu : ctb.cus) {
        if (cu.skip) tt.push_back(0);
        else if (!cu.intra && !cu.root_cbf) zero_tree(tt, cu.log2, b.md->tb_range[1]);
        else tt_bytes(tt, cu.tt, !cu.intra, 0), tt_records(rs, pack, cu.tt, nullptr, sdh);
    }
    // The oracle runs after build_ctb because it adds this CTB to the model that load_border has
    // just read.
    const bins want = oracle_ctb(ctb, m, b.md.get(), b.f->coded_kind);
    const bins got = record_ctb(t);
    EXPECT_TRUE(same_bins(got, want));
    if (hand) {
        EXPECT_TRUE(same_bins(got, *hand)) << "against the hand-worked bins";
    }
    EXPECT_TRUE(cursors_at_end(t, tt.size(), rs));
    // The writer must set the skip mark exactly on the CUs described as skipped.
    for (const t_cu& cu : ctb.cus) EXPECT_EQ((t->cb[cu.node].flags & CB_SKIP) != 0, cu.skip != 0);
}

// A leaf node with the given luma and chroma cbfs and no levels; callers add levels and kids where
// needed.
t_tt leaf(int x, int y, int log2, int depth, int blk, int y_cbf, int cb = 0, int cr = 0) {
    t_tt n;
    n.x = x, n.y = y, n.log2 = log2, n.depth = depth, n.blk = blk, n.cbf_y = y_cbf, n.cbf_cb = cb, n.cbf_cr = cr;
    return n;
}

TEST(SyntaxCtb, HandWorkedIntraNxN) {
    // CTB 16 at (16, 0) of an I picture; the CTB to the left is one intra 16x16
    // CU of mode 10. Four 8x8 CUs: NxN (modes 10, 10, 0, 34: two hits, two
    // misses), 2Nx2N mode 26 with chroma planar and one luma level, two DC CUs.
    syn_bench b({"hand", 48, 16, 4, 3, 2, 4, 0, 0, 5, 0, 0});
    pic_model m;
    m.reset(48, 16);
    // The CTB to the left: one coded intra 16x16 CU of mode 10.
    m.each(0, 0, 16, [&](size_t i) { m.coded[i] = 1, m.log2[i] = 4, m.intra[i] = 1, m.mode[i] = 10; });
    t_ctb ctb;
    ctb.px = 16, ctb.py = 0;
    // The root (node 0) splits into the four 8x8 CUs at nodes 1 to 4.
    ctb.split_nodes = {0};
    t_cu c0;
    c0.x = 16, c0.y = 0, c0.log2 = 3, c0.node = 1, c0.intra = 1, c0.nxn = 1;
    c0.mode[0] = 10, c0.mode[1] = 10, c0.mode[2] = 0, c0.mode[3] = 34;
    c0.icpm = 4;
    c0.tt = leaf(16, 0, 3, 0, 0, 0);
    // The depth-0 split of an NxN CU is forced, giving four 4x4 leaves.
    c0.tt.split = 1;
    for (int k = 0; k < 4; k++) c0.tt.kids.push_back(leaf(16 + 4 * (k & 1), 4 * (k >> 1), 2, 1, k, 0));
    t_cu c1;
    c1.x = 24, c1.y = 0, c1.log2 = 3, c1.node = 2, c1.intra = 1;
    c1.mode[0] = c1.mode[1] = c1.mode[2] = c1.mode[3] = 26;
    c1.icpm = 0;
    c1.tt = leaf(24, 0, 3, 0, 0, 1);
    c1.tt.y_lv.assign(64, 0);
    c1.tt.y_lv[0] = 1;
    // Mode 26 lies in 22 to 30, so the 8x8 luma block uses the horizontal scan (1).
    c1.tt.scan_y = 1;
    t_cu c2;
    c2.x = 16, c2.y = 8, c2.log2 = 3, c2.node = 3, c2.intra = 1;
    c2.mode[0] = c2.mode[1] = c2.mode[2] = c2.mode[3] = 1;
    c2.icpm = 4;
    c2.tt = leaf(16, 8, 3, 0, 0, 0);
    t_cu c3 = c2;
    c3.x = 24, c3.node = 4;
    c3.tt = leaf(24, 8, 3, 0, 0, 0);
    ctb.cus = {c0, c1, c2, c3};
    const bins hand = {
        {EV_CTX, 2, 1},                                                              // split_cu_flag
        {EV_CTX, 10, 0},                                                             // part_mode NxN
        {EV_CTX, 14, 1}, {EV_CTX, 14, 1}, {EV_CTX, 14, 0}, {EV_CTX, 14, 0},          // prev_intra_luma_pred_flag
        {EV_BYPASS, -1, 0}, {EV_BYPASS, -1, 0},                                      // mpm_idx 0, 0
        {EV_BYPASS, -1, 0}, {EV_BYPASS, -1, 0}, {EV_BYPASS, -1, 0}, {EV_BYPASS, -1, 0}, {EV_BYPASS, -1, 0},  // rem 0
        {EV_BYPASS, -1, 1}, {EV_BYPASS, -1, 1}, {EV_BYPASS, -1, 1}, {EV_BYPASS, -1, 1}, {EV_BYPASS, -1, 1},  // rem 31
        {EV_CTX, 15, 0},                                                             // chroma: derived
        {EV_CTX, 32, 0}, {EV_CTX, 32, 0},                                            // cbf_cb, cbf_cr
        {EV_CTX, 30, 0}, {EV_CTX, 30, 0}, {EV_CTX, 30, 0}, {EV_CTX, 30, 0},          // four cbf_luma
        {EV_CTX, 10, 1},                                                             // CU 1: 2Nx2N
        {EV_CTX, 14, 0},                                                             // 26 is no MPM of {10, 1, 0}
        {EV_BYPASS, -1, 1}, {EV_BYPASS, -1, 0}, {EV_BYPASS, -1, 1}, {EV_BYPASS, -1, 1}, {EV_BYPASS, -1, 1},  // rem 23
        {EV_CTX, 15, 1}, {EV_BYPASS, -1, 0}, {EV_BYPASS, -1, 0},                     // chroma planar
        {EV_CTX, 32, 0}, {EV_CTX, 32, 0}, {EV_CTX, 31, 1},                           // cbfs
        {EV_CTX, 45, 0}, {EV_CTX, 63, 0}, {EV_CTX, 125, 0}, {EV_BYPASS, -1, 0},      // the level 1 at DC
        {EV_CTX, 10, 1}, {EV_CTX, 14, 1}, {EV_BYPASS, -1, 1}, {EV_BYPASS, -1, 1},    // CU 2: DC = mpm_idx 2
        {EV_CTX, 15, 0}, {EV_CTX, 32, 0}, {EV_CTX, 32, 0}, {EV_CTX, 31, 0},
        {EV_CTX, 10, 1}, {EV_CTX, 14, 1}, {EV_BYPASS, -1, 0},                        // CU 3: DC = mpm_idx 0
        {EV_CTX, 15, 0}, {EV_CTX, 32, 0}, {EV_CTX, 32, 0}, {EV_CTX, 31, 0},
    };
    run_ctb(b, ctb, m, pack_levels, &hand);
}

TEST(SyntaxCtb, HandWorkedPSlice) {
    // CTB 16 at (0, 0) of a P picture, five merge candidates: two skipped CUs
    // (merge 4, merge 0), a 2NxN CU with residual in its first 4x4 luma block
    // (implicit transform split), an intra CU whose neighbours are inter.
    syn_bench b({"hand", 16, 16, 4, 3, 2, 4, 1, 0, 5, 0, 1});
    pic_model m;
    m.reset(16, 16);
    t_ctb ctb;
    ctb.split_nodes = {0};
    t_cu c0;
    c0.x = 0, c0.y = 0, c0.log2 = 3, c0.node = 1, c0.skip = 1, c0.root_cbf = 0, c0.merge[0] = 4;
    t_cu c1 = c0;
    c1.x = 8, c1.node = 2, c1.merge[0] = 0;
    t_cu c2;
    c2.x = 0, c2.y = 8, c2.log2 = 3, c2.node = 3, c2.part = PART_2NxN, c2.merge[0] = 2, c2.merge[1] = 1;
    c2.tt = leaf(0, 8, 3, 0, 0, 1);
    c2.tt.split = 1;
    // Only the first 4x4 leaf has luma residual; the root's cbf_y of 1 is the OR.
    for (int k = 0; k < 4; k++) c2.tt.kids.push_back(leaf(4 * (k & 1), 8 + 4 * (k >> 1), 2, 1, k, k == 0));
    c2.tt.kids[0].y_lv.assign(16, 0);
    // Raster index 1 is x 1, y 0.
    c2.tt.kids[0].y_lv[1] = -2;
    t_cu c3;
    c3.x = 8, c3.y = 8, c3.log2 = 3, c3.node = 4, c3.intra = 1;
    c3.mode[0] = c3.mode[1] = c3.mode[2] = c3.mode[3] = 26;
    c3.icpm = 4;
    c3.tt = leaf(8, 8, 3, 0, 0, 0);
    ctb.cus = {c0, c1, c2, c3};
    const bins hand = {
        {EV_CTX, 2, 1},                                                              // split_cu_flag
        {EV_CTX, 6, 1}, {EV_CTX, 17, 1}, {EV_BYPASS, -1, 1}, {EV_BYPASS, -1, 1}, {EV_BYPASS, -1, 1},  // skip, 4
        {EV_CTX, 7, 1}, {EV_CTX, 17, 0},                                             // skip (left skipped), 0
        {EV_CTX, 7, 0}, {EV_CTX, 9, 0},                                              // not skipped, inter
        {EV_CTX, 10, 0}, {EV_CTX, 11, 1},                                            // 2NxN at 8x8
        {EV_CTX, 16, 1}, {EV_CTX, 17, 1}, {EV_BYPASS, -1, 1}, {EV_BYPASS, -1, 0},    // merge 2
        {EV_CTX, 16, 1}, {EV_CTX, 17, 1}, {EV_BYPASS, -1, 0},                        // merge 1
        {EV_CTX, 29, 1},                                                             // rqt_root_cbf
        {EV_CTX, 32, 0}, {EV_CTX, 32, 0},                                            // inferred split; cbf_cb, cbf_cr
        {EV_CTX, 30, 1},                                                             // cbf_luma of block 0
        {EV_CTX, 42, 1}, {EV_CTX, 43, 0}, {EV_CTX, 60, 0},                           // last (1, 0)
        {EV_CTX, 84, 0}, {EV_CTX, 82, 0},                                            // sig at (0, 1), (0, 0)
        {EV_CTX, 125, 1}, {EV_CTX, 148, 0}, {EV_BYPASS, -1, 1},                      // |2|, negative
        {EV_CTX, 30, 0}, {EV_CTX, 30, 0}, {EV_CTX, 30, 0},
        {EV_CTX, 7, 0}, {EV_CTX, 9, 1}, {EV_CTX, 10, 1},                             // intra 2Nx2N
        {EV_CTX, 14, 1}, {EV_BYPASS, -1, 1}, {EV_BYPASS, -1, 1},                     // 26 = mpm_idx 2 of {0, 1, 26}
        {EV_CTX, 15, 0}, {EV_CTX, 28, 0}, {EV_CTX, 32, 0}, {EV_CTX, 32, 0}, {EV_CTX, 31, 0},
    };
    run_ctb(b, ctb, m, pack_levels, &hand);
}

// Picture sizes are not multiples of the CTB size, so the right and bottom CTBs cross the picture
// edge.
const syn_cfg ctb_cfgs[] = {
    {"i_ctb16", 48, 40, 4, 3, 2, 4, 1, 1, 5, 0, 0},
    {"i_ctb32_depth2_sdh", 72, 56, 5, 3, 2, 5, 2, 1, 5, ENC_SIGN_HIDING | ENC_RDOQ, 0},
    {"i_ctb64", 136, 72, 6, 3, 2, 5, 3, 1, 5, 0, 0},
    {"i_ctb64_tb3to4", 128, 64, 6, 3, 3, 4, 1, 1, 5, 0, 0},
    {"p_ctb32_amp_depth0", 72, 48, 5, 3, 2, 5, 1, 0, 5, ENC_AMP, 1},
    {"p_ctb64_min16_merge1", 144, 80, 6, 4, 2, 5, 1, 1, 1, 0, 1},
    {"b_ctb16_amp_sdh", 40, 24, 4, 3, 2, 4, 1, 1, 3, ENC_AMP | ENC_SIGN_HIDING | ENC_RDOQ, 2},
    {"p_ctb64_tbmax3", 128, 72, 6, 3, 2, 3, 1, 2, 2, ENC_AMP, 1},
    {"b_ctb32_min16_amp", 96, 64, 5, 4, 2, 4, 2, 2, 4, ENC_AMP, 2},
};

class SyntaxRandomCtbs : public ::testing::TestWithParam<syn_cfg> {};

TEST_P(SyntaxRandomCtbs, MatchStandard) {
    const syn_cfg& c = GetParam();
    syn_bench b(c);
    // The seed comes from the configuration name, so each configuration replays the same pictures
    // in a given library build.
    std::mt19937 rng(uint32_t(std::hash<std::string>()(c.name)));
    pic_model m;
    const int ctb = 1 << c.log2_ctb;
    // Six pictures per configuration; the model restarts with each one.
    for (int pic = 0; pic < 6 && !HasFailure(); pic++) {
        m.reset(c.w, c.h);
        gen_ctx g{&rng, b.md.get(), c.kind};
        // The split chance rises from 30 to 80 percent over the six pictures.
        g.p_split = 30 + 10 * pic;
        for (int py = 0; py < c.h && !HasFailure(); py += ctb)
            for (int px = 0; px < c.w && !HasFailure(); px += ctb) {
                SCOPED_TRACE("picture " + std::to_string(pic) + " CTB " + std::to_string(px) + "," + std::to_string(py));
                // Even pictures use the test's packer, odd ones the reconstruction's recorder.
                run_ctb(b, gen_ctb(g, px, py), m, (pic & 1) ? pack_levels_rec : pack_levels, nullptr);
            }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, SyntaxRandomCtbs, ::testing::ValuesIn(ctb_cfgs),
                         [](const ::testing::TestParamInfo<syn_cfg>& i) { return std::string(i.param.name); });

// ---- Random pictures through the engine and two decoders ----

struct e2e_state {
    std::mt19937 rng{99};
    pic_model m;
    int p_split = 50;
};
// The stream bench calls the writer through a fixed signature, so the state is reached through
// this global.
e2e_state* g_e2e = nullptr;

// The CTU writer of the stream bench: a random CTB, checked against the
// transcription, then coded for real.
void e2e_writer(tolv_enc_thread* t) {
    e2e_state& s = *g_e2e;
    const tolv_main_data* md = t->md;
    // CTB 0 starts a new picture, so the model is cleared.
    if (t->ctb_addr == 0) s.m.reset(md->coded_width, md->coded_height);
    gen_ctx g{&s.rng, md, t->frame->coded_kind};
    g.p_split = s.p_split;
    const t_ctb ctb = gen_ctb(g, t->ctb_px, t->ctb_py);
    build_ctb(t, ctb, s.m, pack_levels_rec, (md->flags & ENC_SIGN_HIDING) && (md->flags & ENC_RDOQ));
    const bins want = oracle_ctb(ctb, s.m, md, t->frame->coded_kind);
    // Each CTB is first compared with the transcription through the recording coder, then coded
    // with the real coder.
    EXPECT_TRUE(same_bins(record_ctb(t), want)) << "CTB " << t->ctb_addr;
    syntax_write_ctb(t);
}

struct e2e_case {
    const char* name;
    bs_test::stream_cfg cfg;
    int p_split;
};

std::vector<e2e_case> e2e_cases() {
    std::vector<e2e_case> v;
    bs_test::stream_cfg c;
    // 88x56 with 32-sample CTBs, AMP, sign hiding and RDOQ.
    c.width = 88, c.height = 56, c.log2_min_cb = 3, c.log2_ctb = 5, c.tb_min = 2, c.tb_max = 5;
    c.tb_depth_intra = 1, c.tb_depth_inter = 1, c.nb_merge = 3, c.ref = 2;
    c.flags |= ENC_AMP | ENC_SIGN_HIDING | ENC_RDOQ;
    v.push_back({"ctb32_amp_sdh", c, 45});
    c.width = 136, c.height = 72, c.log2_ctb = 6, c.tb_depth_intra = 2, c.tb_depth_inter = 0, c.nb_merge = 5;
    // Adds wavefront coding and drops sign hiding while keeping RDOQ and AMP.
    c.flags = (c.flags | ENC_WPP) & ~uint32_t(ENC_SIGN_HIDING);
    v.push_back({"ctb64_wpp_depth0", c, 55});
    // Starts the next case from a default configuration.
    c = bs_test::stream_cfg{};
    c.width = 40, c.height = 24, c.log2_min_cb = 3, c.log2_ctb = 4, c.tb_min = 2, c.tb_max = 4;
    c.tb_depth_intra = 1, c.tb_depth_inter = 2, c.nb_merge = 1, c.ref = 2;
    v.push_back({"ctb16_merge1", c, 40});
    // CUs and transforms from 8 and 16, so NxN never occurs and 4x4 blocks are absent.
    c.width = 64, c.height = 64, c.log2_min_cb = 4, c.log2_ctb = 6, c.tb_min = 3, c.tb_max = 4;
    c.tb_depth_intra = 1, c.tb_depth_inter = 1, c.nb_merge = 2;
    c.flags |= ENC_AMP;
    v.push_back({"ctb64_min16_tb3to4", c, 50});
    return v;
}

class SyntaxStream : public ::testing::TestWithParam<e2e_case> {};

TEST_P(SyntaxStream, DecodersReadRandomPictures) {
    const e2e_case& ec = GetParam();
    const bool ffmpeg = bs_test::have_tool("ffmpeg"), de265 = bs_test::have_tool("libde265-dec265");
    if (!ffmpeg && !de265) GTEST_SKIP() << "no HEVC decoder installed";
    e2e_state state;
    state.p_split = ec.p_split;
    g_e2e = &state;
    bs_test::bench b(ec.cfg);
    // Random levels need far more room per CTB than an encoder's estimate.
    b.md->ctb_bytes = 65536;
    // 64 extra bytes let the area start at a 64-byte boundary inside the store.
    b.area_store.assign(size_t(b.md->nb_ctbs) * size_t(b.md->ctb_bytes) + 64, 0);
    b.area = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(b.area_store.data()) + 63) & ~uintptr_t(63));
    b.t->bs_area = b.area;
    const bs_test::frame_plan plan[] = {
        {0, 0, FRAME_KEY | FRAME_IDR | FRAME_REF, {}, 0, 0, 0, 30},
        {1, 1, FRAME_REF, {0}, 1, 0, 0, 30},
        {2, 2, FRAME_REF, {0, 1}, 2, 2, 0, 30},
        {3, 1, FRAME_REF, {1, 2}, 2, 0, 0, 30},
    };
    // Room for every CTB's area plus 20000 bytes for everything else in one frame.
    std::vector<uint8_t> stream, buf(size_t(b.md->nb_ctbs) * size_t(b.md->ctb_bytes) + 20000);
    for (const bs_test::frame_plan& p : plan) {
        tolv_frame* f = b.make_frame(p);
        tolv_bs_out out{};
        // Prefix size 4, with the parameter sets written for every frame.
        out.buf = buf.data(), out.format = 0, out.prefix_size = 4;
        out.emit_vps = out.emit_sps = out.emit_pps = 1;
        tolv_enc_req req{};
        req.outs = &out, req.nb_outs = 1;
        // Codes all CTBs through e2e_writer, then writes the frame's NAL units from the area.
        b.code_ctbs(f, e2e_writer);
        b.md->cur_req = &req;
        bs_write_frame_nals(b.md.get(), f, b.area);
        b.md->cur_req = nullptr;
        b.last_coded[0] = f;
        stream.insert(stream.end(), buf.begin(), buf.begin() + out.len);
        if (HasFailure()) break;
    }
    g_e2e = nullptr;
    ASSERT_FALSE(HasFailure());

    const std::string dir = bs_test::temp_dir();
    bs_test::write_file(dir + "/s.hevc", stream);
    // One 4:2:0 frame of 8-bit samples: width*height*3/2 bytes, e.g. 88*56*1.5 = 7392.
    const size_t frame_bytes = size_t(ec.cfg.width) * size_t(ec.cfg.height) * 3 / 2;
    std::vector<std::vector<uint8_t>> outputs;
    std::string log;
    if (ffmpeg) {
        const int rc = bs_test::run("ffmpeg -nostdin -v error -i " + dir +
                                        "/s.hevc -fps_mode passthrough -f rawvideo -pix_fmt yuv420p -y " + dir +
                                        "/ff.yuv", &log);
        EXPECT_EQ(rc, 0) << log;
        EXPECT_EQ(log, "") << "ffmpeg reports problems";
        outputs.push_back(bs_test::read_file(dir + "/ff.yuv"));
    }
    if (de265) {
        const int rc = bs_test::run("libde265-dec265 -q -o " + dir + "/de.yuv " + dir + "/s.hevc", &log);
        EXPECT_EQ(rc, 0) << log;
        // Its closing summary aside, it prints only warnings (a desynchronised
        // stream shows as "CTB outside of image area").
        std::string warnings;
        std::istringstream lines(log);
        for (std::string l; std::getline(lines, l);)
            if (!l.empty() && l.find("Frames decoded") == std::string::npos) warnings += l + "\n";
        EXPECT_EQ(warnings, "") << "libde265 reports problems";
        outputs.push_back(bs_test::read_file(dir + "/de.yuv"));
    }
    // Each decoder must output every planned frame.
    for (const std::vector<uint8_t>& o : outputs) EXPECT_EQ(o.size(), frame_bytes * std::size(plan));
    // With both decoders present, their outputs must be identical.
    if (outputs.size() == 2) {
        EXPECT_TRUE(outputs[0] == outputs[1]) << "the decoders disagree";
    }
    // The directory is removed only on success; otherwise the stream stays for inspection.
    if (!HasFailure()) bs_test::run("rm -rf " + dir, &log);
    else ADD_FAILURE() << "stream kept in " << dir;
}

INSTANTIATE_TEST_SUITE_P(Cases, SyntaxStream, ::testing::ValuesIn(e2e_cases()),
                         [](const ::testing::TestParamInfo<e2e_case>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace TOLV_NS

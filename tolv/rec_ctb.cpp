// Reconstruction of a CTB's decided trees: intra and inter prediction of every
// coding block, the coded residual of every transform block, the rewritten
// tree bytes and the records that the CTU syntax writer reads back.
#include "bitdepth.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "analyze_cost.h"
#include "check.h"
#include "enc.h"
#include "enc_geom.h"
#include "inter.h"
#include "intra.h"
#include "pixel.h"
#include "rec.h"
#include "thread.h"

namespace TOLV_NS {

// ---- Coefficient scans ----

namespace {

// Forward scan of an s x s grid as raster indices: H.265 6.5.3 (up-right
// diagonal), 6.5.4 (horizontal), 6.5.5 (vertical).
constexpr void forward_scan(int* pos, int s, int scan_idx) {
    int i = 0;
    if (scan_idx == 0) {
        int x = 0, y = 0;
        while (i < s * s) {
            while (y >= 0) {
                if (x < s && y < s) pos[i++] = y * s + x;
                y--;
                x++;
            }
            y = x;
            x = 0;
        }
    } else if (scan_idx == 1) {
        for (int y = 0; y < s; y++)
            for (int x = 0; x < s; x++) pos[i++] = y * s + x;
    } else {
        for (int x = 0; x < s; x++)
            for (int y = 0; y < s; y++) pos[i++] = y * s + x;
    }
}

// Sides of the scanned grids and their starts in coeff_scan_table.
constexpr int scan_sides[4] = {8, 4, 2, 1};
constexpr int scan_starts[4] = {0, 192, 240, 252};

constexpr std::array<uint8_t, 512> build_scan_table() {
    std::array<uint8_t, 512> t{};
    for (int g = 0; g < 4; g++) {
        const int s = scan_sides[g];
        for (int scan_idx = 0; scan_idx < 3; scan_idx++) {
            int pos[64] = {};
            forward_scan(pos, s, scan_idx);
            const int base = scan_starts[g] + scan_idx * s * s;
            for (int j = 0; j < s * s; j++) {
                const int r = pos[s * s - 1 - j];
                t[base + j] = uint8_t(r);
                t[256 + base + j] = uint8_t((r / s) * 4 * s + r % s);
            }
        }
    }
    return t;
}

}  // namespace

const std::array<uint8_t, 512> coeff_scan_table = build_scan_table();
const uint8_t scan_offset_table[12] = {252, 253, 254, 240, 244, 248, 192, 208, 224, 0, 64, 128};

// ---- Records ----

namespace {

// Sub-blocks whose right neighbour exists, by raster position, per log2 size - 2.
constexpr uint64_t not_last_column[4] = {0, 0x5, 0x7777, 0x7F7F7F7F7F7F7F7F};

// The inverse of the first half of coeff_scan_table: at a scan's start plus a
// raster index, that index's position in the reverse scan (at
// COEFF_SCAN_SUBBLOCK + 16 x scan_idx the positions inside a sub-block).
constexpr std::array<uint8_t, 256> build_scan_positions() {
    const std::array<uint8_t, 512> t = build_scan_table();
    std::array<uint8_t, 256> inv{};
    for (int g = 0; g < 4; g++) {
        const int s = scan_sides[g];
        for (int scan_idx = 0; scan_idx < 3; scan_idx++) {
            const int base = scan_starts[g] + scan_idx * s * s;
            for (int j = 0; j < s * s; j++) inv[base + t[base + j]] = uint8_t(j);
        }
    }
    return inv;
}
constexpr std::array<uint8_t, 256> scan_position = build_scan_positions();

// Bit k set for each non-zero value k of four 16-bit values.
inline unsigned nonzero4(const int16_t* p) {
    uint64_t v;
    memcpy(&v, p, 8);
    constexpr uint64_t low = 0x7FFF7FFF7FFF7FFFull;
    // the top bit of each lane: set when the lane's low 15 bits or its sign bit are
    const uint64_t t = (((v & low) + low) | v) >> 15 & 0x0001000100010001ull;
    return unsigned((t | t >> 15 | t >> 30 | t >> 45) & 0xF);
}

// Sub-blocks of an N x N block that hold a non-zero level, by raster index:
// the four rows of a sub-block are 64-bit words or-ed together.
template <int N>
uint64_t coded_subblocks(const int16_t* levels) {
    constexpr int n = N / 4;
    uint64_t raster = 0;
    for (int sy = 0; sy < n; sy++) {
        const int16_t* row = levels + 4 * sy * N;
        for (int sx = 0; sx < n; sx++) {
            uint64_t w[4];
            for (int r = 0; r < 4; r++) memcpy(&w[r], row + r * N + 4 * sx, 8);
            raster |= uint64_t((w[0] | w[1] | w[2] | w[3]) != 0) << (sy * n + sx);
        }
    }
    return raster;
}

}  // namespace

uint64_t rec_pack_subblock(uint16_t* lv, const int16_t* blk, int stride, int scan_idx) {
    const uint8_t* in_sb = coeff_scan_table.data() + COEFF_SCAN_SUBBLOCK + 16 * scan_idx;
    const uint8_t* scan_pos = scan_position.data() + COEFF_SCAN_SUBBLOCK + 16 * scan_idx;
    // the non-zero levels in raster order, then in scan order: only those are visited
    unsigned raster = 0;
    for (int y = 0; y < 4; y++) raster |= nonzero4(blk + y * stride) << 4 * y;
    unsigned sig = 0;
    for (; raster; raster &= raster - 1) sig |= 1u << scan_pos[__builtin_ctz(raster)];
    for (int p = 0; p < 16; p++) lv[p] = 0;
    unsigned signs = 0, escape = 0, gt1 = 0, gt2 = 0;
    int t = 0;
    bool first_gt1 = true;
    for (unsigned left = sig; left; left &= left - 1) {
        const int p = __builtin_ctz(left);
        const int r = in_sb[p];
        const int c = blk[(r >> 2) * stride + (r & 3)];
        const unsigned a = unsigned(c < 0 ? -c : c);  // up to 32768
        signs = signs << 1 | unsigned(c < 0);
        // H.265 7.3.8.11: the base level before coeff_abs_level_remaining
        unsigned base = 1;
        if (t < 8) {
            base = 2;
            if (a > 1) {
                gt1 |= 1u << t;
                if (first_gt1) {
                    first_gt1 = false;
                    gt2 = a > 2;
                    base = 3;
                }
            }
        }
        if (a >= base) escape |= 1u << p;
        lv[p] = uint16_t(a);
        t++;
    }
    return uint64_t(sig) | uint64_t(signs) << 16 | uint64_t(escape) << 32 | uint64_t(gt1) << 48 |
           uint64_t(unsigned(t) | gt2 << 5) << 56;
}

namespace {

// The coded-sub-block masks of the record at tb_cur for N x N levels, the
// sub-block records and the level arrays; the cursors then advance past them.
template <int N>
void record_subblocks(tolv_tt_cursors* cursors, const int16_t* levels, int scan_idx) {
    static_assert(sizeof(tolv_subblock_record) == 8, "a packed sub-block record is one word");
    constexpr int n = N / 4, u = N == 4 ? 0 : N == 8 ? 1 : N == 16 ? 2 : 3;
    tolv_tb_record* tb = cursors->tb_cur;
    const uint64_t raster = coded_subblocks<N>(levels);
    const int offset = scan_offset_table[3 * u + scan_idx];
    // only the coded sub-blocks are moved to their scan positions
    uint64_t coded = raster;
    if constexpr (n > 1) {
        const uint8_t* pos = scan_position.data() + offset;
        coded = 0;
        for (uint64_t m = raster; m; m &= m - 1) coded |= uint64_t(1) << pos[__builtin_ctzll(m)];
    }
    tb->coded_mask = coded;
    tb->right_coded = (raster >> 1) & not_last_column[u];
    tb->below_coded = raster >> n;

    const uint8_t* origin = coeff_scan_table.data() + 256 + offset;
    tolv_subblock_record* sb = cursors->sb_cur;
    uint16_t* lv = cursors->level_cur;
    // the portable packer where the tables are not filled yet (callers that
    // record blocks before any kernel initialisation)
    const tolv_pack_subblock_fn pack = kt.pack_subblock ? kt.pack_subblock : rec_pack_subblock;
    for (uint64_t mask = coded; mask; mask &= mask - 1) {
        const int i = __builtin_ctzll(mask);
        const uint64_t packed = pack(lv, levels + 4 * origin[i], N, scan_idx);
        memcpy(sb, &packed, sizeof packed);
        sb++;
        // a level array is kept only for a sub-block with an escaped level
        if (packed >> 32 & 0xFFFF) lv += 16;
    }
    // The writer codes the DC sub-block's significance flags even when it holds none.
    if (!(coded >> (n * n - 1) & 1)) *sb++ = tolv_subblock_record{};
    cursors->sb_cur = sb;
    cursors->level_cur = lv;
    cursors->tb_cur = tb + 1;
}

}  // namespace

void rec_record_tb(tolv_tt_cursors* cursors, const int16_t* levels, int log2_size, int scan_idx,
                   int clear_sign_hidden) {
    TOLV_ASSERT(log2_size >= 2 && log2_size <= 5 && scan_idx >= 0 && scan_idx <= 2);
    tolv_tb_record* tb = cursors->tb_cur;
    tb->log2_size = uint8_t(log2_size);
    tb->scan_idx = uint8_t(scan_idx);
    if (clear_sign_hidden) tb->sign_hidden = 0;
    switch (log2_size) {
    case 2: record_subblocks<4>(cursors, levels, scan_idx); break;
    case 3: record_subblocks<8>(cursors, levels, scan_idx); break;
    case 4: record_subblocks<16>(cursors, levels, scan_idx); break;
    default: record_subblocks<32>(cursors, levels, scan_idx); break;
    }
}

void rec_reset_tt_cursors(tolv_enc_thread* thread) {
    tolv_tt_cursors* c = &thread->cursors;
    c->tt_cur = thread->tt_buf;
    c->tb_cur = thread->tb_buf;
    c->sb_cur = thread->sb_buf;
    c->level_cur = thread->level_buf[0];
}

// ---- Transform blocks ----

namespace {

// RDOQ quantises the final reconstruction and, so that the decisions see what
// gets coded, the analysis's trials too.
bool rdoq_on(const tolv_enc_thread* thread) { return (thread->md->flags & ENC_RDOQ) != 0; }

// Codes a block through rec_tb and, with RDOQ, charges its records to the
// context states so that the estimates of the later blocks of the CTB see
// them adapted; the cursors step back over the block for that and forward again.
int rec_tb_charged(tolv_enc_thread* thread, const pixel* pred, int pred_stride, int comp,
                   int log2_size, int use_dst, int scan_idx, int no_residual, int x, int y,
                   int tt_depth, int intra, bool charge) {
    const tolv_tt_cursors before = thread->cursors;
    const int cbf = rec_tb(thread, pred, pred_stride, comp, log2_size, use_dst, scan_idx,
                           no_residual, x, y, tt_depth, intra);
    if (charge && rdoq_on(thread)) {
        const tolv_tt_cursors after = thread->cursors;
        thread->cursors = before;
        rec_update_tb_rate(thread, cbf, comp, tt_depth);
        thread->cursors = after;
    }
    return cbf;
}

}  // namespace

void rec_update_tb_rate(tolv_enc_thread* thread, int cbf, int comp, int tt_depth) {
    tolv_cabac_bs* cbs = &thread->cbs;
    // cbf_cb and cbf_cr have four contexts, ctxInc = trafoDepth 0..3 (H.265 9.3.4.2)
    TOLV_ASSERT(tt_depth >= 0 && (comp ? tt_depth <= 3 : tt_depth <= 4));
    analyze_cost_bin(cbs, comp ? CTX_cbf_chroma + tt_depth : CTX_cbf_luma + (tt_depth == 0), cbf);
    if (!cbf) return;
    // the estimate starts its count afresh; the accumulator keeps the sum
    const uint64_t before = cbs->bits;
    estimate_residual_bits(cbs, &thread->cursors, comp);
    cbs->bits += before;
}

void rec_prepare_params(tolv_enc_thread* thread) {
    const tolv_main_data* md = thread->md;
    // most CTBs find them prepared: the values hold for a frame
    const tolv_rec_key key = {md,
                              thread->frame,
                              thread->lambda,
                              thread->chroma_lambda,
                              md->flags,
                              thread->stride,
                              thread->qp,
                              thread->chroma_qp,
                              thread->frame->coded_kind};
    if (thread->rec_base[0][0].thr == thread && thread->rec_key == key) return;
    thread->rec_key = key;
    for (int c = 0; c < 2; c++)
        for (int log2_size = 2; log2_size <= 5; log2_size++) {
            tolv_rec_params* rp = &thread->rec_base[c][log2_size - 2];
            rp->thr = thread;
            rp->src = nullptr;
            rp->src_stride = thread->stride;
            rp->pred = nullptr;
            rp->pred_stride = thread->stride;
            rp->rec = nullptr;
            rp->rec_stride = thread->stride;
            rp->tt_cursors = &thread->cursors;
            rp->contexts = thread->cbs.contexts;
            rp->rdoq_err_scale = 0;
            rp->lambda = c ? thread->chroma_lambda : thread->lambda;
            rp->comp = uint8_t(c);
            rp->log2_size = uint8_t(log2_size);
            rp->tt_depth = 0;
            rp->use_dst = rp->scan_idx = rp->no_residual = 0;
            rp->sign_hiding = (md->flags & ENC_SIGN_HIDING) != 0;
            rp->rdoq = rdoq_on(thread);
            rp->bit_depth = uint8_t(md->bit_depth[c]);
            // Qp' of H.265 8.6.1: the slice's QP plus QpBdOffset of the component
            rp->qp = uint8_t((c ? thread->chroma_qp : thread->qp) + 6 * (rp->bit_depth - 8));
            rp->intra_frame = thread->frame->coded_kind == 0;
            rp->cbf_explicit = 0;
            rec_set_quant(rp);
        }
}

int rec_tb(tolv_enc_thread* thread, const pixel* pred, int pred_stride, int comp, int log2_size,
           int use_dst, int scan_idx, int no_residual, int x, int y, int tt_depth, int intra) {
    const tolv_frame* f = thread->frame;
    const int c = comp != 0;
    const int off = enc_ctb_plane_offset(thread, c, x, y);
    tolv_rec_params rp;
    rec_init_params(&rp, thread, comp, log2_size, tt_depth);
    rp.src = f->src_planes[comp] + off;
    rp.pred = pred;
    rp.pred_stride = pred_stride;
    rp.rec = (c ? f->rec_chroma[comp - 1] : f->rec_planes[0]) + off;
    rp.use_dst = uint8_t(use_dst);
    rp.scan_idx = uint8_t(scan_idx);
    rp.no_residual = uint8_t(no_residual);
    rp.cbf_explicit = uint8_t(intra != 0);
    return rec_code_tb(&rp);
}

int rec_intra_tb(tolv_enc_thread* thread, int comp, int log2_size, int mode, int no_residual,
                 int x, int y, int tt_depth) {
    alignas(64) pixel pred[32 * 32];
    intra_predict_block(thread, pred, comp, log2_size, mode, x, y);
    int use_dst, scan_idx;
    intra_tb_scan_flags(&use_dst, &scan_idx, comp, log2_size, mode);
    // chroma blocks of intra CBs are not charged
    return rec_tb_charged(thread, pred, 1 << log2_size, comp, log2_size, use_dst, scan_idx,
                          no_residual, x, y, tt_depth, 1, comp == 0);
}

int rec_inter_tb(tolv_enc_thread* thread, const pixel* pred, int pred_stride, int comp,
                 int log2_size, int use_dst, int scan_idx, int no_residual, int x, int y,
                 int tt_depth) {
    return rec_tb_charged(thread, pred, pred_stride, comp, log2_size, use_dst, scan_idx,
                          no_residual, x, y, tt_depth, 0, true);
}

// ---- Transform trees ----

int rec_intra_tt(tolv_enc_thread* thread, const tolv_cb* node, int nxn, int mode_idx,
                 int log2_size, int x, int y) {
    uint8_t* byte = thread->cursors.tt_cur++;
    const int in = *byte, split = in & TT_SPLIT;
    const int b = log2_size, cb_log2 = node->log2_size;
    int flags = 0;
    if (split) {
        TOLV_ASSERT(b > 2);
        const int h = 1 << (b - 1);
        for (int i = 0; i < 4; i++)
            flags |= rec_intra_tt(thread, node, nxn, nxn && b == cb_log2 ? i : mode_idx, b - 1,
                                  x + (i & 1) * h, y + (i >> 1) * h);
        if (b != 3) {
            *byte = uint8_t(TT_SPLIT | flags);
            return flags;
        }
    } else {
        // a leaf of a partitioned CB lies inside one partition
        TOLV_ASSERT(b <= 5 && !(nxn && b == cb_log2));
        flags = rec_intra_tb(thread, 0, b, node->luma_mode[mode_idx], !(in & TT_CBF_Y), x, y,
                             cb_log2 - b);
        if (b == 2) {
            *byte = uint8_t(flags);
            return flags;
        }
    }
    // 4:2:0 chroma at the leaf, or once for the four 4x4 luma blocks of a split
    // 8x8 node; either way cbf_cb and cbf_cr are coded at this node, so their
    // context is this node's trafoDepth (H.265 9.3.4.2), never past the four.
    const int chroma_log2 = b == 3 ? 2 : b - 1;
    const int depth = cb_log2 - b;
    for (int comp = 1; comp <= 2; comp++)
        flags |= rec_intra_tb(thread, comp, chroma_log2, node->chroma_mode,
                              !(in & (TT_CBF_Y << comp)), x >> 1, y >> 1, depth)
                 << comp;
    *byte = uint8_t(split | flags);
    return flags;
}

int rec_inter_tt(tolv_enc_thread* thread, const tolv_cb* node, const pixel* const pred[3],
                 int log2_size, int x, int y) {
    uint8_t* byte = thread->cursors.tt_cur++;
    const int in = *byte, split = in & TT_SPLIT;
    const int a = log2_size, cb_log2 = node->log2_size;
    const int luma_stride = 1 << cb_log2, chroma_stride = luma_stride >> 1;
    int flags = 0;
    if (split) {
        TOLV_ASSERT(a > 2);
        const bool rdoq = rdoq_on(thread);
        uint8_t cbf_states[6];
        if (rdoq) memcpy(cbf_states, thread->cbs.contexts + CTX_cbf_luma, 6);
        const int h = 1 << (a - 1);
        for (int i = 0; i < 4; i++)
            flags |= rec_inter_tt(thread, node, pred, a - 1, x + (i & 1) * h, y + (i >> 1) * h);
        // States advanced by RDOQ for flags that end up uncoded are put back.
        if (rdoq && !(flags & TT_CBF_Y)) memcpy(thread->cbs.contexts + CTX_cbf_luma, cbf_states, 2);
        if (rdoq && !(flags & (TT_CBF_CB | TT_CBF_CR)))
            memcpy(thread->cbs.contexts + CTX_cbf_chroma, cbf_states + 2, 4);
        if (a != 3) {
            *byte = uint8_t(TT_SPLIT | flags);
            return flags;
        }
    } else {
        TOLV_ASSERT(a <= 5);
        flags = rec_inter_tb(thread, pred[0] + y * luma_stride + x, luma_stride, 0, a, 0, 0,
                             !(in & TT_CBF_Y), node->x + x, node->y + y, cb_log2 - a);
        if (a == 2) {
            *byte = uint8_t(flags);
            return flags;
        }
    }
    // cbf_cb and cbf_cr are coded at this node: its trafoDepth is their context
    const int chroma_log2 = a == 3 ? 2 : a - 1;
    const int depth = cb_log2 - a;
    const int cx = x >> 1, cy = y >> 1;
    for (int comp = 1; comp <= 2; comp++)
        flags |= rec_inter_tb(thread, pred[comp] + cy * chroma_stride + cx, chroma_stride, comp,
                              chroma_log2, 0, 0, !(in & (TT_CBF_Y << comp)),
                              (node->x >> 1) + cx, (node->y >> 1) + cy, depth)
                 << comp;
    *byte = uint8_t(split | flags);
    return flags;
}

// ---- Coding blocks ----

namespace {

// The three predictions of an inter CB, each a compact block of its component's size.
void predict_inter_cb(tolv_enc_thread* thread, const tolv_cb* node, pixel* const* planes,
                      const int* strides) {
    for (int comp = 0; comp < 3; comp++)
        inter_predict_cb(thread, node, planes[comp], strides[comp], comp);
}

}  // namespace

void rec_inter_cb(tolv_enc_thread* thread, const tolv_cb* node) {
    const int cb_log2 = node->log2_size;
    TOLV_ASSERT(cb_log2 >= 3 && cb_log2 <= 6);
    alignas(64) pixel pred[3][64 * 64];
    pixel* const planes[3] = {pred[0], pred[1], pred[2]};
    const int strides[3] = {1 << cb_log2, 1 << (cb_log2 - 1), 1 << (cb_log2 - 1)};
    predict_inter_cb(thread, node, planes, strides);
    if (node->flags & CB_SKIP) {
        // A skipped CB has no transform tree: one byte 0, whatever its size.
        *thread->cursors.tt_cur++ = 0;
        const tolv_frame* f = thread->frame;
        for (int comp = 0; comp < 3; comp++) {
            const int c = comp != 0;
            pixel* rec = (c ? f->rec_chroma[comp - 1] : f->rec_planes[0]) +
                         enc_ctb_plane_offset(thread, c, node->x >> c, node->y >> c);
            pixel_copy_block(rec, thread->stride, pred[comp], strides[comp], strides[comp],
                             strides[comp]);
        }
        return;
    }
    rec_inter_tt(thread, node, planes, cb_log2, 0, 0);
}

void rec_cb(tolv_enc_thread* thread, const tolv_cb* node) {
    if (!(node->flags & CB_PRESENT)) return;
    if (node->flags & CB_SPLIT) {
        TOLV_ASSERT(node->first_child > 0 && node->first_child + 3 < CB_NBR_FIRST);
        for (int k = 0; k < 4; k++) rec_cb(thread, &thread->cb[node->first_child + k]);
        return;
    }
    if (!(node->flags & CB_INTRA)) {
        rec_inter_cb(thread, node);
        return;
    }
    if (node->luma_mode[0] == INTRA_PCM) {
        fputs("PCM support not implemented.\n", stdout);
        exit(1);
    }
    const int nxn = node->luma_mode[1] != -1;
    rec_intra_tt(thread, node, nxn, 0, node->log2_size, node->x, node->y);
}

void rec_ctb(tolv_enc_thread* thread) {
    rec_prepare_params(thread);
    rec_reset_tt_cursors(thread);
    // RDOQ advances the context states for its rate estimates; the syntax
    // writer must start from the states the analysis left.
    const tolv_cabac_bs saved = thread->cbs;
    rec_cb(thread, &thread->cb[0]);
    thread->cbs = saved;
}

}  // namespace TOLV_NS

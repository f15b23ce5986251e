// CTU syntax writer: coding_quadtree, coding_unit, prediction_unit,
// transform_tree and residual_coding of H.265 version 1 from the decided
// nodes, tree bytes and records of one CTB. Every bin goes through the four
// bin-coder slots, so the same walk can drive the engine or a recorder.
#include "bitdepth.h"

#include <array>
#include <bit>
#include <cstdlib>
#include <utility>

#include "cabac.h"
#include "check.h"
#include "enc.h"
#include "enc_geom.h"
#include "inter.h"
#include "intra.h"
#include "rec.h"
#include "syntax.h"
#include "thread.h"

namespace TOLV_NS {

static_assert(int(TT_MAY_CBF_CB) == int(TT_CBF_CB) && int(TT_MAY_CBF_CR) == int(TT_CBF_CR),
              "syntax_write_tt passes the tree byte's chroma bits as its flags");

namespace {

inline void put_bin(tolv_cabac_bs* c, int ctx, int bin) { c->coder.encode_bin(c, ctx, bin); }
inline void put_bypass(tolv_cabac_bs* c, int bin) { c->coder.encode_bypass(c, bin); }
inline void put_bypass_bits(tolv_cabac_bs* c, uint32_t v, int n) {
    c->coder.encode_bypass_bits(c, v, n);
}

// H.265 7.4.9.11: prefix of last_sig_coeff_x/y by position (its suffix has
// (prefix >> 1) - 1 bits when the prefix exceeds 3).
constexpr uint8_t last_prefix_table[32] = {0, 1, 2, 3, 4, 4, 5, 5, 6, 6, 6, 6, 7, 7, 7, 7,
                                           8, 8, 8, 8, 8, 8, 8, 8, 9, 9, 9, 9, 9, 9, 9, 9};

// H.265 Table 9-41 ctxIdxMap by raster position (yC << 2) + xC of a 4x4 block
// (position 15 is never coded).
constexpr uint8_t sig_ctx_idx_map[16] = {0, 1, 4, 5, 2, 3, 4, 5, 6, 6, 8, 8, 7, 7, 8, 0};

// H.265 9.3.4.2.5 sigCtx of larger blocks by prevCsbf (bit 0 right sub-block
// coded, bit 1 below) and raster position inside the sub-block.
constexpr auto build_sig_pattern() {
    std::array<std::array<uint8_t, 16>, 4> t{};
    for (int csbf = 0; csbf < 4; csbf++)
        for (int r = 0; r < 16; r++) {
            const int xp = r & 3, yp = r >> 2;
            int v;
            switch (csbf) {
            case 0: v = xp + yp == 0 ? 2 : xp + yp < 3 ? 1 : 0; break;
            case 1: v = yp == 0 ? 2 : yp == 1 ? 1 : 0; break;
            case 2: v = xp == 0 ? 2 : xp == 1 ? 1 : 0; break;
            default: v = 2; break;
            }
            t[csbf][r] = uint8_t(v);
        }
    return t;
}
constexpr std::array<std::array<uint8_t, 16>, 4> sig_pattern = build_sig_pattern();

// Intra chroma candidates of intra_chroma_pred_mode 0..3 (H.265 8.4.3).
constexpr int chroma_candidates[4] = {INTRA_PLANAR, INTRA_VER, INTRA_HOR, INTRA_DC};

// The scans inside a sub-block: the side-4 entries of coeff_scan_table.
constexpr int SUBBLOCK_SCAN = 192;

// The node covering the 4x4 block (x4, y4) relative to the CTB.
const tolv_cb* neighbour(const tolv_enc_thread* thread, int x4, int y4) {
    int node, pu;
    enc_nbr_map_get(thread, x4, y4, &node, &pu);
    return &thread->cb[node < NB_CB_NODES ? node : CB_SENTINEL];
}

// The last-position prefix of one coordinate as TR with cMax 2L - 1 (H.265 9.3.4.2.3).
void put_last_prefix(tolv_cabac_bs* c, int ctx, int shift, int prefix, int cmax) {
    for (int i = 0; i < prefix; i++) put_bin(c, ctx + (i >> shift), 1);
    if (prefix < cmax) put_bin(c, ctx + (prefix >> shift), 0);
}

// coeff_abs_level_remaining with Rice parameter r (H.265 9.3.3.11): TR with
// cMax 4 << r, then the EG(r + 1) suffix above it.
void put_level_remaining(tolv_cabac_bs* c, uint32_t v, int r) {
    if (v < (4u << r)) {
        const uint32_t q = v >> r;
        put_bypass_bits(c, ((1u << (q + 1)) - 2) << r | (v & ((1u << r) - 1)), int(q) + 1 + r);
        return;
    }
    const uint32_t w = v - (4u << r) + (2u << r);
    const int cl = std::bit_width(w) - 1;
    const int n = 4 + cl - r;
    put_bypass_bits(c, (1u << n) - 2, n);
    put_bypass_bits(c, w - (1u << cl), cl);
}

// abs_mvd_minus2 as first-order exp-Golomb of a - 2, a >= 2 (H.265 9.3.3.3).
void put_abs_mvd_minus2(tolv_cabac_bs* c, uint32_t a) {
    const int cl = std::bit_width(a) - 1;
    put_bypass_bits(c, ((1u << cl) - 2) << cl | (a - (1u << cl)), 2 * cl);
}

// The predictors of a non-merged PU for the lists it uses, as the PU's flags select them.
void pu_predictors(const tolv_enc_thread* thread, const tolv_cb* node, int pu, tolv_mv mvp[2]) {
    tolv_mv_neighbours nbrs;
    inter_get_neighbours(thread, node, pu, &nbrs);
    for (int list = 0; list < 2; list++) {
        mvp[list] = tolv_mv{0, 0};
        const int ref = node->ref_idx[pu][list];
        if (ref < 0) continue;
        tolv_amvp_list amvp;
        inter_get_amvp(thread, node, &nbrs, ref, list, &amvp);
        mvp[list] = amvp.mv[(node->pu_info[pu] >> (3 + list)) & 1];
    }
}

// intra_chroma_pred_mode (H.265 7.3.8.5, 8.4.3): 4 (derived) when the chroma
// mode is the luma mode, else the candidate index, where 34 stands for the
// candidate that the luma mode replaced.
void put_chroma_mode(tolv_cabac_bs* c, int luma, int chroma) {
    if (chroma == luma) {
        put_bin(c, CTX_intra_chroma_pred_mode, 0);
        return;
    }
    const int target = chroma == 34 ? luma : chroma;
    int idx = 0;
    while (idx < 4 && chroma_candidates[idx] != target) idx++;
    TOLV_ASSERT(idx < 4);
    put_bin(c, CTX_intra_chroma_pred_mode, 1);
    put_bypass_bits(c, uint32_t(idx), 2);
}

// The luma modes of an intra CU: all prev_intra_luma_pred_flag first, then
// mpm_idx or rem_intra_luma_pred_mode per PU (H.265 7.3.8.5, 8.4.2).
void put_intra_luma_modes(tolv_enc_thread* thread, const tolv_cb* node, int nb_pu) {
    tolv_cabac_bs* c = &thread->cbs;
    int code[4];  // 0..2 mpm_idx, else 8 + rem_intra_luma_pred_mode
    for (int pu = 0; pu < nb_pu; pu++) {
        const int mode = node->luma_mode[pu];
        TOLV_ASSERT(mode >= 0 && mode < NB_INTRA_MODES);
        tolv_mpm_list mpm;
        intra_get_mpm(thread, node, pu, &mpm);
        int k = 0;
        while (k < 3 && mpm.mode[k] != mode) k++;
        if (k < 3) {
            code[pu] = k;
        } else {
            const int below = (mpm.mode[0] < mode) + (mpm.mode[1] < mode) + (mpm.mode[2] < mode);
            code[pu] = 8 + mode - below;
        }
        put_bin(c, CTX_prev_intra_luma_pred_flag, k < 3);
    }
    for (int pu = 0; pu < nb_pu; pu++) {
        if (code[pu] == 0) put_bypass(c, 0);
        else if (code[pu] < 3) put_bypass_bits(c, code[pu] == 1 ? 2 : 3, 2);  // TR, cMax 2
        else put_bypass_bits(c, uint32_t(code[pu] - 8), 5);
    }
}

// part_mode of an inter CU (H.265 9.3.3.7). The third bin at the minimum size
// uses ctxInc 3 and the asymmetric-partition bin ctxInc 2, the reverse of the
// standard's order: both contexts start from the same value in every init
// type and each serves one bin only, so the output is the standard's (the
// bit-cost model counts them the same way).
void put_inter_part_mode(tolv_cabac_bs* c, const tolv_main_data* md, int pm, int log2) {
    if (pm == PART_2Nx2N) {
        put_bin(c, CTX_part_mode, 1);
        return;
    }
    TOLV_ASSERT(pm > PART_2Nx2N && pm < NB_PART_MODES && pm != PART_NxN);
    put_bin(c, CTX_part_mode, 0);
    const int min_cb = md->cb_range[0];
    if (log2 == min_cb || !(md->flags & ENC_AMP)) {
        TOLV_ASSERT(pm == PART_2NxN || pm == PART_Nx2N);
        put_bin(c, CTX_part_mode + 1, pm == PART_2NxN);
        if (log2 == min_cb && log2 > 3 && pm != PART_2NxN) put_bin(c, CTX_part_mode + 3, 1);
        return;
    }
    const bool hor = pm == PART_2NxN || pm == PART_2NxnU || pm == PART_2NxnD;
    put_bin(c, CTX_part_mode + 1, hor);
    put_bin(c, CTX_part_mode + 2, pm == PART_2NxN || pm == PART_Nx2N);
    if (pm >= PART_2NxnU) put_bypass(c, pm & 1);  // 2NxnD and nRx2N are odd
}

}  // namespace

void syntax_skip_tt(uint8_t** tt_cur) {
    const uint8_t b = *(*tt_cur)++;
    if (b & TT_SPLIT)
        for (int i = 0; i < 4; i++) syntax_skip_tt(tt_cur);
}

void syntax_write_merge_idx(tolv_cabac_bs* cbs, int merge_idx, int nb_merge) {
    if (nb_merge <= 1) return;
    TOLV_ASSERT(merge_idx >= 0 && merge_idx < nb_merge);
    // TR with cMax nb_merge - 1: the first bin context-coded, the rest bypass
    put_bin(cbs, CTX_merge_idx, merge_idx > 0);
    if (merge_idx == 0 || nb_merge == 2) return;
    const int ones = merge_idx - 1, stop = merge_idx < nb_merge - 1;
    put_bypass_bits(cbs, ((1u << ones) - 1) << stop, ones + stop);
}

void syntax_write_mvd(tolv_cabac_bs* cbs, int dx, int dy) {
    // H.265 7.3.8.9 on the 16-bit wrapped differences (the decoder wraps mvp + mvd)
    dx = int16_t(dx), dy = int16_t(dy);
    const uint32_t ax = uint32_t(std::abs(dx)), ay = uint32_t(std::abs(dy));
    put_bin(cbs, CTX_abs_mvd_greater0_flag, ax > 0);
    put_bin(cbs, CTX_abs_mvd_greater0_flag, ay > 0);
    if (ax) put_bin(cbs, CTX_abs_mvd_greater1_flag, ax > 1);
    if (ay) put_bin(cbs, CTX_abs_mvd_greater1_flag, ay > 1);
    if (ax) {
        if (ax > 1) put_abs_mvd_minus2(cbs, ax);
        put_bypass(cbs, dx < 0);
    }
    if (ay) {
        if (ay > 1) put_abs_mvd_minus2(cbs, ay);
        put_bypass(cbs, dy < 0);
    }
}

void syntax_write_pu_motion(tolv_enc_thread* thread, const tolv_cb* node, int pu,
                            const tolv_mv mvp[2]) {
    tolv_cabac_bs* c = &thread->cbs;
    const int kind = thread->frame->coded_kind;
    const int log2 = node->log2_size;
    const int r0 = node->ref_idx[pu][0], r1 = node->ref_idx[pu][1];
    TOLV_ASSERT(r0 >= 0 || r1 >= 0);
    TOLV_ASSERT(kind == 2 || r1 < 0);
    if (kind == 2) {
        // inter_pred_idc (H.265 9.3.3.8, 9.3.4.2.2): 8x4 and 4x8 PUs are never bi-predicted
        if (log2 == 3 && node->part_mode != PART_2Nx2N) {
            TOLV_ASSERT(r0 < 0 || r1 < 0);
            put_bin(c, CTX_inter_pred_idc + 4, r1 >= 0);
        } else {
            const bool bi = r0 >= 0 && r1 >= 0;
            put_bin(c, CTX_inter_pred_idc + thread->md->cb_range[1] - log2, bi);
            if (!bi) put_bin(c, CTX_inter_pred_idc + 4, r1 >= 0);
        }
    }
    for (int list = 0; list < 2; list++) {
        const int ref = node->ref_idx[pu][list];
        if (ref < 0) continue;
        const int cmax = thread->nb_refs[list] - 1;
        TOLV_ASSERT(ref <= cmax);
        // ref_idx_lX: TR with cMax active references - 1, two context bins, then bypass
        for (int i = 0; i < cmax && i <= ref; i++) {
            const int b = i < ref;
            if (i < 2) put_bin(c, CTX_ref_idx + i, b);
            else put_bypass(c, b);
        }
        const tolv_mv mv = node->mv[pu][list];
        syntax_write_mvd(c, mv.x - mvp[list].x, mv.y - mvp[list].y);
        put_bin(c, CTX_mvp_flag, (node->pu_info[pu] >> (3 + list)) & 1);
    }
}

void syntax_write_inter_pus(tolv_enc_thread* thread, const tolv_cb* node) {
    tolv_cabac_bs* c = &thread->cbs;
    const tolv_main_data* md = thread->md;
    const int pm = node->part_mode;
    put_inter_part_mode(c, md, pm, node->log2_size);
    for (int pu = 0; pu < part_count_table[pm]; pu++) {
        const int merge = node->pu_info[pu] & PU_MERGE_MASK;
        put_bin(c, CTX_merge_flag, merge < PU_NOT_MERGED);
        if (merge < PU_NOT_MERGED) {
            syntax_write_merge_idx(c, merge, md->nb_merge);
        } else {
            TOLV_ASSERT(merge == PU_NOT_MERGED);
            tolv_mv mvp[2];
            pu_predictors(thread, node, pu, mvp);
            syntax_write_pu_motion(thread, node, pu, mvp);
        }
    }
}

void syntax_write_residual(tolv_enc_thread* thread, int c_idx, int log2_size) {
    tolv_cabac_bs* c = &thread->cbs;
    tolv_tt_cursors* cur = &thread->cursors;
    const tolv_tb_record* tb = cur->tb_cur++;
    const int L = log2_size, scan = tb->scan_idx, chroma = c_idx > 0;
    TOLV_ASSERT(tb->log2_size == L && scan <= 2 && tb->coded_mask != 0);
    const int log2_n = L - 2, nb_sb = 1 << (2 * log2_n);  // sub-blocks per side (log2), in all
    const int scan_off = scan_offset_table[3 * log2_n + scan];
    const uint8_t* sb_scan = coeff_scan_table.data() + scan_off;
    const uint8_t* in_sb = coeff_scan_table.data() + SUBBLOCK_SCAN + 16 * scan;
    tolv_subblock_record* sb = cur->sb_cur;
    uint16_t* lv = cur->level_cur;
    // sign_data_hiding_enabled_flag as the picture parameter set announces it: signs are hidden by RDOQ only
    const bool sdh = enc_sign_hiding_active(thread->md->flags);

    // Last significant coefficient: the first record is the last coded sub-block's.
    const int last_i = std::countr_zero(tb->coded_mask);
    TOLV_ASSERT(last_i < nb_sb && sb->sig != 0);
    const int last_p = std::countr_zero(unsigned(sb->sig));
    const int sr = sb_scan[last_i], pr = in_sb[last_p];
    int lx = (sr & ((1 << log2_n) - 1)) << 2 | (pr & 3);
    int ly = (sr >> log2_n) << 2 | (pr >> 2);
    if (scan == 2) std::swap(lx, ly);  // H.265 7.4.9.11: coded swapped for the vertical scan
    const int px = last_prefix_table[lx], py = last_prefix_table[ly];
    const int cmax = 2 * L - 1;
    const int off = chroma ? 15 : 3 * (L - 2) + ((L - 1) >> 2);
    const int shift = chroma ? L - 2 : (L + 1) >> 2;
    put_last_prefix(c, CTX_last_sig_coeff_x_prefix + off, shift, px, cmax);
    put_last_prefix(c, CTX_last_sig_coeff_y_prefix + off, shift, py, cmax);
    if (px > 3) put_bypass_bits(c, uint32_t(lx) & ((1u << ((px >> 1) - 1)) - 1), (px >> 1) - 1);
    if (py > 3) put_bypass_bits(c, uint32_t(ly) & ((1u << ((py >> 1) - 1)) - 1), (py >> 1) - 1);

    const int csbf_ctx = CTX_coded_sub_block_flag + 2 * chroma;
    const int sig_ctx = CTX_sig_coeff_flag + 27 * chroma;
    const int gt1_ctx = CTX_coeff_abs_level_greater1_flag + 16 * chroma;
    const int gt2_ctx = CTX_coeff_abs_level_greater2_flag + 4 * chroma;
    // sigCtx offset of the non-DC positions (H.265 9.3.4.2.5), luma outside the DC sub-block adds 3
    const int sig_off = L == 2 ? 0 : chroma ? (L == 3 ? 9 : 12) : L == 3 ? (scan == 0 ? 9 : 15) : 21;
    bool prev_gt1_ended_zero = false;  // the previous sub-block with greater1 flags had a flag 1

    for (int i = last_i; i < nb_sb; i++) {
        const int r = sb_scan[i];  // raster index of the sub-block
        const bool is_last = i == last_i, is_dc = i == nb_sb - 1;
        const int right = int(tb->right_coded >> r) & 1, below = int(tb->below_coded >> r) & 1;
        if (!is_last && !is_dc) {
            const int coded = int(tb->coded_mask >> i) & 1;
            put_bin(c, csbf_ctx + (right | below), coded);
            if (!coded) continue;
        }
        const tolv_subblock_record* s = sb++;
        const unsigned sig = s->sig;

        // sig_coeff_flag from the position after the last one (or 15) down to 0
        const uint8_t* pat = L == 2 ? sig_ctx_idx_map : sig_pattern[right | below << 1].data();
        const int ctx_nz = sig_ctx + sig_off + (!chroma && L > 2 && !is_dc ? 3 : 0);
        for (int p = is_last ? last_p + 1 : 0; p < 15; p++) put_bin(c, ctx_nz + pat[in_sb[p]], (sig >> p) & 1);
        if (!(is_last && last_p == 15)) {
            // forward position 0, inferred 1 after a coded coded_sub_block_flag and no other flag 1
            if (!is_last && !is_dc && !(sig & 0x7FFF)) {
                TOLV_ASSERT(sig & 0x8000);
            } else {
                const int ctx0 = L == 2 ? ctx_nz + pat[0] : is_dc ? sig_ctx : ctx_nz + pat[0];
                put_bin(c, ctx0, (sig >> 15) & 1);
            }
        }

        const int m = s->count_gt2 & 31;
        TOLV_ASSERT(m == std::popcount(sig));
        if (!m) continue;  // the DC sub-block without levels

        // coeff_abs_level_greater1_flag for the first eight (H.265 9.3.4.2.6)
        const int ctx_set = (is_dc || chroma ? 0 : 2) + prev_gt1_ended_zero;
        int g = 1;
        const int n1 = m < 8 ? m : 8;
        for (int t = 0; t < n1; t++) {
            const int f = (s->gt1 >> t) & 1;
            put_bin(c, gt1_ctx + 4 * ctx_set + g, f);
            if (f) g = 0;
            else if (g > 0 && g < 3) g++;
        }
        prev_gt1_ended_zero = g == 0;
        const int gt2 = (s->count_gt2 >> 5) & 1;
        if (s->gt1) put_bin(c, gt2_ctx + ctx_set, gt2);

        // coeff_sign_flag; the first coefficient's sign is hidden where the decoder expects it
        // (lastSigScanPos - firstSigScanPos > 3 in forward positions, H.265 7.3.8.11)
        const bool hide = sdh && (std::bit_width(sig) - 1) - std::countr_zero(sig) > 3;
        TOLV_ASSERT(hide == (((tb->sign_hidden >> r) & 1) != 0));
        put_bypass_bits(c, uint32_t(s->signs) >> hide, m - hide);

        // coeff_abs_level_remaining of the escaped coefficients
        if (!s->escape) continue;
        const int nb_base2 = std::popcount(unsigned(s->gt1)) - (s->gt1 && !gt2);
        int rice = 0, k = 0;
        for (unsigned e = s->escape; e; e &= e - 1, k++) {
            const int p = std::countr_zero(e);
            const uint32_t level = lv[p];
            const uint32_t base = 1 + (k < nb_base2) + (k == 0 && gt2);
            TOLV_ASSERT(level >= base);
            put_level_remaining(c, level - base, rice);
            if (level > (3u << rice) && rice < 4) rice++;
        }
        lv += 16;
    }
    cur->sb_cur = sb;
    cur->level_cur = lv;
}

void syntax_write_tt(tolv_enc_thread* thread, const tolv_cb* node, int flags, int depth_limit,
                     int log2_size, int blk_idx) {
    tolv_cabac_bs* c = &thread->cbs;
    const tolv_main_data* md = thread->md;
    const int b = *thread->cursors.tt_cur++;
    const int depth = node->log2_size - log2_size;
    const bool intra = node->flags & CB_INTRA;
    const int intra_split = intra && node->luma_mode[1] != -1;
    const int split = (b & TT_SPLIT) != 0;

    // split_transform_flag (H.265 7.3.8.8); where it is absent the byte holds the inferred value
    if (log2_size <= md->tb_range[1] && log2_size > md->tb_range[0] &&
        depth < depth_limit + intra_split && !(intra_split && depth == 0)) {
        put_bin(c, CTX_split_transform_flag + 5 - log2_size, split);
    } else {
        const int inter_split = !intra && depth_limit == 0 && node->part_mode != PART_2Nx2N && depth == 0;
        TOLV_ASSERT(split == (log2_size > md->tb_range[1] || (intra_split && depth == 0) || inter_split));
    }

    int chroma = flags & (TT_CBF_CB | TT_CBF_CR);  // 4x4 luma blocks: the parent's flags
    if (log2_size > 2) {
        if (flags & TT_MAY_CBF_CB) put_bin(c, CTX_cbf_chroma + depth, (b & TT_CBF_CB) != 0);
        else TOLV_ASSERT(!(b & TT_CBF_CB));
        if (flags & TT_MAY_CBF_CR) put_bin(c, CTX_cbf_chroma + depth, (b & TT_CBF_CR) != 0);
        else TOLV_ASSERT(!(b & TT_CBF_CR));
        chroma = b & (TT_CBF_CB | TT_CBF_CR);
    }

    if (split) {
        for (int i = 0; i < 4; i++)
            syntax_write_tt(thread, node, chroma | TT_CODE_CBF_Y, depth_limit, log2_size - 1, i);
        return;
    }

    if (flags & TT_CODE_CBF_Y) put_bin(c, CTX_cbf_luma + (depth == 0), b & TT_CBF_Y);
    else TOLV_ASSERT(b & TT_CBF_Y);  // inferred 1 under rqt_root_cbf without chroma
    // transform_unit (H.265 7.3.8.10): luma, then Cb, then Cr
    if (b & TT_CBF_Y) syntax_write_residual(thread, 0, log2_size);
    if (log2_size > 2 || blk_idx == 3) {
        const int log2_c = log2_size > 2 ? log2_size - 1 : 2;
        if (chroma & TT_CBF_CB) syntax_write_residual(thread, 1, log2_c);
        if (chroma & TT_CBF_CR) syntax_write_residual(thread, 2, log2_c);
    }
}

void syntax_write_cu(tolv_enc_thread* thread, tolv_cb* node) {
    if (!(node->flags & CB_PRESENT)) return;
    tolv_cabac_bs* c = &thread->cbs;
    const tolv_main_data* md = thread->md;
    const int log2 = node->log2_size, min_cb = md->cb_range[0];
    const int x4 = node->x >> 2, y4 = node->y >> 2;
    const tolv_cb* left = neighbour(thread, x4 - 1, y4);
    const tolv_cb* above = neighbour(thread, x4, y4 - 1);

    // split_cu_flag (H.265 7.3.8.4, 9.3.4.2.2); inferred at the minimum size and across the picture edge
    const int split = (node->flags & CB_SPLIT) != 0;
    if (log2 > min_cb && !(node->flags & CB_MUST_SPLIT))
        put_bin(c, CTX_split_cu_flag + (left->log2_size < log2) + (above->log2_size < log2), split);
    else
        TOLV_ASSERT(split == (log2 > min_cb));
    if (split) {
        for (int i = 0; i < 4; i++) syntax_write_cu(thread, &thread->cb[node->first_child + i]);
        return;
    }

    const int kind = thread->frame->coded_kind;
    const bool intra = node->flags & CB_INTRA;
    TOLV_ASSERT(intra || kind != 0);
    uint8_t** tt = &thread->cursors.tt_cur;
    const int root = **tt;
    const int merge0 = node->pu_info[0] & PU_MERGE_MASK;
    const bool merged_2nx2n = !intra && node->part_mode == PART_2Nx2N && merge0 < PU_NOT_MERGED;
    const bool skip = merged_2nx2n && !(root & (TT_CBF_Y | TT_CBF_CB | TT_CBF_CR));
    node->flags = uint8_t(skip ? node->flags | CB_SKIP : node->flags & ~CB_SKIP);

    if (kind != 0) {
        const int inc = ((left->flags & CB_SKIP) != 0) + ((above->flags & CB_SKIP) != 0);
        put_bin(c, CTX_cu_skip_flag + inc, skip);
        if (skip) {
            syntax_write_merge_idx(c, merge0, md->nb_merge);
            syntax_skip_tt(tt);
            return;
        }
        put_bin(c, CTX_pred_mode_flag, intra);
    }

    if (intra) {
        const int nxn = node->luma_mode[1] != -1;
        if (log2 == min_cb) put_bin(c, CTX_part_mode, !nxn);
        else TOLV_ASSERT(!nxn);
        put_intra_luma_modes(thread, node, nxn ? 4 : 1);
        put_chroma_mode(c, node->luma_mode[0], node->chroma_mode);
        syntax_write_tt(thread, node, TT_CODE_CBF_Y | TT_MAY_CBF_CB | TT_MAY_CBF_CR, md->tb_depth[0], log2, 0);
        return;
    }

    syntax_write_inter_pus(thread, node);
    if (!merged_2nx2n) {
        const int cbf = (root & (TT_CBF_Y | TT_CBF_CB | TT_CBF_CR)) != 0;
        put_bin(c, CTX_rqt_root_cbf, cbf);
        if (!cbf) {
            syntax_skip_tt(tt);
            return;
        }
    }
    const int code_y = (root & (TT_CBF_CB | TT_CBF_CR)) ? TT_CODE_CBF_Y : 0;
    syntax_write_tt(thread, node, code_y | TT_MAY_CBF_CB | TT_MAY_CBF_CR, md->tb_depth[1], log2, 0);
}

void syntax_write_ctb(tolv_enc_thread* thread) {
    rec_reset_tt_cursors(thread);
    syntax_write_cu(thread, &thread->cb[0]);
}

}  // namespace TOLV_NS

// Block-information maps and deblocking edge marking, written after each CTB.
#include "bitdepth.h"

#include <algorithm>

#include "check.h"
#include "enc.h"
#include "enc_cbinfo.h"
#include "enc_geom.h"
#include "thread.h"

namespace TOLV_NS {

namespace {

int map_width8(const tolv_enc_thread* t) { return t->md->coded_width >> 3; }
int map_width4(const tolv_enc_thread* t) { return t->md->coded_width >> 2; }

// The edge-map entry of the 8x8 block at luma position (x, y) of the picture.
uint16_t* edge_entry(const tolv_enc_thread* t, int x, int y) {
    return t->frame->edge_map + ptrdiff_t(y >> 3) * map_width8(t) + (x >> 3);
}

// Steps over one transform tree of a node of log2 size log2_size by its split bits.
void skip_tree(tolv_enc_thread* t, int log2_size) {
    const int b = *t->cursors.tt_cur++;
    if ((b & TT_SPLIT) && log2_size > 2)
        for (int i = 0; i < 4; i++) skip_tree(t, log2_size - 1);
}

// Transform-block edges of a square of side 2^log2_size at picture position (x, y).
void mark_tb_edges(tolv_enc_thread* t, int x, int y, int log2_size) {
    const int n8 = 1 << (log2_size - 3), w8 = map_width8(t);
    uint16_t* e = edge_entry(t, x, y);
    for (int i = 0; i < n8; i++) e[i] |= EDGE_FILTER_TOP | EDGE_TU_TOP;
    for (int i = 0; i < n8; i++) e[ptrdiff_t(i) * w8] |= EDGE_FILTER_LEFT | EDGE_TU_LEFT;
}

// BF_CODED_Y of every 4x4 block of a transform block.
void set_coded_y(tolv_enc_thread* t, int x, int y, int log2_size, bool coded) {
    const int n4 = 1 << (log2_size - 2), w4 = map_width4(t);
    uint8_t* bf = t->frame->block_flags + ptrdiff_t(y >> 2) * w4 + (x >> 2);
    for (int r = 0; r < n4; r++, bf += w4)
        for (int c = 0; c < n4; c++)
            bf[c] = uint8_t(coded ? bf[c] | BF_CODED_Y : bf[c] & ~BF_CODED_Y);
}

}  // namespace

void deblock_mark_edges(tolv_enc_thread* thread, const tolv_cb* node, int log2_size, int x, int y) {
    const int b = *thread->cursors.tt_cur++;
    const int px = thread->ctb_px + node->x + x, py = thread->ctb_py + node->y + y;
    if (log2_size == 6 && !(node->flags & CB_INTRA) && !(b & (TT_CBF_Y | TT_CBF_CB | TT_CBF_CR))) {
        // A 64x64 inter CB without residual is one transform block. Its tree
        // (0x08 and four leaves, as the largest transform is 32x32) is stepped
        // over by its split bits, so the cursor lands where the writer's does.
        if (b & TT_SPLIT)
            for (int i = 0; i < 4; i++) skip_tree(thread, 5);
        mark_tb_edges(thread, px, py, 6);
        set_coded_y(thread, px, py, 6, false);
        return;
    }
    const bool split = b & TT_SPLIT;
    // 4x4 nodes are off the 8x8 grid; a split 8x8 node marks the edges of its four 4x4 blocks
    if (log2_size >= 3 && (!split || log2_size == 3)) mark_tb_edges(thread, px, py, log2_size);
    if (split) {
        TOLV_ASSERT(log2_size > 2);
        const int h = 1 << (log2_size - 1);
        for (int i = 0; i < 4; i++)
            deblock_mark_edges(thread, node, log2_size - 1, x + (i & 1) * h, y + (i >> 1) * h);
        return;
    }
    set_coded_y(thread, px, py, log2_size, b & TT_CBF_Y);
}

void deblock_mark_pu_edges(tolv_enc_thread* thread, const tolv_cb* node) {
    if (node->flags & CB_INTRA) return;
    const int mode = node->part_mode;
    if (mode == PART_2Nx2N) return;
    // an inter CB carries the motion of two PUs: inter NxN does not exist here
    TOLV_ASSERT(mode > 0 && mode < NB_PART_MODES && mode != PART_NxN);
    const int s = 1 << node->log2_size, w8 = map_width8(thread);
    const int px = thread->ctb_px + node->x, py = thread->ctb_py + node->y;
    int size[2], offset[2];
    enc_part_rect(size, offset, mode, 1, s);
    if (mode == PART_Nx2N || mode == PART_nLx2N || mode == PART_nRx2N) {
        if (size[0] % 8) return;  // off the 8x8 grid
        uint16_t* e = edge_entry(thread, px + offset[0], py);
        for (int i = 0; i < size[1] / 8; i++) e[ptrdiff_t(i) * w8] |= EDGE_FILTER_LEFT;
    } else {
        if (size[1] % 8) return;
        uint16_t* e = edge_entry(thread, px, py + offset[1]);
        for (int i = 0; i < size[0] / 8; i++) e[i] |= EDGE_FILTER_TOP;
    }
}

void enc_store_cb_info(tolv_enc_thread* thread, const tolv_cb* node) {
    if (!(node->flags & CB_PRESENT)) return;
    if (node->flags & CB_SPLIT) {
        TOLV_ASSERT(node->first_child > 0 && node->first_child + 3 < CB_NBR_FIRST);
        for (int k = 0; k < 4; k++) enc_store_cb_info(thread, &thread->cb[node->first_child + k]);
        return;
    }
    tolv_frame* f = thread->frame;
    const bool intra = node->flags & CB_INTRA;
    const int log2 = node->log2_size;
    TOLV_ASSERT(log2 >= 3 && log2 <= 6);
    const int mode =
        intra ? (node->luma_mode[1] == -1 ? int(PART_2Nx2N) : int(PART_NxN)) : int(node->part_mode);
    TOLV_ASSERT(mode >= 0 && mode < NB_PART_MODES && (intra || mode != PART_NxN));
    const uint16_t edge = uint16_t((intra ? EDGE_INTRA : 0) | (log2 - 3) << EDGE_LOG2_SHIFT |
                                   (node->flags & CB_SKIP ? EDGE_SKIP : 0));
    const int w4 = map_width4(thread);
    const int x4 = (thread->ctb_px + node->x) >> 2, y4 = (thread->ctb_py + node->y) >> 2;
    for (int pu = 0; pu < part_count_table[mode]; pu++) {
        int size[2], offset[2];
        enc_part_rect_4x4(size, offset, mode, pu, 1 << log2);
        for (int r = 0; r < size[1]; r++) {
            const int by = y4 + offset[1] + r;
            for (int c = 0; c < size[0]; c++) {
                const int bx = x4 + offset[0] + c;
                const ptrdiff_t e4 = ptrdiff_t(by) * w4 + bx;
                *edge_entry(thread, bx << 2, by << 2) = edge;  // clears the edge bits
                if (intra) {
                    f->block_flags[e4] = uint8_t(node->luma_mode[pu] & BF_LUMA_MODE);
                    f->ref_idx_map[2 * e4] = f->ref_idx_map[2 * e4 + 1] = -1;
                } else {
                    f->ref_idx_map[2 * e4] = node->ref_idx[pu][0];
                    f->ref_idx_map[2 * e4 + 1] = node->ref_idx[pu][1];
                    f->mv_map[2 * e4] = node->mv[pu][0];
                    f->mv_map[2 * e4 + 1] = node->mv[pu][1];
                }
            }
        }
    }
    if (f->flags & FRAME_DEBLOCK) {
        deblock_mark_edges(thread, node, log2, 0, 0);
        deblock_mark_pu_edges(thread, node);
    }
}

void enc_store_qp_map(tolv_enc_thread* thread) {
    const tolv_main_data* md = thread->md;
    const int ctb = md->ctb_size, w8 = md->coded_width >> 3;
    const int cols = std::min(md->coded_width - thread->ctb_px, ctb) >> 3;
    const int rows = std::min(md->coded_height - thread->ctb_py, ctb) >> 3;
    int8_t* q = thread->frame->qp_map + ptrdiff_t(thread->ctb_py >> 3) * w8 + (thread->ctb_px >> 3);
    for (int r = 0; r < rows; r++, q += w8)
        for (int c = 0; c < cols; c++) q[c] = thread->frame->qp;
}

void deblock_map_ref_ids(tolv_enc_thread* thread) {
    const tolv_frame* f = thread->frame;
    for (int l = 0; l < 2; l++) {
        uint8_t* m = thread->deblock_ref_id_map[l];
        m[0] = DEBLOCK_NO_REF;
        const int nb = l < thread->nb_lists ? thread->nb_refs[l] : 0;
        TOLV_ASSERT(nb >= 0 && nb <= 16);
        for (int r = 0; r < nb; r++) {
            int p = 0;
            while (p < f->nb_refs && f->refs[p] != thread->ref_list[l][r].frame) p++;
            TOLV_ASSERT(p < f->nb_refs);  // every list entry comes from the reference set
            m[1 + r] = uint8_t(p);
        }
    }
}

}  // namespace TOLV_NS

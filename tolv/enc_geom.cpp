// Block geometry and the CTB neighbour map.
#include "bitdepth.h"

#include <array>
#include <cstring>

#include "check.h"
#include "enc.h"
#include "enc_geom.h"
#include "thread.h"

namespace TOLV_NS {

const uint8_t part_count_table[NB_PART_MODES] = {1, 2, 2, 4, 2, 2, 2, 2};

// Quarters of the CB size: size byte = h << 4 | w, offset byte = y << 4 | x.
const uint8_t part_rect_table[NB_PART_MODES][4][2] = {
    {{0x44, 0x00}},                                            // 2Nx2N
    {{0x24, 0x00}, {0x24, 0x20}},                              // 2NxN
    {{0x42, 0x00}, {0x42, 0x02}},                              // Nx2N
    {{0x22, 0x00}, {0x22, 0x02}, {0x22, 0x20}, {0x22, 0x22}},  // NxN
    {{0x14, 0x00}, {0x34, 0x10}},                              // 2NxnU
    {{0x34, 0x00}, {0x14, 0x30}},                              // 2NxnD
    {{0x41, 0x00}, {0x43, 0x01}},                              // nLx2N
    {{0x43, 0x00}, {0x41, 0x03}},                              // nRx2N
};

namespace {

int16_t* map_origin(tolv_enc_thread* t) { return &t->nb_map[1][1]; }

}  // namespace

void enc_nbr_map_set(int16_t* cell, int x4, int y4, int node, int pu) {
    int16_t* c = enc_nbr_map_cell(cell, x4, y4);
    int shift = 8 + 2 * ((x4 & 1) + 2 * (y4 & 1));
    uint16_t v = uint16_t(*c);
    v = uint16_t((v & ~(0xFFu | 3u << shift)) | (unsigned(node) & 0xFF) | (unsigned(pu) & 3) << shift);
    *c = int16_t(v);
}

namespace {

// The PU-index bits of a cell's blocks inside a PU, by the PU's rows (bit 0
// the cell's upper blocks, bit 1 its lower ones) and columns (bit 0 left,
// bit 1 right), index rows * 4 + cols: block (bx, by) at bits 8 + 2 (bx + 2 by).
constexpr std::array<uint16_t, 16> cell_cover = [] {
    std::array<uint16_t, 16> t{};
    for (unsigned rows = 0; rows < 4; rows++)
        for (unsigned cols = 0; cols < 4; cols++) {
            unsigned covered = 0;
            for (int by = 0; by < 2; by++)
                for (int bx = 0; bx < 2; bx++)
                    if (rows >> by & cols >> bx & 1) covered |= 3u << (8 + 2 * (bx + 2 * by));
            t[rows * 4 + cols] = uint16_t(covered);
        }
    return t;
}();

}  // namespace

void enc_mark_cb_parts(tolv_enc_thread* thread, const tolv_cb* cb) {
    int mode = cb->part_mode;
    if (cb->flags & CB_INTRA) mode = cb->luma_mode[1] == -1 ? int(PART_2Nx2N) : int(PART_NxN);
    TOLV_ASSERT(mode >= 0 && mode < NB_PART_MODES);
    const unsigned node = unsigned(cb - thread->cb) & 0xFF;
    const int s = 1 << cb->log2_size;
    // CBs lie on the 8x8 grid: the CB's first cell, in rows of 10
    int16_t* base = map_origin(thread) + (cb->y >> 3) * 10 + (cb->x >> 3);
    for (int i = 0; i < part_count_table[mode]; i++) {
        int size[2], off[2];
        enc_part_rect_4x4(size, off, mode, i, s);
        // PUs narrower or lower than 4 samples (nLx2N of an 8x8 CB) have no 4x4 block of their own.
        if (!size[0] || !size[1]) continue;
        const int x0 = off[0], x1 = off[0] + size[0], y0 = off[1], y1 = off[1] + size[1];
        const unsigned pu_bits = (unsigned(i) & 3) * 0x5500u;  // the PU index in all four blocks
        if (!((x0 | x1 | y0 | y1) & 1)) {
            // whole cells: node and the four PU indices written at once, up
            // to four cells per store
            const uint16_t v = uint16_t(node | pu_bits);
            const uint64_t four = v * 0x0001000100010001ull;
            const int cells = (x1 - x0) >> 1;
            for (int cy = y0 >> 1; cy < y1 >> 1; cy++) {
                int16_t* c = base + cy * 10 + (x0 >> 1);
                int k = cells;
                for (; k >= 4; k -= 4, c += 4) memcpy(c, &four, 8);
                if (k >= 2) {
                    memcpy(c, &four, 4);
                    c += 2;
                    k -= 2;
                }
                if (k) memcpy(c, &four, 2);
            }
            continue;
        }
        // cells partly covered: the PU indices of the blocks inside the PU,
        // block (bx, by) of a cell at bits 8 + 2 (bx + 2 by)
        for (int cy = y0 >> 1; cy <= (y1 - 1) >> 1; cy++) {
            const unsigned rows = (2 * cy >= y0 ? 1u : 0u) | (2 * cy + 1 < y1 ? 2u : 0u);
            for (int cx = x0 >> 1; cx <= (x1 - 1) >> 1; cx++) {
                const unsigned cols = (2 * cx >= x0 ? 1u : 0u) | (2 * cx + 1 < x1 ? 2u : 0u);
                const unsigned covered = cell_cover[rows * 4 + cols];
                int16_t* c = base + cy * 10 + cx;
                const unsigned v = (unsigned(uint16_t(*c)) & ~(0xFFu | covered)) | node |
                                   (pu_bits & covered);
                *c = int16_t(v);
            }
        }
    }
}

void enc_mark_cb_tree_parts(tolv_enc_thread* thread, const tolv_cb* cb) {
    if (cb->flags & CB_SPLIT) {
        for (int k = 0; k < 4; k++) enc_mark_cb_tree_parts(thread, &thread->cb[cb->first_child + k]);
        return;
    }
    // Blocks outside the picture keep the unavailable sentinel.
    if (cb->flags & CB_PRESENT) enc_mark_cb_parts(thread, cb);
}

int enc_load_nbr_cb(tolv_enc_thread* thread, int next_node, int pos, int side) {
    TOLV_ASSERT(next_node >= CB_NBR_FIRST && next_node < CB_SENTINEL);
    const tolv_main_data* md = thread->md;
    const tolv_frame* f = thread->frame;
    int x4, y4;
    switch (side) {
    case SIDE_ABOVE:
    case SIDE_ABOVE_RIGHT: x4 = 2 * pos, y4 = -1; break;
    case SIDE_LEFT: x4 = -1, y4 = 2 * pos; break;
    default: x4 = -1, y4 = -1; break;
    }
    int w8 = md->coded_width >> 3, w4 = md->coded_width >> 2;
    intptr_t e8 = intptr_t((thread->ctb_py >> 3) + (y4 >> 1)) * w8 + (thread->ctb_px >> 3) + (x4 >> 1);
    intptr_t e4 = intptr_t((thread->ctb_py >> 2) + y4) * w4 + (thread->ctb_px >> 2) + x4;
    uint16_t edge = f->edge_map[e8];

    tolv_cb* nd = &thread->cb[next_node];
    memset(nd, 0, sizeof(*nd));
    nd->z_idx = -1;
    nd->log2_size = int8_t(((edge >> 1) & 3) + 3);
    nd->flags = CB_PRESENT;
    const bool intra = edge & 1;
    if (intra) nd->flags |= CB_INTRA;
    if (edge & 0x100) nd->flags |= CB_SKIP;
    nd->luma_mode[1] = -1;
    const int8_t* ri = f->ref_idx_map;
    const tolv_mv* mv = f->mv_map;
    if (intra) {
        nd->luma_mode[0] = int8_t(f->block_flags[e4] & 63);
        nd->ref_idx[0][0] = nd->ref_idx[0][1] = nd->ref_idx[1][0] = nd->ref_idx[1][1] = -1;
    } else {
        nd->ref_idx[0][0] = ri[2 * e4];
        nd->ref_idx[0][1] = ri[2 * e4 + 1];
        nd->mv[0][0] = mv[2 * e4];
        nd->mv[0][1] = mv[2 * e4 + 1];
    }

    int s = 1 << nd->log2_size;
    int len = s / 4;  // 4x4 blocks along the edge
    int split = len;
    if (side == SIDE_ABOVE || side == SIDE_LEFT) {
        intptr_t step = side == SIDE_ABOVE ? 1 : w4;
        for (int j = 1; j <= 3; j++) {
            if ((intra || s == 8) && j != 2) continue;
            intptr_t e = e4 + step * (j * s / 16);
            bool differs;
            if (intra) {
                differs = (f->block_flags[e] & 63) != (f->block_flags[e4] & 63);
            } else {
                differs = ri[2 * e] != ri[2 * e4] || ri[2 * e + 1] != ri[2 * e4 + 1] ||
                          mv[2 * e] != mv[2 * e4] || mv[2 * e + 1] != mv[2 * e4 + 1];
            }
            if (!differs) continue;
            if (intra) {
                nd->luma_mode[1] = int8_t(f->block_flags[e] & 63);
            } else {
                nd->ref_idx[1][0] = ri[2 * e];
                nd->ref_idx[1][1] = ri[2 * e + 1];
                nd->mv[1][0] = mv[2 * e];
                nd->mv[1][1] = mv[2 * e + 1];
            }
            split = j * s / 16;
            break;
        }
        // Stored maps always hold whole CBs of this CTB size; the bound keeps
        // inconsistent data from writing outside the map's border.
        int room = 2 * (md->ctb_size >> 3) - 2 * pos;
        if (len > room) len = room;
        int16_t* base = map_origin(thread);
        for (int k = 0; k < len; k++) {
            if (side == SIDE_ABOVE) enc_nbr_map_set(base, x4 + k, y4, next_node, k >= split);
            else enc_nbr_map_set(base, x4, y4 + k, next_node, k >= split);
        }
    } else {
        enc_nbr_map_set(map_origin(thread), x4, y4, next_node, 0);
    }
    return s / 8;
}

void enc_load_ctb_nbrs(tolv_enc_thread* thread) {
    const tolv_main_data* md = thread->md;
    int ctb = md->ctb_size, n = ctb >> 3;
    int flags = thread->ctb_flags;
    int wa = md->coded_width - thread->ctb_px, ha = md->coded_height - thread->ctb_py;
    if (wa > ctb) wa = ctb;
    if (ha > ctb) ha = ctb;
    int16_t(*map)[10] = thread->nb_map;
    int next = CB_NBR_FIRST;

    if (flags & CTB_ABOVE_LEFT) enc_load_nbr_cb(thread, next++, 0, SIDE_ABOVE_LEFT);
    else map[0][0] = CB_SENTINEL;
    for (int i = 0; i < n;) {
        if ((flags & CTB_ABOVE) && i < wa / 8) {
            i += enc_load_nbr_cb(thread, next++, i, SIDE_ABOVE);
        } else {
            map[0][i + 1] = CB_SENTINEL;
            i++;
        }
    }
    if (flags & CTB_ABOVE_RIGHT) enc_load_nbr_cb(thread, next++, n, SIDE_ABOVE_RIGHT);
    else map[0][n + 1] = CB_SENTINEL;
    for (int j = 0; j < n;) {
        if ((flags & CTB_LEFT) && j < ha / 8) {
            j += enc_load_nbr_cb(thread, next++, j, SIDE_LEFT);
        } else {
            map[j + 1][0] = CB_SENTINEL;
            j++;
        }
    }
}

}  // namespace TOLV_NS

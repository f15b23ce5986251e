// Block geometry shared by analysis, prediction, reconstruction and syntax:
// partition modes and PU rectangles, z-order, plane offsets inside the CTB and
// the CTB neighbour map of the per-thread context.
#pragma once

#include "bitdepth.h"

#include "thread.h"

namespace TOLV_NS {

// Partition mode of a 2N x 2N coding block.
enum tolv_part_mode : int8_t {
    PART_2Nx2N = 0, PART_2NxN, PART_Nx2N, PART_NxN,
    PART_2NxnU, PART_2NxnD, PART_nLx2N, PART_nRx2N,
    NB_PART_MODES
};

// First neighbour node of the per-thread coding-block array (the CTB's own
// quadtree uses the nodes before it, the sentinel CB_SENTINEL follows the 18 after it).
enum { CB_NBR_FIRST = 85 };

// Sides of the CTB for enc_load_nbr_cb.
enum tolv_nbr_side : int { SIDE_ABOVE_LEFT = 0, SIDE_ABOVE, SIDE_ABOVE_RIGHT, SIDE_LEFT };

// PUs per mode.
extern const uint8_t part_count_table[NB_PART_MODES];
// [mode][pu][0]: height quarters << 4 | width quarters; [1]: y quarters << 4 | x quarters
extern const uint8_t part_rect_table[NB_PART_MODES][4][2];

// Z-order index of (x, y): bits interleaved, x in the lower bit of each pair.
inline int enc_z_index(int x, int y) {
    int z = 0;
    for (int b = 0; (x >> b) | (y >> b); b++)
        z |= ((x >> b) & 1) << (2 * b) | ((y >> b) & 1) << (2 * b + 1);
    return z;
}

// PU rectangle of the CB's side cb_size, shifted down by shift (2 samples, 4
// 4x4 blocks): size = {width, height}, offset = {x, y}.
inline void enc_part_rect_shift(int size[2], int offset[2], int mode, int pu, int cb_size,
                                int shift) {
    const uint8_t* r = part_rect_table[mode][pu];
    size[0] = (cb_size * (r[0] & 15)) >> shift;
    size[1] = (cb_size * (r[0] >> 4)) >> shift;
    offset[0] = (cb_size * (r[1] & 15)) >> shift;
    offset[1] = (cb_size * (r[1] >> 4)) >> shift;
}
// PU rectangle in samples. Inline: prediction, motion search and candidate
// lists ask for it per PU.
inline void enc_part_rect(int size[2], int offset[2], int mode, int pu, int cb_size) {
    enc_part_rect_shift(size, offset, mode, pu, cb_size, 2);
}
// The same in 4x4-block units.
inline void enc_part_rect_4x4(int size[2], int offset[2], int mode, int pu, int cb_size) {
    enc_part_rect_shift(size, offset, mode, pu, cb_size, 4);
}

// The map cell that (x4, y4) addresses relative to base (normally the cell
// at row 1, column 1: the CTB's top-left 8x8 block); 4x4 units, -1 = left/above.
inline int16_t* enc_nbr_map_cell(int16_t* base, int x4, int y4) {
    return base + (y4 >> 1) * 10 + (x4 >> 1);
}
// Sets the cell's node and the 4x4 block's PU index; the cell's other PU indices stay.
void enc_nbr_map_set(int16_t* cell, int x4, int y4, int node, int pu);
// Node and PU index of the 4x4 block (x4, y4) relative to the CTB, from the
// neighbour map: a cell per 8x8 block, the node in its low byte
// and the PU index of 4x4 block (bx, by) at bits 8 + 2 (bx + 2 by). Inline:
// every candidate list and context reads it.
inline void enc_nbr_map_get(const tolv_enc_thread* thread, int x4, int y4, int* node, int* pu) {
    const unsigned v = uint16_t(*(&thread->nb_map[1][1] + (y4 >> 1) * 10 + (x4 >> 1)));
    *node = int(v & 0xFF);
    *pu = int(v >> (8 + 2 * ((x4 & 1) + 2 * (y4 & 1)))) & 3;
}

// Records one decided coding block of the CTB in the map.
void enc_mark_cb_parts(tolv_enc_thread* thread, const tolv_cb* cb);
// enc_mark_cb_parts on every leaf of cb's subtree.
void enc_mark_cb_tree_parts(tolv_enc_thread* thread, const tolv_cb* cb);

// Makes neighbour node next_node from the frame's stored block information at
// position pos (in 8x8 units along the side) and records it in the map;
// returns its extent along the side in 8x8 units.
int enc_load_nbr_cb(tolv_enc_thread* thread, int next_node, int pos, int side);
// Fills the map's border (above-left, above, above-right, left) for the current CTB.
void enc_load_ctb_nbrs(tolv_enc_thread* thread);

// Sample offset of (x, y), relative to the current CTB in the plane's own
// units, in a source or reconstructed plane (luma stride for both). Inline:
// every block the analysis tries asks for it.
inline int enc_ctb_plane_offset(const tolv_enc_thread* thread, int chroma, int x, int y) {
    const int c = chroma ? 1 : 0;
    return (y + (thread->ctb_py >> c)) * thread->stride + (thread->ctb_px >> c) + x;
}

}  // namespace TOLV_NS

// Block-information maps of a frame, written after each CTB: per 8x8 block
// the kind, CB size and deblocking edges (tolv_edge_map), per 4x4 block the
// intra luma mode and luma residual flag (tolv_block_flag_map), the QP per 8x8
// block (tolv_qp_map) and the motion field; read by the neighbour loading of
// later CTBs, by later frames (collocated motion) and by deblocking.
#pragma once

#include "bitdepth.h"

namespace TOLV_NS {

struct tolv_enc_thread;
struct tolv_cb;

// tolv_edge_map: one unsigned 16-bit entry per 8x8 luma block, rows of Wc / 8.
enum tolv_edge_bits : uint16_t {
    EDGE_INTRA = 0x001,        // the block belongs to an intra CB
    EDGE_LOG2 = 0x006,         // log2 of the CB size - 3, at bit 1
    EDGE_FILTER_TOP = 0x008,   // the top edge is a transform or prediction edge to deblock
    EDGE_FILTER_LEFT = 0x010,  // the left edge likewise
    EDGE_TU_TOP = 0x020,       // the top edge is a transform-block edge
    EDGE_TU_LEFT = 0x040,      // the left edge is a transform-block edge
    EDGE_SKIP = 0x100,         // the block belongs to a skipped CB
};
enum { EDGE_LOG2_SHIFT = 1 };

// tolv_block_flag_map: one byte per 4x4 luma block, rows of Wc / 4.
enum tolv_block_flag_bits : uint8_t {
    BF_LUMA_MODE = 0x3F,       // intra luma mode of the covering PU (intra CBs only)
    BF_CODED_Y = 0x40,         // the covering luma transform block has coded coefficients
};

// No reference, in deblock_ref_id_map.
enum { DEBLOCK_NO_REF = 16 };

// Writes the maps for every coded leaf CB of node's subtree in z-order and,
// when the frame is deblocked, marks its edges, consuming the CBs' tree bytes
// from the context's tree cursor (which the caller sets to the CTB's first byte).
void enc_store_cb_info(tolv_enc_thread* thread, const tolv_cb* node);
// The QP map entries of the current CTB that lie inside the coded picture get the frame QP.
void enc_store_qp_map(tolv_enc_thread* thread);

// Transform edges and BF_CODED_Y of a leaf CB's transform node of log2 size
// log2_size at (x, y) inside the CB; consumes the node's tree bytes.
void deblock_mark_edges(tolv_enc_thread* thread, const tolv_cb* node, int log2_size, int x, int y);
// The inner prediction-unit edge of an inter CB, where it lies on the 8x8 grid.
void deblock_mark_pu_edges(tolv_enc_thread* thread, const tolv_cb* node);
// deblock_ref_id_map of the context for its frame: per list, entry 1 + r the
// position of reference r's picture in the frame's reference set, entry 0 DEBLOCK_NO_REF.
void deblock_map_ref_ids(tolv_enc_thread* thread);

}  // namespace TOLV_NS

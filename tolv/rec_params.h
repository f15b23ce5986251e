// The parameter block of one transform block and the records a coded block
// leaves in the transform-tree buffers (the reconstruction writes them, the
// syntax writer and the analysis's estimates read them). Apart from rec.h so
// that the per-thread context, which holds both, can include it.
#pragma once

#include "bitdepth.h"

#include <cstdint>

namespace TOLV_NS {

struct tolv_enc_thread;

// ---- Records of coded transform blocks ----

// One transform block with coded residual.
struct tolv_tb_record {
    uint8_t log2_size;     // 2..5
    uint8_t scan_idx;      // 0 up-right diagonal, 1 horizontal, 2 vertical
    uint64_t coded_mask;   // by reverse sub-block scan position
    uint64_t right_coded;  // by sub-block raster position
    uint64_t below_coded;  // by sub-block raster position
    uint64_t sign_hidden;  // by sub-block raster position
};

// One coded 4x4 sub-block; masks by reverse scan position inside the sub-block.
struct tolv_subblock_record {
    uint16_t sig;
    uint16_t signs;
    uint16_t escape;
    uint8_t gt1;
    uint8_t count_gt2;     // bits 0-4 non-zero count, bit 5 greater-than-2 flag
};

struct tolv_tt_cursors {
    uint8_t* tt_cur;
    tolv_tb_record* tb_cur;
    tolv_subblock_record* sb_cur;
    uint16_t* level_cur;   // 16 absolute levels per array (0..32768: unsigned, never truncated)
};

// ---- Parameter block ----

// Parameter block of one transform block (the object rp).
struct tolv_rec_params {
    tolv_enc_thread* thr;            // its scratch top goes to the transform kernels
    const pixel* src;                // source block
    int32_t src_stride;              // in samples
    const pixel* pred;               // prediction block
    int32_t pred_stride;
    pixel* rec;                      // reconstructed block; must be set
    int32_t rec_stride;
    tolv_tt_cursors* tt_cursors;     // where a coded block is recorded; null: not recorded
    const uint8_t* contexts;         // [154] CABAC context states, read by RDOQ
    // The quantiser and dequantiser of the QP, bit depth and size: rec_set_quant.
    int32_t quant_mult;              // forward multiplier
    int32_t quant_add;               // rounding offset of the quantiser
    int32_t quant_shift;             // right shift of the quantiser
    int32_t dequant_mult;            // levelScale x 2^(QP / 6)
    int32_t dequant_add;             // rounding offset of the dequantiser
    int32_t dequant_shift;           // right shift of the dequantiser
    double rdoq_err_scale;           // out (RDOQ): distortion per squared scaled error
    double lambda;                   // RDOQ Lagrange multiplier of the component
    uint8_t comp;                    // 0 Y, 1 Cb, 2 Cr
    uint8_t log2_size;               // 2..5
    uint8_t tt_depth;                // transform-tree depth in the coding block
    uint8_t use_dst;                 // 1: 4x4 DST (intra luma 4x4)
    uint8_t scan_idx;                // 0 up-right diagonal, 1 horizontal, 2 vertical
    uint8_t no_residual;             // 1: reconstruct the prediction, code nothing
    uint8_t sign_hiding;             // sign data hiding on (RDOQ only)
    uint8_t rdoq;                    // 1: rate-distortion-optimised quantisation
    uint8_t qp;                      // QP of the component, 0..51 + 6 x (bit_depth - 8)
    uint8_t bit_depth;               // sample bit depth of the component
    uint8_t intra_frame;             // 1 in an I frame (rounding offset 171/512, else 85/512)
    uint8_t cbf_explicit;            // 1 intra coding block, 0 inter (RDOQ's cbf context)
};

}  // namespace TOLV_NS

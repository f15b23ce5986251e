// Transforms, quantisation and the coding of one transform block: residual,
// forward transform, quantisation, dequantisation, inverse transform and the
// reconstruction against the prediction, as a decoder reconstructs it.
#pragma once

#include <array>

#include "bitdepth.h"
#include "check.h"
#include "kernel.h"
#include "rec_params.h"
#include "thread.h"

namespace TOLV_NS {

// H.265 8.6.4.2 transMatrix, [basis function][sample position]
extern const int8_t dct_matrix_table[32][32];
// H.265 8.6.4.2 DST-VII matrix of 4x4 intra luma blocks, [basis function][sample position]
extern const int8_t dst_matrix[4][4];
// forward quantiser multipliers by QP % 6, about 2^20 / levelScale
extern const int16_t quant_scale_table[6];
// H.265 8.6.3 levelScale by QP % 6
extern const int16_t dequant_scale_table[6];

// Writes the portable transform, quantisation and dequantisation kernels into t.
void rec_fill_kernels(tolv_kernel_tables* t);

// Forward entries (tolv_fwd_transform_fn): coefficients of src - pred at bit
// depth 8; the 2-D result is in raster order, row = vertical frequency.
void rec_fwd_dct4(int16_t* coeffs, const pixel* src, int src_stride, const pixel* pred,
                  int pred_stride, int16_t* scratch);
void rec_fwd_dct8(int16_t* coeffs, const pixel* src, int src_stride, const pixel* pred,
                  int pred_stride, int16_t* scratch);
void rec_fwd_dct16(int16_t* coeffs, const pixel* src, int src_stride, const pixel* pred,
                   int pred_stride, int16_t* scratch);
void rec_fwd_dct32(int16_t* coeffs, const pixel* src, int src_stride, const pixel* pred,
                   int pred_stride, int16_t* scratch);
void rec_fwd_dst4(int16_t* coeffs, const pixel* src, int src_stride, const pixel* pred,
                  int pred_stride, int16_t* scratch);

// Inverse entries (tolv_inv_transform_fn): dst = clip(pred + inverse transform)
// at bit depth 8, equal to H.265 8.6.2 with flat scaling.
void rec_inv_dct4(pixel* dst, int dst_stride, const pixel* pred, int pred_stride,
                  const int16_t* coeffs, int16_t* scratch);
void rec_inv_dct8(pixel* dst, int dst_stride, const pixel* pred, int pred_stride,
                  const int16_t* coeffs, int16_t* scratch);
void rec_inv_dct16(pixel* dst, int dst_stride, const pixel* pred, int pred_stride,
                   const int16_t* coeffs, int16_t* scratch);
void rec_inv_dct32(pixel* dst, int dst_stride, const pixel* pred, int pred_stride,
                   const int16_t* coeffs, int16_t* scratch);
void rec_inv_dst4(pixel* dst, int dst_stride, const pixel* pred, int pred_stride,
                  const int16_t* coeffs, int16_t* scratch);

// The same transforms for any bit depth the build holds (8 in the 8-bit build,
// 8..14 in the high-bit-depth build), by tolv_tx_slot: the forward first-stage
// shift grows by bit_depth - 8, the inverse second-stage shift is 20 - bit_depth
// and samples are clipped to 0..2^bit_depth - 1. The table entries receive no
// bit depth, so the high-bit-depth transform-block coder calls these.
void rec_fwd_transform(int16_t* coeffs, const pixel* src, int src_stride, const pixel* pred,
                       int pred_stride, int slot, int bit_depth);
void rec_inv_transform(pixel* dst, int dst_stride, const pixel* pred, int pred_stride,
                       const int16_t* coeffs, int slot, int bit_depth);

// One-dimensional passes over N lines of N values, each writing its output
// transposed. Forward: line i is row i of in, result j goes to out[j * N + i],
// rounded by shift and stored unclipped. Inverse: line i is column i of in,
// sample n goes to out[i * N + n], rounded by shift and clipped to 16 bits.
void rec_fdct4_pass(int16_t* out, const int16_t* in, int shift);
void rec_fdct8_pass(int16_t* out, const int16_t* in, int shift);
void rec_fdct16_pass(int16_t* out, const int16_t* in, int shift);
void rec_fdct32_pass(int16_t* out, const int16_t* in, int shift);
void rec_fdst4_pass(int16_t* out, const int16_t* in, int shift);
void rec_idct4_pass(int16_t* out, const int16_t* in, int shift);
void rec_idct8_pass(int16_t* out, const int16_t* in, int shift);
void rec_idct16_pass(int16_t* out, const int16_t* in, int shift);
void rec_idct32_pass(int16_t* out, const int16_t* in, int shift);
void rec_idst4_pass(int16_t* out, const int16_t* in, int shift);

// dst = clip(pred + res, 0, 2^bit_depth - 1) over n x n samples; res has row length n.
void rec_add_residual(pixel* dst, int dst_stride, const pixel* pred, int pred_stride,
                      const int16_t* res, int n, int bit_depth);
#if TOLV_HBD
// res = src - pred over n x n samples; res has row length n.
void rec_residual_diff(int16_t* res, const pixel* src, int src_stride, const pixel* pred,
                       int pred_stride, int n);
#endif

// Plain quantiser (tolv_quant_fn) over size x size values: level =
// (|c| x mult + add) >> shift with the sign of c, magnitude at most 32767.
// Needs mult <= 32767 and add < 2^31. Returns 1 when any level is non-zero.
int rec_quant(int16_t* levels, const int16_t* coeffs, int size, int mult, int add, int shift);
// Dequantiser (tolv_dequant_fn): c = (l x mult + add) >> shift, clipped to -32768..32767.
void rec_dequant(int16_t* coeffs, const int16_t* levels, int size, int mult, int add,
                 int shift);

// Sets the quantiser and dequantiser members of rp from its qp, bit_depth,
// log2_size, rdoq and intra_frame: with RDOQ the quantiser rounds to nearest
// (RDOQ's starting levels), otherwise it has the dead zone of the frame kind.
void rec_set_quant(tolv_rec_params* rp);

// Codes one transform block: residual, transform, quantisation, and the
// reconstruction at rp->rec, with the quantiser members as rec_set_quant
// leaves them. Returns the coded block flag (1 when any level is non-zero).
int rec_code_tb(tolv_rec_params* rp);

// ---------------------------------------------------------------------------
// Rate-distortion-optimised quantisation (rec_quant.cpp). Rates are in
// 1/32768 bit, read from the live context states (rp->contexts) through
// cabac_entropy_bits; costs are distortion + lambda x rate in doubles.

// Quantises the N x N coefficients (raster order) of rp into signed levels by
// rate-distortion cost: per-coefficient level choice, dropping of 4x4
// sub-blocks, choice of the last position and of the coded block flag, then,
// with rp->sign_hiding, the parity adjustments of sign data hiding. Needs
// quant_mult, quant_shift and quant_add = 2^(quant_shift - 1) set; writes
// rdoq_err_scale and the sign_hidden mask of the record at
// rp->tt_cursors->tb_cur (when a cursor block is given). Every level keeps
// the sign of its coefficient and a magnitude of at most the rounded level + 1.
// Returns 1 when any level is non-zero.
int rec_rdoq(tolv_rec_params* rp, int16_t* levels, const int16_t* coeffs);
// Rate of one absolute level without its sign and significance bins: the
// greater1 and greater2 flags with contexts g1_ctx and g2_ctx and the
// coeff_abs_level_remaining bins with Rice parameter rice, c1_idx being the
// number of non-zero levels before it in its sub-block and c2_idx 1 once one
// above 1 came before (H.265 7.3.8.11).
uint32_t rec_level_rate(const uint8_t* contexts, int level, int g1_ctx, int g2_ctx, int rice,
                        int c1_idx, int c2_idx);
// Rates of last_sig_coeff_x_prefix and _y_prefix values 0 .. 2 log2_size - 1
// with their terminating bins, the states advancing along each prefix as the
// coder moves them; chroma selects the chroma contexts.
void rec_last_prefix_rates(const uint8_t* contexts, int chroma, int log2_size,
                           uint32_t rate_x[10], uint32_t rate_y[10]);
// Charges a just-coded transform block to the bit accumulator of thread->cbs
// and advances the context states as the CTU syntax writer will: its coded
// block flag (cbf_luma or cbf_cb/cbf_cr at tt_depth) and, when cbf is 1, the
// residual coding of the records at the cursors, which end past them.
void rec_update_tb_rate(tolv_enc_thread* thread, int cbf, int comp, int tt_depth);

// ---------------------------------------------------------------------------
// Reconstruction of transform trees (rec_ctb.cpp): the decided coding-block and
// transform trees of a CTB become predictions, coded residuals and
// reconstructed samples; the tree bytes are rewritten with the final coded
// block flags, and every coded transform block leaves a tolv_tb_record, its
// coded 4x4 sub-blocks tolv_subblock_records and, where a level escapes, an
// array of 16 absolute levels, in exactly the order the CTU syntax writer
// reads them: per transform unit luma, Cb, Cr; the chroma of four 4x4 luma
// blocks after the fourth; sub-blocks from the last coded one back to the
// first, the DC sub-block always last (an all-zero record when it has no level).

struct tolv_cb;

// The coefficient scans of H.265 6.5.3 to 6.5.5 (up-right diagonal,
// horizontal, vertical), each in reverse order (entry 0 = the last position of
// the forward scan), as raster indices y * s + x of an s x s grid: side 8 at 0,
// 64, 128; side 4 at 192, 208, 224; side 2 at 240, 244, 248; side 1 at 252,
// 253, 254. Entries 256.. repeat the layout with sub-block origins y * 4s + x:
// four times the origin is the offset of the sub-block's first coefficient in
// a block of side 4s.
extern const std::array<uint8_t, 512> coeff_scan_table;
// Start in coeff_scan_table of the sub-block scan of a transform block, by
// 3 x (log2 size - 2) + scan_idx; entries 6..8 are also the scans inside a sub-block.
extern const uint8_t scan_offset_table[12];
// Start of the side-4 scans in coeff_scan_table: the 16 positions inside every
// sub-block, at + 16 x scan_idx.
enum { COEFF_SCAN_SUBBLOCK = 192 };

// Prepares the thread's transform-block parameters of each component class
// and block size (rec_init_params copies them): the members that follow from
// the thread and the block size (contexts, lambda, QP, bit depth, sign hiding,
// RDOQ as the encoder has it, the quantiser), the planes null and the flags 0.
// The CTB entries of the analysis and of the reconstruction call this; it
// refills the parameters only when a value they follow from (the frame and its
// kind, the QPs, the lambdas, the encoder's flags) has changed.
void rec_prepare_params(tolv_enc_thread* thread);
// Sets a transform block's parameters from the thread's prepared ones
// (rec_prepare_params) of the component and size; the caller sets the planes
// and the scan. The final reconstruction and the analysis's trials thus
// quantise alike. Inline, one copy of the prepared block: the analysis sets
// up blocks at a high rate.
inline void rec_init_params(tolv_rec_params* rp, tolv_enc_thread* thread, int comp, int log2_size,
                            int tt_depth) {
    TOLV_ASSERT(unsigned(log2_size - 2) <= 3);
    const tolv_rec_params* base = &thread->rec_base[comp != 0][log2_size - 2];
    // a thread whose parameters were never prepared has no thread pointer there
    TOLV_ASSERT(base->thr == thread);
    *rp = *base;
    rp->comp = uint8_t(comp);
    rp->tt_depth = uint8_t(tt_depth);
}

// Rewinds the tree, record, sub-block and level cursors to their buffers.
void rec_reset_tt_cursors(tolv_enc_thread* thread);
// The record, sub-block and level cursors alone back to their buffers' starts
// (the tree cursor stays): where a trial of the analysis records its block.
inline void rec_reset_record_cursors(tolv_enc_thread* thread) {
    thread->cursors.tb_cur = thread->tb_buf;
    thread->cursors.sb_cur = thread->sb_buf;
    thread->cursors.level_cur = thread->level_buf[0];
}
// Final reconstruction of the current CTB from its node 0; the CABAC engine is
// left as found.
void rec_ctb(tolv_enc_thread* thread);
// One node of the coding-block tree with its subtree.
void rec_cb(tolv_enc_thread* thread, const tolv_cb* node);
// Intra transform tree of a node of log2 size log2_size at (x, y), luma samples
// in the CTB; mode_idx selects the luma mode. Returns the coded block flags
// (TT_CBF_Y | TT_CBF_CB | TT_CBF_CR) of the subtree.
int rec_intra_tt(tolv_enc_thread* thread, const tolv_cb* node, int nxn, int mode_idx,
                 int log2_size, int x, int y);
// Predicts and codes one intra transform block at (x, y) in the component's
// samples relative to the CTB; returns its coded block flag.
int rec_intra_tb(tolv_enc_thread* thread, int comp, int log2_size, int mode, int no_residual,
                 int x, int y, int tt_depth);
void rec_inter_cb(tolv_enc_thread* thread, const tolv_cb* node);
// Inter transform tree of a node at (x, y) inside the coding block (luma
// samples); pred holds the CB's Y, Cb and Cr predictions with strides 2^B and
// 2^(B-1), B the CB's log2 size. Returns the coded block flags of the subtree.
int rec_inter_tt(tolv_enc_thread* thread, const tolv_cb* node, const pixel* const pred[3],
                 int log2_size, int x, int y);
int rec_inter_tb(tolv_enc_thread* thread, const pixel* pred, int pred_stride, int comp,
                 int log2_size, int use_dst, int scan_idx, int no_residual, int x, int y,
                 int tt_depth);
// Codes one transform block of the current frame against pred and records it at
// the context's cursors; (x, y) in the component's samples relative to the CTB.
// Quantises with RDOQ where the encoder has it on. Returns the coded block flag.
int rec_tb(tolv_enc_thread* thread, const pixel* pred, int pred_stride, int comp, int log2_size,
           int use_dst, int scan_idx, int no_residual, int x, int y, int tt_depth, int intra);
// The recording step of rec_code_tb for a block with coded levels (raster
// order, N x N): the tolv_tb_record at tb_cur (sign_hidden cleared when asked,
// otherwise as RDOQ left it), its sub-block records and level arrays; the
// cursors then advance past them.
void rec_record_tb(tolv_tt_cursors* cursors, const int16_t* levels, int log2_size, int scan_idx,
                   int clear_sign_hidden);
// The portable sub-block packer (tolv_pack_subblock_fn) that rec_record_tb
// reaches through the kernel table.
uint64_t rec_pack_subblock(uint16_t* lv, const int16_t* blk, int stride, int scan_idx);

}  // namespace TOLV_NS

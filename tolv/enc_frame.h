// Frame encode driver: the encode entry of a build (intake, lookahead,
// reference set, QP and lambdas, reference lists, the CTB loop through
// analysis, reconstruction and the bitstream layer, access-unit output and
// the steps after a frame) and the reconstruction dump writer.
#pragma once

#include <cstdint>
#include <cstdio>

#include "bitdepth.h"
#include "enc.h"

namespace TOLV_NS {

// The encode entry (declared with the other entries in enc.h):
// int enc_encode_request(void* md, tolv_enc_req* req);
//   0: an access unit is in every output descriptor; 1: nothing to output.

// Derives the reference set of f from the last coded frame (f.refs in
// ascending order number, with its past and future counts); candidates that
// drop out lose their reference state and go back to their pools. A picture
// shown after the last CRA or IDR picture coded keeps nothing shown before it.
void enc_derive_ref_set(tolv_main_data* md, tolv_frame* f);

// The frame QP from the rate-control QP rc_qp and, from it, the QPs, lambdas
// and chroma weight of the thread's context (f is the thread's frame).
void enc_setup_frame_qp(tolv_enc_thread* thread, tolv_frame* f, int rc_qp);

// The reference lists of f in the thread's context (none for an I frame) and
// their counts in the frame.
void enc_setup_ref_lists(tolv_enc_thread* thread, tolv_frame* f);

// Writes one picture of the reconstruction dump at its input-order position
// index: the luma plane and the two chroma planes (subsampled by hs, vs) of
// width x height luma samples, rows of the given stride (samples). A failed
// seek writes nothing.
void enc_dump_yuv_frame(FILE* file, const pixel* const planes[3], int64_t index, int stride,
                        int width, int height, int hs, int vs);

// Records that the reconstruction dump cannot be written, with its path and
// the reason (errno err, EIO where none is known), as the encoder's failure.
void enc_dump_failed(tolv_main_data* md, int err);

// The coding-block node template of the thread's current CTB: every node of
// the quadtree from the CTB size down to the minimum CB size, with position,
// children, z-order index and picture-edge flags.
void enc_setup_cb_template(tolv_enc_thread* thread);

// ---- Stages of the CTB loop provided by other modules ----

// Decides the coding-block tree, prediction and transform trees of the
// current CTB into the nodes and the tree bytes; returns 1.
int analyze_ctb(tolv_enc_thread* thread);

// ---- Reference padding and half-sample planes of the thread's frame ----

// Pads the three reconstructed planes of the thread's current frame (luma by
// 72, chroma by 36 samples on every side).
void pixel_pad_frame(tolv_enc_thread* thread);
// Computes and pads the three half-sample luma planes of the thread's current
// frame; run after pixel_pad_frame.
void pixel_build_hpel_planes(tolv_enc_thread* thread);

}  // namespace TOLV_NS

// Rate control: the QP of every frame, constant ("cqp") or from average
// bit-rate statistics ("abr") updated after each coded frame.
#pragma once

#include "bitdepth.h"
#include "tolv.h"

namespace TOLV_NS {

struct tolv_main_data;
struct tolv_frame;
struct tolv_enc_thread;

enum { RC_CQP = 0, RC_ABR = 1 };

struct tolv_rc_state {
    int32_t method;           // RC_CQP or RC_ABR ("rc")
    double conv_exp;          // "lt-conv-exp"
    int32_t conv_min;         // "lt-conv-min"
    int64_t total_bits;       // bits of the frames recorded so far
    int64_t total_target;     // target bits of those frames
    double fps;
    double cplx[3];           // qscale x bits sums by kind: I, P, B
    double weight[3];         // weight sums by kind
    double decay;             // 0.5
    double qscale_sum;
    int64_t qscale_count;
    int64_t bps;              // target bit/s
    int64_t min_bps, max_bps; // "bitrate-range" in bit/s, normalised
    int8_t qp_min, qp_max;    // "qp-bounds"
};

// Called once by create: method, statistics priming and md->base_qp.
void rc_init(tolv_main_data* md, const tolv_enc_params* params);

// QP (within "qp-bounds") of the thread's current frame; last is the last coded frame.
int rc_frame_qp(tolv_enc_thread* thread, const tolv_frame* last);

// After the access unit was written: records the frame's size; returns 0.
int rc_frame_done(tolv_enc_thread* thread);

// The average-bit-rate statistics update for the thread's frame.
void rc_update_after_frame(tolv_enc_thread* thread, int bits, int qp);

}  // namespace TOLV_NS

// Rate control: constant QP, or average bit rate from per-kind complexity
// statistics (qscale x bits) scaled toward the bit budget.
#include "bitdepth.h"

#include <cmath>

#include "enc.h"
#include "rc.h"
#include "thread.h"

namespace TOLV_NS {

namespace {

// Complexity of one CTB at qscale 1 used to prime the statistics (bits x qscale).
constexpr double prime_ctb_cplx = 162.74078509647373;
constexpr float qscale_lo = 0.2f, qscale_hi = 76.9f;

// Saturating conversions: statistics of absurd inputs (zero rates, huge
// durations) must not turn into undefined float-to-integer casts.
int32_t sat_i32(double v) {
    if (!(v == v)) return 0;
    if (v >= 2147483647.0) return INT32_MAX;
    if (v <= -2147483648.0) return INT32_MIN;
    return int32_t(v);
}

int64_t sat_i64(double v) {
    if (!(v == v)) return 0;
    if (v >= 9.2e18) return INT64_MAX;
    if (v <= -9.2e18) return INT64_MIN;
    return int64_t(v);
}

// NaN goes to the lower bound.
float clamp_qscale(float q) {
    if (!(q >= qscale_lo)) return qscale_lo;
    return q > qscale_hi ? qscale_hi : q;
}

int clamp_qp(const tolv_rc_state* rc, int qp) {
    return qp < rc->qp_min ? rc->qp_min : qp > rc->qp_max ? rc->qp_max : qp;
}

}  // namespace

void rc_init(tolv_main_data* md, const tolv_enc_params* params) {
    tolv_rc_state* rc = &md->rc;
    rc->method = params->rc == RC_ABR ? RC_ABR : RC_CQP;
    rc->fps = double(params->fps_num) / double(params->fps_den);
    if (rc->method == RC_CQP) {
        md->base_qp = params->qp;
        return;
    }
    rc->total_bits = rc->total_target = 0;
    rc->bps = params->bitrate * 1000;
    int64_t lo = params->bitrate_range[0] * 1000, hi = params->bitrate_range[1] * 1000;
    rc->min_bps = lo < 0 ? rc->bps >> 1 : (lo == 0 || lo > rc->bps) ? rc->bps : lo;
    rc->max_bps = hi < 0 ? 2 * rc->bps : (hi == 0 || hi < rc->bps) ? rc->bps : hi;
    rc->conv_min = params->lt_conv_min;
    rc->conv_exp = params->lt_conv_exp;
    // "qp-bounds" is not clamped by the parameter block: keep the bounds a
    // non-empty range of valid QPs.
    int qmin = params->qp_bounds[0], qmax = params->qp_bounds[1];
    qmin = qmin < 0 ? 0 : qmin > 51 ? 51 : qmin;
    qmax = qmax < qmin ? qmin : qmax > 51 ? 51 : qmax;
    rc->qp_min = int8_t(qmin);
    rc->qp_max = int8_t(qmax);

    double n_cplx = double(md->nb_ctbs) * prime_ctb_cplx;
    for (int t = 0; t < 3; t++) {
        rc->cplx[t] = 2.0 * n_cplx;
        rc->weight[t] = 2.0;
    }
    rc->decay = 0.5;
    rc->qscale_count = 2;
    double bits_per_frame = double(params->bitrate) * 1000.0 / rc->fps;
    rc->qscale_sum = 2.0 * n_cplx / bits_per_frame;
    if (!std::isfinite(rc->qscale_sum) || rc->qscale_sum <= 0.0)
        rc->qscale_sum = 2.0 * qscale_hi;  // no usable rate: start from the coarsest qscale

    // Initial QP from the picture size, frame rate and bit rate.
    double pels = double(md->src_width) * double(md->src_height);
    double x = rc->fps * ((pels + pels * 0.5) * 2.0 / 3.0) / double(rc->bps);
    double v = std::pow(10.0, std::log10(x) * 0.56 / 1.75 + 1.19);
    double qpd = v * 0.8333333333333334 + 0.5;
    int qp = std::isfinite(qpd) ? sat_i32(qpd) : (x > 0.0 ? rc->qp_max : params->qp);
    md->base_qp = int8_t(clamp_qp(rc, qp));
}

int rc_frame_qp(tolv_enc_thread* thread, const tolv_frame* last) {
    tolv_main_data* md = thread->md;
    tolv_rc_state* rc = &md->rc;
    tolv_frame* f = thread->frame;
    int t = f->coded_kind;
    f->target_bits = sat_i32(double(f->duration) / 1e9 * double(rc->bps));
    // The update divides by the weight; a recycled or fresh frame object must not carry 0.
    f->rc_weight = 1.0f;
    if (rc->method == RC_CQP || md->nb_coded == 0) return md->base_qp;

    int conv = sat_i32(std::pow(double(md->nb_coded), rc->conv_exp) + double(rc->conv_min));
    float avgq = clamp_qscale(float(rc->qscale_sum / double(rc->qscale_count)));
    int64_t pred = sat_i64(rc->cplx[t] / rc->weight[t] * double(f->rc_weight));
    f->pred_bits = pred;

    int64_t pred_bits_at_avg = sat_i32(double(float(pred) / avgq));
    int64_t num = sat_i64(double(pred_bits_at_avg - f->target_bits) * (conv * 0.25) +
                          double(rc->total_bits - rc->total_target));
    int64_t den = sat_i64(conv * double(rc->bps) / rc->fps);
    double ratio = den > 0 ? double(num) / double(den) + 1.0 : 1.0;
    ratio = !(ratio >= 0.01) ? 0.01 : ratio > 100.0 ? 100.0 : ratio;

    float q = clamp_qscale(float(ratio * avgq));
    f->qscale = q;
    f->bits = sat_i32(double(float(pred) / q));
    // qscale 0.85 is QP 12; six QP steps double it
    float l2 = float(std::log2(double(float(q / 0.85))) * 6.0 + 12.0);
    int qp = clamp_qp(rc, sat_i32(double(l2) + 0.5));
    // An I frame keeps the QP of the frame before it.
    if (t == 0 && last) return last->qp;
    return qp;
}

void rc_update_after_frame(tolv_enc_thread* thread, int bits, int qp) {
    tolv_main_data* md = thread->md;
    tolv_rc_state* rc = &md->rc;
    tolv_frame* f = thread->frame;
    int t = f->coded_kind;
    float q = clamp_qscale(float(float(std::pow(2.0, double(float((qp - 12.0) / 6.0)))) * 0.85));
    f->qscale = q;
    f->bits = bits;
    f->pred_bits = sat_i64(double(q * float(bits)));
    rc->total_bits += bits;
    rc->qscale_sum += q;
    rc->total_target += f->target_bits;
    rc->qscale_count += 1;
    rc->cplx[t] *= rc->decay;
    rc->weight[t] *= rc->decay;
    rc->cplx[t] += double(f->pred_bits) / double(f->rc_weight);
    rc->weight[t] += 1.0;
    md->nb_coded += 1;
}

int rc_frame_done(tolv_enc_thread* thread) {
    tolv_main_data* md = thread->md;
    tolv_frame* f = thread->frame;
    const tolv_enc_req* req = md->cur_req;
    int64_t len = req && req->nb_outs > 0 ? req->outs[0].len : 0;
    f->bits = sat_i32(8.0 * double(len));
    if (md->rc.method == RC_ABR) rc_update_after_frame(thread, f->bits, f->qp);
    return 0;
}

}  // namespace TOLV_NS

// Lookahead: frame intake, the delay queues and the mini-GOP decision.
#include "bitdepth.h"

#include <climits>
#include <cstring>

#include "check.h"
#include "enc.h"
#include "hm_gop.h"
#include "la.h"
#include "pixel.h"

namespace TOLV_NS {

namespace {

// POC above which the intake forces an IDR frame so that POCs restart.
constexpr int32_t poc_restart_limit = 1999999999;

// Copies rows of a caller's plane (byte stride) into an encoder plane (sample stride).
void copy_plane(pixel* dst, int dst_stride, const void* src, int32_t src_stride_bytes, int width,
                int height) {
    const auto* s = static_cast<const uint8_t*>(src);
    for (int y = 0; y < height; y++)
        memcpy(dst + intptr_t(y) * dst_stride, s + intptr_t(y) * src_stride_bytes,
               size_t(width) * sizeof(pixel));
}

void fill_plane(pixel* dst, int stride, int width, int height, pixel v) {
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++) dst[intptr_t(y) * stride + x] = v;
}

int round8(int v) { return (v + 7) & ~7; }

// Copies a visible plane of w x h samples and extends it to cw x ch
// (right padding rounded up to 8 samples; nothing left or above).
void intake_plane(pixel* dst, int stride, const void* src, int32_t src_stride, int w, int h,
                  int cw, int ch, pixel neutral) {
    if (w <= 0 || h <= 0) {
        // A 1-sample-wide or -high picture has no chroma samples to replicate.
        fill_plane(dst, stride, round8(cw), ch, neutral);
        return;
    }
    copy_plane(dst, stride, src, src_stride, w, h);
    pixel_pad_plane(dst, stride, 0, w - 1, 0, h - 1, 0, round8(cw - w), 0, ch - h);
}

void push_back(tolv_frame** queue, int16_t* count, tolv_frame* f) { queue[(*count)++] = f; }

tolv_frame* pop_front(tolv_frame** queue, int16_t* count) {
    tolv_frame* f = queue[0];
    (*count)--;
    memmove(queue, queue + 1, size_t(*count) * sizeof(*queue));
    return f;
}

// The ordinary decision of one mini-GOP from the pending frames: the anchor
// and its B frames into decided; returns the number of frames taken. c is the
// key countdown (large when there are no periodic key frames), t the key type.
int decide_mini_gop(tolv_main_data* md, int c, int t, int no_b, int* is_key_out) {
    tolv_la_state* la = &md->la;
    tolv_frame** pend = la->pending;
    int is_key = *is_key_out;
    int max_b = la->bframes < la->nb_pending - 1 ? la->bframes : la->nb_pending - 1;
    int allow = !no_b && md->ref != 0;
    // A CRA may be preceded by its B frames (leading pictures); other key types may not.
    int nb = c - 2 + (!is_key && t == 0);
    nb = (nb < max_b ? nb : max_b) * allow;
    if (nb < 0) nb = 0;

    // A frame forced to be a key frame ends the B run before it, so that it
    // is the first pending frame of the next decision and becomes a real key frame.
    int nb_b = nb;
    for (int k = 2; k <= nb + 1; k++)
        if (pend[k]->flags & FRAME_KEY) {
            nb_b = k - 2;
            break;
        }
    if (nb_b == c - 1) is_key = 1;  // the anchor falls on the key position

    // Coding order: the anchor, then its B frames in input order.
    tolv_frame* anchor = pend[nb_b + 1];
    anchor->kind = uint8_t(allow);
    if (md->ref != 0) anchor->flags |= FRAME_REF;
    else anchor->flags &= ~uint32_t(FRAME_REF);
    la->decided[0] = anchor;
    for (int i = 0; i < nb_b; i++) {
        tolv_frame* b = pend[i + 1];
        b->kind = 2;
        b->flags &= ~uint32_t(FRAME_REF);
        la->decided[1 + i] = b;
    }
    *is_key_out = is_key;
    return nb_b + 1;
}

}  // namespace

void la_init(tolv_la_state* la, const tolv_enc_params* params, tolv_frame** slots) {
    int len = params->la_len, delay = params->la_delay;
    la->pending = slots;
    la->decided = la->pending + len + 2;
    la->in_queue = la->decided + len + 1;
    la->out_queue = la->in_queue + delay + 1;
    la->key_spacing = params->key_frame_spacing;
    la->key_type = params->key_frame_type;
    la->key_countdown = 1;
    la->la_len = int16_t(len);
    la->nb_pending = la->nb_decided = 0;
    la->bframes = params->bframes;
    la->pending[0] = nullptr;
    la->nb_in = 0;
    // The output queue starts with delay empty entries: each frame leaves delay calls late.
    for (int i = 0; i < delay; i++) la->out_queue[i] = nullptr;
    la->nb_out = int16_t(delay);
}

tolv_frame* la_take_source_frame(tolv_main_data* md, const tolv_enc_req* req) {
    tolv_frame* f = static_cast<tolv_frame*>(enc_pool_take(md, POOL_FRAME));
    f->pool_objs[POOL_FRAME] = f;
    f->pool_objs[POOL_AUX] = nullptr;
    f->pool_objs[POOL_REC] = nullptr;
    enc_attach_src_picture(md, f);
    f->state = FSTATE_IN_LA;
    f->flags = 0;
    f->hm_entry = nullptr;
    f->order = md->order_counter++;
    const tolv_src_frame* src = req->src;
    f->timestamp = src->timestamp;
    f->duration = src->duration;

    if (req->force_key || req->force_idr) f->flags |= FRAME_KEY;
    if (req->force_idr) f->flags |= FRAME_IDR;
    const tolv_frame* last = md->last_coded[0];
    if (f->order == 0 || (last && last->poc > poc_restart_limit)) f->flags = FRAME_KEY | FRAME_IDR;

    // The planes are taken as 4:2:0 whatever the chroma format.
    int w = md->src_width, h = md->src_height, cw = md->coded_width, ch = md->coded_height;
    int stride = md->stride;
    intake_plane(f->src_planes[0], stride, src->planes[0], src->strides[0], w, h, cw, ch, 0);
    // The chroma extension reaches the coded chroma size (cw >> 1) also for odd source sizes.
    pixel neutral = pixel(1 << (md->bit_depth[1] - 1));
    for (int c = 1; c < 3; c++)
        intake_plane(f->src_planes[c], stride, src->planes[c], src->strides[c], w >> 1, h >> 1,
                     cw >> 1, ch >> 1, neutral);
    return f;
}

tolv_frame* la_enqueue(tolv_main_data* md, tolv_frame* frame) {
    tolv_la_state* la = &md->la;
    push_back(la->in_queue, &la->nb_in, frame);
    if (frame) md->nb_la_frames++;
    la_drain_input(md);
    TOLV_ASSERT(la->nb_out > 0 && "*queue_size");
    tolv_frame* f = pop_front(la->out_queue, &la->nb_out);
    if (f) {
        md->nb_la_frames--;
        f->state &= ~uint32_t(FSTATE_IN_LA);
    }
    return f;
}

void la_drain_input(tolv_main_data* md) {
    tolv_la_state* la = &md->la;
    while (la->nb_in > 0) {
        tolv_frame* f = pop_front(la->in_queue, &la->nb_in);
        push_back(la->out_queue, &la->nb_out, la_decide_gop(md, f));
    }
}

tolv_frame* la_decide_gop(tolv_main_data* md, tolv_frame* p) {
    tolv_la_state* la = &md->la;
    if (p) {
        TOLV_ASSERT(la->nb_pending < la->la_len + 1);
        la->pending[++la->nb_pending] = p;
    }
    if (la->nb_pending == 0 || la->nb_decided != 0) goto hand_out;
    // Decisions wait for a full lookahead, except when draining.
    if (p && la->nb_pending < la->la_len + 1) goto hand_out;
    {
        tolv_frame** pend = la->pending;
        const tolv_frame* f = pend[1];
        // A countdown of 0 ("key-frame-spacing" 0) means no periodic key frames.
        const bool periodic = la->key_countdown > 0;
        const int c = periodic ? la->key_countdown : INT_MAX / 2;
        int t = la->key_type;
        int is_key = 0, no_b = 0;
        if (f->flags & FRAME_KEY) {
            is_key = no_b = 1;
            if (f->flags & FRAME_CRA) t = 0;
            else if (f->flags & FRAME_IDR) t = 1;
        }
        if (c == 1) is_key = no_b = 1;

        int taken;
        if (md->nb_hm_gop != 0 && !(f->flags & FRAME_KEY)) {
            // The GOP file decides the whole group. A key frame (the first
            // frame, or one the caller forced) is decided by the rule below:
            // alone, and the groups start again after it.
            hm_gop_apply(md, &taken, &is_key);
        } else {
            taken = decide_mini_gop(md, c, t, no_b, &is_key);
        }

        tolv_frame* first = la->decided[0];
        if (!is_key) {
            if (periodic) la->key_countdown -= taken;
        } else {
            first->kind = 0;
            first->flags |= FRAME_KEY;
            if (t == 0) first->flags |= FRAME_CRA;
            else if (t == 1) first->flags |= FRAME_IDR;
            la->key_countdown = la->key_spacing > 0 ? la->key_spacing : 0;
        }
        // A picture without references can only be coded as an I picture.
        for (int i = 0; i < taken; i++) {
            tolv_frame* d = la->decided[i];
            if (d->flags & FRAME_IDR) d->kind = 0;
        }
        la->nb_decided = int16_t(taken);
        la->nb_pending = int16_t(la->nb_pending - taken);
        memmove(pend + 1, pend + 1 + taken, size_t(la->nb_pending) * sizeof(*pend));
        pend[0] = first;
    }
hand_out:
    if (la->nb_decided == 0) return nullptr;
    return pop_front(la->decided, &la->nb_decided);
}

}  // namespace TOLV_NS

// Lookahead: takes each source picture into a frame object, decides frame
// kinds, key frames, reference flags and the coding order of each mini-GOP,
// and hands the frames out one per call in coding order.
#pragma once

#include "bitdepth.h"
#include "tolv.h"

namespace TOLV_NS {

struct tolv_main_data;
struct tolv_frame;

struct tolv_la_state {
    tolv_frame** pending;     // la_len + 2 slots: [0] the last anchor, [1..nb_pending] undecided, input order
    tolv_frame** decided;     // la_len + 1 slots: decided frames in coding order, not yet handed out
    int32_t key_spacing;      // "key-frame-spacing"; 0 = no periodic key frames
    int32_t key_type;         // "key-frame-type": 0 CRA, 1 IDR, other plain I
    int32_t key_countdown;    // frames until the next key frame; 1 at creation
    int16_t la_len;           // lookahead length L (at least bframes)
    int16_t nb_pending, nb_decided;
    int8_t bframes;           // "bframes"
    tolv_frame** in_queue;    // delay + 1 slots
    tolv_frame** out_queue;   // delay + 1 slots; starts with delay empty entries
    int16_t nb_in, nb_out;
};

// Pointers create reserves for the four lookahead arrays (pending, decided,
// input and output delay queues, one after the other).
inline int la_nb_slots(int la_len, int la_delay) { return 2 * la_len + 2 * la_delay + 5; }

// Sets up the lookahead state from the clamped parameters; slots holds
// la_nb_slots(la_len, la_delay) pointers (the encoder block's regions 11 to 14).
void la_init(tolv_la_state* la, const tolv_enc_params* params, tolv_frame** slots);

// Makes a frame object from the request's source picture (order number,
// timestamps, forced key/IDR flags, copied and padded planes).
tolv_frame* la_take_source_frame(tolv_main_data* md, const tolv_enc_req* req);

// Pushes a frame (nullptr when draining) and returns the next frame to code, or nullptr.
tolv_frame* la_enqueue(tolv_main_data* md, tolv_frame* frame);

// Moves every queued input through the decision into the output delay queue.
void la_drain_input(tolv_main_data* md);

// One decision step with a new frame (or nullptr when draining); returns the
// next decided frame in coding order, or nullptr.
tolv_frame* la_decide_gop(tolv_main_data* md, tolv_frame* frame);

}  // namespace TOLV_NS

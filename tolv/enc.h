// Encoder set-up and tear-down: the memory layout of an encoder inside the
// caller's zeroed block (main data, per-thread context, frame objects,
// pictures, pools, queues, segment buffer, CTB layout), measured and created by
// one routine, and the object pools that recycle frames and pictures.
#pragma once

#include <cstdio>

#include "bitdepth.h"
#include "la.h"
#include "rc.h"
#include "thread.h"
#include "tolv.h"

namespace TOLV_NS {

// ---- Encoder flags (tolv_main_data::flags, copied into tolv_enc_thread::tool_flags) ----

enum tolv_enc_flags : uint32_t {
    ENC_DEBLOCK = 0x2,
    ENC_DEBLOCK_ALL = 0x4,       // always set: every frame is deblocked, not only references
    ENC_SAO = 0x8,
    ENC_SCALING = 0x10,
    ENC_PCM = 0x20,
    ENC_TQ_BYPASS = 0x40,
    ENC_SIGN_HIDING = 0x80,
    ENC_TRANSFORM_SKIP = 0x100,
    ENC_SMOOTH_INTRA = 0x200,
    ENC_AMP = 0x400,
    ENC_TMV = 0x800,
    ENC_CHROMA_ME = 0x1000,
    ENC_HPEL_PLANES = 0x2000,    // always set: references carry three half-sample planes
    ENC_RDOQ = 0x20000,
    ENC_WPP = 0x40000,
};

// sign_data_hiding_enabled_flag: signs are hidden only inside RDOQ, so the
// picture parameter set and the residual writer both need the two switches.
inline bool enc_sign_hiding_active(uint32_t flags) {
    return (flags & ENC_SIGN_HIDING) && (flags & ENC_RDOQ);
}

// tolv_frame::flags
enum tolv_frame_flags : uint32_t {
    FRAME_KEY = 0x10,
    FRAME_CRA = 0x20,
    FRAME_IDR = 0x40,
    FRAME_REF = 0x100,           // used for reference
    FRAME_DEBLOCK = 0x200,
};

// tolv_frame::state
enum tolv_frame_state : uint32_t {
    FSTATE_CODED = 0x1,
    FSTATE_LAST_CODED = 0x2,
    FSTATE_REF = 0x4,            // held as a reference
    FSTATE_IN_LA = 0x8,          // held by the lookahead
};

// Pool categories (tolv_frame::pool_objs and the free lists of md).
enum tolv_pool_cat {
    POOL_FRAME = 0,
    POOL_SRC = 1,
    POOL_AUX = 2,                // counted, never holds an object
    POOL_REC = 3,
    NB_POOLS = 4,
};

// ---- CTB layout ----

// tolv_ctb_entry::ctb_flags: which neighbouring CTBs exist.
enum tolv_ctb_nbr_flags : uint8_t {
    CTB_ABOVE_LEFT = 0x1,
    CTB_ABOVE = 0x2,
    CTB_ABOVE_RIGHT = 0x4,
    CTB_LEFT = 0x8,
};

// tolv_ctb_entry::ctb_sched_flags: what the frame driver does around the CTB.
enum tolv_ctb_sched_flags : uint8_t {
    CTB_END_SLICE = 0x1,
    CTB_END_SUBSTREAM = 0x2,
    CTB_INIT_CTX = 0x4,
    CTB_LOAD_CTX = 0x8,          // the states the row above saved
    CTB_SAVE_CTX = 0x10,
    CTB_NEW_SLICE_REC = 0x20,    // never set
};

struct tolv_ctb_entry {
    int16_t me_bounds[4];        // motion-search bounds, quarter samples: min x, min y, max x, max y
    int16_t mc_bounds[4];        // motion-vector clip bounds, quarter samples, same order
    int16_t ctb_x, ctb_y;
    uint8_t ctb_flags;           // tolv_ctb_nbr_flags
    uint8_t ctb_sched_flags;     // tolv_ctb_sched_flags
};

struct tolv_ctb_segment {
    int32_t first_ctb;
    int32_t nb_ctbs;
};

// The CTB list of a picture; its one segment and the entries follow it in the block.
struct tolv_ctb_layout {
    tolv_ctb_segment* segments;
    tolv_ctb_entry* entries;
    int32_t nb_segments;
};

// ---- HM GOP entries ----

struct tolv_hm_gop_entry {
    int32_t kind;                // 0 I, 1 P, 2 B
    int32_t poc;                 // position in the group, input order, from 1
    int32_t qp_offset;
    double qp_factor;            // lambda factor
    int32_t nb_active;           // active references per list
    int32_t is_ref;
    int32_t nb_refs;
    int32_t ref_deltas[17];
};

enum { HM_GOP_MAX_ENTRIES = 16, HM_ME_NB_PLANES = 35 };

// ---- Frames ----

struct alignas(64) tolv_frame {
    uint8_t kind;                // 0 I, 1 P, 2 B
    tolv_hm_gop_entry* hm_entry;
    pixel* src_planes[3];
    pixel* rec_planes[4];        // full, horizontal, vertical, diagonal half-sample
    pixel* rec_chroma[2];
    uint8_t me_planes;           // tolv_ref_entry::me_planes of the picture as a reference
    tolv_ctb_layout* ctb_layout;
    uint8_t* ctb_area;           // 6 bytes per CTB, read by nothing
    int8_t* qp_map;              // one byte per 8x8 block
    uint16_t* edge_map;          // one cell per 8x8 block
    uint8_t* block_flags;        // one byte per 4x4 block
    int8_t* ref_idx_map;         // two per 4x4 block
    tolv_mv* mv_map;             // two per 4x4 block

    int64_t timestamp, duration; // ns
    int64_t order;               // input order number from 0
    // Order number of the last IDR picture coded up to this frame (this frame
    // included): the POC counts from it (POC = order - irap_order). CRA
    // pictures do not move it.
    int64_t irap_order;
    // Order number of the last CRA or IDR picture coded up to this frame
    // (this frame included): the random-access point whose leading and
    // trailing pictures follow it.
    int64_t key_order;
    int32_t poc;
    uint32_t flags;              // tolv_frame_flags
    uint8_t coded_kind;
    int8_t qp;
    int8_t nb_lists;
    int8_t nb_list_refs[2];
    uint8_t col_sel;
    int8_t nb_past_refs, nb_future_refs, nb_refs;
    tolv_frame* refs[16];        // ascending order number
    uint16_t used_refs;          // bit i: refs[i] is used by the picture itself (in its lists)
    int64_t list_orders[2][16];

    void* pool_objs[NB_POOLS];   // the frame itself, source picture, category 2, reconstructed picture
    uint32_t state;              // tolv_frame_state
    float rc_weight;
    float qscale;
    int64_t pred_bits;
    int32_t bits, target_bits;
};

// ---- Main data ----

struct alignas(64) tolv_main_data {
    uint8_t build;               // first byte: destroy and encode dispatch on it
    int8_t ctb_size;
    uint8_t chroma_shift[2];     // hs, vs
    int32_t stride;              // samples, every plane
    int32_t plane_bytes[2];      // luma plane, chroma area
    int32_t plane_origin[3];     // bytes from the start of the plane / area
    int32_t nb_ctbs, ctb_cols, ctb_rows;
    int32_t ctb_bytes;           // per-CTB estimate of the slice data
    int32_t coded_width, coded_height;
    int32_t src_width, src_height;

    // copy of the parameter block from nb_workers to pml
    int8_t nb_workers;
    int8_t nb_la_workers;
    int8_t mt_mode;
    int8_t chroma_format;
    int8_t bit_depth[4];
    int8_t cb_range[2];
    int8_t pcm_range[2];
    int8_t tb_range[2];
    int8_t tb_depth[2];
    int8_t qg;
    int8_t ref;
    int8_t bframes;
    int8_t chroma_qp_offset;
    int8_t beta_offset, tc_offset;
    uint8_t nb_merge;
    uint8_t pml;

    int8_t base_qp;
    uint8_t log2_poc_lsb;
    int8_t nb_default_refs[2];
    int8_t nb_reorder;
    int32_t fps_num, fps_den;

    uint32_t flags;              // tolv_enc_flags
    int8_t chroma_qp[52];     // QpC by QpY, the PPS offset applied
    uint8_t intra_avail[256];    // (CTB / 4)^2 used: low nibble above, high nibble left
    tolv_me_stage me_stage;
    FILE* yuv_dump;
    char yuv_dump_path[1024];    // its path for messages, cut to fit
    char dump_failure[1200];     // the message of its write error (failure points here)
    tolv_hm_gop_entry hm_gop[HM_GOP_MAX_ENTRIES];
    int32_t nb_hm_gop;
    uint8_t hm_gop_mode;         // an HM GOP file is configured
    uint8_t vps_id, sps_id, pps_id;
    uint64_t algo;

    tolv_enc_thread** threads;
    tolv_frame** last_coded;     // slot 0: the last coded frame
    tolv_frame* held_anchor;
    tolv_enc_req* cur_req;
    // Set when a picture could not be coded: the encoder's state is then
    // incomplete, and every later encode call reports this error again.
    const char* failure;
    // A coded frame whose access unit no descriptor of its request could
    // take (a NAL unit longer than a length prefix): it waits, still on its
    // per-thread context and before its end-of-frame work, for a call
    // without a picture.
    tolv_frame* waiting;
    int64_t order_counter;
    int64_t nb_coded;
    int16_t nb_threads;
    int16_t nb_busy;
    int16_t nb_la_frames;
    int16_t la_delay;
    uint8_t abort;

    void** unused_objs[NB_POOLS];
    int16_t nb_unused_objs[NB_POOLS];
    int16_t pool_capacity[NB_POOLS];  // slots of each free list

    tolv_rc_state rc;
    pixel* hm_me_planes[HM_ME_NB_PLANES];
    int64_t hm_me_order;
    tolv_la_state la;
};

// Everything measure computes; create lays the block out from the same numbers.
// Byte offsets are counted from md.
struct enc_layout {
    int32_t ctb_size, min_cb_size;
    int32_t coded_width, coded_height;
    int32_t ctb_cols, ctb_rows, nb_ctbs;
    int32_t chroma_shift[2];
    int64_t c4, c8;              // 4x4 and 8x8 blocks of the coded picture
    int64_t stride;              // samples
    int64_t luma_bytes;          // Y
    int64_t chroma_bytes;        // CA
    int64_t origin[3];           // bytes
    int64_t ctb_bytes;
    int64_t bs_size;
    int64_t nb_frames, nb_src, nb_rec;  // N, S, R
    int64_t src_pic_bytes;       // Y + CA
    int64_t rec_pic_bytes;       // P
    int64_t hm_plane_bytes[2];   // the 3 source-sized and the 32 padded planes
    uint64_t off_thread, off_frames, off_src, off_rec, off_segment;
    uint64_t off_ctb_layout, off_ctb_segment, off_ctb_entries;
    uint64_t off_thread_ptrs, off_last_coded, off_free_lists;
    uint64_t off_la_slots;       // pending, decided, input and output delay queues
    uint64_t end;                // end of the last region
    uint64_t mem_size;
};

// Computes the layout of params into *layout; without mem that is all
// (measure), with mem it also creates the encoder there (handle must then
// not be null). Returns 0, or
// non-zero with *error (when error is given) set: when a size cannot be
// represented both paths fail, and create refuses what the encoder cannot code.
int enc_measure_or_create(const tolv_enc_params* params, void* mem, void** handle,
                          const char** error, enc_layout* layout);

// Writes mem_size and bs_size; both 0 when the parameters cannot be laid out.
void enc_measure(tolv_enc_params* params);
// Lays the encoder out in mem (zeroed, at least mem_size bytes); 0 on success,
// else non-zero with *error set: a null handle pointer, a null block, a
// block whose header and pointer regions are not zero, and a GOP file that
// cannot be used (the reader's message) are refused. *handle is written in
// both cases (but for a null handle pointer).
int enc_create(const tolv_enc_params* params, void* mem, void** handle, const char** error);
// Closes the dump file and frees the heap planes; nothing for a null md.
void enc_free(void* md);
// The encode entry (enc_frame.cpp): 0 with an access unit in every output
// descriptor of req, 1 with nothing to output.
int enc_encode_request(void* md, tolv_enc_req* req);

// Takes the most recently returned object of a pool; an empty pool is an assertion failure.
void* enc_pool_take(tolv_main_data* md, int cat);
void enc_attach_src_picture(tolv_main_data* md, tolv_frame* frame);
void enc_attach_rec_picture(tolv_main_data* md, tolv_frame* frame);
// Returns what the frame's state no longer needs to its pools.
void enc_pool_release_frame(tolv_main_data* md, tolv_frame* frame);

}  // namespace TOLV_NS

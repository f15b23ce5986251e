// Per-thread encoding context: everything the analysis, reconstruction and
// syntax writing of one CTB touch, laid out once by create inside the encoder
// block (there is exactly one) so that coding a CTB never allocates.
#pragma once

#include <cstddef>

#include "bitdepth.h"
#include "cabac.h"
#include "check.h"
#include "intra.h"
#include "kernel.h"
#include "rec_params.h"
#include "analyze_cache.h"

namespace TOLV_NS {

struct tolv_main_data;
struct tolv_frame;
struct tolv_enc_thread;

// ---- Motion data carried by the context ----

// Quarter luma samples; x is the low and y the high half of the 32-bit word.
struct tolv_mv {
    int16_t x, y;
    bool operator==(const tolv_mv&) const = default;
};
static_assert(sizeof(tolv_mv) == 4);

// Motion of a prediction unit or candidate; ref_idx -1 = list not used.
struct tolv_pu_motion {
    tolv_mv mv[2];
    int16_t ref_idx[2];
};

// Weight record of a reference (all zero: weighted prediction is never used).
struct tolv_wp_params;

// One reference-list entry: the frame and its six planes (full-sample luma,
// horizontal, vertical and diagonal half-sample luma, Cb, Cr).
struct tolv_ref_entry {
    tolv_frame* frame;
    pixel* planes[6];
    const tolv_wp_params* wp;
    // Bit p (0 full, 1 horizontal, 2 vertical, 3 diagonal half-sample): plane p
    // holds exactly the samples the motion search predicts at its phase, so
    // that the search reads them in place. The full plane always does.
    uint8_t me_planes;
};

// POC distances and scale factors of the frame's references.
struct tolv_poc_scale {
    int16_t td[16][2];      // [ref idx][list]
    int16_t tx[16][2];      // [ref idx][list]
    int16_t col_tx[16][2];  // [ref idx][list] of the collocated frame
};

struct tolv_col_cell {
    tolv_mv mv[2];
    int8_t ref_idx[2];      // -1 = not used
};

// Collocated motion around the CTB: 5 x 5 cells of 16x16 luma, row x 5 + column.
struct tolv_col_cache {
    tolv_col_cell cell[25];
};

// Neighbour motion of a PU, in the order B2, B1, B0, A1, A0, collocated.
enum { NBR_B2 = 0, NBR_B1, NBR_B0, NBR_A1, NBR_A0, NBR_COL, NB_MV_NBRS };
struct tolv_mv_neighbours {
    tolv_pu_motion pu[NB_MV_NBRS];
};

// The two motion-vector predictors of one list and reference index.
struct tolv_amvp_list {
    tolv_mv mv[2];
};

// ---- Motion-estimation stage table and context ----

struct tolv_me_ctx;

// scale: 2 full-sample, 1 half-sample, 0 quarter-sample stage.
typedef void (*tolv_me_search_fn)(int count, int scale, tolv_me_ctx* ctx);

// Index 0 full-sample, 1 half-sample, 2 quarter-sample stage.
struct tolv_me_stage {
    uint8_t code[3];              // metric x 2 + chroma (chroma only in code[2])
    int16_t count[3];             // iteration limit of the stage's search
    tolv_me_search_fn search[3];  // the stage's search pattern
};

// Distortion of a width x height block (SAD or SATD), with the bit depth the
// deeper build scales by.
typedef int (*tolv_dist_fn)(const pixel* a, int a_stride, const pixel* b, int b_stride, int width,
                            int height, int bit_depth);

// The reference of one list as the motion estimation sees it: pointers at the
// PU's position in the reference's planes.
struct tolv_me_ref {
    tolv_mv pred;              // the list's MV predictor (MV costs are measured against it)
    tolv_mv mv;                // refs[0]: best vector of the running search
    int16_t hm_mv[2];          // refs[0]: best vector of the HM-style search
    const tolv_wp_params* wp;
    const pixel* comp[3];      // reconstructed Y, Cb, Cr at the PU
    const pixel* planes[6];    // full, horizontal, vertical, diagonal half-sample luma, Cb, Cr
    uint8_t me_planes;         // tolv_ref_entry::me_planes, the full plane's bit always set
};

// State of the HM-style search (me_hm.h), the last member of tolv_me_ctx.
struct tolv_hm_me_ctx {
    int32_t src_stride;        // stride of the source luma plane the search reads
    int16_t range;             // search range, full samples
    int32_t lambda_me;         // floor(sqrt(lambda) x 65536)
    int16_t best_distance;     // distance of the point that last improved the best vector
    int16_t idle_count;        // diamond patterns since the last improvement
    int16_t best_direction;    // point number (1..8, 0 none) of that point
};

// Motion-estimation context: the PU under search, its costs and references.
struct tolv_me_ctx {
    int32_t best_cost;         // ME_NO_VECTOR until a vector is costed
    int32_t luma_offset;       // pu_y * stride + pu_x
    int32_t chroma_offset;     // (pu_y >> 1) * stride + (pu_x >> 1)
    tolv_packed_size luma_size;
    int32_t chroma_shift[2];
    uint8_t chroma;            // costs include Cb and Cr
    uint8_t metric;            // 0 SAD, 1 SATD
    int32_t lambda;            // sqrt(lambda) in 1/256
    const tolv_me_stage* stage;
    int16_t bounds[4];         // quarter samples: min x, min y, max x, max y
    uint32_t bounds_lo, bounds_hi;
    const pixel* src[3];       // the PU in the source Y, Cb, Cr planes
    tolv_enc_thread* thr;
    int32_t stride;
    int16_t pu_x, pu_y, pu_width, pu_height;
    tolv_me_ref refs[2];
    int32_t bit_depth[2];
    tolv_dist_fn dist[2];      // by metric
    tolv_hm_me_ctx hm;
};

// ---- Fast-mode syntax costs ----

// Fixed syntax costs of the fast path: filled in 1/2048 bit, then scaled in
// place to sqrt(lambda) x bits (analyze_init_fast_costs, analyze_cost.h).
// One table of unsigned 16-bit entries; the P and B entries are 0 in I frames.
struct tolv_fast_bit_costs {
    uint16_t split[3][2];            // [ctx inc][bin]
    uint16_t skip[3][2];             // [ctx inc][bin]
    uint16_t split_transform[3][2];  // [log2 size 5, 4, 3][bin]
    uint16_t pred_mode[2];           // [0] inter, [1] intra
    uint16_t intra_part[2];          // [0] NxN, [1] 2Nx2N
    uint16_t inter_part_min[3];      // at the minimum CB size, by mode
    uint16_t inter_part[8];          // above the minimum CB size, by mode
    uint16_t mpm[3];
    uint16_t non_mpm;
    uint16_t chroma_dm;
    uint16_t chroma_other;
    uint16_t merge[5];               // merge_flag 1 with merge_idx i
    uint16_t merge_flag0;            // merge_flag 0
    uint16_t mvp_flag[2];
    uint16_t ref_idx[2][16];         // [list][ref idx]
    uint16_t chroma_cbf;
};

// ---- Transform-tree records ----

// Bits of a tolv_tt_stream byte (one per transform-tree node, depth-first pre-order).
enum tolv_tt_bits : uint8_t {
    TT_CBF_Y = 0x01,
    TT_CBF_CB = 0x02,
    TT_CBF_CR = 0x04,
    TT_SPLIT = 0x08,
};

// ---- Bitstream output of the CTBs ----

struct tolv_segment_out {
    uint8_t* substream_start;  // first protected byte of the current substream
    uint8_t* out;              // next protected byte
    int32_t zero_run;          // 0..2 trailing zero bytes of the protected output
    int32_t at_substream_start;
};

// ---- Coding-block nodes ----

enum tolv_cb_flags : uint8_t {
    CB_INTRA = 0x01,
    CB_PRESENT = 0x02,      // at least partly inside the picture
    CB_MUST_SPLIT = 0x04,   // crosses the right or bottom picture edge
    CB_SPLIT = 0x08,
    CB_SKIP = 0x20,
};

// Nodes 0..84 the CTB's quadtree, 85..102 neighbour nodes, 103 the unavailable sentinel.
enum { NB_CB_NODES = 104, CB_SENTINEL = 103 };

struct tolv_cb {
    tolv_mv mv[2][2];        // [PU][list], quarter samples
    int8_t ref_idx[2][2];    // [PU][list]; -1 = list not used
    int8_t luma_mode[4];     // [1] -1: 2Nx2N with the one mode in [0]; 35 PCM
    int8_t chroma_mode;      // 34: the candidate that equalled the luma mode
    int8_t part_mode;
    uint8_t pu_info[2];      // bits 0-2 merge index or 5, bit 3/4 predictor flag of list 0/1
    int8_t log2_size;
    int8_t first_child;
    int32_t z_idx;           // z-order index of the first 8x8 unit; -1 neighbour node
    int8_t x, y;             // inside the CTB, luma samples
    uint8_t flags;           // tolv_cb_flags
};
static_assert(sizeof(tolv_cb) == 40);

// ---- Analysis save stack ----

enum tolv_stack_mask : uint32_t {
    STACK_Y = 0x01,
    STACK_CB = 0x02,
    STACK_CR = 0x04,
    STACK_TT = 0x08,
    STACK_CTX = 0x10,
};

enum { ANALYSIS_STACK_BYTES = 1 << 20, SCRATCH_BYTES = 1 << 20 };

// cur to tt_off are a frame's header, saved and put back as one block.
struct tolv_analysis_stack {
    uint32_t mask;           // tolv_stack_mask bits
    int32_t cur;             // offset in data of the current frame
    int32_t best;            // offset of its best-state record
    int32_t top;             // first free byte
    int32_t x, y, w, h;      // the current block, luma samples in the picture
    int32_t tt_off;          // tt_cur at the block start, from tt_buf
    uint8_t data[ANALYSIS_STACK_BYTES];
};

// What the prepared transform-block parameters of a context follow from.
struct tolv_rec_key {
    const tolv_main_data* md;
    const tolv_frame* frame;
    double lambda, chroma_lambda;
    uint32_t flags;            // of md
    int32_t stride;
    int8_t qp, chroma_qp;
    uint8_t coded_kind;        // of frame
    bool operator==(const tolv_rec_key&) const = default;
};

// ---- The context ----

enum { TT_BUF_BYTES = 344, TT_NB_RECORDS = 768 };

struct alignas(64) tolv_enc_thread {
    // CTB position and frame
    uint8_t ctb_flags;         // neighbour CTBs: 1 above-left, 2 above, 4 above-right, 8 left
    uint32_t tool_flags[2];    // two copies of md->flags
    int32_t ctb_addr;
    int32_t ctb_idx;
    int16_t ctb_x, ctb_y;
    int32_t ctb_px, ctb_py;
    int32_t stride;            // samples, every plane
    tolv_main_data* md;
    tolv_frame* frame;
    pixel* ctb_rec_luma[4];    // full, horizontal, vertical, diagonal half-sample
    pixel* ctb_rec_chroma[2];
    double lambda;
    double chroma_lambda;
    double chroma_dist_weight;
    int8_t qp, chroma_qp;
    // Transform-block parameters by [chroma][log2 size - 2], from the above
    // and the values in rec_key (rec_prepare_params)
    tolv_rec_params rec_base[2][4];
    tolv_rec_key rec_key;

    // Analysis switches and costs
    uint8_t log2_min_tb, log2_max_tb;
    uint8_t max_tt_depth_intra, max_tt_depth_inter;
    int8_t dist_metric;        // 0 SAD, 1 SATD
    uint8_t fast_chroma;
    uint8_t no_rdo;
    uint8_t hm_me;
    uint8_t all_intra;
    uint8_t nullify_inter_tb;
    int32_t lambda_q8;         // lambda in 1/256
    int32_t sqrt_lambda_q8;    // sqrt(lambda) in 1/256
    tolv_fast_bit_costs fast_costs;

    // Geometry, reference lists and candidate motion
    int32_t intra_extent_x, intra_extent_y;
    int8_t nb_lists;
    int8_t nb_refs[2];
    int16_t mc_bounds[4];      // quarter samples: min x, min y, max x, max y
    tolv_ref_entry ref_list[2][16];
    tolv_col_cache col_cache;
    tolv_poc_scale poc_scale;
    uint8_t col_sel;
    tolv_mv_neighbours nbrs;
    tolv_amvp_list amvp;
    int8_t mvp_idx[2];
    tolv_mv amvp_best[2][2];   // [list][predictor]
    int8_t mvp_best[2];

    // Keep-best state of the inter decision
    int64_t best_cost;
    int32_t best_mode;         // tolv_part_mode, -1 skip
    tolv_mv best_mv[2][2];     // [PU][list]
    int8_t best_ref_idx[2][2]; // [PU][list]
    uint8_t best_pu_info[2];

    // Motion estimation, coding-block tree, transform-tree streams
    tolv_me_ctx me_ctx;
    tolv_cb cb[NB_CB_NODES];
    int16_t nb_map[10][10];
    tolv_tt_cursors cursors;
    uint8_t tt_buf[TT_BUF_BYTES];
    tolv_tb_record tb_buf[TT_NB_RECORDS];
    tolv_subblock_record sb_buf[TT_NB_RECORDS];
    uint16_t level_buf[TT_NB_RECORDS][16];  // absolute levels

    // Bitstream
    uint8_t ctb_sched_flags;
    uint8_t new_slice;
    uint32_t* slice_count;
    uint32_t* slice_rec;
    uint8_t* bs_area;          // the segment buffer of the encoder block
    tolv_segment_out seg_out;
    tolv_cabac_bs cbs;
    tolv_cabac_store wpp_store;
    uint32_t cabac_out[CABAC_BUF_WORDS];  // carry word, then the substream bytes

    // Analysis save stack and caches
    tolv_analysis_stack stack;
    tolv_analysis_caches caches;

    // Scratch and deblocking
    uint8_t* scratch_top;
    alignas(64) uint8_t scratch[SCRATCH_BYTES];
    uint8_t deblock_ref_id_map[2][17];
};

}  // namespace TOLV_NS

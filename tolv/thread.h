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
#include "rec.h"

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

// ---- Fast-path cost cache of the analysis ----

// The fast path costs an intra transform block by the SAD or SATD of a
// prediction from source samples, which nothing in the CTB changes, so each
// block and mode is costed once per CTB. Blocks of the largest CTB per
// component and size: luma 4x4 to 32x32 (256, 64, 16, 4 blocks), each chroma
// component 4x4 to 16x16 (64, 16, 4).
enum { FAST_MEMO_BLOCKS = 340 + 2 * 84, FAST_MEMO_MODES = 35, FAST_MEMO_REFS = 4 };

struct tolv_fast_tb_memo {
    uint32_t ctb_stamp;                            // the current CTB's stamp, never 0
    uint32_t stamp[FAST_MEMO_BLOCKS];              // the CTB stamp of a block's known mask
    uint64_t known[FAST_MEMO_BLOCKS];              // bit m: cost[block][m] is this CTB's
    int32_t cost[FAST_MEMO_BLOCKS][FAST_MEMO_MODES];
    // The source references of the blocks costed last, in FAST_MEMO_REFS
    // slots per component by the block's position in its 2x2 group of blocks
    // of its size: the modes of one block are costed one after another, or
    // (the chroma blocks of a split tree) each mode over the blocks of a
    // group and both components in turn, and all share them.
    uint32_t refs_stamp[3 * FAST_MEMO_REFS];       // CTB stamp of refs, 0 none
    uint32_t refs_key[3 * FAST_MEMO_REFS];         // component, log2 size, position
    tolv_intra_nbuf refs[3 * FAST_MEMO_REFS];
};

// ---- Intra search caches of the analysis ----

// Reference samples of the blocks at one origin per component. While the luma
// mode search of a partition (component 0) or the chroma mode search of a CB
// (components 1 and 2) runs, every sample it writes lies inside that
// partition or CB, and a block whose top-left corner is its origin reads only
// references outside it: those stay the same for every mode and size tried.
struct tolv_intra_ref_cache {
    // the origins, component samples in the CTB: 1 << 31 | y << 16 | x where
    // component c's is set, else 0
    uint32_t origin[3];
    uint8_t have[3];                   // bit log2 size - 2: refs[c][..] gathered
    uint8_t have_smooth;               // bit log2 size - 2: smoothed[..] made (luma)
    tolv_intra_nbuf refs[3][4];        // [component][log2 size - 2]
    tolv_intra_nbuf smoothed[4];       // luma, filtered as the size asks
};

// Coded trials of the luma mode search at the partition's own block. The
// final pass codes the kept modes again at that block from the same
// references; their reconstruction, records and distortion are taken from
// here and only the rate is estimated again from the live context states.
constexpr int INTRA_TRIAL_SLOTS = 8;
constexpr int INTRA_TRIAL_CTX_FIRST = int(CTX_rqt_root_cbf);

struct tolv_intra_trial {
    uint8_t cbf;
    uint64_t ssd;
    uint8_t contexts[int(CABAC_NB_CTX) - INTRA_TRIAL_CTX_FIRST];  // what RDOQ read, where it is on
    tolv_tb_record tb;
    tolv_subblock_record sb[65];
    uint16_t levels[64][16];
    alignas(64) pixel rec[32 * 32];    // row stride = block side
};

struct tolv_intra_trial_memo {
    uint8_t phase;                     // 0 off, 1 record the trials, 2 reuse them
    uint8_t used;                      // slots 0 to used - 1 hold trials, the others none
    // the block, luma samples in the CTB: x | y << 8 | log2 size << 16 | tt depth << 24
    // (never 0), 0 while the memo is off
    uint32_t block;
    uint32_t clock;
    uint64_t keep;                     // bit m: a trial of mode m must stay (set once all are used)
    // What the slot search reads, apart from the slots (each several KB):
    int8_t slot_of[NB_INTRA_MODES];    // the slot holding mode m's trial, -1 none
    int8_t mode[INTRA_TRIAL_SLOTS];    // the mode of a used slot's trial
    uint32_t age[INTRA_TRIAL_SLOTS];   // the clock when a used slot's trial was coded
    tolv_intra_trial slot[INTRA_TRIAL_SLOTS];
};

// Coded luma trials at the origins of the mode searches. A block whose
// top-left corner is a search's origin reads only references outside the
// searched area, so a search with the same origin over a larger area codes it
// again alike for the same mode: the 2Nx2N tree of an 8x8 CB after its NxN
// search, a CB's tree after the CB of its first quadrant. A search's origin
// is pending for the larger CBs only while one of them is being analysed, and
// of the CBs that begin there the largest one's size (the origin's alignment)
// tells the pending origins apart; so per block size and alignment there is
// one set of slots, one slot per mode. A slot holds its origin, the raw
// references, the reconstruction, distortion and records of its trial, and
// serves a trial in the same CTB with references equal sample for sample.
// Unused with RDOQ, whose levels depend on the context states.
enum { ORIGIN_TRIAL_SETS = 10 };

struct tolv_origin_trial {
    uint32_t stamp;        // the fast memo's CTB stamp when coded; 0 empty
    int8_t x, y;           // the origin, luma samples in the CTB
    uint8_t cbf;
    uint8_t nb_lv;         // level arrays of a coded block
    uint16_t nb_sb;        // sub-block records of a coded block
    uint64_t ssd;
    tolv_tb_record tb;
};

// Sub-block records and level arrays a slot of block log2 size 2..5 holds; a
// trial with more is not kept.
constexpr int origin_trial_sb_cap(int log2) { return log2 < 5 ? (1 << (2 * log2 - 4)) + 1 : 33; }
constexpr int origin_trial_lv_cap(int log2) { return log2 == 2 ? 1 : log2 == 3 ? 4 : log2 == 4 ? 8 : 12; }
constexpr int origin_trial_round(int v) { return (v + 15) & ~15; }
// Offsets in a slot: the references (corner and row above, 2N + 1 samples,
// then the column to the left, 2N), the reconstruction, the records.
constexpr int origin_trial_refs_at() { return origin_trial_round(int(sizeof(tolv_origin_trial))); }
constexpr int origin_trial_rec_at(int log2) {
    return origin_trial_refs_at() + origin_trial_round((4 << log2) + 1) * int(sizeof(pixel));
}
constexpr int origin_trial_sb_at(int log2) {
    return origin_trial_rec_at(log2) + origin_trial_round(int(sizeof(pixel)) << (2 * log2));
}
constexpr int origin_trial_lv_at(int log2) {
    return origin_trial_sb_at(log2) + 8 * origin_trial_sb_cap(log2);
}
constexpr int origin_trial_slot_bytes(int log2) {
    return origin_trial_round(origin_trial_lv_at(log2) + 32 * origin_trial_lv_cap(log2));
}
// The sets: block log2 size 2 for alignments 8, 16, 32, 64; 3 for 16, 32, 64;
// 4 for 32, 64; 5 for 64.
constexpr int origin_trial_set_log2(int set) { return set < 4 ? 2 : set < 7 ? 3 : set < 9 ? 4 : 5; }
constexpr int origin_trial_set_at(int set) {
    return set == 0 ? 0
                    : origin_trial_set_at(set - 1) +
                          NB_INTRA_MODES * origin_trial_slot_bytes(origin_trial_set_log2(set - 1));
}
constexpr int ORIGIN_TRIAL_BYTES = origin_trial_set_at(ORIGIN_TRIAL_SETS);

struct tolv_origin_trials {
    alignas(64) uint8_t data[ORIGIN_TRIAL_BYTES];
};

// Chroma trials at the origin of the chroma mode search. At the minimum CB
// size the NxN and the 2Nx2N trial each search the chroma mode of the one 4x4
// chroma block per component, from the same references and context states and
// mostly for the same modes. A trial is kept with what it read (mode,
// transform depth, references and the chroma residual and coded-block-flag
// states) and what it left (cost, flag, reconstruction, states, estimate and
// record cursors); one that comes again with all it reads equal takes them.
constexpr int CHROMA_TRIAL_SLOTS = 8;
constexpr int CHROMA_TRIAL_REFS = 17;  // the corner, 8 above, 8 to the left
constexpr int CHROMA_TRIAL_CTX_WORDS = 5;

struct tolv_chroma_trial {
    int8_t mode, tt_depth;
    uint8_t cbf;
    uint8_t tb_used;                   // record cursors behind the trial, from the buffer starts
    uint16_t sb_used, lv_used;
    int64_t cost;
    uint64_t bits;                     // the residual estimate, with cbf 1
    uint64_t ctx_in[CHROMA_TRIAL_CTX_WORDS];   // residual states, then the cbf state read
    uint64_t ctx_out[CHROMA_TRIAL_CTX_WORDS];  // residual states left, with cbf 1
    pixel refs[CHROMA_TRIAL_REFS];
    pixel rec[16];
};

struct tolv_chroma_trial_memo {
    int8_t x, y;                       // the block: chroma samples in the CTB
    uint8_t count[2];                  // kept trials of Cb and Cr
    uint8_t next[2];                   // the slot to take when all are kept
    uint64_t probe[CHROMA_TRIAL_CTX_WORDS];  // the live states of the trial looked up last
    tolv_chroma_trial slot[2][CHROMA_TRIAL_SLOTS];
};

// ---- Reuse of inter transform-block trials ----

// The analysis codes an inter transform block once per distinct prediction:
// within a CTB the same block is costed again for every merge candidate, search
// result and partition whose motion predicts the same samples there. Each
// trial's outcome (coded block flag, distortion, records and the last residual
// estimate with the context states it read and left) is kept in an arena that
// starts empty at every CTB, listed per block; a trial whose prediction
// matches a kept one sample for sample takes its outcome (TB_REUSE_BLOCKS
// blocks on the grid of the fast-path cost cache).
enum { TB_REUSE_BLOCKS = FAST_MEMO_BLOCKS, TB_REUSE_BYTES = 1 << 20 };

struct tolv_tb_reuse {
    int32_t used;                         // arena bytes taken in this CTB
    int32_t head[TB_REUSE_BLOCKS];        // newest entry of each block, -1 none
    alignas(64) uint8_t arena[TB_REUSE_BYTES];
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

    // Analysis save stack and fast-path cost cache
    tolv_analysis_stack stack;
    tolv_fast_tb_memo fast_memo;
    tolv_intra_ref_cache intra_refs;
    tolv_intra_trial_memo intra_memo;
    tolv_origin_trials origin_trials;
    tolv_chroma_trial_memo chroma_memo;
    tolv_tb_reuse tb_reuse;

    // Scratch and deblocking
    uint8_t* scratch_top;
    alignas(64) uint8_t scratch[SCRATCH_BYTES];
    uint8_t deblock_ref_id_map[2][17];
};

// Sample offset of (x, y), relative to the current CTB in the plane's own
// units, in a source or reconstructed plane (luma stride for both). Inline:
// every block the analysis tries asks for it.
inline int enc_ctb_plane_offset(const tolv_enc_thread* thread, int chroma, int x, int y) {
    const int c = chroma ? 1 : 0;
    return (y + (thread->ctb_py >> c)) * thread->stride + (thread->ctb_px >> c) + x;
}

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

// Node and PU index of the 4x4 block (x4, y4) relative to the CTB, from the
// neighbour map (enc_geom.h): a cell per 8x8 block, the node in its low byte
// and the PU index of 4x4 block (bx, by) at bits 8 + 2 (bx + 2 by). Inline:
// every candidate list and context reads it.
inline void enc_nbr_map_get(const tolv_enc_thread* thread, int x4, int y4, int* node, int* pu) {
    const unsigned v = uint16_t(*(&thread->nb_map[1][1] + (y4 >> 1) * 10 + (x4 >> 1)));
    *node = int(v & 0xFF);
    *pu = int(v >> (8 + 2 * ((x4 & 1) + 2 * (y4 & 1)))) & 3;
}

}  // namespace TOLV_NS

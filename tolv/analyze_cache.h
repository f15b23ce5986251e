// The caches of the CTB analysis, kept in the per-thread context: what one
// trial of the analysis computed, taken again by a later trial of the same CTB
// that reads the same inputs. Every cache starts afresh at each CTB
// (analyze_caches_next_ctb, analyze.h); those of an intra search are also
// bounded by the search (begin and end calls). The intra caches live in
// analyze_intra_reuse.cpp, the inter one in analyze_tb_reuse.cpp.
#pragma once

#include "bitdepth.h"

#include <cstdint>

#include "cabac.h"
#include "intra.h"
#include "rec_params.h"

namespace TOLV_NS {

// ---- The block grid of the caches ----

// The transform blocks of the largest CTB per component and size: luma 4x4
// to 32x32 (256, 64, 16, 4 blocks), each chroma component 4x4 to 16x16 (64,
// 16, 4), numbered per component and size in raster order from the first
// block of each (-1: a size no cache keeps).
enum { ANALYSIS_GRID_BLOCKS = 340 + 2 * 84 };
inline constexpr int16_t analysis_grid_base[3][4] = {
    {0, 256, 320, 336}, {340, 404, 420, -1}, {424, 488, 504, -1}};

// ---- Fast-path cost cache ----

// The fast path costs an intra transform block by the SAD or SATD of a
// prediction from source samples, which nothing in the CTB changes, so each
// block (on the grid above) and mode is costed once per CTB.
enum { FAST_MEMO_BLOCKS = ANALYSIS_GRID_BLOCKS, FAST_MEMO_MODES = 35, FAST_MEMO_REFS = 4 };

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

// ---- References at the origin of an intra search ----

// Reference samples of the blocks at one origin per component. While the luma
// mode search of a partition (component 0) or the chroma mode search of a CB
// (components 1 and 2) runs, every sample it writes lies inside that
// partition or CB, and a block whose top-left corner is its origin reads only
// references outside it: those stay the same for every mode and size tried.
// A search origin (component samples in the CTB) as the cache keeps it.
constexpr uint32_t intra_origin_key(int x, int y) {
    return 1u << 31 | uint32_t(y) << 16 | uint32_t(x);
}

struct tolv_intra_ref_cache {
    // the origins, component samples in the CTB: 1 << 31 | y << 16 | x where
    // component c's is set, else 0
    uint32_t origin[3];
    uint8_t have[3];                   // bit log2 size - 2: refs[c][..] gathered
    uint8_t have_smooth;               // bit log2 size - 2: smoothed[..] made (luma)
    tolv_intra_nbuf refs[3][4];        // [component][log2 size - 2]
    tolv_intra_nbuf smoothed[4];       // luma, filtered as the size asks
};

// ---- Coded luma trials of a mode search ----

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

// ---- Coded luma trials at the search origins ----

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
    uint32_t stamp;        // tolv_origin_trials::ctb_stamp when coded; 0 empty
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
    uint32_t ctb_stamp;    // the current CTB's stamp, never 0
    alignas(64) uint8_t data[ORIGIN_TRIAL_BYTES];
};

// The slot of mode in set, whose blocks are of log2 size origin_trial_set_log2(set).
inline uint8_t* origin_trial_slot(tolv_origin_trials* ot, int set, int log2, int mode) {
    return ot->data + origin_trial_set_at(set) + mode * origin_trial_slot_bytes(log2);
}

// ---- Chroma trials at the origin of the chroma mode search ----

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

// ---- Coded inter transform-block trials ----

// The analysis codes an inter transform block once per distinct prediction:
// within a CTB the same block is costed again for every merge candidate, search
// result and partition whose motion predicts the same samples there. Each
// trial's outcome (coded block flag, distortion, records and the last residual
// estimate with the context states it read and left) is kept in an arena that
// starts empty at every CTB, listed per block; a trial whose prediction
// matches a kept one sample for sample takes its outcome (blocks on the grid
// above).
enum { TB_REUSE_BLOCKS = ANALYSIS_GRID_BLOCKS, TB_REUSE_BYTES = 1 << 20 };

struct tolv_tb_reuse {
    int32_t used;                         // arena bytes taken in this CTB
    int32_t head[TB_REUSE_BLOCKS];        // newest entry of each block, -1 none
    alignas(64) uint8_t arena[TB_REUSE_BYTES];
};

// ---- All of them ----

struct tolv_analysis_caches {
    tolv_fast_tb_memo fast_memo;
    tolv_intra_ref_cache intra_refs;
    tolv_intra_trial_memo intra_memo;
    tolv_origin_trials origin_trials;
    tolv_chroma_trial_memo chroma_memo;
    tolv_tb_reuse tb_reuse;
};

}  // namespace TOLV_NS

// CABAC engine: the arithmetic coder of the slice data (32-bit output words,
// carries resolved per word), the 154 context states and their tables, and the
// wavefront context store.
#pragma once

#include "bitdepth.h"

#include <array>
#include <cstdint>

namespace TOLV_NS {

// The context numbering, one row per syntax element: (element, number of
// contexts). Within a row the contexts are the element's ctxInc values.
#define CABAC_ELEMS(X)                                                                  \
    X(sao_merge_flag, 1)            /* sao_merge_left_flag and sao_merge_up_flag */     \
    X(sao_type_idx, 1)              /* sao_type_idx_luma and sao_type_idx_chroma */     \
    X(split_cu_flag, 3)                                                                 \
    X(cu_transquant_bypass_flag, 1)                                                     \
    X(cu_skip_flag, 3)                                                                  \
    X(pred_mode_flag, 1)                                                                \
    X(part_mode, 4)                                                                     \
    X(prev_intra_luma_pred_flag, 1)                                                     \
    X(intra_chroma_pred_mode, 1)                                                        \
    X(merge_flag, 1)                                                                    \
    X(merge_idx, 1)                                                                     \
    X(inter_pred_idc, 5)                                                                \
    X(ref_idx, 2)                   /* ref_idx_l0 and ref_idx_l1 */                     \
    X(mvp_flag, 1)                  /* mvp_l0_flag and mvp_l1_flag */                   \
    X(split_transform_flag, 3)                                                          \
    X(rqt_root_cbf, 1)                                                                  \
    X(cbf_luma, 2)                                                                      \
    X(cbf_chroma, 4)                /* cbf_cb and cbf_cr */                             \
    X(abs_mvd_greater0_flag, 1)                                                         \
    X(abs_mvd_greater1_flag, 1)                                                         \
    X(cu_qp_delta_abs, 2)                                                               \
    X(transform_skip_flag, 2)       /* luma, chroma */                                  \
    X(last_sig_coeff_x_prefix, 18)  /* luma 0..14, chroma 15..17 */                     \
    X(last_sig_coeff_y_prefix, 18)                                                      \
    X(coded_sub_block_flag, 4)      /* luma 0..1, chroma 2..3 */                        \
    X(sig_coeff_flag, 42)           /* luma 0..26, chroma 27..41 */                     \
    X(coeff_abs_level_greater1_flag, 24) /* luma 0..15, chroma 16..23 */                \
    X(coeff_abs_level_greater2_flag, 6)  /* luma 0..3, chroma 4..5 */

// First context of each element: CTX_split_cu_flag is 2, CTX_sig_coeff_flag 82.
enum cabac_ctx_idx : int {
#define CABAC_CTX_FIRST(name, n) CTX_##name, CTX_##name##_end_ = CTX_##name + (n) - 1,
    CABAC_ELEMS(CABAC_CTX_FIRST)
#undef CABAC_CTX_FIRST
    CABAC_NB_CTX
};
static_assert(CABAC_NB_CTX == 154, "the context list must number 154 contexts");

// Room for one CTB's output after the carry word (the copy-out after every CTB
// leaves only the last word behind).
constexpr int CABAC_BUF_BYTES = 61300;
constexpr int CABAC_BUF_WORDS = 1 + CABAC_BUF_BYTES / 4;  // carry word + room

struct tolv_cabac_bs;

// The four operations through which every bin of the CTU syntax is coded.
typedef void (*cabac_bin_fn)(tolv_cabac_bs* cbs, int ctx, int bin);
typedef void (*cabac_bypass_fn)(tolv_cabac_bs* cbs, int bin);
typedef void (*cabac_bypass_bits_fn)(tolv_cabac_bs* cbs, uint32_t value, int n);
typedef void (*cabac_term0_fn)(tolv_cabac_bs* cbs);

struct tolv_bin_coder {
    cabac_bin_fn encode_bin;                  // context-coded bin
    cabac_bypass_fn encode_bypass;            // one bypass bin
    cabac_bypass_bits_fn encode_bypass_bits;  // n (0..32) bypass bins, most significant first
    cabac_term0_fn encode_term0;              // terminating bin 0
};

// The arithmetic coder registers. Output words are stored big-endian, so the
// buffer reads as the bit stream in byte order.
struct tolv_cabac_raw {
    uint8_t* start;          // first byte of the substream (the word after the carry word)
    uint8_t* cur;            // where the next finished word goes; after the flush, the end
    uint64_t low;            // 10-bit interval window at the bottom, unsent bits above it
    uint32_t range;          // interval width, 256..510 between operations
    int32_t bits_left;       // shifts until the next 32-bit word is complete (33 after a reset)
    int32_t nb_outstanding;  // held-back 0xFFFFFFFF words that a carry may still turn to 0
};

struct tolv_cabac_bs {
    tolv_cabac_raw raw;
    tolv_bin_coder coder;             // filled by cabac_fill_coder
    uint64_t bits;                    // bit accumulator of the analysis estimates, 1/32768 bit
    uint8_t contexts[CABAC_NB_CTX];   // pStateIdx << 1 | valMps, by cabac_ctx_idx
};

// Context states saved after the second CTB of a row, for the row below.
struct tolv_cabac_store {
    uint8_t contexts[CABAC_NB_CTX];
};

// initValue per initType (0 I, 1 P, 2 B) in cabac_ctx_idx order; 154 where
// initType 0 has no value.
extern const std::array<std::array<uint8_t, CABAC_NB_CTX>, 3> cabac_init_values;
// rangeTabLps by pStateIdx and (range >> 6) & 3
extern const uint8_t cabac_range_lps[64][4];
// next state byte by state byte * 2 + bin
extern const std::array<uint8_t, 256> cabac_next_state;

// Installs the four engine operations into the slots.
void cabac_fill_coder(tolv_bin_coder* coder);
// Resets the coder onto buf, whose first word is the carry word; contexts untouched.
void cabac_init_engine(tolv_cabac_bs* cbs, uint32_t* buf);
// All 154 states for init type 0 I, 1 P, 2 B and a slice QP (clipped to 0..51).
void cabac_init_contexts(tolv_cabac_bs* cbs, int init_type, int qp);
void cabac_encode_bin(tolv_cabac_bs* cbs, int ctx, int bin);
void cabac_encode_bypass(tolv_cabac_bs* cbs, int bin);
void cabac_encode_bypass_bits(tolv_cabac_bs* cbs, uint32_t value, int n);
void cabac_encode_term0(tolv_cabac_bs* cbs);
// Terminating bin 1 and flush: raw.cur ends at the byte after the one holding the final 1 bit.
void cabac_flush(tolv_cabac_bs* cbs);
void cabac_save_contexts(const tolv_cabac_bs* cbs, tolv_cabac_store* store);
void cabac_load_contexts(tolv_cabac_bs* cbs, const tolv_cabac_store* store);

}  // namespace TOLV_NS

// The context states one residual estimate of a luma (0) or chroma (1) block
// reads and writes, packed into whole 64-bit words so that the states two
// trials met can be compared and the states a trial left put back.
#pragma once

#include "bitdepth.h"

#include <cstdint>
#include <cstring>

#include "cabac.h"

namespace TOLV_NS {

// The component's parts of the last-position prefixes, the coded sub-block,
// significance and greater-than flags.
struct residual_ctx_span {
    int first, count;
};
inline constexpr residual_ctx_span residual_spans[2][6] = {
    {{CTX_last_sig_coeff_x_prefix, 15},
     {CTX_last_sig_coeff_y_prefix, 15},
     {CTX_coded_sub_block_flag, 2},
     {CTX_sig_coeff_flag, 27},
     {CTX_coeff_abs_level_greater1_flag, 16},
     {CTX_coeff_abs_level_greater2_flag, 4}},
    {{CTX_last_sig_coeff_x_prefix + 15, 3},
     {CTX_last_sig_coeff_y_prefix + 15, 3},
     {CTX_coded_sub_block_flag + 2, 2},
     {CTX_sig_coeff_flag + 27, 15},
     {CTX_coeff_abs_level_greater1_flag + 16, 8},
     {CTX_coeff_abs_level_greater2_flag + 4, 2}},
};
// The packed spans in whole 64-bit words, the tail zero: 79 luma, 33 chroma bytes.
inline constexpr int RESIDUAL_CTX_WORDS[2] = {10, 5};
inline constexpr int RESIDUAL_CTX_BYTES = 80;
inline constexpr int RESIDUAL_CTX_CHROMA_BYTES = 33;

template <int C, int I = 0>
void gather_spans(uint8_t* out, const uint8_t* contexts) {
    if constexpr (I < 6) {
        constexpr residual_ctx_span s = residual_spans[C][I];
        memcpy(out, contexts + s.first, s.count);
        gather_spans<C, I + 1>(out + s.count, contexts);
    }
}

template <int C, int I = 0>
void scatter_spans(uint8_t* contexts, const uint8_t* in) {
    if constexpr (I < 6) {
        constexpr residual_ctx_span s = residual_spans[C][I];
        memcpy(contexts + s.first, in, s.count);
        scatter_spans<C, I + 1>(contexts, in + s.count);
    }
}

// The component's residual contexts packed into words (the tail zero).
template <int C>
void gather_residual_contexts(uint64_t* out, const uint8_t* contexts) {
    out[RESIDUAL_CTX_WORDS[C] - 1] = 0;
    gather_spans<C>(reinterpret_cast<uint8_t*>(out), contexts);
}

template <int C>
bool same_words(const uint64_t* a, const uint64_t* b) {
    uint64_t d = 0;
    for (int i = 0; i < RESIDUAL_CTX_WORDS[C]; i++) d |= a[i] ^ b[i];
    return d == 0;
}

}  // namespace TOLV_NS

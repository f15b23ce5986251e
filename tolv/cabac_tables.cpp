// The CABAC constant tables: initValue per context and initType, rangeTabLps
// and the state transitions in state-byte form.
#include "bitdepth.h"

#include "cabac.h"
#include "cabac_entropy.h"

namespace TOLV_NS {

// H.265 9.3.2.2, Tables 9-5 to 9-37: initValue per syntax element, one row per
// initType (0 I, 1 P, 2 B). Elements that I slices never code hold 154 in row 0
// (the standard lists no value there; it never matters).
static constexpr uint8_t init_sao_merge_flag[3][1] = {{153}, {153}, {153}};
// Each table is indexed [initType][context], and its column count must equal the element's number
// of contexts in CABAC_ELEMS, which the static_assert further down checks.
static constexpr uint8_t init_sao_type_idx[3][1] = {{200}, {185}, {160}};
// The P and B rows are the same here, so a P or B slice starts split_cu_flag from the same states.
static constexpr uint8_t init_split_cu_flag[3][3] = {
    {139, 141, 157}, {107, 139, 126}, {107, 139, 126}};
static constexpr uint8_t init_cu_transquant_bypass_flag[3][1] = {{154}, {154}, {154}};
static constexpr uint8_t init_cu_skip_flag[3][3] = {
    {154, 154, 154}, {197, 185, 201}, {197, 185, 201}};
static constexpr uint8_t init_pred_mode_flag[3][1] = {{154}, {149}, {134}};
static constexpr uint8_t init_part_mode[3][4] = {
    {184, 154, 154, 154}, {154, 139, 154, 154}, {154, 139, 154, 154}};
static constexpr uint8_t init_prev_intra_luma_pred_flag[3][1] = {{184}, {154}, {183}};
static constexpr uint8_t init_intra_chroma_pred_mode[3][1] = {{63}, {152}, {152}};
static constexpr uint8_t init_merge_flag[3][1] = {{154}, {110}, {154}};
static constexpr uint8_t init_merge_idx[3][1] = {{154}, {122}, {137}};
static constexpr uint8_t init_inter_pred_idc[3][5] = {
    {154, 154, 154, 154, 154}, {95, 79, 63, 31, 31}, {95, 79, 63, 31, 31}};
static constexpr uint8_t init_ref_idx[3][2] = {{154, 154}, {153, 153}, {153, 153}};
static constexpr uint8_t init_mvp_flag[3][1] = {{154}, {168}, {168}};
static constexpr uint8_t init_split_transform_flag[3][3] = {
    {153, 138, 138}, {124, 138, 94}, {224, 167, 122}};
static constexpr uint8_t init_rqt_root_cbf[3][1] = {{154}, {79}, {79}};
static constexpr uint8_t init_cbf_luma[3][2] = {{111, 141}, {153, 111}, {153, 111}};
static constexpr uint8_t init_cbf_chroma[3][4] = {
    {94, 138, 182, 154}, {149, 107, 167, 154}, {149, 92, 167, 154}};
static constexpr uint8_t init_abs_mvd_greater0_flag[3][1] = {{154}, {140}, {169}};
static constexpr uint8_t init_abs_mvd_greater1_flag[3][1] = {{154}, {198}, {198}};
static constexpr uint8_t init_cu_qp_delta_abs[3][2] = {{154, 154}, {154, 154}, {154, 154}};
static constexpr uint8_t init_transform_skip_flag[3][2] = {{139, 139}, {139, 139}, {139, 139}};
// There are 18 contexts per initType, and cabac_init_values copies them to
// CTX_last_sig_coeff_x_prefix onward.
static constexpr uint8_t init_last_sig_coeff_x_prefix[3][18] = {
    {110, 110, 124, 125, 140, 153, 125, 127, 140, 109, 111, 143, 127, 111, 79, 108, 123, 63},
    {125, 110, 94, 110, 95, 79, 125, 111, 110, 78, 110, 111, 111, 95, 94, 108, 123, 108},
    {125, 110, 124, 110, 95, 94, 125, 111, 111, 79, 125, 126, 111, 111, 79, 108, 123, 93},
};
// The values are the same as the x prefix table row for row, but the y prefix has its own context
// range, so the two adapt separately.
static constexpr uint8_t init_last_sig_coeff_y_prefix[3][18] = {
    {110, 110, 124, 125, 140, 153, 125, 127, 140, 109, 111, 143, 127, 111, 79, 108, 123, 63},
    {125, 110, 94, 110, 95, 79, 125, 111, 110, 78, 110, 111, 111, 95, 94, 108, 123, 108},
    {125, 110, 124, 110, 95, 94, 125, 111, 111, 79, 125, 126, 111, 111, 79, 108, 123, 93},
};
static constexpr uint8_t init_coded_sub_block_flag[3][4] = {
    {91, 171, 134, 141}, {121, 140, 61, 154}, {121, 140, 61, 154}};
// There are 42 contexts per initType, the largest of these tables, copied as one block from
// CTX_sig_coeff_flag.
static constexpr uint8_t init_sig_coeff_flag[3][42] = {
    {111, 111, 125, 110, 110, 94, 124, 108, 124, 107, 125, 141, 179, 153, 125, 107, 125, 141, 179,
     153, 125, 107, 125, 141, 179, 153, 125, 140, 139, 182, 182, 152, 136, 152, 136, 153, 136,
     139, 111, 136, 139, 111},
    {155, 154, 139, 153, 139, 123, 123, 63, 153, 166, 183, 140, 136, 153, 154, 166, 183, 140, 136,
     153, 154, 166, 183, 140, 136, 153, 154, 170, 153, 123, 123, 107, 121, 107, 121, 167, 151,
     183, 140, 151, 183, 140},
    {170, 154, 139, 153, 139, 123, 123, 63, 124, 166, 183, 140, 136, 153, 154, 166, 183, 140, 136,
     153, 154, 166, 183, 140, 136, 153, 154, 170, 153, 138, 138, 122, 121, 122, 121, 167, 151,
     183, 140, 151, 183, 140},
};
static constexpr uint8_t init_coeff_abs_level_greater1_flag[3][24] = {
    {140, 92, 137, 138, 140, 152, 138, 139, 153, 74, 149, 92, 139, 107, 122, 152, 140, 179, 166,
     182, 140, 227, 122, 197},
    {154, 196, 196, 167, 154, 152, 167, 182, 182, 134, 149, 136, 153, 121, 136, 137, 169, 194,
     166, 167, 154, 167, 137, 182},
    {154, 196, 167, 167, 154, 152, 167, 182, 182, 134, 149, 136, 153, 121, 136, 122, 169, 208,
     166, 167, 154, 152, 167, 182},
};
static constexpr uint8_t init_coeff_abs_level_greater2_flag[3][6] = {
    {138, 153, 136, 167, 152, 152}, {107, 167, 91, 122, 107, 167}, {107, 167, 91, 107, 107, 167}};

// One check per row of the context list: an element's initValue rows have
// exactly its number of contexts.
#define CABAC_INIT_CHECK(name, n) \
    static_assert(sizeof(init_##name[0]) == (n), "initValue row of " #name);
// CABAC_ELEMS expands the check once per element. sizeof of one uint8_t row is its column count,
// so a table with a wrong row length stops the build instead of shifting every later context in
// the copy below.
CABAC_ELEMS(CABAC_INIT_CHECK)
#undef CABAC_INIT_CHECK

const std::array<std::array<uint8_t, CABAC_NB_CTX>, 3> cabac_init_values = [] {
    // The table is value-initialised, so any context index that no element's range reaches keeps
    // initValue 0.
    std::array<std::array<uint8_t, CABAC_NB_CTX>, 3> t{};
    // type runs over the three rows of every init_ table, 0 I, 1 P, 2 B, giving one flat row per
    // initType.
    for (int type = 0; type < 3; type++) {
#define CABAC_INIT_COPY(name, n) \
        for (int i = 0; i < (n); i++) t[type][CTX_##name + i] = init_##name[type][i];
        CABAC_ELEMS(CABAC_INIT_COPY)
#undef CABAC_INIT_COPY
    }
    // The lambda runs once during static initialisation, so the copy costs nothing at run time and
    // the result is a constant.
    return t;
}();

// H.265 Table 9-46: rangeTabLps[pStateIdx][qRangeIdx]
const uint8_t cabac_range_lps[64][4] = {
    {128, 176, 208, 240}, {128, 167, 197, 227}, {128, 158, 187, 216}, {123, 150, 178, 205},
    {116, 142, 169, 195}, {111, 135, 160, 185}, {105, 128, 152, 175}, {100, 122, 144, 166},
    { 95, 116, 137, 158}, { 90, 110, 130, 150}, { 85, 104, 123, 142}, { 81,  99, 117, 135},
    { 77,  94, 111, 128}, { 73,  89, 105, 122}, { 69,  85, 100, 116}, { 66,  80,  95, 110},
    { 62,  76,  90, 104}, { 59,  72,  86,  99}, { 56,  69,  81,  94}, { 53,  65,  77,  89},
    { 51,  62,  73,  85}, { 48,  59,  69,  80}, { 46,  56,  66,  76}, { 43,  53,  63,  72},
    { 41,  50,  59,  69}, { 39,  48,  56,  65}, { 37,  45,  54,  62}, { 35,  43,  51,  59},
    { 33,  41,  48,  56}, { 32,  39,  46,  53}, { 30,  37,  43,  50}, { 29,  35,  41,  48},
    { 27,  33,  39,  45}, { 26,  31,  37,  43}, { 24,  30,  35,  41}, { 23,  28,  33,  39},
    { 22,  27,  32,  37}, { 21,  26,  30,  35}, { 20,  24,  29,  33}, { 19,  23,  27,  31},
    { 18,  22,  26,  30}, { 17,  21,  25,  28}, { 16,  20,  23,  27}, { 15,  19,  22,  25},
    { 14,  18,  21,  24}, { 14,  17,  20,  23}, { 13,  16,  19,  22}, { 12,  15,  18,  21},
    { 12,  14,  17,  20}, { 11,  14,  16,  19}, { 11,  13,  15,  18}, { 10,  12,  15,  17},
    { 10,  12,  14,  16}, {  9,  11,  13,  15}, {  9,  11,  12,  14}, {  8,  10,  12,  14},
    {  8,   9,  11,  13}, {  7,   9,  11,  12}, {  7,   9,  10,  12}, {  7,   8,  10,  11},
    {  6,   8,   9,  11}, {  6,   7,   9,  10}, {  6,   7,   8,   9}, {  2,   2,   2,   2},
};

// H.265 Table 9-47: state transitions after an LPS and after an MPS
static constexpr uint8_t trans_idx_lps[64] = {
    0, 0, 1, 2, 2, 4, 4, 5, 6, 7, 8, 9, 9, 11, 11, 12, 13, 13, 15, 15, 16, 16, 18, 18, 19, 19,
    21, 21, 22, 22, 23, 24, 24, 25, 26, 26, 27, 27, 28, 29, 29, 30, 30, 30, 31, 32, 32, 33, 33,
    33, 34, 34, 35, 35, 35, 36, 36, 36, 37, 37, 37, 38, 38, 63};
// After an MPS the state rises by one up to 62 and stays there, and 63 maps to itself in both
// tables. Regular bins therefore never move a context into or out of the terminating state.
static constexpr uint8_t trans_idx_mps[64] = {
    1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25,
    26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47, 48,
    49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62, 62, 63};

// State byte s = pStateIdx << 1 | valMps; entry 2s + bin. An LPS at pStateIdx 0
// swaps valMps (H.265 9.3.4.3.2.2).
const std::array<uint8_t, 256> cabac_next_state = [] {
    std::array<uint8_t, 256> t{};
    // s covers every state byte, 64 pStateIdx values times 2 valMps values, and each state byte
    // fills the two entries 2s and 2s + 1.
    for (int s = 0; s < 128; s++) {
        int p = s >> 1, mps = s & 1;
        for (int bin = 0; bin < 2; bin++) {
            // A bin equal to valMps is the most probable symbol, and valMps never changes on this
            // branch.
            if (bin == mps) {
                // For example, s = 10 (pStateIdx 5, valMps 0) and bin 0 gives trans_idx_mps[5] =
                // 6, so entry 20 holds 6 << 1 | 0 = 12.
                t[2 * s + bin] = uint8_t(trans_idx_mps[p] << 1 | mps);
            } else {
                // Only pStateIdx 0 flips valMps. s = 0 with bin 1 gives trans_idx_lps[0] = 0 and
                // new_mps 1, so entry 1 holds state byte 1.
                int new_mps = p == 0 ? 1 - mps : mps;
                // For example, s = 10 with bin 1 gives trans_idx_lps[5] = 4 with valMps kept at 0,
                // so entry 21 holds 8.
                t[2 * s + bin] = uint8_t(trans_idx_lps[p] << 1 | new_mps);
            }
        }
    }
    return t;
}();

// Initialised after cabac_next_state (same file); cabac_entropy_bits is a
// constant table.
const std::array<uint32_t, 256> cabac_bin_cost_next = [] {
    std::array<uint32_t, 256> t{};
    // i = 2s + bin, so i >> 1 is the state byte and i & 1 the bin. s ^ bin keeps pStateIdx and
    // sets the low bit to valMps ^ bin, picking the MPS cost at 2p or the LPS cost at 2p + 1. For
    // example, i = 21 gives s = 10 and bin 1, so index 11 is the LPS cost of pStateIdx 5, 47445,
    // and t[21] = 47445 << 8 | 8. The largest cost, 245691, is below 2^24, so the shift stays
    // within 32 bits.
    for (unsigned i = 0; i < 256; i++)
        t[i] = cabac_entropy_bits[(i >> 1) ^ (i & 1)] << 8 | cabac_next_state[i];
    // A caller takes the cost as entry >> 8 and the next state byte as entry & 0xFF, which are
    // bits 0..7 as the header describes.
    return t;
}();

}  // namespace TOLV_NS

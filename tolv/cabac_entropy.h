// Fractional bit costs of context-coded CABAC bins, read by the analysis's
// bit-cost model and by rate-distortion-optimised quantisation.
#pragma once

#include "bitdepth.h"

#include <array>
#include <cstdint>

namespace TOLV_NS {

// Cost of one bypass bin, 1/32768 bit.
constexpr uint32_t CABAC_BYPASS_BITS = 32768;

// 1/32768 bit, indexed by state byte (pStateIdx << 1 | valMps) XOR bin value:
// entry 2s is the most probable symbol at pStateIdx s, entry 2s + 1 the least
// probable one.
extern const uint32_t cabac_entropy_bits[128];

// Both tables in one entry by state byte * 2 + bin value: bits 0..7 the state
// byte after the bin (cabac_next_state[2 s + bin]), bits 8..31 its cost
// (cabac_entropy_bits[s ^ bin]), so that costing a bin is one load.
extern const std::array<uint32_t, 256> cabac_bin_cost_next;

}  // namespace TOLV_NS

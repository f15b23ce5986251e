// First include of every source compiled once per sample width: selects the
// build namespace (tolv_lbd, 8-bit samples; tolv_hbd, 16-bit sample storage).
#pragma once

#include <cstdint>
#include <type_traits>

#if !defined(TOLV_HBD)
#error "per-build source compiled outside its object library"
#elif TOLV_HBD
#define TOLV_NS tolv_hbd
#else
#define TOLV_NS tolv_lbd
#endif

namespace TOLV_NS {
using pixel = std::conditional_t<TOLV_HBD != 0, uint16_t, uint8_t>;
constexpr int build_index = TOLV_HBD ? 1 : 0;
}

// Shared by the interpolation and motion-compensation tests: the plain
// transcription of the standard's fractional sample interpolation and default
// weighted prediction (defined in interp_test.cpp), a small random generator
// and the bit depths each build is tested at.
#pragma once

#include "test_rng.h"
#include "bitdepth.h"

#include <cstdint>

namespace TOLV_NS {

namespace interp_ref {
// Intermediate (14-bit precision) sample of the picture base (pic_w x pic_h,
// edges replicated) at integer position (x, y) plus the fraction.
int64_t luma(const pixel* base, int stride, int pic_w, int pic_h, int x, int y, int xf, int yf,
             int bd);
int64_t chroma(const pixel* base, int stride, int pic_w, int pic_h, int x, int y, int xf, int yf,
               int bd);
// Default weighted prediction of one or two intermediates.
int uni(int64_t v, int bd);
int bi(int64_t v0, int64_t v1, int bd);

// xorshift generator of test content
using rng = tolv_test::rng;

#if TOLV_HBD
inline constexpr int test_bit_depths[] = {8, 10};
#else
inline constexpr int test_bit_depths[] = {8};
#endif
}  // namespace interp_ref

}  // namespace TOLV_NS

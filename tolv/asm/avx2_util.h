// Unaligned loads and stores shared by the AVX2 pixel kernels (compiled with
// -mavx2 like every source of this folder, and used by no other code).
#pragma once

#include <immintrin.h>

#include <cstdint>

namespace tolv_lbd {
namespace avx2 {

inline int32_t load32(const void* p) {
    int32_t v;
    __builtin_memcpy(&v, p, 4);
    return v;
}
inline void store32(void* p, int32_t v) { __builtin_memcpy(p, &v, 4); }
inline __m128i loadl(const void* p) { return _mm_loadl_epi64(static_cast<const __m128i*>(p)); }
inline __m128i loadu128(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
inline __m256i loadu256(const void* p) {
    return _mm256_loadu_si256(static_cast<const __m256i*>(p));
}
inline __m256i pair128(__m128i lo, __m128i hi) {
    return _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
}

}  // namespace avx2
}  // namespace tolv_lbd

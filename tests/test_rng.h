// The xorshift generator of the tests' random content: small, fast and the
// same sequence on every platform for a given seed.
#pragma once

#include <cstdint>

namespace tolv_test {

struct rng {
    uint64_t s;
    explicit rng(uint64_t seed, uint64_t add = 1) : s(seed * 0x9E3779B97F4A7C15ull + add) {}
    uint32_t next() {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return uint32_t(s >> 16);
    }
    int below(int n) { return int(next() % uint32_t(n)); }
    int range(int lo, int hi) { return lo + below(hi - lo + 1); }  // inclusive
};

}  // namespace tolv_test

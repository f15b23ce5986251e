// Guarded sample blocks for the reconstruction kernels' tests.
#pragma once

#include <vector>

#include "bitdepth.h"

namespace TOLV_NS {

// A sample block inside a larger plane, so that strides differ from the width
// and writes outside the block show.
struct guarded_plane {
    static constexpr int guard = 3;  // samples of guard on every side of the block
    static constexpr int guard_value = 0x5A;
    int n, stride;
    std::vector<pixel> buf;
    explicit guarded_plane(int n_) : n(n_), stride(n_ + 2 * guard + 5), buf((n_ + 2 * guard) * stride, pixel(guard_value)) {}
    pixel* at(int x, int y) { return &buf[(y + guard) * stride + x + guard]; }
    void set(const std::vector<int>& v) {
        for (int y = 0; y < n; y++)
            for (int x = 0; x < n; x++) *at(x, y) = pixel(v[y * n + x]);
    }
    std::vector<int> get() {
        std::vector<int> v(n * n);
        for (int y = 0; y < n; y++)
            for (int x = 0; x < n; x++) v[y * n + x] = *at(x, y);
        return v;
    }
    // true when every sample outside the block still holds the guard value
    bool guards_intact() const {
        for (int y = 0; y < n + 2 * guard; y++)
            for (int x = 0; x < stride; x++) {
                bool inside = y >= guard && y < n + guard && x >= guard && x < n + guard;
                if (!inside && buf[y * stride + x] != pixel(guard_value)) return false;
            }
        return true;
    }
};

}  // namespace TOLV_NS

// Motion-compensation drivers: the inter prediction of a coding block, one
// colour component at a time, from the padded reference planes with default
// weighting. H.265 8.5.3.3
#include "bitdepth.h"

#include <cstdint>

#include "check.h"
#include "enc.h"
#include "enc_geom.h"
#include "inter.h"
#include "kernel.h"
#include "pixel.h"
#include "thread.h"

namespace TOLV_NS {

namespace {

// Clamps v into [lo, hi] before narrowing to 16 bits, so an out-of-range vector component cannot
// wrap; for example, -300 with lo = -200 gives -200.
inline int16_t clamp16(int v, int lo, int hi) { return int16_t(v < lo ? lo : v > hi ? hi : v); }

// The two intermediate blocks of a bi-prediction sit on the scratch stack,
// each with room for 32-bit values; the stack top moves past them so that the
// two-dimensional kernels take their scratch above.
struct bi_blocks {
    // The scratch top before the reservation; each bi-prediction driver writes it back when it
    // finishes, so the two blocks and the kernel scratch are released for the next call.
    uint8_t* saved_top;
    uint8_t* block[2];
    int16_t* scratch;
};

// Each block gets w * h values rounded up to a multiple of 64, at four bytes each, so it can hold
// 32-bit results. For example, 12x8 gives 96, rounded to 128 values, which is 512 bytes per block.
// Block 1 starts 512 bytes after block 0, and the scratch starts after block 1.
bi_blocks reserve_bi_blocks(tolv_enc_thread* thread, int w, int h, int scratch_values) {
    const size_t n = size_t(w * h + 63) & ~size_t(63);
    bi_blocks b;
    b.saved_top = thread->scratch_top;
    TOLV_ASSERT((reinterpret_cast<uintptr_t>(b.saved_top) & 3) == 0);
    b.block[0] = b.saved_top;
    b.block[1] = b.saved_top + n * sizeof(int32_t);
    thread->scratch_top = b.block[1] + n * sizeof(int32_t);
    // Checks that the kernel scratch of scratch_values 16-bit entries still fits in the thread's
    // scratch area above the two blocks.
    TOLV_ASSERT(thread->scratch_top + size_t(scratch_values) * sizeof(int16_t) <=
                thread->scratch + SCRATCH_BYTES);
    b.scratch = reinterpret_cast<int16_t*>(thread->scratch_top);
    return b;
}

inline int16_t* as_s16(uint8_t* p) { return reinterpret_cast<int16_t*>(p); }
inline int32_t* as_s32(uint8_t* p) { return reinterpret_cast<int32_t*>(p); }

}  // namespace

// The vector is in quarter samples. The low two bits are the fraction and the arithmetic shift
// gives the floor of the whole part, so for mv.x = -5 the fraction is 3 and the whole part is -2,
// and -2 * 4 + 3 = -5.
void inter_mc_luma_uni(tolv_enc_thread* thread, pixel* dst, int dst_stride,
                       const tolv_ref_entry* ref, tolv_mv mv, tolv_packed_size size,
                       int64_t src_off) {
    const int stride = thread->stride;
    const int fx = mv.x & 3, fy = mv.y & 3;
    const int64_t off = src_off + int64_t(mv.y >> 2) * stride + (mv.x >> 2);
    // Only fractions of 0 or 2 on both axes pass this test; any odd fraction goes to the
    // interpolation kernels.
    if (((fx | fy) & 1) == 0) {
        // Whole and half positions: the stored plane (0 full, 1 horizontal,
        // 2 vertical, 3 diagonal half-sample) already holds the samples.
        const int plane = fx >> 1 | (fy & 2);
        pixel_copy_block(dst, dst_stride, ref->planes[plane] + off, stride, packed_width(size),
                         packed_height(size));
        return;
    }
    // Selects the kernel: 0 for horizontal only, 1 for vertical only, 2 for both. The kernels
    // always read the full-sample plane 0 and get the fractions packed as fy << 2 | fx, so fx = 1,
    // fy = 3 gives 13. Their scratch starts at the current top, which this call does not move.
    const int entry = (fy ? 2 : 0) + (fx ? 1 : 0) - 1;
    kt.interp_luma[packed_class(size)][entry](dst, dst_stride, ref->planes[0] + off, stride,
                                              fy << 2 | fx, size,
                                              reinterpret_cast<int16_t*>(thread->scratch_top));
}

// Chroma vectors are in eighth samples and read the plane at 3 + comp. With no stored half-sample
// planes, only a zero fraction on both axes copies; for fx = 5, fy = 2 the kernel gets 2 << 3 | 5
// = 21.
void inter_mc_chroma_uni(tolv_enc_thread* thread, pixel* dst, int dst_stride,
                         const tolv_ref_entry* ref, tolv_mv mv, tolv_packed_size size,
                         int64_t src_off, int comp) {
    const int stride = thread->stride;
    const int fx = mv.x & 7, fy = mv.y & 7;
    const pixel* src = ref->planes[3 + comp] + src_off + int64_t(mv.y >> 3) * stride + (mv.x >> 3);
    if ((fx | fy) == 0) {
        pixel_copy_block(dst, dst_stride, src, stride, packed_width(size), packed_height(size));
        return;
    }
    kt.interp_chroma[packed_class(size)][(fy ? 2 : 0) + (fx ? 1 : 0) - 1](
        dst, dst_stride, src, stride, fy << 3 | fx, size,
        reinterpret_cast<int16_t*>(thread->scratch_top));
}

// Bi-prediction works on 14-bit intermediates at every position, half-sample
// ones included. The two-dimensional positions are kept in 32 bits: at (2, 2)
// they reach 33150 for 8-bit content, beyond the 16-bit range, and the
// average must see the exact values to give the standard's samples.
void inter_mc_luma_bi(tolv_enc_thread* thread, pixel* dst, int dst_stride,
                      const tolv_ref_entry* ref0, const tolv_ref_entry* ref1, tolv_mv mv0,
                      tolv_mv mv1, tolv_packed_size size, int64_t src_off) {
    // Indexed by fy != 0: a pure horizontal fraction uses the horizontal kernel and a pure
    // vertical one uses the vertical kernel.
    static const tolv_interp_s16_fn one_dim[2] = {pixel_interp_luma_h_s16, pixel_interp_luma_v_s16};
    const int stride = thread->stride;
    const int w = packed_width(size), h = packed_height(size);
    // The kernel scratch holds h + 7 rows of w values, the extra rows covering the filter taps
    // above and below the block.
    const bi_blocks b = reserve_bi_blocks(thread, w, h, w * (h + 7));
    const tolv_ref_entry* refs[2] = {ref0, ref1};
    const tolv_mv mvs[2] = {mv0, mv1};
    // Tracks which blocks came from the two-dimensional kernel, since only those hold 32-bit
    // values and the averaging must read each block at its own width.
    int wide = 0;  // bit i: block i holds 32-bit values
    for (int i = 0; i < 2; i++) {
        const int fx = mvs[i].x & 3, fy = mvs[i].y & 3;
        const pixel* src =
            refs[i]->planes[0] + src_off + int64_t(mvs[i].y >> 2) * stride + (mvs[i].x >> 2);
        if ((fx | fy) == 0) {
            pixel_copy_to_s16(as_s16(b.block[i]), w, src, stride, size);
        } else if (fx && fy) {
            pixel_interp_luma_hv_s32(as_s32(b.block[i]), w, src, stride, fy << 2 | fx, size,
                                     b.scratch);
            wide |= 1 << i;
        } else {
            one_dim[fy != 0](as_s16(b.block[i]), w, src, stride, fy << 2 | fx, size, b.scratch);
        }
    }
    // In the mixed cases the 16-bit block is passed first and the 32-bit one second, whichever
    // list each came from; case 3 averages two 32-bit blocks.
    switch (wide) {
        case 0:
            pixel_avg_s16(dst, dst_stride, as_s16(b.block[0]), as_s16(b.block[1]), w, size);
            break;
        case 1:
            pixel_avg_s16_s32(dst, dst_stride, as_s16(b.block[1]), as_s32(b.block[0]), w, size);
            break;
        case 2:
            pixel_avg_s16_s32(dst, dst_stride, as_s16(b.block[0]), as_s32(b.block[1]), w, size);
            break;
        default:
            pixel_avg_s32(dst, dst_stride, as_s32(b.block[0]), as_s32(b.block[1]), w, size);
            break;
    }
    thread->scratch_top = b.saved_top;
}

// Chroma intermediates stay within 16 bits at every eighth-sample position.
void inter_mc_chroma_bi(tolv_enc_thread* thread, pixel* dst, int dst_stride,
                        const tolv_ref_entry* ref0, const tolv_ref_entry* ref1, tolv_mv mv0,
                        tolv_mv mv1, tolv_packed_size size, int64_t src_off, int comp) {
    static const tolv_interp_s16_fn kernels[3] = {
        pixel_interp_chroma_h_s16, pixel_interp_chroma_v_s16, pixel_interp_chroma_hv_s16};
    const int stride = thread->stride;
    const int w = packed_width(size), h = packed_height(size);
    // Chroma needs only h + 3 extra rows of scratch, and all of its kernels write 16-bit blocks,
    // so a single averaging routine serves.
    const bi_blocks b = reserve_bi_blocks(thread, w, h, w * (h + 3));
    const tolv_ref_entry* refs[2] = {ref0, ref1};
    const tolv_mv mvs[2] = {mv0, mv1};
    for (int i = 0; i < 2; i++) {
        const int fx = mvs[i].x & 7, fy = mvs[i].y & 7;
        const pixel* src =
            refs[i]->planes[3 + comp] + src_off + int64_t(mvs[i].y >> 3) * stride + (mvs[i].x >> 3);
        if ((fx | fy) == 0)
            pixel_copy_to_s16(as_s16(b.block[i]), w, src, stride, size);
        else
            kernels[(fy ? 2 : 0) + (fx ? 1 : 0) - 1](as_s16(b.block[i]), w, src, stride,
                                                     fy << 3 | fx, size, b.scratch);
    }
    pixel_avg_s16(dst, dst_stride, as_s16(b.block[0]), as_s16(b.block[1]), w, size);
    thread->scratch_top = b.saved_top;
}

// For each prediction unit, collects the lists with a reference index of 0 or more, clamps their
// vectors, and runs bi-prediction when both are used and uni-prediction otherwise.
void inter_predict_cb(tolv_enc_thread* thread, const tolv_cb* cb, pixel* dst, int dst_stride,
                      int comp) {
    TOLV_ASSERT(comp >= 0 && comp <= 2);
    TOLV_ASSERT(cb->part_mode >= 0 && cb->part_mode < NB_PART_MODES && cb->part_mode != PART_NxN);
    // s is 1 for chroma: sizes and positions are halved, so log2_size 4 gives 16 luma or 8 chroma
    // samples.
    const int s = comp != 0;
    const int cb_size = 1 << (cb->log2_size - s);
    // Without high-bit-depth support the bit depth is fixed at 8 for both components.
    const int bd = TOLV_HBD ? thread->md->bit_depth[s] : 8;
    const int stride = thread->stride;
    const int16_t* bound = thread->mc_bounds;
    // The plane offset of the block, from its position in the CTB plus the CTB origin, both
    // shifted for chroma.
    const int64_t cb_off =
        int64_t((cb->y + thread->ctb_py) >> s) * stride + ((cb->x + thread->ctb_px) >> s);
    for (int pu = 0; pu < part_count_table[cb->part_mode]; pu++) {
        int size[2], off[2];
        enc_part_rect(size, off, cb->part_mode, pu, cb_size);
        const tolv_ref_entry* refs[2];
        tolv_mv mvs[2];
        int n = 0;
        // n counts the lists in use, so refs[0] is the list-1 reference when list 0 is unused.
        for (int list = 0; list < 2; list++) {
            const int r = cb->ref_idx[pu][list];
            if (r < 0)
                continue;
            TOLV_ASSERT(r < 16);
            refs[n] = &thread->ref_list[list][r];
            // The clamp only serves the prediction: the bounds keep every read
            // inside the padded planes, where the clamped vector reads the
            // same replicated samples as the original one.
            const tolv_mv m = cb->mv[pu][list];
            // The bounds are ordered minimum x, minimum y, maximum x, maximum y.
            mvs[n++] = {clamp16(m.x, bound[0], bound[2]), clamp16(m.y, bound[1], bound[3])};
        }
        TOLV_ASSERT(n > 0);
        const tolv_packed_size ps = kernel_pack_size(size[0], size[1], bd);
        pixel* d = dst + off[1] * dst_stride + off[0];
        // The offset leaves out the vector; each driver adds the whole-sample part of its own
        // vector.
        const int64_t src_off = cb_off + int64_t(off[1]) * stride + off[0];
        if (s == 0) {
            if (n == 2)
                inter_mc_luma_bi(thread, d, dst_stride, refs[0], refs[1], mvs[0], mvs[1], ps,
                                 src_off);
            else
                inter_mc_luma_uni(thread, d, dst_stride, refs[0], mvs[0], ps, src_off);
        } else {
            if (n == 2)
                inter_mc_chroma_bi(thread, d, dst_stride, refs[0], refs[1], mvs[0], mvs[1], ps,
                                   src_off, comp);
            else
                inter_mc_chroma_uni(thread, d, dst_stride, refs[0], mvs[0], ps, src_off, comp);
        }
    }
}

}  // namespace TOLV_NS

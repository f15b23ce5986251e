// Installation of the AVX2 kernels in the 8-bit tables, and the wrappers that
// compose the widths 12, 24, 48 (and the interpolation widths 16 to 64) from
// the kernels of narrower widths.
#include "bitdepth.h"

#include "asm/avx2.h"

namespace tolv_lbd {

namespace {

// Left part of width L plus the right part of width R at column L.
template <int L, int R>
int sad_split(const pixel* src, int src_stride, const pixel* ref, int ref_stride,
              tolv_packed_size size) {
    // SAD adds up over columns, so for width 12 (L = 8, R = 4) the result is the SAD of columns
    // 0..7 plus that of columns 8..11. The second kernel starts L pixels to the right in both
    // source and reference, and both calls get the packed size unchanged.
    return kernel_sad_avx2<L>(src, src_stride, ref, ref_stride, size) +
           kernel_sad_avx2<R>(src + L, src_stride, ref + L, ref_stride, size);
}

// Multi-reference form of the same split: NR picks the three- or four-reference kernel, and each
// reference gets one combined sum in out[i].
template <int L, int R, int NR>
void sad_multi_split(int* out, const pixel* src, int src_stride, const pixel* const* refs,
                     int ref_stride, tolv_packed_size size) {
    // The reference pointers moved L columns right. The array is sized 4 so one array serves NR =
    // 3 and 4; only the first NR entries are set.
    const pixel* right[4];
    // Holds the right part's sums until they are added to out.
    int part[4];
    for (int i = 0; i < NR; i++) right[i] = refs[i] + L;
    // if constexpr, so only the kernel matching NR is instantiated.
    if constexpr (NR == 3) {
        // The left kernel writes straight into out; the loop below depends on out already holding
        // these left sums.
        kernel_sad3_avx2<L>(out, src, src_stride, refs, ref_stride, size);
        kernel_sad3_avx2<R>(part, src + L, src_stride, right, ref_stride, size);
    } else {
        kernel_sad4_avx2<L>(out, src, src_stride, refs, ref_stride, size);
        kernel_sad4_avx2<R>(part, src + L, src_stride, right, ref_stride, size);
    }
    // For width 24 with four references, out[i] ends as SAD of columns 0..15 plus SAD of columns
    // 16..23 against refs[i].
    for (int i = 0; i < NR; i++) out[i] += part[i];
}

// Columns of eight: the width comes from the packed size.
template <tolv_interp_fn K>
void interp_cols(pixel* dst, int dst_stride, const pixel* src, int src_stride, int frac,
                 tolv_packed_size size, int16_t* scratch) {
    // The width sits in bits 8..15 of the packed size; shifting right by 3 gives the count of
    // 8-pixel columns. For example, width 48 gives 6 calls, and any remainder below 8 is dropped
    // by the shift.
    const int cols = int((size >> 8) & 0xFF) >> 3;
    // Every call gets the same strides, fraction, packed size and scratch buffer. Only dst and src
    // advance, by 8 pixels per column, and the calls run one after another, so they can share
    // scratch.
    for (int i = 0; i < cols; i++)
        K(dst + 8 * i, dst_stride, src + 8 * i, src_stride, frac, size, scratch);
}

// Width 12: eight columns, then four.
template <tolv_interp_fn K8, tolv_interp_fn K4>
void interp_8_4(pixel* dst, int dst_stride, const pixel* src, int src_stride, int frac,
                tolv_packed_size size, int16_t* scratch) {
    // The 8-wide kernel covers columns 0..7; the 4-wide one then covers columns 8..11 with the
    // same scratch.
    K8(dst, dst_stride, src, src_stride, frac, size, scratch);
    K4(dst + 8, dst_stride, src + 8, src_stride, frac, size, scratch);
}

}  // namespace

// kernel_transform_tables_avx2 runs before any pointer is stored. After that, entries are
// overwritten by width class; entries of t not assigned here keep whatever they held before the
// call.
void kernel_install_avx2(tolv_kernel_tables* t) {
    kernel_transform_tables_avx2();
    t->sad[WC_4] = kernel_sad_avx2<4>;
    t->sad[WC_8] = kernel_sad_avx2<8>;
    t->sad[WC_16] = kernel_sad_avx2<16>;
    t->sad[WC_32] = kernel_sad_avx2<32>;
    t->sad[WC_64] = kernel_sad_avx2<64>;
    // Widths 12, 24 and 48 have no SAD kernel of their own. Each is split into two native widths:
    // 8 + 4, 16 + 8 and 32 + 16.
    t->sad[WC_12] = sad_split<8, 4>;
    t->sad[WC_24] = sad_split<16, 8>;
    t->sad[WC_48] = sad_split<32, 16>;
    t->sad3[WC_4] = kernel_sad3_avx2<4>;
    t->sad3[WC_8] = kernel_sad3_avx2<8>;
    t->sad3[WC_16] = kernel_sad3_avx2<16>;
    t->sad3[WC_32] = kernel_sad3_avx2<32>;
    t->sad3[WC_64] = kernel_sad3_avx2<64>;
    t->sad3[WC_12] = sad_multi_split<8, 4, 3>;
    t->sad3[WC_24] = sad_multi_split<16, 8, 3>;
    t->sad3[WC_48] = sad_multi_split<32, 16, 3>;
    t->sad4[WC_4] = kernel_sad4_avx2<4>;
    t->sad4[WC_8] = kernel_sad4_avx2<8>;
    t->sad4[WC_16] = kernel_sad4_avx2<16>;
    t->sad4[WC_32] = kernel_sad4_avx2<32>;
    t->sad4[WC_64] = kernel_sad4_avx2<64>;
    t->sad4[WC_12] = sad_multi_split<8, 4, 4>;
    t->sad4[WC_24] = sad_multi_split<16, 8, 4>;
    t->sad4[WC_48] = sad_multi_split<32, 16, 4>;
    t->avg[WC_4] = kernel_avg_avx2<4>;
    t->avg[WC_8] = kernel_avg_avx2<8>;
    // Unlike SAD, avg, sad4_avg and ssd take every width, 12, 24 and 48 included, directly as a
    // template argument.
    t->avg[WC_12] = kernel_avg_avx2<12>;
    t->avg[WC_16] = kernel_avg_avx2<16>;
    t->avg[WC_24] = kernel_avg_avx2<24>;
    t->avg[WC_32] = kernel_avg_avx2<32>;
    t->avg[WC_48] = kernel_avg_avx2<48>;
    t->avg[WC_64] = kernel_avg_avx2<64>;
    t->sad4_avg[WC_4] = kernel_sad4_avg_avx2<4>;
    t->sad4_avg[WC_8] = kernel_sad4_avg_avx2<8>;
    t->sad4_avg[WC_12] = kernel_sad4_avg_avx2<12>;
    t->sad4_avg[WC_16] = kernel_sad4_avg_avx2<16>;
    t->sad4_avg[WC_24] = kernel_sad4_avg_avx2<24>;
    t->sad4_avg[WC_32] = kernel_sad4_avg_avx2<32>;
    t->sad4_avg[WC_48] = kernel_sad4_avg_avx2<48>;
    t->sad4_avg[WC_64] = kernel_sad4_avg_avx2<64>;
    // Width 12 is eight columns and four.
    t->interp_luma[WC_4][0] = kernel_interp_luma_h_avx2<4>;
    t->interp_luma[WC_4][1] = kernel_interp_luma_v_avx2<4>;
    t->interp_luma[WC_4][2] = kernel_interp_luma_hv_avx2<4>;
    t->interp_luma_uni_hv[WC_4] = kernel_interp_luma_uni_hv_avx2<4>;
    t->interp_luma[WC_8][0] = kernel_interp_luma_h_avx2<8>;
    t->interp_luma[WC_8][1] = kernel_interp_luma_v_avx2<8>;
    t->interp_luma[WC_8][2] = kernel_interp_luma_hv_avx2<8>;
    t->interp_luma_uni_hv[WC_8] = kernel_interp_luma_uni_hv_avx2<8>;
    // Indices 0, 1 and 2 take the h, v and hv kernels. Width 12 composes each of them, and the uni
    // hv one, from its 8 and 4 forms.
    t->interp_luma[WC_12][0] =
        interp_8_4<kernel_interp_luma_h_avx2<8>, kernel_interp_luma_h_avx2<4>>;
    t->interp_luma[WC_12][1] =
        interp_8_4<kernel_interp_luma_v_avx2<8>, kernel_interp_luma_v_avx2<4>>;
    t->interp_luma[WC_12][2] =
        interp_8_4<kernel_interp_luma_hv_avx2<8>, kernel_interp_luma_hv_avx2<4>>;
    t->interp_luma_uni_hv[WC_12] =
        interp_8_4<kernel_interp_luma_uni_hv_avx2<8>, kernel_interp_luma_uni_hv_avx2<4>>;
    // The vertical and two-dimensional kernels of sixteen columns take every
    // multiple of eight from 16 (the horizontal one goes by columns of eight).
    static const int cols_classes[5] = {WC_16, WC_32, WC_64, WC_24, WC_48};
    for (int c : cols_classes) {
        // The horizontal direction reads its width from the packed size through interp_cols. For
        // example, width 24 runs the 8-wide kernel three times.
        t->interp_luma[c][0] = interp_cols<kernel_interp_luma_h_avx2<8>>;
        t->interp_luma[c][1] = kernel_interp_luma_v_avx2<16>;
        t->interp_luma[c][2] = kernel_interp_luma_hv_avx2<16>;
        t->interp_luma_uni_hv[c] = kernel_interp_luma_uni_hv_avx2<16>;
    }
    t->ssd[WC_4] = kernel_ssd_avx2<4>;
    t->ssd[WC_8] = kernel_ssd_avx2<8>;
    t->ssd[WC_12] = kernel_ssd_avx2<12>;
    t->ssd[WC_16] = kernel_ssd_avx2<16>;
    t->ssd[WC_24] = kernel_ssd_avx2<24>;
    t->ssd[WC_32] = kernel_ssd_avx2<32>;
    t->ssd[WC_48] = kernel_ssd_avx2<48>;
    t->ssd[WC_64] = kernel_ssd_avx2<64>;
    // Widths 2 and 6 keep the portable SSD, SATD and chroma interpolation.
    static const int chroma_classes[7] = {WC_8, WC_16, WC_32, WC_64, WC_12, WC_24, WC_48};
    // All seven classes share one SATD function and the 8-instantiated chroma kernels. Width 4 is
    // set separately below with the 4-instantiated ones.
    for (int c : chroma_classes) {
        t->satd[c] = kernel_satd_avx2;
        t->interp_chroma[c][0] = kernel_interp_chroma_avx2<8, 0>;
        t->interp_chroma[c][1] = kernel_interp_chroma_avx2<8, 1>;
        t->interp_chroma[c][2] = kernel_interp_chroma_avx2<8, 2>;
    }
    t->satd[WC_4] = kernel_satd_avx2;
    t->interp_chroma[WC_4][0] = kernel_interp_chroma_avx2<4, 0>;
    t->interp_chroma[WC_4][1] = kernel_interp_chroma_avx2<4, 1>;
    t->interp_chroma[WC_4][2] = kernel_interp_chroma_avx2<4, 2>;
    t->hpel_planes = kernel_filter_hpel_planes_avx2;
    t->fwd_transform[TX_DCT4] = kernel_fwd_dct4_avx2;
    t->fwd_transform[TX_DCT8] = kernel_fwd_dct8_avx2;
    t->fwd_transform[TX_DCT16] = kernel_fwd_dct16_avx2;
    t->fwd_transform[TX_DCT32] = kernel_fwd_dct32_avx2;
    t->fwd_transform[TX_DST4] = kernel_fwd_dst4_avx2;
    t->inv_transform[TX_DCT4] = kernel_inv_dct4_avx2;
    t->inv_transform[TX_DCT8] = kernel_inv_dct8_avx2;
    t->inv_transform[TX_DCT16] = kernel_inv_dct16_avx2;
    t->inv_transform[TX_DCT32] = kernel_inv_dct32_avx2;
    t->inv_transform[TX_DST4] = kernel_inv_dst4_avx2;
    // Intra tables are indexed 0..3 with the 4, 8, 16 and 32 variants in that order.
    t->intra_angular[0] = kernel_intra_angular4_avx2;
    t->intra_angular[1] = kernel_intra_angular8_avx2;
    t->intra_angular[2] = kernel_intra_angular16_avx2;
    t->intra_angular[3] = kernel_intra_angular32_avx2;
    t->intra_planar[0] = kernel_intra_planar4_avx2;
    t->intra_planar[1] = kernel_intra_planar8_avx2;
    t->intra_planar[2] = kernel_intra_planar16_avx2;
    t->intra_planar[3] = kernel_intra_planar32_avx2;
    t->intra_dc[0] = kernel_intra_dc4_avx2;
    t->intra_dc[1] = kernel_intra_dc8_avx2;
    t->intra_dc[2] = kernel_intra_dc16_avx2;
    t->intra_dc[3] = kernel_intra_dc32_avx2;
    // Index 0 has its own quantize and dequantize pair; indices 1 to 3 share one generic pair.
    t->quant[0] = kernel_quant4_avx2;
    t->dequant[0] = kernel_dequant4_avx2;
    for (int s = 1; s < 4; s++) {
        t->quant[s] = kernel_quant_avx2;
        t->dequant[s] = kernel_dequant_avx2;
    }
    t->pack_subblock = kernel_pack_subblock_avx2;
    // Index 0 takes the ver deblocking kernel, index 1 the hor one.
    t->deblock_luma[0] = kernel_deblock_luma_ver_avx2;
    t->deblock_luma[1] = kernel_deblock_luma_hor_avx2;
}

}  // namespace tolv_lbd

// The portable fill of one build's kernel table, and the width classes.
#include "bitdepth.h"

#include "deblock.h"
#include "intra.h"
#include "kernel.h"
#include "pixel.h"
#include "rec.h"

namespace TOLV_NS {

// Being a namespace-scope object, the table starts zero-initialised, so every slot is null until
// tolv_init_kernels fills it.
tolv_kernel_tables kt;

// Indexed directly by width: entry 12 holds WC_12 and entry 10 holds 255. kernel_pack_size reads
// it with no check, so widths must lie in 0..64 and have a class before the packed class indexes a
// table.
const uint8_t kernel_width_class_table[65] = {
    255,   255, WC_2, 255, WC_4, 255, WC_6, 255, WC_8, 255, 255, 255, WC_12, 255, 255, 255,
    WC_16, 255, 255,  255, 255,  255, 255,  255, WC_24, 255, 255, 255, 255,  255, 255, 255,
    WC_32, 255, 255,  255, 255,  255, 255,  255, 255,  255, 255, 255, 255,  255, 255, 255,
    WC_48, 255, 255,  255, 255,  255, 255,  255, 255,  255, 255, 255, 255,  255, 255, 255,
    WC_64,
};

// Clearing the whole table first drops any AVX2 kernels of an earlier fill, so switching to
// portable kernels leaves no stale entries.
void kernel_fill_portable(tolv_kernel_tables* t) {
    *t = tolv_kernel_tables{};
    // The same portable function fills every class of a slot, so here the class only selects an
    // entry.
    for (int c = 0; c < NB_WIDTH_CLASSES; c++) {
        t->sad[c] = pixel_sad;
        t->ssd[c] = pixel_ssd;
        t->satd[c] = pixel_satd;
        t->interp_chroma[c][0] = pixel_interp_chroma_h;
        t->interp_chroma[c][1] = pixel_interp_chroma_v;
        t->interp_chroma[c][2] = pixel_interp_chroma_hv;
        // Widths 2 and 6 occur only for chroma, which reaches no other slot above.
        if (c == WC_2 || c == WC_6) continue;
        t->sad3[c] = pixel_sad3;
        t->sad4[c] = pixel_sad4;
        t->avg[c] = pixel_avg;
        t->sad4_avg[c] = pixel_sad4_avg;
        t->interp_luma[c][0] = pixel_interp_luma_h;
        t->interp_luma[c][1] = pixel_interp_luma_v;
        t->interp_luma[c][2] = pixel_interp_luma_hv;
        t->interp_luma_uni_hv[c] = pixel_interp_luma_uni_hv;
    }
    t->hpel_planes = pixel_filter_hpel_planes;
    rec_fill_kernels(t);  // transforms, quantisation and dequantisation
    t->pack_subblock = rec_pack_subblock;
    t->deblock_luma[DEBLOCK_VER] = deblock_luma_ver;
    t->deblock_luma[DEBLOCK_HOR] = deblock_luma_hor;
    intra_fill_kernels(t);
}

}  // namespace TOLV_NS

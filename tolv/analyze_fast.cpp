// The fixed syntax costs of the fast path: one bit count per syntax
// alternative (1/2048 bit, one bit per bin of its binarisation), rebuilt at the
// first CTB of every frame and scaled by sqrt(lambda) so that the entries add
// directly to SAD or SATD.
#include "bitdepth.h"

#include <cstring>

#include "analyze_cost.h"
#include "enc.h"

namespace TOLV_NS {

namespace {

constexpr uint16_t BIT = 2048;  // one bin, 1/2048 bit

constexpr int NB_FAST_COSTS = sizeof(tolv_fast_bit_costs) / sizeof(uint16_t);
static_assert(sizeof(tolv_fast_bit_costs) == 80 * sizeof(uint16_t),
              "the fast costs are one table of unsigned 16-bit entries");

int clamp_int(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

}  // namespace

void analyze_fill_fast_costs(tolv_fast_bit_costs* fc, int kind, int log2_min_cb, int amp,
                             int nb_merge, int nb_lists, const int8_t nb_refs[2]) {
    *fc = tolv_fast_bit_costs{};
    const bool inter = kind != 0;
    for (int i = 0; i < 3; i++) {
        for (int b = 0; b < 2; b++) {
            fc->split[i][b] = BIT;
            fc->skip[i][b] = inter ? BIT : 0;
            fc->split_transform[i][b] = BIT;
        }
    }
    fc->pred_mode[0] = fc->pred_mode[1] = inter ? BIT : 0;
    fc->intra_part[0] = fc->intra_part[1] = BIT;
    // prev_intra_luma_pred_flag with mpm_idx 0 (bin 0), 1 and 2 (bins 10, 11)
    fc->mpm[0] = 2 * BIT;
    fc->mpm[1] = fc->mpm[2] = 3 * BIT;
    fc->non_mpm = 6 * BIT;         // the flag and 5 bins of rem_intra_luma_pred_mode
    fc->chroma_dm = BIT;
    fc->chroma_other = 3 * BIT;    // 1 and 2 bins of the candidate index
    fc->chroma_cbf = BIT;
    if (!inter) return;

    // part_mode at the minimum size: 1, 01, and for Nx2N 00 (8x8) or 001
    fc->inter_part_min[0] = BIT;
    fc->inter_part_min[1] = 2 * BIT;
    fc->inter_part_min[2] =
        log2_min_cb == 3 ? 2 * BIT : uint16_t(2 * BIT + (cabac_entropy_bits[127] >> 4));
    fc->inter_part[0] = BIT;
    if (amp) {
        // three context-coded bins, plus a bypass bin for the asymmetric modes
        for (int mode = 1; mode < 8; mode++) fc->inter_part[mode] = mode < 4 ? 3 * BIT : 4 * BIT;
    } else {
        fc->inter_part[1] = fc->inter_part[2] = 2 * BIT;
    }

    // merge_flag 1 and merge_idx, truncated unary with cMax n - 1
    const int n = clamp_int(nb_merge, 1, 5);
    if (n == 1) {
        fc->merge[0] = BIT;
    } else {
        fc->merge[0] = 2 * BIT;
        for (int i = 1; i < n - 1; i++) fc->merge[i] = uint16_t(BIT * (i + 2));
        fc->merge[n - 1] = uint16_t(BIT * n);
    }
    fc->merge_flag0 = BIT;
    fc->mvp_flag[0] = fc->mvp_flag[1] = BIT;

    // ref_idx, truncated unary with cMax c - 1
    const int lists = clamp_int(nb_lists, 0, 2);
    for (int l = 0; l < lists; l++) {
        const int c = clamp_int(nb_refs[l], 0, 16);
        if (c < 2) continue;  // one reference: nothing coded
        fc->ref_idx[l][0] = BIT;
        for (int r = 1; r < c - 1; r++) fc->ref_idx[l][r] = uint16_t(BIT * (r + 1));
        fc->ref_idx[l][c - 1] = uint16_t(BIT * (c - 1));
    }
}

void analyze_scale_fast_costs(tolv_fast_bit_costs* fc, int32_t sqrt_lambda_q8) {
    uint16_t v[NB_FAST_COSTS];
    memcpy(v, fc, sizeof v);
    for (int i = 0; i < NB_FAST_COSTS; i++) {
        const int64_t s = (int64_t(sqrt_lambda_q8) * v[i] + 262144) >> 19;
        v[i] = uint16_t(s < 0 ? 0 : s > 65535 ? 65535 : s);
    }
    memcpy(fc, v, sizeof v);
}

void analyze_init_fast_costs(tolv_enc_thread* thread) {
    const tolv_main_data* md = thread->md;
    analyze_fill_fast_costs(&thread->fast_costs, thread->frame->coded_kind, md->cb_range[0],
                            (md->flags & ENC_AMP) != 0, md->nb_merge, thread->nb_lists,
                            thread->nb_refs);
    analyze_scale_fast_costs(&thread->fast_costs, thread->sqrt_lambda_q8);
}

}  // namespace TOLV_NS

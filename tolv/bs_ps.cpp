// Parameter sets and slice segment header (H.265 7.3.2.1 to 7.3.2.3, 7.3.3,
// 7.3.6.1, 7.3.7). The headers describe exactly what the CTU syntax writer
// codes: tools whose CTU syntax is never written keep their flags clear.
#include "bitdepth.h"

#include "bs_nal.h"

#include "builds.h"
#include "check.h"

namespace TOLV_NS {

// se(v) code number of a signed value (H.265 9.2.2)
static inline uint32_t se_code(int v) { return v > 0 ? uint32_t(2 * v - 1) : uint32_t(-2 * v); }

static inline void put_flag(tolv_bit_writer* w, bool f) { bs_put_bit(w, f ? 1 : 0); }

// Syntax values that are differences of configuration members; a
// configuration that would make one negative is not codable, so write 0.
static inline uint32_t non_negative(int v) { return v > 0 ? uint32_t(v) : 0; }

// Level limits (H.265 Tables A.8 and A.9): the largest picture, the largest
// luma sample rate, and by tier the largest bit rate and CPB size of each
// level. The stream announces the lowest level whose limits it meets.
struct level_limits {
    int idc;              // 30 x level
    int64_t max_luma_ps;  // samples
    int64_t max_luma_sr;  // samples per second
    int64_t max_br[2];    // 1000 bit/s, Main and High tier; 0: no High tier
    int64_t max_cpb[2];   // 1000 bits, Main and High tier
};
static const level_limits level_table[] = {
    {30, 36864, 552960, {128, 0}, {350, 0}},                          // 1
    {60, 122880, 3686400, {1500, 0}, {1500, 0}},                      // 2
    {63, 245760, 7372800, {3000, 0}, {3000, 0}},                      // 2.1
    {90, 552960, 16588800, {6000, 0}, {6000, 0}},                     // 3
    {93, 983040, 33177600, {10000, 0}, {10000, 0}},                   // 3.1
    {120, 2228224, 66846720, {12000, 30000}, {12000, 30000}},         // 4
    {123, 2228224, 133693440, {20000, 50000}, {20000, 50000}},        // 4.1
    {150, 8912896, 267386880, {25000, 100000}, {25000, 100000}},      // 5
    {153, 8912896, 534773760, {40000, 160000}, {40000, 160000}},      // 5.1
    {156, 8912896, 1069547520, {60000, 240000}, {60000, 240000}},     // 5.2
    {180, 35651584, 1069547520, {60000, 240000}, {60000, 240000}},    // 6
    {183, 35651584, 2139095040, {120000, 480000}, {120000, 480000}},  // 6.1
    {186, 35651584, 4278190080, {240000, 800000}, {240000, 800000}},  // 6.2
};
static const int nb_levels = int(sizeof level_table / sizeof level_table[0]);

// MaxDpbSize of a level for a picture size, maxDpbPicBuf 6 (H.265 A.4.2)
static int max_dpb_size(int64_t max_luma_ps, int64_t ps) {
    if (ps <= max_luma_ps >> 2) return 16;
    if (ps <= max_luma_ps >> 1) return 12;
    if (ps <= (3 * max_luma_ps) >> 2) return 8;
    return 6;
}

// Whether the picture size, the DPB size and the luma sample rate fit a level.
// A frame rate of 0 (or a zero denominator) sets no rate limit.
static bool level_fits(const level_limits& l, const tolv_main_data* md, int dpb_size) {
    int64_t w = md->coded_width, h = md->coded_height, ps = w * h;
    if (ps > l.max_luma_ps || w * w > 8 * l.max_luma_ps || h * h > 8 * l.max_luma_ps) return false;
    if (dpb_size > max_dpb_size(l.max_luma_ps, ps)) return false;
    // Both products stay below 2^63: ps < 2^29, max_luma_sr < 2^32, rates < 2^31.
    return !(md->fps_num > 0 && md->fps_den > 0 &&
             uint64_t(ps) * uint64_t(md->fps_num) > uint64_t(l.max_luma_sr) * uint64_t(md->fps_den));
}

// The bit rate that the level must allow, in bit/s: the target of average
// bit-rate control, 0 (no bound) with a constant QP.
static int64_t bounded_bit_rate(const tolv_main_data* md) {
    return md->rc.method == RC_ABR && md->rc.bps > 0 ? md->rc.bps : 0;
}

// Whether a bit rate fits a tier (0 Main, 1 High) of a level. No HRD
// parameters are written; the stream is taken to be delivered at its target
// rate into a CPB of one second of that rate. CpbBrVclFactor is 1000 for
// Main and Main 10 and at least 1000 for the range extensions profiles, so
// 1000 holds for every profile announced.
static bool bit_rate_fits(const level_limits& l, int tier, int64_t bps) {
    const int64_t cpb_bits = bps;
    return l.max_br[tier] > 0 && bps <= 1000 * l.max_br[tier] && cpb_bits <= 1000 * l.max_cpb[tier];
}

// The lowest level that the configuration meets, in its Main tier where that
// holds the bit rate, else in its High tier. 16x16 coding-tree blocks are
// allowed below level 5 only (H.265 A.4.1); where the picture or its rate
// needs level 5 or more, the stream still announces the lowest level that
// fits everything but the CTB size, and the conformance value says so.
static void choose_level(const tolv_main_data* md, int dpb_size, tolv_seq_values* v) {
    const int64_t bps = bounded_bit_rate(md);
    v->conformance = TOLV_LEVEL_BEYOND_LARGEST;
    v->level_idc = level_table[nb_levels - 1].idc;
    v->high_tier = 1;
    for (const level_limits& l : level_table) {
        if (!level_fits(l, md, dpb_size)) continue;
        if (bps == 0) {
            // An unbounded rate: the higher tier wherever there is one
            // (from level 4 up).
            v->high_tier = l.max_br[1] > 0 ? 1 : 0;
        } else if (bit_rate_fits(l, 0, bps)) {
            v->high_tier = 0;
        } else if (bit_rate_fits(l, 1, bps)) {
            v->high_tier = 1;
        } else {
            continue;
        }
        v->level_idc = l.idc;
        v->conformance = md->ctb_size >= 32 || l.idc < 150 ? TOLV_LEVEL_MET : TOLV_LEVEL_CTB_TOO_SMALL;
        return;
    }
    // No level: say which limits of the largest one are exceeded.
    const level_limits& top = level_table[nb_levels - 1];
    const bool frames_beyond = !level_fits(top, md, dpb_size);
    const bool rate_beyond = bps > 0 && !bit_rate_fits(top, 1, bps);
    v->conformance = !rate_beyond    ? TOLV_LEVEL_BEYOND_LARGEST
                     : frames_beyond ? TOLV_LEVEL_BOTH_BEYOND_LARGEST
                                     : TOLV_LEVEL_BIT_RATE_BEYOND_LARGEST;
}

void bs_seq_values(const tolv_main_data* md, tolv_seq_values* v) {
    int depth = md->bit_depth[0] > md->bit_depth[1] ? md->bit_depth[0] : md->bit_depth[1];
    if (md->chroma_format == 1 && depth <= 8) {
        v->profile_idc = 1;                   // Main, also decodable as Main 10
        v->profile_compat = 0x60000000;
    } else if (md->chroma_format == 1 && depth <= 10) {
        v->profile_idc = 2;                   // Main 10
        v->profile_compat = 0x20000000;
    } else {
        v->profile_idc = 4;                   // format range extensions
        v->profile_compat = 0x08000000;
    }

    int ref = md->ref < 0 ? 0 : md->ref;
    int dpb_minus1, reorder;
    if (md->hm_gop_mode) {
        // The GOP's references plus the pictures that wait for output.
        reorder = md->nb_reorder < 0 ? 0 : md->nb_reorder;
        dpb_minus1 = ref + reorder;
    } else {
        // Without B pictures, or with every picture an I picture, nothing
        // is ever reordered. A B run needs one picture of delay: its anchor.
        reorder = md->bframes > 0 && ref > 0 ? 1 : 0;
        dpb_minus1 = ref;
    }
    if (dpb_minus1 > 15) dpb_minus1 = 15;      // MaxDpbSize is at most 16
    if (reorder > dpb_minus1) reorder = dpb_minus1;
    v->max_dec_pic_buffering = dpb_minus1 + 1;
    v->num_reorder = reorder;
    choose_level(md, v->max_dec_pic_buffering, v);
}

int enc_stream_conformance(const void* handle, int* level_idc) {
    tolv_seq_values v;
    bs_seq_values(static_cast<const tolv_main_data*>(handle), &v);
    if (level_idc) *level_idc = v.level_idc;
    return v.conformance;
}

int bs_default_active_refs(const tolv_main_data* md, int list) {
    int n = md->nb_default_refs[list];
    return n < 1 ? 1 : n > 15 ? 15 : n;      // num_ref_idx_lX_default_active_minus1 is 0..14
}

// profile_tier_level(1, 0) (H.265 7.3.3)
static void write_profile_tier_level(tolv_bit_writer* w, const tolv_main_data* md, const tolv_seq_values& v) {
    bs_put_bits(w, 0, 2);                     // general_profile_space
    bs_put_bit(w, uint32_t(v.high_tier));     // general_tier_flag
    bs_put_bits(w, uint64_t(v.profile_idc), 5);
    bs_put_bits(w, v.profile_compat, 32);
    bs_put_bits(w, 0, 4);                     // progressive, interlaced, non-packed, frame-only
    if (v.profile_idc == 4) {
        // Format range extensions constraint flags (H.265 A.3.5): the tightest
        // bit depth and chroma format bounds that the configuration meets.
        int depth = md->bit_depth[0] > md->bit_depth[1] ? md->bit_depth[0] : md->bit_depth[1];
        put_flag(w, depth <= 12);             // general_max_12bit_constraint_flag
        put_flag(w, depth <= 10);             // general_max_10bit_constraint_flag
        put_flag(w, depth <= 8);              // general_max_8bit_constraint_flag
        put_flag(w, md->chroma_format <= 2);  // general_max_422chroma_constraint_flag
        put_flag(w, md->chroma_format <= 1);  // general_max_420chroma_constraint_flag
        put_flag(w, md->chroma_format == 0);  // general_max_monochrome_constraint_flag
        bs_put_bits(w, 0, 2);                 // intra, one_picture_only
        bs_put_bit(w, 1);                     // general_lower_bit_rate_constraint_flag
        bs_put_bits(w, 0, 35);                // reserved_zero_34bits, inbld / reserved
    } else {
        bs_put_bits(w, 0, 44);                // general_reserved_zero_44bits
    }
    bs_put_bits(w, uint64_t(v.level_idc), 8);
}

// H.265 7.3.2.1
void bs_write_vps(tolv_bit_writer* w, const tolv_main_data* md) {
    tolv_seq_values v;
    bs_seq_values(md, &v);
    bs_put_bits(w, md->vps_id, 4);            // vps_video_parameter_set_id
    bs_put_bits(w, 3, 2);                     // vps_reserved_three_2bits
    bs_put_bits(w, 0, 6);                     // vps_max_layers_minus1
    bs_put_bits(w, 0, 3);                     // vps_max_sub_layers_minus1
    bs_put_bit(w, 1);                         // vps_temporal_id_nesting_flag
    bs_put_bits(w, 0xFFFF, 16);               // vps_reserved_0xffff_16bits
    write_profile_tier_level(w, md, v);
    bs_put_bit(w, 1);                         // vps_sub_layer_ordering_info_present_flag
    bs_put_ue(w, uint32_t(v.max_dec_pic_buffering - 1));
    bs_put_ue(w, uint32_t(v.num_reorder));
    bs_put_ue(w, 0);                          // vps_max_latency_increase_plus1
    bs_put_bits(w, 0, 6);                     // vps_max_layer_id
    bs_put_ue(w, 0);                          // vps_num_layer_sets_minus1
    bs_put_bit(w, 0);                         // vps_timing_info_present_flag
    bs_put_bit(w, 0);                         // vps_extension_flag
    bs_put_trailing_bits(w);
}

// H.265 7.3.2.2
void bs_write_sps(tolv_bit_writer* w, const tolv_main_data* md) {
    tolv_seq_values v;
    bs_seq_values(md, &v);
    bs_put_bits(w, md->vps_id, 4);            // sps_video_parameter_set_id
    bs_put_bits(w, 0, 3);                     // sps_max_sub_layers_minus1
    bs_put_bit(w, 1);                         // sps_temporal_id_nesting_flag
    write_profile_tier_level(w, md, v);
    bs_put_ue(w, md->sps_id);                 // sps_seq_parameter_set_id
    bs_put_ue(w, non_negative(md->chroma_format));
    if (md->chroma_format == 3) bs_put_bit(w, 0);  // separate_colour_plane_flag
    bs_put_ue(w, non_negative(md->coded_width));
    bs_put_ue(w, non_negative(md->coded_height));

    // The window is in chroma sample units (SubWidthC, SubHeightC, Table 6-1).
    int sub_w = md->chroma_format == 1 || md->chroma_format == 2 ? 2 : 1;
    int sub_h = md->chroma_format == 1 ? 2 : 1;
    bool crop = md->coded_width != md->src_width || md->coded_height != md->src_height;
    put_flag(w, crop || md->hm_gop_mode);     // conformance_window_flag
    if (crop || md->hm_gop_mode) {
        bs_put_ue(w, 0);                      // conf_win_left_offset
        bs_put_ue(w, non_negative((md->coded_width - md->src_width) / sub_w));
        bs_put_ue(w, 0);                      // conf_win_top_offset
        bs_put_ue(w, non_negative((md->coded_height - md->src_height) / sub_h));
    }
    bs_put_ue(w, non_negative(md->bit_depth[0] - 8));
    bs_put_ue(w, non_negative(md->bit_depth[1] - 8));
    bs_put_ue(w, non_negative(md->log2_poc_lsb - 4));
    bs_put_bit(w, 1);                         // sps_sub_layer_ordering_info_present_flag
    bs_put_ue(w, uint32_t(v.max_dec_pic_buffering - 1));
    bs_put_ue(w, uint32_t(v.num_reorder));
    bs_put_ue(w, 0);                          // sps_max_latency_increase_plus1
    bs_put_ue(w, non_negative(md->cb_range[0] - 3));
    bs_put_ue(w, non_negative(md->cb_range[1] - md->cb_range[0]));
    bs_put_ue(w, non_negative(md->tb_range[0] - 2));
    bs_put_ue(w, non_negative(md->tb_range[1] - md->tb_range[0]));
    bs_put_ue(w, non_negative(md->tb_depth[1]));  // max_transform_hierarchy_depth_inter
    bs_put_ue(w, non_negative(md->tb_depth[0]));  // max_transform_hierarchy_depth_intra
    // The quantiser is flat and no scaling_list_data() is written.
    bs_put_bit(w, 0);                         // scaling_list_enabled_flag
    put_flag(w, md->flags & ENC_AMP);         // amp_enabled_flag
    // The slices switch SAO off (slice_sao_luma_flag and slice_sao_chroma_flag
    // 0), so no CTU carries sao() syntax.
    put_flag(w, md->flags & ENC_SAO);         // sample_adaptive_offset_enabled_flag
    bs_put_bit(w, 0);                         // pcm_enabled_flag: no pcm_flag is ever coded
    bs_put_ue(w, 0);                          // num_short_term_ref_pic_sets
    bs_put_bit(w, 0);                         // long_term_ref_pics_present_flag
    put_flag(w, md->flags & ENC_TMV);         // sps_temporal_mvp_enabled_flag
    put_flag(w, md->flags & ENC_SMOOTH_INTRA);  // strong_intra_smoothing_enabled_flag
    bs_put_bit(w, 0);                         // vui_parameters_present_flag
    bs_put_bit(w, 0);                         // sps_extension_present_flag
    bs_put_trailing_bits(w);
}

// H.265 7.3.2.3
void bs_write_pps(tolv_bit_writer* w, const tolv_main_data* md) {
    bs_put_ue(w, md->pps_id);                 // pps_pic_parameter_set_id
    bs_put_ue(w, md->sps_id);                 // pps_seq_parameter_set_id
    bs_put_bit(w, 0);                         // dependent_slice_segments_enabled_flag
    bs_put_bit(w, 0);                         // output_flag_present_flag
    bs_put_bits(w, 0, 3);                     // num_extra_slice_header_bits
    put_flag(w, enc_sign_hiding_active(md->flags));  // sign_data_hiding_enabled_flag
    bs_put_bit(w, 0);                         // cabac_init_present_flag
    bs_put_ue(w, uint32_t(bs_default_active_refs(md, 0) - 1));
    bs_put_ue(w, uint32_t(bs_default_active_refs(md, 1) - 1));
    bs_put_ue(w, se_code(0));                 // init_qp_minus26
    bs_put_bit(w, 0);                         // constrained_intra_pred_flag
    bs_put_bit(w, 0);                         // transform_skip_enabled_flag: no transform_skip_flag is coded
    bs_put_bit(w, 0);                         // cu_qp_delta_enabled_flag
    // One chroma QP offset serves both components.
    bs_put_ue(w, se_code(md->chroma_qp_offset));  // pps_cb_qp_offset
    bs_put_ue(w, se_code(md->chroma_qp_offset));  // pps_cr_qp_offset
    bs_put_bit(w, 0);                         // pps_slice_chroma_qp_offsets_present_flag
    bs_put_bit(w, 0);                         // weighted_pred_flag
    bs_put_bit(w, 0);                         // weighted_bipred_flag
    bs_put_bit(w, 0);                         // transquant_bypass_enabled_flag: no cu_transquant_bypass_flag is coded
    bs_put_bit(w, 0);                         // tiles_enabled_flag
    put_flag(w, md->flags & ENC_WPP);         // entropy_coding_sync_enabled_flag
    bs_put_bit(w, 1);                         // pps_loop_filter_across_slices_enabled_flag
    // The deblocking filter uses the configured beta and tC offsets, so
    // non-zero ones are announced here (in units of 2).
    bool deblock = md->flags & ENC_DEBLOCK;
    bool offsets = deblock && (md->beta_offset != 0 || md->tc_offset != 0);
    put_flag(w, !deblock || offsets);         // deblocking_filter_control_present_flag
    if (!deblock || offsets) {
        bs_put_bit(w, 0);                     // deblocking_filter_override_enabled_flag
        put_flag(w, !deblock);                // pps_deblocking_filter_disabled_flag
        if (deblock) {
            bs_put_ue(w, se_code(md->beta_offset >> 1));  // pps_beta_offset_div2
            bs_put_ue(w, se_code(md->tc_offset >> 1));    // pps_tc_offset_div2
        }
    }
    bs_put_bit(w, 0);                         // pps_scaling_list_data_present_flag
    bs_put_bit(w, 0);                         // lists_modification_present_flag
    bs_put_ue(w, non_negative(md->pml - 2));  // log2_parallel_merge_level_minus2
    bs_put_bit(w, 0);                         // slice_segment_header_extension_present_flag
    bs_put_bit(w, 0);                         // pps_extension_present_flag
    bs_put_trailing_bits(w);
}

// st_ref_pic_set(0) of the slice (H.265 7.3.7): the past references closest
// first, then the future ones closest first, each marked used by the picture
// as the frame's used_refs mask says. A P or B picture marks all its
// references up to 8 and the 8 nearest beyond that, whether or not its lists
// hold them all (a GOP entry with 2 active references out of 3 marks all 3);
// an I picture (an IRAP picture keeps its references for its leading
// pictures) uses none.
static void write_st_ref_pic_set(tolv_bit_writer* w, const tolv_frame* f) {
    int nb_past = f->nb_past_refs, nb_future = f->nb_future_refs;
    TOLV_ASSERT(nb_past >= 0 && nb_future >= 0 && nb_past + nb_future == f->nb_refs);
    bs_put_ue(w, uint32_t(nb_past));          // num_negative_pics
    bs_put_ue(w, uint32_t(nb_future));        // num_positive_pics
    int prev = f->poc;
    for (int i = nb_past - 1; i >= 0; i--) {
        int poc = f->refs[i]->poc;
        TOLV_ASSERT(poc < prev);
        bs_put_ue(w, uint32_t(prev - poc - 1));  // delta_poc_s0_minus1
        bs_put_bit(w, f->used_refs >> i & 1);    // used_by_curr_pic_s0_flag
        prev = poc;
    }
    prev = f->poc;
    for (int i = nb_past; i < nb_past + nb_future; i++) {
        int poc = f->refs[i]->poc;
        TOLV_ASSERT(poc > prev);
        bs_put_ue(w, uint32_t(poc - prev - 1));  // delta_poc_s1_minus1
        bs_put_bit(w, f->used_refs >> i & 1);    // used_by_curr_pic_s1_flag
        prev = poc;
    }
}

// H.265 7.3.6.1
void bs_write_slice_header(tolv_bit_writer* w, const tolv_main_data* md, const tolv_frame* frame,
                           const uint32_t* sizes, int nb_substreams, int nal_type) {
    int kind = frame->coded_kind;
    TOLV_ASSERT(kind <= 2);
    bs_put_bit(w, 1);                         // first_slice_segment_in_pic_flag
    if (nal_type >= 16 && nal_type <= 23) bs_put_bit(w, 0);  // no_output_of_prior_pics_flag
    bs_put_ue(w, md->pps_id);                 // slice_pic_parameter_set_id
    bs_put_ue(w, uint32_t(2 - kind));         // slice_type: 2 I, 1 P, 0 B

    // slice_temporal_mvp_enabled_flag is 1 wherever it is present; an IDR
    // picture infers 0.
    bool tmvp = (md->flags & ENC_TMV) && nal_type != NAL_IDR_W_RADL;
    if (nal_type != NAL_IDR_W_RADL) {
        int lsb_bits = md->log2_poc_lsb;
        bs_put_bits(w, uint64_t(uint32_t(frame->poc)) & ((uint64_t(1) << lsb_bits) - 1), lsb_bits);
        bs_put_bit(w, 0);                     // short_term_ref_pic_set_sps_flag
        write_st_ref_pic_set(w, frame);
        if (tmvp) bs_put_bit(w, 1);           // slice_temporal_mvp_enabled_flag
    }
    if (md->flags & ENC_SAO) {
        bs_put_bit(w, 0);                     // slice_sao_luma_flag
        if (md->chroma_format != 0) bs_put_bit(w, 0);  // slice_sao_chroma_flag
    }
    if (kind != 0) {
        int n0 = frame->nb_list_refs[0], n1 = kind == 2 ? frame->nb_list_refs[1] : 0;
        TOLV_ASSERT(n0 >= 1 && n0 <= 15 && (kind == 1 || (n1 >= 1 && n1 <= 15)));
        bool override = n0 != bs_default_active_refs(md, 0) || (kind == 2 && n1 != bs_default_active_refs(md, 1));
        put_flag(w, override);                // num_ref_idx_active_override_flag
        if (override) {
            bs_put_ue(w, uint32_t(n0 - 1));   // num_ref_idx_l0_active_minus1
            if (kind == 2) bs_put_ue(w, uint32_t(n1 - 1));  // num_ref_idx_l1_active_minus1
        }
        if (kind == 2) bs_put_bit(w, 0);      // mvd_l1_zero_flag
        if (tmvp) {
            // A P picture's collocated picture is always in list 0.
            int from_l1 = kind == 2 && (frame->col_sel & 0x10);
            if (kind == 2) put_flag(w, !from_l1);  // collocated_from_l0_flag
            if ((from_l1 ? n1 : n0) > 1) bs_put_ue(w, frame->col_sel & 0xF);  // collocated_ref_idx
        }
        bs_put_ue(w, non_negative(5 - md->nb_merge));  // five_minus_max_num_merge_cand
    }
    bs_put_ue(w, se_code(frame->qp - 26));    // slice_qp_delta (init_qp 26)
    // With both SAO flags 0 the flag is present exactly when deblocking is on.
    if (md->flags & ENC_DEBLOCK) bs_put_bit(w, 1);  // slice_loop_filter_across_slices_enabled_flag

    if (md->flags & ENC_WPP) {
        TOLV_ASSERT(nb_substreams >= 1);
        bs_put_ue(w, uint32_t(nb_substreams - 1));  // num_entry_point_offsets
        if (nb_substreams > 1) {
            uint32_t max_minus1 = 0;
            for (int i = 0; i < nb_substreams - 1; i++) {
                TOLV_ASSERT(sizes[i] >= 1);
                if (sizes[i] - 1 > max_minus1) max_minus1 = sizes[i] - 1;
            }
            int len = 1;
            while (len < 32 && (max_minus1 >> len)) len++;
            bs_put_ue(w, uint32_t(len - 1));  // offset_len_minus1
            for (int i = 0; i < nb_substreams - 1; i++)
                bs_put_bits(w, sizes[i] - 1, len);  // entry_point_offset_minus1
        }
    }
    bs_put_trailing_bits(w);                  // byte_alignment()
}

}  // namespace TOLV_NS

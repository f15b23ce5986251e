// Parameter sets and slice segment headers: every field read back by a
// transcription of the H.265 syntax, cases by configuration and by frame,
// and the same headers read by FFmpeg's independent parser.
#include "build/bs_stream_fixture.h"

#include <functional>

#include <unistd.h>

namespace TOLV_NS {
namespace {

using namespace bs_test;

using expectation = std::pair<const char*, long long>;

// Checks what the bitstream layer writes into parameter sets and slice segment headers. The
// fixture parses a bench's VPS, SPS and PPS, or a slice header written straight into a NAL unit,
// into maps from element name to value. Tables of configurations and frames name the values
// expected and the elements that must be missing. check_fields applies such a table to one or more
// parsed maps: each expected element must occur in at least one map and equal the value in every
// map that holds it, and each absent name may occur in none. A last test writes short streams,
// reads them with ffmpeg's trace_headers bitstream filter and with ffprobe, and checks element
// values and the displayed size.
void check_fields(const std::vector<const fields*>& sets, const std::vector<expectation>& expect,
                  const std::vector<const char*>& absent) {
    for (const expectation& e : expect) {
        SCOPED_TRACE(e.first);
        // found counts the maps holding the element; zero means no set wrote it.
        int found = 0;
        for (const fields* f : sets) {
            auto it = f->find(e.first);
            if (it == f->end()) continue;
            found++;
            EXPECT_EQ(it->second, e.second);
        }
        EXPECT_GT(found, 0) << "element not written";
    }
    for (const char* name : absent)
        for (const fields* f : sets) EXPECT_EQ(f->count(name), 0u) << name << " written";
}

// cfg adjusts a default configuration; expect and absent are checked against all three parameter
// sets together.
struct ps_case {
    const char* name;
    std::function<void(stream_cfg&)> cfg;
    std::vector<expectation> expect;
    std::vector<const char*> absent;
};

TEST(ParamSets, FieldsByConfiguration) {
    // Values follow from the configuration. level_idc is 30 times the level, so 60 is level 2.
    // 1080 rows with 16-sample minimum coding blocks are coded as 1088, cropping 4 chroma rows,
    // which is 8 luma rows. With 4:4:4, offsets count luma samples (100 wide is coded as 104,
    // offset 4); with 4:2:2, widths count in pairs (offset 2 crops 4) and heights in single rows.
    // Deblocking offsets are written halved: beta 4 as 2, tc -2 as -1.
    const ps_case cases[] = {
        {"defaults_352x288",
         [](stream_cfg& c) { c.width = 352, c.height = 288, c.log2_ctb = 6, c.tb_max = 5, c.tb_depth_intra = c.tb_depth_inter = 4; },
         {{"vps_video_parameter_set_id", 11}, {"vps_reserved_three_2bits", 3}, {"vps_max_layers_minus1", 0},
          {"vps_max_sub_layers_minus1", 0}, {"vps_temporal_id_nesting_flag", 1}, {"vps_reserved_0xffff_16bits", 0xFFFF},
          {"general_profile_space", 0}, {"general_tier_flag", 0}, {"general_profile_idc", 1},
          {"general_profile_compatibility_flags", 0x60000000}, {"general_progressive_source_flag", 0},
          {"general_interlaced_source_flag", 0}, {"general_non_packed_constraint_flag", 0},
          {"general_frame_only_constraint_flag", 0}, {"general_reserved_zero_43bits", 0}, {"general_reserved_zero_bit", 0},
          {"general_level_idc", 60}, {"vps_sub_layer_ordering_info_present_flag", 1},
          {"vps_max_dec_pic_buffering_minus1", 1}, {"vps_max_num_reorder_pics", 0}, {"vps_max_latency_increase_plus1", 0},
          {"vps_max_layer_id", 0}, {"vps_num_layer_sets_minus1", 0}, {"vps_timing_info_present_flag", 0},
          {"vps_extension_flag", 0},
          {"sps_video_parameter_set_id", 11}, {"sps_max_sub_layers_minus1", 0}, {"sps_temporal_id_nesting_flag", 1},
          {"sps_seq_parameter_set_id", 2}, {"chroma_format_idc", 1}, {"pic_width_in_luma_samples", 352},
          {"pic_height_in_luma_samples", 288}, {"conformance_window_flag", 0}, {"bit_depth_luma_minus8", 0},
          {"bit_depth_chroma_minus8", 0}, {"log2_max_pic_order_cnt_lsb_minus4", 4},
          {"sps_sub_layer_ordering_info_present_flag", 1}, {"sps_max_dec_pic_buffering_minus1", 1},
          {"sps_max_num_reorder_pics", 0}, {"sps_max_latency_increase_plus1", 0},
          {"log2_min_luma_coding_block_size_minus3", 0}, {"log2_diff_max_min_luma_coding_block_size", 3},
          {"log2_min_luma_transform_block_size_minus2", 0}, {"log2_diff_max_min_luma_transform_block_size", 3},
          {"max_transform_hierarchy_depth_inter", 4}, {"max_transform_hierarchy_depth_intra", 4},
          {"scaling_list_enabled_flag", 0}, {"amp_enabled_flag", 0}, {"sample_adaptive_offset_enabled_flag", 0},
          {"pcm_enabled_flag", 0}, {"num_short_term_ref_pic_sets", 0}, {"long_term_ref_pics_present_flag", 0},
          {"sps_temporal_mvp_enabled_flag", 1}, {"strong_intra_smoothing_enabled_flag", 1},
          {"vui_parameters_present_flag", 0}, {"sps_extension_present_flag", 0},
          {"pps_pic_parameter_set_id", 0}, {"pps_seq_parameter_set_id", 2}, {"dependent_slice_segments_enabled_flag", 0},
          {"output_flag_present_flag", 0}, {"num_extra_slice_header_bits", 0}, {"sign_data_hiding_enabled_flag", 0},
          {"cabac_init_present_flag", 0}, {"num_ref_idx_l0_default_active_minus1", 0},
          {"num_ref_idx_l1_default_active_minus1", 0}, {"init_qp_minus26", 0}, {"constrained_intra_pred_flag", 0},
          {"transform_skip_enabled_flag", 0}, {"cu_qp_delta_enabled_flag", 0}, {"pps_cb_qp_offset", 0},
          {"pps_cr_qp_offset", 0}, {"pps_slice_chroma_qp_offsets_present_flag", 0}, {"weighted_pred_flag", 0},
          {"weighted_bipred_flag", 0}, {"transquant_bypass_enabled_flag", 0}, {"tiles_enabled_flag", 0},
          {"entropy_coding_sync_enabled_flag", 0}, {"pps_loop_filter_across_slices_enabled_flag", 1},
          {"deblocking_filter_control_present_flag", 0}, {"pps_scaling_list_data_present_flag", 0},
          {"lists_modification_present_flag", 0}, {"log2_parallel_merge_level_minus2", 0},
          {"slice_segment_header_extension_present_flag", 0}, {"pps_extension_present_flag", 0}},
         {"conf_win_bottom_offset", "separate_colour_plane_flag", "pps_deblocking_filter_disabled_flag"}},
        // 1080 is a multiple of 8: nothing to crop
        {"hd_min_cb8", [](stream_cfg& c) { c.width = 1920, c.height = 1080; },
         {{"pic_width_in_luma_samples", 1920}, {"pic_height_in_luma_samples", 1080}, {"conformance_window_flag", 0}}, {}},
        {"hd_min_cb16", [](stream_cfg& c) { c.width = 1920, c.height = 1080, c.log2_min_cb = 4; },
         {{"pic_height_in_luma_samples", 1088}, {"conformance_window_flag", 1}, {"conf_win_left_offset", 0},
          {"conf_win_right_offset", 0}, {"conf_win_top_offset", 0}, {"conf_win_bottom_offset", 4},
          {"log2_min_luma_coding_block_size_minus3", 1}, {"log2_diff_max_min_luma_coding_block_size", 0}}, {}},
        {"odd_crop", [](stream_cfg& c) { c.width = 350, c.height = 285; },
         {{"pic_width_in_luma_samples", 352}, {"pic_height_in_luma_samples", 288}, {"conf_win_right_offset", 1},
          {"conf_win_bottom_offset", 1}}, {}},
        {"hm_gop_mode",
         [](stream_cfg& c) { c.hm_gop_mode = 1, c.ref = 4, c.bframes = 0, c.nb_reorder = 3, c.default_refs[0] = c.default_refs[1] = 4; },
         {{"vps_video_parameter_set_id", 0}, {"sps_video_parameter_set_id", 0}, {"sps_seq_parameter_set_id", 0},
          {"pps_seq_parameter_set_id", 0}, {"conformance_window_flag", 1}, {"conf_win_right_offset", 0},
          {"conf_win_bottom_offset", 0}, {"num_ref_idx_l0_default_active_minus1", 3},
          {"num_ref_idx_l1_default_active_minus1", 3}, {"sps_max_num_reorder_pics", 3},
          {"sps_max_dec_pic_buffering_minus1", 7}, {"vps_max_num_reorder_pics", 3},
          {"vps_max_dec_pic_buffering_minus1", 7}}, {}},
        // a GOP whose most frequent active count is 0 still needs a codable default
        {"hm_gop_zero_active", [](stream_cfg& c) { c.hm_gop_mode = 1, c.default_refs[0] = c.default_refs[1] = 0; },
         {{"num_ref_idx_l0_default_active_minus1", 0}, {"num_ref_idx_l1_default_active_minus1", 0}}, {}},
        // tools whose CTU syntax is never written keep their flags clear
        {"uncoded_tools_clear",
         [](stream_cfg& c) { c.flags |= ENC_SCALING | ENC_SAO | ENC_TQ_BYPASS | ENC_TRANSFORM_SKIP | ENC_SIGN_HIDING | ENC_PCM; },
         {{"scaling_list_enabled_flag", 0}, {"sample_adaptive_offset_enabled_flag", 1}, {"pcm_enabled_flag", 0},
          {"transquant_bypass_enabled_flag", 0}, {"transform_skip_enabled_flag", 0},
          {"sign_data_hiding_enabled_flag", 0}},
         {"sps_scaling_list_data_present_flag"}},
        {"sign_hiding_with_rdoq", [](stream_cfg& c) { c.flags |= ENC_SIGN_HIDING | ENC_RDOQ; },
         {{"sign_data_hiding_enabled_flag", 1}}, {}},
        {"rdoq_alone", [](stream_cfg& c) { c.flags |= ENC_RDOQ; }, {{"sign_data_hiding_enabled_flag", 0}}, {}},
        {"deblock_off", [](stream_cfg& c) { c.flags &= ~ENC_DEBLOCK; },
         {{"deblocking_filter_control_present_flag", 1}, {"deblocking_filter_override_enabled_flag", 0},
          {"pps_deblocking_filter_disabled_flag", 1}},
         {"pps_beta_offset_div2"}},
        // the filter applies the configured offsets, so the decoder must see them
        {"deblock_offsets", [](stream_cfg& c) { c.beta_offset = 4, c.tc_offset = -2; },
         {{"deblocking_filter_control_present_flag", 1}, {"deblocking_filter_override_enabled_flag", 0},
          {"pps_deblocking_filter_disabled_flag", 0}, {"pps_beta_offset_div2", 2}, {"pps_tc_offset_div2", -1}}, {}},
        {"all_intra_with_bframes", [](stream_cfg& c) { c.ref = 0, c.bframes = 3; },
         {{"sps_max_dec_pic_buffering_minus1", 0}, {"sps_max_num_reorder_pics", 0},
          {"vps_max_dec_pic_buffering_minus1", 0}, {"vps_max_num_reorder_pics", 0},
          {"num_ref_idx_l0_default_active_minus1", 0}}, {}},
        {"bframes_ref2", [](stream_cfg& c) { c.ref = 2, c.bframes = 3; },
         {{"sps_max_dec_pic_buffering_minus1", 2}, {"sps_max_num_reorder_pics", 1}, {"vps_max_num_reorder_pics", 1},
          {"num_ref_idx_l0_default_active_minus1", 1}, {"num_ref_idx_l1_default_active_minus1", 0}}, {}},
        {"bframes_ref1", [](stream_cfg& c) { c.ref = 1, c.bframes = 1; },
         {{"sps_max_dec_pic_buffering_minus1", 1}, {"sps_max_num_reorder_pics", 1}}, {}},
        {"ref_fifteen", [](stream_cfg& c) { c.ref = 15; },
         {{"sps_max_dec_pic_buffering_minus1", 15}, {"num_ref_idx_l0_default_active_minus1", 14}}, {}},
        {"main10", [](stream_cfg& c) { c.bit_depth = 10; },
         {{"general_profile_idc", 2}, {"general_profile_compatibility_flags", 0x20000000},
          {"bit_depth_luma_minus8", 2}, {"bit_depth_chroma_minus8", 2}}, {}},
        {"chroma_444", [](stream_cfg& c) { c.chroma_format = 3, c.width = 100, c.height = 98; },
         {{"chroma_format_idc", 3}, {"separate_colour_plane_flag", 0}, {"conf_win_right_offset", 4},
          {"conf_win_bottom_offset", 6}, {"general_profile_idc", 4}, {"general_profile_compatibility_flags", 0x08000000},
          {"general_max_12bit_constraint_flag", 1}, {"general_max_10bit_constraint_flag", 1},
          {"general_max_8bit_constraint_flag", 1}, {"general_max_422chroma_constraint_flag", 0},
          {"general_max_420chroma_constraint_flag", 0}, {"general_max_monochrome_constraint_flag", 0},
          {"general_intra_constraint_flag", 0}, {"general_one_picture_only_constraint_flag", 0},
          {"general_lower_bit_rate_constraint_flag", 1}, {"general_reserved_zero_34bits", 0}}, {}},
        {"chroma_422_10bit", [](stream_cfg& c) { c.chroma_format = 2, c.bit_depth = 10, c.width = 100, c.height = 98; },
         {{"chroma_format_idc", 2}, {"conf_win_right_offset", 2}, {"conf_win_bottom_offset", 6},
          {"general_profile_idc", 4}, {"general_max_10bit_constraint_flag", 1}, {"general_max_8bit_constraint_flag", 0},
          {"general_max_422chroma_constraint_flag", 1}, {"general_max_420chroma_constraint_flag", 0}},
         {"separate_colour_plane_flag"}},
        {"monochrome_12bit", [](stream_cfg& c) { c.chroma_format = 0, c.bit_depth = 12; },
         {{"chroma_format_idc", 0}, {"general_profile_idc", 4}, {"general_max_12bit_constraint_flag", 1},
          {"general_max_10bit_constraint_flag", 0}, {"general_max_monochrome_constraint_flag", 1}}, {}},
        // The lowest level that the picture, its DPB and its sample rate fit (Table A.8)
        {"level_4k_ref4", [](stream_cfg& c) { c.width = 3840, c.height = 2160, c.ref = 4; },
         {{"general_level_idc", 150}, {"general_tier_flag", 1}}, {}},
        {"level_4k_ref6", [](stream_cfg& c) { c.width = 3840, c.height = 2160, c.ref = 6; },
         {{"general_level_idc", 180}}, {}},
        {"level_hd_ref15", [](stream_cfg& c) { c.width = 1920, c.height = 1080, c.ref = 15; },
         {{"general_level_idc", 150}}, {}},
        {"level_8k", [](stream_cfg& c) { c.width = 8192, c.height = 4320; }, {{"general_level_idc", 180}}, {}},
        {"level_too_wide_for_5", [](stream_cfg& c) { c.width = 8448, c.height = 64; }, {{"general_level_idc", 180}}, {}},
        {"level_hd_300fps", [](stream_cfg& c) { c.width = 1920, c.height = 1080, c.fps_num = 300; },
         {{"general_level_idc", 156}}, {}},
        {"level_8k_120fps", [](stream_cfg& c) { c.width = 8192, c.height = 4320, c.fps_num = 120000, c.fps_den = 1001; },
         {{"general_level_idc", 186}}, {}},
        {"switches", [](stream_cfg& c) { c.flags = (c.flags | ENC_WPP | ENC_AMP) & ~(ENC_TMV | ENC_SMOOTH_INTRA); c.log2_ctb = 6, c.pml = 4; },
         {{"entropy_coding_sync_enabled_flag", 1}, {"amp_enabled_flag", 1}, {"sps_temporal_mvp_enabled_flag", 0},
          {"strong_intra_smoothing_enabled_flag", 0}, {"log2_parallel_merge_level_minus2", 2}}, {}},
    };
    for (const ps_case& pc : cases) {
        SCOPED_TRACE(pc.name);
        stream_cfg c;
        pc.cfg(c);
        // param_set_fields parses the three parameter sets for this bench's configuration.
        bench b(c);
        fields vps, sps, pps;
        param_set_fields(b, &vps, &sps, &pps);
        // Each parse must report ok as 1 before its other fields mean anything.
        EXPECT_EQ(vps["ok"], 1);
        EXPECT_EQ(sps["ok"], 1);
        EXPECT_EQ(pps["ok"], 1);
        // The three sets are checked together, so a case need not say which set an element belongs
        // to.
        check_fields({&vps, &sps, &pps}, pc.expect, pc.absent);
        // The VPS and the SPS carry the same profile, tier, level and DPB numbers.
        for (const char* n : {"general_profile_idc", "general_level_idc", "general_tier_flag",
                              "general_profile_compatibility_flags"})
            EXPECT_EQ(vps[n], sps[n]) << n;
        // The two DPB numbers must agree between VPS and SPS as well.
        EXPECT_EQ(vps["vps_max_dec_pic_buffering_minus1"], sps["sps_max_dec_pic_buffering_minus1"]);
        EXPECT_EQ(vps["vps_max_num_reorder_pics"], sps["sps_max_num_reorder_pics"]);
        // The standard bounds the reorder count by the DPB size minus one.
        EXPECT_LE(sps["sps_max_num_reorder_pics"], sps["sps_max_dec_pic_buffering_minus1"]);
    }
}

// ---- Slice segment header ----

struct slice_case {
    const char* name;
    std::function<void(stream_cfg&)> cfg;
    std::vector<frame_plan> prior;     // coded before, POC = order
    // The picture whose slice header is written; its POC is set to its order.
    frame_plan cur;
    std::vector<uint32_t> sizes;       // substream sizes
    std::vector<expectation> expect;
    std::vector<const char*> absent;
};

// Builds a bench and, without coding anything, gives each prior plan a POC and marks it as the
// last coded picture, so cur's NAL type and reference set follow from them. It then writes only a
// slice header into one NAL unit and parses it back with the bench's SPS and PPS.
fields slice_fields(const slice_case& sc) {
    stream_cfg c;
    sc.cfg(c);
    bench b(c);
    fields vps, sps, pps;
    param_set_fields(b, &vps, &sps, &pps);
    for (const frame_plan& p : sc.prior) {
        tolv_frame* f = b.make_frame(p);
        // Each prior picture becomes the last coded picture in turn, so the final one is the
        // picture cur follows.
        bs_assign_poc(b.md.get(), f);
        b.last_coded[0] = f;
    }
    tolv_frame* f = b.make_frame(sc.cur);
    // The current POC is set directly to its order, which the expectations rely on: order 300
    // gives LSB 44.
    f->poc = sc.cur.order;
    std::vector<uint8_t> buf(4096);
    tolv_nal_writer nw;
    // Start-code framing with a four-byte start code, as split_annexb below expects.
    nal_init_writer(&nw, buf.data(), 0, 4);
    // The slice header syntax depends on this type; for example, IDR pictures carry no POC LSB.
    int type = bs_frame_nal_type(b.md.get(), f);
    nal_begin(&nw, type, 1);
    tolv_bit_writer w;
    bs_init_writer(&w, nw.payload);
    // Without given sizes, one substream of 10 bytes is assumed; the sizes set the entry points,
    // since no slice data follows.
    std::vector<uint32_t> sizes = sc.sizes.empty() ? std::vector<uint32_t>{10} : sc.sizes;
    bs_write_slice_header(&w, b.md.get(), f, sizes.data(), int(sizes.size()), type);
    nal_end(&nw, bs_writer_bytes(&w));
    // nw.out is the end of what the writer produced.
    buf.resize(size_t(nw.out - buf.data()));
    std::vector<nal_unit> nals = split_annexb(buf);
    EXPECT_EQ(nals.size(), 1u);
    // An empty map makes every expectation report its element as not written.
    if (nals.size() != 1) return {};
    fields s = parse_slice_header(payload_reader(nals[0]), nals[0].type, sps, pps);
    // The NAL type is added as an element so the tables can check it by name.
    s["nal_unit_type"] = nals[0].type;
    // header_bytes from the parser must cover the whole payload: since no slice data is written,
    // nothing may follow the header's byte alignment.
    EXPECT_EQ(s["header_bytes"], (long long)payload_reader(nals[0]).d.size()) << "bytes after the alignment";
    return s;
}

// Same flag combinations as in the NAL test; each test file keeps its own copy in its anonymous
// namespace.
const uint32_t IDR = FRAME_IDR | FRAME_KEY | FRAME_REF, CRA = FRAME_CRA | FRAME_KEY | FRAME_REF;

// Each row names a configuration, the prior pictures, the current plan and optional substream
// sizes. NAL types are numbered as in the standard: 19 IDR_W_RADL, 21 CRA, 1 TRAIL_R, 0 TRAIL_N, 8
// RASL_N. Slice type 2 is I, 1 is P and 0 is B.
TEST(SliceHeader, FieldsByFrame) {
    // Worked values: the default IDR has slice_qp_delta 4, so its QP is 30 with init QP 26, and
    // qp_27 gives 1. POC LSBs have 8 bits here, so 300 is written as 300 - 256 = 44.
    // wpp_three_rows writes sizes 300 and 257 as 299 and 256; the larger needs 9 bits, hence
    // offset_len_minus1 8, and the last substream's size is not written. 70000 needs 17 bits. In
    // cra_keeps_unused_refs the references 6 and 4 each lie 2 back, so both deltas minus one are
    // 1.
    auto none = [](stream_cfg&) {};
    // In p_ten_refs_nearest_used, the mask 0x3fc sets bits 2 to 9, so of the references 2, 4, ...,
    // 18, 19 in ascending order the two oldest stay unused. The negative list runs nearest first
    // (19, 18, 16, ...), so entries 8 and 9 are POCs 4 and 2, each 2 further back, written as 1.
    // In b_ten_refs_nearest_used, the mask 0x1fe leaves POCs 1 and 13 unused: entry 5 of the
    // negative list and entry 3 of the positive list. The first positive reference, 10, lies 3
    // ahead of 7 and is written as 2.
    const slice_case cases[] = {
        {"first_idr", none, {}, {0, 0, IDR, {}},
         {},
         {{"nal_unit_type", 19}, {"first_slice_segment_in_pic_flag", 1}, {"no_output_of_prior_pics_flag", 0},
          {"slice_pic_parameter_set_id", 0}, {"slice_type", 2}, {"slice_qp_delta", 4},
          {"slice_loop_filter_across_slices_enabled_flag", 1}, {"ok", 1}},
         {"slice_pic_order_cnt_lsb", "num_negative_pics", "slice_temporal_mvp_enabled_flag", "slice_sao_luma_flag",
          "num_entry_point_offsets"}},
        // an IRAP picture keeps its references for its leading pictures but uses none
        {"cra_keeps_unused_refs", [](stream_cfg& c) { c.ref = 2; }, {{4, 1, FRAME_REF, {}}, {6, 1, FRAME_REF, {}}},
         {8, 0, CRA, {4, 6}},
         {},
         {{"nal_unit_type", 21}, {"no_output_of_prior_pics_flag", 0}, {"slice_type", 2}, {"slice_pic_order_cnt_lsb", 8},
          {"short_term_ref_pic_set_sps_flag", 0}, {"num_negative_pics", 2}, {"num_positive_pics", 0},
          {"delta_poc_s0_minus1[0]", 1}, {"used_by_curr_pic_s0_flag[0]", 0}, {"delta_poc_s0_minus1[1]", 1},
          {"used_by_curr_pic_s0_flag[1]", 0}, {"slice_temporal_mvp_enabled_flag", 1}, {"ok", 1}},
         {"num_ref_idx_active_override_flag"}},
        {"p_default_count", none, {{2, 1, FRAME_REF, {}}}, {3, 1, FRAME_REF, {2}, 1, 0},
         {},
         {{"nal_unit_type", 1}, {"slice_type", 1}, {"slice_pic_order_cnt_lsb", 3}, {"num_negative_pics", 1},
          {"delta_poc_s0_minus1[0]", 0}, {"used_by_curr_pic_s0_flag[0]", 1}, {"num_ref_idx_active_override_flag", 0},
          {"five_minus_max_num_merge_cand", 0}, {"ok", 1}},
         {"no_output_of_prior_pics_flag", "num_ref_idx_l0_active_minus1", "collocated_from_l0_flag",
          "collocated_ref_idx", "mvd_l1_zero_flag"}},
        {"p_override", none, {{1, 1, FRAME_REF, {}}, {2, 1, FRAME_REF, {}}}, {4, 1, FRAME_REF, {1, 2}, 2, 0, 1},
         {},
         {{"num_negative_pics", 2}, {"delta_poc_s0_minus1[0]", 1}, {"delta_poc_s0_minus1[1]", 0},
          {"num_ref_idx_active_override_flag", 1}, {"num_ref_idx_l0_active_minus1", 1}, {"collocated_ref_idx", 1}},
         {"num_ref_idx_l1_active_minus1", "collocated_from_l0_flag"}},
        // list 0 equal to its default, list 1 not: both counts follow
        {"b_l1_override", [](stream_cfg& c) { c.ref = 3, c.bframes = 1; },
         {{4, 1, FRAME_REF, {}}, {6, 1, FRAME_REF, {}}, {8, 1, FRAME_REF, {}}},
         {5, 2, 0, {4, 6, 8}, 3, 2, 0x11},
         {},
         {{"nal_unit_type", 0}, {"slice_type", 0}, {"num_negative_pics", 1}, {"num_positive_pics", 2},
          {"delta_poc_s0_minus1[0]", 0}, {"delta_poc_s1_minus1[0]", 0}, {"delta_poc_s1_minus1[1]", 1},
          {"used_by_curr_pic_s1_flag[1]", 1}, {"num_ref_idx_active_override_flag", 1},
          {"num_ref_idx_l0_active_minus1", 2}, {"num_ref_idx_l1_active_minus1", 1}, {"mvd_l1_zero_flag", 0},
          {"collocated_from_l0_flag", 0}, {"collocated_ref_idx", 1}, {"ok", 1}},
         {}},
        {"b_single_collocated", [](stream_cfg& c) { c.ref = 2, c.bframes = 1; },
         {{4, 1, FRAME_REF, {}}, {6, 1, FRAME_REF, {}}},
         {5, 2, 0, {4, 6}, 2, 1, 0x10},
         {},
         {{"num_ref_idx_active_override_flag", 0}, {"collocated_from_l0_flag", 0}},
         {"collocated_ref_idx", "num_ref_idx_l0_active_minus1"}},
        {"tmvp_off", [](stream_cfg& c) { c.flags &= ~ENC_TMV; c.ref = 2; },
         {{1, 1, FRAME_REF, {}}, {2, 1, FRAME_REF, {}}}, {3, 1, FRAME_REF, {1, 2}, 2, 0, 1},
         {},
         {{"num_ref_idx_active_override_flag", 0}},
         {"slice_temporal_mvp_enabled_flag", "collocated_ref_idx"}},
        {"merge_candidates", [](stream_cfg& c) { c.nb_merge = 2; }, {{0, 0, IDR, {}}}, {1, 1, FRAME_REF, {0}, 1, 0},
         {}, {{"five_minus_max_num_merge_cand", 3}}, {}},
        {"qp_26", none, {}, {0, 0, IDR, {}, 0, 0, 0, 26}, {}, {{"slice_qp_delta", 0}}, {}},
        {"qp_27", none, {}, {0, 0, IDR, {}, 0, 0, 0, 27}, {}, {{"slice_qp_delta", 1}}, {}},
        {"qp_25", none, {}, {0, 0, IDR, {}, 0, 0, 0, 25}, {}, {{"slice_qp_delta", -1}}, {}},
        {"qp_51", none, {}, {0, 0, IDR, {}, 0, 0, 0, 51}, {}, {{"slice_qp_delta", 25}}, {}},
        {"qp_0", none, {}, {0, 0, IDR, {}, 0, 0, 0, 0}, {}, {{"slice_qp_delta", -26}}, {}},
        {"poc_lsb_wraps", none, {{299, 1, FRAME_REF, {}}}, {300, 1, FRAME_REF, {299}, 1, 0},
         {}, {{"slice_pic_order_cnt_lsb", 44}, {"delta_poc_s0_minus1[0]", 0}}, {}},
        {"wpp_one_row", [](stream_cfg& c) { c.flags |= ENC_WPP; }, {}, {0, 0, IDR, {}},
         {57}, {{"num_entry_point_offsets", 0}, {"ok", 1}}, {"offset_len_minus1"}},
        // 299 needs 9 bits
        {"wpp_three_rows", [](stream_cfg& c) { c.flags |= ENC_WPP; }, {}, {0, 0, IDR, {}},
         {300, 257, 120},
         {{"num_entry_point_offsets", 2}, {"offset_len_minus1", 8}, {"entry_point_offset_minus1[0]", 299},
          {"entry_point_offset_minus1[1]", 256}, {"ok", 1}},
         {"entry_point_offset_minus1[2]"}},
        {"wpp_one_byte_rows", [](stream_cfg& c) { c.flags |= ENC_WPP; }, {}, {0, 0, IDR, {}},
         {1, 1, 1, 9},
         {{"num_entry_point_offsets", 3}, {"offset_len_minus1", 0}, {"entry_point_offset_minus1[0]", 0},
          {"entry_point_offset_minus1[2]", 0}}, {}},
        {"wpp_large_row", [](stream_cfg& c) { c.flags |= ENC_WPP; }, {}, {0, 0, IDR, {}},
         {70000, 5},
         {{"num_entry_point_offsets", 1}, {"offset_len_minus1", 16}, {"entry_point_offset_minus1[0]", 69999}}, {}},
        {"deblock_off", [](stream_cfg& c) { c.flags &= ~ENC_DEBLOCK; }, {}, {0, 0, IDR, {}},
         {}, {{"ok", 1}}, {"slice_loop_filter_across_slices_enabled_flag"}},
        // SAO is announced but switched off per slice: no CTU carries sao()
        {"sao_on", [](stream_cfg& c) { c.flags |= ENC_SAO; }, {}, {0, 0, IDR, {}},
         {}, {{"slice_sao_luma_flag", 0}, {"slice_sao_chroma_flag", 0}, {"slice_loop_filter_across_slices_enabled_flag", 1}},
         {}},
        {"sao_on_deblock_off", [](stream_cfg& c) { c.flags = (c.flags | ENC_SAO) & ~ENC_DEBLOCK; }, {}, {0, 0, IDR, {}},
         {}, {{"slice_sao_luma_flag", 0}, {"slice_sao_chroma_flag", 0}}, {"slice_loop_filter_across_slices_enabled_flag"}},
        {"sao_monochrome", [](stream_cfg& c) { c.flags |= ENC_SAO, c.chroma_format = 0; }, {}, {0, 0, IDR, {}},
         {}, {{"slice_sao_luma_flag", 0}, {"ok", 1}}, {"slice_sao_chroma_flag"}},
        // More than 8 references: the nearest 8 are used, the others kept for
        // later pictures (bit i of the mask is reference i in ascending order)
        {"p_ten_refs_nearest_used", [](stream_cfg& c) { c.ref = 10; },
         {{2, 1, FRAME_REF, {}}, {4, 1, FRAME_REF, {}}, {6, 1, FRAME_REF, {}}, {8, 1, FRAME_REF, {}},
          {10, 1, FRAME_REF, {}}, {12, 1, FRAME_REF, {}}, {14, 1, FRAME_REF, {}}, {16, 1, FRAME_REF, {}},
          {18, 1, FRAME_REF, {}}, {19, 1, FRAME_REF, {}}},
         {20, 1, FRAME_REF, {2, 4, 6, 8, 10, 12, 14, 16, 18, 19}, 8, 0, 0, 30, 0x3fc},
         {},
         {{"num_negative_pics", 10}, {"num_positive_pics", 0}, {"delta_poc_s0_minus1[0]", 0},
          {"used_by_curr_pic_s0_flag[0]", 1}, {"delta_poc_s0_minus1[1]", 0}, {"used_by_curr_pic_s0_flag[1]", 1},
          {"used_by_curr_pic_s0_flag[7]", 1}, {"delta_poc_s0_minus1[8]", 1}, {"used_by_curr_pic_s0_flag[8]", 0},
          {"delta_poc_s0_minus1[9]", 1}, {"used_by_curr_pic_s0_flag[9]", 0}, {"ok", 1}},
         {}},
        {"b_ten_refs_nearest_used", [](stream_cfg& c) { c.ref = 10, c.bframes = 1; },
         {{1, 1, FRAME_REF, {}}, {2, 1, FRAME_REF, {}}, {3, 1, FRAME_REF, {}}, {4, 1, FRAME_REF, {}},
          {5, 1, FRAME_REF, {}}, {6, 1, FRAME_REF, {}}, {10, 1, FRAME_REF, {}}, {11, 1, FRAME_REF, {}},
          {12, 1, FRAME_REF, {}}, {13, 1, FRAME_REF, {}}},
         {7, 2, 0, {1, 2, 3, 4, 5, 6, 10, 11, 12, 13}, 5, 3, 0, 30, 0x1fe},
         {},
         {{"num_negative_pics", 6}, {"num_positive_pics", 4}, {"used_by_curr_pic_s0_flag[0]", 1},
          {"used_by_curr_pic_s0_flag[4]", 1}, {"used_by_curr_pic_s0_flag[5]", 0}, {"delta_poc_s1_minus1[0]", 2},
          {"used_by_curr_pic_s1_flag[0]", 1}, {"used_by_curr_pic_s1_flag[2]", 1}, {"used_by_curr_pic_s1_flag[3]", 0},
          {"ok", 1}},
         {}},
        {"rasl_leading_b", [](stream_cfg& c) { c.ref = 2, c.bframes = 1; },
         {{4, 1, FRAME_REF, {}}, {8, 0, CRA, {4}}}, {7, 2, 0, {4, 8}, 1, 1},
         {}, {{"nal_unit_type", 8}, {"num_negative_pics", 1}, {"delta_poc_s0_minus1[0]", 2}, {"num_positive_pics", 1},
              {"delta_poc_s1_minus1[0]", 0}, {"used_by_curr_pic_s1_flag[0]", 1}},
         {"no_output_of_prior_pics_flag"}},
    };
    // In rasl_leading_b, order 7 precedes the CRA at 8 in output and is no reference, so it is
    // RASL_N (8). Its references 4 and 8 lie 3 behind and 1 ahead, written as 2 and 0.
    for (const slice_case& sc : cases) {
        SCOPED_TRACE(sc.name);
        // slice_fields builds a fresh bench for each case, so the cases do not affect one another.
        fields s = slice_fields(sc);
        check_fields({&s}, sc.expect, sc.absent);
    }
}

// ---- FFmpeg's parser ----

std::string trace_of(const std::string& path) {
    std::string out;
    // -c copy passes packets unchanged to the filter, and the null muxer discards them, so no
    // decoding takes place.
    int rc = run("ffmpeg -hide_banner -v trace -i " + path + " -c copy -bsf:v trace_headers -f null -", &out);
    EXPECT_EQ(rc, 0) << out.substr(0, 2000);
    // keep the filter's lines only
    std::string r;
    size_t pos = 0;
    while (pos < out.size()) {
        size_t eol = out.find('\n', pos);
        if (eol == std::string::npos) eol = out.size();
        std::string line = out.substr(pos, eol - pos);
        // Other text may precede the tag on a line; it is dropped.
        size_t at = line.find("[trace_headers @");
        if (at != std::string::npos) r += line.substr(at) + "\n";
        // eol + 1 passes the end after the last line, ending the loop even when the output lacks a
        // final newline.
        pos = eol + 1;
    }
    return r;
}

struct trace_case {
    const char* name;
    std::function<void(stream_cfg&)> cfg;
    std::vector<frame_plan> plan;
    std::vector<std::pair<std::string, long long>> expect;  // name, value of its first occurrence
    int width, height;                                      // as ffprobe shows them
};

// Writes short streams in both framings and reads their headers with FFmpeg's own parser.
// trace_value gives the value of an element's first occurrence, so for elements repeated in each
// slice, the first slice carrying one counts. With ip the IDR slice has no POC LSB, so
// slice_pic_order_cnt_lsb 1 comes from the P slice.
TEST(ParamSets, ReadByFfmpeg) {
    if (!have_tool("ffmpeg") || !have_tool("ffprobe")) GTEST_SKIP() << "ffmpeg or ffprobe is not installed";
    const std::vector<frame_plan> ip = {{0, 0, IDR, {}}, {1, 1, FRAME_REF, {0}, 1, 0}};
    // hd_min_cb16 codes 1088 rows, but ffprobe shows 1080 through the conformance window.
    // hm_gop_main10 codes 64 columns for 60, cropping 2 chroma columns (4 luma), while 40 rows
    // need no cropping. The trace names array elements with their index, such as
    // sps_max_num_reorder_pics[0].
    const trace_case cases[] = {
        {"hd_min_cb16", [](stream_cfg& c) { c.width = 1920, c.height = 1080, c.log2_min_cb = 4; }, ip,
         {{"general_profile_idc", 1}, {"general_tier_flag", 1}, {"general_level_idc", 120},
          {"pic_width_in_luma_samples", 1920}, {"pic_height_in_luma_samples", 1088}, {"conformance_window_flag", 1},
          {"conf_win_bottom_offset", 4}, {"sps_max_dec_pic_buffering_minus1[0]", 1},
          {"sps_max_num_reorder_pics[0]", 0}, {"scaling_list_enabled_flag", 0},
          {"log2_max_pic_order_cnt_lsb_minus4", 4}, {"slice_qp_delta", 4}, {"slice_pic_order_cnt_lsb", 1},
          {"delta_poc_s0_minus1[0]", 0}},
         1920, 1080},
        {"hd_min_cb8", [](stream_cfg& c) { c.width = 1920, c.height = 1080; }, ip,
         {{"pic_height_in_luma_samples", 1080}, {"conformance_window_flag", 0}, {"general_level_idc", 120}}, 1920, 1080},
        {"uncoded_tools", [](stream_cfg& c) {
             c.flags |= ENC_SCALING | ENC_SAO | ENC_TQ_BYPASS | ENC_TRANSFORM_SKIP | ENC_SIGN_HIDING | ENC_WPP;
             c.flags &= ~ENC_DEBLOCK;
             c.ref = 2, c.bframes = 2;
         }, ip,
         {{"scaling_list_enabled_flag", 0}, {"sample_adaptive_offset_enabled_flag", 1}, {"slice_sao_luma_flag", 0},
          {"slice_sao_chroma_flag", 0}, {"transquant_bypass_enabled_flag", 0}, {"transform_skip_enabled_flag", 0},
          {"sign_data_hiding_enabled_flag", 0}, {"pps_deblocking_filter_disabled_flag", 1},
          {"sps_max_num_reorder_pics[0]", 1}, {"sps_max_dec_pic_buffering_minus1[0]", 2},
          {"entropy_coding_sync_enabled_flag", 1}, {"num_entry_point_offsets", 3}},
         64, 64},
        {"hm_gop_main10", [](stream_cfg& c) { c.hm_gop_mode = 1, c.bit_depth = 10, c.width = 60, c.height = 40; }, ip,
         {{"general_profile_idc", 2}, {"vps_video_parameter_set_id", 0}, {"sps_seq_parameter_set_id", 0},
          {"conformance_window_flag", 1}, {"conf_win_right_offset", 2}, {"conf_win_bottom_offset", 0},
          {"bit_depth_luma_minus8", 2}},
         60, 40},
    };
    // One temporary directory holds the files of every case and is removed at the end, once empty.
    std::string dir = temp_dir();
    for (const trace_case& tc : cases) {
        SCOPED_TRACE(tc.name);
        stream_cfg c;
        tc.cfg(c);
        std::vector<uint8_t> annexb, prefixed;
        // write_stream codes the whole plan in both framings at once.
        write_stream(c, tc.plan, &annexb, &prefixed);
        // both framings carry the same NAL units; the prefixed one is read
        // after rewriting its prefixes as start codes
        std::string p0 = dir + "/" + tc.name + ".hevc", p1 = dir + "/" + tc.name + "_len.hevc";
        write_file(p0, annexb);
        write_file(p1, to_annexb(prefixed));
        // the other framing carries the same NAL units: read it once
        std::vector<std::string> paths = {p0};
        // Only the first case also reads the converted file, though p1 is written and removed for
        // every case.
        if (&tc == &cases[0]) paths.push_back(p1);
        for (const std::string& path : paths) {
            SCOPED_TRACE(path);
            std::string trace = trace_of(path);
            for (const auto& e : tc.expect) EXPECT_EQ(trace_value(trace, e.first), e.second) << e.first;
            std::string probe;
            // csv with p=0 prints only width, comma, height and a newline for the selected video
            // stream.
            EXPECT_EQ(run("ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=p=0 " + path,
                          &probe), 0);
            EXPECT_EQ(probe, std::to_string(tc.width) + "," + std::to_string(tc.height) + "\n");
        }
        // Both files are removed for every case, whether or not the second was read.
        std::remove(p0.c_str());
        std::remove(p1.c_str());
    }
    rmdir(dir.c_str());
}

}  // namespace
}  // namespace TOLV_NS

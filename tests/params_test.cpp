// Parameter block defaults and bounds, and the parameter-string parser:
// strings in, first error message and member values out.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "params.h"
#include "qtools/qtools.h"
#include "tolv.h"

namespace {

// Every member of tolv_enc_params in declaration order.
#define PARAM_MEMBERS(X)                                                                     \
    X(mem_size) X(bs_size) X(build) X(width) X(height) X(nb_workers) X(nb_la_workers)        \
    X(mt_mode) X(chroma_format) X(bit_depth) X(cb_range) X(pcm_range) X(tb_range)             \
    X(tb_depth) X(qg) X(ref) X(bframes) X(chroma_qp_offset) X(beta_offset) X(tc_offset)       \
    X(nb_merge) X(pml) X(format) X(wpp) X(deblock) X(sao) X(scaling) X(pcm)                   \
    X(transquant_bypass) X(sign_hiding) X(rdoq) X(transform_skip) X(smooth_intra) X(amp)      \
    X(tmv) X(weight) X(chroma_me) X(rdo) X(hm_me) X(all_intra) X(nullify_inter_tb) X(la_len)  \
    X(la_delay) X(bitrate) X(bitrate_range) X(rc_window) X(key_frame_spacing)                 \
    X(key_frame_type) X(fps_num) X(fps_den) X(rc) X(qp) X(lt_conv_min) X(lt_conv_exp)         \
    X(qp_bounds) X(me_pattern) X(me_count) X(me_metric) X(yuv_dump) X(hm_gop) X(algo)

// One row per member of tolv_enc_params, taken from the compiler, so that the member list below
// can be checked against the real struct at build time.
struct member_layout { size_t offset, size, align; };
// alignof goes through decltype because the member may be an array; for an array it gives the
// element's alignment, which is where the member may start.
#define LAYOUT(m) {offsetof(tolv_enc_params, m), sizeof(tolv_enc_params::m), alignof(decltype(tolv_enc_params::m))},
// Built from PARAM_MEMBERS, so row i is the i-th name of that list and its order is the list's
// order.
constexpr member_layout layout[] = {PARAM_MEMBERS(LAYOUT)};
#undef LAYOUT

// The members follow each other in this order with nothing but padding between them.
constexpr bool layout_in_order() {
    // Number of listed members.
    size_t n = sizeof layout / sizeof layout[0];
    // A first member at a non-zero offset would mean something unlisted sits in front of it.
    if (layout[0].offset != 0) return false;
    // Walks each adjacent pair in list order.
    for (size_t i = 1; i < n; i++) {
        size_t end = layout[i - 1].offset + layout[i - 1].size;
        // The next member must start at or after the end of the previous one (which rejects a
        // wrong order), and the gap must be shorter than its own alignment, or the gap could hold
        // an unlisted member. For example, a one-byte member ending at 5 followed by a
        // four-aligned member at 8 leaves a gap of 3, accepted; at 12 the gap of 7 is refused.
        if (layout[i].offset < end || layout[i].offset - end >= layout[i].align) return false;
    }
    // The last listed member must end exactly at the struct's size, so a trailing unlisted member,
    // or trailing padding, also makes this false.
    return layout[n - 1].offset + layout[n - 1].size == sizeof(tolv_enc_params);
}
// Adding, removing or reordering a member of tolv_enc_params without editing PARAM_MEMBERS stops
// the build, which keeps expect_params comparing the whole block.
static_assert(layout_in_order(), "tolv_enc_params members out of order or unlisted");

// Compares one member of two blocks and names it in any failure message.
template <typename T>
void expect_member(const char* name, const T& got, const T& want) {
    // Array members are compared element by element, over the array's full extent, with the index
    // in the message.
    if constexpr (std::is_array_v<T>) {
        // The unary + promotes one-byte integers to int, so gtest prints them as numbers, not as
        // characters.
        for (size_t i = 0; i < std::extent_v<T>; i++)
            EXPECT_EQ(+got[i], +want[i]) << name << "[" << i << "]";
    } else if constexpr (std::is_same_v<T, char*>) {
        EXPECT_STREQ(got, want) << name;
    } else {
        // Everything else, the float lt_conv_exp included, is compared exactly.
        EXPECT_EQ(+got, +want) << name;
    }
}

// Compares the two blocks member by member. Padding bytes are not looked at here, unlike the
// memcmp of the defaults below.
void expect_params(const tolv_enc_params& got, const tolv_enc_params& want) {
// #m turns the member into its name for the message, e.g. "cb_range[1]".
#define CHECK(m) expect_member(#m, got.m, want.m);
    // Expands to one check per listed member, in declaration order.
    PARAM_MEMBERS(CHECK)
#undef CHECK
}

// The defaults, written out here rather than taken from the code under test.
tolv_enc_params literal_defaults() {
    // Kept independent of tolv_set_default_params, so that a change there shows up as a failure
    // instead of moving the expectation with it.
    tolv_enc_params p;
    // Zeroing first makes the padding zero and leaves each member not set below (sizes, paths,
    // algo, rc, format and the rest) at 0, as the memcmp against the coded defaults expects.
    memset(&p, 0, sizeof p);
    // -1 here; the clamp turns it into 0, as clamped_defaults shows.
    p.nb_workers = -1;
    p.chroma_format = 1;
    p.bit_depth[0] = p.bit_depth[1] = p.bit_depth[2] = p.bit_depth[3] = 8;
    p.cb_range[0] = 3, p.cb_range[1] = 6;
    p.pcm_range[0] = 3, p.pcm_range[1] = 5;
    p.tb_range[0] = 2, p.tb_range[1] = 5;
    p.tb_depth[0] = 4, p.tb_depth[1] = 4;
    // -1 is kept by the clamp, and values below it are raised to it (the "qg" clamp case).
    p.qg = -1;
    p.ref = 1;
    p.nb_merge = 5;
    p.pml = 2;
    p.deblock = 1;
    p.smooth_intra = 1;
    p.tmv = 1;
    p.bitrate = 500;
    p.key_frame_spacing = 120;
    p.fps_num = 30, p.fps_den = 1;
    p.qp = 30;
    p.lt_conv_min = 10;
    // Stored as float: it must equal the 0.75f or 0.6f written in the cases bit for bit.
    p.lt_conv_exp = 0.6f;
    p.qp_bounds[0] = 0, p.qp_bounds[1] = 51;
    p.me_pattern[0] = 2, p.me_pattern[1] = 1, p.me_pattern[2] = 1;
    p.me_count[0] = 16, p.me_count[1] = 1, p.me_count[2] = 1;
    return p;
}

// The three columns of the quality preset.
void preset_low(tolv_enc_params& p) {
    // Column for quality 0 and below, as the quality_0 and quality_negative cases show.
    p.cb_range[0] = 4, p.cb_range[1] = 4;
    p.tb_range[0] = 3, p.tb_range[1] = 4;
    p.tb_depth[0] = 0, p.tb_depth[1] = 0;
    p.nb_merge = 1;
    p.me_pattern[0] = p.me_pattern[1] = p.me_pattern[2] = 0;
    // The low and mid columns assign the whole mask, replacing any earlier algo. An algo item
    // after the preset ORs into it: quality=0 algo=1 gives 0x400 | 1 = 0x401.
    p.algo = 0x400;
}
// Column for quality 1 to 25, and what the empty string applies.
void preset_mid(tolv_enc_params& p) {
    p.cb_range[0] = 3, p.cb_range[1] = 4;
    p.tb_range[0] = 2, p.tb_range[1] = 4;
    p.tb_depth[0] = 1, p.tb_depth[1] = 1;
    p.rdo = 1;
    p.amp = 0;
    p.tmv = 1;
    p.me_metric[2] = 1;
    // 0x427 already has bit 0 set, so quality=10 algo=1 ends at 0x427. With algo=1 first, the
    // preset's assignment replaces it, and the result is again 0x427.
    p.algo = 0x427;
}
// Column for quality 26 to 50; quality 51 and above applies no column.
void preset_high(tolv_enc_params& p) {
    p.cb_range[0] = 3, p.cb_range[1] = 6;
    p.tb_range[0] = 2, p.tb_range[1] = 5;
    p.tb_depth[0] = 4, p.tb_depth[1] = 4;
    p.ref = 3;
    p.rdo = 1;
    p.amp = 1;
    p.tmv = 1;
    p.me_metric[2] = 1;
    p.hm_me = 1;
    p.all_intra = 1;
    // algo is not written by this column, so algo=1 quality=30 keeps algo at 1.
    p.nullify_inter_tb = 1;
}

using mutate_fn = void (*)(tolv_enc_params&);
// Leaves the expectation at the plain defaults.
void none(tolv_enc_params&) {}

struct parse_case {
    // Shown by SCOPED_TRACE when a case fails.
    const char* name;
    // std::string, so that cases can hold embedded control and high bytes and be built by
    // concatenation.
    std::string text;
    std::string error;  // empty: the parse succeeds
    // Also used for failing cases: the items parsed before the error stay in the block.
    mutate_fn expect;   // applied to the defaults: the block after the parse
    // When set, the parser gets a null pointer in place of text, which must act like the empty
    // string.
    bool null_text = false;
};

// The whole 5000-character name is expected back in the message, so the message is not cut to a
// fixed length.
const std::string long_name(5000, 'a');
// A path far longer than any fixed buffer, expected back intact in yuv_dump.
const std::string long_path = std::string(10000, 'p') + ".yuv";
// The expected block stores this pointer in a char* member; it is only read by EXPECT_STREQ, and
// that block is never passed to tolv_free_params.
char* long_path_ptr = const_cast<char*>(long_path.c_str());
// 64 characters, a '1' first: the expected mask has only bit 63 set.
const std::string ones64 = "1" + std::string(63, '0');
// 65 characters: the first '1' would fall one position past bit 63, and only the second one's bit
// 63 is expected.
const std::string ones65 = "11" + std::string(63, '0');
// 65 characters whose only '1' is the last one: the expected mask is 0.
const std::string late65 = std::string(64, '0') + "1";
// 100 ones: the expected mask has only bits 36 to 63 set.
const std::string ones100(100, '1');

// Each case gives text in and expects a message out (empty for success) and a block: the defaults
// after the case's mutation.
const std::vector<parse_case> parse_cases = {
    // The empty text applies preset 25; anything else starts from the plain defaults.
    {"empty_applies_preset_25", "", "", preset_mid},
    {"null_text_is_empty", "", "", preset_mid, true},
    {"qp_30_plain_defaults", "qp=30", "", none},
    {"blanks_only_no_preset", "   ", "", none},
    {"separators_only_no_preset", " ;; ;", "", none},
    {"colon_separator", "qp:27", "", [](tolv_enc_params& p) { p.qp = 27; }},
    {"blank_and_semicolon_runs", "  qp=27;; bframes=2 ;", "", [](tolv_enc_params& p) { p.qp = 27, p.bframes = 2; }},
    {"tabs_and_line_breaks_are_blanks", "\tqp=27\t\tbframes=2\n\nref=3\r\ncb-range=3,5\v\f", "", [](tolv_enc_params& p) { p.qp = 27, p.bframes = 2, p.ref = 3, p.cb_range[1] = 5; }},
    {"line_break_only_no_preset", "\n", "", none},
    {"later_item_wins", "qp=1;;qp=2", "", [](tolv_enc_params& p) { p.qp = 2; }},

    // Character and name errors carry no prefix.
    {"capital_in_name", "QP=3", "invalid character 'Q' in parameter name", none},
    {"name_without_separator", "qp", "unterminated parameter name", none},
    {"unknown_name", "foo=1", "invalid parameter 'foo'", none},
    {"name_longer_than_a_row", "qp-=3", "invalid parameter 'qp-'", none},
    {"dash_only_name", "-=1", "invalid parameter '-'", none},
    {"digit_in_name", "qp2=1", "invalid character '2' in parameter name", none},
    {"blank_inside_name", "q p=1", "invalid character ' ' in parameter name", none},
    // Control bytes in a name are shown escaped.
    {"tab_inside_name", "q\tp=1", "invalid character '\\t' in parameter name", none},
    {"line_break_inside_name", "q\np=1", "invalid character '\\n' in parameter name", none},
    {"carriage_return_inside_name", "qp\r=1", "invalid character '\\r' in parameter name", none},
    {"escape_byte_first", "\x1b[2J", "invalid character '\\x1b' in parameter name", none},
    {"control_byte_inside_name", "q\x01p=1", "invalid character '\\x01' in parameter name", none},
    {"delete_byte_inside_name", "q\x7f=1", "invalid character '\\x7f' in parameter name", none},
    {"lone_equals", "=", "invalid character '=' in parameter name", none},
    {"double_equals", "==1", "invalid character '=' in parameter name", none},
    {"comma_run", ",,,", "invalid character ',' in parameter name", none},
    {"trailing_equals_item", "qp=30 =", "invalid character '=' in parameter name", [](tolv_enc_params& p) { p.qp = 30; }},
    {"comma_after_item", "qp=5 ,", "invalid character ',' in parameter name", [](tolv_enc_params& p) { p.qp = 5; }},
    // Bytes of multi-byte characters are escaped as control bytes are.
    {"non_ascii_in_name", "q\xE9=1", "invalid character '\\xe9' in parameter name", none},
    {"non_ascii_first", "\xFF", "invalid character '\\xff' in parameter name", none},
    {"very_long_name", long_name + "=1", "invalid parameter '" + long_name + "'", none},
    {"error_keeps_earlier_items", "qp=20 foo=1", "invalid parameter 'foo'", [](tolv_enc_params& p) { p.qp = 20; }},

    // Value errors carry the name.
    {"too_many_values", "qp=1,2", "qp: too many values (2): the parameter takes 1", none},
    {"too_many_of_two", "cb-range=3,4,5", "cb-range: too many values (3): the parameter takes 2", none},
    {"trailing_comma", "qp=1,,", "qp: no value specified", none},
    {"empty_value", "qp=", "qp: no value specified", none},
    {"blank_after_separator", "qp= 5", "qp: no value specified", none},
    {"comma_only_value", "qp=,", "qp: no value specified", none},
    {"empty_middle_value", "cb-range=3,,5", "cb-range: no value specified", none},
    {"none_is_not_counted", "qp=none", "qp: the parameter has no value ('none' stands for no value)", none},
    {"none_of_a_count", "bframes=none", "bframes: the parameter has no value ('none' stands for no value)", none},
    {"none_then_too_few", "cb-range=3,none", "cb-range: parameter requires 2 arguments", none},
    {"too_few_values", "bit-depth=10", "bit-depth: parameter requires 4 arguments", none},
    {"equals_in_value", "qp=30=", "qp: invalid character '=' in value", none},
    {"colon_in_value", "qp=3:4", "qp: invalid character ':' in value", none},
    {"colon_then_equals", "qp:=3", "qp: invalid character '=' in value", none},
    {"hex_integer", "qp=0x10", "qp: invalid integer value '0x10'", none},
    {"integer_with_newline", "qp=1\n", "", [](tolv_enc_params& p) { p.qp = 1; }},
    {"non_ascii_integer", "qp=\xE9", "qp: invalid character '\\xe9' in value", none},
    // A no-break space between two items is no blank: it is named, not the '=' after it.
    {"no_break_space_between_items", "qp=20\xC2\xA0" "bframes=2", "qp: invalid character '\\xc2' in value", none},
    {"control_byte_in_keyword", "rc=ab\x01r", "rc: invalid character '\\x01' in value", none},
    {"capital_true_is_text", "wpp=True", "wpp: invalid integer value 'True'", none},
    {"bad_float", "lt-conv-exp=abc", "lt-conv-exp: invalid floating point value 'abc'", none},
    {"float_with_tail", "lt-conv-exp=1e", "lt-conv-exp: invalid floating point value '1e'", none},
    {"empty_algo", "algo=", "algo: no value specified", none},
    {"algo_none", "algo=none", "algo: the parameter has no value ('none' stands for no value)", none},

    // Integers: true/false, saturation to 32 bits, low bits in narrower members.
    {"true_false", "deblock=false wpp=true", "", [](tolv_enc_params& p) { p.deblock = 0, p.wpp = 1; }},
    {"qp_saturated_not_low_byte", "qp=300", "", [](tolv_enc_params& p) { p.qp = 127; }},
    {"qp_saturated_at_256", "qp=256 ref=256 bframes=257", "", [](tolv_enc_params& p) { p.qp = 127, p.ref = 127, p.bframes = 127; }},
    {"qp_beyond_32_bits", "qp=99999999999", "", [](tolv_enc_params& p) { p.qp = 127; }},
    {"unsigned_members_saturate", "nb-merge=-1 pml=256 wpp=256 deblock=-7", "", [](tolv_enc_params& p) { p.nb_merge = 0, p.pml = 255, p.wpp = 255, p.deblock = 0; }},
    {"qp_signs", "qp=+5 qg=-1 ref=-3", "", [](tolv_enc_params& p) { p.qp = 5, p.ref = -3; }},
    {"bitrate_saturates_high", "bitrate=3000000000", "", [](tolv_enc_params& p) { p.bitrate = 2147483647; }},
    {"bitrate_saturates_low", "bitrate=-3000000000", "", [](tolv_enc_params& p) { p.bitrate = -2147483647 - 1; }},
    {"bitrate_beyond_64_bits", "bitrate=99999999999999999999999", "", [](tolv_enc_params& p) { p.bitrate = 2147483647; }},
    {"long_integer_saturates", "qp=" + std::string(400, '9'), "", [](tolv_enc_params& p) { p.qp = 127; }},
    {"qp_saturated_low", "qp=-2147483649", "", [](tolv_enc_params& p) { p.qp = -128; }},
    {"spacing_saturates", "key-frame-spacing=2147483648", "", [](tolv_enc_params& p) { p.key_frame_spacing = 2147483647; }},
    {"me_count_saturates", "qpel=hex,70000,satd fpel=dia,-100000,sad", "", [](tolv_enc_params& p) { p.me_pattern[2] = 2, p.me_count[2] = 32767, p.me_metric[2] = 1, p.me_pattern[0] = 0, p.me_count[0] = -32768; }},
    {"float_value", "lt-conv-exp=0.75 lt-conv-min=-4", "", [](tolv_enc_params& p) { p.lt_conv_exp = 0.75f, p.lt_conv_min = -4; }},
    {"every_int_row",
     "chroma-format=0 bit-depth=10,9,8,12 cb-range=4,5 pcm-range=-1,4 tb-range=3,4 tb-depth=2,3 qg=3 ref=4 "
     "bframes=3 wpp=1 deblock=0 sao=1 scaling=1 transquant-bypass=1 rdoq=1 sign-hiding=1 transform-skip=1 "
     "smooth-intra=0 amp=1 tmv=0 nb-merge=3 pml=4 weight=1 chroma-me=1 rdo=1 hm-me=1 all-intra=1 "
     "nullify-inter-tb=1 key-frame-spacing=60 key-frame-type=1 bitrate-range=100,-200 qp-bounds=10,40",
     "", [](tolv_enc_params& p) {
         // Each integer row gets a value differing from its default, so a row that writes the
         // wrong member or the wrong array element fails here.
         p.chroma_format = 0;
         p.bit_depth[0] = 10, p.bit_depth[1] = 9, p.bit_depth[2] = 8, p.bit_depth[3] = 12;
         p.cb_range[0] = 4, p.cb_range[1] = 5;
         p.pcm_range[0] = -1, p.pcm_range[1] = 4;
         p.tb_range[0] = 3, p.tb_range[1] = 4;
         p.tb_depth[0] = 2, p.tb_depth[1] = 3;
         p.qg = 3, p.ref = 4, p.bframes = 3, p.wpp = 1, p.deblock = 0, p.sao = 1, p.scaling = 1;
         p.transquant_bypass = 1, p.rdoq = 1, p.sign_hiding = 1, p.transform_skip = 1;
         p.smooth_intra = 0, p.amp = 1, p.tmv = 0, p.nb_merge = 3, p.pml = 4, p.weight = 1;
         p.chroma_me = 1, p.rdo = 1, p.hm_me = 1, p.all_intra = 1, p.nullify_inter_tb = 1;
         p.key_frame_spacing = 60, p.key_frame_type = 1;
         // The two bounds are stored as given; the parser does not order them or check their
         // signs.
         p.bitrate_range[0] = 100, p.bitrate_range[1] = -200;
         p.qp_bounds[0] = 10, p.qp_bounds[1] = 40;
     }},

    // Text rows.
    {"rc_bitrate_fps", "rc=abr bitrate=2000;fps=30000,1001", "", [](tolv_enc_params& p) { p.rc = 1, p.bitrate = 2000, p.fps_num = 30000, p.fps_den = 1001; }},
    {"format_avc_then_byte", "format=avc rc=abr format=byte rc=cqp", "", none},
    {"format_avc", "format=avc", "", [](tolv_enc_params& p) { p.format = 1; }},
    {"bad_format_unchanged", "format=avc format=mp4", "format: invalid format 'mp4'", [](tolv_enc_params& p) { p.format = 1; }},
    {"bad_method", "rc=vbr", "rc: invalid method 'vbr'", none},
    {"method_is_case_sensitive", "rc=ABR", "rc: invalid method 'ABR'", none},
    {"fpel_square", "fpel=square,8,sad", "", [](tolv_enc_params& p) { p.me_pattern[0] = 3, p.me_count[0] = 8, p.me_metric[0] = 0; }},
    {"hpel_xdia", "hpel=xdia,3,satd", "", [](tolv_enc_params& p) { p.me_pattern[1] = 1, p.me_count[1] = 3, p.me_metric[1] = 1; }},
    {"stage_first_of_three_errors", "hpel=circle,x,mad", "hpel: invalid algorithm 'circle'", [](tolv_enc_params& p) { p.me_pattern[1] = 0, p.me_count[1] = 0, p.me_metric[1] = 0; }},
    {"stage_bad_metric_still_stores", "fpel=dia,2,mad", "fpel: invalid distortion metric 'mad'", [](tolv_enc_params& p) { p.me_pattern[0] = 0, p.me_count[0] = 2, p.me_metric[0] = 0; }},
    {"stage_bad_count_still_stores", "fpel=xdia,7x,satd", "fpel: invalid integer value '7x'", [](tolv_enc_params& p) { p.me_pattern[0] = 1, p.me_count[0] = 7, p.me_metric[0] = 1; }},
    {"stage_needs_three", "qpel=dia,4", "qpel: parameter requires 3 arguments", none},
    // A path is taken as written: the words that stand for values are names.
    {"yuv_dump_true_is_a_name", "yuv-dump=true", "", [](tolv_enc_params& p) { p.yuv_dump = const_cast<char*>("true"); }},
    {"yuv_dump_false_is_a_name", "yuv-dump=false", "", [](tolv_enc_params& p) { p.yuv_dump = const_cast<char*>("false"); }},
    {"yuv_dump_none_is_a_name", "yuv-dump=none", "", [](tolv_enc_params& p) { p.yuv_dump = const_cast<char*>("none"); }},
    {"hm_gop_true_is_a_name", "hm-gop=true", "", [](tolv_enc_params& p) { p.hm_gop = const_cast<char*>("true"); }},
    {"paths_replaced", "yuv-dump=a.yuv hm-gop=g.txt yuv-dump=b.yuv", "", [](tolv_enc_params& p) { p.yuv_dump = const_cast<char*>("b.yuv"), p.hm_gop = const_cast<char*>("g.txt"); }},
    {"non_ascii_path", "yuv-dump=\xC3\xA9.yuv", "", [](tolv_enc_params& p) { p.yuv_dump = const_cast<char*>("\xC3\xA9.yuv"); }},
    {"very_long_path", "yuv-dump=" + long_path, "", [](tolv_enc_params& p) { p.yuv_dump = long_path_ptr; }},
    {"error_frees_paths", "yuv-dump=a.yuv hm-gop=g qp=x", "qp: invalid integer value 'x'", none},
    {"hm_gop_none_is_a_name", "hm-gop=none", "", [](tolv_enc_params& p) { p.hm_gop = const_cast<char*>("none"); }},
    // A Unicode space would look like the blank that ends the path: refused
    // at its first byte, as in any value, and not kept in the path.
    {"path_then_no_break_space", "yuv-dump=rec.yuv\xC2\xA0qp=5", "yuv-dump: invalid character '\\xc2' in value", none},
    {"path_then_ogham_space", "yuv-dump=rec.yuv\xE1\x9A\x80qp=5", "yuv-dump: invalid character '\\xe1' in value", none},
    {"path_then_en_quad", "hm-gop=g.txt\xE2\x80\x80qp=5", "hm-gop: invalid character '\\xe2' in value", none},
    {"path_then_zero_width_space", "hm-gop=g.txt\xE2\x80\x8Bqp=5", "hm-gop: invalid character '\\xe2' in value", none},
    {"path_then_narrow_no_break_space", "yuv-dump=r\xE2\x80\xAF.yuv", "yuv-dump: invalid character '\\xe2' in value", none},
    {"path_then_math_space", "yuv-dump=r\xE2\x81\x9F.yuv", "yuv-dump: invalid character '\\xe2' in value", none},
    {"path_then_ideographic_space", "yuv-dump=r\xE3\x80\x80.yuv", "yuv-dump: invalid character '\\xe3' in value", none},
    {"path_then_line_separator", "yuv-dump=r\xE2\x80\xA8.yuv", "yuv-dump: invalid character '\\xe2' in value", none},
    // Neighbours of those spaces are characters a name may hold.
    {"path_with_dashes_and_dots", "yuv-dump=a\xE2\x80\x90\xE2\x80\xA6\xE3\x80\x81\xC2\xA9.yuv", "", [](tolv_enc_params& p) { p.yuv_dump = const_cast<char*>("a\xE2\x80\x90\xE2\x80\xA6\xE3\x80\x81\xC2\xA9.yuv"); }},
    // A path runs to the next blank or ';': ',', ':' and '=' are part of it.
    {"path_with_comma_colon_equals", "yuv-dump=a,b:c=d.yuv;hm-gop=x:y,z qp=20", "", [](tolv_enc_params& p) { p.yuv_dump = const_cast<char*>("a,b:c=d.yuv"), p.hm_gop = const_cast<char*>("x:y,z"), p.qp = 20; }},
    // What follows a blank inside a path reads as an item, and the message says why.
    {"path_with_blank", "yuv-dump=my rec.yuv", "invalid character '.' in parameter name (a path given to yuv-dump cannot hold blanks or ';')", none},
    {"path_with_semicolon", "hm-gop=a;b", "unterminated parameter name (a path given to hm-gop cannot hold blanks or ';')", none},
    {"item_after_path_no_hint", "yuv-dump=a.yuv qp=20 x", "unterminated parameter name", [](tolv_enc_params& p) { p.qp = 20; }},
    // A well-formed item with an unknown name is a typo, not the rest of a path.
    {"typo_after_path_no_hint", "yuv-dump=r.yuv bframez=2", "invalid parameter 'bframez'", none},
    {"typo_with_colon_after_path_no_hint", "hm-gop=g.txt;bframez:2", "invalid parameter 'bframez'", none},

    // Frame rate: any number of values.
    {"fps_one_value", "fps=24", "", [](tolv_enc_params& p) { p.fps_num = 24, p.fps_den = 1; }},
    {"fps_none_dropped", "fps=25,none", "", [](tolv_enc_params& p) { p.fps_num = 25, p.fps_den = 1; }},
    {"fps_none_in_middle", "fps=24,none,2", "", [](tolv_enc_params& p) { p.fps_num = 24, p.fps_den = 2; }},
    {"fps_no_values", "fps=none", "fps: the parameter has no value ('none' stands for no value)", none},
    {"fps_only_nones", "fps=none,none", "fps: the parameter has no value ('none' stands for no value)", none},
    {"fps_three_values", "fps=30,1,2", "fps: too many values (3): the frame rate takes a numerator and at most a denominator, e.g. 30 or 30000,1001", [](tolv_enc_params& p) { p.fps_num = 30, p.fps_den = 1; }},

    // Quality columns; the preset assigns the mask, "algo" ORs into it.
    {"quality_0", "quality=0", "", preset_low},
    {"quality_negative", "quality=-5", "", preset_low},
    {"quality_saturated_low", "quality=-2147483649", "", preset_low},
    {"quality_1", "quality=1", "", preset_mid},
    {"quality_25", "quality=25", "", preset_mid},
    {"quality_26", "quality=26", "", preset_high},
    {"quality_50", "quality=50", "", preset_high},
    {"quality_51", "quality=51", "", none},
    {"quality_saturated_high", "quality=2147483648", "", none},
    {"algo_after_quality", "quality=10 algo=1", "", preset_mid},
    {"quality_after_algo", "algo=1 quality=10", "", preset_mid},
    {"algo_ors_into_low_preset", "quality=0 algo=1", "", [](tolv_enc_params& p) { preset_low(p); p.algo = 0x401; }},
    {"high_preset_keeps_algo", "algo=1 quality=30", "", [](tolv_enc_params& p) { preset_high(p); p.algo = 1; }},
    {"items_after_preset_override", "quality=10 cb-range=3,6", "", [](tolv_enc_params& p) { preset_mid(p); p.cb_range[1] = 6; }},
    {"preset_overrides_items_before", "cb-range=5,5 tmv=0 quality=10", "", preset_mid},
    {"algo_bits_11_and_6", "algo=100001000000", "", [](tolv_enc_params& p) { p.algo = 0x840; }},
    {"algo_ors", "algo=100000000000 algo=1", "", [](tolv_enc_params& p) { p.algo = 0x801; }},
    {"algo_other_characters_ignored", "algo=2x1", "", [](tolv_enc_params& p) { p.algo = 1; }},
    {"algo_64_characters", "algo=" + ones64, "", [](tolv_enc_params& p) { p.algo = 0x8000000000000000u; }},
    {"algo_65_first_position_past_bit_63", "algo=" + ones65, "", [](tolv_enc_params& p) { p.algo = 0x8000000000000000u; }},
    {"algo_65_last_position_not_counted", "algo=" + late65, "", none},
    {"algo_100_ones", "algo=" + ones100, "", [](tolv_enc_params& p) { p.algo = 0xFFFFFFF000000000u; }},
};

}  // namespace

// Two parts: the coded defaults against the written ones, then every parse case.
TEST(ParamParser, StringsToMessagesAndMembers) {
    // Oracle check: the code's defaults are the written-out ones, padding included.
    tolv_enc_params defaults = literal_defaults(), coded;
    // Filling with 0x5A before the setter runs makes any member or padding byte it leaves
    // untouched differ from the zeroed literal block.
    memset(&coded, 0x5A, sizeof coded);
    tolv_set_default_params(&coded);
    // memcmp, not expect_params, so the padding bytes count as well.
    EXPECT_EQ(memcmp(&coded, &defaults, sizeof coded), 0);

    for (const parse_case& c : parse_cases) {
        SCOPED_TRACE(c.name);
        tolv_enc_params got;
        // The parser gets a block of garbage, so it must write every member itself, starting from
        // the defaults, to match the expected block.
        memset(&got, 0x5A, sizeof got);
        // A non-null garbage value: on success the parser must store nullptr itself, not just
        // leave the pointer as it was.
        char* error = reinterpret_cast<char*>(1);
        tolv_parse_param_string(&got, c.null_text ? nullptr : c.text.c_str(), &error);
        if (c.error.empty()) {
            EXPECT_EQ(error, nullptr);
        } else {
            // ASSERT stops this case before a null message would reach the std::string
            // constructor.
            ASSERT_NE(error, nullptr);
            EXPECT_EQ(std::string(error), c.error);
        }
        free(error);  // a malloc'ed copy
        // The expected block is built from the literal defaults, never from the parser's own
        // defaults.
        tolv_enc_params want = literal_defaults();
        c.expect(want);
        expect_params(got, want);
        // Releases the paths the parse stored in got; want is not freed, since its paths point at
        // literals or at long_path.
        tolv_free_params(&got);
    }
}

namespace {

// Every integer the parser stores, with the range of its member: the text
// around one value (repeated for each of the row's values).
struct int_row_case {
    const char* name;
    // For example "cb-range=" or "fpel=dia,".
    const char* before;  // up to the value
    const char* after;   // after the last value
    // The value is written this many times, joined by commas.
    int nb_values;
    // Member bounds as the parser can reach them, see member_lo and member_hi.
    int64_t lo, hi;      // what the member holds
};

// The parser's integers are 32-bit: wider members hold that range.
template <typename M>
constexpr int64_t member_lo() {
    // remove_all_extents gives the element type of an array member. The result is the larger of
    // the type's minimum and INT32_MIN: -128 for a signed byte, 0 for an unsigned one.
    return std::max<int64_t>(std::numeric_limits<std::remove_all_extents_t<M>>::lowest(), INT32_MIN);
}
template <typename M>
constexpr int64_t member_hi() {
    // The smaller of the type's maximum and INT32_MAX: 127 for a signed byte, 255 for an unsigned
    // one, INT32_MAX for 32-bit members and anything wider.
    return std::min<int64_t>(std::numeric_limits<std::remove_all_extents_t<M>>::max(), INT32_MAX);
}
// Plain row: "name=" and then the values; the bounds come from the named member's declared type.
#define INT_ROW(name, member, n) \
    {name, name "=", "", n, member_lo<decltype(tolv_enc_params::member)>(), member_hi<decltype(tolv_enc_params::member)>()}
// Motion-search stage: the tested integer is the count, written between a valid pattern and a
// valid metric, and bounded by me_count's element type.
#define STAGE_ROW(name) \
    {name, name "=dia,", ",sad", 1, member_lo<decltype(tolv_enc_params::me_count)>(), member_hi<decltype(tolv_enc_params::me_count)>()}

// fps is tested through its first value only, stored in fps_num.
const int_row_case int_rows[] = {
    INT_ROW("chroma-format", chroma_format, 1), INT_ROW("bit-depth", bit_depth, 4),
    INT_ROW("cb-range", cb_range, 2), INT_ROW("pcm-range", pcm_range, 2),
    INT_ROW("tb-range", tb_range, 2), INT_ROW("tb-depth", tb_depth, 2), INT_ROW("qg", qg, 1),
    INT_ROW("ref", ref, 1), INT_ROW("bframes", bframes, 1), INT_ROW("wpp", wpp, 1),
    INT_ROW("deblock", deblock, 1), INT_ROW("sao", sao, 1), INT_ROW("scaling", scaling, 1),
    INT_ROW("transquant-bypass", transquant_bypass, 1), INT_ROW("rdoq", rdoq, 1),
    INT_ROW("sign-hiding", sign_hiding, 1), INT_ROW("transform-skip", transform_skip, 1),
    INT_ROW("smooth-intra", smooth_intra, 1), INT_ROW("amp", amp, 1), INT_ROW("tmv", tmv, 1),
    INT_ROW("nb-merge", nb_merge, 1), INT_ROW("pml", pml, 1), INT_ROW("weight", weight, 1),
    INT_ROW("chroma-me", chroma_me, 1), INT_ROW("rdo", rdo, 1), INT_ROW("hm-me", hm_me, 1),
    INT_ROW("all-intra", all_intra, 1), INT_ROW("nullify-inter-tb", nullify_inter_tb, 1),
    INT_ROW("qp", qp, 1), INT_ROW("key-frame-spacing", key_frame_spacing, 1),
    INT_ROW("key-frame-type", key_frame_type, 1), INT_ROW("bitrate", bitrate, 1),
    INT_ROW("bitrate-range", bitrate_range, 2), INT_ROW("qp-bounds", qp_bounds, 2),
    INT_ROW("fps", fps_num, 1), INT_ROW("lt-conv-min", lt_conv_min, 1),
    STAGE_ROW("fpel"), STAGE_ROW("hpel"), STAGE_ROW("qpel"),
};

// Builds the parameter string for value v: cb-range with 300 gives "cb-range=300,300", and fpel
// with 5 gives "fpel=dia,5,sad".
std::string int_row_text(const int_row_case& r, int64_t v) {
    std::string t = r.before;
    for (int i = 0; i < r.nb_values; i++) {
        if (i) t += ',';
        t += std::to_string(v);
    }
    return t + r.after;
}

tolv_enc_params parse_and_clamp(const std::string& text) {
    // Left uninitialised: the parser is expected to fill the whole block.
    tolv_enc_params p;
    char* error = nullptr;
    tolv_parse_param_string(&p, text.c_str(), &error);
    // Every text built here is meant to parse; a message is printed with the text that caused it.
    EXPECT_EQ(error, nullptr) << text << ": " << error;
    free(error);
    // The comparison is made after the clamp, where saturated and limit values must end up in the
    // same block.
    tolv_clamp_params(&p);
    return p;
}

}  // namespace

// An integer beyond what its member holds acts as the member's nearest limit:
// after the clamp the block is the one of that limit, never of the value's
// low bits.
TEST(ParamParser, IntegersBeyondTheirMemberSaturate) {
    // The table names every integer row but the preset (which has no member).
    for (const param_row& row : param_table) {
        // Only integer rows are compared against int_rows; "quality" is skipped because it writes
        // a preset, not one member.
        if (row.type != PARAM_INT || !strcmp(row.name, "quality")) continue;
        bool listed = false;
        for (const int_row_case& r : int_rows) listed |= !strcmp(r.name, row.name);
        // A new integer parameter in the table fails here until it gets a row in int_rows.
        EXPECT_TRUE(listed) << row.name;
    }
    for (const int_row_case& r : int_rows) {
        // Number of values the member holds: 256 for a signed byte.
        const int64_t span = r.hi - r.lo + 1;
        // For a signed byte: 128 and 129 wrap to -128 and -127 in the low byte; 383 (hi + span)
        // and -384 (lo - span) have the limits' own low bytes; 386 and -129 land elsewhere. The
        // two eleven-digit values lie beyond 32 bits. Saturating must give the limit in each case,
        // whatever the low bits say.
        const int64_t values[] = {r.hi + 1, r.hi + 2, r.hi + span, r.hi + span + 3, r.lo - 1,
                                  r.lo - span, 99999999999, -99999999999};
        for (int64_t v : values) {
            // The nearest limit: qp with 300 gives 127, and with -129 gives -128.
            const int64_t sat = v < r.lo ? r.lo : v > r.hi ? r.hi : v;
            SCOPED_TRACE(int_row_text(r, v));
            // The out-of-range text and the text of its limit must give identical blocks after the
            // clamp.
            expect_params(parse_and_clamp(int_row_text(r, v)), parse_and_clamp(int_row_text(r, sat)));
        }
    }
    // The figures of a careless user: the clamp's bounds, not the low bits.
    EXPECT_EQ(parse_and_clamp("qp=300").qp, 51);
    // 256's low byte is 0, the other extreme; saturation again leads to 51.
    EXPECT_EQ(parse_and_clamp("qp=256").qp, 51);
    // 256 would wrap to a reference count of 0; saturated and clamped, it gives the clamp's top of
    // 15.
    EXPECT_EQ(parse_and_clamp("ref=256").ref, 15);
    // 257's low byte is 1; the expected result is the clamp's top of 16 B-frames.
    EXPECT_EQ(parse_and_clamp("bframes=257").bframes, 16);
    // The count saturates to 32767 in its 16-bit member, and the clamp then caps it at 16.
    EXPECT_EQ(parse_and_clamp("fpel=dia,100000,sad").me_count[0], 16);
    // 256's low byte would turn the switch off; saturating to 255 and clamping gives 1, on.
    EXPECT_EQ(parse_and_clamp("wpp=256").wpp, 1);
}

// A null block is refused, or left alone where nothing is returned.
TEST(ParamParser, NullBlock) {
    char* error = nullptr;
    // With somewhere to put it, a null block is reported as an error, not skipped silently.
    tolv_parse_param_string(nullptr, "qp=30", &error);
    ASSERT_NE(error, nullptr);
    EXPECT_STREQ(error, "no parameter block");
    free(error);
    // Without an error pointer the same call returns without writing anything.
    tolv_parse_param_string(nullptr, "qp=30", nullptr);
    // The clamp and the release also accept a null block and do nothing.
    tolv_clamp_params(nullptr);
    tolv_free_params(nullptr);
}

TEST(ParamParser, EverythingAllocatedIsFreedWithinTheCall) {
    // live counts the hooked blocks not yet freed, and calls counts the allocating calls.
    struct {
        long live = 0, calls = 0;
    } static counts;
    struct hooks {
        static void* m(size_t n) { counts.calls++, counts.live++; return malloc(n); }
        static void* c(size_t n) { counts.calls++, counts.live++; return calloc(1, n); }
        // A realloc of null creates a block; one of an existing block keeps the live count
        // unchanged.
        static void* r(void* p, size_t n) { counts.calls++; if (!p) counts.live++; return realloc(p, n); }
        // Freeing null does not lower the count, matching free's own rule.
        static void f(void* p) { if (p) counts.live--; free(p); }
    };
    // Routes qtools allocations through the counting hooks for this test.
    qtools_set_allocators(hooks::m, hooks::c, hooks::r, hooks::f);
    // Texts for distinct paths through the parser: the empty preset, a plain item, two stored
    // paths, an error while text values are pending, a bad stage keyword, many frame-rate values,
    // an unknown name and an unterminated one.
    const char* texts[] = {
        "", "qp=30", "yuv-dump=a hm-gop=b", "fpel=dia,4,sad qpel=hex,x",  // error with pending text values
        "fpel=circle,1,sad", "fps=1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22", "foo=1", "qp",
    };
    for (const char* t : texts) {
        SCOPED_TRACE(t);
        // Only calls is reset. live carries over, so a block leaked by the second parse of one
        // text shows up at the next text's check.
        counts.calls = 0;
        tolv_enc_params p;
        char* error = nullptr;
        tolv_parse_param_string(&p, t, &error);
        // Proves the parser really allocates through the hooks, so live == 0 below is not a
        // trivial pass.
        EXPECT_GT(counts.calls, 0);
        // Checked right after the parse, while the message and any paths are still held: those are
        // released below, and the message with plain free, so live counts only hooked blocks, and
        // all of them must already be released.
        EXPECT_EQ(counts.live, 0);
        free(error);
        tolv_free_params(&p);
        // The same text with no error pointer: a message built and then dropped must be freed too.
        tolv_parse_param_string(&p, t, nullptr);  // no error wanted: nothing leaks either
        tolv_free_params(&p);
    }
    // Puts the library's own allocators back, so later tests don't count into this test's static
    // counts.
    tolv_set_util_allocators();
}

namespace {

struct clamp_case {
    const char* name;
    // Mutation of the literal defaults, not of a parsed block.
    mutate_fn in;    // applied to the defaults before the clamp
    // Mutation of clamped_defaults, so each case lists only what differs from the clamped
    // defaults.
    mutate_fn want;  // applied to the clamped defaults
};

// The defaults after the clamp: picture size 1x1 and no extra workers.
tolv_enc_params clamped_defaults() {
    // What the "defaults" case expects from clamping the literal defaults.
    tolv_enc_params p = literal_defaults();
    // The zero width and height of the defaults are raised to the minimum picture side.
    p.width = p.height = 1;
    // -1 comes out as 0.
    p.nb_workers = 0;
    return p;
}

// Each case feeds a mutated block to the clamp and lists only the members the clamp must end with.
const clamp_case clamp_cases[] = {
    {"defaults", none, none},
    {"picture_size", [](tolv_enc_params& p) { p.width = -5, p.height = 20000; }, [](tolv_enc_params& p) { p.width = 1, p.height = 16384; }},
    {"picture_size_kept", [](tolv_enc_params& p) { p.width = 1920, p.height = 16384; }, [](tolv_enc_params& p) { p.width = 1920, p.height = 16384; }},
    {"workers_and_mode", [](tolv_enc_params& p) { p.nb_workers = 5, p.nb_la_workers = 3, p.mt_mode = 3; }, [](tolv_enc_params& p) { p.mt_mode = 2; }},
    {"mode_negative", [](tolv_enc_params& p) { p.mt_mode = -1, p.chroma_format = -1; }, [](tolv_enc_params& p) { p.chroma_format = 0; }},
    {"chroma_and_depths", [](tolv_enc_params& p) { p.chroma_format = 4, p.bit_depth[0] = 7, p.bit_depth[1] = 15, p.bit_depth[2] = 10, p.bit_depth[3] = -128; },
     [](tolv_enc_params& p) { p.chroma_format = 3, p.bit_depth[0] = 8, p.bit_depth[1] = 14, p.bit_depth[2] = 10, p.bit_depth[3] = 8; }},
    {"negative_depth_bound", [](tolv_enc_params& p) { p.cb_range[0] = 3, p.cb_range[1] = 3, p.tb_range[0] = 5, p.tb_range[1] = 5; },
     [](tolv_enc_params& p) { p.cb_range[0] = 3, p.cb_range[1] = 3, p.tb_range[0] = 5, p.tb_range[1] = 5, p.tb_depth[0] = p.tb_depth[1] = -2; }},
    {"ranges", [](tolv_enc_params& p) { p.cb_range[0] = 6, p.cb_range[1] = 4, p.pcm_range[0] = -5, p.pcm_range[1] = 7, p.tb_range[0] = 1, p.tb_range[1] = 9; },
     [](tolv_enc_params& p) { p.cb_range[0] = 6, p.cb_range[1] = 6, p.pcm_range[0] = -1, p.pcm_range[1] = 5, p.tb_range[0] = 2, p.tb_range[1] = 5; }},
    {"ranges_below", [](tolv_enc_params& p) { p.cb_range[0] = 2, p.cb_range[1] = 2, p.pcm_range[0] = 6, p.pcm_range[1] = 3; },
     [](tolv_enc_params& p) { p.cb_range[0] = 3, p.cb_range[1] = 3, p.pcm_range[0] = 5, p.pcm_range[1] = 5, p.tb_depth[0] = p.tb_depth[1] = 1; }},
    {"depths_within_bound", [](tolv_enc_params& p) { p.tb_depth[0] = -3, p.tb_depth[1] = 9; }, [](tolv_enc_params& p) { p.tb_depth[0] = 0, p.tb_depth[1] = 4; }},
    {"depth_bound_from_clamped_ranges", [](tolv_enc_params& p) { p.cb_range[1] = 9, p.tb_range[0] = 5, p.tb_range[1] = 2; },
     [](tolv_enc_params& p) { p.cb_range[1] = 6, p.tb_range[0] = 5, p.tb_range[1] = 5, p.tb_depth[0] = p.tb_depth[1] = 1; }},
    {"qg", [](tolv_enc_params& p) { p.qg = -5; }, none},
    {"qg_high", [](tolv_enc_params& p) { p.qg = 7; }, [](tolv_enc_params& p) { p.qg = 6; }},
    {"refs_and_bframes", [](tolv_enc_params& p) { p.ref = 17, p.bframes = -2; }, [](tolv_enc_params& p) { p.ref = 15; }},
    {"refs_sixteen", [](tolv_enc_params& p) { p.ref = 16; }, [](tolv_enc_params& p) { p.ref = 15; }},
    {"refs_fifteen_kept", [](tolv_enc_params& p) { p.ref = 15; }, [](tolv_enc_params& p) { p.ref = 15; }},
    {"refs_negative", [](tolv_enc_params& p) { p.ref = -1, p.bframes = 99; }, [](tolv_enc_params& p) { p.ref = 0, p.bframes = 16, p.la_len = 16; }},
    {"offsets_high", [](tolv_enc_params& p) { p.chroma_qp_offset = 13, p.beta_offset = 7, p.tc_offset = 6; }, [](tolv_enc_params& p) { p.chroma_qp_offset = 12, p.beta_offset = 6, p.tc_offset = 6; }},
    {"offsets_low", [](tolv_enc_params& p) { p.chroma_qp_offset = -13, p.beta_offset = -6, p.tc_offset = -7; }, [](tolv_enc_params& p) { p.chroma_qp_offset = -12, p.beta_offset = -6, p.tc_offset = -6; }},
    {"merge_zero_pml_zero", [](tolv_enc_params& p) { p.nb_merge = 0, p.pml = 0; }, [](tolv_enc_params& p) { p.nb_merge = 1, p.pml = 2; }},
    {"merge_and_pml_unsigned", [](tolv_enc_params& p) { p.nb_merge = 200, p.pml = 255; }, [](tolv_enc_params& p) { p.nb_merge = 5, p.pml = 6; }},
    {"pml_one_and_seven", [](tolv_enc_params& p) { p.pml = 1, p.nb_merge = 3; }, [](tolv_enc_params& p) { p.pml = 2, p.nb_merge = 3; }},
    {"pml_seven", [](tolv_enc_params& p) { p.pml = 7; }, [](tolv_enc_params& p) { p.pml = 6; }},
    {"switches_any_non_zero", [](tolv_enc_params& p) {
         // Any non-zero switch value, negatives and 255 included, must come out as 1, and a zero
         // must stay zero.
         p.wpp = 7, p.deblock = 200, p.sao = 2, p.scaling = -1, p.transquant_bypass = 3, p.sign_hiding = 255;
         p.rdoq = 9, p.transform_skip = 4, p.smooth_intra = -7, p.amp = 9, p.tmv = 0, p.weight = 128;
         p.chroma_me = 5, p.hm_me = 2, p.all_intra = 6, p.nullify_inter_tb = 99;
     }, [](tolv_enc_params& p) {
         p.wpp = 1, p.deblock = 1, p.sao = 1, p.scaling = 1, p.transquant_bypass = 1, p.sign_hiding = 1;
         p.rdoq = 1, p.transform_skip = 1, p.smooth_intra = 1, p.amp = 1, p.tmv = 0, p.weight = 1;
         p.chroma_me = 1, p.hm_me = 1, p.all_intra = 1, p.nullify_inter_tb = 1;
     }},
    {"rdo_negative", [](tolv_enc_params& p) { p.rdo = -1; }, none},
    {"rdo_positive", [](tolv_enc_params& p) { p.rdo = 5; }, [](tolv_enc_params& p) { p.rdo = 1; }},
    {"lookahead_raised_to_bframes", [](tolv_enc_params& p) { p.la_len = 0, p.bframes = 4; }, [](tolv_enc_params& p) { p.la_len = 4, p.bframes = 4; }},
    {"lookahead_capped", [](tolv_enc_params& p) { p.la_len = 5000, p.la_delay = 9; }, [](tolv_enc_params& p) { p.la_len = 1024, p.la_delay = 8; }},
    {"lookahead_negative", [](tolv_enc_params& p) { p.la_len = -3, p.la_delay = -1; }, none},
    {"frame_rate", [](tolv_enc_params& p) { p.fps_num = -30, p.fps_den = 0; }, [](tolv_enc_params& p) { p.fps_num = 0, p.fps_den = 1; }},
    {"frame_rate_negative_den", [](tolv_enc_params& p) { p.fps_num = 0, p.fps_den = -5, p.key_frame_spacing = -1; }, [](tolv_enc_params& p) { p.fps_num = 0, p.key_frame_spacing = 0; }},
    {"qp_high", [](tolv_enc_params& p) { p.qp = 52; }, [](tolv_enc_params& p) { p.qp = 51; }},
    {"qp_negative", [](tolv_enc_params& p) { p.qp = -1; }, [](tolv_enc_params& p) { p.qp = 0; }},
    {"qp_low_byte_kept", [](tolv_enc_params& p) { p.qp = 44; }, [](tolv_enc_params& p) { p.qp = 44; }},
    {"no_square_in_full_sample_stage", [](tolv_enc_params& p) { p.me_pattern[0] = p.me_pattern[1] = p.me_pattern[2] = 3; },
     [](tolv_enc_params& p) { p.me_pattern[0] = 2, p.me_pattern[1] = p.me_pattern[2] = 3; }},
    {"stage_bounds", [](tolv_enc_params& p) {
         // One value below and one above each range, plus values already in range.
         p.me_pattern[0] = -1, p.me_pattern[1] = 4, p.me_pattern[2] = 2;
         p.me_count[0] = -5, p.me_count[1] = 17, p.me_count[2] = 16;
         p.me_metric[0] = -1, p.me_metric[1] = 0, p.me_metric[2] = 5;
     }, [](tolv_enc_params& p) {
         // Pattern -1 becomes 0 and 4 becomes 3; count -5 becomes 0 and 17 becomes 16; metric 5
         // becomes 1.
         p.me_pattern[0] = 0, p.me_pattern[1] = 3, p.me_pattern[2] = 2;
         p.me_count[0] = 0, p.me_count[1] = 16, p.me_count[2] = 16;
         p.me_metric[0] = 0, p.me_metric[1] = 0, p.me_metric[2] = 1;
     }},
    {"unclamped_members_kept", [](tolv_enc_params& p) {
         // Members the clamp does not touch, given odd values that must survive unchanged.
         p.mem_size = 77, p.bs_size = -1, p.build = 1, p.pcm = 7, p.format = 9, p.rc = 5, p.key_frame_type = 7;
         p.bitrate = -1, p.bitrate_range[0] = -9, p.bitrate_range[1] = 1, p.rc_window = -4;
         p.lt_conv_min = -10, p.lt_conv_exp = -2.5f, p.qp_bounds[0] = -5, p.qp_bounds[1] = 99, p.algo = ~uint64_t(0);
     }, [](tolv_enc_params& p) {
         p.mem_size = 77, p.bs_size = -1, p.build = 1, p.pcm = 7, p.format = 9, p.rc = 5, p.key_frame_type = 7;
         p.bitrate = -1, p.bitrate_range[0] = -9, p.bitrate_range[1] = 1, p.rc_window = -4;
         p.lt_conv_min = -10, p.lt_conv_exp = -2.5f, p.qp_bounds[0] = -5, p.qp_bounds[1] = 99, p.algo = ~uint64_t(0);
     }},
};

}  // namespace

TEST(ParamClamp, BlocksToClampedBlocks) {
    for (const clamp_case& c : clamp_cases) {
        SCOPED_TRACE(c.name);
        // Starts from the literal defaults, so each case changes only the members it names.
        tolv_enc_params got = literal_defaults();
        c.in(got);
        // The clamp works in place on the block.
        tolv_clamp_params(&got);
        tolv_enc_params want = clamped_defaults();
        c.want(want);
        expect_params(got, want);
        // A second clamp of an already clamped block must leave it as it is.
        tolv_clamp_params(&got);  // clamping twice changes nothing
        expect_params(got, want);
    }
}

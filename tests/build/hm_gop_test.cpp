// HM GOP file: the reader's messages and derived values (reference marking,
// default active counts, reorder count), and whole groups through the
// lookahead of a real encoder: coding order, kinds, references and key frames.
#include "bitdepth.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "enc.h"
#include "hm_gop.h"
#include "la.h"
#include "test_open_encoder.h"
#include "test_temp_file.h"

namespace TOLV_NS {
namespace {

const char* const random_access_8 =
    "# random access, 8 pictures\n"
    "Frame1: B 8 1 0.45 0 0 0 2 1  -8\n"
    "Frame2: B 4 2 0.40 0 0 0 2 2  -4  4\n"
    "Frame3: B 2 3 0.40 0 0 0 2 3  -2  2  6\n"
    "Frame4: B 1 4 0.60 0 0 0 2 4  -1  1  3  7\n"
    "Frame5: B 3 4 0.60 0 0 0 2 3  -1  1  5\n"
    "Frame6: B 6 3 0.40 0 0 0 2 2  -2  2\n"
    "Frame7: B 5 4 0.60 0 0 0 2 3  -1  1  3\n"
    "Frame8: B 7 4 0.60 0 0 0 2 2  -1  1\n";

// B pictures of one past reference each: only the marking makes them references.
const char* const low_delay_b_4 =
    "Frame1: B 1 3 0.5 0 0 0 1 1 -1\n"
    "Frame2: B 2 2 0.5 0 0 0 1 1 -1\n"
    "Frame3: B 3 3 0.5 0 0 0 1 1 -1\n"
    "Frame4: B 4 1 0.5 0 0 0 1 1 -1\n";

// Coding order 2 4 1 3: with a key picture at 2, picture 1 leads after the trailing 4.
const char* const leading_after_trailing =
    "Frame1: P 2 0 1.0 0 0 0 1 1 -2\n"
    "Frame2: P 4 0 1.0 0 0 0 1 1 -2\n"
    "Frame3: B 1 0 1.0 0 0 0 1 2 -1 1\n"
    "Frame4: B 3 0 1.0 0 0 0 1 2 -1 1\n";

// Coding order 4 2 3 1 conforms as a whole group; a group of three is 2 3 1.
const char* const leading_after_trailing_short =
    "Frame1: P 4 0 1.0 0 0 0 1 1 -4\n"
    "Frame2: P 2 0 1.0 0 0 0 1 1 -2\n"
    "Frame3: P 3 0 1.0 0 0 0 1 1 -1\n"
    "Frame4: B 1 0 1.0 0 0 0 1 2 -1 1\n";

struct load_case {
    const char* name;
    std::string text;
    int ref, la_len;
    const char* message;    // nullptr: the file is accepted
    int nb_entries;
    int default_active;
    int reorder;
    const char* refs;       // is_ref of each entry in file order, '1' or '0'
    int key_spacing = 0, key_type = 0;
};

std::string entries(int n, const char* line_fmt) {
    std::string s;
    char buf[128];
    for (int i = 1; i <= n; i++) {
        snprintf(buf, sizeof buf, line_fmt, i, i);
        s += buf;
    }
    return s;
}

// text followed by blanks up to the given length
std::string padded_to(size_t length, const char* text) {
    std::string s = text;
    s.resize(length, ' ');
    return s;
}

const load_case load_cases[] = {
    // Messages of the text.
    {"number_2", "Frame2: B 1 0 1.0 0 0 0 1 0\n", 1, 0, "Invalid GOP frame number 2.\n", 0, 0, 0, ""},
    {"lower_case_b", "Frame1: b 1 0 1.0 0 0 0 1 0\n", 1, 0, "Invalid frame type b.\n", 0, 0, 0, ""},
    {"two_of_three_refs", "Frame1: P 1 0 1.0 0 0 0 1 3 -1 -2 x\n", 3, 0, "Invalid reference POC.\n", 0, 0, 0, ""},
    {"refs_at_end_of_file", "Frame1: P 1 0 1.0 0 0 0 1 2\n-1\n", 2, 0, "Invalid reference POC.\n", 0, 0, 0, ""},
    // Limits of the entries.
    {"refs_beyond_array", "Frame1: P 1 0 1.0 0 0 0 1 18 -1\n", 15, 0, "Invalid reference count 18.\n", 0, 0, 0, ""},
    {"refs_negative", "Frame1: P 1 0 1.0 0 0 0 1 -1\n", 1, 0, "Invalid reference count -1.\n", 0, 0, 0, ""},
    {"refs_beyond_ref", "Frame1: P 1 0 1.0 0 0 0 1 3 -1 -2 -3\n", 2, 0,
     "Invalid reference count 3 for ref=2.\n", 0, 0, 0, ""},
    {"active_16", "Frame1: P 1 0 1.0 0 0 0 16 1 -1\n", 1, 0, "Invalid active reference count 16.\n", 0, 0, 0, ""},
    {"active_negative", "Frame1: I 1 0 1.0 0 0 0 -1 0\n", 1, 0, "Invalid active reference count -1.\n", 0, 0, 0, ""},
    {"p_without_active", "Frame1: P 1 0 1.0 0 0 0 0 1 -1\n", 1, 0, "Invalid active reference count 0.\n", 0, 0, 0, ""},
    // I entries only: no slice has a list, and no default active count comes from them.
    {"default_active_0", "Frame1: I 1 0 1.0 0 0 0 0 0\nFrame2: I 2 0 1.0 0 0 0 0 0\n", 1, 1,
     "The GOP has no P or B entry.\n", 0, 0, 0, ""},
    {"one_i", "Frame1: I 1 0 1.0 0 0 0 0 0\n", 1, 0, "The GOP has no P or B entry.\n", 0, 0, 0, ""},
    {"poc_0", "Frame1: P 0 0 1.0 0 0 0 1 1 -1\n", 1, 0, "Invalid GOP POC 0.\n", 0, 0, 0, ""},
    {"poc_twice", "Frame1: P 1 0 1.0 0 0 0 1 1 -1\nFrame2: P 1 0 1.0 0 0 0 1 1 -1\n", 1, 1,
     "Invalid GOP POC 1.\n", 0, 0, 0, ""},
    {"poc_beyond_group", "Frame1: P 1 0 1.0 0 0 0 1 1 -1\nFrame2: P 3 0 1.0 0 0 0 1 1 -1\n", 1, 1,
     "Invalid GOP POC 3.\n", 0, 0, 0, ""},
    {"fewer_than_lookahead", "Frame1: P 1 0 1.0 0 0 0 1 1 -1\nFrame2: P 2 0 1.0 0 0 0 1 1 -1\n", 1,
     3, "Invalid GOP size 2 (4 needed).\n", 0, 0, 0, ""},
    // More entries than the group: the marking would wrap by 8 in groups of 4.
    {"more_than_lookahead", random_access_8, 4, 3, "Invalid GOP size 8 (4 needed).\n", 0, 0, 0, ""},
    // Entries after the sixteenth are counted, at the largest group as at smaller ones.
    {"seventeen", entries(16, "Frame%d: P %d 0 1 0 0 0 1 0\n") + "Frame17: b 17 0 1 0 0 0 1 0\n", 1, 15,
     "Invalid GOP size 17 (16 needed).\n", 0, 0, 0, ""},
    {"twenty_for_four", entries(20, "Frame%d: P %d 0 1 0 0 0 1 0\n"), 1, 3, "Invalid GOP size 20 (4 needed).\n",
     0, 0, 0, ""},
    // No entry line at all: "%s" stands for the path of the file.
    {"empty", "", 1, 0, "No GOP entries in %s.\n", 0, 0, 0, ""},
    {"comments_only", "# Frame1: B 1 0 1.0 0 0 0 1 0\n\n  # Frame2: B 2 0 1.0 0 0 0 1 0\n", 1, 1,
     "No GOP entries in %s.\n", 0, 0, 0, ""},
    {"partial_entries_only", "Frame1: B 1 2\nFrame2: P\nFrame3 B 3 0 1.0 0 0 0 1 0\n", 1, 2,
     "No GOP entries in %s.\n", 0, 0, 0, ""},
    {"binary", std::string("\0\x01\xff\x80" "Frame1\r\n\x10\x80\x80\0Frame1: B 1 0 1.0 0 0 0 1 0\n", 44), 1, 0,
     "No GOP entries in %s.\n", 0, 0, 0, ""},
    // Numbers beyond their fields (2^32 + 1 would read as 1), and lambda
    // factors that are not finite and positive.
    {"number_beyond_32_bits", "Frame4294967297: P 1 0 1.0 0 0 0 1 1 -1\n", 1, 0,
     "Invalid GOP frame number 4294967297.\n", 0, 0, 0, ""},
    {"poc_beyond_32_bits", "Frame1: P 4294967297 0 1.0 0 0 0 1 1 -1\n", 1, 0,
     "Invalid GOP POC 4294967297.\n", 0, 0, 0, ""},
    {"poc_99999999999", "Frame1: P 99999999999 0 1.0 0 0 0 1 1 -1\n", 1, 0,
     "Invalid GOP POC 99999999999.\n", 0, 0, 0, ""},
    // A long number is cut in the message, never read as another number.
    {"poc_of_30_digits", "Frame1: P 123456789012345678901234567890 0 1.0 0 0 0 1 1 -1\n", 1, 0,
     "Invalid GOP POC 123456789012345678901234....\n", 0, 0, 0, ""},
    {"qp_offset_beyond_32_bits", "Frame1: P 1 4294967298 1.0 0 0 0 1 1 -1\n", 1, 0,
     "Invalid QP offset 4294967298.\n", 0, 0, 0, ""},
    {"qp_offset_beyond_8_bits", "Frame1: P 1 -200 1.0 0 0 0 1 1 -1\n", 1, 0, "Invalid QP offset -200.\n",
     0, 0, 0, ""},
    {"unused_beyond_32_bits", "Frame1: P 1 0 1.0 0 99999999999 0 1 1 -1\n", 1, 0,
     "Invalid GOP value 99999999999.\n", 0, 0, 0, ""},
    {"active_beyond_32_bits", "Frame1: P 1 0 1.0 0 0 0 4294967298 1 -1\n", 1, 0,
     "Invalid active reference count 4294967298.\n", 0, 0, 0, ""},
    {"refs_beyond_32_bits", "Frame1: P 1 0 1.0 0 0 0 1 4294967297 -1\n", 1, 0,
     "Invalid reference count 4294967297.\n", 0, 0, 0, ""},
    {"factor_inf", "Frame1: P 1 0 inf 0 0 0 1 1 -1\n", 1, 0, "Invalid lambda factor inf.\n", 0, 0, 0, ""},
    {"factor_nan", "Frame1: P 1 0 nan 0 0 0 1 1 -1\n", 1, 0, "Invalid lambda factor nan.\n", 0, 0, 0, ""},
    {"factor_overflow", "Frame1: P 1 0 1e999 0 0 0 1 1 -1\n", 1, 0, "Invalid lambda factor 1e999.\n", 0, 0,
     0, ""},
    {"factor_zero", "Frame1: P 1 0 0.0 0 0 0 1 1 -1\n", 1, 0, "Invalid lambda factor 0.0.\n", 0, 0, 0, ""},
    {"factor_negative", "Frame1: P 1 0 -0.5 0 0 0 1 1 -1\n", 1, 0, "Invalid lambda factor -0.5.\n", 0, 0, 0,
     ""},

    // Accepted files.
    {"random_access_8", random_access_8, 4, 7, nullptr, 8, 2, 3, "11100100"},
    // A delta of -1 at POC 1 reaches the last picture of the group before.
    {"low_delay_b_wraps", low_delay_b_4, 1, 3, nullptr, 4, 1, 0, "1111"},
    // POC 1 with delta -8 in an 8-entry file marks POC 1 itself.
    {"wrap_by_8",
     "Frame1: B 1 0 1 0 0 0 1 1 -8\nFrame2: B 2 0 1 0 0 0 1 0\nFrame3: B 3 0 1 0 0 0 1 0\n"
     "Frame4: B 4 0 1 0 0 0 1 0\nFrame5: B 5 0 1 0 0 0 1 0\nFrame6: B 6 0 1 0 0 0 1 0\n"
     "Frame7: B 7 0 1 0 0 0 1 0\nFrame8: B 8 0 1 0 0 0 1 0\n",
     1, 7, nullptr, 8, 1, 0, "10000000"},
    // Comments, blank and partial lines are skipped; deltas may continue on
    // the next lines, after which the rest of the line is skipped.
    {"skipped_lines_and_wrapped_deltas",
     "# Frame1: B 1 0 1.0 0 0 0 1 0\n\nFrame1: B 1 2\n"
     "Frame1: P 2 0 1.0 0 0 0 3 2\n  -1\n -2 trailing words 7\n"
     "Frame2: B 1 0 1.0 0 0 0 2 1 1 9 9\n",
     2, 1, nullptr, 2, 2, 1, "11"},
    // The most frequent active count, the smallest of equals.
    {"active_tie", "Frame1: P 1 0 1 0 0 0 3 0\nFrame2: P 2 0 1 0 0 0 2 0\n"
                   "Frame3: P 3 0 1 0 0 0 3 0\nFrame4: P 4 0 1 0 0 0 2 0\n",
     1, 3, nullptr, 4, 2, 0, "1111"},
    // I entries take no part in the default: their slices have no lists, and
    // a 0 from them would refuse a usable file.
    {"active_without_i", "Frame1: I 4 0 1 0 0 0 0 0\nFrame2: B 2 0 1 0 0 0 2 2 -2 2\n"
                         "Frame3: B 1 0 1 0 0 0 1 2 -1 1\nFrame4: B 3 0 1 0 0 0 3 2 -1 1\n",
     2, 3, nullptr, 4, 1, 2, "1100"},
    // Sixteen entries, the largest group; lines that are no entry may follow.
    {"sixteen", entries(16, "Frame%d: P %d 0 1 0 0 0 1 0\n") + "Frame17: b\n# Frame17: P 1 0 1 0 0 0 1 0\n", 1, 15,
     nullptr, 16, 1, 0, "1111111111111111"},
    // A line of any length is read whole: "-12" across the 1024th character
    // is -12 (POC 1 - 12 wraps to POC 1), not -1 (which would mark POC 2).
    {"long_line", padded_to(1021, "Frame1: B 1 0 1.0 0 0 0 1 1") + "-12\nFrame2: B 2 0 1.0 0 0 0 1 1 -1\n", 1,
     1, nullptr, 2, 1, 0, "10"},
    // A file of 1 MiB is read; a byte more and it is no GOP file (nor is a
    // device that never ends).
    {"one_mib", padded_to(1 << 20, "Frame1: P 1 0 1.0 0 0 0 1 1 -1\n"), 1, 0, nullptr, 1, 1, 0, "1"},
    {"beyond_one_mib", padded_to((1 << 20) + 1, "Frame1: P 1 0 1.0 0 0 0 1 1 -1\n"), 1, 0,
     "The GOP file %s is larger than 1048576 bytes.\n", 0, 0, 0, ""},
    {"beyond_one_mib_in_references", padded_to((1 << 20) + 1, "Frame1: P 1 0 1.0 0 0 0 1 1"), 1, 0,
     "The GOP file %s is larger than 1048576 bytes.\n", 0, 0, 0, ""},

    // With CRA or IDR key frames the group's first picture in coding order
    // can be a key picture: a leading picture of it after a trailing one is
    // refused, in the whole group or in a group cut short (positions 1 to 3
    // here: 2 3 1).
    {"leading_after_trailing", leading_after_trailing, 2, 3,
     "Invalid GOP order: leading Frame3 (POC 1) after trailing Frame2 (POC 4) of key Frame1 (POC 2).\n", 0, 0,
     0, "", 8, 0},
    {"leading_after_trailing_short_group", leading_after_trailing_short, 2, 3,
     "Invalid GOP order: leading Frame4 (POC 1) after trailing Frame3 (POC 3) of key Frame2 (POC 2) in a group "
     "cut to 3 pictures.\n", 0, 0, 0, "", 1, 1},
    // Without periodic key frames, or with plain I key frames, no picture of a group is a key picture.
    {"leading_after_trailing_no_spacing", leading_after_trailing, 2, 3, nullptr, 4, 1, 2, "1100", 0, 0},
    {"leading_after_trailing_plain_i", leading_after_trailing, 2, 3, nullptr, 4, 1, 2, "1100", 8, 2},
};

TEST(HmGopLoad, MessagesAndDerivedValues) {
    for (const load_case& c : load_cases) {
        SCOPED_TRACE(c.name);
        auto md = std::make_unique<tolv_main_data>();
        md->ref = int8_t(c.ref);
        md->la.la_len = int16_t(c.la_len);
        md->la.key_spacing = c.key_spacing;
        md->la.key_type = c.key_type;
        md->vps_id = 11, md->sps_id = 2;
        md->nb_default_refs[0] = md->nb_default_refs[1] = -1;
        md->nb_reorder = -1;
        const std::string path = write_file(c.name, c.text);
        char msg[256] = "";
        const int r = hm_gop_load(md.get(), path.c_str(), msg, sizeof msg);
        EXPECT_EQ(md->hm_gop_mode, 1);
        EXPECT_EQ(md->vps_id, 0);
        EXPECT_EQ(md->sps_id, 0);
        if (c.message) {
            std::string want = c.message;
            const size_t at = want.find("%s");
            if (at != std::string::npos) want.replace(at, 2, path);
            EXPECT_EQ(r, 1);
            EXPECT_EQ(std::string(msg), want);
            EXPECT_EQ(md->nb_hm_gop, 0);
            continue;
        }
        ASSERT_EQ(r, 0) << msg;
        EXPECT_EQ(md->nb_hm_gop, c.nb_entries);
        EXPECT_EQ(md->nb_default_refs[0], c.default_active);
        EXPECT_EQ(md->nb_default_refs[1], c.default_active);
        EXPECT_EQ(md->nb_reorder, c.reorder);
        std::string refs;
        for (int i = 0; i < md->nb_hm_gop; i++) refs += md->hm_gop[i].is_ref ? '1' : '0';
        EXPECT_EQ(refs, c.refs);
    }
}

TEST(HmGopLoad, EntryValuesAndMissingFile) {
    auto md = std::make_unique<tolv_main_data>();
    md->ref = 2;
    md->la.la_len = 1;
    const std::string path = write_file("values",
                                        "Frame1: P 2 -3 0.25 7 8 9 2 2 -2 -1\n"
                                        "Frame2: B 1 4 1.5 0 0 0 1 2 -1 1\n");
    char msg[256] = "";
    ASSERT_EQ(hm_gop_load(md.get(), path.c_str(), msg, sizeof msg), 0) << msg;
    const tolv_hm_gop_entry& a = md->hm_gop[0];
    EXPECT_EQ(a.kind, 1);
    EXPECT_EQ(a.poc, 2);
    EXPECT_EQ(a.qp_offset, -3);
    EXPECT_EQ(a.qp_factor, 0.25);
    EXPECT_EQ(a.nb_active, 2);
    EXPECT_EQ(a.nb_refs, 2);
    EXPECT_EQ(a.ref_deltas[0], -2);
    EXPECT_EQ(a.ref_deltas[1], -1);
    EXPECT_EQ(md->hm_gop[1].kind, 2);
    EXPECT_EQ(md->hm_gop[1].ref_deltas[1], 1);

    // A path that opens but cannot be read is told with the reason, not as a file without entries.
    const std::string dir = ::testing::TempDir();
    EXPECT_EQ(hm_gop_load(md.get(), dir.c_str(), msg, sizeof msg), 1);
    EXPECT_EQ(std::string(msg), "Failed to read " + dir + ": Is a directory.\n");

    const std::string missing = temp_path("no_such_file");
    remove(missing.c_str());
    EXPECT_EQ(hm_gop_load(md.get(), missing.c_str(), msg, sizeof msg), 1);
    EXPECT_EQ(std::string(msg), "Failed to open " + missing + ": No such file or directory.\n");
    EXPECT_EQ(md->nb_hm_gop, 0);
}

// ---- Whole groups through the lookahead ----

struct gop_encoder {
    tolv_enc_params p{};
    void* mem = nullptr;
    tolv_main_data* md = nullptr;
    std::vector<uint8_t> plane[3];
    struct coded_pic {
        int64_t order;
        uint32_t flags;
        int kind;
    };
    std::vector<coded_pic> coded;  // what run() handed out, in coding order

    ~gop_encoder() {
        if (md) enc_free(md);
        free(mem);
        tolv_free_params(&p);
    }
    bool open(const std::string& params) {
        if (!test_open_encoder(&p, params.c_str(), 64, 64, &mem, &md)) return false;
        for (int c = 0; c < 3; c++) plane[c].assign(size_t(c ? 32 * 32 : 64 * 64) * sizeof(pixel), 0);
        return true;
    }
    // Coding order of n pictures: order, kind (upper case: reference), +cra/+idr/+key.
    // forced lists pictures the requests force: "5i" an IDR frame, "6k" a key frame.
    std::string run(int n, const char* forced = "") {
        std::set<int> force_idr, force_key;
        std::istringstream in(forced);
        for (std::string tok; in >> tok;) (tok.back() == 'i' ? force_idr : force_key).insert(std::stoi(tok));
        std::ostringstream s;
        auto out = [&](tolv_frame* f) {
            if (!f) return;
            coded.push_back({f->order, f->flags, f->kind});
            s << (s.tellp() ? " " : "") << f->order << ((f->flags & FRAME_REF) ? "IPB" : "ipb")[f->kind];
            if (f->flags & FRAME_IDR) s << "+idr";
            else if (f->flags & FRAME_CRA) s << "+cra";
            else if (f->flags & FRAME_KEY) s << "+key";
            if (f->kind != 0 && !f->hm_entry) s << "!";  // a P or B frame without its entry
            f->state = FSTATE_CODED;
            enc_pool_release_frame(md, f);
        };
        for (int i = 0; i < n; i++) {
            tolv_src_frame src{};
            src.duration = 1;
            for (int c = 0; c < 3; c++) {
                src.planes[c] = plane[c].data();
                src.strides[c] = (c ? 32 : 64) * int(sizeof(pixel));
            }
            tolv_enc_req req{};
            req.src = &src;
            req.force_key = uint8_t(force_key.count(i));
            req.force_idr = uint8_t(force_idr.count(i));
            out(la_enqueue(md, la_take_source_frame(md, &req)));
            EXPECT_GE(md->la.key_countdown, 0);
        }
        while (md->nb_la_frames > 0) {
            out(la_enqueue(md, nullptr));
            EXPECT_GE(md->la.key_countdown, 0);
        }
        return s.str();
    }
};

struct group_case {
    const char* name;
    const char* gop;
    const char* params;
    int nb_frames;
    const char* expected;
    const char* forced = "";
};

const group_case group_cases[] = {
    {"random_access_8", random_access_8, "bframes=7 ref=4", 20,
     "0I+idr 8B 4B 2B 1b 3b 6B 5b 7b 16B 12B 10B 9b 11b 14B 13b 15b 18B 17b 19b"},
    // The key frame falls inside the second group: its first picture becomes a CRA picture.
    {"key_spacing_12", random_access_8, "bframes=7 ref=4 key-frame-spacing=12", 26,
     "0I+idr 8B 4B 2B 1b 3b 6B 5b 7b 16I+cra 12B 10B 9b 11b 14B 13b 15b 24B 20B 18B 17b 19b 22B "
     "21b 23b 25b"},
    {"key_spacing_0", random_access_8, "bframes=7 ref=4 key-frame-spacing=0", 9,
     "0I+idr 8B 4B 2B 1b 3b 6B 5b 7b"},
    {"low_delay_b", low_delay_b_4, "bframes=3 ref=1", 9, "0I+idr 1B 2B 3B 4B 5B 6B 7B 8B"},
    // A forced key frame ends the group before it, is coded alone, and the
    // groups start again after it, as after the first picture.
    {"forced_idr_mid_group", random_access_8, "bframes=7 ref=4", 20,
     "0I+idr 4B 2B 1b 3b 5b 6I+idr 14B 10B 8B 7b 9b 12B 11b 13b 18B 16B 15b 17b 19b", "6i"},
    {"forced_key_first_and_last", random_access_8, "bframes=7 ref=4", 20,
     "0I+idr 1I+cra 5B 3B 2b 4b 7B 6b 8b 9I+cra 17B 13B 11B 10b 12b 15B 14b 16b 19B 18b", "1k 9k"},
    {"forced_keys_in_a_row", random_access_8, "bframes=7 ref=4 key-frame-type=1", 10,
     "0I+idr 2B 1b 3I+idr 4I+idr 5I+idr 9B 7B 6b 8b", "3k 4i 5k"},
    {"forced_plain_i", random_access_8, "bframes=7 ref=4 key-frame-type=2", 12,
     "0I+idr 4B 2B 1b 3b 5I+key 9B 7B 6b 8b 11B 10b", "5k"},
    // A forced key frame restarts the countdown of the periodic ones.
    {"forced_key_and_spacing", random_access_8, "bframes=7 ref=4 key-frame-spacing=12", 26,
     "0I+idr 8B 4B 2B 1b 3b 6B 5b 7b 10B 9b 11b 12I+cra 20B 16B 14B 13b 15b 18B 17b 19b 24I+cra 22B "
     "21b 23b 25b", "12k"},
};

// Sixteen pictures per group, coding order 16 8 4 2 1 3 6 5 7 12 10 9 11 14 13 15,
// with fewer references per picture than tests/e2e/gop/random_access_16.txt.
const char* const random_access_16_few_refs =
    "Frame1: B 16 1 0.45 0 0 0 2 1 -16\n"
    "Frame2: B 8 2 0.40 0 0 0 2 2 -8 8\n"
    "Frame3: B 4 3 0.40 0 0 0 2 3 -4 4 12\n"
    "Frame4: B 2 4 0.40 0 0 0 2 4 -2 2 6 14\n"
    "Frame5: B 1 5 0.60 0 0 0 2 4 -1 1 3 7\n"
    "Frame6: B 3 5 0.60 0 0 0 2 4 -1 1 5 13\n"
    "Frame7: B 6 4 0.40 0 0 0 2 3 -2 2 10\n"
    "Frame8: B 5 5 0.60 0 0 0 2 4 -1 1 3 11\n"
    "Frame9: B 7 5 0.60 0 0 0 2 3 -1 1 9\n"
    "Frame10: B 12 3 0.40 0 0 0 2 2 -4 4\n"
    "Frame11: B 10 4 0.40 0 0 0 2 3 -2 2 6\n"
    "Frame12: B 9 5 0.60 0 0 0 2 4 -1 1 3 7\n"
    "Frame13: B 11 5 0.60 0 0 0 2 3 -1 1 5\n"
    "Frame14: B 14 4 0.40 0 0 0 2 2 -2 2\n"
    "Frame15: B 13 5 0.60 0 0 0 2 3 -1 1 3\n"
    "Frame16: B 15 5 0.60 0 0 0 2 2 -1 1\n";

// The order rules of random-access points in a coded sequence: every
// picture coded before a CRA or IDR picture is shown before it, and its
// leading pictures (coded after it, shown before it) all come before its
// trailing ones. Returns what breaks them, or an empty string.
std::string irap_order_fault(const std::vector<gop_encoder::coded_pic>& coded) {
    std::ostringstream s;
    for (size_t j = 0; j < coded.size(); j++) {
        const int64_t key = coded[j].order;
        if (!(coded[j].flags & (FRAME_CRA | FRAME_IDR))) continue;
        for (size_t i = 0; i < j; i++)
            if (coded[i].order > key) s << coded[i].order << " coded before key " << key << "; ";
        bool trailing = false;
        for (size_t i = j + 1; i < coded.size() && !(coded[i].flags & (FRAME_CRA | FRAME_IDR)); i++) {
            if (coded[i].order > key) trailing = true;
            else if (trailing) s << "leading " << coded[i].order << " after trailing of key " << key << "; ";
        }
    }
    return s.str();
}

// A forced key frame is a random-access point at exactly the picture asked
// for, with no picture shown out of order, wherever it falls in a group of 8
// or 16, with every key type and with periodic key frames inside groups too.
TEST(HmGopApply, ForcedKeyFramesAtEveryPositionPlayInOrder) {
    const struct {
        const char* gop;
        int n;
        const char* params;
    } files[] = {{random_access_8, 8, "bframes=7 ref=4"}, {random_access_16_few_refs, 16, "bframes=15 ref=4"}};
    for (const auto& file : files) {
        const std::string path = write_file(file.n == 8 ? "forced_8" : "forced_16", file.gop);
        for (int type = 0; type < 3; type++)
            for (int spacing : {0, 5, 12})
                for (char kind : {'k', 'i'})
                    for (int at = 1; at <= file.n + 1; at++) {
                        // A second forced key at the next position of the group after the first.
                        const int second = 2 * at + 1;
                        SCOPED_TRACE(testing::Message() << file.n << "-entry group, key-frame-type " << type
                                                        << ", spacing " << spacing << ", forced " << kind
                                                        << " at " << at << " and " << second);
                        gop_encoder e;
                        ASSERT_TRUE(e.open(std::string(file.params) + " key-frame-type=" + std::to_string(type) +
                                           " key-frame-spacing=" + std::to_string(spacing) + " hm-gop=" + path));
                        const std::string forced = std::to_string(at) + kind + " " + std::to_string(second) + kind;
                        const int nb = 3 * file.n + 4;
                        EXPECT_EQ(e.run(nb, forced.c_str()).find('!'), std::string::npos);
                        ASSERT_EQ(int(e.coded.size()), nb);
                        EXPECT_EQ(irap_order_fault(e.coded), "");
                        const uint32_t want = kind == 'i' || type == 1 ? uint32_t(FRAME_IDR) : type == 0 ? uint32_t(FRAME_CRA) : 0u;
                        for (size_t j = 0; j < e.coded.size(); j++) {
                            const int64_t o = e.coded[j].order;
                            if (o != at && o != second) continue;
                            EXPECT_EQ(e.coded[j].kind, 0) << o;
                            EXPECT_EQ(e.coded[j].flags & (FRAME_KEY | FRAME_CRA | FRAME_IDR), FRAME_KEY | want) << o;
                            // Coded after every picture before it, before every picture after it.
                            for (size_t i = 0; i < e.coded.size(); i++)
                                EXPECT_EQ(e.coded[i].order < o, i < j) << e.coded[i].order << " and key " << o;
                        }
                    }
    }
}

TEST(HmGopApply, CodingOrderKindsAndKeyFrames) {
    for (const group_case& c : group_cases) {
        SCOPED_TRACE(c.name);
        const std::string path = write_file(c.name, c.gop);
        gop_encoder e;
        ASSERT_TRUE(e.open(std::string(c.params) + " hm-gop=" + path));
        EXPECT_EQ(e.run(c.nb_frames, c.forced), c.expected);
    }
}

}  // namespace
}  // namespace TOLV_NS

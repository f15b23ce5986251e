// HM GOP file: the reader's messages and derived values (reference marking,
// default active counts, reorder count), and whole groups through the
// lookahead of a real encoder: coding order, kinds, references and key frames.
#include "bitdepth.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "enc.h"
#include "hm_gop.h"
#include "la.h"
#include "test_open_encoder.h"

namespace TOLV_NS {
namespace {

// Files carry the process id: both builds' tests run at the same time and
// must not rewrite each other's files.
std::string temp_path(const char* name) {
    return ::testing::TempDir() + "hm_gop_" + std::to_string(getpid()) + "_" + name + ".txt";
}

std::string write_file(const char* name, const std::string& text) {
    const std::string path = temp_path(name);
    FILE* f = fopen(path.c_str(), "wb");
    EXPECT_NE(f, nullptr) << path;
    if (f) {
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
    }
    return path;
}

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

struct load_case {
    const char* name;
    std::string text;
    int ref, la_len;
    const char* message;    // nullptr: the file is accepted
    int nb_entries;
    int default_active;
    int reorder;
    const char* refs;       // is_ref of each entry in file order, '1' or '0'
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
    {"default_active_0", "Frame1: I 1 0 1.0 0 0 0 0 0\nFrame2: I 2 0 1.0 0 0 0 0 0\n", 1, 1,
     "Invalid active reference count 0.\n", 0, 0, 0, ""},
    {"poc_0", "Frame1: P 0 0 1.0 0 0 0 1 1 -1\n", 1, 0, "Invalid GOP POC 0.\n", 0, 0, 0, ""},
    {"poc_twice", "Frame1: P 1 0 1.0 0 0 0 1 1 -1\nFrame2: P 1 0 1.0 0 0 0 1 1 -1\n", 1, 1,
     "Invalid GOP POC 1.\n", 0, 0, 0, ""},
    {"poc_beyond_group", "Frame1: P 1 0 1.0 0 0 0 1 1 -1\nFrame2: P 3 0 1.0 0 0 0 1 1 -1\n", 1, 1,
     "Invalid GOP POC 3.\n", 0, 0, 0, ""},
    {"fewer_than_lookahead", "Frame1: P 1 0 1.0 0 0 0 1 1 -1\nFrame2: P 2 0 1.0 0 0 0 1 1 -1\n", 1,
     3, "Invalid GOP size 2 (4 needed).\n", 0, 0, 0, ""},
    // More entries than the group: the marking would wrap by 8 in groups of 4.
    {"more_than_lookahead", random_access_8, 4, 3, "Invalid GOP size 8 (4 needed).\n", 0, 0, 0, ""},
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
    // Sixteen entries at most: the seventeenth line is not read.
    {"sixteen", entries(16, "Frame%d: P %d 0 1 0 0 0 1 0\n") + "Frame17: b 17 0 1 0 0 0 1 0\n", 1, 15,
     nullptr, 16, 1, 0, "1111111111111111"},
    // A line of any length is read whole: "-12" across the 1024th character
    // is -12 (POC 1 - 12 wraps to POC 1), not -1 (which would mark POC 2).
    {"long_line", padded_to(1021, "Frame1: B 1 0 1.0 0 0 0 1 1") + "-12\nFrame2: B 2 0 1.0 0 0 0 1 1 -1\n", 1,
     1, nullptr, 2, 1, 0, "10"},
    // No entry line: HM GOP mode without entries.
    {"empty", "", 1, 0, nullptr, 0, -1, -1, ""},
};

TEST(HmGopLoad, MessagesAndDerivedValues) {
    for (const load_case& c : load_cases) {
        SCOPED_TRACE(c.name);
        auto md = std::make_unique<tolv_main_data>();
        md->ref = int8_t(c.ref);
        md->la.la_len = int16_t(c.la_len);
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
            EXPECT_EQ(r, 1);
            EXPECT_STREQ(msg, c.message);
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
    // Coding order of n pictures: order, kind (upper case: reference), +cra/+idr.
    std::string run(int n) {
        std::ostringstream s;
        auto out = [&](tolv_frame* f) {
            if (!f) return;
            s << (s.tellp() ? " " : "") << f->order << ((f->flags & FRAME_REF) ? "IPB" : "ipb")[f->kind];
            if (f->flags & FRAME_IDR) s << "+idr";
            else if (f->flags & FRAME_CRA) s << "+cra";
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
};

TEST(HmGopApply, CodingOrderKindsAndKeyFrames) {
    for (const group_case& c : group_cases) {
        SCOPED_TRACE(c.name);
        const std::string path = write_file(c.name, c.gop);
        gop_encoder e;
        ASSERT_TRUE(e.open(std::string(c.params) + " hm-gop=" + path));
        EXPECT_EQ(e.run(c.nb_frames), c.expected);
    }
}

}  // namespace
}  // namespace TOLV_NS

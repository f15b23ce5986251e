// The level and tier that the parameter sets announce, row by row against a
// separate transcription of the H.265 level limits (Tables A.8 and A.9, and
// the DPB size of A.4.2), rows at the edges of each limit, and a few whole
// streams read by the reference decoder, which refuses a stream whose limits
// break its level.
#include "build/bs_stream_fixture.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

#include "builds.h"
#include "test_open_encoder.h"

namespace TOLV_NS {
namespace {

using namespace bs_test;

// ---- The level limits, as the standard tabulates them ----

struct level_row {
    const char* name;
    long long max_luma_ps;      // MaxLumaPs, samples
    long long max_luma_sr;      // MaxLumaSr, samples per second
    long long max_br_main, max_br_high;    // MaxBR, kbit/s (0: no High tier)
    long long max_cpb_main, max_cpb_high;  // MaxCPB, kbit
};
const level_row levels[] = {
    {"1", 36864, 552960, 128, 0, 350, 0},
    {"2", 122880, 3686400, 1500, 0, 1500, 0},
    {"2.1", 245760, 7372800, 3000, 0, 3000, 0},
    {"3", 552960, 16588800, 6000, 0, 6000, 0},
    {"3.1", 983040, 33177600, 10000, 0, 10000, 0},
    {"4", 2228224, 66846720, 12000, 30000, 12000, 30000},
    {"4.1", 2228224, 133693440, 20000, 50000, 20000, 50000},
    {"5", 8912896, 267386880, 25000, 100000, 25000, 100000},
    {"5.1", 8912896, 534773760, 40000, 160000, 40000, 160000},
    {"5.2", 8912896, 1069547520, 60000, 240000, 60000, 240000},
    {"6", 35651584, 1069547520, 60000, 240000, 60000, 240000},
    {"6.1", 35651584, 2139095040, 120000, 480000, 120000, 480000},
    {"6.2", 35651584, 4278190080, 240000, 800000, 240000, 800000},
};
constexpr int nb_levels = int(sizeof levels / sizeof levels[0]);

// general_level_idc of a level name: 30 times the level.
int level_idc(const char* name) {
    return int(std::lround(std::atof(name) * 30));
}

// MaxDpbSize, with maxDpbPicBuf 6
int max_dpb(long long max_luma_ps, long long ps) {
    const int buf = 6;
    if (4 * ps <= max_luma_ps) return std::min(4 * buf, 16);
    if (2 * ps <= max_luma_ps) return std::min(2 * buf, 16);
    if (4 * ps <= 3 * max_luma_ps) return std::min(4 * buf / 3, 16);
    return buf;
}

struct announced {
    int w, h, dpb, ctb;         // from the SPS
    int fps_num, fps_den;       // of the configuration; 0 no rate
    long long kbps;             // the "rc=abr" target; 0 no bound
};

// Limits of a level apart from the CTB size and the bit rate.
bool fits(const level_row& l, const announced& a) {
    const long long ps = (long long)a.w * a.h;
    const double side = std::sqrt(8.0 * double(l.max_luma_ps));
    if (ps > l.max_luma_ps || a.w > side || a.h > side) return false;
    if (a.dpb > max_dpb(l.max_luma_ps, ps)) return false;
    if (a.fps_num <= 0 || a.fps_den <= 0) return true;
    return (unsigned long long)ps * unsigned(a.fps_num) <= (unsigned long long)l.max_luma_sr * unsigned(a.fps_den);
}

struct expected_level {
    int idc;
    int conformance;            // tolv_level_conformance
    int tier;                   // general_tier_flag
};

// Whether a bit rate fits a tier: MaxBR, and MaxCPB for a buffer of one
// second at that rate.
bool rate_fits(long long kbps, long long max_br, long long max_cpb) {
    return max_br > 0 && kbps <= max_br && kbps <= max_cpb;
}

// The lowest level that fits, in its Main tier where the bit rate allows;
// 16x16 CTBs are allowed below level 5 only. Without a bit rate the High
// tier is announced from level 4 up.
expected_level expect_level(const announced& a) {
    for (const level_row& l : levels) {
        if (!fits(l, a)) continue;
        int tier = l.max_br_high > 0;
        if (a.kbps > 0) {
            if (rate_fits(a.kbps, l.max_br_main, l.max_cpb_main)) tier = 0;
            else if (rate_fits(a.kbps, l.max_br_high, l.max_cpb_high)) tier = 1;
            else continue;
        }
        const int idc = level_idc(l.name);
        const bool ctb_ok = a.ctb >= 32 || idc < level_idc("5");
        return {idc, ctb_ok ? TOLV_LEVEL_MET : TOLV_LEVEL_CTB_TOO_SMALL, tier};
    }
    const level_row& top = levels[sizeof levels / sizeof levels[0] - 1];
    const bool rate_beyond = a.kbps > 0 && !rate_fits(a.kbps, top.max_br_high, top.max_cpb_high);
    return {level_idc("6.2"),
            !rate_beyond     ? TOLV_LEVEL_BEYOND_LARGEST
            : fits(top, a)   ? TOLV_LEVEL_BIT_RATE_BEYOND_LARGEST
                             : TOLV_LEVEL_BOTH_BEYOND_LARGEST,
            1};
}

// The announced level, tier and conformance of one configuration against the
// transcription. Returns the expected level.
expected_level check_config(bench& b) {
    fields vps, sps, pps;
    param_set_fields(b, &vps, &sps, &pps);
    announced a;
    a.w = int(sps["pic_width_in_luma_samples"]), a.h = int(sps["pic_height_in_luma_samples"]);
    a.dpb = int(sps["sps_max_dec_pic_buffering_minus1"]) + 1;
    a.ctb = 1 << (sps["log2_min_luma_coding_block_size_minus3"] + 3 + sps["log2_diff_max_min_luma_coding_block_size"]);
    a.fps_num = b.md->fps_num, a.fps_den = b.md->fps_den;
    a.kbps = b.md->rc.method == RC_ABR && b.md->rc.bps > 0 ? b.md->rc.bps / 1000 : 0;
    const expected_level e = expect_level(a);
    EXPECT_EQ(sps["general_level_idc"], e.idc);
    EXPECT_EQ(vps["general_level_idc"], e.idc);
    EXPECT_EQ(sps["general_tier_flag"], e.tier);
    EXPECT_EQ(vps["general_tier_flag"], sps["general_tier_flag"]);
    int lvl = -1;
    EXPECT_EQ(enc_stream_conformance(b.md.get(), &lvl), e.conformance);
    EXPECT_EQ(lvl, e.idc);
    return e;
}

struct size_row {
    int w, h;
};

TEST(Level, TableOfConfigurations) {
    const size_row sizes[] = {
        {8, 8},       {64, 64},     {176, 144},   {536, 16},    {544, 16},    {16, 544},    {352, 288},
        {480, 270},   {640, 360},   {720, 576},   {1280, 720},  {1920, 1080}, {2048, 1080}, {2560, 1600},
        {3840, 2160}, {4096, 2160}, {8448, 64},   {7680, 4320}, {8192, 4320},
    };
    const int fps[][2] = {{0, 1}, {15, 1}, {30000, 1001}, {30, 1}, {60, 1}, {120, 1}, {300, 1}, {40000, 1}};
    std::set<std::pair<int, int>> seen;   // (level, conformance)
    int rows = 0;
    for (const size_row& s : sizes)
        for (int log2_ctb = 4; log2_ctb <= 6; log2_ctb++) {
            stream_cfg c;
            c.width = s.w, c.height = s.h, c.log2_ctb = log2_ctb;
            bench b(c);
            for (const auto& f : fps) {
                b.md->fps_num = f[0], b.md->fps_den = f[1];
                // Reference counts 0 to 15 with and without B pictures, and
                // GOP files with their reorder delays.
                for (int gop = 0; gop <= 1; gop++)
                    for (int ref = 0; ref <= 15; ref++)
                        for (int bf = 0; bf <= 3; bf += 3) {
                            b.md->hm_gop_mode = uint8_t(gop);
                            b.md->ref = int8_t(ref), b.md->bframes = int8_t(bf);
                            b.md->nb_reorder = int8_t(gop ? bf : bf != 0);
                            SCOPED_TRACE(::testing::Message() << s.w << "x" << s.h << " ctb " << (1 << log2_ctb)
                                                              << " fps " << f[0] << "/" << f[1] << " ref " << ref
                                                              << " bframes " << bf << " gop " << gop);
                            const expected_level e = check_config(b);
                            seen.insert({e.idc, e.conformance});
                            rows++;
                            if (HasFailure()) return;
                        }
            }
        }
    // The table reaches every level, and both ways of missing one.
    for (const level_row& l : levels) EXPECT_EQ(seen.count({level_idc(l.name), TOLV_LEVEL_MET}), 1u) << l.name;
    EXPECT_EQ(seen.count({level_idc("5"), TOLV_LEVEL_CTB_TOO_SMALL}), 1u);
    EXPECT_EQ(seen.count({level_idc("6.2"), TOLV_LEVEL_BEYOND_LARGEST}), 1u);
    EXPECT_GT(rows, 10000);
}

// Configurations whose level is known by heart.
TEST(Level, KnownConfigurations) {
    struct known {
        int w, h, log2_ctb, fps, ref;
        int idc, tier, conformance;
    };
    const known rows[] = {
        {352, 288, 4, 30, 1, 60, 0, TOLV_LEVEL_MET},                  // 2
        {1920, 1080, 4, 30, 1, 120, 1, TOLV_LEVEL_MET},               // 4
        {1920, 1080, 4, 60, 1, 123, 1, TOLV_LEVEL_MET},               // 4.1
        {1920, 1080, 4, 30, 6, 150, 1, TOLV_LEVEL_CTB_TOO_SMALL},     // DPB of 7: level 5
        {3840, 2160, 6, 30, 1, 150, 1, TOLV_LEVEL_MET},               // 5
        {3840, 2160, 4, 30, 1, 150, 1, TOLV_LEVEL_CTB_TOO_SMALL},
        {8192, 4320, 5, 300, 1, 186, 1, TOLV_LEVEL_BEYOND_LARGEST},
    };
    for (const known& k : rows) {
        SCOPED_TRACE(::testing::Message() << k.w << "x" << k.h << " fps " << k.fps << " ref " << k.ref);
        stream_cfg c;
        c.width = k.w, c.height = k.h, c.log2_ctb = k.log2_ctb, c.fps_num = k.fps, c.ref = k.ref;
        bench b(c);
        fields vps, sps, pps;
        param_set_fields(b, &vps, &sps, &pps);
        EXPECT_EQ(sps["general_level_idc"], k.idc);
        EXPECT_EQ(sps["general_tier_flag"], k.tier);
        EXPECT_EQ(enc_stream_conformance(b.md.get(), nullptr), k.conformance);
    }
}

// Pictures at a quarter, a half, three quarters and all of each MaxLumaPs with
// the largest DPB that MaxDpbSize allows there, one row of samples or one
// picture more than that, and widths and heights next to sqrt(8 x MaxLumaPs).
// Each row names the level it needs ("beyond": none).
TEST(Level, SizesAtTheLimits) {
    struct edge {
        int w, h, dpb;
        const char* level;
    };
    const edge rows[] = {
        // level 1: MaxLumaPs 36864
        {96, 96, 16, "1"}, {96, 104, 16, "2"}, {192, 96, 12, "1"}, {192, 104, 12, "2"}, {192, 96, 13, "2"},
        {192, 144, 8, "1"}, {192, 144, 9, "2"}, {192, 192, 6, "1"}, {192, 200, 6, "2"}, {192, 192, 7, "2"},
        // level 2: 122880
        {256, 120, 16, "2"}, {256, 128, 16, "2.1"}, {256, 240, 12, "2"}, {256, 240, 13, "2.1"},
        {384, 240, 8, "2"}, {384, 240, 9, "2.1"}, {512, 240, 6, "2"}, {512, 248, 6, "2.1"},
        // level 2.1: 245760
        {256, 240, 16, "2.1"}, {256, 248, 16, "3"}, {512, 240, 12, "2.1"}, {512, 248, 12, "3"},
        {768, 240, 8, "2.1"}, {768, 240, 9, "3"}, {512, 480, 6, "2.1"}, {512, 488, 6, "3"},
        // level 3: 552960
        {480, 288, 16, "3"}, {480, 296, 16, "3.1"}, {960, 288, 12, "3"}, {960, 288, 13, "4"},
        {720, 576, 8, "3"}, {720, 576, 9, "3.1"}, {960, 576, 6, "3"}, {960, 584, 6, "3.1"},
        // level 3.1: 983040
        {640, 384, 16, "3.1"}, {640, 392, 16, "4"}, {1280, 384, 12, "3.1"}, {1280, 384, 13, "4"},
        {1280, 576, 8, "3.1"}, {1280, 584, 8, "4"}, {1280, 768, 6, "3.1"}, {1280, 776, 6, "4"},
        // level 4: 2228224
        {1024, 544, 16, "4"}, {1024, 552, 16, "5"}, {2048, 544, 12, "4"}, {2048, 544, 13, "5"},
        {1536, 1088, 8, "4"}, {1536, 1088, 9, "5"}, {2048, 1088, 6, "4"}, {2048, 1096, 6, "5"},
        // level 5: 8912896
        {2048, 1088, 16, "5"}, {2048, 1096, 16, "6"}, {4096, 1088, 12, "5"}, {4096, 1088, 13, "6"},
        {3072, 2176, 8, "5"}, {3072, 2176, 9, "6"}, {4096, 2176, 6, "5"}, {4096, 2184, 6, "6"},
        // level 6: 35651584
        {4096, 2176, 16, "6"}, {4096, 2184, 16, "beyond"}, {8192, 2176, 12, "6"}, {8192, 2176, 13, "beyond"},
        {6144, 4352, 8, "6"}, {6144, 4352, 9, "beyond"}, {8192, 4352, 6, "6"}, {8192, 4360, 6, "beyond"},
        // sqrt(8 x MaxLumaPs): 543.1, 991.5, 1402.2, 2103.3, 2804.3, 4222.0, 8444.1, 16888.2
        {536, 8, 6, "1"},    {544, 8, 6, "2"},    {8, 536, 6, "1"},    {8, 544, 6, "2"},
        {984, 8, 6, "2"},    {992, 8, 6, "2.1"},  {8, 984, 6, "2"},    {8, 992, 6, "2.1"},
        {1400, 8, 6, "2.1"}, {1408, 8, 6, "3"},   {8, 1400, 6, "2.1"}, {8, 1408, 6, "3"},
        {2096, 8, 6, "3"},   {2104, 8, 6, "3.1"}, {8, 2096, 6, "3"},   {8, 2104, 6, "3.1"},
        {2800, 8, 6, "3.1"}, {2808, 8, 6, "4"},   {8, 2800, 6, "3.1"}, {8, 2808, 6, "4"},
        {4216, 8, 6, "4"},   {4224, 8, 6, "5"},   {8, 4216, 6, "4"},   {8, 4224, 6, "5"},
        {8440, 8, 6, "5"},   {8448, 8, 6, "6"},   {8, 8440, 6, "5"},   {8, 8448, 6, "6"},
        {16888, 8, 6, "6"},  {16896, 8, 6, "beyond"}, {8, 16888, 6, "6"}, {8, 16896, 6, "beyond"},
    };
    for (const edge& r : rows) {
        SCOPED_TRACE(::testing::Message() << r.w << "x" << r.h << " dpb " << r.dpb);
        stream_cfg c;
        c.width = r.w, c.height = r.h, c.log2_ctb = 5, c.ref = r.dpb - 1, c.fps_num = 0;
        bench b(c);
        const bool beyond = std::string(r.level) == "beyond";
        const expected_level e = check_config(b);
        EXPECT_EQ(e.idc, level_idc(beyond ? "6.2" : r.level));
        EXPECT_EQ(e.conformance, beyond ? TOLV_LEVEL_BEYOND_LARGEST : TOLV_LEVEL_MET);
        if (HasFailure()) return;
    }
}

// With "rc=abr" the target bit rate must fit MaxBR (and a CPB of one second at
// that rate MaxCPB) of the tier: it raises the level, in the Main tier where
// that holds the rate and the High tier where only it does; beyond 800000
// kbit/s (level 6.2 High tier) no level holds it. A constant QP bounds no rate.
TEST(Level, AverageBitRate) {
    struct rate_row {
        int w, h, log2_ctb, fps;
        int method;             // RC_CQP or RC_ABR
        long long kbps;
        const char* level;
        int tier, conformance;
    };
    const rate_row rows[] = {
        // 176x144 at 15 pictures a second is level 1 by its size and rate
        {176, 144, 5, 15, RC_ABR, 128, "1", 0, TOLV_LEVEL_MET},
        {176, 144, 5, 15, RC_ABR, 129, "2", 0, TOLV_LEVEL_MET},
        {176, 144, 5, 15, RC_ABR, 1500, "2", 0, TOLV_LEVEL_MET},
        {176, 144, 5, 15, RC_ABR, 1501, "2.1", 0, TOLV_LEVEL_MET},
        {176, 144, 5, 15, RC_ABR, 3001, "3", 0, TOLV_LEVEL_MET},
        {176, 144, 5, 15, RC_ABR, 6001, "3.1", 0, TOLV_LEVEL_MET},
        {176, 144, 5, 15, RC_ABR, 10000, "3.1", 0, TOLV_LEVEL_MET},
        {176, 144, 5, 15, RC_ABR, 10001, "4", 0, TOLV_LEVEL_MET},
        {176, 144, 5, 15, RC_ABR, 12000, "4", 0, TOLV_LEVEL_MET},
        {176, 144, 5, 15, RC_ABR, 12001, "4", 1, TOLV_LEVEL_MET},
        {176, 144, 5, 15, RC_ABR, 30000, "4", 1, TOLV_LEVEL_MET},
        {176, 144, 5, 15, RC_ABR, 30001, "4.1", 1, TOLV_LEVEL_MET},
        {176, 144, 5, 15, RC_ABR, 50001, "5", 1, TOLV_LEVEL_MET},
        {176, 144, 5, 15, RC_ABR, 100001, "5.1", 1, TOLV_LEVEL_MET},
        {176, 144, 5, 15, RC_ABR, 160001, "5.2", 1, TOLV_LEVEL_MET},
        {176, 144, 5, 15, RC_ABR, 240001, "6.1", 1, TOLV_LEVEL_MET},
        {176, 144, 5, 15, RC_ABR, 480001, "6.2", 1, TOLV_LEVEL_MET},
        {176, 144, 5, 15, RC_ABR, 800000, "6.2", 1, TOLV_LEVEL_MET},
        {176, 144, 5, 15, RC_ABR, 800001, "6.2", 1, TOLV_LEVEL_BIT_RATE_BEYOND_LARGEST},
        // the picture rate beyond level 6.2 too, or it alone
        {8192, 4320, 5, 300, RC_ABR, 800001, "6.2", 1, TOLV_LEVEL_BOTH_BEYOND_LARGEST},
        {8192, 4320, 5, 300, RC_ABR, 800000, "6.2", 1, TOLV_LEVEL_BEYOND_LARGEST},
        // no bound: a constant QP, or no positive target
        {176, 144, 5, 15, RC_CQP, 800001, "1", 0, TOLV_LEVEL_MET},
        {176, 144, 5, 15, RC_ABR, 0, "1", 0, TOLV_LEVEL_MET},
        {1920, 1080, 5, 30, RC_CQP, 100000, "4", 1, TOLV_LEVEL_MET},
        // the picture's level 4, its Main tier while it holds the rate
        {1920, 1080, 5, 30, RC_ABR, 12000, "4", 0, TOLV_LEVEL_MET},
        {1920, 1080, 5, 30, RC_ABR, 25000, "4", 1, TOLV_LEVEL_MET},
        // the rate alone takes 16x16 CTBs to level 5
        {64, 64, 4, 30, RC_ABR, 50000, "4.1", 1, TOLV_LEVEL_MET},
        {64, 64, 4, 30, RC_ABR, 50001, "5", 1, TOLV_LEVEL_CTB_TOO_SMALL},
    };
    for (const rate_row& r : rows) {
        SCOPED_TRACE(::testing::Message() << r.w << "x" << r.h << " fps " << r.fps << " method " << r.method
                                          << " " << r.kbps << " kbit/s");
        stream_cfg c;
        c.width = r.w, c.height = r.h, c.log2_ctb = r.log2_ctb, c.fps_num = r.fps;
        bench b(c);
        b.md->rc.method = r.method;
        b.md->rc.bps = r.kbps * 1000;
        const expected_level e = check_config(b);
        EXPECT_EQ(e.idc, level_idc(r.level));
        EXPECT_EQ(e.tier, r.tier);
        EXPECT_EQ(e.conformance, r.conformance);
    }
}

// The bit rate of the parameter string reaches the level of a created encoder.
TEST(Level, AverageBitRateOfTheParameters) {
    struct param_row {
        const char* params;
        int idc, tier;
    };
    const param_row rows[] = {
        {"rc=abr bitrate=15000", 120, 1},   // 352x288: level 2 by size, 4 High tier by rate
        {"rc=abr bitrate=1500", 60, 0},
        {"qp=30 bitrate=15000", 60, 0},
    };
    for (const param_row& r : rows) {
        SCOPED_TRACE(r.params);
        tolv_enc_params p{};
        void* mem = nullptr;
        tolv_main_data* md = nullptr;
        if (test_open_encoder(&p, r.params, 352, 288, &mem, &md)) {
            int idc = -1;
            EXPECT_EQ(tolv_stream_conformance(md, &idc), TOLV_LEVEL_MET);
            EXPECT_EQ(idc, r.idc);
            tolv_seq_values v;
            bs_seq_values(md, &v);
            EXPECT_EQ(v.high_tier, r.tier);
            enc_free(md);
        }
        free(mem);
        tolv_free_params(&p);
    }
}

// ---- Whole streams read by the reference decoder ----

std::string ref_decoder_path() {
    // The shared tools sit beside the shared media clips.
    const char* media = getenv("TOLV_MEDIA");
    return std::string(media ? media : "../shared/media") + "/../tools/hevc-ref-decoder/TAppDecoderStatic";
}

std::vector<uint8_t> read_file(const std::string& path) {
    std::vector<uint8_t> d;
    if (FILE* f = fopen(path.c_str(), "rb")) {
        int ch;
        while ((ch = fgetc(f)) != EOF) d.push_back(uint8_t(ch));
        fclose(f);
    }
    return d;
}

// Encodes frames pictures of a moving pattern through the build's entries
// into dir/name.hevc, with the reconstruction in dir/name.yuv.
void encode_clip(const std::string& dir, const std::string& name, const std::string& params, int w, int h,
                 int frames, int* level_idc) {
    tolv_enc_params p{};
    void* mem = nullptr;
    tolv_main_data* md = nullptr;
    const std::string text = params + " yuv-dump=" + dir + "/" + name + ".yuv";
    if (!test_open_encoder(&p, text.c_str(), w, h, &mem, &md)) {
        free(mem);
        tolv_free_params(&p);
        return;
    }
    tolv_stream_conformance(md, level_idc);
    std::vector<uint8_t> bs(size_t(p.bs_size)), stream;
    std::vector<pixel> planes[3];
    tolv_src_frame src{};
    tolv_bs_out out{};
    out.buf = bs.data(), out.format = 0, out.emit_vps = out.emit_sps = out.emit_pps = 1;
    tolv_enc_req req{};
    req.outs = &out, req.nb_outs = 1;
    for (int n = 0;; n++) {
        req.src = n < frames ? &src : nullptr;
        if (req.src) {
            for (int c = 0; c < 3; c++) {
                const int pw = c ? w / 2 : w, ph = c ? h / 2 : h;
                planes[c].resize(size_t(pw) * ph);
                for (int y = 0; y < ph; y++)
                    for (int x = 0; x < pw; x++) planes[c][size_t(y) * pw + x] = pixel((x * 2 + y * 3 + n * 5 + c * 60) & 255);
                src.planes[c] = planes[c].data(), src.strides[c] = int32_t(pw * sizeof(pixel));
            }
            src.timestamp = n, src.duration = 1;
        }
        out.len = 0;
        const int r = enc_encode_request(md, &req);
        if (r == TOLV_OK) stream.insert(stream.end(), out.buf, out.buf + out.len);
        else if (r != TOLV_NO_OUTPUT) ADD_FAILURE() << "encode result " << r;
        if (r != TOLV_OK && !req.src) break;
    }
    enc_free(md);
    free(mem);
    tolv_free_params(&p);
    write_file(dir + "/" + name + ".hevc", stream);
}

// The dump holds the samples as the build stores them; the decoder writes
// 8-bit streams in bytes (-d 8) and deeper ones at their bit depth (-d 0).
std::vector<uint8_t> dump_as_decoded(const std::vector<uint8_t>& dump, int bit_depth) {
    if (sizeof(pixel) == 1 || bit_depth > 8) return dump;
    std::vector<uint8_t> r(dump.size() / 2);
    for (size_t i = 0; i < r.size(); i++) r[i] = dump[2 * i + 1] ? 0 : dump[2 * i];  // a sample above 255 differs
    return r;
}

TEST(Level, ReferenceDecoderReadsTheStreams) {
    const std::string dec = ref_decoder_path();
    if (access(dec.c_str(), X_OK) != 0) {
        // CI always has it: there a missing decoder is a fault of the set-up.
        const char* ci = getenv("CI");
        if (ci && std::string(ci) == "true") FAIL() << "reference decoder not present under CI=true: " << dec;
        GTEST_SKIP() << "reference decoder not present: " << dec;
    }
    struct decode_row {
        const char* name;
        const char* params;
        int w, h, frames;
        int bit_depth;          // above 8: the 16-bit sample build only
        int idc;
    };
    const decode_row rows[] = {
        {"preset_352x288", "quality=25", 352, 288, 2, 8, 60},                             // 2, 16x16 CTBs
        {"ctb16_1080p", "quality=0", 1920, 1080, 2, 8, 120},                               // 4, 16x16 CTBs
        {"ctb16_ref8", "cb-range=3,4 ref=8 fps=32640", 64, 64, 10, 8, 123},                // 4.1, DPB of 9
        {"ctb32_fast", "cb-range=3,5 fps=40000 bframes=3 ref=2", 64, 64, 6, 8, 150},       // 5
        {"ctb64_beyond", "cb-range=3,6 fps=2000000", 64, 64, 2, 8, 186},                   // beyond 6.2
        {"main10_ctb16", "bit-depth=10,10,8,8 cb-range=3,4 fps=60", 352, 288, 2, 10, 63},  // 2.1
        {"abr_high_tier", "rc=abr bitrate=15000 cb-range=3,5", 64, 64, 3, 8, 120},         // 4 High tier
    };
    const std::string dir = temp_dir();
    for (const decode_row& r : rows) {
        if (r.bit_depth > 8 && sizeof(pixel) == 1) continue;
        SCOPED_TRACE(r.name);
        int level = -1;
        encode_clip(dir, r.name, r.params, r.w, r.h, r.frames, &level);
        EXPECT_EQ(level, r.idc);
        const std::string base = dir + "/" + r.name;
        std::string log;
        const int rc = run(dec + " -b " + base + ".hevc -o " + base + "_dec.yuv -d " + (r.bit_depth > 8 ? "0" : "8"), &log);
        EXPECT_EQ(rc, 0) << log.substr(0, 2000);
        const std::vector<uint8_t> dump = read_file(base + ".yuv"), decoded = read_file(base + "_dec.yuv");
        EXPECT_EQ(dump.size(), size_t(r.w) * r.h * 3 / 2 * r.frames * sizeof(pixel));
        EXPECT_TRUE(decoded == dump_as_decoded(dump, r.bit_depth))
            << "decoded " << decoded.size() << " bytes, dump " << dump.size();
    }
}

}  // namespace
}  // namespace TOLV_NS

// The interface dispatches through api_table rows that kernel initialisation fills.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "build/test_temp_file.h"
#include "tolv.h"

TEST(ApiTable, InitFillsBothRowsAndLeavesFifthSlotEmpty) {
    tolv_init_kernels(1);
    for (int b = 0; b < 2; b++) {
        SCOPED_TRACE(b);
        EXPECT_NE(api_table[b].measure, nullptr);
        EXPECT_NE(api_table[b].create, nullptr);
        EXPECT_NE(api_table[b].destroy, nullptr);
        EXPECT_NE(api_table[b].encode, nullptr);
        EXPECT_EQ(api_table[b].reserved, nullptr);
    }
    EXPECT_NE(api_table[0].measure, api_table[1].measure);
}

// ---- Careless callers: refused, never a lost picture, a crash or a wild pointer ----

namespace {

// An encoder opened through the public interface, as a caller does.
struct api_encoder {
    tolv_enc_params p{};
    void* mem = nullptr;
    void* enc = nullptr;
    std::vector<uint8_t> buf;
    std::vector<uint8_t> plane[3];
    tolv_src_frame src{};
    tolv_bs_out out{};
    tolv_enc_req req{};
    int nb_units = 0;          // access units returned to the good requests
    bool first_has_vps = false;

    explicit api_encoder(const char* text, int w = 64, int h = 64) {
        tolv_init_kernels(1);
        tolv_set_util_allocators();
        tolv_set_default_params(&p);
        char* err = nullptr;
        tolv_parse_param_string(&p, text, &err);
        EXPECT_EQ(err, nullptr) << err;
        free(err);
        p.width = w;
        p.height = h;
        tolv_clamp_params(&p);
        tolv_measure_encoder(&p);
        mem = calloc(1, size_t(p.mem_size));
        buf.resize(size_t(p.bs_size));
        out.buf = buf.data();
        out.prefix_size = 4;
        out.emit_vps = out.emit_sps = out.emit_pps = 1;
        req.outs = &out;
        req.nb_outs = 1;
        for (int c = 0; c < 3; c++) {
            const int pw = c ? w / 2 : w, ph = c ? h / 2 : h;
            plane[c].assign(size_t(pw) * ph, uint8_t(60 + 50 * c));
            src.planes[c] = plane[c].data();
            src.strides[c] = pw;
        }
    }
    ~api_encoder() {
        tolv_destroy_encoder(enc);
        free(mem);
        tolv_free_params(&p);
    }
    bool create() {
        const char* error = nullptr;
        const int r = tolv_create_encoder(&p, mem, &enc, &error);
        EXPECT_EQ(r, 0) << (error ? error : "");
        return r == 0;
    }
    // One well-formed call, with picture n or draining; returns the result.
    int good(int n) {
        req.src = n >= 0 ? &src : nullptr;
        src.timestamp = n;
        out.len = 0;
        const int r = tolv_encode(enc, &req);
        if (r == TOLV_OK) {
            // Start code, then the VPS NAL unit header (type 32).
            if (nb_units == 0)
                first_has_vps = out.len > 5 && buf[4] == 0x40 && buf[5] == 0x01;
            nb_units++;
        }
        return r;
    }
    // After a change of the block: measured again, with a new zeroed block.
    void remeasure() {
        tolv_measure_encoder(&p);
        free(mem);
        mem = calloc(1, size_t(p.mem_size ? p.mem_size : 1));
        buf.resize(size_t(p.bs_size > 0 ? p.bs_size : 1));
        out.buf = buf.data();
    }
    void drain() {
        for (int guard = 0; guard < 100 && good(-1) == TOLV_OK; guard++) {
        }
    }
    // Requests with two descriptors: outs[0] as out, and outs[1] with length
    // prefixes of prefix bytes into short_buf.
    tolv_bs_out outs[2]{};
    std::vector<uint8_t> short_buf;
    void two_outputs(int prefix) {
        short_buf.resize(buf.size());
        outs[0] = outs[1] = out;
        outs[1].buf = short_buf.data();
        outs[1].format = 1;
        outs[1].prefix_size = int8_t(prefix);
        req.outs = outs;
        req.nb_outs = 2;
    }
};

struct bad_request {
    const char* name;
    void (*spoil)(tolv_enc_req* req);  // nullptr: no request at all
    const char* message;
};

const char* const bad_format = "the output format is neither 0 (start codes) nor 1 (length prefixes)";

const bad_request bad_requests[] = {
    {"no_request", nullptr, nullptr},
    {"no_outputs", [](tolv_enc_req* r) { r->nb_outs = 0; }, "the request has no output descriptor"},
    {"negative_outputs", [](tolv_enc_req* r) { r->nb_outs = -1; }, "the request has no output descriptor"},
    {"null_outs", [](tolv_enc_req* r) { r->outs = nullptr; }, "the request has no output descriptor"},
    {"null_buffer", [](tolv_enc_req* r) { r->outs->buf = nullptr; }, "an output descriptor has no buffer"},
    {"null_luma_plane", [](tolv_enc_req* r) { r->src->planes[0] = nullptr; }, "the source picture has a null plane"},
    {"null_chroma_plane", [](tolv_enc_req* r) { r->src->planes[2] = nullptr; }, "the source picture has a null plane"},
    {"prefix_size_5", [](tolv_enc_req* r) { r->outs->format = 1, r->outs->prefix_size = 5; },
     "length prefix size outside 1..4"},
    {"format_2", [](tolv_enc_req* r) { r->outs->format = 2; }, bad_format},
    {"format_minus_1", [](tolv_enc_req* r) { r->outs->format = -1; }, bad_format},
};

}  // namespace

// A request that could not take the access unit is refused before anything
// is coded: the next good requests get every picture, the first with the
// parameter sets. With B pictures a picture waits in the lookahead, which a
// request without descriptors would otherwise drain and drop.
TEST(ApiEncode, RefusedRequestsLoseNoPicture) {
    for (const bad_request& c : bad_requests) {
        for (int waiting : {0, 1}) {
            SCOPED_TRACE(std::string(c.name) + (waiting ? " with a waiting picture" : ""));
            api_encoder e("bframes=2 ref=2");
            ASSERT_TRUE(e.create());
            int sent = 0;
            if (waiting) {
                for (; sent < 2; sent++) ASSERT_NE(e.good(sent), TOLV_ERROR);
            }
            tolv_enc_req bad = e.req;
            tolv_bs_out bad_out = e.out;
            tolv_src_frame bad_src = e.src;
            bad.outs = &bad_out;
            bad.src = &bad_src;
            bad.error = nullptr;
            if (c.spoil) c.spoil(&bad);
            EXPECT_EQ(tolv_encode(e.enc, c.spoil ? &bad : nullptr), TOLV_ERROR);
            if (c.message) {
                EXPECT_STREQ(bad.error, c.message);
            }
            for (int k = 0; k < 3; k++, sent++) ASSERT_NE(e.good(sent), TOLV_ERROR) << e.req.error;
            e.drain();
            EXPECT_EQ(e.nb_units, sent);
            EXPECT_TRUE(e.first_has_vps);
        }
    }
    tolv_enc_req req{};
    EXPECT_EQ(tolv_encode(nullptr, &req), TOLV_ERROR);
    EXPECT_STREQ(req.error, "no encoder");
}

// The NAL units of an access unit: each prefix_size-byte length prefix, or
// (prefix_size 0) each start code, and the bytes up to the next one.
static std::vector<std::vector<uint8_t>> nal_units(const uint8_t* p, size_t n, int prefix_size) {
    std::vector<std::vector<uint8_t>> units;
    size_t at = 0;
    while (at < n) {
        size_t begin, end;
        if (prefix_size) {
            size_t len = 0;
            for (int i = 0; i < prefix_size && at < n; i++) len = len << 8 | p[at++];
            begin = at, end = std::min(n + 1, at + len);
        } else {
            while (at < n && p[at] == 0) at++;
            begin = ++at;  // past the start code's 01
            end = begin;
            while (end < n && !(end + 2 < n && p[end] == 0 && p[end + 1] == 0 && p[end + 2] <= 1)) end++;
        }
        if (end > n) return {};  // a length past the output
        units.emplace_back(p + begin, p + end);
        at = end;
    }
    return units;
}

// A length prefix of any size is taken at any picture size: only a NAL unit
// longer than its prefix can express fails, with its own result (the
// picture was taken), and then no descriptor of the request carries any of
// the access unit. The coded access unit waits: a picture is refused behind
// it (an error: not taken), and the first call without a picture whose
// descriptors express it gets it, parameter sets and all. Then the next
// picture codes as usual.
TEST(ApiEncode, NalUnitsTooLongForTheirPrefixWait) {
    const char* const waits = "a NAL unit is longer than its length prefix can express: the access unit "
                              "waits for a call without a picture";
    api_encoder e("qp=0 quality=0", 352, 288);
    ASSERT_TRUE(e.create());
    uint32_t x = 99;
    for (auto& pl : e.plane)
        for (uint8_t& v : pl) v = uint8_t((x = x * 1103515245u + 12345u) >> 24);
    // Start codes, and 2-byte length prefixes, which the noise at QP 0 outgrows.
    e.two_outputs(2);
    tolv_bs_out* const outs = e.outs;
    const std::vector<uint8_t>& buf2 = e.short_buf;
    e.req.src = &e.src;
    outs[0].len = outs[1].len = -1;
    EXPECT_EQ(tolv_encode(e.enc, &e.req), TOLV_WAITING);
    EXPECT_STREQ(e.req.error, waits);
    EXPECT_EQ(outs[0].len, 0);
    EXPECT_EQ(outs[1].len, 0);
    EXPECT_EQ(tolv_encode(e.enc, &e.req), TOLV_ERROR);
    EXPECT_STREQ(e.req.error,
                 "an access unit waits for a call without a picture (a NAL unit was longer than its length prefix)");
    e.req.src = nullptr;
    EXPECT_EQ(tolv_encode(e.enc, &e.req), TOLV_WAITING);
    EXPECT_STREQ(e.req.error, waits);
    for (int picture = 0; picture < 2; picture++) {
        SCOPED_TRACE(picture);
        outs[1].prefix_size = int8_t(3 - picture);
        e.req.error = nullptr;
        ASSERT_EQ(tolv_encode(e.enc, &e.req), TOLV_OK) << e.req.error;
        const auto units = nal_units(e.buf.data(), size_t(outs[0].len), 0);
        ASSERT_EQ(units.size(), picture ? 1u : 4u);
        EXPECT_EQ(units[0][0] >> 1, picture ? 1 : 32);  // TRAIL_R, or the VPS first
        EXPECT_GT(units.back().size(), picture ? 0u : 65535u);
        EXPECT_EQ(nal_units(buf2.data(), size_t(outs[1].len), outs[1].prefix_size), units);
        // The next picture, flat, fits 2-byte prefixes.
        for (auto& pl : e.plane) std::fill(pl.begin(), pl.end(), uint8_t(128));
        e.req.src = &e.src;
    }
    e.req.src = nullptr;
    EXPECT_EQ(tolv_encode(e.enc, &e.req), TOLV_NO_OUTPUT);
}

// An encode that waits codes what the same encode without waits codes:
// rate control, the pools, the dump and the reference planes take the
// waiting access unit when it goes out, as they would have taken it at once.
// Each picture's request carries a second descriptor with 2-byte length
// prefixes, which the noisy pictures outgrow at the low QPs a high bit rate
// gives; the waiting access unit is then fetched with the first descriptor
// alone. Its stream and dump must equal those of an encode with that
// descriptor alone.
TEST(ApiEncode, WaitingAccessUnitsCodeAsWithoutWaits) {
    const char* const rows[] = {
        "rc=abr bitrate=30000 qp=0 quality=0",
        "rc=abr bitrate=30000 qp=4 quality=0 bframes=2 ref=2",
        "qp=2 quality=0 bframes=1 ref=2",
    };
    const int nb_pictures = 6;
    for (const char* params : rows) {
        SCOPED_TRACE(params);
        std::vector<uint8_t> streams[2], dumps[2];
        int waited = 0;
        for (int waits = 0; waits < 2; waits++) {
            const std::string dump = temp_path(waits ? "waits" : "no_waits", ".yuv");
            api_encoder e((std::string(params) + " yuv-dump=" + dump).c_str(), 256, 192);
            ASSERT_TRUE(e.create());
            e.two_outputs(2);
            e.req.nb_outs = waits ? 2 : 1;
            tolv_bs_out* const outs = e.outs;
            uint32_t x = 7;
            for (int n = 0; n <= nb_pictures; n++) {
                // Noise of a range that changes from picture to picture:
                // some outgrow the short prefixes, some do not.
                const int range = n % 3 == 1 ? 16 : 256;
                for (auto& pl : e.plane)
                    for (uint8_t& v : pl) v = uint8_t(64 + ((x = x * 1103515245u + 12345u) >> 24) % range);
                for (;;) {
                    e.req.src = n < nb_pictures ? &e.src : nullptr;
                    e.src.timestamp = n;
                    outs[0].len = outs[1].len = 0;
                    int r = tolv_encode(e.enc, &e.req);
                    if (r == TOLV_WAITING) {
                        ASSERT_TRUE(waits);
                        waited++;
                        tolv_enc_req alone = e.req;
                        alone.src = nullptr;
                        alone.nb_outs = 1;
                        r = tolv_encode(e.enc, &alone);
                        ASSERT_EQ(r, TOLV_OK) << alone.error;
                    }
                    ASSERT_TRUE(r == TOLV_OK || r == TOLV_NO_OUTPUT) << r << " " << e.req.error;
                    streams[waits].insert(streams[waits].end(), outs[0].buf, outs[0].buf + outs[0].len);
                    if (n < nb_pictures || r != TOLV_OK) break;
                }
            }
            tolv_destroy_encoder(e.enc);
            e.enc = nullptr;
            dumps[waits] = read_file(dump);
            unlink(dump.c_str());
        }
        EXPECT_GT(waited, 0);
        EXPECT_FALSE(streams[0].empty());
        EXPECT_TRUE(streams[0] == streams[1]) << "stream sizes " << streams[0].size() << " and " << streams[1].size();
        EXPECT_EQ(dumps[0].size(), size_t(nb_pictures) * 256 * 192 * 3 / 2);
        EXPECT_TRUE(dumps[0] == dumps[1]);
    }
}

// A pipe of this process, named by its descriptor, with its reader open.
static const char* pipe_path() {
    static char path[32];
    static int fds[2] = {-1, -1};
    if (fds[0] < 0 && pipe(fds) != 0) return "/nonexistent-pipe";
    snprintf(path, sizeof path, "/dev/fd/%d", fds[1]);
    return path;
}

// A FIFO in the test's temporary folder; with a reader, this process holds
// its reading end open (without blocking).
static const char* fifo_path(bool with_reader) {
    static std::string paths[2];
    std::string& path = paths[with_reader];
    if (path.empty()) {
        path = temp_path(with_reader ? "read" : "lone", ".fifo");
        unlink(path.c_str());
        if (mkfifo(path.c_str(), 0600) != 0) return "/nonexistent-fifo";
        if (with_reader && open(path.c_str(), O_RDONLY | O_NONBLOCK) < 0) return "/nonexistent-fifo";
    }
    return path.c_str();
}

// Create refuses what it cannot use and writes a null handle; the library
// never ends the process (a GOP file that cannot be read is an error result).
TEST(ApiCreate, RefusesBadBlocksAndGopFiles) {
    struct create_case {
        const char* name;
        const char* params;
        void (*spoil)(api_encoder* e);
        const char* message;  // the start of the error
        bool laid_out;        // refused after the layout: the handle may be destroyed
        const char* reason = nullptr;  // also in the error
    };
    const create_case cases[] = {
        {"null_block", "", [](api_encoder* e) { free(e->mem), e->mem = nullptr; }, "no encoder memory block",
         false},
        // Measured for 64x64, then asked for 128x128.
        {"block_of_smaller_picture", "", [](api_encoder* e) { e->p.width = e->p.height = 128; },
         "the encoder block or the output buffer size is smaller", false},
        // More reconstructed pictures, the same output buffer.
        {"block_of_fewer_references", "ref=1", [](api_encoder* e) { e->p.ref = 4; },
         "the encoder block or the output buffer size is smaller", false},
        {"smaller_output_buffer", "", [](api_encoder* e) { e->p.bs_size -= 1; },
         "the encoder block or the output buffer size is smaller", false},
        {"block_not_zeroed", "", [](api_encoder* e) { memset(e->mem, 1, size_t(e->p.mem_size)); },
         "the encoder block is not zeroed", false},
        {"gop_file_missing", "hm-gop=/nonexistent-dir/gop.txt", nullptr,
         "Failed to open /nonexistent-dir/gop.txt: No such file or directory", true},
        // The dump's message names the file and the reason.
        {"dump_file_missing_dir", "yuv-dump=/nonexistent-dir/rec.yuv", nullptr,
         "cannot open YUV dump file /nonexistent-dir/rec.yuv: No such file or directory", true},
        // Pictures are written where their display order puts them: a pipe cannot take them.
        {"dump_is_a_pipe", "", [](api_encoder* e) { e->p.yuv_dump = strdup(pipe_path()); },
         "cannot open YUV dump file /dev/fd/", true, ": it must be seekable (a file, not a pipe or a terminal)"},
        // A FIFO is refused at once, reader or not: opening one without a
        // reader for writing would wait for ever.
        {"dump_is_a_fifo_with_reader", "", [](api_encoder* e) { e->p.yuv_dump = strdup(fifo_path(true)); },
         "cannot open YUV dump file ", true, ".fifo: it must be seekable (a file, not a pipe or a terminal)"},
        {"dump_is_a_fifo_without_reader", "", [](api_encoder* e) { e->p.yuv_dump = strdup(fifo_path(false)); },
         "cannot open YUV dump file ", true, ".fifo: it must be seekable (a file, not a pipe or a terminal)"},
    };
    // A create that waits in open ends the test rather than the suite's time-out.
    alarm(60);
    for (const create_case& c : cases) {
        SCOPED_TRACE(c.name);
        api_encoder e(c.params);
        if (c.spoil) c.spoil(&e);
        int dummy;
        void* handle = &dummy;
        const char* error = nullptr;
        EXPECT_NE(tolv_create_encoder(&e.p, e.mem, &handle, &error), 0);
        EXPECT_NE(handle, &dummy);
        if (c.laid_out) tolv_destroy_encoder(handle);
        else EXPECT_EQ(handle, nullptr);
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(std::string(error).rfind(c.message, 0), 0u) << error;
        if (c.reason) {
            EXPECT_NE(std::string(error).find(c.reason), std::string::npos) << error;
        }
    }
    alarm(0);
    for (bool with_reader : {false, true}) unlink(fifo_path(with_reader));
    void* handle = nullptr;
    const char* error = nullptr;
    EXPECT_NE(tolv_create_encoder(nullptr, nullptr, &handle, &error), 0);
    EXPECT_STREQ(error, "no parameter block");
}

// A caller that skips the clamp or changes a member after it: create refuses
// every value the encoder cannot take, naming the parameter, and takes the
// same block once clamped (then it codes). Odd sizes and rates beyond 32 bits
// have no clamp: they stay refused.
TEST(ApiCreate, RefusesUnclampedMembersByName) {
    struct unclamped_case {
        const char* name;
        int build;
        int w, h;
        void (*spoil)(tolv_enc_params* p);
        const char* message;
        bool clamp_mends;
    };
    const unclamped_case cases[] = {
        {"nb_merge_0", 0, 64, 64, [](tolv_enc_params* p) { p->nb_merge = 0; },
         "nb-merge 0 is out of range (tolv_clamp_params makes it 1)", true},
        {"nb_merge_6", 0, 64, 64, [](tolv_enc_params* p) { p->nb_merge = 6; }, "nb-merge 6 is out of range", true},
        {"nb_merge_9", 0, 64, 64, [](tolv_enc_params* p) { p->nb_merge = 9; }, "nb-merge 9 is out of range", true},
        {"pml_1", 0, 64, 64, [](tolv_enc_params* p) { p->pml = 1; }, "pml 1 is out of range", true},
        {"pml_7", 0, 64, 64, [](tolv_enc_params* p) { p->pml = 7; }, "pml 7 is out of range", true},
        {"square_full_sample_search", 0, 64, 64, [](tolv_enc_params* p) { p->me_pattern[0] = 3; },
         "me_pattern (fpel, hpel, qpel) 3,1,1 is out of range (tolv_clamp_params makes it 2,1,1)", true},
        {"stage_pattern_5", 0, 64, 64, [](tolv_enc_params* p) { p->me_pattern[2] = 5; }, "me_pattern (fpel, hpel, qpel)", true},
        {"stage_count_17", 0, 64, 64, [](tolv_enc_params* p) { p->me_count[1] = 17; },
         "me_count (fpel, hpel, qpel) 16,17,1 is out of range", true},
        {"stage_count_negative", 0, 64, 64, [](tolv_enc_params* p) { p->me_count[0] = -1; }, "me_count", true},
        {"tb_range_0_9", 0, 64, 64, [](tolv_enc_params* p) { p->tb_range[0] = 0, p->tb_range[1] = 9; },
         "tb-range 0,9 is out of range (tolv_clamp_params makes it 2,5)", true},
        {"tb_depth_9", 0, 64, 64, [](tolv_enc_params* p) { p->tb_depth[0] = 9; }, "tb-depth 9,4 is out of range", true},
        {"bit_depth_7", 1, 64, 64, [](tolv_enc_params* p) { p->bit_depth[0] = p->bit_depth[1] = 7; },
         "bit-depth 7,7 is out of range (tolv_clamp_params makes it 8,8)", true},
        {"bit_depth_16", 1, 64, 64, [](tolv_enc_params* p) { p->bit_depth[0] = p->bit_depth[1] = 16; },
         "bit-depth 16,16 is out of range (tolv_clamp_params makes it 14,14)", true},
        {"beta_100", 0, 64, 64, [](tolv_enc_params* p) { p->beta_offset = 100; }, "beta_offset 100 is out of range", true},
        {"tc_minus_100", 0, 64, 64, [](tolv_enc_params* p) { p->tc_offset = -100; }, "tc_offset -100 is out of range", true},
        {"chroma_qp_offset_120", 0, 64, 64, [](tolv_enc_params* p) { p->chroma_qp_offset = 120; },
         "chroma_qp_offset 120 is out of range (tolv_clamp_params makes it 12)", true},
        {"ref_16", 0, 64, 64, [](tolv_enc_params* p) { p->ref = 16; }, "ref 16 is out of range (tolv_clamp_params makes it 15)", true},
        {"bframes_negative", 0, 64, 64, [](tolv_enc_params* p) { p->bframes = -1; }, "bframes -1 is out of range", true},
        {"bframes_17", 0, 64, 64, [](tolv_enc_params* p) { p->bframes = 17, p->la_len = 17; }, "bframes 17 is out of range", true},
        {"qp_60", 0, 64, 64, [](tolv_enc_params* p) { p->qp = 60; }, "qp 60 is out of range (tolv_clamp_params makes it 51)", true},
        {"qp_negative", 0, 64, 64, [](tolv_enc_params* p) { p->qp = -1; }, "qp -1 is out of range", true},
        {"fps_den_0", 0, 64, 64, [](tolv_enc_params* p) { p->fps_den = 0; }, "fps (denominator) 0 is out of range", true},
        {"fps_negative", 0, 64, 64, [](tolv_enc_params* p) { p->fps_num = -30; }, "fps -30 is out of range", true},
        {"bitrate_beyond_32_bits", 0, 64, 64, [](tolv_enc_params* p) { p->rc = 1, p->bitrate = INT64_MAX; },
         "bitrate 9223372036854775807 is out of range", false},
        {"bitrate_range_beyond_32_bits", 0, 64, 64, [](tolv_enc_params* p) { p->rc = 1, p->bitrate_range[1] = -(int64_t(1) << 40); },
         "bitrate-range -1099511627776 is out of range", false},
        {"odd_17x9", 0, 17, 9, nullptr, "the picture size 17x9 is odd", false},
        {"odd_1x1", 0, 1, 1, nullptr, "the picture size 1x1 is odd", false},
        {"odd_3x3_hbd", 1, 3, 3, nullptr, "the picture size 3x3 is odd", false},
        {"odd_width_only", 0, 63, 64, nullptr, "the picture size 63x64 is odd", false},
    };
    for (const unclamped_case& c : cases) {
        SCOPED_TRACE(c.name);
        api_encoder e("qp=30", c.w, c.h);
        e.p.build = int8_t(c.build);
        if (c.build) {
            // 16-bit samples (zero, any depth holds them).
            for (int k = 0; k < 3; k++) {
                e.plane[k].assign(e.plane[k].size() * 2, 0);
                e.src.planes[k] = e.plane[k].data();
                e.src.strides[k] *= 2;
            }
        }
        if (c.spoil) c.spoil(&e.p);
        e.remeasure();
        void* handle = &e;
        const char* error = nullptr;
        EXPECT_NE(tolv_create_encoder(&e.p, e.mem, &handle, &error), 0);
        EXPECT_EQ(handle, nullptr);
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(std::string(error).rfind(c.message, 0), 0u) << error;
        if (!c.clamp_mends) continue;
        tolv_clamp_params(&e.p);
        e.remeasure();
        ASSERT_TRUE(e.create());
        for (int n = 0; n < 3; n++) ASSERT_NE(e.good(n), TOLV_ERROR) << e.req.error;
        e.drain();
        EXPECT_EQ(e.nb_units, 3);
    }
}

// Before tolv_init_kernels nothing is measured or created; null blocks,
// handles and handle pointers are refused or ignored.
TEST(ApiCreate, CallOrderAndNullPointers) {
    api_encoder e("qp=30");
    tolv_api_row saved[2];
    memcpy(saved, api_table, sizeof saved);
    memset(api_table, 0, sizeof saved);
    tolv_enc_params p = e.p;
    tolv_measure_encoder(&p);
    EXPECT_EQ(p.mem_size, 0u);
    EXPECT_EQ(p.bs_size, 0);
    void* handle = &p;
    const char* error = nullptr;
    const int r = tolv_create_encoder(&e.p, e.mem, &handle, &error);
    memcpy(api_table, saved, sizeof saved);
    EXPECT_NE(r, 0);
    EXPECT_EQ(handle, nullptr);
    EXPECT_STREQ(error, "the library is not initialised (call tolv_init_kernels first)");

    // Without a handle pointer nothing is made that could never be destroyed:
    // no heap planes, no dump file.
    {
        const std::string dump = temp_path("null_handle_dump", ".yuv");
        unlink(dump.c_str());
        api_encoder d(("yuv-dump=" + dump).c_str());
        error = nullptr;
        EXPECT_NE(tolv_create_encoder(&d.p, d.mem, nullptr, &error), 0);
        EXPECT_STREQ(error, "no handle pointer");
        EXPECT_NE(access(dump.c_str(), F_OK), 0) << "the dump file was made";
    }

    tolv_measure_encoder(nullptr);
    int level = 7;
    EXPECT_EQ(tolv_stream_conformance(nullptr, &level), TOLV_LEVEL_NO_ENCODER);
    EXPECT_EQ(level, 7);
    // The encoder of the same block is made and codes after all that.
    ASSERT_TRUE(e.create());
    EXPECT_EQ(tolv_stream_conformance(e.enc, &level), TOLV_LEVEL_MET);
    for (int n = 0; n < 2; n++) ASSERT_NE(e.good(n), TOLV_ERROR) << e.req.error;
    e.drain();
    EXPECT_EQ(e.nb_units, 2);
}

// The interface dispatches through api_table rows that kernel initialisation fills.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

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
    void drain() {
        for (int guard = 0; guard < 100 && good(-1) == TOLV_OK; guard++) {
        }
    }
};

struct bad_request {
    const char* name;
    void (*spoil)(tolv_enc_req* req);  // nullptr: no request at all
    const char* message;
};

const bad_request bad_requests[] = {
    {"no_request", nullptr, nullptr},
    {"no_outputs", [](tolv_enc_req* r) { r->nb_outs = 0; }, "the request has no output descriptor"},
    {"negative_outputs", [](tolv_enc_req* r) { r->nb_outs = -1; }, "the request has no output descriptor"},
    {"null_outs", [](tolv_enc_req* r) { r->outs = nullptr; }, "the request has no output descriptor"},
    {"null_buffer", [](tolv_enc_req* r) { r->outs->buf = nullptr; }, "an output descriptor has no buffer"},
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
            bad.outs = &bad_out;
            bad.src = &e.src;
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

// Create refuses what it cannot use and writes a null handle; the library
// never ends the process (a GOP file that cannot be read is an error result).
TEST(ApiCreate, RefusesBadBlocksAndGopFiles) {
    struct create_case {
        const char* name;
        const char* params;
        void (*spoil)(api_encoder* e);
        const char* message;  // the start of the error
        bool laid_out;        // refused after the layout: the handle may be destroyed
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
    };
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
    }
    void* handle = nullptr;
    const char* error = nullptr;
    EXPECT_NE(tolv_create_encoder(nullptr, nullptr, &handle, &error), 0);
    EXPECT_STREQ(error, "no parameter block");
}

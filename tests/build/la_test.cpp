// Lookahead: coding order, frame kinds, key frames and reference flags decided
// for whole sequences, driven through intake and the queues of a real encoder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bitdepth.h"
#include "enc.h"
#include "la.h"

namespace TOLV_NS {
namespace {

// Fields feed the encoder parameters of the same meaning in la_encoder's constructor: b-frame
// count, lookahead length and delay, key frame spacing and type, and reference count. The 64x64
// size applies unless a test changes it.
struct la_config {
    int bframes = 0, la_len = 0, delay = 0, spacing = 120, type = 0, ref = 1;
    int width = 64, height = 64;
};

// An encoder in its own block whose source frames the test feeds by hand.
class la_encoder {
public:
    // The encoder is created in two calls to enc_measure_or_create. The first, with no memory,
    // only fills layout.mem_size. The second builds the encoder inside the zeroed block and
    // returns its handle. Parameters are clamped before both calls so that the measured layout and
    // the created encoder agree.
    explicit la_encoder(const la_config& c) {
        tolv_init_kernels(1);
        tolv_set_default_params(&params);
        params.build = int8_t(build_index);
        params.width = c.width, params.height = c.height;
        params.bframes = int8_t(c.bframes);
        params.la_len = int16_t(c.la_len);
        params.la_delay = int16_t(c.delay);
        params.key_frame_spacing = c.spacing;
        params.key_frame_type = c.type;
        params.ref = int8_t(c.ref);
        tolv_clamp_params(&params);
        enc_layout layout{};
        EXPECT_EQ(enc_measure_or_create(&params, nullptr, nullptr, nullptr, &layout), 0);
        mem = calloc(1, layout.mem_size);
        void* handle = nullptr;
        const char* err = nullptr;
        EXPECT_EQ(enc_measure_or_create(&params, mem, &handle, &err, &layout), 0);
        md = static_cast<tolv_main_data*>(handle);
        // Chroma planes are 4:2:0, so they are half the luma size in each direction. Every plane
        // starts all zero.
        for (int c = 0; c < 3; c++) {
            int w = c ? params.width >> 1 : params.width, h = c ? params.height >> 1 : params.height;
            // Adding 3 bytes makes each row start at an odd offset, so intake is exercised with
            // strides that are not whole samples.
            stride[c] = w * int(sizeof(pixel)) + 3;  // byte strides need not be sample multiples
            plane[c].assign(size_t(stride[c]) * h, 0);
        }
    }
    // md lives inside mem, so the encoder is freed before its memory block.
    ~la_encoder() {
        enc_free(md);
        free(mem);
    }

    // Every call reuses the same plane buffers, so all frames carry identical pictures. Only the
    // timestamp and the forced key or IDR requests differ between frames.
    tolv_frame* take(int64_t ts, bool key, bool idr) {
        tolv_src_frame src{};
        src.timestamp = ts;
        src.duration = 1000;
        for (int c = 0; c < 3; c++) src.planes[c] = plane[c].data(), src.strides[c] = stride[c];
        tolv_enc_req req{};
        req.src = &src;
        req.force_key = key;
        req.force_idr = idr;
        return la_take_source_frame(md, &req);
    }

    // What the frame driver does with a frame it has coded (without keeping references).
    void retire(tolv_frame* f) {
        // The frame is marked coded before enc_pool_release_frame gives it back to the pool.
        f->state = FSTATE_CODED;
        enc_pool_release_frame(md, f);
    }

    tolv_enc_params params{};
    void* mem = nullptr;
    tolv_main_data* md = nullptr;
    std::vector<uint8_t> plane[3];
    int stride[3];
};

// One row of the parameterised GOP test: a configuration, a frame count, forced frames and the
// expected coding-order string that describe() must reproduce.
struct gop_case {
    const char* name;
    la_config cfg;
    int nb_frames;
    const char* forced;    // "5i" forces an IDR frame at order 5, "6k" a key frame
    int leading_none;      // calls with a picture that return nothing before the first frame
    // Coding order: order, kind (upper case: reference), +idr/+cra/+key, @POC
    // when it differs from the order, '<' for a leading picture.
    const char* expected;
};

// Builds a config with every field defaulted except those passed. The delay and lookahead length
// come last, so most rows give only b-frames and spacing.
la_config cfg(int bframes, int spacing, int type = 0, int ref = 1, int delay = 0, int la_len = 0) {
    la_config c;
    c.bframes = bframes, c.spacing = spacing, c.type = type, c.ref = ref, c.delay = delay;
    c.la_len = la_len;
    return c;
}

// A worked case is spacing3_b2_idr. Frames 3, 5 and 4 are coded after the IDR frame 3, so their
// POCs are counted from 3, giving 0, 2 and 1. With key type 0 (cra rows), POCs keep counting from
// 0, and the b frames before each CRA are marked as leading.
const gop_case gop_cases[] = {
    {"bframes2", cfg(2, 120), 10, "", 2, "0I+idr 3P 1b 2b 6P 4b 5b 9P 7b 8b"},
    {"spacing4_no_b", cfg(0, 4), 10, "", 0, "0I+idr 1P 2P 3P 4I+cra 5P 6P 7P 8I+cra 9P"},
    {"spacing3_b2_cra", cfg(2, 3), 10, "", 2,
     "0I+idr 3I+cra 1b< 2b< 6I+cra 4b< 5b< 9I+cra 7b< 8b<"},
    {"spacing3_b2_idr", cfg(2, 3, 1), 10, "", 2,
     "0I+idr 2P 1b 3I+idr@0 5P@2 4b@1 6I+idr@0 8P@2 7b@1 9I+idr@0"},
    {"spacing5_b2_cra", cfg(2, 5), 12, "", 2,
     "0I+idr 3P 1b 2b 5I+cra 4b< 8P 6b 7b 10I+cra 9b< 11P"},
    {"spacing5_b2_idr", cfg(2, 5, 1), 12, "", 2,
     "0I+idr 3P 1b 2b 4P 5I+idr@0 8P@3 6b@1 7b@2 9P@4 10I+idr@0 11P@1"},
    {"spacing3_plain_i", cfg(0, 3, 2), 5, "", 0, "0I+idr 1P 2P 3I+key 4P"},
    {"spacing1", cfg(2, 1), 5, "", 2, "0I+idr 1I+cra 2I+cra 3I+cra 4I+cra"},
    {"ref0", cfg(2, 120, 0, 0), 6, "", 2, "0i+idr 1i 2i 3i 4i 5i"},
    {"ref0_spacing3", cfg(0, 3, 0, 0), 7, "", 0, "0i+idr 1i 2i 3i+cra 4i 5i 6i+cra"},
    {"forced_idr_and_key", cfg(0, 120), 7, "3i 5k", 0, "0I+idr 1P 2P 3I+idr@0 4P@1 5I+cra@2 6P@3"},
    {"forced_key_plain_type", cfg(0, 120, 2), 4, "2k", 0, "0I+idr 1P 2I+key 3P"},
    {"forced_idr_with_cra_type", cfg(2, 120), 9, "5i", 2,
     "0I+idr 3P 1b 2b 4P 5I+idr@0 8P@3 6b@1 7b@2"},
    {"forced_key_at_anchor", cfg(2, 120), 10, "6k", 2, "0I+idr 3P 1b 2b 5P 4b 6I+cra 9P 7b 8b"},
    {"forced_idr_first_of_run", cfg(2, 120), 7, "1i", 2,
     "0I+idr 1I+idr@0 4P@3 2b@1 3b@2 6P@5 5b@4"},
    {"drain_short_gop", cfg(2, 120), 6, "", 2, "0I+idr 3P 1b 2b 5P 4b"},
    {"drain_single", cfg(2, 120), 5, "", 2, "0I+idr 3P 1b 2b 4P"},
    {"delay2", cfg(0, 120, 0, 1, 2), 4, "", 2, "0I+idr 1P 2P 3P"},
    {"delay2_b2", cfg(2, 120, 0, 1, 2), 7, "", 4, "0I+idr 3P 1b 2b 6P 4b 5b"},
    {"la_len4_b2", cfg(2, 120, 0, 1, 0, 4), 10, "", 4, "0I+idr 3P 1b 2b 6P 4b 5b 9P 7b 8b"},
    {"spacing0_b2", cfg(2, 0), 10, "", 2, "0I+idr 3P 1b 2b 6P 4b 5b 9P 7b 8b"},
    {"spacing0_forced_key", cfg(0, 0), 6, "3k", 0, "0I+idr 1P 2P 3I+cra 4P 5P"},
};

// Builds the string that the test compares with gop_case::expected. Each coded frame adds its
// order, a kind letter, an IRAP suffix, a POC suffix and a leading-picture marker.
std::string describe(const std::vector<tolv_frame*>& coded,
                     const std::vector<int64_t>& orders) {
    std::ostringstream s;
    int64_t irap = 0, last_key = -1;
    for (size_t i = 0; i < coded.size(); i++) {
        const tolv_frame* f = coded[i];
        int64_t o = orders[i];
        const bool ref = f->flags & FRAME_REF;
        const char kinds[] = "IPB";
        // kind indexes "IPB". Any value from 3 up prints '?', so an unexpected kind shows up in
        // the mismatch.
        char k = f->kind < 3 ? kinds[f->kind] : '?';
        // A frame without FRAME_REF gets a lower-case letter. For example, a non-reference B frame
        // prints as 'b'.
        if (!ref) k = char(k - 'A' + 'a');
        s << (i ? " " : "") << o << k;
        if (f->flags & FRAME_IDR) s << "+idr";
        else if (f->flags & FRAME_CRA) s << "+cra";
        else if (f->flags & FRAME_KEY) s << "+key";
        // POC as the access-unit writer derives it: an IDR picture restarts the count.
        if (f->flags & FRAME_IDR) irap = o;
        // Only the most recent IDR frame resets the base. A CRA frame does not, so in
        // spacing5_b2_cra frame 5 still has POC 5 and no '@' suffix.
        int64_t poc = (f->flags & FRAME_IDR) ? 0 : o - irap;
        if (poc != o) s << "@" << poc;
        // A frame that comes after a key frame in coding order but has a smaller order is leading.
        // In spacing3_b2_cra, 1b is coded after 3I, and 1 < 3, so it prints "1b<".
        if (o < last_key) s << "<";
        if (f->flags & FRAME_KEY) last_key = o;
    }
    return s.str();
}

class LookaheadGop : public testing::TestWithParam<gop_case> {};

// Forced tokens such as "5i" are read with std::stoi, which stops at the letter. The last
// character then picks the IDR set or the key set.
TEST_P(LookaheadGop, CodingOrderKindsAndKeyFrames) {
    const gop_case& c = GetParam();
    la_encoder enc(c.cfg);
    std::set<int> force_idr, force_key;
    std::istringstream in(c.forced);
    for (std::string tok; in >> tok;)
        (tok.back() == 'i' ? force_idr : force_key).insert(std::stoi(tok));

    std::vector<tolv_frame*> coded;
    std::vector<int64_t> orders;
    int none_before_first = 0;
    // Each coded frame must have left the lookahead by the time la_enqueue hands it out.
    auto code = [&](tolv_frame* f) {
        EXPECT_FALSE(f->state & FSTATE_IN_LA);
        coded.push_back(f);
        orders.push_back(f->order);
        // The descriptor is needed after the frame object is recycled.
        static tolv_frame copies[64];
        // The descriptor is copied before retire() because the released frame object can be handed
        // out again by a later take() and overwritten. The array holds 64 frames, and every case
        // codes at most 12.
        copies[coded.size() - 1] = *f;
        coded.back() = &copies[coded.size() - 1];
        enc.retire(f);
    };
    // Intake numbers frames 0, 1, 2 and so on in arrival order. la_enqueue returns nothing while
    // the lookahead still needs more frames to decide, and those empty calls before the first
    // output are counted against leading_none.
    for (int i = 0; i < c.nb_frames; i++) {
        tolv_frame* f = enc.take(1000 * i, force_key.count(i), force_idr.count(i));
        EXPECT_EQ(f->order, i);
        EXPECT_EQ(f->timestamp, 1000 * i);
        tolv_frame* out = la_enqueue(enc.md, f);
        if (out) code(out);
        else if (coded.empty()) none_before_first++;
    }
    // Drain as the frame driver does: repeat until a frame leaves or none is left inside.
    while (enc.md->nb_la_frames > 0) {
        tolv_frame* out = la_enqueue(enc.md, nullptr);
        if (out) code(out);
    }
    EXPECT_EQ(none_before_first, c.leading_none);
    EXPECT_EQ(describe(coded, orders), c.expected);
    // Once drained, neither the pending nor the decided queue may hold anything, and a further
    // flush must return null.
    EXPECT_EQ(enc.md->la.nb_pending, 0);
    EXPECT_EQ(enc.md->la.nb_decided, 0);
    EXPECT_EQ(la_enqueue(enc.md, nullptr), nullptr);
    // Every frame object went back to its pool.
    EXPECT_EQ(enc.md->nb_unused_objs[POOL_FRAME], enc.md->pool_capacity[POOL_FRAME]);
}

INSTANTIATE_TEST_SUITE_P(Configs, LookaheadGop, testing::ValuesIn(gop_cases),
                         [](const testing::TestParamInfo<gop_case>& i) { return i.param.name; });

// Only I pictures may be IDR pictures, and no picture is coded before the
// IDR picture its POC counts from, whatever the forced frames.
TEST(Lookahead, ForcedFramesNeverMakeInterIdrOrNegativePoc) {
    // Covers every key frame type, four b-frame counts and a forced IDR at each position from 1 to
    // 11, with spacing 7 over 16 frames.
    for (int type = 0; type < 3; type++)
        for (int bframes : {1, 2, 3, 5})
            for (int at = 1; at < 12; at++) {
                SCOPED_TRACE(testing::Message() << "type " << type << " bframes " << bframes
                                                << " forced IDR at " << at);
                la_encoder enc(cfg(bframes, 7, type));
                int64_t irap = 0;
                // Any key frame must be kind 0 (I). Each IDR frame moves the POC base to its
                // order, and a later frame with a smaller order would have a negative POC.
                auto check = [&](tolv_frame* f) {
                    if (f->flags & FRAME_KEY) {
                        EXPECT_EQ(f->kind, 0);
                    }
                    if (f->flags & FRAME_IDR) irap = f->order;
                    EXPECT_GE(f->order, irap);
                    enc.retire(f);
                };
                for (int i = 0; i < 16; i++) {
                    tolv_frame* out = la_enqueue(enc.md, enc.take(i, false, i == at));
                    if (out) check(out);
                }
                while (enc.md->nb_la_frames > 0)
                    if (tolv_frame* out = la_enqueue(enc.md, nullptr)) check(out);
            }
}

// A POC near the limit forces an IDR frame so that POCs restart.
TEST(Lookahead, IntakeRestartsPocBeyondLimit) {
    la_encoder enc(cfg(0, 120));
    tolv_frame last{};
    struct poc_case { int32_t last_poc; bool key, idr; uint32_t flags; };
    const poc_case cases[] = {
        {1999999999, false, false, 0},
        {2000000000, false, false, FRAME_KEY | FRAME_IDR},
        {2000000000, true, false, FRAME_KEY | FRAME_IDR},
        {5, true, false, FRAME_KEY},
        {5, false, true, FRAME_KEY | FRAME_IDR},
        {5, true, true, FRAME_KEY | FRAME_IDR},
    };
    // The first frame of a stream is always a key IDR frame, whatever was requested.
    tolv_frame* first = enc.take(0, false, false);
    EXPECT_EQ(first->flags, FRAME_KEY | FRAME_IDR);
    EXPECT_EQ(first->state, FSTATE_IN_LA);
    enc.retire(first);
    enc.md->last_coded[0] = &last;
    // Rows 1 and 2 show that 1999999999 passes unchanged while 2000000000 forces key plus IDR even
    // with no request. The rows at POC 5 show that a forced key alone gives only FRAME_KEY, and
    // that FRAME_IDR appears only when IDR is requested.
    for (const poc_case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.last_poc << " " << c.key << c.idr);
        last.poc = c.last_poc;
        tolv_frame* f = enc.take(1, c.key, c.idr);
        EXPECT_EQ(f->flags, c.flags);
        enc.retire(f);
    }
    // The encoder must not keep a pointer to the local frame once the test returns.
    enc.md->last_coded[0] = nullptr;
}

// Intake copies the visible picture and replicates its last column and row
// out to the coded size, chroma included, also for odd source sizes.
TEST(Lookahead, IntakeCopiesAndPadsToCodedSize) {
    struct size_case { int w, h; };
    // Odd sizes leave chroma one sample short of luma divided by two. A 1x1 source gives chroma
    // planes of zero width and height.
    for (size_case sc : {size_case{13, 9}, size_case{16, 16}, size_case{1, 1}, size_case{22, 7}}) {
        SCOPED_TRACE(testing::Message() << sc.w << "x" << sc.h);
        la_config c = cfg(0, 120);
        c.width = sc.w, c.height = sc.h;
        la_encoder enc(c);
        // Source planes in the frame share one stride, st, and are indexed in samples. The test's
        // own input planes are indexed in bytes.
        const int cw = enc.md->coded_width, ch = enc.md->coded_height, st = enc.md->stride;
        const int maxv = TOLV_HBD ? 1023 : 255;
        for (int p = 0; p < 3; p++) {
            int w = p ? sc.w >> 1 : sc.w, h = p ? sc.h >> 1 : sc.h;
            for (int y = 0; y < h; y++)
                for (int x = 0; x < w; x++) {
                    // The pattern is reduced modulo maxv+1, which keeps every sample a legal value
                    // at the build's bit depth.
                    pixel v = pixel((x * 37 + y * 11 + p * 90) % (maxv + 1));
                    // memcpy is needed because the odd byte stride can leave a sample unaligned.
                    memcpy(&enc.plane[p][size_t(y) * enc.stride[p] + x * sizeof(pixel)], &v,
                           sizeof(v));
                }
        }
        tolv_frame* f = enc.take(0, false, false);
        for (int p = 0; p < 3; p++) {
            SCOPED_TRACE(p);
            int w = p ? sc.w >> 1 : sc.w, h = p ? sc.h >> 1 : sc.h;
            int pw = p ? cw >> 1 : cw, ph = p ? ch >> 1 : ch;
            for (int y = 0; y < ph; y++)
                for (int x = 0; x < pw; x++) {
                    pixel want;
                    // When a chroma plane has no visible samples, as with a 1x1 source, intake
                    // must fill it with 1 << (bit_depth[1] - 1), which is 128 at 8 bits.
                    if (w == 0 || h == 0) {
                        want = pixel(1 << (enc.md->bit_depth[1] - 1));
                    } else {
                        // Positions past the visible edge repeat the last column or row. For a
                        // 13-wide luma plane, x = 15 expects the sample at sx = 12.
                        int sx = x < w ? x : w - 1, sy = y < h ? y : h - 1;
                        want = pixel((sx * 37 + sy * 11 + p * 90) % (maxv + 1));
                    }
                    ASSERT_EQ(f->src_planes[p][y * st + x], want) << x << "," << y;
                }
        }
    }
}

}  // namespace
}  // namespace TOLV_NS

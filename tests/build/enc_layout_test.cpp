// Encoder block layout, set-up, tear-down and object pools.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <unistd.h>

#include "enc.h"

namespace TOLV_NS {
namespace {

// Tests how the encoder measures, creates and frees itself inside one block of memory that the
// caller supplies. Each test builds parameters with tolv_set_default_params and tolv_clamp_params,
// then either measures them with enc_measure_or_create or enc_measure, or creates an encoder
// through test_encoder. It then checks the tolv_main_data fields, the per-thread context, the CTB
// layout and the pools that enc_create laid out. The pool tests drive enc_pool_take,
// enc_attach_src_picture, enc_attach_rec_picture and enc_pool_release_frame on a live encoder, and
// enc_free tears it down. Expected figures come from case tables whose [2] columns are indexed by
// build_index, and the failure cases check each error message word for word.
constexpr bool hbd = TOLV_HBD != 0;

// Sizes that are multiples of 64 keep every element of an array of these structures on a 64-byte
// boundary whenever the first element is on one.
static_assert(sizeof(tolv_main_data) % 64 == 0);
static_assert(sizeof(tolv_enc_thread) % 64 == 0);
static_assert(sizeof(tolv_frame) % 64 == 0);

// Rounds up to the next multiple of 64, so 0 gives 0, 64 gives 64 and 65 gives 128.
uint64_t round64(uint64_t v) { return (v + 63) / 64 * 64; }

// Sets the size after the defaults and before the clamp, so the clamp sees the final size. Callers
// that edit more fields afterwards call tolv_clamp_params again.
tolv_enc_params clamped_params(int width, int height) {
    tolv_enc_params p;
    tolv_set_default_params(&p);
    p.width = width;
    p.height = height;
    tolv_clamp_params(&p);
    return p;
}

// Passes neither a block nor a handle and returns the layout that the call fills in. When error is
// given, it receives the message for parameters that cannot be laid out.
enc_layout measure_layout(const tolv_enc_params& p, const char** error = nullptr) {
    enc_layout l;
    enc_measure_or_create(&p, nullptr, nullptr, error, &l);
    return l;
}

// An encoder created in a block of exactly mem_size bytes that ends where its
// allocation ends and starts 63 bytes into it, so never on a 64-byte boundary.
struct test_encoder {
    enc_layout layout;
    // The whole allocation: the 63 guard bytes followed by the encoder's block.
    uint8_t* raw = nullptr;
    // The start of the block handed to enc_create, 63 bytes into raw.
    uint8_t* base = nullptr;
    // The exact mem_size from the layout, so the block ends exactly where the allocation ends.
    uint64_t size = 0;
    // The handle that enc_create wrote. The tests expect it to point into the block at the first
    // 64-byte boundary.
    tolv_main_data* md = nullptr;
    const char* error = nullptr;
    // The return value of enc_create, where 0 means success. It starts at -1, so a constructor
    // that never reached the call would not look like a success.
    int result = -1;

    explicit test_encoder(const tolv_enc_params& p) {
        layout = measure_layout(p);
        size = layout.mem_size;
        // Allocating 63 extra bytes gives a block that ends exactly where the allocation ends, so
        // any write past the block leaves the allocation.
        raw = static_cast<uint8_t*>(malloc(size + 63));
        base = raw + 63;
        // Filling the guard bytes with 0x5A lets a test detect that enc_create wrote before the
        // start of the block.
        memset(raw, 0x5A, 63);
        memset(base, 0, size);
        void* handle = nullptr;
        // Creation runs even when it fails, because the failure tests inspect result, error and md
        // afterwards.
        result = enc_create(&p, base, &handle, &error);
        md = static_cast<tolv_main_data*>(handle);
    }
    // enc_free runs before free because md lies inside raw's allocation.
    ~test_encoder() {
        enc_free(md);
        free(raw);
    }
    // A copy would free raw twice.
    test_encoder(const test_encoder&) = delete;
    test_encoder& operator=(const test_encoder&) = delete;

    // The layout offsets (off_thread, off_segment, off_frames, off_la_slots) are taken relative to
    // md, not to base.
    uint8_t* at(uint64_t off) const { return reinterpret_cast<uint8_t*>(md) + off; }
    // True only when all n bytes starting at p fall within [base, base + size).
    bool inside(const void* p, uint64_t n) const {
        auto* b = static_cast<const uint8_t*>(p);
        return b >= base && b + n <= base + size;
    }
};

// ---- Geometry and sizes ----

struct figures_case {
    const char* name;
    // cb0 and cb1 go to cb_range and pcm0 goes to pcm_range[0]. A pcm0 of -1 is used for the case
    // without PCM.
    int width, height, cb0, cb1, pcm0;
    int32_t wc, hc, stride[2];
    int64_t luma[2], chroma[2];
    // These are the CTB count, the bytes reserved for each CTB in the bitstream area, and the
    // bitstream buffer size. The table fits bs_size = nb_ctbs × (ctb_bytes + 1) + 17131; for
    // example, CIF gives 30 × 47692 + 17131 = 1447891.
    int32_t nb_ctbs, ctb_bytes, bs_size;
    // n, s and r are the numbers of frame, source and reconstruction objects. With defaults n =
    // ref + la_len + la_delay + 2 = 3, s = la_len + la_delay + 1 = 1 and r = ref + 1 = 2.
    int64_t n, s, r, pic[2];  // pic: P, the bytes of one reconstructed picture
};

// [2] columns: 8-bit build, high-bit-depth build.
const figures_case figures_cases[] = {
    {"cif_defaults", 352, 288, 3, 6, 3, 352, 288, {512, 512}, {221248, 442432},
     {110624, 221216}, 30, 47691, 1447891, 3, 1, 2, {1070272, 2065600}},
    {"hd_defaults", 1920, 1080, 3, 6, 3, 1920, 1080, {2112, 2080}, {2585152, 5091904},
     {1292576, 2545952}, 510, 47691, 24340051, 3, 1, 2, {13159104, 24439488}},
    {"width_one", 1, 64, 3, 6, 3, 8, 64, {192, 160}, {40000, 66624}, {20000, 33312}, 1, 47691,
     64823, 3, 1, 2, {180416, 300224}},
    {"no_pcm_ctb16", 352, 288, 3, 4, -1, 352, 288, {512, 512}, {221248, 442432},
     {110624, 221216}, 396, 3023, 1214635, 3, 1, 2, {1072448, 2067776}},
};

TEST(EncLayout, WorkedFigures) {
    // Selects the column of every [2] figure for the build under test.
    const int b = build_index;
    for (const figures_case& c : figures_cases) {
        SCOPED_TRACE(c.name);
        tolv_enc_params p = clamped_params(c.width, c.height);
        p.cb_range[0] = static_cast<int8_t>(c.cb0);
        p.cb_range[1] = static_cast<int8_t>(c.cb1);
        p.pcm_range[0] = static_cast<int8_t>(c.pcm0);
        // The edits are clamped again, so the figures describe clamped parameters.
        tolv_clamp_params(&p);

        // With 64x64 CTBs, CIF has ceil(352/64) × ceil(288/64) = 6 × 5 = 30 CTBs, and 1920x1080
        // has 30 × 17 = 510. The table's luma figures fit stride × (hc + 144) + 64 bytes: 512 ×
        // 432 + 64 = 221248.
        const enc_layout l = measure_layout(p);
        EXPECT_EQ(l.coded_width, c.wc);
        EXPECT_EQ(l.coded_height, c.hc);
        EXPECT_EQ(l.stride, c.stride[b]);
        EXPECT_EQ(l.luma_bytes, c.luma[b]);
        EXPECT_EQ(l.chroma_bytes, c.chroma[b]);
        EXPECT_EQ(l.nb_ctbs, c.nb_ctbs);
        EXPECT_EQ(l.ctb_bytes, c.ctb_bytes);
        EXPECT_EQ(l.bs_size, c.bs_size);
        EXPECT_EQ(l.nb_frames, c.n);
        EXPECT_EQ(l.nb_src, c.s);
        EXPECT_EQ(l.nb_rec, c.r);
        EXPECT_EQ(l.rec_pic_bytes, c.pic[b]);

        // Both entry points must agree: enc_measure writes mem_size and bs_size back into the
        // parameters.
        enc_measure(&p);
        EXPECT_EQ(p.mem_size, l.mem_size);
        EXPECT_EQ(p.bs_size, c.bs_size);

        // The encoder itself holds the same geometry.
        test_encoder e(p);
        ASSERT_EQ(e.result, 0) << e.error;
        EXPECT_EQ(e.md->stride, c.stride[b]);
        EXPECT_EQ(e.md->plane_bytes[0], c.luma[b]);
        EXPECT_EQ(e.md->plane_bytes[1], c.chroma[b]);
        EXPECT_EQ(e.md->nb_ctbs, c.nb_ctbs);
        EXPECT_EQ(e.md->ctb_bytes, c.ctb_bytes);
        EXPECT_EQ(e.md->coded_width, c.wc);
        EXPECT_EQ(e.md->coded_height, c.hc);
        EXPECT_EQ(e.md->src_width, c.width);
        // The pool of auxiliary objects is expected to hold as many entries as the source pool.
        EXPECT_EQ(e.md->nb_unused_objs[POOL_FRAME], c.n);
        EXPECT_EQ(e.md->nb_unused_objs[POOL_SRC], c.s);
        EXPECT_EQ(e.md->nb_unused_objs[POOL_AUX], c.s);
        EXPECT_EQ(e.md->nb_unused_objs[POOL_REC], c.r);
        // Two consecutive reconstruction objects lie one picture apart. For CIF 8-bit that is
        // round64(4 × 221248 + 110624 + 11 × 6336 + 3 × 1584 + 6 × 30) = 1070272.
        auto* rec0 = static_cast<uint8_t*>(e.md->unused_objs[POOL_REC][0]);
        auto* rec1 = static_cast<uint8_t*>(e.md->unused_objs[POOL_REC][1]);
        EXPECT_EQ(rec1 - rec0, c.pic[b]);
    }
}

struct queue_case {
    const char* name;
    // The reference count and the lookahead length and delay: the parameters that size the frame
    // queues and pools.
    int ref, la_len, la_delay;
};
const queue_case queue_cases[] = {
    {"defaults", 1, 0, 0},
    {"deep_lookahead", 2, 3, 2},
    {"all_intra", 0, 16, 8},
};

// mem_size is the sum of the regions, in block order, with the sizes of the
// structures as laid out, plus 64 bytes for aligning md in the caller's block.
TEST(EncLayout, MemSizeIsTheSumOfTheRegions) {
    // Rebuilds mem_size region by region from the layout's plane sizes, so a new region or a
    // changed order breaks this sum.
    for (const queue_case& c : queue_cases) {
        SCOPED_TRACE(c.name);
        tolv_enc_params p = clamped_params(352, 288);
        p.ref = static_cast<int8_t>(c.ref);
        p.la_len = static_cast<int16_t>(c.la_len);
        p.la_delay = static_cast<int16_t>(c.la_delay);
        const enc_layout l = measure_layout(p);
        // The default 64x64 CTBs give 30 CTBs for 352x288.
        const uint64_t n = c.ref + c.la_len + c.la_delay + 2, s = c.la_len + c.la_delay + 1,
                       r = c.ref + 1, ctbs = 30;
        const uint64_t y = l.luma_bytes, ca = l.chroma_bytes;
        // The main data, the single thread context and the n frames come first, with no padding
        // between them.
        uint64_t off = sizeof(tolv_main_data) + sizeof(tolv_enc_thread) + n * sizeof(tolv_frame);
        // Each source picture takes one luma plane plus one chroma area, and the whole source
        // region is padded to 64 bytes.
        off = round64(off + s * (y + ca));
        // Each reconstruction picture is padded to 64 bytes on its own. It holds four luma planes,
        // one chroma area and the maps: 11 × c4 + 3 × c8 + 6 × CTBs bytes, where c4 = 6336 4x4
        // blocks and c8 = 1584 8x8 blocks for CIF.
        off += r * round64(4 * y + ca + 11 * 6336 + 3 * 1584 + 6 * ctbs);
        // The bitstream area reserves 47691 bytes for each CTB.
        off += round64(ctbs * 47691);
        // The CTB layout header, one segment and one entry per CTB.
        off = round64(off + sizeof(tolv_ctb_layout) + sizeof(tolv_ctb_segment) +
                      ctbs * sizeof(tolv_ctb_entry));
        // Three pointers, then the pool lists: n frames, s source and s auxiliary entries, and r
        // reconstructions.
        off = round64(off + 3 * sizeof(void*) + (n + 2 * s + r) * sizeof(void*));
        // The lookahead slots come last. With defaults this is 0 + 2 + 0 + 1 + 2 × 1 = 5 pointers.
        off += (c.la_len + 2 + c.la_len + 1 + 2 * (c.la_delay + 1)) * sizeof(void*);
        // The extra 64 bytes let md move up to the next 64-byte boundary in a block of any
        // alignment.
        EXPECT_EQ(l.mem_size, round64(off) + 64);
    }
}

// Under AddressSanitizer any write past the block is reported; elsewhere the
// bounds of every laid-out object are checked.
TEST(EncCreate, StaysInsideAnExactUnalignedBlock) {
    struct block_case {
        const char* name;
        int width, height, ref, la_len, la_delay, wpp;
    };
    // The cases cover a plain case, an odd size with WPP and deep queues, and a 1x1 picture.
    const block_case cases[] = {
        {"cif", 352, 288, 1, 0, 0, 0},
        {"odd_size_wpp", 333, 97, 3, 4, 2, 1},
        {"tiny", 1, 1, 0, 0, 0, 0},
    };
    for (const block_case& c : cases) {
        SCOPED_TRACE(c.name);
        tolv_enc_params p = clamped_params(c.width, c.height);
        p.ref = static_cast<int8_t>(c.ref);
        p.la_len = static_cast<int16_t>(c.la_len);
        p.la_delay = static_cast<int16_t>(c.la_delay);
        p.wpp = static_cast<uint8_t>(c.wpp);
        test_encoder e(p);
        ASSERT_EQ(e.result, 0) << e.error;
        const enc_layout& l = e.layout;
        // This is a precondition: the block must be misaligned for the alignment checks below to
        // mean anything.
        ASSERT_NE(reinterpret_cast<uintptr_t>(e.base) % 64, 0u);
        // md is placed at the first 64-byte boundary inside the block, which lies less than 64
        // bytes from its start.
        EXPECT_EQ(reinterpret_cast<uintptr_t>(e.md) % 64, 0u);
        EXPECT_LT(reinterpret_cast<uint8_t*>(e.md) - e.base, 64);
        // None of the 63 guard bytes may change.
        for (int i = 0; i < 63; i++) ASSERT_EQ(e.raw[i], 0x5A) << "byte before the block written";

        EXPECT_TRUE(e.inside(e.md->threads[0], sizeof(tolv_enc_thread)));
        EXPECT_TRUE(e.inside(e.md->threads, sizeof(void*)));
        EXPECT_TRUE(e.inside(e.md->last_coded, 2 * sizeof(void*)));
        // The lookahead's pointer slots must fit inside the block. Their count comes from
        // la_nb_slots for the same length and delay.
        EXPECT_TRUE(e.inside(e.at(l.off_la_slots),
                             la_nb_slots(c.la_len, c.la_delay) * sizeof(void*)));
        // The lookahead's four arrays are the last region.
        EXPECT_EQ(reinterpret_cast<uint8_t*>(e.md->la.pending), e.at(l.off_la_slots));
        EXPECT_TRUE(e.inside(e.md->la.out_queue, (c.la_delay + 1) * sizeof(void*)));
        // The lookahead is created with la_delay outputs already counted and one frame left before
        // a key frame.
        EXPECT_EQ(e.md->la.nb_out, c.la_delay);
        EXPECT_EQ(e.md->la.key_countdown, 1);
        const uint8_t* seg = e.md->threads[0]->bs_area;
        EXPECT_TRUE(e.inside(seg, uint64_t(l.nb_ctbs) * l.ctb_bytes));
        // Writing the whole bitstream area makes any overrun visible under AddressSanitizer and
        // would overwrite a neighbouring region otherwise.
        memset(const_cast<uint8_t*>(seg), 0xEE, uint64_t(l.nb_ctbs) * l.ctb_bytes);
        const tolv_ctb_layout* cl =
            static_cast<tolv_frame*>(e.md->unused_objs[POOL_FRAME][0])->ctb_layout;
        ASSERT_NE(cl, nullptr);
        EXPECT_TRUE(e.inside(cl->entries, l.nb_ctbs * sizeof(tolv_ctb_entry)));
        // The final CTB entry must close the slice.
        EXPECT_EQ(cl->entries[l.nb_ctbs - 1].ctb_sched_flags & CTB_END_SLICE, CTB_END_SLICE);

        // Every pooled object, written whole.
        for (int cat : {POOL_FRAME, POOL_SRC, POOL_REC}) {
            // Frames are not written over, because their ctb_layout pointers are checked after
            // this loop.
            const uint64_t bytes = cat == POOL_FRAME ? sizeof(tolv_frame)
                                   : cat == POOL_SRC ? l.src_pic_bytes
                                                     : l.rec_pic_bytes;
            for (int i = 0; i < e.md->nb_unused_objs[cat]; i++) {
                void* obj = e.md->unused_objs[cat][i];
                ASSERT_TRUE(e.inside(obj, bytes)) << "category " << cat << " object " << i;
                // Writing each source and reconstruction object whole proves that none of them
                // overlaps anything checked afterwards.
                if (cat != POOL_FRAME) memset(obj, 0xC3, bytes);
            }
        }
        // Every frame shares the one CTB layout laid out in the block.
        for (int i = 0; i < e.md->nb_unused_objs[POOL_FRAME]; i++) {
            auto* f = static_cast<tolv_frame*>(e.md->unused_objs[POOL_FRAME][i]);
            EXPECT_EQ(f->ctb_layout, cl);
        }
        EXPECT_TRUE(e.inside(e.md->unused_objs[POOL_REC],
                             e.md->nb_unused_objs[POOL_REC] * sizeof(void*)));
    }
}

// ---- Header and per-thread context ----

// QpC of H.265 Table 8-10 for qPi 0..51.
int qpc_table(int qpi) {
    // Below 30, QpC equals qPi, and above 43 it is qPi − 6, so a clipped qPi of 57 gives 51.
    if (qpi < 30) return qpi;
    // This table covers qPi 30 to 43 in order.
    static const int t[] = {29, 30, 31, 32, 33, 33, 34, 34, 35, 35, 36, 36, 37, 37};
    if (qpi < 44) return t[qpi - 30];
    return qpi - 6;
}

TEST(EncCreate, ChromaQpTable) {
    for (int offset : {-12, -3, 0, 5, 12}) {
        SCOPED_TRACE(offset);
        tolv_enc_params p = clamped_params(64, 64);
        p.chroma_qp_offset = static_cast<int8_t>(offset);
        test_encoder e(p);
        ASSERT_EQ(e.result, 0) << e.error;
        // Checks all 52 luma QPs against the standard table after adding the offset. For example,
        // an offset of −12 with v = 5 clips qPi to 0.
        for (int v = 0; v < 52; v++) {
            // 8-bit chroma: qPi clips to 0..57 (H.265 8.6.1), so QpC reaches 51.
            const int qpi = std::min(std::max(v + offset, 0), 57);
            EXPECT_EQ(e.md->chroma_qp[v], qpc_table(qpi)) << "v " << v;
        }
    }
}

TEST(EncCreate, FlagsFromTheParameters) {
    struct flag_case {
        const char* name;
        // A pointer to the uint8_t parameter that should drive the flag, so one loop covers every
        // flag.
        uint8_t tolv_enc_params::*member;
        uint32_t bit;
    };
    const flag_case cases[] = {
        {"deblock", &tolv_enc_params::deblock, ENC_DEBLOCK},
        {"sao", &tolv_enc_params::sao, ENC_SAO},
        {"transquant_bypass", &tolv_enc_params::transquant_bypass, ENC_TQ_BYPASS},
        {"sign_hiding", &tolv_enc_params::sign_hiding, ENC_SIGN_HIDING},
        {"rdoq", &tolv_enc_params::rdoq, ENC_RDOQ},
        {"transform_skip", &tolv_enc_params::transform_skip, ENC_TRANSFORM_SKIP},
        {"amp", &tolv_enc_params::amp, ENC_AMP},
        {"tmv", &tolv_enc_params::tmv, ENC_TMV},
        {"chroma_me", &tolv_enc_params::chroma_me, ENC_CHROMA_ME},
        {"wpp", &tolv_enc_params::wpp, ENC_WPP},
    };
    for (const flag_case& c : cases)
        for (uint8_t on : {0, 1}) {
            SCOPED_TRACE(std::string(c.name) + (on ? " on" : " off"));
            tolv_enc_params p = clamped_params(64, 64);
            // Only the one member changes between the on and off runs, so the expected bit follows
            // that member alone.
            p.*c.member = on;
            test_encoder e(p);
            ASSERT_EQ(e.result, 0) << e.error;
            EXPECT_EQ(e.md->flags & c.bit, on ? c.bit : 0u);
            // Always set, whatever the parameters.
            EXPECT_EQ(e.md->flags & (ENC_DEBLOCK_ALL | ENC_HPEL_PLANES),
                      uint32_t(ENC_DEBLOCK_ALL | ENC_HPEL_PLANES));
        }
    // With scaling on and smooth intra off, ENC_SCALING is the only one of the three bits that is
    // set.
    tolv_enc_params p = clamped_params(64, 64);
    p.scaling = 1;
    p.smooth_intra = 0;
    test_encoder e(p);
    ASSERT_EQ(e.result, 0) << e.error;
    EXPECT_EQ(e.md->flags & (ENC_SCALING | ENC_SMOOTH_INTRA | ENC_PCM), uint32_t(ENC_SCALING));
}

TEST(EncCreate, HeaderAndThreadContext) {
    struct ctx_case {
        const char* name;
        int rdo, hm_me, bframes, ref, chroma_me;
    };
    const ctx_case cases[] = {
        {"fast_path", 0, 0, 0, 1, 0},
        {"full_rdo_hm", 1, 1, 2, 3, 1},
        {"no_refs", 0, 0, 0, 0, 0},
    };
    for (const ctx_case& c : cases) {
        SCOPED_TRACE(c.name);
        // 200x100 with 64x64 CTBs gives ceil(200/64) = 4 columns and ceil(100/64) = 2 rows.
        tolv_enc_params p = clamped_params(200, 100);
        p.rdo = static_cast<int8_t>(c.rdo);
        p.hm_me = static_cast<uint8_t>(c.hm_me);
        p.all_intra = 1;
        p.bframes = static_cast<int8_t>(c.bframes);
        p.ref = static_cast<int8_t>(c.ref);
        p.chroma_me = static_cast<uint8_t>(c.chroma_me);
        p.me_metric[0] = 1, p.me_metric[1] = 0, p.me_metric[2] = 1;
        p.me_count[0] = 7, p.me_count[1] = 2, p.me_count[2] = 0;
        tolv_clamp_params(&p);
        test_encoder e(p);
        ASSERT_EQ(e.result, 0) << e.error;
        tolv_main_data* md = e.md;
        EXPECT_EQ(md->build, build_index);
        EXPECT_EQ(md->ctb_size, 64);
        EXPECT_EQ(md->chroma_shift[0], 1);
        EXPECT_EQ(md->chroma_shift[1], 1);
        EXPECT_EQ(md->ctb_cols, 4);
        EXPECT_EQ(md->ctb_rows, 2);
        EXPECT_EQ(md->log2_poc_lsb, 8);
        // The first default reference count is never below 1, even in the no_refs case where ref
        // is 0.
        EXPECT_EQ(md->nb_default_refs[0], std::max(c.ref, 1));
        EXPECT_EQ(md->nb_default_refs[1], 1);
        // One picture is reordered exactly when B-frames are enabled.
        EXPECT_EQ(md->nb_reorder, c.bframes != 0);
        EXPECT_EQ(md->me_stage.code[0], 2);
        EXPECT_EQ(md->me_stage.code[1], 0);
        // The third stage's code goes up by one when chroma motion estimation is on.
        EXPECT_EQ(md->me_stage.code[2], 2 + c.chroma_me);
        EXPECT_EQ(md->me_stage.count[0], 7);
        EXPECT_EQ(md->me_stage.count[2], 0);
        EXPECT_EQ(md->nb_threads, 1);
        EXPECT_EQ(md->nb_busy, 0);
        EXPECT_EQ(md->last_coded[0], nullptr);
        EXPECT_EQ(md->hm_me_order, -1);
        EXPECT_EQ(md->base_qp, 30);  // constant QP
        EXPECT_EQ(md->yuv_dump, nullptr);
        // A successful create leaves every motion-estimation plane allocated.
        for (pixel* plane : md->hm_me_planes) EXPECT_NE(plane, nullptr);

        // The single thread context sits at off_thread, and its bitstream area sits at
        // off_segment.
        tolv_enc_thread* t = md->threads[0];
        EXPECT_EQ(reinterpret_cast<uint8_t*>(t), e.at(e.layout.off_thread));
        EXPECT_EQ(t->md, md);
        EXPECT_EQ(t->stride, md->stride);
        EXPECT_EQ(t->no_rdo, c.rdo == 0);
        EXPECT_EQ(t->hm_me, c.hm_me);
        EXPECT_EQ(t->all_intra, 1);
        EXPECT_EQ(t->nullify_inter_tb, 0);
        EXPECT_EQ(t->scratch_top, t->scratch);
        // The CABAC coder is wired to the four cabac_encode functions.
        EXPECT_EQ(t->cbs.coder.encode_bin, &cabac_encode_bin);
        EXPECT_EQ(t->cbs.coder.encode_bypass, &cabac_encode_bypass);
        EXPECT_EQ(t->cbs.coder.encode_bypass_bits, &cabac_encode_bypass_bits);
        EXPECT_EQ(t->cbs.coder.encode_term0, &cabac_encode_term0);
        EXPECT_EQ(t->bs_area, e.at(e.layout.off_segment));
        // Every neighbour cell starts at CB_SENTINEL. The sentinel coding block checked below is
        // 64x64 with a z index of 127 and no flags.
        for (auto& row : t->nb_map)
            for (int16_t cell : row) EXPECT_EQ(cell, CB_SENTINEL);
        const tolv_cb& s = t->cb[CB_SENTINEL];
        EXPECT_EQ(s.log2_size, 6);
        EXPECT_EQ(s.z_idx, 127);
        EXPECT_EQ(s.flags, 0);
    }
}

// ---- CTB layout ----

struct sched_case {
    const char* name;
    // With wpp set, the encoder codes with wavefront parallel processing.
    int width, height, wpp;
    // The expected schedule and neighbour flags per CTB in raster order. Entries past the case's
    // CTB count are zero and are never read.
    uint8_t sched[6];
    uint8_t nbr[6];
};

// 64x64 CTBs; a width of 96 gives two CTB columns (1.5 CTBs), 64 one.
const sched_case sched_cases[] = {
    {"two_columns_wpp", 96, 192, 1,
     {0x04, 0x12, 0x08, 0x12, 0x08, 0x13}, {0, 0x8, 0x6, 0xB, 0x6, 0xB}},
    {"two_columns", 96, 192, 0, {0x04, 0, 0, 0, 0, 0x03}, {0, 0x8, 0x6, 0xB, 0x6, 0xB}},
    {"one_column_wpp", 64, 192, 1, {0x06, 0x06, 0x07}, {0, 0x2, 0x2}},
    {"one_column", 64, 192, 0, {0x04, 0, 0x03}, {0, 0x2, 0x2}},
    {"one_ctb_wpp", 64, 64, 1, {0x07}, {0}},
};

TEST(EncCtbLayout, ScheduleAndNeighbourFlags) {
    for (const sched_case& c : sched_cases) {
        SCOPED_TRACE(c.name);
        tolv_enc_params p = clamped_params(c.width, c.height);
        p.wpp = static_cast<uint8_t>(c.wpp);
        test_encoder e(p);
        ASSERT_EQ(e.result, 0) << e.error;
        // Any frame will do, because all frames share one layout.
        auto* f = static_cast<tolv_frame*>(e.md->unused_objs[POOL_FRAME][0]);
        const tolv_ctb_layout* cl = f->ctb_layout;
        // One segment covers every CTB.
        ASSERT_EQ(cl->nb_segments, 1);
        EXPECT_EQ(cl->segments[0].first_ctb, 0);
        EXPECT_EQ(cl->segments[0].nb_ctbs, e.md->nb_ctbs);
        for (int i = 0; i < e.md->nb_ctbs; i++) {
            SCOPED_TRACE(i);
            EXPECT_EQ(cl->entries[i].ctb_sched_flags, c.sched[i]);
            EXPECT_EQ(cl->entries[i].ctb_flags, c.nbr[i]);
            // Entries are in raster order, so entry i is at column i % ctb_cols and row i /
            // ctb_cols.
            EXPECT_EQ(cl->entries[i].ctb_x, i % e.md->ctb_cols);
            EXPECT_EQ(cl->entries[i].ctb_y, i / e.md->ctb_cols);
        }
    }
}

struct bounds_case {
    const char* name;
    int width, height, cb1, ctb_x, ctb_y;
    // The expected motion-estimation and motion-compensation bounds, four of each, for the CTB at
    // (ctb_x, ctb_y).
    int16_t me[4], mc[4];
};

const bounds_case bounds_cases[] = {
    {"cif_top_left", 352, 288, 6, 0, 0, {-248, -248, 484, 484}, {-268, -268, 1416, 1160}},
    {"cif_second_column", 352, 288, 6, 1, 0, {-484, -248, 484, 484}, {-524, -268, 1160, 1160}},
    {"cif_bottom_right", 352, 288, 6, 5, 4, {-484, -484, 120, 120}, {-1548, -1292, 136, 136}},
    // px 48 stays below the 121-sample cap of the search (px 64 reaches it).
    {"ctb16_px48", 128, 64, 4, 3, 0, {-440, -248, 312, 248}, {-460, -268, 328, 264}},
    // 16384 + 2 samples do not fit 16 bits of quarter samples: saturated.
    {"wide_left", 16384, 64, 6, 0, 0, {-248, -248, 484, 248}, {-268, -268, 32767, 264}},
    {"wide_right", 16384, 64, 6, 255, 0, {-484, -248, 248, 248}, {-32768, -268, 264, 264}},
};

TEST(EncCtbLayout, MotionBounds) {
    for (const bounds_case& c : bounds_cases) {
        SCOPED_TRACE(c.name);
        tolv_enc_params p = clamped_params(c.width, c.height);
        p.cb_range[1] = static_cast<int8_t>(c.cb1);
        tolv_clamp_params(&p);
        test_encoder e(p);
        ASSERT_EQ(e.result, 0) << e.error;
        auto* f = static_cast<tolv_frame*>(e.md->unused_objs[POOL_FRAME][0]);
        // Looks up the CTB's raster index. For example, cif_bottom_right at (5, 4) is entry 4 × 6
        // + 5 = 29, the last of the 30 CTBs.
        const tolv_ctb_entry& en = f->ctb_layout->entries[c.ctb_y * e.md->ctb_cols + c.ctb_x];
        for (int k = 0; k < 4; k++) {
            EXPECT_EQ(en.me_bounds[k], c.me[k]) << "me_bounds[" << k << "]";
            EXPECT_EQ(en.mc_bounds[k], c.mc[k]) << "mc_bounds[" << k << "]";
        }
    }
}

// 16384x576 with 16x16 CTBs has 36864 CTBs, past the signed 16-bit range.
TEST(EncCtbLayout, CtbCountBeyondSixteenBits) {
    // 16384/16 = 1024 columns and 576/16 = 36 rows give 36864 CTBs.
    tolv_enc_params p = clamped_params(16384, 576);
    p.cb_range[0] = 3, p.cb_range[1] = 4;
    p.pcm_range[0] = 3, p.pcm_range[1] = 3;
    tolv_clamp_params(&p);
    test_encoder e(p);
    ASSERT_EQ(e.result, 0) << e.error;
    EXPECT_EQ(e.md->nb_ctbs, 36864);
    EXPECT_EQ(e.md->ctb_cols, 1024);
    EXPECT_EQ(e.md->ctb_rows, 36);
    auto* f = static_cast<tolv_frame*>(e.md->unused_objs[POOL_FRAME][0]);
    const tolv_ctb_entry& last = f->ctb_layout->entries[36863];
    EXPECT_EQ(last.ctb_x, 1023);
    EXPECT_EQ(last.ctb_y, 35);
    EXPECT_EQ(last.ctb_sched_flags, CTB_END_SLICE | CTB_END_SUBSTREAM);
    EXPECT_EQ(f->ctb_layout->segments[0].nb_ctbs, 36864);
    // The same bitstream-size rule as the figures tables holds past 16-bit counts, with nothing
    // truncated.
    EXPECT_EQ(e.layout.bs_size, 36864 * (e.layout.ctb_bytes + 1) + 17131);
}

// 8x8 coding-tree blocks pass the parameter clamp but are not valid HEVC.
TEST(EncCreate, RefusesEightByEightCtbs) {
    tolv_enc_params p = clamped_params(64, 64);
    // A log2 size of 3 gives 8x8 coding-tree blocks.
    p.cb_range[0] = 3, p.cb_range[1] = 3;
    tolv_clamp_params(&p);
    test_encoder e(p);
    EXPECT_NE(e.result, 0);
    EXPECT_STREQ(e.error, "coding-tree blocks must be at least 16x16 (cb-range)");
}

// The 8-bit build holds samples in bytes; deeper samples are refused, not truncated.
TEST(EncCreate, BitDepthMatchesTheBuild) {
    tolv_enc_params p = clamped_params(64, 64);
    p.bit_depth[0] = p.bit_depth[1] = 10;
    tolv_clamp_params(&p);
    test_encoder e(p);
    // A high-bit-depth build accepts 10-bit samples.
    if (TOLV_HBD) {
        EXPECT_EQ(e.result, 0) << e.error;
    } else {
        EXPECT_NE(e.result, 0);
        EXPECT_STREQ(e.error, "the 8-bit build codes 8-bit samples only (bit-depth)");
    }
}

// ---- Intra availability ----

int z_order(int x, int y) {
    // Interleaves the bits, putting x in the even bits and y in the odd bits, for coordinates 0 to
    // 255. For example, (1, 0) gives 1, (0, 1) gives 2, (1, 1) gives 3 and (2, 0) gives 4.
    int z = 0;
    for (int b = 0; b < 8; b++) z |= ((x >> b) & 1) << (2 * b) | ((y >> b) & 1) << (2 * b + 1);
    return z;
}

// Samples of the run of 4x4 blocks starting at (x4 + dx, y4 + dy) and going
// (sx, sy) that are coded before (x4, y4) in z-scan order, the CTB above
// reaching two CTBs wide and the CTB to the left reaching the CTB's bottom.
int coded_run(int n, int x4, int y4, int dx, int dy, int sx, int sy) {
    int count = 0;
    // The loop ends at the first uncoded block. Every caller steps one coordinate by 1, so the
    // walk always leaves the coded region.
    for (int k = 0;; k++) {
        const int x = x4 + dx + k * sx, y = y4 + dy + k * sy;
        bool coded;
        // With 4x4 units, n is the CTB width, so the row above is available up to twice that
        // width.
        if (y < 0) coded = x < 2 * n;        // CTB row above
        else if (x < 0) coded = y < n;       // CTB to the left
        else coded = x < n && y < n && z_order(x, y) < z_order(x4, y4);
        // The run stops at the first gap, so coded blocks beyond the gap are never counted.
        if (!coded) break;
        count++;
    }
    return count;
}

// Returns −1 for 0; otherwise it returns the position of the top set bit, so 16 gives 4 and 17
// gives 4.
int floor_log2_of(int v) {
    int n = -1;
    while (v) v >>= 1, n++;
    return n;
}

TEST(EncIntraAvail, MatchesZScanCodingOrder) {
    for (int cb1 = 4; cb1 <= 6; cb1++) {
        SCOPED_TRACE(1 << cb1);
        tolv_enc_params p = clamped_params(128, 128);
        p.cb_range[0] = 3, p.cb_range[1] = static_cast<int8_t>(cb1);
        p.pcm_range[0] = 3, p.pcm_range[1] = 3;
        tolv_clamp_params(&p);
        test_encoder e(p);
        ASSERT_EQ(e.result, 0) << e.error;
        // n is the CTB size counted in 4x4 blocks: 4, 8 or 16.
        const int n = (1 << cb1) / 4;
        for (int y4 = 0; y4 < n; y4++)
            for (int x4 = 0; x4 < n; x4++) {
                const int above = coded_run(n, x4, y4, 0, -1, 1, 0);
                const int left = coded_run(n, x4, y4, -1, 0, 0, 1);
                // Packs log2(run) + 2 for the row above into the low nibble and for the column to
                // the left into the high nibble. At (0, 0) with n = 16, the above run is 32 and
                // the left run is 16, giving 7 | 6 << 4 = 103.
                const int want = (floor_log2_of(above) + 2) | (floor_log2_of(left) + 2) << 4;
                EXPECT_EQ(e.md->intra_avail[x4 + y4 * n], want) << "x4 " << x4 << " y4 " << y4;
            }
    }
}

// ---- Pools and pictures ----

// The margins of every plane stay inside its own plane or area.
TEST(EncPools, AttachedPlanesKeepTheirMargins) {
    for (const figures_case& c : figures_cases) {
        SCOPED_TRACE(c.name);
        tolv_enc_params p = clamped_params(c.width, c.height);
        p.cb_range[1] = static_cast<int8_t>(c.cb1);
        tolv_clamp_params(&p);
        test_encoder e(p);
        ASSERT_EQ(e.result, 0) << e.error;
        tolv_main_data* md = e.md;
        // The test takes a frame and attaches one source and one reconstruction picture, so the
        // planes it checks are live.
        auto* f = static_cast<tolv_frame*>(enc_pool_take(md, POOL_FRAME));
        enc_attach_src_picture(md, f);
        enc_attach_rec_picture(md, f);
        const int64_t s = md->stride, wc = md->coded_width, hc = md->coded_height;
        const int64_t y_samples = md->plane_bytes[0] / int64_t(sizeof(pixel));
        const int64_t ca_samples = md->plane_bytes[1] / int64_t(sizeof(pixel));
        // [first, last] samples a plane with margin m touches, relative to its origin.
        auto check = [&](const pixel* origin, const pixel* start, int64_t len, int64_t w,
                         int64_t h, int m, const char* what) {
            SCOPED_TRACE(what);
            // The first sample touched, m rows and m columns before the origin, must not fall
            // before the area's start.
            EXPECT_GE(origin - m * s - m, start);
            // The end of the last row, including its right margin, must not pass the area's end.
            EXPECT_LE(origin + (h + m - 1) * s + w + m, start + len);
        };
        auto* src = static_cast<pixel*>(f->pool_objs[POOL_SRC]);
        check(f->src_planes[0], src, y_samples, wc, hc, 72, "source luma");
        check(f->src_planes[1], src + y_samples, ca_samples, wc / 2, hc / 2, 36, "source cb");
        check(f->src_planes[2], src + y_samples, ca_samples, wc / 2, hc / 2, 36, "source cr");
        // Cb's right margin ends before Cr's left margin of the same row.
        EXPECT_LE(f->src_planes[1] + wc / 2 + 36, f->src_planes[2] - 36);
        // Cb and Cr share one chroma area, with Cr starting half a stride after Cb on every row.
        EXPECT_EQ(f->src_planes[2] - f->src_planes[1], s / 2);

        auto* rec = static_cast<pixel*>(f->pool_objs[POOL_REC]);
        // The four luma planes of a reconstruction picture lie back to back, each y_samples long.
        for (int i = 0; i < 4; i++)
            check(f->rec_planes[i], rec + i * y_samples, y_samples, wc, hc, 72, "rec luma");
        check(f->rec_chroma[0], rec + 4 * y_samples, ca_samples, wc / 2, hc / 2, 36, "rec cb");
        check(f->rec_chroma[1], rec + 4 * y_samples, ca_samples, wc / 2, hc / 2, 36, "rec cr");

        // Maps follow the planes in order and end where the picture's bytes end.
        const int64_t c4 = (wc / 4) * (hc / 4), c8 = c4 / 4;
        auto* rec_bytes = static_cast<uint8_t*>(f->pool_objs[POOL_REC]);
        // The maps start right after the four luma planes and the one chroma area.
        auto* maps = rec_bytes + 4 * int64_t(md->plane_bytes[0]) + md->plane_bytes[1];
        EXPECT_EQ(reinterpret_cast<uint8_t*>(f->mv_map), maps);
        EXPECT_EQ(reinterpret_cast<uint8_t*>(f->edge_map), maps + 8 * c4);
        EXPECT_EQ(f->ctb_area, maps + 8 * c4 + 2 * c8);
        EXPECT_EQ(reinterpret_cast<uint8_t*>(f->qp_map), f->ctb_area + 6 * md->nb_ctbs);
        EXPECT_EQ(f->block_flags, reinterpret_cast<uint8_t*>(f->qp_map) + c8);
        EXPECT_EQ(reinterpret_cast<uint8_t*>(f->ref_idx_map), f->block_flags + c4);
        // The ref_idx map ends inside the picture and less than 64 bytes before its end, so the
        // picture size is the maps' end rounded up to 64.
        EXPECT_LE(reinterpret_cast<uint8_t*>(f->ref_idx_map) + 2 * c4,
                  rec_bytes + e.layout.rec_pic_bytes);
        EXPECT_GT(reinterpret_cast<uint8_t*>(f->ref_idx_map) + 2 * c4 + 64,
                  rec_bytes + e.layout.rec_pic_bytes);
    }
}

TEST(EncPools, TakeReturnsTheMostRecentlyReturnedObject) {
    tolv_enc_params p = clamped_params(64, 64);
    // ref = 2 gives 2 + 0 + 0 + 2 = 4 frames.
    p.ref = 2;
    tolv_clamp_params(&p);
    test_encoder e(p);
    ASSERT_EQ(e.result, 0) << e.error;
    tolv_main_data* md = e.md;
    // Fresh lists hold the objects in block order and hand out the last first.
    auto* frames = reinterpret_cast<tolv_frame*>(e.at(e.layout.off_frames));
    // The fresh list is in block order, so take hands out frames[3] first, then frames[2].
    ASSERT_EQ(md->nb_unused_objs[POOL_FRAME], 4);
    tolv_frame* a = static_cast<tolv_frame*>(enc_pool_take(md, POOL_FRAME));
    tolv_frame* b = static_cast<tolv_frame*>(enc_pool_take(md, POOL_FRAME));
    EXPECT_EQ(a, &frames[3]);
    EXPECT_EQ(b, &frames[2]);
    // A frame goes back to the frame pool only if it records itself in pool_objs[POOL_FRAME] and
    // holds no state bits that keep it.
    a->pool_objs[POOL_FRAME] = a;
    b->pool_objs[POOL_FRAME] = b;
    a->state = 0;
    b->state = 0;
    // b goes back before a, so a ends up on top and is taken first.
    enc_pool_release_frame(md, b);
    enc_pool_release_frame(md, a);
    EXPECT_EQ(md->nb_unused_objs[POOL_FRAME], 4);
    EXPECT_EQ(enc_pool_take(md, POOL_FRAME), a);
    EXPECT_EQ(enc_pool_take(md, POOL_FRAME), b);
}

struct release_case {
    const char* name;
    uint32_t state;
    // Whether the frame, its source picture and its reconstruction go back to their pools.
    bool frame_back, src_back, rec_back;
};
// In these cases, LAST_CODED, REF and IN_LA each keep the frame. Only IN_LA keeps the source
// picture, and only REF keeps the reconstruction.
const release_case release_cases[] = {
    {"free", 0, true, true, true},
    {"coded", FSTATE_CODED, true, true, true},
    {"last_coded", FSTATE_CODED | FSTATE_LAST_CODED, false, true, true},
    {"reference", FSTATE_CODED | FSTATE_REF, false, true, false},
    {"last_coded_reference", FSTATE_LAST_CODED | FSTATE_REF, false, true, false},
    {"in_lookahead", FSTATE_IN_LA, false, false, true},
    {"everything_held", FSTATE_IN_LA | FSTATE_REF | FSTATE_LAST_CODED, false, false, false},
};

TEST(EncPools, ReleaseByState) {
    for (const release_case& c : release_cases) {
        SCOPED_TRACE(c.name);
        test_encoder e(clamped_params(64, 64));
        ASSERT_EQ(e.result, 0) << e.error;
        tolv_main_data* md = e.md;
        auto* f = static_cast<tolv_frame*>(enc_pool_take(md, POOL_FRAME));
        f->pool_objs[POOL_FRAME] = f;
        enc_attach_src_picture(md, f);
        enc_attach_rec_picture(md, f);
        void* src = f->pool_objs[POOL_SRC];
        void* rec = f->pool_objs[POOL_REC];
        ASSERT_NE(src, nullptr);
        ASSERT_NE(rec, nullptr);
        // A snapshot of all four pool counts, indexed in the order FRAME, SRC, AUX and REC.
        const int16_t before[4] = {md->nb_unused_objs[0], md->nb_unused_objs[1],
                                   md->nb_unused_objs[2], md->nb_unused_objs[3]};
        // The data of a returned picture stays as it was.
        static_cast<uint8_t*>(src)[0] = 0x77;
        // The state alone decides what comes back, because the frame owns the same objects in
        // every case.
        f->state = c.state;
        enc_pool_release_frame(md, f);
        // A returned object clears its pool_objs entry, while a held object keeps it.
        EXPECT_EQ(md->nb_unused_objs[POOL_FRAME], before[0] + c.frame_back);
        EXPECT_EQ(md->nb_unused_objs[POOL_SRC], before[1] + c.src_back);
        EXPECT_EQ(md->nb_unused_objs[POOL_AUX], before[2]);
        EXPECT_EQ(md->nb_unused_objs[POOL_REC], before[3] + c.rec_back);
        EXPECT_EQ(f->pool_objs[POOL_FRAME], c.frame_back ? nullptr : f);
        EXPECT_EQ(f->pool_objs[POOL_SRC], c.src_back ? nullptr : src);
        EXPECT_EQ(f->pool_objs[POOL_REC], c.rec_back ? nullptr : rec);
        // The first byte of the source picture still reads 0x77 after release, whether or not the
        // picture went back.
        EXPECT_EQ(static_cast<uint8_t*>(src)[0], 0x77);
        if (c.src_back) {
            EXPECT_EQ(enc_pool_take(md, POOL_SRC), src);
        }
        if (c.rec_back) {
            EXPECT_EQ(enc_pool_take(md, POOL_REC), rec);
        }
        if (c.frame_back) {
            EXPECT_EQ(enc_pool_take(md, POOL_FRAME), f);
        }
    }
}

TEST(EncPoolsDeathTest, TakingFromAnEmptyPoolNamesFileAndLine) {
    // The threadsafe style runs the death statement in a freshly executed copy of the test binary.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    test_encoder e(clamped_params(64, 64));
    ASSERT_EQ(e.result, 0) << e.error;
    // The default parameters give one source object, so a second take finds the pool empty.
    ASSERT_EQ(e.md->nb_unused_objs[POOL_SRC], 1);
    enc_pool_take(e.md, POOL_SRC);
    // The failure message must give the file and line of the assertion that failed.
    EXPECT_DEATH(enc_pool_take(e.md, POOL_SRC),
                 "enc\\.cpp:[0-9]+: assertion failed: md->nb_unused_objs\\[cat\\]");
}

// ---- Failures ----

TEST(EncCreate, YuvDumpThatCannotBeOpened) {
    // This encoder is created with a YUV dump path that cannot be opened.
    tolv_enc_params p = clamped_params(64, 64);
    char bad[] = "/nonexistent-tolv-dir/rec.yuv";
    p.yuv_dump = bad;
    test_encoder e(p);
    EXPECT_NE(e.result, 0);
    ASSERT_NE(e.error, nullptr);
    EXPECT_STREQ(e.error, "cannot open YUV dump file /nonexistent-tolv-dir/rec.yuv: No such file or directory");
    ASSERT_NE(e.md, nullptr);  // the handle is still written
    EXPECT_EQ(e.md->yuv_dump, nullptr);
    // After this failure, no motion-estimation plane stays allocated.
    for (pixel* plane : e.md->hm_me_planes) EXPECT_EQ(plane, nullptr);
    enc_free(e.md);  // again: harmless (the destructor frees a third time)
}

TEST(EncCreate, YuvDumpOpenedAndClosed) {
    // The X characters are the template that mkstemp replaces to make a unique file, which exists
    // before the encoder opens it.
    char path[] = "/tmp/tolv_enc_dump_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // Only the path is needed, so the file descriptor is closed right away.
    close(fd);
    tolv_enc_params p = clamped_params(64, 64);
    p.yuv_dump = path;
    {
        test_encoder e(p);
        ASSERT_EQ(e.result, 0) << e.error;
        EXPECT_EQ(e.error, nullptr);
        ASSERT_NE(e.md->yuv_dump, nullptr);
        EXPECT_EQ(fputs("x", e.md->yuv_dump), 1);
        // enc_free closes the dump and clears yuv_dump. The destructor then calls enc_free a
        // second time.
        enc_free(e.md);
        EXPECT_EQ(e.md->yuv_dump, nullptr);
    }
    // The file is read back after the encoder has gone, to show that the written byte reached the
    // file.
    FILE* f = fopen(path, "rb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(fgetc(f), 'x');  // written and flushed by the close
    fclose(f);
    unlink(path);
}

// The other chroma formats are measured (with their own chroma areas) but refused.
TEST(EncCreate, RefusesChromaFormatsOtherThan420) {
    struct chroma_case {
        const char* name;
        int format;
        int64_t chroma_per_luma_x2;  // CA x 2 / Y
    };
    // The third field is the chroma area times 2 divided by the luma plane: 0 for 4:0:0, 2 for
    // 4:2:2 (chroma equals luma) and 4 for 4:4:4 (twice luma).
    const chroma_case cases[] = {{"400", 0, 0}, {"422", 2, 2}, {"444", 3, 4}};
    for (const chroma_case& c : cases) {
        SCOPED_TRACE(c.name);
        tolv_enc_params p = clamped_params(352, 288);
        p.chroma_format = static_cast<int8_t>(c.format);
        const enc_layout l = measure_layout(p);
        EXPECT_GT(l.mem_size, 0u);
        EXPECT_GT(l.bs_size, 0);
        // Measuring still sizes each format's own chroma area.
        EXPECT_EQ(l.chroma_bytes * 2, l.luma_bytes * c.chroma_per_luma_x2);
        if (c.format != 0) {
            // The Cr origin lies inside the chroma area for every format that has chroma.
            EXPECT_LT(l.origin[2], l.chroma_bytes);
        }
        test_encoder e(p);
        EXPECT_NE(e.result, 0);
        EXPECT_STREQ(e.error, "only 4:2:0 chroma is supported");
        // Unlike the YUV dump failure, this refusal leaves the handle null.
        EXPECT_EQ(e.md, nullptr);
    }
}

// edit breaks one parameter after the clamp, and message is the exact error expected from both
// measure and create.
struct bad_case {
    const char* name;
    void (*edit)(tolv_enc_params*);
    const char* message;
};

// The first case, 16384x16384 without PCM, is expected to fail with "bitstream buffer size too
// large".
const bad_case bad_cases[] = {
    {"bs_size_beyond_int32",
     [](tolv_enc_params* p) {
         p->width = p->height = 16384;
         p->pcm_range[0] = -1;
     },
     "bitstream buffer size too large"},
    {"width_zero", [](tolv_enc_params* p) { p->width = 0; }, "picture size out of range"},
    {"height_huge", [](tolv_enc_params* p) { p->height = 1 << 30; }, "picture size out of range"},
    {"chroma_format_5", [](tolv_enc_params* p) { p->chroma_format = 5; }, "invalid chroma format"},
    {"chroma_format_negative", [](tolv_enc_params* p) { p->chroma_format = -1; },
     "invalid chroma format"},
    {"cb_range_small", [](tolv_enc_params* p) { p->cb_range[0] = 2; },
     "invalid coding-block size range"},
    {"cb_range_reversed",
     [](tolv_enc_params* p) {
         p->cb_range[0] = 5;
         p->cb_range[1] = 4;
     },
     "invalid coding-block size range"},
    {"pcm_bit_depth", [](tolv_enc_params* p) { p->bit_depth[2] = 100; }, "invalid PCM bit depth"},
    {"ref_17", [](tolv_enc_params* p) { p->ref = 17; }, "invalid reference count"},
    {"la_len_negative", [](tolv_enc_params* p) { p->la_len = -3; }, "invalid lookahead length"},
    {"la_delay_9", [](tolv_enc_params* p) { p->la_delay = 9; }, "invalid lookahead delay"},
};

// Measure reports 0 bytes and create an error for what cannot be laid out.
TEST(EncMeasure, FailsCleanlyWhenSizesCannotBeRepresented) {
    for (const bad_case& c : bad_cases) {
        SCOPED_TRACE(c.name);
        tolv_enc_params p = clamped_params(352, 288);
        c.edit(&p);
        // These nonzero values make it visible that measure sets both sizes to zero.
        p.mem_size = 12345;
        p.bs_size = 678;
        enc_measure(&p);
        EXPECT_EQ(p.mem_size, 0u);
        EXPECT_EQ(p.bs_size, 0);
        const char* error = nullptr;
        // The layout call reports the same message as create.
        measure_layout(p, &error);
        EXPECT_STREQ(error, c.message);
        // A block the size of a valid encoder: create still refuses.
        std::vector<uint8_t> block(measure_layout(clamped_params(64, 64)).mem_size);
        // The handle starts non-null so the test can see create reset it to nullptr.
        void* handle = &block;
        error = nullptr;
        EXPECT_NE(enc_create(&p, block.data(), &handle, &error), 0);
        EXPECT_STREQ(error, c.message);
        EXPECT_EQ(handle, nullptr);
    }
    // An 8192x4320 picture still measures; the largest the clamp allows would
    // need a bitstream buffer beyond the 32-bit size and measures as nothing.
    tolv_enc_params p = clamped_params(8192, 4320);
    enc_measure(&p);
    EXPECT_GT(p.mem_size, 0u);
    // 8192x4320 has 128 × 68 = 8704 CTBs of 64x64, and bs_size follows the usual rule.
    EXPECT_EQ(p.bs_size, 8704 * (47691 + 1) + 17131);
    // 16384x16384 has 256 × 256 = 65536 CTBs, and 65536 × 47692 is past the signed 32-bit range.
    p = clamped_params(16384, 16384);
    enc_measure(&p);
    EXPECT_EQ(p.mem_size, 0u);
    EXPECT_EQ(p.bs_size, 0);
}

#if defined(__SANITIZE_ADDRESS__)
// GCC signals AddressSanitizer with __SANITIZE_ADDRESS__, and Clang signals it through
// __has_feature.
#define TOLV_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TOLV_UNDER_ASAN 1
#endif
#endif

// Unused where the sanitizer's allocator replaces the heap the test measures.
[[maybe_unused]] size_t heap_in_use() {
    // Uses glibc's mallinfo2 and counts both bytes in use in the arenas and bytes in mmap'd
    // chunks, so large planes are included.
    struct mallinfo2 mi = mallinfo2();
    return mi.uordblks + mi.hblkhd;
}

// With too little address space for the 35 working planes, create frees the
// planes it got and fails with a message. Runs in a child process, whose
// address-space limit cannot disturb the other tests.
TEST(EncCreateDeathTest, HeapPlaneFailureFreesAndFails) {
#ifdef TOLV_UNDER_ASAN
    GTEST_SKIP() << "the sanitizer's allocator does not honour an address-space limit";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child reports each failing check with its own exit code from 2 to 8, and exits with 0
    // only if every check passes.
    auto child = [] {
        tolv_enc_params p = clamped_params(1920, 1080);
        const enc_layout l = measure_layout(p);
        // The block is allocated before the limit is set, so only the heap planes hit the limit.
        void* block = calloc(1, l.mem_size);
        if (!block) _exit(2);
        // The first field of /proc/self/statm is the process's total size in pages.
        long pages = 0;
        FILE* statm = fopen("/proc/self/statm", "r");
        if (!statm || fscanf(statm, "%ld", &pages) != 1) _exit(3);
        fclose(statm);
        // Room for a few of the ~5 MB planes, not for all 35.
        const rlim_t limit = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) + (32u << 20);
        // The heap is measured after the stream is closed and before the limit, so only create's
        // own allocations can change it.
        const size_t before = heap_in_use();
        struct rlimit rl = {limit, limit};
        // RLIMIT_AS caps the address space of this child process alone.
        if (setrlimit(RLIMIT_AS, &rl)) _exit(4);
        void* handle = nullptr;
        const char* error = nullptr;
        const int result = enc_create(&p, block, &handle, &error);
        const size_t after = heap_in_use();
        // Create has to fail, give the expected message, clear every plane and leave the heap
        // exactly as it found it.
        if (result == 0) _exit(5);
        if (!error || strcmp(error, "cannot allocate the motion-estimation planes")) _exit(6);
        auto* md = static_cast<tolv_main_data*>(handle);
        for (pixel* plane : md->hm_me_planes)
            if (plane) _exit(7);
        if (after != before) _exit(8);
        enc_free(md);
        _exit(0);
    };
    // EXPECT_EXIT runs the lambda in a child process and passes only when it exits with 0,
    // whatever it writes.
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
#endif
}

}  // namespace
}  // namespace TOLV_NS

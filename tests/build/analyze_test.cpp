// CTB analysis: the save stack, the engine left as found, decisions a person
// can check on made-up pictures (flat, noise, blocks predicted by one intra
// mode), the second pass, and the rate-distortion gain of full RDO.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "analyze.h"
#include "analyze_cost.h"
#include "cabac.h"
#include "enc.h"
#include "enc_cbinfo.h"
#include "enc_frame.h"
#include "test_open_encoder.h"
#include "enc_geom.h"
#include "intra.h"
#include "pixel.h"
#include "rec.h"

namespace TOLV_NS {
namespace {

constexpr uint32_t MASK_ALL = STACK_Y | STACK_CB | STACK_CR | STACK_TT | STACK_CTX;

// Source sample generator: (component, x, y) in the component's samples.
using sample_fn = std::function<int(int comp, int x, int y)>;

// An encoder of this build with one frame set up as the frame driver sets it
// up, so that CTBs can be analysed one by one.
struct ctb_bench {
    tolv_enc_params p{};
    void* mem = nullptr;
    tolv_main_data* md = nullptr;
    tolv_enc_thread* t = nullptr;
    tolv_frame* f = nullptr;
    int width = 0, height = 0;

    ~ctb_bench() {
        if (md) enc_free(md);
        free(mem);
    }

    bool open(const char* text, int w, int h) {
        width = w;
        height = h;
        if (!test_open_encoder(&p, text, w, h, &mem, &md)) return false;
        t = md->threads[0];
        return true;
    }

    int bit_depth(int comp) const { return md->bit_depth[comp != 0]; }
    int max_sample(int comp) const { return (1 << bit_depth(comp)) - 1; }

    // A new frame of the given kind whose source samples come from gen.
    void begin_frame(int kind, int qp, const sample_fn& gen) {
        f = static_cast<tolv_frame*>(enc_pool_take(md, POOL_FRAME));
        enc_attach_src_picture(md, f);
        enc_attach_rec_picture(md, f);
        f->kind = f->coded_kind = uint8_t(kind);
        f->order = 0;
        t->frame = f;
        t->tool_flags[0] = t->tool_flags[1] = md->flags;
        enc_setup_frame_qp(t, f, qp);
        t->nb_lists = 0;
        t->nb_refs[0] = t->nb_refs[1] = 0;
        for (int c = 0; c < 3; c++) {
            const int cw = c ? md->coded_width >> 1 : md->coded_width;
            const int ch = c ? md->coded_height >> 1 : md->coded_height;
            for (int y = 0; y < ch; y++)
                for (int x = 0; x < cw; x++)
                    src(c, x, y) =
                        pixel(std::clamp(gen(c, x, y) << (bit_depth(c) - 8), 0, max_sample(c)));
        }
        cabac_init_engine(&t->cbs, t->cabac_out);
    }

    pixel& src(int c, int x, int y) { return f->src_planes[c][ptrdiff_t(y) * md->stride + x]; }
    pixel& rec(int c, int x, int y) {
        pixel* plane = c ? f->rec_chroma[c - 1] : f->rec_planes[0];
        return plane[ptrdiff_t(y) * md->stride + x];
    }
    // The reconstructed n x n block of component c at (x, y), row by row.
    std::vector<pixel> rec_block(int c, int x, int y, int n) {
        std::vector<pixel> v;
        for (int j = 0; j < n; j++)
            for (int i = 0; i < n; i++) v.push_back(rec(c, x + i, y + j));
        return v;
    }

    // The driver's per-CTB set-up before the analysis.
    void setup_ctb(int addr) {
        const tolv_ctb_entry* e = &f->ctb_layout->entries[addr];
        const int ctb = md->ctb_size;
        t->ctb_idx = addr;
        t->ctb_x = e->ctb_x;
        t->ctb_y = e->ctb_y;
        t->ctb_addr = int32_t(e->ctb_y) * md->ctb_cols + e->ctb_x;
        t->ctb_px = int32_t(e->ctb_x) * ctb;
        t->ctb_py = int32_t(e->ctb_y) * ctb;
        t->ctb_flags = e->ctb_flags;
        t->ctb_sched_flags = e->ctb_sched_flags;
        const int64_t luma_off = int64_t(t->ctb_py) * t->stride + t->ctb_px;
        for (int i = 0; i < 4; i++) t->ctb_rec_luma[i] = f->rec_planes[i] + luma_off;
        const int64_t chroma_off = (t->ctb_px >> 1) + ((int64_t(t->ctb_py) * t->stride) >> 1);
        for (int i = 0; i < 2; i++) t->ctb_rec_chroma[i] = f->rec_chroma[i] + chroma_off;
        const int wc = md->coded_width, hc = md->coded_height;
        t->intra_extent_x = std::min(wc - t->ctb_px, 2 * ctb);
        t->intra_extent_y = std::min(hc - t->ctb_py, ctb);
        for (auto& row : t->nb_map)
            for (int16_t& cell : row) cell = CB_SENTINEL;
        enc_load_ctb_nbrs(t);
        enc_setup_cb_template(t);
        if (e->ctb_sched_flags & CTB_INIT_CTX) cabac_init_contexts(&t->cbs, f->coded_kind, f->qp);
    }

    // A 64x64 picture with a frame of the kind whose first CTB is analysed:
    // the CTB's analysis values are set and the planes hold its trials.
    bool open_analysed(const char* text, int kind, const sample_fn& gen) {
        if (!open(text, 64, 64)) return false;
        begin_frame(kind, 30, gen);
        setup_ctb(0);
        analyze_ctb(t);
        return true;
    }

    // The driver's steps after the analysis that later CTBs depend on.
    void finish_ctb() {
        rec_ctb(t);
        t->cursors.tt_cur = t->tt_buf;
        enc_store_cb_info(t, &t->cb[0]);
    }

    // Every CTB of the frame; after_analysis sees each one before its reconstruction.
    void code_frame(const std::function<void(int addr)>& after_analysis = nullptr) {
        for (int addr = 0; addr < md->nb_ctbs; addr++) {
            setup_ctb(addr);
            analyze_ctb(t);
            if (after_analysis) after_analysis(addr);
            finish_ctb();
        }
    }
};

// Leaves of a decided coding-block tree, in z-order.
void collect_leaves(const tolv_enc_thread* t, int idx, std::vector<const tolv_cb*>* out) {
    const tolv_cb* cb = &t->cb[idx];
    if (!(cb->flags & CB_PRESENT)) return;
    if (cb->flags & CB_SPLIT) {
        for (int k = 0; k < 4; k++) collect_leaves(t, cb->first_child + k, out);
        return;
    }
    out->push_back(cb);
}

uint32_t hash32(uint32_t a) {
    a ^= a >> 16;
    a *= 0x7FEB352Du;
    a ^= a >> 15;
    a *= 0x846CA68Bu;
    a ^= a >> 16;
    return a;
}

// Uniform noise over the full sample range of the 8-bit build's scale.
int noise(int comp, int x, int y) {
    return int(hash32(uint32_t(comp * 7919 + y * 65537 + x * 31 + 12345)) & 255);
}

// A smooth picture with some texture, used where only the machinery matters.
int natural(int comp, int x, int y) {
    const double v = 128 + 60 * std::sin(x * 0.07 + comp) * std::cos(y * 0.05) +
                     12 * std::sin(x * 0.9 + y * 0.4);
    return int(v) + int(hash32(uint32_t(x * 131 + y * 7 + comp)) % 9) - 4;
}

// ---- Save stack ----

TEST(AnalyzeStack, PushPopRestoresTheEnclosingFrames) {
    ctb_bench b;
    ASSERT_TRUE(b.open("rdo=1", 64, 64));
    b.begin_frame(0, 30, natural);
    b.setup_ctb(0);
    tolv_analysis_stack* st = &b.t->stack;
    st->mask = MASK_ALL;
    struct words {
        int32_t cur, best, top, x, y, w, h, tt_off;
    };
    auto snap = [&] {
        return words{st->cur, st->best, st->top, st->x, st->y, st->w, st->h, st->tt_off};
    };
    auto same = [](const words& a, const words& c) { return memcmp(&a, &c, sizeof a) == 0; };
    std::vector<words> seen;
    b.t->cursors.tt_cur = b.t->tt_buf;
    for (int level = 0; level < 4; level++) {
        analyze_stack_begin_cb_block(b.t, &b.t->cb[0], 8 * level, 4 * level, 16 >> (level & 1), 8);
        analyze_stack_store_best(b.t);  // a record of this frame lies below the next frame
        seen.push_back(snap());
        analyze_stack_push(b.t);
        // a new frame inherits the block and starts empty above the last record
        EXPECT_EQ(st->cur, seen.back().top + 32);
        EXPECT_EQ(st->best, st->cur);
        EXPECT_EQ(st->x, seen.back().x);
        EXPECT_EQ(st->tt_off, seen.back().tt_off);
        b.t->cursors.tt_cur += 3;
    }
    for (int level = 3; level >= 0; level--) {
        analyze_stack_pop(b.t);
        EXPECT_TRUE(same(snap(), seen[size_t(level)])) << "level " << level;
    }
    EXPECT_EQ(st->cur, 0);
}

struct mask_case {
    const char* name;
    uint32_t mask;
};
const mask_case mask_cases[] = {
    {"none", 0},
    {"tree", STACK_TT},
    {"luma", STACK_Y},
    {"chroma", STACK_CB | STACK_CR},
    {"cr_only", STACK_CR},
    {"contexts", STACK_CTX},
    {"luma_search", STACK_Y | STACK_TT | STACK_CTX},
    {"chroma_search", STACK_CB | STACK_CR | STACK_CTX},
    {"all", MASK_ALL},
};

// Store a state, scribble over everything, restore: exactly what the mask
// names comes back, and nothing outside the block is touched.
TEST(AnalyzeStack, StoreRestoreCoversWhatTheMaskNames) {
    for (const mask_case& mc : mask_cases) {
        SCOPED_TRACE(mc.name);
        ctb_bench b;
        ASSERT_TRUE(b.open("rdo=1", 128, 64));
        b.begin_frame(0, 30, natural);
        b.setup_ctb(1);  // the block's picture position includes the CTB origin
        tolv_enc_thread* t = b.t;
        tolv_cb* node = &t->cb[2];  // the 32x32 node at (32, 0) of the CTB
        const int bx = 64 + 32 + 8, by = 16, bw = 16, bh = 8;  // the block in the picture
        auto fill = [&](int seed) {
            for (int c = 0; c < 3; c++) {
                const int s = c ? 1 : 0;
                for (int y = 0; y < b.height >> s; y++)
                    for (int x = 0; x < b.width >> s; x++)
                        b.rec(c, x, y) = pixel((x * 7 + y * 3 + c * 50 + seed) & 255);
            }
            for (int i = 0; i < CABAC_NB_CTX; i++)
                t->cbs.contexts[i] = uint8_t((i * 5 + seed) & 127);
        };
        t->stack.mask = mc.mask;
        t->cursors.tt_cur = t->tt_buf + 5;
        fill(0);
        analyze_stack_push(t);
        analyze_stack_begin_cb_block(t, node, 8, 16, bw, bh);
        EXPECT_EQ(t->stack.x, bx);
        EXPECT_EQ(t->stack.y, by);
        // state A: tree bytes, samples and contexts
        for (int i = 0; i < 7; i++) *t->cursors.tt_cur++ = uint8_t(0xA0 + i);
        fill(1);
        std::vector<pixel> a_planes[3];
        for (int c = 0; c < 3; c++) {
            const int s = c ? 1 : 0;
            for (int y = 0; y < b.height >> s; y++)
                for (int x = 0; x < b.width >> s; x++) a_planes[c].push_back(b.rec(c, x, y));
        }
        uint8_t a_ctx[CABAC_NB_CTX];
        memcpy(a_ctx, t->cbs.contexts, sizeof a_ctx);
        if (mc.mask) analyze_stack_store_best_rewind(t);
        // the rewind puts back the block start's tree cursor and, with the
        // mask's contexts, the states of the block start
        if (mc.mask) {
            EXPECT_EQ(t->cursors.tt_cur, t->tt_buf + 5);
            if (mc.mask & STACK_CTX) {
                EXPECT_EQ(t->cbs.contexts[7], uint8_t((7 * 5 + 0) & 127));
            }
        }
        // state B everywhere
        t->cursors.tt_cur = t->tt_buf + 5;
        for (int i = 0; i < 3; i++) *t->cursors.tt_cur++ = uint8_t(0xB0 + i);
        fill(2);
        if (!mc.mask) {
            analyze_stack_pop(t);
            EXPECT_EQ(t->stack.cur, 0);
            continue;
        }
        analyze_stack_restore_best(t);
        if (mc.mask & STACK_TT) {
            EXPECT_EQ(t->cursors.tt_cur, t->tt_buf + 12);
            for (int i = 0; i < 7; i++) EXPECT_EQ(t->tt_buf[5 + i], 0xA0 + i);
        } else {
            EXPECT_EQ(t->cursors.tt_cur, t->tt_buf + 8);
        }
        for (int c = 0; c < 3; c++) {
            const int s = c ? 1 : 0;
            const bool covered = mc.mask & (c == 0 ? STACK_Y : c == 1 ? STACK_CB : STACK_CR);
            int wrong = 0;
            for (int y = 0; y < b.height >> s; y++)
                for (int x = 0; x < b.width >> s; x++) {
                    const bool inside =
                        x >= bx >> s && x < (bx + bw) >> s && y >= by >> s && y < (by + bh) >> s;
                    const pixel want = inside && covered
                                           ? a_planes[c][size_t(y) * (b.width >> s) + x]
                                           : pixel((x * 7 + y * 3 + c * 50 + 2) & 255);
                    wrong += b.rec(c, x, y) != want;
                }
            EXPECT_EQ(wrong, 0) << "component " << c;
        }
        if (mc.mask & STACK_CTX) {
            EXPECT_EQ(memcmp(t->cbs.contexts, a_ctx, CABAC_NB_CTX), 0);
        } else {
            EXPECT_EQ(t->cbs.contexts[9], uint8_t((9 * 5 + 2) & 127));
        }
        analyze_stack_pop(t);
        EXPECT_EQ(t->stack.cur, 0);
    }
}

// Of equal costs the first candidate stays; every call rewinds.
TEST(AnalyzeStack, KeepBestKeepsTheFirstOfEqualCosts) {
    ctb_bench b;
    ASSERT_TRUE(b.open("rdo=1", 64, 64));
    b.begin_frame(0, 30, natural);
    b.setup_ctb(0);
    tolv_enc_thread* t = b.t;
    tolv_cb* node = &t->cb[0];
    t->stack.mask = STACK_TT;
    t->cursors.tt_cur = t->tt_buf;
    analyze_stack_push(t);
    analyze_stack_begin_cb(t, node);
    t->best_cost = COST_INFINITE;
    struct cand {
        int64_t cost;
        int mode;
        uint8_t byte;
        int16_t mvx;
    };
    const cand cands[] = {{100, 1, 0x11, 4}, {100, 2, 0x22, 8}, {101, 4, 0x44, 16}};
    for (const cand& c : cands) {
        *t->cursors.tt_cur++ = c.byte;
        node->mv[0][0] = tolv_mv{c.mvx, 0};
        node->pu_info[0] = uint8_t(c.mode);
        analyze_keep_best(t, node, c.cost, c.mode);
        EXPECT_EQ(t->cursors.tt_cur, t->tt_buf);
    }
    EXPECT_EQ(t->best_cost, 100);
    EXPECT_EQ(t->best_mode, 1);
    EXPECT_EQ(t->best_mv[0][0].x, 4);
    EXPECT_EQ(t->best_pu_info[0], 1);
    analyze_stack_restore_best(t);
    EXPECT_EQ(t->tt_buf[0], 0x11);
    EXPECT_EQ(t->cursors.tt_cur, t->tt_buf + 1);
    *t->cursors.tt_cur++ = 0x55;
    analyze_keep_best(t, node, 99, 7);
    EXPECT_EQ(t->best_mode, 7);
    analyze_stack_pop(t);
}

// ---- CTB entry ----

struct params_case {
    const char* name;
    const char* params;
};
const params_case engine_cases[] = {
    {"fast", "rdo=0"},
    {"full", "rdo=1"},
    {"fast_second_pass", "rdo=0 algo=100000000000"},
    {"full_second_pass", "rdo=1 algo=100000000000"},
    {"preset_25", ""},
    {"preset_0", "quality=0"},
    {"preset_40", "quality=40"},
    {"fast_all_intra_satd", "rdo=0 all-intra=1 qpel=dia,1,satd"},
    {"ctb16", "rdo=1 cb-range=3,4 tb-range=2,3 tb-depth=2,2 algo=100111"},
    {"ctb32_refine_line", "rdo=1 cb-range=3,5 algo=101101"},
    {"refine_walk", "rdo=1 algo=110000"},
    {"refine_step_kept", "rdo=1 algo=100111 smooth-intra=0"},
#if TOLV_HBD
    {"full_10bit", "rdo=1 bit-depth=10,10,10,10"},
    {"fast_10bit_second_pass", "rdo=0 bit-depth=10,10,10,10 algo=100000000000"},
#endif
};

class AnalyzeEngine : public testing::TestWithParam<params_case> {};

// The engine (registers, output pointers, bin coders, counter, contexts) is
// byte-identical before and after every CTB, in I and P pictures, and the
// stack is back at its base; no_rdo keeps its value.
TEST_P(AnalyzeEngine, LeftAsFound) {
    const params_case& pc = GetParam();
    ctb_bench b;
    ASSERT_TRUE(b.open(pc.params, 96, 80));  // edge CTBs on the right and at the bottom
    const uint8_t no_rdo = b.t->no_rdo;
    for (int kind : {0, 1}) {
        SCOPED_TRACE(kind ? "P" : "I");
        b.begin_frame(kind, kind ? 32 : 27, natural);
        b.t->cbs.bits = 0x123456789ULL;
        for (int addr = 0; addr < b.md->nb_ctbs; addr++) {
            b.setup_ctb(addr);
            uint8_t before[sizeof(tolv_cabac_bs)];
            memcpy(before, &b.t->cbs, sizeof before);
            EXPECT_EQ(analyze_ctb(b.t), 1);
            EXPECT_EQ(memcmp(before, &b.t->cbs, sizeof before), 0) << "CTB " << addr;
            EXPECT_EQ(b.t->stack.cur, 0);
            EXPECT_EQ(b.t->no_rdo, no_rdo);
            b.finish_ctb();
        }
        enc_pool_release_frame(b.md, b.f);
    }
}

INSTANTIATE_TEST_SUITE_P(Params, AnalyzeEngine, testing::ValuesIn(engine_cases),
                         [](const testing::TestParamInfo<params_case>& i) { return i.param.name; });

// analyze_cb leaves the stack where it found it, at the base frame and nested.
TEST(AnalyzeCb, StackBackAtItsFrameAfterEachCb) {
    for (const char* params : {"rdo=0", "rdo=1"}) {
        SCOPED_TRACE(params);
        ctb_bench b;
        ASSERT_TRUE(b.open(params, 64, 64));
        b.begin_frame(0, 30, natural);
        b.setup_ctb(0);
        analyze_ctb(b.t);  // sets the CTB's analysis values
        tolv_enc_thread* t = b.t;
        for (int node : {0, 1, 4, 5, 21, 84}) {
            SCOPED_TRACE(node);
            rec_reset_tt_cursors(t);
            t->stack.mask = t->no_rdo ? STACK_TT : MASK_ALL;
            analyze_cb(t, &t->cb[node]);
            EXPECT_EQ(t->stack.cur, 0);
            analyze_stack_push(t);
            const int32_t cur = t->stack.cur;
            rec_reset_tt_cursors(t);
            analyze_cb(t, &t->cb[node]);
            EXPECT_EQ(t->stack.cur, cur);
            analyze_stack_pop(t);
        }
    }
}

TEST(AnalyzeCtb, LambdaUnits) {
    struct lambda_case {
        double lambda;
        int32_t q8, sqrt_q8;
    };
    const lambda_case cases[] = {{0.0, 0, 0}, {2.0, 512, 362}, {36.48, 9339, 1546}};
    for (const lambda_case& c : cases) {
        SCOPED_TRACE(c.lambda);
        ctb_bench b;
        ASSERT_TRUE(b.open("rdo=0", 64, 64));
        b.begin_frame(0, 30, natural);
        b.setup_ctb(0);
        b.t->lambda = c.lambda;
        analyze_ctb(b.t);
        EXPECT_EQ(b.t->lambda_q8, c.q8);
        EXPECT_EQ(b.t->sqrt_lambda_q8, c.sqrt_q8);
    }
}

// The second pass leaves no_rdo as it found it: with "rdo" 1 every CTB keeps
// its first pass with full RDO.
TEST(AnalyzeCtb, SecondPassKeepsNoRdo) {
    for (const char* params : {"rdo=0 algo=100000000000", "rdo=1 algo=100000000000"}) {
        SCOPED_TRACE(params);
        ctb_bench b;
        ASSERT_TRUE(b.open(params, 128, 64));
        const uint8_t no_rdo = b.t->no_rdo;
        EXPECT_EQ(no_rdo, strstr(params, "rdo=0") ? 1 : 0);
        b.begin_frame(0, 30, natural);
        b.code_frame([&](int) { EXPECT_EQ(b.t->no_rdo, no_rdo); });
    }
}

struct range_case {
    const char* name;
    int log2_min_tb, log2_max_tb, root, max_depth, lo, hi;
};
const range_case range_cases[] = {
    {"cb64_tb32", 2, 5, 6, 4, 1, 4},    // a 64x64 root must split once
    {"cb64_depth0", 2, 5, 6, 0, 1, 1},  // the forced split beats the depth limit
    {"cb8_depth4", 2, 5, 3, 4, 0, 1},   // down to 4x4 only
    {"cb16_tb8_16", 3, 4, 4, 4, 0, 1},  // down to 8x8 only
    {"cb32_tb8_16", 3, 4, 5, 0, 1, 1},  // no split beyond the forced one
    {"cb8_min8", 3, 5, 3, 3, 0, 0},    // a leaf at the smallest transform
    {"part4_min4", 2, 5, 2, 4, 0, 0},  // an NxN partition of an 8x8 CB
};

TEST(AnalyzeCb, DepthRange) {
    for (const range_case& c : range_cases) {
        SCOPED_TRACE(c.name);
        tolv_enc_thread* t = static_cast<tolv_enc_thread*>(calloc(1, sizeof(tolv_enc_thread)));
        t->log2_min_tb = uint8_t(c.log2_min_tb);
        t->log2_max_tb = uint8_t(c.log2_max_tb);
        const tolv_depth_range r = analyze_depth_range(t, c.root, c.max_depth);
        EXPECT_EQ(r.lo, c.lo);
        EXPECT_EQ(r.hi, c.hi);
        free(t);
    }
}

// Nodes outside the picture are left untouched; nodes across its edge split
// without an unsplit trial; every leaf lies inside the coded picture.
TEST(AnalyzeCb, PictureEdge) {
    for (const char* params : {"rdo=0", "rdo=1"}) {
        SCOPED_TRACE(params);
        ctb_bench b;
        ASSERT_TRUE(b.open(params, 72, 40));
        b.begin_frame(0, 30, natural);
        for (int addr = 0; addr < b.md->nb_ctbs; addr++) {
            b.setup_ctb(addr);
            tolv_enc_thread* t = b.t;
            tolv_cb before[CB_NBR_FIRST];
            for (int i = 0; i < CB_NBR_FIRST; i++)
                if (!(t->cb[i].flags & CB_PRESENT)) memset(t->cb[i].luma_mode, 0x55, 4);
            memcpy(before, t->cb, sizeof before);
            analyze_ctb(t);
            for (int i = 0; i < CB_NBR_FIRST; i++) {
                if (before[i].flags & CB_PRESENT) {
                    if (before[i].flags & CB_MUST_SPLIT) {
                        EXPECT_TRUE(t->cb[i].flags & CB_SPLIT) << i;
                    }
                } else {
                    EXPECT_EQ(memcmp(&before[i], &t->cb[i], sizeof(tolv_cb)), 0) << i;
                }
            }
            std::vector<const tolv_cb*> leaves;
            collect_leaves(t, 0, &leaves);
            int area = 0;
            for (const tolv_cb* l : leaves) {
                const int s = 1 << l->log2_size;
                EXPECT_LE(t->ctb_px + l->x + s, b.md->coded_width);
                EXPECT_LE(t->ctb_py + l->y + s, b.md->coded_height);
                area += s * s;
            }
            EXPECT_EQ(area, std::min(64, b.md->coded_width - t->ctb_px) *
                                std::min(64, b.md->coded_height - t->ctb_py));
            b.finish_ctb();
        }
    }
}

// The fast path costs each block and mode once per CTB: a cached cost equals
// a fresh SAD (or SATD) of the source-based prediction, in every CTB.
TEST(AnalyzeTt, FastCostsMatchAFreshPrediction) {
    for (const char* params : {"rdo=0", "rdo=0 qpel=dia,1,satd"}) {
        SCOPED_TRACE(params);
        ctb_bench b;
        ASSERT_TRUE(b.open(params, 128, 64));
        b.begin_frame(0, 30, natural);
        for (int addr = 0; addr < 2; addr++) {
            b.setup_ctb(addr);
            analyze_ctb(b.t);  // fills the cache of this CTB
            b.t->no_rdo = 1;
            analyze_caches_next_ctb(b.t);
            for (int pass = 0; pass < 2; pass++) {  // computed, then cached
                for (int comp = 0; comp < 3; comp++)
                    for (int log2 = 2; log2 <= (comp ? 4 : 5); log2++)
                        for (int mode : {0, 1, 2, 9, 18, 27, 34}) {
                            const int n = 1 << log2, x = (comp ? 32 : 64) - n, y = n;
                            int cbf = 0;
                            const int64_t got =
                                analyze_intra_tb(b.t, 0, 0, &cbf, mode, comp, log2, x, y, 0);
                            tolv_intra_nbuf nb;
                            pixel pred[32 * 32];
                            intra_gather_neighbours(b.t, &nb, 0, comp, n, x, y);
                            intra_pred(pred, &nb, log2, b.bit_depth(comp), mode, 0);
                            const int s = comp ? 1 : 0;
                            int64_t want = 0;
                            if (b.t->dist_metric) {
                                const pixel* src = &b.src(comp, (b.t->ctb_px >> s) + x, y);
                                want = pixel_satd_block(src, b.md->stride, pred, n, n, n,
                                                        b.bit_depth(comp));
                            } else {
                                for (int j = 0; j < n; j++)
                                    for (int i = 0; i < n; i++)
                                        want += std::abs(
                                            int(b.src(comp, (b.t->ctb_px >> s) + x + i, y + j)) -
                                            int(pred[j * n + i]));
                            }
                            EXPECT_EQ(got, want)
                                << "comp " << comp << " size " << n << " mode " << mode;
                            EXPECT_EQ(cbf, 1);
                        }
            }
            b.finish_ctb();
        }
    }
}

// A luma block at a search's origin reuses the trial kept there only while
// its references are the same: after its neighbours change the trial is
// coded afresh (as a fresh CTB codes it), and a kept trial is costed from the
// live context states.
TEST(AnalyzeTt, OriginTrialsFollowTheReferences) {
    struct origin_case {
        int log2, mode, x, y;  // block, mode, origin in the CTB
    };
    const origin_case cases[] = {{2, 26, 0, 8}, {3, 1, 0, 0}, {4, 10, 0, 0}, {5, 0, 0, 0},
                                 {2, 18, 0, 0}};
    ctb_bench b;
    ASSERT_TRUE(b.open("rdo=1", 128, 128));
    b.begin_frame(0, 30, natural);
    b.setup_ctb(3);  // the CTBs to the left and above are there
    tolv_enc_thread* t = b.t;
    rec_prepare_params(t);  // as analyze_ctb does first
    for (int y = 0; y < 128; y++)
        for (int x = 0; x < 128; x++) b.rec(0, x, y) = pixel(natural(0, x, y + 5) << (b.bit_depth(0) - 8));
    uint8_t states[CABAC_NB_CTX];
    memcpy(states, t->cbs.contexts, sizeof states);
    struct outcome {
        int64_t cost;
        int cbf;
        std::vector<pixel> rec;
    };
    for (const origin_case& c : cases) {
        SCOPED_TRACE(testing::Message() << "size " << (1 << c.log2) << " mode " << c.mode);
        const int n = 1 << c.log2, gx = t->ctb_px + c.x, gy = t->ctb_py + c.y;
        // fresh: a new CTB stamp drops every kept trial
        auto trial = [&](bool fresh) {
            if (fresh) analyze_caches_next_ctb(t);
            analyze_intra_refs_begin(t, 1, c.x, c.y);
            outcome o;
            o.cost = analyze_intra_tb(t, c.x, c.y, &o.cbf, c.mode, 0, c.log2, 0, 0, 0);
            o.rec = b.rec_block(0, gx, gy, n);
            analyze_intra_refs_end(t, 1);
            memcpy(t->cbs.contexts, states, sizeof states);
            return o;
        };
        auto same = [](const outcome& a, const outcome& o) {
            EXPECT_EQ(a.cost, o.cost);
            EXPECT_EQ(a.cbf, o.cbf);
            EXPECT_TRUE(a.rec == o.rec);
        };
        const outcome first = trial(true);
        same(trial(false), first);  // kept and taken
        // other neighbours: the corner, the row above and the left column moved
        // by an odd step (up where that stays in range, else down)
        const int step = 37 << (b.bit_depth(0) - 8);
        auto move = [&](pixel& v) { v = pixel(v + step <= b.max_sample(0) ? v + step : v - step); };
        for (int i = -1; i < 2 * n; i++) {
            move(b.rec(0, gx - 1, gy + i));
            if (i >= 0) move(b.rec(0, gx + i, gy - 1));
        }
        const outcome moved = trial(false);
        EXPECT_FALSE(moved.rec == first.rec);
        same(moved, trial(true));
        // other context states: the kept trial's rate follows them
        for (int i = 0; i < 27; i++) states[CTX_sig_coeff_flag + i] = uint8_t(2 * (i % 20) + 1);
        const outcome kept = trial(false);
        same(kept, trial(true));
        // another CTB's source behind the same references: the CTB's start
        // drops the kept trial, and the block codes as one at no search's
        // origin (coded without the caches) does
        std::vector<pixel> saved;
        for (int y = 0; y < n; y++)
            for (int x = 0; x < n; x++) {
                pixel& v = b.src(0, gx + x, gy + y);
                saved.push_back(v);
                v = pixel(b.max_sample(0) - v);
            }
        const outcome other = trial(true);
        outcome direct;
        direct.cost = analyze_intra_tb(t, c.x, c.y, &direct.cbf, c.mode, 0, c.log2, 0, 0, 0);
        direct.rec = b.rec_block(0, gx, gy, n);
        memcpy(t->cbs.contexts, states, sizeof states);
        same(other, direct);
        EXPECT_FALSE(other.rec == kept.rec);
        for (int y = 0; y < n; y++)
            for (int x = 0; x < n; x++) b.src(0, gx + x, gy + y) = saved[size_t(y) * n + x];
    }
}

// The luma search's trials of its own block come back in its final pass only
// for the same mode and, with RDOQ, the same context states: whatever the
// states, a trial in the final pass equals the block coded afresh.
TEST(AnalyzeTt, SearchTrialsComeBackOnlyWithTheirStates) {
    for (const char* params : {"rdo=1", "rdo=1 rdoq=1 sign-hiding=1"}) {
        SCOPED_TRACE(params);
        ctb_bench b;
        ASSERT_TRUE(b.open_analysed(params, 0, noise));
        tolv_enc_thread* t = b.t;
        const int x = 16, y = 16, log2 = 3, n = 1 << log2;
        uint8_t base_ctx[CABAC_NB_CTX];
        memcpy(base_ctx, t->cbs.contexts, sizeof base_ctx);
        struct outcome {
            int64_t cost;
            int cbf;
            std::vector<pixel> rec;
            std::vector<uint8_t> contexts;
            bool operator==(const outcome&) const = default;
        };
        auto trial = [&](int mode) {
            outcome o;
            o.cost = analyze_intra_tb(t, x, y, &o.cbf, mode, 0, log2, 0, 0, 0);
            o.rec = b.rec_block(0, x, y, n);
            o.contexts.assign(t->cbs.contexts, t->cbs.contexts + CABAC_NB_CTX);
            return o;
        };
        for (int mode : {int(INTRA_PLANAR), 10, 26}) {
            SCOPED_TRACE(mode);
            for (bool change : {false, true}) {
                memcpy(t->cbs.contexts, base_ctx, sizeof base_ctx);
                analyze_intra_memo_begin(t, x, y, log2, 0);
                const outcome first = trial(mode);
                ASSERT_NE(first.cbf, 0) << "the trial codes a residual, so that its states count";
                analyze_intra_memo_reuse(t);
                memcpy(t->cbs.contexts, base_ctx, sizeof base_ctx);
                // other states: significance made dear, so that RDOQ keeps fewer levels
                if (change)
                    for (int i = 0; i < 27; i++) t->cbs.contexts[CTX_sig_coeff_flag + i] = uint8_t(2 * 50);
                uint8_t ctx[CABAC_NB_CTX];
                memcpy(ctx, t->cbs.contexts, sizeof ctx);
                const outcome again = trial(mode);
                analyze_intra_memo_end(t);
                memcpy(t->cbs.contexts, ctx, sizeof ctx);
                const outcome want = trial(mode);
                EXPECT_TRUE(again == want) << "cost " << again.cost << " against " << want.cost;
                if (change) {
                    EXPECT_FALSE(want == first);
                }
            }
        }
    }
}

// ---- Chroma trials kept by the chroma mode search ----

// What one chroma trial of an 8x8 CB (a 4x4 block per component) leaves.
struct chroma_outcome {
    int64_t cost = 0;
    int cbf = 0;
    pixel rec[2][16] = {};
    uint8_t contexts[CABAC_NB_CTX] = {};
    uint64_t bits = 0;

    bool operator==(const chroma_outcome& o) const {
        return cost == o.cost && cbf == o.cbf && !memcmp(rec, o.rec, sizeof rec) &&
               !memcmp(contexts, o.contexts, sizeof contexts) && bits == o.bits;
    }
};

struct chroma_trial_case {
    const char* name;
    int mode;
    // a change between the first trial and the second; must_differ: it
    // changes the outcome, so that a kept trial taken again would show
    const std::function<void(ctb_bench&, int px, int py)> change;
    bool must_differ;
    bool taken;  // the second trial comes from the kept one
};

// A trial of the 4x4 chroma block at the origin of a chroma search comes back
// from the kept trials only with all it reads unchanged: the same mode and
// depth, references, chroma residual and coded-block-flag states, in the same
// CTB. Whatever changed, the outcome is that of the block coded afresh.
TEST(AnalyzeTt, ChromaTrialsComeBackOnlyWithWhatTheyRead) {
    auto sample = [](ctb_bench& b, int comp, int x, int y, int delta) {
        pixel& s = b.rec(comp, x, y);
        s = pixel(std::clamp(int(s) + (delta << (b.bit_depth(1) - 8)), 0, b.max_sample(1)));
    };
    const chroma_trial_case cases[] = {
        {"again", INTRA_PLANAR, nullptr, false, true},
        {"luma_states", INTRA_PLANAR,
         [](ctb_bench& b, int, int) { b.t->cbs.contexts[CTX_sig_coeff_flag + 3] ^= 9; }, false,
         true},
        {"above_cb", INTRA_PLANAR,
         [&](ctb_bench& b, int px, int py) { sample(b, 1, px + 1, py - 1, 90); }, true, false},
        {"above_cr", INTRA_PLANAR,
         [&](ctb_bench& b, int px, int py) { sample(b, 2, px + 3, py - 1, -90); }, true, false},
        {"left_cb", INTRA_DC, [&](ctb_bench& b, int px, int py) { sample(b, 1, px - 1, py + 2, 90); },
         true, false},
        {"corner", 18,
         [&](ctb_bench& b, int px, int py) {
             sample(b, 1, px - 1, py - 1, 100);
             sample(b, 2, px - 1, py - 1, -100);
         },
         true, false},
        {"residual_states", INTRA_PLANAR,
         [](ctb_bench& b, int, int) {
             for (int i = 0; i < 15; i++) b.t->cbs.contexts[CTX_sig_coeff_flag + 27 + i] ^= 40;
         },
         true, false},
        {"cbf_state", INTRA_PLANAR,
         [](ctb_bench& b, int, int) { b.t->cbs.contexts[CTX_cbf_chroma] ^= 30; }, false, false},
        {"next_ctb", INTRA_PLANAR,
         [](ctb_bench& b, int px, int py) {
             // another CTB's source at the same place: the CTB's start empties the memo
             for (int c = 1; c <= 2; c++)
                 for (int y = 0; y < 4; y++)
                     for (int x = 0; x < 4; x++) {
                         pixel& s = b.src(c, px + x, py + y);
                         s = pixel(b.max_sample(1) - s);
                     }
             analyze_caches_next_ctb(b.t);
         },
         true, false},
    };
    for (const char* params : {"rdo=1", "rdo=1 rdoq=1 sign-hiding=1"}) {
        SCOPED_TRACE(params);
        ctb_bench b;
        ASSERT_TRUE(b.open_analysed(params, 0, noise));
        tolv_enc_thread* t = b.t;
        const tolv_cb* node = nullptr;
        for (const tolv_cb& cb : t->cb)
            if ((cb.flags & CB_PRESENT) && cb.log2_size == 3 && cb.x == 8 && cb.y == 8) node = &cb;
        ASSERT_NE(node, nullptr);
        const int px = (t->ctb_px + node->x) >> 1, py = (t->ctb_py + node->y) >> 1;
        uint8_t base_ctx[CABAC_NB_CTX];
        memcpy(base_ctx, t->cbs.contexts, sizeof base_ctx);
        std::vector<pixel> base_planes[2], base_src[2];
        const size_t plane_size = size_t(b.md->stride) * (b.md->coded_height >> 1);
        for (int c = 0; c < 2; c++) {
            base_planes[c].assign(b.f->rec_chroma[c], b.f->rec_chroma[c] + plane_size);
            base_src[c].assign(b.f->src_planes[c + 1], b.f->src_planes[c + 1] + plane_size);
        }
        auto outcome = [&](chroma_outcome* o) {
            for (int c = 0; c < 2; c++)
                for (int i = 0; i < 16; i++) o->rec[c][i] = b.rec(c + 1, px + (i & 3), py + (i >> 2));
            memcpy(o->contexts, t->cbs.contexts, sizeof o->contexts);
            o->bits = t->cbs.bits;
        };
        // through the chroma search's path: a leaf tree byte, the references cached
        auto searched = [&](int mode) {
            chroma_outcome o;
            const uint8_t leaf = TT_CBF_Y | TT_CBF_CB | TT_CBF_CR;
            t->cursors.tt_cur = t->tt_buf;
            *t->cursors.tt_cur = leaf;
            t->cbs.bits = 7;
            analyze_intra_refs_begin(t, 6, node->x, node->y);
            o.cost = analyze_intra_chroma_tt(t, node, &o.cbf, mode, 0, 2, 0, 0);
            analyze_intra_refs_end(t, 6);
            outcome(&o);
            return o;
        };
        // each block coded on its own
        auto fresh = [&](int mode) {
            chroma_outcome o;
            t->cbs.bits = 7;
            int cb, cr;
            o.cost = analyze_intra_tb(t, node->x, node->y, &cb, mode, 1, 2, 0, 0, 0);
            o.cost += analyze_intra_tb(t, node->x, node->y, &cr, mode, 2, 2, 0, 0, 0);
            o.cbf = cb | cr << 1;
            outcome(&o);
            return o;
        };
        for (const chroma_trial_case& tc : cases) {
            SCOPED_TRACE(tc.name);
            memcpy(t->cbs.contexts, base_ctx, sizeof base_ctx);
            for (int c = 0; c < 2; c++) {
                std::copy(base_planes[c].begin(), base_planes[c].end(), b.f->rec_chroma[c]);
                std::copy(base_src[c].begin(), base_src[c].end(), b.f->src_planes[c + 1]);
            }
            analyze_caches_next_ctb(t);
            const chroma_outcome first = searched(tc.mode);
            ASSERT_NE(first.cbf, 0) << "the trial codes a residual, so that its states count";
            memcpy(t->cbs.contexts, base_ctx, sizeof base_ctx);
            for (int c = 0; c < 2; c++)
                std::copy(base_planes[c].begin(), base_planes[c].end(), b.f->rec_chroma[c]);
            if (tc.change) tc.change(b, px, py);
            uint8_t ctx[CABAC_NB_CTX];
            memcpy(ctx, t->cbs.contexts, sizeof ctx);
            const int kept = t->caches.chroma_memo.count[0] + t->caches.chroma_memo.count[1];
            const chroma_outcome again = searched(tc.mode);
            EXPECT_EQ(t->caches.chroma_memo.count[0] + t->caches.chroma_memo.count[1] == kept, tc.taken);
            // the same state once more, each block coded on its own
            memcpy(t->cbs.contexts, ctx, sizeof ctx);
            for (int c = 0; c < 2; c++)
                for (int y = 0; y < 4; y++)
                    for (int x = 0; x < 4; x++) b.rec(c + 1, px + x, py + y) = 0;
            const chroma_outcome want = fresh(tc.mode);
            EXPECT_TRUE(again == want) << "cost " << again.cost << " against " << want.cost;
            if (tc.must_differ) {
                EXPECT_FALSE(want == first);
            }
        }
    }
}

// ---- Inter trees ----

struct inter_case {
    const char* name;
    const char* params;
    int node;  // node of the 64x64 CTB's template
    int part_mode;
    int offset;  // prediction = source + offset (0: exact)
};
const inter_case inter_cases[] = {
    {"exact_64", "rdo=1", 0, 0, 0},
    {"exact_16_fast", "rdo=0", 5, 0, 0},
    {"exact_8_nullify", "rdo=1 nullify-inter-tb=1", 21, 1, 0},
    {"offset_64", "rdo=1", 0, 0, 40},
    {"offset_32_fast", "rdo=0", 1, 0, 30},
    {"offset_16_depth0_2NxN", "rdo=1 tb-depth=4,0", 5, 1, 30},
    {"offset_8_depth0_Nx2N_nullify", "rdo=1 tb-depth=4,0 nullify-inter-tb=1", 21, 2, 25},
    {"offset_16_nullify_fast", "rdo=0 nullify-inter-tb=1", 5, 0, 9},
};

// Walks one inter tree: every split node carries the OR of its children's
// luma flags, and split nodes appear only where the depth range allows.
int check_inter_tree(const uint8_t** p, int log2, int depth, tolv_depth_range r) {
    const uint8_t byte = *(*p)++;
    EXPECT_EQ(byte & 0xF0, 0);
    if (!(byte & TT_SPLIT)) {
        EXPECT_GE(depth, r.lo);
        return byte & 7;
    }
    EXPECT_LT(depth, r.hi);
    int y = 0;
    for (int i = 0; i < 4; i++) y |= check_inter_tree(p, log2 - 1, depth + 1, r) & TT_CBF_Y;
    EXPECT_EQ(byte & TT_CBF_Y, y);
    return byte & 7;
}

// The residual choice of an inter CB whose prediction is in the reconstructed
// planes: an exact prediction codes nothing (a 64x64 CB gets 0x08 and four
// 0x00); a poor one codes a residual within the inter depth range; the trials
// leave the planes and the stack as they were.
TEST(AnalyzeInter, ResidualChoice) {
    for (const inter_case& ic : inter_cases) {
        SCOPED_TRACE(ic.name);
        ctb_bench b;
        ASSERT_TRUE(b.open_analysed(ic.params, 1, natural));
        tolv_enc_thread* t = b.t;
        tolv_cb* node = &t->cb[ic.node];
        node->flags &= uint8_t(~(CB_INTRA | CB_SPLIT));
        node->part_mode = int8_t(ic.part_mode);
        for (int c = 0; c < 3; c++) {
            const int s = c ? 1 : 0;
            for (int y = 0; y < 64 >> s; y++)
                for (int x = 0; x < 64 >> s; x++)
                    b.rec(c, x, y) =
                        pixel(std::clamp(int(b.src(c, x, y)) + (ic.offset << (b.bit_depth(c) - 8)),
                                         0, b.max_sample(c)));
        }
        std::vector<pixel> before[3];
        for (int c = 0; c < 3; c++)
            for (int y = 0; y < 32; y++)
                for (int x = 0; x < 32; x++) before[c].push_back(b.rec(c, x, y));
        rec_reset_tt_cursors(t);
        t->stack.mask = t->no_rdo ? STACK_TT : MASK_ALL;
        const int64_t cost = analyze_inter_residual(t, node);
        EXPECT_EQ(t->stack.cur, 0);
        EXPECT_LT(cost, COST_INFINITE);
        for (int c = 0; c < 3; c++) {
            int changed = 0;
            for (int y = 0; y < 32; y++)
                for (int x = 0; x < 32; x++)
                    changed += b.rec(c, x, y) != before[c][size_t(y) * 32 + x];
            EXPECT_EQ(changed, 0) << "component " << c;
        }
        const int n = int(t->cursors.tt_cur - t->tt_buf);
        if (ic.offset == 0) {
            if (node->log2_size == 6) {
                ASSERT_EQ(n, 5);
                EXPECT_EQ(t->tt_buf[0], TT_SPLIT);
                for (int i = 1; i < 5; i++) EXPECT_EQ(t->tt_buf[i], 0);
            } else {
                ASSERT_EQ(n, 1);
                EXPECT_EQ(t->tt_buf[0], 0);
            }
            EXPECT_LT(cost, int64_t(1) << 24);  // no distortion, one flag
        } else {
            const uint8_t* p = t->tt_buf;
            const int flags =
                check_inter_tree(&p, node->log2_size, 0, analyze_inter_depth_range(t, node));
            EXPECT_EQ(p, t->cursors.tt_cur);
            EXPECT_NE(flags, 0);
            if (ic.part_mode != 0 && t->max_tt_depth_inter == 0) {
                EXPECT_TRUE(t->tt_buf[0] & TT_SPLIT);
                EXPECT_EQ(n, 5);
            }
            // the same tree again without the root flag costs no more than with it
            rec_reset_tt_cursors(t);
            const int64_t coded = analyze_inter_tt(t, node, 0);
            EXPECT_LT(coded, COST_INFINITE);
        }
    }
}

// ---- Coded inter trials kept in the arena ----

// What one coded inter trial leaves: cost, flag, the context states and bit
// counter, and the record cursors behind what its estimate consumed.
struct inter_outcome {
    int64_t cost = 0;
    int cbf = 0;
    uint8_t contexts[CABAC_NB_CTX] = {};
    uint64_t bits = 0;
    ptrdiff_t tb = 0, sb = 0, lv = 0;

    bool operator==(const inter_outcome& o) const {
        return cost == o.cost && cbf == o.cbf && !memcmp(contexts, o.contexts, sizeof contexts) &&
               bits == o.bits && tb == o.tb && sb == o.sb && lv == o.lv;
    }
};

// A block of the CTB, in samples of its component.
struct inter_block {
    int comp, log2, x, y, tt_depth;
};

struct inter_reuse_case {
    const char* name;
    bool rdoq_only;  // run with RDOQ only
    // between the first trial (of `first`) and the second: changes the bench
    // and returns the second trial's block
    const std::function<inter_block(ctb_bench&, const inter_block& first)> change;
    bool must_differ;  // the second block coded afresh differs from the first trial
    bool taken;        // the second trial comes from the kept one
    bool fill = false; // the arena is full before the first trial
    bool rdoq_fresh = false;  // with RDOQ the second trial is not taken
    inter_block first = {0, 3, 8, 8, 1};  // the first trial's block
};

// The prediction of block `from` copied to block `to` of the same size, both
// in the CTB at the origin of the picture (the prediction is in the
// reconstructed planes).
void copy_prediction(ctb_bench& b, const inter_block& from, const inter_block& to) {
    const int n = 1 << from.log2;
    for (int y = 0; y < n; y++)
        for (int x = 0; x < n; x++)
            b.rec(to.comp, to.x + x, to.y + y) = b.rec(from.comp, from.x + x, from.y + y);
}

// An inter block trial comes back from the arena only for the same block with
// the same prediction (and, with RDOQ, the same depth and context states),
// in the same CTB, and while the arena has room; whatever differs, the
// outcome is that of the block coded afresh.
TEST(AnalyzeTbReuse, KeptTrialsComeBackOnlyForWhatTheyCoded) {
    const inter_reuse_case cases[] = {
        {"again", false, [](ctb_bench&, const inter_block& a) { return a; }, false, true},
        {"row_below", false,
         [](ctb_bench& b, const inter_block& a) {
             const inter_block o{a.comp, a.log2, a.x, a.y + (1 << a.log2), a.tt_depth};
             copy_prediction(b, a, o);
             return o;
         },
         true, false},
        {"column_right", false,
         [](ctb_bench& b, const inter_block& a) {
             const inter_block o{a.comp, a.log2, a.x + (1 << a.log2), a.y, a.tt_depth};
             copy_prediction(b, a, o);
             return o;
         },
         true, false},
        {"other_chroma", false,
         [](ctb_bench& b, const inter_block& a) {
             const inter_block cr{2, a.log2, a.x, a.y, a.tt_depth};
             copy_prediction(b, a, cr);
             return cr;
         },
         true, false, false, false, {1, 2, 4, 4, 1}},
        {"depth_without_rdoq", false,
         [](ctb_bench& b, const inter_block& a) {
             inter_block o = a;
             o.tt_depth = a.tt_depth + 1;
             return (b.md->flags & ENC_RDOQ) ? a : o;
         },
         false, true},
        // The depth picks the coded-block flag's context (cbf_cb's is the
        // depth; cbf_luma's is the same at depths 1 and 2, so a luma block
        // there would not tell): RDOQ codes the Cb block off by a flat 4 (see
        // below) at depth 3, not at depth 0, where the flag's 1 costs more.
        {"depth", true,
         [](ctb_bench&, const inter_block& a) {
             inter_block o = a;
             o.tt_depth = 0;
             return o;
         },
         true, false, false, false, {1, 2, 16, 16, 3}},
        {"rdoq_states", true,
         [](ctb_bench& b, const inter_block& a) {
             // what RDOQ reads besides the estimate: the coded-block flag,
             // made all but free to clear
             for (int i = 0; i < 5; i++) b.t->cbs.contexts[CTX_cbf_luma + i] = 124;
             return a;
         },
         true, false},
        {"residual_states", false,
         [](ctb_bench& b, const inter_block& a) {
             // the estimate's states: the kept levels estimated again, but
             // RDOQ reads them too
             for (int i = 0; i < 27; i++) b.t->cbs.contexts[CTX_sig_coeff_flag + i] ^= 40;
             return a;
         },
         true, true, false, true},
        {"full_arena", false, [](ctb_bench&, const inter_block& a) { return a; }, false, false,
         true},
    };
    for (const char* params : {"rdo=1", "rdo=1 rdoq=1 sign-hiding=1"}) {
        SCOPED_TRACE(params);
        ctb_bench b;
        ASSERT_TRUE(b.open_analysed(params, 1, natural));
        tolv_enc_thread* t = b.t;
        const bool rdoq = (b.md->flags & ENC_RDOQ) != 0;
        // the prediction: the source off by a pattern, so that every block codes
        for (int c = 0; c < 3; c++)
            for (int y = 0; y < 64 >> (c != 0); y++)
                for (int x = 0; x < 64 >> (c != 0); x++)
                    b.rec(c, x, y) = pixel(std::clamp(
                        int(b.src(c, x, y)) + ((noise(c, x, y) >> 2) - 32) * (1 << (b.bit_depth(c) - 8)),
                        0, b.max_sample(c)));
        // but the 4x4 Cb block at (16, 16) off by a flat 4: its DC level is
        // worth coding by less than the cost of some depths' coded-block flag
        for (int y = 16; y < 20; y++)
            for (int x = 16; x < 20; x++)
                b.rec(1, x, y) =
                    pixel(std::min(int(b.src(1, x, y)) + (4 << (b.bit_depth(1) - 8)), b.max_sample(1)));
        uint8_t base_ctx[CABAC_NB_CTX];
        memcpy(base_ctx, t->cbs.contexts, sizeof base_ctx);
        const size_t luma_size = size_t(b.md->stride) * b.md->coded_height;
        std::vector<pixel> base_rec[3];
        for (int c = 0; c < 3; c++) {
            pixel* p = c ? b.f->rec_chroma[c - 1] : b.f->rec_planes[0];
            base_rec[c].assign(p, p + (c ? luma_size / 2 : luma_size));
        }
        tolv_tb_reuse* arena = &t->caches.tb_reuse;
        auto trial = [&](const inter_block& k) {
            inter_outcome o;
            t->cbs.bits = 7;
            o.cost = analyze_inter_tb_coded(t, &o.cbf, k.comp, k.log2, k.x, k.y, k.tt_depth);
            memcpy(o.contexts, t->cbs.contexts, sizeof o.contexts);
            o.bits = t->cbs.bits;
            o.tb = t->cursors.tb_cur - t->tb_buf;
            o.sb = t->cursors.sb_cur - t->sb_buf;
            o.lv = t->cursors.level_cur - t->level_buf[0];
            return o;
        };
        for (const inter_reuse_case& tc : cases) {
            if (tc.rdoq_only && !rdoq) continue;
            SCOPED_TRACE(tc.name);
            memcpy(t->cbs.contexts, base_ctx, sizeof base_ctx);
            for (int c = 0; c < 3; c++) {
                pixel* p = c ? b.f->rec_chroma[c - 1] : b.f->rec_planes[0];
                std::copy(base_rec[c].begin(), base_rec[c].end(), p);
            }
            analyze_caches_next_ctb(t);
            const inter_block a = tc.first;
            // a full arena: room for no entry
            if (tc.fill) arena->used = TB_REUSE_BYTES - 16;
            const int32_t before = arena->used;
            const inter_outcome first = trial(a);
            ASSERT_NE(first.cbf, 0) << "the trial codes a residual, so that its states count";
            EXPECT_EQ(arena->used != before, !tc.fill) << "kept unless the arena is full";
            memcpy(t->cbs.contexts, base_ctx, sizeof base_ctx);
            const inter_block k = tc.change(b, a);
            uint8_t ctx[CABAC_NB_CTX];
            memcpy(ctx, t->cbs.contexts, sizeof ctx);
            const int32_t kept = arena->used;
            const inter_outcome again = trial(k);
            EXPECT_EQ(arena->used == kept && !tc.fill, tc.taken && !(rdoq && tc.rdoq_fresh));
            // the same state once more, in a fresh CTB's arena
            memcpy(t->cbs.contexts, ctx, sizeof ctx);
            analyze_caches_next_ctb(t);
            const inter_outcome want = trial(k);
            EXPECT_TRUE(again == want) << "cost " << again.cost << " against " << want.cost;
            if (tc.must_differ) {
                EXPECT_FALSE(want == first);
            }
        }
    }
}

// ---- Decisions ----

const params_case decision_cases[] = {
    {"fast", "rdo=0"},
    {"full", "rdo=1"},
    {"preset_25", ""},
    {"preset_0", "quality=0"},
    {"preset_40", "quality=40"},
    {"full_second_pass", "rdo=1 algo=100000000000"},
    {"fast_second_pass", "rdo=0 algo=100000000000"},
};

class AnalyzeFlat : public testing::TestWithParam<params_case> {};

// A mid-grey picture is predicted exactly from the substituted references:
// every CTB is one unsplit 2Nx2N CB and no transform block codes anything.
TEST_P(AnalyzeFlat, MidGreyCodesUnsplitWithoutResidual) {
    ctb_bench b;
    ASSERT_TRUE(b.open(GetParam().params, 128, 128));
    b.begin_frame(0, 30, [](int, int, int) { return 128; });
    int tt_end = 0;
    for (int addr = 0; addr < b.md->nb_ctbs; addr++) {
        SCOPED_TRACE(addr);
        b.setup_ctb(addr);
        analyze_ctb(b.t);
        const tolv_cb* root = &b.t->cb[0];
        EXPECT_EQ(root->flags & (CB_SPLIT | CB_INTRA), CB_INTRA);
        EXPECT_EQ(root->luma_mode[1], -1);
        tt_end = int(b.t->cursors.tt_cur - b.t->tt_buf);
        rec_ctb(b.t);
        EXPECT_EQ(b.t->cursors.tb_cur, b.t->tb_buf);  // no coded transform block
        for (int i = 0; i < tt_end; i++) EXPECT_EQ(b.t->tt_buf[i] & 7, 0) << "tree byte " << i;
        b.t->cursors.tt_cur = b.t->tt_buf;
        enc_store_cb_info(b.t, root);
    }
}

// Any other flat picture codes unsplit CBs too.
TEST_P(AnalyzeFlat, FlatPictureCodesUnsplit) {
    ctb_bench b;
    ASSERT_TRUE(b.open(GetParam().params, 128, 128));
    b.begin_frame(0, 30, [](int c, int, int) { return c == 0 ? 77 : c == 1 ? 100 : 170; });
    b.code_frame([&](int addr) { EXPECT_EQ(b.t->cb[0].flags & CB_SPLIT, 0) << "CTB " << addr; });
}

INSTANTIATE_TEST_SUITE_P(Params, AnalyzeFlat, testing::ValuesIn(decision_cases),
                         [](const testing::TestParamInfo<params_case>& i) { return i.param.name; });

// Noise that changes every 4 samples (the smallest prediction block) has
// nothing a larger block could predict.
int fine_noise(int comp, int x, int y) {
    return noise(comp, x >> 2, y >> 2);
}

struct noise_case {
    const char* name;
    const char* params;
    int qp;
    int min_share;  // per cent of the area in CBs of the minimum size
};
const noise_case noise_cases[] = {
    {"fast_qp22", "rdo=0", 22, 100},    {"fast_qp30", "rdo=0", 30, 100},
    {"fast_qp37", "rdo=0", 37, 95},     {"fast_satd_qp22", "rdo=0 qpel=dia,1,satd", 22, 75},
    {"preset_0", "quality=0", 30, 100},  // 16x16 CBs only
    {"full_qp17", "rdo=1", 17, 95},     {"full_qp22", "rdo=1", 22, 85},
    {"full_qp32", "rdo=1", 32, 75},     {"preset_25_qp22", "", 22, 90},
};

// Fine noise splits to the minimum CB size: everywhere in the fast path, and
// over nearly all the picture in full RDO, where an occasional 16x16 CB with a
// split transform tree codes the same residual with fewer mode bits.
TEST(AnalyzeDecision, FineNoiseSplitsToTheMinimumCbSize) {
    for (const noise_case& c : noise_cases) {
        SCOPED_TRACE(c.name);
        ctb_bench b;
        ASSERT_TRUE(b.open(c.params, 128, 128));
        b.begin_frame(0, c.qp, fine_noise);
        const int min_log2 = b.md->cb_range[0];
        int64_t min_area = 0, area = 0;
        b.code_frame([&](int) {
            std::vector<const tolv_cb*> leaves;
            collect_leaves(b.t, 0, &leaves);
            for (const tolv_cb* l : leaves) {
                const int64_t a = int64_t(1) << (2 * l->log2_size);
                area += a;
                if (l->log2_size == min_log2) min_area += a;
            }
        });
        EXPECT_EQ(area, 128 * 128);
        EXPECT_GE(min_area * 100, area * c.min_share);
    }
}

struct mode_case {
    const char* name;
    const char* params;
};
const mode_case mode_cases[] = {
    {"fast", "rdo=0 all-intra=1 cb-range=4,4 tb-range=2,4"},
    {"fast_satd", "rdo=0 all-intra=1 cb-range=4,4 tb-range=2,4 qpel=dia,1,satd"},
    {"full", "rdo=1 all-intra=1 cb-range=4,4 tb-range=2,4"},
    {"full_keep3", "rdo=1 all-intra=1 cb-range=4,4 tb-range=2,4 algo=100"},
#if TOLV_HBD
    {"full_10bit", "rdo=1 all-intra=1 cb-range=4,4 tb-range=2,4 bit-depth=10,10,10,10"},
    {"fast_12bit", "rdo=0 all-intra=1 cb-range=4,4 tb-range=2,4 bit-depth=12,12,12,12"},
#endif
};

class AnalyzePredicted : public testing::TestWithParam<mode_case> {};

// A 16x16 block made by mode-m prediction from its neighbours (the source
// references for the fast path, the reconstructed ones with the smoothing and
// edge filters of the full path) is found as one 2Nx2N CB of mode m.
TEST_P(AnalyzePredicted, BlockMadeByModeIsFoundAsThatMode) {
    const mode_case& mc = GetParam();
    for (int m = 0; m < NB_INTRA_MODES; m++) {
        SCOPED_TRACE(m);
        ctb_bench b;
        ASSERT_TRUE(b.open(mc.params, 48, 48));
        b.begin_frame(0, 22, noise);
        // CTBs before (1, 1) in raster order: its neighbours
        for (int addr = 0; addr < 4; addr++) {
            b.setup_ctb(addr);
            analyze_ctb(b.t);
            b.finish_ctb();
        }
        b.setup_ctb(4);
        tolv_enc_thread* t = b.t;
        alignas(64) pixel pred[16 * 16];
        if (t->no_rdo) {
            tolv_intra_nbuf nb;
            intra_gather_neighbours(t, &nb, 0, 0, 16, 0, 0);
            intra_pred(pred, &nb, 4, b.bit_depth(0), m, 0);
        } else {
            intra_predict_block(t, pred, 0, 4, m, 0, 0);
        }
        for (int y = 0; y < 16; y++)
            for (int x = 0; x < 16; x++) b.src(0, 16 + x, 16 + y) = pred[y * 16 + x];
        analyze_ctb(t);
        const tolv_cb* root = &t->cb[0];
        EXPECT_EQ(root->flags & (CB_SPLIT | CB_INTRA), CB_INTRA);
        EXPECT_EQ(root->luma_mode[1], -1);
        EXPECT_EQ(root->luma_mode[0], m);
    }
}

INSTANTIATE_TEST_SUITE_P(Params, AnalyzePredicted, testing::ValuesIn(mode_cases),
                         [](const testing::TestParamInfo<mode_case>& i) { return i.param.name; });

// ---- Rate-distortion ----

// Bits and squared error of an all-intra encode through the build's encode entry.
struct rd_point {
    int64_t bits = 0;
    double sse = 0;
};

rd_point encode_rd(const char* params, int w, int h, int frames, const std::vector<uint8_t>& yuv) {
    rd_point rd;
    tolv_enc_params p{};
    tolv_init_kernels(1);
    tolv_set_util_allocators();
    char* err = nullptr;
    tolv_parse_param_string(&p, params, &err);
    if (err) {
        ADD_FAILURE() << err;
        free(err);
        return rd;
    }
    p.build = build_index;
    p.width = w;
    p.height = h;
    tolv_clamp_params(&p);
    enc_measure(&p);
    void* mem = calloc(1, size_t(p.mem_size));
    void* handle = nullptr;
    const char* error = nullptr;
    if (enc_create(&p, mem, &handle, &error) != 0) {
        ADD_FAILURE() << (error ? error : "create failed");
        free(mem);
        return rd;
    }
    auto* md = static_cast<tolv_main_data*>(handle);
    std::vector<uint8_t> bs(size_t(p.bs_size));
    tolv_bs_out out{};
    out.buf = bs.data();
    out.emit_vps = out.emit_sps = out.emit_pps = 1;
    tolv_enc_req req{};
    req.outs = &out;
    req.nb_outs = 1;
    std::vector<pixel> planes[3];
    tolv_src_frame src{};
    const size_t frame_bytes = size_t(w) * h * 3 / 2;
    for (int n = 0; n < frames; n++) {
        const uint8_t* in = yuv.data() + frame_bytes * size_t(n);
        for (int c = 0; c < 3; c++) {
            const int pw = c ? w / 2 : w, ph = c ? h / 2 : h;
            planes[c].assign(in, in + size_t(pw) * ph);
            in += size_t(pw) * ph;
            src.planes[c] = planes[c].data();
            src.strides[c] = int32_t(pw * sizeof(pixel));
        }
        src.timestamp = n;
        src.duration = 1;
        req.src = &src;
        out.len = 0;
        const int r = enc_encode_request(md, &req);
        EXPECT_EQ(r, 0);
        rd.bits += int64_t(out.len) * 8;
        // the frame just coded keeps its reconstruction in its pool
        const tolv_frame* f = md->last_coded[0];
        for (int c = 0; c < 3; c++) {
            const int pw = c ? w / 2 : w, ph = c ? h / 2 : h;
            const pixel* rec = c ? f->rec_chroma[c - 1] : f->rec_planes[0];
            for (int y = 0; y < ph; y++)
                for (int x = 0; x < pw; x++) {
                    const double d =
                        double(rec[ptrdiff_t(y) * md->stride + x]) - planes[c][size_t(y) * pw + x];
                    if (c == 0) rd.sse += d * d;
                }
        }
    }
    enc_free(md);
    free(mem);
    tolv_free_params(&p);
    return rd;
}

// Full RDO reaches a better rate-distortion point than the fast path at the
// same QP: lower squared error plus lambda times bits.
TEST(AnalyzeRd, FullRdoBeatsTheFastPath) {
    const int w = 160, h = 96, frames = 2;
    std::vector<uint8_t> yuv;
    const char* media = getenv("TOLV_MEDIA");
    std::string path = media ? std::string(media) + "/CiscoVT2people_160x96_6fps.yuv" : "";
    FILE* fp = media ? fopen(path.c_str(), "rb") : nullptr;
    yuv.resize(size_t(w) * h * 3 / 2 * frames);
    if (fp) {
        const size_t got = fread(yuv.data(), 1, yuv.size(), fp);
        fclose(fp);
        ASSERT_EQ(got, yuv.size());
    } else {
        // a generated clip when the media are absent
        size_t i = 0;
        for (int n = 0; n < frames; n++)
            for (int c = 0; c < 3; c++)
                for (int y = 0; y < (c ? h / 2 : h); y++)
                    for (int x = 0; x < (c ? w / 2 : w); x++)
                        yuv[i++] = uint8_t(std::clamp(natural(c, x + n, y), 0, 255));
    }
    for (int qp : {22, 32, 42}) {
        SCOPED_TRACE(qp);
        const std::string base = "ref=0 deblock=0 qp=" + std::to_string(qp);
        const rd_point fast = encode_rd((base + " rdo=0").c_str(), w, h, frames, yuv);
        const rd_point full = encode_rd((base + " rdo=1").c_str(), w, h, frames, yuv);
        const double lambda = 0.57 * std::pow(2.0, (qp - 12) / 3.0);
        EXPECT_LT(full.sse + lambda * full.bits, fast.sse + lambda * fast.bits)
            << "fast " << fast.bits << " bits, SSE " << fast.sse << "; full " << full.bits
            << " bits, SSE " << full.sse;
    }
}

}  // namespace
}  // namespace TOLV_NS

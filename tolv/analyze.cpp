// The CTB analysis entry and the analysis save stack: frames of eight words,
// each optionally followed by the context states of its block start and by one
// best-state record (tree bytes, luma and chroma samples, context states).
#include "bitdepth.h"

#include "analyze.h"

#include <cstddef>
#include <cstring>

#include "analyze_cost.h"
#include "check.h"
#include "enc.h"
#include "pixel.h"
#include "rec.h"

namespace TOLV_NS {

namespace {

// A frame header: the eight words cur, best, top, x, y, w, h and tt_off of the
// stack, which lie together in that order and are copied as one block.
constexpr int FRAME_WORDS = 8;
constexpr int FRAME_BYTES = FRAME_WORDS * 4;
static_assert(offsetof(tolv_analysis_stack, best) == offsetof(tolv_analysis_stack, cur) + 4 &&
              offsetof(tolv_analysis_stack, top) == offsetof(tolv_analysis_stack, cur) + 8 &&
              offsetof(tolv_analysis_stack, x) == offsetof(tolv_analysis_stack, cur) + 12 &&
              offsetof(tolv_analysis_stack, h) == offsetof(tolv_analysis_stack, cur) + 24 &&
              offsetof(tolv_analysis_stack, tt_off) == offsetof(tolv_analysis_stack, cur) + 28,
              "the frame header words lie together");
// Sample blocks in a record start at multiples of this, so that 16-bit samples
// are aligned whatever the tree-byte count before them.
constexpr int SAMPLE_ALIGN = 16;
// The largest record: tree bytes with their count, a 64x64 luma and two 32x32
// chroma blocks (each aligned) and the context states.
constexpr int MAX_RECORD_BYTES = 4 + TT_BUF_BYTES + 3 * SAMPLE_ALIGN +
                                 (64 * 64 + 2 * 32 * 32) * int(sizeof(pixel)) + CABAC_NB_CTX;

inline int align_up(int v) {
    return (v + SAMPLE_ALIGN - 1) & ~(SAMPLE_ALIGN - 1);
}

// Copies a w x h block between the plane at (x, y) and the packed record area.
inline void save_block(uint8_t* dst, const pixel* plane, int stride, int x, int y, int w, int h) {
    pixel_copy_block(reinterpret_cast<pixel*>(dst), w, plane + ptrdiff_t(y) * stride + x, stride, w,
                     h);
}
inline void load_block(pixel* plane, int stride, const uint8_t* src, int x, int y, int w, int h) {
    pixel_copy_block(plane + ptrdiff_t(y) * stride + x, stride, reinterpret_cast<const pixel*>(src),
                     w, w, h);
}

}  // namespace

// ---- Save stack ----

void analyze_stack_push(tolv_enc_thread* thread) {
    tolv_analysis_stack* st = &thread->stack;
    TOLV_ASSERT(st->top >= 0 && st->top + FRAME_BYTES + MAX_RECORD_BYTES <= ANALYSIS_STACK_BYTES);
    memcpy(st->data + st->top, &st->cur, FRAME_BYTES);
    st->top += FRAME_BYTES;
    st->cur = st->best = st->top;
}

void analyze_stack_pop(tolv_enc_thread* thread) {
    tolv_analysis_stack* st = &thread->stack;
    TOLV_ASSERT(st->cur >= FRAME_BYTES);
    memcpy(&st->cur, st->data + st->cur - FRAME_BYTES, FRAME_BYTES);
}

void analyze_stack_save_contexts(tolv_enc_thread* thread) {
    tolv_analysis_stack* st = &thread->stack;
    memcpy(st->data + st->cur, thread->cbs.contexts, CABAC_NB_CTX);
    st->best = st->top = st->cur + CABAC_NB_CTX;
}

void analyze_stack_load_contexts(tolv_enc_thread* thread) {
    memcpy(thread->cbs.contexts, thread->stack.data + thread->stack.cur, CABAC_NB_CTX);
}

void analyze_stack_begin_cb_block(tolv_enc_thread* thread, const tolv_cb* node, int dx, int dy,
                                  int w, int h) {
    tolv_analysis_stack* st = &thread->stack;
    st->x = thread->ctb_px + node->x + dx;
    st->y = thread->ctb_py + node->y + dy;
    st->w = w;
    st->h = h;
    st->tt_off = int32_t(thread->cursors.tt_cur - thread->tt_buf);
    if (st->mask & STACK_CTX) analyze_stack_save_contexts(thread);
}

void analyze_stack_begin_cb(tolv_enc_thread* thread, const tolv_cb* node) {
    const int size = 1 << node->log2_size;
    analyze_stack_begin_cb_block(thread, node, 0, 0, size, size);
}

void analyze_stack_rewind(tolv_enc_thread* thread) {
    thread->cursors.tt_cur = thread->tt_buf + thread->stack.tt_off;
    if (thread->stack.mask & STACK_CTX) analyze_stack_load_contexts(thread);
}

void analyze_stack_store_best(tolv_enc_thread* thread) {
    tolv_analysis_stack* st = &thread->stack;
    const uint32_t mask = st->mask;
    const tolv_frame* f = thread->frame;
    const int stride = thread->stride;
    uint8_t* d = st->data;
    int off = st->best;
    if (mask & STACK_TT) {
        const int32_t n = int32_t(thread->cursors.tt_cur - (thread->tt_buf + st->tt_off));
        TOLV_ASSERT(n >= 0 && st->tt_off + n <= TT_BUF_BYTES);
        memcpy(d + off, &n, 4);
        memcpy(d + off + 4, thread->tt_buf + st->tt_off, size_t(n));
        off += 4 + n;
    }
    if (mask & STACK_Y) {
        off = align_up(off);
        save_block(d + off, f->rec_planes[0], stride, st->x, st->y, st->w, st->h);
        off += st->w * st->h * int(sizeof(pixel));
    }
    for (int c = 0; c < 2; c++) {
        if (!(mask & (STACK_CB << c))) continue;
        off = align_up(off);
        save_block(d + off, f->rec_chroma[c], stride, st->x >> 1, st->y >> 1, st->w >> 1,
                   st->h >> 1);
        off += (st->w >> 1) * (st->h >> 1) * int(sizeof(pixel));
    }
    if (mask & STACK_CTX) {
        memcpy(d + off, thread->cbs.contexts, CABAC_NB_CTX);
        off += CABAC_NB_CTX;
    }
    TOLV_ASSERT(off <= ANALYSIS_STACK_BYTES);
    st->top = off;
}

void analyze_stack_restore_best(tolv_enc_thread* thread) {
    tolv_analysis_stack* st = &thread->stack;
    const uint32_t mask = st->mask;
    const tolv_frame* f = thread->frame;
    const int stride = thread->stride;
    const uint8_t* d = st->data;
    int off = st->best;
    if (mask & STACK_TT) {
        int32_t n;
        memcpy(&n, d + off, 4);
        TOLV_ASSERT(n >= 0 && st->tt_off + n <= TT_BUF_BYTES);
        memcpy(thread->tt_buf + st->tt_off, d + off + 4, size_t(n));
        thread->cursors.tt_cur = thread->tt_buf + st->tt_off + n;
        off += 4 + n;
    }
    if (mask & STACK_Y) {
        off = align_up(off);
        load_block(f->rec_planes[0], stride, d + off, st->x, st->y, st->w, st->h);
        off += st->w * st->h * int(sizeof(pixel));
    }
    for (int c = 0; c < 2; c++) {
        if (!(mask & (STACK_CB << c))) continue;
        off = align_up(off);
        load_block(f->rec_chroma[c], stride, d + off, st->x >> 1, st->y >> 1, st->w >> 1,
                   st->h >> 1);
        off += (st->w >> 1) * (st->h >> 1) * int(sizeof(pixel));
    }
    if (mask & STACK_CTX) memcpy(thread->cbs.contexts, d + off, CABAC_NB_CTX);
}

void analyze_stack_store_best_rewind(tolv_enc_thread* thread) {
    analyze_stack_store_best(thread);
    analyze_stack_rewind(thread);
}

void analyze_keep_best(tolv_enc_thread* thread, const tolv_cb* node, int64_t cost, int mode) {
    if (cost < thread->best_cost) {
        thread->best_cost = cost;
        thread->best_mode = mode;
        memcpy(thread->best_mv, node->mv, sizeof thread->best_mv);
        memcpy(thread->best_ref_idx, node->ref_idx, sizeof thread->best_ref_idx);
        memcpy(thread->best_pu_info, node->pu_info, sizeof thread->best_pu_info);
        if (thread->stack.mask) analyze_stack_store_best(thread);
    }
    if (thread->stack.mask) analyze_stack_rewind(thread);
}

// ---- CTB entry ----

int analyze_ctb(tolv_enc_thread* thread) {
    const tolv_main_data* md = thread->md;
    // The analysis advances the live context states and uses the bit counter;
    // the whole engine comes back afterwards, so the syntax writer codes from
    // the states the analysis started from.
    alignas(tolv_cabac_bs) uint8_t saved_engine[sizeof(tolv_cabac_bs)];
    memcpy(saved_engine, &thread->cbs, sizeof saved_engine);

    const uint8_t qpel_code = md->me_stage.code[2];
    thread->fast_chroma = qpel_code & 1;
    thread->dist_metric = int8_t(qpel_code >> 1);
    thread->lambda_q8 = analyze_lambda_q8(thread->lambda);
    thread->sqrt_lambda_q8 = analyze_sqrt_lambda_q8(thread->lambda);
    thread->me_ctx.lambda = thread->sqrt_lambda_q8;
    if (thread->ctb_addr == 0) analyze_init_fast_costs(thread);
    rec_prepare_params(thread);
    thread->stack.mask =
        thread->no_rdo ? STACK_TT : STACK_Y | STACK_CB | STACK_CR | STACK_TT | STACK_CTX;
    rec_reset_tt_cursors(thread);
    analyze_caches_next_ctb(thread);
    thread->log2_min_tb = uint8_t(md->tb_range[0]);
    thread->log2_max_tb = uint8_t(md->tb_range[1]);
    thread->max_tt_depth_intra = uint8_t(md->tb_depth[0]);
    thread->max_tt_depth_inter = uint8_t(md->tb_depth[1]);

    analyze_cb(thread, &thread->cb[0]);
    TOLV_ASSERT(thread->stack.cur == 0);

    if (md->algo & 0x800) {
        // Second pass: the decided tree again with full RDO. no_rdo returns to
        // its own value afterwards, so "rdo" 1 keeps full RDO for later CTBs.
        const uint32_t mask = thread->stack.mask;
        const uint8_t no_rdo = thread->no_rdo;
        thread->stack.mask = STACK_Y | STACK_CB | STACK_CR | STACK_TT | STACK_CTX;
        thread->no_rdo = 0;
        thread->cursors.tt_cur = thread->tt_buf;
        analyze_second_pass(thread, &thread->cb[0]);
        TOLV_ASSERT(thread->stack.cur == 0);
        thread->stack.mask = mask;
        thread->no_rdo = no_rdo;
    }

    memcpy(&thread->cbs, saved_engine, sizeof saved_engine);
    return 1;
}

}  // namespace TOLV_NS

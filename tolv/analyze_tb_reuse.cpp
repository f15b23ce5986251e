// Coded inter transform-block trials of the analysis and their reuse within a
// CTB. A coded trial depends on the source block, the prediction block, the
// component, size and QP and, with RDOQ, on the transform depth and the
// context states; its rate also depends on the states the residual estimate
// reads. The source and QP do not change within a CTB, so a block is looked up
// by its position and size and an entry is taken only when its prediction
// samples (and, with RDOQ, depth and states) are equal to the current ones;
// the estimate is taken from the entry only when the states it reads are
// equal too, and run again on the kept records otherwise.
#include "bitdepth.h"

#include "analyze.h"

#include <cstring>

#include "analyze_cost.h"
#include "analyze_residual_ctx.h"
#include "check.h"
#include "enc.h"
#include "enc_geom.h"
#include "pixel.h"
#include "rec.h"

namespace TOLV_NS {

namespace {

// An arena entry; the prediction (n x n samples), with RDOQ the 154 context
// states of the trial, the sub-block records and the level arrays follow it.
struct alignas(16) reuse_entry {
    uint64_t hash;               // of the prediction samples
    int32_t next;                // the block's next older entry, -1 none
    uint16_t nb_sb, nb_lv;       // records and level arrays of a coded block
    uint8_t tt_depth;
    uint8_t cbf;
    uint8_t estimated;           // the estimate fields below are set
    uint16_t est_sb, est_lv;     // records and level arrays the estimate consumed
    uint64_t ssd;                // of the trial's reconstruction against the source
    uint64_t bits;               // the estimate, from ctx_in to ctx_out
    uint64_t ctx_in[RESIDUAL_CTX_BYTES / 8];
    uint64_t ctx_out[RESIDUAL_CTX_BYTES / 8];
    tolv_tb_record tb;
};
constexpr int ENTRY_ALIGN = 16;
static_assert(sizeof(reuse_entry) % ENTRY_ALIGN == 0);

constexpr int round_up(int v) { return (v + ENTRY_ALIGN - 1) & ~(ENTRY_ALIGN - 1); }

// One block size: the layout behind an entry and the sample loops.
template <int L>
struct block {
    static constexpr int N = 1 << L;
    static constexpr int PRED_BYTES = round_up(N * N * int(sizeof(pixel)));
    static constexpr int ROW_BYTES = N * int(sizeof(pixel));

    static pixel* pred(reuse_entry* e) { return reinterpret_cast<pixel*>(e + 1); }
    static uint8_t* contexts(reuse_entry* e) { return reinterpret_cast<uint8_t*>(e + 1) + PRED_BYTES; }
    static tolv_subblock_record* subblocks(reuse_entry* e, bool rdoq) {
        return reinterpret_cast<tolv_subblock_record*>(contexts(e) +
                                                       (rdoq ? round_up(CABAC_NB_CTX) : 0));
    }
    static uint16_t* levels(reuse_entry* e, bool rdoq) {
        return reinterpret_cast<uint16_t*>(subblocks(e, rdoq) + e->nb_sb);
    }

    // A 64-bit hash of the n x n samples (a multiply chain over 64-bit words),
    // which sorts out unequal predictions before they are compared.
    static uint64_t hash(const pixel* p, int stride) {
        constexpr uint64_t K = 0x9E3779B97F4A7C15ull;
        uint64_t h = 0;
        if constexpr (ROW_BYTES == 4) {
            for (int y = 0; y < N; y += 2) {
                uint32_t a, b;
                memcpy(&a, p + y * stride, 4);
                memcpy(&b, p + (y + 1) * stride, 4);
                h = (h ^ (a | uint64_t(b) << 32)) * K;
            }
        } else {
            for (int y = 0; y < N; y++) {
                const uint8_t* row = reinterpret_cast<const uint8_t*>(p + y * stride);
                for (int i = 0; i < ROW_BYTES; i += 8) {
                    uint64_t w;
                    memcpy(&w, row + i, 8);
                    h = (h ^ w) * K;
                }
            }
        }
        return h ^ h >> 32;
    }

    static bool same(const pixel* a, int a_stride, const pixel* b) {
        for (int y = 0; y < N; y++)
            if (memcmp(a + y * a_stride, b + y * N, ROW_BYTES)) return false;
        return true;
    }

    static void copy(pixel* dst, const pixel* src, int stride) {
        for (int y = 0; y < N; y++) memcpy(dst + y * N, src + y * stride, ROW_BYTES);
    }
};

reuse_entry* entry_at(tolv_tb_reuse* r, int32_t off) {
    return reinterpret_cast<reuse_entry*>(r->arena + off);
}

// The residual bits of a coded block from the live states, as
// estimate_residual_bits gives them (states advanced, cbs->bits set, record
// cursors from the buffer starts left behind what it consumed), taken from
// the entry when the states it reads are those it read before.
template <int C>
uint64_t entry_residual_bits(tolv_enc_thread* t, reuse_entry* e, tolv_subblock_record* sb,
                             uint16_t* levels, int comp) {
    uint8_t* const contexts = t->cbs.contexts;
    uint64_t in[RESIDUAL_CTX_BYTES / 8];
    gather_residual_contexts<C>(in, contexts);
    if (e->estimated && same_words<C>(in, e->ctx_in)) {
        scatter_spans<C>(contexts, reinterpret_cast<const uint8_t*>(e->ctx_out));
        t->cbs.bits = e->bits;
    } else {
        tolv_tt_cursors kept = t->cursors;
        kept.tb_cur = &e->tb;
        kept.sb_cur = sb;
        kept.level_cur = levels;
        e->bits = estimate_residual_bits(&t->cbs, &kept, comp);
        e->est_sb = uint16_t(kept.sb_cur - sb);
        e->est_lv = uint16_t((kept.level_cur - levels) / 16);
        memcpy(e->ctx_in, in, sizeof in);
        gather_residual_contexts<C>(e->ctx_out, contexts);
        e->estimated = 1;
    }
    t->cursors.tb_cur = t->tb_buf + 1;
    t->cursors.sb_cur = t->sb_buf + e->est_sb;
    t->cursors.level_cur = t->level_buf[e->est_lv];
    return e->bits;
}

// Out of line per size and component: the dispatch below then sets up no
// frame of its own.
template <int L, int C>
[[gnu::noinline]] int64_t inter_tb_coded(tolv_enc_thread* t, int* cbf, int comp, int px, int py, int tt_depth) {
    using B = block<L>;
    constexpr int n = B::N;
    tolv_tb_reuse* r = &t->caches.tb_reuse;
    const tolv_frame* f = t->frame;
    const int off = enc_ctb_plane_offset(t, C, px, py);
    const pixel* src = f->src_planes[comp] + off;
    const pixel* pred = (C ? f->rec_chroma[comp - 1] : f->rec_planes[0]) + off;
    const int stride = t->stride;
    auto dist = [&](uint64_t ssd) {
        return C ? analyze_chroma_dist_cost(ssd, t->chroma_dist_weight) : analyze_luma_dist_cost(ssd);
    };
    const bool rdoq = (t->md->flags & ENC_RDOQ) != 0;
    // The fast path codes the tree of a CB once, for the winner: nothing to
    // reuse worth the keeping.
    const bool reuse = !t->no_rdo;
    const int base = analysis_grid_base[comp][L - 2];
    TOLV_ASSERT(base >= 0);
    const int blk = base + (py >> L) * ((64 >> C) >> L) + (px >> L);
    const uint64_t hash = reuse ? B::hash(pred, stride) : 0;

    for (int32_t o = reuse ? r->head[blk] : -1; o >= 0;) {
        reuse_entry* e = entry_at(r, o);
        o = e->next;
        if (e->hash != hash) continue;
        if (rdoq && (e->tt_depth != tt_depth ||
                     memcmp(B::contexts(e), t->cbs.contexts, CABAC_NB_CTX)))
            continue;
        if (!B::same(pred, stride, B::pred(e))) continue;
        *cbf = e->cbf;
        rec_reset_record_cursors(t);
        int64_t rate = 0;
        if (e->cbf) {
            const uint64_t bits = entry_residual_bits<C>(t, e, B::subblocks(e, rdoq),
                                                         B::levels(e, rdoq), comp);
            rate = analyze_rate_cost(t->lambda_q8, bits);
        }
        return dist(e->ssd) + rate;
    }

    alignas(64) pixel rec[n * n];  // the frame's plane keeps the prediction
    tolv_rec_params rp;
    rec_init_params(&rp, t, comp, L, tt_depth);
    rp.src = src;
    rp.pred = pred;
    rp.rec = rec;
    rp.rec_stride = n;
    rec_reset_record_cursors(t);
    *cbf = rec_code_tb(&rp);
    const uint64_t ssd = pixel_block_ssd(rec, n, src, stride, n, n, t->md->bit_depth[C]);

    // Keep the trial (with its records, the cursors are behind them) unless
    // the arena is full.
    const int nb_sb = *cbf ? int(t->cursors.sb_cur - t->sb_buf) : 0;
    const int nb_lv = *cbf ? int(t->cursors.level_cur - t->level_buf[0]) / 16 : 0;
    const int bytes = int(sizeof(reuse_entry)) + B::PRED_BYTES + (rdoq ? round_up(CABAC_NB_CTX) : 0) +
                      round_up(nb_sb * int(sizeof(tolv_subblock_record)) + nb_lv * 32);
    reuse_entry* e = nullptr;
    if (reuse && r->used + bytes <= TB_REUSE_BYTES) {
        e = entry_at(r, r->used);
        e->hash = hash;
        e->next = r->head[blk];
        r->head[blk] = r->used;
        r->used += bytes;
        e->nb_sb = uint16_t(nb_sb);
        e->nb_lv = uint16_t(nb_lv);
        e->tt_depth = uint8_t(tt_depth);
        e->cbf = uint8_t(*cbf);
        e->estimated = 0;
        e->ssd = ssd;
        B::copy(B::pred(e), pred, stride);
        if (rdoq) memcpy(B::contexts(e), t->cbs.contexts, CABAC_NB_CTX);
        if (*cbf) {
            e->tb = t->tb_buf[0];
            memcpy(B::subblocks(e, rdoq), t->sb_buf, nb_sb * sizeof(tolv_subblock_record));
            memcpy(B::levels(e, rdoq), t->level_buf[0], nb_lv * 32);
        }
    }
    rec_reset_record_cursors(t);
    int64_t rate = 0;
    if (*cbf) {
        const uint64_t bits =
            e ? entry_residual_bits<C>(t, e, B::subblocks(e, rdoq), B::levels(e, rdoq), comp)
              : estimate_residual_bits(&t->cbs, &t->cursors, comp);
        rate = analyze_rate_cost(t->lambda_q8, bits);
    }
    return dist(ssd) + rate;
}

}  // namespace

int64_t analyze_inter_tb_coded(tolv_enc_thread* t, int* cbf, int comp, int log2_size, int px,
                               int py, int tt_depth) {
    using fn = int64_t (*)(tolv_enc_thread*, int*, int, int, int, int);
    // [chroma][log2 size - 2]; chroma blocks are at most 16x16
    static constexpr fn coded[2][4] = {
        {inter_tb_coded<2, 0>, inter_tb_coded<3, 0>, inter_tb_coded<4, 0>, inter_tb_coded<5, 0>},
        {inter_tb_coded<2, 1>, inter_tb_coded<3, 1>, inter_tb_coded<4, 1>, nullptr}};
    return coded[comp != 0][log2_size - 2](t, cbf, comp, px, py, tt_depth);
}

}  // namespace TOLV_NS

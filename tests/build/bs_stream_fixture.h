// Test bench for the stream structure: an encoder main data, a per-thread
// context, a CTB layout and frames built by hand, a CTU syntax stand-in that
// codes every CB as the simplest valid CU (intra DC-like with no residual in
// I slices, skipped in P and B slices, so every decoded sample is mid-grey),
// a small RBSP reader transcribing the H.265 descriptors, and helpers to run
// the installed decoders on a written stream.
#pragma once

#include <gtest/gtest.h>

#include "bitdepth.h"

#include "bs_nal.h"
#include "cabac.h"
#include "enc.h"
#include "test_temp_file.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <sys/wait.h>

namespace TOLV_NS {
namespace bs_test {

// ---- Configuration ----

struct stream_cfg {
    int width = 64, height = 64;
    int log2_min_cb = 3, log2_ctb = 4;
    int tb_min = 2, tb_max = 4;
    int tb_depth_intra = 0, tb_depth_inter = 0;
    int chroma_format = 1;
    int bit_depth = 8;
    int ref = 1, bframes = 0;
    int nb_merge = 5;
    int pml = 2;
    uint32_t flags = ENC_DEBLOCK | ENC_DEBLOCK_ALL | ENC_TMV | ENC_SMOOTH_INTRA | ENC_HPEL_PLANES;
    int hm_gop_mode = 0;
    int nb_reorder = -1;         // -1: as create sets it (bframes != 0)
    int default_refs[2] = {-1, -1};  // -1: as create sets them
    int beta_offset = 0, tc_offset = 0;
    int fps_num = 30, fps_den = 1;
};

// Order numbers of a picture's references, ascending (a fixed array keeps
// the case tables free of heap members).
struct ref_list {
    int order[16] = {};
    int n = 0;
    ref_list() = default;
    ref_list(std::initializer_list<int> l) {
        for (int o : l)
            if (n < 16) order[n++] = o;
    }
    const int* begin() const { return order; }
    const int* end() const { return order + n; }
};

// One picture of a test sequence in coding order.
struct frame_plan {
    int order;
    int kind;                    // 0 I, 1 P, 2 B
    uint32_t flags;              // FRAME_IDR, FRAME_CRA, FRAME_REF, FRAME_KEY
    ref_list refs;
    int nb_l0 = 0, nb_l1 = 0;    // active references
    int col_sel = 0;
    int qp = 30;
    int used = -1;               // used_refs mask; -1: every reference of a P or B picture
};

// ---- Test CTU writer ----

// Per-picture state of the stand-in writer: CU depth and skip per minimum CB.
struct cu_maps {
    int cols = 0, rows = 0;
    std::vector<uint8_t> depth, skip;
    void reset(int c, int r) {
        cols = c, rows = r;
        depth.assign(size_t(c) * r, 0);
        skip.assign(size_t(c) * r, 0);
    }
};
inline cu_maps g_maps;

// Codes a transform tree whose coded block flags are all 0, so no residual follows.
// split_transform_flag is written (always 0) only when log2 lies in (tb_range[0], tb_range[1]] and
// depth is below tb_depth[0]; otherwise a split is inferred only when log2 exceeds tb_range[1].
// Its context is offset by 5 - log2, so 32x32 uses +0 and 8x8 uses +2. Example with tb_max 4 and a
// 32x32 block: the split is inferred, cbf_cb and cbf_cr are written at depth 0, then four 16x16
// children each write only cbf_luma with context +0.
inline void test_transform_tree(tolv_enc_thread* t, int log2, int depth, int parent_chroma) {
    const tolv_main_data* md = t->md;
    tolv_cabac_bs* c = &t->cbs;
    int split;
    if (log2 <= md->tb_range[1] && log2 > md->tb_range[0] && depth < md->tb_depth[0]) {
        c->coder.encode_bin(c, CTX_split_transform_flag + 5 - log2, 0);
        split = 0;
    } else {
        split = log2 > md->tb_range[1];
    }
    // Chroma flags are written at depth 0, or when the parent's chroma flag allowed them. Children
    // always get parent_chroma 0, matching the 0 flags written here.
    if (log2 > 2 && md->chroma_format != 0 && (depth == 0 || parent_chroma)) {
        c->coder.encode_bin(c, CTX_cbf_chroma + depth, 0);  // cbf_cb
        c->coder.encode_bin(c, CTX_cbf_chroma + depth, 0);  // cbf_cr
    }
    if (split) {
        for (int i = 0; i < 4; i++) test_transform_tree(t, log2 - 1, depth + 1, 0);
        return;
    }
    // cbf_luma's context is +1 at the root and +0 below it.
    c->coder.encode_bin(c, CTX_cbf_luma + (depth == 0 ? 1 : 0), 0);
}

inline void test_coding_unit(tolv_enc_thread* t, int x0, int y0, int log2, int depth) {
    const tolv_main_data* md = t->md;
    tolv_cabac_bs* c = &t->cbs;
    int m = md->cb_range[0];
    // cx and cy are in minimum-CB units, and n is the CU's width in those units. Example: a 16x16
    // CU at (16,0) with an 8x8 minimum gives cx 2, cy 0, n 2.
    int cx = x0 >> m, cy = y0 >> m, n = 1 << (log2 - m);
    int skip = t->frame->coded_kind != 0;
    for (int j = cy; j < cy + n && j < g_maps.rows; j++)
        for (int i = cx; i < cx + n && i < g_maps.cols; i++) {
            g_maps.depth[size_t(j) * g_maps.cols + i] = uint8_t(depth);
            g_maps.skip[size_t(j) * g_maps.cols + i] = uint8_t(skip);
        }
    if (skip) {
        // The skip flag's context is the number of skipped neighbours, 0 to 2. It looks at the
        // minimum CBs left of and above the CU's top-left corner, which were written earlier in
        // this picture.
        int inc = (cx > 0 && g_maps.skip[size_t(cy) * g_maps.cols + cx - 1]) +
                  (cy > 0 && g_maps.skip[size_t(cy - 1) * g_maps.cols + cx]);
        c->coder.encode_bin(c, CTX_cu_skip_flag + inc, 1);
        // Only the first bin of merge_idx is written, and 0 ends the truncated code at index 0.
        // With a single merge candidate the index is not coded at all.
        if (md->nb_merge > 1) c->coder.encode_bin(c, CTX_merge_idx, 0);
        return;
    }
    // part_mode is present for intra CUs only at the minimum CB size; bin 1 selects 2Nx2N.
    if (log2 == m) c->coder.encode_bin(c, CTX_part_mode, 1);  // PART_2Nx2N
    c->coder.encode_bin(c, CTX_prev_intra_luma_pred_flag, 1);
    // A single bypass bin of 0 selects mpm_idx 0.
    c->coder.encode_bypass(c, 0);                             // mpm_idx 0
    if (md->chroma_format != 0) c->coder.encode_bin(c, CTX_intra_chroma_pred_mode, 0);
    test_transform_tree(t, log2, 0, 1);
}

// Walks the coding quadtree of one CTB without ever choosing a split. split_cu_flag is coded as 0
// only when the block lies wholly inside the coded picture and is above the minimum size. A block
// that crosses the edge is split by inference until it fits or reaches the minimum. Example with a
// coded width of 72 and 16x16 CTBs: the CTB at x=64 is split, its children at x=72 are skipped,
// and the two at x=64 become 8x8 CUs.
inline void test_quadtree(tolv_enc_thread* t, int x0, int y0, int log2, int depth) {
    const tolv_main_data* md = t->md;
    tolv_cabac_bs* c = &t->cbs;
    int size = 1 << log2, m = md->cb_range[0];
    int split;
    if (x0 + size <= md->coded_width && y0 + size <= md->coded_height && log2 > m) {
        int cx = x0 >> m, cy = y0 >> m;
        // The split flag's context counts the left and above neighbours whose recorded depth is
        // greater than this node's depth. It reads g_maps, so CUs must be coded in z-scan order.
        int inc = (cx > 0 && g_maps.depth[size_t(cy) * g_maps.cols + cx - 1] > depth) +
                  (cy > 0 && g_maps.depth[size_t(cy - 1) * g_maps.cols + cx] > depth);
        c->coder.encode_bin(c, CTX_split_cu_flag + inc, 0);
        split = 0;
    } else {
        split = log2 > m;
    }
    if (!split) {
        test_coding_unit(t, x0, y0, log2, depth);
        return;
    }
    int half = size >> 1;
    for (int i = 0; i < 4; i++) {
        // Children are visited in z-scan order: bit 0 of i selects the right half, bit 1 the lower
        // half.
        int x = x0 + (i & 1) * half, y = y0 + (i >> 1) * half;
        if (x < md->coded_width && y < md->coded_height) test_quadtree(t, x, y, log2 - 1, depth + 1);
    }
}

// Matches the writer type that bs_encode_ctb calls for each CTB. The root block is the CTB at the
// thread's pixel position, at log2 size cb_range[1].
inline void test_ctu_writer(tolv_enc_thread* t) {
    test_quadtree(t, t->ctb_px, t->ctb_py, t->md->cb_range[1], 0);
}

// ---- The bench ----

template <class T>
struct aligned_box {
    T* p = nullptr;
    aligned_box() {
        p = static_cast<T*>(std::aligned_alloc(64, (sizeof(T) + 63) / 64 * 64));
        memset(static_cast<void*>(p), 0, sizeof(T));
    }
    ~aligned_box() { std::free(p); }
    aligned_box(const aligned_box&) = delete;
    aligned_box& operator=(const aligned_box&) = delete;
    T* operator->() { return p; }
    T* get() { return p; }
};

// Holds everything one encoder thread needs to code pictures by hand. It has the main data, one
// thread context, a one-segment CTB layout, and every frame made so far, which stay alive so later
// frames can reference them.
struct bench {
    aligned_box<tolv_main_data> md;
    aligned_box<tolv_enc_thread> t;
    // Backing store for area, which is the 64-byte aligned start inside it.
    std::vector<uint8_t> area_store;
    uint8_t* area = nullptr;
    tolv_ctb_layout layout{};
    tolv_ctb_segment segment{};
    std::vector<tolv_ctb_entry> entries;
    // md->last_coded points here, and code_frame stores each coded frame in [0].
    tolv_frame* last_coded[2] = {nullptr, nullptr};
    std::vector<std::unique_ptr<aligned_box<tolv_frame>>> frames;

    // Derives the main data from the configuration: sizes, ranges, reference counts and parameter
    // set ids. It then builds the CTB schedule.
    explicit bench(const stream_cfg& c) {
        tolv_main_data* m = md.get();
        int min_cb = 1 << c.log2_min_cb, ctb = 1 << c.log2_ctb;
        m->ctb_size = int8_t(ctb);
        m->src_width = c.width, m->src_height = c.height;
        // Coded dimensions round up to whole minimum CBs. Example: width 70 with an 8x8 minimum
        // gives 72, then ctb_cols = (72 + 15) / 16 = 5 for 16x16 CTBs.
        m->coded_width = (c.width + min_cb - 1) / min_cb * min_cb;
        m->coded_height = (c.height + min_cb - 1) / min_cb * min_cb;
        m->ctb_cols = (m->coded_width + ctb - 1) / ctb;
        m->ctb_rows = (m->coded_height + ctb - 1) / ctb;
        m->nb_ctbs = m->ctb_cols * m->ctb_rows;
        m->ctb_bytes = 2048;
        m->chroma_format = int8_t(c.chroma_format);
        m->bit_depth[0] = m->bit_depth[1] = m->bit_depth[2] = m->bit_depth[3] = int8_t(c.bit_depth);
        m->cb_range[0] = int8_t(c.log2_min_cb), m->cb_range[1] = int8_t(c.log2_ctb);
        m->pcm_range[0] = 3, m->pcm_range[1] = 5;
        m->tb_range[0] = int8_t(c.tb_min), m->tb_range[1] = int8_t(c.tb_max);
        m->tb_depth[0] = int8_t(c.tb_depth_intra), m->tb_depth[1] = int8_t(c.tb_depth_inter);
        m->qg = -1;
        m->ref = int8_t(c.ref), m->bframes = int8_t(c.bframes);
        m->beta_offset = int8_t(c.beta_offset), m->tc_offset = int8_t(c.tc_offset);
        m->nb_merge = uint8_t(c.nb_merge), m->pml = uint8_t(c.pml);
        m->log2_poc_lsb = 8;
        // When not set, list 0 defaults to ref if ref is above 1, else 1. Example: ref 3 gives 3
        // and ref 0 gives 1. List 1 defaults to 1.
        m->nb_default_refs[0] = int8_t(c.default_refs[0] >= 0 ? c.default_refs[0] : c.ref > 1 ? c.ref : 1);
        m->nb_default_refs[1] = int8_t(c.default_refs[1] >= 0 ? c.default_refs[1] : 1);
        // When not set, reorder is 1 if B frames are on and 0 otherwise.
        m->nb_reorder = int8_t(c.nb_reorder >= 0 ? c.nb_reorder : c.bframes != 0);
        m->fps_num = c.fps_num, m->fps_den = c.fps_den;
        m->flags = c.flags;
        m->hm_gop_mode = uint8_t(c.hm_gop_mode);
        // hm_gop_mode puts every parameter set id at 0. Otherwise the VPS and SPS ids are 11 and
        // 2.
        m->vps_id = c.hm_gop_mode ? 0 : 11;
        m->sps_id = c.hm_gop_mode ? 0 : 2;
        m->pps_id = 0;
        m->last_coded = last_coded;


        // CTB list as the encoder lays it out: one segment, the substream
        // ends and the wavefront context schedule.
        bool wpp = c.flags & ENC_WPP;
        // Without WPP, only the first CTB initialises contexts, and only the last CTB ends the
        // slice and its substream. With WPP, every row ends a substream. Contexts are saved after
        // the second CTB of a row, and each later row starts from those saved contexts. With a
        // single column there is no second CTB, so those rows initialise instead. Example, 3x2
        // CTBs with WPP: (1,0) saves, (2,0) ends a substream, (0,1) loads, and (2,1) ends the
        // slice.
        entries.assign(size_t(m->nb_ctbs), tolv_ctb_entry{});
        for (int y = 0; y < m->ctb_rows; y++)
            for (int x = 0; x < m->ctb_cols; x++) {
                tolv_ctb_entry& e = entries[size_t(y) * m->ctb_cols + x];
                e.ctb_x = int16_t(x), e.ctb_y = int16_t(y);
                uint8_t s = 0;
                bool last = y == m->ctb_rows - 1 && x == m->ctb_cols - 1;
                if (last) s |= CTB_END_SLICE | CTB_END_SUBSTREAM;
                if (wpp && x == m->ctb_cols - 1) s |= CTB_END_SUBSTREAM;
                if (x == 0 && y == 0) s |= CTB_INIT_CTX;
                if (wpp && x == 0 && y > 0) s |= m->ctb_cols == 1 ? CTB_INIT_CTX : CTB_LOAD_CTX;
                if (wpp && x == 1) s |= CTB_SAVE_CTX;
                e.ctb_sched_flags = s;
            }
        segment.first_ctb = 0, segment.nb_ctbs = m->nb_ctbs;
        layout.segments = &segment, layout.entries = entries.data(), layout.nb_segments = 1;

        t->md = m;
        cabac_fill_coder(&t->cbs.coder);
    }

    // A frame of the plan; its references must have been coded before it.
    tolv_frame* make_frame(const frame_plan& p) {
        frames.push_back(std::make_unique<aligned_box<tolv_frame>>());
        tolv_frame* f = frames.back()->get();
        f->order = p.order;
        f->kind = f->coded_kind = uint8_t(p.kind);
        f->flags = p.flags;
        f->qp = int8_t(p.qp);
        f->ctb_layout = &layout;
        // The timestamp is order times the fixed duration.
        f->timestamp = int64_t(p.order) * 33366667;
        f->duration = 33366667;
        int past = 0;
        for (int o : p.refs) {
            tolv_frame* r = find(o);
            EXPECT_NE(r, nullptr) << "reference " << o << " of frame " << p.order << " not coded yet";
            f->refs[f->nb_refs++] = r;
            // past counts references with a smaller order. Example: order 2 with refs {0, 4} gives
            // 1 past and 1 future reference.
            past += o < p.order;
        }
        f->nb_past_refs = int8_t(past);
        f->nb_future_refs = int8_t(f->nb_refs - past);
        // Unless the plan says otherwise, a P or B picture uses every
        // reference, an I picture none.
        f->used_refs = p.used >= 0 ? uint16_t(p.used) : p.kind == 0 ? 0 : uint16_t((1u << f->nb_refs) - 1);
        f->nb_lists = int8_t(p.kind == 2 ? 2 : p.kind == 1 ? 1 : 0);
        f->nb_list_refs[0] = int8_t(p.nb_l0);
        f->nb_list_refs[1] = int8_t(p.nb_l1);
        f->col_sel = uint8_t(p.col_sel);
        return f;
    }

    // Returns the first frame with that order, leaving out the frame added last. make_frame pushes
    // the new frame before its lookups, so a picture cannot find itself.
    tolv_frame* find(int order) {
        for (auto& b : frames)
            if (b->get()->order == order && b->get()->coded_kind <= 2 && b->get() != frames.back()->get())
                return b->get();
        return nullptr;
    }

    // The CTB loop of the frame driver, reduced to what the bitstream sees.
    void code_ctbs(tolv_frame* f, bs_ctu_writer_fn writer = test_ctu_writer) {
        tolv_main_data* m = md.get();
        tolv_enc_thread* th = t.get();
        // The area is allocated once for the whole bench: nb_ctbs * ctb_bytes plus 64 spare bytes,
        // so rounding the start up to 64 still leaves the full size.
        if (!area) {
            area_store.assign(size_t(m->nb_ctbs) * m->ctb_bytes + 64, 0);
            area = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(area_store.data()) + 63) & ~uintptr_t(63));
            th->bs_area = area;
        }
        th->frame = f;
        // The CU maps are sized in minimum CBs and cleared for each picture, so neighbour contexts
        // never reach into an earlier picture.
        g_maps.reset((m->coded_width + (1 << m->cb_range[0]) - 1) >> m->cb_range[0],
                     (m->coded_height + (1 << m->cb_range[0]) - 1) >> m->cb_range[0]);
        // The segment buffer, the segment output and the CABAC engine are started in that order
        // before the first CTB.
        uint8_t* data = bs_setup_segment_buffer(th, area, segment.first_ctb, segment.nb_ctbs);
        bs_init_segment_out(&th->seg_out, data);
        cabac_init_engine(&th->cbs, th->cabac_out);
        for (int i = 0; i < m->nb_ctbs; i++) {
            const tolv_ctb_entry& e = entries[size_t(i)];
            th->ctb_x = e.ctb_x, th->ctb_y = e.ctb_y;
            th->ctb_addr = e.ctb_y * m->ctb_cols + e.ctb_x;
            th->ctb_px = e.ctb_x * m->ctb_size, th->ctb_py = e.ctb_y * m->ctb_size;
            th->ctb_sched_flags = e.ctb_sched_flags;
            uint8_t s = e.ctb_sched_flags;
            // Context initialisation and loading come before the CTB is coded, so its first bins
            // use the scheduled state.
            if (s & CTB_INIT_CTX) cabac_init_contexts(&th->cbs, f->coded_kind, f->qp);
            if (s & CTB_LOAD_CTX) cabac_load_contexts(&th->cbs, &th->wpp_store);
            if (th->new_slice) bs_begin_slice_record(th, (s & CTB_NEW_SLICE_REC) ? 1 : 0);
            // The segment output is handed to the encode and substream steps through a local copy,
            // and written back after both.
            tolv_segment_out so = th->seg_out;
            bs_encode_ctb(th, &so, s & CTB_END_SLICE, (s & CTB_END_SUBSTREAM) ? 1 : 0, writer);
            bs_next_substream(th, &so, s & CTB_END_SLICE, (s & CTB_END_SUBSTREAM) ? 1 : 0);
            th->seg_out = so;
            // Saving happens after the CTB is coded, so the stored contexts hold its final state
            // for the next row to load.
            if (s & CTB_SAVE_CTX) cabac_save_contexts(&th->cbs, &th->wpp_store);
        }
    }

    // Codes a frame and writes its access unit into the descriptors.
    void code_frame(tolv_frame* f, tolv_enc_req* req) {
        code_ctbs(f);
        md->cur_req = req;
        bs_write_frame_nals(md.get(), f, area);
        md->cur_req = nullptr;
        last_coded[0] = f;
    }
};

// Writes the whole plan into one buffer per framing (0 start codes, 1
// four-byte length prefixes), parameter sets in front of the first picture.
inline void write_stream(const stream_cfg& c, const std::vector<frame_plan>& plan, std::vector<uint8_t>* annexb,
                         std::vector<uint8_t>* prefixed) {
    // One bench codes the whole plan in order, so each frame's references are already coded when
    // it is made.
    bench b(c);
    // Each frame's output buffers allow ctb_bytes per CTB plus 20000 bytes. Both buffers are
    // reused for every frame.
    std::vector<uint8_t> buf0(size_t(b.md->nb_ctbs) * b.md->ctb_bytes + 20000);
    std::vector<uint8_t> buf1(buf0.size());
    for (const frame_plan& p : plan) {
        tolv_frame* f = b.make_frame(p);
        tolv_bs_out outs[2] = {};
        outs[0].buf = buf0.data(), outs[0].format = 0, outs[0].prefix_size = 4;
        outs[1].buf = buf1.data(), outs[1].format = 1, outs[1].prefix_size = 4;
        // Every picture's request asks both outputs for VPS, SPS and PPS.
        for (tolv_bs_out& o : outs) o.emit_vps = o.emit_sps = o.emit_pps = 1;
        tolv_enc_req req{};
        req.outs = outs, req.nb_outs = 2;
        b.code_frame(f, &req);
        // Only the len bytes written for this frame are appended.
        if (annexb) annexb->insert(annexb->end(), buf0.begin(), buf0.begin() + outs[0].len);
        if (prefixed) prefixed->insert(prefixed->end(), buf1.begin(), buf1.begin() + outs[1].len);
    }
}

// ---- RBSP reader (H.265 7.2, 7.4.2, 9.2) ----

// Removes the emulation-prevention bytes of a NAL unit payload.
inline std::vector<uint8_t> unprotect(const uint8_t* p, size_t n) {
    // A 0x03 byte that follows two or more zeros is dropped, and the zero count restarts. Example:
    // 00 00 03 01 becomes 00 00 01. 00 00 03 00 00 03 loses both 0x03 bytes.
    std::vector<uint8_t> r;
    int zeros = 0;
    for (size_t i = 0; i < n; i++) {
        if (zeros >= 2 && p[i] == 3) {
            zeros = 0;
            continue;
        }
        zeros = p[i] == 0 ? zeros + 1 : 0;
        r.push_back(p[i]);
    }
    return r;
}

// Reads bits most significant first from an unprotected payload. pos counts bits. Reading past the
// end sets overrun; it stays set, and later reads return the value gathered so far, often 0.
struct rbsp_reader {
    std::vector<uint8_t> d;
    size_t pos = 0;  // bits
    bool overrun = false;
    uint32_t u(int n) {
        uint32_t v = 0;
        for (int i = 0; i < n; i++) {
            if (pos >= d.size() * 8) {
                overrun = true;
                return v;
            }
            v = v << 1 | ((d[pos >> 3] >> (7 - (pos & 7))) & 1);
            pos++;
        }
        return v;
    }
    // Exp-Golomb: it counts leading zeros z up to the first 1, then returns 2^z - 1 plus the next
    // z bits. Example: bits 00101 give z 2 and suffix 01, so the value is 4. More than 31 zeros
    // counts as an overrun and yields 0.
    uint32_t ue() {
        int zeros = 0;
        while (!overrun && u(1) == 0) zeros++;
        if (zeros > 31) overrun = true;
        return overrun ? 0 : (uint32_t(1) << zeros) - 1 + u(zeros);
    }
    int se() {
        uint32_t k = ue();
        // Odd codes map to positive values and even codes to negative ones: 1 gives 1, 2 gives -1,
        // 3 gives 2, 0 gives 0.
        return k & 1 ? int((k + 1) / 2) : -int(k / 2);
    }
    bool aligned() const { return (pos & 7) == 0; }
    // rbsp_trailing_bits() or byte_alignment(): a 1 then zeros to the boundary.
    bool trailing() {
        if (u(1) != 1) return false;
        while (!aligned())
            if (u(1) != 0) return false;
        return true;
    }
    // Any bits left in a partly read byte still count as a byte left.
    size_t bytes_left() const { return d.size() - (pos >> 3); }
};

// One NAL unit found in a stream: type and the payload after the two-byte
// header, with the start code length (0 for length prefixes).
struct nal_unit {
    // The NAL unit type, taken from bits 1 to 6 of the first header byte; -1 for an empty unit.
    int type;
    // 3 or 4 for a start code, 0 when the unit came from a length prefix.
    int start_code;
    std::vector<uint8_t> bytes;  // header included, still protected
};

// Splits a start-code stream. Units must follow one another directly; the first position that is
// not a start code ends the scan. A unit runs up to the next three-byte code, and stops one byte
// earlier when a zero precedes that code. That zero then belongs to the next four-byte start code
// rather than to this unit's payload.
inline std::vector<nal_unit> split_annexb(const std::vector<uint8_t>& s) {
    std::vector<nal_unit> r;
    size_t i = 0;
    auto is_sc = [&](size_t k) { return k + 2 < s.size() && s[k] == 0 && s[k + 1] == 0 && s[k + 2] == 1; };
    while (i < s.size()) {
        int sc;
        if (i + 3 < s.size() && s[i] == 0 && is_sc(i + 1)) sc = 4;
        else if (is_sc(i)) sc = 3;
        else break;
        size_t b = i + size_t(sc), e = b;
        while (e < s.size() && !is_sc(e) && !(e + 3 < s.size() && s[e] == 0 && is_sc(e + 1))) e++;
        nal_unit n;
        n.start_code = sc;
        n.bytes.assign(s.begin() + long(b), s.begin() + long(e));
        n.type = n.bytes.empty() ? -1 : (n.bytes[0] >> 1) & 63;
        r.push_back(std::move(n));
        i = e;
    }
    return r;
}

// Splits length-prefixed units whose prefix is big-endian and prefix bytes long. A length that
// runs past the end of s stops the scan there.
inline std::vector<nal_unit> split_prefixed(const std::vector<uint8_t>& s, int prefix = 4) {
    std::vector<nal_unit> r;
    size_t i = 0;
    while (i + size_t(prefix) <= s.size()) {
        size_t n = 0;
        for (int k = 0; k < prefix; k++) n = n << 8 | s[i + size_t(k)];
        i += size_t(prefix);
        if (i + n > s.size()) break;
        nal_unit u;
        u.start_code = 0;
        u.bytes.assign(s.begin() + long(i), s.begin() + long(i + n));
        u.type = u.bytes.empty() ? -1 : (u.bytes[0] >> 1) & 63;
        r.push_back(std::move(u));
        i += n;
    }
    return r;
}

// Skips the two-byte NAL header and removes emulation prevention, so pos and header_bytes count
// bytes of the RBSP only. The unit must hold at least its header.
inline rbsp_reader payload_reader(const nal_unit& n) {
    rbsp_reader r;
    r.d = unprotect(n.bytes.data() + 2, n.bytes.size() - 2);
    return r;
}

// ---- Header parsers (H.265 7.3.2.1 to 7.3.2.3, 7.3.3, 7.3.6.1, 7.3.7) ----

// Syntax element values by name; indexed elements as "name[i]". "ok" is 1
// when the RBSP ended exactly with its trailing bits.
using fields = std::map<std::string, long long>;

inline std::string idx(const char* name, int i) { return std::string(name) + "[" + std::to_string(i) + "]"; }

// Reads the general part of profile_tier_level only; no sub-layer fields are read. Compatibility
// flag j sits at bit 31 - j of the 32-bit value, so the shift tests flag 4. Profile 4, or that
// flag, selects the nine constraint flags and 34 reserved bits. Any other profile reads 43
// reserved bits.
inline void parse_ptl(rbsp_reader& r, fields& f) {
    f["general_profile_space"] = r.u(2);
    f["general_tier_flag"] = r.u(1);
    f["general_profile_idc"] = r.u(5);
    f["general_profile_compatibility_flags"] = r.u(32);
    f["general_progressive_source_flag"] = r.u(1);
    f["general_interlaced_source_flag"] = r.u(1);
    f["general_non_packed_constraint_flag"] = r.u(1);
    f["general_frame_only_constraint_flag"] = r.u(1);
    if (f["general_profile_idc"] == 4 || (f["general_profile_compatibility_flags"] >> (31 - 4) & 1)) {
        const char* names[] = {"general_max_12bit_constraint_flag", "general_max_10bit_constraint_flag",
                               "general_max_8bit_constraint_flag", "general_max_422chroma_constraint_flag",
                               "general_max_420chroma_constraint_flag", "general_max_monochrome_constraint_flag",
                               "general_intra_constraint_flag", "general_one_picture_only_constraint_flag",
                               "general_lower_bit_rate_constraint_flag"};
        for (const char* n : names) f[n] = r.u(1);
        f["general_reserved_zero_34bits"] = (long long)r.u(2) << 32 | r.u(32);
    } else {
        f["general_reserved_zero_43bits"] = (long long)r.u(11) << 32 | r.u(32);
    }
    f["general_reserved_zero_bit"] = r.u(1);
    f["general_level_idc"] = r.u(8);
}

// The parser takes its reader by value, so each call starts at the payload's first bit. It reads a
// single sub-layer ordering entry.
inline fields parse_vps(rbsp_reader r) {
    fields f;
    f["vps_video_parameter_set_id"] = r.u(4);
    f["vps_reserved_three_2bits"] = r.u(2);
    f["vps_max_layers_minus1"] = r.u(6);
    f["vps_max_sub_layers_minus1"] = r.u(3);
    f["vps_temporal_id_nesting_flag"] = r.u(1);
    f["vps_reserved_0xffff_16bits"] = r.u(16);
    parse_ptl(r, f);
    f["vps_sub_layer_ordering_info_present_flag"] = r.u(1);
    f["vps_max_dec_pic_buffering_minus1"] = r.ue();
    f["vps_max_num_reorder_pics"] = r.ue();
    f["vps_max_latency_increase_plus1"] = r.ue();
    f["vps_max_layer_id"] = r.u(6);
    f["vps_num_layer_sets_minus1"] = r.ue();
    f["vps_timing_info_present_flag"] = r.u(1);
    f["vps_extension_flag"] = r.u(1);
    // ok also requires one layer set and no timing information, since anything further would not
    // be parsed.
    f["ok"] = r.trailing() && r.bytes_left() == 0 && !r.overrun && f["vps_num_layer_sets_minus1"] == 0 &&
              f["vps_timing_info_present_flag"] == 0;
    return f;
}

// Parses the SPS fields in order. ok is cleared when scaling list data or PCM fields would follow,
// since those are not read here.
inline fields parse_sps(rbsp_reader r) {
    fields f;
    f["sps_video_parameter_set_id"] = r.u(4);
    f["sps_max_sub_layers_minus1"] = r.u(3);
    f["sps_temporal_id_nesting_flag"] = r.u(1);
    parse_ptl(r, f);
    f["sps_seq_parameter_set_id"] = r.ue();
    f["chroma_format_idc"] = r.ue();
    if (f["chroma_format_idc"] == 3) f["separate_colour_plane_flag"] = r.u(1);
    f["pic_width_in_luma_samples"] = r.ue();
    f["pic_height_in_luma_samples"] = r.ue();
    f["conformance_window_flag"] = r.u(1);
    if (f["conformance_window_flag"]) {
        f["conf_win_left_offset"] = r.ue();
        f["conf_win_right_offset"] = r.ue();
        f["conf_win_top_offset"] = r.ue();
        f["conf_win_bottom_offset"] = r.ue();
    }
    f["bit_depth_luma_minus8"] = r.ue();
    f["bit_depth_chroma_minus8"] = r.ue();
    f["log2_max_pic_order_cnt_lsb_minus4"] = r.ue();
    f["sps_sub_layer_ordering_info_present_flag"] = r.u(1);
    f["sps_max_dec_pic_buffering_minus1"] = r.ue();
    f["sps_max_num_reorder_pics"] = r.ue();
    f["sps_max_latency_increase_plus1"] = r.ue();
    f["log2_min_luma_coding_block_size_minus3"] = r.ue();
    f["log2_diff_max_min_luma_coding_block_size"] = r.ue();
    f["log2_min_luma_transform_block_size_minus2"] = r.ue();
    f["log2_diff_max_min_luma_transform_block_size"] = r.ue();
    f["max_transform_hierarchy_depth_inter"] = r.ue();
    f["max_transform_hierarchy_depth_intra"] = r.ue();
    f["scaling_list_enabled_flag"] = r.u(1);
    bool ok = true;
    if (f["scaling_list_enabled_flag"]) {
        f["sps_scaling_list_data_present_flag"] = r.u(1);
        ok = false;  // scaling_list_data() is not parsed here
    }
    f["amp_enabled_flag"] = r.u(1);
    f["sample_adaptive_offset_enabled_flag"] = r.u(1);
    f["pcm_enabled_flag"] = r.u(1);
    if (f["pcm_enabled_flag"]) ok = false;
    f["num_short_term_ref_pic_sets"] = r.ue();
    f["long_term_ref_pics_present_flag"] = r.u(1);
    f["sps_temporal_mvp_enabled_flag"] = r.u(1);
    f["strong_intra_smoothing_enabled_flag"] = r.u(1);
    f["vui_parameters_present_flag"] = r.u(1);
    f["sps_extension_present_flag"] = r.u(1);
    // The SPS must carry no short-term reference picture sets and no VUI. Anything in those places
    // would not be parsed, and the trailing-bit check would fail.
    f["ok"] = ok && r.trailing() && r.bytes_left() == 0 && !r.overrun && f["num_short_term_ref_pic_sets"] == 0 &&
              f["vui_parameters_present_flag"] == 0;
    return f;
}

inline fields parse_pps(rbsp_reader r) {
    fields f;
    f["pps_pic_parameter_set_id"] = r.ue();
    f["pps_seq_parameter_set_id"] = r.ue();
    f["dependent_slice_segments_enabled_flag"] = r.u(1);
    f["output_flag_present_flag"] = r.u(1);
    f["num_extra_slice_header_bits"] = r.u(3);
    f["sign_data_hiding_enabled_flag"] = r.u(1);
    f["cabac_init_present_flag"] = r.u(1);
    f["num_ref_idx_l0_default_active_minus1"] = r.ue();
    f["num_ref_idx_l1_default_active_minus1"] = r.ue();
    f["init_qp_minus26"] = r.se();
    f["constrained_intra_pred_flag"] = r.u(1);
    f["transform_skip_enabled_flag"] = r.u(1);
    f["cu_qp_delta_enabled_flag"] = r.u(1);
    if (f["cu_qp_delta_enabled_flag"]) f["diff_cu_qp_delta_depth"] = r.ue();
    f["pps_cb_qp_offset"] = r.se();
    f["pps_cr_qp_offset"] = r.se();
    f["pps_slice_chroma_qp_offsets_present_flag"] = r.u(1);
    f["weighted_pred_flag"] = r.u(1);
    f["weighted_bipred_flag"] = r.u(1);
    f["transquant_bypass_enabled_flag"] = r.u(1);
    f["tiles_enabled_flag"] = r.u(1);
    f["entropy_coding_sync_enabled_flag"] = r.u(1);
    f["pps_loop_filter_across_slices_enabled_flag"] = r.u(1);
    f["deblocking_filter_control_present_flag"] = r.u(1);
    if (f["deblocking_filter_control_present_flag"]) {
        f["deblocking_filter_override_enabled_flag"] = r.u(1);
        f["pps_deblocking_filter_disabled_flag"] = r.u(1);
        if (!f["pps_deblocking_filter_disabled_flag"]) {
            f["pps_beta_offset_div2"] = r.se();
            f["pps_tc_offset_div2"] = r.se();
        }
    }
    f["pps_scaling_list_data_present_flag"] = r.u(1);
    f["lists_modification_present_flag"] = r.u(1);
    f["log2_parallel_merge_level_minus2"] = r.ue();
    f["slice_segment_header_extension_present_flag"] = r.u(1);
    f["pps_extension_present_flag"] = r.u(1);
    // ok requires no tiles; the tile fields are not read.
    f["ok"] = r.trailing() && r.bytes_left() == 0 && !r.overrun && f["tiles_enabled_flag"] == 0;
    return f;
}

// The slice segment header of a first (and only) slice segment; "header_bytes"
// is where the slice data begins.
inline fields parse_slice_header(rbsp_reader r, int nal_type, fields sps, fields pps) {
    fields f;
    f["first_slice_segment_in_pic_flag"] = r.u(1);
    // NAL types 16 to 23 are IRAP pictures, which carry no_output_of_prior_pics_flag.
    if (nal_type >= 16 && nal_type <= 23) f["no_output_of_prior_pics_flag"] = r.u(1);
    f["slice_pic_parameter_set_id"] = r.ue();
    for (int i = 0; i < pps["num_extra_slice_header_bits"]; i++) r.u(1);
    int type = int(r.ue());
    f["slice_type"] = type;
    if (pps["output_flag_present_flag"]) f["pic_output_flag"] = r.u(1);
    if (sps["separate_colour_plane_flag"]) f["colour_plane_id"] = r.u(2);
    int slice_tmvp = 0;
    // IDR types 19 and 20 carry no POC LSB and no reference picture set. For the others, the set
    // is read inline: with no sets in the SPS, the first set has no inter prediction flag.
    if (nal_type != 19 && nal_type != 20) {
        f["slice_pic_order_cnt_lsb"] = r.u(int(sps["log2_max_pic_order_cnt_lsb_minus4"]) + 4);
        f["short_term_ref_pic_set_sps_flag"] = r.u(1);
        int neg = int(r.ue()), pos = int(r.ue());
        f["num_negative_pics"] = neg;
        f["num_positive_pics"] = pos;
        // At most 64 entries per direction are kept; a larger count stops reading there.
        for (int i = 0; i < neg && i < 64; i++) {
            f[idx("delta_poc_s0_minus1", i)] = r.ue();
            f[idx("used_by_curr_pic_s0_flag", i)] = r.u(1);
        }
        for (int i = 0; i < pos && i < 64; i++) {
            f[idx("delta_poc_s1_minus1", i)] = r.ue();
            f[idx("used_by_curr_pic_s1_flag", i)] = r.u(1);
        }
        if (sps["sps_temporal_mvp_enabled_flag"]) slice_tmvp = int(f["slice_temporal_mvp_enabled_flag"] = r.u(1));
    }
    int sao_luma = 0, sao_chroma = 0;
    if (sps["sample_adaptive_offset_enabled_flag"]) {
        sao_luma = int(f["slice_sao_luma_flag"] = r.u(1));
        if (sps["chroma_format_idc"] != 0) sao_chroma = int(f["slice_sao_chroma_flag"] = r.u(1));
    }
    // slice_type 0 is B, 1 is P, and 2 is I. Only P and B read reference counts and merge
    // candidates. Without an override, the counts come from the PPS defaults.
    if (type == 0 || type == 1) {
        long long l0 = pps["num_ref_idx_l0_default_active_minus1"], l1 = pps["num_ref_idx_l1_default_active_minus1"];
        f["num_ref_idx_active_override_flag"] = r.u(1);
        if (f["num_ref_idx_active_override_flag"]) {
            l0 = f["num_ref_idx_l0_active_minus1"] = r.ue();
            if (type == 0) l1 = f["num_ref_idx_l1_active_minus1"] = r.ue();
        }
        if (type == 0) f["mvd_l1_zero_flag"] = r.u(1);
        if (pps["cabac_init_present_flag"]) f["cabac_init_flag"] = r.u(1);
        if (slice_tmvp) {
            int from_l0 = 1;
            if (type == 0) from_l0 = int(f["collocated_from_l0_flag"] = r.u(1));
            // collocated_ref_idx is coded only when the chosen list has more than one active
            // reference, that is minus1 > 0.
            if ((from_l0 && l0 > 0) || (!from_l0 && l1 > 0)) f["collocated_ref_idx"] = r.ue();
        }
        f["five_minus_max_num_merge_cand"] = r.ue();
    }
    f["slice_qp_delta"] = r.se();
    if (pps["pps_slice_chroma_qp_offsets_present_flag"]) {
        f["slice_cb_qp_offset"] = r.se();
        f["slice_cr_qp_offset"] = r.se();
    }
    int disabled = int(pps["pps_deblocking_filter_disabled_flag"]);
    if (pps["deblocking_filter_override_enabled_flag"]) {
        f["deblocking_filter_override_flag"] = r.u(1);
        if (f["deblocking_filter_override_flag"]) f["ok_unsupported"] = 1;
    }
    // The across-slices flag is present only when SAO or deblocking is active in this slice.
    if (pps["pps_loop_filter_across_slices_enabled_flag"] && (sao_luma || sao_chroma || !disabled))
        f["slice_loop_filter_across_slices_enabled_flag"] = r.u(1);
    if (pps["tiles_enabled_flag"] || pps["entropy_coding_sync_enabled_flag"]) {
        int n = int(r.ue());
        f["num_entry_point_offsets"] = n;
        if (n > 0) {
            int len = int(r.ue()) + 1;
            f["offset_len_minus1"] = len - 1;
            // Entry offsets are offset_len_minus1 + 1 bits wide, and at most 4096 are read.
            for (int i = 0; i < n && i < 4096; i++) f[idx("entry_point_offset_minus1", i)] = r.u(len);
        }
    }
    if (pps["slice_segment_header_extension_present_flag"]) f["ok_unsupported"] = 1;
    bool aligned = r.trailing();
    // header_bytes is the RBSP byte offset after byte_alignment(), where slice data starts. It
    // excludes the NAL header and any emulation-prevention bytes.
    f["header_bytes"] = (long long)(r.pos >> 3);
    f["ok"] = aligned && !r.overrun && !f.count("ok_unsupported");
    return f;
}

// The parameter sets of a bench, written and parsed back.
inline void param_set_fields(bench& b, fields* vps, fields* sps, fields* pps) {
    std::vector<uint8_t> buf(4096);
    tolv_nal_writer nw;
    nal_init_writer(&nw, buf.data(), 0, 4);
    nal_write_param_set(&nw, b.md.get(), NAL_VPS, bs_write_vps);
    nal_write_param_set(&nw, b.md.get(), NAL_SPS, bs_write_sps);
    nal_write_param_set(&nw, b.md.get(), NAL_PPS, bs_write_pps);
    buf.resize(size_t(nw.out - buf.data()));
    std::vector<nal_unit> nals = split_annexb(buf);
    ASSERT_EQ(nals.size(), 3u);
    *vps = parse_vps(payload_reader(nals[0]));
    *sps = parse_sps(payload_reader(nals[1]));
    *pps = parse_pps(payload_reader(nals[2]));
}

// Length-prefixed NAL units rewritten with start codes.
inline std::vector<uint8_t> to_annexb(const std::vector<uint8_t>& prefixed) {
    std::vector<uint8_t> r;
    for (const nal_unit& n : split_prefixed(prefixed)) {
        r.insert(r.end(), {0, 0, 0, 1});
        r.insert(r.end(), n.bytes.begin(), n.bytes.end());
    }
    return r;
}

// ---- External decoders ----

inline bool have_tool(const char* name) {
    std::string cmd = std::string("command -v ") + name + " > /dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

// mkdtemp creates a new directory from the template. If that fails, /tmp itself is returned.
inline std::string temp_dir() {
    char tmpl[] = "/tmp/tolv_bs_XXXXXX";
    const char* d = mkdtemp(tmpl);
    return d ? std::string(d) : std::string("/tmp");
}

// A file that cannot be opened fails the test and returns before writing.
inline void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
}

// The whole file (test_temp_file.h).
using ::read_file;

// Runs a shell command; returns its exit status and its combined output.
inline int run(const std::string& cmd, std::string* output) {
    std::string full = cmd + " 2>&1";
    FILE* p = popen(full.c_str(), "r");
    if (!p) return -1;
    char b[4096];
    size_t n;
    output->clear();
    while ((n = fread(b, 1, sizeof b, p)) > 0) output->append(b, n);
    int st = pclose(p);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Value of a syntax element in FFmpeg's trace_headers output: the k-th line
// whose element name is exactly name (k from 0); -1 when absent.
inline long long trace_value(const std::string& trace, const std::string& name, int k = 0) {
    size_t pos = 0;
    while ((pos = trace.find(name, pos)) != std::string::npos) {
        size_t end = pos + name.size();
        bool start_ok = pos > 0 && (trace[pos - 1] == ' ' || trace[pos - 1] == ']');
        bool end_ok = end < trace.size() && (trace[end] == ' ' || trace[end] == '[');
        size_t eol = trace.find('\n', pos);
        if (start_ok && end_ok && trace[end] == ' ') {
            size_t eq = trace.rfind(" = ", eol);
            if (eq != std::string::npos && eq > pos) {
                if (k-- == 0) return std::atoll(trace.c_str() + eq + 3);
            }
        }
        pos = end;
    }
    return -1;
}

}  // namespace bs_test
}  // namespace TOLV_NS

// Encoder set-up and tear-down: one routine measures the encoder block and
// lays the encoder out inside it; the object pools recycle frames and pictures.
#include "bitdepth.h"

#include "enc.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "builds.h"
#include "cabac.h"
#include "check.h"
#include "enc_frame.h"
#include "hm_gop.h"
#include "intra.h"
#include "me.h"
#include "params.h"

namespace TOLV_NS {

namespace {

constexpr uint64_t round64(uint64_t v) { return (v + 63) & ~uint64_t(63); }
constexpr uint64_t align_to(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

// Chroma subsampling shifts and the sample factor m / 2^s of all three
// components relative to luma, by chroma_format.
struct chroma_geom {
    int hs, vs, m, s;
};
constexpr chroma_geom chroma_geoms[4] = {
    {0, 0, 1, 0},  // 4:0:0
    {1, 1, 3, 1},  // 4:2:0
    {1, 0, 2, 0},  // 4:2:2
    {0, 0, 3, 0},  // 4:4:4
};

// Largest picture side the encoder lays out (the parameter clamp's bound).
constexpr int32_t max_picture_side = 16384;

// The message of the last GOP file that create could not use, per thread:
// it outlives the encoder block, which the caller may free before reading it.
thread_local char gop_message[1024];
// Likewise the message of a dump file that cannot be opened.
thread_local char dump_message[1024];

// Whether the n bytes at p are all zero: the first is, and each equals the
// next (one library comparison instead of a loop).
bool block_is_zero(const uint8_t* p, uint64_t n) {
    return n == 0 || (p[0] == 0 && memcmp(p, p + 1, size_t(n - 1)) == 0);
}

int16_t saturate16(int64_t v) {
    return static_cast<int16_t>(v < INT16_MIN ? INT16_MIN : v > INT16_MAX ? INT16_MAX : v);
}

// The layout of the encoder block for params, or the reason it has none. All
// size arithmetic is 64-bit; every value that goes into a 32-bit member is
// checked against its range.
const char* layout_compute(const tolv_enc_params* p, enc_layout* l) {
    memset(l, 0, sizeof *l);
    if (p->chroma_format < 0 || p->chroma_format > 3) return "invalid chroma format";
    if (p->width < 1 || p->width > max_picture_side || p->height < 1 ||
        p->height > max_picture_side)
        return "picture size out of range";
    if (p->cb_range[0] < 3 || p->cb_range[0] > 6 || p->cb_range[1] < p->cb_range[0] ||
        p->cb_range[1] > 6)
        return "invalid coding-block size range";
    if (p->pcm_range[0] < -1 || p->pcm_range[0] > 5) return "invalid PCM size range";
    if (p->pcm_range[0] != -1 && (p->bit_depth[2] < 8 || p->bit_depth[2] > 14))
        return "invalid PCM bit depth";
    if (p->ref < 0 || p->ref > 16) return "invalid reference count";
    if (p->la_len < 0 || p->la_len > 1024) return "invalid lookahead length";
    if (p->la_delay < 0 || p->la_delay > 8) return "invalid lookahead delay";

    const chroma_geom& cg = chroma_geoms[p->chroma_format];
    const int log2_ctb = p->cb_range[1];
    l->ctb_size = 1 << log2_ctb;
    l->min_cb_size = 1 << p->cb_range[0];
    const int64_t wc = (int64_t(p->width) + l->min_cb_size - 1) & ~int64_t(l->min_cb_size - 1);
    const int64_t hc = (int64_t(p->height) + l->min_cb_size - 1) & ~int64_t(l->min_cb_size - 1);
    l->coded_width = static_cast<int32_t>(wc);
    l->coded_height = static_cast<int32_t>(hc);
    l->ctb_cols = static_cast<int32_t>((wc + l->ctb_size - 1) >> log2_ctb);
    l->ctb_rows = static_cast<int32_t>((hc + l->ctb_size - 1) >> log2_ctb);
    const int64_t nb_ctbs = int64_t(l->ctb_cols) * l->ctb_rows;
    l->nb_ctbs = static_cast<int32_t>(nb_ctbs);
    l->chroma_shift[0] = cg.hs;
    l->chroma_shift[1] = cg.vs;
    l->c4 = (wc >> 2) * (hc >> 2);
    l->c8 = l->c4 >> 2;

    // One stride for every plane; at least 144 samples of margin per row. In
    // the high-bit-depth build sizes and origins are bytes of 16-bit samples.
    int64_t stride, y_bytes, luma_origin, cb_side;
    if constexpr (TOLV_HBD != 0) {
        stride = int64_t(round64(uint64_t(2 * wc + 288))) / 2;
        y_bytes = 2 * ((hc + 144) * stride + 32);
        luma_origin = int64_t(round64(uint64_t(144 * stride + 144)));
        cb_side = 144 * stride + 96;
    } else {
        stride = (wc + 207) & ~int64_t(63);
        y_bytes = (hc + 144) * stride + 64;
        luma_origin = 72 * stride + 128;
        cb_side = 72 * stride + 64;
    }
    // Cr sits half a row right of Cb where the two share rows.
    const int64_t half_row = stride * int64_t(sizeof(pixel)) / 2;
    l->stride = stride;
    l->luma_bytes = y_bytes;
    l->chroma_bytes = p->chroma_format == 0 ? 0 : (2 * y_bytes) >> (cg.hs + cg.vs);
    l->origin[0] = luma_origin;
    switch (p->chroma_format) {
    case 1:
        l->origin[1] = luma_origin / 2;
        l->origin[2] = l->origin[1] + half_row;
        break;
    case 3:
        l->origin[1] = luma_origin;
        l->origin[2] = y_bytes + luma_origin;
        break;
    default:
        l->origin[1] = cb_side;
        l->origin[2] = cb_side + half_row;
        break;
    }

    // Per-CTB bound of the slice data bytes. The encoder never codes PCM, so
    // an expensive CTB cannot fall back to raw samples: the bound is that of
    // fully coded residual in every 4x4 block of every component, whatever
    // PCM range the parameters name.
    const int64_t g = int64_t(1) << (2 * log2_ctb - 4);  // 4x4 luma blocks
    const int64_t i8 = int64_t(1) << (2 * log2_ctb - 6); // 8x8 blocks
    const int64_t z = (cg.m * g) >> cg.s;                // 4x4 blocks of all components
    const int64_t a = 34 * g + 14 * i8 + 126 + 560 * z;
    const int64_t b = (69 * g + 33 * i8 + 15 + 102 * z) / 2;
    l->ctb_bytes = (3 * (a + b) / 2 + 7) / 8 + 20;
    l->bs_size = nb_ctbs * (l->ctb_bytes + 1) + 17131;

    const int64_t la_len = p->la_len, la_delay = p->la_delay;
    l->nb_frames = p->ref + la_len + la_delay + 2;
    l->nb_src = la_len + la_delay + 1;
    l->nb_rec = p->ref + 1;
    l->src_pic_bytes = y_bytes + l->chroma_bytes;
    l->rec_pic_bytes = int64_t(round64(uint64_t(4 * y_bytes + l->chroma_bytes + 11 * l->c4 +
                                                3 * l->c8 + 6 * nb_ctbs)));
    l->hm_plane_bytes[0] = hc * stride * 2;
    l->hm_plane_bytes[1] = (hc + 144) * stride * 2;

    // The regions, in block order from md.
    uint64_t off = sizeof(tolv_main_data);
    l->off_thread = off;
    off += sizeof(tolv_enc_thread);
    l->off_frames = off;
    off += uint64_t(l->nb_frames) * sizeof(tolv_frame);
    l->off_src = off;
    off = round64(off + uint64_t(l->nb_src) * uint64_t(l->src_pic_bytes));
    l->off_rec = off;
    off += uint64_t(l->nb_rec) * uint64_t(l->rec_pic_bytes);
    l->off_segment = off;
    off += round64(uint64_t(nb_ctbs) * uint64_t(l->ctb_bytes));
    l->off_ctb_layout = off;
    off = align_to(off + sizeof(tolv_ctb_layout), alignof(tolv_ctb_segment));
    l->off_ctb_segment = off;
    off = align_to(off + sizeof(tolv_ctb_segment), alignof(tolv_ctb_entry));
    l->off_ctb_entries = off;
    off = round64(off + uint64_t(nb_ctbs) * sizeof(tolv_ctb_entry));
    l->off_thread_ptrs = off;
    off += sizeof(tolv_enc_thread*);
    l->off_last_coded = off;
    off += 2 * sizeof(tolv_frame*);
    l->off_free_lists = off;
    off = round64(off + uint64_t(l->nb_frames + 2 * l->nb_src + l->nb_rec) * sizeof(void*));
    l->off_la_slots = off;
    off += uint64_t(la_nb_slots(p->la_len, p->la_delay)) * sizeof(tolv_frame*);
    l->end = off;
    l->mem_size = round64(off) + 64;

    // What 32-bit members and the interface must hold.
    if (l->bs_size > INT32_MAX) return "bitstream buffer size too large";
    if (l->luma_bytes > INT32_MAX || l->chroma_bytes > INT32_MAX || l->stride > INT32_MAX ||
        l->origin[2] > INT32_MAX || l->ctb_bytes > INT32_MAX)
        return "picture too large";
    if (l->mem_size > SIZE_MAX || l->rec_pic_bytes > PTRDIFF_MAX) return "encoder memory size too large";
    return nullptr;
}

// QpC of H.265 Table 8-10 (4:2:0), by qPi 0..57.
int chroma_qp_of(int qpi) {
    static const uint8_t mid[14] = {29, 30, 31, 32, 33, 33, 34, 34, 35, 35, 36, 36, 37, 37};
    if (qpi < 30) return qpi;
    if (qpi <= 43) return mid[qpi - 30];
    return qpi - 6;
}

uint32_t enc_flags_of(const tolv_enc_params* p) {
    uint32_t f = ENC_DEBLOCK_ALL | ENC_HPEL_PLANES;
    if (p->deblock) f |= ENC_DEBLOCK;
    if (p->sao) f |= ENC_SAO;
    if (p->scaling) f |= ENC_SCALING;
    if (p->pcm) f |= ENC_PCM;
    if (p->transquant_bypass) f |= ENC_TQ_BYPASS;
    if (p->sign_hiding) f |= ENC_SIGN_HIDING;
    if (p->transform_skip) f |= ENC_TRANSFORM_SKIP;
    if (p->smooth_intra) f |= ENC_SMOOTH_INTRA;
    if (p->amp) f |= ENC_AMP;
    if (p->tmv) f |= ENC_TMV;
    if (p->chroma_me) f |= ENC_CHROMA_ME;
    // Signs are hidden only inside RDOQ: sign_data_hiding_enabled_flag needs both.
    if (p->rdoq) f |= ENC_RDOQ;
    if (p->wpp) f |= ENC_WPP;
    return f;
}

void build_ctb_layout(tolv_main_data* md, const enc_layout& l, int wpp) {
    uint8_t* base = reinterpret_cast<uint8_t*>(md);
    auto* layout = reinterpret_cast<tolv_ctb_layout*>(base + l.off_ctb_layout);
    auto* segment = reinterpret_cast<tolv_ctb_segment*>(base + l.off_ctb_segment);
    auto* entries = reinterpret_cast<tolv_ctb_entry*>(base + l.off_ctb_entries);
    layout->segments = segment;
    layout->entries = entries;
    layout->nb_segments = 1;
    segment->first_ctb = 0;
    segment->nb_ctbs = l.nb_ctbs;

    const int64_t wc = l.coded_width, hc = l.coded_height;
    const int cols = l.ctb_cols;
    for (int32_t idx = 0; idx < l.nb_ctbs; idx++) {
        tolv_ctb_entry* e = &entries[idx];
        const int x = idx % cols, y = idx / cols;
        const int64_t px = int64_t(x) * l.ctb_size, py = int64_t(y) * l.ctb_size;
        e->me_bounds[0] = saturate16(-4 * std::min<int64_t>(px + 62, 121));
        e->me_bounds[1] = saturate16(-4 * std::min<int64_t>(py + 62, 121));
        e->me_bounds[2] = saturate16(4 * std::min<int64_t>(wc - 2 - px, 121));
        e->me_bounds[3] = saturate16(4 * std::min<int64_t>(hc - 2 - py, 121));
        e->mc_bounds[0] = saturate16(-4 * (67 + px));
        e->mc_bounds[1] = saturate16(-4 * (67 + py));
        e->mc_bounds[2] = saturate16(4 * (wc + 2 - px));
        e->mc_bounds[3] = saturate16(4 * (hc + 2 - py));
        e->ctb_x = static_cast<int16_t>(x);
        e->ctb_y = static_cast<int16_t>(y);

        uint8_t nbr = 0;
        if (x > 0 && y > 0) nbr |= CTB_ABOVE_LEFT;
        if (y > 0) nbr |= CTB_ABOVE;
        if (y > 0 && x < cols - 1) nbr |= CTB_ABOVE_RIGHT;
        if (x > 0) nbr |= CTB_LEFT;
        e->ctb_flags = nbr;

        // One slice segment; with wavefronts one substream per CTB row, each
        // row starting from the states saved after the second CTB above (fresh
        // ones when the picture is one CTB wide).
        uint8_t sched = 0;
        if (idx == l.nb_ctbs - 1) sched |= CTB_END_SLICE | CTB_END_SUBSTREAM;
        if (wpp && x == cols - 1) sched |= CTB_END_SUBSTREAM;
        if (idx == 0) sched |= CTB_INIT_CTX;
        else if (wpp && x == 0) sched |= cols == 1 ? CTB_INIT_CTX : CTB_LOAD_CTX;
        if (wpp && x == 1) sched |= CTB_SAVE_CTX;
        e->ctb_sched_flags = sched;
    }
}

void init_thread(tolv_enc_thread* t, tolv_main_data* md, const tolv_enc_params* p,
                 uint8_t* segment_buffer) {
    t->md = md;
    t->stride = md->stride;
    cabac_fill_coder(&t->cbs.coder);
    t->bs_area = segment_buffer;
    t->scratch_top = t->scratch;
    t->no_rdo = p->rdo <= 0;
    t->hm_me = p->hm_me != 0;
    t->all_intra = p->all_intra != 0;
    t->nullify_inter_tb = p->nullify_inter_tb != 0;
    for (auto& row : t->nb_map)
        for (int16_t& cell : row) cell = CB_SENTINEL;
    tolv_cb* sentinel = &t->cb[CB_SENTINEL];
    sentinel->log2_size = 6;
    sentinel->z_idx = 127;
    sentinel->flags = 0;
}

// The 35 working planes of the HM-style search: copies of the padded
// reference luma planes (0..31) and of source-sized planes (32..34).
int alloc_hm_me_planes(tolv_main_data* md, const enc_layout& l) {
    for (int i = 0; i < HM_ME_NB_PLANES; i++) {
        const int64_t bytes = l.hm_plane_bytes[i < 32 ? 1 : 0];
        md->hm_me_planes[i] = static_cast<pixel*>(malloc(static_cast<size_t>(bytes)));
        if (!md->hm_me_planes[i]) return 1;
    }
    return 0;
}

// Opens the reconstruction dump for writing, created or emptied as fopen's
// "wb" does. Pictures reach it in coding order, each written at the place of
// its display order: the file must be seekable, which a pipe, a FIFO, a
// socket or a terminal is not (each picture would fail; refused here
// instead). The open does not block, so a FIFO is refused at once whether a
// reader holds it or not, rather than waiting in open for one. On failure
// returns null with *reason set.
FILE* open_dump(const char* path, const char** reason) {
    static const char* const not_seekable = "it must be seekable (a file, not a pipe or a terminal)";
    struct stat sb;
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) {
        const int err = errno;
        // A FIFO without a reader (and a socket) refuses a non-blocking open
        // for writing with ENXIO.
        const bool stream = err == ENXIO && stat(path, &sb) == 0 && (S_ISFIFO(sb.st_mode) || S_ISSOCK(sb.st_mode));
        *reason = stream ? not_seekable : strerror(err);
        return nullptr;
    }
    const int flags = fcntl(fd, F_GETFL);
    if (fstat(fd, &sb) != 0 || S_ISFIFO(sb.st_mode) || S_ISSOCK(sb.st_mode) || lseek(fd, 0, SEEK_SET) < 0) {
        *reason = not_seekable;
    } else if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        *reason = strerror(errno);
    } else if (FILE* f = fdopen(fd, "wb")) {
        return f;
    } else {
        *reason = strerror(errno);
    }
    close(fd);
    return nullptr;
}

}  // namespace

int enc_measure_or_create(const tolv_enc_params* params, void* mem, void** handle,
                          const char** error, enc_layout* layout) {
    enc_layout local;
    enc_layout& l = layout ? *layout : local;
    const char* msg = layout_compute(params, &l);
    if (msg) {
        l.mem_size = 0;
        l.bs_size = 0;
    }
    if (!mem) {
        if (error) *error = msg;
        return msg != nullptr;
    }
    // enc_create gives every block a handle pointer.
    TOLV_ASSERT(handle);
    const char* error_sink;
    if (!error) error = &error_sink;
    // The rest of the encoder codes 4:2:0 only; the block may be measured for
    // the other formats, but no encoder is made for them.
    if (!msg && params->chroma_format != 1) msg = "only 4:2:0 chroma is supported";
    // H.265 allows coding-tree blocks of 16x16 to 64x64 only; the parameter
    // clamp still lets cb-range end at 3, which no decoder would accept.
    if (!msg && params->cb_range[1] < 4) msg = "coding-tree blocks must be at least 16x16 (cb-range)";
    // The 8-bit build stores samples in bytes: deeper samples need the other build.
    if (!msg && !TOLV_HBD && (params->bit_depth[0] != 8 || params->bit_depth[1] != 8))
        msg = "the 8-bit build codes 8-bit samples only (bit-depth)";
    // A caller may skip the clamp or change a member after it: whatever lies
    // outside what the encoder needs is refused here, before anything is laid out.
    if (!msg) msg = param_check_for_encoder(params);
    if (msg) {
        *handle = nullptr;
        *error = msg;
        return 1;
    }

    // The block must be zeroed: what can be checked cheaply (everything but
    // the pictures and the slice data) is checked here.
    uint8_t* base = reinterpret_cast<uint8_t*>(round64(reinterpret_cast<uintptr_t>(mem)));
    if (!block_is_zero(base, l.off_src) ||
        !block_is_zero(base + l.off_ctb_layout, l.end - l.off_ctb_layout)) {
        *handle = nullptr;
        *error = "the encoder block is not zeroed";
        return 1;
    }
    auto* md = reinterpret_cast<tolv_main_data*>(base);
    *handle = md;
    *error = nullptr;

    // Header: geometry and the parameter copy.
    md->build = build_index;
    md->ctb_size = static_cast<int8_t>(l.ctb_size);
    md->chroma_shift[0] = static_cast<uint8_t>(l.chroma_shift[0]);
    md->chroma_shift[1] = static_cast<uint8_t>(l.chroma_shift[1]);
    md->stride = static_cast<int32_t>(l.stride);
    md->plane_bytes[0] = static_cast<int32_t>(l.luma_bytes);
    md->plane_bytes[1] = static_cast<int32_t>(l.chroma_bytes);
    for (int i = 0; i < 3; i++) md->plane_origin[i] = static_cast<int32_t>(l.origin[i]);
    md->nb_ctbs = l.nb_ctbs;
    md->ctb_cols = l.ctb_cols;
    md->ctb_rows = l.ctb_rows;
    md->ctb_bytes = static_cast<int32_t>(l.ctb_bytes);
    md->coded_width = l.coded_width;
    md->coded_height = l.coded_height;
    md->src_width = params->width;
    md->src_height = params->height;

    md->nb_workers = params->nb_workers;
    md->nb_la_workers = params->nb_la_workers;
    md->mt_mode = params->mt_mode;
    md->chroma_format = params->chroma_format;
    memcpy(md->bit_depth, params->bit_depth, sizeof md->bit_depth);
    memcpy(md->cb_range, params->cb_range, sizeof md->cb_range);
    memcpy(md->pcm_range, params->pcm_range, sizeof md->pcm_range);
    memcpy(md->tb_range, params->tb_range, sizeof md->tb_range);
    memcpy(md->tb_depth, params->tb_depth, sizeof md->tb_depth);
    // The clamp lets the transform sizes leave the range H.265 7.4.3.2.1
    // allows (MinTb < MinCb, MaxTb <= min(CTB, 32), depths 0 .. CTB - MinTb);
    // the encoder codes the nearest allowed sizes instead.
    if (md->tb_range[1] > md->cb_range[1]) md->tb_range[1] = md->cb_range[1];
    if (md->tb_range[0] >= md->cb_range[0]) md->tb_range[0] = int8_t(md->cb_range[0] - 1);
    if (md->tb_range[0] > md->tb_range[1]) md->tb_range[0] = md->tb_range[1];
    for (int8_t& d : md->tb_depth) {
        const int max_depth = md->cb_range[1] - md->tb_range[0];
        d = int8_t(d < 0 ? 0 : d > max_depth ? max_depth : d);
    }
    md->qg = params->qg;
    md->ref = params->ref;
    md->bframes = params->bframes;
    md->chroma_qp_offset = params->chroma_qp_offset;
    md->beta_offset = params->beta_offset;
    md->tc_offset = params->tc_offset;
    md->nb_merge = params->nb_merge;
    // H.265 7.4.3.3: the parallel merge level may not exceed the CTB size.
    md->pml = params->pml > md->cb_range[1] ? uint8_t(md->cb_range[1]) : params->pml;

    md->log2_poc_lsb = 8;
    md->nb_default_refs[0] = static_cast<int8_t>(params->ref > 1 ? params->ref : 1);
    md->nb_default_refs[1] = 1;
    md->nb_reorder = params->bframes != 0;
    md->fps_num = params->fps_num;
    md->fps_den = params->fps_den;
    md->vps_id = 11;
    md->sps_id = 2;
    md->pps_id = 0;
    md->algo = params->algo;

    // Motion-search stages: full, half and quarter sample. The parameters
    // clamp the pattern codes to 0..3 and a full-sample "square" to "hex".
    static const tolv_me_search_fn me_patterns[4] = {me_search_dia, me_search_xdia,
                                                     me_search_hex, me_search_square};
    for (int i = 0; i < 3; i++) {
        md->me_stage.code[i] = static_cast<uint8_t>(2 * (params->me_metric[i] > 0));
        md->me_stage.count[i] = params->me_count[i];
        md->me_stage.search[i] = me_patterns[params->me_pattern[i] & 3];
    }
    if (params->chroma_me) md->me_stage.code[2] |= 1;

    md->flags = enc_flags_of(params);
    // H.265 8.6.1: qPi = Clip3(-QpBdOffsetC, 57, QpY + pps_cb_qp_offset);
    // below 0 (deeper chroma only) the table maps qPi to itself.
    const int qp_bd_offset_c = 6 * (params->bit_depth[1] - 8);
    for (int v = 0; v < 52; v++) {
        int qpi = v + params->chroma_qp_offset;
        qpi = qpi < -qp_bd_offset_c ? -qp_bd_offset_c : qpi > 57 ? 57 : qpi;
        md->chroma_qp[v] = static_cast<int8_t>(qpi < 0 ? qpi : chroma_qp_of(qpi));
    }
    intra_avail_init(md->intra_avail, l.ctb_size);

    build_ctb_layout(md, l, params->wpp);
    auto* ctb_layout = reinterpret_cast<tolv_ctb_layout*>(base + l.off_ctb_layout);

    auto* thread = reinterpret_cast<tolv_enc_thread*>(base + l.off_thread);
    md->threads = reinterpret_cast<tolv_enc_thread**>(base + l.off_thread_ptrs);
    md->threads[0] = thread;
    me_setup_context(md, thread, &thread->me_ctx);

    md->last_coded = reinterpret_cast<tolv_frame**>(base + l.off_last_coded);
    md->last_coded[0] = nullptr;
    md->held_anchor = nullptr;
    md->order_counter = 0;
    md->nb_coded = 0;
    md->nb_threads = 1;
    md->nb_busy = 0;
    md->nb_la_frames = 0;
    md->la_delay = params->la_delay;
    md->abort = 0;

    // Free lists: frames, source pictures, category 2 (counted, empty) and
    // reconstructed pictures, each in block order.
    void** lists = reinterpret_cast<void**>(base + l.off_free_lists);
    const int64_t counts[NB_POOLS] = {l.nb_frames, l.nb_src, l.nb_src, l.nb_rec};
    for (int c = 0; c < NB_POOLS; c++) {
        md->unused_objs[c] = lists;
        md->nb_unused_objs[c] = static_cast<int16_t>(counts[c]);
        md->pool_capacity[c] = static_cast<int16_t>(counts[c]);
        lists += counts[c];
    }
    auto* frames = reinterpret_cast<tolv_frame*>(base + l.off_frames);
    for (int64_t i = 0; i < l.nb_frames; i++) md->unused_objs[POOL_FRAME][i] = &frames[i];
    for (int64_t i = 0; i < l.nb_src; i++)
        md->unused_objs[POOL_SRC][i] = base + l.off_src + i * l.src_pic_bytes;
    for (int64_t i = 0; i < l.nb_rec; i++)
        md->unused_objs[POOL_REC][i] = base + l.off_rec + i * l.rec_pic_bytes;

    rc_init(md, params);
    la_init(&md->la, params, reinterpret_cast<tolv_frame**>(base + l.off_la_slots));

    init_thread(thread, md, params, base + l.off_segment);
    for (int64_t i = 0; i < l.nb_frames; i++) frames[i].ctb_layout = ctb_layout;

    // The GOP file is read before the dump is opened: a file that cannot be
    // used leaves an existing dump as it was.
    if (params->hm_gop) {
        if (hm_gop_load(md, params->hm_gop, gop_message, sizeof gop_message)) {
            // The reader's message without its closing period and line break.
            size_t n = strlen(gop_message);
            while (n > 0 && (gop_message[n - 1] == '\n' || gop_message[n - 1] == '.')) n--;
            gop_message[n] = '\0';
            *error = gop_message;
            enc_free(md);
            return 1;
        }
    }

    if (params->yuv_dump) {
        const char* reason = nullptr;
        md->yuv_dump = open_dump(params->yuv_dump, &reason);
        snprintf(md->yuv_dump_path, sizeof md->yuv_dump_path, "%s", params->yuv_dump);
        if (reason) {
            snprintf(dump_message, sizeof dump_message, "cannot open YUV dump file %.900s: %s",
                     params->yuv_dump, reason);
            *error = dump_message;
            enc_free(md);
            return 1;
        }
    }

    md->hm_me_order = -1;
    if (alloc_hm_me_planes(md, l)) {
        *error = "cannot allocate the motion-estimation planes";
        enc_free(md);
        return 1;
    }
    return 0;
}

void enc_measure(tolv_enc_params* params) {
    enc_layout l;
    enc_measure_or_create(params, nullptr, nullptr, nullptr, &l);
    params->mem_size = l.mem_size;
    params->bs_size = static_cast<int32_t>(l.bs_size);
}

int enc_create(const tolv_enc_params* params, void* mem, void** handle, const char** error) {
    // Without a handle pointer the encoder could never be destroyed: its
    // heap planes and its dump file would outlive the caller's block.
    if (!handle) {
        if (error) *error = "no handle pointer";
        return 1;
    }
    // Without a block the call would only measure, and write no handle.
    if (!mem) {
        *handle = nullptr;
        if (error) *error = "no encoder memory block";
        return 1;
    }
    return enc_measure_or_create(params, mem, handle, error, nullptr);
}

void enc_free(void* handle) {
    if (!handle) return;
    auto* md = static_cast<tolv_main_data*>(handle);
    if (md->yuv_dump) {
        // Written data was flushed when the encoder was drained; what fails
        // here (buffered pictures of an undrained encoder, a failing close)
        // is recorded, though the interface gives destroy no result.
        if (fclose(md->yuv_dump) != 0) enc_dump_failed(md, errno);
        md->yuv_dump = nullptr;
    }
    for (pixel*& plane : md->hm_me_planes) {
        free(plane);
        plane = nullptr;
    }
}

void* enc_pool_take(tolv_main_data* md, int cat) {
    TOLV_ASSERT(md->nb_unused_objs[cat]);
    return md->unused_objs[cat][--md->nb_unused_objs[cat]];
}

void enc_attach_src_picture(tolv_main_data* md, tolv_frame* frame) {
    auto* pic = static_cast<uint8_t*>(enc_pool_take(md, POOL_SRC));
    frame->pool_objs[POOL_SRC] = pic;
    const int64_t y = md->plane_bytes[0];
    frame->src_planes[0] = reinterpret_cast<pixel*>(pic + md->plane_origin[0]);
    frame->src_planes[1] = reinterpret_cast<pixel*>(pic + y + md->plane_origin[1]);
    frame->src_planes[2] = reinterpret_cast<pixel*>(pic + y + md->plane_origin[2]);
}

void enc_attach_rec_picture(tolv_main_data* md, tolv_frame* frame) {
    auto* pic = static_cast<uint8_t*>(enc_pool_take(md, POOL_REC));
    frame->pool_objs[POOL_REC] = pic;
    const int64_t y = md->plane_bytes[0], ca = md->plane_bytes[1];
    const int64_t c4 = int64_t(md->coded_width >> 2) * (md->coded_height >> 2);
    const int64_t c8 = c4 >> 2;
    for (int i = 0; i < 4; i++)
        frame->rec_planes[i] = reinterpret_cast<pixel*>(pic + i * y + md->plane_origin[0]);
    uint8_t* p = pic + 4 * y;
    frame->rec_chroma[0] = reinterpret_cast<pixel*>(p + md->plane_origin[1]);
    frame->rec_chroma[1] = reinterpret_cast<pixel*>(p + md->plane_origin[2]);
    p += ca;
    frame->mv_map = reinterpret_cast<tolv_mv*>(p);
    p += 8 * c4;
    frame->edge_map = reinterpret_cast<uint16_t*>(p);
    p += 2 * c8;
    frame->ctb_area = p;
    p += 6 * int64_t(md->nb_ctbs);
    frame->qp_map = reinterpret_cast<int8_t*>(p);
    p += c8;
    frame->block_flags = p;
    p += c4;
    frame->ref_idx_map = reinterpret_cast<int8_t*>(p);
}

namespace {
void pool_push(tolv_main_data* md, int cat, void* obj) {
    // A push past the capacity means an object came back twice.
    TOLV_ASSERT(md->nb_unused_objs[cat] < md->pool_capacity[cat]);
    md->unused_objs[cat][md->nb_unused_objs[cat]++] = obj;
}
}  // namespace

void enc_pool_release_frame(tolv_main_data* md, tolv_frame* frame) {
    const uint32_t s = frame->state;
    if (!(s & (FSTATE_LAST_CODED | FSTATE_REF | FSTATE_IN_LA)) && frame->pool_objs[POOL_FRAME]) {
        pool_push(md, POOL_FRAME, frame->pool_objs[POOL_FRAME]);
        frame->pool_objs[POOL_FRAME] = nullptr;
    }
    if (!(s & FSTATE_IN_LA)) {
        for (int c : {POOL_SRC, POOL_AUX})
            if (frame->pool_objs[c]) {
                pool_push(md, c, frame->pool_objs[c]);
                frame->pool_objs[c] = nullptr;
            }
    }
    if (!(s & FSTATE_REF) && frame->pool_objs[POOL_REC]) {
        pool_push(md, POOL_REC, frame->pool_objs[POOL_REC]);
        frame->pool_objs[POOL_REC] = nullptr;
    }
}

}  // namespace TOLV_NS

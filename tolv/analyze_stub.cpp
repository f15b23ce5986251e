// TEMPORARY: fixed decisions until the mode decision exists.
//
// Stands in for the CTB analysis: fills the coding-block nodes and the
// transform-tree bytes with decisions that vary deterministically with the
// frame, the CTB and the node (quadtree depths, intra 2Nx2N and NxN, all 35
// luma modes and the five chroma choices, split and unsplit transform trees),
// so that the reconstruction and the CTU syntax writer meet every intra case.
// Every coding block is intra, in P and B pictures too.
#include "bitdepth.h"

#include "enc.h"
#include "enc_frame.h"
#include "enc_geom.h"
#include "intra.h"

#include <cmath>

namespace TOLV_NS {

namespace {

struct stub_state {
    tolv_enc_thread* t;
    uint32_t seed;
    int log2_min_cb;
};

// A well-mixed 32-bit hash of the seed, a node and a purpose.
uint32_t stub_hash(uint32_t seed, uint32_t a, uint32_t b) {
    uint32_t h = seed ^ (a * 0x9E3779B1u) ^ (b * 0x85EBCA77u);
    h ^= h >> 16;
    h *= 0x7FEB352Du;
    h ^= h >> 15;
    h *= 0x846CA68Bu;
    h ^= h >> 16;
    return h;
}

// Transform depth range {lo, hi} of a tree rooted at log2 size root with depth limit d.
void depth_range(const tolv_enc_thread* t, int root, int d, int* lo, int* hi) {
    int l = root - t->log2_max_tb;
    if (l < 0) l = 0;
    int h = root - t->log2_min_tb;
    if (d < h) h = d;
    if (h < l) h = l;
    *lo = l;
    *hi = h;
}

// One intra transform tree in pre-order: 0x0F at a split node, 0x07 at a
// leaf (every component may carry residual; the reconstruction decides).
void write_tree(stub_state* s, int depth, int lo, int hi, uint32_t key) {
    tolv_enc_thread* t = s->t;
    const bool split_ok = depth < hi, leaf_ok = depth >= lo;
    const bool split = split_ok && (!leaf_ok || (stub_hash(s->seed, key, 7) & 1));
    *t->cursors.tt_cur++ = split ? 0x0F : 0x07;
    if (!split) return;
    for (uint32_t i = 0; i < 4; i++) write_tree(s, depth + 1, lo, hi, key * 4 + i + 1);
}

// Intra chroma mode: 0 the luma mode (DM), else planar, vertical, horizontal
// or DC; a candidate equal to the luma mode is replaced by mode 34. H.265 8.4.3
int chroma_choice(int luma, int k) {
    static const int cand[4] = {INTRA_PLANAR, INTRA_VER, INTRA_HOR, INTRA_DC};
    if (k == 0) return luma;
    const int m = cand[k - 1];
    return m == luma ? 34 : m;
}

void decide_leaf(stub_state* s, int idx) {
    tolv_enc_thread* t = s->t;
    tolv_cb* cb = &t->cb[idx];
    const int size = cb->log2_size;
    const uint32_t key = uint32_t(t->ctb_addr) << 8 | uint32_t(idx);

    cb->flags = uint8_t((cb->flags & ~(CB_SPLIT | CB_SKIP)) | CB_INTRA);
    for (int p = 0; p < 2; p++)
        for (int l = 0; l < 2; l++) {
            cb->ref_idx[p][l] = -1;
            cb->mv[p][l] = tolv_mv{0, 0};
        }
    cb->pu_info[0] = cb->pu_info[1] = 5;

    // NxN only at the minimum CB size and when its partitions are at least
    // the minimum transform size.
    const bool nxn_ok = size == s->log2_min_cb && size - 1 >= t->log2_min_tb;
    const bool nxn = nxn_ok && (stub_hash(s->seed, key, 2) % 3 == 0);
    cb->part_mode = nxn ? PART_NxN : PART_2Nx2N;
    const int nb_modes = nxn ? 4 : 1;
    for (int p = 0; p < 4; p++)
        cb->luma_mode[p] = p < nb_modes ? int8_t(stub_hash(s->seed, key, 10 + p) % 35) : int8_t(0);
    if (!nxn) cb->luma_mode[1] = -1;
    cb->chroma_mode = int8_t(chroma_choice(cb->luma_mode[0], int(stub_hash(s->seed, key, 3) % 5)));

    int lo, hi;
    if (nxn) {
        *t->cursors.tt_cur++ = 0x0F;
        depth_range(t, size - 1, t->max_tt_depth_intra, &lo, &hi);
        for (uint32_t p = 0; p < 4; p++) write_tree(s, 0, lo, hi, key * 8 + p + 1);
    } else {
        depth_range(t, size, t->max_tt_depth_intra, &lo, &hi);
        write_tree(s, 0, lo, hi, key * 8);
    }
    enc_mark_cb_parts(t, cb);
}

void decide_cb(stub_state* s, int idx) {
    tolv_enc_thread* t = s->t;
    tolv_cb* cb = &t->cb[idx];
    if (!(cb->flags & CB_PRESENT)) return;
    const int size = cb->log2_size;
    bool split;
    if (cb->flags & CB_MUST_SPLIT) split = true;
    else if (size == s->log2_min_cb) split = false;
    else split = stub_hash(s->seed, uint32_t(t->ctb_addr) << 8 | uint32_t(idx), 1) % 5 < 2;
    if (!split) {
        decide_leaf(s, idx);
        return;
    }
    cb->flags |= CB_SPLIT;
    for (int i = 0; i < 4; i++) decide_cb(s, cb->first_child + i);
}

}  // namespace

int analyze_ctb(tolv_enc_thread* t) {
    const tolv_main_data* md = t->md;
    t->lambda_q8 = int32_t(t->lambda * 256.0 + 0.5);
    t->sqrt_lambda_q8 = int32_t(std::sqrt(t->lambda) * 256.0 + 0.5);
    t->log2_min_tb = uint8_t(md->tb_range[0]);
    t->log2_max_tb = uint8_t(md->tb_range[1]);
    t->max_tt_depth_intra = uint8_t(md->tb_depth[0]);
    t->max_tt_depth_inter = uint8_t(md->tb_depth[1]);
    t->cursors.tt_cur = t->tt_buf;
    t->cursors.tb_cur = t->tb_buf;
    t->cursors.sb_cur = t->sb_buf;
    t->cursors.level_cur = &t->level_buf[0][0];

    stub_state s;
    s.t = t;
    s.seed = stub_hash(0x746F6C76u, uint32_t(t->frame->order), 0);
    s.log2_min_cb = md->cb_range[0];
    decide_cb(&s, 0);
    return 1;
}

}  // namespace TOLV_NS

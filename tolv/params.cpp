// Parameter block defaults and bounds, and the parameter-string parser.
#include "params.h"

#include <climits>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <type_traits>

#include "check.h"
#include "qtools/qarray.h"
#include "qtools/qhash.h"
#include "qtools/qstr.h"
#include "qtools/qtools.h"

void tolv_set_default_params(tolv_enc_params* p) {
    memset(p, 0, sizeof *p);
    p->nb_workers = -1;
    p->chroma_format = 1;
    for (int i = 0; i < 4; i++) p->bit_depth[i] = 8;
    p->cb_range[0] = 3, p->cb_range[1] = 6;
    p->pcm_range[0] = 3, p->pcm_range[1] = 5;
    p->tb_range[0] = 2, p->tb_range[1] = 5;
    p->tb_depth[0] = 4, p->tb_depth[1] = 4;
    p->qg = -1;
    p->ref = 1;
    p->nb_merge = 5;
    p->pml = 2;
    p->deblock = 1;
    p->smooth_intra = 1;
    p->tmv = 1;
    p->bitrate = 500;
    p->key_frame_spacing = 120;
    p->fps_num = 30, p->fps_den = 1;
    p->qp = 30;
    p->lt_conv_min = 10;
    p->lt_conv_exp = 0.6f;
    p->qp_bounds[0] = 0, p->qp_bounds[1] = 51;
    p->me_pattern[0] = 2, p->me_pattern[1] = 1, p->me_pattern[2] = 1;
    p->me_count[0] = 16, p->me_count[1] = 1, p->me_count[2] = 1;
}

template <typename T>
static void clamp_to(T* v, int lo, int hi) {
    if (*v < lo) *v = static_cast<T>(lo);
    if (*v > hi) *v = static_cast<T>(hi);
}

template <typename T>
static void clamp_flag(T* v) { *v = *v != 0; }

void tolv_clamp_params(tolv_enc_params* p) {
    if (!p) return;
    clamp_to(&p->width, 1, 16384);
    clamp_to(&p->height, 1, 16384);
    p->nb_workers = 0;
    p->nb_la_workers = 0;
    clamp_to(&p->mt_mode, 0, 2);
    clamp_to(&p->chroma_format, 0, 3);
    for (int i = 0; i < 4; i++) clamp_to(&p->bit_depth[i], 8, 14);
    // Each upper bound starts at its already clamped lower bound.
    clamp_to(&p->cb_range[0], 3, 6);
    clamp_to(&p->cb_range[1], p->cb_range[0], 6);
    if (p->pcm_range[0] < 0) p->pcm_range[0] = -1;
    if (p->pcm_range[0] > 5) p->pcm_range[0] = 5;
    clamp_to(&p->pcm_range[1], p->pcm_range[0], 5);
    clamp_to(&p->tb_range[0], 2, 5);
    clamp_to(&p->tb_range[1], p->tb_range[0], 5);
    // Negative first, then the depth bound, which itself may be negative.
    int max_depth = p->cb_range[1] - p->tb_range[0];
    for (int i = 0; i < 2; i++) {
        if (p->tb_depth[i] < 0) p->tb_depth[i] = 0;
        if (p->tb_depth[i] > max_depth) p->tb_depth[i] = static_cast<int8_t>(max_depth);
    }
    if (p->qg < 0) p->qg = -1;
    if (p->qg > 6) p->qg = 6;
    // 15 at most: 16 references would need a DPB of 17 pictures and a default
    // active count beyond num_ref_idx_l0_default_active_minus1's range (H.265 7.4.3.2, A.4.2).
    clamp_to(&p->ref, 0, 15);
    clamp_to(&p->bframes, 0, 16);
    clamp_to(&p->chroma_qp_offset, -12, 12);
    clamp_to(&p->beta_offset, -6, 6);
    clamp_to(&p->tc_offset, -6, 6);
    clamp_to(&p->nb_merge, 1, 5);
    clamp_to(&p->pml, 2, 6);
    clamp_flag(&p->wpp);
    clamp_flag(&p->deblock);
    clamp_flag(&p->sao);
    clamp_flag(&p->scaling);
    clamp_flag(&p->transquant_bypass);
    clamp_flag(&p->sign_hiding);
    clamp_flag(&p->rdoq);
    clamp_flag(&p->transform_skip);
    clamp_flag(&p->smooth_intra);
    clamp_flag(&p->amp);
    clamp_flag(&p->tmv);
    clamp_flag(&p->weight);
    clamp_flag(&p->chroma_me);
    p->rdo = p->rdo > 0;
    clamp_flag(&p->hm_me);
    clamp_flag(&p->all_intra);
    clamp_flag(&p->nullify_inter_tb);
    clamp_to(&p->la_len, 0, 1024);
    if (p->la_len < p->bframes) p->la_len = p->bframes;
    clamp_to(&p->la_delay, 0, 8);
    if (p->key_frame_spacing < 0) p->key_frame_spacing = 0;
    if (p->fps_num < 0) p->fps_num = 0;
    if (p->fps_den <= 0) p->fps_den = 1;
    clamp_to(&p->qp, 0, 51);
    for (int i = 0; i < 3; i++) {
        clamp_to(&p->me_pattern[i], 0, 3);
        clamp_to(&p->me_count[i], 0, 16);
        p->me_metric[i] = p->me_metric[i] > 0;
    }
    // The full-sample stage has no square search.
    if (p->me_pattern[0] == 3) p->me_pattern[0] = 2;
}

// ---- What create takes ----

namespace {

// A member create compares with its clamped value: the clamp's range of it is
// what the encoder needs.
struct param_checked {
    const char* name;  // the parameter that sets it, or the member
    size_t offset;
    int size;          // bytes of one element
    int is_signed;
    int count;         // elements checked
};

#define PARAM_CHECKED(name, member, count)                                                        \
    {name, offsetof(tolv_enc_params, member), int(sizeof(tolv_enc_params::member) /               \
                                                  std::extent_v<decltype(tolv_enc_params::member)>), \
     std::is_signed_v<std::remove_all_extents_t<decltype(tolv_enc_params::member)>>, count}
#define PARAM_CHECKED_1(name, member)                                                             \
    {name, offsetof(tolv_enc_params, member), int(sizeof(tolv_enc_params::member)),                \
     std::is_signed_v<decltype(tolv_enc_params::member)>, 1}

// In block order; a range bound by an earlier member follows it, so the first
// difference names the cause. Not here, because the encoder takes every value
// of them: the worker counts and the threading mode (set to 0 by the clamp,
// read by nothing), "qg" and "weight" (stored only), the switches (any
// non-zero value is on; "rdo" and the stage metrics are on when positive),
// the PCM members (no PCM is coded; the layout checks what it reads),
// "key-frame-spacing" (none or negative: no periodic key pictures) and the
// lookahead length's raise to "bframes" (fewer B pictures); the picture
// size, the lookahead lengths and the chroma format, which the layout checks.
const param_checked param_checked_members[] = {
    PARAM_CHECKED("bit-depth", bit_depth, 2),
    PARAM_CHECKED("cb-range", cb_range, 2),
    PARAM_CHECKED("tb-range", tb_range, 2),
    PARAM_CHECKED("tb-depth", tb_depth, 2),
    PARAM_CHECKED_1("ref", ref),
    PARAM_CHECKED_1("bframes", bframes),
    PARAM_CHECKED_1("chroma_qp_offset", chroma_qp_offset),
    PARAM_CHECKED_1("beta_offset", beta_offset),
    PARAM_CHECKED_1("tc_offset", tc_offset),
    PARAM_CHECKED_1("nb-merge", nb_merge),
    PARAM_CHECKED_1("pml", pml),
    PARAM_CHECKED_1("fps", fps_num),
    PARAM_CHECKED_1("fps (denominator)", fps_den),
    PARAM_CHECKED_1("qp", qp),
    PARAM_CHECKED("me_pattern (fpel, hpel, qpel)", me_pattern, 3),
    PARAM_CHECKED("me_count (fpel, hpel, qpel)", me_count, 3),
};

int64_t param_element(const tolv_enc_params* p, const param_checked& m, int i) {
    const uint8_t* at = reinterpret_cast<const uint8_t*>(p) + m.offset + size_t(i) * size_t(m.size);
    switch (m.size) {
    case 1: {
        uint8_t v;
        memcpy(&v, at, 1);
        return m.is_signed ? int64_t(int8_t(v)) : int64_t(v);
    }
    case 2: {
        uint16_t v;
        memcpy(&v, at, 2);
        return m.is_signed ? int64_t(int16_t(v)) : int64_t(v);
    }
    default: {
        uint32_t v;
        memcpy(&v, at, 4);
        return m.is_signed ? int64_t(int32_t(v)) : int64_t(v);
    }
    }
}

// "v0,v1,..." of the checked elements.
void param_format_elements(char* out, size_t n, const tolv_enc_params* p, const param_checked& m) {
    size_t at = 0;
    out[0] = '\0';
    for (int i = 0; i < m.count && at < n; i++) {
        int w = snprintf(out + at, n - at, "%s%lld", i ? "," : "", (long long)param_element(p, m, i));
        if (w < 0) break;
        at += size_t(w);
    }
}

// The message of the last block create refused here, per thread.
thread_local char param_check_message[256];

}  // namespace

const char* param_check_for_encoder(const tolv_enc_params* p) {
    tolv_enc_params clamped = *p;
    tolv_clamp_params(&clamped);
    for (const param_checked& m : param_checked_members) {
        for (int i = 0; i < m.count; i++) {
            if (param_element(p, m, i) == param_element(&clamped, m, i)) continue;
            char given[96], bound[96];
            param_format_elements(given, sizeof given, p, m);
            param_format_elements(bound, sizeof bound, &clamped, m);
            snprintf(param_check_message, sizeof param_check_message,
                     "%s %s is out of range (tolv_clamp_params makes it %s)", m.name, given, bound);
            return param_check_message;
        }
    }
    // Neither the clamp nor the parser bounds the rates, which rate control
    // scales to bits per second.
    const int64_t rates[3] = {p->bitrate, p->bitrate_range[0], p->bitrate_range[1]};
    for (int i = 0; i < 3; i++) {
        if (rates[i] < INT32_MIN || rates[i] > INT32_MAX) {
            snprintf(param_check_message, sizeof param_check_message,
                     "%s %lld is out of range (32-bit kbit/s)", i ? "bitrate-range" : "bitrate",
                     (long long)rates[i]);
            return param_check_message;
        }
    }
    return nullptr;
}

const char* param_check_picture_size(const tolv_enc_params* p) {
    // 4:2:0 chroma has half the luma samples each way, and the stream can
    // crop the coded picture only by whole chroma samples: an odd side would
    // be shown one sample larger than the source.
    if ((p->width | p->height) & 1) {
        snprintf(param_check_message, sizeof param_check_message,
                 "the picture size %dx%d is odd: 4:2:0 chroma codes even widths and heights only",
                 int(p->width), int(p->height));
        return param_check_message;
    }
    return nullptr;
}

struct param_ctx {
    const param_row* row;  // none between parameters and while a name is read
    int failed;            // a message has been reported
    qstr msg;
};

__attribute__((format(printf, 2, 3)))
static void param_report_error(param_ctx* ctx, const char* format, ...) {
    if (ctx->failed) return;  // the first error wins
    ctx->failed = 1;
    if (ctx->row) qstr_set_format(&ctx->msg, "%s: ", ctx->row->name);
    else qstr_set_cstr(&ctx->msg, "");
    va_list args;
    va_start(args, format);
    qstr_append_vformat(&ctx->msg, format, args);
    va_end(args);
}

// Decimal, non-empty, whole text; saturates to the signed 32-bit range.
static int param_parse_int(param_ctx* ctx, const char* text, int64_t* slot) {
    char* end = nullptr;
    long v = strtol(text, &end, 10);
    if (v > INT32_MAX) v = INT32_MAX;
    if (v < INT32_MIN) v = INT32_MIN;
    *slot = v;
    if (!*text || *end) {
        param_report_error(ctx, "invalid integer value '%s'", text);
        return 1;
    }
    return 0;
}

static int param_parse_float(param_ctx* ctx, const char* text, float* slot) {
    char* end = nullptr;
    *slot = strtof(text, &end);
    if (!*text || *end) {
        param_report_error(ctx, "invalid floating point value '%s'", text);
        return 1;
    }
    return 0;
}

// Heap copy freed with free (by tolv_free_params for the paths).
static char* copy_text(const char* text) {
    size_t n = strlen(text) + 1;
    char* s = static_cast<char*>(malloc(n));
    if (!s) tolv_abort_oom();
    memcpy(s, text, n);
    return s;
}

// Every integer reaches its member here: a value beyond what the member
// holds is stored as the member's nearest limit, which the clamp then takes
// to the parameter's bound (qp=300 codes at 51, never at the low byte 44).
template <typename T>
static void param_store(T* member, int64_t v) {
    static_assert(sizeof(T) < sizeof(int64_t) || std::is_signed_v<T>);
    const int64_t lo = static_cast<int64_t>(std::numeric_limits<T>::lowest());
    const int64_t hi = static_cast<int64_t>(std::numeric_limits<T>::max());
    *member = static_cast<T>(v < lo ? lo : v > hi ? hi : v);
}

#define PARAM_STORE(fn, member)                                                          \
    static void fn(param_ctx*, tolv_enc_params* p, const param_value* v, int) {          \
        param_store(&p->member, v[0].i);                                                 \
    }
#define PARAM_STORE_N(fn, member, n)                                                     \
    static void fn(param_ctx*, tolv_enc_params* p, const param_value* v, int) {          \
        for (int i = 0; i < (n); i++) param_store(&p->member[i], v[i].i);                \
    }

PARAM_STORE(param_set_chroma_format, chroma_format)
PARAM_STORE_N(param_set_bit_depth, bit_depth, 4)
PARAM_STORE_N(param_set_cb_range, cb_range, 2)
PARAM_STORE_N(param_set_pcm_range, pcm_range, 2)
PARAM_STORE_N(param_set_tb_range, tb_range, 2)
PARAM_STORE_N(param_set_tb_depth, tb_depth, 2)
PARAM_STORE(param_set_qg, qg)
PARAM_STORE(param_set_ref, ref)
PARAM_STORE(param_set_bframes, bframes)
PARAM_STORE(param_set_wpp, wpp)
PARAM_STORE(param_set_deblock, deblock)
PARAM_STORE(param_set_sao, sao)
PARAM_STORE(param_set_scaling, scaling)
PARAM_STORE(param_set_transquant_bypass, transquant_bypass)
PARAM_STORE(param_set_rdoq, rdoq)
PARAM_STORE(param_set_sign_hiding, sign_hiding)
PARAM_STORE(param_set_transform_skip, transform_skip)
PARAM_STORE(param_set_smooth_intra, smooth_intra)
PARAM_STORE(param_set_amp, amp)
PARAM_STORE(param_set_tmv, tmv)
PARAM_STORE(param_set_nb_merge, nb_merge)
PARAM_STORE(param_set_pml, pml)
PARAM_STORE(param_set_weight, weight)
PARAM_STORE(param_set_chroma_me, chroma_me)
PARAM_STORE(param_set_rdo, rdo)
PARAM_STORE(param_set_hm_me, hm_me)
PARAM_STORE(param_set_all_intra, all_intra)
PARAM_STORE(param_set_nullify_inter_tb, nullify_inter_tb)
PARAM_STORE(param_set_qp, qp)
PARAM_STORE(param_set_key_frame_spacing, key_frame_spacing)
PARAM_STORE(param_set_key_frame_type, key_frame_type)
PARAM_STORE(param_set_bitrate, bitrate)
PARAM_STORE_N(param_set_bitrate_range, bitrate_range, 2)
PARAM_STORE_N(param_set_qp_bounds, qp_bounds, 2)
PARAM_STORE(param_set_lt_conv_min, lt_conv_min)

static void param_set_lt_conv_exp(param_ctx*, tolv_enc_params* p, const param_value* v, int) {
    p->lt_conv_exp = v[0].f;
}

static void param_set_format(param_ctx* ctx, tolv_enc_params* p, const param_value* v, int) {
    if (!strcmp(v[0].s, "byte")) p->format = 0;
    else if (!strcmp(v[0].s, "avc")) p->format = 1;
    else param_report_error(ctx, "invalid format '%s'", v[0].s);
}

static void param_set_rc(param_ctx* ctx, tolv_enc_params* p, const param_value* v, int) {
    if (!strcmp(v[0].s, "cqp")) p->rc = 0;
    else if (!strcmp(v[0].s, "abr")) p->rc = 1;
    else param_report_error(ctx, "invalid method '%s'", v[0].s);
}

static void param_set_yuv_dump(param_ctx*, tolv_enc_params* p, const param_value* v, int) {
    free(p->yuv_dump);
    p->yuv_dump = copy_text(v[0].s);
}

static void param_set_hm_gop(param_ctx*, tolv_enc_params* p, const param_value* v, int) {
    free(p->hm_gop);
    p->hm_gop = copy_text(v[0].s);
}

static void param_set_fps(param_ctx* ctx, tolv_enc_params* p, const param_value* v, int count) {
    if (count >= 1) {
        param_store(&p->fps_num, v[0].i);
        param_store(&p->fps_den, count == 2 ? v[1].i : 1);
    }
    if (count == 0)
        param_report_error(ctx, "at least the numerator has to be provided for the frame rate e.g. 30");
    else if (count > 2)
        param_report_error(ctx, "too many values (%d): the frame rate takes a numerator and at most a "
                                "denominator, e.g. 30 or 30000,1001", count);
}

// Pattern, iteration count and metric of one motion-search stage; all three
// are stored even when one of them is reported.
static void param_set_me_stage(param_ctx* ctx, tolv_enc_params* p, const param_value* v, int stage) {
    static const char* const patterns[] = {"dia", "xdia", "hex", "square"};
    int pattern = -1;
    for (int i = 0; i < 4; i++)
        if (!strcmp(v[0].s, patterns[i])) pattern = i;
    if (pattern < 0) {
        param_report_error(ctx, "invalid algorithm '%s'", v[0].s);
        pattern = 0;
    }
    int64_t iterations = 0;
    param_parse_int(ctx, v[1].s, &iterations);
    int metric = 0;
    if (!strcmp(v[2].s, "satd")) metric = 1;
    else if (strcmp(v[2].s, "sad")) param_report_error(ctx, "invalid distortion metric '%s'", v[2].s);
    p->me_pattern[stage] = static_cast<int8_t>(pattern);
    param_store(&p->me_count[stage], iterations);
    p->me_metric[stage] = static_cast<int8_t>(metric);
}

static void param_set_fpel(param_ctx* ctx, tolv_enc_params* p, const param_value* v, int) {
    param_set_me_stage(ctx, p, v, 0);
}
static void param_set_hpel(param_ctx* ctx, tolv_enc_params* p, const param_value* v, int) {
    param_set_me_stage(ctx, p, v, 1);
}
static void param_set_qpel(param_ctx* ctx, tolv_enc_params* p, const param_value* v, int) {
    param_set_me_stage(ctx, p, v, 2);
}

// The preset assigns its members (the algo mask included) and adds nothing.
static void param_apply_quality(param_ctx*, tolv_enc_params* p, const param_value* v, int) {
    int32_t q = static_cast<int32_t>(v[0].i);
    if (q <= 0) {
        p->cb_range[0] = 4, p->cb_range[1] = 4;
        p->tb_range[0] = 3, p->tb_range[1] = 4;
        p->tb_depth[0] = 0, p->tb_depth[1] = 0;
        p->nb_merge = 1;
        p->me_pattern[0] = p->me_pattern[1] = p->me_pattern[2] = 0;
        p->algo = 0x400;
    } else if (q <= 25) {
        p->cb_range[0] = 3, p->cb_range[1] = 4;
        p->tb_range[0] = 2, p->tb_range[1] = 4;
        p->tb_depth[0] = 1, p->tb_depth[1] = 1;
        p->rdo = 1;
        p->amp = 0;
        p->tmv = 1;
        p->me_metric[2] = 1;
        p->algo = 0x427;
    } else if (q <= 50) {
        p->cb_range[0] = 3, p->cb_range[1] = 6;
        p->tb_range[0] = 2, p->tb_range[1] = 5;
        p->tb_depth[0] = 4, p->tb_depth[1] = 4;
        p->ref = 3;
        p->rdo = 1;
        p->amp = 1;
        p->tmv = 1;
        p->me_metric[2] = 1;
        p->hm_me = 1;
        p->all_intra = 1;
        p->nullify_inter_tb = 1;
    }
}

// A text of n characters: position i holding '1' sets bit n-1-i. Only the
// first 64 positions count, and one whose bit would lie past 63 sets nothing.
static void param_set_algo(param_ctx*, tolv_enc_params* p, const param_value* v, int) {
    size_t n = strlen(v[0].s);
    for (size_t i = 0; i < n && i < 64; i++) {
        size_t bit = n - 1 - i;
        if (v[0].s[i] == '1' && bit < 64) p->algo |= uint64_t(1) << bit;
    }
}

const param_row param_table[PARAM_NB_ROWS] = {
    {"format", param_set_format, 1, PARAM_TEXT},
    {"chroma-format", param_set_chroma_format, 1, PARAM_INT},
    {"bit-depth", param_set_bit_depth, 4, PARAM_INT},
    {"cb-range", param_set_cb_range, 2, PARAM_INT},
    {"pcm-range", param_set_pcm_range, 2, PARAM_INT},
    {"tb-range", param_set_tb_range, 2, PARAM_INT},
    {"tb-depth", param_set_tb_depth, 2, PARAM_INT},
    {"qg", param_set_qg, 1, PARAM_INT},
    {"ref", param_set_ref, 1, PARAM_INT},
    {"bframes", param_set_bframes, 1, PARAM_INT},
    {"wpp", param_set_wpp, 1, PARAM_INT},
    {"deblock", param_set_deblock, 1, PARAM_INT},
    {"sao", param_set_sao, 1, PARAM_INT},
    {"scaling", param_set_scaling, 1, PARAM_INT},
    {"transquant-bypass", param_set_transquant_bypass, 1, PARAM_INT},
    {"rdoq", param_set_rdoq, 1, PARAM_INT},
    {"sign-hiding", param_set_sign_hiding, 1, PARAM_INT},
    {"transform-skip", param_set_transform_skip, 1, PARAM_INT},
    {"smooth-intra", param_set_smooth_intra, 1, PARAM_INT},
    {"amp", param_set_amp, 1, PARAM_INT},
    {"tmv", param_set_tmv, 1, PARAM_INT},
    {"nb-merge", param_set_nb_merge, 1, PARAM_INT},
    {"pml", param_set_pml, 1, PARAM_INT},
    {"weight", param_set_weight, 1, PARAM_INT},
    {"fpel", param_set_fpel, 3, PARAM_TEXT},
    {"hpel", param_set_hpel, 3, PARAM_TEXT},
    {"qpel", param_set_qpel, 3, PARAM_TEXT},
    {"chroma-me", param_set_chroma_me, 1, PARAM_INT},
    {"quality", param_apply_quality, 1, PARAM_INT},
    {"rdo", param_set_rdo, 1, PARAM_INT},
    {"hm-me", param_set_hm_me, 1, PARAM_INT},
    {"all-intra", param_set_all_intra, 1, PARAM_INT},
    {"nullify-inter-tb", param_set_nullify_inter_tb, 1, PARAM_INT},
    {"qp", param_set_qp, 1, PARAM_INT},
    {"key-frame-spacing", param_set_key_frame_spacing, 1, PARAM_INT},
    {"key-frame-type", param_set_key_frame_type, 1, PARAM_INT},
    {"yuv-dump", param_set_yuv_dump, 1, PARAM_PATH},
    {"hm-gop", param_set_hm_gop, 1, PARAM_PATH},
    {"rc", param_set_rc, 1, PARAM_TEXT},
    {"bitrate", param_set_bitrate, 1, PARAM_INT},
    {"bitrate-range", param_set_bitrate_range, 2, PARAM_INT},
    {"qp-bounds", param_set_qp_bounds, 2, PARAM_INT},
    {"fps", param_set_fps, 0, PARAM_INT},
    {"lt-conv-min", param_set_lt_conv_min, 1, PARAM_INT},
    {"lt-conv-exp", param_set_lt_conv_exp, 1, PARAM_FLOAT},
    {"algo", param_set_algo, 1, PARAM_TEXT},
};

static int is_name_char(char c) { return (c >= 'a' && c <= 'z') || c == '-'; }

// Blanks between items and after a value: a string written over several
// lines or with tabs reads as one with spaces.
static int is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// A character that is refused, shown so that a control byte (a tab inside a
// name, an escape byte) or a byte of a multi-byte character (a no-break
// space) is readable in the message; where says where it was found.
static void param_report_bad_char(param_ctx* ctx, char c, const char* where) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u == '\t') param_report_error(ctx, "invalid character '\\t' in %s", where);
    else if (u == '\n') param_report_error(ctx, "invalid character '\\n' in %s", where);
    else if (u == '\r') param_report_error(ctx, "invalid character '\\r' in %s", where);
    else if (u < 0x20 || u >= 0x7f) param_report_error(ctx, "invalid character '\\x%02x' in %s", u, where);
    else param_report_error(ctx, "invalid character '%c' in %s", c, where);
}

static void param_report_bad_name_char(param_ctx* ctx, char c) { param_report_bad_char(ctx, c, "parameter name"); }

// A byte no value of a number or a keyword can hold: a control byte, or one
// of a multi-byte character (a no-break space between two items would
// otherwise join them). Paths take such bytes as written.
static int is_foreign_byte(char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    return u < 0x20 || u >= 0x7f;
}

// Whether a Unicode space or line separator starts at s in UTF-8. A path
// keeps other multi-byte characters as written, but one of these would look
// like the blank that ends the path and silently join the next item to it
// (U+0085, U+00A0, U+1680, U+2000-U+200B, U+2028, U+2029, U+202F, U+205F,
// U+3000). Reads no byte past a terminator.
static bool is_unicode_space(const char* s) {
    const auto* u = reinterpret_cast<const unsigned char*>(s);
    switch (u[0]) {
    case 0xC2: return u[1] == 0x85 || u[1] == 0xA0;
    case 0xE1: return u[1] == 0x9A && u[2] == 0x80;
    case 0xE2:
        if (u[1] == 0x80) return (u[2] >= 0x80 && u[2] <= 0x8B) || u[2] == 0xA8 || u[2] == 0xA9 || u[2] == 0xAF;
        return u[1] == 0x81 && u[2] == 0x9F;
    case 0xE3: return u[1] == 0x80 && u[2] == 0x80;
    default: return false;
    }
}

// Everything one parse allocates; built and freed within the call.
struct param_parser {
    param_ctx ctx;
    qhash names;       // name -> row
    qstr scratch;      // the name or value being read
    qarray texts;      // qstr copies of the current parameter's text values
    param_value* values;
    int nb_values, alloc_values;
    int nb_none;       // values of the current parameter dropped as "none"
};

// Converts and stores one value of the current parameter; 1 on error.
static int param_end_value(param_parser* ps) {
    param_ctx* ctx = &ps->ctx;
    qstr* val = &ps->scratch;
    if (val->slen == 0) {
        param_report_error(ctx, "no value specified");
        return 1;
    }
    // The words stand for values of numbers and keywords; a path is taken as
    // written ("yuv-dump=true" writes the file true, not 1).
    if (ctx->row->type != PARAM_PATH) {
        if (!strcmp(val->buf, "none")) {  // dropped, not counted
            ps->nb_none++;
            return 0;
        }
        if (!strcmp(val->buf, "true")) qstr_set_cstr(val, "1");
        else if (!strcmp(val->buf, "false")) qstr_set_cstr(val, "0");
    }
    if (ps->nb_values == ps->alloc_values) {
        ps->alloc_values += 10;
        ps->values = static_cast<param_value*>(
            qtools_realloc(ps->values, static_cast<size_t>(ps->alloc_values) * sizeof(param_value)));
    }
    param_value* slot = &ps->values[ps->nb_values];
    slot->i = 0;
    switch (ctx->row->type) {
    case PARAM_INT:
        if (param_parse_int(ctx, val->buf, &slot->i)) return 1;
        break;
    case PARAM_FLOAT:
        if (param_parse_float(ctx, val->buf, &slot->f)) return 1;
        break;
    default: {
        qstr* copy = qstr_new();
        qstr_set(copy, val);
        qarray_push(&ps->texts, copy);
        slot->s = copy->buf;
        break;
    }
    }
    ps->nb_values++;
    return 0;
}

// Copies text[start, end) into the scratch string.
static void param_take(param_parser* ps, const char* text, size_t start, size_t end) {
    TOLV_ASSERT(end - start <= INT32_MAX);
    qstr_set_buf(&ps->scratch, text + start, static_cast<int32_t>(end - start));
}

// Appends to the message of the parse.
__attribute__((format(printf, 2, 3)))
static void param_append(param_ctx* ctx, const char* format, ...) {
    va_list args;
    va_start(args, format);
    qstr_append_vformat(&ctx->msg, format, args);
    va_end(args);
}

// After a path that ended at a blank or ';', an item that cannot be read
// as a parameter name (a bad character in it, or no '=' after it) is most
// likely the rest of the path: the message says what a path cannot hold. A
// well-formed item whose name is unknown is a typo, and gets no hint.
static void param_hint_path(param_ctx* ctx, const param_row* path_row) {
    if (path_row) param_append(ctx, " (a path given to %s cannot hold blanks or ';')", path_row->name);
}

static void param_scan(param_parser* ps, tolv_enc_params* params, const char* text) {
    param_ctx* ctx = &ps->ctx;
    enum { BETWEEN, NAME, VALUES } state = BETWEEN;
    size_t start = 0;
    const param_row* after_path = nullptr;  // the path parameter the last item gave
    for (size_t i = 0;; i++) {
        char c = text[i];
        if (state == BETWEEN) {
            if (!c) return;
            if (is_blank(c) || c == ';') continue;
            if (!is_name_char(c)) {
                param_report_bad_name_char(ctx, c);
                param_hint_path(ctx, after_path);
                return;
            }
            start = i;
            state = NAME;
        } else if (state == NAME) {
            if (is_name_char(c)) continue;
            if (c == ':' || c == '=') {
                param_take(ps, text, start, i);
                const param_row* row = static_cast<const param_row*>(qhash_get(&ps->names, ps->scratch.buf));
                if (!row) {
                    param_report_error(ctx, "invalid parameter '%s'", ps->scratch.buf);
                    return;
                }
                ctx->row = row;
                ps->nb_values = 0;
                ps->nb_none = 0;
                start = i + 1;
                state = VALUES;
            } else if (!c) {
                param_report_error(ctx, "unterminated parameter name");
                param_hint_path(ctx, after_path);
                return;
            } else {
                param_report_bad_name_char(ctx, c);
                param_hint_path(ctx, after_path);
                return;
            }
        } else {
            const bool path = ctx->row->type == PARAM_PATH;
            if (path && is_unicode_space(text + i)) {
                param_report_bad_char(ctx, c, "value");
                return;
            }
            if (path && c && c != ';' && !is_blank(c)) continue;
            if (c == ':' || c == '=' || (c && !is_blank(c) && is_foreign_byte(c))) {
                param_report_bad_char(ctx, c, "value");
                return;
            }
            if (c && c != ',' && c != ';' && !is_blank(c)) continue;
            param_take(ps, text, start, i);
            if (param_end_value(ps)) return;
            if (c == ',') {
                start = i + 1;
                continue;
            }
            const param_row* row = ctx->row;
            if (row->nb_args != 0 && ps->nb_values > row->nb_args) {
                param_report_error(ctx, "too many values (%d): the parameter takes %d", ps->nb_values,
                                   row->nb_args);
                return;
            }
            // Every value was "none": the parameter was given no value.
            if (ps->nb_values == 0 && ps->nb_none > 0) {
                param_report_error(ctx, "the parameter has no value ('none' stands for no value)");
                return;
            }
            if (row->nb_args != 0 && row->nb_args != ps->nb_values) {
                param_report_error(ctx, "parameter requires %d arguments", row->nb_args);
                return;
            }
            row->handler(ctx, params, ps->values, ps->nb_values);
            qarray_clear_with(&ps->texts, qstr_free);
            after_path = row->type == PARAM_PATH ? row : nullptr;
            ctx->row = nullptr;
            if (!c || ctx->failed) return;
            state = BETWEEN;
        }
    }
}

void tolv_parse_param_string(tolv_enc_params* params, const char* text, char** error) {
    if (!params) {
        if (error) *error = copy_text("no parameter block");
        return;
    }
    param_parser ps;
    ps.ctx.row = nullptr;
    ps.ctx.failed = 0;
    qstr_init(&ps.ctx.msg);
    qhash_init(&ps.names, qtools_hash_cstr, qtools_eq_cstr);
    for (const param_row& row : param_table) qhash_add(&ps.names, row.name, const_cast<param_row*>(&row));
    qstr_init(&ps.scratch);
    qarray_init(&ps.texts);
    ps.values = nullptr;
    ps.nb_values = ps.alloc_values = 0;
    ps.nb_none = 0;

    tolv_set_default_params(params);
    // A missing text counts as the empty one.
    if (!text) text = "";
    if (!*text) {
        param_value preset;
        preset.i = 25;
        param_apply_quality(&ps.ctx, params, &preset, 1);
    }
    param_scan(&ps, params, text);

    if (ps.ctx.failed) {
        tolv_free_params(params);
        if (error) *error = copy_text(ps.ctx.msg.buf);
    } else if (error) {
        *error = nullptr;
    }
    qarray_clear_with(&ps.texts, qstr_free);
    qarray_clean(&ps.texts);
    qtools_free(ps.values);
    qstr_clean(&ps.scratch);
    qstr_clean(&ps.ctx.msg);
    qhash_clean(&ps.names);
}

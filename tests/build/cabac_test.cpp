// The CABAC engine against a bit-serial transcription of the H.265 encoder
// (9.3.4.2) and decoder (9.3.4.3), the flush vectors, context initialisation
// and the wavefront context store.
#include <gtest/gtest.h>

#include "bitdepth.h"

#include "cabac.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

namespace TOLV_NS {
namespace {

// H.265 Table 9-47, transIdxLps; transIdxMps is pStateIdx + 1 up to 62.
const uint8_t ref_trans_lps[64] = {
    0,  0,  1,  2,  2,  4,  4,  5,  6,  7,  8,  9,  9,  11, 11, 12, 13, 13, 15, 15, 16, 16,
    18, 18, 19, 19, 21, 21, 22, 22, 23, 24, 24, 25, 26, 26, 27, 27, 28, 29, 29, 30, 30, 30,
    31, 32, 32, 33, 33, 33, 34, 34, 35, 35, 35, 36, 36, 36, 37, 37, 37, 38, 38, 63};
int ref_trans_mps(int p) { return p >= 62 ? p : p + 1; }

// Context state as the standard keeps it.
struct ref_ctx {
    int p, mps;
};

void ref_update(ref_ctx* c, int bin) {
    if (bin == c->mps) {
        c->p = ref_trans_mps(c->p);
    } else {
        if (c->p == 0) c->mps = 1 - c->mps;
        c->p = ref_trans_lps[c->p];
    }
}

void ref_load(ref_ctx* ctx, const uint8_t* states) {
    for (int i = 0; i < CABAC_NB_CTX; i++) ctx[i] = {states[i] >> 1, states[i] & 1};
}

// H.265 9.3.4.2, one bit at a time.
struct ref_encoder {
    uint32_t low, range;
    int outstanding;
    bool first_bit;
    std::vector<int> bits;
    ref_ctx ctx[CABAC_NB_CTX];

    void reset() {
        low = 0;
        range = 510;
        outstanding = 0;
        first_bit = true;
        bits.clear();
    }
    void put_bit(int b) {
        if (first_bit)
            first_bit = false;
        else
            bits.push_back(b);
        for (; outstanding > 0; outstanding--) bits.push_back(1 - b);
    }
    void renorm() {
        while (range < 256) {
            if (low < 256) {
                put_bit(0);
            } else if (low >= 512) {
                low -= 512;
                put_bit(1);
            } else {
                low -= 256;
                outstanding++;
            }
            range <<= 1;
            low <<= 1;
        }
    }
    void decision(int c, int bin) {
        uint32_t lps = cabac_range_lps[ctx[c].p][(range >> 6) & 3];
        range -= lps;
        if (bin != ctx[c].mps) {
            low += range;
            range = lps;
        }
        ref_update(&ctx[c], bin);
        renorm();
    }
    void bypass(int bin) {
        low <<= 1;
        if (bin) low += range;
        if (low >= 1024) {
            put_bit(1);
            low -= 1024;
        } else if (low < 512) {
            put_bit(0);
        } else {
            low -= 512;
            outstanding++;
        }
    }
    void terminate(int bin) {
        range -= 2;
        if (!bin) {
            renorm();
            return;
        }
        low += range;
        range = 2;  // EncodeFlush
        renorm();
        put_bit((low >> 9) & 1);
        bits.push_back((low >> 8) & 1);
        bits.push_back(1);  // ((low >> 7) & 3) | 1
    }
    std::vector<uint8_t> bytes() const {
        std::vector<uint8_t> out((bits.size() + 7) / 8, 0);
        for (size_t i = 0; i < bits.size(); i++) out[i >> 3] |= uint8_t(bits[i] << (7 - (i & 7)));
        return out;
    }
};

// H.265 9.3.4.3; reads zero bits past the end.
struct ref_decoder {
    const std::vector<uint8_t>* buf;
    size_t pos;
    uint32_t range, offset;
    ref_ctx ctx[CABAC_NB_CTX];

    int read_bit() {
        size_t i = pos >> 3;
        int b = i < buf->size() ? ((*buf)[i] >> (7 - (pos & 7))) & 1 : 0;
        pos++;
        return b;
    }
    void start(const std::vector<uint8_t>* b) {
        buf = b;
        pos = 0;
        range = 510;
        offset = 0;
        for (int i = 0; i < 9; i++) offset = offset << 1 | read_bit();
    }
    void renorm() {
        while (range < 256) {
            range <<= 1;
            offset = offset << 1 | read_bit();
        }
    }
    int decision(int c) {
        uint32_t lps = cabac_range_lps[ctx[c].p][(range >> 6) & 3];
        range -= lps;
        int bin;
        if (offset >= range) {
            bin = 1 - ctx[c].mps;
            offset -= range;
            range = lps;
        } else {
            bin = ctx[c].mps;
        }
        ref_update(&ctx[c], bin);
        renorm();
        return bin;
    }
    int bypass() {
        offset = offset << 1 | read_bit();
        if (offset >= range) {
            offset -= range;
            return 1;
        }
        return 0;
    }
    int terminate() {
        range -= 2;
        if (offset >= range) return 1;  // no renormalisation: the slice data ends here
        renorm();
        return 0;
    }
};

enum op_kind : uint8_t { OP_BIN, OP_BYPASS, OP_BYPASS_BITS, OP_TERM0 };
struct op {
    op_kind kind;
    uint8_t ctx;
    uint8_t n;
    uint32_t value;
};

// Engine with a private output buffer; bytes past the words it may write are guarded.
struct engine {
    tolv_cabac_bs cbs;
    std::vector<uint32_t> buf;

    explicit engine(size_t words) : buf(words + 4, 0xA5A5A5A5u) {
        memset(&cbs, 0, sizeof cbs);
        cabac_fill_coder(&cbs.coder);
    }
    void reset() { cabac_init_engine(&cbs, buf.data()); }
    std::vector<uint8_t> flushed() {
        cabac_flush(&cbs);
        return std::vector<uint8_t>(cbs.raw.start, cbs.raw.cur);
    }
};

// What the engine's held-back words and carries went through.
struct coverage {
    int carries_into_written = 0;  // a carry changed the last written word
    int held_resolved_carry = 0;   // held words written as zeros
    int held_resolved_plain = 0;   // held words written as ones
    int max_held = 0;
};

void run_op(engine& e, const op& o, coverage* cov) {
    tolv_cabac_raw before = e.cbs.raw;
    uint32_t last_word = 0;
    if (before.cur > before.start) memcpy(&last_word, before.cur - 4, 4);
    switch (o.kind) {
    case OP_BIN: e.cbs.coder.encode_bin(&e.cbs, o.ctx, int(o.value)); break;
    case OP_BYPASS: e.cbs.coder.encode_bypass(&e.cbs, int(o.value)); break;
    case OP_BYPASS_BITS: e.cbs.coder.encode_bypass_bits(&e.cbs, o.value, o.n); break;
    case OP_TERM0: e.cbs.coder.encode_term0(&e.cbs); break;
    }
    const tolv_cabac_raw& r = e.cbs.raw;
    if (r.nb_outstanding > cov->max_held) cov->max_held = r.nb_outstanding;
    if (before.cur > before.start && r.cur > before.cur && memcmp(&last_word, before.cur - 4, 4))
        cov->carries_into_written++;
    if (before.nb_outstanding >= 2 && r.nb_outstanding == 0) {
        uint8_t first = *before.cur;
        (first == 0 ? cov->held_resolved_carry : cov->held_resolved_plain)++;
    }
}

void ref_op(ref_encoder& ref, const op& o) {
    switch (o.kind) {
    case OP_BIN: ref.decision(o.ctx, int(o.value)); break;
    case OP_BYPASS: ref.bypass(int(o.value)); break;
    case OP_BYPASS_BITS:
        for (int i = o.n - 1; i >= 0; i--) ref.bypass((o.value >> i) & 1);
        break;
    case OP_TERM0: ref.terminate(0); break;
    }
}

// Decodes one substream and checks every bin, the terminating 1, and that the
// stream ends with the byte holding the final 1 bit.
// With snap, the decoder's states after the first snap_at bins are copied there.
void check_decodes(ref_decoder& dec, const std::vector<uint8_t>& bytes, const std::vector<op>& ops,
                   size_t snap_at = 0, ref_ctx* snap = nullptr) {
    dec.start(&bytes);
    for (size_t i = 0; i < ops.size(); i++) {
        if (snap && i == snap_at) memcpy(snap, dec.ctx, sizeof dec.ctx);
        const op& o = ops[i];
        switch (o.kind) {
        case OP_BIN:
            ASSERT_EQ(dec.decision(o.ctx), int(o.value)) << "bin " << i;
            break;
        case OP_BYPASS:
            ASSERT_EQ(dec.bypass(), int(o.value)) << "bypass " << i;
            break;
        case OP_BYPASS_BITS: {
            uint32_t v = 0;
            for (int k = 0; k < o.n; k++) v = v << 1 | uint32_t(dec.bypass());
            ASSERT_EQ(v, o.value) << "bypass bits " << i;
            break;
        }
        case OP_TERM0:
            ASSERT_EQ(dec.terminate(), 0) << "term0 " << i;
            break;
        }
    }
    ASSERT_EQ(dec.terminate(), 1);
    // The decoder has read exactly up to the forced 1 bit; only zero bits follow.
    ASSERT_EQ(bytes.size(), (dec.pos + 7) / 8);
    ASSERT_EQ((bytes.back() >> (7 - ((dec.pos - 1) & 7))) & 1, 1);
    ASSERT_EQ(bytes.back() & ((1 << (7 - ((dec.pos - 1) & 7))) - 1), 0);
}

uint32_t test_seed() {
    const char* s = getenv("TOLV_CABAC_SEED");
    uint32_t seed = s ? uint32_t(strtoul(s, nullptr, 0)) : std::random_device{}();
    printf("cabac seed %u (repeat with TOLV_CABAC_SEED=%u)\n", seed, seed);
    return seed;
}

// A substream of segments chosen to reach every path of the word output:
// random mixes, long runs of bypass ones (all-ones words held back), runs of
// zeros, skewed contexts and LPS bursts after ones (carries through held words).
std::vector<op> make_ops(std::mt19937& rng, int nb_segments) {
    std::vector<op> ops;
    std::uniform_int_distribution<int> u(0, 1 << 30);
    auto bit = [&](int per_mille) { return uint32_t(u(rng) % 1000 < per_mille); };
    for (int s = 0; s < nb_segments; s++) {
        int kind = u(rng) % 6;
        int len = 1 + u(rng) % (kind == 1 ? 400 : 120);
        for (int i = 0; i < len; i++) {
            switch (kind) {
            case 0: {  // mix of everything
                int k = u(rng) % 10;
                if (k < 5) {
                    int c = u(rng) % CABAC_NB_CTX;
                    ops.push_back({OP_BIN, uint8_t(c), 0, bit(c % 2 ? 900 : 300)});
                } else if (k < 7) {
                    ops.push_back({OP_BYPASS, 0, 0, bit(500)});
                } else if (k < 9) {
                    int n = u(rng) % 33;
                    uint32_t v = n ? uint32_t(u(rng)) << 2 ^ uint32_t(u(rng)) : 0;
                    if (n < 32) v &= (1u << n) - 1;
                    ops.push_back({OP_BYPASS_BITS, 0, uint8_t(n), v});
                } else {
                    ops.push_back({OP_TERM0, 0, 0, 0});
                }
                break;
            }
            case 1:  // all-ones output words
                if (u(rng) % 4)
                    ops.push_back({OP_BYPASS, 0, 0, 1});
                else
                    ops.push_back({OP_BYPASS_BITS, 0, 16, 0xFFFF});
                break;
            case 2:
                ops.push_back({OP_BYPASS, 0, 0, 0});
                break;
            case 3:  // a heavily skewed context: long MPS runs with the odd LPS
                ops.push_back({OP_BIN, 7, 0, bit(30)});
                break;
            case 4:  // LPS bursts: each adds the MPS range to low
                ops.push_back({OP_BIN, uint8_t(40 + u(rng) % 4), 0, bit(500)});
                break;
            default:
                ops.push_back({OP_BIN, uint8_t(100 + u(rng) % 3), 0, bit(950)});
                if (i % 7 == 0) ops.push_back({OP_BYPASS, 0, 0, 1});
                break;
            }
        }
    }
    return ops;
}

// Drives the engine into a long run of one bits followed by a carry: bypass
// bins chosen from the coder state keep the interval straddling a boundary of
// the window (every output bit is 1, the words are held back) and finally
// cross it, so the carry runs through all the held words.
void carry_run(engine& e, std::mt19937& rng, std::vector<op>* ops, coverage* cov) {
    auto emit = [&](uint32_t bin) {
        op o{OP_BYPASS, 0, 0, bin};
        run_op(e, o, cov);
        ops->push_back(o);
    };
    auto window = [&] { return uint32_t(e.cbs.raw.low & 1023); };
    for (int i = 0; i < 1000 && !(window() >= 512 && window() + e.cbs.raw.range > 1024); i++)
        emit(rng() & 1);
    if (!(window() >= 512 && window() + e.cbs.raw.range > 1024)) return;
    int len = 32 + int(rng() % 300);
    for (int i = 0; i < len + 64; i++) {
        uint32_t u = 1024 - window(), range = e.cbs.raw.range;  // distance to the boundary
        if (2 * u == range) return;
        if (i >= len && 2 * u < range) {
            emit(1);  // crosses the boundary: the carry
            return;
        }
        emit(2 * u > range);
    }
}

TEST(CabacEngine, MatchesBitSerialEncoderAndDecodes) {
    std::mt19937 rng(test_seed());
    coverage cov;
    engine e(1 << 16);
    for (int stream = 0; stream < 40; stream++) {
        SCOPED_TRACE(stream);
        int init_type = stream % 3, qp = int(rng() % 60) - 4;
        cabac_init_contexts(&e.cbs, init_type, qp);
        ref_encoder ref;
        ref_decoder dec;
        ref_load(ref.ctx, e.cbs.contexts);
        ref_load(dec.ctx, e.cbs.contexts);
        // Several substreams in a row: the coder restarts, the contexts carry on.
        for (int sub = 0; sub < 4; sub++) {
            SCOPED_TRACE(sub);
            std::vector<op> ops;
            e.reset();
            ref.reset();
            for (int seg = 1 + int(rng() % 40); seg > 0; seg--) {
                if (rng() % 5 == 0) {
                    carry_run(e, rng, &ops, &cov);
                    continue;
                }
                std::vector<op> more = make_ops(rng, 1);
                for (const op& o : more) run_op(e, o, &cov);
                ops.insert(ops.end(), more.begin(), more.end());
            }
            for (const op& o : ops) ref_op(ref, o);
            std::vector<uint8_t> got = e.flushed();
            ref.terminate(1);
            ASSERT_EQ(got, ref.bytes());
            // nothing written past the last word
            const uint8_t* guard = reinterpret_cast<const uint8_t*>(e.buf.data());
            size_t end = 4 + got.size() + 5;  // the flush steps back 1 to 5 bytes
            for (size_t i = end; i < e.buf.size() * 4; i++) ASSERT_EQ(guard[i], 0xA5) << i;
            check_decodes(dec, got, ops);
            for (int i = 0; i < CABAC_NB_CTX; i++) {
                ASSERT_EQ(e.cbs.contexts[i] >> 1, ref.ctx[i].p) << "context " << i;
                ASSERT_EQ(e.cbs.contexts[i] & 1, ref.ctx[i].mps) << "context " << i;
            }
            memset(e.buf.data(), 0xA5, e.buf.size() * 4);
        }
    }
    // The corpus must have reached the carry paths, or the comparison proves little.
    EXPECT_GT(cov.carries_into_written, 0);
    EXPECT_GT(cov.held_resolved_carry, 0);
    EXPECT_GT(cov.held_resolved_plain, 0);
    EXPECT_GE(cov.max_held, 3);
}

struct flush_case {
    const char* name;
    std::vector<op> ops;
    std::vector<uint8_t> bytes;
};

std::vector<op> bypass_bins(std::initializer_list<int> bins) {
    std::vector<op> v;
    for (int b : bins) v.push_back({OP_BYPASS, 0, 0, uint32_t(b)});
    return v;
}

TEST(CabacEngine, FlushVectors) {
    const flush_case cases[] = {
        {"fresh", {}, {0xFE, 0x80}},
        {"eight_ones", bypass_bins({1, 1, 1, 1, 1, 1, 1, 1}), {0xFE, 0xFF, 0x80}},
        {"eight_zeros", bypass_bins({0, 0, 0, 0, 0, 0, 0, 0}), {0x00, 0xFE, 0x80}},
        {"pattern", bypass_bins({1, 0, 1, 1, 0, 0, 1, 0}), {0xB2, 0x4C, 0x80}},
        {"pattern_as_bits", {{OP_BYPASS_BITS, 0, 8, 0xB2}}, {0xB2, 0x4C, 0x80}},
    };
    for (const flush_case& c : cases) {
        SCOPED_TRACE(c.name);
        engine e(64);
        e.reset();
        for (const op& o : c.ops) {
            coverage cov;
            run_op(e, o, &cov);
        }
        EXPECT_EQ(e.flushed(), c.bytes);
        EXPECT_EQ(e.buf[0], 0u);  // the carry word never takes a bit
    }
}

TEST(CabacEngine, BypassBitsEqualSingleBypassBins) {
    std::mt19937 rng(7);
    for (int n = 0; n <= 32; n++) {
        SCOPED_TRACE(n);
        engine a(256), b(256);
        a.reset();
        b.reset();
        for (int rep = 0; rep < 20; rep++) {
            uint32_t v = uint32_t(rng());
            if (n < 32) v &= (1u << n) - 1;
            // a few bins first, so every alignment of the word occurs
            for (int k = 0; k < rep; k++) {
                cabac_encode_bypass(&a.cbs, k & 1);
                cabac_encode_bypass(&b.cbs, k & 1);
            }
            cabac_encode_bypass_bits(&a.cbs, v | (n < 32 ? ~0u << n : 0), n);  // high bits ignored
            for (int i = n - 1; i >= 0; i--) cabac_encode_bypass(&b.cbs, (v >> i) & 1);
        }
        EXPECT_EQ(a.flushed(), b.flushed());
    }
}

TEST(CabacEngine, FlushWithoutFreeBitsAsserts) {
    engine e(64);
    e.reset();
    e.cbs.raw.bits_left = 0;
    EXPECT_DEATH(cabac_flush(&e.cbs), "cbs->raw.bits_left > 0");
}

TEST(CabacEngine, SlotsHoldTheEngineOperations) {
    tolv_bin_coder c{};
    cabac_fill_coder(&c);
    EXPECT_EQ(c.encode_bin, &cabac_encode_bin);
    EXPECT_EQ(c.encode_bypass, &cabac_encode_bypass);
    EXPECT_EQ(c.encode_bypass_bits, &cabac_encode_bypass_bits);
    EXPECT_EQ(c.encode_term0, &cabac_encode_term0);
}

// H.265 9.3.2.2, transcribed: the state byte of initValue v at slice QP qp.
int ref_init_state(int v, int qp) {
    int q = qp < 0 ? 0 : qp > 51 ? 51 : qp;
    int m = (v >> 4) * 5 - 45, n = ((v & 15) << 3) - 16;
    int pre = ((m * q) >> 4) + n;
    pre = pre < 1 ? 1 : pre > 126 ? 126 : pre;
    int mps = pre <= 63 ? 0 : 1;
    int p = mps ? pre - 64 : 63 - pre;
    return p << 1 | mps;
}

TEST(CabacContexts, InitialisationFollowsTheStandard) {
    tolv_cabac_bs cbs;
    for (int type = 0; type < 3; type++) {
        for (int qp : {-20, -1, 0, 1, 13, 22, 26, 30, 37, 51, 52, 70}) {
            SCOPED_TRACE(testing::Message() << "type " << type << " qp " << qp);
            memset(cbs.contexts, 0xEE, sizeof cbs.contexts);
            cabac_init_contexts(&cbs, type, qp);
            for (int i = 0; i < CABAC_NB_CTX; i++)
                ASSERT_EQ(cbs.contexts[i], ref_init_state(cabac_init_values[type][i], qp)) << i;
        }
    }
}

struct init_spot {
    const char* name;
    int type, qp, ctx, state;
};

TEST(CabacContexts, WorkedInitialisations) {
    // initValue -> (pStateIdx, valMps) worked by hand
    const init_spot cases[] = {
        {"split_cu_flag_139_qp26", 0, 26, CTX_split_cu_flag, 0 << 1 | 0},
        {"sao_type_idx_200_qp22", 0, 22, CTX_sao_type_idx, 4 << 1 | 1},
        {"intra_chroma_63_qp30", 0, 30, CTX_intra_chroma_pred_mode, 16 << 1 | 0},
        {"cbf_luma_111_qp32", 0, 32, CTX_cbf_luma, 10 << 1 | 1},
        {"placeholder_154", 0, 40, CTX_cu_skip_flag + 2, 0 << 1 | 1},
        {"low_clip_qp51", 2, 51, CTX_inter_pred_idc + 3, 62 << 1 | 0},  // 31: pre -24
        {"qp_70_as_51", 1, 70, CTX_cu_skip_flag + 2, 39 << 1 | 1},          // 201: pre 103
        {"qp_minus5_as_0", 0, -5, CTX_split_cu_flag, 8 << 1 | 1},          // 139: pre 72
    };
    tolv_cabac_bs cbs;
    for (const init_spot& c : cases) {
        SCOPED_TRACE(c.name);
        cabac_init_contexts(&cbs, c.type, c.qp);
        EXPECT_EQ(cbs.contexts[c.ctx], c.state);
    }
}

struct value_spot {
    int type, ctx, value;
};

TEST(CabacTables, SpotChecks) {
    // initValues at element boundaries of the context list
    const value_spot init[] = {
        {0, 0, 153},   {1, 1, 185},   {2, 2, 107},   {0, 4, 157},   {0, 10, 184},
        {0, 11, 154},  {1, 11, 139},  {2, 13, 154},  {0, 14, 184},  {2, 14, 183},
        {1, 16, 110},  {2, 17, 137},  {1, 18, 95},   {2, 22, 31},   {1, 25, 168},
        {2, 26, 224},  {1, 28, 94},   {1, 29, 79},   {0, 31, 141},  {2, 33, 92},
        {2, 36, 169},  {1, 37, 198},  {0, 41, 139},  {0, 42, 110},  {1, 59, 108},
        {2, 60, 125},  {2, 77, 93},   {0, 78, 91},   {1, 80, 61},   {0, 81, 141},
        {0, 82, 111},  {1, 89, 63},   {2, 90, 124},  {2, 109, 170}, {0, 123, 111},
        {0, 124, 140}, {0, 145, 227}, {1, 147, 182}, {0, 148, 138}, {2, 151, 107},
        {0, 153, 152},
    };
    for (const value_spot& s : init) EXPECT_EQ(cabac_init_values[s.type][s.ctx], s.value) << s.ctx;
    // rangeTabLps rows
    const uint8_t lps_rows[][5] = {{0, 128, 176, 208, 240},  {1, 128, 167, 197, 227},
                                   {12, 77, 94, 111, 128},   {31, 29, 35, 41, 48},
                                   {45, 14, 17, 20, 23},     {62, 6, 7, 8, 9},
                                   {63, 2, 2, 2, 2}};
    for (const auto& row : lps_rows)
        for (int q = 0; q < 4; q++) EXPECT_EQ(cabac_range_lps[row[0]][q], row[1 + q]) << int(row[0]);
    // the state transitions, in full
    for (int s = 0; s < 128; s++) {
        for (int bin = 0; bin < 2; bin++) {
            ref_ctx c{s >> 1, s & 1};
            ref_update(&c, bin);
            EXPECT_EQ(cabac_next_state[2 * s + bin], c.p << 1 | c.mps) << s << " " << bin;
        }
    }
}

// Wavefront rows: the row below starts from the states saved after the second
// CTB of the row above, whatever the row above does afterwards.
TEST(CabacContexts, WavefrontSaveAndLoad) {
    std::mt19937 rng(11);
    engine e(1 << 14);
    tolv_cabac_store store;
    cabac_init_contexts(&e.cbs, 1, 30);
    ref_ctx row0_start[CABAC_NB_CTX];
    ref_load(row0_start, e.cbs.contexts);
    uint8_t saved[CABAC_NB_CTX];
    std::vector<uint8_t> streams[2];
    std::vector<op> rows[2];
    size_t two_ctbs = 0;  // bins of row 0 before the save
    for (int row = 0; row < 2; row++) {
        e.reset();
        if (row == 1) cabac_load_contexts(&e.cbs, &store);
        for (int ctb = 0; ctb < 3; ctb++) {
            std::vector<op> ops = make_ops(rng, 10);
            coverage cov;
            for (const op& o : ops) run_op(e, o, &cov);
            rows[row].insert(rows[row].end(), ops.begin(), ops.end());
            if (row == 0 && ctb == 1) {
                two_ctbs = rows[0].size();
                tolv_cabac_raw before = e.cbs.raw;
                cabac_save_contexts(&e.cbs, &store);
                memcpy(saved, e.cbs.contexts, CABAC_NB_CTX);
                EXPECT_EQ(0, memcmp(&before, &e.cbs.raw, sizeof before));  // registers untouched
            }
        }
        if (row == 0) {
            EXPECT_NE(0, memcmp(e.cbs.contexts, saved, CABAC_NB_CTX));
        }
        streams[row] = e.flushed();
    }
    // The decoder of row 0 gives the states after its two first CTBs; row 1
    // must decode from exactly those.
    ref_decoder dec;
    ref_ctx after_two[CABAC_NB_CTX];
    memcpy(dec.ctx, row0_start, sizeof dec.ctx);
    check_decodes(dec, streams[0], rows[0], two_ctbs, after_two);
    for (int i = 0; i < CABAC_NB_CTX; i++) ASSERT_EQ(saved[i], after_two[i].p << 1 | after_two[i].mps);
    memcpy(dec.ctx, after_two, sizeof dec.ctx);
    check_decodes(dec, streams[1], rows[1]);
}

}  // namespace
}  // namespace TOLV_NS

// CABAC arithmetic coder (H.265 9.3.4.x) on 32-bit words: the low register is
// 64 bits wide, renormalisation is one shift, and a possible carry is resolved
// per word by holding back all-ones words instead of counting bits.
#include "bitdepth.h"

#include "cabac.h"

#include "check.h"

#include <cstring>

namespace TOLV_NS {

static inline uint32_t load_be32(const uint8_t* p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return __builtin_bswap32(v);
}

static inline void store_be32(uint8_t* p, uint32_t v) {
    v = __builtin_bswap32(v);
    memcpy(p, &v, 4);
}

// Takes the completed word out of low once bits_left is 0 or less. The word
// w is 33 bits: 32 bits of output and, in bit 32, a carry into the output
// before it (for the first word of a substream, the bit the standard never
// sends, which lands in the carry word).
static void cabac_put_word(tolv_cabac_raw* r) {
    int b = r->bits_left;
    uint64_t w = r->low >> (10 - b);
    r->low &= (uint64_t(1024) << -b) - 1;
    r->bits_left = b + 32;
    // A carry clears the bits it runs through, and low + range never exceeds
    // 1.5 times the window, so a word with a carry is never all ones and there
    // is never a second carry into the same bits.
    TOLV_ASSERT(w < 0x1FFFFFFFFull);
    uint32_t word = uint32_t(w);
    if (word == 0xFFFFFFFF) {
        // A later carry would run through this word: hold it back.
        r->nb_outstanding++;
        return;
    }
    uint8_t* p = r->cur;
    uint32_t carry = uint32_t(w >> 32);
    if (carry) {
        // The carry stops in the last written word: it was written because it
        // held a zero bit, and no second carry reaches the same bits.
        store_be32(p - 4, load_be32(p - 4) + 1);
    }
    uint32_t held = carry - 1;  // the held-back words: 0 after a carry, else all ones
    for (int i = 0; i < r->nb_outstanding; i++, p += 4) store_be32(p, held);
    r->nb_outstanding = 0;
    store_be32(p, word);
    r->cur = p + 4;
}

static inline void cabac_renorm(tolv_cabac_raw* r, uint32_t range) {
    int shift = __builtin_clz(range) - 23;  // 9 minus the bit length of range
    r->low <<= shift;
    r->range = range << shift;
    r->bits_left -= shift;
    if (r->bits_left <= 0) cabac_put_word(r);
}

void cabac_fill_coder(tolv_bin_coder* coder) {
    coder->encode_bin = cabac_encode_bin;
    coder->encode_bypass = cabac_encode_bypass;
    coder->encode_bypass_bits = cabac_encode_bypass_bits;
    coder->encode_term0 = cabac_encode_term0;
}

void cabac_init_engine(tolv_cabac_bs* cbs, uint32_t* buf) {
    tolv_cabac_raw* r = &cbs->raw;
    buf[0] = 0;  // the carry word
    r->start = reinterpret_cast<uint8_t*>(buf + 1);
    r->cur = r->start;
    r->low = 0;
    r->range = 510;
    r->bits_left = 33;  // the first shifted-out bit goes to the carry word
    r->nb_outstanding = 0;
}

// H.265 9.3.2.2, with preCtxState clipped to 1..126
void cabac_init_contexts(tolv_cabac_bs* cbs, int init_type, int qp) {
    TOLV_ASSERT(init_type >= 0 && init_type <= 2);
    qp = qp < 0 ? 0 : qp > 51 ? 51 : qp;
    const std::array<uint8_t, CABAC_NB_CTX>& init = cabac_init_values[init_type];
    for (int i = 0; i < CABAC_NB_CTX; i++) {
        int v = init[i];
        int m = (v >> 4) * 5 - 45;
        int n = ((v & 15) << 3) - 16;
        int pre = ((m * qp) >> 4) + n;
        if (pre <= 0) {
            cbs->contexts[i] = 124;  // pStateIdx 62, valMps 0
            continue;
        }
        if (pre > 126) pre = 126;
        cbs->contexts[i] = uint8_t(pre > 63 ? (pre - 64) << 1 | 1 : (63 - pre) << 1);
    }
}

// H.265 9.3.4.3.2 (as encoder): any non-zero bin codes 1.
void cabac_encode_bin(tolv_cabac_bs* cbs, int ctx, int bin) {
    tolv_cabac_raw* r = &cbs->raw;
    uint32_t b = bin != 0;
    uint32_t s = cbs->contexts[ctx];
    uint32_t range = r->range;
    uint32_t lps = cabac_range_lps[s >> 1][(range >> 6) & 3];
    cbs->contexts[ctx] = cabac_next_state[2 * s + b];
    range -= lps;
    // branch-free: the bins are close to random, a branch would mispredict
    uint32_t is_lps = 0 - (b ^ (s & 1));
    r->low += range & is_lps;
    range ^= (range ^ lps) & is_lps;
    cabac_renorm(r, range);
}

void cabac_encode_bypass(tolv_cabac_bs* cbs, int bin) {
    tolv_cabac_raw* r = &cbs->raw;
    r->low = (r->low << 1) + (bin ? r->range : 0);
    if (--r->bits_left <= 0) cabac_put_word(r);
}

// n bypass bins at once: n shifts of low plus range times the bins' value.
// At most 16 per step keep low within 64 bits and the word within 33 bits.
static inline void bypass_chunk(tolv_cabac_raw* r, uint32_t v, int n) {
    r->low = (r->low << n) + uint64_t(r->range) * v;
    r->bits_left -= n;
    if (r->bits_left <= 0) cabac_put_word(r);
}

void cabac_encode_bypass_bits(tolv_cabac_bs* cbs, uint32_t value, int n) {
    tolv_cabac_raw* r = &cbs->raw;
    TOLV_ASSERT(n >= 0 && n <= 32);
    while (n > 16) {
        n -= 16;
        bypass_chunk(r, (value >> n) & 0xFFFF, 16);
    }
    if (n > 0) bypass_chunk(r, value & ((1u << n) - 1), n);
}

void cabac_encode_term0(tolv_cabac_bs* cbs) {
    cabac_renorm(&cbs->raw, cbs->raw.range - 2);
}

// H.265 9.3.4.3.5: terminating bin 1, then the flush. Its last bit is forced to
// 1 and serves as rbsp_stop_one_bit or alignment_bit_equal_to_one; the rest of
// that byte is 0 and ends the substream.
void cabac_flush(tolv_cabac_bs* cbs) {
    tolv_cabac_raw* r = &cbs->raw;
    TOLV_ASSERT(cbs->raw.bits_left > 0);
    // the 10 window bits plus 8 zero bits, so the final 1 is followed by a zero byte
    r->bits_left -= 18;
    r->low = ((r->low + r->range - 2) | 1) << 18;
    if (r->bits_left <= 0) cabac_put_word(r);
    int f = r->bits_left;  // bits missing from the last word
    r->bits_left = 0;
    r->low <<= f;
    cabac_put_word(r);  // never held: it ends in at least 8 zero bits
    r->cur -= 5 - ((39 - f) >> 3);
}

void cabac_save_contexts(const tolv_cabac_bs* cbs, tolv_cabac_store* store) {
    memcpy(store->contexts, cbs->contexts, CABAC_NB_CTX);
}

void cabac_load_contexts(tolv_cabac_bs* cbs, const tolv_cabac_store* store) {
    memcpy(cbs->contexts, store->contexts, CABAC_NB_CTX);
}

}  // namespace TOLV_NS

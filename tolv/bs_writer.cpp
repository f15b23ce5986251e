#include "bitdepth.h"

#include "bs.h"

#include "check.h"

#include <array>

namespace TOLV_NS {

// {code, length} of the ue(v) code word of each v below 64: code v + 1 in
// 2 * floor(log2(v + 1)) + 1 bits. It spares the length loop for small values.
static constexpr std::array<std::array<uint8_t, 2>, 64> ue_code_table = [] {
    std::array<std::array<uint8_t, 2>, 64> t{};
    for (int v = 0; v < 64; v++) {
        int k = 0;
        while ((v + 1) >> (k + 1)) k++;
        t[v] = {uint8_t(v + 1), uint8_t(2 * k + 1)};
    }
    return t;
}();

void bs_init_writer(tolv_bit_writer* w, uint8_t* buf) {
    w->start = buf;
    w->cur = buf;
    w->bits_left = 8;
    w->zero_run = 0;
    *buf = 0;
}

// H.265 7.4.2: a 0x03 goes in wherever two zero bytes would be followed by a
// byte 0x00..0x03. Every non-zero byte, the inserted one too, ends a zero run.
void bs_put_byte(uint8_t** pos, int32_t* zero_run, uint32_t byte) {
    uint8_t* p = *pos;
    if (byte > 3) {
        *zero_run = 0;
    } else {
        if (*zero_run == 2) {
            *p++ = 3;
            *zero_run = 0;
        }
        *zero_run = byte == 0 ? *zero_run + 1 : 0;
    }
    *p++ = uint8_t(byte);
    *pos = p;
}

void bs_put_bit(tolv_bit_writer* w, uint32_t code) {
    TOLV_ASSERT(code <= 1);
    if (w->bits_left > 1) {
        w->bits_left--;
        *w->cur |= uint8_t(code << w->bits_left);
        return;
    }
    bs_put_byte(&w->cur, &w->zero_run, *w->cur | code);
    *w->cur = 0;
    w->bits_left = 8;
}

void bs_put_bits(tolv_bit_writer* w, uint64_t value, int n) {
    TOLV_ASSERT(n >= 0 && n <= 64);
    if (n < 64) value &= (uint64_t(1) << n) - 1;
    if (n < w->bits_left) {
        w->bits_left -= n;
        *w->cur |= uint8_t(value << w->bits_left);
        return;
    }
    int m = n - w->bits_left;  // bits that remain after the current byte is full
    bs_put_byte(&w->cur, &w->zero_run, uint32_t(*w->cur | (value >> m)) & 0xFF);
    while (m > 7) {
        m -= 8;
        bs_put_byte(&w->cur, &w->zero_run, uint32_t(value >> m) & 0xFF);
    }
    *w->cur = uint8_t((value & ((uint64_t(1) << m) - 1)) << (8 - m));
    w->bits_left = 8 - m;
}

void bs_put_ue(tolv_bit_writer* w, uint32_t v) {
    if (v < 64) {
        bs_put_bits(w, ue_code_table[v][0], ue_code_table[v][1]);
        return;
    }
    uint64_t code = uint64_t(v) + 1;
    int k = 0;  // floor(log2(v + 1))
    while (code >> (k + 1)) k++;
    if (2 * k + 1 > 64) {
        // Only v = 2^32 - 1 has a 65-bit code word: its leading zeros go first.
        bs_put_bits(w, 0, k);
        bs_put_bits(w, code, k + 1);
        return;
    }
    bs_put_bits(w, code, 2 * k + 1);
}

void bs_put_trailing_bits(tolv_bit_writer* w) {
    bs_put_bits(w, uint64_t(1) << (w->bits_left - 1), w->bits_left);
}

}  // namespace TOLV_NS

// Bitstream layer: the header bit writer, which writes the RBSP of parameter
// sets and slice headers most significant bit first and applies emulation
// prevention as each byte completes, so its output is the final NAL payload.
#pragma once

#include "bitdepth.h"

#include <cstdint>

namespace TOLV_NS {

struct tolv_bit_writer {
    uint8_t* start;     // first payload byte of the NAL unit
    uint8_t* cur;       // byte being filled; its unwritten bits are 0
    int32_t bits_left;  // free bits of *cur, 1..8 (8: empty)
    int32_t zero_run;   // 0x00 bytes at the end of the output so far, 0..2
};

void bs_init_writer(tolv_bit_writer* w, uint8_t* buf);
// Appends one finished byte at *pos with emulation prevention (advances *pos by 1 or 2).
void bs_put_byte(uint8_t** pos, int32_t* zero_run, uint32_t byte);
// code must be 0 or 1
void bs_put_bit(tolv_bit_writer* w, uint32_t code);
// The n (0..64) low bits of value, most significant first (higher bits are ignored).
void bs_put_bits(tolv_bit_writer* w, uint64_t value, int n);
// ue(v); a signed element is mapped by its caller (v > 0: 2v - 1, else -2v).
void bs_put_ue(tolv_bit_writer* w, uint32_t v);
// rbsp_trailing_bits() / byte_alignment(): a 1, then 0 up to the byte boundary.
void bs_put_trailing_bits(tolv_bit_writer* w);

// Payload bytes written so far, emulation-prevention bytes included (complete
// after bs_put_trailing_bits).
inline int bs_writer_bytes(const tolv_bit_writer* w) { return int(w->cur - w->start); }

}  // namespace TOLV_NS

// The header bit writer: emulation prevention, exp-Golomb codes, writes across
// byte boundaries and trailing bits, each checked as bytes out.
#include <gtest/gtest.h>

#include "bitdepth.h"

#include "bs.h"

#include <cstring>
#include <random>
#include <vector>

namespace TOLV_NS {
namespace {

// Kinds of writer call that a test case replays in order against one writer.
enum wop_kind { W_BIT, W_BITS, W_UE, W_TRAILING };
struct wop {
    wop_kind kind;
    uint64_t value;
    // Bit count, used only by W_BITS; the other kinds ignore it.
    int n;
};

struct writer_case {
    const char* name;
    std::vector<wop> ops;
    std::vector<uint8_t> bytes;
};

// Turns each int into an 8-bit write, so emulation-prevention cases can be written as plain byte
// lists.
std::vector<wop> as_bytes(std::initializer_list<int> bytes) {
    std::vector<wop> v;
    for (int b : bytes) v.push_back({W_BITS, uint64_t(b), 8});
    return v;
}

// Replays the ops into a buffer and returns the bytes the writer reports. The buffer has 16 spare
// bytes beyond room so that writes past the reported count land on sentinel bytes instead of
// outside it.
std::vector<uint8_t> run(const std::vector<wop>& ops, size_t room = 64) {
    // 0xA5 is a sentinel: any byte still holding it was never written.
    std::vector<uint8_t> buf(room + 16, 0xA5);
    tolv_bit_writer w;
    bs_init_writer(&w, buf.data());
    for (const wop& o : ops) {
        switch (o.kind) {
        case W_BIT: bs_put_bit(&w, uint32_t(o.value)); break;
        case W_BITS: bs_put_bits(&w, o.value, o.n); break;
        case W_UE: bs_put_ue(&w, uint32_t(o.value)); break;
        case W_TRAILING: bs_put_trailing_bits(&w); break;
        }
    }
    // at a byte boundary the byte at cur is the cleared next byte; nothing lies beyond it
    if (w.bits_left == 8) {
        EXPECT_EQ(buf[size_t(bs_writer_bytes(&w))], 0);
    }
    // The byte two past the count must still be the sentinel, so the writer may touch at most the
    // one byte after its count.
    EXPECT_EQ(buf[size_t(bs_writer_bytes(&w)) + 1], 0xA5);
    return std::vector<uint8_t>(buf.begin(), buf.begin() + bs_writer_bytes(&w));
}

TEST(BitWriter, Cases) {
    // Worked example for zeros4: after two zero bytes, a third byte of 3 or less gets a 3 put
    // before it and the zero run restarts, so 0,0,0,0 becomes 0,0,3,0,0. zero_zero_four shows that
    // a byte of 4 after two zeros gets no insertion.
    const writer_case cases[] = {
        // emulation prevention, byte by byte
        {"zeros4", as_bytes({0, 0, 0, 0}), {0, 0, 3, 0, 0}},
        {"zeros7", as_bytes({0, 0, 0, 0, 0, 0, 0}), {0, 0, 3, 0, 0, 3, 0, 0, 3, 0}},
        {"one_zero_zero_one", as_bytes({1, 0, 0, 1}), {1, 0, 0, 3, 1}},
        {"zero_zero_two", as_bytes({0, 0, 2}), {0, 0, 3, 2}},
        {"zero_zero_three", as_bytes({0, 0, 3}), {0, 0, 3, 3}},
        {"zero_zero_three_zero_zero", as_bytes({0, 0, 3, 0, 0}), {0, 0, 3, 3, 0, 0}},
        {"zero_zero_four", as_bytes({0, 0, 4}), {0, 0, 4}},
        {"runs_broken_by_one", as_bytes({0, 1, 0, 1}), {0, 1, 0, 1}},
        {"runs_broken_by_three", as_bytes({0, 0, 3, 0, 3, 0, 0, 1}), {0, 0, 3, 3, 0, 3, 0, 0, 3, 1}},
        {"ff_then_zeros", as_bytes({0xFF, 0, 0, 0, 0x80}), {0xFF, 0, 0, 3, 0, 0x80}},
        {"zeros_then_trailing", {{W_BITS, 0, 16}, {W_TRAILING, 0, 0}}, {0, 0, 0x80}},
        {"zeros_then_one_bits", {{W_BITS, 0, 23}, {W_BIT, 1, 0}}, {0, 0, 3, 1}},
        // ue(v)
        {"ue0", {{W_UE, 0, 0}, {W_TRAILING, 0, 0}}, {0xC0}},                 // 1 1000000
        {"ue1", {{W_UE, 1, 0}, {W_TRAILING, 0, 0}}, {0x50}},                 // 010 10000
        {"ue2", {{W_UE, 2, 0}, {W_TRAILING, 0, 0}}, {0x70}},                 // 011 10000
        {"ue3", {{W_UE, 3, 0}, {W_TRAILING, 0, 0}}, {0x24}},                 // 00100 100
        {"ue63", {{W_UE, 63, 0}, {W_TRAILING, 0, 0}}, {0x02, 0x04}},         // 0000001000000 100
        {"ue64", {{W_UE, 64, 0}, {W_TRAILING, 0, 0}}, {0x02, 0x0C}},         // 0000001000001 100
        {"ue254", {{W_UE, 254, 0}, {W_TRAILING, 0, 0}}, {0x01, 0xFF}},       // 0000000 11111111 1
        {"ue_2p32_minus_2", {{W_UE, 0xFFFFFFFEull, 0}, {W_TRAILING, 0, 0}},
         {0, 0, 3, 0, 1, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"ue_2p32_minus_1", {{W_UE, 0xFFFFFFFFull, 0}, {W_TRAILING, 0, 0}},
         {0, 0, 3, 0, 0, 0x80, 0, 0, 3, 0, 0x40}},
        // several bits at once
        {"zero44_then_32", {{W_BIT, 1, 0}, {W_BITS, 0, 44}, {W_BITS, 0xDEADBEEF, 32}, {W_TRAILING, 0, 0}},
         {0x80, 0, 0, 3, 0, 0, 0x06, 0xF5, 0x6D, 0xF7, 0x7C}},
        {"bits64", {{W_BITS, 0x0123456789ABCDEFull, 64}}, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}},
        {"bits64_unaligned", {{W_BIT, 1, 0}, {W_BITS, 0xFEDCBA9876543210ull, 64}, {W_TRAILING, 0, 0}},
         {0xFF, 0x6E, 0x5D, 0x4C, 0x3B, 0x2A, 0x19, 0x08, 0x40}},
        {"fill_exactly", {{W_BITS, 5, 3}, {W_BITS, 0x15, 5}}, {0xB5}},
        {"high_bits_ignored", {{W_BITS, 0xF5, 4}, {W_BITS, 0, 4}}, {0x50}},
        // trailing bits
        {"trailing_aligned", {{W_TRAILING, 0, 0}}, {0x80}},
        {"trailing_three_free", {{W_BITS, 0x16, 5}, {W_TRAILING, 0, 0}}, {0xB4}},
        {"trailing_one_free", {{W_BITS, 0, 7}, {W_TRAILING, 0, 0}}, {0x01}},
    };
    for (const writer_case& c : cases) {
        // Names the failing case in the gtest output, since all cases share one loop.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run(c.ops), c.bytes);
    }
}

// Plain oracle: the bits in order, then H.265 7.4.2 emulation prevention over the bytes.
std::vector<uint8_t> oracle(const std::vector<wop>& ops) {
    std::vector<int> bits;
    auto put = [&](uint64_t v, int n) {
        for (int i = n - 1; i >= 0; i--) bits.push_back(int((v >> i) & 1));
    };
    for (const wop& o : ops) {
        switch (o.kind) {
        case W_BIT: bits.push_back(int(o.value)); break;
        case W_BITS: put(o.value, o.n); break;
        case W_UE: {
            // ue(v) writes v+1 in binary behind as many leading zeros as it has bits after its top
            // one. For v=3, code is 4, len is 2, giving 00 100; the trailing bits then add 100,
            // giving 0x24.
            uint64_t code = o.value + 1;
            int len = 0;
            while ((code >> len) > 1) len++;
            put(0, len);
            put(code, len + 1);
            break;
        }
        // A one, then zeros up to the byte boundary; when already aligned this adds a whole 0x80
        // byte.
        case W_TRAILING:
            bits.push_back(1);
            while (bits.size() % 8) bits.push_back(0);
            break;
        }
    }
    // Any last partial byte is dropped by the division, so ops must end byte-aligned to be fully
    // compared.
    std::vector<uint8_t> rbsp(bits.size() / 8, 0);
    for (size_t i = 0; i < rbsp.size() * 8; i++) rbsp[i >> 3] |= uint8_t(bits[i] << (7 - (i & 7)));
    std::vector<uint8_t> out;
    for (uint8_t b : rbsp) {
        size_t n = out.size();
        // The check looks at out, which already holds inserted 3s, so in zeros7 the zero after
        // 0,0,3 does not start a new insertion.
        if (n >= 2 && out[n - 1] == 0 && out[n - 2] == 0 && b <= 3) out.push_back(3);
        out.push_back(b);
    }
    return out;
}

TEST(BitWriter, RandomWritesMatchOracle) {
    // Fixed seed keeps every run the same, so a failing t can be replayed.
    std::mt19937_64 rng(12345);
    for (int t = 0; t < 500; t++) {
        SCOPED_TRACE(t);
        std::vector<wop> ops;
        int nb = 1 + int(rng() % 40);
        for (int i = 0; i < nb; i++) {
            int k = int(rng() % 8);
            // zero-heavy values, so that emulation prevention happens often
            uint64_t v = rng() % 3 ? 0 : rng();
            if (k < 2) {
                ops.push_back({W_BIT, v & 1, 0});
            } else if (k < 6) {
                int n = 1 + int(rng() % 64);
                // For n=64 the mask shift would be undefined, so the full value is kept.
                ops.push_back({W_BITS, n < 64 ? v & ((uint64_t(1) << n) - 1) : v, n});
            } else {
                // ue values are either below 300 or any 32-bit value.
                ops.push_back({W_UE, rng() % 2 ? v % 300 : v & 0xFFFFFFFF, 0});
            }
        }
        ops.push_back({W_TRAILING, 0, 0});
        // 40 ops of up to 65 bits each need about 325 bytes before inserted 3s, more than the
        // default room of 64.
        ASSERT_EQ(run(ops, 512), oracle(ops));
    }
}

TEST(BitWriter, BitAboveOneAsserts) {
    tolv_bit_writer w;
    uint8_t buf[4];
    bs_init_writer(&w, buf);
    // Passing 2 as a bit is expected to abort with a message holding "code <= 1".
    EXPECT_DEATH(bs_put_bit(&w, 2), "code <= 1");
}

}  // namespace
}  // namespace TOLV_NS

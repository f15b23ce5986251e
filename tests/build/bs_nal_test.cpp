// NAL framing, substreams and access-unit output: NAL unit bytes and types,
// both framings, POC numbering, the protected substreams against a
// bit-serial arithmetic coder, and whole streams read by two decoders.
#include "build/bs_stream_fixture.h"

#include <algorithm>
#include <functional>
#include <random>

#include <unistd.h>

namespace TOLV_NS {
namespace {

using namespace bs_test;

const uint32_t IDR = FRAME_IDR | FRAME_KEY | FRAME_REF, CRA = FRAME_CRA | FRAME_KEY | FRAME_REF;

// One access unit of a bench into a fresh descriptor.
std::vector<uint8_t> access_unit(bench& b, tolv_frame* f, tolv_bs_out o) {
    // The size is the CTB count times the per-CTB byte bound, plus slack for NAL headers and
    // parameter sets. Only the first o.len bytes are kept afterwards, so the fill value never
    // reaches a caller.
    std::vector<uint8_t> buf(size_t(b.md->nb_ctbs) * b.md->ctb_bytes + 20000, 0xEE);
    o.buf = buf.data();
    tolv_enc_req req{};
    // The descriptor is taken by value, so the coder writes len into this copy and the caller's
    // descriptor stays as it was.
    req.outs = &o, req.nb_outs = 1;
    b.code_frame(f, &req);
    // len is the byte count the coder reports for this descriptor; everything past it is cut off.
    buf.resize(size_t(o.len));
    return buf;
}

// Format 0 is start-code framing and 1 is length-prefix framing, as LengthPrefix uses them; ps
// sets all three parameter-set emit flags together.
tolv_bs_out descriptor(int format, int prefix, int ps) {
    tolv_bs_out o{};
    o.format = int8_t(format), o.prefix_size = int8_t(prefix);
    o.emit_vps = o.emit_sps = o.emit_pps = uint8_t(ps);
    return o;
}

// Holds the start-code length (3 or 4) and the two NAL header bytes. Byte 0 is the type shifted
// left by one, so 0x40, 0x42 and 0x44 are VPS, SPS and PPS (types 32 to 34) and 0x26 is type 19;
// b1 of 1 is temporal id 0 plus one. The defaulted comparison compares all three fields.
struct nal_head {
    int start_code;
    int b0, b1;
    bool operator==(const nal_head&) const = default;
};

// Collects the heads in stream order; split_annexb supplies each unit's start-code length and raw
// bytes.
std::vector<nal_head> heads(const std::vector<uint8_t>& au) {
    std::vector<nal_head> r;
    for (const nal_unit& n : split_annexb(au)) r.push_back({n.start_code, n.bytes[0], n.bytes[1]});
    return r;
}

struct first_au_case {
    const char* name;
    int vps, sps, pps;
    std::vector<nal_head> expect;
};

// The first unit of the access unit takes a four-byte start code, whether it is a parameter set or
// a slice, and so does each parameter set, while a slice after parameter sets takes three, as the
// all_param_sets row shows.
TEST(NalFraming, FirstAccessUnit) {
    const first_au_case cases[] = {
        {"all_param_sets", 1, 1, 1, {{4, 0x40, 1}, {4, 0x42, 1}, {4, 0x44, 1}, {3, 0x26, 1}}},
        {"no_param_sets", 0, 0, 0, {{4, 0x26, 1}}},
        {"sps_pps_only", 0, 1, 1, {{4, 0x42, 1}, {4, 0x44, 1}, {3, 0x26, 1}}},
    };
    for (const first_au_case& fc : cases) {
        SCOPED_TRACE(fc.name);
        bench b(stream_cfg{});
        tolv_bs_out o = descriptor(0, 4, 0);
        // Each case switches the three parameter sets independently, on a descriptor that starts
        // with all of them off.
        o.emit_vps = uint8_t(fc.vps), o.emit_sps = uint8_t(fc.sps), o.emit_pps = uint8_t(fc.pps);
        std::vector<uint8_t> au = access_unit(b, b.make_frame({0, 0, IDR, {}}), o);
        EXPECT_EQ(heads(au), fc.expect);
        // A four-byte start code and a two-byte header must exist before the byte checks below
        // index into au.
        ASSERT_GE(au.size(), 6u);
        EXPECT_EQ(std::vector<uint8_t>(au.begin(), au.begin() + 4), (std::vector<uint8_t>{0, 0, 0, 1}));
        EXPECT_NE(au.back(), 0) << "a NAL unit never ends in a zero byte";
    }
}

// The first access unit carries all parameter sets. The second, a P picture coded with the same
// emit flags, yields only its TRAIL_R slice (header byte 0x02, type 1), so the flags do not repeat
// parameter sets in later access units.
TEST(NalFraming, LaterAccessUnitHasNoParamSets) {
    bench b(stream_cfg{});
    access_unit(b, b.make_frame({0, 0, IDR, {}}), descriptor(0, 4, 1));
    std::vector<uint8_t> au = access_unit(b, b.make_frame({1, 1, FRAME_REF, {0}, 1, 0}), descriptor(0, 4, 1));
    EXPECT_EQ(heads(au), (std::vector<nal_head>{{4, 0x02, 1}}));
}

struct type_case {
    const char* name;
    // Adjusts the bench configuration before the bench is built.
    std::function<void(stream_cfg&)> cfg;
    // Plans coded as whole access units before cur, in coding order; they set the POC anchor and
    // the last CRA or IDR picture that cur is judged against.
    std::vector<frame_plan> prior;
    frame_plan cur;
    int hm_is_ref;  // -1: no HM GOP entry
    int type;
};

TEST(NalFraming, NalUnitTypes) {
    auto none = [](stream_cfg&) {};
    // Each row's NAL type follows from the pictures coded before it. In rasl_n the CRA at order 2
    // is coded before the B picture at order 1, which therefore precedes it in output order and,
    // not being a reference, is RASL_N; in radl_n the same position before an IDR gives RADL_N. In
    // gop_entry_decides an HM GOP entry with is_ref 0 gives TRAIL_N although the frame carries
    // FRAME_REF, and gop_entry_reference shows the reverse.
    const type_case cases[] = {
        {"trail_r", none, {{0, 0, IDR, {}}}, {1, 1, FRAME_REF, {0}, 1, 0}, -1, NAL_TRAIL_R},
        {"trail_n", [](stream_cfg& c) { c.ref = 2, c.bframes = 1; }, {{0, 0, IDR, {}}, {2, 1, FRAME_REF, {0}, 1, 0}},
         {1, 2, 0, {0, 2}, 1, 1}, -1, NAL_TRAIL_N},
        {"cra", none, {{0, 0, IDR, {}}}, {4, 0, CRA, {0}}, -1, NAL_CRA},
        {"later_idr", none, {{0, 0, IDR, {}}}, {4, 0, IDR, {}}, -1, NAL_IDR_W_RADL},
        // B pictures before a CRA picture in output order, coded after it
        {"rasl_n", [](stream_cfg& c) { c.ref = 2, c.bframes = 1; }, {{0, 0, IDR, {}}, {2, 0, CRA, {0}}},
         {1, 2, 0, {0, 2}, 1, 1}, -1, NAL_RASL_N},
        {"rasl_r_from_gop", [](stream_cfg& c) { c.ref = 2, c.hm_gop_mode = 1; }, {{0, 0, IDR, {}}, {4, 0, CRA, {0}}},
         {2, 2, FRAME_REF, {0, 4}, 1, 1}, 1, NAL_RASL_R},
        // ... and before an IDR picture: leading pictures decodable from it
        {"radl_n", [](stream_cfg& c) { c.bframes = 1; }, {{0, 0, IDR, {}}, {4, 0, IDR, {}}},
         {3, 2, 0, {4}, 1, 1}, -1, NAL_RADL_N},
        // leading pictures by output order against the last CRA or IDR
        // picture coded, whatever they refer to
        {"rasl_intra", [](stream_cfg& c) { c.ref = 2; }, {{0, 0, IDR, {}}, {4, 0, CRA, {0}}},
         {2, 0, 0, {}}, 0, NAL_RASL_N},
        {"rasl_past_refs_only", [](stream_cfg& c) { c.ref = 2; }, {{0, 0, IDR, {}}, {4, 0, CRA, {0}}},
         {3, 1, 0, {0}, 1, 0}, 0, NAL_RASL_N},
        {"rasl_after_rasl", [](stream_cfg& c) { c.ref = 2, c.bframes = 3; },
         {{0, 0, IDR, {}}, {4, 0, CRA, {0}}, {2, 2, FRAME_REF, {0, 4}, 1, 1}},
         {1, 2, 0, {0, 2}, 1, 1}, -1, NAL_RASL_N},
        {"radl_intra", [](stream_cfg& c) { c.ref = 2; }, {{0, 0, IDR, {}}, {4, 0, IDR, {}}},
         {2, 0, FRAME_REF, {}}, 1, NAL_RADL_R},
        {"trailing_after_leading", [](stream_cfg& c) { c.ref = 2, c.bframes = 3; },
         {{0, 0, IDR, {}}, {4, 0, CRA, {0}}, {2, 2, FRAME_REF, {0, 4}, 1, 1}},
         {6, 1, FRAME_REF, {4}, 1, 0}, -1, NAL_TRAIL_R},
        {"gop_entry_decides", [](stream_cfg& c) { c.hm_gop_mode = 1; }, {{0, 0, IDR, {}}},
         {1, 1, FRAME_REF, {0}, 1, 0}, 0, NAL_TRAIL_N},
        {"gop_entry_reference", [](stream_cfg& c) { c.hm_gop_mode = 1; }, {{0, 0, IDR, {}}},
         {1, 2, 0, {0}, 1, 1}, 1, NAL_TRAIL_R},
        // every picture intra: each one anchors the POC derivation of the next
        {"all_intra", [](stream_cfg& c) { c.ref = 0; }, {{0, 0, FRAME_IDR | FRAME_KEY, {}}},
         {1, 0, 0, {}}, -1, NAL_TRAIL_R},
        {"plain_i_key", none, {{0, 0, IDR, {}}}, {1, 0, FRAME_KEY | FRAME_REF, {0}}, -1, NAL_TRAIL_R},
    };
    for (const type_case& tc : cases) {
        SCOPED_TRACE(tc.name);
        stream_cfg c;
        tc.cfg(c);
        bench b(c);
        // Prior pictures are coded without parameter sets. cur is then coded with them requested,
        // yet the check below expects the slice alone, because parameter sets go only with the
        // first access unit the bench codes.
        for (const frame_plan& p : tc.prior) access_unit(b, b.make_frame(p), descriptor(0, 4, 0));
        tolv_frame* f = b.make_frame(tc.cur);
        tolv_hm_gop_entry entry{};
        // The entry lives until the end of this iteration, which covers both the type query and
        // the coding of f, each of which reads it through hm_entry.
        if (tc.hm_is_ref >= 0) entry.is_ref = tc.hm_is_ref, f->hm_entry = &entry;
        // The type is asked for before coding; the coded slice header must then carry the same
        // type, shifted left by one, in byte 0.
        EXPECT_EQ(bs_frame_nal_type(b.md.get(), f), tc.type);
        std::vector<uint8_t> au = access_unit(b, f, descriptor(0, 4, 1));
        EXPECT_EQ(heads(au), (std::vector<nal_head>{{4, tc.type << 1, 1}}));
    }
}

// For each prefix size the same IDR picture is coded on fresh benches, once with start codes and
// once with length prefixes. The four units (VPS, SPS, PPS and slice) must have identical bytes in
// both. The prefixed output must be exactly prefix plus unit size per unit, with nothing between
// units.
TEST(NalFraming, LengthPrefix) {
    for (int prefix : {4, 3, 2, 1}) {
        SCOPED_TRACE(prefix);
        std::vector<uint8_t> annexb, prefixed;
        for (int framing = 0; framing < 2; framing++) {
            bench b(stream_cfg{});
            std::vector<uint8_t> au = access_unit(b, b.make_frame({0, 0, IDR, {}}), descriptor(framing, prefix, 1));
            (framing ? prefixed : annexb) = au;
        }
        std::vector<nal_unit> a = split_annexb(annexb), p = split_prefixed(prefixed, prefix);
        ASSERT_EQ(a.size(), 4u);
        ASSERT_EQ(p.size(), a.size());
        size_t total = 0;
        for (size_t i = 0; i < a.size(); i++) {
            EXPECT_EQ(p[i].bytes, a[i].bytes);
            total += size_t(prefix) + p[i].bytes.size();
        }
        EXPECT_EQ(total, prefixed.size()) << "the prefixed units cover the output exactly";
    }
}

// Prefix sizes outside 1..4 are refused; any size in range is taken,
// whatever the picture size, since only the coded NAL units show whether
// they fit. One longer than its prefix can express is marked too long
// instead of breaking the length chain.
TEST(NalFraming, LengthPrefixRefusals) {
    // Only the exact message text is compared, so the refusal string returned by bs_check_out and
    // this one must change together.
    const char* const range = "length prefix size outside 1..4";
    struct {
        int format, prefix;
        const char* error;
    } cases[] = {
        {1, 0, range},
        {1, 5, range},
        {1, -1, range},
        {0, 0, nullptr},  // start codes take no prefix size
        {1, 1, nullptr},
        {1, 2, nullptr},
    };
    for (const auto& c : cases) {
        tolv_bs_out o = descriptor(c.format, c.prefix, 1);
        // A null result means the descriptor is accepted; a refusal comes back as the message
        // string.
        const char* e = bs_check_out(&o);
        if (c.error) EXPECT_STREQ(e, c.error) << c.format << " " << c.prefix;
        else EXPECT_EQ(e, nullptr) << c.format << " " << c.prefix;
    }

    tolv_nal_writer nw;
    std::vector<uint8_t> buf(1024);
    // A writer with one-byte length prefixes, so the largest unit it can state is 255 bytes, the
    // two header bytes included.
    nal_init_writer(&nw, buf.data(), 1, 1);
    nal_begin(&nw, NAL_PPS, 1);
    nal_end(&nw, 253);  // 255 bytes with the header: fits
    EXPECT_EQ(nw.too_long, 0);
    // The prefix byte holds the whole unit length, header included: 253 + 2 = 255.
    EXPECT_EQ(buf[0], 255);
    nal_begin(&nw, NAL_PPS, 1);
    // 254 + 2 = 256, one past what one byte can state, so the unit is flagged too_long.
    nal_end(&nw, 254);
    EXPECT_EQ(nw.too_long, 1);
}

// One request carries three descriptors: length prefix with parameter sets, start codes with them,
// and start codes without them. Each receives the same access unit in its own framing, along with
// the frame's timestamp and duration. The third gets only the slice, whose bytes match the second
// descriptor's fourth unit; being first in its access unit, it takes a four-byte start code.
TEST(NalFraming, EveryDescriptorGetsTheAccessUnit) {
    bench b(stream_cfg{});
    std::vector<uint8_t> buf[3];
    tolv_bs_out outs[3] = {descriptor(1, 4, 1), descriptor(0, 4, 1), descriptor(0, 4, 0)};
    for (int i = 0; i < 3; i++) {
        buf[i].assign(65536, 0);
        outs[i].buf = buf[i].data();
    }
    tolv_enc_req req{};
    req.outs = outs, req.nb_outs = 3;
    tolv_frame* f = b.make_frame({0, 0, IDR, {}});
    // Nonzero values that every descriptor must echo.
    f->timestamp = 123456789, f->duration = 40000000;
    b.code_frame(f, &req);
    std::vector<uint8_t> au[3];
    for (int i = 0; i < 3; i++) {
        // Only the first len bytes of each buffer are the access unit.
        au[i].assign(buf[i].begin(), buf[i].begin() + outs[i].len);
        EXPECT_EQ(outs[i].timestamp, 123456789);
        EXPECT_EQ(outs[i].duration, 40000000);
        EXPECT_EQ(outs[i].kind, 0);
    }
    std::vector<nal_unit> p = split_prefixed(au[0]), a = split_annexb(au[1]), s = split_annexb(au[2]);
    ASSERT_EQ(p.size(), 4u);
    ASSERT_EQ(a.size(), 4u);
    ASSERT_EQ(s.size(), 1u);
    for (size_t i = 0; i < 4; i++) EXPECT_EQ(p[i].bytes, a[i].bytes);
    EXPECT_EQ(s[0].bytes, a[3].bytes);
    EXPECT_EQ(s[0].start_code, 4);
}

// Six pictures with a second IDR at order 3. The POC restarts at 0 there, so order 5 has POC 5 - 3
// = 2, and irap_order holds the order of the last IDR. Each access unit is coded without parameter
// sets and must be a single slice unit.
TEST(NalFraming, PocCountsFromTheLastIdr) {
    bench b(stream_cfg{});
    const frame_plan plan[] = {
        {0, 0, IDR, {}}, {1, 1, FRAME_REF, {0}, 1, 0}, {2, 1, FRAME_REF, {1}, 1, 0},
        {3, 0, IDR, {}}, {4, 1, FRAME_REF, {3}, 1, 0}, {5, 1, FRAME_REF, {4}, 1, 0},
    };
    const int pocs[] = {0, 1, 2, 0, 1, 2};
    const int64_t iraps[] = {0, 0, 0, 3, 3, 3};
    fields vps, sps, pps;
    // The parameter sets are parsed once from the bench, because the slice-header parser needs the
    // SPS and PPS fields to know which elements are present.
    param_set_fields(b, &vps, &sps, &pps);
    for (int i = 0; i < 6; i++) {
        SCOPED_TRACE(i);
        tolv_frame* f = b.make_frame(plan[i]);
        std::vector<uint8_t> au = access_unit(b, f, descriptor(0, 4, 0));
        EXPECT_EQ(f->poc, pocs[i]);
        EXPECT_EQ(f->irap_order, iraps[i]);
        std::vector<nal_unit> n = split_annexb(au);
        ASSERT_EQ(n.size(), 1u);
        fields s = parse_slice_header(payload_reader(n[0]), n[0].type, sps, pps);
        if (plan[i].flags & FRAME_IDR) {
            // IDR slice headers carry no POC LSB at all.
            EXPECT_EQ(s.count("slice_pic_order_cnt_lsb"), 0u);
        } else {
            // Each non-IDR picture here refers to the picture just before it, one POC back, so its
            // first delta minus one is 0.
            EXPECT_EQ(s["slice_pic_order_cnt_lsb"], pocs[i]);
            EXPECT_EQ(s["delta_poc_s0_minus1[0]"], 0);
        }
    }
}

// ---- Substreams against a bit-serial arithmetic coder ----

// The encoding process of H.265 9.3.4.x, bit by bit, for bypass and
// terminating bins (the framing does not depend on which bins are coded).
struct serial_coder {
    // Initial state of the standard's arithmetic encoder: low 0, range 510. first drops the very
    // first output bit, as the standard's PutBit does through its first-bit flag; outstanding
    // counts deferred bits whose value depends on a later carry.
    uint32_t low = 0, range = 510;
    int outstanding = 0;
    bool first = true;
    std::vector<int> bits;
    // Emits b, then every outstanding bit inverted, which resolves the carry that deferred them:
    // with two outstanding, put_bit(1) appends 1, 0, 0.
    void put_bit(int b) {
        if (first) first = false;
        else bits.push_back(b);
        for (; outstanding > 0; outstanding--) bits.push_back(1 - b);
    }
    // Doubles range until it is at least 256. A low below 256 emits 0; from 512 up it emits 1
    // after taking 512 off; between the two it defers one bit after taking 256 off.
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
    // Bypass bins leave range unchanged. low is doubled first, with range added for a 1, so the
    // thresholds are the renormalisation ones doubled, 1024 and 512. Exactly one bit is emitted or
    // deferred per bin.
    void bypass(int b) {
        low <<= 1;
        if (b) low += range;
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
    // Every terminating bin shrinks range by 2. A 0 only renormalises. A 1 moves low past the
    // remaining range and sets range to 2, so renormalisation takes seven steps, then flushes: one
    // bit through put_bit and two written directly, the last forced to 1 so that it serves as the
    // stop bit ending the substream.
    void terminate(int b) {
        range -= 2;
        if (!b) {
            renorm();
            return;
        }
        low += range;
        range = 2;  // flush
        renorm();
        put_bit((low >> 9) & 1);
        int v = ((low >> 7) & 3) | 1;
        bits.push_back(v >> 1);
        bits.push_back(v & 1);
    }
    // the substream bytes, zero bits up to the byte boundary
    std::vector<uint8_t> bytes() const {
        // Bits are packed most significant first; a 10-bit substream gives two bytes whose last
        // six bits are zero.
        std::vector<uint8_t> r((bits.size() + 7) / 8, 0);
        for (size_t i = 0; i < bits.size(); i++) r[i / 8] |= uint8_t(bits[i] << (7 - i % 8));
        return r;
    }
};

// H.265 7.4.2: a 0x03 before every 0x00..0x03 that follows two zero bytes.
std::vector<uint8_t> protect(const std::vector<uint8_t>& in, int* inserted) {
    std::vector<uint8_t> r;
    int zeros = 0;
    for (uint8_t b : in) {
        if (zeros == 2 && b <= 3) {
            r.push_back(3);
            zeros = 0;
            (*inserted)++;
        }
        r.push_back(b);
        zeros = b == 0 ? zeros + 1 : 0;
    }
    return r;
}

// Bins per CTB address, coded by the stand-in CTU writer below.
std::vector<std::vector<uint8_t>> g_ctb_bins;

// Codes the CTB's bins as bypass bins through the encoder's own coder, using both of its entry
// points. At position i, a run of up to 1 + i % 23 bins goes as one multi-bin call when i is even
// and the run is longer than one; otherwise a single bin goes. For i = 4, bins 4 to 8 are packed
// most significant first into v, and at i = 9 the next call takes one bin. Runs stay at most 23
// bins, so they fit v.
void bins_ctu_writer(tolv_enc_thread* t) {
    const std::vector<uint8_t>& bins = g_ctb_bins[size_t(t->ctb_addr)];
    tolv_cabac_bs* c = &t->cbs;
    size_t i = 0;
    // alternate single bins and runs through the multi-bin slot
    while (i < bins.size()) {
        size_t n = std::min<size_t>(bins.size() - i, 1 + (i % 23));
        if (n == 1 || i % 2) {
            c->coder.encode_bypass(c, bins[i]);
            i++;
            continue;
        }
        uint32_t v = 0;
        for (size_t k = 0; k < n; k++) v = v << 1 | bins[i + k];
        c->coder.encode_bypass_bits(c, v, int(n));
        i += n;
    }
}

// Zero-heavy and one-heavy stretches make protected bytes, carries and
// held-back all-ones words likely; a few CTBs code nothing or almost nothing.
std::vector<uint8_t> random_bins(std::mt19937& rng, int ctb) {
    std::vector<uint8_t> v;
    if (ctb % 7 == 3) return v;
    int target = ctb % 5 == 1 ? int(rng() % 20) : 100 + int(rng() % 900);
    while (int(v.size()) < target) {
        int kind = int(rng() % 4), len = 4 + int(rng() % 60);
        for (int i = 0; i < len; i++)
            v.push_back(uint8_t(kind == 0 ? 0 : kind == 1 ? 1 : kind == 2 ? (i % 24 == 23) : rng() & 1));
    }
    return v;
}

struct substream_case {
    const char* name;
    int width, height, log2_ctb;
    bool wpp;
};

// For each picture geometry and four random passes, the serial coder builds the expected
// substreams, which are compared with what the segment buffer and the slice NAL unit hold. The
// seed is fixed and printed so that a failing pass can be reproduced. CTB indices are offset by
// the pass number, so empty and short CTBs fall on different addresses in each pass.
TEST(Substreams, MatchSerialCoder) {
    const substream_case cases[] = {
        {"one_substream", 48, 48, 4, false},
        {"wpp_three_rows", 48, 48, 4, true},
        {"wpp_one_column", 16, 48, 4, true},
        {"wpp_one_row", 80, 16, 4, true},
        {"wpp_many", 200, 120, 5, true},
    };
    unsigned seed = 20240611;
    printf("substream seed %u\n", seed);
    int inserted_total = 0;
    for (const substream_case& sc : cases) {
        SCOPED_TRACE(sc.name);
        stream_cfg c;
        // The transform size limit follows the CTB size but stays at most 5.
        c.width = sc.width, c.height = sc.height, c.log2_ctb = sc.log2_ctb, c.tb_max = sc.log2_ctb > 5 ? 5 : sc.log2_ctb;
        if (sc.wpp) c.flags |= ENC_WPP;
        bench b(c);
        // 48x48 with 16-sample CTBs gives 9 CTBs in 3 columns; 200x120 with 32-sample CTBs gives 7
        // columns and 4 rows, the last column and row partial.
        int nb = b.md->nb_ctbs, cols = b.md->ctb_cols;
        for (int pass = 0; pass < 4; pass++) {
            SCOPED_TRACE(pass);
            // Each pass seeds its own generator, so a pass can be rerun alone from the printed
            // seed.
            std::mt19937 rng(seed + unsigned(pass) * 77);
            g_ctb_bins.clear();
            for (int i = 0; i < nb; i++) g_ctb_bins.push_back(random_bins(rng, i + pass));

            // reference: one serial coder per substream, the standard's syntax order
            std::vector<std::vector<uint8_t>> expect;
            // One serial coder per substream, in syntax order: each CTB's bins, then its
            // end_of_slice_segment_flag, and with WPP an end_of_subset_one_bit at every row end
            // that is not the slice end. A substream closes at the slice end, or with WPP at every
            // row end; its bytes are then protected and a fresh coder starts. Three rows give 3
            // substreams under WPP and 1 without.
            serial_coder e;
            for (int i = 0; i < nb; i++) {
                for (uint8_t bin : g_ctb_bins[size_t(i)]) e.bypass(bin);
                bool end_slice = i == nb - 1, end_row = (i % cols) == cols - 1;
                e.terminate(end_slice);                  // end_of_slice_segment_flag
                if (!end_slice && sc.wpp && end_row) e.terminate(1);  // end_of_subset_one_bit
                if (end_slice || (sc.wpp && end_row)) {
                    expect.push_back(protect(e.bytes(), &inserted_total));
                    e = serial_coder{};
                }
            }

            // The first pass is an IDR picture; later passes are reference pictures without
            // references, their order following the pass.
            tolv_frame* f = b.make_frame({pass, 0, pass ? FRAME_REF : IDR, {}});
            b.code_ctbs(f, bins_ctu_writer);
            tolv_segment_buffer seg;
            bs_segment_buffer_at(b.md.get(), b.area, 0, nb, &seg);
            // Expects one slice whose record has zero in its first two words and the substream
            // count in its third, followed by the substream sizes.
            ASSERT_EQ(*seg.nb_slices, 1u);
            EXPECT_EQ(seg.records[0], 0u);
            EXPECT_EQ(seg.records[1], 0u);
            ASSERT_EQ(seg.records[2], expect.size());
            const uint8_t* d = seg.data;
            std::vector<uint8_t> all;
            // The substreams lie back to back in seg.data; all collects them for comparison with
            // the slice NAL unit.
            for (size_t k = 0; k < expect.size(); k++) {
                SCOPED_TRACE(k);
                EXPECT_EQ(slice_rec_sizes(seg.records)[k], expect[k].size());
                std::vector<uint8_t> got(d, d + expect[k].size());
                EXPECT_EQ(got, expect[k]);
                d += expect[k].size();
                all.insert(all.end(), expect[k].begin(), expect[k].end());
            }
            EXPECT_EQ(b.t->slice_rec, seg.records + 3 + expect.size()) << "the cursor moves past the record";

            // the slice NAL unit: header, entry points, then the substreams back to back
            tolv_bs_out o = descriptor(0, 4, 0);
            std::vector<uint8_t> buf(1 << 20);
            o.buf = buf.data();
            tolv_enc_req req{};
            req.outs = &o, req.nb_outs = 1;
            // bs_write_frame_nals takes its outputs from cur_req rather than from an argument, so
            // the request is attached to the context first.
            b.md->cur_req = &req;
            bs_write_frame_nals(b.md.get(), f, b.area);
            // Records this picture as the last coded one, which the next pass's picture follows.
            b.last_coded[0] = f;
            buf.resize(size_t(o.len));
            std::vector<nal_unit> n = split_annexb(buf);
            ASSERT_EQ(n.size(), 1u);
            ASSERT_GE(n[0].bytes.size(), all.size());
            // The protected substreams end the NAL unit, so they must match its last bytes
            // exactly.
            EXPECT_TRUE(std::equal(all.begin(), all.end(), n[0].bytes.end() - long(all.size())));
            fields vps, sps, pps;
            param_set_fields(b, &vps, &sps, &pps);
            fields s = parse_slice_header(payload_reader(n[0]), n[0].type, sps, pps);
            EXPECT_EQ(s["ok"], 1);
            if (sc.wpp) {
                // There is one entry point fewer than there are substreams. Each minus-one offset
                // is the protected size less one, so emulation-prevention bytes count in the
                // offsets.
                ASSERT_EQ(s["num_entry_point_offsets"], long(expect.size()) - 1);
                for (size_t k = 0; k + 1 < expect.size(); k++)
                    EXPECT_EQ(s[idx("entry_point_offset_minus1", int(k))], long(expect[k].size()) - 1);
            }
        }
    }
    EXPECT_GT(inserted_total, 10) << "the bins should have produced protected bytes";
}

// ---- Whole streams through two decoders ----

struct decode_case {
    const char* name;
    std::function<void(stream_cfg&)> cfg;
    std::vector<frame_plan> plan;
    bool both_builds;  // the stream layer is the same code in both builds
};

// The first picture is an IDR without FRAME_REF; each later one is a non-reference intra picture
// numbered in order, so nothing is ever held for reference.
std::vector<frame_plan> all_intra(int n) {
    std::vector<frame_plan> p = {{0, 0, FRAME_IDR | FRAME_KEY, {}}};
    for (int i = 1; i < n; i++) p.push_back({i, 0, 0, {}});
    return p;
}

// Every decoded sample of the stand-in CTUs is 1 << (bit depth - 1).
void check_decoded(const std::string& path, const stream_cfg& c, int nb_frames, const char* who) {
    SCOPED_TRACE(who);
    std::vector<uint8_t> d = read_file(path);
    size_t per_frame = size_t(c.width) * c.height + 2 * size_t(c.width / 2) * (c.height / 2);
    size_t bytes = c.bit_depth > 8 ? 2 : 1;
    ASSERT_EQ(d.size(), per_frame * bytes * size_t(nb_frames)) << "decoded frames: " << d.size() / (per_frame * bytes);
    int mid = 1 << (c.bit_depth - 1);
    for (size_t i = 0; i < d.size(); i += bytes) {
        int v = bytes == 2 ? d[i] | d[i + 1] << 8 : d[i];
        if (v != mid) {
            ADD_FAILURE() << "sample " << i / bytes << " is " << v;
            break;
        }
    }
}

// POCs in output order: the pictures in input order, each counted from the
// last IDR picture coded before it.
std::vector<int> expected_output_pocs(const std::vector<frame_plan>& plan) {
    std::vector<std::pair<int, int>> by_order;  // order, POC
    int irap = 0;
    for (const frame_plan& p : plan) {
        if (p.flags & FRAME_IDR) irap = p.order;
        by_order.push_back({p.order, p.order - irap});
    }
    std::sort(by_order.begin(), by_order.end());
    std::vector<int> r;
    for (const auto& e : by_order) r.push_back(e.second);
    return r;
}

// The POCs that FFmpeg's decoder reports in output order. Stream probing
// runs a decoder instance of its own; the one that decoded most is kept.
std::vector<int> output_pocs(const std::string& log) {
    std::map<std::string, std::vector<int>> by_decoder;
    const std::string key = "Output frame with POC ";
    for (size_t pos = log.find(key); pos != std::string::npos; pos = log.find(key, pos + 1)) {
        size_t bol = log.rfind('\n', pos);
        bol = bol == std::string::npos ? 0 : bol + 1;
        by_decoder[log.substr(bol, pos - bol)].push_back(std::atoi(log.c_str() + pos + key.size()));
    }
    std::vector<int> r;
    for (const auto& d : by_decoder)
        if (d.second.size() > r.size()) r = d.second;
    return r;
}

// The lower-case fragments catch both capitalised and lower-case spellings of error and warning;
// all-capital WARNING needs its own search.
bool quiet(const std::string& out) {
    return out.find("WARNING") == std::string::npos && out.find("rror") == std::string::npos &&
           out.find("arning") == std::string::npos;
}

// Two decoders read each stream. ffmpeg also logs its POCs and, for WPP streams, decodes with
// slice threads; libde265 also reads the length-prefixed file.
TEST(Stream, DecodersReadEveryPicture) {
    if (!have_tool("ffmpeg") || !have_tool("libde265-dec265")) GTEST_SKIP() << "ffmpeg or libde265-dec265 is not installed";
    // ip is coded and output in the same order. ipb is coded as 0, 2, 1, 4, 3, so its B pictures
    // at orders 1 and 3 are output before pictures coded ahead of them.
    const std::vector<frame_plan> ip = {{0, 0, IDR, {}}, {1, 1, FRAME_REF, {0}, 1, 0}, {2, 1, FRAME_REF, {1}, 1, 0}};
    const std::vector<frame_plan> ipb = {
        {0, 0, IDR, {}}, {2, 1, FRAME_REF, {0}, 1, 0}, {1, 2, 0, {0, 2}, 1, 1},
        {4, 1, FRAME_REF, {0, 2}, 2, 0, 1}, {3, 2, 0, {2, 4}, 1, 1, 0x10},
    };
    const decode_case cases[] = {
        {"hd_p_frames", [](stream_cfg& c) { c.width = 1920, c.height = 1080, c.log2_min_cb = 4; }, ip, false},
        {"b_frames_partial_ctbs", [](stream_cfg& c) { c.width = 176, c.height = 144, c.log2_ctb = 5, c.tb_max = 5, c.ref = 2, c.bframes = 1; },
         ipb, false},
        {"cra_with_rasl", [](stream_cfg& c) { c.ref = 2, c.bframes = 1; },
         {{0, 0, IDR, {}}, {2, 1, FRAME_REF, {0}, 1, 0}, {1, 2, 0, {0, 2}, 1, 1}, {4, 0, CRA, {0, 2}},
          {3, 2, 0, {2, 4}, 1, 1}, {6, 1, FRAME_REF, {4}, 1, 0}, {5, 2, 0, {4, 6}, 1, 1}},
         false},
        {"idr_with_radl", [](stream_cfg& c) { c.bframes = 1; },
         {{0, 0, IDR, {}}, {1, 1, FRAME_REF, {0}, 1, 0}, {3, 0, IDR, {}}, {2, 2, 0, {3}, 1, 1},
          {4, 1, FRAME_REF, {3}, 1, 0}},
         false},
        // 300 intra pictures without references: POCs beyond the 8-bit LSB range
        {"all_intra_long", [](stream_cfg& c) { c.ref = 0, c.width = 16, c.height = 16; }, all_intra(300), false},
        {"many_refs", [](stream_cfg& c) { c.ref = 4; },
         {{0, 0, IDR, {}}, {1, 1, FRAME_REF, {0}, 1, 0}, {2, 1, FRAME_REF, {0, 1}, 2, 0}, {3, 1, FRAME_REF, {0, 1, 2}, 3, 0, 2},
          {4, 1, FRAME_REF, {0, 1, 2, 3}, 4, 0, 3}, {5, 1, FRAME_REF, {1, 2, 3, 4}, 4, 0}},
         false},
        {"wpp_partial_ctbs", [](stream_cfg& c) { c.width = 200, c.height = 120, c.log2_ctb = 5, c.tb_max = 5, c.flags |= ENC_WPP, c.ref = 2, c.bframes = 1; },
         ipb, true},
        {"wpp_one_column", [](stream_cfg& c) { c.width = 24, c.height = 100, c.log2_ctb = 5, c.tb_max = 5, c.flags |= ENC_WPP; }, ip, false},
        {"main10", [](stream_cfg& c) { c.bit_depth = 10, c.width = 64, c.height = 48, c.ref = 2, c.bframes = 1; }, ipb, true},
        {"sao_deblock_off_uncoded_tools", [](stream_cfg& c) {
             c.flags = (c.flags | ENC_SAO | ENC_SCALING | ENC_TQ_BYPASS | ENC_TRANSFORM_SKIP | ENC_SIGN_HIDING) & ~ENC_DEBLOCK;
             c.ref = 2, c.bframes = 1;
         }, ipb, false},
        {"hm_gop_ids_and_window", [](stream_cfg& c) { c.hm_gop_mode = 1, c.ref = 2, c.nb_reorder = 1, c.default_refs[0] = c.default_refs[1] = 2; },
         {{0, 0, IDR, {}}, {2, 1, FRAME_REF, {0}, 1, 0}, {1, 2, FRAME_REF, {0, 2}, 2, 2, 0x11}, {4, 1, FRAME_REF, {1, 2}, 2, 0}},
         false},
        {"tmvp_off_one_merge", [](stream_cfg& c) { c.flags &= ~ENC_TMV; c.nb_merge = 1, c.ref = 2, c.bframes = 1, c.tb_depth_intra = 1; },
         ipb, false},
        {"deblock_offsets", [](stream_cfg& c) { c.beta_offset = 4, c.tc_offset = -6; }, ip, false},
    };
    // Write every stream, run all decoder invocations at once (each is
    // mostly start-up time), then check what each produced.
    struct job {
        const decode_case* dc;
        stream_cfg c;
        std::string who, out, log;  // decoded file (empty: none), combined output
    };
    std::vector<job> jobs;
    std::string dir = temp_dir(), script = dir + "/jobs.txt";
    FILE* list = fopen(script.c_str(), "w");
    ASSERT_NE(list, nullptr);
    for (const decode_case& dc : cases) {
        // The second build runs only the cases marked both_builds.
        if (build_index == 1 && !dc.both_builds) continue;
        stream_cfg c;
        dc.cfg(c);
        std::vector<uint8_t> annexb, prefixed;
        write_stream(c, dc.plan, &annexb, &prefixed);
        std::string base = dir + "/" + dc.name, s0 = base + ".hevc", s1 = base + "_len.hevc";
        write_file(s0, annexb);
        write_file(s1, prefixed);
        const char* fmt = c.bit_depth > 8 ? "yuv420p10le" : "yuv420p";
        // WPP streams get four libde265 threads and an extra ffmpeg run with slice threads.
        bool wpp = c.flags & ENC_WPP;
        std::vector<std::pair<std::string, std::string>> runs = {
            // passthrough keeps pictures whose timestamps repeat
            {"ffmpeg", "ffmpeg -hide_banner -nostdin -v warning -y -i " + s0 +
                           " -fps_mode passthrough -f rawvideo -pix_fmt " + fmt + " OUT"},
            {"libde265", std::string("libde265-dec265 -q ") + (wpp ? "-t 4 " : "") + "-o OUT " + s0},
            {"libde265_length_prefix", "libde265-dec265 -q -n -o OUT " + s1},
            // the decoder's POC derivation and output order
            {"ffmpeg_pocs", "ffmpeg -hide_banner -nostdin -v debug -threads 1 -i " + s0 + " -f null -"},
        };
        // slice threads decode the wavefront substreams from their entry points
        if (wpp)
            runs.push_back({"ffmpeg_threads", "ffmpeg -hide_banner -nostdin -v warning -threads 4 -thread_type slice -y -i " +
                                                  s0 + " -fps_mode passthrough -f rawvideo -pix_fmt " + fmt + " OUT"});
        for (auto& r : runs) {
            // who names the run and log collects its combined output; out stays empty for runs
            // that write no decoded file.
            job j{&dc, c, r.first, "", base + "_" + r.first + ".log"};
            std::string cmd = r.second;
            // OUT marks where the decoded file goes; the POC run writes to the null muxer and has
            // none.
            size_t at = cmd.find("OUT");
            if (at != std::string::npos) {
                j.out = base + "_" + r.first + ".yuv";
                cmd.replace(at, 3, j.out);
            }
            // Each job line runs its command with all output going to its log, then appends the
            // exit status to the same log, so the status is the log's last line.
            fprintf(list, "%s > %s 2>&1; echo $? >> %s\n", cmd.c_str(), j.log.c_str(), j.log.c_str());
            jobs.push_back(j);
        }
    }
    fclose(list);
    std::string ignored;
    // Newlines become NUL bytes, so xargs -0 hands each whole job line to sh -c as one argument,
    // running up to eight at once. The overall status is ignored because each job's own status is
    // read from its log.
    run("tr '\\n' '\\0' < " + script + " | xargs -0 -P 8 -n 1 sh -c", &ignored);
    for (const job& j : jobs) {
        SCOPED_TRACE(std::string(j.dc->name) + " " + j.who);
        std::vector<uint8_t> raw = read_file(j.log);
        std::string log(raw.begin(), raw.end());
        // the last line is the exit status
        size_t cut = log.find_last_of('\n', log.size() >= 2 ? log.size() - 2 : 0);
        std::string status = cut == std::string::npos ? log : log.substr(cut + 1);
        std::string text = cut == std::string::npos ? "" : log.substr(0, cut);
        EXPECT_EQ(std::atoi(status.c_str()), 0) << text.substr(0, 1000);
        if (j.who == "ffmpeg_pocs") {
            // The POC run writes no decoded file; its debug log is judged only by the output POC
            // order.
            EXPECT_EQ(output_pocs(text), expected_output_pocs(j.dc->plan));
        } else {
            EXPECT_TRUE(quiet(text)) << text.substr(0, 1000);
            // Every planned picture must be decoded, so the file holds exactly one frame per plan
            // entry.
            check_decoded(j.out, j.c, int(j.dc->plan.size()), j.who.c_str());
            std::remove(j.out.c_str());
        }
        std::remove(j.log.c_str());
    }
    // Stream files of cases skipped in this build were never written, so removing them just fails.
    for (const decode_case& dc : cases) {
        std::string base = dir + "/" + dc.name;
        std::remove((base + ".hevc").c_str());
        std::remove((base + "_len.hevc").c_str());
    }
    std::remove(script.c_str());
    // rmdir succeeds only when every file above has been removed.
    rmdir(dir.c_str());
}

}  // namespace
}  // namespace TOLV_NS

// Kernel-table contents, plane padding and half-sample planes on the encoder's
// picture layout, block copies, averaging, luma interpolation and distortion,
// each against a plain transcription of its definition.
#include "test_rng.h"
#include "bitdepth.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "kernel.h"
#include "kernel_cpu.h"
#include "pixel.h"
#include "rec.h"
#include "tolv.h"

namespace TOLV_NS {
namespace {

// ---------------------------------------------------------------------------
// Helpers

using rng = tolv_test::rng;

// Bit depths exercised by this build.
#if TOLV_HBD
const int test_bit_depths[] = {8, 10, 12, 14};
#else
const int test_bit_depths[] = {8};
#endif

// Widths that have an entry in kernel_width_class_table, classes 0 to 9 in WidthClasses.
// luma_widths drops 2 and 6. Their classes 0 and 6 hold only a sad kernel in portable_contents, so
// averaging and interpolation run only on widths that have a slot.
const int all_widths[] = {2, 4, 6, 8, 12, 16, 24, 32, 48, 64};
const int luma_widths[] = {4, 8, 12, 16, 24, 32, 48, 64};
// pu_heights likewise drops 2 and 6, while all_heights keeps them for the distortion checks.
const int all_heights[] = {2, 4, 6, 8, 12, 16, 24, 32, 48, 64};
const int pu_heights[] = {4, 8, 12, 16, 24, 32, 48, 64};

// A sample block inside a larger buffer with guard samples around it.
struct block {
    // stride is in samples and covers the block, a guard band of pad samples on both sides and
    // extra_stride unused samples. A kernel that assumed stride equal to width would therefore
    // land on the wrong row.
    int width, height, stride, pad;
    std::vector<pixel> buf;
    // Example: block(4, 4, 3, 2) has stride 4 + 4 + 3 = 11 and 11 * 8 = 88 zeroed samples, with
    // the block itself starting at row 2, column 2.
    block(int w, int h, int extra_stride, int pad_) : width(w), height(h), pad(pad_) {
        stride = w + 2 * pad + extra_stride;
        buf.assign(size_t(stride) * size_t(h + 2 * pad), 0);
    }
    // Coordinates are relative to the block's top-left sample, so x and y from -pad reach the
    // guard band.
    pixel* at(int x, int y) { return buf.data() + (y + pad) * stride + pad + x; }
    // Every sample of buf is overwritten, guards and stride slack included. A test that copies the
    // block beforehand can then see any write outside the block as a changed value.
    void fill(rng& r, int maxv) {
        for (pixel& p : buf) p = pixel(r.below(maxv + 1));
    }
};

std::string size_name(int w, int h) { return std::to_string(w) + "x" + std::to_string(h); }

// ---------------------------------------------------------------------------
// Kernel tables

template <typename F>
uintptr_t fn(F f) {
    // Turns any kernel pointer into an integer, so slots of differently typed arrays can be
    // compared by one routine and against zero for an empty slot.
    return reinterpret_cast<uintptr_t>(f);
}

// Describes one array of tolv_kernel_tables for expect_table: its name as used in slot_expect, its
// number of slots, and an accessor that returns slot i as an integer.
struct table_array {
    const char* name;
    int count;
    uintptr_t (*get)(const tolv_kernel_tables& t, int i);
};

// Every array whose slots are checked. interp_luma holds three kernels per width class, indexed 0
// for horizontal, 1 for vertical and 2 for both; quant and dequant are walked over four slots.
const table_array table_arrays[] = {
    {"sad", NB_WIDTH_CLASSES, [](const tolv_kernel_tables& t, int i) { return fn(t.sad[i]); }},
    {"sad3", NB_WIDTH_CLASSES, [](const tolv_kernel_tables& t, int i) { return fn(t.sad3[i]); }},
    {"sad4", NB_WIDTH_CLASSES, [](const tolv_kernel_tables& t, int i) { return fn(t.sad4[i]); }},
    {"avg", NB_WIDTH_CLASSES, [](const tolv_kernel_tables& t, int i) { return fn(t.avg[i]); }},
    {"interp_luma_h", NB_WIDTH_CLASSES,
     [](const tolv_kernel_tables& t, int i) { return fn(t.interp_luma[i][0]); }},
    {"interp_luma_v", NB_WIDTH_CLASSES,
     [](const tolv_kernel_tables& t, int i) { return fn(t.interp_luma[i][1]); }},
    {"interp_luma_hv", NB_WIDTH_CLASSES,
     [](const tolv_kernel_tables& t, int i) { return fn(t.interp_luma[i][2]); }},
    {"fwd_transform", NB_TX_SLOTS,
     [](const tolv_kernel_tables& t, int i) { return fn(t.fwd_transform[i]); }},
    {"inv_transform", NB_TX_SLOTS,
     [](const tolv_kernel_tables& t, int i) { return fn(t.inv_transform[i]); }},
    {"quant", 4, [](const tolv_kernel_tables& t, int i) { return fn(t.quant[i]); }},
    {"dequant", 4, [](const tolv_kernel_tables& t, int i) { return fn(t.dequant[i]); }},
};

// Which slot holds which kernel after initialisation; every slot not listed
// must be null. Slots are given as digits of their index.
struct slot_expect {
    // Matched against table_arrays names by string comparison, so an entry whose name matches no
    // array sets no slot.
    const char* array;
    // One character per slot, '0' to '9', so only indices below ten can be named; their order does
    // not matter.
    const char* slots;
    uintptr_t kernel;
};

// Portable table: classes 0 and 6 (widths 2 and 6) get only pixel_sad, and every other class gets
// each SAD, averaging and interpolation kernel. Transform slots 0 to 4 hold DCT 4 to 32 and DST 4,
// and any further transform slot must be null.
std::vector<slot_expect> portable_contents() {
    return {
        {"sad", "0123456789", fn(pixel_sad)},
        {"sad3", "12345789", fn(pixel_sad3)},
        {"sad4", "12345789", fn(pixel_sad4)},
        {"avg", "12345789", fn(pixel_avg)},
        {"interp_luma_h", "12345789", fn(pixel_interp_luma_h)},
        {"interp_luma_v", "12345789", fn(pixel_interp_luma_v)},
        {"interp_luma_hv", "12345789", fn(pixel_interp_luma_hv)},
        {"fwd_transform", "0", fn(rec_fwd_dct4)},
        {"fwd_transform", "1", fn(rec_fwd_dct8)},
        {"fwd_transform", "2", fn(rec_fwd_dct16)},
        {"fwd_transform", "3", fn(rec_fwd_dct32)},
        {"fwd_transform", "4", fn(rec_fwd_dst4)},
        {"inv_transform", "0", fn(rec_inv_dct4)},
        {"inv_transform", "1", fn(rec_inv_dct8)},
        {"inv_transform", "2", fn(rec_inv_dct16)},
        {"inv_transform", "3", fn(rec_inv_dct32)},
        {"inv_transform", "4", fn(rec_inv_dst4)},
        {"quant", "0123", fn(rec_quant)},
        {"dequant", "0123", fn(rec_dequant)},
    };
}

// For each slot of each array, the expected pointer starts at zero and takes the kernel of every
// slot_expect naming that array and slot, the last match winning. On a failure the trace names the
// slot, e.g. sad3[6].
void expect_table(const tolv_kernel_tables& t, const std::vector<slot_expect>& want) {
    for (const table_array& a : table_arrays) {
        for (int i = 0; i < a.count; i++) {
            uintptr_t expected = 0;
            for (const slot_expect& e : want)
                if (std::string(e.array) == a.name && strchr(e.slots, '0' + i)) expected = e.kernel;
            SCOPED_TRACE(std::string(a.name) + "[" + std::to_string(i) + "]");
            EXPECT_EQ(a.get(t, i), expected);
        }
    }
}

TEST(KernelTables, PortableContentsWithAndWithoutAsm) {
    // The portable choice runs first, so the second pass starts from a portable table and observes
    // the refill that a different choice performs.
    for (int no_asm : {1, 0}) {
        SCOPED_TRACE(no_asm ? "no_asm" : "asm allowed");
        tolv_init_kernels(no_asm);
        // Allowed on an AVX2 processor, the 8-bit table holds the AVX2 kernels
        // instead (tests/asm_test.cpp checks those slots).
        if (!no_asm && !TOLV_HBD && kernel_cpu_level(kernel_read_cpu()) == CPU_LEVEL_AVX2) continue;
        expect_table(kt, portable_contents());
        // own{} value-initialises every slot to null. The memcmp over the whole struct therefore
        // also requires kt to hold exactly what kernel_fill_portable writes, including slots that
        // no table_arrays entry lists.
        tolv_kernel_tables own{};
        kernel_fill_portable(&own);
        EXPECT_EQ(memcmp(&own, &kt, sizeof own), 0);
    }
}

// Encoders of other threads read the tables without a lock: a repeated call
// with the same choice writes nothing (a slot changed here stays changed),
// a different choice fills them again.
TEST(KernelTables, RepeatedInitWithTheSameChoiceWritesNothing) {
    // Starts from a portable table so that its sad[WC_8] can be recorded as the reference pointer.
    tolv_init_kernels(1);
    const tolv_sad_fn portable = kt.sad[WC_8];
    // A captureless lambda converts to tolv_sad_fn; it is never called here and only serves as a
    // recognisable pointer.
    const tolv_sad_fn marker = [](const pixel*, int, const pixel*, int, tolv_packed_size) { return -1; };
    kt.sad[WC_8] = marker;
    // Same choice again: the marker must survive, which shows the call left the table alone.
    tolv_init_kernels(1);
    EXPECT_EQ(kt.sad[WC_8], marker);
    // A different choice must rewrite the slot, whatever kernel it then picks.
    tolv_init_kernels(0);
    EXPECT_NE(kt.sad[WC_8], marker);
    // Switching back rewrites again, so the original portable kernel returns.
    tolv_init_kernels(1);
    EXPECT_EQ(kt.sad[WC_8], portable);
}

TEST(KernelTables, WidthClasses) {
    struct wc {
        int width, cls;
    };
    // Powers of two take classes 0 to 5, and the in-between widths 6, 12, 24 and 48 take 6 to 9.
    const wc classes[] = {{2, 0}, {4, 1}, {8, 2}, {16, 3}, {32, 4}, {64, 5},
                          {6, 6}, {12, 7}, {24, 8}, {48, 9}};
    // Every width from 0 to 64 is checked, so each width absent from classes, including 0 and all
    // odd widths, must map to 255.
    for (int w = 0; w <= 64; w++) {
        SCOPED_TRACE(w);
        int expected = 255;
        for (const wc& c : classes)
            if (c.width == w) expected = c.cls;
        EXPECT_EQ(kernel_width_class_table[w], expected);
    }
    // The packed size puts the class in bits 24 to 31, the bit depth in 16 to 23, the width in 8
    // to 15 and the height in 0 to 7. Here the low three bytes are 0x0A180C (10, 24, 12).
    const tolv_packed_size s = kernel_pack_size(24, 12, 10);
    EXPECT_EQ(s, uint32_t(WC_24) << 24 | 10u << 16 | 24u << 8 | 12u);
    EXPECT_EQ(packed_width(s), 24);
    EXPECT_EQ(packed_height(s), 12);
    EXPECT_EQ(packed_bit_depth(s), 10);
    EXPECT_EQ(packed_class(s), WC_24);
}

// ---------------------------------------------------------------------------
// Padding and copies

TEST(PixelPadPlane, ExtentsAndCorners) {
    // Numbers of samples to extend beyond the rectangle on each side.
    struct pad_case {
        const char* name;
        int left, right, top, bottom;
    };
    const pad_case cases[] = {
        {"none", 0, 0, 0, 0},   {"left", 3, 0, 0, 0},   {"right", 0, 5, 0, 0},
        {"top", 0, 0, 2, 0},    {"bottom", 0, 0, 0, 4}, {"all", 2, 3, 4, 5},
        {"corners_only_lr", 6, 6, 0, 0},
    };
    // The rectangle spans x0..x1 and y0..y1 inclusive inside a 40 x 30 plane. The widest case
    // reaches x 6..23 and y 3..20, so nothing leaves the plane.
    const int stride = 40, height = 30, x0 = 8, x1 = 20, y0 = 7, y1 = 15;
    for (const pad_case& c : cases) {
        SCOPED_TRACE(c.name);
        rng r(1);
        std::vector<pixel> plane(stride * height);
        for (pixel& p : plane) p = pixel(r.below(256));
        std::vector<pixel> want = plane;
        // Each sample of the extended rectangle takes the nearest sample of the original
        // rectangle, read from the unpadded plane; e.g. in "all" the corner (6, 3) gets the value
        // at (8, 7). Samples outside keep their random values, so writes past the requested extent
        // show up.
        for (int y = y0 - c.top; y <= y1 + c.bottom; y++)
            for (int x = x0 - c.left; x <= x1 + c.right; x++)
                want[y * stride + x] =
                    plane[std::clamp(y, y0, y1) * stride + std::clamp(x, x0, x1)];
        pixel_pad_plane(plane.data(), stride, x0, x1, y0, y1, c.left, c.right, c.top, c.bottom);
        // Only the first difference is reported, so one broken case does not flood the log.
        for (int i = 0; i < stride * height; i++) {
            if (plane[i] == want[i]) continue;
            ADD_FAILURE() << "differs at x " << i % stride << " y " << i / stride;
            break;
        }
    }
}

TEST(PixelCopy, BlocksAndTransposed) {
    // every width with a fixed-width copy (4, 8, 16, 32, 64), others around them
    const int sizes[][2] = {{4, 4},  {8, 3},   {3, 8},   {64, 64}, {12, 2}, {16, 16},
                            {32, 7}, {32, 32}, {16, 1},  {64, 3},  {5, 4},  {31, 2},
                            {33, 3}, {63, 2},  {65, 1},  {2, 2}};
    for (const auto& sz : sizes) {
        const int w = sz[0], h = sz[1];
        SCOPED_TRACE(size_name(w, h));
        rng r(uint64_t(w * 100 + h));
        // Source, direct destination and transposed destination (h wide, w tall) differ in stride
        // slack, and each has a 4-sample guard band that the check below walks.
        block src(w, h, 5, 4), dst(w, h, 9, 4), tdst(h, w, 3, 4);
        src.fill(r, 255);
        dst.fill(r, 255);
        tdst.fill(r, 255);
        // Snapshots taken after the random fill; samples outside the w x h area must still match
        // them after the copies.
        block dst0 = dst, tdst0 = tdst;
        pixel_copy_block(dst.at(0, 0), dst.stride, src.at(0, 0), src.stride, w, h);
        pixel_copy_transposed(tdst.at(0, 0), tdst.stride, src.at(0, 0), src.stride, w, h);
        for (int y = -4; y < h + 4; y++)
            for (int x = -4; x < w + 4; x++) {
                const bool in = x >= 0 && y >= 0 && x < w && y < h;
                ASSERT_EQ(*dst.at(x, y), in ? *src.at(x, y) : *dst0.at(x, y)) << x << "," << y;
                // The transposed copy puts source sample (x, y) at destination column y, row x.
                ASSERT_EQ(*tdst.at(y, x), in ? *src.at(x, y) : *tdst0.at(y, x)) << x << "," << y;
            }
        // Plain int16 buffers with row lengths w + 3 and w + 7 and one spare row above and below
        // the block.
        std::vector<int16_t> a(size_t((w + 3) * (h + 2))), b(size_t((w + 7) * (h + 2)));
        for (int16_t& v : a) v = int16_t(r.next());
        for (int16_t& v : b) v = int16_t(r.next());
        std::vector<int16_t> b0 = b;
        // The destination block starts at row 1, column 1 of b and the source block at row 1,
        // column 2 of a; for w = 4 the strides are 11 and 7.
        pixel_copy_block_s16(b.data() + (w + 7) + 1, w + 7, a.data() + (w + 3) + 2, w + 3, w, h);
        for (int y = 0; y < h + 2; y++)
            for (int x = 0; x < w + 7; x++) {
                // Hence destination (x, y) inside the block maps to element x + 1 of row y of a.
                const bool in = x >= 1 && y >= 1 && x < w + 1 && y < h + 1;
                ASSERT_EQ(b[y * (w + 7) + x], in ? a[y * (w + 3) + x + 1] : b0[y * (w + 7) + x]);
            }
    }
}

// ---------------------------------------------------------------------------
// Padded pictures and half-sample planes on the encoder's layout of a
// reconstructed picture: four luma planes, then the chroma area.

struct picture_layout {
    int stride;      // samples
    // Includes the margins around the picture and the tail after its last row.
    int luma_size;   // samples of one luma plane
    // Offset of sample (0, 0) from the start of its luma plane.
    int luma_origin;
    int chroma_size;  // samples of the chroma area
    int cb_origin, cr_origin;
};

// Example, 8-bit build, wc = 56, hc = 40: stride (56 + 207) & ~63 = 256, luma_size 184 * 256 + 64
// = 47168, and luma_origin 72 * 256 + 128 = 18560 samples.
picture_layout layout_of(int wc, int hc) {
    picture_layout l;
#if TOLV_HBD
    // High bit depth computes in bytes of two-byte samples: 2 * wc + 288 bytes, rounded up to 64
    // and halved. So wc = 56 gives (463 & ~63) / 2 = 224 samples.
    l.stride = ((2 * wc + 288 + 63) & ~63) / 2;
    l.luma_size = (hc + 144) * l.stride + 32;
    // Sample (0, 0) sits at the byte offset of 72 rows and 72 samples, rounded up to a multiple of
    // 64 bytes and then converted back to samples.
    l.luma_origin = ((144 * l.stride + 144 + 63) & ~63) / 2;
#else
    l.stride = (wc + 207) & ~63;
    l.luma_size = (hc + 144) * l.stride + 64;
    l.luma_origin = 72 * l.stride + 128;
#endif
    // Half of one luma plane: (2 * luma_size) >> 2, so 47168 gives 23584.
    l.chroma_size = (2 * l.luma_size) >> 2;
    l.cb_origin = l.luma_origin / 2;
    // Cr starts half a stride after Cb, so the two chroma planes share each row of the chroma area
    // side by side.
    l.cr_origin = l.cb_origin + l.stride / 2;
    return l;
}

// The standard's half-sample luma values of the edge-replicated picture,
// followed by the default weighted uni-prediction. H.265 8.5.3.3.3.1, 8.5.3.3.4.2
struct hpel_oracle {
    // Unpadded reference luma picture with w samples per row and h rows.
    const std::vector<int>& pic;
    int w, h, bd;
    // Half-sample 8-tap filter; its taps sum to 64.
    static constexpr int fl[8] = {-1, 4, -11, 40, 40, -11, 4, -1};
    // Clamping the coordinates replicates the edge samples, which is what the padded planes must
    // contain.
    int ref(int x, int y) const {
        return pic[std::clamp(y, 0, h - 1) * w + std::clamp(x, 0, w - 1)];
    }
    int b(int x, int y) const {  // b0,0: horizontal half sample
        int s = 0;
        for (int i = 0; i < 8; i++) s += fl[i] * ref(x + i - 3, y);
        // Drops bd - 8 bits: none at 8 bits, six at 14.
        return s >> (bd - 8);
    }
    int hh(int x, int y) const {  // h0,0: vertical half sample
        int s = 0;
        for (int i = 0; i < 8; i++) s += fl[i] * ref(x, y + i - 3);
        return s >> (bd - 8);
    }
    int j(int x, int y) const {  // j0,0: from b0,0 of the rows around
        int s = 0;
        for (int i = 0; i < 8; i++) s += fl[i] * b(x, y + i - 3);
        // The second stage always drops 6 bits, because the horizontal pass already removed bd -
        // 8.
        return s >> 6;
    }
    int weighted(int v) const {
        // shift = 14 - bd, with half of 2^shift added first, so 8 bits uses (v + 32) >> 6 and 14
        // bits leaves v as is. A uniform 8-bit value 100 gives b = 6400 and (6400 + 32) >> 6 =
        // 100.
        const int shift = 14 - bd, offset = shift > 0 ? 1 << (shift - 1) : 0;
        return std::clamp((v + offset) >> shift, 0, (1 << bd) - 1);
    }
    // Plane 0 holds the integer samples; planes 1, 2 and 3 hold the horizontal, vertical and
    // diagonal half samples, rounded and clamped to the bit depth.
    int plane(int k, int x, int y) const {
        return k == 0 ? ref(x, y) : weighted(k == 1 ? b(x, y) : k == 2 ? hh(x, y) : j(x, y));
    }
};

// Named generator of one luma sample from its position, the row width and the maximum value.
struct picture_content {
    const char* name;
    int (*sample)(rng& r, int x, int y, int w, int maxv);
};

// The single full-scale column and the 0/max checkerboard push the filter taps to their extremes
// and reach the clamp in weighted. The uniform picture must come back unchanged in every plane.
const picture_content contents[] = {
    {"random", [](rng& r, int, int, int, int maxv) { return r.below(maxv + 1); }},
    {"uniform", [](rng&, int, int, int, int maxv) { return maxv / 3; }},
    {"bright_column", [](rng&, int x, int, int w, int maxv) { return x == w / 2 ? maxv : 0; }},
    {"checkerboard", [](rng&, int x, int y, int, int maxv) { return (x + y) & 1 ? maxv : 0; }},
};

// Lays out the picture in one allocation with guards and writes a picture into plane 0 and both
// chroma planes. It then pads, builds the half-sample planes and compares every sample of the
// allocation with an expected copy.
void check_padded_picture(int wc, int hc, int bd, const picture_content& content) {
    const picture_layout l = layout_of(wc, hc);
    const int maxv = (1 << bd) - 1;
    // Samples kept before and after the layout; a write there fails as one outside every plane.
    const int guard = 256;
    const size_t total = size_t(4 * l.luma_size + l.chroma_size);
    rng r(uint64_t(wc * 1000 + hc * 10 + bd));
    std::vector<pixel> mem(total + 2 * guard);
    // Random fill: planes 1 to 3 and all margins start as noise, so every covered sample must be
    // written to match.
    for (pixel& p : mem) p = pixel(r.next());
    pixel* base = mem.data() + guard;
    pixel* luma[4];
    // The four luma planes follow each other luma_size samples apart, and the chroma area follows
    // the last one.
    for (int k = 0; k < 4; k++) luma[k] = base + k * l.luma_size + l.luma_origin;
    pixel* chroma_area = base + 4 * l.luma_size;
    pixel* chroma[2] = {chroma_area + l.cb_origin, chroma_area + l.cr_origin};

    // Chroma sizes round up: wc = 56 gives 28, and an odd 7 would give 4.
    const int cw = ((wc - 1) >> 1) + 1, ch = ((hc - 1) >> 1) + 1;
    std::vector<int> pic(size_t(wc * hc)), cpic[2];
    for (int y = 0; y < hc; y++)
        for (int x = 0; x < wc; x++) pic[y * wc + x] = content.sample(r, x, y, wc, maxv);
    for (int c = 0; c < 2; c++) {
        cpic[c].resize(size_t(cw * ch));
        for (int& v : cpic[c]) v = r.below(maxv + 1);
    }
    // Only plane 0 and the chroma samples inside the picture are written; the padding and planes 1
    // to 3 are left to the code under test.
    for (int y = 0; y < hc; y++)
        for (int x = 0; x < wc; x++) luma[0][y * l.stride + x] = pixel(pic[y * wc + x]);
    for (int c = 0; c < 2; c++)
        for (int y = 0; y < ch; y++)
            for (int x = 0; x < cw; x++) chroma[c][y * l.stride + x] = pixel(cpic[c][y * cw + x]);

    // Expected memory: the untouched bytes everywhere, the oracle over each
    // plane's covered extent; the extents of the planes must not overlap.
    std::vector<pixel> want = mem;
    // Records which plane's extent covers each sample (-1 for none) and its coordinates, for the
    // failure report.
    std::vector<int8_t> owner(mem.size(), -1);
    std::vector<int> pos_x(mem.size()), pos_y(mem.size());
    const hpel_oracle o{pic, wc, hc, bd};
    // Each luma plane is checked over its margin m on all sides, each chroma plane over cm.
    const int m = PIXEL_LUMA_MARGIN, cm = PIXEL_CHROMA_MARGIN;
    for (int k = 0; k < 6; k++) {
        const int mg = k < 4 ? m : cm;
        const int xw = k < 4 ? wc : cw, yh = k < 4 ? hc : ch;
        pixel* org = k < 4 ? luma[k] : chroma[k - 4];
        for (int y = -mg; y < yh + mg; y++)
            for (int x = -mg; x < xw + mg; x++) {
                // Offset within mem of sample (x, y) of plane k, guards included.
                const size_t i = size_t(org + y * l.stride + x - mem.data());
                // The extent must stay inside the layout, between the two guard bands.
                ASSERT_LT(i, mem.size() - guard) << "plane " << k << " leaves the picture";
                ASSERT_GE(i, size_t(guard)) << "plane " << k << " leaves the picture";
                // No sample may belong to two extents, else padding one plane would overwrite
                // another.
                ASSERT_EQ(owner[i], -1) << "planes " << int(owner[i]) << " and " << k << " overlap";
                owner[i] = int8_t(k);
                pos_x[i] = x;
                pos_y[i] = y;
                int v;
                if (k < 4) {
                    v = o.plane(k, x, y);
                } else {
                    const std::vector<int>& cp = cpic[k - 4];
                    // Chroma is only padded, by replicating the edges of its own samples.
                    v = cp[std::clamp(y, 0, ch - 1) * cw + std::clamp(x, 0, cw - 1)];
                }
                want[i] = pixel(v);
            }
    }

    // Width rounded up to 16 plus 32, so 96 for wc = 56, and 8 times that in high bit depth
    // builds; 64 marker samples follow.
    const int region = ((wc + 15) & ~15) + 32;
    const int scratch_len = TOLV_HBD ? 8 * region : region;
    std::vector<int16_t> scratch(size_t(scratch_len) + 64, int16_t(0x5A5A));
    pixel_pad_picture(luma[0], chroma[0], chroma[1], l.stride, wc, hc);
    pixel_build_hpel(luma, l.stride, wc, hc, scratch.data(), bd);

    // The 64 samples after scratch_len must keep the 0x5A5A marker.
    for (size_t i = size_t(scratch_len); i < scratch.size(); i++)
        ASSERT_EQ(scratch[i], int16_t(0x5A5A)) << "scratch overrun";
    // Only the first mismatching sample is reported, either as a write outside every plane or with
    // its plane and coordinates.
    for (size_t i = 0; i < mem.size(); i++) {
        if (mem[i] == want[i]) continue;
        const int k = owner[i];
        if (k < 0) {
            ADD_FAILURE() << "write outside every plane at offset " << long(i) - guard;
            return;
        }
        ADD_FAILURE() << "plane " << k << " differs at x " << pos_x[i] << " y " << pos_y[i] << ": "
                      << int(mem[i]) << " instead of " << int(want[i]);
        return;
    }
}

TEST(PixelHpel, PaddedPlanesEqualStandardInterpolation) {
    tolv_init_kernels(0);  // the row filter comes from the kernel table
    // Coded sizes (multiples of 8) that are mostly not multiples of 16.
    const int sizes[][2] = {{56, 40}, {8, 8}, {24, 48}, {120, 24}, {64, 16}};
    for (const auto& sz : sizes)
        for (int bd : test_bit_depths)
            for (const picture_content& c : contents) {
                SCOPED_TRACE(size_name(sz[0], sz[1]) + " bit depth " + std::to_string(bd) + " " +
                             c.name);
                check_padded_picture(sz[0], sz[1], bd, c);
            }
}

// ---------------------------------------------------------------------------
// Averaging and luma interpolation

TEST(PixelAvg, RoundsHalvesUpAndWritesCompactBlock) {
    for (int w : luma_widths)
        for (int h : pu_heights) {
            SCOPED_TRACE(size_name(w, h));
            rng r(uint64_t(w * 64 + h));
            // The full 14-bit range is used in high bit depth builds, 8 bits otherwise.
            const int maxv = TOLV_HBD ? 16383 : 255;
            // No guard band, but each source has a different stride slack.
            block a(w, h, 3, 0), b(w, h, 7, 0);
            a.fill(r, maxv);
            b.fill(r, maxv);
            // Forces 1 and 2 at the first sample, so their average 1.5 must round up to (1 + 2 +
            // 1) >> 1 = 2.
            if (w == 4 && h == 4) {
                *a.at(0, 0) = 1;
                *b.at(0, 0) = 2;
            }
            // The destination is compact, w samples per row, and is followed by 16 samples of 0x77
            // that must stay untouched.
            std::vector<pixel> dst(size_t(w * h) + 16, pixel(0x77));
            pixel_avg(dst.data(), a.at(0, 0), a.stride, b.at(0, 0), b.stride,
                      kernel_pack_size(w, h));
            for (int y = 0; y < h; y++)
                for (int x = 0; x < w; x++)
                    ASSERT_EQ(dst[y * w + x], (*a.at(x, y) + *b.at(x, y) + 1) >> 1)
                        << x << "," << y;
            for (size_t i = size_t(w * h); i < dst.size(); i++) ASSERT_EQ(dst[i], pixel(0x77));
            if (w == 4 && h == 4) {
                EXPECT_EQ(dst[0], 2);
            }
        }
}

// The standard's fractional luma interpolation of one block and the default
// uni-prediction rounding. H.265 8.5.3.3.3.1, 8.5.3.3.4.2
int interp_oracle(const pixel* src, int stride, int x, int y, int xf, int yf, int bd) {
    // Rows are indexed by the quarter-sample fraction. Row 0 passes the sample through scaled by
    // 64, rows 1 and 3 mirror each other, and row 2 is the half-sample filter of hpel_oracle.
    static const int fl[4][8] = {{0, 0, 0, 64, 0, 0, 0, 0},
                                 {-1, 4, -10, 58, 17, -5, 1, 0},
                                 {-1, 4, -11, 40, 40, -11, 4, -1},
                                 {0, 1, -5, 17, 58, -10, 4, -1}};
    // shift1 drops bd - 8 bits after each horizontal or one-dimensional pass, shift2 drops the 6
    // bits gained in the second pass, and shift3 brings the prediction back to bd bits.
    const int shift1 = bd - 8, shift2 = 6, shift3 = 14 - bd;
    auto a = [&](int xx, int yy) { return int(src[yy * stride + xx]); };
    int pred;
    // Horizontal only when yf is 0; xf is then nonzero in every call here, since frac starts at 1.
    if (yf == 0) {
        pred = 0;
        for (int i = 0; i < 8; i++) pred += fl[xf][i] * a(x + i - 3, y);
        pred >>= shift1;
    } else if (xf == 0) {
        pred = 0;
        for (int i = 0; i < 8; i++) pred += fl[yf][i] * a(x, y + i - 3);
        pred >>= shift1;
    } else {
        // Both fractions: the eight rows around y are filtered horizontally and reduced by shift1
        // before the vertical filter combines them.
        pred = 0;
        for (int n = 0; n < 8; n++) {
            int b = 0;
            for (int i = 0; i < 8; i++) b += fl[xf][i] * a(x + i - 3, y + n - 3);
            pred += fl[yf][n] * (b >> shift1);
        }
        pred >>= shift2;
    }
    // Example, 8 bits, xf 2, uniform 100: pred is 6400, and (6400 + 32) >> 6 = 100.
    const int offset = shift3 > 0 ? 1 << (shift3 - 1) : 0;
    return std::clamp((pred + offset) >> shift3, 0, (1 << bd) - 1);
}

// One block through the table kernel its fraction selects, against the oracle;
// the destination frame and the end of the scratch must stay untouched.
void check_interp(int w, int h, int frac, int bd, bool checkerboard) {
    // Indexed by kind: 0 horizontal, 1 vertical, 2 both.
    static const tolv_interp_fn kinds[3] = {pixel_interp_luma_h, pixel_interp_luma_v,
                                            pixel_interp_luma_hv};
    // frac holds xf in bits 0-1 and yf in bits 2-3, so frac 6 gives xf 2, yf 1 and thus kind 2.
    const int xf = frac & 3, yf = frac >> 2;
    const int kind = yf == 0 ? 0 : xf == 0 ? 1 : 2;
    rng r(uint64_t(w * 4096 + h * 64 + frac + bd * 100000));
    const int maxv = (1 << bd) - 1;
    // A guard band of 8 covers the 3 taps before and the 4 after each sample, in both directions.
    block src(w, h, 5, 8);
    src.fill(r, maxv);
    // The checkerboard also covers the guard band, so every tap sees alternating extremes.
    if (checkerboard)
        for (int y = -8; y < h + 8; y++)
            for (int x = -8; x < w + 8; x++) *src.at(x, y) = pixel((x + y) & 1 ? maxv : 0);
    // Destination with a 2-sample ring whose samples must keep their values.
    block dst(w, h, 3, 2);
    dst.fill(r, 255);
    block dst0 = dst;
    // Gives the kernel w * (h + 7) samples, the rows an 8-tap vertical pass spans, followed by 32
    // marker samples.
    std::vector<int16_t> scratch(size_t(w * (h + 7)) + 32, 0x1234);
    kinds[kind](dst.at(0, 0), dst.stride, src.at(0, 0), src.stride, frac,
                kernel_pack_size(w, h, bd), scratch.data());
    for (size_t i = size_t(w * (h + 7)); i < scratch.size(); i++)
        ASSERT_EQ(scratch[i], 0x1234) << "scratch overrun";
    for (int y = -2; y < h + 2; y++)
        for (int x = -2; x < w + 2; x++) {
            const bool in = x >= 0 && y >= 0 && x < w && y < h;
            const int want =
                in ? interp_oracle(src.at(0, 0), src.stride, x, y, xf, yf, bd) : *dst0.at(x, y);
            ASSERT_EQ(*dst.at(x, y), want) << "at " << x << "," << y;
        }
}

// frac starts at 1, so the integer position is not tested.
TEST(PixelInterpLuma, TableKernelsEqualStandardInterpolation) {
    for (int bd : test_bit_depths)
        for (int w : luma_widths)
            for (int h : pu_heights)
                for (int frac = 1; frac < 16; frac++)
                    for (bool checkerboard : {false, true}) {
                        SCOPED_TRACE(size_name(w, h) + " xf " + std::to_string(frac & 3) +
                                     " yf " + std::to_string(frac >> 2) + " bit depth " +
                                     std::to_string(bd) +
                                     (checkerboard ? " checkerboard" : " random"));
                        check_interp(w, h, frac, bd, checkerboard);
                    }
}

TEST(PixelInterpLuma, UniformBlockKeepsItsValue) {
    for (int bd : test_bit_depths) {
        // A value near the maximum, 218 at 8 bits. Because every filter's taps sum to 64, all
        // fractions must reproduce it exactly.
        const int v = (1 << bd) - 1 - 37;
        block src(16, 8, 0, 8);
        std::fill(src.buf.begin(), src.buf.end(), pixel(v));
        for (int frac = 1; frac < 16; frac++) {
            SCOPED_TRACE(frac);
            const int kind = (frac >> 2) == 0 ? 0 : (frac & 3) == 0 ? 1 : 2;
            const tolv_interp_fn k[3] = {pixel_interp_luma_h, pixel_interp_luma_v,
                                         pixel_interp_luma_hv};
            // Compact 16 x 8 destination and a scratch of 16 * 15 samples, exactly w * (h + 7).
            pixel dst[16 * 8];
            int16_t scratch[16 * 15];
            k[kind](dst, 16, src.at(0, 0), src.stride, frac, kernel_pack_size(16, 8, bd), scratch);
            for (pixel p : dst) ASSERT_EQ(p, v);
        }
    }
}

// ---------------------------------------------------------------------------
// Distortion

int sad_brute(block& a, block& b, int w, int h, int row_step = 1) {
    int s = 0;
    for (int y = 0; y < h; y += row_step)
        for (int x = 0; x < w; x++) s += std::abs(int(*a.at(x, y)) - int(*b.at(x, y)));
    return s;
}

TEST(PixelSad, TableKernelsEqualBruteForce) {
    // The full 16-bit range is used in high bit depth builds.
    const int maxv = TOLV_HBD ? 65535 : 255;
    for (int w : all_widths)
        for (int h : all_heights)
            for (int pattern = 0; pattern < 3; pattern++) {
                SCOPED_TRACE(size_name(w, h) + " pattern " + std::to_string(pattern));
                rng r(uint64_t(w * 100 + h + pattern * 7));
                block src(w, h, 3, 0);
                // The four references share one layout, so one stride serves every pointer passed
                // to sad3 and sad4.
                std::vector<block> refs(4, block(w, h, 11, 0));
                src.fill(r, maxv);
                for (block& b : refs) b.fill(r, maxv);
                if (pattern == 1) {  // all 0 against all max
                    std::fill(src.buf.begin(), src.buf.end(), pixel(0));
                    for (block& b : refs) std::fill(b.buf.begin(), b.buf.end(), pixel(maxv));
                } else if (pattern == 2) {  // identical blocks
                    // Only refs[0] is made equal to the source; references 1 to 3 stay random.
                    for (int y = 0; y < h; y++)
                        for (int x = 0; x < w; x++) *refs[0].at(x, y) = *src.at(x, y);
                }
                const tolv_packed_size size = kernel_pack_size(w, h);
                const int want0 = sad_brute(src, refs[0], w, h);
                if (pattern == 1) {
                    // For example, 64 x 64 at 8 bits gives 4096 * 255 = 1044480.
                    EXPECT_EQ(want0, w * h * maxv);
                }
                if (pattern == 2) {
                    EXPECT_EQ(want0, 0);
                }
                EXPECT_EQ(
                    pixel_sad(src.at(0, 0), src.stride, refs[0].at(0, 0), refs[0].stride, size),
                    want0);
                if (w == 2 || w == 6) continue;  // no multi-reference slots for chroma widths
                const pixel* ptrs[4];
                for (int i = 0; i < 4; i++) ptrs[i] = refs[i].at(0, 0);
                // out3[3] holds -7 as a sentinel that sad3 must leave alone.
                int out3[4] = {-1, -1, -1, -7}, out4[4] = {-1, -1, -1, -1};
                pixel_sad3(out3, src.at(0, 0), src.stride, ptrs, refs[0].stride, size);
                pixel_sad4(out4, src.at(0, 0), src.stride, ptrs, refs[0].stride, size);
                for (int i = 0; i < 4; i++) {
                    const int want = sad_brute(src, refs[i], w, h);
                    if (i < 3) {
                        EXPECT_EQ(out3[i], want) << "sad3 reference " << i;
                    }
                    EXPECT_EQ(out4[i], want) << "sad4 reference " << i;
                }
                EXPECT_EQ(out3[3], -7) << "sad3 wrote a fourth value";
            }
}

// Row-subsampled sums, in the scale of each build.
template <typename T, typename F>
uint64_t subsampled_brute(const T* a, int as, const T* b, int bs, int w, int h, int n, int shift,
                          F term) {
    uint64_t s = 0;
    for (int y = 0; y < h; y += 1 << n)
        for (int x = 0; x < w; x++) s += term(int64_t(a[y * as + x]) - int64_t(b[y * bs + x]));
    return (s << n) >> shift;
}

TEST(PixelSubsampled, SadSsdEqualBruteForce) {
    auto abs_term = [](int64_t d) { return uint64_t(d < 0 ? -d : d); };
    auto sq_term = [](int64_t d) { return uint64_t(d * d); };
    for (int bd : test_bit_depths) {
        // shift = bd - 8 brings each sum back to the scale of 8-bit samples.
        const int shift = bd - 8, maxv = (1 << bd) - 1;
        for (int w : all_widths)
            for (int h : all_heights)
                for (int n = 0; n < 3; n++) {
                    SCOPED_TRACE(size_name(w, h) + " n " + std::to_string(n) + " bit depth " +
                                 std::to_string(bd));
                    rng r(uint64_t(w * 1000 + h * 10 + n + bd * 7777));
                    block a(w, h, 1, 0), b(w, h, 6, 0);
                    a.fill(r, maxv);
                    b.fill(r, maxv);
                    EXPECT_EQ(uint64_t(pixel_sad_block(a.at(0, 0), a.stride, b.at(0, 0), b.stride,
                                                       w, h, n, bd)),
                              subsampled_brute(a.at(0, 0), a.stride, b.at(0, 0), b.stride, w, h, n,
                                               shift, abs_term));
                    // SSD is only compared without row subsampling.
                    if (n == 0) {
                        EXPECT_EQ(pixel_ssd(a.at(0, 0), a.stride, b.at(0, 0), b.stride,
                                            kernel_pack_size(w, h, bd)),
                                  subsampled_brute(a.at(0, 0), a.stride, b.at(0, 0), b.stride, w,
                                                   h, 0, shift, sq_term));
                    }
                }
    }
}

TEST(PixelSubsampled, VisitedRowsAndScale) {
    struct row_case {
        const char* name;
        int height, n;
        int visited;  // rows that count, each scaled by 2^n
    };
    const row_case cases[] = {{"n1_8_rows", 8, 1, 4},
                              {"n2_6_rows", 6, 2, 2},
                              {"n0_5_rows", 5, 0, 5},
                              {"height0", 0, 1, 0}};
    for (const row_case& c : cases) {
        SCOPED_TRACE(c.name);
        // Difference 3 on the visited rows, 100 on every other row.
        block a(8, std::max(c.height, 1), 0, 0), b(8, std::max(c.height, 1), 0, 0);
        for (int y = 0; y < c.height; y++)
            for (int x = 0; x < 8; x++) *a.at(x, y) = pixel(y % (1 << c.n) ? 100 : 3);
        // Bit depth 8, so no bits are dropped; n2_6_rows visits rows 0 and 4, and height 0 must
        // give 0.
        const int64_t sad = pixel_sad_block(a.at(0, 0), 8, b.at(0, 0), 8, 8, c.height, c.n, 8);
        EXPECT_EQ(sad, int64_t(c.visited) * 8 * 3 << c.n);
    }
}

// Sums that do not fit 32 bits come back exact.
TEST(PixelSubsampled, SsdIsSixtyFourBit) {
#if TOLV_HBD
    // 14 bits at full scale: 16383 * 16383 * 4096 >> 6 = 17177772096, beyond 32 bits even after
    // the shift.
    std::vector<pixel> p(64 * 64, 16383), q(64 * 64, 0);
    EXPECT_EQ(pixel_ssd(p.data(), 64, q.data(), 64, kernel_pack_size(64, 64, 14)),
              (uint64_t(16383) * 16383 * 4096) >> 6);
#else
    // 8 bits: 255 * 255 * 4096 = 266342400.
    std::vector<pixel> p(64 * 64, 255), q(64 * 64, 0);
    EXPECT_EQ(pixel_ssd(p.data(), 64, q.data(), 64, kernel_pack_size(64, 64, 8)),
              uint64_t(255 * 255 * 4096));
#endif
}

// T = H D H with H the top-left N x N corner of the Sylvester Hadamard matrix.
int satd_oracle(const pixel* a, int as, const pixel* b, int bs, int n) {
    // Sylvester entry: -1 when row and column share an odd number of set bits, so (3, 1) gives -1
    // and (3, 3) gives 1.
    auto hadamard = [](int r, int c) { return __builtin_popcount(unsigned(r & c)) & 1 ? -1 : 1; };
    // Fixed 8 x 8 arrays, so n must not exceed 8.
    int d[8][8], t[8][8], u[8][8];
    for (int i = 0; i < n; i++)
        for (int j = 0; j < n; j++) d[i][j] = int(a[i * as + j]) - int(b[i * bs + j]);
    for (int i = 0; i < n; i++)
        for (int j = 0; j < n; j++) {
            t[i][j] = 0;
            for (int k = 0; k < n; k++) t[i][j] += hadamard(i, k) * d[k][j];
        }
    for (int i = 0; i < n; i++)
        for (int j = 0; j < n; j++) {
            u[i][j] = 0;
            for (int k = 0; k < n; k++) u[i][j] += t[i][k] * hadamard(k, j);
        }
    long sum = 0;
    for (int i = 0; i < n; i++)
        for (int j = 0; j < n; j++) sum += std::abs(u[i][j]);
    // s is 0, 1 or 2 for n 2, 4 or 8, with half of 2^s added to round. A constant difference c
    // leaves only the top-left coefficient n * n * c, so n 8, c 5 gives (320 + 2) >> 2 = 80.
    const int s = n >> 2;
    return int((sum + s) >> s);
}

TEST(PixelSatd, HadamardMatrixTable) {
    for (int r = 0; r < 8; r++)
        for (int c = 0; c < 8; c++)
            EXPECT_EQ(pixel_hadamard8[r][c], __builtin_popcount(unsigned(r & c)) & 1 ? -1 : 1);
}

TEST(PixelSatd, KnownAnswers) {
    struct satd_case {
        const char* name;
        int width, height, diff, want;
    };
    const satd_case cases[] = {
        {"8x8_const", 8, 8, 5, 16 * 5},    {"4x4_const", 4, 4, -7, 8 * 7},
        {"2x2_const", 2, 2, 9, 4 * 9},     {"12x8_tiled_4x4", 12, 8, 3, 6 * 8 * 3},
        {"6x4_tiled_2x2", 6, 4, 2, 6 * 4 * 2}, {"16x8_tiled_8x8", 16, 8, 1, 2 * 16},
        {"identical", 64, 64, 0, 0},       {"height0", 8, 0, 4, 0},
    };
    for (const satd_case& c : cases) {
        SCOPED_TRACE(c.name);
        // Blocks keep at least one row so that height 0 still has a buffer; that case must return
        // 0.
        block a(c.width, std::max(c.height, 1), 0, 0), b(c.width, std::max(c.height, 1), 0, 0);
        std::fill(a.buf.begin(), a.buf.end(), pixel(100 + c.diff));
        std::fill(b.buf.begin(), b.buf.end(), pixel(100));
        EXPECT_EQ(
            pixel_satd_block(a.at(0, 0), a.stride, b.at(0, 0), b.stride, c.width, c.height, 8),
            c.want);
    }
}

TEST(PixelSatd, EqualsMatrixTranscription) {
    const int maxv = TOLV_HBD ? 16383 : 255;
    for (int n : {2, 4, 8})
        for (int t = 0; t < 50; t++) {
            SCOPED_TRACE("N " + std::to_string(n) + " trial " + std::to_string(t));
            rng r(uint64_t(n * 1000 + t));
            block a(n, n, 3, 0), b(n, n, 5, 0);
            a.fill(r, maxv);
            b.fill(r, maxv);
            // Trial 0 sets a 0/max checkerboard against zero, the largest per-sample differences.
            if (t == 0)  // 0/max checkerboard against 0
                for (int y = 0; y < n; y++)
                    for (int x = 0; x < n; x++) {
                        *a.at(x, y) = pixel((x + y) & 1 ? maxv : 0);
                        *b.at(x, y) = 0;
                    }
            EXPECT_EQ(pixel_satd_nxn(a.at(0, 0), a.stride, b.at(0, 0), b.stride, n),
                      satd_oracle(a.at(0, 0), a.stride, b.at(0, 0), b.stride, n));
        }
    // Blocks tiled in raster order, every even size the callers use.
    for (int bd : test_bit_depths)
        for (int w : all_widths)
            for (int h : all_heights) {
                SCOPED_TRACE(size_name(w, h) + " bit depth " + std::to_string(bd));
                rng r(uint64_t(w * 77 + h + bd));
                block a(w, h, 2, 0), b(w, h, 4, 0);
                a.fill(r, (1 << bd) - 1);
                b.fill(r, (1 << bd) - 1);
                // The largest of 8, 4 and 2 that divides both sides: 12 x 8 uses 4, 6 x 4 uses 2
                // and 24 x 16 uses 8.
                const int tile = w % 8 == 0 && h % 8 == 0 ? 8 : w % 4 == 0 && h % 4 == 0 ? 4 : 2;
                int64_t sum = 0;
                for (int y = 0; y < h; y += tile)
                    for (int x = 0; x < w; x += tile)
                        sum += satd_oracle(a.at(x, y), a.stride, b.at(x, y), b.stride, tile);
                EXPECT_EQ(pixel_satd_block(a.at(0, 0), a.stride, b.at(0, 0), b.stride, w, h, bd),
                          sum >> (TOLV_HBD ? bd - 8 : 0));
            }
}

TEST(PixelSatdDeathTest, OddSizeStops) {
    // The threadsafe style re-runs the test binary for each death check instead of forking the
    // running process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    pixel a[64] = {}, b[64] = {};
    // An odd width of 7 must abort with a message matching width % 2 == 0, and an odd height of 3
    // likewise for height.
    EXPECT_DEATH(pixel_satd_block(a, 8, b, 8, 7, 4, 8), "width % 2 == 0");
    EXPECT_DEATH(pixel_satd_block(a, 8, b, 8, 4, 3, 8), "height % 2 == 0");
}

}  // namespace
}  // namespace TOLV_NS

// Every kernel-table slot of the 8-bit build, portable ("c") against AVX2
// ("avx2"), on random data at representative block sizes; the AVX2 rows
// appear only on a processor that passes the kernel check. Run e.g.
//   tolv_bench --benchmark_filter='^k/' --benchmark_min_time=0.2
// and compare the pairs of rows (bench/kernel_ratios.sh prints the ratios).
// Also the portable distortion and half-sample kernels outside the tables.
#include "bitdepth.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "asm/avx2.h"
#include "kernel.h"
#include "kernel_cpu.h"
#include "pixel.h"
#include "rec.h"

namespace {

using namespace TOLV_NS;

// Inputs shared by every kernel row, made once. There are two 256-wide pictures of 160 rows, an
// 80-row destination, 1024 coefficients and levels, and scratch space. Beside them sit the
// portable table c and the table a that receives the AVX2 kernels.
struct bench_data {
    static constexpr int stride = 256;
    std::vector<pixel> src, ref, dst;
    std::vector<int16_t> coeffs, levels, scratch;
    tolv_kernel_tables c{}, a{};
    bool avx2 = false;
    bench_data() : src(stride * 160), ref(stride * 160), dst(stride * 80), coeffs(1024),
                   levels(1024), scratch(1 << 16) {
        uint32_t s = 1;
        // A linear congruential step that returns the top eight bits of the state, by way of the
        // comma operator.
        auto rnd = [&s]() { return s = s * 1664525u + 1013904223u, s >> 24; };
        // smooth-ish content with noise, like a picture
        for (int i = 0; i < int(src.size()); i++) {
            // A gradient rising rightward and downward, with noise of 0 to 15. ref differs from
            // src by -3 to +4 per sample, so the kernels see small, varied differences.
            src[i] = pixel((i % stride) / 2 + (i / stride) / 3 + (rnd() & 15));
            ref[i] = pixel(src[i] + (rnd() & 7) - 3);
        }
        for (int i = 0; i < 1024; i++) {
            // The first 16 coefficients lie near 2000; the rest run from -32 to 31.
            coeffs[i] = int16_t(int(rnd() & 63) - 32 + (i < 16 ? 2000 : 0));
            // Three levels in four are zero; the rest run from -8 to 7.
            levels[i] = int16_t((rnd() & 3) ? 0 : int(rnd() & 15) - 8);
        }
        kernel_fill_portable(&c);
        // a starts as a copy of c, so without AVX2 both tables hold the portable kernels.
        a = c;
        avx2 = kernel_cpu_level(kernel_read_cpu()) == CPU_LEVEL_AVX2;
        if (avx2) kernel_install_avx2(&a);
    }
    // Block origins sit 8 rows down and 16 columns in, leaving room for reads above and to the
    // left of the block.
    const pixel* s0() const { return src.data() + 8 * stride + 16; }
    const pixel* r0() const { return ref.data() + 8 * stride + 16; }
};

bench_data& data() {
    // Built on the first call, which register_all makes during static initialization, so the
    // processor check runs before any row is registered.
    static bench_data d;
    return d;
}

const int widths[] = {4, 8, 12, 16, 24, 32, 48, 64};

// Registers one row named k/<name>[/WxH]/c or /avx2, for example k/sad/16x16/avx2. With h = 0 no
// size is added, and w carries a table slot instead. The lambda captures the arguments by value.
void reg(const std::string& name, bool avx2, void (*fn)(benchmark::State&, int, int, bool), int w,
         int h) {
    std::string full = "k/";
    full += name;
    if (h) {
        full += '/';
        full += std::to_string(w);
        full += 'x';
        full += std::to_string(h);
    }
    full += avx2 ? "/avx2" : "/c";
    benchmark::RegisterBenchmark(full.c_str(),
                                 [=](benchmark::State& st) { fn(st, w, h, avx2); });
}

void b_sad(benchmark::State& st, int w, int h, bool x) {
    bench_data& d = data();
    const tolv_kernel_tables& t = x ? d.a : d.c;
    const tolv_packed_size size = kernel_pack_size(w, h);
    // packed_class of the packed size picks the table entry for this block shape.
    const tolv_sad_fn f = t.sad[packed_class(size)];
    for (auto _ : st) benchmark::DoNotOptimize(f(d.s0(), d.stride, d.r0(), d.stride, size));
}

void b_sad4(benchmark::State& st, int w, int h, bool x) {
    bench_data& d = data();
    const tolv_kernel_tables& t = x ? d.a : d.c;
    const tolv_packed_size size = kernel_pack_size(w, h);
    const tolv_sad_multi_fn f = t.sad4[packed_class(size)];
    // Four candidates: the co-located block, and the blocks one column right, one row down and one
    // column left.
    const pixel* refs[4] = {d.r0(), d.r0() + 1, d.r0() + d.stride, d.r0() - 1};
    int out[4];
    for (auto _ : st) {
        f(out, d.s0(), d.stride, refs, d.stride, size);
        benchmark::DoNotOptimize(out);
    }
}

void b_sad3(benchmark::State& st, int w, int h, bool x) {
    bench_data& d = data();
    const tolv_kernel_tables& t = x ? d.a : d.c;
    const tolv_packed_size size = kernel_pack_size(w, h);
    const tolv_sad_multi_fn f = t.sad3[packed_class(size)];
    const pixel* refs[3] = {d.r0(), d.r0() + 1, d.r0() + d.stride};
    int out[4];
    for (auto _ : st) {
        f(out, d.s0(), d.stride, refs, d.stride, size);
        benchmark::DoNotOptimize(out);
    }
}

void b_avg(benchmark::State& st, int w, int h, bool x) {
    bench_data& d = data();
    const tolv_kernel_tables& t = x ? d.a : d.c;
    const tolv_packed_size size = kernel_pack_size(w, h);
    const tolv_avg_fn f = t.avg[packed_class(size)];
    for (auto _ : st) {
        f(d.dst.data(), d.s0(), d.stride, d.r0(), d.stride, size);
        // Keeps the stores to dst from being dropped, as nothing reads them.
        benchmark::ClobberMemory();
    }
}

template <int KIND>
void b_interp(benchmark::State& st, int w, int h, bool x) {
    bench_data& d = data();
    const tolv_kernel_tables& t = x ? d.a : d.c;
    const tolv_packed_size size = kernel_pack_size(w, h);
    const tolv_interp_fn f = t.interp_luma[packed_class(size)][KIND];
    // The fraction passed for each kind: 1 for interp_h, 3 << 2 = 12 for interp_v, and 2 << 2 | 1
    // = 9 for interp_hv.
    const int frac = KIND == 0 ? 1 : KIND == 1 ? 3 << 2 : 2 << 2 | 1;
    for (auto _ : st) {
        f(d.dst.data(), d.stride, d.s0(), d.stride, frac, size, d.scratch.data());
        benchmark::ClobberMemory();
    }
}

// The slot arrives in the width argument; reg leaves the size out of the name for these rows.
void b_fwd(benchmark::State& st, int slot, int, bool x) {
    bench_data& d = data();
    const tolv_fwd_transform_fn f = (x ? d.a : d.c).fwd_transform[slot];
    for (auto _ : st) {
        f(d.coeffs.data(), d.s0(), d.stride, d.r0(), d.stride, d.scratch.data());
        benchmark::ClobberMemory();
    }
}

void b_inv(benchmark::State& st, int slot, int, bool x) {
    bench_data& d = data();
    const tolv_inv_transform_fn f = (x ? d.a : d.c).inv_transform[slot];
    for (auto _ : st) {
        f(d.dst.data(), d.stride, d.r0(), d.stride, d.coeffs.data(), d.scratch.data());
        benchmark::ClobberMemory();
    }
}

void b_quant(benchmark::State& st, int slot, int, bool x) {
    bench_data& d = data();
    const tolv_quant_fn f = (x ? d.a : d.c).quant[slot];
    // At QP 32, qp / 6 = 5, so shift = 26 - (slot + 2): 24 for slot 0 down to 21 for slot 3. The
    // rounding offset is 85 << (shift - 9), and the scale is entry 32 % 6 = 2.
    const int n = 4 << slot, qp = 32, shift = 29 + qp / 6 - 8 - (slot + 2);
    for (auto _ : st)
        benchmark::DoNotOptimize(f(d.levels.data(), d.coeffs.data(), n, quant_scale_table[qp % 6],
                                   85 << (shift - 9), shift));
}

void b_dequant(benchmark::State& st, int slot, int, bool x) {
    bench_data& d = data();
    const tolv_dequant_fn f = (x ? d.a : d.c).dequant[slot];
    // The shift grows from 1 for slot 0 to 4 for slot 3, with 1 << (shift - 1) as rounding. The
    // scale is entry 2 shifted left by qp / 6 = 5.
    const int n = 4 << slot, qp = 32, shift = slot + 1;
    for (auto _ : st) {
        f(d.coeffs.data(), d.levels.data(), n, dequant_scale_table[qp % 6] << (qp / 6),
          1 << (shift - 1), shift);
        benchmark::ClobberMemory();
    }
}

// Portable kernels called directly, not through the tables.
void b_ssd(benchmark::State& st, int w, int h, bool) {
    bench_data& d = data();
    for (auto _ : st)
        benchmark::DoNotOptimize(pixel_ssd(d.s0(), d.stride, d.r0(), d.stride, kernel_pack_size(w, h, 8)));
}

void b_satd(benchmark::State& st, int w, int h, bool) {
    bench_data& d = data();
    for (auto _ : st)
        benchmark::DoNotOptimize(pixel_satd_block(d.s0(), d.stride, d.r0(), d.stride, w, h, 8));
}

// One row of the three half-sample planes, w samples wide.
void b_hpel(benchmark::State& st, int w, int h, bool) {
    bench_data& d = data();
    // Four planes of its own, each w + 64 wide and h + 16 high. Each pointer sits 8 rows and 16
    // columns into its plane, leaving margins above and to the left.
    const int stride = w + 64, rows = h + 16;
    std::vector<pixel> planes(4 * size_t(stride) * rows);
    for (size_t i = 0; i < planes.size(); i++) planes[i] = pixel(i * 7 + (i >> 5));
    pixel* p[4];
    for (int k = 0; k < 4; k++) p[k] = planes.data() + (size_t(k) * rows + 8) * stride + 16;
    for (auto _ : st) {
        pixel_filter_hpel_planes(p, stride, w, h, d.scratch.data(), 8);
        benchmark::ClobberMemory();
    }
}

int register_all() {
    const bool avx2 = data().avx2;
    // One pass for the portable table, and a second for the AVX2 table only when the processor
    // passed the check.
    for (int x = 0; x < 1 + avx2; x++) {
        for (int w : widths) {
            // One height per width: square, except widths 12, 24 and 48, which pair with heights
            // 16, 32 and 64.
            const int hs[] = {w == 12 ? 16 : w == 24 ? 32 : w == 48 ? 64 : w};
            for (int h : hs) {
                reg("sad", x, b_sad, w, h);
                reg("sad3", x, b_sad3, w, h);
                reg("sad4", x, b_sad4, w, h);
                reg("avg", x, b_avg, w, h);
                reg("interp_h", x, b_interp<0>, w, h);
                reg("interp_v", x, b_interp<1>, w, h);
                reg("interp_hv", x, b_interp<2>, w, h);
            }
        }
        static const char* const tx_names[NB_TX_SLOTS] = {"dct4", "dct8", "dct16", "dct32",
                                                          "dst4"};
        for (int s = 0; s < NB_TX_SLOTS; s++) {
            reg(std::string("fwd_") + tx_names[s], x, b_fwd, s, 0);
            reg(std::string("inv_") + tx_names[s], x, b_inv, s, 0);
        }
        // For slot s the row is named by 4 << s, from quant4 and dequant4 to quant32 and
        // dequant32.
        for (int s = 0; s < 4; s++) {
            reg("quant" + std::to_string(4 << s), x, b_quant, s, 0);
            reg("dequant" + std::to_string(4 << s), x, b_dequant, s, 0);
        }
    }
    // Portable kernels only, on square blocks from 4x4 to 64x64.
    for (int w : {4, 8, 16, 32, 64}) {
        reg("ssd", false, b_ssd, w, w);
        reg("satd", false, b_satd, w, w);
    }
    // A height of 1 gives one row 64 samples wide and one 1280 wide, named hpel_row/64x1/c and
    // hpel_row/1280x1/c.
    reg("hpel_row", false, b_hpel, 64, 1);
    reg("hpel_row", false, b_hpel, 1280, 1);
    return 0;
}

// Runs register_all during static initialization, before the benchmark main lists and runs the
// rows.
const int registered = register_all();

}  // namespace

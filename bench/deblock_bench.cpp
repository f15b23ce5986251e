// Deblocking of whole 1280x720 frames with a synthetic edge map: 16x16 coding
// blocks with 8x8 transform blocks, a share of intra blocks, coded residual
// and motion that differs between neighbours, so that every strength occurs.
#include "bitdepth.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "deblock.h"
#include "enc_cbinfo.h"

namespace {

using namespace TOLV_NS;

// Builds one synthetic 8-bit 4:2:0 frame and the maps deblock_picture reads. The stride leaves 192
// samples of padding after each 1280-sample row.
struct bench_frame {
    static constexpr int w = 1280, h = 720, stride = 1280 + 192;
    std::vector<pixel> y, c;
    std::vector<uint16_t> edge;
    std::vector<uint8_t> flags;
    std::vector<int8_t> qp, ref;
    std::vector<tolv_mv> mv;
    uint8_t ref_ids[2][17];
    deblock_pic pic{};

    // intra_pct: share of intra 16x16 blocks.
    explicit bench_frame(int intra_pct) {
        // A fixed seed and a linear congruential step, so every run filters the same frame. The
        // low eight bits, the least random of such a generator, are dropped.
        uint32_t s = 12345;
        auto rnd = [&s]() { s = s * 1664525u + 1013904223u; return s >> 8; };
        y.resize(size_t(stride) * h);
        c.resize(size_t(stride) * (h / 2));
        // Blocky content: 8x8 blocks of nearly flat samples with steps between them.
        for (int j = 0; j < h; j++)
            for (int i = 0; i < w; i++) y[size_t(j) * stride + i] = pixel(96 + (((i >> 3) * 7 + (j >> 3) * 5) & 15) + (rnd() & 1));
        // Chroma rows are filled across the whole stride because Cb and Cr share each row: Cb at
        // offset 0 and Cr at stride / 2 = 736, each 640 samples wide.
        for (int j = 0; j < h / 2; j++)
            for (int i = 0; i < stride; i++) c[size_t(j) * stride + i] = pixel(120 + (((i >> 2) * 3 + (j >> 2) * 5) & 7));
        // One edge-map entry and one QP per 8x8 block (160 x 90), one flag byte per 4x4 block (320
        // x 180), and two reference and motion entries per 4x4 block.
        const int w8 = w / 8, w4 = w / 4;
        edge.assign(size_t(w8) * (h / 8), 0);
        qp.assign(edge.size(), 32);
        flags.assign(size_t(w4) * (h / 4), 0);
        ref.assign(flags.size() * 2, -1);
        mv.assign(flags.size() * 2, tolv_mv{0, 0});
        for (int by = 0; by < h / 16; by++)
            for (int bx = 0; bx < w / 16; bx++) {
                // Intra with a chance of intra_pct in 100: 0 gives no intra blocks, and 100 makes
                // every block intra.
                const bool intra = int(rnd() % 100) < intra_pct;
                const int8_t r0 = int8_t(rnd() % 2);
                // Each 16x16 block takes reference 0 or 1 and a vector whose components run from
                // -4 to 4, so neighbouring blocks usually differ.
                const tolv_mv v{int16_t(rnd() % 9 - 4), int16_t(rnd() % 9 - 4)};
                for (int j = 0; j < 2; j++)
                    for (int i = 0; i < 2; i++) {
                        const int i8 = (by * 2 + j) * w8 + bx * 2 + i;
                        // All four 8x8 blocks mark both their left and top edges for filtering and
                        // as transform edges, so every 8x8 edge of the frame is examined.
                        edge[i8] = uint16_t((intra ? EDGE_INTRA : 0) | 1 << EDGE_LOG2_SHIFT | EDGE_FILTER_LEFT |
                                            EDGE_TU_LEFT | EDGE_FILTER_TOP | EDGE_TU_TOP);
                    }
                for (int j = 0; j < 4; j++)
                    for (int i = 0; i < 4; i++) {
                        const int i4 = (by * 4 + j) * w4 + bx * 4 + i;
                        // About one 4x4 block in four has coded luma residual, whether intra or
                        // not.
                        flags[i4] = (rnd() & 3) == 0 ? BF_CODED_Y : 0;
                        // Intra blocks keep reference -1 and a zero vector.
                        if (intra) continue;
                        // Only the first of the two entries is set; the second stays -1 with a
                        // zero vector.
                        ref[2 * i4] = r0;
                        mv[2 * i4] = v;
                    }
            }
        for (auto& l : ref_ids)
            for (auto& e : l) e = DEBLOCK_NO_REF;
        // Every other entry stays DEBLOCK_NO_REF.
        ref_ids[0][1] = 0;
        ref_ids[0][2] = 1;
        pic.planes[0] = y.data();
        pic.planes[1] = c.data();
        pic.planes[2] = c.data() + stride / 2;
        pic.stride = stride;
        pic.width = w;
        pic.height = h;
        pic.chroma = 1;
        pic.edge_map = edge.data();
        pic.block_flags = flags.data();
        pic.qp_map = qp.data();
        pic.ref_idx_map = ref.data();
        pic.mv_map = mv.data();
        pic.ref_ids = ref_ids;
        pic.bit_depth[0] = pic.bit_depth[1] = 8;
    }
};

void deblock_720p(benchmark::State& state) {
    bench_frame f(int(state.range(0)));
    // Unfiltered copies, since deblock_picture writes the planes it is given.
    const std::vector<pixel> y0 = f.y, c0 = f.c;
    for (auto _ : state) {
        // Restoring the samples keeps every iteration's work the same.
        state.PauseTiming();
        f.y = y0;
        f.c = c0;
        state.ResumeTiming();
        deblock_picture(&f.pic);
        benchmark::DoNotOptimize(f.y.data());
    }
    // One item per filtered frame, so items per second are frames per second.
    state.SetItemsProcessed(state.iterations());
}
// Rows with no intra blocks, a quarter intra, and all intra.
BENCHMARK(deblock_720p)->ArgName("intra_pct")->Arg(0)->Arg(25)->Arg(100)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

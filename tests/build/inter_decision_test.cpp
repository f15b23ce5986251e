// The inter decision on whole pictures: content that does not change is
// coded as skipped CBs, and only the CTBs where a picture changes carry more.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "enc.h"
#include "enc_cbinfo.h"
#include "enc_frame.h"
#include "test_open_encoder.h"

namespace TOLV_NS {
namespace {

std::vector<uint8_t> read_media(const char* name) {
    const char* dir = getenv("TOLV_MEDIA");
    std::string path = std::string(dir ? dir : "../shared/media") + "/" + name;
    std::vector<uint8_t> data;
    if (FILE* f = fopen(path.c_str(), "rb")) {
        uint8_t buf[65536];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) data.insert(data.end(), buf, buf + n);
        fclose(f);
    }
    return data;
}

// Per coded P or B picture: its access-unit size and, per CTB, whether any
// 8x8 block of it belongs to a CB that is not skipped.
struct coded_picture {
    int kind;
    int bytes;
    std::vector<bool> ctb_coded;
};

std::vector<coded_picture> encode_clip(const char* params, int w, int h, const uint8_t* frames,
                                       int nb_frames) {
    std::vector<coded_picture> out;
    tolv_enc_params p{};
    void* mem = nullptr;
    tolv_main_data* md = nullptr;
    if (!test_open_encoder(&p, params, w, h, &mem, &md)) return out;
    std::vector<uint8_t> bs(size_t(p.bs_size));
    tolv_bs_out o{};
    o.buf = bs.data();
    o.emit_vps = o.emit_sps = o.emit_pps = 1;
    o.prefix_size = 4;
    tolv_enc_req req{};
    req.outs = &o;
    req.nb_outs = 1;
    std::vector<pixel> planes[3];
    tolv_src_frame src{};
    const size_t luma = size_t(w) * h, fs = luma * 3 / 2;
    for (int n = 0;; n++) {
        if (n < nb_frames) {
            const uint8_t* f = frames + size_t(n) * fs;
            for (int c = 0; c < 3; c++) {
                const size_t off = c ? luma + (c - 1) * luma / 4 : 0, len = c ? luma / 4 : luma;
                planes[c].assign(f + off, f + off + len);
                src.planes[c] = planes[c].data();
                src.strides[c] = int32_t((c ? w / 2 : w) * sizeof(pixel));
            }
            req.src = &src;
        } else {
            req.src = nullptr;
        }
        o.len = 0;
        const int r = enc_encode_request(md, &req);
        if (r == TOLV_OK) {
            const tolv_frame* f = md->last_coded[0];
            coded_picture cp{f->coded_kind, o.len, {}};
            const int w8 = md->coded_width >> 3, h8 = md->coded_height >> 3, c8 = md->ctb_size >> 3;
            cp.ctb_coded.assign(size_t(md->nb_ctbs), false);
            for (int y = 0; y < h8; y++)
                for (int x = 0; x < w8; x++) {
                    if (!(f->edge_map[y * w8 + x] & EDGE_SKIP))
                        cp.ctb_coded[size_t((y / c8) * md->ctb_cols + x / c8)] = true;
                }
            out.push_back(cp);
        } else if (r != TOLV_NO_OUTPUT) {
            ADD_FAILURE() << "encode result " << r;
            break;
        } else if (n >= nb_frames) {
            break;
        }
    }
    enc_free(md);
    free(mem);
    tolv_free_params(&p);
    return out;
}

// The empty string applies the default preset, which decides with full RDO.
// Full RDO weighs every merge candidate as a skipped CB against intra. The
// fast path has no skip candidate and costs intra blocks by predictions from
// source samples, so it codes some intra blocks at sharp static edges and
// merged CBs with residual; its pictures stay small. Preset 40 runs here with
// the native search: the HM-style search of the presets 26 to 50 finds shifted
// vectors wherever the intra picture's coding noise makes them cheaper than
// the zero vector, and full RDO then codes a few CBs with that motion.
const char* const static_params[] = {"", "bframes=2 ref=2 rdo=1", "quality=40 hm-me=0",
                                     "bframes=4 ref=3 tmv=0 nb-merge=1 rdo=1", "rdo=1 wpp=1"};
const char* const static_fast_params[] = {"bframes=2 ref=2", "quality=0", "bframes=0 ref=1"};

// The first picture of the static clip, repeated: every P and B picture is
// skipped whole and takes a few bytes.
TEST(InterDecision, RepeatedPictureIsSkipped) {
    if (build_index != 0) GTEST_SKIP() << "8-bit clip";
    const std::vector<uint8_t> clip = read_media("Static_152_100.yuv");
    if (clip.empty()) GTEST_SKIP() << "Static_152_100.yuv not present";
    const size_t fs = 152 * 100 * 3 / 2;
    std::vector<uint8_t> frames;
    for (int i = 0; i < 8; i++) frames.insert(frames.end(), clip.begin(), clip.begin() + fs);
    for (const char* params : static_params) {
        SCOPED_TRACE(params);
        const std::vector<coded_picture> pics = encode_clip(params, 152, 100, frames.data(), 8);
        ASSERT_EQ(pics.size(), 8u);
        for (size_t i = 0; i < pics.size(); i++) {
            if (pics[i].kind == 0) continue;
            for (size_t c = 0; c < pics[i].ctb_coded.size(); c++)
                EXPECT_FALSE(pics[i].ctb_coded[c]) << "picture " << i << " CTB " << c;
            EXPECT_LT(pics[i].bytes, 24) << "picture " << i;
        }
    }
    for (const char* params : static_fast_params) {
        SCOPED_TRACE(params);
        const std::vector<coded_picture> pics = encode_clip(params, 152, 100, frames.data(), 8);
        ASSERT_EQ(pics.size(), 8u);
        for (size_t i = 0; i < pics.size(); i++)
            if (pics[i].kind != 0) {
                EXPECT_LT(pics[i].bytes, 100) << "picture " << i;
            }
    }
}

// The clip itself changes only in a noise patch at x 114..151, y 75..99: only
// the two CTBs of the bottom row that it touches carry more than a skip.
TEST(InterDecision, OnlyTheChangingAreaIsCoded) {
    if (build_index != 0) GTEST_SKIP() << "8-bit clip";
    const std::vector<uint8_t> clip = read_media("Static_152_100.yuv");
    if (clip.empty()) GTEST_SKIP() << "Static_152_100.yuv not present";
    for (const char* params : static_params) {
        SCOPED_TRACE(params);
        const std::vector<coded_picture> pics = encode_clip(params, 152, 100, clip.data(), 10);
        ASSERT_EQ(pics.size(), 10u);
        for (size_t i = 0; i < pics.size(); i++) {
            if (pics[i].kind == 0) continue;
            // CTBs 64x64: 3 columns, 2 rows; the patch lies in CTBs 4 and 5
            for (size_t c = 0; c < 4; c++)
                EXPECT_FALSE(pics[i].ctb_coded[c]) << "picture " << i << " CTB " << c;
        }
    }
}

}  // namespace
}  // namespace TOLV_NS

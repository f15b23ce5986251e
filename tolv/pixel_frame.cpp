// Reference planes of a coded frame: edge padding of the three reconstructed
// planes and the three half-sample luma planes, on the thread's current frame.
#include "bitdepth.h"

#include "enc.h"
#include "enc_frame.h"
#include "pixel.h"

namespace TOLV_NS {

void pixel_pad_frame(tolv_enc_thread* thread) {
    const tolv_main_data* md = thread->md;
    tolv_frame* f = thread->frame;
    pixel_pad_picture(f->rec_planes[0], f->rec_chroma[0], f->rec_chroma[1], thread->stride,
                      md->coded_width, md->coded_height);
}

void pixel_build_hpel_planes(tolv_enc_thread* thread) {
    const tolv_main_data* md = thread->md;
    tolv_frame* f = thread->frame;
    // One row of intermediates (8 rows in the high-bit-depth build) at the
    // top of the scratch stack; nothing is kept there afterwards.
    auto* scratch = reinterpret_cast<int16_t*>(thread->scratch_top);
    pixel_build_hpel(f->rec_planes, thread->stride, md->coded_width, md->coded_height, scratch,
                     md->bit_depth[0]);
    f->me_planes = pixel_hpel_me_planes(f->rec_planes, thread->stride, md->coded_width,
                                        md->coded_height, md->bit_depth[0]);
}

}  // namespace TOLV_NS

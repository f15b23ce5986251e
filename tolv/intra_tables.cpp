// Constant tables of intra prediction.
#include "bitdepth.h"
#include "intra.h"

namespace TOLV_NS {

// H.265 Table 8-4: intraPredAngle of modes 2..34
const int8_t intra_pred_angle_table[NB_INTRA_MODES] = {
    0,   0,                                                           // planar, DC
    32,  26,  21,  17,  13,  9,   5,   2,   0,                        // 2..10
    -2,  -5,  -9,  -13, -17, -21, -26, -32,                           // 11..18
    -26, -21, -17, -13, -9,  -5,  -2,  0,                             // 19..26
    2,   5,   9,   13,  17,  21,  26,  32,                            // 27..34
};

// H.265 Table 8-5: invAngle of modes 11..25 (Round(8192 / intraPredAngle))
const int16_t intra_inv_angle_table[15] = {
    -4096, -1638, -910, -630, -482, -390, -315, -256,
    -315,  -390,  -482, -630, -910, -1638, -4096,
};

// H.265 8.4.4.2.3 intraHorVerDistThres for nTbS 8, 16, 32
const uint8_t intra_smooth_threshold_table[3] = {7, 1, 0};

}  // namespace TOLV_NS

// Constant tables of intra prediction.
#include "bitdepth.h"
#include "intra.h"

namespace TOLV_NS {

// H.265 8.4.4.2.3 intraHorVerDistThres for nTbS 8, 16, 32
const uint8_t intra_smooth_threshold_table[3] = {7, 1, 0};

}  // namespace TOLV_NS

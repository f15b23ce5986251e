// The bit-cost table of context-coded bins. Each pair lies within 5% of
// -log2(1 - pLPS) and -log2(pLPS) of the probability model behind H.265
// 9.3.4.3.2 (pLPS = 0.5 x alpha^pStateIdx, alpha = (0.01875 / 0.5)^(1/63));
// pStateIdx 63, the terminating state, follows its fixed LPS range of 2.
#include "bitdepth.h"

#include "cabac_entropy.h"

namespace TOLV_NS {

// 1/32768 bit: MPS, LPS per pStateIdx
const uint32_t cabac_entropy_bits[128] = {
    31523, 34297, 29856, 36028, 28388, 37716, 26612, 39963,  // pStateIdx 0..3
    24752, 42538, 23196, 44891, 21645, 47445, 20310, 49833,  // pStateIdx 4..7
    19079, 52215, 17878, 54723, 16708, 57371, 15752, 59703,  // pStateIdx 8..11
    14816, 62157, 13923, 64670, 13127, 67072, 12368, 69525,  // pStateIdx 12..15
    11597, 72194, 10963, 74547, 10350, 76973, 9732, 79583,  // pStateIdx 16..19
    9253, 81736, 8692, 84420, 8254, 86651, 7757, 89344,  // pStateIdx 20..23
    7321, 91870, 6936, 94231, 6565, 96648, 6209, 99111,  // pStateIdx 24..27
    5855, 101712, 5593, 103751, 5244, 106627, 5006, 108707,  // pStateIdx 28..31
    4689, 111640, 4454, 113959, 4200, 116603, 3967, 119182,  // pStateIdx 32..35
    3802, 121114, 3609, 123476, 3407, 126106, 3216, 128736,  // pStateIdx 36..39
    3073, 130808, 2911, 133297, 2742, 136034, 2581, 138822,  // pStateIdx 40..43
    2440, 141405, 2356, 143016, 2216, 145842, 2077, 148855,  // pStateIdx 44..47
    1993, 150758, 1891, 153187, 1808, 155279, 1696, 158246,  // pStateIdx 48..51
    1650, 159523, 1512, 163576, 1466, 165045, 1374, 168023,  // pStateIdx 52..55
    1292, 170923, 1217, 173684, 1191, 174686, 1135, 176943,  // pStateIdx 56..59
    1055, 180397, 999, 182925, 954, 185123, 268, 245691,  // pStateIdx 60..63
};

}  // namespace TOLV_NS

// Start-up initialisation of the entry-point table and the kernel tables.
#include "builds.h"
#include "tolv.h"

static void api_table_fill(void) {
    api_table[0] = {tolv_lbd::enc_measure, tolv_lbd::enc_create, tolv_lbd::enc_free,
                    tolv_lbd::enc_encode_request, nullptr};
    api_table[1] = {tolv_hbd::enc_measure, tolv_hbd::enc_create, tolv_hbd::enc_free,
                    tolv_hbd::enc_encode_request, nullptr};
}

void tolv_init_kernels(int no_asm) {
    (void)no_asm;
    api_table_fill();
}

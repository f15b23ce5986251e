// Start-up initialisation of the entry-point table and the kernel tables,
// with the processor detection that decides whether AVX2 kernels may run.
#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include <mutex>

#include "asm/avx2.h"
#include "builds.h"
#include "kernel_cpu.h"
#include "tolv.h"

static void api_table_fill(void) {
    api_table[0] = {tolv_lbd::enc_measure, tolv_lbd::enc_create, tolv_lbd::enc_free,
                    tolv_lbd::enc_encode_request, nullptr};
    api_table[1] = {tolv_hbd::enc_measure, tolv_hbd::enc_create, tolv_hbd::enc_free,
                    tolv_hbd::enc_encode_request, nullptr};
}

tolv_cpu_words kernel_read_cpu(void) {
    tolv_cpu_words w = {};
#if defined(__x86_64__) || defined(__i386__)
    unsigned a, b, c, d;
    w.max_leaf = __get_cpuid_max(0, nullptr);
    if (w.max_leaf >= 1) {
        __cpuid_count(1, 0, a, b, c, d);
        w.ecx1 = c;
    }
    // Leaf 7 must exist: on an older processor a higher leaf returns the data of
    // the highest one, whose EBX bits mean something else.
    if (w.max_leaf >= 7) {
        __cpuid_count(7, 0, a, b, c, d);
        w.ebx7 = b;
    }
    // XGETBV faults unless OSXSAVE is set.
    if (w.ecx1 & CPU_ECX1_OSXSAVE) {
        uint32_t lo, hi;
        __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
        w.xcr0 = uint64_t(hi) << 32 | lo;
    }
#endif
    return w;
}

int kernel_cpu_level(const tolv_cpu_words& w) {
    if (!(w.ecx1 & CPU_ECX1_AVX)) return CPU_LEVEL_PORTABLE;
    if (!(w.ecx1 & CPU_ECX1_OSXSAVE)) return CPU_LEVEL_PORTABLE;
    if ((w.xcr0 & CPU_XCR0_SSE_AVX) != CPU_XCR0_SSE_AVX) return CPU_LEVEL_PORTABLE;
    if (w.max_leaf < 7 || !(w.ebx7 & CPU_EBX7_AVX2)) return CPU_LEVEL_PORTABLE;
    if (!(w.ecx1 & CPU_ECX1_POPCNT)) return CPU_LEVEL_PORTABLE;
    if (!(w.ebx7 & CPU_EBX7_BMI2)) return CPU_LEVEL_PORTABLE;
    if (!(w.ecx1 & CPU_ECX1_MOVBE)) return CPU_LEVEL_PORTABLE;
    return CPU_LEVEL_AVX2;
}

void tolv_init_kernels(int no_asm) {
    // The tables are filled once per choice: encoders of other threads read
    // them without a lock, so a repeated call with the same choice must not
    // write them again.
    static std::mutex lock;
    static int filled_choice = -1;
    const int choice = no_asm ? 1 : 0;
    std::lock_guard<std::mutex> guard(lock);
    if (filled_choice == choice) return;
    api_table_fill();
    // With -a the processor is not queried at all.
    const int level = no_asm ? CPU_LEVEL_PORTABLE : kernel_cpu_level(kernel_read_cpu());
    tolv_lbd::kernel_fill_portable(&tolv_lbd::kt);
    tolv_hbd::kernel_fill_portable(&tolv_hbd::kt);
    // Only the 8-bit build has AVX2 kernels.
    if (level == CPU_LEVEL_AVX2) tolv_lbd::kernel_install_avx2(&tolv_lbd::kt);
    filled_choice = choice;
}

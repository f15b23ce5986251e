// The processor level that gates the AVX2 kernels, from a table of feature sets.
#include <gtest/gtest.h>

#include "kernel_cpu.h"

namespace {

constexpr uint32_t ECX1_ALL = CPU_ECX1_AVX | CPU_ECX1_OSXSAVE | CPU_ECX1_POPCNT | CPU_ECX1_MOVBE;
constexpr uint32_t EBX7_ALL = CPU_EBX7_AVX2 | CPU_EBX7_BMI2;

struct cpu_case {
    const char* name;
    uint32_t max_leaf, ecx1, ebx7;
    uint64_t xcr0;
    int level;
};

const cpu_case cpu_cases[] = {
    {"all_seven", 13, ECX1_ALL, EBX7_ALL, 0x6, 2},
    {"all_seven_more_state", 22, ECX1_ALL | 0x1, EBX7_ALL | 0x10000, 0xE7, 2},
    {"nothing", 0, 0, 0, 0, 0},
    {"no_avx", 13, ECX1_ALL & ~CPU_ECX1_AVX, EBX7_ALL, 0x6, 0},
    {"no_osxsave", 13, ECX1_ALL & ~CPU_ECX1_OSXSAVE, EBX7_ALL, 0x6, 0},
    {"no_ymm_state", 13, ECX1_ALL, EBX7_ALL, 0x2, 0},
    {"no_xmm_state", 13, ECX1_ALL, EBX7_ALL, 0x4, 0},
    {"no_avx2", 13, ECX1_ALL, EBX7_ALL & ~CPU_EBX7_AVX2, 0x6, 0},
    {"no_popcnt", 13, ECX1_ALL & ~CPU_ECX1_POPCNT, EBX7_ALL, 0x6, 0},
    {"no_bmi2", 13, ECX1_ALL, EBX7_ALL & ~CPU_EBX7_BMI2, 0x6, 0},
    {"no_movbe", 13, ECX1_ALL & ~CPU_ECX1_MOVBE, EBX7_ALL, 0x6, 0},
    // Leaf 7 absent: whatever its EBX word holds means nothing.
    {"no_leaf7", 6, ECX1_ALL, EBX7_ALL, 0x6, 0},
    {"leaf7_is_max", 7, ECX1_ALL, EBX7_ALL, 0x6, 2},
};

TEST(KernelCpuLevel, FeatureSets) {
    for (const cpu_case& c : cpu_cases) {
        SCOPED_TRACE(c.name);
        tolv_cpu_words w = {c.max_leaf, c.ecx1, c.ebx7, c.xcr0};
        EXPECT_EQ(kernel_cpu_level(w), c.level);
    }
}

// The words read from this processor are self-consistent and agree with the
// compiler's own run-time detection.
TEST(KernelCpuLevel, ThisProcessor) {
    const tolv_cpu_words w = kernel_read_cpu();
    if (w.max_leaf < 7) {
        EXPECT_EQ(w.ebx7, 0u);
    }
    if (!(w.ecx1 & CPU_ECX1_OSXSAVE)) {
        EXPECT_EQ(w.xcr0, 0u);
    }
#if defined(__x86_64__)
    __builtin_cpu_init();
    const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2") &&
                      __builtin_cpu_supports("popcnt") && (w.ecx1 & CPU_ECX1_MOVBE);
    EXPECT_EQ(kernel_cpu_level(w) == CPU_LEVEL_AVX2, avx2);
#endif
}

}  // namespace

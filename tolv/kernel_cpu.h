// Processor detection for the kernel tables (compiled once): the raw feature
// words of the processor and the kernel level they allow.
#pragma once

#include <cstdint>

// The words the AVX2 decision reads; a word that was not read stays 0.
struct tolv_cpu_words {
    uint32_t max_leaf;  // CPUID leaf 0 EAX: the highest standard leaf
    uint32_t ecx1;      // CPUID leaf 1 ECX
    uint32_t ebx7;      // CPUID leaf 7 sub-leaf 0 EBX; 0 when max_leaf < 7
    uint64_t xcr0;      // XGETBV with ECX = 0; 0 when OSXSAVE is clear
};

// Feature bits of the words above.
enum : uint32_t {
    CPU_ECX1_MOVBE = 1u << 22,
    CPU_ECX1_POPCNT = 1u << 23,
    CPU_ECX1_OSXSAVE = 1u << 27,
    CPU_ECX1_AVX = 1u << 28,
    CPU_EBX7_AVX2 = 1u << 5,
    CPU_EBX7_BMI2 = 1u << 8,
};
enum : uint64_t { CPU_XCR0_SSE_AVX = 0x6 };  // XMM and YMM state saved by the system

// 0: only the portable kernels may run; 2: the AVX2 kernels may run. No other value.
enum tolv_cpu_level : int { CPU_LEVEL_PORTABLE = 0, CPU_LEVEL_AVX2 = 2 };

// Queries the processor (CPUID leaves 0, 1, 7 and XGETBV), reading only what exists.
tolv_cpu_words kernel_read_cpu(void);
// The level the words allow: AVX, OSXSAVE, the YMM state, AVX2, POPCNT, BMI2 and MOVBE
// are all required.
int kernel_cpu_level(const tolv_cpu_words& words);

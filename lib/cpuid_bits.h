// CPUID feature bits the program tests, named once (Intel SDM vol. 2A,
// CPUID; AMD APM vol. 3, E.3).
#pragma once

// Leaf 1 EDX.
#define CPUID_EDX_TSC (1u << 4)
#define CPUID_EDX_PAE (1u << 6)
#define CPUID_EDX_PSE36 (1u << 17)   // 4 MiB pages reach physical address bits 32..35
#define CPUID_EDX_CLFLUSH (1u << 19)
#define CPUID_EDX_SSE2 (1u << 26)
#define CPUID_EDX_HTT (1u << 28)
// Leaf 1 ECX.
#define CPUID_ECX_X2APIC (1u << 21)
#define CPUID_ECX_OSXSAVE (1u << 27)
#define CPUID_ECX_AVX (1u << 28)
// Leaf 7 subleaf 0 EBX.
#define CPUID_7_EBX_AVX2 (1u << 5)
// Leaf 7 subleaf 0 EDX.
#define CPUID_7_EDX_HYBRID (1u << 15)
// Leaf 0x80000001 EDX.
#define CPUID_EXT_EDX_LM (1u << 29)

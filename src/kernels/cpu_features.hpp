// What the x86-64 CPU and the operating system together let this process
// run, read straight from CPUID and XGETBV.
//
// Not __builtin_cpu_supports: that reads a table the compiler's runtime fills
// in at start-up (libgcc's or compiler-rt's constructor), and a toolchain
// that links neither, or links the module without running that constructor,
// leaves the table empty, so every wide path would look unavailable. The
// instructions themselves answer the same on every toolchain.
#pragma once

#if defined(__x86_64__) || defined(__i386__)

namespace pcmflux::kernels {

struct CpuFeatures {
    char vendor[13];  // "GenuineIntel", "AuthenticAMD", ...; NUL-terminated
    unsigned family;  // display family: base family plus extended family
    unsigned model;   // display model: extended model in the high nibble where it applies
    unsigned stepping;
    // The instruction set is there (CPUID) and the OS saves the registers it
    // uses on a context switch (XCR0): YMM for AVX2; opmask and all of ZMM for
    // AVX-512.
    bool avx2;
    bool avx512f, avx512bw, avx512dq, avx512vl;
    // Half-precision AVX-512 arithmetic: no kernel uses it, but among Intel
    // cores it tells the server cores from Sapphire Rapids on (Golden Cove
    // and later) from Skylake to Ice Lake, whose load and broadcast ports
    // differ, more reliably than a model number, which hypervisors rewrite.
    bool avx512fp16;
};

// Read once, on first use; the same answer for the life of the process.
const CpuFeatures& cpu_features();

}  // namespace pcmflux::kernels

#endif

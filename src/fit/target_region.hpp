#pragma once

// Regions of code compiled for one x86-64 instruction set: every function
// defined between TESSFOLD_BEGIN_AVX2 (or _AVX512) and TESSFOLD_END_TARGET,
// template instantiations included, gets that set. A region's code calls only
// code of its own region, so vectors wider than the baseline's pass between
// functions of the same set (Clang refuses any other call with such vectors,
// as it changes the calling convention), and none of it runs unless the CPU
// has the set (event_sum_path_supported). A region holds its own namespace,
// so its templates never share an instantiation with the baseline's.
#if defined(__x86_64__)
#if defined(__clang__)
#define TESSFOLD_BEGIN_AVX2 \
    _Pragma("clang attribute push(__attribute__((target(\"avx2,fma\"))), apply_to = function)")
#define TESSFOLD_BEGIN_AVX512 \
    _Pragma("clang attribute push(__attribute__((target(\"avx512f,avx512dq\"))), apply_to = function)")
#define TESSFOLD_END_TARGET _Pragma("clang attribute pop")
#else
#define TESSFOLD_BEGIN_AVX2 _Pragma("GCC push_options") _Pragma("GCC target(\"avx2,fma\")")
#define TESSFOLD_BEGIN_AVX512 _Pragma("GCC push_options") _Pragma("GCC target(\"avx512f,avx512dq\")")
#define TESSFOLD_END_TARGET _Pragma("GCC pop_options")
#endif
#endif

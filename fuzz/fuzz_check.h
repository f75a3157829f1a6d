// What the fuzz targets share: a check that stops the run with a message when an invariant
// breaks (libFuzzer then keeps the input as a finding; the corpus test fails).
#pragma once

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(condition, ...)                                                                 \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            std::fprintf(stderr, "%s:%d: invariant broken: %s: ", __FILE__, __LINE__, #condition); \
            std::fprintf(stderr, __VA_ARGS__);                                                     \
            std::fputc('\n', stderr);                                                              \
            std::abort();                                                                          \
        }                                                                                          \
    } while (0)

// Every target also defines this; it runs once before the first input.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);

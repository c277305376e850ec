// What a harness does on a fault it finds: says what broke on standard error
// and aborts, which the fuzzer records as a crash with the input.
#pragma once

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(condition, what)                                                     \
    do {                                                                                \
        if (!(condition)) {                                                             \
            std::fprintf(stderr, "%s:%d fuzz check failed: %s (%s)\n", __FILE__, __LINE__, \
                         what, #condition);                                             \
            std::abort();                                                               \
        }                                                                               \
    } while (0)

#pragma once

#include <cstdio>
#include <cstdlib>

namespace fuzz {

// A property that must hold for every input. A broken one is a finding like a crash: libFuzzer
// keeps the input that broke it.
inline void require(bool holds, const char* property) {
    if (holds)
        return;
    std::fprintf(stderr, "property broken: %s\n", property);
    std::abort();
}

} // namespace fuzz

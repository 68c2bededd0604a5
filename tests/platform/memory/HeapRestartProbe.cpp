// Counts its own starts across the heap tuning's restart in place, and prints the count once it runs
// on: "starts 2" when the tuning started it again once. It gives up at 5, where a restart that never
// ends would go on for ever.

#include "platform/memory/HeapTuning.h"

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int, char** argv) {
    const char* counted = std::getenv("BRX_PROBE_STARTS");
    const int starts = (counted ? std::atoi(counted) : 0) + 1;
    if (starts > 5) {
        std::printf("starts %d: it restarts again and again\n", starts);
        return 1;
    }
    ::setenv("BRX_PROBE_STARTS", std::to_string(starts).c_str(), 1);
    platform::memory::keepHeapSmall(argv);
    std::printf("starts %d\n", starts);
    return 0;
}

#include "bench/support/BenchMain.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace benchsupport {
namespace {

std::vector<char*>& defaultOptions() {
    static std::vector<char*> options;
    return options;
}

} // namespace

DefaultOptions::DefaultOptions(std::initializer_list<const char*> options) {
    // The library reads its options from a mutable argument list; these texts are never written.
    for (const char* option : options)
        defaultOptions().push_back(const_cast<char*>(option));
}

int runBenchmarks(int argc, char** argv) {
    // The program's own defaults go between its name and the command line's options, which are read
    // after them and so override them.
    std::vector<char*> arguments(argv, argv + argc);
    const std::vector<char*>& defaults = defaultOptions();
    arguments.insert(arguments.begin() + 1, defaults.begin(), defaults.end());
    int count = int(arguments.size());
    arguments.push_back(nullptr);
    benchmark::Initialize(&count, arguments.data());
    if (benchmark::ReportUnrecognizedArguments(count, arguments.data()))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

} // namespace benchsupport

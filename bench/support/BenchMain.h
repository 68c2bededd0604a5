#pragma once

#include <initializer_list>

namespace benchsupport {

// Options a benchmark program always runs with, as if given first on its command line: an option
// given there too still decides. Declared once, at namespace scope of the program's own file, so
// the program runs as it should with no arguments.
class DefaultOptions {
public:
    DefaultOptions(std::initializer_list<const char*> options);
};

// Runs the benchmarks the command line names, after the program's default options, inside the
// application object the caller's main made; an argument it does not know ends the run with 1.
int runBenchmarks(int argc, char** argv);

} // namespace benchsupport

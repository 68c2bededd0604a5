#pragma once

#include "platform/process/ProcessRunner.h"

namespace platform {

// Runs tools with fork and exec. The child gets /dev/null as its input, a pipe for each output
// (both drained at once, so a tool that writes megabytes to either never blocks), a process group
// of its own (so a time-out also stops what the tool started), default signal handling, no other
// open file descriptors, "/" as its working folder and a clean environment.
class SystemProcessRunner final : public ProcessRunner {
public:
    ProcessResult run(const ProcessRequest& request) override;

    // The PATH every child gets. Tools are always named by absolute path; this is only for what the
    // tools themselves start.
    static constexpr const char* searchPath = "/usr/bin:/bin:/usr/sbin:/sbin";
};

} // namespace platform

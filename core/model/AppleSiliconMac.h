#pragma once

#include "platform/sysinfo/SystemInfo.h"

#include <memory>

// True on an Apple-silicon Mac: the machine's `hw.optional.arm64` flag reads exactly 1. Decided on
// the first read and fixed for the rest of the process, also when several threads read it first at
// once. A machine without the flag, or one that cannot be asked, reads false.
bool isAppleSiliconMac();

// The machine that the first read of `isAppleSiliconMac` asks instead of the one this process runs
// on (tests); installing after the first read changes nothing.
void setAppleSiliconMachine(std::shared_ptr<const platform::SystemInfo> machine);

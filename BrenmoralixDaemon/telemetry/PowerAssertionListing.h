#pragma once

#include "core/contract/PowerDrainModels.h"

#include <QString>

#include <vector>

// Reads the text that `pmset -g assertions` prints: the per-process assertions first, in the
// order of the listing, then the system-wide counters that no listed process accounts for.
//
// The per-process lines follow the tool's own layout:
//
//    pid 412(Music): [0x00000c1a0001a2b3] 00:12:07 PreventUserIdleSystemSleep named: "Playing audio"
//
// so a line cut short (no " named:" after the type) is not taken, and a process name never runs
// into the next line.
namespace telemetry {

struct AssertionListing {
    // What the text looked like as a whole, for the log: a listing that is not whole still gives
    // the assertions found in it.
    enum class Shape {
        complete,     // both sections present
        empty,        // nothing but white space
        truncated,    // one of the two sections missing: the text was cut short
        unrecognised, // neither section: not the tool's listing
    };

    std::vector<PowerAssertion> assertions;
    Shape shape = Shape::empty;

    static AssertionListing parse(const QString& text);
};

// The assertion types that the system-wide counters may contribute (as held by "system").
bool isCountedSystemWideType(const QString& type);

} // namespace telemetry

#pragma once

// Holds a flag up for one scope: set on entry, cleared on every way out. Guards a step that may be
// asked for again from inside itself (the charge pass through the record rebuild it asks for, the
// re-check of macOS's overrides through the actuation it makes): the inner call sees the flag and
// returns at once.
class ReentryGuard {
public:
    explicit ReentryGuard(bool& flag) : flag_(flag) { flag_ = true; }
    ~ReentryGuard() { flag_ = false; }
    ReentryGuard(const ReentryGuard&) = delete;
    ReentryGuard& operator=(const ReentryGuard&) = delete;

private:
    bool& flag_;
};

#pragma once

// The heap of a process that runs all day and sleeps nearly all of it: the allocator's settings
// that keep what it holds close to what is in use, and the hand-back of what it holds unused.
namespace platform::memory {

// Called first in main, before any thread starts, with main's `argv`. The per-thread caches of
// freed blocks and the cache of ended threads' stacks can only be turned off before the program
// starts, from its environment: when they are on, the program is started again in place (the same
// process, arguments and descriptors) with them off, once; if that cannot be done it carries on as
// it is. Then the heap is set to give back its end as soon as it is free, and blocks of 64 KiB and
// more are mapped on their own.
void keepHeapSmall(char** argv);

// Gives back to the system every whole page of the heap that holds no block in use. Any thread.
void releaseFreePages();

} // namespace platform::memory

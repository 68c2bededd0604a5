#pragma once

namespace platform {

// Gives the calling thread's stack pages well below its current depth back to the system. A thread
// that once went deep (a large read buffer, a long call chain) otherwise keeps those pages dirty for
// the rest of the process although it will not need them until it goes that deep again; a page
// given back costs one fault, and a zeroed page, if it does.
//
// Call it where the thread is about to block for a while (the wait of an idle worker, an event
// loop's `aboutToBlock`). Cheap enough for every block: one system call over pages that are mostly
// not there. The pages just below the caller stay, for the wait itself and what follows the wake.
void releaseIdleStack();

} // namespace platform

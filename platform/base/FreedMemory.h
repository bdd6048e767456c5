// Freed heap memory handed back to the system. The C library keeps what a program frees in its arenas for reuse, so
// a process that once held much stays that large unless it asks; a server calls this after letting go of much.
#pragma once

namespace qmbase {

// Returns the heap's free pages to the system; the heap stays usable as before.
void giveBackFreedMemory();

}  // namespace qmbase

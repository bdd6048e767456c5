#include "FreedMemory.h"

#include <malloc.h>

namespace qmbase {

void giveBackFreedMemory() {
    // Every arena, not only the top of the main one: the threads of a server each allocate from arenas of their own.
    ::malloc_trim(0);
}

}  // namespace qmbase
